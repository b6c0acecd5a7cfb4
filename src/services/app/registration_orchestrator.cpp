/*
 * Holds the state of one registration and runs its network and key steps. setCredentials and
 * setDataKeyFromAuth supply what registerWithApi needs; generateRecoveryArtifacts needs the data
 * key and produces what saveRecoveryKeyToServer sends. These steps report through m_error and
 * changed(), and the two server calls also return whether they succeeded. Since the object may be
 * gone after a suspension, each step takes a guard first and tests it before touching members
 * again.
 */
#include "services/app/registration_orchestrator.h"

#include "account_api/services/api_exception.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/secret_text.h"
#include "foundation/utils/off_thread.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/session_manager.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QPointer>

namespace quorvan {

RegistrationOrchestrator::RegistrationOrchestrator(SessionManager& session, CryptoService& crypto,
                                                   RecoveryKeyService& recoveryKeys, RsaKeyService& rsa,
                                                   QObject* parent)
    : QObject(parent), m_session(session), m_crypto(crypto), m_recoveryKeys(recoveryKeys), m_rsa(rsa)
{
}

RegistrationOrchestrator::~RegistrationOrchestrator()
{
    secureWipe(m_password);
    if (m_dataKey) {
        m_dataKey->destroy();
    }
}

void RegistrationOrchestrator::forgetPassword()
{
    secureWipe(m_password);
}

void RegistrationOrchestrator::setCredentials(QString email, QString password)
{
    m_email = std::move(email);
    m_password = std::move(password);
}

QCoro::Task<PpkPair> RegistrationOrchestrator::makeKeyPair(SecretKeyPtr dataKey)
{
    // Key generation takes a noticeable moment; keep it off the window's thread. The job takes its
    // own copy of the (stateless) key service, as it may outlive the registry that holds this one.
    auto generate = [rsa = RsaKeyService(m_rsa)] { return rsa.generateKeyPair(); };
    const auto alive = m_tasks.guard();
    const RsaKeyPair pair = co_await offThread(generate);
    // The object may have gone away while the key was generated, so m_crypto may be used only
    // after this check.
    alive.check();
    QByteArray pem = pair.privateKey.toUtf8();
    // Overwrites the readable private key bytes however the function is left, also when encrypting
    // throws. What leaves here is the public key and the private key sealed with the data key.
    WipeOnExit wipe(pem);
    const QByteArray sealed = co_await m_crypto.encrypt(pem, *dataKey);
    co_return PpkPair{pair.publicKey, base64::encode(sealed)};
}

QCoro::Task<> RegistrationOrchestrator::setDataKeyFromAuth(SecretKeyPtr dataKey, QString encryptedDataKey)
{
    // The bytes are read before anything is destroyed, so handing in the key already held works
    // too. The comparison has to come before wipeAndTake, which empties this buffer.
    QByteArray bytes = dataKey->bytes();
    bool sameKey = false;
    if (m_dataKey) {
        QByteArray held = m_dataKey->bytes();
        sameKey = held == bytes;
        secureWipe(held);
    }
    SecretKeyPtr copy = SecretKey::wipeAndTake(bytes);
    if (m_dataKey && m_dataKey != copy) {
        m_dataKey->destroy();
    }
    m_dataKey = copy;
    m_encryptedDataKey = std::move(encryptedDataKey);
    // The account's key pair is made when a registration needs it. One made for this same key
    // stays: the registration may have given it to the account service.
    if (!sameKey) {
        m_ppkPair.reset();
        m_ppkPairRegistered = false;
    }
    co_return;
}

// Sets the error text but does not emit changed(); the callers do that. Without a catalogue text
// the parameter is appended to the English one: "Registration failed: " and "timeout" give
// "Registration failed: timeout".
void RegistrationOrchestrator::fail(const Catalogue& catalogue, const char* key, const char* english,
                                    const std::optional<QString>& param)
{
    QString text = catalogue ? catalogue(QString::fromLatin1(key), param) : QString();
    if (text.isEmpty()) {
        text = QString::fromLatin1(english) + param.value_or(QString());
    }
    m_error = text;
}

QCoro::Task<> RegistrationOrchestrator::generateRecoveryArtifacts(Catalogue catalogue)
{
    const auto alive = m_tasks.guard();
    if (!m_dataKey) {
        fail(catalogue, "regNotInit", "Registration not initialized");
        Q_EMIT changed();
        co_return;
    }
    m_error.reset();
    Q_EMIT changed();
    // A local pointer keeps the key object in existence during the suspension, even if clear()
    // resets the member meanwhile.
    const SecretKeyPtr dataKey = m_dataKey;
    std::optional<QString> failure;
    try {
        const QString recoveryKey = RecoveryKeyService::generateRecoveryKey();
        m_recoveryKey = recoveryKey;
        const RecoveryWrappedKey wrapped =
            co_await m_recoveryKeys.encryptDataKeyWithRecoveryKey(dataKey, recoveryKey);
        if (!alive) {
            co_return;
        }
        // One Base64 text of salt and box together, not the two texts joined.
        m_encryptedRecoveryKey =
            base64::encode(base64::decode(wrapped.salt) + base64::decode(wrapped.encryptedDataKey));
        // Stored together with the blob, as saveRecoveryKeyToServer refuses to run unless both are
        // there.
        m_recoveryKeyCreatedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!alive) {
        co_return;
    }
    if (failure) {
        fail(catalogue, "regFailedKeyGen", "Failed to generate recovery key: ", failure);
    }
    Q_EMIT changed();
}

QCoro::Task<bool> RegistrationOrchestrator::registerWithApi(Catalogue catalogue)
{
    const auto alive = m_tasks.guard();
    if (!m_email || !m_password || !m_encryptedDataKey || !m_dataKey) {
        fail(catalogue, "regArtifactsNotReady", "Registration artifacts not ready");
        Q_EMIT changed();
        co_return false;
    }
    m_error.reset();
    m_accountExists = false;
    m_accountDeleted = false;
    Q_EMIT changed();
    std::optional<ApiException> apiFailure;
    std::optional<QString> otherFailure;
    try {
        // A pair from a failed attempt is used again, so a retry with the same data key skips the
        // slow key generation. setDataKeyFromAuth drops the pair when the key differs.
        if (!m_ppkPair) {
            const PpkPair pair = co_await makeKeyPair(m_dataKey);
            if (!alive) {
                co_return false;
            }
            m_ppkPair = pair;
        }
        const QString userId =
            co_await m_session.registerRemote(*m_email, *m_encryptedDataKey, *m_password, *m_ppkPair);
        if (!alive) {
            co_return false;
        }
        m_userId = userId;
        // Set only once the account service has accepted the registration; until then the pair is
        // merely a candidate.
        m_ppkPairRegistered = true;
    } catch (const ApiException& error) {
        apiFailure = error;
    } catch (const std::exception& error) {
        otherFailure = QString::fromUtf8(error.what());
    }
    // The catch blocks can also run after a suspension, so failures wait in local variables until
    // this test shows that members may be written.
    if (!alive) {
        co_return false;
    }
    if (apiFailure) {
        m_error =
            ApiExceptionLocalization::getLocalizedMessage(*apiFailure, [&catalogue](const QString& key) {
                return catalogue ? catalogue(key, std::nullopt) : QString();
            });
        // Either the code or the wording is enough, but only with status 400: a message "Email
        // already Exists" matches after lowercasing, while the same message with status 409 does
        // not set the flag.
        if (apiFailure->statusCode() == 400 &&
            (apiFailure->code() == QLatin1String("ACCOUNT_EXISTS") ||
             apiFailure->message().toLower().contains(QLatin1String("exists")))) {
            m_accountExists = true;
        }
        if (apiFailure->isAccountDeleted()) {
            m_accountDeleted = true;
        }
    } else if (otherFailure) {
        fail(catalogue, "regFailed", "Registration failed: ", otherFailure);
    }
    if (apiFailure || otherFailure) {
        // The next attempt starts from the form, which hands the password in again.
        secureWipe(m_password);
    }
    Q_EMIT changed();
    co_return !apiFailure && !otherFailure;
}

// Needs generateRecoveryArtifacts to have succeeded. A failure leaves the blob and its time in
// place, so the call can be repeated without making a new recovery key.
QCoro::Task<bool> RegistrationOrchestrator::saveRecoveryKeyToServer(Catalogue catalogue)
{
    const auto alive = m_tasks.guard();
    if (!m_encryptedRecoveryKey || !m_recoveryKeyCreatedAt) {
        fail(catalogue, "recoveryKeyNotGenerated", "Recovery key not generated");
        Q_EMIT changed();
        co_return false;
    }
    m_error.reset();
    Q_EMIT changed();
    std::optional<ApiException> apiFailure;
    std::optional<QString> otherFailure;
    try {
        co_await m_session.updateRecoveryKey(*m_encryptedRecoveryKey, *m_recoveryKeyCreatedAt);
    } catch (const ApiException& error) {
        apiFailure = error;
    } catch (const std::exception& error) {
        otherFailure = QString::fromUtf8(error.what());
    }
    if (!alive) {
        co_return false;
    }
    if (apiFailure) {
        m_error =
            ApiExceptionLocalization::getLocalizedMessage(*apiFailure, [&catalogue](const QString& key) {
                return catalogue ? catalogue(key, std::nullopt) : QString();
            });
    } else if (otherFailure) {
        fail(catalogue, "regFailedSaveKey", "Failed to save recovery key: ", otherFailure);
    }
    Q_EMIT changed();
    co_return !apiFailure && !otherFailure;
}

// Returns the object to its state before setCredentials, for a new registration. The secrets are
// overwritten or destroyed rather than just reset, and changed() comes last so that listeners see
// everything already empty.
void RegistrationOrchestrator::clear()
{
    m_email.reset();
    secureWipe(m_password);
    if (m_dataKey) {
        m_dataKey->destroy();
        m_dataKey.reset();
    }
    m_encryptedDataKey.reset();
    secureWipe(m_recoveryKey);
    m_encryptedRecoveryKey.reset();
    m_recoveryKeyCreatedAt.reset();
    m_ppkPair.reset();
    m_ppkPairRegistered = false;
    m_userId.reset();
    m_accountExists = false;
    m_accountDeleted = false;
    m_error.reset();
    Q_EMIT changed();
}

} // namespace quorvan
