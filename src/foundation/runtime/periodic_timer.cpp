#include "foundation/runtime/periodic_timer.h"

namespace quorvan {

QtPeriodicTimer::QtPeriodicTimer()
{
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (m_onTick) {
            m_onTick();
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
