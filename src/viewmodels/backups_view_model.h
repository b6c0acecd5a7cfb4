#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_service.h"
#include "services/local_sync/local_sync_stop.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>

#include <functional>
#include <optional>
#include <utility>

namespace quorvan {

class AppLocalizations;
class FileDialogs;
class SettingsStore;

// How one backup set's device is named in the list, the filter and the details.
struct BackupDeviceLabel {
    QString text;
    std::optional<QString> shortCode;
    bool thisDevice = false;
    bool knownOrigin = false;
    std::optional<QString> appTitle;
    std::optional<QString> deviceName;
    QString filterLabel() const;
};

// What the backups page needs of the running application.
struct BackupsServices {
    // Stopped before a restore replaces the vault.
    sync::LocalSyncStop& localSync;
    // The archive to restore, the folder to search, where a copy goes.
    FileDialogs& dialogs;
    BackupService& backups;
    AutoBackupManager& manager;
    SettingsStore& settings;
};

// The questions the backups page puts to the user in the middle of its work; the view answers
// them with its dialogs.
class BackupsPrompts {
  public:
    using Run = std::function<QCoro::Task<AutoBackupResult>()>;
    virtual ~BackupsPrompts() = default;
    // Runs one operation of the manager in front of the user and shows how it ended.
    virtual QCoro::Task<std::optional<AutoBackupResult>> runReported(Run run) = 0;
    // Lets the user pick the folder automatic backups go to; true when one was chosen.
    virtual QCoro::Task<bool> chooseFolder() = 0;
    // Whether the user confirms deleting a backup (the message names what goes with it).
    virtual QCoro::Task<bool> confirmDelete(QString message) = 0;
    virtual QCoro::Task<bool> confirmRestore() = 0;
    virtual QCoro::Task<std::optional<backup::BackupInfo>>
    pickBackup(QList<std::pair<backup::BackupInfo, BackupDeviceLabel>> offered) = 0;
};

// The backups page: the state of automatic backup with its settings, every backup of the
// account with a device filter (remembered, and the list cached for the next opening), and
// back up now, pin, delete, download and restore (from a listed backup, a file or a folder)
// with progress. It runs all of that work under its own task scope; failures reach the view as
// notices in the user's language.
class BackupsViewModel : public QObject {
    Q_OBJECT
  public:
    // The colour family a status is told in.
    enum class Tone { primary, muted, warning, error };
    struct Status {
        QString title;
        QString icon;
        Tone tone = Tone::primary;
        bool running = false;
        // With a location: when the last backup was made (none yet) and when the next is due.
        bool hasLocation = false;
        std::optional<QDateTime> last;
        std::optional<QDateTime> next;
        // Why a backup waits or failed; empty otherwise.
        QString detail;
    };
    struct Row {
        backup::BackupInfo info;
        // Lies in the automatic location (else a backup of this device made by hand).
        bool automatic = false;
        // What the delete confirmation adds about this backup.
        QString note;
        BackupDeviceLabel label;
        bool needsNewerApp = false;
        // Automatic and in a folder the user chose (else on this device).
        bool inFolder = false;
    };
    struct FilterChoice {
        QString value;
        QString label;
        bool thisDevice = false;
    };
    static inline const QString allDevices = QStringLiteral("*");

    // With `waitBeforeRefresh`, the list is read once more when that work ends, however it ends
    // (a backup that was running as the page opened). A restore asks for the restart
    // `restartDelayMs` after it succeeded.
    BackupsViewModel(BackupsServices services, BackupsPrompts& prompts, int restartDelayMs,
                     std::optional<QCoro::Task<>> waitBeforeRefresh = std::nullopt,
                     QObject* parent = nullptr);
    ~BackupsViewModel() override;

    // Runs a command of this page under its scope (a click nobody waits for).
    void run(QCoro::Task<void> command, const char* what);

    QCoro::Task<void> refresh();
    QCoro::Task<void> backUpNow();
    QCoro::Task<void> keepOnDevice();
    QCoro::Task<void> chooseFolder();
    QCoro::Task<void> restoreFromFile();
    QCoro::Task<void> restoreFromFolder();
    // The actions of the backup shown at `index` of rows().
    QCoro::Task<void> restoreShown(int index);
    QCoro::Task<void> deleteShown(int index);
    QCoro::Task<void> downloadShown(int index);
    QCoro::Task<void> setShownKeep(int index, bool keep);
    void setAutoBackup(bool on);
    void setFrequency(AutoBackupFrequency frequency);
    void setDeviceFilter(const QString& value);

    AutoBackupConfig config() const { return m_s.manager.config(); }
    bool isBackupRunning() const { return m_s.manager.isRunning(); }
    Status status() const;

    const backup::BackupListing& listing() const { return m_listing; }
    // The backups shown, in order: the automatic ones of the filter's devices, then this
    // device's backups made by hand when the filter includes this device.
    const QList<Row>& rows() const { return m_rows; }
    QList<backup::BackupListingEntry> shown() const;
    // No automatic backup shows (once the list was read).
    bool showsEmpty() const { return m_loaded && m_shownAutomatic == 0; }
    // The hand-made backups of this device show, under their heading.
    bool showsLocalSection() const { return m_localShows; }
    // The device filter: offered when the automatic backups come from two sets or more.
    QList<FilterChoice> filterChoices() const { return m_filterChoices; }
    bool offersFilter() const { return m_offersFilter; }
    QString deviceFilter() const { return m_filter; }
    QString shownFilter() const { return m_shownFilter; }
    bool folderUnavailable() const { return m_listing.folderUnavailable; }
    QString unavailableText() const;
    // The note the delete confirmation of the backup shown at `index` appends.
    QString deletionNote(int index) const;

    bool isLoaded() const { return m_loaded; }
    bool isRefreshing() const { return m_refreshing; }
    bool isRestoring() const { return m_restoring; }
    int refreshPasses() const { return m_refreshPasses; }
    double restoreFraction() const { return m_restoreFraction; }
    QString restoreLabel() const { return m_restoreLabel; }
    // What a modal wait says while work the user must not interrupt runs; empty otherwise.
    QString busyText() const { return m_busyText; }

    static QMap<std::optional<QString>, BackupDeviceLabel>
    labelsForSets(const QList<backup::BackupInfo>& automatic, const std::optional<QString>& ownSet);

  Q_SIGNALS:
    // The automatic backup's configuration or run state moved.
    void configChanged();
    // Refreshing or restoring started or ended.
    void stateChanged();
    void rowsChanged();
    void restoreProgressChanged();
    void busyChanged();
    void notice(const QString& text, bool error);
    void refreshed();
    void operationFinished();
    // The services hold state of the replaced vault: the application is built again.
    void restartRequested();

  private:
    QCoro::Task<void> startUp();
    QCoro::Task<void> refreshAfter(QCoro::Task<> pending);
    QCoro::Task<void> refreshPass();
    QCoro::Task<void> report(BackupsPrompts::Run run);
    QCoro::Task<void> restore(QString path, std::optional<backup::BackupInfo> automatic);
    QCoro::Task<void> deleteBackup(Row row);
    QCoro::Task<void> downloadBackup(Row row);
    QCoro::Task<void> setKeep(Row row, bool keep);
    QCoro::Task<void> whileBusy(QString message, std::function<QCoro::Task<>()> action);
    void onManagerChanged();
    void setRefreshing(bool refreshing);
    void setRestoring(bool restoring);
    void setRestoreProgress(double fraction, const QString& label);
    void rebuildRows();

    BackupsServices m_s;
    BackupsPrompts& m_prompts;
    int m_restartDelayMs;
    backup::BackupListing m_listing;
    bool m_loaded = false;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_restoring = false;
    int m_refreshPasses = 0;
    QString m_filter = allDevices;
    QString m_shownFilter = allDevices;
    std::optional<AutoBackupConfig> m_seenConfig;
    QList<Row> m_rows;
    QList<FilterChoice> m_filterChoices;
    bool m_offersFilter = false;
    int m_shownAutomatic = 0;
    bool m_localShows = false;
    double m_restoreFraction = 0;
    QString m_restoreLabel;
    QString m_busyText;
    // Raised as the page goes, to stop its copies.
    BackupCancelFlag m_leaving = std::make_shared<std::atomic<bool>>(false);
    TaskScope m_tasks{QStringLiteral("BackupsViewModel")};
};

} // namespace quorvan
