#include "services/app/unlock_throttle.h"

#include "store/repositories/settings_repository.h"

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

UnlockThrottle::UnlockThrottle(SettingsRepository* settings, Clock clock)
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
    const qint64 exponent = std::min<qint64>(failures - 5, 20);
    const qint64 secs = std::min<qint64>(30LL << exponent, 900);
    return seconds(secs);
}

QCoro::Task<qint64> UnlockThrottle::failures()
{
    const auto stored = co_await m_settings->getSetting(QString::fromLatin1(kFailedAttemptsKey));
    if (!stored) {
        co_return 0;
    }
    bool ok = false;
    const qint64 count = stored->toLongLong(&ok);
    co_return ok&& count > 0 ? count : 0;
}

// The throttle lives inside its owner, which may be gone when a settings read returns: the
// coroutines below take what they need before their first wait.
QCoro::Task<microseconds> UnlockThrottle::remaining()
{
    SettingsRepository* settings = m_settings;
    const Clock clock = m_clock;
    const microseconds backOff = delayFor(co_await failures());
    if (backOff.count() == 0) {
        co_return microseconds(0);
    }
    const auto stored = co_await settings->getSetting(QString::fromLatin1(kLastFailureAtKey));
    if (!stored) {
        co_return microseconds(0);
    }
    bool ok = false;
    const qint64 lastFailure = stored->toLongLong(&ok);
    if (!ok) {
        co_return microseconds(0);
    }
    const qint64 now = clock();
    if (now < lastFailure) {
        // The clock was set back: restart the back-off from now rather than let it vanish.
        co_await settings->saveSetting(QString::fromLatin1(kLastFailureAtKey), QString::number(now));
        co_return backOff;
    }
    const microseconds left = backOff - milliseconds(now - lastFailure);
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
    SettingsRepository* settings = m_settings;
    const Clock clock = m_clock;
    const qint64 count = co_await failures();
    co_await settings->saveSetting(QString::fromLatin1(kFailedAttemptsKey), QString::number(count + 1));
    co_await settings->saveSetting(QString::fromLatin1(kLastFailureAtKey), QString::number(clock()));
}

QCoro::Task<> UnlockThrottle::recordSuccess()
{
    SettingsRepository* settings = m_settings;
    if (co_await failures() == 0) {
        co_return;
    }
    co_await settings->deleteSetting(QString::fromLatin1(kFailedAttemptsKey));
    co_await settings->deleteSetting(QString::fromLatin1(kLastFailureAtKey));
}

} // namespace quorvan
