/*
 * Drives the lock screen through its own field and button against a device with a registered
 * vault, then checks the wording of the wait message and the text and layout of the recovery kit
 * PDF. The lock screen tests share one hand-moved clock: the throttle that counts failures and the
 * screen that shows the wait both read it. A test therefore moves time by adding to that value and
 * then asks the count-down to refresh. Checks of a password run asynchronously, so tests wait for
 * a condition before they look at the result. The message and PDF tests use no fixture and call
 * the formatting code directly.
 */
#include "support/screens_fixture.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/pdf_service.h"
#include "shell/catalogue_setup.h"
#include "widgets/account/lock_screen.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/primary_button.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QBuffer>
#include <QLineEdit>
#include <QPdfDocument>
#include <QRegularExpression>
#include <QTest>

namespace quorvan::test {
namespace {

// Each test starts with a registered, locked vault and a lock screen that has reached its password
// stage. The vault and its failure count belong to the device, not to the screen, so a test can
// replace the screen and carry on with the same state.
class LockScreenTest : public ScreensTest {
  protected:
    void SetUp() override
    {
        ScreensTest::SetUp();
        // The fonts and sizes of the application's theme, as its window has them, whatever the
        // tests before in this program did: they decide where the notice wraps.
        ThemeManager::instance().apply();
        device = makeDevice(QStringLiteral("lock"));
        ASSERT_TRUE(awaitTask(device->auth->registerVault(kEmail, kPassword, false)));
        nowMs = QDateTime::currentMSecsSinceEpoch();
        // The throttle and the screen must read the same value. With two clocks, the end of the
        // back-off and the remaining time shown could disagree.
        device->auth->throttle().setClock([this] { return nowMs; });
        setUiClockForTesting([this] { return QDateTime::fromMSecsSinceEpoch(nowMs); });
        device->auth->lock();
        // Waits for the data key to be gone as well as for the locked state, so that the screen is
        // not built while locking is still under way.
        ASSERT_TRUE(waitUntil([this] { return device->auth->isLocked() && !device->auth->dataKey(); }));
        window.show(screen = new LockScreen(device->services()));
        ASSERT_TRUE(waitUntil([this] { return screen->stage() == UnlockStage::password; }));
    }
    void TearDown() override
    {
        // The clock function captures this fixture and is set through a free function, so it has
        // to be replaced before the fixture goes.
        setUiClockForTesting({});
        // The screens were built from the device's services, so they are taken down before the
        // device is reset.
        window.nav->popToFirst();
        device.reset();
        ScreensTest::TearDown();
    }

    // Makes one try and returns when it is over: either the screen is no longer busy or the vault
    // is open. The field is cleared first because a failed try leaves its text there. A failed
    // assertion here ends only this helper, not the calling test.
    void typeAndUnlock(const QString& password)
    {
        auto* field = findNamed<QLineEdit>(screen, QStringLiteral("lockPassword"));
        field->clear();
        QTest::keyClicks(field, password);
        findNamed<PrimaryButton>(screen, QStringLiteral("unlockButton"))->click();
        ASSERT_TRUE(waitUntil([this] { return !screen->isBusy() || !device->auth->isLocked(); }));
    }
    QString notice() const { return findNamed<SignInNotice>(screen, QStringLiteral("signInNotice"))->text(); }
    bool unlockEnabled() const
    {
        return findNamed<PrimaryButton>(screen, QStringLiteral("unlockButton"))->isEnabled();
    }

    std::unique_ptr<Device> device;
    TestWindow window;
    // The helpers look up their widgets through this pointer, so a test that shows another lock
    // screen must assign it here first.
    LockScreen* screen = nullptr;
    // Milliseconds since the epoch. It stands still unless a test adds to it, so remaining times
    // are exact.
    qint64 nowMs = 0;
};

TEST_F(LockScreenTest, WrongPasswordShowsIncorrectThenRightOneUnlocks)
{
    saveScreenshot(window.window.get(), QStringLiteral("lock_screen.png"));
    typeAndUnlock(QStringLiteral("wrong password"));
    EXPECT_EQ(notice(), QStringLiteral("Incorrect password"));
    EXPECT_TRUE(device->auth->isLocked());
    // One wrong try does not start a back-off, so the button must be usable again at once.
    EXPECT_TRUE(unlockEnabled());

    typeAndUnlock(kPassword);
    EXPECT_TRUE(waitUntil([this] { return !device->auth->isLocked(); }));
    EXPECT_TRUE(device->auth->dataKey());
}

TEST_F(LockScreenTest, AFailedTryIsSelectedSoTheNextTypedReplacesIt)
{
    auto* field = findNamed<QLineEdit>(screen, QStringLiteral("lockPassword"));
    QTest::keyClicks(field, QStringLiteral("wrong password"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] { return notice() == QStringLiteral("Incorrect password"); }));
    EXPECT_EQ(field->text(), QStringLiteral("wrong password")) << "the try stays to be looked at";
    EXPECT_EQ(field->selectedText(), QStringLiteral("wrong password"));
    // Typed without clearing the field. Without the selection, the password would be appended to
    // "wrong password" and the vault would stay locked.
    QTest::keyClicks(field, kPassword);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([this] { return !device->auth->isLocked(); }));
}

TEST_F(LockScreenTest, BackOffCountsDownWithUnlockDisabledThenAllowsUnlock)
{
    // The focus check near the end needs an active window, since QApplication reports no focus
    // widget without one.
    window.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.window.get()));
    for (int i = 0; i < 5; ++i) {
        typeAndUnlock(QStringLiteral("wrong %1").arg(i));
    }
    ASSERT_TRUE(screen->backoffEnd());
    EXPECT_EQ(notice(), QStringLiteral("Too many incorrect attempts. Try again after 30 seconds."));
    EXPECT_FALSE(unlockEnabled());

    // Of the 30,000 ms, 500 are left. The message rounds up, so it says 1 second and not 0.
    nowMs += 29'500;
    auto* countdown = findNamed<UnlockThrottleCountdown>(screen, QStringLiteral("throttleCountdown"));
    ASSERT_TRUE(countdown);
    countdown->refreshNow();
    EXPECT_EQ(notice(), QStringLiteral("Too many incorrect attempts. Try again after 1 second."));

    // The clock is now 30,500 ms past the fifth try, 500 ms beyond the end of the back-off.
    nowMs += 1'000;
    countdown->refreshNow();
    ASSERT_TRUE(waitUntil([this] { return !screen->backoffEnd(); }));
    EXPECT_EQ(notice(), QString());
    EXPECT_TRUE(unlockEnabled());
    // The next try is typed at once: the keys are back in the field.
    EXPECT_EQ(QApplication::focusWidget(), findNamed<QLineEdit>(screen, QStringLiteral("lockPassword")));

    typeAndUnlock(kPassword);
    EXPECT_TRUE(waitUntil([this] { return !device->auth->isLocked(); }));
}

// The form stands centred: from the first wrong try through the count-down to its end, the field
// and the button stay where they are as the notice under them changes and goes, also where the
// back-off's notice takes more lines than the wrong password's (German in a low window).
TEST_F(LockScreenTest, TheFieldStaysInPlaceThroughTheBackOff)
{
    for (const auto& [language, size] :
         {std::pair{"en", QSize(1000, 800)}, std::pair{"de", QSize(800, 440)}}) {
        SCOPED_TRACE(language);
        useCatalogue(QString::fromLatin1(language));
        window.window->resize(size);
        window.show(screen = new LockScreen(device->services()));
        ASSERT_TRUE(waitUntil([this] { return screen->stage() == UnlockStage::password; }));
        auto* field = findNamed<QLineEdit>(screen, QStringLiteral("lockPassword"));
        auto* button = findNamed<PrimaryButton>(screen, QStringLiteral("unlockButton"));
        // Where both stand once the layouts of the last change have settled.
        const auto place = [&] {
            EXPECT_TRUE(runPendingEvents());
            return std::pair{field->mapTo(window.window.get(), QPoint(0, 0)),
                             button->mapTo(window.window.get(), QPoint(0, 0))};
        };
        // The first try stands outside the loop so that the reference position is taken with the
        // wrong password's notice showing. The four tries after it make five, which starts the
        // back-off.
        typeAndUnlock(QStringLiteral("wrong 0"));
        ASSERT_EQ(notice(), AppLocalizations::of(screen).text(l10n::key::incorrectPassword));
        const auto atStart = place();
        for (int i = 1; i < 5; ++i) {
            typeAndUnlock(QStringLiteral("wrong %1").arg(i));
        }
        ASSERT_TRUE(screen->backoffEnd());
        EXPECT_EQ(place(), atStart) << notice().toStdString();
        auto* countdown = findNamed<UnlockThrottleCountdown>(screen, QStringLiteral("throttleCountdown"));
        ASSERT_TRUE(countdown);
        // The steps leave 20 s and then 0.5 s of the 30 s, so the notice is checked with different
        // wordings while the back-off still runs. The further second after the loop ends it.
        for (const qint64 step : {10'000, 19'500}) {
            nowMs += step;
            countdown->refreshNow();
            EXPECT_EQ(place(), atStart) << notice().toStdString();
        }
        nowMs += 1'000;
        countdown->refreshNow();
        ASSERT_TRUE(waitUntil([this] { return !screen->backoffEnd(); }));
        EXPECT_EQ(notice(), QString());
        EXPECT_EQ(place(), atStart);
        window.nav->pop();
        // The failure count outlives the screen. It is cleared so that the next language's first
        // wrong try again gives the plain wrong password notice and not a back-off.
        awaitTask(device->auth->throttle().recordSuccess());
    }
    // The catalogue was switched for this test, and other tests here compare English texts.
    useCatalogue(QStringLiteral("en"));
}

TEST_F(LockScreenTest, LockDuringBackOffOpensWithCountdownRunning)
{
    for (int i = 0; i < 5; ++i) {
        typeAndUnlock(QStringLiteral("wrong %1").arg(i));
    }
    window.nav->popToFirst();
    // The new screen has seen no failed try itself, so it must learn of the running back-off from
    // the device's services.
    window.show(screen = new LockScreen(device->services()));
    ASSERT_TRUE(waitUntil([this] { return screen->backoffEnd().has_value(); }));
    EXPECT_FALSE(unlockEnabled());
    EXPECT_TRUE(notice().startsWith(QStringLiteral("Too many incorrect attempts.")));
}

TEST_F(LockScreenTest, ClosedWhileUnlockingLeavesTheUnlockToTheVault)
{
    // The screen goes while the password is being checked: the check is the vault's own work and
    // ends as it would have; nothing of the gone screen is touched.
    const std::pair<QString, bool> cases[] = {{QStringLiteral("wrong password"), false}, {kPassword, true}};
    // The wrong password comes first, because the right one leaves the vault open with nothing
    // more to unlock.
    for (const auto& [password, opens] : cases) {
        SCOPED_TRACE(opens);
        // After a wrong password the vault simply stays locked, so a rise over this count is the
        // sign that the check has ended.
        const qint64 failuresBefore = awaitTask(device->auth->throttle().failures());
        QTest::keyClicks(findNamed<QLineEdit>(screen, QStringLiteral("lockPassword")), password);
        findNamed<PrimaryButton>(screen, QStringLiteral("unlockButton"))->click();
        // Proves that the check is still running when the screen is deleted; otherwise the test
        // would show nothing.
        ASSERT_TRUE(screen->isBusy());
        delete screen;
        screen = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            return !device->auth->isLocked() ||
                   awaitTask(device->auth->throttle().failures()) > failuresBefore;
        }));
        EXPECT_EQ(!device->auth->isLocked(), opens);
        if (!opens) {
            window.show(screen = new LockScreen(device->services()));
            ASSERT_TRUE(waitUntil([this] { return screen->stage() == UnlockStage::password; }));
        }
    }
}

// Counts the times a widget loses the keyboard focus.
class FocusLosses : public QObject {
  public:
    explicit FocusLosses(QWidget* field) { field->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The comparison adds 1 for a focus loss and 0 for other events. Returning false lets the
        // field handle the event as usual.
        count += event->type() == QEvent::FocusOut;
        return false;
    }
    int count = 0;
};

TEST_F(LockScreenTest, TapOnTheFocusedFieldAttachesTheKeyboardAnew)
{
    window.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.window.get()));
    auto* field = findNamed<QLineEdit>(screen, QStringLiteral("lockPassword"));
    // A wide window puts the keys in the field as the form shows; start without them.
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    field->clearFocus();
    // Created after the focus was cleared, so that loss is not counted.
    FocusLosses losses(field);

    // The tap that gives the field the keys does nothing more.
    QTest::mouseClick(field, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    // Gives work queued by the tap a chance to run, so that a late focus loss would show in the
    // count.
    QCoreApplication::processEvents();
    EXPECT_EQ(losses.count, 0);

    // A tap on the field that has them: out and back in, the typed text kept.
    QTest::keyClicks(field, QStringLiteral("abc"));
    QTest::mouseClick(field, Qt::LeftButton);
    EXPECT_EQ(losses.count, 1);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    EXPECT_EQ(field->text(), QStringLiteral("abc"));
    // The letter lands after "abc", so coming back into the field neither selected the text nor
    // moved the cursor to the front.
    QTest::keyClicks(field, QStringLiteral("d"));
    EXPECT_EQ(field->text(), QStringLiteral("abcd"));
}

TEST(UnlockThrottleMessage, WordsTheWait)
{
    const auto l = AppLocalizations::english();
    using std::chrono::milliseconds;
    // Seconds are rounded up, with 1 as the least: 3250 ms gives 4. From 60 rounded seconds the
    // form changes to minutes and seconds, so 59500 ms gives 1:00 while 59000 ms still gives 59
    // seconds.
    const std::pair<qint64, const char*> cases[] = {
        {0, "Too many incorrect attempts. Try again after 1 second."},
        {3250, "Too many incorrect attempts. Try again after 4 seconds."},
        {59000, "Too many incorrect attempts. Try again after 59 seconds."},
        {59500, "Too many incorrect attempts. Try again in 1:00."},
        {61000, "Too many incorrect attempts. Try again in 1:01."},
        {900000, "Too many incorrect attempts. Try again in 15:00."},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(unlockThrottleWaitMessage(milliseconds(ms), l), QString::fromUtf8(text)) << ms;
    }
}

// The count-down of a language with digits of its own is written in them, as its dates are.
TEST(UnlockThrottleMessage, CountsInTheDigitsOfTheLanguage)
{
    using std::chrono::milliseconds;
    for (const auto& [language, one] : {std::pair{"ur", u'\u06F1'}, std::pair{"hi", u'\u0967'}}) {
        const auto l = AppLocalizations::forLanguage(QString::fromLatin1(language));
        // These give 1 second, 1:01 and 1:51. Each contains a one, so the same digit can be looked
        // for in both forms of the message.
        for (const qint64 ms : {1000LL, 61000LL, 111000LL}) {
            const QString text = unlockThrottleWaitMessage(milliseconds(ms), l);
            EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[0-9]")))) << text.toStdString();
            EXPECT_TRUE(text.contains(QChar(one))) << text.toStdString();
        }
    }
}

// The kit's date of making is written in the language's digits, as the screens write dates.
TEST(RecoveryKitPdf, DatesTheKitInTheDigitsOfTheLanguage)
{
    const QDateTime made(QDate(2026, 12, 15), QTime(8, 14));
    const QString urdu = PdfService::formatDateTime(made, QStringLiteral("ur"));
    EXPECT_TRUE(urdu.contains(QStringLiteral("۲۰۲۶"))) << urdu.toStdString();
    // The pattern matches ASCII digits only, so this covers the day and the time too, where the
    // check above covers just the year.
    EXPECT_FALSE(urdu.contains(QRegularExpression(QStringLiteral("[0-9]")))) << urdu.toStdString();
    EXPECT_TRUE(PdfService::formatDateTime(made, QStringLiteral("en")).contains(QStringLiteral("2026")));
}

TEST(RecoveryKitPdf, IsOneA4PageWithTheKey)
{
    // Lower case with mixed spaces and a hyphen, to show that the PDF prints the key in its
    // uniform form whatever separators it was given.
    const QString key = QStringLiteral("abcd efgh-ijkl mnop qrst uvwx yz23 4567");
    PdfService service;
    const QByteArray pdf = awaitTask(service.generateRecoveryKitPdf(
        QDateTime(QDate(2026, 12, 15), QTime(8, 14)), AppLocalizations::english(), key,
        {QStringLiteral("1.0.0"), QStringLiteral("Linux desktop"), QStringLiteral("Production"),
         QStringLiteral("ann@example.org")}));
    QBuffer buffer;
    // The data is set before the buffer is opened, as QBuffer does not accept new data while open.
    // The buffer is declared before the document, so it outlives the document that reads from it.
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    ASSERT_EQ(document.status(), QPdfDocument::Status::Ready);
    ASSERT_EQ(document.pageCount(), 1);
    const QSizeF size = document.pagePointSize(0);
    // A4 is 210 by 297 mm; at 72 points to the inch of 25.4 mm that is 595.28 by 841.89 points.
    EXPECT_NEAR(size.width(), 595.28, 1.0);
    EXPECT_NEAR(size.height(), 841.89, 1.0);
    const QString text = document.getAllText(0).text();
    EXPECT_TRUE(text.contains(QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Account: an***@example.org")));
    EXPECT_TRUE(text.contains(QStringLiteral("Created: December 15, 2026")));
    // "Production" was passed in above, and the kit prints no environment line for it.
    EXPECT_FALSE(text.contains(QStringLiteral("Environment:")));
    EXPECT_TRUE(text.contains(QStringLiteral("System Information:")));
}

TEST(RecoveryKitPdf, MasksAndFormats)
{
    EXPECT_EQ(PdfService::obfuscateEmail(QStringLiteral("ann@example.org")),
              QStringLiteral("an***@example.org"));
    // Two letters stay and three stars follow, even when the name has just two letters, so "ann"
    // and "an" give the same result. Text without an at sign comes back unchanged.
    EXPECT_EQ(PdfService::obfuscateEmail(QStringLiteral("an@example.org")),
              QStringLiteral("an***@example.org"));
    EXPECT_EQ(PdfService::obfuscateEmail(QStringLiteral("no-at-sign")), QStringLiteral("no-at-sign"));
    // The given separators are dropped and the letters regrouped in fours from the left, so ten
    // letters end in a group of two.
    EXPECT_EQ(PdfService::formatRecoveryKey(QStringLiteral("abcd-efgh ij")), QStringLiteral("ABCD-EFGH-IJ"));
}

} // namespace
} // namespace quorvan::test
