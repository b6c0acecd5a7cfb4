/*
 * Builds the table of application actions, with their labels, search words, shortcuts and
 * conditions, and starts them on request. buildAppActions() fills the rows with closures that hold
 * a copy of the host callbacks but a reference to the targets, so the targets must outlive the
 * rows. Labels, keywords and availability are worked out when asked for, which lets one table
 * follow a change of language or of installed targets. AppActionRunner::run() then starts a row's
 * task, using a process-wide record of run times to drop quick repeats of the same action id.
 */
#include "widgets/menus/app_actions.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"

#include <QDateTime>
#include <QHash>
#include <QKeySequence>

namespace quorvan {

namespace {

QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

// Defers the lookup to the moment the label is shown. Just the view is captured, so the key's
// characters must outlive the row, as those of a string literal do.
std::function<QString()> textOf(std::string_view key)
{
    return [key] { return t(key); };
}

// Keywords: catalogue keys (in the current language) and fixed words (every language).
std::function<QStringList()> words(std::initializer_list<std::string_view> keys,
                                   std::initializer_list<const char*> fixed)
{
    // An initializer list's array is gone once the call that built it ends, so both lists are
    // copied before the closure keeps them.
    std::vector<std::string_view> k(keys);
    QStringList f;
    for (const char* w : fixed) {
        f << QString::fromLatin1(w);
    }
    // Catalogue words come first and are looked up anew on each call; the fixed words follow
    // unchanged.
    return [k, f] {
        QStringList out;
        for (const std::string_view key : k) {
            out << t(key);
        }
        return out + f;
    };
}

QStringList noKeywords()
{
    return {};
}

KeyCombo cmd(int key, bool shift = false)
{
    return KeyCombo{key, shift, true, false};
}

using ContextTarget = std::function<QCoro::Task<void>(QWidget*)> AppActionTargets::*;

// Runs the target it was handed; a coroutine of its own, so the copy lives in its frame, not in
// the row that started it.
QCoro::Task<void> runTarget(std::function<QCoro::Task<void>(QWidget*)> target, QWidget* context)
{
    // Calling an empty std::function would throw, so a target that is not installed makes a task
    // that ends without doing anything.
    if (target) {
        co_await target(context);
    }
}

// A row that runs a context-taking target when it is installed.
std::function<QCoro::Task<void>(QWidget*)> via(const AppActionTargets& targets, ContextTarget member)
{
    // The member pointer is resolved when the row runs, not when it is built: a target installed
    // or replaced later is the one that gets called.
    return [&targets, member](QWidget* context) { return runTarget(targets.*member, context); };
}

std::function<bool(QWidget*)> installed(const AppActionTargets& targets, ContextTarget member)
{
    // Reads the same member as via(), so a row built with both is offered exactly while its target
    // is set.
    return [&targets, member](QWidget*) { return static_cast<bool>(targets.*member); };
}

// A task with nothing to do, for the other arm of a conditional where the callback is missing and
// a task must still be returned.
QCoro::Task<void> done()
{
    co_return;
}

// Goes through the installed setter when there is one and otherwise changes the theme manager
// directly, so the theme rows work without a target.
void setThemeMode(const AppActionTargets& targets, ThemeMode mode)
{
    if (const auto& set = targets.setThemeMode) {
        set(mode);
        return;
    }
    // Starts from the current appearance so that the other settings keep their values and just the
    // mode changes.
    Appearance a = ThemeManager::instance().appearance();
    a.themeMode = mode;
    ThemeManager::instance().setAppearance(a);
}

// Returned by reference so that setClock() can swap the function that run() reads the time from.
std::function<qint64()>& clock()
{
    static std::function<qint64()> now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    return now;
}

// Time of the last accepted run by action id, in milliseconds. One map serves the whole process
// and has no lock, so actions have to be run from a single thread.
QHash<QString, qint64>& lastRun()
{
    static QHash<QString, qint64> map;
    return map;
}

} // namespace

// The switch has no default, which lets a compiler warn when a new group lacks a label. A value
// outside the listed groups gives an empty string.
QString groupLabel(AppActionGroup group)
{
    switch (group) {
    case AppActionGroup::vault:
        return t(l10n::key::toolsGroupVault);
    case AppActionGroup::appearance:
        return t(l10n::key::appearance);
    case AppActionGroup::backup:
        return t(l10n::key::toolsGroupBackup);
    case AppActionGroup::importExport:
        return t(l10n::key::toolsGroupImportExport);
    case AppActionGroup::security:
        return t(l10n::key::security);
    case AppActionGroup::maintenance:
        return t(l10n::key::toolsGroupMaintenance);
    case AppActionGroup::navigate:
        return t(l10n::key::toolsGroupNavigate);
    }
    return QString();
}

// Modifiers come in the fixed order Ctrl, Alt, Shift, whatever order they were set in: S with ctrl
// and shift reads "Ctrl+Shift+S".
QString shortcutLabel(const KeyCombo& combo)
{
    QStringList parts;
    if (combo.ctrl) {
        parts << QStringLiteral("Ctrl");
    }
    if (combo.alt) {
        parts << QStringLiteral("Alt");
    }
    if (combo.shift) {
        parts << QStringLiteral("Shift");
    }
    if (combo.key == Qt::Key_Comma || combo.key == 44) {
        parts << QStringLiteral(",");
    } else {
        // The portable form does not vary with platform or language; upper case turns a name such
        // as "Esc" into "ESC".
        parts << QKeySequence(combo.key).toString(QKeySequence::PortableText).toUpper();
    }
    return parts.join(QLatin1Char('+'));
}

// Row order matters beyond display: AppActionShortcuts stops at the first row whose shortcut
// matches, even if that row is unavailable. A new shortcut must therefore differ from those
// already in the table.
std::vector<AppAction> buildAppActions(const AppActionHost& host, const AppActionTargets& targets)
{
    std::vector<AppAction> rows;
    // 23 rows written out or looped below plus 6 for navigation. A wrong number costs a
    // reallocation, nothing more.
    rows.reserve(29);
    // Gives rows without search words a function that returns an empty list, so their keywords can
    // be called without a check.
    auto add = [&rows](AppAction a) {
        if (!a.keywords) {
            a.keywords = noKeywords;
        }
        rows.push_back(std::move(a));
    };

    add({"command_palette",
         AppActionGroup::vault,
         "keyboard_command_key",
         textOf(l10n::key::commandPalette),
         {},
         [host](QWidget*) { return host.onOpenPalette ? host.onOpenPalette() : done(); },
         [host](QWidget*) { return static_cast<bool>(host.onOpenPalette); },
         cmd(Qt::Key_K)});
    // A coroutine lambda reads its captures from the closure, not from its own frame. This body
    // does not wait for anything, so it ends before the row can go away; one that waits should
    // take copies as parameters, as runTarget() does.
    add({"new_item", AppActionGroup::vault, "add", textOf(l10n::key::addItem),
         words({}, {"new", "create", "add"}),
         [host](QWidget*) -> QCoro::Task<void> {
             if (host.onNewItem) {
                 host.onNewItem();
             }
             co_return;
         },
         [host](QWidget*) { return static_cast<bool>(host.onNewItem); }, cmd(Qt::Key_N)});
    add({"sync_now", AppActionGroup::vault, "sync", textOf(l10n::key::syncNow),
         words({l10n::key::localSync}, {"sync", "devices"}),
         [host](QWidget*) { return host.onSyncNow ? host.onSyncNow() : done(); },
         [host, &targets](QWidget*) {
             // Needs the host callback, an installed query and a yes from it. The query is asked
             // at each check, so switching local sync on or off shows without rebuilding the
             // table.
             const auto& enabled = targets.isLocalSyncEnabled;
             return host.onSyncNow && enabled && enabled();
         },
         cmd(Qt::Key_S, true)});
    add({"lock", AppActionGroup::vault, "lock_outline", textOf(l10n::key::statusBarLock), words({}, {"lock"}),
         [&targets](QWidget*) { return targets.lock ? targets.lock() : done(); },
         [&targets](QWidget*) { return static_cast<bool>(targets.lock); }, cmd(Qt::Key_L)});
    add({"logout", AppActionGroup::vault, "logout", textOf(l10n::key::logout),
         words({}, {"logout", "log out", "sign out"}), via(targets, &AppActionTargets::logOut),
         installed(targets, &AppActionTargets::logOut), std::nullopt});
    add({"appearance", AppActionGroup::appearance, "palette_outlined", textOf(l10n::key::appearance),
         words({l10n::key::theme, l10n::key::primaryColor}, {"colour", "color", "dark"}),
         via(targets, &AppActionTargets::showAppearanceSheet),
         installed(targets, &AppActionTargets::showAppearanceSheet), std::nullopt});
    // Has no availability condition, since setThemeMode() can fall back on the theme manager.
    add({"toggle_theme",
         AppActionGroup::appearance,
         "contrast",
         textOf(l10n::key::appearanceToggleTheme),
         words({l10n::key::theme}, {"dark", "light", "mode"}),
         [&targets](QWidget*) -> QCoro::Task<void> {
             // Follows what the user sees, not the stored mode.
             setThemeMode(targets, ThemeManager::instance().isDark() ? ThemeMode::light : ThemeMode::dark);
             co_return;
         },
         {},
         cmd(Qt::Key_L, true)});
    struct ThemeRow {
        ThemeMode mode;
        const char* icon;
        std::string_view textKey;
    };
    for (const ThemeRow& r : {ThemeRow{ThemeMode::system, "brightness_auto", l10n::key::themeSystem},
                              ThemeRow{ThemeMode::light, "light_mode_outlined", l10n::key::themeLight},
                              ThemeRow{ThemeMode::dark, "dark_mode_outlined", l10n::key::themeDark}}) {
        // Copied out because the loop's rows are temporaries while the closures below live on in
        // the table.
        const std::string_view key = r.textKey;
        const ThemeMode mode = r.mode;
        // The id carries the mode so that the three rows are throttled separately: choosing light
        // right after dark is not taken for a repeat.
        add({QStringLiteral("theme_") + toString(mode),
             AppActionGroup::appearance,
             QString::fromLatin1(r.icon),
             [key] {
                 // Joined at call time, so both the theme word and the mode's name are in the
                 // current language.
                 QString label = t(l10n::key::theme);
                 label.append(QStringLiteral(": ")).append(t(key));
                 return label;
             },
             words({key}, {"theme", "mode"}),
             [mode, &targets](QWidget*) -> QCoro::Task<void> {
                 setThemeMode(targets, mode);
                 co_return;
             },
             {},
             std::nullopt});
    }
    add({"toggle_view", AppActionGroup::appearance, "view_agenda_outlined",
         textOf(l10n::key::appearanceToggleItemsView),
         words({l10n::key::gridView, l10n::key::listView}, {"grid", "list", "view"}),
         [&targets](QWidget*) -> QCoro::Task<void> {
             if (targets.toggleViewMode) {
                 targets.toggleViewMode();
             }
             co_return;
         },
         [&targets](QWidget*) { return static_cast<bool>(targets.toggleViewMode); }, cmd(Qt::Key_V, true)});
    // Unlike toggle_view these set a definite layout, so running one twice leaves the same view.
    for (const bool grid : {true, false}) {
        add({grid ? "view_grid" : "view_list", AppActionGroup::appearance, grid ? "grid_view" : "view_list",
             textOf(grid ? "gridView" : "listView"),
             grid ? words({}, {"grid", "cards", "view"}) : words({}, {"list", "rows", "view"}),
             [grid, &targets](QWidget*) -> QCoro::Task<void> {
                 if (targets.setGridView) {
                     targets.setGridView(grid);
                 }
                 co_return;
             },
             [&targets](QWidget*) { return static_cast<bool>(targets.setGridView); }, std::nullopt});
    }
    add({"app_colour", AppActionGroup::appearance, "palette", textOf(l10n::key::appearanceMoreColours),
         words({l10n::key::primaryColor}, {"colour", "color", "accent"}),
         via(targets, &AppActionTargets::pickAppColour), installed(targets, &AppActionTargets::pickAppColour),
         std::nullopt});
    add({"back_up_now", AppActionGroup::backup, "backup_outlined", textOf(l10n::key::backupNow),
         words({l10n::key::autoBackup, l10n::key::createBackup},
               {"backup", "save", "folder", "usb", "drive"}),
         via(targets, &AppActionTargets::backUpNow),
         [&targets](QWidget*) {
             // A target alone is not enough: without a destination the row is unavailable, while
             // the "backups" row, which asks for its target alone, can still be opened.
             const auto& has = targets.hasBackupDestination;
             return targets.backUpNow && has && has();
         },
         cmd(Qt::Key_B, true)});
    add({"backups", AppActionGroup::backup, "settings_backup_restore", textOf(l10n::key::backups),
         words({l10n::key::restoreBackup, l10n::key::localBackups, l10n::key::autoBackup},
               {"restore", "recover", "manage", "automatic", "settings"}),
         via(targets, &AppActionTargets::showBackups), installed(targets, &AppActionTargets::showBackups),
         std::nullopt});
    add({"import", AppActionGroup::importExport, "file_upload", textOf(l10n::key::csvImport),
         words({}, {"import", "csv", "keepass", "kdbx", "bitwarden", "1password", "lastpass"}),
         via(targets, &AppActionTargets::importData), installed(targets, &AppActionTargets::importData),
         std::nullopt});
    add({"export", AppActionGroup::importExport, "file_download", textOf(l10n::key::csvExport),
         words({}, {"export", "csv", "download"}), via(targets, &AppActionTargets::exportVault),
         installed(targets, &AppActionTargets::exportVault), std::nullopt});
    add({"check_recovery_key", AppActionGroup::security, "key", textOf(l10n::key::checkRecoveryKey),
         words({}, {"recovery", "key"}), via(targets, &AppActionTargets::checkRecoveryKey),
         installed(targets, &AppActionTargets::checkRecoveryKey), std::nullopt});
    add({"password_generator", AppActionGroup::security, "password", textOf(l10n::key::passwordGenerator),
         words({}, {"password", "generate", "random"}), via(targets, &AppActionTargets::passwordGenerator),
         installed(targets, &AppActionTargets::passwordGenerator), cmd(Qt::Key_G, true)});
    add({"refresh_search", AppActionGroup::maintenance, "refresh", textOf(l10n::key::refreshSearchData),
         words({}, {"search", "index", "rebuild"}), via(targets, &AppActionTargets::reindexSearch),
         installed(targets, &AppActionTargets::reindexSearch), std::nullopt});
    add({"database_analytics", AppActionGroup::maintenance, "storage",
         textOf(l10n::key::toolsDatabaseAnalytics), words({l10n::key::database}, {"storage", "size"}),
         via(targets, &AppActionTargets::databaseAnalytics),
         installed(targets, &AppActionTargets::databaseAnalytics), std::nullopt});
    add({"purge_deleted", AppActionGroup::maintenance, "delete_forever", textOf(l10n::key::purgeDeletedData),
         words({}, {"purge", "trash", "deleted", "clean"}), via(targets, &AppActionTargets::purgeDeletedData),
         installed(targets, &AppActionTargets::purgeDeletedData), std::nullopt});

    // The section is the number handed to onNavigate, not the row's position or its digit key.
    struct NavRow {
        int section;
        const char* icon;
        std::string_view textKey;
        int key;
    };
    // Digits follow the order of this list, not the section numbers: key 5 opens section 6, and
    // section 5 has the comma. No row leads to section 4.
    for (const NavRow& r :
         {NavRow{0, "home", "home", Qt::Key_1}, NavRow{1, "note", "notes", Qt::Key_2},
          NavRow{2, "check_circle_outline", "tasks", Qt::Key_3}, NavRow{3, "security", "otpCodes", Qt::Key_4},
          NavRow{6, "sync", "localSync", Qt::Key_5}, NavRow{5, "settings", "settings", Qt::Key_Comma}}) {
        const int section = r.section;
        add({QStringLiteral("go_%1").arg(section),
             AppActionGroup::navigate,
             QString::fromLatin1(r.icon),
             textOf(r.textKey),
             {},
             [host, section](QWidget*) -> QCoro::Task<void> {
                 // Section 5 is the settings row. The reset comes before the navigation, so it has
                 // been called by the time the section is asked for.
                 if (section == 5 && host.onResetSettings) {
                     host.onResetSettings();
                 }
                 if (host.onNavigate) {
                     host.onNavigate(section);
                 }
                 co_return;
             },
             [host](QWidget*) { return static_cast<bool>(host.onNavigate); },
             cmd(r.key),
             true});
    }
    return rows;
}

// Drops a second run of the same action within 400 ms, from whichever caller it comes, since the
// record is shared. Different ids do not hold each other back.
void AppActionRunner::run(const AppAction& action, QWidget* context, TaskScope& tasks)
{
    const qint64 now = clock()();
    auto& map = lastRun();
    const auto it = map.constFind(action.id);
    // After a run at 1000, a call at 1399 is dropped and one at 1400 goes through. A dropped call
    // leaves the recorded time alone, so repeated calls cannot extend the wait.
    if (it != map.constEnd() && now - *it < 400) {
        return;
    }
    // Recorded before the task starts, so a call for the same action made while it is starting
    // already counts as a repeat.
    map.insert(action.id, now);
    if (action.run) {
        // The task goes to the caller's scope and is not awaited here.
        tasks.start(action.run(context), "an application action");
    }
}

// Replaces the time source for the repeat check; an empty function brings the system clock back.
// Recorded times are kept, so after a jump to another time base call reset() as well.
void AppActionRunner::setClock(std::function<qint64()> nowMs)
{
    clock() = nowMs ? std::move(nowMs) : [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void AppActionRunner::reset()
{
    // Clears the run times, so any action can start again at once; a clock set with setClock()
    // stays in place.
    lastRun().clear();
}

} // namespace quorvan
