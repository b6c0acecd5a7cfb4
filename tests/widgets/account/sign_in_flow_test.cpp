#include "support/screens_fixture.h"

#include "support/picture_checks.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/registration_orchestrator.h"
#include "shell/shell_actions.h"
#include "viewmodels/sign_in_view_models.h"
#include "widgets/account/email_verification_screen.h"
#include "widgets/account/lock_logout_button.h"
#include "widgets/account/login_screen.h"
#include "widgets/account/registration_screen.h"
#include "widgets/account/root_home_screen.h"
#include "widgets/account/setup/recovery_kit_step.h"
#include "widgets/account/setup/setup_steps.h"
#include "widgets/account/setup/setup_wizard_screen.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace quorvan::test {
namespace {

class SignInFlowTest : public ScreensTest {
  protected:
    void TearDown() override
    {
        // Sign-ins leave key-pair recovery and the key-derivation step running in the background;
        // they end before their services go.
        waitForFollowUps({first.get(), second.get()});
        if (window) {
            window->nav->popToFirst();
            window.reset();
        }
        second.reset();
        first.reset();
        ScreensTest::TearDown();
    }

    RootHomeScreen* showHome(Device& device)
    {
        window = std::make_unique<TestWindow>();
        auto* home = new RootHomeScreen(device.services());
        window->show(home);
        if (activeWindow) {
            window->window->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
        }
        return home;
    }
    // A device signed out with its e-mail remembered: the window opens on sign-in, where the
    // password is typed and sent.
    RootHomeScreen* signInAgain(Device& device)
    {
        RootHomeScreen* home = showHome(device);
        EXPECT_TRUE(waitUntil([&] { return showing(home, "loginScreen"); }));
        auto* login = qobject_cast<LoginScreen*>(home->currentView());
        if (!login) {
            ADD_FAILURE() << "no sign-in screen";
            return home;
        }
        EXPECT_TRUE(waitUntil([&] { return login->hasRememberedEmail(); }));
        type(login, "loginPassword", kPassword);
        login->submit();
        return home;
    }
    // A device whose set-up is still pending, signed in again: the wizard's recovery key step,
    // its key shown; none when it did not come.
    RecoveryKitStep* reachRecoveryKitStep()
    {
        first = makeDevice(QStringLiteral("first"));
        registerAccount(*first);
        awaitTask(first->auth->markSetupPending());
        awaitTask(first->auth->logout());
        RootHomeScreen* home = signInAgain(*first);
        if (!waitUntil([&] { return showing(home, "setupWizard"); }, 15000)) {
            return nullptr;
        }
        auto* wizard = qobject_cast<SetupWizardScreen*>(home->currentView());
        if (!waitUntil([&] { return wizard->currentStep() == SetupStep::recoveryKey; })) {
            return nullptr;
        }
        auto* kit = qobject_cast<RecoveryKitStep*>(wizard->currentStepView());
        return kit && waitUntil([&] { return !kit->shownKey().isEmpty(); }, 15000) ? kit : nullptr;
    }
    // Set before showHome: the window is the active one, as the application's is in use.
    bool activeWindow = false;
    static bool showing(RootHomeScreen* home, const char* name)
    {
        return home->currentView() && home->currentView()->objectName() == QLatin1String(name);
    }
    static void type(QWidget* root, const char* field, const QString& text)
    {
        auto* edit = findNamed<QLineEdit>(root, QString::fromLatin1(field));
        ASSERT_TRUE(edit) << field;
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    std::unique_ptr<Device> first;
    std::unique_ptr<Device> second;
    std::unique_ptr<TestWindow> window;
};

// The form goes by keyboard: Enter moves from field to field and on to the consent box, the box
// is one Tab stop before "Create Account", Space ticks it and Enter on the button creates the
// account.
TEST_F(SignInFlowTest, RegistrationGoesByKeyboard)
{
    FocusRing::install();
    first = makeDevice(QStringLiteral("first"));
    RootHomeScreen* home = showHome(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "registrationScreen"); }));
    auto* form = qobject_cast<RegistrationScreen*>(home->currentView());
    QWidget* root = window->window.get();
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root));
    type(form, "registerEmail", kEmail);
    type(form, "registerPassword", kPassword);
    type(form, "registerConfirm", kPassword);
    QTest::keyClick(findNamed<QLineEdit>(form, QStringLiteral("registerConfirm")), Qt::Key_Return);
    auto* box = findNamed<QWidget>(form, QStringLiteral("consentCheckbox"));
    ASSERT_TRUE(box);
    EXPECT_EQ(QApplication::focusWidget(), box);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto* create = findNamed<QWidget>(form, QStringLiteral("createAccountButton"));
    EXPECT_EQ(QApplication::focusWidget(), create);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "emailVerificationScreen"); }, 15000));
    // "Check Your Email": the keys start on the filled button, ringed, and Tab goes on to Resend.
    auto* check = findNamed<QWidget>(home->currentView(), QStringLiteral("verifiedEmailButton"));
    ASSERT_TRUE(check);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == check; }));
    EXPECT_TRUE(waitUntil([&] { return FocusRing::of(root) && FocusRing::of(root)->target() == check; }));
    QTest::keyClick(check, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(),
              findNamed<QWidget>(home->currentView(), QStringLiteral("resendVerificationButton")));
}

// The brand panel's logo stands whole in room of its own, clear of the title and the screen's
// heading, at every window size and in both themes.
TEST_F(SignInFlowTest, TheSignUpLogoStandsClearOfTheTitleAndHeading)
{
    first = makeDevice(QStringLiteral("first"));
    RootHomeScreen* home = showHome(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "registrationScreen"); }));
    auto* form = qobject_cast<RegistrationScreen*>(home->currentView());
    ASSERT_TRUE(form);
    auto* page = form->findChild<AuthPageLayout*>();
    ASSERT_TRUE(page);
    for (const QSize size : {QSize(800, 440), QSize(480, 440), QSize(480, 860), QSize(1400, 860)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        window->window->resize(size);
        ASSERT_TRUE(runPendingEvents());
        const QRect logo = page->watermarkRect();
        auto* panel = findNamed<QWidget>(page, QStringLiteral("authBrandPanel"));
        ASSERT_TRUE(panel);
        // Either the logo frames the title and the heading whole, or it is not drawn at all.
        const AppLocalizations l = AppLocalizations::of(nullptr);
        int framed = 0;
        for (auto* label : panel->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(page) || (label->text() != l.text(l10n::key::appTitle) &&
                                              label->text() != l.text(l10n::key::createYourAccount))) {
                continue;
            }
            ++framed;
            const QRect text(label->mapTo(page, QPoint(0, 0)), label->size());
            EXPECT_TRUE(logo.isEmpty() || logo.contains(text)) << label->text().toStdString();
        }
        EXPECT_EQ(framed, 2);
        if (size == QSize(800, 440)) {
            EXPECT_TRUE(logo.isEmpty()) << "a logo too small to frame the texts";
        }
        if (size.height() == 860) {
            EXPECT_FALSE(logo.isEmpty()) << "a tall window keeps its logo";
        }
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            ASSERT_TRUE(runPendingEvents());
            const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
            EXPECT_TRUE(window->window->grab().save(dir + QStringLiteral("/registration_%1x%2_%3.png")
                                                              .arg(size.width())
                                                              .arg(size.height())
                                                              .arg(dark ? "dark" : "light")));
        }
        ThemeManager::instance().setAppearance(Appearance{});
    }
}

TEST_F(SignInFlowTest, RegisterVerifySetupReachesMainInterface)
{
    FocusRing::install();
    first = makeDevice(QStringLiteral("first"));
    RootHomeScreen* home = showHome(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "registrationScreen"); }));
    auto* form = qobject_cast<RegistrationScreen*>(home->currentView());
    type(form, "registerEmail", kEmail);
    type(form, "registerPassword", kPassword);
    type(form, "registerConfirm", kPassword);
    awaitTask(form->registerAccount());
    EXPECT_TRUE(form->errorMessage().has_value()); // consent missing
    saveScreenshot(window->window.get(), QStringLiteral("registration_screen.png"));
    form->toggleConsent();
    awaitTask(form->registerAccount());
    ASSERT_TRUE(waitUntil([&] { return showing(home, "emailVerificationScreen"); }, 15000));

    auto* verification = qobject_cast<EmailVerificationScreen*>(home->currentView());
    ASSERT_TRUE(waitUntil([&] { return verification->linkMessage().contains(kEmail); }));
    followVerificationLink(kEmail);
    awaitTask(verification->checkVerification());
    ASSERT_TRUE(waitUntil([&] { return showing(home, "setupWizard"); }, 15000));

    auto* wizard = qobject_cast<SetupWizardScreen*>(home->currentView());
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::recoveryKey; }));
    EXPECT_EQ(wizard->steps().size(), 3u);
    auto* kit = qobject_cast<RecoveryKitStep*>(wizard->currentStepView());
    ASSERT_TRUE(waitUntil([&] { return !kit->shownKey().isEmpty(); }, 15000));
    EXPECT_EQ(kit->shownKey().size(), 39); // eight groups of four
    saveScreenshot(window->window.get(), QStringLiteral("setup_recovery_kit.png"));
    // Nothing copied or saved yet: the box stays closed, and the step says why.
    auto* hint = findNamed<QLabel>(kit, QStringLiteral("recoveryKeySavedHint"));
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), AppLocalizations::of(kit).text(l10n::key::saveCopyDownloadFirst));
    auto* sentence = findNamed<QLabel>(kit, QStringLiteral("recoveryKeySavedText"));
    ASSERT_TRUE(sentence);
    QTest::mouseClick(sentence, Qt::LeftButton);
    kit->setConfirmed(true);
    EXPECT_FALSE(kit->canContinue());
    awaitTask(kit->downloadPdf());
    EXPECT_TRUE(kit->pdfSaved());
    EXPECT_FALSE(hint->isVisible());
    // A click on the sentence ticks the box, as on the box itself.
    QTest::mouseClick(sentence, Qt::LeftButton);
    ASSERT_TRUE(kit->canContinue());
    awaitTask(kit->saveAndProceed());
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::backupLocation; }));
    // The key pair stored here is the one the registration gave the service.
    EXPECT_EQ(first->setting(QStringLiteral("ppk_public_key")),
              awaitTask(first->session->fetchUserPPK()).publicKey);
    auto* backup = qobject_cast<BackupLocationStep*>(wizard->currentStepView());
    ASSERT_TRUE(waitUntil([&] { return backup->isReady(); }));
    // The step's filled button holds the keys: Enter chooses the folder as the click does.
    auto* choose = findNamed<PrimaryButton>(backup, QStringLiteral("backupChooseFolder"));
    ASSERT_TRUE(choose);
    ASSERT_TRUE(waitUntil([&] { return choose->hasFocus(); }));
    // Given as the keyboard gives it, so the ring shows where the keys are.
    const auto ring = [&] { return FocusRing::of(window->window.get()); };
    EXPECT_TRUE(waitUntil([&] { return ring() && ring()->target() == choose; }));
    QTest::keyClick(choose, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::done; }));
    // The last step's one button takes the keys: Enter goes on to the vault.
    auto* done = findNamed<PrimaryButton>(wizard->currentStepView(), QStringLiteral("setupDoneButton"));
    ASSERT_TRUE(done);
    ASSERT_TRUE(waitUntil([&] { return done->hasFocus(); }));
    QTest::keyClick(done, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "homeContent"); }, 15000));

    EXPECT_TRUE(first->setting(QStringLiteral("encrypted_data_key_recovery")).has_value());
    EXPECT_NE(first->setting(QStringLiteral("auto_backup.setup_pending")), QStringLiteral("true"));
    EXPECT_TRUE(first->auth->isAuthenticated());
}

class LoginMendTest : public SignInFlowTest {
  protected:
    // A sign-in on a second device moves the account to the newer key derivation in the background and
    // re-wraps the local key; these tests compare the key the device fetched, so the account stays as it is.
    LoginMendTest() { serviceOptions.kdfV2Enabled = false; }

    void SetUp() override
    {
        SignInFlowTest::SetUp();
        first = makeDevice(QStringLiteral("first"));
        registerAccount(*first);
        second = makeDevice(QStringLiteral("second"));
    }
    // The login screen's sign-in on the second device.
    LoginViewModel* login(const QString& password, const QString& email = kEmail,
                          const QString& screenshot = {})
    {
        window = std::make_unique<TestWindow>();
        auto* screen = new LoginScreen(second->services(), *second->orchestrator);
        window->show(screen);
        EXPECT_TRUE(waitUntil([screen] { return screen->stage() == UnlockStage::password; }, 20000));
        if (!screenshot.isEmpty()) {
            saveScreenshot(window->window.get(), screenshot);
        }
        awaitTask(screen->viewModel()->login(email, password));
        return screen->viewModel();
    }
    void injectKeyReply(int status, QByteArray body, int times = 1)
    {
        service->injectReply(QStringLiteral("/api/v1/auth/user/encrypted-data-key"),
                             {status, std::move(body), {}}, times);
    }
};

TEST_F(LoginMendTest, LoginOnEmptyDeviceFetchesTheAccountKeyAndStartsSetup)
{
    RootHomeScreen* home = showHome(*second);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "registrationScreen"); }));
    // No vault here: the registration form offers the sign-in to an existing account.
    findNamed<QPushButton>(home->currentView(), QStringLiteral("authSwitchButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return showing(home, "remoteLoginScreen"); }));
    type(home->currentView(), "remoteEmail", kEmail);
    type(home->currentView(), "remotePassword", kPassword);
    findNamed<PrimaryButton>(home->currentView(), QStringLiteral("remoteLoginButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return showing(home, "setupWizard"); }, 15000));
    EXPECT_EQ(second->setting(QStringLiteral("encrypted_data_key")),
              first->setting(QStringLiteral("encrypted_data_key")));
    EXPECT_EQ(second->setting(QStringLiteral("signed_in_existing_account")), QStringLiteral("true"));
    EXPECT_EQ(second->setting(QStringLiteral("auto_backup.setup_pending")), QStringLiteral("true"));
    EXPECT_TRUE(second->auth->isAuthenticated());
}

TEST_F(LoginMendTest, EmptyDeviceFetchesTheKeyAndOpensTheVault)
{
    auto* vm = login(kPassword);
    EXPECT_FALSE(vm->errorMessage()) << vm->errorMessage().value_or(QString()).toStdString();
    EXPECT_TRUE(second->auth->isAuthenticated());
    EXPECT_EQ(second->setting(QStringLiteral("encrypted_data_key")),
              first->setting(QStringLiteral("encrypted_data_key")));
    EXPECT_EQ(second->setting(QStringLiteral("auto_backup.setup_pending")), QStringLiteral("true"));
}

TEST_F(LoginMendTest, KeyFetchFailureCreatesNoVault)
{
    injectKeyReply(500, R"({"code":"INTERNAL_SERVER_ERROR","message":"Internal error"})");
    auto* vm = login(kPassword);
    EXPECT_TRUE(vm->errorMessage().has_value());
    EXPECT_FALSE(second->auth->isAuthenticated());
    EXPECT_FALSE(second->setting(QStringLiteral("encrypted_data_key")).has_value());
}

TEST_F(LoginMendTest, AccountWithoutKeyGetsAFreshVault)
{
    injectKeyReply(404, R"({"code":"NOT_FOUND","message":"Not found"})");
    auto* vm = login(kPassword);
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_TRUE(second->auth->isAuthenticated());
    const auto stored = second->setting(QStringLiteral("encrypted_data_key"));
    ASSERT_TRUE(stored);
    EXPECT_NE(stored, first->setting(QStringLiteral("encrypted_data_key")));
}

TEST_F(LoginMendTest, FetchedKeyThatDoesNotOpenIsNeverStored)
{
    // A key wrapped for another password, as a stale or foreign copy would be.
    auto other = makeDevice(QStringLiteral("other"));
    ASSERT_TRUE(awaitTask(other->auth->registerVault(kEmail, QStringLiteral("another password"), false)));
    const QString foreign = *other->setting(QStringLiteral("encrypted_data_key"));
    injectKeyReply(200, QStringLiteral(R"({"encrypted_data_key":"%1"})").arg(foreign).toUtf8());
    auto* vm = login(kPassword);
    EXPECT_TRUE(vm->errorMessage().has_value());
    EXPECT_FALSE(second->auth->isAuthenticated());
    EXPECT_FALSE(second->setting(QStringLiteral("encrypted_data_key")).has_value());
}

TEST_F(LoginMendTest, LocalKeyIsReplacedOnlyByAKeyThatOpens)
{
    // This device's vault is wrapped for an old password; the account's copy does not open either.
    ASSERT_TRUE(awaitTask(second->auth->registerVault(kEmail, QStringLiteral("old password"), false)));
    awaitTask(second->auth->logout());
    const auto local = second->setting(QStringLiteral("encrypted_data_key"));
    auto other = makeDevice(QStringLiteral("other"));
    ASSERT_TRUE(awaitTask(other->auth->registerVault(kEmail, QStringLiteral("third password"), false)));
    injectKeyReply(200, QStringLiteral(R"({"encrypted_data_key":"%1"})")
                            .arg(*other->setting(QStringLiteral("encrypted_data_key")))
                            .toUtf8());
    auto* vm = login(kPassword);
    EXPECT_EQ(vm->errorMessage(), QStringLiteral("Incorrect password"));
    EXPECT_EQ(second->setting(QStringLiteral("encrypted_data_key")), local);

    // The account's real copy opens with the password: it replaces the local one.
    window->nav->popToFirst();
    auto* retry = login(kPassword);
    EXPECT_FALSE(retry->errorMessage());
    EXPECT_TRUE(second->auth->isAuthenticated());
    EXPECT_EQ(second->setting(QStringLiteral("encrypted_data_key")),
              first->setting(QStringLiteral("encrypted_data_key")));
}

TEST_F(LoginMendTest, LocalVaultOpensOfflineWithTheRightPassword)
{
    ASSERT_TRUE(awaitTask(second->auth->registerVault(kEmail, kPassword, false)));
    awaitTask(second->auth->logout());
    service.reset(); // the account service is gone
    auto* vm = login(kPassword, QString(), QStringLiteral("login_screen.png"));
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_TRUE(second->auth->isAuthenticated());
}

TEST_F(LoginMendTest, WrongPasswordOnEmptyDeviceCountsTowardTheBackOff)
{
    auto* vm = login(QStringLiteral("wrong password"));
    EXPECT_EQ(vm->errorMessage(), QStringLiteral("Incorrect password"));
    EXPECT_EQ(second->setting(QStringLiteral("unlock_failed_attempts")), QStringLiteral("1"));
}

} // namespace
} // namespace quorvan::test

namespace quorvan::test {
namespace {

TEST_F(SignInFlowTest, FailedRecoveryKitUploadStaysInSetupAndRetries)
{
    first = makeDevice(QStringLiteral("first"));
    registerAccount(*first);
    awaitTask(first->auth->markSetupPending()); // a setup that an earlier run left unfinished
    awaitTask(first->auth->logout());
    RootHomeScreen* home = signInAgain(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "setupWizard"); }, 15000));
    auto* wizard = qobject_cast<SetupWizardScreen*>(home->currentView());
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::recoveryKey; }));
    auto* kit = qobject_cast<RecoveryKitStep*>(wizard->currentStepView());
    ASSERT_TRUE(waitUntil([&] { return !kit->shownKey().isEmpty(); }, 15000));
    const QString key = kit->shownKey();
    awaitTask(kit->copyToClipboard());
    kit->setConfirmed(true);

    service->injectReply(QStringLiteral("/api/v1/auth/user/recovery-key"),
                         {500, R"({"code":"INTERNAL_SERVER_ERROR","message":"Internal error"})", {}});
    awaitTask(kit->saveAndProceed());
    // Still the same step with the same key: the vault and account stay as they are.
    EXPECT_EQ(home->step(), RegistrationStep::setup);
    EXPECT_EQ(home->currentView(), wizard);
    EXPECT_EQ(wizard->currentStep(), SetupStep::recoveryKey);
    EXPECT_EQ(kit->shownKey(), key);
    EXPECT_FALSE(first->setting(QStringLiteral("encrypted_data_key_recovery")).has_value());

    ASSERT_TRUE(kit->canContinue());
    awaitTask(kit->saveAndProceed());
    ASSERT_TRUE(waitUntil([&] { return wizard->currentStep() == SetupStep::backupLocation; }));
    EXPECT_TRUE(first->setting(QStringLiteral("encrypted_data_key_recovery")).has_value());
    // The account's key pair here is the one the service holds, which the sign-in brings: the
    // step stores no pair of its own over it.
    const QString accountKey = awaitTask(first->session->fetchUserPPK()).publicKey;
    EXPECT_TRUE(waitUntil([&] { return first->setting(QStringLiteral("ppk_public_key")) == accountKey; }));
}

// The recovery key step opens with the keys on its copy button, the ring around it: Enter copies
// the key without a click first.
TEST_F(SignInFlowTest, TheRecoveryKitStepOpensWithTheKeysOnItsCopyButton)
{
    FocusRing::install();
    activeWindow = true;
    RecoveryKitStep* kit = reachRecoveryKitStep();
    ASSERT_TRUE(kit);
    auto* copy = findNamed<QPushButton>(kit, QStringLiteral("copyRecoveryKey"));
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == copy; }))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    ASSERT_TRUE(FocusRing::of(window->window.get()));
    EXPECT_EQ(FocusRing::of(window->window.get())->target(), copy);
    QTest::keyClick(copy, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return kit->copied(); }));
}

// Copying the key changes the copy button and opens the box, and nothing on the step moves: at
// a narrow, a middle and a wide window every part stays where it was.
TEST_F(SignInFlowTest, TheRecoveryKitStepHoldsStillWhenTheKeyIsCopied)
{
    RecoveryKitStep* kit = reachRecoveryKitStep();
    ASSERT_TRUE(kit);

    const QStringList parts{QStringLiteral("recoveryKeyText"), QStringLiteral("copyRecoveryKey"),
                            QStringLiteral("recoveryKeySavedCheckbox"),
                            QStringLiteral("recoveryKitContinue")};
    const QList<int> widths{480, 900, 1400};
    // Where each part stands in the window at each width.
    const auto places = [&] {
        QStringList out;
        for (const int width : widths) {
            window->window->resize(width, 800);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
            for (const QString& name : parts) {
                auto* part = findNamed<QWidget>(kit, name);
                const QRect at(part->mapTo(window->window.get(), QPoint(0, 0)), part->size());
                out << QStringLiteral("%1 at %2: %3,%4 %5x%6")
                           .arg(name)
                           .arg(width)
                           .arg(at.x())
                           .arg(at.y())
                           .arg(at.width())
                           .arg(at.height());
            }
            saveScreenshot(window->window.get(),
                           QStringLiteral("setup_recovery_kit_%1_%2.png")
                               .arg(width)
                               .arg(kit->copied() ? QStringLiteral("copied") : QStringLiteral("fresh")));
        }
        return out;
    };
    const QStringList before = places();
    QTest::mouseClick(findNamed<QPushButton>(kit, QStringLiteral("copyRecoveryKey")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return kit->copied(); }));
    EXPECT_EQ(places().join(u'\n').toStdString(), before.join(u'\n').toStdString());
    EXPECT_TRUE(findNamed<QWidget>(kit, QStringLiteral("recoveryKeySavedCheckbox"))->isEnabled());
}

// In a short window the key stands on one line in a box no taller than that line, and the step
// leaves no label cut, at every width down to the narrowest.
TEST_F(SignInFlowTest, TheRecoveryKeyStandsOnOneLineInAShortWindow)
{
    RecoveryKitStep* kit = reachRecoveryKitStep();
    ASSERT_TRUE(kit);
    auto* key = findNamed<QLabel>(kit, QStringLiteral("recoveryKeyText"));
    ASSERT_TRUE(key);
    for (const QSize size : {QSize(800, 440), QSize(480, 440), QSize(1400, 440)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        window->window->resize(size);
        ASSERT_TRUE(runPendingEvents());
        const QFontMetrics metrics(key->font());
        EXPECT_LE(metrics.horizontalAdvance(key->text()), key->contentsRect().width());
        EXPECT_FALSE(key->wordWrap());
        // One line and the padding: no empty room below the key.
        EXPECT_LE(key->contentsRect().height(), metrics.height() + 4) << key->height();
        EXPECT_GE(key->contentsRect().height(), metrics.height());
        EXPECT_GE(key->font().pointSize(), 9);
        EXPECT_EQ(test::cutLabels(window->window.get()), QStringList());
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            ASSERT_TRUE(runPendingEvents());
            saveScreenshot(window->window.get(), QStringLiteral("setup_recovery_key_%1x%2_%3.png")
                                                     .arg(size.width())
                                                     .arg(size.height())
                                                     .arg(dark ? "dark" : "light"));
        }
        ThemeManager::instance().setAppearance(Appearance{});
    }
}

TEST_F(SignInFlowTest, SecondFactorIsAskedAndCompletesTheSignIn)
{
    first = makeDevice(QStringLiteral("first"));
    registerAccount(*first);
    const auto stepUp = awaitTask(first->session->stepUp(QStringLiteral("two_fa_setup"), kPassword));
    awaitTask(first->api->setup2FA(stepUp));
    const auto secret = service->totpSecret(kEmail);
    ASSERT_TRUE(secret);
    const auto enabled = awaitTask(first->api->verify2FA(
        {LocalAccountService::totpCode(*secret, QDateTime::currentSecsSinceEpoch()), std::nullopt}));
    Q_UNUSED(enabled);

    second = makeDevice(QStringLiteral("second"));
    int asked = 0;
    Device* device = second.get();
    second->secondFactor.answer = [&asked, device, secret](QWidget*, QString token) -> QCoro::Task<bool> {
        ++asked;
        const auto reply = co_await device->session->verify2FALogin(
            LocalAccountService::totpCode(*secret, QDateTime::currentSecsSinceEpoch()), token);
        co_return reply.sessionToken.has_value();
    };
    window = std::make_unique<TestWindow>();
    auto* screen = new LoginScreen(second->services(), *second->orchestrator);
    window->show(screen);
    awaitTask(screen->viewModel()->login(kEmail, kPassword));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(screen->viewModel()->errorMessage());
    EXPECT_TRUE(second->auth->isAuthenticated());
    EXPECT_TRUE(second->session->hasRemoteSession());
}

TEST_F(SignInFlowTest, CancelledSecondFactorLeavesNobodySignedIn)
{
    first = makeDevice(QStringLiteral("first"));
    registerAccount(*first);
    const auto stepUp = awaitTask(first->session->stepUp(QStringLiteral("two_fa_setup"), kPassword));
    awaitTask(first->api->setup2FA(stepUp));
    const auto secret = service->totpSecret(kEmail);
    ASSERT_TRUE(secret);
    awaitTask(first->api->verify2FA(
        {LocalAccountService::totpCode(*secret, QDateTime::currentSecsSinceEpoch()), std::nullopt}));

    second = makeDevice(QStringLiteral("second"));
    second->secondFactor.answer = [](QWidget*, QString) -> QCoro::Task<bool> { co_return false; };
    window = std::make_unique<TestWindow>();
    auto* screen = new LoginScreen(second->services(), *second->orchestrator);
    window->show(screen);
    awaitTask(screen->viewModel()->login(kEmail, kPassword));
    EXPECT_EQ(screen->viewModel()->errorMessage(),
              QStringLiteral("2FA required. Please check your authenticator app."));
    EXPECT_FALSE(second->auth->isAuthenticated());
}

} // namespace
} // namespace quorvan::test

namespace quorvan::test {
namespace {

TEST_F(SignInFlowTest, StoredVaultWithNobodySignedInShowsLogin)
{
    first = makeDevice(QStringLiteral("first"));
    ASSERT_TRUE(awaitTask(first->auth->registerVault(kEmail, kPassword, false)));
    awaitTask(first->auth->logout());
    RootHomeScreen* home = showHome(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "loginScreen"); }));
    EXPECT_FALSE(home->step());
    // A wrong password stays in its field, selected: the next one typed replaces it and signs in.
    auto* password = findNamed<QLineEdit>(home->currentView(), QStringLiteral("loginPassword"));
    ASSERT_TRUE(password);
    QTest::keyClicks(password, QStringLiteral("not my password"));
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return password->hasSelectedText(); }, 15000));
    EXPECT_EQ(password->selectedText().size(), QStringLiteral("not my password").size());
    QTest::keyClicks(password, kPassword);
    EXPECT_EQ(password->text(), kPassword);
    QTest::keyClick(password, Qt::Key_Return);
    // The sign-in has run to its end once the screen is replaced.
    EXPECT_TRUE(waitUntil([&] { return !showing(home, "loginScreen"); }, 15000));
    EXPECT_FALSE(first->auth->isLocked());
}

// The sign-in page in the chosen colour, brown here: the watermark of the brand panel is drawn
// in brown, not in the logo's own red, and "Recover your Account" reads at 4.5:1 where it is
// drawn, in both themes.
TEST_F(SignInFlowTest, SignInPageFollowsTheChosenColourAndItsTextReads)
{
    first = makeDevice(QStringLiteral("first"));
    ASSERT_TRUE(awaitTask(first->auth->registerVault(kEmail, kPassword, false)));
    awaitTask(first->auth->logout());
    RootHomeScreen* home = showHome(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "loginScreen"); }));
    window->window->resize(1200, 800);
    constexpr QRgb brown = 0xFF795548;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        appearance.primaryColor = brown;
        ThemeManager::instance().setAppearance(appearance);
        ASSERT_TRUE(runPendingEvents());
        const AppTheme& t = currentTheme();
        saveScreenshot(window->window.get(),
                       QStringLiteral("sign-in-brown-%1.png").arg(dark ? "dark" : "light"));

        auto* panel = findNamed<QWidget>(home, QStringLiteral("authBrandPanel"));
        ASSERT_TRUE(panel);
        const QImage shot = panel->grab().toImage();
        // The logo's body, left of its letter, halfway down the watermark: the panel's tint with
        // 14 % of the chosen colour over it.
        const int side = std::min({panel->width(), 480, panel->height()});
        const QPoint body((panel->width() - side) / 2 + side / 10, panel->height() / 2);
        const QColor tint = shot.pixelColor((panel->width() - side) / 2 - 4, 4);
        const QColor seen = shot.pixelColor(body);
        const QColor chosen = QColor::fromRgba(brown);
        const auto blend = [](int under, int over) { return under + (over - under) * 0.14; };
        EXPECT_NEAR(seen.red(), blend(tint.red(), chosen.red()), 3);
        EXPECT_NEAR(seen.green(), blend(tint.green(), chosen.green()), 3);
        EXPECT_NEAR(seen.blue(), blend(tint.blue(), chosen.blue()), 3);

        auto* recover = findNamed<QPushButton>(home, QStringLiteral("recoverAccountButton"));
        ASSERT_TRUE(recover && recover->isVisible());
        const QImage button = window->window->grab().toImage().copy(
            QRect(recover->mapTo(window->window.get(), QPoint(0, 0)), recover->size()));
        const QColor behind = button.pixelColor(1, 1);
        QColor strongest = behind;
        const auto far = [&behind](const QColor& c) {
            return std::abs(c.red() - behind.red()) + std::abs(c.green() - behind.green()) +
                   std::abs(c.blue() - behind.blue());
        };
        for (int y = 0; y < button.height(); ++y) {
            for (int x = 0; x < button.width(); ++x) {
                if (far(button.pixelColor(x, y)) > far(strongest)) {
                    strongest = button.pixelColor(x, y);
                }
            }
        }
        EXPECT_EQ(strongest, t.primaryText);
        EXPECT_GE(contrastRatio(relativeLuminance(strongest.rgba()), relativeLuminance(behind.rgba())), 4.5);
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

// The colour the links of a rich-text label are drawn in and what is behind them: the commonest
// colour that is neither the label's background nor its body text (the links' letters and
// underlines are drawn in it, solid).
std::pair<QColor, QColor> drawnLinkColour(QWidget* window, QLabel* label)
{
    const QImage picture =
        window->grab().toImage().copy(QRect(label->mapTo(window, QPoint(0, 0)), label->size()));
    const QColor behind = picture.pixelColor(0, 0);
    const QColor body = label->palette().color(QPalette::WindowText);
    QHash<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (colourDistance(c, behind) > 24 && colourDistance(c, body) > 24) {
                ++counts[c.rgb()];
            }
        }
    }
    QRgb link = behind.rgb();
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > counts.value(link)) {
            link = it.key();
        }
    }
    return {QColor::fromRgb(link), behind};
}

// The links of the sign-up page ("Terms of Service", "Privacy Policy", "Login" in the notice that
// the address has an account already) and "Already have an account? Login" on the brand panel
// read at 4.5:1 on what is behind them under every colour a user can choose, in both themes, and
// follow a switch of either.
TEST_F(SignInFlowTest, SignUpLinksReadUnderEveryColourInBothThemes)
{
    first = makeDevice(QStringLiteral("first"));
    registerAccount(*first);
    second = makeDevice(QStringLiteral("second"));
    RootHomeScreen* home = showHome(*second);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "registrationScreen"); }));
    window->window->resize(1200, 800);
    auto* form = qobject_cast<RegistrationScreen*>(home->currentView());
    type(form, "registerEmail", kEmail);
    type(form, "registerPassword", kPassword);
    type(form, "registerConfirm", kPassword);
    form->toggleConsent();
    awaitTask(form->registerAccount());
    ASSERT_TRUE(form->accountExists());
    QLabel* consent = nullptr;
    for (QLabel* label : form->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("href=\"terms\""))) {
            consent = label;
        }
    }
    auto* notice = findNamed<QLabel>(form, QStringLiteral("registrationErrorText"));
    ASSERT_TRUE(consent && notice && notice->isVisible());
    auto* switchButton = findNamed<QPushButton>(form, QStringLiteral("authSwitchButton"));
    ASSERT_TRUE(switchButton);
    QLabel* prompt = nullptr;
    for (QLabel* label : switchButton->parentWidget()->findChildren<QLabel*>()) {
        if (label->text() == AppLocalizations::of(form).text(l10n::key::alreadyHaveAccount).trimmed()) {
            prompt = label;
        }
    }
    ASSERT_TRUE(prompt);

    std::vector<QRgb> colours;
    for (const auto& preset : appColourPresets()) {
        colours.push_back(preset.second);
    }
    // The picker's green and brown.
    colours.push_back(0xFF4CAF50u);
    colours.push_back(0xFF795548u);
    for (const QRgb colour : colours) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(
                QStringLiteral("%1 %2").arg(colour, 8, 16).arg(dark ? "dark" : "light").toStdString());
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            appearance.primaryColor = colour;
            ThemeManager::instance().setAppearance(appearance);
            ASSERT_TRUE(runPendingEvents());
            // "Already have an account?" and its "Login" on the brand panel: the strongest ink of
            // each against the panel behind it.
            for (QWidget* part : {static_cast<QWidget*>(prompt), static_cast<QWidget*>(switchButton)}) {
                const QImage picture = window->window->grab().toImage().copy(
                    QRect(part->mapTo(window->window.get(), QPoint(0, 0)), part->size()));
                const QColor behind = picture.pixelColor(0, 0);
                double strongest = 1.0;
                for (int y = 0; y < picture.height(); ++y) {
                    for (int x = 0; x < picture.width(); ++x) {
                        strongest = std::max(strongest, contrastRatio(relativeLuminance(picture.pixel(x, y)),
                                                                      relativeLuminance(behind.rgba())));
                    }
                }
                EXPECT_GE(strongest, 4.5)
                    << part->metaObject()->className() << " on " << behind.name().toStdString();
            }
            for (QLabel* label : {consent, notice}) {
                SCOPED_TRACE(label == consent ? "consent" : "notice");
                const auto [link, behind] = drawnLinkColour(window->window.get(), label);
                EXPECT_NE(link, behind) << "no link drawn";
                EXPECT_GE(contrastRatio(relativeLuminance(link.rgba()), relativeLuminance(behind.rgba())),
                          4.5)
                    << link.name().toStdString() << " on " << behind.name().toStdString();
            }
        }
    }
    saveScreenshot(window->window.get(), QStringLiteral("sign-up-links-brown-dark.png"));
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST_F(SignInFlowTest, PassedVerificationDeadlineRemovesTheAccountDataOnce)
{
    first = makeDevice(QStringLiteral("first"));
    registerAccount(*first, kPassword, false);
    RootHomeScreen* home = showHome(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "emailVerificationScreen"); }, 15000));
    auto* screen = qobject_cast<EmailVerificationScreen*>(home->currentView());
    ASSERT_TRUE(first->session->verificationDeadline());
    ASSERT_TRUE(waitUntil([&] { return !screen->remainingText().isEmpty(); }));

    const QDateTime later = first->session->verificationDeadline()->addSecs(6);
    setUiClockForTesting([later] { return later; });
    screen->onDeadlineTick();
    screen->onDeadlineTick();
    EXPECT_TRUE(screen->deadlineHandled());
    QWidget* dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            return (dialog = window->window->findChild<QWidget*>(QStringLiteral("accountDeletedDialog")));
        },
        15000));
    EXPECT_EQ(findNamed<QLabel>(dialog, QStringLiteral("accountDeletedMessage"))->text(),
              QStringLiteral(
                  "You did not verify your email address in time. We removed the account and the data on "
                  "this device. Sign up again to continue."));
    dialog->findChild<QPushButton*>()->click();
    ASSERT_TRUE(waitUntil([&] { return first->wipe->resets == 1; }, 15000));
    EXPECT_EQ(first->wipe->connectionEnds, 1);
    setUiClockForTesting({});
    EXPECT_TRUE(awaitTask(first->auth->isFirstLaunch()));
    EXPECT_FALSE(first->setting(QStringLiteral("user_email")).has_value());
}

} // namespace
} // namespace quorvan::test

namespace quorvan::test {
namespace {

TEST_F(SignInFlowTest, RefusedRegistrationRemovesTheLocalVaultAndCanBeRetried)
{
    first = makeDevice(QStringLiteral("first"));
    RootHomeScreen* home = showHome(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "registrationScreen"); }));
    auto* form = qobject_cast<RegistrationScreen*>(home->currentView());
    type(form, "registerEmail", kEmail);
    type(form, "registerPassword", kPassword);
    type(form, "registerConfirm", kPassword);
    form->toggleConsent();
    service->injectReply(QStringLiteral("/api/v1/auth/register"),
                         {500, R"({"code":"INTERNAL_SERVER_ERROR","message":"Internal error"})", {}});
    awaitTask(form->registerAccount());
    EXPECT_TRUE(form->errorMessage().has_value());
    EXPECT_FALSE(first->setting(QStringLiteral("encrypted_data_key")).has_value());
    EXPECT_FALSE(first->auth->isAuthenticated());
    ASSERT_TRUE(showing(home, "registrationScreen"));

    awaitTask(form->registerAccount());
    ASSERT_TRUE(waitUntil([&] { return showing(home, "emailVerificationScreen"); }, 15000));
    EXPECT_TRUE(first->setting(QStringLiteral("encrypted_data_key")).has_value());
}

} // namespace
} // namespace quorvan::test

namespace quorvan::test {
namespace {

TEST_F(SignInFlowTest, RecoveryKitReminderLeadsToTheKitStepAndSignOutReturnsToLogin)
{
    first = makeDevice(QStringLiteral("first"));
    registerAccount(*first);
    awaitTask(first->auth->completeOnboarding());
    awaitTask(first->auth->logout());
    RootHomeScreen* home = signInAgain(*first);
    ASSERT_TRUE(waitUntil([&] { return showing(home, "homeContent"); }, 15000));
    QPushButton* setUp = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        return (setUp = window->window->findChild<QPushButton*>(QStringLiteral("recoveryKitSetUpNow"))) !=
               nullptr;
    }));
    EXPECT_TRUE(first->setting(QStringLiteral("recovery_kit_alert_last_shown")).has_value());
    // A notice asked for meanwhile shows in front of the reminder, which comes back after it.
    SnackBarHost* bars = window->nav->snackBars();
    bars->setTimeScale(0.005);
    AppSnackBar::show(home, QStringLiteral("Export saved"));
    ASSERT_TRUE(bars->current());
    EXPECT_FALSE(setUp->isVisible());
    ASSERT_TRUE(waitUntil([&] { return setUp->isVisible(); }));
    EXPECT_TRUE(bars->current()->isAncestorOf(setUp));
    setUp->click();
    ASSERT_TRUE(waitUntil([&] { return showing(home, "recoveryKitStep"); }));
    EXPECT_EQ(home->step(), RegistrationStep::recoveryKit);

    // Signing out from a registration step other than registration itself goes back to login.
    awaitTask(logOut(home, first->auth, first->session.get()));
    ASSERT_TRUE(waitUntil([&] { return showing(home, "loginScreen"); }));
    EXPECT_FALSE(first->session->hasRemoteSession());
}

} // namespace
} // namespace quorvan::test
