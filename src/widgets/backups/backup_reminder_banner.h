#pragma once

// The reminder on the home screen when backups are missing, stale, stuck or only on this
// device, with "Remind Me Later" and a way to act on it.

#include "foundation/runtime/task_scope.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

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
    // In a short window the reminder takes one line: its text cut to the room left beside the
    // buttons, whole in the tooltip, so the list below keeps its rows.
    bool isCompact() const { return m_compact; }
    // Runs out when time alone changes the reminder (a snooze ending, a backup turning stale);
    // the banner is built again then.
    QTimer& recheck() { return m_recheck; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void placeForHeight();
    void showText();

    BackupReminderBannerServices m_s;
    IconLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
    QString m_fullText;
    QVBoxLayout* m_layout = nullptr;
    QHBoxLayout* m_top = nullptr;
    QWidget* m_buttonRow = nullptr;
    // The window the banner last showed in; it may go before the banner does.
    QPointer<QObject> m_watchedWindow;
    bool m_compact = false;
    QPushButton* m_later = nullptr;
    QPushButton* m_action = nullptr;
    bool m_chooseFolder = false;
    QTimer m_recheck;
    TaskScope m_tasks{QStringLiteral("BackupReminderBanner")};
};

} // namespace quorvan
