/*
 * Drives the sync routes for push, pull, negotiate, ack and file chunks with sealed requests from
 * a paired client, then checks both the reply and what the database holds afterwards. The builders
 * at the top make JSON changes, the fixture seals them for a route and calls the server, and a
 * successful reply is opened with the path of the same route. Refusals are compared as plain
 * bodies, without opening them. Each test pairs the client before its first request and replaces
 * server hooks where it has to observe or steer side effects. Cases run in a loop share one
 * database, so they depend on what earlier cases left there.
 */
#include "sync_server_fixture.h"

#include "store/sync/held_above_gaps.h"
#include "store/sync/version_vector.h"
#include "support/test_env.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;
using quorvan::test::awaitFuture;
using quorvan::test::awaitTask;

namespace {

// Builds the item body carried by a change. An empty bodyId means the body names itemId itself;
// passing another id makes a body that disagrees with its change. A stamp of nullopt is sent as an
// explicit JSON null, so the contentModifiedAt key is present either way.
Json itemJson(const QString& itemId, qint64 ts, const QString& source, std::optional<qint64> stamp,
              const QString& bodyId = QString())
{
    return Json{{"id", (bodyId.isEmpty() ? itemId : bodyId).toStdString()},
                {"type", "login"},
                {"encryptedBlob", "AAEC"},
                {"version", 1},
                {"lastModified", ts},
                {"tombstone", false},
                {"lastEditedByDeviceId", source.toStdString()},
                {"contentModifiedAt", stamp ? Json(*stamp) : Json(nullptr)}};
}

// Derives all times from the sequence, so a later sequence is also a later edit: seq 3 gives
// timestamp 1003. The opType does not alter the body, which means that a delete built here still
// carries an item with tombstone false.
Json change(const QString& opId, const QString& itemId, qint64 seq, const QString& source = kClientId,
            std::optional<Json> item = std::nullopt, const QString& opType = QStringLiteral("update"))
{
    Json c{{"opId", opId.toStdString()},
           {"itemId", itemId.toStdString()},
           {"opType", opType.toStdString()},
           {"timestamp", 1000 + seq},
           {"sourceDeviceId", source.toStdString()},
           {"sequence", seq}};
    // The default body agrees with the change in id, source and time, with seq 3 giving 1003 for
    // both lastModified and contentModifiedAt. A test that passes its own item therefore controls
    // exactly where the two differ.
    c["item"] = item ? *item : itemJson(itemId, 1000 + seq, source, 1000 + seq);
    return c;
}

class OwnDeviceRoutesTest : public SyncServerTest {
  protected:
    // Returns the reply unchecked so that tests can look at refusals too. With manual left false
    // the request counts as an automatic run, which is declined for a device paired with auto-sync
    // off.
    SyncReply push(const Json& changes, bool manual = false)
    {
        return call(sealedRequest("/sync/push", Payload{{"changes", changes}}, manual));
    }
    // Returns the single integer a query yields, whether or not it is a COUNT; tests also read
    // sequences and times through it.
    qint64 count(const QString& sql) { return integer(sql); }
};

// Proves that the reply does not wait for the onPeerPushed hook by holding that hook on a timer
// longer than the time allowed for the push.
TEST_F(OwnDeviceRoutesTest, PushAppliesAPageAndAnswersWithoutWaitingForTheDrain)
{
    pairClient();
    bool drainStarted = false;
    bool drainEnded = false;
    QTimer drainGate;
    drainGate.setSingleShot(true);
    // The timer must be running before the push, because awaiting an inactive QTimer through QCoro
    // returns at once and the hook would then end immediately.
    drainGate.start(30'000);
    // The coroutine stays suspended after the push has been answered and refers to locals of this
    // test, so it has to finish before the test returns.
    server->hooks().onPeerPushed = [&](QString sender) -> QCoro::Task<void> {
        EXPECT_EQ(sender, kClientId);
        drainStarted = true;
        co_await drainGate;
        drainEnded = true;
    };
    QStringList reindexed;
    server->hooks().onItemsChanged = [&](QStringList ids) -> QCoro::Task<void> {
        reindexed += ids;
        co_return;
    };
    QElapsedTimer elapsed;
    elapsed.start();
    // Two of the three changes touch item a. The expectations below follow from that: a is listed
    // once as applied and once for reindexing, two rows exist, and the vector still reaches
    // sequence 3.
    const SyncReply answer =
        push(Json::array({change("op-1", "a", 1), change("op-2", "b", 2), change("op-3", "a", 3)}));
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    // The limit lies well below the 30 seconds of the gate, so a push that waited for the hook
    // could not pass, while a slow machine still has room.
    EXPECT_LT(elapsed.elapsed(), 20'000);
    EXPECT_TRUE(drainStarted);
    EXPECT_FALSE(drainEnded);
    EXPECT_EQ(opened(answer, "/sync/push"), (Payload{{"applied", {"a", "b"}}, {"conflicts", Json::array()}}));
    EXPECT_EQ(reindexed, (QStringList{"a", "b"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);
    EXPECT_EQ(count("SELECT last_sequence_seen FROM version_vectors WHERE device_id = 'client-device'"), 3);
    // Restarting replaces the 30 second interval with zero, which releases the hook on the next
    // turn of the event loop.
    drainGate.start(0);
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return drainEnded; }));
}

// Sends pages that must be refused as a whole and checks after each that no item and no log entry
// was added.
TEST_F(OwnDeviceRoutesTest, EveryUnsafePushIsRefusedAndLeavesNothing)
{
    pairClient();
    // This entry occupies sequence 5 of the client, which gives u4 something to collide with. It
    // is also the one row that the change_log count expects after every case.
    addLog("held", kClientId, 5, "update", "x");
    struct Case {
        const char* name;
        Json changes;
        int status;
    };
    // In the first case u1 is valid and only u2 has a body with another id. Finding no items
    // afterwards shows that the good change is dropped together with the bad one.
    const QList<Case> cases{
        {"body_names_another_item",
         Json::array(
             {change("u1", "a", 1), change("u2", "b", 2, kClientId, itemJson("b", 1002, kClientId, 1, "c"))}),
         400},
        {"claims_this_device_as_origin", Json::array({change("u3", "a", 1, kServerId)}), 400},
        {"sequence_taken_by_another_op", Json::array({change("u4", "a", 5)}), 409},
        {"bad_base64_blob",
         Json::array({change("u5", "a", 1, kClientId,
                             [] {
                                 // Starts from a valid body and spoils the blob alone, so the
                                 // refusal can be put down to the encoding.
                                 Json j = itemJson("a", 1001, kClientId, 1);
                                 j["encryptedBlob"] = "not base64!";
                                 return j;
                             }())}),
         400},
        {"attachment_with_a_path_as_id",
         Json::array({Json{{"opId", "u6"},
                           {"itemId", "a"},
                           {"opType", "file_upsert"},
                           {"timestamp", 1},
                           {"sourceDeviceId", kClientId.toStdString()},
                           {"sequence", 1},
                           {"file", Json{{"id", "../../etc"}, {"itemId", "a"}}}}}),
         400},
        {"changes_not_a_list", Json::object(), 400},
    };
    // The cases reuse sequence 1 and item a, which works because each refused page leaves nothing
    // behind for the next one to collide with.
    for (const Case& c : cases) {
        const SyncReply answer = push(c.changes);
        EXPECT_EQ(answer.status, c.status) << c.name << " " << answer.body.toStdString();
        EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), 1) << c.name;
    }
    // The loop compares statuses only; this repeat checks that the collision reply names the
    // offending op.
    EXPECT_EQ(push(Json::array({change("u4", "a", 5)})).body.toStdString(),
              R"({"error":"sequence_collision","opId":"u4"})");
}

// Covers three ops that change no row. c1 has a null stamp, c2 is dated 1002 against a kept row at
// 9,000,000, and c3 deletes an item that does not exist.
TEST_F(OwnDeviceRoutesTest, UnboundAndLosingOpsAreListedAsConflicts)
{
    pairClient();
    addItem("kept", 9'000'000, false, 9'000'000, kServerId);
    const SyncReply answer = push(Json::array(
        {change("c1", "unbound", 1, kClientId, itemJson("unbound", 1001, kClientId, std::nullopt)),
         change("c2", "kept", 2),
         change("c3", "ghost", 3, kClientId, std::nullopt, QStringLiteral("delete"))}));
    ASSERT_EQ(answer.status, 200);
    // The ghost delete appears in neither list. The conflicts are expected as kept, then unbound,
    // although unbound was pushed first, and JSON arrays compare by order.
    EXPECT_EQ(opened(answer, "/sync/push"),
              (Payload{{"applied", Json::array()}, {"conflicts", {"kept", "unbound"}}}));
    // Ops that did not win are logged all the same, c3 included, so the count equals the number of
    // changes sent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), 3);
}

// The same empty push is declined as an automatic run and accepted as a manual one. The ack is
// sent without the manual flag and still succeeds, so the setting does not block it.
TEST_F(OwnDeviceRoutesTest, AutomaticRunsOfADeviceWithAutoSyncOffAreDeclined)
{
    pairClient(false);
    const SyncReply declined = push(Json::array());
    EXPECT_EQ(declined.status, 409);
    EXPECT_EQ(declined.body.toStdString(), R"({"error":"auto_sync_disabled"})");
    EXPECT_EQ(push(Json::array(), true).status, 200);
    EXPECT_EQ(call(sealedRequest("/sync/ack", Payload{{"timestamp", 5}})).status, 200);
}

TEST_F(OwnDeviceRoutesTest, PullGivesThePageAfterTheVectorAndRecordsTheSync)
{
    pairClient();
    ASSERT_EQ(push(Json::array({change("p1", "a", 1), change("p2", "b", 2)})).status, 200);
    // The hook is installed after the push, so what it records comes from the pull alone.
    std::vector<std::tuple<QString, bool, std::optional<QString>, std::optional<int>>> activity;
    server->hooks().onInboundSyncActivity = [&](QString id, bool begins, std::optional<QString> host,
                                                std::optional<int> port) {
        activity.emplace_back(id, begins, host, port);
    };
    // The vector says the client's sequence 1 is already held, which leaves p2 as the whole page.
    // A limit of 0 does not mean an empty page: p2 is still returned, with hasMore false.
    SyncServerRequest r = sealedRequest(
        "/sync/pull",
        Payload{{"afterVector", VersionVector({{kClientId, 1}}).toText().toStdString()}, {"limit", 0}});
    // The port reported to the activity hook comes from this header, parsed to a number, while the
    // host is the address the request came from.
    r.headers.emplaceBack("X-Sync-Port", "18441");
    const SyncReply answer = call(r);
    ASSERT_EQ(answer.status, 200);
    const Payload page = opened(answer, "/sync/pull");
    ASSERT_EQ(page.at("changes").size(), 1u);
    EXPECT_EQ(page.at("changes")[0].at("opId"), "p2");
    EXPECT_FALSE(page.at("hasMore").get<bool>());
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(std::get<2>(activity[0]), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(std::get<3>(activity[0]), 18441);
    EXPECT_GT(count("SELECT last_sync_at FROM sync_metadata WHERE device_id = 'client-device'"), 0);
}

// A puller holding 1, 3 and 4 of an origin says so; holding exactly that, the route answers after
// 4. A request without the key, as an earlier version sends it, gets everything above the entry,
// and once the route holds the missing 2 (from a third device), the same words get 2, 3 and 4.
TEST_F(OwnDeviceRoutesTest, PullStartsAfterWhatThePullerHoldsExactlyAsTheRouteDoes)
{
    pairClient();
    ASSERT_EQ(push(Json::array({change("p1", "a", 1), change("p3", "b", 3), change("p4", "c", 4)})).status,
              200);
    // The entry stops at 1 because 2 is missing: a vector entry covers an unbroken run, so 3 and 4
    // cannot be expressed by it and need the separate description.
    const VersionVector after({{kClientId, 1}});
    // Taken from the server's own database while it holds 1, 3 and 4, so that it describes a
    // puller with exactly the same gap. It must be computed before p2 is pushed.
    const Json held =
        *awaitFuture(database->run([after](db::Connection& c) { return HeldAboveGaps::describe(c, after); }));
    const auto pulled = [&](bool sayHeld) {
        Payload request{{"afterVector", after.toText().toStdString()}, {"limit", 0}};
        if (sayHeld) {
            request[HeldAboveGaps::kKey] = held;
        }
        const Payload page = opened(call(sealedRequest("/sync/pull", request)), "/sync/pull");
        std::vector<std::string> ids;
        for (const Json& c : page.at("changes")) {
            ids.push_back(c.at("opId").get<std::string>());
        }
        return ids;
    };
    EXPECT_EQ(pulled(true), std::vector<std::string>{});
    EXPECT_EQ(pulled(false), (std::vector<std::string>{"p3", "p4"}));
    // Neither the vector nor the held description is refreshed after this push, so the next pull
    // repeats the request that returned nothing above.
    ASSERT_EQ(push(Json::array({change("p2", "d", 2)})).status, 200);
    EXPECT_EQ(pulled(true), (std::vector<std::string>{"p2", "p3", "p4"}));
}

// A full sync the user started settles the rows its pushed pages carry, whatever other runs of
// the same device negotiate meanwhile; a page of an earlier version, which says nothing itself,
// goes by the sender's last negotiate.
TEST_F(OwnDeviceRoutesTest, APushedPageSettlesHeldRowsAsItSaysItselfOrAsTheLastNegotiateSaid)
{
    pairClient();
    addItem("a", 1000, false, 1000, kClientId);
    // The log already has h1 when the pages arrive, so every page below repeats a known op. That
    // is why the log count stays at 1 and the row time alone shows whether the page settled it.
    addLog("h1", kClientId, 1, "update", "a");
    VersionVector held;
    held.raise(kClientId, 1);
    // A full run sends an empty vector under the manual flag; an automatic one sends the vector
    // that already covers sequence 1, without the flag.
    const auto negotiate = [&](bool full) {
        return call(sealedRequest("/sync/negotiate",
                                  Payload{{"deviceId", kClientId.toStdString()},
                                          {"lastSyncTimestamp", 0},
                                          {"changelogCount", 0},
                                          {"versionVectorJson",
                                           (full ? VersionVector() : held).toText().toStdString()}},
                                  full))
            .status;
    };
    struct Case {
        const char* name;
        bool automaticNegotiateBetween;
        // With nullopt the settleRows key is left out of the page, which is different from sending
        // false.
        std::optional<bool> pageSettles;
        qint64 rowTimeAfter;
    };
    const QList<Case> cases{
        {"page_settles_though_an_automatic_run_negotiated_since", true, true, 1001},
        {"page_of_a_full_sync_that_says_it_settles_nothing", false, false, 1000},
        {"earlier_version_page_after_its_full_negotiate", false, std::nullopt, 1001},
        {"earlier_version_page_after_an_automatic_negotiate", true, std::nullopt, 1000},
    };
    for (const Case& c : cases) {
        // Puts the row back to 1000, since a case that settles moves it to 1001, the time change()
        // derives from sequence 1.
        exec(QStringLiteral(
            "UPDATE items SET last_modified = 1000, content_modified_at = 1000 WHERE id = 'a'"));
        ASSERT_EQ(negotiate(true), 200) << c.name;
        if (c.automaticNegotiateBetween) {
            ASSERT_EQ(negotiate(false), 200) << c.name;
        }
        Payload page{{"changes", Json::array({change("h1", "a", 1)})}};
        if (c.pageSettles) {
            page["settleRows"] = *c.pageSettles;
        }
        // Every page is sent as manual, so the outcomes differ only through settleRows and the
        // last negotiate.
        const SyncReply answer = call(sealedRequest("/sync/push", page, true));
        ASSERT_EQ(answer.status, 200) << c.name << " " << answer.body.toStdString();
        EXPECT_EQ(count("SELECT last_modified FROM items WHERE id = 'a'"), c.rowTimeAfter) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), 1) << c.name;
    }
}

// Tries to hand over from a previous device, first in three situations where it must not be
// retired and then once the old device is offline.
TEST_F(OwnDeviceRoutesTest, NegotiateHandOffIsTakenOnlyWhenSafe)
{
    pairClient();
    pairClient(true, 1000, true, QStringLiteral("old-phone"));
    pairClient(true, 1000, true, QStringLiteral("foreign"), QStringLiteral("else@example.com"));
    bool oldOnline = true;
    // Captures oldOnline by reference, so clearing the flag later changes the answer without
    // installing the hook again.
    server->hooks().isPeerOnline = [&](QString id) { return id == "old-phone" && oldOnline; };
    const auto negotiate = [&](const QString& previous) {
        return call(sealedRequest("/sync/negotiate", Payload{{"deviceId", kClientId.toStdString()},
                                                             {"lastSyncTimestamp", 0},
                                                             {"changelogCount", 0},
                                                             {"previousDeviceId", previous.toStdString()}}));
    };
    const auto retired = [&](const QString& id) {
        return count(QStringLiteral("SELECT COUNT(*) FROM retired_devices WHERE retired_id = '%1'").arg(id));
    };
    // This device itself, a device of another account and a device that is online are not retired.
    for (const QString& previous : {kServerId, QStringLiteral("foreign"), QStringLiteral("old-phone")}) {
        // A hand-off that is not taken does not fail the negotiation: the reply is still 200 and
        // only the retirement is left out.
        const SyncReply answer = negotiate(previous);
        ASSERT_EQ(answer.status, 200) << previous.toStdString();
        EXPECT_EQ(retired(previous), 0) << previous.toStdString();
    }
    EXPECT_TRUE(awaitTask(devices->getDevice("old-phone"))->isActive);
    oldOnline = false;
    const SyncReply answer = negotiate(QStringLiteral("old-phone"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(retired("old-phone"), 1);
    const auto old = awaitTask(devices->getDevice("old-phone"));
    // Either outcome is accepted, the device record being gone or being kept as inactive.
    EXPECT_TRUE(!old || !old->isActive);
    const Payload reply = opened(answer, "/sync/negotiate");
    EXPECT_EQ(reply.at("lastSyncTimestamp"), 0);
    EXPECT_TRUE(reply.at("versionVectorJson").is_string());
}

// A pushed chunk is taken only if a live row without a blob matches its checksum and total size;
// the pull side of the same route is checked afterwards.
TEST_F(OwnDeviceRoutesTest, PushedChunksFillOnlyAMissingBlobAsItsRowDescribes)
{
    pairClient();
    exec(QStringLiteral(
        "INSERT INTO items (id, type, encrypted_blob, version, last_modified, tombstone, size, "
        "file_count) VALUES ('it', 'login', x'00', 1, 1, 0, 0, 0)"));
    // The rows share checksum 'sum' and cipher_size 4 and differ only in whether the blob is there
    // and whether the row is deleted.
    const auto addFile = [&](const QString& id, bool available, bool tombstone) {
        exec(QStringLiteral(
                 "INSERT INTO vault_files (id, item_id, encrypted_name, encrypted_mime_type, size_bytes, "
                 "cipher_size, checksum, dek_wrapped, blob_available, created_at, last_modified, "
                 "tombstone) VALUES (?, 'it', x'00', x'00', 4, 4, 'sum', x'00', ?, 1, 1, ?)"),
             {id, available, tombstone});
    };
    addFile("missing", false, false);
    addFile("present", true, false);
    addFile("deleted", false, true);
    const auto pushChunk = [&](const QString& id, const QString& checksum, qint64 total) {
        return call(sealedRequest("/sync/file-chunk", Payload{{"fileId", id.toStdString()},
                                                              {"checksum", checksum.toStdString()},
                                                              {"offset", 0},
                                                              {"totalSize", total},
                                                              {"data", "AAECAw=="}}));
    };
    // Each tuple breaks one condition: blob already present, row deleted, wrong checksum, total 5
    // against a cipher_size of 4, and no row at all. All get the same answer.
    for (const auto& [id, sum, total] :
         {std::tuple{"present", "sum", 4}, std::tuple{"deleted", "sum", 4}, std::tuple{"missing", "other", 4},
          std::tuple{"missing", "sum", 5}, std::tuple{"unknown", "sum", 4}}) {
        const SyncReply answer = pushChunk(id, sum, total);
        EXPECT_EQ(answer.status, 409) << id << sum << total;
        EXPECT_EQ(answer.body.toStdString(), R"({"error":"chunk_not_wanted"})");
    }
    // Has to come before the accepted chunk, as it shows that none of the refused ones reached the
    // file store.
    EXPECT_TRUE(files.accepted.isEmpty());
    const SyncReply taken = pushChunk("missing", "sum", 4);
    ASSERT_EQ(taken.status, 200);
    // The chunk starts at offset 0 and the next offset is 4, equal to the total, so a single chunk
    // completes the file.
    EXPECT_EQ(opened(taken, "/sync/file-chunk"), (Payload{{"nextOffset", 4}, {"complete", true}}));
    EXPECT_EQ(files.accepted, QStringList{"missing"});
    // Pulls: servable blob, missing blob, malformed request.
    files.servable.insert("present");
    const SyncReply served =
        call(sealedRequest("/sync/file-chunk",
                           Payload{{"want", true}, {"fileId", "present"}, {"checksum", "x"}, {"offset", 2}}));
    // The request gave checksum x, yet the file is served and the reply carries the row's own
    // checksum and size, along with the requested offset.
    EXPECT_EQ(opened(served, "/sync/file-chunk"), (Payload{{"fileId", "present"},
                                                           {"canServe", true},
                                                           {"offset", 2},
                                                           {"totalSize", 4},
                                                           {"checksum", "sum"},
                                                           {"data", "ZXNlbnQ="}}));
    EXPECT_EQ(opened(call(sealedRequest("/sync/file-chunk",
                                        Payload{{"want", true}, {"fileId", "missing"}, {"checksum", "x"}})),
                     "/sync/file-chunk"),
              (Payload{{"fileId", "missing"}, {"canServe", false}}));
    // This request has no checksum. The absent offset is not what makes it malformed, since the
    // request before it left that out as well and got a regular answer.
    EXPECT_EQ(
        call(sealedRequest("/sync/file-chunk", Payload{{"want", true}, {"fileId", "x"}})).body.toStdString(),
        R"({"error":"Malformed file request"})");
}

} // namespace
