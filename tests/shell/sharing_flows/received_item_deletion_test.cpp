// A person deletes an item the owner shared with them view-only, from the item pane of the real
// window, while the owner's root runs beside it on loopback ports of its own.

#include "shell/sharing_flows/instances.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/sharing/contact_share_sync.h"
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

class ReceivedItemDeletion : public ::testing::Test {
  protected:
    void SetUp() override { motion::setEnabled(false); }
    sync::InMemoryDiscoveryBus bus;
};

// Deleting it declines the share: the owner is told and drops its share with the person, and
// the owner's next edit and a full sync with the person leave the item deleted there.
TEST_F(ReceivedItemDeletion, DeclinesTheShareSoTheOwnersNextEditDoesNotBringItBack)
{
    Instance owner(QStringLiteral("received-owner"), bus, {42420, 42422});
    owner.open();
    ASSERT_NO_FATAL_FAILURE(owner.registerVault(QString::fromLatin1(kOwner)));
    ASSERT_NO_FATAL_FAILURE(owner.enableLocalSync());
    AppFixture app;
    app.useLocalSync(std::shared_ptr<sync::SyncDiscoveryBackend>(bus.backend(QStringLiteral("127.0.0.1"))),
                     {42423, 42425});
    ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
    ServiceRegistry& person = app.registry();
    sync::LocalSyncManager& localSync = person.localSyncManager();
    awaitTask(localSync.enableLocalSync());
    ASSERT_TRUE(waitUntil([&] { return localSync.isServerRunning(); }, kFlowWaitMs));
    const QString personId = awaitTask(person.deviceInfoService().getDeviceId());
    ASSERT_TRUE(waitUntil([&] { return owner.nearby(personId).has_value(); }, kFlowWaitMs));
    const QString code =
        awaitTask(owner.manager().initiatePairing(*owner.nearby(personId), false, QStringLiteral("sharing")));
    ASSERT_TRUE(waitUntil([&] { return localSync.incomingPairRequest().has_value(); }, kFlowWaitMs));
    ASSERT_TRUE(awaitTask(localSync.confirmIncomingPairing(code)));
    ASSERT_TRUE(waitUntil([&] { return owner.contact(personId).has_value(); }, kFlowWaitMs));

    const QString itemId =
        owner.createItem(QStringLiteral("Locker"), R"({"fields":[{"key":"code","value":"4711"}]})");
    awaitTask(owner.sharingViewModel().loadContacts());
    awaitTask(owner.sharingViewModel().shareWithUser(QStringLiteral("read"), std::nullopt, {itemId},
                                                     sync::hashUserId(app.email())));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto items = person.homeViewModel().items();
            return std::any_of(items.cbegin(), items.cend(), [&](const auto& i) { return i.id == itemId; });
        },
        kFlowWaitMs))
        << "the share did not arrive";

    // The detail pane's Delete, confirmed.
    app.clickItem(QStringLiteral("Locker"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    ASSERT_TRUE(pane);
    app.click(app.waitFor(QStringLiteral("deleteButton"), pane));
    QWidget* dialog = app.waitFor(QStringLiteral("confirmationDialog"));
    ASSERT_TRUE(dialog);
    app.click(app.waitFor(QStringLiteral("confirmButton"), dialog));
    EXPECT_TRUE(waitUntil([&] { return snackText(app) == text(l10n::key::shareRemoved); }, kFlowWaitMs))
        << snackText(app).toStdString();
    EXPECT_TRUE(waitUntil([&] { return !ownerSharesWith(owner, itemId, personId); }, kFlowWaitMs))
        << "the owner still shares the item with the person";
    const auto stored = [&] {
        return awaitTask(person.itemsRepository().getItem(itemId, person.authService().dataKey()));
    };
    EXPECT_TRUE(waitUntil([&] { return stored() && stored()->tombstone; }, kFlowWaitMs));
    EXPECT_TRUE(awaitTask(person.sharingServices().repository().getSharesForItem(itemId)).isEmpty());

    // The owner edits the item, then syncs in full with the person.
    awaitTask(owner.items().updateItem(itemId, owner.auth().dataKey(), QStringLiteral("Locker"),
                                       R"({"fields":[{"key":"code","value":"0815"}]})"));
    EXPECT_EQ(awaitTask(owner.sharingViewModel().pushUpdatesForItem(itemId)).attempted, 0);
    awaitTask(owner.sharing().contactSync().syncWithContact(personId));
    EXPECT_TRUE(stored() && stored()->tombstone) << "the owner's edit brought the item back";
    EXPECT_TRUE(awaitTask(person.sharingServices().repository().getSharesForItem(itemId)).isEmpty());
    EXPECT_FALSE(ownerSharesWith(owner, itemId, personId));
    owner.leave();
}

} // namespace
} // namespace quorvan::test
