#pragma once

// AutoBackupManager: follows sign-in and unlock, checks on a timer whether an automatic backup
// is due, runs backups one at a time into the configured location, records each outcome in the
// configuration, keeps a status for the interface, lists the backups of every set of the
// account in the location, and pins, deletes and prepares archives for restore or download
// without ever touching a folder while a run writes into it.

#include "database/models/setting_keys.h"
#include "foundation/runtime/task_scope.h"
#include "services/backup/auto_backup_clock.h"
#include "services/backup/auto_backup_config.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_folder_access.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_reminder.h"
#include "services/backup/backup_service.h"
#include "services/backup/document_tree.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class AuthService;
class BackupService;
class SettingsStore;
namespace db {
class AppDatabase;
}

// A pin, delete or listing could not wait for the running backup.
class AutoBackupBusyException : public BackupError {
  public:
    AutoBackupBusyException() : BackupError(QStringLiteral("A backup is running.")) {}
};

namespace auto_backup_keys {
// The names of the screen's settings, for code that reads them by name.
inline const QString config = setting::autoBackupConfig.name();
inline const QString deviceFilter = setting::autoBackupDeviceFilter.name();
inline const QString screenCache = setting::autoBackupScreenCache.name();
} // namespace auto_backup_keys

class AutoBackupManager : public QObject {
    Q_OBJECT
  public:
    // `clock` defaults to the wall clock; `channel` serves document-tree folders (a local one
    // when none is given).
    AutoBackupManager(AuthService& auth, BackupService& backups, db::AppDatabase& database,
                      SettingsStore& settings, std::unique_ptr<AutoBackupClock> clock = {},
                      std::unique_ptr<FolderAccessChannel> channel = {}, QObject* parent = nullptr);
    ~AutoBackupManager() override;

    // Whether an e-mail verification still holds the user back (from the session manager).
    void setVerificationPending(std::function<bool()> pending) { m_verificationPending = std::move(pending); }
    // Test seam: how long pins, deletes and listings wait for a running backup; the application uses 30 s.
    void setBusyWaitForTesting(std::chrono::milliseconds wait) { m_busyWait = wait; }

    const AutoBackupConfig& config() const { return m_config; }
    AutoBackupStatus status() const { return m_status; }
    bool isStarted() const { return m_started; }
    bool isRunning() const { return m_running; }
    bool folderInCloud() const { return m_folderInCloud; }
    // Why the last run failed (its error, for the one error-to-text map); null after a run that
    // did not fail that way.
    std::exception_ptr lastFailure() const { return m_lastFailure; }
    bool locationPrompted() const { return m_locationPrompted; }
    std::optional<QDateTime> lastBackupAt() const { return m_lastBackupAt; }
    std::optional<QDateTime> snoozedUntil() const { return m_snoozedUntil; }
    QDateTime now() const { return m_clock->now(); }
    const BackupFolderAccess& folderAccess() const { return m_folders; }
    // The application's own backup folder.
    QString appStorageFolder() const;

    std::optional<QDateTime> nextBackupAt() const;
    std::optional<BackupReminder> reminder(bool vaultEmpty) const;
    // When the reminder may change with no event (BackupReminderPolicy::nextChange); none
    // before the manager has started.
    std::optional<QDateTime> nextReminderChange() const;

    // Completes when the start that follows the latest sign-in has finished.
    QCoro::Task<> ready();
    // Re-reads who is signed in and whether the vault is unlocked.
    void onAuthChanged();

    // One check: backs up when a backup is due.
    QCoro::Task<> tick();
    QCoro::Task<AutoBackupResult> backUpNow();
    // The result of the run in progress; none when no run is in progress.
    QCoro::Task<std::optional<AutoBackupResult>> currentRun();
    QCoro::Task<AutoBackupResult> changeFolder(BackupFolder folder);
    QCoro::Task<AutoBackupResult> turnOn();
    QCoro::Task<AutoBackupResult> useAppStorage();
    void setFrequency(AutoBackupFrequency frequency);
    void disable();
    void snoozeReminder();
    void markLocationPrompted();

    // The account's backups in the location, every set; none when the location cannot be reached.
    QCoro::Task<std::optional<QList<backup::BackupInfo>>>
    listBackups(QHash<QString, backup::BackupInfo> known = {});
    // The account's backups in any folder the user points at; none when it cannot be opened.
    QCoro::Task<std::optional<QList<backup::BackupInfo>>> listBackupsInFolder(BackupFolder folder);
    QCoro::Task<> setKeep(backup::BackupInfo info, bool keep);
    QCoro::Task<> deleteBackup(backup::BackupInfo info);
    // A backup made by hand into the application's storage.
    QCoro::Task<> deleteLocalBackup(backup::BackupInfo info);
    QCoro::Task<QString> prepareRestore(backup::BackupInfo info);
    QCoro::Task<> endRestore();
    // A self-contained copy of the archive in `folderPath`; `cancel` stops it, the archive being
    // released however it ends.
    QCoro::Task<QString> standaloneCopy(backup::BackupInfo info, QString folderPath,
                                        BackupCancelFlag cancel = {});

    QCoro::Task<QString> vaultStateToken();
    void dispose();

  Q_SIGNALS:
    void changed();
    void runFinished(quorvan::AutoBackupResult result);
    void exclusiveReleased();
    void startFinished();

  private:
    BackupReminderInput reminderInput(bool vaultEmpty) const;
    QCoro::Task<> startAfterSignIn();
    void loadConfig();
    void saveConfig(const AutoBackupConfig& config);
    QCoro::Task<> saveOutcome(std::function<AutoBackupConfig(const AutoBackupConfig&)> update);
    QString ensureSetId();
    QStringList segments();
    void reschedule();
    void cancelTimer();
    void refreshStatus();
    void setStatus(AutoBackupStatus status);
    void setFolderInCloud(bool flag);
    void notify();
    QCoro::Task<> observeVault();
    QCoro::Task<AutoBackupResult> runBackup(bool manual);
    QCoro::Task<AutoBackupResult> backUp(bool manual);
    QCoro::Task<AutoBackupResult> afterLocationChange();
    QCoro::Task<> discardAppStorageSet();
    std::optional<BackupFolder> chosenFolder() const;
    void sweepLeftovers();
    QCoro::Task<std::optional<BackupFolder>> openFolder();
    QCoro::Task<std::shared_ptr<BackupDestination>> openDestination();
    QCoro::Task<std::shared_ptr<BackupDestination>> sourceOf(backup::BackupInfo info, bool ownSet);
    bool isOwnSet(const backup::BackupInfo& info) const;
    QString locationLabel() const;
    // Waits up to the busy wait for a running backup; false when it still runs.
    QCoro::Task<bool> waitForRun();
    QCoro::Task<> whileNoBackup(std::function<QCoro::Task<>()> action);
    QCoro::Task<> waitForExclusive(int upTo);
    QCoro::Task<> forgetDeleted(backup::BackupInfo deleted, std::optional<backup::BackupInfo> newestInSet);

    AuthService& m_auth;
    BackupService& m_backups;
    db::AppDatabase& m_database;
    SettingsStore& m_settings;
    std::unique_ptr<AutoBackupClock> m_clock;
    std::unique_ptr<FolderAccessChannel> m_channel;
    BackupFolderAccess m_folders;
    std::function<bool()> m_verificationPending;
    std::chrono::milliseconds m_busyWait{30'000};

    AutoBackupConfig m_config;
    AutoBackupStatus m_status = AutoBackupStatus::off;
    std::optional<std::chrono::milliseconds> m_timerInterval;
    bool m_started = false;
    bool m_running = false;
    // What the run that last announced runFinished returned, for those who waited on it.
    AutoBackupResult m_lastRunResult = AutoBackupResult::busy;
    std::exception_ptr m_lastFailure;
    bool m_dirty = false;
    std::optional<QString> m_lastSeenToken;
    std::optional<QDateTime> m_lastChangeAt;
    std::optional<QDateTime> m_lastBackupAt;
    std::optional<BackupFolder> m_lastFolder;
    std::optional<QDateTime> m_snoozedUntil;
    bool m_locationPrompted = true;
    bool m_folderInCloud = false;
    bool m_disposed = false;
    bool m_unlocked = false;
    bool m_starting = false;
    QHash<QString, std::shared_ptr<BackupDestination>> m_listingSources;
    QHash<QString, std::shared_ptr<BackupDestination>> m_folderSources;
    std::shared_ptr<BackupDestination> m_restoreDestination;
    // User actions on archives take numbered turns; a run waits for every turn handed out.
    int m_exclusiveIssued = 0;
    int m_exclusiveDone = 0;
    TaskScope m_tasks{QStringLiteral("AutoBackupManager")};
};

} // namespace quorvan

Q_DECLARE_METATYPE(quorvan::AutoBackupResult)
