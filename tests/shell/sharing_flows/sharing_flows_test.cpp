// Sharing across whole application roots: people paired through the pairing screens, own
// devices that pass changes on to the people they hold connections to, and the switches and
// marks of the Local Sync page. Each test runs its roots on loopback ports of its own.

#include "shell/sharing_flows/instances.h"

#include "database/models/item_store_error.h"
#include "database/models/setting_keys.h"
#include "store/repositories/settings_store.h"
#include "store/sync/share_contact_appliers.h"
#include "support/test_vault.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/sync/local_sync_screen.h"
#include "widgets/sync/pairing_dialogs.h"
#include "widgets/sync/sync_peer_views.h"
#include "widgets/sync/sync_people_source.h"
#include "widgets/theme/motion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace quorvan::test {
namespace {

constexpr char kOwner[] = "ann@example.org";
constexpr char kPerson[] = "pat@example.org";

void click(QWidget* w)
{
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

bool hasOwnShareFor(Instance& owner, const QString& itemId, const QString& contactId)
{
    for (const auto& share : owner.sharesOf(itemId)) {
        if (share.isOwn() && share.recipientContactId == contactId && !share.isRevoked) {
            return true;
        }
    }
    return false;
}

bool holdsReceivedShare(Instance& person, const QString& itemId)
{
    for (const auto& share : person.sharesOf(itemId)) {
        if (share.isReceived() && !share.isRevoked) {
            return person.holdsLiveItem(itemId);
        }
    }
    return false;
}

// The owner's and another person's device, each with a vault of its own, local sync on, paired
// for sharing.
void startPeople(Instance& owner, Instance& person)
{
    owner.open();
    person.open();
    ASSERT_NO_FATAL_FAILURE(owner.registerVault(QString::fromLatin1(kOwner)));
    ASSERT_NO_FATAL_FAILURE(person.registerVault(QString::fromLatin1(kPerson)));
    ASSERT_NO_FATAL_FAILURE(owner.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(person.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(pair(owner, person, QStringLiteral("sharing")));
}

class SharingFlows : public ::testing::Test {
  protected:
    void SetUp() override { motion::setEnabled(false); }
    sync::InMemoryDiscoveryBus bus;
};

// Shares made for a person before this device was paired with them (they went to another of
// the person's devices, since removed) are on the person's new device by the time the pairing
// dialog says the pairing is done.
TEST_F(SharingFlows, PairingWithAPersonDeliversTheSharesWaitingForThemBeforePaired)
{
    Instance owner(QStringLiteral("owner"), bus, {21640, 21642});
    Instance person(QStringLiteral("person"), bus, {21643, 21645});
    owner.open();
    person.open();
    ASSERT_NO_FATAL_FAILURE(owner.registerVault(QString::fromLatin1(kOwner)));
    ASSERT_NO_FATAL_FAILURE(person.registerVault(QString::fromLatin1(kPerson)));
    const QString itemId =
        owner.createItem(QStringLiteral("Wi-Fi"), R"({"fields":[{"key":"password","value":"s3cret"}]})");
    const auto waiting = awaitTask(
        owner.sharing().repository().shareItems(sharing::ShareItemsRequest{{itemId},
                                                                           QStringLiteral("pats-old-phone"),
                                                                           QStringLiteral("read"),
                                                                           std::nullopt,
                                                                           owner.deviceId(),
                                                                           QString::fromLatin1(kPerson),
                                                                           person.userHash(),
                                                                           std::nullopt}));
    ASSERT_EQ(waiting.size(), 1);
    ASSERT_NO_FATAL_FAILURE(owner.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(person.enableLocalSync());
    owner.showWindow();
    person.showWindow();

    owner.hooks().pane.shareWithSomeone();
    const QString row = QStringLiteral("candidate-") + person.deviceId();
    ASSERT_TRUE(waitUntil([&] { return owner.find<SyncPeerSheetAction>(row) != nullptr; }, kFlowWaitMs));
    owner.find<SyncPeerSheetAction>(row)->trigger();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto* code = owner.find<QLabel>(QStringLiteral("pairingCodeText"));
            return code && owner.manager().activePairingCode() &&
                   code->text() == *owner.manager().activePairingCode();
        },
        kFlowWaitMs));
    const QString code = owner.find<QLabel>(QStringLiteral("pairingCodeText"))->text();
    ASSERT_TRUE(waitUntil(
        [&] { return person.find<QLineEdit>(QStringLiteral("pairingCodeField")) != nullptr; }, kFlowWaitMs));
    // The code confirmed by Enter in its field, as Accept confirms it.
    QTest::keyClicks(person.find<QLineEdit>(QStringLiteral("pairingCodeField")), code);
    QTest::keyClick(person.find<QLineEdit>(QStringLiteral("pairingCodeField")), Qt::Key_Return);

    PairingDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            dialog = owner.find<PairingDialog>(QStringLiteral("pairingDialog"));
            return dialog && (dialog->step() == PairingDialog::Step::success ||
                              dialog->step() == PairingDialog::Step::failure);
        },
        kFlowWaitMs));
    ASSERT_EQ(dialog->step(), PairingDialog::Step::success)
        << dialog->errorText().value_or(QString()).toStdString();
    // Read at once: the dialog said "Paired!" only after the shares went out.
    EXPECT_TRUE(holdsReceivedShare(person, itemId));
    EXPECT_EQ(person.payloadOf(itemId), owner.payloadOf(itemId));
    EXPECT_TRUE(hasOwnShareFor(owner, itemId, person.deviceId()))
        << "the waiting share now names the new device";
    click(owner.find<QPushButton>(QStringLiteral("pairingDone")));
    if (auto* done = person.find<QPushButton>(QStringLiteral("incomingDone"))) {
        click(done);
    }
}

// An own device passes on what it pulled from another own device: the edit of a shared item and
// the revocation of its share, made on a device that holds no connection to the person, reach
// the person through the own device that holds it.
// Off until the process ends cleanly after it: sharing work still resumes after its roots are gone and
// crashes the test program at exit, after the test itself has passed.
TEST_F(SharingFlows, EditAndRevocationMadeOnOneOwnDeviceReachThePersonThroughTheOther)
{
    Instance first(QStringLiteral("own-a"), bus, {21650, 21652});
    Instance second(QStringLiteral("own-b"), bus, {21653, 21655});
    Instance person(QStringLiteral("person-c"), bus, {21656, 21658});
    first.open();
    ASSERT_NO_FATAL_FAILURE(first.registerVault(QString::fromLatin1(kOwner)));
    const QString itemId =
        first.createItem(QStringLiteral("Alarm code"), R"({"fields":[{"key":"code","value":"1234"}]})");
    ASSERT_NO_FATAL_FAILURE(cloneVault(first, second, QStringLiteral("own-device-b")));
    first.open();
    second.open();
    person.open();
    ASSERT_NO_FATAL_FAILURE(first.signIn(QString::fromLatin1(kOwner)));
    ASSERT_NO_FATAL_FAILURE(second.signIn(QString::fromLatin1(kOwner)));
    ASSERT_NO_FATAL_FAILURE(person.registerVault(QString::fromLatin1(kPerson)));
    for (Instance* i : {&first, &second, &person}) {
        ASSERT_NO_FATAL_FAILURE(i->enableLocalSync());
    }
    ASSERT_NO_FATAL_FAILURE(pair(first, second, QStringLiteral("sync")));
    ASSERT_NO_FATAL_FAILURE(pair(second, person, QStringLiteral("sharing")));
    const QString personId = person.deviceId();
    // The first device learns of the person through the second: a connection it does not hold.
    ASSERT_TRUE(waitUntil(
        [&] {
            awaitTask(first.manager().syncWithAllDevices());
            const auto known = first.contact(personId);
            return known && !known->hasKey();
        },
        kFlowWaitMs));

    awaitTask(first.sharingViewModel().loadContacts());
    awaitTask(first.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {itemId},
                                                     person.userHash()));
    ASSERT_TRUE(waitUntil(
        [&] {
            awaitTask(second.manager().refreshAll());
            return holdsReceivedShare(person, itemId);
        },
        kFlowWaitMs));

    // The edit: the first device syncs with the second, which hands it on to the person.
    awaitTask(first.items().updateItem(itemId, first.auth().dataKey(), QStringLiteral("Alarm code"),
                                       R"({"fields":[{"key":"code","value":"9876"}]})"));
    ASSERT_TRUE(waitUntil([&] { return person.payloadOf(itemId).contains("9876"); }, kFlowWaitMs));

    // The revocation, the same way.
    sharing::SharedItem share;
    for (const auto& s : first.sharesOf(itemId)) {
        if (s.isOwn()) {
            share = s;
        }
    }
    ASSERT_FALSE(share.shareId.isEmpty());
    awaitTask(first.sharingViewModel().removeShare(share));
    EXPECT_TRUE(waitUntil(
        [&] { return !holdsReceivedShare(person, itemId) && !person.holdsLiveItem(itemId); }, kFlowWaitMs));
    first.leave();
    second.leave();
}

// A person declines a share of the owner's, who has two own devices: the device the decline
// reaches tells the other own device at once (its next safety-net sync is minutes away), so
// neither holds the share any more; a live copy of the share that arrives late from the other
// device does not bring it back, nor does the owner's next edit reach the person.
TEST_F(SharingFlows, ADeclineReachingOneOwnDeviceReachesTheOtherAtOnce)
{
    Instance first(QStringLiteral("decline-a"), bus, {21880, 21882});
    Instance second(QStringLiteral("decline-b"), bus, {21883, 21885});
    Instance person(QStringLiteral("decline-c"), bus, {21886, 21888});
    ASSERT_NO_FATAL_FAILURE(
        startOwnDevices(first, second, QStringLiteral("decline-device-b"), QString::fromLatin1(kOwner)));
    person.open();
    ASSERT_NO_FATAL_FAILURE(person.registerVault(QString::fromLatin1(kPerson)));
    ASSERT_NO_FATAL_FAILURE(person.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(pair(first, person, QStringLiteral("sharing")));
    const QString itemId =
        first.createItem(QStringLiteral("Locker"), R"({"fields":[{"key":"code","value":"4711"}]})");
    awaitTask(first.sharingViewModel().loadContacts());
    awaitTask(first.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {itemId},
                                                     person.userHash()));
    const QString personId = person.deviceId();
    ASSERT_TRUE(waitUntil([&] { return holdsReceivedShare(person, itemId); }, kFlowWaitMs));
    ASSERT_TRUE(waitUntil(
        [&] {
            awaitTask(first.manager().syncWithAllDevices());
            return hasOwnShareFor(second, itemId, personId);
        },
        kFlowWaitMs));

    sharing::SharedItem received;
    for (const auto& s : person.sharesOf(itemId)) {
        if (s.isReceived()) {
            received = s;
        }
    }
    ASSERT_FALSE(received.shareId.isEmpty());
    // The share list of a reconcile the second device sent before the decline reached it.
    QList<sync::Json> lateList;
    for (const auto& s : second.sharesOf(itemId)) {
        lateList.append(sync::Json::parse(s.toJson().dump()));
    }
    ASSERT_FALSE(lateList.isEmpty());
    awaitTask(person.sharingViewModel().removeShare(received));
    ASSERT_TRUE(waitUntil([&] { return !hasOwnShareFor(first, itemId, personId); }, kFlowWaitMs));
    // Nobody asks the second device to sync: the first one does so by itself.
    EXPECT_TRUE(waitUntil([&] { return !hasOwnShareFor(second, itemId, personId); }, kFlowWaitMs));

    // That list lands on the first device only now, as the sync server applies it.
    awaitFuture(first.registry().database().transaction(
        [lateList](db::Connection& c) { return sync::ShareApplier::applyReconciledShares(c, lateList); }));

    // The owner's next edit reaches the other own device and nobody else: neither the late list
    // nor the share lists the own devices exchange on a full sync bring the declined share back.
    awaitTask(first.items().updateItem(itemId, first.auth().dataKey(), QStringLiteral("Locker"),
                                       R"({"fields":[{"key":"code","value":"0815"}]})"));
    ASSERT_TRUE(waitUntil(
        [&] {
            awaitTask(first.manager().fullSyncWithDevice(second.deviceId()));
            awaitTask(second.manager().fullSyncWithDevice(first.deviceId()));
            return second.payloadOf(itemId).contains("0815");
        },
        kFlowWaitMs));
    awaitTask(first.manager().fullSyncWithDevice(second.deviceId()));
    awaitTask(first.manager().refreshAll());
    awaitTask(second.manager().refreshAll());
    EXPECT_FALSE(hasOwnShareFor(first, itemId, personId));
    EXPECT_FALSE(hasOwnShareFor(second, itemId, personId));
    EXPECT_FALSE(holdsReceivedShare(person, itemId));
    EXPECT_FALSE(person.payloadOf(itemId).contains("0815"));

    first.leave();
    second.leave();
}

// Sharing's own bookkeeping reaches the other own device by itself: a share recorded on one
// device (share records announce no item change) is on the other without anybody asking for a
// sync, long before the next safety-net sync.
TEST_F(SharingFlows, AShareRecordedOnOneOwnDeviceReachesTheOtherByItself)
{
    Instance first(QStringLiteral("books-a"), bus, {21896, 21898});
    Instance second(QStringLiteral("books-b"), bus, {21899, 21901});
    ASSERT_NO_FATAL_FAILURE(
        startOwnDevices(first, second, QStringLiteral("books-device-b"), QString::fromLatin1(kOwner)));
    const QString itemId = first.createItem(QStringLiteral("Wi-Fi"), R"({"fields":[]})");
    ASSERT_TRUE(waitUntil([&] { return second.holdsLiveItem(itemId); }, kFlowWaitMs));

    const auto shares = awaitTask(first.sharing().repository().shareItems(
        sharing::ShareItemsRequest{{itemId},
                                   QStringLiteral("pats-phone"),
                                   QStringLiteral("read"),
                                   std::nullopt,
                                   first.deviceId(),
                                   QString::fromLatin1(kPerson),
                                   sync::hashUserId(QString::fromLatin1(kPerson)),
                                   std::nullopt}));
    ASSERT_EQ(shares.size(), 1);
    awaitTask(first.sharing().bookkeeping().recordShareChange(shares.first(), sharing::kShareUpsert));
    EXPECT_TRUE(
        waitUntil([&] { return hasOwnShareFor(second, itemId, QStringLiteral("pats-phone")); }, kFlowWaitMs));
    first.leave();
    second.leave();
}

// A ping to a person carries this vault's title, which their device keeps on the contact.
TEST_F(SharingFlows, APingToAPersonCarriesTheVaultTitle)
{
    Instance owner(QStringLiteral("title-owner"), bus, {21890, 21892});
    Instance person(QStringLiteral("title-person"), bus, {21893, 21895});
    ASSERT_NO_FATAL_FAILURE(startPeople(owner, person));
    const QString ownerId = owner.deviceId();
    owner.registry().settingsStore().set(setting::vaultTitle, QStringLiteral("Ann's things"));
    awaitTask(owner.sharing().fileDrains().sendSyncPingToContact(person.deviceId()));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto known = person.contact(ownerId);
            return known && known->vaultTitle == std::optional<QString>(QStringLiteral("Ann's things"));
        },
        kFlowWaitMs));
}

// Switching a person's automatic sync on sends the shares held back for them at once, while
// their device is on the network; the Local Sync page lists people as the sharing view model
// groups them.
TEST_F(SharingFlows, AutoSyncSwitchedOnPushesActiveSharesAtOnce)
{
    Instance owner(QStringLiteral("owner-auto"), bus, {21660, 21662});
    Instance person(QStringLiteral("person-auto"), bus, {21663, 21665});
    ASSERT_NO_FATAL_FAILURE(startPeople(owner, person));
    const QString personId = person.deviceId();
    owner.showWindow();
    syncui::SyncPeopleSource& people = owner.registry().localSyncUi().people();
    ASSERT_NO_FATAL_FAILURE(awaitTask(people.setContactAutoSync(personId, false)));
    ASSERT_FALSE(owner.contact(personId)->autoSync);

    // Held back: automatic sync is off for the person.
    const QString itemId =
        owner.createItem(QStringLiteral("Locker"), R"({"fields":[{"key":"code","value":"42"}]})");
    awaitTask(owner.sharing().repository().shareItems(sharing::ShareItemsRequest{{itemId},
                                                                                 personId,
                                                                                 QStringLiteral("read"),
                                                                                 std::nullopt,
                                                                                 owner.deviceId(),
                                                                                 QString::fromLatin1(kPerson),
                                                                                 person.userHash(),
                                                                                 owner.deviceId()}));
    EXPECT_FALSE(holdsReceivedShare(person, itemId));

    awaitTask(people.setContactAutoSync(personId, true));
    EXPECT_TRUE(owner.contact(personId)->autoSync);
    EXPECT_TRUE(holdsReceivedShare(person, itemId)) << "pushed by the switch itself";

    // A keyless contact without a user hash stands for nobody: the page does not list it.
    db::SharingContact stray;
    stray.contactId = QStringLiteral("stray");
    stray.contactName = QStringLiteral("Stray");
    stray.pairedAt = 1;
    stray.isActive = true;
    awaitTask(owner.sharing().contacts().addContact(stray));
    awaitTask(people.loadContacts());
    ASSERT_EQ(people.contacts().size(), 1);
    EXPECT_EQ(people.contacts().front().contactId, personId);
    EXPECT_TRUE(people.siblingManagedShareUsers().isEmpty());
}

// The share sheet's "Setup Sharing" opens the pairing with a person: in a wide window the
// dialog over the Local Sync section, in a narrow one the Local Sync page with the dialog.
TEST_F(SharingFlows, SetupSharingFromTheShareSheetOpensThePairingWithAPerson)
{
    Instance owner(QStringLiteral("owner-setup"), bus, {21670, 21672});
    owner.open();
    ASSERT_NO_FATAL_FAILURE(owner.registerVault(QString::fromLatin1(kOwner)));
    const QString itemId = owner.createItem(QStringLiteral("Bank"), R"({"fields":[]})");
    owner.showWindow(1000);

    for (const int width : {1000, 500}) {
        owner.window().resize(width, 700);
        owner.hooks().shareItems({itemId});
        QPushButton* setup = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                setup = owner.find<QPushButton>(QStringLiteral("setupSharing"));
                return setup && setup->isVisible();
            },
            kFlowWaitMs))
            << width;
        click(setup);
        // Narrow: the Local Sync page first, which opens the dialog once shown.
        const int pages = width == 500 ? 2 : 1;
        PairingDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                OverlayRoute* route = owner.navigator().topRoute();
                dialog = route ? route->findChild<PairingDialog*>() : nullptr;
                return dialog && owner.navigator().pages()->depth() == pages;
            },
            kFlowWaitMs))
            << width;
        EXPECT_EQ(dialog->pairingType(), QStringLiteral("sharing"));
        EXPECT_TRUE(owner.manager().isEnabled());
        if (width == 500) {
            EXPECT_TRUE(qobject_cast<LocalSyncScreen*>(owner.navigator().pages()->top()));
        } else {
            EXPECT_EQ(owner.registry().homeViewModel().navigationIndex(), 6);
        }
        closeRoute(dialog);
        ASSERT_TRUE(waitUntil([&] { return owner.navigator().openRouteCount() == 0; }, kFlowWaitMs));
    }
}

// A person's device whose requests no longer open here (it seals them for a key this device does
// not hold) is marked as needing a new pairing; the mark goes once one of its requests opens.
TEST_F(SharingFlows, APersonWhoseRequestsDoNotOpenIsMarkedUntilOneOpens)
{
    Instance owner(QStringLiteral("owner-keys"), bus, {21680, 21682});
    Instance person(QStringLiteral("person-keys"), bus, {21683, 21685});
    ASSERT_NO_FATAL_FAILURE(startPeople(owner, person));
    const QString ownerId = owner.deviceId();
    const QString personId = person.deviceId();
    syncui::SyncPeopleSource& people = owner.registry().localSyncUi().people();
    ASSERT_FALSE(people.contactNeedsRePair(personId));

    const auto truth = person.contact(ownerId);
    ASSERT_TRUE(truth.has_value());
    auto outdated = *truth;
    outdated.publicKey = owner.contact(personId)->publicKey; // a real key, not the owner's
    awaitTask(person.sharing().contacts().addContact(outdated));
    const QString itemId = person.createItem(QStringLiteral("Recipe"), R"({"fields":[]})");
    awaitTask(person.sharingViewModel().loadContacts());
    awaitTask(person.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {itemId},
                                                      owner.userHash()));
    ASSERT_TRUE(waitUntil([&] { return people.contactNeedsRePair(personId); }, kFlowWaitMs));
    EXPECT_FALSE(owner.holdsLiveItem(itemId));

    awaitTask(person.sharing().contacts().addContact(*truth));
    awaitTask(person.sharing().contactSync().syncWithContact(ownerId));
    EXPECT_TRUE(waitUntil([&] { return !people.contactNeedsRePair(personId); }, kFlowWaitMs));
    EXPECT_TRUE(waitUntil([&] { return owner.holdsLiveItem(itemId); }, kFlowWaitMs));
    person.leave();
}

// When another own device unpairs and none is left, the people known only through it are
// dropped at once, not at the next start.
TEST_F(SharingFlows, UnpairLeavingNoOwnDeviceDropsPeopleKnownOnlyThroughIt)
{
    Instance first(QStringLiteral("own-unpair-a"), bus, {21690, 21692});
    Instance second(QStringLiteral("own-unpair-b"), bus, {21693, 21695});
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(first, second, QStringLiteral("own-unpair-device-b")));

    // The second device knows a person only through the first.
    db::SharingContact shadow;
    shadow.contactId = QStringLiteral("someones-phone");
    shadow.contactName = QStringLiteral("Someone");
    shadow.userIdHash = sync::hashUserId(QStringLiteral("someone@example.org"));
    shadow.pairedAt = 1;
    shadow.isActive = true;
    shadow.gatewayDeviceId = first.deviceId();
    awaitTask(second.sharing().contacts().addContact(shadow));
    ASSERT_TRUE(second.contact(shadow.contactId).has_value());

    awaitTask(first.manager().removeDevice(second.deviceId(), false));
    ASSERT_TRUE(waitUntil([&] { return second.manager().pairedDevices().isEmpty(); }, kFlowWaitMs));
    EXPECT_TRUE(waitUntil([&] { return !second.contact(shadow.contactId).has_value(); }, kFlowWaitMs));
}

// What a device holds of one item: its row and the operations of its change log that name it.
std::string rowsOfItem(Instance& device, const QString& itemId)
{
    QStringList out;
    for (const char* sql :
         {"SELECT id, type, hex(encrypted_blob), version, last_modified, tombstone, content_modified_at FROM "
          "items WHERE id = ?",
          "SELECT op_id, op_type, device_id, sequence FROM change_log WHERE item_id = ? ORDER BY op_id"}) {
        for (const auto& row :
             device.registry().database().query(QString::fromLatin1(sql), {itemId}).result()) {
            QStringList cells;
            for (int i = 0; i < int(row.columnNames().size()); ++i) {
                cells << row.at(i).toText();
            }
            out << cells.join(QLatin1Char('|'));
        }
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

// A person's device that holds no connection to the owner drops the owner's shared item once no
// own device of the person is left to reach the owner through, its operations with it, so that
// its log holds nothing its rows do not. Paired with the other own device again, it gets the item
// back from it with the full sync it was owed, row for row and operation for operation, while the
// owner is away.
TEST_F(SharingFlows, AnItemDroppedWithTheLastOwnDeviceComesBackWithIt)
{
    Instance owner(QStringLiteral("dropped-owner"), bus, {23580, 23582});
    Instance first(QStringLiteral("dropped-a"), bus, {23583, 23585});
    Instance second(QStringLiteral("dropped-b"), bus, {23586, 23588});
    owner.open();
    ASSERT_NO_FATAL_FAILURE(owner.registerVault(QString::fromLatin1(kOwner)));
    ASSERT_NO_FATAL_FAILURE(owner.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(
        startOwnDevices(first, second, QStringLiteral("dropped-device-b"), QString::fromLatin1(kPerson)));
    ASSERT_NO_FATAL_FAILURE(pair(owner, first, QStringLiteral("sharing")));
    const QString firstId = first.deviceId();
    const QString secondId = second.deviceId();
    const QString itemId =
        owner.createItem(QStringLiteral("Locker"), R"({"fields":[{"key":"code","value":"4711"}]})");
    awaitTask(owner.sharingViewModel().loadContacts());
    awaitTask(owner.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {itemId},
                                                     sync::hashUserId(QString::fromLatin1(kPerson))));
    ASSERT_TRUE(waitUntil(
        [&] {
            awaitTask(first.manager().fullSyncWithDevice(secondId));
            return holdsReceivedShare(second, itemId) &&
                   rowsOfItem(second, itemId) == rowsOfItem(first, itemId);
        },
        kFlowWaitMs))
        << "the share did not reach the other own device";
    // The owner is away from here on: nothing new of the item comes from there.
    owner.close();
    const std::string held = rowsOfItem(first, itemId);

    awaitTask(second.manager().removeDevice(firstId, false));
    ASSERT_TRUE(waitUntil([&] { return !second.holdsLiveItem(itemId); }, kFlowWaitMs))
        << "the item stayed on the device left alone";
    EXPECT_EQ(rowsOfItem(second, itemId), "");

    // The sync the pairing starts by itself is the full sync owed.
    ASSERT_NO_FATAL_FAILURE(pair(second, first, QStringLiteral("sync")));
    ASSERT_TRUE(waitUntil(
        [&] { return second.registry().settingsStore().get(setting::syncFullSyncOwedTo).isEmpty(); },
        kFlowWaitMs));
    EXPECT_TRUE(
        waitUntil([&] { return holdsReceivedShare(second, itemId) && rowsOfItem(second, itemId) == held; },
                  kFlowWaitMs))
        << rowsOfItem(second, itemId) << "\nand not\n"
        << held;
    EXPECT_EQ(rowsOfItem(first, itemId), held);
    owner.leave();
    first.leave();
    second.leave();
}

QByteArray taskListPayload(const QStringList& tasks)
{
    QJsonArray fields;
    int n = 0;
    for (const QString& text : tasks) {
        const QJsonObject value{{QStringLiteral("text"), text},
                                {QStringLiteral("status"), QStringLiteral("todo")},
                                {QStringLiteral("done"), false},
                                {QStringLiteral("isCompleted"), false}};
        fields.append(QJsonObject{
            {QStringLiteral("key"), QStringLiteral("k%1").arg(++n)},
            {QStringLiteral("label"), QString()},
            {QStringLiteral("value"), QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact))},
            {QStringLiteral("type"), QStringLiteral("task")}});
    }
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

// A task list shared view-only: on the recipient it is marked, and ticks, edits and kanban moves
// are refused by the tasks section and by the item store; the owner's next change arrives whole,
// and the recipient deleting the copy does not reach the owner.
TEST_F(SharingFlows, AListSharedViewOnlyIsRefusedOnTheRecipientAndFollowsTheOwner)
{
    Instance owner(QStringLiteral("owner-list"), bus, {21700, 21702});
    Instance person(QStringLiteral("person-list"), bus, {21703, 21705});
    ASSERT_NO_FATAL_FAILURE(startPeople(owner, person));
    const QString listId = owner.createItem(
        QStringLiteral("Groceries"), taskListPayload({QStringLiteral("Milk"), QStringLiteral("Bread")}),
        QStringLiteral("task_list"));
    awaitTask(owner.sharingViewModel().loadContacts());
    EXPECT_EQ(awaitTask(owner.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {listId},
                                                               person.userHash())),
              sharing::ShareSendOutcome::delivered);
    ASSERT_TRUE(waitUntil([&] { return holdsReceivedShare(person, listId); }, kFlowWaitMs));
    const QByteArray received = person.payloadOf(listId);
    ASSERT_EQ(received, owner.payloadOf(listId));

    TasksViewModel& tasks = person.registry().tasksViewModel();
    awaitTask(tasks.refresh());
    ASSERT_TRUE(waitUntil([&] { return tasks.isItemReadOnlyReceived(listId); }, kFlowWaitMs));
    EXPECT_EQ(tasks.listShareDirection(listId), ShareDirection::incoming);
    const QString milk = listId + QStringLiteral(":k1");
    awaitTask(tasks.toggleComplete(milk, true));
    awaitTask(tasks.updateTaskStatus(milk, QStringLiteral("in_progress")));
    TaskEditResult edit;
    edit.title = QStringLiteral("Oat milk");
    EXPECT_THROW(awaitTask(tasks.updateTask(milk, edit)), ItemStoreError);
    ASSERT_TRUE(waitUntil([&] { return !tasks.batcher().hasPending() && !tasks.batcher().isFlushing(); },
                          kFlowWaitMs));

    const SecretKeyPtr key = person.auth().dataKey();
    EXPECT_THROW(awaitTask(person.items().toggleTaskComplete(listId, true, QStringLiteral("k1"), key)),
                 ReceivedReadOnlyItemError);
    EXPECT_THROW(awaitTask(person.items().updateTaskStatus(listId, QStringLiteral("done"))),
                 ReceivedReadOnlyItemError);
    EXPECT_THROW(awaitTask(person.items().updateItem(listId, key, QStringLiteral("Mine now"), received)),
                 ReceivedReadOnlyItemError);
    EXPECT_EQ(person.payloadOf(listId), received);
    EXPECT_TRUE(person.holdsLiveItem(listId));

    // The owner ticks a task in the tasks section: the change reaches the recipient as made.
    TasksViewModel& ownerTasks = owner.registry().tasksViewModel();
    awaitTask(ownerTasks.refresh());
    awaitTask(ownerTasks.toggleComplete(listId + QStringLiteral(":k2"), true));
    ASSERT_TRUE(waitUntil([&] { return owner.payloadOf(listId) != received; }, kFlowWaitMs));
    ASSERT_TRUE(waitUntil([&] { return person.payloadOf(listId) == owner.payloadOf(listId); }, kFlowWaitMs));
    EXPECT_FALSE(person.payloadOf(listId).contains("Oat milk"));

    // The recipient deletes the copy: it leaves the recipient's vault, and the share is given up
    // with it (the owner drops it). A share sync with the owner afterwards carries no deletion:
    // the owner's list stays as it was.
    const QByteArray ownerList = owner.payloadOf(listId);
    awaitTask(person.items().deleteItem(listId));
    EXPECT_FALSE(person.holdsLiveItem(listId));
    const auto ownerShares = [&] {
        const auto shares = owner.sharesOf(listId);
        return std::any_of(shares.cbegin(), shares.cend(),
                           [](const sharing::SharedItem& s) { return s.isOwn() && !s.isRevoked; });
    };
    EXPECT_TRUE(waitUntil([&] { return !ownerShares(); }, kFlowWaitMs));
    awaitTask(person.sharing().contactSync().syncWithAllContacts());
    EXPECT_TRUE(owner.holdsLiveItem(listId));
    EXPECT_EQ(owner.payloadOf(listId), ownerList);
    EXPECT_FALSE(person.holdsLiveItem(listId));
    // The sender first, so that nothing arrives at a root on its way out.
    owner.leave();
}

// The other own device refuses a pushed page because it already holds other operations under
// the same numbers: the run says so, and the device is neither taken for offline nor retried.
TEST_F(SharingFlows, APushedPageTheOtherDeviceRefusesIsReportedAsSuch)
{
    Instance first(QStringLiteral("own-refused-a"), bus, {21710, 21712});
    Instance second(QStringLiteral("own-refused-b"), bus, {21713, 21715});
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(first, second, QStringLiteral("own-refused-device-b")));
    const QString firstId = first.deviceId();
    const QString secondId = second.deviceId();

    const auto rows =
        first.registry()
            .database()
            .query(QStringLiteral("SELECT MAX(sequence) FROM change_log WHERE device_id = ?"), {firstId})
            .result();
    const qint64 last = rows.front().at(0).toInt();
    for (qint64 n = last + 1; n <= last + 20; ++n) {
        second.registry()
            .database()
            .execute(QStringLiteral("INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, "
                                    "device_id, sequence) "
                                    "VALUES (?, 'elsewhere', 'update', NULL, 1, ?, ?)"),
                     {QStringLiteral("other-op-%1").arg(n), firstId, n})
            .waitForFinished();
    }
    std::optional<sync::SyncResult> refused;
    QObject watching;
    QObject::connect(&first.manager(), &sync::LocalSyncManager::syncRunFinished, &watching,
                     [&](const QString& deviceId, const sync::SyncResult& result) {
                         if (deviceId == secondId && !result.success && !refused) {
                             refused = result;
                         }
                     });
    first.createItem(QStringLiteral("Made after"), R"({"fields":[]})");
    ASSERT_TRUE(waitUntil([&] { return refused.has_value(); }, kFlowWaitMs));
    EXPECT_FALSE(refused->transient);
    ASSERT_EQ(refused->errors.size(), 1);
    EXPECT_FALSE(refused->errors.front().contains(QStringLiteral("misrouted")));
    ASSERT_TRUE(waitUntil([&] { return first.manager().lastSyncFailure().has_value(); }, kFlowWaitMs));
    EXPECT_TRUE(first.manager().isDeviceOnline(secondId));
    EXPECT_EQ(first.manager().lastSyncFailure()->reason, sync::SyncFailureReason::other);
}

} // namespace
} // namespace quorvan::test
