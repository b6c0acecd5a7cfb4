// Every committed write of the item store reaches the vault's change feed once, after its commit,
// naming the items and the kinds of data it touched.

#include "foundation/runtime/vault_change_notifier.h"
#include "item_store_fixture.h"

#include <QSignalSpy>

#include <functional>

namespace quorvan::test {
namespace {

using ChangeFeedTest = ItemStoreTest;

struct Notice {
    VaultChange change;
};

// The notices the vault's feed gives while `write` runs.
QList<Notice> noticesOf(VaultChangeNotifier& feed, const std::function<void()>& write)
{
    QSignalSpy spy(&feed, &VaultChangeNotifier::changed);
    write();
    QList<Notice> out;
    for (const auto& args : spy) {
        out.append({args.at(0).value<VaultChange>()});
    }
    return out;
}

TEST_F(ChangeFeedTest, EachWriteIsAnnouncedOnceWithItsItemsAndKinds)
{
    QString id;
    auto notices = noticesOf(database->changes(), [&] {
        id = await(
            items->createItem(key, QStringLiteral("Mail"), QByteArray("[]"), QStringLiteral("password")));
    });
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].change.itemIds, QStringList{id});
    EXPECT_EQ(notices[0].change.kinds & VaultChange::itemContent(), VaultChange::itemContent());
    // Announced after the commit: the row is there for whoever reloads.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM items WHERE id = ?"), {id}), 1);

    struct Case {
        const char* what;
        std::function<void()> write;
        QStringList ids;
        VaultChangeKinds kinds;
        VaultChangeKinds notKinds;
    };
    const QList<Case> cases{
        {"update",
         [&] { await(items->updateItem(id, key, QStringLiteral("Mail 2"), QByteArray("[]"))); },
         {id},
         VaultChange::itemContent(),
         {}},
        {"attachment",
         [&] {
             await(changeLog->recordFileOp(nlohmann::ordered_json::object(), id,
                                           QStringLiteral("file_upsert")));
         },
         {id},
         VaultChangeKinds(VaultChangeKind::files) | VaultChangeKind::items,
         VaultChangeKinds(VaultChangeKind::notes) | VaultChangeKind::otp},
        {"share",
         [&] {
             await(changeLog->recordShareOp(id, QStringLiteral("share_upsert"),
                                            nlohmann::ordered_json::object()));
         },
         {id},
         VaultChangeKind::shares,
         VaultChange::itemContent()},
        {"contact",
         [&] {
             await(changeLog->recordContactOp(nlohmann::ordered_json::object(), QStringLiteral("contact-1"),
                                              QStringLiteral("contact_upsert")));
         },
         {},
         VaultChangeKind::shares,
         VaultChange::itemContent()},
        {"delete", [&] { await(items->deleteItem(id)); }, {id}, VaultChange::itemContent(), {}},
        {"purge", [&] { await(items->purgeItemsLocally({id})); }, {id}, VaultChange::everything(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notices = noticesOf(database->changes(), c.write);
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0].change.itemIds, c.ids);
        EXPECT_EQ(notices[0].change.kinds & c.kinds, c.kinds);
        EXPECT_FALSE(notices[0].change.kinds.testAnyFlags(c.notKinds));
    }
}

// A batch of many items is one notice naming all of them.
TEST_F(ChangeFeedTest, ABatchIsOneNotice)
{
    QStringList ids;
    const auto notices = noticesOf(database->changes(), [&] {
        ids = await(items->createItems(
            key, {NewItem{QStringLiteral("A"), QByteArray("[]"), QStringLiteral("note")},
                  NewItem{QStringLiteral("B"), QByteArray("[]"), QStringLiteral("note")}}));
    });
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].change.itemIds, ids);
}

// Each vault's views follow that vault alone: what is written through one vault's store reloads
// its own followers, once for the batch, and never the followers of another vault.
TEST_F(ChangeFeedTest, AVaultsWritesReachOnlyItsOwnFollowers)
{
    auto other = TestVault::build().named(QStringLiteral("other")).registered().open();
    QObject here;
    QObject there;
    int hereReloads = 0;
    int thereReloads = 0;
    VaultChangeNotifier::follow(&here, items->changes(), VaultChange::itemContent(), [&] { ++hereReloads; });
    VaultChangeNotifier::follow(&there, other->items().changes(), VaultChange::everything(),
                                [&] { ++thereReloads; });

    await(items->createItems(key, {NewItem{QStringLiteral("A"), QByteArray("[]"), QStringLiteral("note")},
                                   NewItem{QStringLiteral("B"), QByteArray("[]"), QStringLiteral("note")},
                                   NewItem{QStringLiteral("C"), QByteArray("[]"), QStringLiteral("note")}}));
    ASSERT_TRUE(waitUntil([&] { return hereReloads == 1; }));
    ASSERT_TRUE(runPendingEvents());
    EXPECT_EQ(hereReloads, 1);
    EXPECT_EQ(thereReloads, 0);

    // The other vault's own write reaches its followers only.
    await(other->items().createItem(other->key(), QStringLiteral("D"), QByteArray("[]"),
                                    QStringLiteral("note")));
    ASSERT_TRUE(waitUntil([&] { return thereReloads == 1; }));
    ASSERT_TRUE(runPendingEvents());
    EXPECT_EQ(hereReloads, 1);
    EXPECT_EQ(thereReloads, 1);
}

} // namespace
} // namespace quorvan::test
