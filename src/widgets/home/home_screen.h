#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/items/item_list_model.h"
#include "widgets/items/items_pane.h"
#include "widgets/menus/app_actions.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace quorvan {

class AppMenuHost;
class AuthService;
struct RailCounts;
class DesktopStatusBar;
class HomeViewModel;
class ItemsRepository;
class LoadingOverlay;
class NavigationRail;
class SettingsStore;

enum class HomeLayout { mobile, tablet, desktop };
// Strictly above 900: desktop; above 600: tablet; else mobile.
HomeLayout homeLayoutForWidth(int width);

// The account session as the main interface reads it (e-mail banner). The shell gives it over
// the session manager (SessionAccountSource); without one no banner shows.
class AccountSessionSource : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual bool hasRemoteSession() const = 0;
    virtual std::optional<bool> emailVerified() const = 0;

  Q_SIGNALS:
    void changed();
};

// Badge counts of the other sections, fed by their view models once they exist.
struct SectionCounts {
    int notes = 0;
    int tasks = 0;
    int otpCodes = 0;
};

// What the main interface needs; the root creates it through a factory with these.
struct HomeScreenServices {
    HomeViewModel* home = nullptr;
    ItemsRepository* items = nullptr;
    AuthService* auth = nullptr;
    SettingsStore* settings = nullptr;
    AppMenuHost* menuHost = nullptr;         // optional
    AccountSessionSource* session = nullptr; // optional
};

// Where later subsystems plug in. The running application sets every hook (makeMainInterface,
// one install function per subsystem); the screen still copes with a missing one, as screen tests
// leave out what they do not use: it hides or disables its entry, and a missing section or
// detail view shows a placeholder.
struct HomeScreenHooks {
    std::function<void()> onShowEmailVerification;
    // The view of section 1..6 (notes, tasks, OTP codes, support, settings, local sync).
    std::function<QWidget*(int section, bool embedded)> sectionView;
    // Returns the settings section to its full, unfiltered list (the navigation command to it).
    std::function<void()> resetSettingsRequest;
    // The detail view of an item (a task list when isTaskList), embedded in the pane.
    std::function<QWidget*(const QString& itemId, bool isTaskList, bool expanded,
                           std::function<void()> toggleExpand)>
        detailView;
    // Opens an item as a page on narrow windows.
    std::function<void(const QString& itemId)> openItemPage;
    std::function<void(const QStringList& ids)> shareItems;
    std::function<void(const QStringList& ids)> exportItems;
    std::function<QCoro::Task<void>()> syncNow;
    std::function<SectionCounts()> sectionCounts;
    std::function<ItemViewSettings()> viewSettings;
    ItemsPaneHooks pane;
    // A button for each header bar (the reminders bell); called once per bar.
    std::function<QWidget*()> headerButton;
    // The main interface was shown for the first time.
    std::function<void()> onFirstShown;
    // The main interface places the menu bar above its layouts; a window that already has one
    // turns this off.
    bool embedMenuBar = true;
    // The backup reminder between the top banners and the item list; called once per layout.
    std::function<QWidget*()> backupBanner;
    // The automatic backup segment of the status bar.
    std::function<QWidget*()> statusBarBackup;
    // The local sync segment of the status bar.
    std::function<QWidget*()> statusBarSync;
    // The sync activity indicator of each app bar; called once per bar.
    std::function<QWidget*()> syncIndicator;
    // Watches for pairing requests from other devices over the main interface; called once.
    std::function<void(QWidget* content)> pairingListener;
};

// The main interface: one of three layouts by width, the navigation rail (desktop) or the
// drawer (mobile, tablet), the items page with its detail pane, and the status bar.
class HomeScreen : public QWidget, public AppActionSource {
    Q_OBJECT
  public:
    // `actions`: the window's action targets, which the menus, palette and shortcuts of the screen
    // read; they outlive the screen.
    HomeScreen(HomeScreenServices services, const AppActionTargets& actions, HomeScreenHooks hooks,
               QWidget* parent = nullptr);
    ~HomeScreen() override;

    HomeLayout currentLayout() const { return m_layout; }
    ItemsPane* itemsPane() const { return m_pane; }
    bool detailPaneShown() const;
    bool detailExpanded() const { return m_detailExpanded; }
    void setDetailExpanded(bool expanded);
    bool railShown() const;
    bool statusBarShown() const;
    bool selectionBarShown() const;
    bool topBarShown() const;
    bool toolsButtonShown() const;
    LoadingOverlay* overlay() const { return m_overlay; }
    QString topBarTitle() const;
    std::vector<AppAction> appActions() override;

    // Rereads the view settings hook (grid/list, field count, corners).
    void refreshViewSettings();
    // Rereads the badge counts of the sections (their view models changed).
    void refreshSectionCounts();
    QCoro::Task<void> deleteSelection();
    QCoro::Task<void> duplicateSelection();
    QCoro::Task<void> openDrawer();
    // Sync with the other devices (failures ignored), then reload quietly and reread the shares.
    QCoro::Task<void> refreshAndSync();

  public Q_SLOTS:
    void rebuild();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    // The layout follows the width it is given; the layout of another width (the one built
    // before the first resize) must never push the window wider.
    QSize minimumSizeHint() const override { return QSize(0, 0); }
    void showEvent(QShowEvent* event) override;
    // Tab follows the screen as it is laid out: the rail, the section or the items and the item
    // shown, then the status bar, whichever of them was made last.
    bool focusNextPrevChild(bool next) override;

  private:
    QWidget* buildTopBar();
    QWidget* buildSelectionBar();
    QWidget* buildBanner();
    QWidget* buildBottomBar();
    void rebuildDetail();
    void rebuildSection();
    void rebuildSelectionBar();
    void rebuildBottomBar();
    void onSelectionChanged();
    void showToolsMenu(QWidget* anchor);
    QString vaultTitle() const;
    RailCounts railCounts() const;
    QCoro::Task<void> loadVaultTitle();

    HomeScreenServices m_s;
    const AppActionTargets& m_actions;
    HomeScreenHooks m_hooks;
    HomeLayout m_layout = HomeLayout::desktop;
    bool m_detailExpanded = false;
    std::optional<QString> m_lastSelectedItemId;
    QString m_detailKey;
    int m_shownSection = -1;
    QString m_vaultTitle;
    bool m_shownOnce = false;

    QWidget* m_menuBar = nullptr;
    QWidget* m_topBar = nullptr;
    QLabel* m_topTitle = nullptr;
    QToolButton* m_drawerButton = nullptr;
    QToolButton* m_backButton = nullptr;
    QToolButton* m_toolsButton = nullptr;
    NavigationRail* m_rail = nullptr;
    QWidget* m_railRule = nullptr;
    QWidget* m_itemsPage = nullptr;
    QWidget* m_itemsAppBar = nullptr;
    QLabel* m_itemsAppTitle = nullptr;
    QWidget* m_selectionBar = nullptr;
    QLabel* m_selectionTitle = nullptr;
    QToolButton* m_selectAllButton = nullptr;
    QToolButton* m_duplicateButton = nullptr;
    QWidget* m_banner = nullptr;
    QWidget* m_listHost = nullptr;
    ItemsPane* m_pane = nullptr;
    LoadingOverlay* m_overlay = nullptr;
    QWidget* m_bottomBarHost = nullptr;
    QString m_bottomBarKey;
    QWidget* m_detailRule = nullptr;
    QWidget* m_detailHost = nullptr;
    QWidget* m_detail = nullptr;
    QWidget* m_sectionHost = nullptr;
    QWidget* m_section = nullptr;
    DesktopStatusBar* m_statusBar = nullptr;
    QObject* m_shortcuts = nullptr;
    TaskScope m_tasks{QStringLiteral("HomeScreen")};
};

} // namespace quorvan
