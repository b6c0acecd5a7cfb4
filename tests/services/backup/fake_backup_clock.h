#pragma once

#include "services/backup/auto_backup_clock.h"

#include <optional>

namespace quorvan::test {

// A clock the test moves by hand; timers only record what was asked of them.
class FakeBackupClock : public AutoBackupClock {
  public:
    explicit FakeBackupClock(QDateTime start) : current(std::move(start)) {}
    QDateTime now() const override { return current; }
    void startPeriodic(std::chrono::milliseconds p, std::function<void()>) override { period = p; }
    void stopPeriodic() override { period.reset(); }
    void singleShot(std::chrono::milliseconds, std::function<void()>) override { ++shots; }
    void advance(std::chrono::seconds by) { current = current.addSecs(by.count()); }

    QDateTime current;
    std::optional<std::chrono::milliseconds> period;
    int shots = 0;
};

} // namespace quorvan::test
