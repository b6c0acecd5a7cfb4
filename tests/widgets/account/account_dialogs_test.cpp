/*
 * Runs the account dialogs and the recovery screen the way a user would, by typing into named
 * fields and clicking named buttons, against a test service and one or two devices. A dialog's
 * show() or obtain() is started without being awaited, the test works the dialog on the window's
 * top route, and then awaits the result. Replies injected into the service stage refusals,
 * unreadable answers and rate limits, after which a second try goes through to the service itself.
 * Later checks compare the devices' stored settings with the service's account, to show that
 * neither side is left with a key the other does not know. Small tests of countdown texts,
 * validators, file removal and secret display stand between the dialog tests.
 */
#include "support/screens_fixture.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/account_recovery.h"
#include "services/app/local_account_wipe.h"
#include "support/case_name.h"
#include "support/picture_checks.h"
#include "support/pixels.h"
#include "widgets/account/account_dialog_parts.h"
#include "widgets/account/change_password_in_app_dialog.h"
#include "widgets/account/check_recovery_key_dialog.h"
#include "widgets/account/delete_account_dialog.h"
#include "widgets/account/rate_limit_wait.h"
#include "widgets/account/recovery_entry_screen.h"
#include "widgets/account/recovery_key_dialog.h"
#include "widgets/account/security_sign_out_notice.h"
#include "widgets/account/step_up_dialog.h"
#include "widgets/account/two_fa_setup_dialog.h"
#include "widgets/account/two_fa_verify_dialog.h"
#include "widgets/account/unlock_two_fa_prompt.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

namespace quorvan::test {
namespace {

// Has to differ from kPassword, because the change dialog refuses a new password equal to the
// current one.
const QString kNewPassword = QStringLiteral("battery staple");

// Turns a shown secret back into bytes. Characters outside the alphabet, such as spaces or
// padding, are skipped, and bits left over at the end are dropped: "JBSW" gives 20 bits, which
// become the two bytes "He" and 4 unused bits.
QByteArray base32Decode(const QString& text)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        const int v = alphabet.indexOf(c.toUpper());
        if (v < 0) {
            continue;
        }
        // Older bits are shifted out at the top without harm: at most 7 are waiting when 5 more
        // arrive, so 12 are in use at the most.
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            // Takes the oldest eight of the waiting bits. With 10 waiting the shift is 2, and the
            // 2 newest stay for the next byte.
            out.append(char((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

// Uses the system time, not the clock set through setUiClockForTesting(). A code lasts for a short
// while only, so tests compute it right before typing it.
QString currentCode(const QByteArray& secret)
{
    return LocalAccountService::totpCode(secret, QDateTime::currentSecsSinceEpoch());
}

// Gives the content of the topmost route if both its name and its type fit, and null otherwise. It
// can therefore be polled until a dialog appears; a dialog covered by another one is not found.
template <typename T = QWidget> T* topDialog(TestWindow& w, const char* name)
{
    OverlayRoute* route = w.nav->topRoute();
    if (!route) {
        return nullptr;
    }
    auto* content = route->content();
    if (content && content->objectName() == QLatin1String(name)) {
        return qobject_cast<T*>(content);
    }
    return nullptr;
}

// Replaces the field's text by key events, so the field's own validator and length limit apply as
// they do for a user. A failed assertion in here ends this helper, not the test that called it.
void typeInto(QWidget* root, const char* field, const QString& text)
{
    auto* edit = findNamed<QLineEdit>(root, QString::fromLatin1(field));
    ASSERT_TRUE(edit) << field;
    edit->clear();
    QTest::keyClicks(edit, text);
}

void press(QWidget* root, const char* button)
{
    auto* b = findNamed<QAbstractButton>(root, QString::fromLatin1(button));
    ASSERT_TRUE(b) << button;
    // A click on a disabled button does nothing at all. Checking first makes the failure appear
    // here instead of in a later wait that runs out.
    ASSERT_TRUE(b->isEnabled()) << button;
    b->click();
}

// The text of the shown label of that name (views rebuilt in place leave hidden ones behind).
QString labelText(QWidget* root, const char* name)
{
    if (!root) {
        return QString();
    }
    // Visibility is asked relative to root, so a label counts as shown even if the window itself
    // is not on the screen.
    for (QLabel* label : root->findChildren<QLabel*>(QString::fromLatin1(name))) {
        if (label->isVisibleTo(root)) {
            return label->text();
        }
    }
    // Some texts stand in a plain text edit instead of a label, so these are searched when no
    // label fits. An empty result can mean either an empty text or no match.
    for (QPlainTextEdit* text : root->findChildren<QPlainTextEdit*>(QString::fromLatin1(name))) {
        if (text->isVisibleTo(root)) {
            return text->toPlainText();
        }
    }
    return QString();
}

// Backups of two accounts and a file of the user's own in one backup folder, as two accounts
// of one desktop user leave them; each path with whether it is `email`'s.
QList<std::pair<QString, bool>> backupsOfTwoAccounts(const QString& folder, const QString& email)
{
    const QString other = QStringLiteral("bob@example.org");
    QList<std::pair<QString, bool>> files;
    // The account's own files carry its address in capitals, so the clean-up has to recognise them
    // whatever the case.
    for (const QString& who : {email.toUpper(), other}) {
        const bool own = who != other;
        // arg() replaces every %1 in the name, so the address lands both in the folder and in the
        // file name.
        files << std::pair{QStringLiteral("Quorvan Backup/%1/0123456789abcdef/Quorvan_backup_%1_2026-03-01_"
                                          "10-00-00.quorvan.zip")
                               .arg(who),
                           own}
              << std::pair{QStringLiteral("Quorvan Backup/%1/0123456789abcdef/blobs/b1").arg(who), own}
              << std::pair{QStringLiteral("Quorvan_backup_%1_2026-02-01_09-00-00.quorvan.zip").arg(who), own}
              << std::pair{
                     QStringLiteral("Quorvan_backup_%1_2026-02-01_09-00-00_2.quorvan.zip.keep").arg(who),
                     own};
    }
    // This name begins with the account's address but goes on with ".org", which makes it someone
    // else's: matching by prefix would delete the wrong file.
    files << std::pair{QStringLiteral("Quorvan_backup_%1.org_2026-02-01_09-00-00.quorvan.zip").arg(email),
                       false}
          << std::pair{QStringLiteral("my notes.txt"), false};
    for (const auto& [name, own] : files) {
        const QString path = folder + QLatin1Char('/') + name;
        // Some names lie several folders deep, and opening a file does not create its parents. The
        // files stay empty, since the tests look only at whether they exist.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
    }
    return files;
}

// Looks the expected text up by its key without a widget, so the checks follow a change of
// wording.
QString en(std::string_view key)
{
    return AppLocalizations::of(nullptr).text(key);
}

// Takes a picture of the window in the light and in the dark theme.
void screenshots(QWidget* window, const QString& name)
{
    ThemeManager& themes = ThemeManager::instance();
    // The theme manager is shared by the whole process. The appearance is put back at the end so
    // that later steps do not go on in the dark theme.
    const Appearance before = themes.appearance();
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        Appearance a = before;
        a.themeMode = mode;
        themes.setAppearance(a);
        saveScreenshot(window, name + (mode == ThemeMode::dark ? QStringLiteral("_dark.png")
                                                               : QStringLiteral("_light.png")));
    }
    themes.setAppearance(before);
}

// Holds up to two devices, one window and the page from which dialogs are opened. Tests that need
// a second device create it themselves; tearing down copes with members that were never set.
class AccountDialogsTest : public ScreensTest {
  protected:
    void TearDown() override
    {
        // Sign-ins leave key-pair recovery and the key-derivation step running in the background;
        // they end before their services go.
        waitForFollowUps({first.get(), second.get()});
        // The window goes before the devices, because dialogs still open in it were given their
        // sessions and services.
        window.reset();
        second.reset();
        first.reset();
        // An empty function ends the use of a test clock, so the next test starts without one.
        setUiClockForTesting({});
        ScreensTest::TearDown();
    }

    // A signed-in device with its vault open and a window to show dialogs in.
    void signedIn()
    {
        first = makeDevice(QStringLiteral("first"));
        registerAccount(*first);
        window = std::make_unique<TestWindow>();
        page = new QWidget;
        window->show(page);
    }

    // Waits for the step-up dialog, fills it in and confirms. The result is empty on success and
    // otherwise says what went wrong, so callers assert isEmpty(). An empty password leaves that
    // field alone, for dialogs that ask for a code only.
    QString typedStepUp(const QString& password, const std::optional<QString>& code = std::nullopt)
    {
        StepUpDialog* d = nullptr;
        waitUntil([&] { return (d = topDialog<StepUpDialog>(*window, "stepUpDialog")) != nullptr; });
        if (!d) {
            return QStringLiteral("no step-up dialog");
        }
        if (!password.isEmpty()) {
            typeInto(d, "stepUpPassword", password);
        }
        if (code) {
            typeInto(d, "stepUpCode", *code);
        }
        press(d, "stepUpConfirm");
        return QString();
    }

    std::unique_ptr<Device> first;
    std::unique_ptr<Device> second;
    std::unique_ptr<TestWindow> window;
    QWidget* page = nullptr;
};

// ---------------------------------------------------------------- rate-limit wait

struct WaitCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    qint64 remainingMs;
    const char* text;
};

class RateLimitMessage : public ::testing::TestWithParam<WaitCase> {};

// A wait is never announced as shorter than it is, and even one of zero is told as 1 second. From
// a full minute on the text changes to minutes and seconds.
TEST_P(RateLimitMessage, RoundsUpToWholeSeconds)
{
    const auto l = AppLocalizations::of(nullptr);
    EXPECT_EQ(rateLimitWaitMessage(std::chrono::milliseconds(GetParam().remainingMs), l),
              QString::fromUtf8(GetParam().text));
}

// The limits matter most: 59000 ms is still "59 seconds", while 59200 ms rounds up to 60 and so
// reads "1:00". Minutes are not folded into hours, which makes 4500000 ms "75:00".
INSTANTIATE_TEST_SUITE_P(
    Cases, RateLimitMessage,
    ::testing::Values(WaitCase{"zero", 0, "Too many attempts. Try again after 1 second."},
                      WaitCase{"fiftyNine", 59000, "Too many attempts. Try again after 59 seconds."},
                      WaitCase{"fiftyNinePointTwo", 59200, "Too many attempts. Try again in 1:00."},
                      WaitCase{"sixtyOne", 61000, "Too many attempts. Try again in 1:01."},
                      WaitCase{"hour", 3600000, "Too many attempts. Try again in 60:00."},
                      WaitCase{"long", 4500000, "Too many attempts. Try again in 75:00."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimitWait, StartsOnlyForRateLimitsAndEndsOnTheClock)
{
    QDateTime now = QDateTime::currentDateTime();
    // The clock reads the local variable by reference, so moving `now` forward below moves the
    // countdown without any real waiting.
    setUiClockForTesting([&now] { return now; });
    int changes = 0;
    RateLimitWait wait([&changes] { ++changes; });
    // Neither a plain error nor a service error with another code may start a wait; the caller
    // then shows it as an ordinary error.
    EXPECT_FALSE(wait.start(std::make_exception_ptr(std::runtime_error("socket"))));
    EXPECT_FALSE(wait.start(
        std::make_exception_ptr(ApiException(QStringLiteral("INVALID_CODE"), QStringLiteral("x")))));
    EXPECT_FALSE(wait.isWaiting());
    // A rate limit that names no time gets a wait of 60 seconds.
    ASSERT_TRUE(wait.start(std::make_exception_ptr(ApiException::rateLimited(std::nullopt))));
    EXPECT_EQ(now.msecsTo(*wait.retryAt()), 60000);
    std::unique_ptr<UnlockThrottleCountdown> countdown(wait.makeCountdown());
    EXPECT_EQ(countdown->message(), QStringLiteral("Too many attempts. Try again in 1:00."));
    // After 1.5 of the 60 seconds 58.5 remain, which is rounded up to 59.
    now = now.addMSecs(1500);
    countdown->refreshNow();
    EXPECT_EQ(countdown->message(), QStringLiteral("Too many attempts. Try again after 59 seconds."));
    // In all 61.5 seconds have now passed, which is beyond the end of the wait.
    now = now.addSecs(60);
    countdown->refreshNow();
    ASSERT_TRUE(waitUntil([&] { return !wait.isWaiting(); }));
    // One change for the start and one for the end. The refused starts and the refreshes in
    // between do not call back.
    EXPECT_EQ(changes, 2);
    ApiException::Fields fields;
    fields.code = QStringLiteral("RATE_LIMITED");
    fields.message = QStringLiteral("slow down");
    fields.statusCode = 429;
    // A given time of zero is not the same as none: the wait ends at this very moment instead of
    // after the 60 seconds used for a missing value.
    fields.retryAfter = std::chrono::seconds(0);
    ASSERT_TRUE(wait.start(std::make_exception_ptr(ApiException(fields))));
    EXPECT_EQ(*wait.retryAt(), now);
    // The clock refers to a local variable of this test and must not outlive it.
    setUiClockForTesting({});
}

// ---------------------------------------------------------------- step-up

TEST_F(AccountDialogsTest, StepUpIsSilentWithThePasswordAndAsksOnlyWhatIsMissing)
{
    signedIn();
    const auto silent =
        awaitTask(StepUpDialog::obtain(page, *first->session, QStringLiteral("change_password"), kPassword));
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->stepUpToken);
    // The password handed in was enough, so the token came without a dialog being opened.
    EXPECT_EQ(window->nav->openRouteCount(), 0);

    // Without the password the dialog asks for it; Cancel yields none.
    auto cancelled = StepUpDialog::obtain(page, *first->session, QStringLiteral("delete_account"));
    StepUpDialog* d = nullptr;
    // The request is left running on purpose: awaiting it now would wait for a click that only
    // this test can make.
    ASSERT_TRUE(waitUntil([&] { return (d = topDialog<StepUpDialog>(*window, "stepUpDialog")) != nullptr; }));
    // No second factor is on for this account yet, so the password is all the dialog may ask for.
    EXPECT_FALSE(d->asksCode());
    screenshots(window->window.get(), QStringLiteral("step_up_dialog"));
    press(d, "stepUpCancel");
    EXPECT_FALSE(awaitTask(std::move(cancelled)));

    // A wrong password keeps the dialog open with its text; the right one gives a token.
    auto typed = StepUpDialog::obtain(page, *first->session, QStringLiteral("delete_account"));
    ASSERT_TRUE(typedStepUp(QStringLiteral("wrong password")).isEmpty());
    // typedStepUp() keeps its pointer to itself, so the dialog is looked up again. That it is
    // still on top shows that the wrong password did not close it.
    d = topDialog<StepUpDialog>(*window, "stepUpDialog");
    ASSERT_TRUE(
        waitUntil([&] { return labelText(d, "stepUpError") == en(l10n::key::apiErrorStepUpFailed); }));
    typeInto(d, "stepUpPassword", kPassword);
    press(d, "stepUpConfirm");
    const auto outcome = awaitTask(std::move(typed));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->stepUpToken);

    // A service that does not know step-up for the action: an absent token, not a cancel.
    service->injectReply(QStringLiteral("/api/v1/auth/step-up/start"),
                         {404, R"({"code":"NOT_FOUND","message":"no","details":[]})", {}});
    const auto unknown =
        awaitTask(StepUpDialog::obtain(page, *first->session, QStringLiteral("recovery_key"), kPassword));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->stepUpToken);
}

TEST(UnlockThrottleNotice, CountsTheWaitDownInAnErrorNotice)
{
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'000'000'000'000);
    // The notice starts at a fixed moment and moves on only when the test says so, which makes the
    // remaining time exact.
    setUiClockForTesting([&now] { return now; });
    TestWindow window;
    auto* page = new QWidget;
    window.show(page);
    showUnlockThrottledSnackBar(page, std::chrono::seconds(65));
    QWidget* bar = window.nav->snackBars()->current();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->property("snackKind").toString(), QStringLiteral("error"));
    auto* countdown = bar->findChild<UnlockThrottleCountdown*>();
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(labelText(bar, "throttleCountdownText"),
              QStringLiteral("Too many incorrect attempts. Try again in 1:05."));
    // 65 seconds less 7 leaves 58. Below a minute the text changes from "1:05" to plain seconds.
    now = now.addSecs(7);
    countdown->refreshNow();
    EXPECT_EQ(labelText(bar, "throttleCountdownText"),
              QStringLiteral("Too many incorrect attempts. Try again after 58 seconds."));
    // Taken back because the clock points at a variable that ends with this test.
    setUiClockForTesting({});
}

// Spaces around the code are ignored, but what remains must be six digits from 0 to 9. "+12345"
// has six characters and would pass as a number, which is why reading it as one is not enough.
TEST(StepUpCode, OnlySixDigitsPass)
{
    EXPECT_FALSE(isSixDigitCode(QStringLiteral("12345")));
    EXPECT_TRUE(isSixDigitCode(QStringLiteral(" 123456 ")));
    EXPECT_FALSE(isSixDigitCode(QStringLiteral("abcdef")));
    EXPECT_FALSE(isSixDigitCode(QStringLiteral("+12345")));
    EXPECT_FALSE(isSixDigitCode(QStringLiteral("１２３４５６"))); // digits of another script
}

// ---------------------------------------------------------------- second factor

TEST_F(AccountDialogsTest, TwoFactorSetupClosesFromItsHeaderWithoutTurningOn)
{
    signedIn();
    const auto token =
        awaitTask(StepUpDialog::obtain(page, *first->session, QStringLiteral("two_fa_setup"), kPassword));
    ASSERT_TRUE(token);
    // The step-up token is obtained first and handed over, so the setup dialog does not have to
    // ask for the password itself.
    auto setup = TwoFaSetupDialog::show(page, first->services(), token->stepUpToken);
    TwoFaSetupDialog* d = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (d = topDialog<TwoFaSetupDialog>(*window, "twoFaSetupDialog")) != nullptr; }));
    press(d, "accountDialogClose");
    // Closing from the header counts as not done: the result is false and the account stays
    // without a second factor.
    EXPECT_FALSE(awaitTask(std::move(setup)));
    EXPECT_FALSE(first->session->twoFaEnabled());
}

TEST_F(AccountDialogsTest, TwoFactorOnWithTheShownSecretThenSignInAndOff)
{
    signedIn();
    const auto token =
        awaitTask(StepUpDialog::obtain(page, *first->session, QStringLiteral("two_fa_setup"), kPassword));
    ASSERT_TRUE(token);
    auto setup = TwoFaSetupDialog::show(page, first->services(), token->stepUpToken);
    TwoFaSetupDialog* d = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (d = topDialog<TwoFaSetupDialog>(*window, "twoFaSetupDialog")) != nullptr; }));
    // The dialog is shown before its secret is there, so the text is awaited before anything is
    // read from it.
    ASSERT_TRUE(waitUntil([&] { return !labelText(d, "totpSecret").isEmpty(); }));
    EXPECT_EQ(labelText(d, "totpIssuer"), QStringLiteral("Quorvan"));
    EXPECT_EQ(labelText(d, "totpAccount"), kEmail);
    auto* qr = findNamed<QrCodeView>(d, QStringLiteral("qrCode"));
    ASSERT_TRUE(qr);
    EXPECT_TRUE(qr->encoded());
    const QImage saved = d->captureImage();
    // The saved picture has a fixed size of its own, apart from the size of the dialog.
    EXPECT_EQ(saved.size(), QSize(696, 696));
    EXPECT_TRUE(d->suggestedQrFileName().startsWith(QStringLiteral("quorvan_2fa_qr_")));
    screenshots(window->window.get(), QStringLiteral("two_fa_setup"));
    // The codes are computed from the secret the user can see. If the dialog showed another one
    // than the service holds, the verification below would fail.
    const QByteArray secret = base32Decode(labelText(d, "totpSecret"));
    press(d, "twoFaSetupContinue");
    ASSERT_EQ(d->step(), 1);
    // Five digits are too few; the dialog must stay on this step with its error so that the right
    // code can follow.
    typeInto(d, "twoFaSetupCode", QStringLiteral("12345"));
    press(d, "twoFaSetupVerify");
    ASSERT_TRUE(
        waitUntil([&] { return labelText(d, "errorBoxText") == en(l10n::key::invalidVerificationCode); }));
    typeInto(d, "twoFaSetupCode", currentCode(secret));
    press(d, "twoFaSetupVerify");
    EXPECT_TRUE(awaitTask(std::move(setup)));
    EXPECT_TRUE(first->session->twoFaEnabled());
    // Turning the second factor on must not cost this device the session it already has.
    EXPECT_TRUE(first->session->hasRemoteSession());

    // A second device signs in with the password, then the code dialog.
    second = makeDevice(QStringLiteral("second"));
    const LoginResponse reply = awaitTask(second->session->loginRemote(kEmail, kPassword));
    // The password was right, yet there is no full session so far: the reply carries a token that
    // the code dialog exchanges together with the code.
    ASSERT_TRUE(reply.twoFaRequired);
    auto verify = TwoFaVerifyDialog::show(page, *second->session, *reply.preAuthToken);
    TwoFaVerifyDialog* v = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (v = topDialog<TwoFaVerifyDialog>(*window, "twoFaVerifyDialog")) != nullptr; }));
    // Picks a code that is certain to differ from the current one: "000000", or "111111" in the
    // rare case that the current code is all zeros.
    typeInto(v, "twoFaCode",
             QStringLiteral("000000") == currentCode(secret) ? QStringLiteral("111111")
                                                             : QStringLiteral("000000"));
    press(v, "twoFaVerify");
    ASSERT_TRUE(waitUntil([&] { return v->errorText() == en(l10n::key::verificationCodeInvalid); }));
    screenshots(window->window.get(), QStringLiteral("two_fa_verify"));
    // Computed afresh, since the waits and pictures since the last use may have outlasted the
    // earlier code.
    typeInto(v, "twoFaCode", currentCode(secret));
    press(v, "twoFaVerify");
    EXPECT_TRUE(awaitTask(std::move(verify)));
    EXPECT_TRUE(second->session->hasRemoteSession());

    // Off again: the step-up now needs a code, asked for by the dialog alone.
    auto off = StepUpDialog::obtain(page, *first->session, QStringLiteral("two_fa_disable"), kPassword);
    StepUpDialog* s = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (s = topDialog<StepUpDialog>(*window, "stepUpDialog")) != nullptr; }));
    EXPECT_TRUE(s->asksCode());
    // The password was passed to obtain(), so its field is missing altogether and the code is the
    // only thing to type.
    EXPECT_FALSE(findNamed<QLineEdit>(s, QStringLiteral("stepUpPassword")));
    typeInto(s, "stepUpCode", currentCode(secret));
    press(s, "stepUpConfirm");
    const auto offToken = awaitTask(std::move(off));
    ASSERT_TRUE(offToken);
    awaitTask(first->session->disableTwoFa(offToken->stepUpToken));
    // The account details are fetched again before the flag is checked, so the answer comes from
    // the service.
    EXPECT_TRUE(awaitTask(first->session->refreshAccountDetails()));
    EXPECT_FALSE(first->session->twoFaEnabled());
}

TEST_F(AccountDialogsTest, ExpiredSignInAsksToSignInAgainInsteadOfWrongCode)
{
    signedIn();
    // The token is unknown to the service. The code typed below has the right form, so the failure
    // has to be put down to the expired sign-in, not to the code.
    auto verify = TwoFaVerifyDialog::show(page, *first->session, QStringLiteral("no-such-pre-auth-token"));
    TwoFaVerifyDialog* v = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (v = topDialog<TwoFaVerifyDialog>(*window, "twoFaVerifyDialog")) != nullptr; }));
    typeInto(v, "twoFaCode", QStringLiteral("123456"));
    press(v, "twoFaVerify");
    ASSERT_TRUE(waitUntil([&] { return v->errorText() == en(l10n::key::apiErrorUnauthorized); }));
    // No other code could help with this token. Verify is switched off and Cancel is the way out.
    EXPECT_FALSE(findNamed<PrimaryButton>(v, QStringLiteral("twoFaVerify"))->isEnabled());
    press(v, "twoFaCancel");
    EXPECT_FALSE(awaitTask(std::move(verify)));
}

TEST_F(AccountDialogsTest, RateLimitedCodeShowsTheCountdownInsteadOfAnError)
{
    signedIn();
    // The reply is injected before the dialog sends anything. Its Retry-After of 1 keeps the real
    // wait at about a second.
    service->injectReply(
        QStringLiteral("/api/v1/auth/srp/login/verify/2fa"),
        {429, R"({"code":"RATE_LIMITED","message":"slow","details":[]})", {{"Retry-After", "1"}}});
    auto verify = TwoFaVerifyDialog::show(page, *first->session, QStringLiteral("token"));
    TwoFaVerifyDialog* v = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (v = topDialog<TwoFaVerifyDialog>(*window, "twoFaVerifyDialog")) != nullptr; }));
    typeInto(v, "twoFaCode", QStringLiteral("123456"));
    press(v, "twoFaVerify");
    auto* button = findNamed<PrimaryButton>(v, QStringLiteral("twoFaVerify"));
    // Waits for the countdown itself, as it exists only once the refused request has come back.
    ASSERT_TRUE(waitUntil(
        [&] { return findNamed<UnlockThrottleCountdown>(v, QStringLiteral("rateLimitCountdown")); }));
    EXPECT_FALSE(button->isEnabled());
    // The countdown stands in place of the error text; both at once would tell the same thing
    // twice.
    EXPECT_TRUE(v->errorText().isEmpty());
    // This test sets no clock of its own, so the second really passes; the 5000 ms leave room for
    // a slow machine.
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }, 5000));
    press(v, "twoFaCancel");
    EXPECT_FALSE(awaitTask(std::move(verify)));
}

TEST_F(AccountDialogsTest, RootPromptsRaiseOneDialogEach)
{
    signedIn();
    // The page is given through a function, so the notice asks for it when it has something to
    // show.
    SecuritySignOutNotice notice(*first->session, [this] { return page; });
    service->endSessions(kEmail, QStringLiteral("SESSION_REVOKED"));
    // The call serves to make the device notice that its session has ended. It may report this by
    // throwing, and the test accepts both outcomes.
    try {
        awaitTask(first->session->refreshAccountDetails());
    } catch (const ApiException&) {
        // The revocation itself; the notice is what matters here.
    }
    ASSERT_TRUE(waitUntil(
        [&] { return findNamed<QLabel>(window->window.get(), QStringLiteral("sessionRevokedText")); }));
    // The failed call may be noticed in more than one place, but the user gets a single notice.
    EXPECT_EQ(window->nav->openRouteCount(), 1);
    screenshots(window->window.get(), QStringLiteral("session_revoked_notice"));
    window->nav->topRoute()->close(true);
    ASSERT_TRUE(waitUntil([&] { return !notice.isShowing(); }));

    UnlockTwoFaPrompt prompt(*first->session, *first->auth, [this] { return page; });
    awaitTask(first->session->handleUnlockTwoFaRequired(QStringLiteral("pre-auth")));
    ASSERT_TRUE(waitUntil([&] { return topDialog(*window, "twoFaVerifyDialog") != nullptr; }));
    // The pending token is taken by the prompt once its dialog is up, so the same request cannot
    // raise a second one.
    EXPECT_FALSE(first->session->pendingUnlockTwoFaToken());
    press(topDialog(*window, "twoFaVerifyDialog"), "twoFaCancel");
    ASSERT_TRUE(waitUntil([&] { return !prompt.isShowing(); }));
    // Cancelling the code leaves the vault as it was, open and signed in on this device; only the
    // extra sign-in is given up.
    EXPECT_TRUE(first->auth->isAuthenticated());
    EXPECT_FALSE(first->auth->isLocked());
}

// ---------------------------------------------------------------- master password change

enum class ChangeFault { none, refused, unreadableBefore, unreadableAfter, timeoutAfter };

struct ChangeCase {
    // Used as the name of the test case, so it may hold only letters, digits and underscores.
    const char* name;
    ChangeFault fault;
    bool unsettled; // the dialog offers "Check again"
};

// Adds a parameter to the ordinary fixture, so the change runs on the same devices and window once
// per fault.
class PasswordChangeTest : public AccountDialogsTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PasswordChangeTest, NewKeyIsKeptOnlyOnceTheServiceTookIt)
{
    const ChangeCase c = GetParam();
    // Repeats the steps of signedIn(), because this device is made with a time of 1500 ms that the
    // shared helper does not pass.
    first = makeDevice(QStringLiteral("first"), std::chrono::milliseconds(1500));
    registerAccount(*first);
    window = std::make_unique<TestWindow>();
    page = new QWidget;
    window->show(page);
    // The stored data key as it is before the change. It must stay exactly like this until the
    // service's acceptance is known.
    const QString before = *first->setting(QStringLiteral("encrypted_data_key"));
    const QString path = QStringLiteral("/api/v1/auth/change-password");
    switch (c.fault) {
    case ChangeFault::none:
        break;
    case ChangeFault::refused:
        // An answer that can be read and says no: the change did not happen, and the dialog can
        // say so.
        service->injectReply(path,
                             {500, R"({"code":"INTERNAL_SERVER_ERROR","message":"boom","details":[]})", {}});
        break;
    case ChangeFault::unreadableBefore:
        service->injectReply(path, {200, "<html>proxy</html>", {}});
        break;
    case ChangeFault::unreadableAfter:
        // The same page as in the case above, apart from the last flag. The dialog sees no
        // difference between the two, so it has to treat both as unsettled.
        service->injectReply(path, {200, "<html>proxy</html>", {}, true});
        break;
    case ChangeFault::timeoutAfter:
        // No status and no body: from here it cannot be told whether the change took place.
        service->injectReply(path, {0, {}, {}, true});
        break;
    }
    auto change = ChangePasswordInAppDialog::show(page, first->services());
    ChangePasswordInAppDialog* d = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (d = topDialog<ChangePasswordInAppDialog>(*window, "changePasswordDialog")); }));
    typeInto(d, "currentPassword", kPassword);
    // The new password equals the current one, which is refused at once, as the check right after
    // the click shows.
    typeInto(d, "newPassword", kPassword);
    typeInto(d, "confirmNewPassword", kPassword);
    press(d, "changePasswordConfirm");
    EXPECT_EQ(labelText(d, "changePasswordError"), en(l10n::key::newPasswordMustBeDifferent));
    // The current password stays in its field from before; the two new ones are replaced.
    typeInto(d, "newPassword", kNewPassword);
    typeInto(d, "confirmNewPassword", kNewPassword);
    press(d, "changePasswordConfirm");
    if (c.fault == ChangeFault::none) {
        EXPECT_TRUE(awaitTask(std::move(change)));
    } else {
        ASSERT_TRUE(waitUntil([&] { return !labelText(d, "changePasswordError").isEmpty(); }, 15000));
        // Nothing claimed and nothing stored: the old password still opens the vault here.
        EXPECT_EQ(first->setting(QStringLiteral("encrypted_data_key")), before);
        EXPECT_EQ(d->isUnsettled(), c.unsettled);
        // Where the outcome is unknown the dialog says just that. A clear refusal gets the usual
        // error text and no offer to check.
        if (c.unsettled) {
            EXPECT_EQ(labelText(d, "changePasswordError"), en(l10n::key::passwordChangeUnsettled));
            screenshots(window->window.get(), QStringLiteral("change_password_unsettled"));
        } else {
            EXPECT_TRUE(
                labelText(d, "changePasswordError").startsWith(QStringLiteral("An error occurred: ")));
        }
        // The retry settles both sides.
        ASSERT_TRUE(waitUntil([&] {
            return findNamed<PrimaryButton>(d, QStringLiteral("changePasswordConfirm"))->isEnabled();
        }));
        // The injected reply is used up, so this request reaches the service. It has to succeed
        // whether the service still holds the old password or already took the new one.
        press(d, "changePasswordConfirm");
        EXPECT_TRUE(awaitTask(std::move(change)));
    }
    EXPECT_NE(first->setting(QStringLiteral("encrypted_data_key")), before);
    // Three things have to agree at the end: the stored key has changed, it equals the service's
    // copy, and the new password opens it.
    EXPECT_EQ(first->setting(QStringLiteral("encrypted_data_key")), service->encryptedDataKey(kEmail));
    EXPECT_TRUE(awaitTask(first->auth->verifyPassword(kNewPassword)));
    // Another device signs in with the new password.
    second = makeDevice(QStringLiteral("second"));
    EXPECT_TRUE(awaitTask(second->session->loginRemote(kEmail, kNewPassword)).sessionToken);
}

// The last value is true for the three faults whose reply leaves open what happened, and false
// where the service clearly accepted or refused.
INSTANTIATE_TEST_SUITE_P(
    Faults, PasswordChangeTest,
    ::testing::Values(ChangeCase{"accepted", ChangeFault::none, false},
                      ChangeCase{"refused", ChangeFault::refused, false},
                      ChangeCase{"unreadableBeforeApplied", ChangeFault::unreadableBefore, true},
                      ChangeCase{"unreadableAfterApplied", ChangeFault::unreadableAfter, true},
                      ChangeCase{"timeoutAfterApplied", ChangeFault::timeoutAfter, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountDialogsTest, RemoteChangeIsTakenOverWithTheNewPassword)
{
    signedIn();
    second = makeDevice(QStringLiteral("second"));
    // This device gets a vault of its own under the same address. Its data key has nothing to do
    // with the one at the service, which leads to the mismatch further down.
    ASSERT_TRUE(awaitTask(second->auth->registerVault(kEmail, QStringLiteral("unrelated pw"), false)));
    // The first device changes the password; the second still holds the old wrapped key.
    const auto token = awaitTask(first->session->stepUp(QStringLiteral("change_password"), kPassword));
    ASSERT_TRUE(awaitTask(first->session->changeMasterPassword(kPassword, kNewPassword, false, token)));
    auto guard = MasterPasswordRemoteChangeDialog::guard(page, first->services());
    EXPECT_EQ(awaitTask(std::move(guard)), std::optional<bool>(true)); // nothing pending here

    auto shown = MasterPasswordRemoteChangeDialog::show(page, second->services());
    ASSERT_TRUE(waitUntil([&] { return topDialog(*window, "remotePasswordChangeDialog") != nullptr; }));
    // While one such dialog is open a second call ends at once with no value, so that repeated
    // triggers do not stack dialogs.
    EXPECT_EQ(awaitTask(MasterPasswordRemoteChangeDialog::show(page, second->services())), std::nullopt);
    QWidget* d = topDialog(*window, "remotePasswordChangeDialog");
    screenshots(window->window.get(), QStringLiteral("remote_password_change"));
    // This password does not open the service's key, which is a different error from a key that
    // opens but belongs to another vault.
    typeInto(d, "remoteNewPassword", QStringLiteral("wrong new password"));
    press(d, "remotePasswordConfirm");
    ASSERT_TRUE(waitUntil(
        [&] { return labelText(d, "remotePasswordChangeError") == en(l10n::key::invalidNewPassword); }));
    typeInto(d, "remoteNewPassword", kNewPassword);
    // The right password gets past the first check, and the comparison with this device's vault
    // comes into play.
    press(d, "remotePasswordConfirm");
    // The service's key opens another vault than this device's: it is not stored.
    ASSERT_TRUE(waitUntil(
        [&] { return labelText(d, "remotePasswordChangeError") == en(l10n::key::remoteVaultKeyMismatch); },
        15000));
    press(d, "remotePasswordSignOut");
    // False means that the user chose to sign out, true that the device is up to date, and no
    // value that another dialog already has the question.
    EXPECT_EQ(awaitTask(std::move(shown)), std::optional<bool>(false));
}

// ---------------------------------------------------------------- recovery key and recovery

TEST_F(AccountDialogsTest, NewRecoveryKeyThenRecoveryOnASecondDevice)
{
    signedIn();
    auto dialog = RecoveryKeyDialog::show(page, first->services());
    RecoveryKeyDialog* d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = topDialog<RecoveryKeyDialog>(*window, "recoveryKeyDialog")); }));
    // The dialog is the one place where the key can be read, so it is noted for the comparison
    // with the next one.
    QString key = d->recoveryKey();
    // Saving is offered in steps: the button is hidden until the key was downloaded or copied,
    // then shown but disabled until the box is ticked.
    EXPECT_FALSE(findNamed<PrimaryButton>(d, QStringLiteral("saveRecoveryKey"))->isVisibleTo(d));
    press(d, "downloadRecoveryKit");
    ASSERT_TRUE(waitUntil(
        [&] { return findNamed<PrimaryButton>(d, QStringLiteral("saveRecoveryKey"))->isVisibleTo(d); },
        15000));
    EXPECT_FALSE(findNamed<PrimaryButton>(d, QStringLiteral("saveRecoveryKey"))->isEnabled());
    screenshots(window->window.get(), QStringLiteral("recovery_key_dialog"));
    press(d, "savedRecoveryKeyTick");
    // An upload that fails keeps the dialog open; the account still holds no copy of it.
    service->injectReply(QStringLiteral("/api/v1/auth/user/recovery-key"),
                         {500, R"({"code":"INTERNAL_SERVER_ERROR","message":"boom","details":[]})", {}});
    press(d, "saveRecoveryKey");
    ASSERT_TRUE(waitUntil([&] { return !labelText(d, "recoveryKeyUploadError").isEmpty(); }, 15000));
    EXPECT_EQ(topDialog(*window, "recoveryKeyDialog"), d);
    // The first upload used up the injected failure. The same key can be sent again without a new
    // download or tick, and as no earlier copy exists, no step-up is asked for.
    press(d, "saveRecoveryKey");
    awaitTask(std::move(dialog));

    // Replacing the copy at the service takes a step-up first.
    auto again = RecoveryKeyDialog::show(page, first->services());
    ASSERT_TRUE(waitUntil([&] { return (d = topDialog<RecoveryKeyDialog>(*window, "recoveryKeyDialog")); }));
    const QString earlier = key;
    key = d->recoveryKey();
    press(d, "copyRecoveryKey");
    // Copying counts as keeping the key just as the download did above, so it brings up the save
    // button too.
    ASSERT_TRUE(waitUntil(
        [&] { return findNamed<PrimaryButton>(d, QStringLiteral("saveRecoveryKey"))->isVisibleTo(d); }));
    press(d, "savedRecoveryKeyTick");
    press(d, "saveRecoveryKey");
    ASSERT_TRUE(typedStepUp(kPassword).isEmpty());
    awaitTask(std::move(again));
    // Each opening makes a new key; the earlier one is replaced by this upload.
    ASSERT_NE(key, earlier);

    // The new key checks out as the current one.
    auto check = CheckRecoveryKeyDialog::show(page, first->services());
    QWidget* c = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (c = topDialog(*window, "checkRecoveryKeyDialog")); }));
    // Typed in small letters, since a key copied by hand must be accepted whatever its case.
    typeInto(c, "checkRecoveryKeyField", key.toLower());
    press(c, "checkRecoveryKeyRun");
    ASSERT_TRUE(waitUntil(
        [&] { return labelText(c, "recoveryCheckResult") == en(l10n::key::recoveryKeyCheckCorrect); },
        15000));
    press(c, "checkRecoveryKeyClose");
    awaitTask(std::move(check));

    // Recovery on a second device: e-mail, mailed code, key and new password.
    second = makeDevice(QStringLiteral("second"));
    auto* screen = new RecoveryEntryScreen(second->services());
    window->show(screen);
    typeInto(screen, "recoveryEmail", QStringLiteral("  ANN@example.org"));
    press(screen, "recoveryAction");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == RecoveryEntryScreen::Step::verificationCode; }));
    for (const QString& bad : {QStringLiteral("12345"), QStringLiteral("+12345")}) {
        typeInto(screen, "recoveryVerificationCode", bad);
        // Five digits stay in the field as typed, but of "+12345" the field must not take the
        // sign. This works because typeInto() sends real key events.
        EXPECT_NE(findNamed<QLineEdit>(screen, QStringLiteral("recoveryVerificationCode"))->text(),
                  QStringLiteral("+12345"));
    }
    typeInto(screen, "recoveryVerificationCode", *service->lastMailCode(kEmail, QStringLiteral("recovery")));
    press(screen, "recoveryAction");
    ASSERT_TRUE(
        waitUntil([&] { return screen->step() == RecoveryEntryScreen::Step::recoveryKeyAndPassword; }));
    // The form is right and the key is not this account's, so the refusal has to come from the
    // attempt itself, not from the check of the input.
    typeInto(screen, "recoveryKeyField", QStringLiteral("AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHH"));
    typeInto(screen, "recoveryNewPassword", kNewPassword);
    typeInto(screen, "recoveryConfirmPassword", kNewPassword);
    press(screen, "recoveryAction");
    ASSERT_TRUE(waitUntil([&] { return screen->errorText() == en(l10n::key::invalidRecoveryCode); }, 15000));
    screenshots(window->window.get(), QStringLiteral("recovery_entry_screen"));
    // The field shows the whole pattern of a key, as wide as the window is: its last "X" is
    // drawn where an ellipsis would stand if it were cut (padding 16 a side).
    auto* keyField = findNamed<QLineEdit>(screen, QStringLiteral("recoveryKeyField"));
    keyField->clear();
    // A wide but low window, a narrower one and a phone-like one. Widths test the key field, and
    // low heights test the scrolling.
    for (const QSize size : {QSize(800, 440), QSize(480, 440), QSize(360, 640)}) {
        window->window->resize(size);
        // The new size reaches the widgets through events, so these must run before anything is
        // measured.
        ASSERT_TRUE(runPendingEvents());
        const QFontMetrics metrics(keyField->font());
        // The room for text is the field's width without 16 of padding and a further 2 on each
        // side, which is 36 in all.
        EXPECT_LE(metrics.horizontalAdvance(keyField->placeholderText()), keyField->width() - 2 * 16 - 2 * 2)
            << size.width() << "x" << size.height();
        // elidedText() gives back its input unchanged only if it fits, which confirms the width
        // check by the way the text would be drawn.
        EXPECT_EQ(metrics.elidedText(keyField->placeholderText(), Qt::ElideRight,
                                     keyField->width() - 2 * 16 - 2 * 2),
                  keyField->placeholderText());
        // A short window scrolls the step: the heading, the fields, the error and the button each
        // keep the height they need.
        EXPECT_EQ(test::squashedWidgets(screen).join(u'\n').toStdString(), "")
            << size.width() << "x" << size.height();
        EXPECT_EQ(test::cutLabels(screen).join(u'\n').toStdString(), "")
            << size.width() << "x" << size.height();
    }
    window->window->resize(800, 440);
    ASSERT_TRUE(runPendingEvents());
    screenshots(window->window.get(), QStringLiteral("recovery_entry_screen_800x440"));
    {
        // The pictures switch between the themes and back, which can set fonts and styles anew, so
        // the field is measured once more.
        const QFontMetrics metrics(keyField->font());
        EXPECT_EQ(metrics.elidedText(keyField->placeholderText(), Qt::ElideRight,
                                     keyField->width() - 2 * 16 - 2 * 2),
                  keyField->placeholderText())
            << "after a theme switch";
    }
    typeInto(screen, "recoveryKeyField", QStringLiteral("AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHH"));
    // The formatted form of the key is accepted, as the user finds it written. typeInto() clears
    // the field first, so nothing of the previous text remains.
    typeInto(screen, "recoveryKeyField", RecoveryKeyService::formatRecoveryKey(key));
    press(screen, "recoveryAction");
    // This device had no vault before. The appearance of a stored key is the sign that the
    // recovery went through.
    ASSERT_TRUE(
        waitUntil([&] { return second->setting(QStringLiteral("encrypted_data_key")).has_value(); }, 20000));
    EXPECT_EQ(second->setting(QStringLiteral("user_email")), QStringLiteral("ANN@example.org"));
    // The recovered vault opens with the new password here, and the service takes the same
    // password for the sign-in below.
    EXPECT_TRUE(awaitTask(second->auth->verifyPassword(kNewPassword)));
    EXPECT_TRUE(awaitTask(second->session->loginRemote(kEmail, kNewPassword)).sessionToken);
}

TEST_F(AccountDialogsTest, RecoveryKeyButtonsStackOnANarrowWindowAndCloseFromTheHeader)
{
    signedIn();
    // One width on either side of the point where the two buttons change from a row to a column.
    for (const int width : {1280, 360}) {
        window->window->resize(width, 860);
        auto dialog = RecoveryKeyDialog::show(page, first->services());
        RecoveryKeyDialog* d = nullptr;
        ASSERT_TRUE(
            waitUntil([&] { return (d = topDialog<RecoveryKeyDialog>(*window, "recoveryKeyDialog")); }));
        auto* copy = findNamed<QPushButton>(d, QStringLiteral("copyRecoveryKey"));
        auto* pdf = findNamed<QPushButton>(d, QStringLiteral("downloadRecoveryKit"));
        ASSERT_TRUE(copy && pdf);
        // Polled, because the positions are right only after the layout has run. Each branch
        // compares both axes: stacked means the same x and a greater y, side by side the same y
        // and a greater x.
        EXPECT_TRUE(waitUntil([&] {
            const QPoint a = copy->mapTo(d, QPoint());
            const QPoint b = pdf->mapTo(d, QPoint());
            return width < 400 ? a.y() < b.y() && a.x() == b.x() : a.y() == b.y() && a.x() < b.x();
        })) << width;
        // The right edge of the dialog, in the window's coordinates, must not go beyond the
        // window.
        EXPECT_LE(d->mapTo(window->window.get(), QPoint(d->width(), 0)).x(), width) << width;
        saveScreenshot(window->window.get(), QStringLiteral("recovery_key_dialog_%1.png").arg(width));
        // There is no second close button in the body; the one in the header is the way out at
        // both widths.
        EXPECT_EQ(findNamed<QWidget>(d, QStringLiteral("recoveryKeyClose")), nullptr);
        press(d, "accountDialogClose");
        awaitTask(std::move(dialog));
    }
}

TEST_F(AccountDialogsTest, RecoveryRefusesToReplaceAnotherAccountsVault)
{
    signedIn();
    second = makeDevice(QStringLiteral("second"));
    // The second device belongs to someone else: it holds another address and a stored key that
    // must survive the attempt.
    awaitTask(second->auth->saveUserEmail(QStringLiteral("bob@example.org")));
    const QString kept = QStringLiteral("v1-key-of-bob");
    awaitTask(second->auth->saveEncryptedDataKeyBase64(kept));
    auto recovery = second->session->newAccountRecovery();
    RecoveryVerifyResponse verified;
    // Filler that stands for the service's answer. Nothing in it needs to be readable, since the
    // refusal has to come before it is used.
    verified.encryptedRecoveryKey = QString::fromLatin1(QByteArray(76, 'x').toBase64());
    verified.recoveryCompletionToken = QStringLiteral("token");
    service->clearRequests();
    EXPECT_THROW(
        awaitTask(recovery->complete(kEmail, verified, QStringLiteral("AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHH"),
                                     kNewPassword, std::nullopt)),
        RecoveryAccountMismatchError);
    // Refused before anything was sent. A request would have changed the account's password
    // although this device could not take over the vault.
    EXPECT_TRUE(service->requests().isEmpty());
    EXPECT_EQ(second->setting(QStringLiteral("encrypted_data_key")), kept);
}

// The validators return the error text, or nothing if the input is fine; EXPECT_FALSE therefore
// means accepted.
TEST(RecoveryValidators, RefuseWhatIsNoCodeOrKey)
{
    const auto l = AppLocalizations::of(nullptr);
    EXPECT_EQ(RecoveryEntryScreen::validateEmail(QStringLiteral("ann@example"), l),
              en(l10n::key::emailInvalid));
    // The dot may stand anywhere in the address: this one has it before the @ and passes, while
    // the address without any dot does not.
    EXPECT_FALSE(RecoveryEntryScreen::validateEmail(QStringLiteral("a.nn@example"), l));
    // Apart from the first, these have six characters, so counting characters would let them
    // through; each must be a digit. No spaces are trimmed here.
    for (const char* bad : {"12345", "+12345", "-12345", " 12345", "12345a"}) {
        EXPECT_EQ(RecoveryEntryScreen::validateVerificationCode(QString::fromLatin1(bad), l),
                  en(l10n::key::invalidVerificationCode))
            << bad;
    }
    EXPECT_FALSE(RecoveryEntryScreen::validateVerificationCode(QStringLiteral("012345"), l));
    // Small letters and dashes are fine: without the dashes these are the 32 characters of a key.
    // The next two have 31 and 33 and are refused.
    EXPECT_FALSE(RecoveryEntryScreen::validateRecoveryCode(
        QStringLiteral("aaaa-bbbb-cccc-dddd-eeee-ffff-gggg-hhhh"), l));
    EXPECT_TRUE(
        RecoveryEntryScreen::validateRecoveryCode(QStringLiteral("AAAABBBBCCCCDDDDEEEEFFFFGGGGHHH"), l));
    EXPECT_TRUE(
        RecoveryEntryScreen::validateRecoveryCode(QStringLiteral("AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHI"), l));
}

// ---------------------------------------------------------------- deletion and removal

TEST_F(AccountDialogsTest, DeletionWithTheMailedCodeWipesEverythingAndAFailedWipeIsRetriedAlone)
{
    signedIn();
    // A copy of the device's services, so that the backups folder can point into a fresh directory
    // for this test.
    SignInServices services = first->services();
    services.backupsFolder = freshDir(QStringLiteral("docs")) + QStringLiteral("/Quorvan/backups");
    const auto backups = backupsOfTwoAccounts(services.backupsFolder, kEmail);
    // Makes the first clearing of local data fail, after the service has already deleted the
    // account.
    first->wipe->failingClears = 1;
    auto deletion = DeleteAccountDialog::show(page, services);
    DeleteAccountDialog* d = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (d = topDialog<DeleteAccountDialog>(*window, "deleteAccountDialog")); }));
    screenshots(window->window.get(), QStringLiteral("delete_account"));
    // The step that cannot be undone is asked for by a button in the error colour, as the band
    // above it is, not in the primary colour of everyday actions.
    auto* confirm = findNamed<PrimaryButton>(d, QStringLiteral("deleteAccountPrimary"));
    ASSERT_TRUE(confirm);
    // The pixel is taken in the middle of the width but close to the top edge, above the text, so
    // it shows the fill colour. The tolerance of 8 allows for small differences in drawing.
    const QImage button = confirm->grab().toImage();
    EXPECT_LE(test::colourDistance(button.pixelColor(button.width() / 2, 6), currentTheme().scheme.error), 8);
    press(d, "deleteAccountPrimary");
    // The first click leads to the password check; the dialog moves on to the code only when that
    // has passed.
    ASSERT_TRUE(typedStepUp(kPassword).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return d->step() == DeleteAccountDialog::Step::verify; }));
    // The mailed-code notice is good news, whatever the primary colour: never in the error colour.
    auto* sent = findNamed<QLabel>(d, QStringLiteral("deleteAccountSent"));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->isVisibleTo(d));
    EXPECT_NE(sent->palette().color(QPalette::WindowText), currentTheme().scheme.error);
    EXPECT_EQ(sent->palette().color(QPalette::WindowText), goodNewsColor(currentTheme()));
    // The deletion code has eight digits, not six. Seven are refused at once, with no waiting
    // between the click and the check.
    typeInto(d, "deleteAccountCode", QStringLiteral("1234567"));
    press(d, "deleteAccountPrimary");
    EXPECT_EQ(labelText(d, "deleteAccountError"), en(l10n::key::enterEightDigitCode));
    const auto code = service->lastMailCode(kEmail, QStringLiteral("delete-account"));
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 8);
    typeInto(d, "deleteAccountCode", *code);
    press(d, "deleteAccountPrimary");
    // The account is gone already: the failed step is told in its own words, not as a failed clearing.
    const QString wipeFailure = accountErrorText(
        std::make_exception_ptr(QuorvanError(QStringLiteral("disk busy"))), AppLocalizations::of(nullptr));
    ASSERT_TRUE(waitUntil([&] { return labelText(d, "deleteAccountError") == wipeFailure; }, 15000));
    EXPECT_FALSE(labelText(d, "deleteAccountError").contains(QStringLiteral("Failed to clear data")));
    // The order matters: the account goes first and the local data after it, so a failed clearing
    // leaves no account behind at the service.
    EXPECT_FALSE(service->hasAccount(kEmail));
    EXPECT_TRUE(d->accountDeleted());
    // From here on the list holds only what the retry sends, which the loop below relies on.
    service->clearRequests();
    press(d, "deleteAccountPrimary");
    EXPECT_EQ(awaitTask(std::move(deletion)), std::optional<bool>(true));
    EXPECT_EQ(first->wipe->resets, 1);
    // Two clearings, the one that failed and the one that worked, but a single reset, as that
    // belongs to the successful run.
    EXPECT_EQ(first->wipe->clears, 2);
    // The retry must not verify the deletion again: the account is gone, and asking for it would
    // fail each time.
    for (const auto& r : service->requests()) {
        EXPECT_NE(r.path, QStringLiteral("/api/v1/auth/user/delete/verify"));
    }
    // The folder is every account's of this desktop user: only this account's backups went.
    for (const auto& [name, own] : backups) {
        // Existing and being the account's own must be opposites: own files are gone, and those of
        // others, the similar address and the notes remain.
        EXPECT_NE(QFileInfo::exists(services.backupsFolder + QLatin1Char('/') + name), own)
            << name.toStdString();
    }
    EXPECT_EQ(first->wipe->connectionEnds, 2);
    // A restart finds nothing: no account, no vault key.
    AuthService restarted(first->settings, &first->vault->registry().cryptoService());
    // A new auth service over the same settings sees what is really stored, not what the old one
    // may still remember.
    EXPECT_FALSE(awaitTask(restarted.getUserEmail()));
    EXPECT_FALSE(awaitTask(restarted.getEncryptedDataKeyBase64()));
}

// The password check and the two confirmations that cannot be undone keep what was typed from a
// stray click, but Escape puts them away as their Cancel does, leaving the account and the vault
// as they were.
TEST_F(AccountDialogsTest, EscapeCancelsTheStepUpTheDeletionAndTheRemoval)
{
    signedIn();
    SignInServices services = first->services();
    auto stepUp = StepUpDialog::obtain(page, *first->session, QStringLiteral("delete_account"));
    QWidget* asked = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (asked = topDialog(*window, "stepUpDialog")); }));
    typeInto(asked, "stepUpPassword", QStringLiteral("half typed"));
    // The key goes to the text field, where the focus would be while typing, so Escape has to get
    // from there to the dialog.
    QTest::keyClick(findNamed<QLineEdit>(asked, QStringLiteral("stepUpPassword")), Qt::Key_Escape);
    EXPECT_FALSE(awaitTask(std::move(stepUp)));
    auto deletion = DeleteAccountDialog::show(page, services);
    QWidget* d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = topDialog(*window, "deleteAccountDialog")); }));
    // A point in the corner of the route, beside the dialog, which is where a stray click would
    // land.
    QTest::mouseClick(window->nav->topRoute(), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(topDialog(*window, "deleteAccountDialog"), d) << "the barrier keeps the dialog";
    // Sent to whichever widget has the focus, as a real key press would be, and to the dialog
    // itself if none has.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, Qt::Key_Escape);
    EXPECT_EQ(awaitTask(std::move(deletion)), std::optional<bool>(false));

    auto removal = RemoveAccountDialog::show(page, services);
    ASSERT_TRUE(waitUntil([&] { return (d = topDialog(*window, "removeAccountDialog")); }));
    typeInto(d, "removeAccountPassword", kPassword);
    QTest::keyClick(findNamed<QLineEdit>(d, QStringLiteral("removeAccountPassword")), Qt::Key_Escape);
    EXPECT_FALSE(awaitTask(std::move(removal)));
    // Three escapes and no effect: nothing was reset, the stored key is in place and the service
    // still has the account.
    EXPECT_EQ(first->wipe->resets, 0);
    EXPECT_TRUE(first->setting(QStringLiteral("encrypted_data_key")).has_value());
    EXPECT_TRUE(service->hasAccount(kEmail));
}

TEST_F(AccountDialogsTest, RemovalNeedsThePasswordAndLeavesTheAccount)
{
    signedIn();
    SignInServices services = first->services();
    services.backupsFolder = freshDir(QStringLiteral("docs")) + QStringLiteral("/Quorvan/backups");
    auto removal = RemoveAccountDialog::show(page, services);
    QWidget* d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = topDialog(*window, "removeAccountDialog")); }));
    screenshots(window->window.get(), QStringLiteral("remove_account"));
    typeInto(d, "removeAccountPassword", QStringLiteral("not my password"));
    press(d, "removeAccountPrimary");
    ASSERT_TRUE(waitUntil(
        [&] { return labelText(d, "removeAccountError") == en(l10n::key::incorrectPassword); }, 15000));
    // A wrong password must not have removed anything; the key is checked before the right one is
    // typed.
    EXPECT_TRUE(first->setting(QStringLiteral("encrypted_data_key")).has_value());
    typeInto(d, "removeAccountPassword", kPassword);
    press(d, "removeAccountPrimary");
    EXPECT_TRUE(awaitTask(std::move(removal)));
    // The local reset is the same as after a deletion. What differs is that the connections are
    // not ended and the account stays at the service.
    EXPECT_EQ(first->wipe->resets, 1);
    EXPECT_EQ(first->wipe->connectionEnds, 0) << "the account and its connections stay";
    EXPECT_FALSE(first->setting(QStringLiteral("encrypted_data_key")).has_value());
    EXPECT_TRUE(service->hasAccount(kEmail));
}

TEST(LocalWipe, RemovesALinkToTheBackupsFolderWithoutFollowingIt)
{
    const QString root = freshDir(QStringLiteral("wipe"));
    // The real folder lies outside the one to be removed and holds a file, so that following the
    // link would be noticed.
    QDir().mkpath(root + QStringLiteral("/elsewhere"));
    QFile keep(root + QStringLiteral("/elsewhere/archive.qvb"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("x");
    keep.close();
    QDir().mkpath(root + QStringLiteral("/Quorvan"));
    const QString link = root + QStringLiteral("/Quorvan/backups");
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/elsewhere"), link));
    EXPECT_TRUE(removeBackupsFolder(link));
    // The link itself is asked about, not its target: the target exists in any case.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/elsewhere/archive.qvb")));
    // A folder that is not there counts as removed, so a repeated clean-up does not fail on it.
    EXPECT_TRUE(removeBackupsFolder(root + QStringLiteral("/missing")));
}

TEST(SecretFiles, AreWrittenOwnerOnly)
{
    const QString path = freshDir(QStringLiteral("qr")) + QStringLiteral("/quorvan_2fa_qr_1.png");
    writeOwnerOnlyFile(path, QByteArray("png"));
    // Looks only at the rights of the group and of others, none of which may be set. The owner's
    // own rights are not checked.
    EXPECT_EQ(QFile(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                           QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
}

TEST(TotpUri, PartsForTheManualEntry)
{
    // The part before the colon is the issuer and is left out of the label, and %40 is decoded to
    // "@", as the user has to type both by hand.
    auto p =
        parseTotpUri(QStringLiteral("otpauth://totp/Quorvan:ann%40example.org?secret=ABC&issuer=Quorvan"));
    EXPECT_EQ(p.secret, QStringLiteral("ABC"));
    EXPECT_EQ(p.issuer, QStringLiteral("Quorvan"));
    EXPECT_EQ(p.accountLabel, QStringLiteral("ann@example.org"));
    // Without an issuer the field stays empty instead of being guessed, and the whole path is the
    // label.
    p = parseTotpUri(QStringLiteral("otpauth://totp/plain?secret=ABC"));
    EXPECT_FALSE(p.issuer);
    EXPECT_EQ(p.accountLabel, QStringLiteral("plain"));
    // With no path after "totp" there is no label either, which is told by a missing value and not
    // by an empty text.
    p = parseTotpUri(QStringLiteral("otpauth://totp?secret=ABC"));
    EXPECT_FALSE(p.accountLabel);
}

TEST(QrCode, TooLongATextDrawsNoCode)
{
    QrCodeView ok(QStringLiteral("otpauth://totp/Quorvan:ann?secret=ABC"));
    EXPECT_TRUE(ok.encoded());
    // The largest QR code holds 2953 bytes, and small letters need a byte each, so 5000 of them
    // cannot fit.
    QrCodeView tooLong(QString(5000, QChar(u'x')));
    EXPECT_FALSE(tooLong.encoded());
    // The view must still be able to paint itself without a code to draw.
    EXPECT_FALSE(tooLong.grab().isNull());
}

} // namespace
} // namespace quorvan::test

TEST(SecretTextView, WrapsALongSecretInsideTheWordAndKeepsItExact)
{
    // 64 characters without a space or any other place to break a line, so wrapping by words alone
    // would leave one long line.
    const QString secret = QStringLiteral("JBSFL8BXZNGV2ZTBCHBWA0JNHBKK8HPBAXGGY6TARVUL3RTGKWCQB8WGHAKU0SNO");
    quorvan::SecretTextView view(secret);
    // Narrow enough to need several lines and too low for them: the view has to grow in height by
    // itself.
    view.resize(160, 20);
    view.show();
    // The view is laid out through events, so these have to run before lines and height are
    // measured.
    QCoreApplication::processEvents();
    const int lineSpacing = QFontMetrics(view.font()).lineSpacing();
    // The text has no line break and so is a single block; the number counts the lines it was
    // wrapped into.
    const int lines = view.document()->firstBlock().layout()->lineCount();
    EXPECT_GT(lines, 1);
    EXPECT_GE(view.height(), lines * lineSpacing);
    EXPECT_EQ(view.toPlainText(), secret);
    view.selectAll();
    // selectedText() would contain separator characters if breaks had been put into the text.
    // Equality shows that the wrapping is drawn only and a copied secret is exact.
    EXPECT_EQ(view.textCursor().selectedText(), secret);
}
