#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/app/local_account_wipe.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/account_dialog_parts.h"
#include "widgets/account/rate_limit_wait.h"

#include <QCoro/QCoroTask>

#include <optional>

class QLineEdit;

namespace quorvan {

class PrimaryButton;

// The wipe of this device's account data, built from the services; `deletion` adds the
// sign-out at the service after it.
LocalWipeSteps localWipeStepsFor(const SignInServices& services, bool deletion);

// Deletes the account at the service (step-up, e-mailed eight-digit code), then wipes every
// local trace of the vault; the application then closes.
class DeleteAccountDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    enum class Step { initiate, verify };

    explicit DeleteAccountDialog(SignInServices services, QWidget* parent = nullptr);

    // True after the deletion and the wipe, false after Cancel, none when the password was
    // changed elsewhere (the dialog closed itself).
    static QCoro::Task<std::optional<bool>> show(QWidget* context, SignInServices services);

    Step step() const { return m_step; }
    bool accountDeleted() const { return m_deleted; }

  private:
    void refresh();
    bool closeIfPasswordChanged(const std::exception_ptr& error);
    QCoro::Task<> initiate();
    QCoro::Task<> verify();
    QCoro::Task<> wipe();

    SignInServices m_services;
    Step m_step = Step::initiate;
    bool m_busy = false;
    // The service has deleted the account: only the local wipe remains to be done.
    bool m_deleted = false;
    std::optional<QString> m_error;
    RateLimitWait m_wait;
    ThemedLabel* m_warning = nullptr;
    ThemedLabel* m_sent = nullptr;
    QLineEdit* m_code = nullptr;
    ThemedLabel* m_errorText = nullptr;
    QWidget* m_countdownSlot = nullptr;
    QWidget* m_countdown = nullptr;
    QWidget* m_cancel = nullptr;
    PrimaryButton* m_primary = nullptr;
    TaskScope m_tasks{QStringLiteral("DeleteAccountDialog")};
};

// "Clear Data on this Device": the master password confirms, the session at the service ends
// (at most 5 seconds), every local trace of the vault is wiped; the account stays.
class RemoveAccountDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    explicit RemoveAccountDialog(SignInServices services, QWidget* parent = nullptr);
    ~RemoveAccountDialog() override;

    // True after the wipe, false after Cancel.
    static QCoro::Task<bool> show(QWidget* context, SignInServices services);

  private:
    void refresh();
    QCoro::Task<> remove();

    SignInServices m_services;
    bool m_busy = false;
    std::optional<QString> m_error;
    std::optional<QDateTime> m_blockedUntil;
    QLineEdit* m_password = nullptr;
    ThemedLabel* m_errorText = nullptr;
    QWidget* m_countdownSlot = nullptr;
    QWidget* m_countdown = nullptr;
    QWidget* m_cancel = nullptr;
    PrimaryButton* m_primary = nullptr;
    TaskScope m_tasks{QStringLiteral("RemoveAccountDialog")};
};

} // namespace quorvan
