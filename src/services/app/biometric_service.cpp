/*
 * Lets a user open the vault with a biometric prompt in place of typing the master password, which
 * lies in the secure store while a flag in the settings says whether the feature is on. Call
 * initialize() first: it asks the prompt what is available and matches the flag with the stored
 * password. Until then the service counts as unavailable and disabled, so enabling and reading
 * both refuse. Most methods copy the store pointers or take a guard before suspending, because the
 * service may be destroyed while a prompt or a store call is running.
 */
#include "services/app/biometric_service.h"

#include "foundation/runtime/secure_store.h"
#include "foundation/runtime/signal_wait.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>

namespace quorvan {

namespace {
Q_LOGGING_CATEGORY(lcBiometric, "quorvan.biometric")
QString key(const char* name)
{
    return QString::fromLatin1(name);
}
} // namespace

// Shared by the caller that runs the prompt and those waiting for it, so the answer outlives the
// reset of m_pending. An empty answer covers a refused prompt, a failed read and a missing
// password alike.
struct BiometricService::PendingRequest {
    bool done = false;
    std::optional<QString> answer;
};

BiometricService::BiometricService(SettingsStore* settings, SecureStore* secureStore,
                                   std::shared_ptr<BiometricPrompt> prompt, QObject* parent)
    : QObject(parent), m_settings(settings), m_secureStore(secureStore),
      m_prompt(prompt ? std::move(prompt) : std::make_shared<UnavailableBiometricPrompt>())
{
}

BiometricService::~BiometricService() = default;

QCoro::Task<> BiometricService::initialize()
{
    const auto alive = m_tasks.guard();
    // Used on success and on failure, so that listeners waiting for ready() are released even when
    // loading throws. ready() goes out once, changed() after each initialize().
    auto finish = [&] {
        if (!alive) {
            return;
        }
        const bool first = !m_ready;
        m_ready = true;
        if (first) {
            Q_EMIT ready();
        }
        Q_EMIT changed();
    };
    try {
        m_isAvailable = m_prompt->isAvailable();
        m_kinds = m_isAvailable ? m_prompt->availableKinds() : std::vector<BiometricPrompt::Kind>{};
        co_await loadSettings();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// The flag alone does not enable the feature; a password must also be in the secure store. A flag
// without a password is switched off and the rest is cleared.
QCoro::Task<> BiometricService::loadSettings()
{
    const auto alive = m_tasks.guard();
    // Local copies, so that the code after a suspension does not read them through a service that
    // may be gone.
    SettingsStore* settings = m_settings;
    SecureStore* store = m_secureStore;
    co_await settings->ready();
    if (!alive) {
        co_return;
    }
    if (settings->get(setting::biometricEnabled)) {
        const bool stored = co_await store->contains(key(kStoredPasswordKey));
        if (!alive) {
            co_return;
        }
        if (stored) {
            m_isEnabled = true;
        } else {
            co_await settings->save(setting::biometricEnabled, false);
            if (alive) {
                co_await clearBiometricData();
            }
        }
    } else {
        m_isEnabled = false;
    }
}

// Answers true only when the prompt succeeded and both the password and the flag were stored.
// Exceptions from the prompt or the stores are logged and become false.
QCoro::Task<bool> BiometricService::enable(QString masterPassword, QString reason)
{
    if (!m_isAvailable) {
        qCInfo(lcBiometric) << "BiometricService: cannot enable biometrics: not available";
        co_return false;
    }
    const auto alive = m_tasks.guard();
    SettingsStore* settings = m_settings;
    SecureStore* store = m_secureStore;
    try {
        if (!co_await authenticate(reason) || !alive) {
            co_return false;
        }
        // The password goes before the flag: if this write throws, the flag is not set and does
        // not point to a missing password.
        co_await store->write(key(kStoredPasswordKey), masterPassword);
        co_await settings->save(setting::biometricEnabled, true);
    } catch (const std::exception& error) {
        qCWarning(lcBiometric) << "BiometricService: failed to enable biometrics:" << error.what();
        co_return false;
    }
    // Both values are stored by now, so the answer is true even if the service has gone; only its
    // own state is skipped.
    if (alive) {
        m_isEnabled = true;
        Q_EMIT changed();
    }
    co_return true;
}

QCoro::Task<> BiometricService::disable()
{
    const auto alive = m_tasks.guard();
    try {
        // The flag falls first, so if deleting the password fails, the next loadSettings() still
        // finds the feature switched off.
        co_await m_settings->save(setting::biometricEnabled, false);
        if (!alive) {
            co_return;
        }
        co_await clearBiometricData();
    } catch (const std::exception& error) {
        qCWarning(lcBiometric) << "BiometricService: failed to disable biometrics:" << error.what();
    }
}

QCoro::Task<bool> BiometricService::authenticate(QString reason)
{
    if (!m_isAvailable) {
        co_return false;
    }
    co_return co_await m_prompt->authenticate(reason);
}

// The first caller runs the prompt, and callers arriving meanwhile wait for its answer. Their own
// reason text is not shown, since no second prompt opens.
QCoro::Task<std::optional<QString>> BiometricService::getStoredPassword(QString reason)
{
    const auto alive = m_tasks.guard();
    std::shared_ptr<PendingRequest> running = m_pending;
    if (running && !running->done) {
        // The signal names no request, so each waiter tests its own request again after waking. If
        // the service is destroyed during the wait, the answer is nullopt.
        while (alive && !running->done) {
            if (!co_await signalOrDestroyed(this, &BiometricService::passwordRequestFinished)) {
                co_return std::nullopt;
            }
        }
        std::optional<QString> shared = running->answer;
        co_return shared;
    }
    auto pending = std::make_shared<PendingRequest>();
    m_pending = pending;
    pending->answer = co_await fetchStoredPassword(reason);
    // Set before the signal, otherwise the woken waiters would find the request unfinished and
    // wait again.
    pending->done = true;
    if (alive) {
        if (m_pending == pending) {
            // Cleared before the signal, so a call made in response to it starts a new prompt.
            m_pending.reset();
        }
        Q_EMIT passwordRequestFinished();
    }
    std::optional<QString> answer = pending->answer;
    co_return answer;
}

QCoro::Task<std::optional<QString>> BiometricService::fetchStoredPassword(QString reason)
{
    if (!m_isEnabled) {
        co_return std::nullopt;
    }
    const auto alive = m_tasks.guard();
    SecureStore* store = m_secureStore;
    try {
        // The password is read only after the prompt succeeds; a refusal, a vanished service or an
        // exception gives nullopt.
        if (!co_await authenticate(reason) || !alive) {
            co_return std::nullopt;
        }
        co_return co_await store->read(key(kStoredPasswordKey));
    } catch (const std::exception& error) {
        qCWarning(lcBiometric) << "BiometricService: failed to get stored password:" << error.what();
        co_return std::nullopt;
    }
}

QCoro::Task<bool> BiometricService::hasStoredPassword()
{
    if (!m_isEnabled) {
        co_return false;
    }
    try {
        // Reads the value without a prompt but hands out only a yes or no. An empty password
        // counts as none, which a mere test for the entry would miss.
        const auto stored = co_await m_secureStore->read(key(kStoredPasswordKey));
        co_return stored && !stored->isEmpty();
    } catch (const std::exception& error) {
        qCWarning(lcBiometric) << "BiometricService: failed to check stored password:" << error.what();
        co_return false;
    }
}

// Replaces the stored password without a prompt, and only while the feature is enabled, so a
// password change does not store one for users who never switched it on. A failed write is logged
// and not reported to the caller.
QCoro::Task<> BiometricService::updateStoredPassword(QString newPassword)
{
    if (!m_isEnabled) {
        co_return;
    }
    try {
        co_await m_secureStore->write(key(kStoredPasswordKey), newPassword);
    } catch (const std::exception& error) {
        qCWarning(lcBiometric) << "BiometricService: failed to update stored password:" << error.what();
    }
}

// Deletes the password and leaves the settings flag alone; disable() and loadSettings() switch the
// flag off before calling this.
QCoro::Task<> BiometricService::clearBiometricData()
{
    const auto alive = m_tasks.guard();
    try {
        co_await m_secureStore->remove(key(kStoredPasswordKey));
        if (alive) {
            // Falls only after the deletion succeeded; if remove() throws, the service keeps its
            // state and sends no signal.
            m_isEnabled = false;
            Q_EMIT changed();
        }
        qCInfo(lcBiometric) << "BiometricService: cleared biometric data";
    } catch (const std::exception& error) {
        qCWarning(lcBiometric) << "BiometricService: failed to clear biometric data:" << error.what();
    }
}

bool BiometricService::hasKind(BiometricPrompt::Kind kind) const
{
    return std::find(m_kinds.begin(), m_kinds.end(), kind) != m_kinds.end();
}

bool BiometricService::hasFingerprint() const
{
    return hasKind(BiometricPrompt::Kind::fingerprint);
}
bool BiometricService::hasFaceId() const
{
    return hasKind(BiometricPrompt::Kind::face);
}

// The most specific text wins: iris together with another kind gives "Iris", an unnamed kind alone
// gives "Biometric". The list is empty when biometrics are unavailable.
QString BiometricService::biometricTypeDescription() const
{
    if (hasFaceId() && hasFingerprint()) {
        return QStringLiteral("Face ID & Fingerprint");
    }
    if (hasFaceId()) {
        return QStringLiteral("Face ID");
    }
    if (hasFingerprint()) {
        return QStringLiteral("Fingerprint");
    }
    if (hasKind(BiometricPrompt::Kind::iris)) {
        return QStringLiteral("Iris");
    }
    if (!m_kinds.empty()) {
        return QStringLiteral("Biometric");
    }
    return QStringLiteral("Not available");
}

// Picks one kind, fingerprint before face: a device with both resolves to fingerprint, while
// biometricTypeDescription() names both. Iris, other kinds and an empty list become generic.
BiometricKind BiometricService::resolve(const std::vector<BiometricPrompt::Kind>& kinds)
{
    auto has = [&](BiometricPrompt::Kind k) {
        return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
    };
    if (has(BiometricPrompt::Kind::fingerprint)) {
        return BiometricKind::fingerprint;
    }
    if (has(BiometricPrompt::Kind::face)) {
        return BiometricKind::faceUnlock;
    }
    return BiometricKind::generic;
}

QString BiometricService::labelKey(BiometricKind kind)
{
    switch (kind) {
    case BiometricKind::faceId:
        return QStringLiteral("faceId");
    case BiometricKind::touchId:
        return QStringLiteral("touchId");
    case BiometricKind::fingerprint:
        return QStringLiteral("fingerprint");
    case BiometricKind::faceUnlock:
        return QStringLiteral("faceUnlock");
    case BiometricKind::windowsHello:
        return QStringLiteral("windowsHello");
    case BiometricKind::generic:
        return QStringLiteral("biometrics");
    }
    // Reached only by a value outside the enumeration. Without a default case the compiler can
    // warn when a new kind lacks a key.
    return {};
}

} // namespace quorvan
