#pragma once

#include "foundation/runtime/task_scope.h"
#include "shell/service_registry.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class QStackedLayout;

namespace quorvan {

namespace db {
class AppDatabase;
}
class DesktopMenuBar;
class InterfaceSettings;
class Navigator;
struct BackupsServices;

// The application's layers over one registry, bottom to top: the content (the home screen on
// its own navigator; out of keyboard focus while locked or an upgrade is required), the lock
// cover while the vault is locked, the upgrade-required cover once the account service
// demands it, and the privacy cover. Every pointer press, move and release in the window
// counts as activity for auto-lock.
class RootViewStack : public QWidget {
    Q_OBJECT
  public:
    explicit RootViewStack(ServiceRegistry& registry, QWidget* parent = nullptr);
    ~RootViewStack() override;

    QWidget* content() const { return m_content; }
    QWidget* homeScreen() const { return m_home; }
    Navigator* navigator() const { return m_navigator; }
    QWidget* lockCover() const { return m_lock; }
    QWidget* upgradeCover() const { return m_upgrade; }
    QWidget* privacyCover() const { return m_privacy; }
    bool isContentBlocked() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();
    void layoutLayers();
    // Hides the application's other windows while the vault is locked; afterwards shows them
    // again, or closes them when nobody is signed in any more. True when one was open.
    bool hideOtherWindows();
    void restoreOtherWindows(bool show);

    ServiceRegistry& m_registry;
    QWidget* m_content;
    Navigator* m_navigator;
    QWidget* m_home = nullptr;
    QPointer<QWidget> m_lock;
    QPointer<QWidget> m_upgrade;
    QPointer<QWidget> m_privacy;
    QPointer<QWidget> m_focusBeforeBlock;
    QList<QPointer<QWidget>> m_hiddenWindows;
};

// The application root: builds the service registry over the database, shows the brand
// splash until the settings have loaded, then the root view stack, and installs the
// application actions it can serve (lock, log out, theme, view mode, palette) into its
// registry's action targets, which the menus, palette and shortcuts of its window read.
class Quorvan : public QWidget {
    Q_OBJECT
  public:
    Quorvan(db::AppDatabase& database, RegistryEnvironment environment, QWidget* parent = nullptr);
    ~Quorvan() override;

    ServiceRegistry& registry() { return *m_registry; }
    RootViewStack* rootStack() const { return m_stack; }
    bool showsSplash() const { return m_stack == nullptr; }

  Q_SIGNALS:
    // The frame replaced the splash.
    void frameShown();

  private:
    void showFrame();
    void installActions();
    void removeActions();
    // Rebuilds the menus when Sync or Back Up Now became available or unavailable.
    void followActionAvailability();

    std::unique_ptr<ServiceRegistry> m_registry;
    std::unique_ptr<InterfaceSettings> m_interface;
    QStackedLayout* m_layout;
    QWidget* m_splash = nullptr;
    RootViewStack* m_stack = nullptr;
    QPointer<DesktopMenuBar> m_menuBar;
    bool m_actionsInstalled = false;
    // Whether Sync and Back Up Now were available at the last look.
    std::pair<bool, bool> m_offeredActions{false, false};
};

// Can throw the whole application root away and build it again over a new database object
// (after a backup has been restored).
class RestartWidget : public QWidget {
    Q_OBJECT
  public:
    using Builder = std::function<QWidget*(db::AppDatabase& database, QWidget* parent)>;

    RestartWidget(Builder builder, std::unique_ptr<db::AppDatabase> database, QWidget* parent = nullptr);
    ~RestartWidget() override;

    db::AppDatabase& database() { return *m_db; }
    QWidget* root() const { return m_root; }

    // Restarts the nearest restartable root above `view`; nothing when there is none.
    static QCoro::Task<> restartApp(QWidget* view);
    QCoro::Task<> restart();

  Q_SIGNALS:
    void databaseReplaced(db::AppDatabase* database);
    void restarted();

  private:
    void build();

    Builder m_builder;
    std::unique_ptr<db::AppDatabase> m_db;
    QPointer<QWidget> m_root;
    TaskScope m_tasks{QStringLiteral("RestartWidget")};
};

// Destroys the application window without saving its bounds; the bootstrap installs its
// window service's quit here.
void setDesktopQuit(std::function<void()> quit);
void quitDesktop();

// After a full local wipe: tells the user the application closes, then destroys the window.
QCoro::Task<> resetAppAfterWipe(QWidget* context);

// What the backups screen works with, from the root's registry: local sync among them, stopped
// before a restore replaces the vault.
BackupsServices backupsScreenServicesFrom(ServiceRegistry& registry);

} // namespace quorvan
