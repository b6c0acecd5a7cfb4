/*
 * Starts the application in-process over a database in a test folder and checks what stands on
 * screen and in the service registry afterwards. The fixture's boot() builds a main window with an
 * AppBootstrap as its central widget; bootToFrame() goes on to the root view stack, and
 * bootSignedIn() to the main interface of an existing vault. From there the tests lock, unlock,
 * log out, restart or run menu actions through the registry's services and then look at the
 * widgets that result. The registry order test and the attachment test open a ServiceRegistry
 * directly, without a window. Language, theme, key derivation costs and the quit handler belong to
 * the whole process, so a test that changes one has to mind what the next one finds.
 */
#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/upgrade_required_notifier.h"
#include "shell/app_bootstrap.h"
#include "shell/catalogue_setup.h"
#include "shell/quorvan_root.h"
#include "shell/service_registry.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "vault_on_device.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/menus/app_actions.h"
#include "widgets/menus/app_menus.h"
#include "widgets/menus/command_palette.h"
#include "widgets/theme/theme_manager.h"
#include "widgets/window/brand_splash.h"
#include "widgets/window/upgrade_required_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <utility>
#include <vector>

namespace quorvan {
namespace {

using test::awaitTask;
using test::waitUntil;

RegistryEnvironment testEnvironment()
{
    // The secure store is held by shared pointer: copies of one environment work on the same
    // store, while a second call of this function starts with an empty one.
    RegistryEnvironment env;
    env.secureStore = std::make_shared<InMemorySecureStore>();
    // Nothing listens there: account requests fail at once.
    env.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
    // The update feed points at the same closed port, so an update check made during a test fails
    // locally instead of going out.
    env.updateFeedUrl = QUrl(QStringLiteral("http://127.0.0.1:9/updater/config-prod.json"));
    env.authEntryDelayMs = 0;
    return env;
}

// Owns the window of one test and the environment it runs in. gtest builds a new fixture object
// for each test, so neither the window nor the secure store carries over to the next.
class StartupTest : public ::testing::Test {
  protected:
    // Cheap key derivation for the whole suite, since many tests make a vault and then unlock it.
    // The setting is global, so TearDownTestSuite hands back an empty value for the suites that
    // follow in the same process.
    static void SetUpTestSuite() { setKdfCostsForTesting({1000, 64, 1}); }
    // The catalogue is global and some tests switch or clear it, while others compare English
    // texts; loading it here makes the order of the tests irrelevant.
    void SetUp() override { useCatalogue(QStringLiteral("en")); }
    static void TearDownTestSuite() { setKdfCostsForTesting({}); }

    // The order matters: running work is waited for while the bootstrap and its services still
    // exist, then the window goes with its children, and last the objects that were handed to
    // deleteLater().
    void TearDown() override
    {
        // Tests that don't call boot() leave the window null; the wait then gets a null bootstrap
        // and the delete below does nothing.
        test::waitForOutstandingWork(window ? qobject_cast<AppBootstrap*>(window->centralWidget()) : nullptr);
        delete window;
        // Deferred deletions run from an event loop, and none runs between two tests. Sending them
        // by hand keeps leftovers of this test from being destroyed in the middle of the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Returns once startup has ended, whether it succeeded or failed, so callers check hasFailed()
    // or root() themselves. Call it once per test: TearDown deletes the window held in `window`,
    // and a second call would replace that pointer. The returned bootstrap lives as long as the
    // window.
    AppBootstrap* boot(const QString& dbPath)
    {
        window = new QMainWindow;
        window->resize(1000, 700);
        AppBootstrap::Options options;
        // The same environment goes to createVaultAt() in bootSignedIn(), so the vault made
        // beforehand and the application started over it share one secure store.
        options.environment = environment;
        auto* bootstrap = new AppBootstrap(window, std::make_unique<db::AppDatabase>(dbPath), options);
        // The window takes ownership here, and TearDown finds the bootstrap again through
        // centralWidget().
        window->setCentralWidget(bootstrap);
        awaitTask(bootstrap->finished());
        return bootstrap;
    }

    // An empty path means a new database in a fresh folder, that is, a device without a vault. The
    // checks are EXPECT because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    RootViewStack* bootToFrame(const QString& path = {})
    {
        AppBootstrap* bootstrap = boot(
            path.isEmpty() ? test::freshDir(QStringLiteral("startup")) + QStringLiteral("/db.sqlite") : path);
        EXPECT_FALSE(bootstrap->hasFailed()) << bootstrap->error().value_or(QString()).toStdString();
        // The end of startup isn't taken as proof that the frame is built, so the stack is waited
        // for on its own.
        EXPECT_TRUE(waitUntil([&] { return bootstrap->root() && bootstrap->root()->rootStack(); }));
        return bootstrap->root()->rootStack();
    }

    // Starts over a vault made earlier on this device and signs in with "pw-1" until the main
    // interface shows.
    RootViewStack* bootSignedIn()
    {
        const QString path = test::freshDir(QStringLiteral("signed-in")) + QStringLiteral("/db.sqlite");
        test::createVaultAt(path, environment, QStringLiteral("pw-1"));
        RootViewStack* stack = bootToFrame(path);
        // The sign-in below goes to the service and not through the form, so this wait makes sure
        // that the root has settled on the login screen before the state changes under it.
        EXPECT_TRUE(waitUntil([&] {
            return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("loginScreen")) != nullptr;
        }));
        EXPECT_TRUE(awaitTask(ServiceRegistry::of(stack)->authService().login(QStringLiteral("pw-1"))));
        // login() returning true tells about the vault; the root swaps its view in answer to that,
        // which may take further turns of the event loop.
        EXPECT_TRUE(waitUntil([&] { return mainInterfaceShown(stack); }));
        return stack;
    }

    // homeScreen() is the holder in which the registration form, the login form or the main
    // interface stands; the child with the object name "homeScreen" is the main interface itself.
    // The search goes by name and doesn't ask whether the child is visible.
    static bool mainInterfaceShown(RootViewStack* stack)
    {
        return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("homeScreen")) != nullptr;
    }

    // Read by boot() and bootSignedIn(); a test that needs other settings has to change it before
    // calling them.
    RegistryEnvironment environment = testEnvironment();

    // Written to build/test-output for a look at the window, once it shows the theme in effect
    // and no label is cut.
    void saveShot(const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
        QDir().mkpath(dir);
        // Layout and theme changes may still be queued, and a picture taken before they ran would
        // show the old state. A failing ASSERT here leaves saveShot() only; the calling test goes
        // on.
        ASSERT_TRUE(test::runPendingEvents());
        const QImage shot = window->grab().toImage();
        test::expectDrawnInTheme(*window, shot);
        EXPECT_EQ(test::cutLabels(window), QStringList()) << name.toStdString();
        EXPECT_TRUE(shot.save(dir + QStringLiteral("/") + name + QStringLiteral(".png")));
    }

    // Turns null by itself when the window is destroyed, so TearDown can't delete it twice.
    QPointer<QMainWindow> window;
};

TEST_F(StartupTest, FreshDatabaseReachesTheRoot)
{
    RootViewStack* stack = bootToFrame();
    ASSERT_NE(stack, nullptr);
    // Nothing in the fixture calls show(), so a visible window is the work of the startup itself.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quorvan"));
    EXPECT_EQ(stack->lockCover(), nullptr);
    EXPECT_EQ(stack->upgradeCover(), nullptr);
    // The root screen asks for a new vault on a device without one.
    EXPECT_TRUE(waitUntil([&] {
        return stack->homeScreen()->findChild<QWidget*>(QStringLiteral("registrationScreen")) != nullptr;
    }));
    EXPECT_NE(window->menuBar(), nullptr);
}

// The view that stands for the main interface: it offers an action table with navigation.
class MainStandIn : public QWidget, public AppActionSource {
  public:
    // Keeps a reference to the registry's targets, not a copy, so the registry has to outlive this
    // view.
    explicit MainStandIn(const AppActionTargets& targets) : m_targets(targets) {}
    std::vector<AppAction> appActions() override
    {
        AppActionHost host;
        // The table's navigation entries call back into this object, so it must be detached from
        // the menu host before it is destroyed, as the test below does.
        host.onNavigate = [this](int section) { navigated << section; };
        return buildAppActions(host, m_targets);
    }
    QList<int> navigated;

  private:
    const AppActionTargets& m_targets;
};

// Who acts where: with nobody signed in there is no menu bar, and neither shortcuts nor the
// command palette act; the main interface brings the menus (Go entries included) with it.
TEST_F(StartupTest, MenusAndShortcutsBelongToTheMainInterface)
{
    RootViewStack* stack = bootToFrame();
    ASSERT_NE(stack, nullptr);
    ASSERT_TRUE(waitUntil([&] { return stack->homeScreen()->findChild<QLineEdit*>() != nullptr; }));
    QMenuBar* bar = window->menuBar();
    EXPECT_FALSE(bar->isVisible());
    QLineEdit* field = stack->homeScreen()->findChild<QLineEdit*>();
    field->setFocus();
    for (const int key : {int(Qt::Key_K), int(Qt::Key_L), int(Qt::Key_1)}) {
        QTest::keyClick(field, Qt::Key(key), Qt::ControlModifier);
    }
    // Gives a reaction that was merely queued by the key presses the chance to run; without this
    // the two checks for absence could pass too early.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->findChild<CommandPalette*>(), nullptr);
    EXPECT_FALSE(bar->isVisible());

    ServiceRegistry* registry = ServiceRegistry::of(stack);
    ASSERT_NE(registry, nullptr);
    MainStandIn main(registry->actionTargets());
    registry->appMenuHost().attach(&main);
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    ASSERT_EQ(bar->actions().size(), 6);
    QMenu* go = bar->actions()[2]->menu();
    ASSERT_NE(go, nullptr);
    int enabled = 0;
    for (QAction* a : go->actions()) {
        // Adds one for an entry that is enabled and no separator: the conditions give true or
        // false, which count as 1 or 0.
        enabled += !a->isSeparator() && a->isEnabled();
    }
    EXPECT_EQ(enabled, 6);
    // The entry at index 1 has to arrive in onNavigate as section 1, which shows that the Go menu
    // acts on the source attached above and not on some other view.
    go->actions()[1]->trigger();
    EXPECT_EQ(main.navigated, QList<int>{1});
    // `main` lives on the stack of this test, so the host has to let go of it before the end of
    // the scope.
    registry->appMenuHost().detach(&main);
    EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); }));
}

TEST_F(StartupTest, StoredLanguageAndThemeApplyToTheFrame)
{
    const QString path = test::freshDir(QStringLiteral("german")) + QStringLiteral("/db.sqlite");
    {
        // Writes the two settings through a database of its own, as an earlier run would have left
        // them. Saving is asynchronous, so both saves and the close are waited for before the
        // application opens the same file.
        db::AppDatabase database(path);
        database.appSettings().save(QStringLiteral("app_language"), QStringLiteral("de")).waitForFinished();
        database.appSettings().save(QStringLiteral("theme_mode"), QStringLiteral("dark")).waitForFinished();
        database.close().waitForFinished();
    }
    AppBootstrap* bootstrap = boot(path);
    ASSERT_TRUE(waitUntil([&] { return bootstrap->root() && bootstrap->root()->rootStack(); }));
    EXPECT_EQ(uiLanguage(), QStringLiteral("de"));
    EXPECT_EQ(AppLocalizations::current().text(l10n::key::cancel), QStringLiteral("Abbrechen"));
    EXPECT_TRUE(ThemeManager::instance().isDark());
    // Language and theme outlive this test's window because they belong to the process; they are
    // put back so that later tests don't start in German or in the dark theme.
    useCatalogue(QStringLiteral("en"));
    awaitTask(ServiceRegistry::of(bootstrap->root())->settingsViewModel().setThemeMode(ThemeMode::light));
}

TEST_F(StartupTest, CorruptDatabaseShowsTheFailureNotice)
{
    const QString path = test::freshDir(QStringLiteral("corrupt")) + QStringLiteral("/db.sqlite");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A SQLite file begins with a fixed header text, and 8192 times the letter x has none, so the
    // file can't be opened as a database.
    file.write(QByteArray(8192, 'x'));
    file.close();
    AppBootstrap* bootstrap = boot(path);
    // Ready means here that startup has come to an end, not that it worked: it is true together
    // with hasFailed(), and there is no root. That is why this test uses boot() and not
    // bootToFrame().
    EXPECT_TRUE(bootstrap->isReady());
    EXPECT_TRUE(bootstrap->hasFailed());
    EXPECT_EQ(bootstrap->root(), nullptr);
    EXPECT_TRUE(bootstrap->splash()->showsFailure());
    EXPECT_EQ(bootstrap->splash()->texts(),
              (QStringList{AppLocalizations::current().text(l10n::key::startupFailedTitle),
                           AppLocalizations::current().text(l10n::key::startupFailedMessage)}));
}

TEST_F(StartupTest, SplashFallsBackToEnglishWithoutCatalogue)
{
    // Puts the process in the state before a catalogue is loaded, in which the splash still has to
    // have words for a failure.
    AppLocalizations::clearCurrentForTesting();
    BootSplash splash(nullptr);
    splash.setFailed();
    EXPECT_EQ(splash.texts(), (QStringList{QStringLiteral("Something went wrong"),
                                           QStringLiteral("The app could not start. Please try again.")}));
    BrandSplash brand;
    // The expected colour follows the platform's preference, just as the splash does, so the test
    // holds on light and on dark desktops.
    EXPECT_EQ(brand.backgroundColor(),
              platformPrefersDark() ? QColor::fromRgba(0xFF111214) : QColor::fromRgba(0xFFF6F6F9));
    AppLocalizations::setCurrent(AppLocalizations::english());
}

TEST_F(StartupTest, RegistryCreatesAtStartInOrderWithInputsFirst)
{
    db::AppDatabase database(test::freshDir(QStringLiteral("registry")) + QStringLiteral("/db.sqlite"));
    {
        // The inner scope destroys the registry, and with it the services that use the database,
        // before the database is closed.
        ServiceRegistry registry(database, testEnvironment());
        registry.start();
        // The install steps, top to bottom; each entry's inputs come before it.
        const std::vector<QStringList> steps{
            {"CryptoService", "RsaKeyService", "SettingsStore", "DeviceInfoService"},
            {"SessionStateService", "AuthService", "BiometricService"},
            {"TokenStorage", "SessionEndedNotifier", "UpgradeRequiredNotifier", "EmailVerificationPrompt",
             "ApiClient", "AuthApiService", "SrpClientService", "SessionManager", "SessionKeepAlive",
             "SecondFactorPrompt", "SignInFlow", "PdfService"},
            {"SearchIndexService", "ChangeLogService", "LinkService", "ItemsRepository", "RemindersService",
             "DatabaseAnalyticsService"},
            {"SearchIndexUpgrade", "ItemBindingUpgrade"},
            {"SecureFileStorage", "FileCache", "VaultFilesRepository"},
            {"BackupService", "AutoBackupManager", "BackupLocationSource"},
            {"ExportService", "ImportService"},
            {"SharingServices"},
            {"LocalSyncManager", "ManagerSyncSource", "ItemChangePush"},
            {"SharingViewModel", "SharingStoreSources", "DeviceLabels"},
            {"DevicePrivacyPlatform", "ClipboardGuard", "ScreenCaptureGuard", "BridgeManager",
             "AppUpdateService"},
            {"SettingsViewModel", "AppMenuHost", "FilePickerService", "SettingsRequestHolder",
             "LocalDataWipe"}};
        QStringList atStart;
        for (const QStringList& step : steps) {
            atStart += step;
        }
        // The whole list is compared, so a service that is missing, added or moved at start fails
        // the test; a new one must be entered in its step above. Joined to one string, a mismatch
        // prints both orders in full.
        EXPECT_EQ(registry.creationOrder().join(' ').toStdString(), atStart.join(' ').toStdString());
        // What waits for its first use has every input made by then: reading it makes it alone.
        const std::vector<std::pair<QString, std::function<void()>>> onFirstUse{
            {"AutoLockService", [&] { registry.autoLockService(); }},
            {"AccountSyncService", [&] { registry.accountSyncService(); }},
            {"LocalSyncUi", [&] { registry.localSyncUi(); }},
            {"HomeViewModel", [&] { registry.homeViewModel(); }},
            {"NotesViewModel", [&] { registry.notesViewModel(); }},
            {"TasksViewModel", [&] { registry.tasksViewModel(); }},
            {"OtpViewModel", [&] { registry.otpViewModel(); }},
            {"RemindersViewModel", [&] { registry.remindersViewModel(); }}};
        // The list is worked through in order, so a service may rely on those read before it. With
        // the 52 entries made at start, the first read must leave exactly AutoLockService from
        // position 52 on; a second name there would be an input that start() had not made.
        for (const auto& [name, read] : onFirstUse) {
            EXPECT_FALSE(registry.isCreated(name)) << name.toStdString();
            const qsizetype before = registry.creationOrder().size();
            read();
            EXPECT_EQ(registry.creationOrder().mid(before), QStringList{name}) << name.toStdString();
        }
        // Reading twice gives the same object.
        EXPECT_EQ(&registry.authService(), &registry.authService());
    }
    database.close().waitForFinished();
}

TEST_F(StartupTest, DeletingAnItemTakesItsAttachmentsAlong)
{
    db::AppDatabase database(test::freshDir(QStringLiteral("attachments")) + QStringLiteral("/db.sqlite"));
    {
        ServiceRegistry registry(database, testEnvironment());
        registry.start();
        AuthService& auth = registry.authService();
        auth.setEntryDelayMs(0);
        // Registering also opens the vault, which is what makes the data key below available.
        ASSERT_TRUE(test::awaitTask(auth.registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
        const SecretKeyPtr key = auth.dataKey();
        const QString itemId = test::awaitTask(registry.itemsRepository().createItem(
            key, QStringLiteral("Passport"), QByteArrayLiteral("[]"), QStringLiteral("passport")));

        const QString source = test::freshDir(QStringLiteral("src")) + QStringLiteral("/scan.txt");
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("scan");
        // Closing flushes the text to disk before addFile() reads the file by its path.
        file.close();
        test::awaitTask(registry.vaultFilesRepository().addFile(itemId, QStringLiteral("text/plain"),
                                                                QStringLiteral("scan.txt"), source, key));
        // Without this check the empty list after the deletion would prove nothing, as it would
        // also be empty had the file not been added.
        ASSERT_EQ(test::awaitTask(registry.vaultFilesRepository().getFilesForItem(itemId, key)).size(), 1);

        test::awaitTask(registry.itemsRepository().deleteItem(itemId));
        EXPECT_TRUE(test::awaitTask(registry.vaultFilesRepository().getFilesForItem(itemId, key)).isEmpty());
    }
    database.close().waitForFinished();
}

TEST_F(StartupTest, UpgradeCoverLiesAboveTheLockCoverAndContentTakesNoFocus)
{
    RootViewStack* stack = bootSignedIn();
    ServiceRegistry& registry = *ServiceRegistry::of(stack);
    AuthService& auth = registry.authService();
    ASSERT_TRUE(mainInterfaceShown(stack));

    auth.lock();
    // No wait stands between lock() and this check: the cover has to be there when lock() returns,
    // so that the content isn't seen for another moment.
    ASSERT_NE(stack->lockCover(), nullptr);
    EXPECT_TRUE(stack->isContentBlocked());
    EXPECT_FALSE(stack->content()->isEnabled());

    registry.upgradeRequiredNotifier().report(QStringLiteral("2.0.0"));
    ASSERT_NE(stack->upgradeCover(), nullptr);
    // Among sibling widgets a later child is drawn above an earlier one, so the positions in
    // children() tell the stacking: content, then lock cover, then upgrade cover.
    const QObjectList layers = stack->children();
    EXPECT_GT(layers.indexOf(stack->upgradeCover()), layers.indexOf(stack->lockCover()));
    EXPECT_GT(layers.indexOf(stack->lockCover()), layers.indexOf(stack->content()));
    EXPECT_EQ(stack->upgradeCover()->geometry(), stack->rect());
    // Holds as well when no widget has the focus, since isAncestorOf() answers false for null.
    EXPECT_FALSE(stack->content()->isAncestorOf(QApplication::focusWidget()));
    auto* upgrade = static_cast<UpgradeRequiredScreen*>(stack->upgradeCover());
    EXPECT_TRUE(upgrade->minVersionText().contains(QStringLiteral("2.0.0")));
    saveShot(QStringLiteral("shell_upgrade_required"));

    // Unlocking removes the lock cover; the upgrade cover stays and still blocks.
    ASSERT_TRUE(awaitTask(auth.unlockWithPassword(QStringLiteral("pw-1"))));
    EXPECT_EQ(stack->lockCover(), nullptr);
    EXPECT_NE(stack->upgradeCover(), nullptr);
    EXPECT_TRUE(stack->isContentBlocked());
}

TEST_F(StartupTest, LockAndLogoutActionsReachTheVault)
{
    RootViewStack* stack = bootSignedIn();
    AuthService& auth = ServiceRegistry::of(stack)->authService();
    const AppActionTargets& targets = ServiceRegistry::of(stack)->actionTargets();
    ASSERT_TRUE(mainInterfaceShown(stack));
    EXPECT_FALSE(targets.vaultIsLocked());
    // Goes through the action the menus call rather than through AuthService, which shows that the
    // root has connected its targets to the vault.
    awaitTask(targets.lock());
    EXPECT_TRUE(targets.vaultIsLocked());
    // Opened again so that the logout starts from an unlocked vault.
    ASSERT_TRUE(awaitTask(auth.unlockWithPassword(QStringLiteral("pw-1"))));
    awaitTask(targets.logOut(stack->homeScreen()));
    EXPECT_FALSE(auth.isAuthenticated());
    // The root screen now asks for the password again.
    EXPECT_TRUE(waitUntil([&] {
        return !mainInterfaceShown(stack) &&
               stack->homeScreen()->findChild<QWidget*>(QStringLiteral("loginScreen")) != nullptr;
    }));
}

TEST_F(StartupTest, LogoutActionEndsEvenWhenTheRootTakesItsActionsBackMeanwhile)
{
    RootViewStack* stack = bootToFrame();
    AuthService& auth = ServiceRegistry::of(stack)->authService();
    ASSERT_TRUE(awaitTask(auth.registerVault(QStringLiteral("ann@example.org"), QStringLiteral("pw-1"))));
    AppActionTargets& targets = ServiceRegistry::of(stack)->actionTargets();
    // The task runs at the call up to its first suspension, and the next line then destroys the
    // callable it came from. Captures of a lambda coroutine live in the lambda and not in the
    // coroutine's frame, so the logout must not depend on them once it has been suspended.
    QCoro::Task<void> logout = targets.logOut(stack->homeScreen());
    targets.logOut = {}; // as a root going away does, while the account service answers
    awaitTask(std::move(logout));
    EXPECT_FALSE(auth.isAuthenticated());
}

TEST_F(StartupTest, LockCoverComesAndGoesWithTheVault)
{
    RootViewStack* stack = bootToFrame();
    AuthService& auth = ServiceRegistry::of(stack)->authService();
    ASSERT_TRUE(awaitTask(auth.registerVault(QStringLiteral("ann@example.org"), QStringLiteral("pw-1"))));
    auth.lock();
    ASSERT_NE(stack->lockCover(), nullptr);
    EXPECT_TRUE(stack->lockCover()->findChild<QWidget*>(QStringLiteral("lockScreen")));
    saveShot(QStringLiteral("shell_locked"));
    ASSERT_TRUE(awaitTask(auth.unlockWithPassword(QStringLiteral("pw-1"))));
    EXPECT_TRUE(waitUntil([&] { return stack->lockCover() == nullptr; }));
    EXPECT_FALSE(stack->isContentBlocked());
}

// The separate windows of the application: the pointer in the backups window keeps the vault
// open; when the lock comes anyway, that window goes out of reach with the menus, and comes
// back with the vault.
TEST_F(StartupTest, OtherWindowsCountAsActivityAndHideWhileLocked)
{
    RootViewStack* stack = bootSignedIn();
    ServiceRegistry* registry = ServiceRegistry::of(stack);
    AuthService& auth = registry->authService();
    AutoLockService& autoLock = registry->autoLockService();
    qint64 now = 0;
    // The clock reads `now` by reference, so the test moves time forward by assigning to it
    // instead of waiting.
    autoLock.setClock([&now] { return now; });
    autoLock.updateTimeout(1);
    autoLock.recordActivity();

    window->show();
    awaitTask(registry->actionTargets().showBackups(stack->homeScreen()));
    QWidget* backups = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The action returns no window, so the backups window is found by its content among the
        // visible top-level windows, leaving out the main one.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != window && w->isVisible() && w->findChild<QWidget*>(QStringLiteral("backupsScreen"))) {
                backups = w;
            }
        }
        return backups != nullptr;
    }));

    now = 50'000;
    QWidget* inside = backups->findChild<QWidget*>(QStringLiteral("backupsScreen"));
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), inside->mapToGlobal(QPointF(10, 10)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // sendEvent() delivers at once and passes the application's event filters, so the activity is
    // recorded at 50 000, before the clock moves on.
    QApplication::sendEvent(inside, &move);
    now = 90'000;
    // Triggers the check at 90 000. That is 90 000 after recordActivity() but 40 000 after the
    // pointer moved; the vault staying open shows that the move in the other window counted.
    autoLock.handleAppLifecycleState(Qt::ApplicationActive);
    EXPECT_FALSE(auth.isLocked());

    now = 200'000;
    // Now 150 000 have passed since the pointer moved, and nothing else was recorded, so the lock
    // comes.
    autoLock.handleAppLifecycleState(Qt::ApplicationActive);
    ASSERT_TRUE(auth.isLocked());
    ASSERT_TRUE(waitUntil([&] { return stack->lockCover() != nullptr; }));
    EXPECT_FALSE(backups->isVisible());
    EXPECT_FALSE(window->menuBar()->isEnabled());

    ASSERT_TRUE(awaitTask(auth.unlockWithPassword(QStringLiteral("pw-1"))));
    EXPECT_TRUE(waitUntil([&] { return backups->isVisible() && window->menuBar()->isEnabled(); }));
    backups->close();
}

// The purge and the search rebuild of the tools, as the menus start them: each asks first and
// tells the outcome as information; a purge confirmed after its view went away still runs.
TEST_F(StartupTest, PurgeAndSearchRebuildToolsAskThenReport)
{
    RootViewStack* stack = bootSignedIn();
    ServiceRegistry* registry = ServiceRegistry::of(stack);
    AuthService& auth = registry->authService();
    ItemsRepository& items = registry->itemsRepository();
    QStringList told;
    SnackBarHost* snacks = stack->navigator()->snackBars();
    // Shortens the times of the notices, which are shown one after another; at full length the
    // waits below would take far longer.
    snacks->setTimeScale(0.01);
    QObject::connect(snacks, &SnackBarHost::shown, snacks, [&told](QWidget* bar) {
        auto* message = bar->findChild<QLabel*>(QStringLiteral("snackMessage"));
        // Keeps a notice as its kind and its text, for example "info: Purged 1 item", so one
        // comparison covers both.
        told << bar->property("snackKind").toString() + QStringLiteral(": ") +
                    (message ? message->text() : QString());
    });
    // The recovery kit reminder waits for the user and holds the other notices back: put away.
    ASSERT_TRUE(waitUntil([&] { return snacks->current() != nullptr; }));
    snacks->closeCurrent();
    // Drops the reminder's line, so that what follows comes from the tools.
    told.clear();
    // The confirm button of the question on screen (closed ones may still wait for deletion).
    const auto shownConfirm = [&] {
        QAbstractButton* button = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            for (QAbstractButton* b :
                 stack->findChildren<QAbstractButton*>(QStringLiteral("confirmButton"))) {
                // A hidden button keeps the earlier choice, so the wait ends when a visible one is
                // found. If none shows up, the result is null, which confirm() passes over after
                // the failure has been reported.
                button = b->isVisible() ? b : button;
            }
            return button != nullptr;
        }));
        return button;
    };
    const auto confirm = [&] {
        if (QAbstractButton* button = shownConfirm()) {
            button->click();
        }
    };
    // Creates an item and deletes it, which leaves one deleted item for a purge to find. The first
    // purge therefore reports 1 item.
    const auto deletedItem = [&](const QString& name) {
        const QString id = awaitTask(
            items.createItem(auth.dataKey(), name, QByteArrayLiteral("[]"), QStringLiteral("password")));
        awaitTask(items.deleteItem(id));
        return id;
    };

    const QString first = deletedItem(QStringLiteral("Old forum"));
    const AppActionTargets& targets = registry->actionTargets();
    // The task is started, then the question answered, then the task awaited. Awaiting it first
    // would block on a question that nobody confirms.
    auto purge = targets.purgeDeletedData(stack->homeScreen());
    confirm();
    awaitTask(std::move(purge));
    EXPECT_FALSE(awaitTask(items.getItem(first, auth.dataKey())));
    EXPECT_TRUE(waitUntil([&] { return told.contains(QStringLiteral("info: Purged 1 item")); }));

    // The view that asked goes away while the question is open; the answer still counts.
    const QString second = deletedItem(QStringLiteral("Old shop"));
    auto* page = new QWidget(stack->homeScreen());
    auto orphaned = targets.purgeDeletedData(page);
    // The question has to be on screen before the page is deleted, otherwise the test would cover
    // a purge whose view went away before it asked.
    QAbstractButton* button = shownConfirm();
    ASSERT_TRUE(button);
    delete page;
    // From here on the list must stay free of purge lines; the loop at the end relies on this
    // starting point.
    told.clear();
    button->click();
    awaitTask(std::move(orphaned));
    EXPECT_FALSE(awaitTask(items.getItem(second, auth.dataKey())));

    auto rebuild = targets.reindexSearch(stack->homeScreen());
    confirm();
    awaitTask(std::move(rebuild));
    EXPECT_TRUE(
        waitUntil([&] { return told.contains(QStringLiteral("info: Search index rebuilt successfully")); }));
    EXPECT_TRUE(told.contains(QStringLiteral("info: Re-indexing search...")));
    // The purge whose page was deleted did its work but has no view left to report to, so no line
    // about it may have come since the list was cleared.
    for (const QString& line : std::as_const(told)) {
        EXPECT_FALSE(line.contains(QStringLiteral("Purged"))) << line.toStdString();
    }
}

TEST_F(StartupTest, RestartRebuildsTheRootOverANewDatabase)
{
    RootViewStack* stack = bootToFrame();
    // The stack's parent is the root widget, and that one's parent is the RestartWidget; a widget
    // put between them would make this cast fail.
    auto* restart = qobject_cast<RestartWidget*>(stack->parentWidget()->parentWidget());
    ASSERT_NE(restart, nullptr);
    // Tells when the old root is really gone. The old database is kept as a plain pointer because
    // its address is compared and nothing is read through it.
    QPointer<QWidget> oldRoot = restart->root();
    db::AppDatabase* oldDb = &restart->database();
    // `stack` belongs to the old root, so it must not be used after the restart; the new one is
    // reached through restart->root().
    awaitTask(RestartWidget::restartApp(stack));
    // The old root goes by deferred deletion, which a nested event loop does not run by itself.
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return oldRoot.isNull();
    }));
    EXPECT_NE(&restart->database(), oldDb);
    auto* root = qobject_cast<Quorvan*>(restart->root());
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(waitUntil([&] { return root->rootStack() != nullptr; }));
    // The rebuilt views follow the new database's feed.
    EXPECT_EQ(&root->registry().itemsRepository().changes(), &restart->database().changes());
    // Outside any restartable root nothing happens.
    QWidget orphan;
    awaitTask(RestartWidget::restartApp(&orphan));
}

TEST_F(StartupTest, ResetAfterWipeTellsTheUserThenQuits)
{
    RootViewStack* stack = bootToFrame();
    int quits = 0;
    // Takes the place of the real quit, which would end the test process, and counts the calls. It
    // refers to a local variable, so it is taken out again at the end of the test.
    setDesktopQuit([&] { ++quits; });
    auto flow = resetAppAfterWipe(stack->homeScreen());
    ASSERT_TRUE(waitUntil([&] { return stack->navigator()->openRouteCount() == 1; }));
    // The notice can't be dismissed by a click beside it, which leaves its button as the way on;
    // until then nothing may quit.
    EXPECT_FALSE(stack->navigator()->topRoute()->barrierDismissible());
    EXPECT_EQ(quits, 0);
    QPushButton* close = nullptr;
    // The button is picked by its text in the current catalogue.
    for (auto* button : stack->navigator()->topRoute()->findChildren<QPushButton*>()) {
        if (button->text() == AppLocalizations::current().text(l10n::key::closeApp)) {
            close = button;
        }
    }
    ASSERT_NE(close, nullptr);
    close->click();
    awaitTask(std::move(flow));
    EXPECT_EQ(quits, 1);
    setDesktopQuit({});
}

TEST_F(StartupTest, ScreenshotsInLightAndDarkTheme)
{
    RootViewStack* stack = bootToFrame();
    SettingsViewModel& settings = ServiceRegistry::of(stack)->settingsViewModel();
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        EXPECT_EQ(ThemeManager::instance().isDark(), mode == ThemeMode::dark);
        saveShot(QStringLiteral("shell_root_") + toString(mode));
    }
}

TEST_F(StartupTest, MainInterfaceScreenshotsNarrowAndWideInLightAndDark)
{
    RootViewStack* stack = bootSignedIn();
    ASSERT_TRUE(mainInterfaceShown(stack));
    SettingsViewModel& settings = ServiceRegistry::of(stack)->settingsViewModel();
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        // Two widths in two themes give four pictures, the narrow ones showing how the interface
        // fits into 480 pixels.
        for (const int width : {480, 1000}) {
            window->resize(width, 700);
            saveShot(QStringLiteral("shell_main_%1_%2").arg(toString(mode)).arg(width));
        }
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

// Pictures to look at: the main window with the settings open in each colour preset and theme,
// and the tools menu, at 1280 x 860.
TEST_F(StartupTest, PresetAndToolsMenuScreenshots)
{
    RootViewStack* stack = bootSignedIn();
    ASSERT_TRUE(mainInterfaceShown(stack));
    window->show();
    window->resize(1280, 860);
    ServiceRegistry* registry = ServiceRegistry::of(stack);
    SettingsViewModel& settings = registry->settingsViewModel();
    registry->homeViewModel().setNavigationIndex(5);
    // saveShot() creates the test-output folder alone, and QImage::save() makes no folders, so the
    // subfolder for the names below has to exist first.
    QDir().mkpath(QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/presets"));
    const QList<QRgb> presets{0xFFE33241, 0xFF1E88E5, 0xFF3949AB, 0xFF5E35B1,
                              0xFF00897B, 0xFF43A047, 0xFFFB8C00, 0xFF546E7A};
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        for (const QRgb colour : presets) {
            awaitTask(settings.setPrimaryColor(QColor::fromRgb(colour)));
            // The mask cuts off the alpha byte for the file name: 0xFFE33241 becomes e33241. Eight
            // colours in two themes make sixteen pictures.
            saveShot(QStringLiteral("presets/settings_%1_%2")
                         .arg(toString(mode))
                         .arg(colour & 0xFFFFFF, 6, 16, QLatin1Char('0')));
        }
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
    registry->homeViewModel().setNavigationIndex(0);
    auto* tools = stack->findChild<QAbstractButton*>(QStringLiteral("railTools"));
    ASSERT_NE(tools, nullptr);
    // The rail button may exist before it can be seen, as the section has just been changed back.
    ASSERT_TRUE(waitUntil([&] { return tools->isVisible(); }));
    tools->click();
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The menu is a popup window of its own and not looked up below the stack; Qt names the
        // one that is open.
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
    }));
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    ASSERT_TRUE(test::runPendingEvents());
    QImage shot = window->grab().toImage();
    test::expectDrawnInTheme(*window, shot);
    // Both rectangles are in screen coordinates; the menu has to lie wholly inside the window, or
    // the picture would cut it off.
    EXPECT_TRUE(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).contains(menu->geometry()));
    QPainter painter(&shot);
    // Grabbing the window leaves out the popup, so the menu is grabbed separately and painted
    // where it stands, with its screen position turned into one within the window.
    painter.drawPixmap(window->mapFromGlobal(menu->pos()), menu->grab());
    // The painter has to let go of the image before it is saved.
    painter.end();
    EXPECT_TRUE(shot.save(dir + QStringLiteral("/shell_tools_menu.png")));
    menu->close();
}

} // namespace
} // namespace quorvan
