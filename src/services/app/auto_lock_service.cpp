/*
 * Runs a single-shot timer that each recorded activity restarts, and locks the vault through
 * AuthService when it expires. The timeout comes from the settings store, first after loading and
 * again whenever the stored value changes. While verification is due, expiry only restarts the
 * timer. Because a timer can miss time while the process sleeps, the moment of the last activity
 * is kept as well and compared with the clock when the application becomes active again. After
 * dispose() the timer can no longer be started.
 */
#include "services/app/auto_lock_service.h"

#include "services/app/auth_service.h"
#include "store/repositories/settings_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <limits>

namespace quorvan {

namespace {
Q_LOGGING_CATEGORY(lcAutoLock, "quorvan.autolock")
}

AutoLockService::AutoLockService(AuthService* auth, SettingsStore* settings, VerificationSource session,
                                 QObject* parent)
    : QObject(parent), m_auth(auth), m_settings(settings), m_session(std::move(session)),
      m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &AutoLockService::onTimerFired);
    m_lastActivity = m_clock();
    m_suspended = computeSuspended();
    if (m_session.notifier) {
        // The notifier is a plain QObject whose class is unknown here, so the connection is made
        // by name. Both changed() and onSessionChanged() must therefore stay visible to the
        // meta-object system under these names.
        m_sessionConnection = connect(m_session.notifier, SIGNAL(changed()), this, SLOT(onSessionChanged()),
                                      Qt::UniqueConnection);
    }
    m_tasks.start(loadSettings(), "loading the timeout");
    // A timeout chosen elsewhere (the settings screen) applies here at once.
    connect(m_settings, &SettingsStore::changed, this, [this](const QString& key) {
        // Notices before the store has loaded are ignored; loadSettings() applies the value once
        // loading ends.
        if (SettingsStore::names(key, setting::autoLockTimeout) && m_settings->isLoaded() && !m_disposed) {
            applyStoredTimeout();
        }
    });
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    // Under a plain QCoreApplication the cast gives null and no application state is followed.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_lifecycleConnection = connect(gui, &QGuiApplication::applicationStateChanged, this,
                                        &AutoLockService::handleAppLifecycleState);
    }
}

AutoLockService::~AutoLockService()
{
    dispose();
}

bool AutoLockService::computeSuspended() const
{
    return m_session.isDue && m_session.isDue();
}

bool AutoLockService::vaultOpen() const
{
    // The pointer turns null when AuthService is destroyed, and the vault then counts as not open.
    return m_auth && m_auth->isAuthenticated() && !m_auth->isLocked();
}

QCoro::Task<> AutoLockService::loadSettings()
{
    const auto alive = m_tasks.guard();
    try {
        co_await m_settings->ready();
    } catch (const std::exception& error) {
        // A failed load is only logged; the timeout is still applied below from whatever the store
        // holds, which also starts the timer.
        qCWarning(lcAutoLock) << "AutoLockService: loading the timeout failed:" << error.what();
    }
    if (!alive || m_disposed) {
        co_return;
    }
    applyStoredTimeout();
}

// A stored value outside the int range, such as 3000000000, falls back to 5 minutes, and so does a
// key that is present but yields no value. If the key is absent, the current timeout stays.
void AutoLockService::applyStoredTimeout()
{
    if (const auto stored = m_settings->find(setting::autoLockTimeout)) {
        const qint64 minutes = *stored;
        m_timeoutMinutes =
            minutes >= std::numeric_limits<int>::min() && minutes <= std::numeric_limits<int>::max()
                ? static_cast<int>(minutes)
                : kDefaultTimeoutMinutes;
    } else if (m_settings->contains(setting::autoLockTimeout)) {
        m_timeoutMinutes = kDefaultTimeoutMinutes;
    }
    resetTimer();
    Q_EMIT changed();
}

void AutoLockService::resetTimer()
{
    // Stopping comes first so that a timeout of zero or less, which turns auto-lock off, also
    // cancels a running timer. Otherwise 5 minutes give 5 * 60000 = 300000 ms.
    m_timer.stop();
    if (m_disposed || m_timeoutMinutes <= 0) {
        return;
    }
    m_timer.start(std::chrono::milliseconds(m_timeoutMinutes * m_minuteMs));
}

void AutoLockService::onTimerFired()
{
    if (m_suspended) {
        // Restarting keeps the single-shot timer alive, so locking works again once the suspension
        // ends.
        resetTimer();
        return;
    }
    if (vaultOpen()) {
        m_auth->lock();
    }
}

void AutoLockService::recordActivity()
{
    m_lastActivity = m_clock();
    resetTimer();
}

void AutoLockService::checkInactivity()
{
    if (m_timeoutMinutes <= 0 || m_suspended) {
        return;
    }
    // Reaching the limit exactly is enough: with 5 minutes, 300000 ms locks and 299999 ms does
    // not.
    if (m_clock() - m_lastActivity >= m_timeoutMinutes * m_minuteMs && vaultOpen()) {
        m_auth->lock();
    }
}

void AutoLockService::handleAppLifecycleState(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive) {
        checkInactivity();
        // Becoming active restarts the timer but leaves m_lastActivity alone, so it does not count
        // as user activity.
        resetTimer();
    }
}

void AutoLockService::onSessionChanged()
{
    const bool suspended = computeSuspended();
    if (suspended == m_suspended) {
        return;
    }
    m_suspended = suspended;
    if (!suspended) {
        // The end of a suspension counts as activity, so the time spent on verification does not
        // lead to a lock right away.
        recordActivity();
    }
}

void AutoLockService::updateTimeout(int minutes)
{
    m_timeoutMinutes = minutes;
    // Written in the background with the store's next batch.
    m_settings->set(setting::autoLockTimeout, minutes);
    resetTimer();
    Q_EMIT changed();
}

bool AutoLockService::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
        // Qt delivers one key event to several objects on its way to the focus widget;
        // counting it once per delivery is harmless, the timer just restarts.
        recordActivity();
    }
    // The event is only observed; the base class lets it travel on to its receiver.
    return QObject::eventFilter(watched, event);
}

void AutoLockService::dispose()
{
    if (m_disposed) {
        return;
    }
    // Set before the cleanup, since resetTimer() and the pending settings load test it. A second
    // call, such as the one from the destructor, returns early.
    m_disposed = true;
    disconnect(m_lifecycleConnection);
    disconnect(m_sessionConnection);
    // The application object may already be gone when the service is destroyed at exit.
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
    m_timer.stop();
}

} // namespace quorvan
