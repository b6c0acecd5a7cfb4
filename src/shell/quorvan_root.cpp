#include "shell/quorvan_root.h"

#include "shell/interface_settings.h"

#include "database/db/app_database.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/app_update_service.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/screen_capture_guard.h"
#include "services/app/session_manager.h"
#include "services/app/upgrade_required_notifier.h"
#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_service.h"
#include "services/local_sync/local_sync_manager.h"
#include "shell/shell_actions.h"
#include "shell/shell_screens.h"
#include "shell/sign_in_factories.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/account/account_actions.h"
#include "widgets/account/check_recovery_key_dialog.h"
#include "widgets/account/security_sign_out_notice.h"
#include "widgets/account/unlock_two_fa_prompt.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/menus/app_actions.h"
#include "widgets/menus/app_menus.h"
#include "widgets/menus/appearance_controls.h"
#include "widgets/settings/settings_screen.h"
#include "widgets/theme/motion.h"
#include "widgets/window/brand_splash.h"
#include "widgets/window/update_check.h"
#include "widgets/window/upgrade_required_screen.h"
#include <QCoro/QCoroFuture>

#include <QApplication>
#include <QDialog>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMouseEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

Q_LOGGING_CATEGORY(lcShell, "quorvan.shell")

namespace quorvan {

namespace {

std::function<void()>& desktopQuit()
{
    static std::function<void()> quit;
    return quit;
}

// A coroutine of its own, not a capturing lambda: the action target that starts it may be
// replaced or cleared (the root goes) while the account service answers.
QCoro::Task<void> logOutFrom(QWidget* context, QPointer<AuthService> auth, QPointer<SessionManager> session)
{
    // Dialogs and pushed pages close first, so the root screen shows the sign-in.
    if (Navigator* nav = context ? Navigator::of(context) : nullptr) {
        for (int open = nav->openRouteCount(); open > 0 && nav->topRoute(); --open) {
            nav->topRoute()->dismiss();
        }
        nav->popToFirst();
    }
    if (session) {
        co_await session->logoutRemote();
    }
    if (auth) {
        co_await auth->logout();
    }
}

} // namespace

void setDesktopQuit(std::function<void()> quit)
{
    desktopQuit() = std::move(quit);
}

void quitDesktop()
{
    if (desktopQuit()) {
        desktopQuit()();
    } else {
        QApplication::quit();
    }
}

// ---------------------------------------------------------------- RootViewStack

RootViewStack::RootViewStack(ServiceRegistry& registry, QWidget* parent)
    : QWidget(parent), m_registry(registry), m_content(new QWidget(this))
{
    setObjectName(QStringLiteral("rootViewStack"));
    m_content->setObjectName(QStringLiteral("rootContent"));
    m_navigator = new Navigator(m_content);
    m_home = makeRootHomeScreen(registry);
    m_navigator->push(m_home);
    // The account session's prompts open above whatever the content shows.
    const auto promptHost = [home = QPointer<QWidget>(m_home)]() -> QWidget* { return home; };
    new UnlockTwoFaPrompt(registry.sessionManager(), registry.authService(), promptHost, this);
    new SecuritySignOutNotice(registry.sessionManager(), promptHost, this);
    new RemotePasswordChangeWatcher(signInServicesFrom(registry), promptHost, this);

    connect(&registry.authService(), &AuthService::changed, this, &RootViewStack::refresh);
    connect(&registry.upgradeRequiredNotifier(), &UpgradeRequiredNotifier::changed, this,
            &RootViewStack::refresh);
    connect(&registry.screenCaptureGuard(), &ScreenCaptureGuard::changed, this, &RootViewStack::refresh);
    connect(&registry.autoLockService(), &AutoLockService::changed, this, &RootViewStack::refresh);
    qApp->installEventFilter(this);
    refresh();
}

RootViewStack::~RootViewStack()
{
    qApp->removeEventFilter(this);
}

bool RootViewStack::isContentBlocked() const
{
    return !m_content->isEnabled();
}

void RootViewStack::refresh()
{
    const bool locked = m_registry.authService().isLocked();
    UpgradeRequiredNotifier& upgrade = m_registry.upgradeRequiredNotifier();
    const bool blocked = locked || upgrade.required();

    if (blocked && m_content->isEnabled()) {
        // Where the keys were (the window keeps it while another window is active): they go
        // back there when the content opens again. Disabling the content takes them away.
        QWidget* focused = window() ? window()->focusWidget() : nullptr;
        m_focusBeforeBlock = m_content->isAncestorOf(focused) ? focused : nullptr;
    }
    // Disabling keeps keyboard focus (and shortcuts of focused views) out of the content.
    m_content->setEnabled(!blocked);
    if (blocked && m_content->isAncestorOf(QApplication::focusWidget())) {
        QApplication::focusWidget()->clearFocus();
    }

    if (locked && !m_lock) {
        const bool wasActive = QApplication::activeWindow() != nullptr;
        if (hideOtherWindows() && wasActive) {
            // Closing a menu or dialog that had the keys can leave the activation with no window
            // or with the closed one once the window system has heard of it, and the lock
            // screen's field would wait for a click: the keys come back to this window. When
            // another application has them, they stay there.
            QTimer::singleShot(0, this, [this] {
                if (const QWidget* active = QApplication::activeWindow();
                    (!active || !active->isVisible()) && window()->isVisible()) {
                    window()->activateWindow();
                }
            });
        }
        auto* layer = new QWidget(this);
        layer->setObjectName(QStringLiteral("lockLayer"));
        layer->setAutoFillBackground(true);
        // An overlay of its own, so the lock screen's dialogs and tooltips stay above it.
        auto* nav = new Navigator(layer);
        nav->push(makeLockScreen(m_registry));
        m_lock = layer;
        layer->show();
    } else if (!locked && m_lock) {
        // Given back before the cover goes: a cover hidden with the keys hands them to the next
        // control of the chain (the navigation rail), not to what the user was using.
        if (QWidget* back = m_focusBeforeBlock; !blocked && back && back->isVisible() && back->isEnabled()) {
            back->setFocus(Qt::OtherFocusReason);
        }
        m_lock->hide();
        m_lock->deleteLater();
        m_lock = nullptr;
        // Unlocked, the windows come back; signed out from the lock screen, they close with the
        // vault.
        restoreOtherWindows(m_registry.authService().isAuthenticated());
    }

    if (upgrade.required()) {
        if (!m_upgrade) {
            m_upgrade = new UpgradeRequiredScreen(upgrade.minVersion(), &m_registry.appUpdateService(), this);
            m_upgrade->show();
        } else {
            static_cast<UpgradeRequiredScreen*>(m_upgrade.data())->setMinVersion(upgrade.minVersion());
        }
    }

    const bool privacy = m_registry.screenCaptureGuard().showsCover();
    if (privacy && !m_privacy) {
        m_privacy =
            new PrivacyScreen(AppLocalizations::current().text(l10n::key::screenCaptureCoverMessage), this);
        m_privacy->show();
        motion::fadeIn(m_privacy, 200);
    } else if (!privacy && m_privacy) {
        m_privacy->deleteLater();
        m_privacy = nullptr;
    }
    layoutLayers();
}

void RootViewStack::restoreOtherWindows(bool show)
{
    for (const QPointer<QWidget>& w : std::as_const(m_hiddenWindows)) {
        if (w && show) {
            w->show();
        } else if (w) {
            w->close();
        }
    }
    m_hiddenWindows.clear();
}

bool RootViewStack::hideOtherWindows()
{
    bool any = false;
    // Nothing of the vault may stay usable above the lock screen: menus and waiting dialogs
    // (a file dialog) end as if cancelled, other windows (the backups window) hide until the
    // vault opens again, so nothing typed into them is lost.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == window() || !w->isVisible()) {
            continue;
        }
        any = true;
        const Qt::WindowType type = w->windowType();
        auto* dialog = qobject_cast<QDialog*>(w);
        if (type == Qt::Popup || type == Qt::ToolTip) {
            w->close();
        } else if (dialog && dialog->isModal()) {
            dialog->reject();
        } else {
            m_hiddenWindows << QPointer<QWidget>(w);
            w->hide();
        }
    }
    return any;
}

void RootViewStack::layoutLayers()
{
    const QRect area = rect();
    m_content->setGeometry(area);
    for (QWidget* layer : {m_lock.data(), m_upgrade.data(), m_privacy.data()}) {
        if (layer) {
            layer->setGeometry(area);
            layer->raise();
        }
    }
}

void RootViewStack::resizeEvent(QResizeEvent*)
{
    layoutLayers();
}

bool RootViewStack::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
        // Activity in any window of the application counts (the backups window, a dialog).
        if (qobject_cast<QWidget*>(watched) || qobject_cast<QWindow*>(watched)) {
            // Looked up at each event: the stack does not keep auto-lock alive.
            if (ServiceRegistry* registry = ServiceRegistry::of(this);
                registry && registry->isCreated(QStringLiteral("AutoLockService"))) {
                registry->autoLockService().recordActivity();
            }
        }
        break;
    default:
        break;
    }
    return false;
}

BackupsServices backupsScreenServicesFrom(ServiceRegistry& registry)
{
    return BackupsServices{registry.localSyncManager(), registry.fileDialogs(), registry.backupService(),
                           registry.autoBackupManager(), registry.settingsStore()};
}

static BackupsScreenHooks backupsScreenHooksFor(QWidget* context)
{
    BackupsScreenHooks hooks;
    QPointer<QWidget> origin(context);
    hooks.restartApp = [origin] {
        if (origin) {
            static_cast<void>(RestartWidget::restartApp(origin));
        }
    };
    return hooks;
}

// ---------------------------------------------------------------- Quorvan

Quorvan::Quorvan(db::AppDatabase& database, RegistryEnvironment environment, QWidget* parent)
    : QWidget(parent), m_registry(std::make_unique<ServiceRegistry>(database, std::move(environment))),
      m_layout(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("quorvanRoot"));
    m_registry->attachTo(this);
    m_registry->start();
    SettingsViewModel& settings = m_registry->settingsViewModel();
    m_interface = std::make_unique<InterfaceSettings>(settings);
    m_splash = new BrandSplash;
    m_layout->addWidget(m_splash);
    // Reads can complete at once, while this root is still being placed in its window: the
    // frame is built from the event loop, once it has its window.
    const auto showWhenLoaded = [this] {
        if (!m_stack && m_registry->settingsViewModel().isLoaded()) {
            QTimer::singleShot(0, this, [this] {
                if (!m_stack) {
                    showFrame();
                }
            });
        }
    };
    connect(&settings, &SettingsViewModel::changed, this, showWhenLoaded);
    showWhenLoaded();
}

Quorvan::~Quorvan()
{
    removeActions();
    if (m_menuBar) {
        delete m_menuBar;
    }
    // Views go before the services they read: the windows this root opened over its services
    // (the backups window a restore was started from) first, then the frame.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow()) {
            delete child;
        }
    }
    delete m_stack;
    m_stack = nullptr;
}

void Quorvan::showFrame()
{
    if (window()) {
        window()->setWindowTitle(QStringLiteral("Quorvan"));
    }
    m_stack = new RootViewStack(*m_registry);
    m_layout->addWidget(m_stack);
    m_layout->setCurrentWidget(m_stack);
    if (m_splash) {
        m_layout->removeWidget(m_splash);
        m_splash->deleteLater();
        m_splash = nullptr;
    }
    installActions();
    Q_EMIT frameShown();
}

// The import and export entries of the menus, the palette and the empty vault's tiles.
static void installImportExportActions(ServiceRegistry& registry)
{
    QPointer<ServiceRegistry> reg(&registry);
    AppActionTargets& targets = registry.actionTargets();
    targets.exportVault = [reg](QWidget* context) { return runExportFlow(reg, context); };
    targets.importData = [reg](QWidget* context) { return runImportFlow(reg, context); };
}

void Quorvan::installActions()
{
    AuthService* auth = &m_registry->authService();
    QPointer<AuthService> a(auth);
    QPointer<SessionManager> session(&m_registry->sessionManager());
    QPointer<SettingsViewModel> settings(&m_registry->settingsViewModel());
    QPointer<ServiceRegistry> registry(m_registry.get());
    AppActionTargets& targets = m_registry->actionTargets();
    targets.isLocked = [a] { return a && a->isLocked(); };
    targets.lock = [a]() -> QCoro::Task<void> {
        if (a) {
            a->lock();
        }
        co_return;
    };
    targets.logOut = [a, session](QWidget* context) { return logOutFrom(context, a, session); };
    targets.setThemeMode = [registry, settings](ThemeMode mode) {
        if (registry && settings) {
            registry->hookTasks().start(settings->setThemeMode(mode), "setting the theme mode");
        }
    };
    targets.toggleViewMode = [registry, settings] {
        if (registry && settings) {
            registry->hookTasks().start(settings->toggleViewMode(), "switching the view mode");
        }
    };
    targets.setGridView = [registry, settings](bool grid) {
        if (registry && settings) {
            registry->hookTasks().start(settings->setGridView(grid), "switching the grid view");
        }
    };
    const auto appearance = [settings, registry] { return menuSettingsOf(settings.data(), registry.data()); };
    // The colour picker as installed when the panel opens.
    targets.showAppearanceSheet = [appearance, &targets](QWidget* context) {
        return showAppearancePanel(context, nullptr, appearance, targets.pickAppColour);
    };
    targets.showAppearancePanel = [appearance, &targets](QWidget* anchor) {
        return showAppearancePanel(anchor, anchor, appearance, targets.pickAppColour);
    };
    // The backup actions and the menus' availability of them follow the automatic backup manager.
    connect(&m_registry->autoBackupManager(), &AutoBackupManager::changed, this,
            &Quorvan::followActionAvailability);
    QPointer<sync::LocalSyncManager> localSync(&m_registry->localSyncManager());
    targets.isLocalSyncEnabled = [localSync] { return localSync && localSync->isEnabled(); };
    connect(localSync, &sync::LocalSyncManager::changed, this, &Quorvan::followActionAvailability);
    targets.hasBackupDestination = [registry] {
        return registry && registry->autoBackupManager().config().hasLocation() &&
               !registry->autoBackupManager().isRunning();
    };
    targets.showBackups = [registry, root = QPointer<Quorvan>(this)](QWidget* context) -> QCoro::Task<void> {
        if (!registry || !root) {
            co_return;
        }
        // Opened while a backup runs, the page reads its list again once that backup ends.
        std::optional<QCoro::Task<>> runningBackup;
        if (AutoBackupManager& manager = registry->autoBackupManager(); manager.isRunning()) {
            runningBackup = [](AutoBackupManager& m) -> QCoro::Task<> { co_await m.currentRun(); }(manager);
        }
        co_await showBackupsWindow(root, context, backupsScreenServicesFrom(*registry),
                                   backupsScreenHooksFor(context), std::move(runningBackup));
    };
    targets.backUpNow = [registry](QWidget* context) -> QCoro::Task<void> {
        if (!registry) {
            co_return;
        }
        AutoBackupManager* manager = &registry->autoBackupManager();
        co_await FolderBackupDialog::show(context, *manager, [manager] { return manager->backUpNow(); });
    };
    installImportExportActions(*m_registry);
    targets.checkRecoveryKey = [registry](QWidget* context) -> QCoro::Task<void> {
        if (registry) {
            co_await CheckRecoveryKeyDialog::show(context, signInServicesFrom(*registry));
        }
    };
    m_actionsInstalled = true;

    // The menus belong to the main interface: they read the table of the view that hosts
    // them, and the sign-in screens (no host) show no menu bar at all. Shortcuts and the
    // command palette live inside the main interface for the same reason.
    QPointer<AppMenuHost> menuHost(&m_registry->appMenuHost());
    auto actions = [menuHost]() -> std::vector<AppAction> {
        auto* source = menuHost ? dynamic_cast<AppActionSource*>(menuHost->host()) : nullptr;
        return source ? source->appActions() : std::vector<AppAction>{};
    };
    if (auto* mainWindow = qobject_cast<QMainWindow*>(window())) {
        m_menuBar = new DesktopMenuBar(
            m_stack->homeScreen(), actions, targets,
            [settings, lock = QPointer<AutoLockService>(&m_registry->autoLockService()),
             registry = QPointer<ServiceRegistry>(m_registry.get())] {
                AppMenuSettings s = menuSettingsOf(settings.data(), registry.data(), lock.data());
                s.accountActionKeys = AccountActions::keys();
                s.runAccountAction = [registry](QWidget* context, const QString& key) {
                    if (registry) {
                        registry->sessionManager().startFollowUp(
                            AccountActions::run(context, signInServicesFrom(*registry), key),
                            "account action");
                    }
                };
                s.openSettingsRequest = [registry](const QString& key, const QString& label, bool run) {
                    if (registry) {
                        registry->settingsRequests().publish(SettingsRequest{key, label, run});
                    }
                };
                s.checkForUpdates = [registry](QWidget* context) {
                    if (registry) {
                        registry->hookTasks().start(
                            checkForUpdates(context, registry->appUpdateService(), true), "update check");
                    }
                };
                return s;
            },
            nullptr, [menuHost] { return menuHost ? menuHost->host() : nullptr; });
        mainWindow->setMenuBar(m_menuBar);
        connect(settings, &SettingsViewModel::changed, m_menuBar, &DesktopMenuBar::rebuild);
        connect(auth, &AuthService::changed, m_menuBar, &DesktopMenuBar::rebuild);
        // The lock screen offers none of the menus' commands.
        const auto followLock = [bar = m_menuBar, a] {
            if (bar) {
                bar->setEnabled(!(a && a->isLocked()));
            }
        };
        connect(auth, &AuthService::changed, m_menuBar, followLock);
        followLock();
        const auto follow = [bar = m_menuBar, menuHost] {
            if (bar) {
                bar->setVisible(menuHost && menuHost->host());
                bar->rebuild();
            }
        };
        connect(menuHost, &AppMenuHost::changed, m_menuBar, follow);
        follow();
        followActionAvailability();
    }
}

void Quorvan::followActionAvailability()
{
    // Both services notify for much more than this (every step of a sync run), and a rebuild
    // closes an open menu: the bar is rebuilt only when what it offers changed. Once the root
    // took its actions back (it is going), nothing is read of its services.
    if (!m_actionsInstalled) {
        return;
    }
    const AppActionTargets& targets = m_registry->actionTargets();
    const auto offered = std::make_pair(targets.isLocalSyncEnabled && targets.isLocalSyncEnabled(),
                                        targets.hasBackupDestination && targets.hasBackupDestination());
    if (offered == m_offeredActions) {
        return;
    }
    m_offeredActions = offered;
    if (m_menuBar) {
        m_menuBar->rebuild();
    }
}

void Quorvan::removeActions()
{
    if (!m_actionsInstalled) {
        return;
    }
    // This root's own targets only; another root's window keeps its actions.
    AppActionTargets& targets = m_registry->actionTargets();
    targets.isLocked = {};
    targets.lock = {};
    targets.logOut = {};
    targets.setThemeMode = {};
    targets.toggleViewMode = {};
    targets.setGridView = {};
    targets.showAppearanceSheet = {};
    targets.showAppearancePanel = {};
    targets.isLocalSyncEnabled = {};
    targets.hasBackupDestination = {};
    targets.showBackups = {};
    targets.backUpNow = {};
    targets.importData = {};
    targets.exportVault = {};
    targets.checkRecoveryKey = {};
    m_actionsInstalled = false;
}

// ---------------------------------------------------------------- RestartWidget

RestartWidget::RestartWidget(Builder builder, std::unique_ptr<db::AppDatabase> database, QWidget* parent)
    : QWidget(parent), m_builder(std::move(builder)), m_db(std::move(database))
{
    setObjectName(QStringLiteral("restartWidget"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    build();
}

RestartWidget::~RestartWidget()
{
    // The root's services read the database: they go first; the database closes with m_db.
    delete m_root;
}

void RestartWidget::build()
{
    m_root = m_builder(*m_db, this);
    layout()->addWidget(m_root);
}

QCoro::Task<> RestartWidget::restartApp(QWidget* view)
{
    for (QWidget* w = view; w; w = w->parentWidget()) {
        if (auto* restart = qobject_cast<RestartWidget*>(w)) {
            co_await restart->restart();
            co_return;
        }
    }
}

QCoro::Task<> RestartWidget::restart()
{
    const auto alive = m_tasks.guard();
    const QString path = m_db->filePath();
    try {
        co_await m_db->close();
    } catch (const std::exception& e) {
        qCWarning(lcShell).noquote() << "RestartWidget: db close failed (continuing): " << e.what();
    }
    if (!alive) {
        co_return;
    }
    // The old registry still points at the old database: both go together, the views first.
    std::shared_ptr<db::AppDatabase> old(m_db.release());
    if (m_root) {
        QWidget* root = m_root;
        layout()->removeWidget(root);
        root->hide();
        connect(root, &QObject::destroyed, [old] {});
        root->deleteLater();
    }
    m_db = std::make_unique<db::AppDatabase>(path);
    Q_EMIT databaseReplaced(m_db.get());
    build();
    Q_EMIT restarted();
}

// ---------------------------------------------------------------- resetAppAfterWipe

QCoro::Task<> resetAppAfterWipe(QWidget* context)
{
    QPointer<QWidget> view(context);
    if (view) {
        try {
            auto* text = new ThemedLabel(AppLocalizations::current().format(
                l10n::key::appWillCloseMessage, AppLocalizations::current().text(l10n::key::appTitle)));
            text->setWordWrap(true);
            auto* close = dialogButton(AppLocalizations::current().text(l10n::key::closeApp), true);
            close->setObjectName(QStringLiteral("closeAppButton"));
            co_await AppDialog::show(view, AppLocalizations::current().text(l10n::key::appWillCloseTitle),
                                     text, {close}, false);
        } catch (const std::exception& e) {
            qCWarning(lcShell).noquote()
                << "QuorvanRoot: resetAppAfterWipe: reopen dialog skipped: " << e.what();
        }
    }
    quitDesktop();
}

} // namespace quorvan
