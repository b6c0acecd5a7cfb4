/*
 * Drives the local sync screens, pairing dialogs and status widgets as real widgets over a
 * scripted backend and people source. A test writes the fake's plain fields, calls notify() to
 * announce the change, lets the event loop turn through settle() or waitUntil(), then finds
 * widgets by object name and checks their state, text or picture. The pairing tests join two such
 * windows in one process, so what one side does reaches the other through the linked fakes.
 * Catalogue, motion and theme are process-wide, so the fixture sets them again before each test,
 * and widgets must be built after them.
 */
#include "fake_sync_backend.h"

#include "foundation/l10n/app_localizations.h"
#include "shell/catalogue_setup.h"
#include "support/await_task.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/split_action_button.h"
#include "widgets/sync/local_sync_screen.h"
#include "widgets/sync/pairing_dialogs.h"
#include "widgets/sync/sync_peer_views.h"
#include "widgets/sync/sync_status_views.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace key = l10n::key;
using test::FakeSyncBackend;
using test::waitUntil;

QString outputDir()
{
    // The folder is relative to the test program, not the working directory. The result of mkpath
    // is not looked at here: a folder that could not be made shows up as the failed save in
    // shoot().
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/sync");
    QDir().mkpath(dir);
    return dir;
}

// Runs what the screens queued for the next turns of the loop: the backend's answer (a later
// turn), the view model's change it brings, the rebuild that starts and the scroll it restores.
void settle()
{
    // A fatal assertion in a void helper returns from the helper only. The test is marked as
    // failed, but the caller carries on with its next line.
    ASSERT_TRUE(test::runPendingEvents(4));
}

// Both the object name and the type have to match, at any depth below root. A null root or a miss
// gives null, so the tests use it to prove absence as well as presence, and can chain it onto
// another lookup that may have failed.
template <typename T> T* named(QWidget* root, const QString& name)
{
    return root ? root->findChild<T*>(name) : nullptr;
}

// One device's window: its backend, view model, navigator and local sync screen.
struct Device {
    // The services keep pointers to members of this object and the title callback keeps `this`, so
    // a Device has to stay at one address for its whole life.
    Device(const QString& id, const QString& name)
        : backend(id, name), vm(backend), host(std::make_unique<QWidget>())
    {
        nav = new Navigator(host.get());
        LocalSyncScreenServices s;
        s.sync = &vm;
        s.people = &people;
        // The title is read at each call rather than copied now, so a test may change vaultTitle
        // after construction, as the screenshot test does.
        s.vaultTitle = [this] { return vaultTitle; };
        screen = new LocalSyncScreen(s, LocalSyncScreenOptions{true});
        // The screen is the page under everything else. The tests expect openRouteCount() to be 0
        // while it stands alone, so that count covers the dialogs and sheets above it.
        nav->push(screen);
        // With a listener on each window, a request that reaches this backend opens the incoming
        // dialog here without the test asking for it.
        listener = new PairingRequestListener(s, host.get());
        host->resize(900, 640);
    }
    // The top route is searched first, so when a closing dialog and a fresh one, or a dialog and
    // the page below, hold the same name, the one on top wins. Without a match there the whole
    // window is searched, so a hit is not proof that the widget is in the top route.
    template <typename T> T* find(const QString& name) const
    {
        if (OverlayRoute* route = nav->topRoute()) {
            if (auto* found = route->findChild<T*>(name)) {
                return found;
            }
        }
        return named<T>(host.get(), name);
    }
    QString vaultTitle = QStringLiteral("My Vault");
    // The order of these members matters. The view model is built on the backend, so the backend
    // comes first; on destruction the window goes before the view model, people and backend that
    // its widgets still point to.
    FakeSyncBackend backend;
    // The plain base class serves as a source with nobody in it: the counts line reads "no people"
    // with it. Tests that need contacts use ScriptedPeople instead.
    syncui::SyncPeopleSource people;
    LocalSyncViewModel vm;
    std::unique_ptr<QWidget> host;
    // These three are plain pointers into the window's widget tree and are not deleted here. They
    // are valid as long as host is.
    Navigator* nav = nullptr;
    LocalSyncScreen* screen = nullptr;
    PairingRequestListener* listener = nullptr;
};

class LocalSyncScreensTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A test may leave another language behind, as the Urdu one does, so English is set again
        // here for each test.
        useCatalogue(QStringLiteral("en")); // the house labels read their texts through it
        // Motion goes off before a test builds its first widget, so no transition has to be waited
        // out or is caught halfway in a picture.
        motion::setEnabled(false);
        setTheme(false);
    }
    // The Appearance starts from its defaults, so what an earlier test chose is replaced as a
    // whole and not merged. Widgets built afterwards start in the new theme.
    static void setTheme(bool dark)
    {
        Appearance a;
        a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        a.borderStyle = QStringLiteral("rounded");
        ThemeManager::instance().setAppearance(a);
        ThemeManager::instance().apply();
    }
    // The two picture checks come before the save, and a cut label is a non-fatal failure, so the
    // file is still written and can be looked at. The name becomes the file name: a second shot
    // with the same name overwrites the first. Call settle() first when a rebuild is still queued,
    // or the old state is drawn.
    static void shoot(QWidget* view, const QString& name)
    {
        const QImage picture = view->grab().toImage();
        test::expectDrawnInTheme(*view, picture);
        EXPECT_EQ(test::cutLabels(view), QStringList()) << name.toStdString();
        ASSERT_TRUE(picture.save(outputDir() + u'/' + name + QStringLiteral(".png")));
    }
    static void click(QWidget* w)
    {
        // A lookup that found nothing ends here as a reported failure instead of a crash in
        // mouseClick. Only click() returns, so the test itself goes on.
        ASSERT_TRUE(w);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    // `a` asks `b` to pair, and `b` shows the field for the code.
    static void askForCode(Device& a, Device& b)
    {
        // The peers must be linked before the request is made, or it has nowhere to arrive. The
        // request goes straight through the view model, so `a` shows no pairing dialog in the
        // tests that start this way.
        FakeSyncBackend::connectPeers(a.backend, b.backend);
        b.host->show();
        test::awaitTask(a.vm.initiatePairing(b.backend.asNearby(), false, QStringLiteral("sync")));
        // This fatal assertion leaves only the helper, which is why callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE: without that they would go on with a null code field.
        ASSERT_TRUE(
            waitUntil([&] { return b.find<QLineEdit>(QStringLiteral("pairingCodeField")) != nullptr; }));
    }
};

TEST_F(LocalSyncScreensTest, ViewModelLoadsThisDeviceAndRefreshesOnlyWhenTheIdChanges)
{
    FakeSyncBackend backend(QStringLiteral("dev-a"), QStringLiteral("Laptop"));
    LocalSyncViewModel vm(backend);
    // Both are still empty because the backend answers in a later turn of the loop, and none has
    // run since the constructor.
    EXPECT_FALSE(vm.localDeviceId());
    EXPECT_FALSE(vm.localShortCode());
    ASSERT_TRUE(waitUntil([&] { return vm.localDeviceId().has_value(); }));
    EXPECT_EQ(vm.localShortCode(), deviceShortCode(QStringLiteral("dev-a")));
    EXPECT_EQ(vm.localDeviceName(), QStringLiteral("Laptop"));

    int notified = 0;
    QObject::connect(&vm, &LocalSyncViewModel::changed, [&] { ++notified; });
    // Taken after the first load, so the name read that belongs to start-up is not counted against
    // the unchanged id.
    const int namesBefore = backend.nameReads;
    backend.notify();
    settle();
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(backend.nameReads, namesBefore) << "an unchanged id reads no name";

    notified = 0;
    backend.setId(QStringLiteral("dev-b")); // a wipe gives the device a new id
    ASSERT_TRUE(waitUntil([&] { return vm.localDeviceId() == QStringLiteral("dev-b"); }));
    settle();
    // A notify with the same id brought one signal above; a new id brings exactly one more. The
    // settle() before this gives a surplus third signal time to arrive and fail the check.
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(vm.localShortCode(), deviceShortCode(QStringLiteral("dev-b")));
}

TEST_F(LocalSyncScreensTest, TwoDevicesPairThroughBothDialogsByCodeAndListEachOtherOnline)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    Device b(QStringLiteral("device-bbbb"), QStringLiteral("Travel laptop"));
    FakeSyncBackend::connectPeers(a.backend, b.backend);
    a.host->show();
    b.host->show();
    settle();

    // The button is looked up inside the devices section, because "sectionAction" does not say
    // which section it belongs to.
    click(named<QPushButton>(a.screen->findChild<QWidget*>(QStringLiteral("devicesSection")),
                             QStringLiteral("sectionAction")));
    ASSERT_TRUE(
        waitUntil([&] { return a.find<QWidget>(QStringLiteral("candidate-device-bbbb")) != nullptr; }));
    auto* candidate = a.find<SyncPeerSheetAction>(QStringLiteral("candidate-device-bbbb"));
    // The action is run directly, without a mouse click, so this step does not depend on where the
    // row lies in the sheet.
    candidate->trigger();
    ASSERT_TRUE(waitUntil([&] { return a.find<QLabel>(QStringLiteral("pairingCodeText")) != nullptr; }));
    // The code is taken from the label, as a user would read it, and has to be copied now: once
    // the pairing succeeds the dialog moves on to its outcome.
    const QString code = a.find<QLabel>(QStringLiteral("pairingCodeText"))->text();
    EXPECT_EQ(code.size(), 6);
    shoot(a.host.get(), QStringLiteral("pairing_code_wide_light"));

    // The other device's listener opens the incoming dialog over its window.
    ASSERT_TRUE(waitUntil([&] { return b.find<QLineEdit>(QStringLiteral("pairingCodeField")) != nullptr; }));
    shoot(b.host.get(), QStringLiteral("incoming_pairing_wide_light"));
    // Real key events go into the field, so the typed text takes the same way through the widget
    // as a user's input.
    QTest::keyClicks(b.find<QLineEdit>(QStringLiteral("pairingCodeField")), code);
    click(b.find<QPushButton>(QStringLiteral("incomingAccept")));
    ASSERT_TRUE(waitUntil([&] { return b.find<QPushButton>(QStringLiteral("incomingDone")) != nullptr; }));
    // The dialog is looked up again on each try and the step is read only when it was found, so
    // the wait holds while the two sides answer each other over several turns.
    ASSERT_TRUE(waitUntil([&] {
        auto* dialog = a.find<PairingDialog>(QStringLiteral("pairingDialog"));
        return dialog && dialog->step() == PairingDialog::Step::success;
    }));
    shoot(a.host.get(), QStringLiteral("paired_wide_light"));
    EXPECT_EQ(a.find<QPushButton>(QStringLiteral("pairingCancel")), nullptr) << "nothing is left to cancel";
    // The outcome's Done holds the keys on both sides (the code field that had them is gone), so
    // Enter closes each dialog as the click does.
    for (auto* side : {&a, &b}) {
        auto* done = side->find<QPushButton>(side == &a ? QStringLiteral("pairingDone")
                                                        : QStringLiteral("incomingDone"));
        ASSERT_TRUE(done);
        // Both windows live in one process and QApplication::focusWidget() only reports the active
        // window's widget. Each side has to be active before its Done button can be seen to hold
        // the keys.
        side->host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(side->host.get()));
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == done; }))
            << "the keys are with "
            << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName())
                                            : "nothing");
        QTest::keyClick(done, Qt::Key_Return);
    }
    // Both windows have to be free of dialogs before the tiles are checked, since find() looks in
    // the top route first. On a timeout the message tells both counts, the step of the incoming
    // dialog (-1 when there is none) and the name of what is still on top.
    ASSERT_TRUE(waitUntil([&] { return a.nav->openRouteCount() == 0 && b.nav->openRouteCount() == 0; }))
        << a.nav->openRouteCount() << " " << b.nav->openRouteCount() << " "
        << (b.find<IncomingPairingDialog>(QStringLiteral("incomingPairingDialog"))
                ? int(b.find<IncomingPairingDialog>(QStringLiteral("incomingPairingDialog"))->step())
                : -1)
        << (b.nav->topRoute() ? b.nav->topRoute()->content()->objectName().toStdString() : std::string());

    for (Device* d : {&a, &b}) {
        const QString other = d == &a ? QStringLiteral("device-bbbb") : QStringLiteral("device-aaaa");
        // The tile's name is "device-" plus the whole id, so on the first side it is
        // "device-device-bbbb".
        ASSERT_TRUE(
            waitUntil([&] { return d->find<SyncDeviceTile>(QStringLiteral("device-") + other) != nullptr; }));
        auto* tile = d->find<SyncDeviceTile>(QStringLiteral("device-") + other);
        EXPECT_EQ(tile->summary()->data().health, SyncPeerHealth::online);
        // Only the start is compared, so the check does not depend on what follows "Online" in the
        // line.
        EXPECT_TRUE(tile->summary()->data().statusLine.startsWith(QStringLiteral("Online")));
        EXPECT_TRUE(tile->syncButton()) << "an online device offers its sync button";
    }
}

TEST_F(LocalSyncScreensTest, AWrongCodeFailsAndTheStillPendingRequestOpensAFreshDialog)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    Device b(QStringLiteral("device-bbbb"), QStringLiteral("Tablet"));
    ASSERT_NO_FATAL_FAILURE(askForCode(a, b));

    // Five digits are turned down by the dialog itself: the error label is there right after the
    // click, without a turn of the loop, and the dialog stays open for another try.
    QTest::keyClicks(b.find<QLineEdit>(QStringLiteral("pairingCodeField")), QStringLiteral("12345"));
    click(b.find<QPushButton>(QStringLiteral("incomingAccept")));
    ASSERT_TRUE(b.find<QLabel>(QStringLiteral("incomingError")));
    EXPECT_EQ(b.find<QLabel>(QStringLiteral("incomingError"))->text(),
              AppLocalizations::english().text(key::enterSixDigitCode));

    // setText replaces the "12345" still in the field, where keyClicks would add to it. Six digits
    // pass the length check, so this time the code is put to the backend and the answer has to be
    // waited for.
    b.find<QLineEdit>(QStringLiteral("pairingCodeField"))->setText(QStringLiteral("000000"));
    click(b.find<QPushButton>(QStringLiteral("incomingAccept")));
    ASSERT_TRUE(waitUntil([&] { return b.find<QPushButton>(QStringLiteral("incomingDone")) != nullptr; }));
    EXPECT_EQ(b.find<QLabel>(QStringLiteral("outcomeText"))->text(),
              AppLocalizations::english().text(key::invalidPairingCode));
    click(b.find<QPushButton>(QStringLiteral("incomingDone")));
    // The empty text tells the fresh dialog from the old one, whose field held "000000". A wrong
    // code does not use up the request, so the listener brings it up again.
    ASSERT_TRUE(waitUntil([&] {
        auto* field = b.find<QLineEdit>(QStringLiteral("pairingCodeField"));
        return field && field->text().isEmpty();
    })) << "the request is still pending, so a fresh dialog opens";

    // The initiator cancelling closes the waiting dialog by itself.
    a.vm.cancelPairing(b.backend.asNearby());
    ASSERT_TRUE(waitUntil([&] { return b.nav->openRouteCount() == 0; }));
}

TEST_F(LocalSyncScreensTest, ACodeTypedInTheLanguagesDigitsPairsAsItsAsciiDigits)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    Device b(QStringLiteral("device-bbbb"), QStringLiteral("Tablet"));
    ASSERT_NO_FATAL_FAILURE(askForCode(a, b));
    // Set after the request and before the answer, so the test knows which code is right: the
    // typed digits have to be read as 123456 to match it.
    a.backend.code = QStringLiteral("123456");

    auto* field = b.find<QLineEdit>(QStringLiteral("pairingCodeField"));
    // Keys of an Urdu layout carry their digit as text only, which keyClicks cannot send.
    for (const QChar digit : QString::fromUtf8("۱۲۳۴۵۶")) {
        // The key code is 0 and the digit travels only as text. Each of these digits is a single
        // QChar, so six events carry the six digits.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(digit));
        QApplication::sendEvent(field, &press);
    }
    EXPECT_EQ(field->text(), QString::fromUtf8("۱۲۳۴۵۶")) << "the field keeps what was typed";
    click(b.find<QPushButton>(QStringLiteral("incomingAccept")));
    ASSERT_TRUE(waitUntil([&] { return b.find<QPushButton>(QStringLiteral("incomingDone")) != nullptr; }));
    // No length or format error was shown, so the code passed the dialog's own check. The recorded
    // peer below shows that the pairing then went through with the right device.
    EXPECT_EQ(b.find<QLabel>(QStringLiteral("incomingError")), nullptr);
    ASSERT_TRUE(b.backend.lastPeer);
    EXPECT_EQ(b.backend.lastPeer->deviceId, QStringLiteral("device-aaaa"));
}

TEST_F(LocalSyncScreensTest, RejectionAndExpiryEndThePairingDialogInFailure)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    Device b(QStringLiteral("device-bbbb"), QStringLiteral("Tablet"));
    FakeSyncBackend::connectPeers(a.backend, b.backend);
    a.host->show();
    b.host->show();
    const auto l = AppLocalizations::english();
    // Both rounds use the same two devices, rejection first and expiry second, so each round has
    // to put the fakes back at its end.
    for (const bool reject : {true, false}) {
        PairingDialogOptions o;
        // With the device chosen beforehand the dialog reaches waitingForCode without anything
        // being picked from a list.
        o.preSelectedDevice = b.backend.asNearby();
        SyncScreenServices s{&a.vm, &a.people};
        // The task ends when the dialog closes, so it is kept here and awaited only after the
        // click on Done. Awaiting it now would wait for a dialog nobody closes.
        auto shown = PairingDialog::show(a.host.get(), s, o);
        ASSERT_TRUE(waitUntil([&] {
            auto* d = a.find<PairingDialog>(QStringLiteral("pairingDialog"));
            return d && d->step() == PairingDialog::Step::waitingForCode;
        }));
        if (reject) {
            ASSERT_TRUE(
                waitUntil([&] { return b.find<QPushButton>(QStringLiteral("incomingReject")) != nullptr; }));
            click(b.find<QPushButton>(QStringLiteral("incomingReject")));
        } else {
            // No notify() follows, so the dialog has to find the expiry by itself. The wait below
            // therefore has its own limit of 3000 ms.
            a.backend.codeExpired = true;
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                auto* d = a.find<PairingDialog>(QStringLiteral("pairingDialog"));
                return d && d->step() == PairingDialog::Step::failure;
            },
            3000));
        EXPECT_EQ(a.find<PairingDialog>(QStringLiteral("pairingDialog"))->errorText(),
                  l.text(reject ? key::pairingRequestRejected : key::pairingCodeExpired));
        click(a.find<QPushButton>(QStringLiteral("pairingDone")));
        // A pairing that failed gives false to whoever opened the dialog. The task is moved in, as
        // it can be awaited by one owner only.
        EXPECT_FALSE(test::awaitTask(std::move(shown), std::chrono::seconds(5)));
        // A rejection left set would end the next round for the wrong reason. In the expiry round
        // nobody has answered on `b`, so its request is cleared and announced, which closes the
        // incoming dialog before the next round or the end.
        a.backend.codeExpired = false;
        a.backend.rejected = false;
        b.backend.request.reset();
        b.backend.notify();
        ASSERT_TRUE(waitUntil([&] { return b.nav->openRouteCount() == 0; }));
    }
}

TEST_F(LocalSyncScreensTest, RemovingADeviceAsksHowAndRemovesEverywhereOnThatChoice)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    db::AllowedDevice phone;
    phone.deviceId = QStringLiteral("device-phone");
    phone.deviceName = QStringLiteral("Phone");
    phone.autoSync = true;
    // The phone is paired but not put among the nearby devices, so it counts as offline through
    // the whole test.
    a.backend.paired << phone;
    a.backend.notify();
    a.host->show();
    settle();
    // The first round backs out of the question and the second confirms it. Exactly one recorded
    // removal at the end therefore also proves that cancelling removed nothing.
    for (const bool cancelFirst : {true, false}) {
        // Looked up in each round, because a rebuild in between may have replaced the tile. The
        // name is "device-" plus the id "device-phone".
        auto* tile = a.find<SyncDeviceTile>(QStringLiteral("device-device-phone"));
        ASSERT_TRUE(tile);
        EXPECT_FALSE(tile->syncButton()) << "an offline device has no sync button";
        click(tile);
        ASSERT_TRUE(
            waitUntil([&] { return a.find<SyncPeerSheet>(QStringLiteral("deviceSheet")) != nullptr; }));
        auto actions = a.find<SyncPeerSheet>(QStringLiteral("deviceSheet"))->actions();
        // The actions are checked by position, so the count comes first: it keeps the indexes 0 to
        // 4 in range. The last one is the removal, which stays possible while the device is
        // offline.
        ASSERT_EQ(actions.size(), 5);
        EXPECT_FALSE(actions[0]->isEnabled()) << "Sync needs the device online";
        EXPECT_TRUE(actions[1]->isEnabled()) << "Auto Sync stays available";
        EXPECT_FALSE(actions[2]->isEnabled());
        EXPECT_FALSE(actions[3]->isEnabled());
        EXPECT_TRUE(actions[4]->isEnabled());
        if (!cancelFirst) {
            shoot(a.host.get(), QStringLiteral("device_sheet_wide_light"));
        }
        actions[4]->trigger();
        ASSERT_TRUE(
            waitUntil([&] { return a.find<QPushButton>(QStringLiteral("removeEverywhere")) != nullptr; }));
        click(a.find<QPushButton>(cancelFirst ? QStringLiteral("removeCancel")
                                              : QStringLiteral("removeEverywhere")));
        // Either answer has to close the question and also the sheet below it, as the count goes
        // back to 0 and not to 1.
        ASSERT_TRUE(waitUntil([&] { return a.nav->openRouteCount() == 0; }));
        settle();
    }
    ASSERT_EQ(a.backend.removals.size(), 1);
    // The second value is the choice made: true stands for removing everywhere, as the button
    // pressed was "removeEverywhere".
    EXPECT_EQ(a.backend.removals[0], qMakePair(QStringLiteral("device-phone"), true));
    EXPECT_FALSE(a.find<SyncDeviceTile>(QStringLiteral("device-device-phone")));
}

// "Ready to sync" is text in the chosen colour: a dark colour on the dark theme takes the theme's
// readable step of it, not the colour itself.
TEST_F(LocalSyncScreensTest, ThisDeviceStatusReadsInTheChosenColourOnBothThemes)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    a.host->show();
    settle();
    // settle is handed over so that the helper can let the screen rebuild after it changes colour
    // or theme. The label is looked up inside the callback, since one found before a rebuild may
    // be gone.
    test::inChosenColoursOfBothThemes(settle, [&] {
        auto* status = a.find<QLabel>(QStringLiteral("thisDeviceStatus"));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), QStringLiteral("Ready to sync"));
        test::expectInTheReadablePrimary(status);
    });
}

TEST_F(LocalSyncScreensTest, SyncAllBlockCountsAndEnablesByConnections)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    a.host->show();
    settle();
    auto* counts = a.find<QLabel>(QStringLiteral("syncCounts"));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->text(), QStringLiteral("No devices \u00B7 no people"));
    EXPECT_FALSE(a.screen->syncAllButton()->mainPart()->isEnabled());

    // Seven devices are two more than the section shows at first, so five tiles and a toggle with
    // the full count are expected. Their last sync times run from 0 to 6000 and so differ.
    for (int i = 0; i < 7; ++i) {
        db::AllowedDevice d;
        d.deviceId = QStringLiteral("dev-%1").arg(i);
        d.deviceName = QStringLiteral("Device %1").arg(i);
        d.lastSyncAt = 1'000 * i;
        a.backend.paired << d;
    }
    a.backend.notify();
    settle();
    EXPECT_EQ(a.find<QLabel>(QStringLiteral("syncCounts"))->text(),
              QStringLiteral("7 devices \u00B7 no people"));
    // Paired devices are enough to enable the button; none of the seven is nearby.
    EXPECT_TRUE(a.screen->syncAllButton()->mainPart()->isEnabled());
    auto* section = a.find<SyncPeerSection>(QStringLiteral("devicesSection"));
    EXPECT_EQ(section->shownTileCount(), 5);
    ASSERT_TRUE(section->toggleButton());
    EXPECT_EQ(section->toggleButton()->text(), QStringLiteral("Show all (7)"));
    click(section->toggleButton());
    settle();
    // The section is fetched again because the click may have led to a rebuild, after which the
    // old pointer would dangle.
    section = a.find<SyncPeerSection>(QStringLiteral("devicesSection"));
    EXPECT_EQ(section->shownTileCount(), 7);
    EXPECT_EQ(section->toggleButton()->text(), QStringLiteral("Show less"));

    click(a.screen->syncAllButton()->mainPart());
    // Both parts are needed: the run count shows that the backend was asked once, and
    // isSyncingAll() that the screen has also left its busy state.
    ASSERT_TRUE(waitUntil([&] { return a.backend.syncAllRuns == 1 && !a.screen->isSyncingAll(); }));
}

// The help card coming and going leaves "Add device" and "Add person" where the pointer is, on a
// narrow and on a wide window.
TEST_F(LocalSyncScreensTest, TheNetworkHelpCardMovesNeitherAddButton)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    a.host->show();
    const auto l = AppLocalizations::of(a.screen);
    // Gives a button's top left corner in window coordinates, so places compare across rebuilds.
    // The label may be the text, the tool tip or the accessible name, which also finds a button
    // that shows no text, and hidden buttons are passed over.
    const auto placeOf = [&](const QString& label) {
        for (QAbstractButton* b : a.host->findChildren<QAbstractButton*>()) {
            if (b->isVisible() &&
                (b->text() == label || b->toolTip() == label || b->accessibleName() == label)) {
                return b->mapTo(a.host.get(), QPoint(0, 0));
            }
        }
        // A lambda that returns a value cannot use ASSERT, so the miss is recorded here and a
        // point at 0,0 is returned to let the test run on.
        ADD_FAILURE() << "no button " << label.toStdString();
        return QPoint();
    };
    for (const int width : {480, 1400}) {
        SCOPED_TRACE(width);
        a.host->resize(width, 760);
        // Each width starts without the card, and the places measured then are what both later
        // states are compared with.
        a.backend.blocked = false;
        a.backend.notify();
        settle();
        const QPoint device = placeOf(l.text(key::localSyncAddDevice));
        const QPoint person = placeOf(l.text(key::localSyncAddPerson));
        // First the card comes, then it goes. The second pass catches a layout that makes room for
        // the card and does not give it back.
        for (const bool blocked : {true, false}) {
            a.backend.blocked = blocked;
            a.backend.notify();
            settle();
            EXPECT_EQ(a.find<QWidget>(QStringLiteral("networkHelpCard")) != nullptr, blocked);
            EXPECT_EQ(placeOf(l.text(key::localSyncAddDevice)), device) << blocked;
            EXPECT_EQ(placeOf(l.text(key::localSyncAddPerson)), person) << blocked;
            if (blocked) {
                shoot(a.host.get(), QStringLiteral("network_help_%1").arg(width));
            }
        }
    }
}

// The ports are typed into a firewall tool, so they stay in ASCII digits in a language with digits
// of its own; the catalogue inserts counts in ASCII digits too, whatever the language.
TEST_F(LocalSyncScreensTest, UrduNamesTheFirewallPortsInAsciiDigits)
{
    // The language is chosen before the Device exists, so that the screen builds its labels from
    // the Urdu catalogue.
    useCatalogue(QStringLiteral("ur"));
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    a.host->show();
    a.backend.blocked = true;
    // The TCP port is only named while sync is running; otherwise the card uses the text without a
    // port, as the next test shows.
    a.backend.running = true;
    a.backend.notify();
    settle();
    auto* card = a.find<QWidget>(QStringLiteral("networkHelpCard"));
    ASSERT_TRUE(card);
    const QString step = named<QLabel>(card, QStringLiteral("networkHelpFirewallStep"))->text();
    EXPECT_TRUE(step.contains(QLatin1String("TCP 41200"))) << step.toStdString();
    EXPECT_TRUE(step.contains(QLatin1String("UDP 5353"))) << step.toStdString();
    // The count 2 goes in as the ASCII digit while the word after it is Urdu.
    EXPECT_EQ(AppLocalizations::of(a.screen).format(key::localSyncDeviceCount, 2), QStringLiteral("2 آلات"));
}

TEST_F(LocalSyncScreensTest, NetworkHelpCardNamesTheSyncPortAndMdnsAndOffersNoDeadButtons)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    a.host->show();
    settle();
    EXPECT_FALSE(a.find<QWidget>(QStringLiteral("networkHelpCard")));

    const auto l = AppLocalizations::of(a.screen);
    a.backend.blocked = true;
    // Pairs the running state with the firewall text it calls for. The first is written out in
    // full so that the inserted port is checked too; the second is the catalogue's text for when
    // there is no sync port to name.
    struct Case {
        bool running;
        QString firewallStep;
    };
    for (const Case& c :
         {Case{true, QStringLiteral("Allow Quorvan's sync port (TCP 41200) and mDNS (UDP 5353) through this "
                                    "computer's firewall, for example ufw or firewalld.")},
          Case{false, l.text(key::localSyncNetworkBlockedFirewallStepNoPort)}}) {
        a.backend.running = c.running;
        a.backend.notify();
        settle();
        auto* card = a.find<QWidget>(QStringLiteral("networkHelpCard"));
        ASSERT_TRUE(card) << c.running;
        EXPECT_EQ(named<QLabel>(card, QStringLiteral("networkHelpBody"))->text(),
                  l.text(key::localSyncNetworkBlockedBody));
        EXPECT_EQ(named<QLabel>(card, QStringLiteral("networkHelpFirewallStep"))->text(), c.firewallStep);
        EXPECT_EQ(named<QLabel>(card, QStringLiteral("networkHelpNetworkStep"))->text(),
                  l.text(key::localSyncNetworkBlockedNetworkStep));
        // All labels of the card are searched, so advice meant for another desktop is caught
        // wherever it stands.
        for (const QLabel* label : card->findChildren<QLabel*>()) {
            EXPECT_FALSE(label->text().contains(QLatin1String("Windows"))) << label->text().toStdString();
        }
        // Nothing on this desktop answers a settings address, so the card offers none.
        EXPECT_TRUE(card->findChildren<QPushButton*>().isEmpty());
        if (c.running) {
            shoot(card, QStringLiteral("network_help_card"));
        }
    }
    // Even without a sync port to name, the text has to tell the mDNS port, which is fixed at
    // 5353.
    EXPECT_TRUE(l.text(key::localSyncNetworkBlockedFirewallStepNoPort).contains(QLatin1String("UDP 5353")));

    click(a.find<QWidget>(QStringLiteral("networkHelpClose")));
    settle();
    EXPECT_FALSE(a.find<QWidget>(QStringLiteral("networkHelpCard"))) << "closed while still blocked";
    // The network is still reported as blocked, so this second report shows that the card stays
    // closed once the user has closed it and does not return with the next change.
    a.backend.notify();
    settle();
    EXPECT_FALSE(a.find<QWidget>(QStringLiteral("networkHelpCard")));
}

// People as the sharing side reports them.
class ScriptedPeople : public syncui::SyncPeopleSource {
  public:
    // These answers come straight from the fields below, so a test scripts them by filling the
    // fields before the screen is built. Being online and needing a new pairing are separate sets,
    // and one contact can be in both.
    QList<db::SharingContact> contacts() const override { return list; }
    QList<syncui::SharingUser> siblingManagedShareUsers() const override { return siblings; }
    bool isContactOnline(const QString& id) const override { return online.contains(id); }
    bool contactNeedsRePair(const QString& id) const override { return rePair.contains(id); }
    // A contact is discovered exactly when it is listed as online, so the two answers cannot
    // contradict each other. Only the id is filled in.
    std::optional<syncui::NearbyDevice> getDiscoveredSharingDevice(const QString& id) const override
    {
        if (!online.contains(id)) {
            return std::nullopt;
        }
        syncui::NearbyDevice d;
        d.deviceId = id;
        return d;
    }
    QCoro::Task<syncui::ShareSyncTally> syncWithContact(QString id) override
    {
        // The id is noted before the result is given, so the list shows which contacts were
        // synced, in order and with repeats. The tally is the same for each contact.
        synced << id;
        co_return syncui::ShareSyncTally{2, 3};
    }
    QCoro::Task<void> resolveGatewayConflict(QString id) override
    {
        kept << id;
        // Without a co_return the body would be an ordinary function that returns no task.
        co_return;
    }
    QStringList kept;
    QList<db::SharingContact> list;
    QList<syncui::SharingUser> siblings;
    QSet<QString> online, rePair;
    QStringList synced;
};

TEST_F(LocalSyncScreensTest, PeopleSectionShowsContactsAndPeopleHeldElsewhere)
{
    FakeSyncBackend backend(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    LocalSyncViewModel vm(backend);
    ScriptedPeople people;
    db::SharingContact ann;
    ann.contactId = QStringLiteral("ann-device");
    ann.contactName = QStringLiteral("Ann's laptop");
    ann.contactEmail = QStringLiteral("ann@example.org");
    ann.autoSync = true;
    // Bob starts as a copy of Ann, auto sync included, and then loses the e-mail address, which
    // leaves his name as the only thing to show.
    db::SharingContact bob = ann;
    bob.contactId = QStringLiteral("bob-device");
    bob.contactName = QStringLiteral("Bob's phone");
    bob.contactEmail = QString();
    db::SharingContact carolOld;
    carolOld.contactId = QStringLiteral("carol-old");
    carolOld.contactName = QStringLiteral("Carol old");
    carolOld.pairedAt = 1;
    db::SharingContact carolNew = carolOld;
    carolNew.contactId = QStringLiteral("carol-new");
    carolNew.contactName = QStringLiteral("Carol tablet");
    // The later pairing time, 2 against 1, is what makes "Carol tablet" the subtitle of Carol's
    // tile.
    carolNew.pairedAt = 2;
    people.list = {ann, bob};
    // One person reached through two contacts, held by another of the user's devices. They share a
    // single tile named after the user's hash.
    people.siblings = {syncui::SharingUser{QStringLiteral("carol-hash"), {carolOld, carolNew}}};
    people.online = {QStringLiteral("ann-device")};
    // Both need a new pairing but only Ann is online, so the two tiles differ just in what the
    // banner and the sync button can offer.
    people.rePair = {QStringLiteral("ann-device"), QStringLiteral("bob-device")};

    // Declared after the view model and the people, so the window and the screen in it are
    // destroyed before what they point to.
    auto host = std::make_unique<QWidget>();
    auto* nav = new Navigator(host.get());
    LocalSyncScreenServices s;
    s.sync = &vm;
    s.people = &people;
    auto* screen = new LocalSyncScreen(s, LocalSyncScreenOptions{true});
    nav->push(screen);
    host->resize(900, 640);
    host->show();
    settle();

    auto* annTile = named<SyncPeerTile>(host.get(), QStringLiteral("contact-ann-device"));
    auto* bobTile = named<SyncPeerTile>(host.get(), QStringLiteral("contact-bob-device"));
    auto* carolTile = named<SyncPeerTile>(host.get(), QStringLiteral("person-carol-hash"));
    // All three tiles are needed before the first one is read, as the checks below follow the
    // pointers without testing them again.
    ASSERT_TRUE(annTile && bobTile && carolTile);
    EXPECT_EQ(annTile->summary()->data().title, QStringLiteral("ann@example.org"));
    EXPECT_EQ(annTile->summary()->data().statusLine, QStringLiteral("Re-pair needed"));
    ASSERT_TRUE(annTile->banner());
    EXPECT_TRUE(annTile->banner()->button()) << "online: the banner can re-pair";
    ASSERT_TRUE(bobTile->banner());
    EXPECT_FALSE(bobTile->banner()->button()) << "offline: the banner has no button";
    EXPECT_FALSE(bobTile->syncButton());
    EXPECT_EQ(bobTile->summary()->data().health, SyncPeerHealth::attention);
    EXPECT_EQ(carolTile->summary()->data().subtitle, QStringLiteral("Carol tablet"))
        << "the latest paired bridge";
    EXPECT_TRUE(carolTile->summary()->data().statusLine.endsWith(
        QStringLiteral("Connected on another of your devices")));
    // Ann and Bob make two and Carol counts once despite her two contacts, which gives 3.
    EXPECT_EQ(named<QLabel>(host.get(), QStringLiteral("syncCounts"))->text(),
              QStringLiteral("No devices \u00B7 3 people"));
    EXPECT_TRUE(screen->syncAllButton()->mainPart()->isEnabled()) << "contacts enable sync all";

    // An online contact keeps its sync button even while its banner asks for a new pairing.
    click(annTile->syncButton());
    ASSERT_TRUE(waitUntil([&] { return people.synced == QStringList{QStringLiteral("ann-device")}; }));
    shoot(host.get(), QStringLiteral("people_wide_light"));
}

// Two of the user's devices each connect to one person: the prompt names the person and keeps the
// contact the user picks; a second report while it is open does not stack another prompt.
TEST_F(LocalSyncScreensTest, GatewayConflictPromptKeepsTheChosenConnection)
{
    FakeSyncBackend backend(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    LocalSyncViewModel vm(backend);
    ScriptedPeople people;
    db::SharingContact viaDesk;
    viaDesk.contactId = QStringLiteral("dan-via-desk");
    viaDesk.contactName = QStringLiteral("Dan's desk");
    db::SharingContact viaPhone = viaDesk;
    viaPhone.contactId = QStringLiteral("dan-via-phone");
    viaPhone.contactName = QStringLiteral("Dan's phone");
    // Only this second contact has an e-mail address, so the prompt has to look past the first one
    // to find it.
    viaPhone.contactEmail = QStringLiteral("dan@example.org");
    people.list = {viaDesk, viaPhone};

    auto host = std::make_unique<QWidget>();
    auto* nav = new Navigator(host.get());
    LocalSyncScreenServices s;
    s.sync = &vm;
    s.people = &people;
    nav->push(new LocalSyncScreen(s, LocalSyncScreenOptions{true}));
    host->resize(900, 640);
    host->show();
    settle();

    Q_EMIT people.gatewayConflict({viaDesk});
    // A prompt would need some turns of the loop to open, so they are run before the count is
    // taken as proof that there is none.
    settle();
    EXPECT_EQ(nav->openRouteCount(), 0) << "one contact is no conflict";
    // Both reports are sent with no turn of the loop between them, the hardest case for keeping to
    // one prompt.
    Q_EMIT people.gatewayConflict({viaDesk, viaPhone});
    Q_EMIT people.gatewayConflict({viaDesk, viaPhone});
    ASSERT_TRUE(waitUntil(
        [&] { return !host->findChildren<QPushButton*>(QStringLiteral("gatewayKeep")).isEmpty(); }));
    // The wait above ends with the first prompt. These further turns let a second one appear, if
    // there were one, before the routes are counted.
    settle();
    EXPECT_EQ(nav->openRouteCount(), 1);
    const auto buttons = host->findChildren<QPushButton*>(QStringLiteral("gatewayKeep"));
    // One button for each contact in the conflict. Two stacked prompts would give four.
    ASSERT_EQ(buttons.size(), 2);
    bool namesPerson = false;
    for (QLabel* label : host->findChildren<QLabel*>()) {
        namesPerson = namesPerson || label->text().contains(QStringLiteral("dan@example.org"));
    }
    EXPECT_TRUE(namesPerson) << "the person by the first e-mail address";
    QPushButton* keepPhone = nullptr;
    for (QPushButton* b : buttons) {
        // Both buttons have the same object name, so the text picks the one for the phone.
        if (b->text() == QStringLiteral("Keep Dan's phone")) {
            keepPhone = b;
        }
    }
    ASSERT_TRUE(keepPhone);
    click(keepPhone);
    // The whole list is compared, so the choice has to be passed on once and only for the chosen
    // contact.
    ASSERT_TRUE(waitUntil([&] { return people.kept == QStringList{QStringLiteral("dan-via-phone")}; }));
    ASSERT_TRUE(waitUntil([&] { return nav->openRouteCount() == 0; }));
}

TEST_F(LocalSyncScreensTest, StatusDialogWithNothingPairedAndSyncOff)
{
    Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
    a.backend.enabled = false;
    a.host->show();
    // The dialog is built on the stack and not through show(), so its contents can be read without
    // a route or a task to await.
    SyncStatusDialog dialog(SyncScreenServices{&a.vm, &a.people});
    const auto l = AppLocalizations::english();
    EXPECT_EQ(dialog.titleText(), l.text(key::syncStatusTitleComplete));
    EXPECT_TRUE(named<QLabel>(&dialog, QStringLiteral("statusSyncOff")));
    EXPECT_TRUE(named<QLabel>(&dialog, QStringLiteral("statusNoConnections")));
    EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 1);

    a.backend.status = syncui::SyncStatus::syncing;
    a.backend.notify();
    // No turn of the loop is run: a change the backend announces reaches the dialog's title within
    // the notify() call.
    EXPECT_EQ(dialog.titleText(), l.text(key::syncStatusTitle));
}

TEST_F(LocalSyncScreensTest, ActivityIndicatorTurnsOnlyWhileSyncing)
{
    FakeSyncBackend backend(QStringLiteral("dev-a"), QStringLiteral("Laptop"));
    LocalSyncViewModel vm(backend);
    SyncActivityIndicator indicator(&vm);
    EXPECT_FALSE(indicator.isTurning());
    backend.syncing = true;
    backend.notify();
    EXPECT_TRUE(indicator.isShowingActivity());
    // Turning is expected although SetUp has switched motion off, and directly after notify(), as
    // no event loop runs in this test.
    EXPECT_TRUE(indicator.isTurning());
    backend.syncing = false;
    backend.notify();
    EXPECT_FALSE(indicator.isTurning());
}

TEST_F(LocalSyncScreensTest, ScreenshotsNarrowAndWideInLightAndDark)
{
    registerBundledFonts();
    for (const bool dark : {false, true}) {
        // The theme is set before the Device of this round is built, so the window starts in it
        // instead of being changed over.
        setTheme(dark);
        Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
        a.vaultTitle = QStringLiteral("Family vault");
        db::AllowedDevice phone;
        phone.deviceId = QStringLiteral("device-phone");
        phone.deviceName = QStringLiteral("Phone");
        phone.vaultTitle = QStringLiteral("Ann's phone");
        // Five minutes ago in milliseconds: 5 times 60,000 is 300,000.
        phone.lastSyncAt = QDateTime::currentMSecsSinceEpoch() - 5 * 60'000;
        db::AllowedDevice tablet;
        tablet.deviceId = QStringLiteral("device-tablet");
        tablet.deviceName = QStringLiteral("Tablet");
        tablet.autoSync = true;
        a.backend.paired << phone << tablet;
        // This entry puts the tablet among the nearby devices without a second backend behind it,
        // while the phone stays offline. The pictures thus show both states.
        a.backend.extraNearby << syncui::NearbyDevice{QStringLiteral("device-tablet"),
                                                      QStringLiteral("Tablet"),
                                                      QStringLiteral("127.0.0.1"),
                                                      41201,
                                                      {},
                                                      {},
                                                      {},
                                                      {}};
        // The failure is stored under the device's id and says that a new pairing is needed, so
        // the online tablet is drawn with a problem.
        a.backend.failures.insert(QStringLiteral("device-tablet"),
                                  syncui::SyncFailure{QStringLiteral("device-tablet"),
                                                      QStringLiteral("Tablet"),
                                                      syncui::SyncFailureReason::rePairNeeded, 0});
        a.backend.notify();
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const int width : {420, 1000}) {
            a.host->resize(width, 640);
            a.host->show();
            settle();
            // At a width of 420 in the dark round the file is "local_sync_narrow_dark.png", so the
            // four pictures do not overwrite each other.
            shoot(a.host.get(),
                  QStringLiteral("local_sync_%1_%2")
                      .arg(width < 600 ? QStringLiteral("narrow") : QStringLiteral("wide"), theme));
        }
        a.backend.enabled = false;
        a.backend.notify();
        settle();
        shoot(a.host.get(), QStringLiteral("enable_prompt_wide_%1").arg(theme));
        // Sync has to be on again before the dialog is opened, or its picture would show the
        // switched-off state instead of the failure.
        a.backend.enabled = true;
        a.backend.status = syncui::SyncStatus::error;
        a.backend.lastFailure = a.backend.failures.value(QStringLiteral("device-tablet"));
        a.backend.notify();
        auto shown = SyncStatusDialog::show(a.host.get(), SyncScreenServices{&a.vm, &a.people});
        settle();
        shoot(a.host.get(), QStringLiteral("status_dialog_%1").arg(theme));
        // The task from show() ends when its route closes. It is awaited before the round ends, so
        // it does not outlive the window and view model it works with.
        closeRoute(a.find<QWidget>(QStringLiteral("syncStatusDialog")));
        test::awaitTask(std::move(shown), std::chrono::seconds(5));
    }
    setTheme(false);
}

// The add-person sheet's dividers run the sheet's whole width, as on the other sheets, in a wide
// window and a narrow one.
TEST_F(LocalSyncScreensTest, AddPersonSheetDividersSpanTheSheet)
{
    for (const QSize size : {QSize(1400, 860), QSize(480, 860)}) {
        SCOPED_TRACE(size.width());
        Device a(QStringLiteral("device-aaaa"), QStringLiteral("Desk"));
        a.host->resize(size);
        a.host->show();
        settle();
        a.screen->showAddPersonSheet();
        SyncPeerSheet* sheet = nullptr;
        // The pointer is set inside the condition and kept from the last try. Being found is not
        // enough: the sheet has to be visible before it is measured.
        ASSERT_TRUE(waitUntil([&] {
            sheet = a.find<SyncPeerSheet>(QStringLiteral("addPersonSheet"));
            return sheet && sheet->isVisible();
        }));
        settle();
        OverlayRoute* route = a.nav->topRoute();
        ASSERT_TRUE(route);
        const int sheetWidth = route->content()->width();
        // The expected width comes from the route's own rule for the window width, so one check
        // serves the wide and the narrow window.
        EXPECT_EQ(sheetWidth, BottomSheetRoute::sheetWidth(size.width()));
        int dividers = 0;
        for (const QFrame* line : sheet->findChildren<QFrame*>()) {
            // QLabel is a QFrame too, so the search also returns labels. A divider is told apart
            // by its maximum height of one pixel.
            if (line->maximumHeight() == 1 && line->isVisible()) {
                ++dividers;
                // The left edge is measured against the route's content, not the divider's own
                // parent, so a margin anywhere in between would show.
                EXPECT_EQ(line->mapTo(route->content(), QPoint()).x(), 0);
                EXPECT_EQ(line->width(), sheetWidth);
            }
        }
        // The count also keeps the loop from passing by finding no divider at all.
        EXPECT_EQ(dividers, 2) << "under the heading and between the two ways";
        // The sheet is taken down while its window still exists, with turns of the loop to finish
        // closing before the Device is destroyed.
        route->dismiss();
        settle();
    }
}

} // namespace
} // namespace quorvan
