#pragma once

// The reminder on the home screen when backups are missing, stale, stuck or only on this
// device, with "Remind Me Later" and a way to act on it.

#include "foundation/runtime/task_scope.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quorvan {

class AutoBackupManager;
class IconLabel;
class HomeViewModel;

struct BackupReminderBannerServices {
    AutoBackupManager* manager = nullptr;
    HomeViewModel* home = nullptr; // optional: rebuilds when the item list changes
    // Whether the vault holds no item: no reminder then.
    std::function<bool()> vaultEmpty;
    // True while the account's e-mail address still waits for verification.
    std::function<bool()> verificationPending;
    std::function<void(QWidget* context)> openBackups;
    // Runs under the banner's scope, given its ticket.
    std::function<QCoro::Task<bool>(QWidget* context, TaskGuard alive)> chooseFolder;
};

class BackupReminderBanner : public QWidget {
    Q_OBJECT
  public:
    explicit BackupReminderBanner(BackupReminderBannerServices services, QWidget* parent = nullptr);
    void rebuild();
    // Runs out when time alone changes the reminder (a snooze ending, a backup turning stale);
    // the banner is built again then.
    QTimer& recheck() { return m_recheck; }

  private:
    BackupReminderBannerServices m_s;
    IconLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
    QPushButton* m_later = nullptr;
    QPushButton* m_action = nullptr;
    bool m_chooseFolder = false;
    QTimer m_recheck;
    TaskScope m_tasks{QStringLiteral("BackupReminderBanner")};
};

} // namespace quorvan
