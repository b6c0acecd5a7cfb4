#include "core/services/keychain_secure_store.h"
#include "core/utils/data_folder.h"
#include "core/worker/background_threads.h"
#include "data/db/app_database.h"
#include "ui/app_fonts/app_fonts.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/app_actions.h"
#include "ui/common/brand_splash.h"
#include "ui/screens/home_screen.h"
#include "ui/shell/app_bootstrap.h"
#include "ui/shell/backup_hooks.h"
#include "ui/shell/catalogue_setup.h"
#include "ui/shell/editor_launcher.h"
#include "ui/shell/item_screens.h"
#include "ui/shell/notes_hooks.h"
#include "ui/shell/service_registry.h"
#include "ui/shell/session_account_source.h"
#include "ui/shell/settings_section.h"
#include "ui/shell/shell_screens.h"
#include "ui/shell/sign_in_factories.h"
#include "ui/shell/tasks_section.h"
#include "ui/viewmodels/settings_view_model.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QPointer>

#include <cstdlib>
#include <memory>

namespace {

// Diagnostics never reach a console or a file unless asked for with QUORVAN_LOG=1.
void discardMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The main interface over the root's registry.
QWidget* makeMainInterface(quorvan::ServiceRegistry& registry, QWidget* parent)
{
    using namespace quorvan;
    HomeScreenServices services;
    services.home = &registry.homeViewModel();
    services.items = &registry.itemsRepository();
    services.auth = &registry.authService();
    services.settings = &registry.settingsRepository();
    services.menuHost = &registry.appMenuHost();
    auto* session = new SessionAccountSource(registry.sessionManager());
    services.session = session;
    HomeScreenHooks hooks;
    hooks.embedMenuBar = false; // the root already puts up the menu bar
    installSettingsSection(registry, hooks);
    addNotesAndReminders(registry, hooks);
    installBackupHooks(registry, hooks);
    hooks.pane.importData = [] {
        if (const auto& importData = appActionTargets().importData) {
            static_cast<void>(importData(QApplication::activeWindow()));
        }
    };
    auto launcher = std::make_shared<QPointer<EditorLauncher>>();
    EditorLauncher::install(hooks, launcher);
    // After the editor: a task list's "edit list" opens it.
    installTasksSection(registry, hooks);
    auto shown = std::make_shared<QPointer<QWidget>>();
    // Last, once the other subsystems' hooks are in: it reads the editor's.
    installItemScreens(hooks, registry, [shown] { return shown->data(); });
    auto* home = new HomeScreen(services, hooks, parent);
    session->setParent(home);
    *launcher = new EditorLauncher(editItemServicesFrom(registry), &registry.homeViewModel(), home);
    *shown = home;
    return home;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariable("QUORVAN_LOG") != QLatin1String("1")) {
        qInstallMessageHandler(discardMessage);
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvan"));
    QCoreApplication::setApplicationName(QStringLiteral("Quorvan"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVAN_VERSION));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption accountHost(
        QStringLiteral("account-service"),
        QStringLiteral("Account service address for this run (overrides the setting account_service_host)."),
        QStringLiteral("host[:port]"));
    parser.addOption(accountHost);
    parser.process(app);

    using namespace quorvan;
    notePlatformBrightness();
    registerBundledFonts();
    useCatalogue(SettingsViewModel::systemLanguageCode());
    ThemeManager::instance().setAppearance(Appearance{});
    installSignInScreens();

    shellScreens().mainInterfaceFactory = makeMainInterface;

    moveDoubledDataFolder(appDataFolder());

    auto window = std::make_unique<QMainWindow>();
    window->setWindowTitle(QStringLiteral("Quorvan"));
    window->setWindowIcon(QIcon(QStringLiteral(":/images/logo.png")));
    window->resize(1100, 720);

    AppBootstrap::Options options;
    options.environment.secureStore = std::make_shared<KeychainSecureStore>();
    if (parser.isSet(accountHost)) {
        options.accountServiceHost = parser.value(accountHost);
    }
    window->setCentralWidget(new AppBootstrap(window.get(), std::make_unique<db::AppDatabase>(), options));
    const int status = app.exec();
    // Everything the window owns (databases and their threads, services) ends before the
    // process-wide workers, and all of it before OpenSSL's exit-time cleanup.
    window.reset();
    stopBackgroundThreads();
    return status;
}
