#pragma once

// The time and the timers of automatic backups, behind one interface so that the schedule can
// be driven by a test clock instead of waiting for real minutes.

#include <QDateTime>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace quorvan {

class AutoBackupClock {
  public:
    virtual ~AutoBackupClock() = default;
    virtual QDateTime now() const = 0;
    // Calls `callback` every `period` until stopped or started again with another period.
    virtual void startPeriodic(std::chrono::milliseconds period, std::function<void()> callback) = 0;
    virtual void stopPeriodic() = 0;
    // Calls `callback` once after `delay`; dropped with the clock.
    virtual void singleShot(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

// The wall clock and Qt timers.
class SystemAutoBackupClock : public QObject, public AutoBackupClock {
  public:
    SystemAutoBackupClock();
    ~SystemAutoBackupClock() override;
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void startPeriodic(std::chrono::milliseconds period, std::function<void()> callback) override;
    void stopPeriodic() override;
    void singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;

  private:
    std::unique_ptr<QTimer> m_timer;
};

} // namespace quorvan
