/*
 * Hands secret text to the platform clipboard and arms itself, then clears when the timer ends or
 * the vault locks. The three ways to clear, namely timer, auth change and direct call, meet in
 * clearNow(), which acts only while armed. The delay follows the settings store.
 */
#include "services/app/clipboard_guard.h"

#include "services/app/device_privacy_platform.h"
#include "store/repositories/settings_store.h"

#include <QLoggingCategory>

#include <limits>

namespace quorvan {

Q_LOGGING_CATEGORY(lcClipboard, "quorvan.clipboard")

ClipboardGuard::ClipboardGuard(SettingsStore& settings, DevicePrivacyPlatform& platform, AuthProbe auth,
                               QObject* parent)
    : QObject(parent), m_settings(settings), m_platform(platform), m_auth(std::move(auth))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this,
            [this] { m_tasks.start(clearNow(), "clearing the clipboard"); });
    connect(&m_settings, &SettingsStore::changed, this, [this](const QString& key) {
        if (SettingsStore::names(key, setting::clipboardClearSeconds)) {
            readDelay();
        }
    });
}

ClipboardGuard::~ClipboardGuard()
{
    m_timer.stop();
}

QCoro::Task<void> ClipboardGuard::load()
{
    const auto alive = m_tasks.guard();
    co_await m_settings.ready();
    alive.check();
    readDelay();
}

void ClipboardGuard::readDelay()
{
    const qint64 seconds = m_settings.get(setting::clipboardClearSeconds);
    // The upper bound keeps the delay in milliseconds within int: 2147483 s gives 2147483000 ms,
    // while 2147484 s would overflow and becomes 60 s.
    const int taken = seconds >= 0 && seconds <= std::numeric_limits<int>::max() / 1000
                          ? static_cast<int>(seconds)
                          : kDefaultClearSeconds;
    // The first read sends changed() even if the value equals the default.
    if (taken != m_clearAfterSeconds || !m_loaded) {
        m_loaded = true;
        m_clearAfterSeconds = taken;
        Q_EMIT changed();
    }
}

QCoro::Task<void> ClipboardGuard::copy(QString text)
{
    const int delaySeconds = m_clearAfterSeconds;
    co_await m_platform.copySensitive(std::move(text));
    m_armed = true;
    m_timer.stop();
    // A delay of 0 starts no timer, but the guard stays armed, so locking still clears the text.
    if (delaySeconds >= 1) {
        m_timer.start(delaySeconds * m_msPerSecond);
    }
}

QCoro::Task<void> ClipboardGuard::clearNow()
{
    m_timer.stop();
    if (!m_armed) {
        co_return;
    }
    // Disarmed before suspending, so a second call meanwhile does nothing.
    m_armed = false;
    try {
        co_await m_platform.clearIfUnchanged();
    } catch (const std::exception& e) {
        qCWarning(lcClipboard).noquote() << "ClipboardGuard: clipboard clear failed: " << e.what();
    }
}

QCoro::Task<void> ClipboardGuard::setClearAfterSeconds(int seconds)
{
    // The store's change notice updates this guard and its listeners.
    co_await m_settings.save(setting::clipboardClearSeconds, seconds);
}

void ClipboardGuard::onAuthChanged()
{
    if (!m_armed) {
        return;
    }
    // A missing probe counts as unlocked or as signed in, so it does not trigger a clear.
    const bool locked = m_auth.isLocked && m_auth.isLocked();
    const bool authenticated = !m_auth.isAuthenticated || m_auth.isAuthenticated();
    if (locked || !authenticated) {
        m_tasks.start(clearNow(), "clearing the clipboard");
    }
}

} // namespace quorvan
