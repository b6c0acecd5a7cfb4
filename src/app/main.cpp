#include "core/services/keychain_secure_store.h"
#include "core/utils/data_folder.h"
#include "core/worker/background_threads.h"
#include "data/db/app_database.h"
#include "ui/app_fonts/app_fonts.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/brand_splash.h"
#include "ui/shell/app_bootstrap.h"
#include "ui/shell/catalogue_setup.h"
#include "ui/viewmodels/settings_view_model.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMainWindow>

#include <cstdlib>
#include <memory>

namespace {

// Diagnostics never reach a console or a file unless asked for with QUORVAN_LOG=1.
void discardMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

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

    moveDoubledDataFolder(appDataFolder());

    auto window = std::make_unique<QMainWindow>();
    window->setWindowTitle(QStringLiteral("Quorvan"));
    window->setWindowIcon(QIcon(QStringLiteral(":/images/logo.png")));
    window->resize(1100, 720);

    AppBootstrap::Options options;
    options.environment.secureStore =
        std::make_shared<KeychainSecureStore>(secureStoreNamespace(appDataFolder()));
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
