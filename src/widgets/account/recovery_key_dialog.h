#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/account_dialog_parts.h"

#include <QCoro/QCoroTask>

class QPushButton;

namespace quorvan {

class AppCheckbox;
class PrimaryButton;

// Makes a new recovery key, shows it for copying or saving as a recovery kit, then stores it:
// wrapped on this device and the wrapped copy at the account service. An upload that fails
// keeps the dialog open: the account still holds the previous key.
class RecoveryKeyDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    explicit RecoveryKeyDialog(SignInServices services, QWidget* parent = nullptr);
    ~RecoveryKeyDialog() override;

    // Without a remote session only the offline notice shows.
    static QCoro::Task<> show(QWidget* context, SignInServices services);

    const QString& recoveryKey() const { return m_key; }

  private:
    void refresh();
    QCoro::Task<> copy();
    QCoro::Task<> downloadPdf();
    QCoro::Task<> save();
    QCoro::Task<std::optional<QString>> stepUpToken(bool& cancelled);

    SignInServices m_services;
    QString m_key;
    bool m_writingPdf = false;
    bool m_saving = false;
    bool m_ticked = false;
    bool m_copied = false;
    bool m_pdfSaved = false;
    std::optional<QString> m_uploadError;
    QPushButton* m_copy = nullptr;
    QPushButton* m_pdf = nullptr;
    ThemedLabel* m_note = nullptr;
    QWidget* m_tickRow = nullptr;
    ThemedLabel* m_uploadErrorText = nullptr;
    PrimaryButton* m_save = nullptr;
    TaskScope m_tasks{QStringLiteral("RecoveryKeyDialog")};
};

} // namespace quorvan
