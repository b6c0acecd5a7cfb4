/*
 * Runs the account actions on the settings page against a local account service, with real
 * registry, database and sign-in behind the page. Set-up registers a vault on the device, then an
 * account at the service, and then opens the page and forgets the requests made so far. Each test
 * taps a tile, waits for the dialog or alert that follows and counts open routes or requests. Name
 * lookup fails throughout, so the tests can tell a machine without public DNS from a service that
 * does not answer.
 */
#include "screens_fixture.h"

#include "foundation/crypto/recovery_key_service.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/registration_orchestrator.h"
#include "shell/catalogue_setup.h"
#include "shell/service_registry.h"
#include "shell/settings_section.h"
#include "widgets/common/step_up_dialog.h"
#include "widgets/screens/home_screen.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace quorvan::test {
namespace {

// A machine whose resolver knows no public names (a closed network, no internet DNS).
class NoPublicNames : public HostLookup {
  public:
    QCoro::Task<QStringList> lookup(QString) override
    {
        throw HostLookupError(QStringLiteral("Host not found"), true);
        // Never reached, but its presence makes the function a coroutine, so the exception travels
        // in the task and comes out where the task is awaited.
        co_return {};
    }
};

// Gives the text in the catalogue in use, which is English because SetUp selects it. Labels and
// buttons are found by comparing with this text.
QString en(std::string_view key)
{
    return AppLocalizations::of(nullptr).text(key);
}

// The settings page as the main interface shows it, over the registry main() builds, signed in
// to an account at the local account service.
class SettingsAccountActionsTest : public ScreensTest {
  protected:
    void SetUp() override
    {
        // The local service used below is started by the base, so this has to come first.
        ScreensTest::SetUp();
        useCatalogue(QStringLiteral("en"));
        database = std::make_unique<db::AppDatabase>(freshDir(QStringLiteral("settings-account")) +
                                                     QStringLiteral("/db.sqlite"));
        RegistryEnvironment env;
        env.secureStore = std::make_shared<InMemorySecureStore>();
        env.accountServiceOrigin = service->origin();
        env.hostLookup = std::make_shared<NoPublicNames>();
        env.authEntryDelayMs = 0;
        registry = std::make_unique<ServiceRegistry>(*database, env);
        registry->start();

        AuthService& auth = registry->authService();
        // The vault comes before the account, since the orchestrator needs the data key that the
        // signed-in vault provides.
        ASSERT_TRUE(awaitTask(auth.registerVault(kEmail, kPassword, false)));
        RegistrationOrchestrator orchestrator(registry->sessionManager(), CryptoService::instance(),
                                              RecoveryKeyService::instance(), RsaKeyService::instance());
        orchestrator.setCredentials(kEmail, kPassword);
        awaitTask(
            orchestrator.setDataKeyFromAuth(auth.dataKey(), *awaitTask(auth.getEncryptedDataKeyBase64())));
        ASSERT_TRUE(awaitTask(orchestrator.registerWithApi({})));
        service->markEmailVerified(kEmail);
        // The address was marked verified at the service, behind the session's back, so the
        // session has to fetch the account again to learn of it.
        awaitTask(registry->sessionManager().refreshAccountDetails());

        HomeScreenHooks hooks;
        // Fills in the hooks, so it must run before the section view is asked for below.
        installSettingsSection(*registry, hooks);
        window = std::make_unique<TestWindow>();
        window->show(hooks.sectionView(5, false));
        // Set-up has already talked to the service; clearing here lets asked() count just what the
        // test itself causes.
        service->clearRequests();
    }

    void TearDown() override
    {
        // The page works on the registry, so it goes first.
        window.reset();
        // Widgets given to deleteLater() are still alive here. Sending the deferred deletes
        // destroys them while the registry exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        registry.reset();
        // Closing runs in the background, so it is waited for before the base is taken down.
        database->close().waitForFinished();
        ScreensTest::TearDown();
    }

    // Waits for a visible tile, since the page may not have built it yet, and clicks the last one
    // if several match. A failed ASSERT leaves this helper but not the test that called it.
    void tap(const QString& tile)
    {
        QWidget* found = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (QWidget* w :
                 window->window->findChildren<QWidget*>(QStringLiteral("settingsTile_") + tile)) {
                if (w->isVisible()) {
                    found = w;
                }
            }
            return found != nullptr;
        })) << tile.toStdString();
        QTest::mouseClick(found, Qt::LeftButton);
    }

    // The shown label with exactly this text, if any.
    QLabel* shownLabel(const QString& text)
    {
        for (QLabel* label : window->window->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == text) {
                return label;
            }
        }
        return nullptr;
    }

    // Clicks the first visible button with this text. It returns at once, because the click may
    // change the very widgets being walked. A missing button is recorded as a failure without
    // stopping the test.
    void pressShown(const QString& text)
    {
        for (QAbstractButton* button : window->window->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && button->text() == text) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
    }

    // Compares the end of the path, so whatever stands before it does not matter.
    int asked(const QString& pathSuffix) const
    {
        int count = 0;
        for (const auto& request : service->requests()) {
            count += request.path.endsWith(pathSuffix) ? 1 : 0;
        }
        return count;
    }

    // Declared in the order they are built, so that destruction without TearDown would also take
    // the window first and the database last.
    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<ServiceRegistry> registry;
    std::unique_ptr<TestWindow> window;
};

TEST_F(SettingsAccountActionsTest, TwoFactorSetupGoesOnWhileOnlyTheServiceAnswers)
{
    tap(QStringLiteral("twoFactorAuth"));
    StepUpDialog* d = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (d = window->window->findChild<StepUpDialog*>()) && d->isVisible(); }));
    // Neither alert may show: the failing name lookup must not count as being offline while the
    // service itself answers.
    EXPECT_EQ(shownLabel(en(l10n::key::appOfflineAlert)), nullptr);
    EXPECT_EQ(shownLabel(en(l10n::key::apiUnreachableAlert)), nullptr);
    // One look at the service before the action, not one per layer.
    EXPECT_EQ(asked(QStringLiteral("/auth/kdf-policy")), 1);

    // A wrong password keeps the step-up open with its reason.
    findNamed<QLineEdit>(d, QStringLiteral("stepUpPassword"))->setText(QStringLiteral("wrong password"));
    findNamed<QAbstractButton>(d, QStringLiteral("stepUpConfirm"))->click();
    ASSERT_TRUE(waitUntil([&] {
        // The label is looked up anew on each try and may be null until the service has refused
        // the password.
        auto* error = findNamed<QLabel>(d, QStringLiteral("stepUpError"));
        return error && error->text() == en(l10n::key::apiErrorStepUpFailed);
    }));
    findNamed<QAbstractButton>(d, QStringLiteral("stepUpCancel"))->click();
    EXPECT_TRUE(waitUntil([&] { return window->nav->openRouteCount() == 0; }));
    // Cancelling after the refused password leaves two-factor sign-in switched off.
    EXPECT_FALSE(registry->sessionManager().twoFaEnabled());
}

TEST_F(SettingsAccountActionsTest, RecoveryKeyIsCheckedOnceThenRemovedFromThisDevice)
{
    // Registration has to have left a saved kit, or the removal checked at the end would prove
    // nothing.
    ASSERT_TRUE(awaitTask(registry->authService().hasSavedRecoveryKit()));
    tap(QStringLiteral("recoveryKey"));
    ASSERT_TRUE(
        waitUntil([&] { return shownLabel(en(l10n::key::recoveryKeyConfiguredMessage)) != nullptr; }));
    EXPECT_EQ(asked(QStringLiteral("/auth/kdf-policy")), 1);
    saveScreenshot(window->window.get(), QStringLiteral("settings_recovery_key_configured.png"));
    pressShown(en(l10n::key::remove));
    ASSERT_TRUE(
        waitUntil([&] { return shownLabel(en(l10n::key::removeRecoveryKeyConfirmation)) != nullptr; }));
    findNamed<QAbstractButton>(window->window.get(), QStringLiteral("confirmButton"))->click();
    // The removal goes on after the click returns, so the saved kit is asked for again until it is
    // gone.
    ASSERT_TRUE(waitUntil([&] { return !awaitTask(registry->authService().hasSavedRecoveryKit()); }));
}

struct UnreachableCase {
    const char* tile;
};

// Adds only the parameter interface, because the fixture is already a gtest Test and TestWithParam
// would bring in a second one.
class SettingsAccountActionsUnreachableTest : public SettingsAccountActionsTest,
                                              public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(SettingsAccountActionsUnreachableTest, ShowsTheConnectionAlertAndStartsNothing)
{
    // The service goes away: nothing answers on its port any more.
    service.reset();
    tap(QString::fromLatin1(GetParam().tile));
    // Allows 15 s, since giving up on a service that does not answer can take longer than an
    // ordinary wait.
    ASSERT_TRUE(waitUntil([&] { return shownLabel(en(l10n::key::apiUnreachableAlert)) != nullptr; }, 15000));
    EXPECT_NE(shownLabel(en(l10n::key::connectionError)), nullptr);
    EXPECT_EQ(shownLabel(en(l10n::key::appOfflineAlert)), nullptr);
    // A single open route is the alert itself, so no dialog of the action was opened along with
    // it.
    EXPECT_EQ(window->nav->openRouteCount(), 1);
    pressShown(en(l10n::key::ok));
    EXPECT_TRUE(waitUntil([&] { return window->nav->openRouteCount() == 0; }));
}

// The tile names serve as test names unchanged, so they must consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AccountTiles, SettingsAccountActionsUnreachableTest,
                         ::testing::Values(UnreachableCase{"changePassword"}, UnreachableCase{"recoveryKey"},
                                           UnreachableCase{"twoFactorAuth"},
                                           UnreachableCase{"deleteAccount"}),
                         [](const auto& info) { return std::string(info.param.tile); });

} // namespace
} // namespace quorvan::test
