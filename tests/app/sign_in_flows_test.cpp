// Signing in through the application as main() builds it, against the local account service:
// the login form with a wrong and a right password, with the second factor (right, wrong, left),
// and the remote login of a computer without a vault.
#include "account_api/services/auth_api_service.h"
#include "account_api/services/token_storage.h"
#include "database/db/app_database.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/secure_store.h"
#include "local_account_service.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/session_manager.h"
#include "services/sync/account_sync_service.h"
#include "store/repositories/settings_store.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/account/login_screen.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/recovery_entry_screen.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QNetworkProxyFactory>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

class SignInFlows : public ::testing::Test {
  protected:
    static QString codeAt(const QByteArray& secret, qint64 offset = 0)
    {
        return LocalAccountService::totpCode(secret, QDateTime::currentSecsSinceEpoch() + offset);
    }
    // A code the service refuses: none of the codes around now.
    static QString wrongCode(const QByteArray& secret)
    {
        QString code = QStringLiteral("000000");
        for (int n = 0; n < 1000000; ++n) {
            code = QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0'));
            if (code != codeAt(secret, -30) && code != codeAt(secret) && code != codeAt(secret, 30)) {
                break;
            }
        }
        return code;
    }

    // Signed in once, then restarted as wide as a desktop window was left (left so by the user, as
    // the window keeps its own bounds: a value written beside it would lose to its next save):
    // the address is remembered and the keys are in the password field.
    void restartToTheFocusedPasswordField()
    {
        ASSERT_NO_FATAL_FAILURE(app.signIn());
        app.resize(1100, 720);
        SettingsStore& settings = app.registry().settingsStore();
        ASSERT_TRUE(app.waitUntil([&] {
            return settings.find(setting::windowWidth) == 1100.0 &&
                   settings.find(setting::windowHeight) == 720.0;
        }));
        ASSERT_NO_FATAL_FAILURE(app.restart());
        app.window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
        auto* screen = app.waitFor<LoginScreen>(QStringLiteral("loginScreen"), nullptr, 20000);
        ASSERT_TRUE(screen);
        ASSERT_TRUE(app.waitUntil([&] { return screen->hasRememberedEmail(); }));
        auto* field = app.waitFor<QLineEdit>(QStringLiteral("loginPassword"), nullptr, 20000);
        ASSERT_TRUE(field);
        EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == field; }))
            << "the keys are with "
            << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName())
                                            : "nothing");
    }

    // The fixture's account, made on another computer: this one has no vault and no session.
    void accountMadeElsewhere()
    {
        RegistryEnvironment elsewhere = app.environment();
        elsewhere.secureStore = std::make_shared<InMemorySecureStore>();
        db::AppDatabase database(test::freshDir(QStringLiteral("elsewhere")) + QStringLiteral("/db.sqlite"));
        {
            ServiceRegistry registry(database, elsewhere);
            ASSERT_TRUE(awaitTask(registry.authService().registerVault(app.email(), app.password())));
            ASSERT_NO_FATAL_FAILURE(test::registerWithAccountService(registry, app.email(), app.password()));
        }
        database.close().waitForFinished();
        app.accounts().markEmailVerified(app.email());
    }

    // Switches the second factor on for the fixture's account, as the settings do; its secret.
    QByteArray turnOnSecondFactor()
    {
        QByteArray secret;
        RegistryEnvironment elsewhere = app.environment();
        elsewhere.secureStore = std::make_shared<InMemorySecureStore>();
        db::AppDatabase database(test::freshDir(QStringLiteral("factor")) + QStringLiteral("/db.sqlite"));
        {
            ServiceRegistry registry(database, elsewhere);
            SessionManager& session = registry.sessionManager();
            awaitTask(session.loginRemote(app.email(), app.password()));
            const auto stepUp = awaitTask(session.stepUp(QStringLiteral("two_fa_setup"), app.password()));
            awaitTask(registry.authApiService().setup2FA(stepUp));
            secret = app.accounts().totpSecret(app.email()).value_or(QByteArray());
            EXPECT_FALSE(secret.isEmpty());
            awaitTask(registry.authApiService().verify2FA({codeAt(secret), std::nullopt}));
        }
        database.close().waitForFinished();
        return secret;
    }

    void submitLogin(const QString& password)
    {
        // The form reads the address this computer remembers before it takes a password.
        auto* screen = app.waitFor<LoginScreen>(QStringLiteral("loginScreen"), nullptr, 20000);
        ASSERT_TRUE(screen);
        ASSERT_TRUE(app.waitUntil([&] { return screen->hasRememberedEmail(); }));
        auto* field = app.waitFor<QLineEdit>(QStringLiteral("loginPassword"), nullptr, 20000);
        ASSERT_TRUE(field);
        field->clear();
        app.type(field, password);
        QWidget* button = app.waitFor(QStringLiteral("loginButton"));
        ASSERT_TRUE(button);
        ASSERT_TRUE(app.waitUntil([&] { return button->isEnabled(); }));
        app.click(button);
    }

    // What the sign-in form in view tells the user.
    QString notice() const
    {
        auto* shown = app.find<SignInNotice>(QStringLiteral("signInNotice"));
        return shown ? shown->text() : QString();
    }

    // In the second-factor dialog: `code` typed and Verify pressed.
    void typeCode(const QString& code)
    {
        QWidget* dialog = app.waitFor(QStringLiteral("twoFaVerifyDialog"), nullptr, 20000);
        ASSERT_TRUE(dialog);
        auto* field = app.waitFor<QLineEdit>(QStringLiteral("twoFaCode"), dialog);
        ASSERT_TRUE(field);
        field->clear();
        app.type(field, code);
        app.click(app.waitFor(QStringLiteral("twoFaVerify"), dialog));
    }

    void openRemoteLogin()
    {
        QWidget* registration = app.waitFor(QStringLiteral("registrationScreen"), nullptr, 20000);
        ASSERT_TRUE(registration);
        app.click(app.waitFor(QStringLiteral("authSwitchButton"), registration));
        QWidget* remote = app.waitFor(QStringLiteral("remoteLoginScreen"));
        ASSERT_TRUE(remote);
        // A forgotten password leads to the account recovery from here too.
        EXPECT_TRUE(app.find(QStringLiteral("recoverAccountButton"), remote));
    }

    void submitRemoteLogin(const QString& password)
    {
        auto* email = app.waitFor<QLineEdit>(QStringLiteral("remoteEmail"));
        auto* field = app.waitFor<QLineEdit>(QStringLiteral("remotePassword"));
        ASSERT_TRUE(email && field);
        email->clear();
        app.type(email, app.email());
        field->clear();
        app.type(field, password);
        QWidget* button = app.waitFor(QStringLiteral("remoteLoginButton"));
        ASSERT_TRUE(button);
        ASSERT_TRUE(app.waitUntil([&] { return button->isEnabled(); }));
        app.click(button);
    }

    // The second-factor dialog shows; the user cancels it and the form tells why it stopped.
    void leaveSecondFactor()
    {
        QWidget* dialog = app.waitFor(QStringLiteral("twoFaVerifyDialog"), nullptr, 20000);
        ASSERT_TRUE(dialog);
        app.click(app.waitFor(QStringLiteral("twoFaCancel"), dialog));
        EXPECT_TRUE(app.waitUntil([&] { return notice() == text(k::twoFaRequired); }, 20000))
            << notice().toStdString();
        EXPECT_EQ(app.find(QStringLiteral("twoFaVerifyDialog")), nullptr);
    }

    AppFixture app;
};

// Where a control of the form stands in its window.
QPoint placeOf(const QWidget* control)
{
    return control ? control->mapTo(control->window(), QPoint(0, 0)) : QPoint(-1, -1);
}

// The error under the field comes into room the form kept for it: the field and the button stay
// where the user's hands are.
TEST_F(SignInFlows, AWrongPasswordIsToldThenTheRightOneOpensTheVault)
{
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    ASSERT_NO_FATAL_FAILURE(app.boot());
    auto* field = app.waitFor<QLineEdit>(QStringLiteral("loginPassword"), nullptr, 20000);
    QWidget* button = app.waitFor(QStringLiteral("loginButton"));
    ASSERT_TRUE(test::runPendingEvents());
    const QPoint fieldAt = placeOf(field);
    const QPoint buttonAt = placeOf(button);
    ASSERT_NO_FATAL_FAILURE(submitLogin(QStringLiteral("not the password")));
    EXPECT_TRUE(app.waitUntil([&] { return notice() == text(k::incorrectPassword); }, 20000))
        << notice().toStdString();
    EXPECT_FALSE(app.registry().authService().isAuthenticated());
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_EQ(placeOf(field), fieldAt);
    EXPECT_EQ(placeOf(button), buttonAt);

    ASSERT_NO_FATAL_FAILURE(submitLogin(app.password()));
    EXPECT_TRUE(app.waitUntil([&] { return app.home() != nullptr; }, 20000));
    EXPECT_TRUE(app.registry().authService().isAuthenticated());
    EXPECT_TRUE(app.registry().sessionManager().hasRemoteSession());
}

// After a restart the keys go to the password field at once: the address is remembered.
TEST_F(SignInFlows, AfterARestartThePasswordFieldTakesTheKeys)
{
    ASSERT_NO_FATAL_FAILURE(restartToTheFocusedPasswordField());
    // What the user types lands there; Enter signs in.
    QTest::keyClicks(QApplication::focusWidget(), app.password());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(app.waitUntil([&] { return app.home() != nullptr; }, 20000));
}

// The dialog keeps a refused code to itself and lets the user try again; the right code opens
// the vault with the session complete.
TEST_F(SignInFlows, TheSecondFactorRefusesAWrongCodeAndTakesTheRightOne)
{
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    const QByteArray secret = turnOnSecondFactor();
    ASSERT_NO_FATAL_FAILURE(app.boot());
    ASSERT_NO_FATAL_FAILURE(submitLogin(app.password()));

    ASSERT_NO_FATAL_FAILURE(typeCode(wrongCode(secret)));
    QWidget* dialog = app.find(QStringLiteral("twoFaVerifyDialog"));
    EXPECT_TRUE(app.waitUntil([&] {
        auto* error = app.find<QLabel>(QStringLiteral("errorBoxText"), dialog);
        return error && error->text() == text(k::verificationCodeInvalid);
    }));
    EXPECT_FALSE(app.registry().authService().isAuthenticated());

    ASSERT_NO_FATAL_FAILURE(typeCode(codeAt(secret)));
    EXPECT_TRUE(app.waitUntil([&] { return app.home() != nullptr; }, 20000));
    EXPECT_TRUE(app.registry().sessionManager().hasRemoteSession());
}

// The same by keyboard alone: Enter in the password field signs in, Enter in the code field
// verifies; a wrong code leaves the dialog open with the keys in the code field.
TEST_F(SignInFlows, TheSecondFactorTakesEnterAsVerify)
{
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    const QByteArray secret = turnOnSecondFactor();
    ASSERT_NO_FATAL_FAILURE(app.boot());
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    auto* screen = app.waitFor<LoginScreen>(QStringLiteral("loginScreen"), nullptr, 20000);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(app.waitUntil([&] { return screen->hasRememberedEmail(); }));
    auto* password = app.waitFor<QLineEdit>(QStringLiteral("loginPassword"));
    ASSERT_TRUE(password);
    app.type(password, app.password());
    QTest::keyClick(password, Qt::Key_Return);

    QWidget* dialog = app.waitFor(QStringLiteral("twoFaVerifyDialog"), nullptr, 20000);
    ASSERT_TRUE(dialog);
    auto* code = app.waitFor<QLineEdit>(QStringLiteral("twoFaCode"), dialog);
    ASSERT_TRUE(code);
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == code; }));
    QTest::keyClicks(code, wrongCode(secret));
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(app.waitUntil([&] {
        auto* error = app.find<QLabel>(QStringLiteral("errorBoxText"), dialog);
        return error && error->text() == text(k::verificationCodeInvalid);
    }));
    EXPECT_EQ(app.find(QStringLiteral("twoFaVerifyDialog")), dialog);
    EXPECT_EQ(QApplication::focusWidget(), code);
    EXPECT_FALSE(app.registry().authService().isAuthenticated());

    code->clear();
    QTest::keyClicks(code, codeAt(secret));
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(app.waitUntil([&] { return app.home() != nullptr; }, 20000));
    EXPECT_TRUE(app.registry().sessionManager().hasRemoteSession());
}

// On a computer without a vault: the registration form leads to the sign-in to an existing
// account, which fetches the account's key, opens the vault and goes on to the setup.
TEST_F(SignInFlows, RemoteLoginOnAComputerWithoutAVaultGoesOnToTheSetup)
{
    ASSERT_NO_FATAL_FAILURE(accountMadeElsewhere());
    ASSERT_NO_FATAL_FAILURE(app.boot());
    ASSERT_NO_FATAL_FAILURE(openRemoteLogin());
    ASSERT_NO_FATAL_FAILURE(submitRemoteLogin(QStringLiteral("not the password")));
    EXPECT_TRUE(app.waitUntil([&] { return notice() == text(k::incorrectPassword); }, 20000))
        << notice().toStdString();

    ASSERT_NO_FATAL_FAILURE(submitRemoteLogin(app.password()));
    EXPECT_TRUE(app.waitFor(QStringLiteral("setupWizard"), nullptr, 20000));
    AuthService& auth = app.registry().authService();
    EXPECT_TRUE(auth.isAuthenticated());
    EXPECT_EQ(awaitTask(auth.getEncryptedDataKeyBase64()), app.accounts().encryptedDataKey(app.email()));
    EXPECT_TRUE(awaitTask(auth.isSignedInToExistingAccount()));
}

// Leaving the second factor ends the sign-in with the same words on both forms, and nobody is
// signed in.
TEST_F(SignInFlows, LeavingTheSecondFactorOfTheLoginFormIsTold)
{
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    turnOnSecondFactor();
    ASSERT_NO_FATAL_FAILURE(app.boot());
    ASSERT_NO_FATAL_FAILURE(submitLogin(app.password()));
    ASSERT_NO_FATAL_FAILURE(leaveSecondFactor());
    EXPECT_FALSE(app.registry().authService().isAuthenticated());
}

TEST_F(SignInFlows, LeavingTheSecondFactorOfTheRemoteLoginFormIsTold)
{
    ASSERT_NO_FATAL_FAILURE(accountMadeElsewhere());
    turnOnSecondFactor();
    ASSERT_NO_FATAL_FAILURE(app.boot());
    ASSERT_NO_FATAL_FAILURE(openRemoteLogin());
    ASSERT_NO_FATAL_FAILURE(submitRemoteLogin(app.password()));
    ASSERT_NO_FATAL_FAILURE(leaveSecondFactor());
    EXPECT_FALSE(app.registry().authService().isAuthenticated());
    EXPECT_FALSE(awaitTask(app.registry().authService().getEncryptedDataKeyBase64()));
}

// Back from an account recovery, the sign-in form says that the password changed until the user
// has signed in with the new one, and no error of a sign-in before the recovery stays above it.
// The recovery's first step is finished by keyboard: its address field has the keys and Enter
// sends the code.
TEST_F(SignInFlows, AfterARecoveryTheSignInAsksForTheNewPassword)
{
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    ASSERT_NO_FATAL_FAILURE(app.boot());
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    ASSERT_NO_FATAL_FAILURE(submitLogin(QStringLiteral("the old password")));
    EXPECT_TRUE(app.waitUntil([&] { return notice() == text(k::incorrectPassword); }, 20000))
        << notice().toStdString();
    auto* field = app.waitFor<QLineEdit>(QStringLiteral("loginPassword"), nullptr, 20000);
    ASSERT_TRUE(field);
    EXPECT_EQ(app.find(QStringLiteral("loginRecoveredNotice")), nullptr);
    field->clear();
    app.click(app.waitFor(QStringLiteral("loginButton")));
    const auto shownError = [&](const QString& wanted) {
        for (QLabel* label : app.window().findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == wanted) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(app.waitUntil([&] { return shownError(text(k::enterPassword)); }));
    app.type(field, QStringLiteral("the old password"));
    app.click(app.waitFor(QStringLiteral("recoverAccountButton")));
    auto* recovery = app.waitFor<RecoveryEntryScreen>(QStringLiteral("recoveryEntryScreen"));
    ASSERT_TRUE(recovery);
    auto* email = app.waitFor<QLineEdit>(QStringLiteral("recoveryEmail"), recovery);
    ASSERT_TRUE(email);
    ASSERT_TRUE(app.waitUntil([&] {
        return QApplication::focusWidget() == email && !email->text().isEmpty();
    })) << "the keys are with "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "nothing");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(
        app.waitUntil([&] { return app.find(QStringLiteral("recoveryVerificationCode"), recovery); }, 20000))
        << "Enter sends the code";
    // What the recovery screen tells as it completes; the user then leaves it.
    Q_EMIT recovery->recovered();
    app.click(app.waitFor(QStringLiteral("recoveryBackControl"), recovery));
    auto* recovered = app.waitFor<QLabel>(QStringLiteral("loginRecoveredNotice"));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->text(),
              QStringLiteral("Account recovered successfully! Please log in with your new password."));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(shownError(text(k::enterPassword)));
    EXPECT_FALSE(shownError(text(k::incorrectPassword)));
    EXPECT_EQ(notice(), QString());
}

// Back from the recovery without recovering, the keys are in the password field again: what the
// user types there signs in, not into the link that opened the recovery.
TEST_F(SignInFlows, BackFromTheRecoveryTheKeysAreInThePasswordField)
{
    ASSERT_NO_FATAL_FAILURE(restartToTheFocusedPasswordField());
    auto* field = app.waitFor<QLineEdit>(QStringLiteral("loginPassword"));
    ASSERT_TRUE(field);
    app.click(app.waitFor(QStringLiteral("recoverAccountButton")));
    auto* recovery = app.waitFor<RecoveryEntryScreen>(QStringLiteral("recoveryEntryScreen"));
    ASSERT_TRUE(recovery);
    app.click(app.waitFor(QStringLiteral("recoveryBackControl"), recovery));
    EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == field; }))
        << "the keys are with "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "nothing");
    ASSERT_EQ(QApplication::focusWidget(), field);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("typed"));
    EXPECT_EQ(field->text(), QStringLiteral("typed"));
}

// The service refuses the password at sign-in and then cannot be reached. Only a password that
// still opens this device's own key means it was changed elsewhere; a typo asks for nothing.
struct RefusedSignIn {
    const char* name;
    bool rightPasswordRefused; // the service refuses the password this device knows
    bool newPasswordAsked;
};

class SignInRefusals : public SignInFlows, public ::testing::WithParamInterface<RefusedSignIn> {};

TEST_P(SignInRefusals, AskForANewPasswordOnlyWhenTheOldOneStillOpensTheVault)
{
    const RefusedSignIn& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    ASSERT_NO_FATAL_FAILURE(app.boot());
    SessionManager& session = app.registry().sessionManager();
    if (c.rightPasswordRefused) {
        app.accounts().injectReply(QStringLiteral("/api/v1/auth/srp/login/verify"),
                                   {401, R"({"code":"UNAUTHORIZED","message":"Invalid credentials"})", {}});
        ASSERT_NO_FATAL_FAILURE(submitLogin(app.password()));
    } else {
        ASSERT_NO_FATAL_FAILURE(submitLogin(QStringLiteral("not the password")));
        EXPECT_TRUE(app.waitUntil([&] { return notice() == text(k::incorrectPassword); }, 20000))
            << notice().toStdString();
        EXPECT_FALSE(session.passwordUpdateNeeded());
        app.stopAccountService();
        ASSERT_NO_FATAL_FAILURE(submitLogin(app.password()));
    }
    ASSERT_TRUE(app.waitUntil([&] { return app.home() != nullptr; }, 20000));
    EXPECT_TRUE(app.registry().authService().isAuthenticated());
    EXPECT_EQ(session.passwordUpdateNeeded(), c.newPasswordAsked);
    EXPECT_EQ(awaitTask(app.registry().tokenStorage().getPasswordUpdateNeeded()), c.newPasswordAsked);
    if (c.newPasswordAsked) {
        EXPECT_TRUE(app.waitFor(QStringLiteral("remotePasswordChangeDialog"), nullptr, 20000));
    } else {
        EXPECT_EQ(app.find(QStringLiteral("remotePasswordChangeDialog")), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignInRefusals,
                         ::testing::Values(RefusedSignIn{"ATypoThenNoService", false, false},
                                           RefusedSignIn{"TheKnownPasswordRefused", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The account check keeps the session of an open vault only: the sign-in and lock screens renew
// nothing, however near its end the session is.
TEST(AccountCheck, RunsOnlyWhileTheVaultIsOpen)
{
    AppFixture app(std::chrono::seconds(300)); // every check of such a session renews it
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    ASSERT_NO_FATAL_FAILURE(app.boot());
    ASSERT_TRUE(app.waitFor(QStringLiteral("loginScreen"), nullptr, 20000));
    ASSERT_TRUE(app.waitUntil([&] { return app.registry().sessionManager().hasRemoteSession(); }));
    EXPECT_FALSE(app.registry().isCreated(QStringLiteral("AccountSyncService")));

    ASSERT_NO_FATAL_FAILURE(app.logIn());
    AccountSyncService& check = app.registry().accountSyncService();
    EXPECT_TRUE(app.waitUntil([&] { return check.isPeriodic(); }));

    AuthService& auth = app.registry().authService();
    auth.lock();
    ASSERT_TRUE(app.waitFor(QStringLiteral("lockScreen"), nullptr, 20000));
    EXPECT_FALSE(check.isPeriodic());

    auto* password = app.waitFor<QLineEdit>(QStringLiteral("lockPassword"));
    ASSERT_TRUE(password);
    app.type(password, app.password());
    app.click(app.waitFor(QStringLiteral("unlockButton")));
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("lockScreen")) == nullptr; }, 20000));
    EXPECT_TRUE(app.waitUntil([&] { return check.isPeriodic(); }));
}

// On the lock screen too, a wrong password's error leaves the field and the button where they
// stood.
TEST_F(SignInFlows, TheLockScreenKeepsItsFormInPlaceWhenAWrongPasswordIsTold)
{
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    app.registry().authService().lock();
    auto* password = app.waitFor<QLineEdit>(QStringLiteral("lockPassword"), nullptr, 20000);
    QWidget* unlock = app.waitFor(QStringLiteral("unlockButton"));
    ASSERT_TRUE(password && unlock);
    ASSERT_TRUE(test::runPendingEvents());
    const QPoint fieldAt = placeOf(password);
    const QPoint buttonAt = placeOf(unlock);
    app.type(password, QStringLiteral("not the password"));
    app.click(unlock);
    EXPECT_TRUE(app.waitUntil([&] { return !notice().isEmpty(); }, 20000));
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_EQ(placeOf(password), fieldAt);
    EXPECT_EQ(placeOf(unlock), buttonAt);
}

// Every host beyond this machine that this process would connect to, as the proxy choice sees
// it: Qt asks the application's proxy factory before each connection of every access manager and
// socket, on whichever thread makes it, for every host but a loopback one.
class RecordingProxyFactory : public QNetworkProxyFactory {
  public:
    struct Seen {
        QMutex mutex;
        QStringList hosts;
    };
    explicit RecordingProxyFactory(std::shared_ptr<Seen> seen) : m_seen(std::move(seen)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const QMutexLocker lock(&m_seen->mutex);
        m_seen->hosts.append(query.peerHostName());
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }

  private:
    std::shared_ptr<Seen> m_seen;
};

// A sign-in through the window, the main interface and its automatic update check included,
// asks nothing of any host but this machine's: the update check goes to the local feed.
TEST_F(SignInFlows, SigningInAsksNoHostBeyondThisMachine)
{
    auto seen = std::make_shared<RecordingProxyFactory::Seen>();
    QNetworkProxyFactory::setApplicationProxyFactory(new RecordingProxyFactory(seen));
    app.signIn();
    const auto askedForTheFeed = [&] {
        const auto requests = app.accounts().requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const LocalAccountService::RecordedRequest& r) {
                               return r.path == QLatin1String(LocalAccountService::kUpdateFeedPath);
                           });
    };
    EXPECT_TRUE(app.waitUntil(askedForTheFeed, 20000)) << "the update check did not run";
    {
        const QMutexLocker lock(&seen->mutex);
        for (const QString& host : std::as_const(seen->hosts)) {
            EXPECT_TRUE(QHostAddress(host).isLoopback()) << "a request left for " << host.toStdString();
        }
    }
    // The factory is the one asked for an outside host (asked only, nothing connects).
    QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("https://example.org/"))));
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    const QMutexLocker lock(&seen->mutex);
    EXPECT_EQ(seen->hosts.join(u' ').toStdString(), "example.org");
}

// A first start makes the vault's folder the owner's alone and its database files too, whatever
// the umask gives.
TEST_F(SignInFlows, AFreshStartLeavesTheVaultToItsOwnerAlone)
{
    const mode_t umaskBefore = ::umask(022);
    app.signIn();
    const auto modeOf = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QString database = app.databasePath();
    EXPECT_EQ(modeOf(QFileInfo(database).path()), 0700);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(modeOf(database + QLatin1String(suffix)), 0600) << suffix;
    }
    ::umask(umaskBefore);
}

// A fingerprint reader the test holds; it counts its prompts and lets every one through.
class FingerprintReader : public BiometricPrompt {
  public:
    bool isAvailable() const override { return true; }
    std::vector<Kind> availableKinds() const override { return {Kind::fingerprint}; }
    QCoro::Task<bool> authenticate(QString) override
    {
        ++prompts;
        co_return true;
    }
    int prompts = 0;
};

// With a fingerprint reader and biometric unlock switched on, the lock screen raises the
// prompt once its window is in front and the vault opens with the password the reader guards;
// the password form never comes.
TEST(LockScreenBiometrics, PromptUnlocksWhenTheWindowIsInFront)
{
    auto reader = std::make_shared<FingerprintReader>();
    AppFixture app;
    app.setBiometricPrompt(reader);
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    ASSERT_TRUE(awaitTask(app.registry().biometricService().enable(app.password(), QStringLiteral("enrol"))));
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    const int prompts = reader->prompts;

    AuthService& auth = app.registry().authService();
    auth.lock();
    ASSERT_TRUE(app.waitUntil([&] { return reader->prompts == prompts + 1; }, 20000));
    ASSERT_TRUE(app.waitUntil([&] { return !auth.isLocked(); }, 20000));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("lockScreen")) == nullptr; }));
    EXPECT_EQ(reader->prompts, prompts + 1);
}

} // namespace
} // namespace quorvan
