/*
 * Declares the registration form and the two validators that other sign-in forms can share;
 * RemoteLoginScreen uses validateEmail. The callbacks let the owner move on to another screen,
 * while the accessors expose the error state the form keeps between attempts.
 */
#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QLabel;

namespace quorvan {

class AppCheckbox;
class FieldError;
class PrimaryButton;
class RegistrationOrchestrator;

// Validators of the sign-in forms; none when valid.
std::optional<QString> validateEmail(const QString& text, const class AppLocalizations& l);
std::optional<QString> validateNewPassword(const QString& text, const class AppLocalizations& l);

// The registration form: e-mail, master password twice and consent; creates the local vault and
// registers the account through the orchestrator. Uses services.auth, .session, .openUrl.
class RegistrationScreen : public QWidget {
    Q_OBJECT
  public:
    // `onSignIn` carries the address for the sign-in form: RootHomeScreen keeps it and prefills
    // RemoteLoginScreen with it, and none leaves that field empty.
    RegistrationScreen(SignInServices services, RegistrationOrchestrator* orchestrator,
                       std::function<void()> onComplete, std::function<void(std::optional<QString>)> onSignIn,
                       QWidget* parent = nullptr);

    QCoro::Task<> registerAccount();
    void toggleConsent();
    std::optional<QString> errorMessage() const { return m_error; }
    bool accountExists() const { return m_accountExists; }

  Q_SIGNALS:
    void stateChanged();

  private:
    void refresh();

    SignInServices m_services;
    // Owned by the screen that created it, not by this form. The QPointer turns null when it is
    // destroyed, so test it again after a co_await.
    QPointer<RegistrationOrchestrator> m_orchestrator;
    std::function<void()> m_onComplete;
    std::function<void(std::optional<QString>)> m_onSignIn;
    bool m_loading = false;
    bool m_consent = false;
    bool m_consentError = false;
    bool m_accountExists = false;
    std::optional<QString> m_error;

    QLineEdit* m_email;
    QLineEdit* m_password;
    QLineEdit* m_confirm;
    FieldError* m_emailError;
    FieldError* m_passwordError;
    FieldError* m_confirmError;
    AppCheckbox* m_consentBox;
    QWidget* m_consentFrame;
    QLabel* m_consentText;
    QWidget* m_errorBox;
    QLabel* m_errorText;
    PrimaryButton* m_create;
    // Declared last and so destroyed first, while the fields its tasks may use still exist.
    TaskScope m_tasks{QStringLiteral("RegistrationScreen")};
};

} // namespace quorvan
