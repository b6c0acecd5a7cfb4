// A person deletes an item the owner shared with them view-only, from the item pane of the real
// window, while the owner's root runs beside it on loopback ports of its own.

#include "shell/sharing_flows/instances.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/sharing/contact_share_sync.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_manager.h"
#include "services/sharing/sharing_sender.h"
#include "viewmodels/home_view_model.h"
#include "widgets/theme/motion.h"

#include <QLabel>

namespace quorvan::test {
namespace {

constexpr char kOwner[] = "pat@example.org";

bool ownerSharesWith(Instance& owner, const QString& itemId, const QString& contactId)
{
    for (const auto& share : owner.sharesOf(itemId)) {
        if (share.isOwn() && share.recipientContactId == contactId && !share.isRevoked) {
            return true;
        }
    }
    return false;
}

QString snackText(const AppFixture& app)
{
    const QWidget* bar = app.find(QStringLiteral("snackBar"));
    const auto* message = bar ? app.find<QLabel>(QStringLiteral("snackMessage"), bar) : nullptr;
    return message ? message->text() : QString();
}

bool showsItem(ServiceRegistry& person, const QString& itemId)
{
    const auto items = person.homeViewModel().items();
    return std::any_of(items.cbegin(), items.cend(), [&](const auto& i) { return i.id == itemId; });
}

class ReceivedItemDeletion : public ::testing::Test {
  protected:
    void SetUp() override { motion::setEnabled(false); }

    // The owner's root and the person's window, paired for sharing; the owner shares an item
    // with the person view-only and it arrives.
    void startSharing(Instance& owner, AppFixture& app, std::pair<int, int> personPorts)
    {
        owner.open();
        ASSERT_NO_FATAL_FAILURE(owner.registerVault(QString::fromLatin1(kOwner)));
        ASSERT_NO_FATAL_FAILURE(owner.enableLocalSync());
        app.useLocalSync(
            std::shared_ptr<sync::SyncDiscoveryBackend>(bus.backend(QStringLiteral("127.0.0.1"))),
            personPorts);
        ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
        ServiceRegistry& person = app.registry();
        sync::LocalSyncManager& localSync = person.localSyncManager();
        awaitTask(localSync.enableLocalSync());
        ASSERT_TRUE(waitUntil([&] { return localSync.isServerRunning(); }, kFlowWaitMs));
        personId = awaitTask(person.deviceInfoService().getDeviceId());
        ASSERT_TRUE(waitUntil([&] { return owner.nearby(personId).has_value(); }, kFlowWaitMs));
        const QString code = awaitTask(
            owner.manager().initiatePairing(*owner.nearby(personId), false, QStringLiteral("sharing")));
        ASSERT_TRUE(waitUntil([&] { return localSync.incomingPairRequest().has_value(); }, kFlowWaitMs));
        ASSERT_TRUE(awaitTask(localSync.confirmIncomingPairing(code)));
        ASSERT_TRUE(waitUntil([&] { return owner.contact(personId).has_value(); }, kFlowWaitMs));

        itemId = owner.createItem(QStringLiteral("Locker"), R"({"fields":[{"key":"code","value":"4711"}]})");
        ASSERT_NO_FATAL_FAILURE(share(owner, app));
    }
    void share(Instance& owner, AppFixture& app)
    {
        awaitTask(owner.sharingViewModel().loadContacts());
        awaitTask(owner.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {itemId},
                                                         sync::hashUserId(app.email())));
        ASSERT_TRUE(waitUntil([&] { return showsItem(app.registry(), itemId); }, kFlowWaitMs))
            << "the share did not arrive";
    }
    // The detail pane's Delete, confirmed; the snack bar's text.
    QString deleteFromThePane(AppFixture& app, const QString& expected)
    {
        app.clickItem(QStringLiteral("Locker"));
        QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
        EXPECT_TRUE(pane);
        if (!pane) {
            return QString();
        }
        app.click(app.waitFor(QStringLiteral("deleteButton"), pane));
        QWidget* dialog = app.waitFor(QStringLiteral("confirmationDialog"));
        EXPECT_TRUE(dialog);
        if (!dialog) {
            return QString();
        }
        app.click(app.waitFor(QStringLiteral("confirmButton"), dialog));
        waitUntil([&] { return snackText(app) == expected; }, kFlowWaitMs);
        return snackText(app);
    }
    bool tombstoned(ServiceRegistry& person)
    {
        const auto stored =
            awaitTask(person.itemsRepository().getItem(itemId, person.authService().dataKey()));
        return stored && stored->tombstone;
    }
    bool holdsNoShareOfIt(ServiceRegistry& person)
    {
        return awaitTask(person.sharingServices().repository().getSharesForItem(itemId)).isEmpty();
    }

    sync::InMemoryDiscoveryBus bus;
    QString personId;
    QString itemId;
};

// Deleting it declines the share: the owner is told and drops its share with the person, and
// the owner's next edit and a full sync with the person leave the item deleted there.
TEST_F(ReceivedItemDeletion, DeclinesTheShareSoTheOwnersNextEditDoesNotBringItBack)
{
    Instance owner(QStringLiteral("received-owner"), bus, {22420, 22422});
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(startSharing(owner, app, {22423, 22425}));
    ServiceRegistry& person = app.registry();

    EXPECT_EQ(deleteFromThePane(app, text(l10n::key::shareRemoved)).toStdString(),
              text(l10n::key::shareRemoved).toStdString());
    EXPECT_TRUE(waitUntil([&] { return !ownerSharesWith(owner, itemId, personId); }, kFlowWaitMs))
        << "the owner still shares the item with the person";
    // Nor by the person's identity, which the owner's sync with the person reads: the decline is
    // taken in more than one write.
    const QString personHash = sync::hashUserId(app.email());
    EXPECT_TRUE(waitUntil(
        [&] {
            return awaitTask(
                       owner.sharing().repository().getActiveSharesForRecipientIdentity(personId, personHash))
                .isEmpty();
        },
        kFlowWaitMs))
        << "the owner still holds an active share for the person";
    EXPECT_TRUE(waitUntil([&] { return tombstoned(person); }, kFlowWaitMs));
    EXPECT_TRUE(holdsNoShareOfIt(person));

    // The owner edits the item, then syncs in full with the person.
    awaitTask(owner.items().updateItem(itemId, owner.auth().dataKey(), QStringLiteral("Locker"),
                                       R"({"fields":[{"key":"code","value":"0815"}]})"));
    EXPECT_EQ(awaitTask(owner.sharingViewModel().pushUpdatesForItem(itemId)).attempted, 0);
    awaitTask(owner.sharing().contactSync().syncWithContact(personId));
    EXPECT_TRUE(tombstoned(person)) << "the owner's edit brought the item back";
    EXPECT_TRUE(holdsNoShareOfIt(person));
    EXPECT_FALSE(ownerSharesWith(owner, itemId, personId));
    owner.leave();
}

// A push the owner made before it took the decline reaches the person after the owner took it,
// before its confirmation does: as the share, and as an update of it. Neither brings the item or
// the share back, and the window's notice holds.
TEST_F(ReceivedItemDeletion, APushTheOwnerMadeBeforeTakingTheDeclineDoesNotBringItBack)
{
    const std::pair<const char*, bool> pushes[] = {{"share", false}, {"update", true}};
    int port = 22450;
    for (const auto& [what, isUpdate] : pushes) {
        SCOPED_TRACE(what);
        const bool update = isUpdate;
        Instance owner(QStringLiteral("received-owner-late-") + QLatin1String(what), bus, {port, port + 2});
        AppFixture app;
        ASSERT_NO_FATAL_FAILURE(startSharing(owner, app, {port + 3, port + 5}));
        port += 10;
        ServiceRegistry& person = app.registry();
        std::optional<sharing::SharedItem> made;
        for (const auto& share : owner.sharesOf(itemId)) {
            if (share.isOwn() && share.recipientContactId == personId) {
                made = share;
            }
        }
        ASSERT_TRUE(made);
        const auto contact = owner.contact(personId);
        ASSERT_TRUE(contact);

        // The owner answers the decline once it took it; its earlier push arrives first.
        bool pushed = false;
        std::optional<sharing::ShareSendOutcome> outcome;
        sharing::SharingServices& sharing = owner.sharing();
        QObject::connect(
            &sharing.manager(), &sharing::SharingManager::changed, &sharing.manager(), [&, update] {
                if (pushed || ownerSharesWith(owner, itemId, personId)) {
                    return;
                }
                pushed = true;
                outcome = awaitTask(update ? sharing.sender().pushSharedItemUpdateDetailed(*made, true)
                                           : sharing.sender().sendSharedItemDetailed(*contact, *made, true));
            });

        EXPECT_EQ(deleteFromThePane(app, text(l10n::key::shareRemoved)).toStdString(),
                  text(l10n::key::shareRemoved).toStdString());
        ASSERT_TRUE(pushed) << "the owner did not take the decline";
        EXPECT_EQ(outcome, sharing::ShareSendOutcome::delivered);
        EXPECT_TRUE(waitUntil([&] { return tombstoned(person) && holdsNoShareOfIt(person); }, kFlowWaitMs))
            << "the push brought the item back";
        EXPECT_FALSE(showsItem(person, itemId));
        EXPECT_FALSE(ownerSharesWith(owner, itemId, personId));
        owner.leave();
    }
}

// The owner is away when the person deletes it: the decline is owed. The owner comes back and
// edits the item, and syncs in full with the person: the item stays deleted there, the owner is
// told and holds no share to the person, the owed decline goes. A share of the item the owner
// makes afterwards is a new offer, and the person has the item again.
TEST_F(ReceivedItemDeletion, ADeclineTheOwnerMissedIsToldWhenTheOwnerIsBackAndANewShareIsTaken)
{
    Instance owner(QStringLiteral("received-owner-away"), bus, {22430, 22432});
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(startSharing(owner, app, {22433, 22435}));
    ServiceRegistry& person = app.registry();
    owner.close();

    EXPECT_EQ(deleteFromThePane(app, text(l10n::key::shareRemovedOffline)).toStdString(),
              text(l10n::key::shareRemovedOffline).toStdString());
    EXPECT_TRUE(waitUntil([&] { return tombstoned(person); }, kFlowWaitMs));
    EXPECT_FALSE(showsItem(person, itemId));

    owner.open();
    ASSERT_NO_FATAL_FAILURE(owner.signIn(QString::fromLatin1(kOwner)));
    ASSERT_TRUE(waitUntil([&] { return owner.manager().isServerRunning(); }, kFlowWaitMs));
    awaitTask(owner.items().updateItem(itemId, owner.auth().dataKey(), QStringLiteral("Locker"),
                                       R"({"fields":[{"key":"code","value":"0815"}]})"));
    awaitTask(owner.sharingViewModel().pushUpdatesForItem(itemId));
    awaitTask(owner.sharing().contactSync().syncWithContact(personId));
    EXPECT_TRUE(waitUntil([&] { return !ownerSharesWith(owner, itemId, personId); }, kFlowWaitMs))
        << "the owner still shares the item with the person";
    EXPECT_TRUE(waitUntil([&] { return holdsNoShareOfIt(person); }, kFlowWaitMs))
        << "the decline is still owed";
    EXPECT_TRUE(tombstoned(person)) << "the owner's edit brought the item back";
    EXPECT_FALSE(showsItem(person, itemId));

    ASSERT_NO_FATAL_FAILURE(share(owner, app));
    EXPECT_FALSE(tombstoned(person));
    owner.leave();
}

// The person's other own device deletes the item while the owner is away: the decline is owed
// there and reaches the device that holds the connection with the owner by the own devices'
// sync. The owner's edit, pushed to that device once the owner is back, brings nothing back on
// either own device, and the owner ends holding no share to the person.
TEST_F(ReceivedItemDeletion, ADeclineOwedOnAnotherOwnDeviceKeepsTheOwnersEditOut)
{
    Instance owner(QStringLiteral("received-owner-siblings"), bus, {22436, 22438});
    Instance first(QStringLiteral("received-person-a"), bus, {22439, 22441});
    Instance second(QStringLiteral("received-person-b"), bus, {22442, 22444});
    const QString email = QStringLiteral("lee@example.org");
    owner.open();
    ASSERT_NO_FATAL_FAILURE(owner.registerVault(QString::fromLatin1(kOwner)));
    ASSERT_NO_FATAL_FAILURE(owner.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(first, second, QStringLiteral("received-device-b"), email));
    ASSERT_NO_FATAL_FAILURE(pair(owner, first, QStringLiteral("sharing")));
    const QString firstId = first.deviceId();
    itemId = owner.createItem(QStringLiteral("Locker"), R"({"fields":[{"key":"code","value":"4711"}]})");
    awaitTask(owner.sharingViewModel().loadContacts());
    awaitTask(owner.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {itemId},
                                                     sync::hashUserId(email)));
    const auto receivedOn = [&](Instance& device) {
        for (const auto& share : device.sharesOf(itemId)) {
            if (share.isReceived()) {
                return std::optional<sharing::SharedItem>(share);
            }
        }
        return std::optional<sharing::SharedItem>();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            awaitTask(first.manager().fullSyncWithDevice(second.deviceId()));
            return second.holdsLiveItem(itemId) && receivedOn(second);
        },
        kFlowWaitMs))
        << "the share did not reach the other own device";

    owner.close();
    awaitTask(second.items().deleteItem(itemId));
    ASSERT_TRUE(
        waitUntil([&] { return receivedOn(second) && receivedOn(second)->isDeclined(); }, kFlowWaitMs));
    ASSERT_TRUE(waitUntil(
        [&] {
            awaitTask(second.manager().fullSyncWithDevice(firstId));
            return !first.holdsLiveItem(itemId) && receivedOn(first) && receivedOn(first)->isDeclined();
        },
        kFlowWaitMs))
        << "the owed decline did not reach the device holding the connection";

    owner.open();
    ASSERT_NO_FATAL_FAILURE(owner.signIn(QString::fromLatin1(kOwner)));
    ASSERT_TRUE(waitUntil([&] { return owner.manager().isServerRunning(); }, kFlowWaitMs));
    awaitTask(owner.items().updateItem(itemId, owner.auth().dataKey(), QStringLiteral("Locker"),
                                       R"({"fields":[{"key":"code","value":"0815"}]})"));
    awaitTask(owner.sharingViewModel().pushUpdatesForItem(itemId));
    awaitTask(owner.sharing().contactSync().syncWithContact(firstId));
    EXPECT_TRUE(waitUntil([&] { return !ownerSharesWith(owner, itemId, firstId); }, kFlowWaitMs))
        << "the owner still shares the item with the person";
    EXPECT_TRUE(waitUntil(
        [&] {
            awaitTask(first.manager().fullSyncWithDevice(second.deviceId()));
            return !receivedOn(first) && !receivedOn(second);
        },
        kFlowWaitMs))
        << "the decline is still owed";
    EXPECT_FALSE(first.holdsLiveItem(itemId)) << "the owner's edit brought the item back";
    EXPECT_FALSE(second.holdsLiveItem(itemId)) << "the owner's edit brought the item back";
    owner.leave();
    first.leave();
    second.leave();
}

} // namespace
} // namespace quorvan::test
