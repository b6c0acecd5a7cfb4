#include "services/app/clipboard_guard.h"

#include "services/app/device_privacy_platform.h"
#include "services/app/key_value_settings.h"

#include <QLoggingCategory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcClipboard, "quorvan.clipboard")

ClipboardGuard::ClipboardGuard(KeyValueSettings& settings, DevicePrivacyPlatform& platform, AuthProbe auth,
                               QObject* parent)
    : QObject(parent), m_settings(settings), m_platform(platform), m_auth(std::move(auth))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this,
            [this] { m_tasks.start(clearNow(), "clearing the clipboard"); });
}

ClipboardGuard::~ClipboardGuard()
{
    m_timer.stop();
}

QCoro::Task<void> ClipboardGuard::load()
{
    const auto self = m_tasks.guard();
    const std::optional<QString> stored = co_await m_settings.get(QString::fromLatin1(kClearSecondsKey));
    if (!self) {
        co_return;
    }
    if (stored) {
        bool ok = false;
        const int seconds = stored->trimmed().toInt(&ok);
        if (ok && seconds >= 0) {
            m_clearAfterSeconds = seconds;
        }
    }
    Q_EMIT changed();
}

QCoro::Task<void> ClipboardGuard::copy(QString text)
{
    const int delaySeconds = m_clearAfterSeconds;
    co_await m_platform.copySensitive(std::move(text));
    m_armed = true;
    m_timer.stop();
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
    m_armed = false;
    try {
        co_await m_platform.clearIfUnchanged();
    } catch (const std::exception& e) {
        qCWarning(lcClipboard).noquote() << "Clipboard clear failed: " << e.what();
    }
}

QCoro::Task<void> ClipboardGuard::setClearAfterSeconds(int seconds)
{
    m_clearAfterSeconds = seconds;
    const const auto self = m_tasks.guard();
    co_await m_settings.save(QString::fromLatin1(kClearSecondsKey), QString::number(seconds));
    if (self) {
        Q_EMIT changed();
    }
}

void ClipboardGuard::onAuthChanged()
{
    if (!m_armed) {
        return;
    }
    const bool locked = m_auth.isLocked && m_auth.isLocked();
    const bool authenticated = !m_auth.isAuthenticated || m_auth.isAuthenticated();
    if (locked || !authenticated) {
        m_tasks.start(clearNow(), "clearing the clipboard");
    }
}

} // namespace quorvan
