#pragma once

#include "widgets/menus/app_actions.h"

#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QRgb>
#include <QStringList>

#include <memory>

namespace quorvan {

struct AppMenuEntry;
using AppMenuGroup = std::vector<std::shared_ptr<AppMenuEntry>>;

// One entry of a menu: a command (with an optional check state) or a submenu.
struct AppMenuEntry {
    QString label;
    QString icon;
    // Command: shown disabled when onSelected is empty.
    std::optional<KeyCombo> shortcut;
    std::function<void()> onSelected;
    // Asked each time the menu opens: false shows the command disabled (a page or dialog over the
    // main interface, where it would do nothing). None: as onSelected says.
    std::function<bool()> runnable;
    std::optional<bool> checked;
    // Submenu: its groups (a non-empty list makes this a submenu).
    std::vector<AppMenuGroup> groups;

    bool isSubmenu() const { return !groups.empty(); }
};

struct AppMenuSpec {
    QString label;
    std::vector<AppMenuGroup> groups;
};

// The settings the View and Settings menus show and change. The settings view model fills
// it; an empty setter leaves its choices disabled.
struct AppMenuSettings {
    ThemeMode themeMode = ThemeMode::system;
    std::function<void(ThemeMode)> setThemeMode;
    QRgb primaryColor = kDefaultPrimaryColor;
    std::vector<std::pair<QString, QRgb>> colourPresets;
    std::function<void(QRgb)> setPrimaryColor;
    bool gridView = true;
    std::function<void(bool)> setGridView;
    int gridFieldCount = 2;
    std::function<void(int)> setGridFieldCount;
    QString borderStyle = QStringLiteral("flat");
    std::function<void(const QString&)> setBorderStyle;
    std::optional<QString> fontFamily;
    std::function<void(std::optional<QString>)> setFontFamily;
    double appScale = 1.0;
    std::function<void(double)> setAppScale;
    int autoLockMinutes = 5;
    std::function<void(int)> setAutoLockMinutes;
    int defaultTaskView = 0;
    std::function<void(int)> setDefaultTaskView;
    int eventAlertDays = 7;
    std::function<void(int)> setEventAlertDays;
    // The stored interface language: "system" or a language code of the catalogue.
    QString appLanguage = QStringLiteral("system");
    std::function<void(const QString&)> setAppLanguage;
    // Looks for a new version at once, from the view the menus act on.
    std::function<void(QWidget*)> checkForUpdates;
    bool persistSettings = true;
    std::function<void(bool)> setPersistSettings;
    // The label of the alert entry for a number of days.
    std::function<QString(int days)> eventAlertLabel;
    // Opens the settings screen on one setting (key, filter text, run its action).
    std::function<void(const QString& key, const QString& filter, bool run)> openSettingsRequest;
    // Runs the account or security action of a settings entry directly (keys it takes are
    // listed); the entry then needs no settings screen.
    QStringList accountActionKeys;
    std::function<void(QWidget* context, const QString& key)> runAccountAction;
};

// The six menus File, View, Go, Backup, Tools and Settings, as plain data. The actions chosen in
// them run under `tasks`, the scope of the menus' owner; while the window's `targets` say the
// vault is locked, only Lock does anything.
std::vector<AppMenuSpec> buildAppMenus(QWidget* context, const std::vector<AppAction>& actions,
                                       const AppActionTargets& targets, const AppMenuSettings& settings,
                                       TaskScope& tasks);

// The tool actions under their group headings: backup, import and export, security and
// maintenance, each with its rows available in `context`, in table order; empty groups left out.
using ToolsMenuSection = std::pair<AppActionGroup, std::vector<AppAction>>;
std::vector<ToolsMenuSection> toolsMenuSections(QWidget* context, const std::vector<AppAction>& actions);

// Fills `menu` with those sections: a heading per group, then each action with its glyph, label
// and shortcut (shown only; the shortcut handler answers the keys). Choosing one calls `onSelected`.
void fillToolsMenu(QMenu* menu, QWidget* context, const std::vector<AppAction>& actions,
                   std::function<void(const AppAction&)> onSelected);

// The menu bar of the main interface, rebuilt with fresh availability and check marks.
class DesktopMenuBar : public QMenuBar {
    Q_OBJECT
  public:
    // `currentContext`, when given, names the view the entries act on at each build (the view
    // that hosts the menus); `context` serves while it names none. `targets` are the window's,
    // which outlive the bar.
    DesktopMenuBar(QWidget* context, std::function<std::vector<AppAction>()> actions,
                   const AppActionTargets& targets, std::function<AppMenuSettings()> settings,
                   QWidget* parent = nullptr, std::function<QWidget*()> currentContext = {});
    void rebuild();
    const std::vector<AppMenuSpec>& specs() const { return m_specs; }
    // Menus that do not fit go behind the bar's overflow button; the bar never widens the window.
    QSize minimumSizeHint() const override;

  private:
    QPointer<QWidget> m_context;
    std::function<std::vector<AppAction>()> m_actions;
    const AppActionTargets& m_targets;
    std::function<AppMenuSettings()> m_settings;
    std::function<QWidget*()> m_currentContext;
    std::vector<AppMenuSpec> m_specs;
    TaskScope m_tasks{QStringLiteral("DesktopMenuBar")};
};

// Records which view currently hosts the application menus.
class AppMenuHost : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    void attach(QWidget* view);
    // Clears the host when `view` is it; listeners hear it in a later turn of the loop.
    void detach(QWidget* view);
    void dispose();
    QWidget* host() const { return m_host; }

  Q_SIGNALS:
    void changed();

  private:
    QPointer<QWidget> m_host;
    bool m_disposed = false;
};

} // namespace quorvan
