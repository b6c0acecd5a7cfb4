#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/app/sign_in_flow.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace quorvan {

class ApiException;
class AppLocalizations;
class RegistrationOrchestrator;

// The catalogue as the registration orchestrator reads it.
std::function<QString(const QString&, const std::optional<QString>&)>
orchestratorCatalogue(const QObject* context);

// State shared by the password sign-in forms: busy flag, error text, failed-unlock back-off and
// the account service's rate limit. Change-notifying.
class SignInFormState : public QObject {
    Q_OBJECT
  public:
    SignInFormState(SignInServices services, RegistrationOrchestrator& orchestrator,
                    QObject* parent = nullptr);

    bool loading() const { return m_loading; }
    const std::optional<QString>& errorMessage() const { return m_error; }
    const std::optional<QDateTime>& backoffEnd() const { return m_backoffEnd; }
    const std::optional<QDateTime>& rateLimitEnd() const { return m_rateLimitEnd; }
    bool canSubmit() const { return !m_loading && !m_backoffEnd && !m_rateLimitEnd; }

    void clearBackoff();
    void clearRateLimit();
    // Forgets the text of the last failure (what it said is no longer true).
    void clearError() { setError(std::nullopt); }
    // Shows a back-off that is already running.
    QCoro::Task<> loadPendingThrottle();
    // Runs work of this form that nobody waits for (a click, the first look at the back-off)
    // under the form's own task scope.
    void run(QCoro::Task<> task, const char* what) { m_tasks.start(std::move(task), what); }

  Q_SIGNALS:
    void changed();

  protected:
    void setLoading(bool loading);
    void setError(std::optional<QString> message);
    void setBackoff(std::optional<QDateTime> end);
    // Starts the rate-limit wait for a rate-limited failure; false for any other.
    bool startRateLimitWait(const ApiException& error);
    AppLocalizations l10n() const;
    QString localized(const ApiException& error) const;
    // Runs one sign-in of the form, busy meanwhile; a failure is shown. None when it failed or
    // the form has gone.
    QCoro::Task<std::optional<SignInResult>> runSignIn(std::function<QCoro::Task<SignInResult>()> signIn);
    // The text of a sign-in that ended without signing in (the same on both forms).
    void showEnd(const SignInResult& result);
    // Shows a failure of a sign-in: the back-off it started, or its text.
    void showFailure(const std::exception_ptr& failure);
    // A form's own text for a refusal of the account service; false leaves it to showFailure.
    virtual bool showRefusal(const ApiException& refused);

    SignInServices m_services;
    SignInFlow& m_flow;
    // Keeps the address and password of a sign-in to the account for the steps that follow it
    // (e-mail verification, setup, biometric enrolment).
    RegistrationOrchestrator& m_orchestrator;
    // Widget that dialogs opened by a sign-in belong to.
    QPointer<QWidget> m_context;

  public:
    void setContext(QWidget* context) { m_context = context; }

  private:
    bool m_loading = false;
    std::optional<QString> m_error;
    std::optional<QDateTime> m_backoffEnd;
    std::optional<QDateTime> m_rateLimitEnd;

  protected:
    TaskScope m_tasks{QStringLiteral("SignInFormState")};
};

// The login screen's sign-in: account service first when an e-mail is known, then the local
// vault; on a device without a vault the account's wrapped key is fetched, or a fresh vault is
// made when the service says the account has none.
class LoginViewModel : public SignInFormState {
    Q_OBJECT
  public:
    LoginViewModel(SignInServices services, RegistrationOrchestrator& orchestrator,
                   QObject* parent = nullptr);

    // Runs one sign-in; a second call while one runs is ignored.
    QCoro::Task<> login(QString emailField, QString password);
    // The biometric sign-in with the stored master password; true when the vault opened.
    QCoro::Task<bool> biometricLogin();
    // The biometric prompt released the stored password and the vault is being opened with it.
    bool biometricBusy() const { return m_biometricBusy; }

  Q_SIGNALS:
    // The account service answered that the account was deleted.
    void accountDeleted();
    // The vault opened with the password typed (the screen may offer biometric enrolment).
    void signedIn();

  private:
    bool m_biometricBusy = false;
};

// Sign-in to an existing account on a device without a vault of its own.
class RemoteLoginViewModel : public SignInFormState {
    Q_OBJECT
  public:
    RemoteLoginViewModel(SignInServices services, RegistrationOrchestrator& orchestrator,
                         QObject* parent = nullptr);
    QCoro::Task<> login(QString email, QString password);

  Q_SIGNALS:
    void accountDeleted();
    // The vault opened; the address and password wait in the registration orchestrator for setup.
    void completed();

  protected:
    bool showRefusal(const ApiException& refused) override;
};

} // namespace quorvan
