/*
 * Drives the backup schedule from Qt's event loop, with one replaceable repeating timer and
 * one-shot calls.
 */
#include "services/backup/auto_backup_clock.h"

#include <QTimer>

namespace quorvan {

SystemAutoBackupClock::SystemAutoBackupClock() = default;
SystemAutoBackupClock::~SystemAutoBackupClock() = default;

void SystemAutoBackupClock::startPeriodic(std::chrono::milliseconds period, std::function<void()> callback)
{
    // Assigning a new timer destroys the previous one, so a restart leaves a single period
    // running.
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(period);
    QObject::connect(m_timer.get(), &QTimer::timeout, this, std::move(callback));
    m_timer->start();
}

void SystemAutoBackupClock::stopPeriodic()
{
    m_timer.reset();
}

void SystemAutoBackupClock::singleShot(std::chrono::milliseconds delay, std::function<void()> callback)
{
    QTimer::singleShot(delay, this, std::move(callback));
}

} // namespace quorvan
