#pragma once

#include "viewmodels/backups_view_model.h"
#include "widgets/backups/backup_location_flows.h"
#include "widgets/backups/backup_tiles.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QDialog;
class QHBoxLayout;
class QLabel;
class QLayout;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

// What the screen asks of the window around it; tests give their own answers.
struct BackupsScreenHooks {
    // Whether the user confirms deleting a backup (the message names what goes with it).
    std::function<QCoro::Task<bool>(QWidget*, QString message)> confirmDelete;
    // Builds the application root again over the restored vault.
    std::function<void()> restartApp;
    int restartDelayMs = 2000;
};

class AppDropdown;
class AppLocalizations;
class BackupCard;
class BackupCardHeader;
class IconLabel;

// Every backup of the account, as BackupsViewModel holds them, with the settings of automatic
// backup: two columns on wide pages, one scrolling column with a folding card on narrow ones.
class BackupsScreen : public QWidget {
    Q_OBJECT
  public:
    // See BackupsViewModel for `waitBeforeRefresh`.
    BackupsScreen(BackupsServices services, BackupsScreenHooks hooks,
                  std::optional<QCoro::Task<>> waitBeforeRefresh = std::nullopt, QWidget* parent = nullptr);
    ~BackupsScreen() override;

    BackupsViewModel& viewModel() const { return *m_vm; }
    // The tiles, in the order of the view model's rows.
    const QList<BackupTile*>& tiles() const { return m_tiles; }
    // The menu of the tile at `index`: restore and download only on windows narrower than 600
    // pixels, where the tile has no room for their buttons, then Do Not Delete and Delete.
    // The caller owns the menu.
    QMenu* tileMenu(int index);
    // Narrow pages fold the settings under the status; this opens or closes them.
    void setCardExpanded(bool expanded);
    bool isCardExpanded() const { return m_cardExpanded; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    class Prompts;
    // The parts of the screen, built once in this order.
    QLayout* buildTopBar(const AppLocalizations& l);
    QWidget* buildRefreshStrip(const AppLocalizations& l);
    // Wide pages: status and settings in a column of their own.
    void addSideColumn(QHBoxLayout* columns, const AppLocalizations& l);
    // The status-and-settings card.
    BackupCard* buildStatusCard(const AppLocalizations& l);
    BackupCardHeader* buildStatusHeader();
    QWidget* buildNoLocationBlock(const AppLocalizations& l);
    QWidget* buildLocationBlock(const AppLocalizations& l);
    // The backups; narrow pages put the card above them and scroll the two together.
    void addBackupList(QHBoxLayout* columns, const AppLocalizations& l);
    QWidget* buildRestoreProgress(const AppLocalizations& l);
    void followViewModel();
    void runChooseFolder();
    void runKeepOnDevice();
    void updateBackUpNowIcon();
    void openFrequencyMenu();
    void rebuildStatus();
    void rebuildSettings();
    void rebuildList();
    void updateActions();
    void showRestoreProgress();
    void showBusy();
    void applyLayout();
    void applyCardState(bool animate);

    BackupsServices m_s;
    BackupsScreenHooks m_hooks;
    std::unique_ptr<Prompts> m_prompts;
    BackupsViewModel* m_vm = nullptr;
    QPointer<QDialog> m_busy;
    QMetaObject::Connection m_busyStays;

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
    // The folder flows the view model asks for run under the screen, which keeps their dialogs.
    TaskScope m_tasks{QStringLiteral("BackupsScreen")};
};

// Opens the backups screen as a window over `context`; see BackupsScreen for `waitBeforeRefresh`.
// The window is a child of `owner`, the view that holds the services it reads, and goes with it:
// a restore rebuilds that view over the new vault, and the window must not outlive its services.
QCoro::Task<void> showBackupsWindow(QWidget* owner, QWidget* context, BackupsServices services,
                                    BackupsScreenHooks hooks,
                                    std::optional<QCoro::Task<>> waitBeforeRefresh = std::nullopt);

} // namespace quorvan
