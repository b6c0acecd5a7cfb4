#pragma once

// The interface around the automatic backup manager that several places share: the label of the
// backup location, the back-up-now dialog that runs one backup and reports its outcome, the
// flow that makes a chosen folder the location, and the one-time question where backups go.

#include "foundation/runtime/task_scope.h"
#include "services/backup/auto_backup_manager.h"

#include <QCoro/QCoroTask>
#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace quorvan {

class AppLocalizations;
class BackupService;
class FileDialogs;

struct BackupUiServices {
    AutoBackupManager* manager = nullptr;
    BackupService* backups = nullptr;
    // Where the folder is picked.
    FileDialogs& dialogs;
};

QString backupLocationLabel(const AppLocalizations& l, const AutoBackupConfig& config);

// Runs one backup operation in a modal dialog and shows how it ended.
class FolderBackupDialog : public QDialog {
    Q_OBJECT
  public:
    using Run = std::function<QCoro::Task<AutoBackupResult>()>;
    FolderBackupDialog(AutoBackupManager& manager, Run run, QWidget* parent = nullptr);

    std::optional<AutoBackupResult> result() const { return m_result; }
    // The result the dialog was closed with; none when it was closed without OK.
    static QCoro::Task<std::optional<AutoBackupResult>> show(QWidget* context, AutoBackupManager& manager,
                                                             Run run);

  Q_SIGNALS:
    void resultShown();

  protected:
    void reject() override;

  private:
    QCoro::Task<> runOperation();
    void rebuild();

    AutoBackupManager& m_manager;
    Run m_run;
    std::optional<AutoBackupResult> m_result;
    QLabel* m_heading = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_location = nullptr;
    QLabel* m_last = nullptr;
    QLabel* m_space = nullptr;
    QWidget* m_spinner = nullptr;
    QPushButton* m_ok = nullptr;
    TaskScope m_tasks{QStringLiteral("FolderBackupDialog")};
};

struct BackupLocationFlows {
    // Lets the user pick a folder and makes it the location, backing up there at once when
    // automatic backup is on; true when a folder was chosen. `alive` is the ticket of the object
    // that started the flow, which keeps `context` (itself or one of its widgets): the flow stops
    // at its next step once that object is gone.
    static QCoro::Task<bool> chooseFolder(QWidget* context, BackupUiServices services, TaskGuard alive);
};

struct BackupLocationPrompt {
    // Asks once on this device where automatic backups go; `alive` as for chooseFolder.
    static QCoro::Task<> maybeShow(QWidget* context, BackupUiServices services, TaskGuard alive);
};

} // namespace quorvan
