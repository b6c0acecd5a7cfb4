/*
 * Guards the vault's data key in memory while the settings keep it wrapped under a password. A
 * password goes through decryptDataKey, which checks the throttle, derives a wrapping key, opens
 * the stored text and records the outcome; login and unlockWithPassword then install the key.
 * Borrowers go through withDataKey, whose LoanGuard raises a shared counter, and a locked or
 * replaced key is destroyed once that counter reaches zero. The methods are coroutines on one
 * object that may be deleted during a wait, so members are touched again after a wait just where a
 * guard from the task scope still holds.
 */
#include "services/app/auth_service.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "foundation/runtime/signal_wait.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/data_key_wrapping.h"
#include "foundation/worker/password_keys.h"
#include "services/app/session_state_service.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QLoggingCategory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcAuth, "quorvan.auth")

namespace {

constexpr int kSealedBoxOverhead = 28;

// Compares without stopping at the first difference, so the time taken does not tell how many
// leading bytes match. A length mismatch does return early; two empty arrays count as equal.
bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Differences pile up in diff and cannot cancel out: 0x41 against 0x43 gives 0x02, and
        // that bit stays set whatever the later bytes are.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}
} // namespace

AuthService::LoanGuard::LoanGuard(AuthService* owner) : service(owner)
{
    ++owner->m_loanCount;
}

AuthService::LoanGuard::~LoanGuard()
{
    // A borrower can stay suspended until after the service is deleted. The QPointer is null by
    // then, and there is no counter left to lower.
    if (!service) {
        return;
    }
    // The signal goes out on the step from 1 to 0, not from 2 to 1, because the waiters need the
    // moment when no borrower is left.
    if (--service->m_loanCount == 0) {
        Q_EMIT service->loansIdle();
    }
}

// The crypto service is dereferenced to build the recovery key service, so it must not be null
// here.
AuthService::AuthService(SettingsStore* settings, CryptoService* crypto, QObject* parent)
    : QObject(parent), m_settings(settings), m_crypto(crypto), m_recoveryKeys(*crypto), m_throttle(settings)
{
}

AuthService::~AuthService()
{
    // With loans outstanding the key is left alone, since a borrower holds its own pointer to the
    // same object and may still be reading it.
    if (m_dataKey && m_loanCount == 0) {
        m_dataKey->destroy();
    }
}

// The store outlives this service; the service may be gone when the first read completes.
QCoro::Task<std::optional<QString>> AuthService::get(const SettingKey<QString>& key)
{
    SettingsStore* settings = m_settings;
    // A coroutine stores a reference parameter as a reference, and the caller's key may be gone
    // after the wait, so the name is copied into the frame first.
    const SettingKey<QString> name = key;
    co_await settings->ready();
    co_return settings->find(name);
}

QCoro::Task<> AuthService::save(const SettingKey<QString>& key, QString value)
{
    co_await m_settings->save(key, value);
}

QCoro::Task<> AuthService::saveFlag(const SettingKey<bool>& key, bool value)
{
    co_await m_settings->save(key, value);
}

QCoro::Task<> AuthService::remove(AnySettingKey key)
{
    co_await m_settings->erase(key);
}

QCoro::Task<bool> AuthService::flag(const SettingKey<bool>& key)
{
    SettingsStore* settings = m_settings;
    const SettingKey<bool> name = key;
    co_await settings->ready();
    // A flag that was never stored reads as false, the same as one stored as false.
    co_return settings->find(name).value_or(false);
}

// Ids count up from 1 and are not handed out again after a removal, so an old id cannot remove
// someone else's hook. The hooks run in the order they were added.
AuthService::HookId AuthService::addBeforeKeyDropHook(BeforeLockHook hook)
{
    const HookId id = m_nextHookId++;
    m_hooks.emplace_back(id, std::move(hook));
    return id;
}

void AuthService::removeBeforeKeyDropHook(HookId id)
{
    const auto it =
        std::find_if(m_hooks.begin(), m_hooks.end(), [id](const auto& entry) { return entry.first == id; });
    if (it != m_hooks.end()) {
        m_hooks.erase(it);
    }
}

// Sets the locked state at once but leaves the key in place for the hooks. From here withDataKey
// refuses new loans, even to a hook, so a hook that must flush with the key has to take it from
// dataKey(). Calling this when signed out or already locked does nothing.
void AuthService::lock()
{
    if (!m_isAuthenticated || m_isLocked) {
        return;
    }
    m_isLocked = true;
    Q_EMIT changed();
    Q_EMIT locked();
    // Owned by the task scope so the run is neither dropped nor left suspended past the service.
    m_tasks.start(dropKeyAfterLock(), "drop the key after lock");
}

QCoro::Task<> AuthService::dropKeyAfterLock()
{
    // The guard is taken before the first wait and tested after it, because the service can be
    // deleted while this run is suspended and its members would then be gone.
    const auto alive = m_tasks.guard();
    const auto hooks = m_hooks; // hooks added or removed from now on do not affect this run
    for (const auto& [id, hook] : hooks) {
        try {
            co_await hook();
        } catch (const std::exception& error) {
            // One failing hook must not keep the key in memory, so the failure is logged and the
            // next hook still runs.
            qCWarning(lcAuth).noquote() << "AuthService: before-lock flush failed:" << error.what();
        }
        if (!alive) {
            co_return;
        }
    }
    if (!m_isLocked) {
        co_return; // an unlock came in during the hooks
    }
    // The key leaves the member before the wait for loans. dataKey() is null straight away, and an
    // unlock during the wait can install a new key that this run does not touch.
    SecretKeyPtr taken = std::move(m_dataKey);
    m_dataKey.reset();
    Q_EMIT changed();
    co_await waitForLoansIdle();
    // destroyKey compares with m_dataKey and so needs a living service; without one the local
    // pointer is used directly.
    if (alive) {
        destroyKey(taken);
    } else if (taken) {
        taken->destroy();
    }
}

QCoro::Task<> AuthService::waitForLoansIdle()
{
    const auto alive = m_tasks.guard();
    // The count is read again after each wake-up, since another loan may have begun before this
    // coroutine resumed. Testing alive first keeps the count from being read on a deleted service.
    while (alive && m_loanCount > 0) {
        co_await signalOrDestroyed(this, &AuthService::loansIdle);
    }
}

// Retires a key that an unlock has replaced. One counter covers loans of the old and the new key,
// so the old key may outlive its own last borrower until the others finish too.
QCoro::Task<> AuthService::destroyWhenIdle(SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    co_await waitForLoansIdle();
    if (alive) {
        destroyKey(key);
    }
}

void AuthService::destroyKey(const SecretKeyPtr& key)
{
    // The key currently held is exempt, so a late clean-up cannot wipe a key that is in use again.
    if (!key || key == m_dataKey || key->isDestroyed()) {
        return;
    }
    key->destroy();
}

QCoro::Task<bool> AuthService::login(QString password)
{
    // The overload below takes the keys by reference. They live in this frame, and awaiting here
    // instead of passing the task on keeps them valid until it ends.
    PasswordKeys keys(*m_crypto, std::move(password));
    co_return co_await login(keys);
}

// Returns false alike for a missing vault, a wrong password and a service deleted midway; a
// damaged stored key or an active back-off comes out as an exception. The caller must keep the
// keys alive until the task completes.
QCoro::Task<bool> AuthService::login(PasswordKeys& keys)
{
    const auto alive = m_tasks.guard();
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_entryDelayMs));
    if (!alive) {
        co_return false;
    }
    const bool hasVault = (co_await get(setting::encryptedDataKey)).has_value();
    if (!alive) {
        co_return false;
    }
    if (!hasVault) {
        qCInfo(lcAuth) << "AuthService: login: no local vault found - server auth required";
        co_return false;
    }
    SecretKeyPtr key = co_await decryptDataKey(keys);
    if (!key || !alive) {
        co_return false;
    }
    m_dataKey = key;
    // On a first sign-in m_isAuthenticated is still false during this load, so withDataKey lends
    // nothing until the session state is in place.
    co_await loadSessionState();
    if (!alive) {
        co_return false;
    }
    m_isAuthenticated = true;
    Q_EMIT changed();
    co_return true;
}

// Opens the stored key afresh instead of reviving the old one. The new key is installed before the
// locked flag falls, so there is no moment that is unlocked without a key.
QCoro::Task<bool> AuthService::unlockWithPassword(QString password)
{
    const auto alive = m_tasks.guard();
    SecretKeyPtr key = co_await decryptDataKey(password);
    if (!key || !alive) {
        co_return false;
    }
    SecretKeyPtr previous = m_dataKey;
    m_dataKey = key;
    m_isLocked = false;
    Q_EMIT changed();
    // An earlier key is still here when the unlock overtakes the before-lock hooks. Borrowers may
    // be using it, so it is destroyed in the background after the loans end.
    if (previous && previous != key) {
        m_tasks.start(destroyWhenIdle(previous), "destroying the previous data key");
    }
    co_return true;
}

QCoro::Task<bool> AuthService::verifyPassword(QString password)
{
    PasswordKeys keys(*m_crypto, std::move(password));
    co_return co_await verifyPassword(keys);
}

// Takes the same path as an unlock, so a wrong password counts towards the throttle and a right
// one is recorded as a success. The opened key is a separate object, and destroying it leaves the
// held key intact.
QCoro::Task<bool> AuthService::verifyPassword(PasswordKeys& keys)
{
    SecretKeyPtr key = co_await decryptDataKey(keys);
    if (!key) {
        co_return false;
    }
    key->destroy();
    co_return true;
}

QCoro::Task<bool> AuthService::storedDataKeyOpensWith(PasswordKeys& keys)
{
    const auto alive = m_tasks.guard();
    const auto stored = co_await get(setting::encryptedDataKey);
    if (!stored || !alive) {
        co_return false;
    }
    try {
        QByteArray bytes = co_await unwrapDataKey(WrappedDataKey::parse(*stored), keys);
        secureWipe(bytes);
        co_return true;
    } catch (const std::exception&) {
        // A damaged key, a version 2 key without the account e-mail, or the wrong password.
    }
    co_return false;
}

QCoro::Task<SecretKeyPtr> AuthService::decryptDataKey(QString password)
{
    PasswordKeys keys(*m_crypto, std::move(password));
    co_return co_await decryptDataKey(keys);
}

// Opens the stored key and keeps the throttle's record. A null result means nothing is stored, the
// password was wrong or the service is gone; a damaged key, a missing account e-mail or a back-off
// is thrown. A caller that gets a key owns it and must install or destroy it.
QCoro::Task<SecretKeyPtr> AuthService::decryptDataKey(PasswordKeys& keys)
{
    const auto alive = m_tasks.guard();
    const auto stored = co_await get(setting::encryptedDataKey);
    if (!stored || !alive) {
        co_return SecretKeyPtr{};
    }
    // This comes before the derivation, so an exception from the check ends the attempt without
    // the password being tried.
    co_await m_throttle.check();
    if (!alive) {
        co_return SecretKeyPtr{};
    }

    // A damaged stored key says nothing about the password: refuse it without counting.
    std::shared_ptr<WrappedDataKey> wrapped;
    try {
        wrapped = WrappedDataKey::parse(*stored);
    } catch (const CryptoError& error) {
        qCWarning(lcAuth).noquote() << "AuthService: password verification failed:" << error.what();
        throw VaultKeyUnusableException(QStringLiteral("The stored vault key is damaged"));
    }
    // A box of 27 bytes is refused here as damaged, while one of 28 goes on to be opened. Without
    // this test a cut-off box would fail in decryption and be counted as a wrong password.
    if (wrapped->box().size() < kSealedBoxOverhead) {
        qCWarning(lcAuth) << "AuthService: password verification failed: the stored vault key is truncated";
        throw VaultKeyUnusableException(QStringLiteral("The stored vault key is damaged"));
    }

    SecretKeyPtr key;
    // The failure is noted in a flag because co_await is not allowed inside a catch handler; the
    // recording follows below.
    bool wrongPassword = false;
    try {
        QByteArray bytes = co_await unwrapDataKey(wrapped, keys);
        key = SecretKey::wipeAndTake(bytes);
    } catch (const AuthStateError&) {
        throw; // no account e-mail for a version 2 key: not the password's fault
    } catch (const std::exception& error) {
        qCWarning(lcAuth).noquote() << "AuthService: password verification failed:" << error.what();
        wrongPassword = true;
    }
    if (!alive) {
        // No caller will receive this key, so it is destroyed here and not left to whoever drops
        // the pointer.
        if (key) {
            key->destroy();
        }
        co_return SecretKeyPtr{};
    }
    if (wrongPassword) {
        co_await recordWrongPassword();
        co_return SecretKeyPtr{};
    }
    try {
        co_await m_throttle.recordSuccess();
    } catch (...) {
        // If the success cannot be recorded the whole attempt fails, and the opened key must not
        // outlive it.
        key->destroy();
        throw;
    }
    co_return key;
}

QCoro::Task<> AuthService::recordWrongPassword()
{
    const auto alive = m_tasks.guard();
    co_await m_throttle.recordFailure();
    if (!alive) {
        co_return;
    }
    const auto left = co_await m_throttle.remaining();
    // With 0 microseconds left this returns normally and the caller reports a plain wrong
    // password; from 1 microsecond up the wait is thrown to the caller.
    if (left >= std::chrono::microseconds(1)) {
        throw UnlockThrottledException(left);
    }
}

QCoro::Task<> AuthService::checkUnlockThrottle()
{
    co_await m_throttle.check();
}

QCoro::Task<std::chrono::microseconds> AuthService::unlockRetryAfter()
{
    co_return co_await m_throttle.remaining();
}

QCoro::Task<QByteArray> AuthService::unwrapDataKey(std::shared_ptr<WrappedDataKey> wrapped, QString password)
{
    PasswordKeys keys(*m_crypto, std::move(password));
    co_return co_await unwrapDataKey(std::move(wrapped), keys);
}

// Derives the wrapping key in the way the stored version asks for: version 2 mixes in the account
// e-mail and the salt, other versions use the salt without the e-mail. Problems are thrown, so a
// return means the box opened.
QCoro::Task<QByteArray> AuthService::unwrapDataKey(std::shared_ptr<WrappedDataKey> wrapped,
                                                   PasswordKeys& keys)
{
    // The crypto service outlives this one; nothing below touches this object after a wait.
    CryptoService* crypto = m_crypto;
    SecretKeyPtr kek;
    if (wrapped->version() == 2) {
        const auto email = co_await get(setting::userEmail);
        if (!email || email->isEmpty()) {
            throw AuthStateError(QStringLiteral("A version 2 vault key needs the account email"));
        }
        KdfV2Keys derived = co_await keys.v2Keys(*email, wrapped->salt());
        // The derivation also yields x, which opening a key does not need, so it is wiped at once.
        secureWipe(derived.x);
        kek = derived.kek;
    } else {
        kek = co_await keys.v1Kek(wrapped->salt());
    }
    QByteArray bytes;
    try {
        bytes = co_await crypto->decrypt(wrapped->box(), *kek, wrapped->aad());
    } catch (...) {
        // The wrapping key is destroyed on the failing path as well as after success below.
        kek->destroy();
        throw;
    }
    kek->destroy();
    co_return bytes;
}

QCoro::Task<> AuthService::logout()
{
    // Loans still running keep their key object; it is wiped when the last holder lets go.
    m_isAuthenticated = false;
    m_dataKey.reset();
    const auto alive = m_tasks.guard();
    co_await clearSessionState();
    if (alive) {
        Q_EMIT changed();
    }
}

QCoro::Task<> AuthService::loadSessionState()
{
    // With no session state set, or one already deleted, there is nothing to load and login
    // carries on.
    if (QPointer<SessionStateService> state = m_sessionState) {
        co_await state->loadFromSettings();
    }
}

QCoro::Task<> AuthService::clearSessionState()
{
    if (QPointer<SessionStateService> state = m_sessionState) {
        co_await state->clear();
    }
}

// ---- account key material ----

QCoro::Task<bool> AuthService::registerVault(QString email, QString password, bool kdfV2)
{
    const auto alive = m_tasks.guard();
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_entryDelayMs));
    if (!alive) {
        co_return false;
    }
    QByteArray keyBytes = CryptoService::generateSalt(32);
    WipeOnExit wipe(keyBytes);
    // The key is held from here on, but m_isAuthenticated stays false until everything is stored,
    // so withDataKey does not lend it yet.
    m_dataKey = SecretKey::fromBytes(keyBytes);
    // The e-mail is stored before the wrapped key because a version 2 key cannot be opened without
    // it. Stopping between the two saves leaves no new wrapped key behind.
    co_await save(setting::userEmail, email);
    if (!alive) {
        co_return false;
    }
    const auto wrapped = co_await wrapDataKey(keyBytes, password, email, kdfV2);
    if (!alive) {
        co_return false;
    }
    co_await save(setting::encryptedDataKey, wrapped->encode());
    if (!alive) {
        co_return false;
    }
    co_await remove(setting::signedInExistingAccount);
    if (!alive) {
        co_return false;
    }
    co_await loadSessionState();
    if (!alive) {
        co_return false;
    }
    m_isAuthenticated = true;
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<PasswordWrapResult> AuthService::wrapDataKeyForPassword(QByteArray keyBytes, QString password,
                                                                    QString email, bool kdfV2)
{
    // Tested before any derivation, since a version 2 key wrapped without an e-mail could not be
    // opened by unwrapDataKey.
    if (kdfV2 && email.isEmpty()) {
        secureWipe(keyBytes);
        throw AuthStateError(QStringLiteral("Key derivation version 2 needs the account email"));
    }
    const SecretKeyPtr dataKey = SecretKey::wipeAndTake(keyBytes);
    PasswordWrapResult result;
    try {
        if (kdfV2) {
            auto v2 = co_await data_key_wrapping::wrapV2(*m_crypto, dataKey, password, email);
            result.wrapped = std::make_shared<WrappedDataKeyV2>(v2.wrapped);
            result.srpX = v2.x;
            secureWipe(v2.x);
        } else {
            result.wrapped = std::make_shared<WrappedDataKeyV1>(
                co_await data_key_wrapping::wrapV1(*m_crypto, dataKey, password));
        }
    } catch (...) {
        // The temporary key object made from the bytes is destroyed on failure too, not just after
        // a completed wrap.
        dataKey->destroy();
        throw;
    }
    dataKey->destroy();
    co_return result;
}

// For callers that need just the wrapped key: the srpX a version 2 wrap also produces is wiped
// here instead of being passed on.
QCoro::Task<std::shared_ptr<WrappedDataKey>> AuthService::wrapDataKey(QByteArray keyBytes, QString password,
                                                                      QString email, bool kdfV2)
{
    auto result = co_await wrapDataKeyForPassword(std::move(keyBytes), password, email, kdfV2);
    if (result.srpX) {
        secureWipe(*result.srpX);
    }
    co_return result.wrapped;
}

QCoro::Task<std::shared_ptr<WrappedDataKey>> AuthService::wrapWithV2Kek(QByteArray keyBytes, SecretKeyPtr kek,
                                                                        QByteArray salt)
{
    WipeOnExit wipe(keyBytes);
    // The header built from the salt goes into the encryption as additional data, which ties the
    // box to that salt. The wrapping key stays with the caller, who destroys it.
    const QByteArray aad = WrappedDataKeyV2::headerFor(salt).toUtf8();
    const QByteArray box = co_await m_crypto->encrypt(keyBytes, *kek, aad);
    co_return std::make_shared<WrappedDataKeyV2>(salt, box);
}

// Only the wrapping changes; the data key stays the same, so the held key remains valid. When the
// rewrap yields nothing, the stored text is left as it was.
QCoro::Task<bool> AuthService::changePassword(QString currentPassword, QString newPassword, bool kdfV2)
{
    const auto alive = m_tasks.guard();
    const auto wrapped = co_await rewrapForNewPassword(currentPassword, newPassword, kdfV2);
    if (!wrapped || !alive) {
        co_return false;
    }
    co_await save(setting::encryptedDataKey, *wrapped);
    co_return true;
}

QCoro::Task<std::optional<QString>> AuthService::rewrapForNewPassword(QString currentPassword,
                                                                      QString newPassword, bool kdfV2)
{
    // This pointer keeps the key object alive through the waits even if a lock clears the member
    // meanwhile.
    SecretKeyPtr held = m_dataKey;
    if (!held) {
        qCWarning(lcAuth) << "AuthService: cannot change password: not authenticated";
        co_return std::nullopt;
    }
    const auto alive = m_tasks.guard();
    const auto stored = co_await get(setting::encryptedDataKey);
    if (!alive) {
        co_return std::nullopt;
    }
    if (!stored) {
        qCWarning(lcAuth) << "AuthService: no encrypted data key found";
        co_return std::nullopt;
    }
    try {
        QByteArray check = co_await unwrapDataKey(WrappedDataKey::parse(*stored), currentPassword);
        secureWipe(check);
    } catch (const std::exception& error) {
        qCWarning(lcAuth).noquote() << "AuthService: old password verification failed:" << error.what();
        co_return std::nullopt;
    }
    if (!alive) {
        co_return std::nullopt;
    }
    const auto email = co_await get(setting::userEmail);
    // The work is not counted as a loan, so a lock during the waits above may already have
    // destroyed the key.
    if (!alive || held->isDestroyed()) {
        co_return std::nullopt;
    }
    QByteArray keyBytes = held->bytes();
    WipeOnExit wipe(keyBytes);
    // A missing e-mail becomes an empty string, which a version 1 wrap does not use and a version
    // 2 wrap rejects with AuthStateError.
    const auto wrapped = co_await wrapDataKey(keyBytes, newPassword, email.value_or(QString()), kdfV2);
    if (!alive) {
        co_return std::nullopt;
    }
    co_return wrapped->encode();
}

// Builds a version 2 wrapping of the held key and returns it without storing anything. It throws
// where the methods above return false: AuthStateError without an e-mail, VaultLockedException
// when the key cannot be lent.
QCoro::Task<KdfV2Credentials> AuthService::prepareKdfV2Credentials(QString password)
{
    const auto alive = m_tasks.guard();
    const auto email = co_await get(setting::userEmail);
    if (!email || email->isEmpty()) {
        throw AuthStateError(QStringLiteral("Key derivation version 2 needs the account email"));
    }
    if (!alive) {
        throw VaultLockedException();
    }
    // The lambda is a coroutine and its captures live in the lambda object. withDataKey takes that
    // object by value, so it stays in its frame until the action ends.
    co_return co_await withDataKey(
        [this, alive, password, email = *email](SecretKeyPtr key) -> QCoro::Task<KdfV2Credentials> {
            const QByteArray salt = CryptoService::generateSalt(32);
            // One derivation supplies both halves: kek wraps the data key and x is returned as
            // srpX. Both belong to the salt returned beside them, so the three must be used
            // together.
            KdfV2Keys keys = co_await m_crypto->deriveV2Keys(password, email, salt);
            if (!alive) {
                throw VaultLockedException();
            }
            const auto wrapped = co_await wrapWithV2Kek(key->bytes(), keys.kek, salt);
            keys.kek->destroy();
            KdfV2Credentials credentials{wrapped->encode(), base64::encode(salt), keys.x};
            secureWipe(keys.x);
            co_return credentials;
        });
}

// Replaces the stored wrapped key with the given text if the password opens it to the very key
// held now. A locked vault makes withDataKey throw, which ends in false like a wrong password.
QCoro::Task<bool> AuthService::adoptEncryptedDataKey(QString wrappedText, QString password)
{
    const auto alive = m_tasks.guard();
    try {
        QByteArray unwrapped = co_await unwrapDataKey(WrappedDataKey::parse(wrappedText), password);
        WipeOnExit wipe(unwrapped);
        if (!alive) {
            co_return false;
        }
        const bool same = co_await withDataKey([unwrapped](SecretKeyPtr key) -> QCoro::Task<bool> {
            QByteArray held = key->bytes();
            const bool equal = constantTimeEqual(held, unwrapped);
            secureWipe(held);
            co_return equal;
        });
        // A text that wraps a different key is turned down, because storing it would no longer
        // lead back to the key in use.
        if (!same || !alive) {
            co_return false;
        }
        co_await save(setting::encryptedDataKey, wrappedText);
        co_return true;
    } catch (const std::exception& error) {
        // The log gets the exception's type and not its message.
        qCWarning(lcAuth).noquote() << "AuthService: wrapped vault key not adopted:" << typeid(error).name();
        co_return false;
    }
}

// None stands for both a missing key and one whose format cannot be read; other exceptions pass
// through to the caller.
QCoro::Task<std::optional<int>> AuthService::localDataKeyVersion()
{
    const auto stored = co_await get(setting::encryptedDataKey);
    if (!stored) {
        co_return std::nullopt;
    }
    try {
        co_return WrappedDataKey::parse(*stored)->version();
    } catch (const CryptoFormatError&) {
        co_return std::nullopt;
    }
}

// ---- simple accessors ----

QCoro::Task<std::optional<QString>> AuthService::getUserEmail()
{
    co_return co_await get(setting::userEmail);
}
QCoro::Task<> AuthService::saveUserEmail(QString email)
{
    // An empty e-mail would later break version 2 key derivation; never store one.
    if (email.trimmed().isEmpty()) {
        // Text such as three spaces is ignored without an error, and an e-mail stored earlier
        // stays.
        co_return;
    }
    co_await save(setting::userEmail, email);
}
QCoro::Task<std::optional<QString>> AuthService::getRemoteUserId()
{
    co_return co_await get(setting::remoteUserId);
}
QCoro::Task<> AuthService::saveRemoteUserId(QString userId)
{
    co_await save(setting::remoteUserId, userId);
}
QCoro::Task<std::optional<QString>> AuthService::getPasswordChangedAt()
{
    co_return co_await get(setting::passwordChangedAt);
}
QCoro::Task<> AuthService::savePasswordChangedAt(QString text)
{
    const auto alive = m_tasks.guard();
    co_await save(setting::passwordChangedAt, text);
    if (alive) {
        // Unlike the other plain setters, this one announces the change to listeners.
        Q_EMIT changed();
    }
}
QCoro::Task<std::optional<QString>> AuthService::getEncryptedDataKeyBase64()
{
    co_return co_await get(setting::encryptedDataKey);
}
// The text is stored without being parsed, so damage comes to light when the key is next opened.
QCoro::Task<> AuthService::saveEncryptedDataKeyBase64(QString text)
{
    co_await save(setting::encryptedDataKey, text);
}
QCoro::Task<std::optional<QString>> AuthService::getPpkPublicKey()
{
    co_return co_await get(setting::ppkPublicKey);
}
QCoro::Task<> AuthService::savePpkPublicKey(QString pem)
{
    co_await save(setting::ppkPublicKey, pem);
}
QCoro::Task<std::optional<QString>> AuthService::getPpkPrivateKey()
{
    co_return co_await get(setting::ppkPrivateKey);
}
QCoro::Task<> AuthService::savePpkPrivateKey(QString text)
{
    co_await save(setting::ppkPrivateKey, text);
}
QCoro::Task<bool> AuthService::isFirstLaunch()
{
    // Goes by the stored wrapped key and not by a flag of its own, so the answer is true again
    // after the credentials are cleared.
    co_return !(co_await get(setting::encryptedDataKey));
}
QCoro::Task<> AuthService::completeOnboarding()
{
    co_await saveFlag(setting::onboardingCompleted, true);
}
QCoro::Task<bool> AuthService::hasCompletedOnboarding()
{
    co_return co_await flag(setting::onboardingCompleted);
}
QCoro::Task<> AuthService::markSignedInToExistingAccount()
{
    co_await saveFlag(setting::signedInExistingAccount, true);
}
QCoro::Task<bool> AuthService::isSignedInToExistingAccount()
{
    co_return co_await flag(setting::signedInExistingAccount);
}
QCoro::Task<> AuthService::markSetupPending()
{
    co_await saveFlag(setting::autoBackupSetupPending, true);
}
QCoro::Task<bool> AuthService::isSetupPending()
{
    co_return co_await flag(setting::autoBackupSetupPending);
}
QCoro::Task<> AuthService::clearSetupPending()
{
    co_await remove(setting::autoBackupSetupPending);
}
QCoro::Task<> AuthService::saveConsent(bool termsAccepted)
{
    const auto alive = m_tasks.guard();
    co_await saveFlag(setting::termsAccepted, termsAccepted);
    if (alive) {
        // Analytics is written as off whatever the answer on the terms was.
        co_await saveFlag(setting::analyticsAllowed, false);
    }
}

// ---- clearing ----

QCoro::Task<> AuthService::clearCredentials()
{
    const auto alive = m_tasks.guard();
    // The wrapped key goes first, so a run that stops partway does not leave a key whose e-mail is
    // already gone. The recovery copy and the throttle's counters are not in this list.
    for (const AnySettingKey& name : std::initializer_list<AnySettingKey>{
             setting::encryptedDataKey, setting::userEmail, setting::remoteUserId, setting::passwordChangedAt,
             setting::emailVerificationSkipped, setting::ppkPublicKey, setting::ppkPrivateKey,
             setting::signedInExistingAccount}) {
        // remove() reads a member, so the guard is tested before each round.
        if (!alive) {
            co_return;
        }
        co_await remove(name);
    }
    if (!alive) {
        co_return;
    }
    m_dataKey.reset(); // wiped when its last holder lets go
    m_isAuthenticated = false;
    Q_EMIT changed();
}

QCoro::Task<> AuthService::clearAllAuthData()
{
    const auto alive = m_tasks.guard();
    // The store outlives the service, so with this pointer the removals below go on even if the
    // service is deleted during the first wait.
    SettingsStore* settings = m_settings;
    co_await remove(setting::encryptedDataKey);
    for (const AnySettingKey& name : std::initializer_list<AnySettingKey>{
             setting::encryptedDataKeyRecovery, setting::recoveryKeySalt, setting::recoveryKeyCreatedAt,
             setting::userEmail, setting::autoLockTimeout, setting::emailVerificationSkipped,
             setting::ppkPublicKey, setting::ppkPrivateKey, setting::signedInExistingAccount,
             setting::onboardingCompleted, setting::autoBackupSetupPending, setting::unlockFailedAttempts,
             setting::unlockLastFailureAt}) {
        settings->remove(name);
    }
    try {
        // The removals above are not awaited one by one; this single wait covers them. If it
        // fails, the error is logged and the state in memory is still reset.
        co_await settings->flush();
    } catch (const std::exception& error) {
        qCWarning(lcAuth).noquote() << "AuthService: clearing the account's settings failed:" << error.what();
    }
    if (!alive) {
        co_return;
    }
    // Reset before the next wait, so withDataKey already refuses loans while the session state is
    // cleared; changed() follows when that is done.
    m_isAuthenticated = false;
    m_isLocked = false;
    m_dataKey.reset();
    co_await clearSessionState();
    if (alive) {
        Q_EMIT changed();
    }
}

} // namespace quorvan
