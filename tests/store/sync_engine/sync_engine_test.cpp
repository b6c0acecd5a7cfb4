/*
 * Runs an engine against a real core's server, or against a stub that gives one fixed answer, and
 * checks the returned SyncResult, the routes the answering core saw and what the databases hold.
 * The cases on real peers write histories on one or both sides, sync, and look at the outcome,
 * often by comparing dumps; route counts show how many requests that took and add up over the runs
 * of a test. The stub cases pin down how a refusal, a missing reply or a timeout becomes errors
 * and flags. The last case damages a held operation and expects a later run to mend it.
 */
#include "store/sync_engine/sync_engine_fixture.h"

#include "support/case_name.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroSignal>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

class SyncEngineRun : public TwoCoresTest {
  protected:
    // A note with its note index, a task with its task index, a login linked to the note, and an
    // attachment of the login.
    QString seedA()
    {
        // seedA leaves five operations in a's log: three creates, the second write of login-1 and
        // the file. Index rows and the link get no operation of their own, so they can reach b
        // only along with their items.
        writeItem(*a, QStringLiteral("note-1"), 1000, QStringLiteral("note"), "note body",
                  QStringLiteral("create"));
        exec(*a,
             QStringLiteral("INSERT INTO note_indices (item_id, field_key, last_modified) VALUES (?, ?, ?)"),
             {QStringLiteral("note-1"), QStringLiteral("notes"), qint64(1000)});
        writeItem(*a, QStringLiteral("task-1"), 1100, QStringLiteral("task"), "task body",
                  QStringLiteral("create"));
        exec(
            *a,
            QStringLiteral("INSERT INTO task_indices (item_id, is_completed, list_id, last_modified, status) "
                           "VALUES (?, 0, ?, ?, ?)"),
            {QStringLiteral("task-1"), QStringLiteral("list-1"), qint64(1100), QStringLiteral("todo")});
        writeItem(*a, QStringLiteral("login-1"), 1200, QStringLiteral("login"), "login body",
                  QStringLiteral("create"));
        exec(
            *a,
            QStringLiteral("INSERT INTO links (id, from_id, to_id, role, created_at) VALUES (?, ?, ?, ?, ?)"),
            {QStringLiteral("link-1"), QStringLiteral("login-1"), QStringLiteral("note-1"),
             QStringLiteral("related"), qint64(1300)});
        writeItem(*a, QStringLiteral("login-1"), 1300, QStringLiteral("login"), "login body 2");
        return attach(*a, QStringLiteral("file-1"), QStringLiteral("login-1"), patternBlob(70'000), 1400);
    }
};

TEST_F(SyncEngineRun, TwoCoresConvergeOnItemsLinksIndexRowsAndAttachments)
{
    const QString checksum = seedA();
    // The spy has to exist before the run; it misses signals sent earlier.
    QSignalSpy announced(&b->database.changes(), &VaultChangeNotifier::changed);

    const SyncResult pulled = syncWith(*b, *a);
    ASSERT_TRUE(pulled.success) << pulled.errors.join(u';').toStdString();
    EXPECT_EQ(pulled.pushed, 0);
    // Not 5, the number of operations in a's log, but 3, the number of items they touch.
    EXPECT_EQ(pulled.pulled, 3);
    EXPECT_EQ(pulled.conflicts, 0);
    EXPECT_GE(announced.count(), 1);
    // A sync brings the file's row without its bytes; those are fetched by checksum in a step of
    // their own.
    EXPECT_EQ(integer(*b, QStringLiteral("SELECT blob_available FROM vault_files WHERE id = 'file-1'")), 0);

    EXPECT_TRUE(
        awaitTask(b->engine.fetchFileBlob(checksum, QStringLiteral("file-1"), a->asAllowed(), a->endpoint)));
    EXPECT_EQ(dump(*a), dump(*b));
    QFile blob(b->storage.blobPath(QStringLiteral("file-1")));
    ASSERT_TRUE(blob.open(QIODevice::ReadOnly));
    EXPECT_EQ(blob.readAll(), patternBlob(70'000));
    EXPECT_EQ(integer(*b, QStringLiteral("SELECT COUNT(*) FROM sync_metadata WHERE device_id = 'device-a'")),
              1);
    EXPECT_TRUE(awaitTask(b->devices.getDevice(QStringLiteral("device-a")))->lastSyncAt.has_value());
}

TEST_F(SyncEngineRun, ConcurrentEditsAndDeletesConvergeWhicheverSideRuns)
{
    seedA();
    ASSERT_TRUE(syncWith(*b, *a).success);
    // Apart: a edits the note and deletes the task; b edits the login later than a does and adds
    // an item of its own.
    writeItem(*a, QStringLiteral("note-1"), 5000, QStringLiteral("note"), "note by a");
    deleteItem(*a, QStringLiteral("task-1"), 5100);
    writeItem(*a, QStringLiteral("login-1"), 5200, QStringLiteral("login"), "login by a");
    writeItem(*b, QStringLiteral("login-1"), 5300, QStringLiteral("login"), "login by b");
    writeItem(*b, QStringLiteral("card-1"), 5400, QStringLiteral("card"), "card by b",
              QStringLiteral("create"));

    const SyncResult first = syncWith(*a, *b);
    ASSERT_TRUE(first.success) << first.errors.join(u';').toStdString();
    // The login's edit on b is the later one: b keeps it.
    EXPECT_EQ(first.pushed, 2);
    // Of a's three changes, the note and the delete count as pushed; the login, edited on both
    // sides, is the one conflict.
    EXPECT_EQ(first.conflicts, 1);
    const SyncResult second = syncWith(*b, *a);
    ASSERT_TRUE(second.success) << second.errors.join(u';').toStdString();

    EXPECT_EQ(dump(*a), dump(*b));
    // The edit at 5300 wins over the one at 5200, on the side that lost too.
    EXPECT_EQ(query(*a, QStringLiteral("SELECT encrypted_blob FROM items WHERE id = 'login-1'"))
                  .front()
                  .at(0)
                  .toBytes(),
              QByteArray("login by b"));
    EXPECT_EQ(integer(*b, QStringLiteral("SELECT tombstone FROM items WHERE id = 'task-1'")), 1);
    EXPECT_EQ(integer(*a, QStringLiteral("SELECT COUNT(*) FROM items WHERE id = 'card-1'")), 1);
}

TEST_F(SyncEngineRun, IdenticalLogsExchangeNothingButOnePull)
{
    // No test data is written, so both logs are empty. Such a run still costs one negotiate and
    // one pull, but no push.
    const SyncResult result = syncWith(*b, *a);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.pushed + result.pulled + result.conflicts, 0);
    EXPECT_EQ(a->routes.seenRoutes.count(wire::route::push), 0);
    EXPECT_EQ(a->routes.seenRoutes.count(wire::route::pull), 1);
    EXPECT_EQ(a->routes.seenRoutes.count(wire::route::negotiate), 1);
}

TEST_F(SyncEngineRun, FullSyncPushesEveryOperationInPagesOf200)
{
    for (int i = 0; i < 450; ++i) {
        writeItem(*a, QStringLiteral("item-%1").arg(i, 3, 10, QLatin1Char('0')), 2000 + i,
                  QStringLiteral("login"), "x", QStringLiteral("create"));
    }
    SyncRunOptions full;
    full.fullSync = true;
    const SyncResult first = syncWith(*a, *b, full);
    ASSERT_TRUE(first.success);
    EXPECT_EQ(first.pushed, 450);
    // 200 + 200 + 50 operations make three requests.
    EXPECT_EQ(b->routes.seenRoutes.count(wire::route::push), 3);
    // Again from empty vectors: everything is offered once more and kept as already held.
    const SyncResult again = syncWith(*a, *b, full);
    ASSERT_TRUE(again.success);
    // The count runs on from the first sync: 3 + 3.
    EXPECT_EQ(b->routes.seenRoutes.count(wire::route::push), 6);
    EXPECT_EQ(dump(*a), dump(*b));
}

TEST_F(SyncEngineRun, RosterExchangeRunsAtMostEveryThirtySecondsUnlessForced)
{
    qint64 clock = 1'000'000;
    // A separate engine over b's services, because the clock is handed in at construction. The
    // lambda reads the local by reference, so the test moves time by changing it.
    SyncEngine engine(b->packages, b->database, b->deviceInfo, b->storage, b->devices, transport,
                      [&clock] { return clock; });
    // SetUp gave keys to b's own engine only; this one needs them before its first run.
    engine.setKeys(SyncEngineKeys{b->syncKeys.privateKey, b->syncKeys.publicKey, b->sharingKeys.privateKey});
    // Returns the total of roster requests a has seen so far, not those of this run.
    auto run = [&](SyncRunOptions options = {}) {
        const SyncResult r = awaitTask(engine.sync(a->asAllowed(), a->endpoint, options));
        EXPECT_TRUE(r.success) << r.errors.join(u';').toStdString();
        return a->routes.seenRoutes.count(wire::route::devices);
    };
    EXPECT_EQ(run(), 1);
    clock += 10'000;
    EXPECT_EQ(run(), 1);
    clock += 20'000;
    // At 1,030,000 exactly 30,000 have passed since the first exchange, and that is already
    // enough.
    EXPECT_EQ(run(), 2);
    SyncRunOptions forced;
    forced.forceRosterExchange = true;
    // The clock has not moved since the last exchange, so only the option can bring this one
    // about.
    EXPECT_EQ(run(forced), 3);
    // Four runs but three roster exchanges: the number of share reconciliations matches the
    // exchanges, not the runs.
    EXPECT_EQ(a->routes.seenRoutes.count(wire::route::reconcileShares), 3);
}

TEST_F(SyncEngineRun, RosterExchangeStoresThePeersTitleAndAdoptsNoUnattestedDevice)
{
    db::AllowedDevice third = a->asAllowed();
    third.deviceId = QStringLiteral("device-c");
    third.publicKey = pooledKeyPair(4).publicKey;
    awaitTask(a->devices.addDevice(third));
    // The blanks round the title are expected to be gone when b stores it.
    a->server.hooks().vaultTitleProvider = []() -> QCoro::Task<std::optional<QString>> {
        co_return std::optional<QString>(QStringLiteral("  Family vault  "));
    };
    const SyncResult result = syncWith(*b, *a);
    ASSERT_TRUE(result.success);
    // Without an attestation service nothing a peer vouches for is taken.
    EXPECT_TRUE(result.rosterDeviceIds.isEmpty());
    EXPECT_FALSE(awaitTask(b->devices.getDevice(QStringLiteral("device-c"))).has_value());
    EXPECT_EQ(awaitTask(b->devices.getDevice(QStringLiteral("device-a")))->vaultTitle.value_or(QString()),
              QStringLiteral("Family vault"));
}

TEST_F(SyncEngineRun, ACollidingBatchAppliesNothingAndTheRunStillSucceeds)
{
    writeItem(*a, QStringLiteral("one"), 1000, QStringLiteral("login"), "a", QStringLiteral("create"));
    // b holds a's sequence 1 under another operation id.
    exec(*b, QStringLiteral(
                 "INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, sequence) "
                 "VALUES ('other-op', 'one', 'create', NULL, 1000, 'device-a', 1)"));
    // a's own operation is device-a-op-1 with sequence 1, so that sequence now stands for two
    // operation ids. The batch must be dropped whole: the item row may not appear on b without its
    // operation.
    const SyncResult result = syncWith(*b, *a);
    // Here the collision costs only the pulled batch; when a peer refuses a push for the same
    // reason, the result is an error (see SequenceCollision below).
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.pulled, 0);
    EXPECT_EQ(integer(*b, QStringLiteral("SELECT COUNT(*) FROM items")), 0);
}

TEST_F(SyncEngineRun, AnAckThatFailsLeavesTheResultAsItWas)
{
    // The peer disappears right after the run's last awaited step: the ack is sent on its own.
    writeItem(*a, QStringLiteral("one"), 1000, QStringLiteral("login"), "a", QStringLiteral("create"));
    const SyncResult result = syncWith(*b, *a);
    transport.detach(a->endpoint);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.pulled, 1);
}

// ---------------------------------------------------------------- the error map

// Answers every request with the same status and body.
class StubTransport : public SyncTransport {
  public:
    // fail is looked at before hang, and the exception is thrown inside the coroutine, so it
    // reaches the engine when it awaits the reply.
    QCoro::Task<SyncReply> post(SyncEndpoint, SyncRequest) override
    {
        ++calls;
        if (fail) {
            throw SyncTransportError(*fail);
        }
        if (hang) {
            // Hangs until the test lets go: hanging.start(0) ends the wait.
            ++hung;
            // Hanging replies share one timer, started by the first of them. It must be running to
            // be awaited; the ten minutes only have to outlast the test.
            if (!hanging.isActive()) {
                hanging.setSingleShot(true);
                hanging.start(std::chrono::minutes(10));
            }
            co_await hanging;
            --hung;
        }
        co_return reply;
    }
    // Ends every hanging reply.
    void letGo() { hanging.start(0); }
    SyncReply reply;
    std::optional<QString> fail;
    bool hang = false;
    int calls = 0;
    // Replies waiting right now. After letGo it falls back to 0 only once the event loop has fired
    // the timer and resumed them.
    int hung = 0;
    QTimer hanging;
};

// One stubbed answer and the result it must lead to. error is a prefix of the single expected
// message; "*" accepts any single message.
struct ErrorCase {
    const char* name;
    int status;
    const char* body;
    const char* error; // "" for none
    bool success;
    bool transient;
    bool removedByPeer;
    bool rePairRequired;
    bool declined;
};

class SyncEngineErrorMap : public TwoCoresTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SyncEngineErrorMap, MapsEveryRefusalToItsResult)
{
    const ErrorCase& c = GetParam();
    StubTransport stub;
    // a lends only its identity and address here; the stub answers in its place, from the first
    // request on.
    stub.reply = SyncReply{c.status, QByteArray(c.body)};
    SyncEngine engine(b->packages, b->database, b->deviceInfo, b->storage, b->devices, stub);
    engine.setKeys(SyncEngineKeys{b->syncKeys.privateKey, b->syncKeys.publicKey, b->sharingKeys.privateKey});
    const SyncResult r = awaitTask(engine.sync(a->asAllowed(), a->endpoint));
    if (QByteArray(c.error).isEmpty()) {
        EXPECT_TRUE(r.errors.isEmpty());
    } else if (QByteArray(c.error) == "*") {
        EXPECT_EQ(r.errors.size(), 1);
    } else {
        ASSERT_EQ(r.errors.size(), 1);
        EXPECT_TRUE(r.errors.front().startsWith(QString::fromUtf8(c.error)))
            << r.errors.front().toStdString();
    }
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.transient, c.transient);
    EXPECT_EQ(r.removedByPeer, c.removedByPeer);
    EXPECT_EQ(r.rePairRequired, c.rePairRequired);
    EXPECT_EQ(r.declined, c.declined);
    EXPECT_EQ(r.pushed + r.pulled + r.conflicts, 0);
    EXPECT_EQ(integer(*b, QStringLiteral("SELECT COUNT(*) FROM sync_metadata")), 0);
}

// The five flags are success, transient, removedByPeer, rePairRequired and declined. The status
// alone does not decide: 409 with auto_sync_disabled is a success marked declined, 409 with
// stale_key is a plain error, and 409 with a body that is not JSON is treated like wrong_device,
// as transient. Of the two 400 cases only the decryption message asks for pairing again, and of
// the two 401 cases only invalid_signature does. A 200 with an unsealed body is an error too.
const ErrorCase kErrorCases[] = {
    {"Forbidden", 403, R"({"error":"Device not authorized"})", "Device not authorized", false, false, true,
     false, false},
    {"Unavailable", 503, "", "SocketException: temporarily unavailable", false, true, false, false, false},
    {"StaleKey", 409, R"({"error":"stale_key"})", "Waiting for the peer's new sync key", false, false, false,
     false, false},
    {"Replayed", 409, R"({"error":"replayed"})", "Request already seen by the peer", false, false, false,
     false, false},
    {"Declined", 409, R"({"error":"auto_sync_disabled"})", "", true, false, false, false, true},
    {"WrongDevice", 409, R"({"error":"wrong_device"})", "Connection misrouted (wrong_device) - retry", false,
     true, false, false, false},
    {"SequenceCollision", 409, R"({"error":"sequence_collision","opId":"u4"})",
     "Pushed changes refused by the peer: an operation collides with one it holds", false, false, false,
     false, false},
    {"ConflictNotJson", 409, "<html>", "Connection misrouted (wrong_device) - retry", false, true, false,
     false, false},
    {"KeysOutOfSync", 400, R"({"error":"Decryption failed - keys may be out of sync"})",
     "Keys out of sync - re-pair required", false, false, false, true, false},
    {"OtherBadRequest", 400, R"({"error":"Malformed request"})", "Network error: ", false, false, false,
     false, false},
    {"InvalidSignature", 401, R"({"error":"invalid_signature"})", "Keys out of sync - re-pair required",
     false, false, false, true, false},
    {"BadSignatureReason", 401, R"({"error":"bad_signature"})", "Network error: ", false, false, false, false,
     false},
    {"ServerError", 500, R"({"error":"boom"})", "Network error: ", false, false, false, false, false},
    {"UnsealedSuccess", 200, R"({"hello":1})", "*", false, false, false, false, false},
    {"NotJsonSuccess", 200, "nope", "The reply of /sync/negotiate is not a JSON object", false, false, false,
     false, false},
};

// Tests are named after their case, so each name must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Statuses, SyncEngineErrorMap, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoCoresTest, NoReplyAtAllIsATransientNetworkError)
{
    StubTransport stub;
    stub.fail = QStringLiteral("Connection refused");
    SyncEngine engine(b->packages, b->database, b->deviceInfo, b->storage, b->devices, stub);
    engine.setKeys(SyncEngineKeys{b->syncKeys.privateKey, b->syncKeys.publicKey, b->sharingKeys.privateKey});
    const SyncResult refused = awaitTask(engine.sync(a->asAllowed(), a->endpoint));
    EXPECT_EQ(refused.errors, QStringList{QStringLiteral("Network error: Connection refused")});
    EXPECT_TRUE(refused.transient);

    // Cleared first, because a set fail would win over hang.
    stub.fail.reset();
    stub.hang = true;
    engine.setReceiveTimeout(50);
    const SyncResult timedOut = awaitTask(engine.sync(a->asAllowed(), a->endpoint));
    ASSERT_EQ(timedOut.errors.size(), 1);
    EXPECT_TRUE(timedOut.errors.front().startsWith(QStringLiteral("Network error: Receive timed out")));
    EXPECT_TRUE(timedOut.transient);
    // The stub's hanging reply ends before the stub goes.
    stub.letGo();
    // The waiting reply uses the stub's timer and counter when it resumes, and the stub is local
    // to this test, so the event loop has to run until the count is 0.
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return stub.hung == 0; }));
}

TEST_F(TwoCoresTest, ARunBeforeTheKeysAreSetIsAnErrorResult)
{
    b->engine.setKeys(std::nullopt);
    const SyncResult r = syncWith(*b, *a);
    EXPECT_FALSE(r.success);
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_EQ(a->routes.seenRoutes.size(), 0);
}

TEST_F(TwoCoresTest, HelloOpensThePeersSignedReply)
{
    EXPECT_TRUE(awaitTask(b->engine.sendHello(a->endpoint, QStringLiteral("B"), 41102, a->asAllowed())));
    // A peer that cannot open the hello (sealed to another key), or that is another device,
    // refuses by a plain error reply, which is read as the refusal it is, not as a package.
    db::AllowedDevice wrongKey = a->asAllowed();
    // Pair 5 belongs to neither core, so a cannot open what b seals with it and answers 400.
    wrongKey.publicKey = pooledKeyPair(5).publicKey;
    db::AllowedDevice someoneElse = a->asAllowed();
    // The key fits but the id is not a's, which gives 409.
    someoneElse.deviceId = QStringLiteral("someone-else");
    for (const auto& [device, status] : {std::pair{wrongKey, 400}, std::pair{someoneElse, 409}}) {
        // Unlike sync, which turns refusals into a result, sendHello throws them as SyncHttpError.
        // ADD_FAILURE is not fatal, so the second case still runs when the first one fails.
        try {
            awaitTask(b->engine.sendHello(a->endpoint, QStringLiteral("B"), 41102, device));
            ADD_FAILURE() << "a refusal was taken as a reply: " << status;
        } catch (const SyncHttpError& e) {
            EXPECT_EQ(e.status(), status);
        }
    }
}

} // namespace

namespace {

TEST_F(SyncEngineRun, HoleRepairPullsAFileOperationAgainThatArrivedWithoutContent)
{
    for (int i = 0; i < 11; ++i) {
        writeItem(*a, QStringLiteral("item-%1").arg(i), 1000 + i, QStringLiteral("login"), "x",
                  QStringLiteral("create"));
    }
    // The items take sequences 1 to 11, so the file operation is number 12, the one blanked below.
    attach(*a, QStringLiteral("file-1"), QStringLiteral("item-0"), patternBlob(1000), 1100);
    ASSERT_TRUE(syncWith(*b, *a).success);
    // The twelfth operation of a is held without its content.
    exec(*b, QStringLiteral(
                 "UPDATE change_log SET payload = NULL WHERE device_id = 'device-a' AND sequence = 12"));
    // These become sequences 13 to 20, new operations for the next run to pull besides the one
    // with the hole.
    for (int i = 0; i < 8; ++i) {
        writeItem(*a, QStringLiteral("late-%1").arg(i), 2000 + i, QStringLiteral("login"), "y",
                  QStringLiteral("create"));
    }
    const qsizetype pullsBefore = a->routes.seenRoutes.count(wire::route::pull);
    const SyncResult result = syncWith(*b, *a);
    ASSERT_TRUE(result.success) << result.errors.join(u';').toStdString();
    // One pull for the new operations and one more for number 12.
    EXPECT_EQ(a->routes.seenRoutes.count(wire::route::pull) - pullsBefore, 2);
    // dump does not cover payloads, so this is checked directly: the query gives 1 for a restored
    // payload, 0 for a hole and -1 if the row is gone.
    EXPECT_EQ(
        integer(*b, QStringLiteral("SELECT payload IS NOT NULL FROM change_log WHERE device_id = 'device-a' "
                                   "AND sequence = 12")),
        1);
    EXPECT_EQ(dump(*a), dump(*b));

    // Nothing left to repair: the next run pulls once.
    ASSERT_TRUE(syncWith(*b, *a).success);
    // Still counted from pullsBefore: 2 from the repair run and 1 from this one.
    EXPECT_EQ(a->routes.seenRoutes.count(wire::route::pull) - pullsBefore, 3);
}

} // namespace
