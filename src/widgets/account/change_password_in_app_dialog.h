#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/account_dialog_parts.h"

#include <QCoro/QCoroTask>

#include <optional>

class QLineEdit;

namespace quorvan {

class PrimaryButton;

// Changes the master password from this device: step-up with the current password, the vault
// key wrapped for the new one, then the service's consent; only then is the new wrapped key
// kept here. A change the service may or may not have taken is settled by "Check again".
class ChangePasswordInAppDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    explicit ChangePasswordInAppDialog(SignInServices services, QWidget* parent = nullptr);
    ~ChangePasswordInAppDialog() override;

    // True after a successful change, false after Cancel.
    static QCoro::Task<bool> show(QWidget* context, SignInServices services);

    bool isUnsettled() const { return m_pending.has_value(); }
    // A change from this device is under way: its own settling takes care of the session.
    static bool isShowing();

  private:
    std::optional<QString> validate() const;
    void setBusy(bool busy);
    void showError(const std::optional<QString>& text);
    QCoro::Task<> change();
    QCoro::Task<> finish(QString newPassword);

    SignInServices m_services;
    // The wrapped key of a change the service did not confirm.
    std::optional<QString> m_pending;
    bool m_busy = false;
    QLineEdit* m_current = nullptr;
    QLineEdit* m_new = nullptr;
    QLineEdit* m_confirm = nullptr;
    ThemedLabel* m_error = nullptr;
    QWidget* m_cancel = nullptr;
    PrimaryButton* m_change = nullptr;
    TaskScope m_tasks{QStringLiteral("ChangePasswordInAppDialog")};
};

// Takes over a master password that was changed on another device: signs in with the new one
// and adopts the service's wrapped key when it opens this very vault.
class MasterPasswordRemoteChangeDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    explicit MasterPasswordRemoteChangeDialog(SignInServices services, QWidget* parent = nullptr);
    ~MasterPasswordRemoteChangeDialog() override;

    // True after the re-sign-in, false after "Sign out"; none when such a dialog already shows.
    static QCoro::Task<std::optional<bool>> show(QWidget* context, SignInServices services);
    // Shows the dialog when the session needs the new password; otherwise true at once. Go on
    // only on exactly true.
    static QCoro::Task<std::optional<bool>> guard(QWidget* context, SignInServices services);
    static bool isShowing();

  private:
    void setBusy(bool busy);
    QCoro::Task<> reauth();
    void signOut();

    SignInServices m_services;
    bool m_busy = false;
    QLineEdit* m_password = nullptr;
    ThemedLabel* m_error = nullptr;
    QWidget* m_signOut = nullptr;
    PrimaryButton* m_confirm = nullptr;
    TaskScope m_tasks{QStringLiteral("MasterPasswordRemoteChangeDialog")};
};

} // namespace quorvan
