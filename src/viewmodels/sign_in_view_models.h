#pragma once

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
struct LoginResponse;

// Signs in to the account service; on success clears the failed-unlock count. A rejected
// password (HTTP 401) counts against the unlock back-off when `countWrongPassword` is set, and
// a back-off that this starts is raised instead of the rejection.
QCoro::Task<LoginResponse> loginRemoteCounted(AuthService& auth, SessionManager& session,
                                              bool countWrongPassword, QString email, QString password);

// The catalogue as the registration orchestrator reads it.
std::function<QString(const QString&, const std::optional<QString>&)>
orchestratorCatalogue(const QObject* context);

// State shared by the password sign-in forms: busy flag, error text, failed-unlock back-off and
// the account service's rate limit. Change-notifying.
class SignInFormState : public QObject {
    Q_OBJECT
  public:
    explicit SignInFormState(SignInServices services, QObject* parent = nullptr);

    bool loading() const { return m_loading; }
    const std::optional<QString>& errorMessage() const { return m_error; }
    const std::optional<QDateTime>& backoffEnd() const { return m_backoffEnd; }
    const std::optional<QDateTime>& rateLimitEnd() const { return m_rateLimitEnd; }
    bool canSubmit() const { return !m_loading && !m_backoffEnd && !m_rateLimitEnd; }

    void clearBackoff();
    void clearRateLimit();
    // Shows a back-off that is already running.
    QCoro::Task<> loadPendingThrottle();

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
    // The second-factor step of a sign-in; true once the session exists.
    QCoro::Task<bool> verifySecondFactor(QString preAuthToken);

    SignInServices m_services;
    // Widget that dialogs opened by a sign-in belong to.
    QPointer<QWidget> m_context;

  public:
    void setContext(QWidget* context) { m_context = context; }

  private:
    bool m_loading = false;
    std::optional<QString> m_error;
    std::optional<QDateTime> m_backoffEnd;
    std::optional<QDateTime> m_rateLimitEnd;
};

// The login screen's sign-in: account service first when an e-mail is known, then the local
// vault; on a device without a vault the account's wrapped key is fetched, or a fresh vault is
// made when the service says the account has none.
class LoginViewModel : public SignInFormState {
    Q_OBJECT
  public:
    LoginViewModel(SignInServices services, RegistrationOrchestrator* orchestrator,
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
    // The vault opened with this password (the screen may offer biometric enrolment).
    void signedIn(QString password);

  private:
    QCoro::Task<bool> restoreKeyFromService(QString password);

    QPointer<RegistrationOrchestrator> m_orchestrator;
    bool m_biometricBusy = false;
};

// Sign-in to an existing account on a device without a vault of its own.
class RemoteLoginViewModel : public SignInFormState {
    Q_OBJECT
  public:
    explicit RemoteLoginViewModel(SignInServices services, QObject* parent = nullptr);
    QCoro::Task<> login(QString email, QString password);

  Q_SIGNALS:
    void accountDeleted();
    void completed(QString password);
};

} // namespace quorvan
