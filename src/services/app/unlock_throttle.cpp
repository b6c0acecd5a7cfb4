/*
 * Computes how long unlocking must wait after repeated wrong passwords, from a failure count and
 * the time of the last failure, both kept in the settings. Nothing here blocks an attempt by
 * itself: the caller awaits check before trying a password, then recordFailure or recordSuccess
 * with the result. Each method reads the settings afresh through failures, which first waits until
 * they are ready.
 */
#include "services/app/unlock_throttle.h"

#include "store/repositories/settings_store.h"

#include <QDateTime>

#include <algorithm>

namespace quorvan {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

UnlockThrottledException::UnlockThrottledException(microseconds retryAfter)
    : QuorvanError(QStringLiteral("UnlockThrottledException: try again in %1s")
                       .arg(std::chrono::duration_cast<seconds>(retryAfter).count())),
      m_retryAfter(retryAfter)
{
}

UnlockThrottle::UnlockThrottle(SettingsStore* settings, Clock clock)
    : m_settings(settings), m_clock(std::move(clock))
{
    if (!m_clock) {
        m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
}

microseconds UnlockThrottle::delayFor(qint64 failures)
{
    if (failures < 5) {
        return microseconds(0);
    }
    // Five failures give 30 s, six 60 s, nine 480 s, and from ten on the limit of 900 s applies.
    // The exponent is capped before the shift, so a very large count cannot overflow it.
    const qint64 exponent = std::min<qint64>(failures - 5, 20);
    const qint64 secs = std::min<qint64>(30LL << exponent, 900);
    return seconds(secs);
}

QCoro::Task<qint64> UnlockThrottle::failures()
{
    SettingsStore* settings = m_settings;
    co_await settings->ready();
    const qint64 count = settings->get(setting::unlockFailedAttempts);
    co_return count > 0 ? count : 0;
}

// The throttle lives inside its owner, which may be gone when a settings read returns: the
// coroutines below take what they need before their first wait.
QCoro::Task<microseconds> UnlockThrottle::remaining()
{
    SettingsStore* settings = m_settings;
    const Clock clock = m_clock;
    const microseconds backOff = delayFor(co_await failures());
    if (backOff.count() == 0) {
        co_return microseconds(0);
    }
    const auto lastFailure = settings->find(setting::unlockLastFailureAt);
    // Without a time for the last failure there is nothing to measure from, so no wait is imposed.
    if (!lastFailure) {
        co_return microseconds(0);
    }
    const qint64 now = clock();
    if (now < *lastFailure) {
        // The clock was set back: restart the back-off from now rather than let it vanish.
        co_await settings->save(setting::unlockLastFailureAt, now);
        co_return backOff;
    }
    // After six failures the back-off is 60 s; if the last was 45 s ago, 15 s are left. Once it
    // has run out the difference turns negative and is reported as zero.
    const microseconds left = backOff - milliseconds(now - *lastFailure);
    co_return left.count() > 0 ? left : microseconds(0);
}

QCoro::Task<> UnlockThrottle::check()
{
    const microseconds left = co_await remaining();
    if (left >= microseconds(1)) {
        throw UnlockThrottledException(left);
    }
}

QCoro::Task<> UnlockThrottle::recordFailure()
{
    SettingsStore* settings = m_settings;
    const Clock clock = m_clock;
    const qint64 count = co_await failures();
    // Both values in one write, before the caller reports the failure.
    settings->set(setting::unlockFailedAttempts, count + 1);
    // The time is replaced on each failure, so the longer back-off runs in full from the latest
    // one.
    settings->set(setting::unlockLastFailureAt, clock());
    co_await settings->flush();
}

QCoro::Task<> UnlockThrottle::recordSuccess()
{
    SettingsStore* settings = m_settings;
    // With no failures counted, a successful unlock costs no settings write.
    if (co_await failures() == 0) {
        co_return;
    }
    settings->remove(setting::unlockFailedAttempts);
    settings->remove(setting::unlockLastFailureAt);
    co_await settings->flush();
}

} // namespace quorvan
