#pragma once

#include "core/backup/backup_format.h"
#include "core/utils/task_scope.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace quorvan {

class BackupService;

struct BackupsScreenServices {
    BackupService* backups = nullptr;
};

// What the screen asks of the window around it; tests give their own answers.
struct BackupsScreenHooks {
    // An archive the user picked to restore from, or none.
    std::function<QCoro::Task<std::optional<QString>>(QWidget*)> pickArchive;
    // Where to save a single-file copy, or none.
    std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString suggestedName)> pickSaveTarget;
    // Whether the user confirms replacing the vault with a backup, or deleting one.
    std::function<QCoro::Task<bool>(QWidget*)> confirmRestore;
    std::function<QCoro::Task<bool>(QWidget*)> confirmDelete;
    // Builds the application root again over the restored vault.
    std::function<void()> restartApp;
    int restartDelayMs = 2000;
};

// The backups made on this device: back up now, restore from a listed backup or from a file,
// pin, delete and save a single-file copy, with progress while a backup or restore runs.
class BackupsScreen : public QWidget {
    Q_OBJECT
  public:
    BackupsScreen(BackupsScreenServices services, BackupsScreenHooks hooks, QWidget* parent = nullptr);

    QCoro::Task<void> refresh();
    QCoro::Task<void> backUpNow();
    QCoro::Task<void> restoreFromFile();
    QCoro::Task<void> restoreSelected();
    QCoro::Task<void> deleteSelected();
    QCoro::Task<void> saveSelected();
    void setSelectedKeep(bool keep);

    const QList<backup::BackupInfo>& listed() const { return m_listed; }
    bool isBusy() const { return m_busy; }
    QString statusText() const;

  Q_SIGNALS:
    void refreshed();
    void operationFinished();

  private:
    QCoro::Task<void> restore(QString path);
    std::optional<backup::BackupInfo> selected() const;
    void setBusy(bool busy);
    void showProgress(double fraction, const QString& text);
    void showError(const std::exception& error, bool restoring);
    void updateActions();

    BackupsScreenServices m_s;
    BackupsScreenHooks m_hooks;
    QList<backup::BackupInfo> m_listed;
    bool m_busy = false;
    QLabel* m_status = nullptr;
    QLabel* m_empty = nullptr;
    QProgressBar* m_progress = nullptr;
    QListWidget* m_list = nullptr;
    QPushButton* m_backUpNow = nullptr;
    QPushButton* m_restoreFile = nullptr;
    QPushButton* m_restore = nullptr;
    QPushButton* m_keep = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_save = nullptr;
    TaskScope m_tasks{QStringLiteral("BackupsScreen")};
};

// Opens the backups screen as a window over `context`.
QCoro::Task<void> showBackupsWindow(QWidget* context, BackupsScreenServices services,
                                    BackupsScreenHooks hooks);

} // namespace quorvan
