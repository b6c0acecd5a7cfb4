#include "foundation/runtime/periodic_timer.h"

namespace quorvan {

QtPeriodicTimer::QtPeriodicTimer()
{
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        // A copy runs, so a tick may replace the schedule it runs under.
        if (const std::function<void()> tick = m_onTick) {
            tick();
        }
    });
}

void QtPeriodicTimer::start(std::chrono::milliseconds interval, std::function<void()> onTick)
{
    m_onTick = std::move(onTick);
    m_timer.start(interval);
}

void QtPeriodicTimer::stop()
{
    m_timer.stop();
    m_onTick = nullptr;
}

PeriodicTimerFactory qtPeriodicTimers()
{
    return [] { return std::make_unique<QtPeriodicTimer>(); };
}

} // namespace quorvan
