/*
 * Checks how change_log entries are chosen for a peer: those beyond the sequences in its version
 * vector, cut into pages by count and size, with bodies taken from the current tables where the
 * log has none. The tests write the log directly, so they can build gaps, missing bodies and
 * unreadable payloads at will. The last one covers the services around it, which work out how far
 * each origin is known without a gap and where a body is missing.
 */
#include "store/sync/changelog_selector.h"
#include "store/sync/version_vector_service.h"

#include "store/sync/sync_db_fixture.h"

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

class SelectorTest : public SyncDbTest {
  protected:
    // An empty vector stands for a peer that knows nothing yet; without a limit the selector
    // applies its own bounds.
    ChangelogPage select(const VersionVector& peer = {}, std::optional<int> limit = std::nullopt)
    {
        return quorvan::test::awaitTask(ChangelogSelector(*database).select(peer, limit));
    }
    // Logs operations 1 to count for one device without payload. Their item i does not have to
    // exist.
    void addMany(const QString& device, int count, const QString& opType = "update")
    {
        awaitFuture(database->transaction([=](db::Connection& c) {
            for (int i = 1; i <= count; ++i) {
                c.execute(
                    "INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, "
                    "sequence) "
                    "VALUES (?, ?, ?, NULL, 1, ?, ?)",
                    {QString(device + QString::number(i)), QStringLiteral("i"), opType, device, qint64(i)});
            }
        }));
    }
};

TEST_F(SelectorTest, NothingPending)
{
    EXPECT_TRUE(select().changes.isEmpty());
    addMany("a", 3);
    // The peer claims 5 where 3 are held; being ahead of this device is no error, there is just
    // nothing to send.
    const ChangelogPage page = select(VersionVector({{"a", 5}}));
    EXPECT_TRUE(page.changes.isEmpty());
    EXPECT_FALSE(page.hasMore);
    EXPECT_TRUE(page.maxSequencePerDevice.isEmpty());
}

TEST_F(SelectorTest, CountLimitAndOriginOrder)
{
    addMany("b", 150);
    addMany("a", 100);
    // A peer at 0 for b is in the same position as one that does not mention a: it gets everything
    // from sequence 1.
    const ChangelogPage page = select(VersionVector({{"b", 0}}), 200);
    ASSERT_EQ(page.changes.size(), 200);
    EXPECT_TRUE(page.hasMore);
    // Device b was logged first, so the order comes from the device id and not from insertion. All
    // 100 of a fit, then 100 of b's 150.
    EXPECT_EQ(page.changes.front().sourceDeviceId, "a");
    EXPECT_EQ(page.changes.at(100).sourceDeviceId, "b");
    EXPECT_EQ(page.maxSequencePerDevice, (QMap<QString, qint64>{{"a", 100}, {"b", 100}}));
    // The page's highest sequences serve as the peer's next vector, which leaves the last 50 of b.
    const ChangelogPage rest = select(VersionVector({{"a", 100}, {"b", 100}}), 200);
    EXPECT_EQ(rest.changes.size(), 50);
    EXPECT_FALSE(rest.hasMore);
    // A limit of 0 does not ask for an empty page; all 250 changes come at once.
    EXPECT_EQ(select(VersionVector(), 0).changes.size(), 250);
}

TEST_F(SelectorTest, SizeBudgetStillSendsOneChange)
{
    const QByteArray big(3 * 1024 * 1024, 'x'); // 4 MiB once in Base64
    exec("INSERT INTO items (id, type, encrypted_blob, version, last_modified, tombstone, size, file_count) "
         "VALUES ('i', 'note', ?, 1, 1, 0, 0, 0)",
         {big});
    // Both changes carry the same item, so together they would hold its blob twice. The first goes
    // out however large it is, since an empty page would leave the peer stuck here.
    addMany("a", 2);
    const ChangelogPage page = select();
    ASSERT_EQ(page.changes.size(), 1);
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.maxSequencePerDevice.value("a"), 1);
}

TEST_F(SelectorTest, BodiesByKind)
{
    // Two index rows for one standalone task; the change has to take the earlier one.
    addItem("i", 1);
    exec("INSERT INTO task_indices (item_id, is_completed, last_modified, status) VALUES ('i', 0, 1, "
         "'first')");
    exec("INSERT INTO task_indices (item_id, is_completed, last_modified, status) VALUES ('i', 0, 1, "
         "'second')");
    addLog("u", "a", 1, "update", "i");
    addLog("gone", "a", 2, "update", "purged");
    addLog("bad", "a", 3, "contact_upsert", "c", QByteArray("{not json"));
    addLog("hole", "a", 4, "file_delete", "i");
    addLog("vacant", "a", 5, "vacant", "");
    const ChangelogPage page = select();
    // Four of five: the entry with unreadable JSON is left out, while the purged item, the missing
    // body and the vacant number still go out.
    ASSERT_EQ(page.changes.size(), 4);
    EXPECT_EQ(page.changes[0].item->at("encryptedBlob"), "AA==");
    EXPECT_EQ(page.changes[0].taskIndex->at("status"), "first");
    EXPECT_FALSE(page.changes[1].item);
    EXPECT_EQ(page.changes[1].toJson().at("links").dump(), "[]");
    EXPECT_EQ(page.changes[2].opId, "hole");
    EXPECT_FALSE(page.changes[2].file);
    // A vacant number goes out as it is held: no body, no links.
    EXPECT_EQ(
        page.changes[3].toJson().dump(),
        R"({"opId":"vacant","itemId":"","opType":"vacant","timestamp":1000,"sourceDeviceId":"a","sequence":5})");
    // The highest sequence covers the skipped entry 3 too, so the peer can move past it.
    EXPECT_EQ(page.maxSequencePerDevice.value("a"), 5);
}

TEST_F(SelectorTest, VectorServiceAndHoles)
{
    addLog("a", "x", 1, "file_upsert", "i", QByteArray("null"));
    addLog("b", "x", 2, "share_upsert", "i");
    // Sequence 3 is missing, so the unbroken run of x ends at 2 although 4 is held.
    addLog("c", "x", 4);
    const VersionVectorService vectors(*database);
    EXPECT_EQ(quorvan::test::awaitTask(vectors.recomputeContiguous("x")), 2);
    EXPECT_EQ(quorvan::test::awaitTask(vectors.recomputeContiguous("nobody")), 0);
    // Asking for the unknown device also recorded it, which is why it appears here with 0.
    EXPECT_EQ(quorvan::test::awaitTask(vectors.localVector()), VersionVector({{"nobody", 0}, {"x", 2}}));
    // The payload of sequence 1 is the JSON text null and not an SQL null; it carries no body, so
    // it counts as a hole all the same.
    EXPECT_EQ(quorvan::test::awaitTask(ChangelogHoles(*database).lowestPerOrigin()),
              (QMap<QString, qint64>{{"x", 1}}));
    exec("INSERT INTO peer_knowledge (peer_device_id, known_vector_json, last_updated) VALUES ('p', "
         "'{\"x\":3}', 1)");
    EXPECT_EQ(quorvan::test::awaitTask(vectors.allPeerVectors()).value("p"), VersionVector({{"x", 3}}));
    quorvan::test::awaitTask(vectors.clearPeerVector("p"));
    EXPECT_TRUE(quorvan::test::awaitTask(vectors.allPeerVectors()).isEmpty());
}

} // namespace
