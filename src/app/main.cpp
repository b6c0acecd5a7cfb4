#include "app/termination_signals.h"
#include "database/db/app_database.h"
#include "foundation/runtime/data_folder.h"
#include "foundation/worker/background_threads.h"
#include "services/app/keychain_secure_store.h"
#include "shell/app_bootstrap.h"
#include "shell/catalogue_setup.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/theme/theme_manager.h"
#include "widgets/window/brand_splash.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QPointer>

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
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVAN_VERSION)); // read back by appVersionText()

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption accountHost(
        QStringLiteral("account-service"),
        QStringLiteral("Account service address for this run (overrides the setting account_service_host)."),
        QStringLiteral("host[:port]"));
    parser.addOption(accountHost);
    const QCommandLineOption updateFeed(
        QStringLiteral("update-feed"),
        QStringLiteral("Update feed address for this run (overrides the setting update_feed_url)."),
        QStringLiteral("url"));
    parser.addOption(updateFeed);
    parser.process(app);

    using namespace quorvan;
    notePlatformBrightness();
    registerBundledFonts();
    useCatalogue(SettingsViewModel::systemLanguageCode());
    ThemeManager::instance().setAppearance(Appearance{});

    moveDoubledDataFolder(appDataFolder());

    // The window service destroys the window when the user closes it (after saving its bounds),
    // so the window is held by a guard, not owned here.
    QPointer<QMainWindow> window = new QMainWindow;
    window->setWindowTitle(QStringLiteral("Quorvan"));
    window->setWindowIcon(QIcon(QStringLiteral(":/images/logo.png")));
    window->resize(1100, 720);

    // Ended from outside (the session closing, Ctrl+C), the application closes as from its close
    // button; from here on, so that a signal during start-up (the vault opening on its own thread)
    // is not the default end.
    TerminationSignals endedFromOutside([window] {
        if (window) {
            window->close();
        } else {
            QCoreApplication::quit();
        }
    });

    AppBootstrap::Options options;
    options.environment.secureStore =
        std::make_shared<KeychainSecureStore>(secureStoreNamespace(appDataFolder()));
    if (parser.isSet(accountHost)) {
        options.accountServiceHost = parser.value(accountHost);
    }
    if (parser.isSet(updateFeed)) {
        options.environment.updateFeedUrl = QUrl(parser.value(updateFeed), QUrl::StrictMode);
    }
    window->setCentralWidget(new AppBootstrap(window, std::make_unique<db::AppDatabase>(), options));
    const int status = app.exec();
    // Everything the window owns (databases and their threads, services, each registry's crypto
    // worker) ends before the process-wide pools, and all of it before OpenSSL's exit-time
    // cleanup: the window when the loop ended with it still there, then whatever deletion the
    // last turn of the loop left queued.
    delete window.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stopBackgroundThreads();
    return status;
}
