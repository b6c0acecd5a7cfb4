#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/backup/backup_format.h"
#include "services/local_sync/local_sync_stop.h"
#include "widgets/screens/backup_location_flows.h"
#include "widgets/screens/backup_tiles.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class AutoBackupManager;
class BackupService;
class FileDialogs;
class SettingsStore;

struct BackupsScreenServices {
    // Stopped before a restore replaces the vault.
    sync::LocalSyncStop& localSync;
    // The archive to restore, the folder to search or to back up into, where a copy goes.
    FileDialogs& dialogs;
    BackupService* backups = nullptr;
    AutoBackupManager* manager = nullptr;
    SettingsStore* settings = nullptr;
};

// What the screen asks of the window around it; tests give their own answers.
struct BackupsScreenHooks {
    // Whether the user confirms deleting a backup (the message names what goes with it).
    std::function<QCoro::Task<bool>(QWidget*, QString message)> confirmDelete;
    // Builds the application root again over the restored vault.
    std::function<void()> restartApp;
    int restartDelayMs = 2000;
};

class AppDropdown;
class BackupCard;
class BackupCardHeader;
class IconLabel;

// Every backup of the account: the state and settings of automatic backup, the backups of this
// and the user's other devices with a device filter, back up now, pin, delete, download and
// restore (from a listed backup, a file or a folder), with progress and a restart afterwards.
class BackupsScreen : public QWidget {
    Q_OBJECT
  public:
    // With `waitBeforeRefresh`, the list is read once more when that work ends, however it ends
    // (a backup that was running as the page opened).
    BackupsScreen(BackupsScreenServices services, BackupsScreenHooks hooks,
                  std::optional<QCoro::Task<>> waitBeforeRefresh = std::nullopt, QWidget* parent = nullptr);
    ~BackupsScreen() override;

    QCoro::Task<void> refresh();
    QCoro::Task<void> backUpNow();
    QCoro::Task<void> restoreFromFile();
    QCoro::Task<void> restoreFromFolder();
    // The actions of the backup shown at `index` of shown().
    QCoro::Task<void> restoreShown(int index);
    QCoro::Task<void> deleteShown(int index);
    QCoro::Task<void> downloadShown(int index);
    QCoro::Task<void> setShownKeep(int index, bool keep);
    void setDeviceFilter(const QString& value);

    const backup::BackupListing& listing() const { return m_listing; }
    // The backups the list shows, in order, with whether each lies in the automatic location.
    QList<backup::BackupListingEntry> shown() const;
    bool isLoaded() const { return m_loaded; }
    bool isRefreshing() const { return m_refreshing; }
    bool isRestoring() const { return m_restoring; }
    int refreshPasses() const { return m_refreshPasses; }
    QString deviceFilter() const { return m_filter; }
    // The note the delete confirmation of the backup shown at `index` appends.
    QString deletionNote(int index) const;
    // The tiles, in the order of shown().
    const QList<BackupTile*>& tiles() const { return m_tiles; }
    // The menu of the tile at `index`: restore and download only on windows narrower than 600
    // pixels, where the tile has no room for their buttons, then Do Not Delete and Delete.
    // The caller owns the menu.
    QMenu* tileMenu(int index);
    // Narrow pages fold the settings under the status; this opens or closes them.
    void setCardExpanded(bool expanded);
    bool isCardExpanded() const { return m_cardExpanded; }

    static QMap<std::optional<QString>, BackupDeviceLabel>
    labelsForSets(const QList<backup::BackupInfo>& automatic, const std::optional<QString>& ownSet);

  Q_SIGNALS:
    void refreshed();
    void operationFinished();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct Row {
        backup::BackupInfo info;
        bool automatic = false;
        QString note;
    };
    QCoro::Task<void> startUp();
    QCoro::Task<void> refreshAfter(QCoro::Task<> pending);
    QCoro::Task<void> refreshPass();
    QCoro::Task<void> report(FolderBackupDialog::Run run);
    QCoro::Task<void> restore(QString path, std::optional<backup::BackupInfo> automatic);
    QCoro::Task<void> deleteBackup(Row row);
    QCoro::Task<void> downloadBackup(Row row);
    QCoro::Task<void> setKeep(Row row, bool keep);
    QCoro::Task<void> withProgress(QString message, std::function<QCoro::Task<>()> action);
    void onManagerChanged();
    void onAutoSwitch(bool on);
    void updateBackUpNowIcon();
    void openFrequencyMenu();
    void rebuildStatus();
    void rebuildSettings();
    void rebuildList();
    void updateActions();
    void applyLayout();
    void applyCardState(bool animate);
    void showActionError(const std::exception& error);
    void saveCache();
    BackupUiServices uiServices() const;

    BackupsScreenServices m_s;
    BackupsScreenHooks m_hooks;
    backup::BackupListing m_listing;
    bool m_loaded = false;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_restoring = false;
    int m_refreshPasses = 0;
    QString m_filter = QStringLiteral("*");
    std::optional<AutoBackupConfig> m_seenConfig;
    QList<Row> m_rows;

    QStackedWidget* m_stack = nullptr;
    QScrollArea* m_side = nullptr;
    QVBoxLayout* m_sideLayout = nullptr;
    QScrollArea* m_main = nullptr;
    QVBoxLayout* m_mainLayout = nullptr;
    bool m_wideLayout = true;
    QWidget* m_refreshStrip = nullptr;
    QToolButton* m_restoreMenu = nullptr;
    QToolButton* m_refreshButton = nullptr;
    // status block
    IconLabel* m_statusIcon = nullptr;
    QWidget* m_statusSpinner = nullptr;
    QLabel* m_statusTitle = nullptr;
    QLabel* m_statusTimes = nullptr;
    QLabel* m_statusDetail = nullptr;
    // settings block
    QWidget* m_noLocation = nullptr;
    QWidget* m_withLocation = nullptr;
    QPushButton* m_chooseFolder = nullptr;
    QPushButton* m_keepOnDevice = nullptr;
    IconLabel* m_locationIcon = nullptr;
    QLabel* m_locationLabel = nullptr;
    QLabel* m_spaceLabel = nullptr;
    QPushButton* m_locationChoose = nullptr;
    QToolButton* m_locationChange = nullptr;
    QWidget* m_onDeviceWarning = nullptr;
    // The status-and-settings card: on narrow pages its header folds the settings away and,
    // folded, it still shows the on-device warning.
    BackupCard* m_card = nullptr;
    BackupCardHeader* m_cardHeader = nullptr;
    QWidget* m_cardBody = nullptr;
    QWidget* m_settingsBlock = nullptr;
    QWidget* m_collapsedWarning = nullptr;
    bool m_cardExpanded = false;
    QAbstractButton* m_autoSwitch = nullptr;
    QAbstractButton* m_frequency = nullptr;
    QLabel* m_retention = nullptr;
    // list
    QPushButton* m_backUpNow = nullptr;
    QTimer* m_backUpSpin = nullptr;
    int m_backUpSpinAngle = 0;
    AppDropdown* m_filterRow = nullptr;
    QWidget* m_unavailable = nullptr;
    QLabel* m_unavailableText = nullptr;
    QPushButton* m_retry = nullptr;
    QWidget* m_tilesBox = nullptr;
    QVBoxLayout* m_tilesLayout = nullptr;
    QList<BackupTile*> m_tiles;
    QWidget* m_loading = nullptr;
    // restore progress
    QLabel* m_restorePercent = nullptr;
    QProgressBar* m_restoreBar = nullptr;
    QLabel* m_restoreLabel = nullptr;
    TaskScope m_tasks{QStringLiteral("BackupsScreen")};
};

// Opens the backups screen as a window over `context`; see BackupsScreen for `waitBeforeRefresh`.
QCoro::Task<void> showBackupsWindow(QWidget* context, BackupsScreenServices services,
                                    BackupsScreenHooks hooks,
                                    std::optional<QCoro::Task<>> waitBeforeRefresh = std::nullopt);

} // namespace quorvan
