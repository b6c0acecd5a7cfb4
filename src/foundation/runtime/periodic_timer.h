#pragma once

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvan {

// A repeating timer behind an interface so that services with long intervals can be driven
// by hand in tests.
class PeriodicTimer {
  public:
    virtual ~PeriodicTimer() = default;
    // Replaces any running schedule.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> onTick) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class QtPeriodicTimer : public PeriodicTimer {
  public:
    QtPeriodicTimer();
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override;
    void stop() override;
    bool isActive() const override { return m_timer.isActive(); }

  private:
    QTimer m_timer;
    std::function<void()> m_onTick;
};

using PeriodicTimerFactory = std::function<std::unique_ptr<PeriodicTimer>()>;

// Makes QtPeriodicTimer objects.
PeriodicTimerFactory qtPeriodicTimers();

} // namespace quorvan
