#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/app/recovery_key_checker.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/account_dialog_parts.h"

#include <QCoro/QCoroTask>

class QLineEdit;

namespace quorvan {

class PrimaryButton;

// Tells whether a typed recovery key is the one protecting the account; changes nothing.
class CheckRecoveryKeyDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    explicit CheckRecoveryKeyDialog(SignInServices services, QWidget* parent = nullptr);
    ~CheckRecoveryKeyDialog() override;

    static QCoro::Task<> show(QWidget* context, SignInServices services);

    // The text of a result as the dialog shows it.
    static QString resultText(const RecoveryCheckResult& result, const AppLocalizations& l);

  private:
    QCoro::Task<> check();
    void showResult(const RecoveryCheckResult& result);

    SignInServices m_services;
    bool m_checking = false;
    QWidget* m_input = nullptr;
    QLineEdit* m_field = nullptr;
    ThemedLabel* m_fieldError = nullptr;
    QWidget* m_cancel = nullptr;
    PrimaryButton* m_check = nullptr;
    TaskScope m_tasks{QStringLiteral("CheckRecoveryKeyDialog")};
};

} // namespace quorvan
