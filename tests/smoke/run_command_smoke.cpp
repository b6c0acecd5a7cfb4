// The start command's smoke test: started by scripts/local_services.sh exactly as scripts/run.sh
// starts the application (private keyring, local account service, "--account-service <origin>"),
// it builds the window as the application does, registers a new account through the screens and
// reaches the vault.
#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "services/app/keychain_secure_store.h"
#include "shell/app_bootstrap.h"
#include "shell/catalogue_setup.h"
#include "shell/quorvan_root.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/account/email_verification_screen.h"
#include "widgets/account/registration_screen.h"
#include "widgets/account/root_home_screen.h"
#include "widgets/account/setup/recovery_kit_step.h"
#include "widgets/account/setup/setup_steps.h"
#include "widgets/account/setup/setup_wizard_screen.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/primary_button.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

namespace quorvan::test {
namespace {

// Typed into the form and also compared with the address in the mail log, so both uses have to
// share this constant. The log pattern reads the address as one run of non-blank characters.
const QString kEmail = QStringLiteral("newcomer@example.org");
const QString kPassword = QStringLiteral("a long first password");

// An address handed over on the command line ("account-service", "update-feed"), as the
// application reads it.
std::optional<QString> commandLineAddress(const QString& name)
{
    QCommandLineParser parser;
    // Both options are declared on every call, although one is read, so that the parser knows each
    // takes a value and doesn't count that value as a positional argument.
    parser.addOptions(
        {QCommandLineOption(QStringLiteral("account-service"), QString(), QStringLiteral("host")),
         QCommandLineOption(QStringLiteral("update-feed"), QString(), QStringLiteral("url"))});
    // parse() leaves the process running on a bad command line, where process() would exit. Its
    // result is not used: an absent option shows up through isSet() and becomes nullopt.
    parser.parse(QCoreApplication::arguments());
    return parser.isSet(name) ? std::optional<QString>(parser.value(name)) : std::nullopt;
}

// The verification link the local service wrote to its mail log.
std::optional<QUrl> mailedLink(const QString& origin)
{
    // An unset variable gives an empty file name, which fails to open just as a log not yet
    // created does. Both return nullopt, which the polling caller takes as "not yet".
    QFile log(qEnvironmentVariable("QUORVAN_ACCOUNT_SERVICE_LOG"));
    if (!log.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(log.readAll());
    static const QRegularExpression link(
        QStringLiteral("mail to (\\S+): verify-email code \\S+, link (\\S+)"));
    std::optional<QUrl> found;
    for (auto it = link.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        if (match.captured(1) == kEmail) {
            // There is no early exit, so the last matching mail in the log wins. The origin is
            // joined on as plain text, so the logged link has to be a path beginning with a slash.
            found = QUrl(origin + match.captured(2));
        }
    }
    return found;
}

// Sends real key events, so the field reacts as it does to a user; setText() would not emit
// textEdited. A fatal assertion here returns from this helper only, and the test body carries on.
void type(QWidget* root, const char* name, const QString& text)
{
    auto* edit = root->findChild<QLineEdit*>(QString::fromLatin1(name));
    ASSERT_TRUE(edit) << name;
    QTest::keyClicks(edit, text);
}

class RunCommandSmoke : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { setKdfCostsForTesting({1000, 64, 1}); }
    static void TearDownTestSuite() { setKdfCostsForTesting({}); }
};

TEST_F(RunCommandSmoke, NewUserRegistersAndReachesTheVault)
{
    const auto origin = commandLineAddress(QStringLiteral("account-service"));
    ASSERT_TRUE(origin) << "start this through scripts/local_services.sh";
    const auto feed = commandLineAddress(QStringLiteral("update-feed"));
    ASSERT_TRUE(feed) << "the update check must not leave this machine";

    // Fonts, catalogue and appearance are application-wide, so they are set before the first
    // widget is built.
    registerBundledFonts();
    useCatalogue(QStringLiteral("en"));
    ThemeManager::instance().setAppearance(Appearance{});
    QMainWindow window;
    window.resize(1100, 720);
    AppBootstrap::Options options;
    options.environment.secureStore = std::make_shared<KeychainSecureStore>();
    options.accountServiceHost = *origin;
    options.environment.updateFeedUrl = QUrl(*feed);
    // The window owns the bootstrap as its parent and through setCentralWidget(), so the
    // stack-allocated window deletes it at the end of the test.
    auto* bootstrap = new AppBootstrap(&window, std::make_unique<db::AppDatabase>(), options);
    window.setCentralWidget(bootstrap);
    awaitTask(bootstrap->finished());
    ASSERT_FALSE(bootstrap->hasFailed()) << bootstrap->error().value_or(QString()).toStdString();

    RootHomeScreen* home = nullptr;
    // The root and its stack may not exist yet, so each is checked on every pass. The cast gives
    // null for any other home screen, which keeps the wait going.
    ASSERT_TRUE(waitUntil([&] {
        home = bootstrap->root() && bootstrap->root()->rootStack()
                   ? qobject_cast<RootHomeScreen*>(bootstrap->root()->rootStack()->homeScreen())
                   : nullptr;
        return home != nullptr;
    }));
    // Asks for the current view on each call, because the view is replaced as the user moves on;
    // no view at all counts as not showing.
    const auto showing = [&](const char* name) {
        return home->currentView() && home->currentView()->objectName() == QLatin1String(name);
    };
    ASSERT_TRUE(waitUntil([&] { return showing("registrationScreen"); }, 15000));
    auto* form = qobject_cast<RegistrationScreen*>(home->currentView());
    type(form, "registerEmail", kEmail);
    type(form, "registerPassword", kPassword);
    type(form, "registerConfirm", kPassword);
    form->toggleConsent();
    awaitTask(form->registerAccount());
    // The streamed message is evaluated only when the wait fails, so the form is not touched once
    // the verification screen has taken its place.
    ASSERT_TRUE(waitUntil([&] { return showing("emailVerificationScreen"); }, 20000))
        << form->errorMessage().value_or(QString()).toStdString();

    std::optional<QUrl> link;
    // Another process writes the log, hence the polling. The predicate stores its result in link,
    // so the value that ended the wait is the one requested below.
    ASSERT_TRUE(waitUntil([&] { return (link = mailedLink(*origin)).has_value(); }, 5000));
    QNetworkAccessManager manager;
    // Opens the link as the newcomer's browser would, outside the application's own screens. It
    // has to finish before checkVerification() asks for the outcome. Qt reports HTTP 4xx and 5xx
    // answers as errors, so a rejected link fails at the NoError check.
    QNetworkReply* reply = manager.get(QNetworkRequest(*link));
    ASSERT_TRUE(waitUntil([reply] { return reply->isFinished(); }));
    ASSERT_EQ(reply->error(), QNetworkReply::NoError);
    reply->deleteLater();
    auto* verification = qobject_cast<EmailVerificationScreen*>(home->currentView());
    awaitTask(verification->checkVerification());
    ASSERT_TRUE(waitUntil([&] { return showing("setupWizard"); }, 20000));

    auto* wizard = qobject_cast<SetupWizardScreen*>(home->currentView());
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::recoveryKey; }));
    auto* kit = qobject_cast<RecoveryKitStep*>(wizard->currentStepView());
    // The step can be on screen before its key is, so copying waits until there is text to copy.
    ASSERT_TRUE(waitUntil([&] { return !kit->shownKey().isEmpty(); }, 20000));
    awaitTask(kit->copyToClipboard());
    kit->setConfirmed(true);
    // Checked before proceeding, so a step that still refuses fails here and not as a timeout on
    // the next one.
    ASSERT_TRUE(kit->canContinue());
    awaitTask(kit->saveAndProceed());
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::backupLocation; }));
    auto* backup = qobject_cast<BackupLocationStep*>(wizard->currentStepView());
    ASSERT_TRUE(waitUntil([&] { return backup->isReady(); }));
    // Keeping backups on this device asks once; answer as the newcomer would. (Choosing a folder
    // opens the desktop's folder dialog, which a test cannot answer.)
    QTimer answer;
    // Polls for the dialog, since it appears only while keepOnDevice() is running. A pass that
    // finds no confirm button does nothing, and the next one tries again.
    QObject::connect(&answer, &QTimer::timeout, &answer, [&answer] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            for (auto* dialog : top->findChildren<ConfirmationDialog*>()) {
                if (auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"))) {
                    // Stopped before the click, so that events processed during the click cannot
                    // trigger a second answer. The return then leaves the loops, whose widget
                    // lists may be out of date once the dialog closes.
                    answer.stop();
                    QTest::mouseClick(confirm, Qt::LeftButton);
                    return;
                }
            }
        }
    });
    // Has to run before the await below: the task waits for the answer, and the timer fires from
    // the event loop while the test is waiting.
    answer.start(20);
    awaitTask(backup->keepOnDevice());
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::done; }));
    wizard->currentStepView()->findChild<PrimaryButton*>(QStringLiteral("setupDoneButton"))->click();
    // The main interface, with a signed-in account whose address is verified: no e-mail banner.
    ASSERT_TRUE(waitUntil([&] { return showing("homeScreen"); }, 20000));
    auto* banner = home->currentView()->findChild<QWidget*>(QStringLiteral("emailBanner"));
    ASSERT_NE(banner, nullptr);
    // isHidden() asks whether the banner itself was hidden. The test never shows the window, so
    // isVisible() could be false even for a banner meant to be seen.
    EXPECT_TRUE(banner->isHidden());
}

} // namespace
} // namespace quorvan::test
