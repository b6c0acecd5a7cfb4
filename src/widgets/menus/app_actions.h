#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/theme/theme_manager.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace quorvan {

enum class AppActionGroup { vault, appearance, backup, importExport, security, maintenance, navigate };

// The heading of a group in the interface language.
QString groupLabel(AppActionGroup group);

// One trigger key with Ctrl held, optionally with Shift; never Alt or Meta.
struct KeyCombo {
    int key = 0;
    bool shift = false;
    bool ctrl = true;
    bool alt = false;

    bool operator==(const KeyCombo&) const = default;
};

// "Ctrl", "Alt", "Shift" as needed, then the key ("," for the comma key); joined by "+".
QString shortcutLabel(const KeyCombo& combo);

// One application command as every surface (shortcut, palette, menu bar) shows it.
struct AppAction {
    QString id;
    AppActionGroup group = AppActionGroup::vault;
    QString icon;
    std::function<QString()> label;
    std::function<QStringList()> keywords;
    std::function<QCoro::Task<void>(QWidget* context)> run;
    // Empty means always available.
    std::function<bool(QWidget* context)> availability;
    std::optional<KeyCombo> shortcut;
    // It changes what the main page shows (a section), so it runs only while that page is shown;
    // the others need nothing of the page under them and run under any page opened over it.
    bool needsMainPage = false;

    bool availableIn(QWidget* context) const { return !availability || availability(context); }
};

// The callbacks the main interface hands to the table.
struct AppActionHost {
    std::function<QCoro::Task<void>()> onSyncNow;
    std::function<void(int section)> onNavigate;
    std::function<void()> onNewItem;
    std::function<QCoro::Task<void>()> onOpenPalette;
    // Returns the settings screen of this window to its full, unfiltered list.
    std::function<void()> onResetSettings;
};

// The services behind the actions of one window, installed by whoever owns them in that window's
// root; every table, menu and shortcut handler of the window reads the root's own set, so a root
// going away never takes another root's actions with it. A row whose target is not installed is
// unavailable: the palette leaves it out, the menu shows it disabled and its shortcut does
// nothing. Theme rows fall back to the theme manager.
struct AppActionTargets {
    std::function<bool()> isLocked;
    std::function<QCoro::Task<void>()> lock;
    std::function<QCoro::Task<void>(QWidget*)> logOut;
    std::function<QCoro::Task<void>(QWidget*)> showAppearanceSheet;
    // The same choices in a panel anchored to a control (the status bar's appearance segment).
    std::function<QCoro::Task<void>(QWidget* anchor)> showAppearancePanel;
    std::function<void(ThemeMode)> setThemeMode;
    std::function<void()> toggleViewMode;
    std::function<void(bool grid)> setGridView;
    std::function<QCoro::Task<void>(QWidget*)> pickAppColour;
    std::function<bool()> isLocalSyncEnabled;
    std::function<bool()> hasBackupDestination;
    std::function<QCoro::Task<void>(QWidget*)> backUpNow;
    std::function<QCoro::Task<void>(QWidget*)> showBackups;
    std::function<QCoro::Task<void>(QWidget*)> importData;
    std::function<QCoro::Task<void>(QWidget*)> exportVault;
    std::function<QCoro::Task<void>(QWidget*)> checkRecoveryKey;
    std::function<QCoro::Task<void>(QWidget*)> passwordGenerator;
    std::function<QCoro::Task<void>(QWidget*)> reindexSearch;
    std::function<QCoro::Task<void>(QWidget*)> databaseAnalytics;
    std::function<QCoro::Task<void>(QWidget*)> purgeDeletedData;

    bool vaultIsLocked() const { return isLocked && isLocked(); }
};

// A view that offers the action table (the main interface); the application's menu bar reads
// the table of the view that hosts the menus.
class AppActionSource {
  public:
    virtual ~AppActionSource() = default;
    virtual std::vector<AppAction> appActions() = 0;
};

// The ordered table of the 29 application actions; built anew on every call. Its rows read
// `targets` when they run or are asked whether they are available, so it outlives them.
std::vector<AppAction> buildAppActions(const AppActionHost& host, const AppActionTargets& targets);

// Starts actions from shortcuts and the menu bar at most once per 400 ms per id, each under the
// task scope of what started it (the menu bar, the shortcut handler).
class AppActionRunner {
  public:
    static void run(const AppAction& action, QWidget* context, TaskScope& tasks);
    // Test seams: the clock of the repeat guard, and forgetting the last runs; the application uses the
    // system clock and forgets nothing.
    static void setClock(std::function<qint64()> nowMs);
    static void reset();
};

} // namespace quorvan
