/*
 * Builds the menus of an application window from the action table and a snapshot of the settings,
 * and turns them into Qt menus. buildAppMenus makes plain specs whose entries carry closures, and
 * fillMenu turns those into QActions that call them. DesktopMenuBar does both on each rebuild,
 * replacing its whole set of menus. Commands from the table check the page, dialogs and lock state
 * again when chosen, because a menu can outlast the state it was built in. The tools menu is
 * filled directly from the table, and AppMenuHost tracks which view currently hosts the menus.
 */
#include "widgets/menus/app_menus.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/button_text.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/navigation.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QStyle>
#include <QTimer>
#include <QWidgetAction>

#include <map>

namespace quorvan {

namespace {

// Looks the text up in the language current at the time of the call. Labels are stored in the
// entries as finished strings, so a change of language reaches the menus only when they are built
// again.
QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

using Entry = std::shared_ptr<AppMenuEntry>;

// Makes a leaf entry. An empty onSelected leaves it disabled once fillMenu shows it. checked has
// three states: nullopt is a plain command, while true and false both make a checkable one, so an
// unticked choice must pass false and not leave the argument out.
Entry command(QString label, QString icon, std::optional<KeyCombo> shortcut, std::function<void()> onSelected,
              std::optional<bool> checked = std::nullopt)
{
    auto e = std::make_shared<AppMenuEntry>();
    e->label = std::move(label);
    e->icon = std::move(icon);
    e->shortcut = shortcut;
    e->onSelected = std::move(onSelected);
    e->checked = checked;
    return e;
}

// Makes an entry that only opens further groups; it gets no onSelected, shortcut or runnable,
// since fillMenu descends into its groups and never reads those for a submenu.
Entry submenu(QString label, QString icon, std::vector<AppMenuGroup> groups)
{
    auto e = std::make_shared<AppMenuEntry>();
    e->label = std::move(label);
    e->icon = std::move(icon);
    e->groups = std::move(groups);
    return e;
}

// What a command of the menus asks of the window before it runs.
enum class Needs {
    nothing,  // locking: it runs whatever is shown
    noDialog, // its own screen or dialog over whatever page is shown (a backup, an import)
    mainPage, // a change of what the main page shows (a section, a settings page)
};

// Whether a command runs now: none but locking on a locked vault, none under a dialog that waits
// for its answer, and one that changes the main page only while nothing covers it. A command
// that needs nothing of the page under it runs under a page opened over the main interface,
// such as an item opened from the codes screen, as it does over the list.
bool runsFromMenu(const QPointer<QWidget>& context, Needs needs, const AppActionTargets& targets)
{
    // The QPointer turns null once the widget is destroyed, and then nothing runs, not even
    // locking. This test comes first because the later steps hand the context on.
    if (!context) {
        return false;
    }
    // Must stay ahead of the lock and navigator tests: locking has to work under an open dialog
    // too.
    if (needs == Needs::nothing) {
        return true;
    }
    if (targets.vaultIsLocked()) {
        return false;
    }
    Navigator* nav = Navigator::of(context);
    // Without a navigator around the context there are no pages or dialogs to be covered by, so
    // the command may run.
    if (!nav) {
        return true;
    }
    // Example: with a page opened over the main interface and no dialog, an import passes
    // isUnderPagesOnly and runs, while go_5, if its row sets needsMainPage, fails isTopmost and
    // does not.
    return needs == Needs::mainPage ? nav->isTopmost(context) : nav->isUnderPagesOnly(context);
}

// Derives the condition from the row itself. Locking is recognised by its id, so renaming "lock"
// in the table without changing this would make it obey the dialog and lock tests like the other
// commands.
Needs needsOf(const AppAction& action)
{
    if (action.id == QLatin1String("lock")) {
        return Needs::nothing;
    }
    return action.needsMainPage ? Needs::mainPage : Needs::noDialog;
}

// Tests the conditions at the moment of the click, not when the menu was built: a dialog may have
// opened or the vault may have been locked in between. A command that fails the test is dropped
// silently.
void runFromMenu(const QPointer<QWidget>& context, const AppAction& action, const AppActionTargets& targets,
                 TaskScope& tasks)
{
    if (runsFromMenu(context, needsOf(action), targets)) {
        AppActionRunner::run(action, context, tasks);
    }
}

// Holds what the entries are made from during one buildAppMenus call. It is a local there and is
// gone before any entry is chosen, so closures capture copies or the addresses of the referred
// objects, never the builder itself.
struct Builder {
    QPointer<QWidget> context;
    std::map<QString, AppAction> byId;
    // The window's targets, which the menus never outlive.
    const AppActionTargets& targets;
    // Read only during the build: DesktopMenuBar passes a temporary that ends with the call. A
    // closure that needs a setter or callback from it must copy it, as the ones below do; a
    // captured reference would dangle.
    const AppMenuSettings& s;
    // The scope of the menus' owner, which the menus never outlive.
    TaskScope& tasks;

    // Turns one table row into an entry, or returns null for an id the table lacks, which fromIds
    // then leaves out. Each call makes a new entry, so the same row can stand in several menus, as
    // "check_recovery_key" does under both Tools and Settings.
    Entry action(const QString& id) const
    {
        const auto it = byId.find(id);
        if (it == byId.end()) {
            return nullptr;
        }
        const AppAction& row = it->second;
        std::function<void()> onSelected;
        // Availability is asked once, at build time. An unavailable row keeps an empty onSelected
        // and stays disabled until the next rebuild, whereas runnable below is asked again each
        // time the menu opens.
        if (row.availableIn(context)) {
            onSelected = [ctx = context, row, targets = &targets, tasks = &tasks] {
                runFromMenu(ctx, row, *targets, *tasks);
            };
        }
        // A row without a label function shows its id instead; calling the empty function would
        // throw.
        Entry e = command(row.label ? row.label() : row.id, row.icon, row.shortcut, onSelected);
        e->runnable = [ctx = context, needs = needsOf(row), targets = &targets] {
            return runsFromMenu(ctx, needs, *targets);
        };
        return e;
    }

    // Builds groups in the given order, skipping unknown ids and then groups left with no entry.
    // With {{"new_item"}, {"import", "export"}} and a table that lacks "new_item", the result is
    // one group of two entries, so no stray separator appears.
    std::vector<AppMenuGroup> fromIds(const std::vector<std::vector<QString>>& groups) const
    {
        std::vector<AppMenuGroup> out;
        for (const auto& ids : groups) {
            AppMenuGroup g;
            for (const QString& id : ids) {
                if (Entry e = action(id)) {
                    g.push_back(e);
                }
            }
            if (!g.empty()) {
                out.push_back(g);
            }
        }
        return out;
    }

    // Makes a ticked or unticked entry that hands a fixed value to a setter. The tick is the state
    // at build time. Without a setter the entry is disabled; with one, the lock state is tested at
    // the click, and on a locked vault the setter is not called. No runnable is set, so opening
    // the menu does not change whether the entry is enabled.
    template <typename T>
    Entry choice(const QString& label, bool checked, const std::function<void(T)>& setter, T value) const
    {
        std::function<void()> onSelected;
        if (setter) {
            onSelected = [setter, value, targets = &targets] {
                if (!targets->vaultIsLocked()) {
                    setter(value);
                }
            };
        }
        return command(label, QString(), std::nullopt, onSelected, checked);
    }

    // Makes an entry that leads to one setting, named by key. Account keys run their own action;
    // other keys switch to the settings section and then send a request to it. If neither route is
    // open, onSelected stays empty and the entry shows disabled. The run flag is passed on to the
    // request unchanged.
    Entry openSettings(const QString& label, const QString& key, const QString& icon = QString(),
                       bool run = true) const
    {
        std::function<void()> onSelected;
        if (s.runAccountAction && s.accountActionKeys.contains(key)) {
            // An account action opens its own dialog over whatever page is shown.
            onSelected = [ctx = context, key, act = s.runAccountAction, targets = &targets] {
                if (runsFromMenu(ctx, Needs::noDialog, *targets)) {
                    act(ctx, key);
                }
            };
            return withRunnable(command(label + QStringLiteral("\u2026"), icon, std::nullopt, onSelected),
                                Needs::noDialog);
        }
        const auto go = byId.find(QStringLiteral("go_5"));
        // Without a settings screen to take the request the entry would only change section.
        if (go != byId.end() && s.openSettingsRequest) {
            onSelected = [ctx = context, row = go->second, key, label, run, req = s.openSettingsRequest,
                          targets = &targets, tasks = &tasks] {
                if (!runsFromMenu(ctx, Needs::mainPage, *targets)) {
                    return;
                }
                // The section is started before the request is sent, so that the request follows
                // the switch to the settings screen it is meant for.
                AppActionRunner::run(row, ctx, *tasks);
                if (req) {
                    req(key, label, run);
                }
            };
        }
        return withRunnable(command(label + QStringLiteral("\u2026"), icon, std::nullopt, onSelected),
                            Needs::mainPage);
    }

    // A settings entry runs under the same conditions as what it starts: the settings section
    // (the main page's), or an account action's own dialog.
    Entry withRunnable(Entry e, Needs needs) const
    {
        e->runnable = [ctx = context, needs, targets = &targets] {
            return runsFromMenu(ctx, needs, *targets);
        };
        return e;
    }
};

// The language setting: on the settings screen when there is one, otherwise its choices right
// here, each language under its own name.
Entry languageEntry(const Builder& b, const AppMenuSettings& s)
{
    // The submenu is used only when there is no settings screen but there is a setter. With
    // neither, openSettings is still called, and it gives a disabled entry unless "language" is an
    // account key.
    if (s.openSettingsRequest || !s.setAppLanguage) {
        return b.openSettings(t(l10n::key::language), "language");
    }
    AppMenuGroup choices{b.choice<QString>(t(l10n::key::systemDefault),
                                           s.appLanguage == QLatin1String("system"), s.setAppLanguage,
                                           QStringLiteral("system"))};
    AppMenuGroup languages;
    for (const QString& code : AppLocalizations::supportedLocales()) {
        QString name = QLocale(code).nativeLanguageName();
        if (!name.isEmpty()) {
            // Qt gives native names in the case the language itself uses, so "français" becomes
            // "Français" here. The emptiness test above guards the access to the first character;
            // a locale with no native name is listed by its code below.
            name[0] = name[0].toUpper();
        }
        languages.push_back(
            b.choice<QString>(name.isEmpty() ? code : name, s.appLanguage == code, s.setAppLanguage, code));
    }
    return submenu(t(l10n::key::language), QString(), {choices, languages});
}

// Follows the same choice as languageEntry: the settings screen when it takes requests or when no
// direct check is given, otherwise the check itself. The direct check opens over any page but not
// under a dialog or on a locked vault.
Entry updateEntry(const Builder& b, const AppMenuSettings& s)
{
    if (s.openSettingsRequest || !s.checkForUpdates) {
        return b.openSettings(t(l10n::key::checkForUpdates), "update");
    }
    return command(t(l10n::key::checkForUpdates) + QStringLiteral("\u2026"), QString(), std::nullopt,
                   [ctx = b.context, check = s.checkForUpdates, targets = &b.targets] {
                       // The conditions are tested here because this entry sets no runnable, so it
                       // is not greyed when the menu opens.
                       if (runsFromMenu(ctx, Needs::noDialog, *targets)) {
                           check(ctx);
                       }
                   });
}

} // namespace

// Returns the menus in bar order: File, View, Go, Backup, Tools, Settings. Ticks, labels and
// availability are fixed by this call, so the caller has to build again after a setting changes.
// targets and tasks are kept by address in the entries and must outlive them; actions and s are
// needed only during the call.
std::vector<AppMenuSpec> buildAppMenus(QWidget* context, const std::vector<AppAction>& actions,
                                       const AppActionTargets& targets, const AppMenuSettings& s,
                                       TaskScope& tasks)
{
    Builder b{context, {}, targets, s, tasks};
    for (const AppAction& a : actions) {
        // emplace keeps the first row of an id, so a later duplicate in the table is ignored.
        b.byId.emplace(a.id, a);
    }
    std::vector<AppMenuSpec> menus;
    menus.push_back(
        {t(l10n::key::menuFile), b.fromIds({{"new_item"}, {"import", "export"}, {"lock", "logout"}})});

    // View.
    {
        std::vector<AppMenuGroup> groups = b.fromIds({{"appearance"}});
        AppMenuGroup themeChoices;
        for (const auto& [mode, key] :
             std::vector<std::pair<ThemeMode, std::string_view>>{{ThemeMode::system, l10n::key::themeSystem},
                                                                 {ThemeMode::light, l10n::key::themeLight},
                                                                 {ThemeMode::dark, l10n::key::themeDark}}) {
            // The tick compares the chosen mode, not the look that results from it: with
            // ThemeMode::system set, only that entry is ticked, whether the system is light or
            // dark.
            themeChoices.push_back(b.choice<ThemeMode>(t(key), s.themeMode == mode, s.setThemeMode, mode));
        }
        AppMenuGroup presets;
        for (const auto& [name, argb] : s.colourPresets) {
            // Ticked on an exact match of the colour value, so a colour picked outside the presets
            // leaves them all unticked.
            presets.push_back(b.choice<QRgb>(name, s.primaryColor == argb, s.setPrimaryColor, argb));
        }
        std::vector<AppMenuGroup> colourGroups;
        if (!presets.empty()) {
            colourGroups.push_back(presets);
        }
        for (const auto& g : b.fromIds({{"app_colour"}})) {
            colourGroups.push_back(g);
        }
        // One boolean drives both entries: the grid entry passes true and the list entry false,
        // and their ticks are opposites, so exactly one is ticked.
        AppMenuGroup layoutChoices{b.choice<bool>(t(l10n::key::gridView), s.gridView, s.setGridView, true),
                                   b.choice<bool>(t(l10n::key::listView), !s.gridView, s.setGridView, false)};
        AppMenuGroup fieldChoices;
        // Offers 0 to 3 fields. Zero has a text of its own, while 1 to 3 put the localised number
        // into the counted text.
        for (int n = 0; n <= 3; ++n) {
            const QString label = n == 0 ? t(l10n::key::noneIconNameOnly)
                                         : AppLocalizations::current().format(l10n::key::fieldsCount,
                                                                              FormatUtils::localizeInt(n));
            fieldChoices.push_back(b.choice<int>(label, s.gridFieldCount == n, s.setGridFieldCount, n));
        }
        AppMenuGroup appearanceGroup{
            submenu(t(l10n::key::theme), "brightness_6", {themeChoices}),
            submenu(t(l10n::key::primaryColor), "palette_outlined",
                    colourGroups.empty() ? std::vector<AppMenuGroup>{{}} : colourGroups),
            submenu(t(l10n::key::appearanceItems), "grid_view", {layoutChoices, fieldChoices})};
        groups.push_back(appearanceGroup);
        // fromIds returns no group at all when both rows are missing, and front() on an empty
        // vector is undefined, so the result is tested first. The empty group used instead is
        // removed by the erase_if below.
        groups.push_back(b.fromIds({{"toggle_theme", "toggle_view"}}).empty()
                             ? AppMenuGroup{}
                             : b.fromIds({{"toggle_theme", "toggle_view"}}).front());
        std::vector<AppMenuGroup> borderGroups{
            {b.choice<QString>(t(l10n::key::borderStyleFlat), s.borderStyle == "flat", s.setBorderStyle,
                               "flat"),
             b.choice<QString>(t(l10n::key::borderStyleRounded), s.borderStyle == "rounded", s.setBorderStyle,
                               "rounded")}};
        // The radius entry is offered only while the rounded style is set, so it comes and goes
        // with the rebuild that follows a change of style.
        if (s.borderStyle == QLatin1String("rounded")) {
            borderGroups.push_back({b.openSettings(t(l10n::key::borderRadius), "radius")});
        }
        const QString defaultFont = defaultFontForLanguage(uiLanguage());
        // nullopt stands for "no font chosen" and is passed to the setter as such. The entry names
        // the default font of the interface language, so a user who keeps it follows the language
        // rather than one fixed family.
        AppMenuGroup fontDefault{b.choice<std::optional<QString>>(
            AppLocalizations::current().format(l10n::key::fontDefault, defaultFont),
            !s.fontFamily.has_value(), s.setFontFamily, std::nullopt)};
        AppMenuGroup fonts;
        for (const QString& family : fontChoices()) {
            // An empty optional never equals a family name, so while the default entry above is
            // ticked none of these is.
            fonts.push_back(
                b.choice<std::optional<QString>>(family, s.fontFamily == family, s.setFontFamily, family));
        }
        AppMenuGroup scales;
        // The factors are labelled as percentages, for example qRound(1.1 * 100) = 110 shown with
        // "%". The tick needs exact equality with one of these literals, so a stored factor of
        // 1.25 ticks none of them.
        for (const double scale : {0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5}) {
            const QString label = FormatUtils::localizeInt(qRound(scale * 100)) + QStringLiteral("%");
            scales.push_back(b.choice<double>(label, s.appScale == scale, s.setAppScale, scale));
        }
        groups.push_back({submenu(t(l10n::key::borderStyle), "border_style", borderGroups),
                          submenu(t(l10n::key::font), "font_download", {fontDefault, fonts}),
                          submenu(t(l10n::key::appScale), "aspect_ratio", {scales}),
                          b.openSettings(t(l10n::key::appTitle_setting), "title", "title")});
        for (const auto& g : b.fromIds({{"command_palette"}})) {
            groups.push_back(g);
        }
        // fillMenu puts a separator before every group but the first, so an empty group would ask
        // for one with nothing behind it.
        std::erase_if(groups, [](const AppMenuGroup& g) { return g.empty(); });
        menus.push_back({t(l10n::key::menuView), groups});
    }

    menus.push_back({t(l10n::key::menuGo), b.fromIds({{"go_0", "go_1", "go_2", "go_3", "go_6"}, {"go_5"}})});
    menus.push_back({t(l10n::key::menuBackup), b.fromIds({{"back_up_now"}, {"backups"}})});
    menus.push_back(
        {t(l10n::key::tools), b.fromIds({{"sync_now"},
                                         {"check_recovery_key", "password_generator"},
                                         {"refresh_search", "database_analytics", "purge_deleted"}})});

    // Settings.
    {
        // The value passed on is in minutes, and 0 means never: the one-hour entry passes 60. A
        // stored value outside this list, such as 20, leaves every entry unticked.
        AppMenuGroup autoLock;
        for (const auto& [minutes, key] :
             std::vector<std::pair<int, std::string_view>>{{0, l10n::key::autoLockNever},
                                                           {1, l10n::key::autoLock1Minute},
                                                           {5, l10n::key::autoLock5Minutes},
                                                           {10, l10n::key::autoLock10Minutes},
                                                           {15, l10n::key::autoLock15Minutes},
                                                           {30, l10n::key::autoLock30Minutes},
                                                           {60, l10n::key::autoLock1Hour}}) {
            autoLock.push_back(
                b.choice<int>(t(key), s.autoLockMinutes == minutes, s.setAutoLockMinutes, minutes));
        }
        std::vector<AppMenuGroup> security{
            {submenu(t(l10n::key::autoLock), "timer_outlined", {autoLock}),
             b.openSettings(t(l10n::key::biometricUnlock), "biometric", QString(), false),
             b.openSettings(t(l10n::key::twoFactorAuth), "2fa")}};
        for (const auto& g : b.fromIds({{"check_recovery_key"}})) {
            security.push_back(g);
        }
        AppMenuGroup taskViews;
        for (const auto& [view, key] :
             std::vector<std::pair<int, std::string_view>>{{0, l10n::key::taskViewList},
                                                           {1, l10n::key::taskViewKanban},
                                                           {2, l10n::key::taskViewTimeline}}) {
            taskViews.push_back(b.choice<int>(t(key), s.defaultTaskView == view, s.setDefaultTaskView, view));
        }
        AppMenuGroup alerts;
        for (const int days : {0, 1, 3, 7, 14, 31}) {
            // The caller's own wording wins when it is given. Otherwise 7 yields the "days before"
            // text with 7 in it, and 0 falls through to the "off" text.
            const QString label =
                s.eventAlertLabel ? s.eventAlertLabel(days)
                : days > 0        ? AppLocalizations::current().format(l10n::key::eventAlertDaysBefore, days)
                                  : t(l10n::key::eventAlertsOff);
            alerts.push_back(b.choice<int>(label, s.eventAlertDays == days, s.setEventAlertDays, days));
        }
        // A single switch rather than one of several choices: it passes the opposite of the state
        // at build time. With persistSettings true it is ticked and passes false. The menus must
        // be rebuilt after the change, or the next click would pass the same value again.
        std::vector<AppMenuGroup> data{{b.choice<bool>(t(l10n::key::rememberSearchSort), s.persistSettings,
                                                       s.setPersistSettings, !s.persistSettings)}};
        for (const auto& g :
             b.fromIds({{"import", "export"}, {"refresh_search", "database_analytics", "purge_deleted"}})) {
            data.push_back(g);
        }
        AppMenuGroup first{
            submenu(t(l10n::key::account), "account_circle_outlined",
                    {{b.openSettings(t(l10n::key::account), "account"),
                      b.openSettings(t(l10n::key::changePassword), "password"),
                      b.openSettings(t(l10n::key::recoveryKey), "recovery")},
                     {b.openSettings(t(l10n::key::clearDataOnDevice), "clear"),
                      b.openSettings(t(l10n::key::deleteAccount), "delete")}}),
            submenu(t(l10n::key::security), "security", security),
            submenu(t(l10n::key::menuTasksEvents), "check_circle_outline",
                    {{submenu(t(l10n::key::defaultTaskView), QString(), {taskViews})},
                     {submenu(t(l10n::key::eventAlertSetting), QString(), {alerts})}}),
            submenu(t(l10n::key::localization), "language",
                    {{languageEntry(b, s), b.openSettings(t(l10n::key::dateFormat), "date"),
                      b.openSettings(t(l10n::key::timeZone), "zone"),
                      b.openSettings(t(l10n::key::currency), "currency")}}),
            submenu(t(l10n::key::data) + QStringLiteral(" & ") + t(l10n::key::privacy), "storage", data),
            submenu(
                t(l10n::key::about), "info_outline",
                {{updateEntry(b, s), b.openSettings(t(l10n::key::version), "version", QString(), false)}})};
        std::vector<AppMenuGroup> settingsGroups{first};
        const auto go = b.byId.find(QStringLiteral("go_5"));
        if (go != b.byId.end()) {
            // The row is copied because the closure runs long after the builder and its map are
            // gone. This entry opens the settings section without a request for a particular
            // setting.
            const AppAction row = go->second;
            settingsGroups.push_back(
                {command(t(l10n::key::menuAllSettings) + QStringLiteral("\u2026"), "settings", row.shortcut,
                         [ctx = b.context, row, targets = &b.targets, tasks = &b.tasks] {
                             runFromMenu(ctx, row, *targets, *tasks);
                         })});
        }
        menus.push_back({t(l10n::key::settings), settingsGroups});
    }
    return menus;
}

namespace {

// Adds the groups to the menu, with a separator between them, and calls itself for submenus. The
// icon colour is taken from the menu's palette now and baked into the icons, so a new palette
// needs a new fill.
void fillMenu(QMenu* menu, const std::vector<AppMenuGroup>& groups)
{
    const QColor iconColor = menu->palette().color(QPalette::WindowText);
    bool first = true;
    for (const AppMenuGroup& group : groups) {
        if (!first) {
            menu->addSeparator();
        }
        first = false;
        for (const auto& entry : group) {
            if (!entry) {
                continue;
            }
            if (entry->isSubmenu()) {
                QMenu* sub = menu->addMenu(literalMnemonic(entry->label));
                if (!entry->icon.isEmpty()) {
                    sub->setIcon(materialIcon(entry->icon, iconColor, 18));
                }
                fillMenu(sub, entry->groups);
                continue;
            }
            QAction* a = menu->addAction(literalMnemonic(entry->label));
            // Any set value, false included, makes the entry checkable, and a checkable entry gets
            // no icon even if it has one.
            if (entry->checked) {
                a->setCheckable(true);
                a->setChecked(*entry->checked);
            } else if (!entry->icon.isEmpty()) {
                a->setIcon(materialIcon(entry->icon, iconColor, 18));
            }
            if (entry->shortcut) {
                // Shown only; the keys themselves are answered by the shortcut handler.
                a->setShortcut(QKeySequence(shortcutLabel(*entry->shortcut)));
                a->setShortcutContext(Qt::WidgetShortcut);
            }
            // An entry without a command stays visible but disabled, and as it gets no connection
            // below, nothing enables it again before the next rebuild.
            a->setEnabled(static_cast<bool>(entry->onSelected));
            if (entry->onSelected) {
                // The function is copied into the connection, so the action does not depend on the
                // entry staying alive.
                QObject::connect(a, &QAction::triggered, menu, [fn = entry->onSelected] { fn(); });
                if (entry->runnable) {
                    // Asked each time the menu opens, since a page, a dialog or the lock may have
                    // changed since the build. The action is the context object, so the connection
                    // ends with it and never reaches a deleted action.
                    QObject::connect(menu, &QMenu::aboutToShow, a,
                                     [a, runnable = entry->runnable] { a->setEnabled(runnable()); });
                }
            }
        }
    }
}

} // namespace

// Picks the available rows of four groups, in the order listed here; within a group the order of
// the table is kept. Rows of the vault, appearance and navigate groups are left out, and a group
// with no available row gives no section and so no heading.
std::vector<ToolsMenuSection> toolsMenuSections(QWidget* context, const std::vector<AppAction>& actions)
{
    std::vector<ToolsMenuSection> sections;
    for (const AppActionGroup group : {AppActionGroup::backup, AppActionGroup::importExport,
                                       AppActionGroup::security, AppActionGroup::maintenance}) {
        std::vector<AppAction> rows;
        for (const AppAction& action : actions) {
            if (action.group == group && action.availableIn(context)) {
                rows.push_back(action);
            }
        }
        if (!rows.empty()) {
            sections.emplace_back(group, std::move(rows));
        }
    }
    return sections;
}

// Fills the menu with headed sections of the rows available at the time of the call. An
// unavailable row is left out here, not greyed as in the menu bar, so the menu has to be filled
// anew to follow a change. What a chosen row does is up to onSelected, which gets a copy of the
// row.
void fillToolsMenu(QMenu* menu, QWidget* context, const std::vector<AppAction>& actions,
                   std::function<void(const AppAction&)> onSelected)
{
    const AppTheme& theme = currentTheme();
    QColor headingColour = menu->palette().color(QPalette::WindowText);
    headingColour.setAlphaF(0.7);
    bool first = true;
    for (const auto& [group, rows] : toolsMenuSections(context, actions)) {
        if (!first) {
            menu->addSeparator();
        }
        first = false;
        auto* heading = new QLabel(groupLabel(group));
        heading->setObjectName(QStringLiteral("toolsMenuHeading"));
        // Plain text keeps QLabel from detecting and rendering markup in the label.
        heading->setTextFormat(Qt::PlainText);
        QFont font = theme.font(TextRole::labelSmall);
        font.setWeight(QFont::DemiBold);
        heading->setFont(font);
        heading->setContentsMargins(scaledPx(12), scaledPx(6), scaledPx(12), scaledPx(2));
        QPalette palette = heading->palette();
        // Without a colour group this sets the role for the active, inactive and disabled states
        // alike, so the heading keeps its colour although its action is disabled below.
        palette.setColor(QPalette::WindowText, headingColour);
        heading->setPalette(palette);
        auto* headingAction = new QWidgetAction(menu);
        // The action takes ownership of the label, and the menu owns the action, so both go with
        // the menu.
        headingAction->setDefaultWidget(heading);
        // Disabled so that the heading cannot be chosen like a command.
        headingAction->setEnabled(false);
        menu->addAction(headingAction);
        for (const AppAction& row : rows) {
            QAction* a = menu->addAction(
                materialIcon(row.icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }),
                literalMnemonic(row.label()));
            // Gives each action a findable name built from the row's id: "export" becomes
            // "tool_export".
            a->setObjectName(QStringLiteral("tool_") + row.id);
            if (row.shortcut) {
                a->setShortcut(QKeySequence(shortcutLabel(*row.shortcut)));
                // Qt answers a shortcut of this context only when the widget holding the action
                // has the focus, so the key is shown here without competing with the shortcut
                // handler.
                a->setShortcutContext(Qt::WidgetShortcut);
            }
            QObject::connect(a, &QAction::triggered, menu, [onSelected, row] { onSelected(row); });
        }
    }
}

// The bar is filled before the constructor returns, so actions, targets and settings must be
// usable by then. It rebuilds itself on a change of theme; after other changes someone has to call
// rebuild.
DesktopMenuBar::DesktopMenuBar(QWidget* context, std::function<std::vector<AppAction>()> actions,
                               const AppActionTargets& targets, std::function<AppMenuSettings()> settings,
                               QWidget* parent, std::function<QWidget*()> currentContext)
    : QMenuBar(parent), m_context(context), m_actions(std::move(actions)), m_targets(targets),
      m_settings(std::move(settings)), m_currentContext(std::move(currentContext))
{
    // Keeps the bar inside the window even on platforms that would move it to a system-wide menu
    // bar.
    setNativeMenuBar(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &DesktopMenuBar::rebuild);
    rebuild();
}

void DesktopMenuBar::rebuild()
{
    // clear() takes the menus' entries off the bar but leaves the menus themselves, with every
    // action and shortcut in them, to the bar: each rebuild would keep another set alive.
    // Later, not now: a rebuild may come from a command chosen in one of them.
    const QList<QMenu*> old = findChildren<QMenu*>(Qt::FindDirectChildrenOnly);
    clear();
    for (QMenu* menu : old) {
        menu->deleteLater();
    }
    // The current context is asked for at each rebuild and preferred; the one given at
    // construction serves when there is no callback or it returns null. The entries keep whichever
    // was chosen until the next rebuild.
    QWidget* context = m_context;
    if (m_currentContext) {
        if (QWidget* current = m_currentContext()) {
            context = current;
        }
    }
    m_specs = buildAppMenus(context, m_actions(), m_targets, m_settings ? m_settings() : AppMenuSettings{},
                            m_tasks);
    for (const AppMenuSpec& spec : m_specs) {
        QMenu* menu = addMenu(literalMnemonic(spec.label));
        fillMenu(menu, spec.groups);
    }
    // A new theme reaches the bar at once, not at its next resize.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

// Reports no minimum width, so the bar's entries never keep the window from being made narrower;
// the height stays that of QMenuBar.
QSize DesktopMenuBar::minimumSizeHint() const
{
    return QSize(0, QMenuBar::minimumSizeHint().height());
}

// The latest view to attach becomes the host without the previous one having to detach first, and
// listeners are told at once.
void AppMenuHost::attach(QWidget* view)
{
    m_host = view;
    Q_EMIT changed();
}

void AppMenuHost::detach(QWidget* view)
{
    // When view B attaches before view A detaches, the host is already B and A's late call must
    // not clear it.
    if (m_host != view) {
        return;
    }
    m_host = nullptr;
    // The host is cleared now but the signal waits for the event loop, so listeners do not rebuild
    // in the middle of the view's teardown. If another view attaches meanwhile, they find that
    // one. With this as context, the timer is dropped if the object is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (!m_disposed) {
            Q_EMIT changed();
        }
    });
}

// Silences a signal that detach has already queued: the flag is read when the timer fires, not
// when it is set up.
void AppMenuHost::dispose()
{
    m_disposed = true;
}

} // namespace quorvan
