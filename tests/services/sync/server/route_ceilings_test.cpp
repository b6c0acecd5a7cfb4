/*
 * Checks how large a request body each route of the sync server accepts, and that an oversized one
 * is turned away on its announced length alone. Most tests start the server on a loopback port
 * with a client it knows both as device and as contact, then ask the gate for its limits or send
 * raw HTTP. One side shows that small routes refuse one byte too many, the other that their
 * largest real messages still pass. The last test needs no running server and compares the route
 * table with the gate and the ceilings that read it.
 */
#include "sync_server_fixture.h"

#include "foundation/crypto/base64.h"
#include "services/sharing/sharing_engine.h"
#include "services/sync/server/sync_route_ceilings.h"
#include "services/sync/sync_wire.h"
#include "store/sync/version_vector.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

class RouteCeilingsTest : public SyncServerTest {
  protected:
    // The client is a paired own device and a contact at once, known to the server's head
    // checks, so that its sender limit is the full authenticated one on every route.
    int startKnown()
    {
        pairClient();
        // The contact row uses the paired device's own id and public key, so one sender is known
        // to both the sync and the sharing routes.
        exec(QStringLiteral(
                 "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
                 "paired_at, auto_sync) VALUES (?, 'Ann', ?, 'hash-a', 1, 1)"),
             {kClientId, serverKeys().client.publicKey});
        const int port = server->start();
        // The gate may learn of the known senders only after the start, so both kinds of route are
        // polled until they report the full limit. Without this wait a request could be measured
        // against the smaller limit for unknown senders, and a 413 would say nothing about the
        // route's ceiling.
        EXPECT_TRUE(quorvan::test::waitUntil([&] {
            return server->gate().bodyLimitFor("/sync/push", kClientId) ==
                       SyncAuthGate::kAuthenticatedBodyLimit &&
                   server->gate().bodyLimitFor("/sharing/send", kClientId) ==
                       SyncAuthGate::kAuthenticatedBodyLimit;
        }));
        return port;
    }
    // Builds only the head, ending in the blank line. The announced length is independent of what
    // follows, so a caller can append a body of that size or send none at all.
    static QByteArray head(const QString& route, qint64 length, const QByteArray& method = "POST")
    {
        return method + ' ' + route.toUtf8() + " HTTP/1.1\r\nHost: x\r\nX-Device-Id: " + kClientId.toUtf8() +
               "\r\nX-Manual-Sync: 1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
    }
};

// One row for each route under test. The name becomes part of the test's name, so it has to be
// unique and keep to letters, digits and underscores, which the route's slashes and hyphens would
// break.
struct SmallRoute {
    const char* name;
    const char* route;
    const char* method;
    qint64 ceiling;
};

class SmallRouteCeilings : public RouteCeilingsTest, public ::testing::WithParamInterface<SmallRoute> {};

// A head that announces one byte more than its route's ceiling is answered 413 at once, with
// nothing of its body sent, although its sender may send pages of megabytes elsewhere.
TEST_P(SmallRouteCeilings, ABodyOverTheRoutesCeilingIsRefusedByItsHead)
{
    const SmallRoute& r = GetParam();
    const int port = startKnown();
    const QString route = QString::fromLatin1(r.route);
    EXPECT_EQ(server->gate().bodyLimitFor(route, kClientId), r.ceiling);
    // Only the head is sent, so a server that waited for the announced body could not give this
    // answer. The gate's limit equals the ceiling exactly, which makes ceiling + 1 the smallest
    // length that must fail.
    const QByteArray answer = loopbackExchange(port, head(route, r.ceiling + 1, r.method));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith(R"({"error":"Request body too large"})")) << answer.toStdString();
    // The in-process path holds to the same ceiling.
    EXPECT_EQ(call(request(route, QByteArray(r.ceiling + 1, ' '))).status, 413);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SmallRouteCeilings,
    ::testing::Values(
        SmallRoute{"ack", "/sync/ack", "POST", SyncRouteCeilings::kNoticeBytes},
        SmallRoute{"hello", "/sync/hello", "POST", SyncRouteCeilings::kNamedFormBytes},
        SmallRoute{"rekey", "/sync/rekey", "POST", SyncRouteCeilings::kNoticeBytes},
        SmallRoute{"negotiate", "/sync/negotiate", "POST", SyncRouteCeilings::kVectorBytes},
        SmallRoute{"pull", "/sync/pull", "POST", SyncRouteCeilings::kVectorBytes},
        SmallRoute{"devices", "/sync/devices", "POST", SyncRouteCeilings::kRosterBytes},
        SmallRoute{"file_chunk", "/sync/file-chunk", "POST", SyncRouteCeilings::kChunkBytes},
        SmallRoute{"unknown_path", "/sync/nothing", "POST", SyncRouteCeilings::kNoticeBytes},
        SmallRoute{"unpair", "/pair/unpair", "POST", SyncRouteCeilings::kNoticeBytes},
        SmallRoute{"pair_cancel", "/pair/cancel", "POST", SyncRouteCeilings::kNoticeBytes},
        SmallRoute{"sharing_ping", "/sharing/ping", "POST", SyncRouteCeilings::kNamedFormBytes},
        SmallRoute{"sharing_revoke", "/sharing/revoke", "POST", SyncRouteCeilings::kNoticeBytes},
        SmallRoute{"sharing_file_chunk", "/sharing/file-chunk", "POST", SyncRouteCeilings::kNoticeBytes},
        SmallRoute{"sharing_bridges", "/sharing/bridges", "GET", SyncRouteCeilings::kNoticeBytes}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteCeilingsTest, TheRoutesThatCarryPagesAndSharesKeepTheAuthenticatedLimit)
{
    startKnown();
    // These routes have no ceiling below the sender's limit, so what the sender may send is the
    // only bound.
    for (const char* route : {"/sync/push", "/sync/reconcile-shares", "/sharing/send", "/sharing/update"}) {
        EXPECT_EQ(server->gate().bodyLimitFor(QString::fromLatin1(route), kClientId),
                  SyncAuthGate::kAuthenticatedBodyLimit)
            << route;
    }
}

// The largest bodies the small routes carry pass their ceilings over HTTP and are served: a full
// attachment chunk pushed, and a negotiation with ten thousand writers in its vector.
TEST_F(RouteCeilingsTest, TheLargestLegitimateBodiesStillPass)
{
    const int port = startKnown();
    exec(QStringLiteral(
        "INSERT INTO items (id, type, encrypted_blob, version, last_modified, tombstone, size, "
        "file_count) VALUES ('it', 'login', x'00', 1, 1, 0, 0, 0)"));
    // The file is registered with its content still absent and with both sizes equal to one chunk,
    // so the single chunk pushed below completes it. The id and checksum have to match those in
    // the payload.
    exec(QStringLiteral(
             "INSERT INTO vault_files (id, item_id, encrypted_name, encrypted_mime_type, size_bytes, "
             "cipher_size, checksum, dek_wrapped, blob_available, created_at, last_modified, "
             "tombstone) VALUES ('blob', 'it', x'00', x'00', ?, ?, 'sum', x'00', 0, 1, 1, 0)"),
         {wire::kFileChunkSize, wire::kFileChunkSize});
    const QByteArray chunk(wire::kFileChunkSize, '\x7f');
    const QByteArray pushed =
        seal("/sync/file-chunk", Payload{{"fileId", "blob"},
                                         {"checksum", "sum"},
                                         {"offset", 0},
                                         {"totalSize", wire::kFileChunkSize},
                                         {"data", base64::encodeToBytes(chunk).toStdString()}})
            .toJsonText();
    // The chunk is base64 inside the payload, and the sealed payload is base64 again in the
    // package, so nine bytes become twelve and then sixteen. This check makes sure that the body
    // really has that doubly encoded size, about 1.78 times the chunk, and that the ceiling is
    // tested with it.
    EXPECT_GT(pushed.size(), base64::encodedSize(base64::encodedSize(wire::kFileChunkSize)));
    const QByteArray chunkAnswer = loopbackExchange(port, head("/sync/file-chunk", pushed.size()) + pushed);
    ASSERT_TRUE(chunkAnswer.startsWith("HTTP/1.1 200")) << chunkAnswer.left(200).toStdString();
    // The reply's body begins four bytes after the start of the blank line's marker and is itself
    // sealed, so it is opened before comparing. An offset equal to the file's size goes together
    // with complete being true.
    EXPECT_EQ(opened({200, chunkAnswer.mid(chunkAnswer.indexOf("\r\n\r\n") + 4)}, "/sync/file-chunk"),
              (Payload{{"nextOffset", wire::kFileChunkSize}, {"complete", true}}));
    EXPECT_EQ(files.accepted, QStringList{"blob"});

    VersionVector writers;
    for (int i = 0; i < 10'000; ++i) {
        // The number is padded to eight digits, so 42 gives 00000042-0000-4000-8000-000000000000.
        // Every id is distinct and 36 characters long, which makes 360,000 characters for the ids
        // alone, and the counter of 1,073,741,824 keeps the entries long as well.
        writers.set(QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 10, QLatin1Char('0')),
                    1 << 30);
    }
    wire::SyncNegotiationRequest asked;
    asked.deviceId = kClientId;
    asked.versionVectorJson = writers.toText();
    const QByteArray negotiate = seal("/sync/negotiate", asked.toJson()).toJsonText();
    const QByteArray negotiated =
        loopbackExchange(port, head("/sync/negotiate", negotiate.size()) + negotiate);
    EXPECT_TRUE(negotiated.startsWith("HTTP/1.1 200")) << negotiated.left(200).toStdString();
}

// Every route the clients call has exactly one row in the route table, and the table no other;
// the gate's openness and body limits and the route's ceiling are the ones its row gives.
TEST(SyncRouteTableTest, EveryRouteHasExactlyOneRowThatTheGateAndCeilingsRead)
{
    namespace route = wire::route;
    // This list is written out by hand and not taken from the table, so that it can disagree with
    // it. A new route has to be added here too.
    const QStringList called{route::negotiate,
                             route::push,
                             route::pull,
                             route::devices,
                             route::reconcileShares,
                             route::ack,
                             route::fileChunk,
                             route::rekey,
                             route::hello,
                             route::goodbye,
                             route::unpair,
                             route::sharingFileChunk,
                             sharing::kRouteSend,
                             sharing::kRouteUpdate,
                             sharing::kRouteRevoke,
                             sharing::kRoutePing,
                             QStringLiteral("/sharing/bridges"),
                             QStringLiteral("/pair/initiate"),
                             QStringLiteral("/pair/confirm"),
                             QStringLiteral("/pair/reject"),
                             QStringLiteral("/pair/cancel"),
                             QStringLiteral("/sync/health")};
    const QStringList names = SyncServer::routeNames();
    for (const QString& path : called) {
        // Table names lack the leading slash, which is cut off here. One hit for each path rules
        // out missing and doubled rows, and the equal sizes below then rule out rows that no
        // client calls.
        EXPECT_EQ(names.count(path.mid(1)), 1) << path.toStdString();
    }
    EXPECT_EQ(names.size(), called.size());

    QStringList open;
    for (const QString& name : names) {
        const std::optional<SyncRouteRule> rule = SyncServer::ruleOf(name);
        ASSERT_TRUE(rule) << name.toStdString();
        const bool isOpen = rule->access == SyncRouteAccess::open;
        if (isOpen) {
            open.append(name);
        }
        EXPECT_EQ(SyncAuthGate::isOpenRoute(name), isOpen) << name.toStdString();
        EXPECT_EQ(SyncRouteCeilings::forRoute(name), rule->ceiling) << name.toStdString();
        const qint64 senderLimit =
            isOpen ? SyncAuthGate::kOpenBodyLimit : SyncAuthGate::kAuthenticatedBodyLimit;
        // This call takes the path with its slash, while the lookups above take the bare name. The
        // expected value is the smaller of the row's ceiling and the sender's limit; a row without
        // a ceiling falls back to the sender's limit, and a ceiling above that limit doesn't raise
        // it.
        EXPECT_EQ(SyncAuthGate::bodyLimitFor(QLatin1Char('/') + name),
                  std::min(rule->ceiling.value_or(senderLimit), senderLimit))
            << name.toStdString();
    }
    // Only what comes before any pairing is open to anyone.
    open.sort();
    // Both sides are in sorted order, so the order of rows in the table doesn't matter. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(open, (QStringList{"pair/cancel", "pair/confirm", "pair/initiate", "pair/reject", "pair/unpair",
                                 "sync/goodbye", "sync/health"}));

    // A path with no row is no route: closed, and held to a notice.
    EXPECT_FALSE(SyncServer::ruleOf(QStringLiteral("sync/nothing")));
    EXPECT_FALSE(SyncAuthGate::isOpenRoute(QStringLiteral("sync/nothing")));
    EXPECT_EQ(SyncRouteCeilings::forRoute(QStringLiteral("sync/nothing")), SyncRouteCeilings::kNoticeBytes);
}

} // namespace
