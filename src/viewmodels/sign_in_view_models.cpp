#include "viewmodels/sign_in_view_models.h"

#include "account_api/services/api_exception.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/session_manager.h"
#include "services/app/unlock_throttle.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/unlock_state.h"

#include <QLoggingCategory>

#include <stdexcept>

namespace quorvan {

Q_LOGGING_CATEGORY(lcSignIn, "quorvan.signin")

namespace {

// The service's answer that the account holds no wrapped key yet.
bool isNoStoredKey(const ApiException& error)
{
    return error.isNotFound() || error.code() == QLatin1String("USER_KEY_NOT_FOUND") ||
           error.statusCode() == 404;
}

} // namespace

QCoro::Task<LoginResponse> loginRemoteCounted(AuthService& auth, SessionManager& session,
                                              bool countWrongPassword, QString email, QString password)
{
    std::optional<ApiException> rejected;
    try {
        LoginResponse reply = co_await session.loginRemote(email, password);
        co_await auth.throttle().recordSuccess();
        co_return reply;
    } catch (const ApiException& error) {
        if (error.statusCode() != 401 || !countWrongPassword) {
            throw;
        }
        rejected = error;
    }
    // Raises UnlockThrottledException when this failure starts a back-off.
    co_await auth.recordWrongPassword();
    throw *rejected;
}

std::function<QString(const QString&, const std::optional<QString>&)>
orchestratorCatalogue(const QObject* context)
{
    const AppLocalizations l = AppLocalizations::of(context);
    return [l](const QString& key, const std::optional<QString>& param) {
        const QByteArray k = key.toUtf8();
        const std::string_view view(k.constData(), size_t(k.size()));
        return param ? l.format(view, *param) : l.text(view);
    };
}

// ---- SignInFormState ----

SignInFormState::SignInFormState(SignInServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

void SignInFormState::setLoading(bool loading)
{
    if (m_loading != loading) {
        m_loading = loading;
        Q_EMIT changed();
    }
}

void SignInFormState::setError(std::optional<QString> message)
{
    m_error = std::move(message);
    Q_EMIT changed();
}

void SignInFormState::setBackoff(std::optional<QDateTime> end)
{
    m_backoffEnd = std::move(end);
    Q_EMIT changed();
}

void SignInFormState::clearBackoff()
{
    setBackoff(std::nullopt);
}

void SignInFormState::clearRateLimit()
{
    m_rateLimitEnd.reset();
    Q_EMIT changed();
}

bool SignInFormState::startRateLimitWait(const ApiException& error)
{
    if (!error.isRateLimited()) {
        return false;
    }
    const auto wait = error.retryAfter().value_or(std::chrono::seconds(60));
    m_rateLimitEnd = uiNow().addSecs(wait.count());
    Q_EMIT changed();
    return true;
}

AppLocalizations SignInFormState::l10n() const
{
    return AppLocalizations::of(m_context.data());
}

QString SignInFormState::localized(const ApiException& error) const
{
    const AppLocalizations l = l10n();
    return ApiExceptionLocalization::getLocalizedMessage(error, [l](const QString& key) {
        const QByteArray k = key.toUtf8();
        const std::string_view view(k.constData(), size_t(k.size()));
        return l.hasKey(view) ? l.text(view) : QString();
    });
}

QCoro::Task<bool> SignInFormState::verifySecondFactor(QString preAuthToken)
{
    if (!m_services.verifySecondFactor) {
        // Without it a two-factor account could never finish signing in; the shell always sets it.
        throw std::logic_error("sign-in: no second-factor step");
    }
    co_return co_await m_services.verifySecondFactor(m_context.data(), preAuthToken);
}

QCoro::Task<> SignInFormState::loadPendingThrottle()
{
    QPointer<SignInFormState> self(this);
    try {
        const auto left = co_await m_services.auth->unlockRetryAfter();
        if (self && left >= std::chrono::microseconds(1)) {
            setBackoff(
                uiNow().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        }
    } catch (const std::exception& error) {
        qCWarning(lcSignIn).noquote()
            << "Could not read the unlock throttle: " + QString::fromUtf8(error.what());
    }
}

// ---- LoginViewModel ----

LoginViewModel::LoginViewModel(SignInServices services, RegistrationOrchestrator* orchestrator,
                               QObject* parent)
    : SignInFormState(std::move(services), parent), m_orchestrator(orchestrator)
{
}

QCoro::Task<bool> LoginViewModel::restoreKeyFromService(QString password)
{
    AuthService& auth = *m_services.auth;
    try {
        const QString remote = co_await m_services.session->getRemoteEncryptedDataKey();
        // Only a key that this password opens may replace the local one.
        QByteArray check = co_await auth.unwrapDataKey(WrappedDataKey::parse(remote), password);
        secureWipe(check);
        co_await auth.saveEncryptedDataKeyBase64(remote);
        co_return true;
    } catch (const UnlockThrottledException&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(lcSignIn).noquote()
            << "Could not restore DEK from server: " + QString::fromUtf8(error.what());
        co_return false;
    }
}

QCoro::Task<> LoginViewModel::login(QString emailField, QString password)
{
    if (loading() || backoffEnd() || rateLimitEnd()) {
        co_return;
    }
    QPointer<LoginViewModel> self(this);
    AuthService& auth = *m_services.auth;
    SessionManager& session = *m_services.session;
    const AppLocalizations l = l10n();
    setLoading(true);
    setError(std::nullopt);
    setBackoff(std::nullopt);

    std::optional<QString> email;
    if (!emailField.trimmed().isEmpty()) {
        email = emailField.trimmed();
    }
    try {
        if (!email) {
            email = co_await auth.getUserEmail();
        }
        if (email && !email->isEmpty()) {
            co_await auth.saveUserEmail(*email);
        }
        co_await auth.checkUnlockThrottle();
        const bool hasLocalVault = !co_await auth.isFirstLaunch();

        bool remoteOk = false;
        std::exception_ptr remoteFailure;
        std::optional<ApiException> remoteApiFailure;
        if (email && !email->isEmpty()) {
            try {
                const LoginResponse reply =
                    co_await loginRemoteCounted(auth, session, !hasLocalVault, *email, password);
                if (!self) {
                    co_return;
                }
                if (reply.twoFaRequired) {
                    if (!reply.preAuthToken) {
                        setError(l.text(l10n::key::missingAuthToken));
                        setLoading(false);
                        co_return;
                    }
                    bool verified = false;
                    verified = co_await verifySecondFactor(*reply.preAuthToken);
                    if (!self) {
                        co_return;
                    }
                    if (!verified) {
                        setError(l.text(l10n::key::twoFaRequired));
                        setLoading(false);
                        co_return;
                    }
                }
                if (m_orchestrator) {
                    m_orchestrator->setCredentials(*email, password);
                }
                session.startFollowUp(session.refreshAccountDetailsIfNeeded(), "account refresh");
                try {
                    const auto blob = co_await session.getRecoveryKeyAfterSignIn();
                    if (blob) {
                        co_await auth.saveRemoteRecoveryKitIfValid(blob->recoveryKeyCreatedAt,
                                                                   blob->encryptedRecoveryKey);
                    }
                } catch (const std::exception& error) {
                    qCWarning(lcSignIn).noquote()
                        << "Recovery key sync failed: " + QString::fromUtf8(error.what());
                }
                remoteOk = true;
            } catch (const UnlockThrottledException&) {
                throw;
            } catch (const ApiException& error) {
                remoteApiFailure = error;
                remoteFailure = std::current_exception();
            } catch (...) {
                remoteFailure = std::current_exception();
            }
        }
        if (!self) {
            co_return;
        }
        if (remoteApiFailure && remoteApiFailure->isAccountDeleted()) {
            setLoading(false);
            Q_EMIT accountDeleted();
            co_return;
        }

        if (remoteOk || hasLocalVault) {
            bool opened = false;
            if (hasLocalVault) {
                opened = co_await auth.login(password);
                if (!opened && remoteOk && self && co_await restoreKeyFromService(password)) {
                    opened = co_await auth.login(password);
                }
            } else {
                std::optional<QString> remoteKey;
                std::optional<ApiException> fetchFailure;
                bool accountHasNoKey = false;
                try {
                    remoteKey = co_await session.getRemoteEncryptedDataKey();
                    accountHasNoKey = remoteKey->trimmed().isEmpty();
                } catch (const ApiException& error) {
                    if (isNoStoredKey(error)) {
                        accountHasNoKey = true;
                    } else {
                        fetchFailure = error;
                    }
                }
                if (!self) {
                    co_return;
                }
                if (fetchFailure) {
                    // Never make a new vault for an account whose key could not be read.
                    setError(fetchFailure->isNetworkError() ? l.text(l10n::key::apiErrorNetwork)
                                                            : localized(*fetchFailure));
                    setLoading(false);
                    co_return;
                }
                if (accountHasNoKey) {
                    opened = co_await auth.registerVault(*email, password);
                } else {
                    bool opensWithPassword = false;
                    try {
                        QByteArray check =
                            co_await auth.unwrapDataKey(WrappedDataKey::parse(*remoteKey), password);
                        secureWipe(check);
                        opensWithPassword = true;
                    } catch (const std::exception& error) {
                        qCWarning(lcSignIn).noquote()
                            << "Could not restore DEK from server: " + QString::fromUtf8(error.what());
                    }
                    if (opensWithPassword) {
                        co_await auth.saveEncryptedDataKeyBase64(*remoteKey);
                        co_await auth.markSignedInToExistingAccount();
                        co_await auth.markSetupPending();
                        opened = co_await auth.login(password);
                    }
                }
            }
            if (!self) {
                co_return;
            }
            if (!opened) {
                setError(l.text(l10n::key::invalidPassword));
                setLoading(false);
                co_return;
            }
            if (remoteOk) {
                session.startFollowUp(session.ensurePPKRecovered(), "PPK recovery after login");
                session.startFollowUp(session.afterSignIn(password), "key derivation upgrade");
            }
            setLoading(false);
            Q_EMIT signedIn(password);
            co_return;
        }

        if (remoteApiFailure && startRateLimitWait(*remoteApiFailure)) {
            setError(std::nullopt);
        } else if (remoteApiFailure && remoteApiFailure->isNetworkError()) {
            setError(l.text(l10n::key::apiErrorNetwork));
        } else if (remoteApiFailure && remoteApiFailure->statusCode() == 401) {
            setError(l.text(l10n::key::invalidPassword));
        } else if (remoteApiFailure) {
            setError(localized(*remoteApiFailure));
        } else if (!email || email->isEmpty()) {
            setError(l.text(l10n::key::emailRequired));
        } else {
            setError(l.format(l10n::key::loginFailed, QString()));
        }
        setLoading(false);
    } catch (const std::exception& error) {
        if (!self) {
            co_return;
        }
        const auto end = unlockThrottleRetryAt(std::current_exception());
        setBackoff(end);
        setError(end ? std::nullopt
                     : std::optional<QString>(l.format(l10n::key::loginFailed, userMessage(error, l))));
        setLoading(false);
    }
}

QCoro::Task<bool> LoginViewModel::biometricLogin()
{
    BiometricService* biometrics = m_services.biometrics;
    if (!biometricsUsable(biometrics)) {
        co_return false;
    }
    // The keyring may answer after the screen, and this model with it, has gone.
    QPointer<LoginViewModel> self(this);
    if (!co_await biometrics->hasStoredPassword() || !self) {
        co_return false;
    }
    AuthService* auth = m_services.auth;
    SessionManager* session = m_services.session;
    const AppLocalizations l = l10n();
    setLoading(true);
    bool opened = false;
    try {
        const auto password =
            co_await biometrics->getStoredPassword(l.text(l10n::key::biometricReasonRetrieve));
        if (self && password) {
            m_biometricBusy = true;
            Q_EMIT changed();
            std::optional<QString> preAuthToken;
            const auto email = co_await auth->getUserEmail();
            if (email && !email->isEmpty()) {
                try {
                    const LoginResponse reply = co_await session->loginRemote(*email, *password);
                    if (reply.twoFaRequired) {
                        preAuthToken = reply.preAuthToken;
                    }
                } catch (const ApiException& error) {
                    if (error.isAccountDeleted()) {
                        if (self) {
                            m_biometricBusy = false;
                            setLoading(false);
                            Q_EMIT accountDeleted();
                        }
                        co_return false;
                    }
                    qCWarning(lcSignIn).noquote() << "Biometric remote sign-in failed: " + error.code();
                }
            }
            opened = co_await auth->login(*password);
            if (opened) {
                session->startFollowUp(session->ensurePPKRecovered(), "PPK recovery after login");
                session->startFollowUp(session->afterSignIn(*password), "key derivation upgrade");
                if (preAuthToken) {
                    session->startFollowUp(session->handleUnlockTwoFaRequired(*preAuthToken),
                                           "unlock second factor");
                }
            } else if (self) {
                setError(l.text(l10n::key::biometricLoginFailed));
            }
        }
    } catch (const std::exception& error) {
        qCWarning(lcSignIn).noquote() << "Biometric login failed: " + QString::fromUtf8(error.what());
        if (self) {
            if (const auto end = unlockThrottleRetryAt(std::current_exception())) {
                setBackoff(end);
                setError(std::nullopt);
            }
        }
    }
    if (self) {
        if (!opened) {
            m_biometricBusy = false;
        }
        setLoading(false);
    }
    co_return opened;
}

// ---- RemoteLoginViewModel ----

RemoteLoginViewModel::RemoteLoginViewModel(SignInServices services, QObject* parent)
    : SignInFormState(std::move(services), parent)
{
}

QCoro::Task<> RemoteLoginViewModel::login(QString email, QString password)
{
    if (loading() || backoffEnd() || rateLimitEnd()) {
        co_return;
    }
    QPointer<RemoteLoginViewModel> self(this);
    AuthService& auth = *m_services.auth;
    SessionManager& session = *m_services.session;
    const AppLocalizations l = l10n();
    setLoading(true);
    setError(std::nullopt);
    setBackoff(std::nullopt);
    email = email.trimmed();
    try {
        co_await auth.checkUnlockThrottle();
        const LoginResponse reply = co_await loginRemoteCounted(auth, session, true, email, password);
        if (!self) {
            co_return;
        }
        if (reply.twoFaRequired) {
            if (!reply.preAuthToken) {
                setError(l.text(l10n::key::missingAuthToken));
                setLoading(false);
                co_return;
            }
            bool verified = false;
            verified = co_await verifySecondFactor(*reply.preAuthToken);
            if (!self) {
                co_return;
            }
            if (!verified) {
                setLoading(false);
                co_return;
            }
        }
        const QString remote = co_await session.getRemoteEncryptedDataKey();
        co_await auth.saveUserEmail(email);
        // Check that the fetched key opens with this password before it replaces anything.
        try {
            QByteArray check = co_await auth.unwrapDataKey(WrappedDataKey::parse(remote), password);
            secureWipe(check);
        } catch (const std::exception&) {
            throw QuorvanError(
                QStringLiteral("Exception: Failed to decrypt data key with provided password"));
        }
        co_await auth.saveEncryptedDataKeyBase64(remote);
        if (reply.userId) {
            co_await auth.saveRemoteUserId(*reply.userId);
        }
        if (reply.passwordChangedAt) {
            co_await auth.savePasswordChangedAt(*reply.passwordChangedAt);
        }
        try {
            const auto blob = co_await session.getRecoveryKeyAfterSignIn();
            if (blob) {
                co_await auth.saveRemoteRecoveryKitIfValid(blob->recoveryKeyCreatedAt,
                                                           blob->encryptedRecoveryKey);
            }
        } catch (const ApiException& error) {
            qCWarning(lcSignIn).noquote() << "Recovery key sync failed: " + error.code();
        }
        co_await auth.markSignedInToExistingAccount();
        co_await auth.markSetupPending();
        if (!co_await auth.login(password)) {
            throw QuorvanError(
                QStringLiteral("Exception: Failed to decrypt data key with provided password"));
        }
        session.startFollowUp(session.ensurePPKRecovered(), "PPK recovery after sync login");
        session.startFollowUp(session.afterSignIn(password), "key derivation upgrade");
        if (self) {
            setLoading(false);
            Q_EMIT completed(password);
        }
    } catch (const ApiException& error) {
        if (!self) {
            co_return;
        }
        if (startRateLimitWait(error)) {
            setError(std::nullopt);
        } else if (error.isAccountDeleted()) {
            setLoading(false);
            Q_EMIT accountDeleted();
            co_return;
        } else if (error.code() == QLatin1String("NOT_FOUND") ||
                   error.code() == QLatin1String("USER_NOT_FOUND")) {
            setError(l.format(l10n::key::userNotFound, l.text(l10n::key::appTitle)));
        } else if (error.isUnauthorized()) {
            setError(l.text(l10n::key::invalidPassword));
        } else {
            setError(localized(error));
        }
        setLoading(false);
    } catch (const std::exception& error) {
        if (!self) {
            co_return;
        }
        const auto end = unlockThrottleRetryAt(std::current_exception());
        setBackoff(end);
        setError(end ? std::nullopt
                     : std::optional<QString>(l.format(l10n::key::loginFailed, userMessage(error, l))));
        setLoading(false);
    }
}

} // namespace quorvan
