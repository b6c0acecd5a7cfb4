#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

namespace quorvan {

class SettingsStore;

// A failed-unlock back-off is running; retryAfter is what is left of it.
class UnlockThrottledException : public QuorvanError {
  public:
    explicit UnlockThrottledException(std::chrono::microseconds retryAfter);
    std::chrono::microseconds retryAfter() const { return m_retryAfter; }

  private:
    std::chrono::microseconds m_retryAfter;
};

// Counts consecutive failed master-password attempts in the settings, so the back-off
// survives a restart, and imposes a doubling wait from the fifth failure on.
class UnlockThrottle {
  public:
    using Clock = std::function<qint64()>; // milliseconds since the epoch

    explicit UnlockThrottle(SettingsStore* settings, Clock clock = {});

    static std::chrono::microseconds delayFor(qint64 failures);

    QCoro::Task<qint64> failures();
    QCoro::Task<std::chrono::microseconds> remaining();
    // Throws UnlockThrottledException while a back-off runs.
    QCoro::Task<> check();
    QCoro::Task<> recordFailure();
    QCoro::Task<> recordSuccess();

    // Test seam: the clock of the back-off; the application uses the system clock.
    void setClock(Clock clock) { m_clock = std::move(clock); }

  private:
    SettingsStore* m_settings;
    Clock m_clock;
};

} // namespace quorvan
