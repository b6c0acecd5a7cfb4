/*
 * Checks how shares are shown and changed, first through pure functions over hand-built rows, then
 * through widgets driven by mouse clicks. The widget tests use a fixture with two cores, alice and
 * bob, joined by an in-process loopback network; one view model over alice's services feeds the
 * bottom sheet, the block and the panel. A typical test acts on alice's side, waits for the event
 * loop to carry the change across, and then reads both cores' stores. Since sending and loading
 * are asynchronous, results are polled with waitUntil or driven to completion with finish.
 * Teardown runs from the widgets down to the cores.
 */
#include "foundation/l10n/app_localizations.h"
#include "services/sharing/share_revocation.h"
#include "services/sharing/sharing_core.h"
#include "support/await_task.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "viewmodels/sharing_view_model.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/sharing/item_shares_block.h"
#include "widgets/sharing/share_bottom_sheet.h"
#include "widgets/sharing/share_direction_indicator.h"
#include "widgets/sharing/sharing_panel.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

// Milliseconds in a day: 24 * 60 * 60 * 1000. It is 64-bit because multiples used below, such as
// 400 days = 34,560,000,000, do not fit in 32 bits.
constexpr qint64 kDayMs = 86'400'000;

// Present and not deleted.
bool holds(SharingCore& core, const QString& itemId)
{
    const auto item = core.item(itemId);
    return item && !item->tombstone;
}

// Both lambdas capture the core by reference and read it when called, so locking the core later
// makes the key provider return a null key. The core must therefore outlive whatever is built on
// this context, which is why TearDown drops the revocations before the cores.
SharingContext contextOf(SharingCore& c)
{
    return SharingContext{*c.database,
                          *c.shares,
                          *c.contacts,
                          *c.books,
                          *c.engine,
                          *c.transport,
                          *c.items,
                          *c.identity,
                          *c.presence,
                          [&c] { return c.locked ? SecretKeyPtr() : c.key; },
                          [&c] { return std::optional<QString>(c.email); }};
}

// The id doubles as the contact's name. Passing an empty key makes a contact that cannot be
// encrypted to from here, and an empty hash makes one that belongs to no known person; the
// grouping test uses both.
SharingContact contactRow(const QString& id, const QString& hash, const QString& key,
                          std::optional<QString> email = std::nullopt)
{
    SharingContact c;
    c.contactId = id;
    c.contactName = id;
    c.publicKey = key;
    c.userIdHash = hash;
    c.contactEmail = email;
    c.pairedAt = 1;
    return c;
}

// Builds a share of the fixed item "item". The owner decides the direction: with an owner the row
// is a received share, without one it is an outgoing share and gets a recipient contact derived
// from its id. Rows "a" and "b" thus go to contacts "c-a" and "c-b", and giving both the same
// recipientHash models one person with two devices.
SharedItem row(const QString& id, std::optional<QString> owner, const QString& access, qint64 sharedAt,
               std::optional<QString> recipientHash = std::nullopt)
{
    SharedItem s;
    s.shareId = id;
    s.itemId = QStringLiteral("item");
    s.ownerContactId = owner;
    if (!owner) {
        s.recipientContactId = QStringLiteral("c-") + id;
    }
    s.accessLevel = access;
    s.sharedAt = sharedAt;
    s.recipientUserIdHash = recipientHash;
    return s;
}

// ---------------------------------------------------------------- pure rules

TEST(ShareExpiryOptions, NearestOptionByWholeMinutesShorterWinsTies)
{
    // The current time is passed in rather than read from the clock, so the distances in the cases
    // are exact.
    const qint64 now = 1'000'000'000;
    struct Case {
        std::optional<qint64> expiresAt;
        int expected;
    };
    // Each expected value is an index into shareExpiryOptions(). At 4 days and one minute the
    // distance to 24 hours is 3 days and a minute, and to 7 days it is 3 days less a minute, so
    // the choice moves from 1 to 2. An expiry already past lands on the first option, and no
    // expiry has an option of its own at the end.
    const Case cases[] = {
        {std::nullopt, 6},              // no expiry
        {now + 3 * kDayMs, 1},          // 2 days from 24 hours, 4 from 7 days
        {now + 4 * kDayMs, 1},          // 3 days from both: the shorter
        {now + 4 * kDayMs + 60'000, 2}, // one minute nearer to 7 days
        {now + 400 * kDayMs, 5},
        {now - kDayMs, 0},
    };
    for (const auto& c : cases) {
        // The message on failure gives the case's offset from now in milliseconds, or -1 for the
        // case without an expiry.
        EXPECT_EQ(nearestExpiryOption(c.expiresAt, now), c.expected)
            << (c.expiresAt ? *c.expiresAt - now : -1);
    }
    EXPECT_EQ(shareExpiryOptions()[4].durationMs, 182 * kDayMs);
}

TEST(SharingPanelRules, OnePersonOnTwoDevicesCountsOnceAndShowsTheNewerRow)
{
    // The contacts differ but the hash "u1" is the same, so the two rows merge into one person.
    // Row b has the later sharedAt, 200 against 100, so its edit access is counted and a's read
    // access is not.
    const auto a = row("a", std::nullopt, "read", 100, "u1");
    const auto b = row("b", std::nullopt, "edit", 200, "u1");
    const auto counts = sharingAccessCounts({a, b}, 0);
    EXPECT_EQ(counts.edit, 1);
    EXPECT_EQ(counts.view, 0);
    const auto lists = sharingInfoLists({a, b}, 0);
    ASSERT_EQ(lists.outgoing.size(), 1);
    EXPECT_EQ(lists.outgoing.front().shareId, QStringLiteral("b"));
}

TEST(SharingPanelRules, EqualSharedAtPanelKeepsLaterSectionKeepsFirst)
{
    // With sharedAt equal at 100, only the order in the list is left to decide, and the two
    // functions decide it differently. Sharing one tie rule between them would break one of the
    // two expectations.
    const auto a = row("a", std::nullopt, "read", 100, "u1");
    const auto b = row("b", std::nullopt, "edit", 100, "u1");
    EXPECT_EQ(sharingAccessCounts({a, b}, 0).edit, 1); // the later row, editable
    EXPECT_EQ(sharingInfoLists({a, b}, 0).outgoing.front().shareId, QStringLiteral("a"));
}

TEST(SharingPanelRules, DirectionAndExpiredReceivedRows)
{
    // Only the first row has an owner, so the pair covers one received and one outgoing share. The
    // second argument of the functions below is the current time.
    auto in = row("in", QStringLiteral("owner"), "edit", 1);
    auto out = row("out", std::nullopt, "read", 1, "u1");
    EXPECT_EQ(shareDirectionOf({in, out}, 0), ShareDirection::both);
    EXPECT_EQ(shareDirectionOf({out}, 0), ShareDirection::outgoing);
    // The expiry is compared with the time passed in: at 499 the share still counts, at 500 it is
    // gone both from the direction and from the incoming list.
    in.expiresAt = 500;
    EXPECT_EQ(shareDirectionOf({in}, 499), ShareDirection::incoming);
    EXPECT_EQ(shareDirectionOf({in}, 500), std::nullopt); // expiring now is over
    EXPECT_TRUE(sharingInfoLists({in}, 500).incoming.isEmpty());
    out.isRevoked = true;
    EXPECT_EQ(shareDirectionOf({out}, 0), std::nullopt);
    EXPECT_EQ(sharingInfoLists({out}, 0).outgoing.size(), 1); // revoked rows stay listed
}

// ---------------------------------------------------------------- on two cores

class ShareScreens : public ::testing::Test {
  protected:
    // Order matters: the cores come first, then the pairing from both sides, then the revocations
    // built on those cores, and last the view model, which takes references to services of alice
    // and to her revocation. Animations are switched off before any widget exists, so that clicks
    // and pictures do not meet a half-finished transition.
    void SetUp() override
    {
        motion::setEnabled(false);
        alice = std::make_unique<SharingCore>(net, quorvan::test::freshDir("alice-ui"), "alice-laptop",
                                              "alice@example.org", testKeys().a, 41321);
        bob = std::make_unique<SharingCore>(net, quorvan::test::freshDir("bob-ui"), "bob-phone",
                                            "bob@example.org", testKeys().b, 41322);
        alice->pairWith(*bob);
        bob->pairWith(*alice);
        revocation = std::make_unique<ShareRevocation>(contextOf(*alice), *alice->reach);
        bobRevocation = std::make_unique<ShareRevocation>(contextOf(*bob), *bob->reach);
        // Bob's manager hands a received share that is to go to this callback. It reaches
        // bobRevocation through the fixture, so that object has to exist for as long as a drop can
        // arrive.
        bob->manager->setReceivedShareDropper([this](SharedItem share) -> QCoro::Task<void> {
            co_await bobRevocation->dropReceivedShareRetainingItem(std::move(share));
        });
        // The last service maps a device id to a display name and knows only "alice-desktop"; for
        // other ids it returns nothing.
        vm = std::make_unique<SharingViewModel>(SharingViewModelServices{
            *alice->shares, *alice->contacts, *alice->books, *alice->sender, *alice->reach, *revocation,
            *alice->sync, nullptr, *alice->identity, [](const QString& id) -> std::optional<QString> {
                return id == QLatin1String("alice-desktop")
                           ? std::optional<QString>(QStringLiteral("Desktop"))
                           : std::nullopt;
            }});
        itemId = alice->createItem("Bank", "{\"user\":\"alice\"}");
        window = std::make_unique<QWidget>();
        // The window is the navigator's parent and deletes it. A first page is pushed at once, so
        // pages added by a test lie on top of something.
        nav = new Navigator(window.get());
        nav->push(new QWidget);
        window->resize(900, 700);
        window->show();
        QApplication::setActiveWindow(window.get());
        QCoreApplication::processEvents();
    }
    // Takes things down in the reverse order of use: widgets refer to the view model, the view
    // model to the services and the revocation, and the revocations to the cores. The theme
    // manager is a process-wide singleton, so its appearance is put back to the default for the
    // next test.
    void TearDown() override
    {
        window.reset();
        vm.reset();
        bobRevocation.reset();
        revocation.reset();
        bob.reset();
        alice.reset();
        ThemeManager::instance().setAppearance(Appearance{});
    }

    // Waits for a child that exists and is visible, looking it up again on each turn because it
    // may appear only after a rebuild. After a timeout it returns the last lookup, which can be
    // null or a widget still hidden.
    template <class T> T* find(QWidget* in, const QString& name)
    {
        T* found = nullptr;
        quorvan::test::waitUntil([&] {
            found = in->findChild<T*>(name);
            return found && found->isVisible();
        });
        return found;
    }
    // Opens the sheet and returns it once it can be tested. The answer stays empty while the sheet
    // is open and then holds what it closed with, so "still open" and "closed with false" can be
    // told apart. It is shared because the callback may run after the caller's own frame has moved
    // on.
    ShareBottomSheet* openSheet(QStringList ids, std::shared_ptr<std::optional<bool>> answer)
    {
        // The sheet is started from the event loop, so the wait below is already running when it
        // appears.
        QTimer::singleShot(0, [this, ids, answer] {
            QCoro::connect(ShareBottomSheet::show(window.get(), *vm, ids, ShareSheetHooks{}), window.get(),
                           [answer](bool changed) { *answer = changed; });
        });
        ShareBottomSheet* sheet = nullptr;
        EXPECT_TRUE(quorvan::test::waitUntil([&] {
            sheet = window->findChild<ShareBottomSheet*>();
            // Both conditions are needed: without the prefill a test could read an empty
            // selection, and without people there would be no rows to click. With no contacts at
            // all this wait cannot succeed, so the setup test opens its sheet itself.
            return sheet && sheet->isPrefilled() && !vm->usersToShareWith().isEmpty();
        }));
        QCoreApplication::processEvents();
        return sheet;
    }
    // Call this before the click that brings up the question. It looks every 20 ms below all
    // top-level widgets, so it does not depend on which window hosts the dialog, and it presses
    // the confirm button once. The timer belongs to the window and goes with it if no dialog ever
    // appears.
    void confirmWhenAsked()
    {
        auto* poll = new QTimer(window.get());
        QObject::connect(poll, &QTimer::timeout, poll, [poll] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                for (auto* dialog : top->findChildren<ConfirmationDialog*>()) {
                    if (auto* b = dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"))) {
                        // The timer is stopped before the click, because handling the click may
                        // turn the event loop and would otherwise let the poll fire again.
                        poll->stop();
                        poll->deleteLater();
                        QTest::mouseClick(b, Qt::LeftButton);
                        return;
                    }
                }
            }
        });
        poll->start(20);
    }
    // A failed ASSERT leaves only this helper, not the calling test. A null widget is therefore
    // reported as a failure without being clicked, and the test goes on with its next line.
    void click(QWidget* w)
    {
        ASSERT_TRUE(w);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        QCoreApplication::processEvents();
    }
    // Draws the widget in the light and the dark theme, checks each picture against its theme and
    // saves it as name-light.png and name-dark.png in a folder next to the one holding the test
    // program.
    void shoot(QWidget* widget, const QString& name)
    {
        const QString dir =
            QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/sharing");
        QDir().mkpath(dir);
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            // The new appearance must be applied and laid out before the grab, or the picture
            // would still show the previous theme. If this fails the helper returns early, and
            // TearDown resets the appearance instead of the lines at the end.
            ASSERT_TRUE(quorvan::test::runPendingEvents());
            const QImage picture = widget->grab().toImage();
            quorvan::test::expectDrawnInTheme(*widget, picture);
            EXPECT_TRUE(picture.save(dir + QLatin1Char('/') + name +
                                     (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
        }
        ThemeManager::instance().setAppearance(Appearance{});
        QCoreApplication::processEvents();
    }

    // Declared first and so destroyed last, because both cores are constructed over it.
    LoopbackNetwork net;
    std::unique_ptr<SharingCore> alice;
    std::unique_ptr<SharingCore> bob;
    std::unique_ptr<ShareRevocation> revocation;
    std::unique_ptr<ShareRevocation> bobRevocation;
    std::unique_ptr<SharingViewModel> vm;
    std::unique_ptr<QWidget> window;
    // Owned by the window, so it dangles once TearDown has reset that.
    Navigator* nav = nullptr;
    QString itemId;
};

TEST_F(ShareScreens, PeopleAreGroupedByHashAndSiblingManagedOnesListedApart)
{
    // Bob now has two contacts with one hash, his paired phone with a key and this tablet without.
    // Carol has a hash but no key, and the last contact has a key but no hash.
    finish(alice->contacts->addContact(contactRow("bob-tablet", bob->hash(), QString())));
    finish(alice->contacts->addContact(
        contactRow("carol-1", "carol", QString(), QStringLiteral("carol@x.org"))));
    finish(alice->contacts->addContact(contactRow("nohash", QString(), "key")));
    finish(vm->loadContacts());
    const auto users = vm->usersToShareWith();
    // The contact without a hash cannot be tied to a person, which leaves bob and carol. Carol
    // alone is listed as sibling managed, since none of her devices has a key here, while bob's
    // phone has one.
    ASSERT_EQ(users.size(), 2);
    EXPECT_EQ(users[0].displayLabel(), QStringLiteral("bob@example.org"));
    EXPECT_EQ(users[0].deviceCount(), 2);
    EXPECT_EQ(users[1].displayLabel(), QStringLiteral("carol@x.org"));
    const auto siblings = vm->siblingManagedShareUsers();
    ASSERT_EQ(siblings.size(), 1);
    EXPECT_EQ(siblings[0].userIdHash, QStringLiteral("carol"));
    // These are bob-phone and nohash; the tablet and carol's device drop out for want of a key.
    EXPECT_EQ(vm->contacts().size(), 2); // keyed only
}

// Contacts written anywhere reach the view model from the vault's feed, the time a contact was
// last seen too (the contacts screen shows it), with no reload asked for.
TEST_F(ShareScreens, ContactsWrittenElsewhereReachTheViewModelFromTheFeed)
{
    QSignalSpy told(vm.get(), &SharingViewModel::changed);
    // Written straight to the store behind the view model's back, and loadContacts() is not
    // called, so only the feed can bring the contact in.
    finish(alice->contacts->addContact(contactRow("carol-1", "carol", "key")));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return vm->getContactById("carol-1").has_value(); }));
    EXPECT_GE(told.count(), 1);
    finish(alice->books->touchSharingContact("carol-1", 4242));
    EXPECT_TRUE(quorvan::test::waitUntil(
        [&] { return vm->getContactById("carol-1")->lastSeenAt == std::optional<qint64>(4242); }));
}

// The first sync after a pairing waits for the new contact's announcement; when the contact runs
// end first (the session closing), the wait ends with them instead of holding on for good.
TEST_F(ShareScreens, TheFirstSyncAfterAPairingEndsWhenTheContactRunsGoFirst)
{
    // The task has to be still waiting at this point, otherwise ending the contact runs would
    // prove nothing.
    const auto outcome = quorvan::test::startTask(vm->fullSyncOnPair());
    ASSERT_FALSE(outcome->done);
    // Destroys alice's sync object while the task waits. The task must finish within 3 seconds,
    // and take() shows that it ends normally rather than with an exception.
    alice->sync.reset();
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return outcome->done; }, 3000));
    EXPECT_NO_THROW(outcome->take());
}

TEST_F(ShareScreens, ShareWithUserDeliveredWhenAnyDeviceTookIt)
{
    // A second device with bob's hash and key, so a share with bob goes to two contacts. With only
    // this one offline, bob-phone takes the share and that is enough for delivered.
    finish(alice->contacts->addContact(contactRow("bob-old", bob->hash(), bob->keys.publicKey)));
    net.offline.insert("bob-old"); // not on the network at all
    EXPECT_EQ(finish(vm->shareWithUser("read", std::nullopt, {itemId}, bob->hash())),
              ShareSendOutcome::delivered);
    // Now neither device can be reached. A fresh item is used so that the share already delivered
    // cannot influence the outcome.
    net.offline.insert("bob-phone");
    const QString other = alice->createItem("Other", "{}");
    EXPECT_NE(finish(vm->shareWithUser("read", std::nullopt, {other}, bob->hash())),
              ShareSendOutcome::delivered);
    // No contact has this hash, so there is nobody to send to and the failure is a local one, not
    // one of delivery.
    EXPECT_EQ(finish(vm->shareWithUser("read", std::nullopt, {other}, "nobody")),
              ShareSendOutcome::localError);
}

TEST_F(ShareScreens, SheetPicksPersonAccessAndExpiryThenSharesAndStores)
{
    auto answer = std::make_shared<std::optional<bool>>();
    ShareBottomSheet* sheet = openSheet({itemId}, answer);
    ASSERT_TRUE(sheet);
    // Nobody is selected yet, and sharing needs at least one person.
    EXPECT_FALSE(sheet->shareButton()->isEnabled());
    QWidget* person = sheet->findChild<QWidget*>(QStringLiteral("person:") + bob->hash());
    ASSERT_TRUE(person);
    click(person->findChild<QWidget*>(QStringLiteral("personTile")));
    EXPECT_EQ(sheet->selectedUserIds(), QStringList{bob->hash()});
    // The row is looked up again after the selection instead of reusing the old pointer, so the
    // test does not rely on the widget surviving that change.
    person = sheet->findChild<QWidget*>(QStringLiteral("person:") + bob->hash());
    click(person->findChild<QPushButton*>(QStringLiteral("canEditSegment")));
    EXPECT_EQ(sheet->accessFor(bob->hash()), QStringLiteral("edit"));
    // The expiry choices are behind this tile, so it has to be opened first; find() then waits
    // until the chip is visible.
    click(sheet->findChild<QWidget*>(QStringLiteral("expiryTile")));
    click(find<QPushButton>(sheet, QStringLiteral("expiryChip2"))); // 7 days
    EXPECT_EQ(sheet->selectedExpiry(), 2);
    window->resize(900, 700);
    ASSERT_TRUE(quorvan::test::runPendingEvents()); // the new width laid out
    shoot(window.get(), QStringLiteral("share-sheet-wide"));
    window->resize(360, 700);
    ASSERT_TRUE(quorvan::test::runPendingEvents()); // the new width laid out
    shoot(window.get(), QStringLiteral("share-sheet-narrow"));
    window->resize(900, 700);

    // Taken just before the click. The expiry is computed somewhere between this moment and the
    // later check, so the stored value must lie between before + 604,800,000 ms and the then
    // current time plus the same 7 days.
    const qint64 before = nowMs();
    EXPECT_TRUE(sheet->shareButton()->isEnabled());
    click(sheet->shareButton());
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return answer->has_value(); }, 10000));
    EXPECT_EQ(*answer, std::optional<bool>(true));

    const auto stored = finish(alice->shares->getSharesForItem(itemId));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].accessLevel, QStringLiteral("edit"));
    ASSERT_TRUE(stored[0].expiresAt);
    EXPECT_GE(*stored[0].expiresAt, before + 7 * kDayMs);
    EXPECT_LE(*stored[0].expiresAt, nowMs() + 7 * kDayMs);
    EXPECT_EQ(stored[0].recipientUserIdHash, bob->hash());
    // Both sides know the share under one id, so bob's copy can be fetched with the id alice
    // stored.
    const auto received = finish(bob->shares->getShare(stored[0].shareId));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->accessLevel, QStringLiteral("edit"));
    EXPECT_TRUE(holds(*bob, itemId));
}

TEST_F(ShareScreens, SheetPrefillsExistingShareAndStopsSharing)
{
    const qint64 expiry = nowMs() + 3 * kDayMs;
    // Shared through the view model first, so that the sheet opens with a person, an access level
    // and an expiry to prefill.
    finish(vm->shareWithUser("edit", expiry, {itemId}, bob->hash()));
    ASSERT_TRUE(holds(*bob, itemId));
    auto answer = std::make_shared<std::optional<bool>>();
    ShareBottomSheet* sheet = openSheet({itemId}, answer);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->selectedUserIds(), QStringList{bob->hash()});
    EXPECT_EQ(sheet->accessFor(bob->hash()), QStringLiteral("edit"));
    EXPECT_EQ(sheet->selectedExpiry(), 1); // 24 hours is nearer than 7 days
    EXPECT_TRUE(sheet->existingShareUserIds().contains(bob->hash()));
    // Armed before the click, since stopping a share asks for confirmation first.
    confirmWhenAsked();
    click(find<QToolButton>(sheet, QStringLiteral("stopSharing")));
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return answer->has_value(); }, 10000));
    // The answer reports that something changed, so it is true here although nothing new was
    // shared.
    EXPECT_EQ(*answer, std::optional<bool>(true));
    EXPECT_TRUE(finish(alice->shares->getSharesForItem(itemId)).isEmpty()); // told, so deleted
    EXPECT_FALSE(holds(*bob, itemId));
}

TEST_F(ShareScreens, SheetWithoutPeopleOffersSetup)
{
    // Removes the contacts made by the pairing in SetUp, which leaves nobody to share with.
    finish(alice->database->execute(QStringLiteral("DELETE FROM sharing_contacts")));
    auto answer = std::make_shared<std::optional<bool>>();
    auto setupAsked = std::make_shared<int>(0);
    ShareSheetHooks hooks;
    hooks.setupSharing = [setupAsked](const QWidget*) { ++*setupAsked; };
    // Does the work of openSheet() with hooks added, and the wait below asks only for the prefill,
    // because the list of people stays empty.
    QTimer::singleShot(0, [this, hooks, answer] {
        QCoro::connect(ShareBottomSheet::show(window.get(), *vm, {itemId}, hooks), window.get(),
                       [answer](bool changed) { *answer = changed; });
    });
    ASSERT_TRUE(quorvan::test::waitUntil([&] {
        auto* sheet = window->findChild<ShareBottomSheet*>();
        return sheet && sheet->isPrefilled();
    }));
    ASSERT_TRUE(find<QPushButton>(window.get(), QStringLiteral("setupSharing")));
    shoot(window.get(), QStringLiteral("share-sheet-empty"));
    click(find<QPushButton>(window.get(), QStringLiteral("setupSharing")));
    // Choosing setup closes the sheet by itself. The answer is false since no share was changed,
    // and the hook must have run exactly once.
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(*answer, std::optional<bool>(false));
    EXPECT_EQ(*setupAsked, 1);
}

TEST_F(ShareScreens, PanelChangesAccessAndStopsSharing)
{
    finish(vm->shareWithUser("read", std::nullopt, {itemId}, bob->hash()));
    auto* host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    auto* block = new ItemSharesBlock(*vm, itemId, {});
    layout->addWidget(block);
    layout->addStretch();
    nav->push(host);
    // The block builds its panel only after the shares have been loaded, so panel() is null at
    // first.
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return block->panel() && block->isVisible(); }));
    SharingPanel* panel = block->panel();
    EXPECT_EQ(panel->indicator()->direction(), ShareDirection::outgoing);
    ASSERT_TRUE(panel->findChild<QWidget*>(QStringLiteral("viewCount")));
    EXPECT_FALSE(panel->findChild<QWidget*>(QStringLiteral("editCount")));
    click(panel->header());
    EXPECT_TRUE(panel->isExpanded());
    // The tiles are found by share id, so the stored row is fetched to learn it.
    const auto share = finish(alice->shares->getSharesForItem(itemId)).front();
    QWidget* tile = panel->section()->tileFor(share.shareId);
    ASSERT_TRUE(tile);
    EXPECT_TRUE(tile->findChild<QToolButton*>(QStringLiteral("pushUpdate")));
    shoot(window.get(), QStringLiteral("sharing-panel-wide"));
    window->resize(300, 700);
    ASSERT_TRUE(quorvan::test::runPendingEvents()); // the new width laid out
    shoot(window.get(), QStringLiteral("sharing-panel-narrow"));
    window->resize(900, 700);
    ASSERT_TRUE(quorvan::test::runPendingEvents()); // the new width laid out

    // Fetched again, as the panel has been laid out at other widths since the first lookup.
    tile = panel->section()->tileFor(share.shareId);
    auto* access = tile->findChild<QComboBox*>(QStringLiteral("accessLevel"));
    ASSERT_TRUE(access);
    // Setting the index from code does not emit activated, which Qt sends only for a choice by the
    // user, so the signal is emitted by hand. Index 1 is the edit level, as the check on bob's
    // side shows.
    access->setCurrentIndex(1);
    Q_EMIT access->activated(1);
    EXPECT_TRUE(quorvan::test::waitUntil(
        [&] { return finish(bob->shares->getShare(share.shareId))->accessLevel == QLatin1String("edit"); },
        10000));
    EXPECT_EQ(finish(alice->shares->getShare(share.shareId))->accessLevel, QStringLiteral("edit"));
    // Bob's copy and alice's stored row have changed by now, but the panel is refreshed
    // asynchronously, so its new count is waited for.
    EXPECT_TRUE(
        quorvan::test::waitUntil([&] { return panel->findChild<QWidget*>(QStringLiteral("editCount")); }));

    confirmWhenAsked();
    tile = panel->section()->tileFor(share.shareId);
    click(tile->findChild<QToolButton*>(QStringLiteral("removeShare")));
    // With its last share removed the block hides itself but stays on its page, so the pointer can
    // still be asked.
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return !block->isVisible(); }, 10000));
    EXPECT_FALSE(finish(alice->shares->getShare(share.shareId)));
    EXPECT_FALSE(holds(*bob, itemId));
}

TEST_F(ShareScreens, ReceivedReadOnlyAndOwnShareShowBothWays)
{
    // Bob shares his own item with Alice read-only, Alice shares it onward is impossible; instead
    // she holds a received share and an own share of one item.
    const QString bobItem = bob->createItem("Wifi", "{}");
    // Bob records the share on his side and then sends it, which gives alice a row with an owner,
    // that is, a received one.
    const auto made = bob->shareWith(*alice, {bobItem}, "read");
    finish(bob->sender->sendSharedItemDetailed(alice->asContact(), made.front(), true));
    // Written directly into the table, because this state needs a second row for bob's item. The
    // row names no owner, so it counts as an outgoing share, and its recipient does not have to
    // exist among alice's contacts.
    finish(alice->database->execute(
        QStringLiteral(
            "INSERT INTO shared_items (share_id, item_id, recipient_contact_id, access_level, shared_at, "
            "is_revoked, recipient_user_id_hash) VALUES ('own', ?, 'carol-1', 'edit', 5, 0, 'carol')"),
        {bobItem}));
    const auto rows = finish(alice->shares->getSharesForItem(bobItem));
    SharingPanel panel(*vm, rows, {}, 8, true);
    panel.resize(600, 400);
    EXPECT_EQ(panel.indicator()->direction(), ShareDirection::both);
    QWidget* received = panel.section()->tileFor(made.front().shareId);
    ASSERT_TRUE(received);
    // A recipient cannot change or push someone else's share, so its tile has no tool buttons and
    // no access box, just a badge. The own share beside it in the same panel has all the controls.
    EXPECT_FALSE(received->findChild<QToolButton*>());
    EXPECT_FALSE(received->findChild<QComboBox*>());
    EXPECT_TRUE(received->findChild<QLabel*>(QStringLiteral("accessBadge")));
    QWidget* own = panel.section()->tileFor(QStringLiteral("own"));
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->findChild<QComboBox*>(QStringLiteral("accessLevel")));
    EXPECT_TRUE(own->findChild<QToolButton*>(QStringLiteral("pushUpdate")));
    EXPECT_TRUE(own->findChild<QToolButton*>(QStringLiteral("removeShare")));
    EXPECT_EQ(ShareDirectionIndicator::tooltipText(ShareDirection::both, QStringLiteral("Desk"),
                                                   AppLocalizations::of(&panel)),
              QStringLiteral("Shared both ways\nOn Desk"));
}

} // namespace
