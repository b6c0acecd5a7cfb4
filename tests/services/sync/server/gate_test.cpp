#include "sync_server_fixture.h"

#include "foundation/runtime/secure_store.h"
#include "services/sync/sync_key_rotation.h"
#include "store/repositories/settings_store.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;
using quorvan::test::awaitTask;

namespace {

using GateTest = SyncServerTest;

TEST_F(GateTest, EveryGateRefusalHasItsExactBody)
{
    pairClient(true, 5000);
    pairClient(true, 5000, false, QStringLiteral("inactive-device"));
    pairClient(true, 1000, true, QStringLiteral("old-device"));
    server->setSyncEnabledAt(5000);
    const QByteArray ack = seal("/sync/ack", Payload{{"timestamp", 1}}).toJsonText();

    struct Case {
        const char* name;
        bool open;
        SyncServerRequest request;
        int status;
        const char* body;
    };
    SyncServerRequest wrongTarget = request("/sync/ack", ack);
    wrongTarget.headers.emplaceBack("X-Target-Device-Id", "someone-else");
    const QList<Case> cases{
        {"locked", false, request("/sync/ack", ack), 503, R"({"error":"App is locked or not signed in"})"},
        {"no_sender", true, request("/sync/ack", ack, std::nullopt), 400,
         R"({"error":"Missing X-Device-Id header"})"},
        {"wrong_target", true, wrongTarget, 409,
         R"({"error":"wrong_device","expected":"someone-else","actual":"server-device"})"},
        {"unpaired", true, request("/sync/ack", ack, QStringLiteral("stranger")), 403,
         R"({"error":"Device not authorized"})"},
        {"inactive", true, request("/sync/ack", ack, QStringLiteral("inactive-device")), 403,
         R"({"error":"Device not authorized"})"},
        {"predates", true, request("/sync/ack", ack, QStringLiteral("old-device")), 403,
         R"({"error":"Pairing predates current sync session - re-pair required"})"},
        {"own_device_on_sharing_route", true, request("/sharing/send", ack), 403,
         R"({"error":"Device not authorized for sharing"})"},
        {"unknown_path_unpaired", true, request("/nowhere", {}, QStringLiteral("stranger")), 403,
         R"({"error":"Device not authorized"})"},
        {"unknown_path_paired", true, request("/nowhere", {}), 404,
         R"({"error":"Unknown endpoint: /nowhere"})"},
        {"trailing_slash", true, request("/sync/ack/", {}), 404,
         R"({"error":"Unknown endpoint: /sync/ack/"})"},
        {"wrong_method", true, request("/sync/push", {}, kClientId, "GET"), 405,
         R"({"error":"Method GET not allowed for /sync/push"})"},
        {"bridges_post", true, request("/sharing/bridges", {}), 405,
         R"({"error":"Method POST not allowed for /sharing/bridges"})"},
        {"not_json", true, request("/sync/ack", "[1]"), 400, R"({"error":"Malformed request"})"},
        {"unsigned_goodbye", true, request("/sync/goodbye", "{}"), 401,
         R"({"error":"invalid_signature","reason":"unsigned"})"},
        {"goodbye_unpaired", true, request("/sync/goodbye", "{}", QStringLiteral("stranger")), 200,
         R"({"success":true})"},
    };
    for (const Case& c : cases) {
        vaultOpen = c.open;
        const SyncReply answer = call(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body.toStdString(), c.body) << c.name;
    }
}

// Bodies that are not what a route reads (not JSON, nested past any document's depth, keys of the
// wrong type, inside a valid package or outside one) are the caller's fault: every route
// answers 4xx, never 500.
TEST_F(GateTest, MalformedInputIsAnswered4xxOnEveryRoute)
{
    pairClient();
    exec(QStringLiteral("INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
                        "paired_at, is_active) VALUES ('c1', 'Ann', ?, 'hash-a', 1, 1)"),
         {serverKeys().client.publicKey});
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    const QByteArray deepObject = "{\"package\":" + QByteArray(5000, '[') + QByteArray(5000, ']') + "}";
    const Payload mistyped{{"deviceId", 5},
                           {"deviceName", false},
                           {"syncPublicKey", 1},
                           {"pairingShare", 2},
                           {"confirmation", 3},
                           {"changes", "x"},
                           {"afterVector", 7},
                           {"limit", "many"},
                           {"timestamp", "now"},
                           {"fileId", 9},
                           {"offset", "x"},
                           {"want", "yes"},
                           {"devices", "x"},
                           {"retired", 4},
                           {"shares", 1},
                           {"contacts", 2},
                           {"port", "x"},
                           {"versionVectorJson", 3},
                           {"lastSyncTimestamp", "x"},
                           {"changelogCount", "x"},
                           {"data", 5},
                           {"totalSize", "x"},
                           {"checksum", 1},
                           {"removedDeviceId", 5},
                           {"package", "x"},
                           {"previousKeySignature", 5},
                           {"env", 5}};
    const QStringList routes{
        "/sync/hello",     "/sync/goodbye", "/sync/negotiate",        "/sync/push",       "/sync/pull",
        "/sync/devices",   "/sync/ack",     "/sync/reconcile-shares", "/sync/file-chunk", "/sync/rekey",
        "/pair/initiate",  "/pair/confirm", "/pair/unpair",           "/sharing/send",    "/sharing/update",
        "/sharing/revoke", "/sharing/ping", "/sharing/file-chunk"};
    for (const QString& route : routes) {
        const bool sharing = route.startsWith("/sharing/");
        const QString sender = sharing ? QStringLiteral("c1") : kClientId;
        const QByteArray sealedMistyped =
            seal(route, mistyped, sender, kServerId,
                 sharing ? serverKeys().serverSharing.publicKey : serverKeys().serverSync.publicKey)
                .toJsonText();
        const QByteArray controlMistyped = "{\"package\":" + sealedMistyped + "}";
        for (const QByteArray& body :
             {QByteArray("[1]"), QByteArray("{"), deep, deepObject,
              QByteArray::fromStdString(mistyped.dump()), sealedMistyped, controlMistyped}) {
            const SyncReply answer = call(request(route, body, sender));
            // A valid package whose payload a route does not need all of may be taken.
            const bool signedBody = body == sealedMistyped || body == controlMistyped;
            if (!signedBody) {
                EXPECT_GE(answer.status, 400) << route.toStdString() << " " << body.left(60).toStdString();
            }
            EXPECT_LT(answer.status, 500) << route.toStdString() << " " << body.left(60).toStdString() << " "
                                          << answer.body.toStdString();
        }
    }
}

TEST_F(GateTest, PairingTimeEqualToTheEnablingPasses)
{
    pairClient(true, 5000);
    server->setSyncEnabledAt(5000);
    EXPECT_EQ(call(sealedRequest("/sync/ack", Payload{{"timestamp", 7}})).status, 200);
    server->setSyncEnabledAt(5001);
    EXPECT_EQ(call(sealedRequest("/sync/ack", Payload{{"timestamp", 7}})).status, 403);
}

TEST_F(GateTest, OpenRoutesAnswerWhileLockedAndHealthTakesAnyMethod)
{
    vaultOpen = false;
    SyncServerRequest health = request("/sync/health", {}, std::nullopt, "DELETE");
    health.query.addQueryItem("expect", kServerId);
    const SyncReply answer = call(health);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.toStdString(), R"({"status":"locked","match":true,"version":7,"env":"prod"})");
    vaultOpen = true;
    EXPECT_EQ(call(request("/sync/health", {}, std::nullopt, "GET")).body.toStdString(),
              R"({"status":"ready","match":false,"version":7,"env":"prod"})");
    EXPECT_EQ(call(request("/sync/hello", "{}")).status, 403); // unpaired
}

TEST_F(GateTest, PackageRefusalsOfTheGuard)
{
    pairClient();
    QStringList mismatches;
    server->hooks().onInboundKeyMismatch = [&](QString id) { mismatches.append(id); };

    // Signed by a key that is not the one paired.
    SyncServerRequest forged =
        request("/sync/ack", seal("/sync/ack", Payload{{"timestamp", 1}}, kClientId, kServerId, std::nullopt,
                                  serverKeys().other.privateKey)
                                 .toJsonText());
    EXPECT_EQ(call(forged).body.toStdString(), R"({"error":"invalid_signature","reason":"bad_signature"})");
    // Sealed for a route other than the one it is posted to.
    SyncServerRequest moved =
        request("/sync/ack", seal("/sync/pull", Payload{{"timestamp", 1}}).toJsonText());
    EXPECT_EQ(call(moved).status, 401);
    // Sealed to a key this device does not hold.
    SyncServerRequest wrongKey = request("/sync/ack", seal("/sync/ack", Payload{{"timestamp", 1}}, kClientId,
                                                           kServerId, serverKeys().other.publicKey)
                                                          .toJsonText());
    const SyncReply answer = call(wrongKey);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.toStdString(),
              R"({"error":"Failed to decrypt package - keys may be out of sync, re-pair required"})");
    EXPECT_EQ(mismatches, QStringList{kClientId});
    // Addressed to another device.
    SyncServerRequest elsewhere =
        request("/sync/ack", seal("/sync/ack", Payload{{"timestamp", 1}}, kClientId, "not-me").toJsonText());
    EXPECT_EQ(call(elsewhere).body.toStdString(),
              R"({"error":"invalid_signature","reason":"recipient_mismatch"})");
}

// Age of the package when it arrives, and whether it is taken.
struct FreshnessCase {
    const char* name;
    qint64 age;
    int status;
};

class FreshnessTest : public SyncServerTest, public ::testing::WithParamInterface<FreshnessCase> {};

TEST_P(FreshnessTest, PackagesAreTakenUpToTheirBoundary)
{
    pairClient();
    const SyncPackage p = seal("/sync/ack", Payload{{"timestamp", 3}});
    fixedNow = p.timestamp + GetParam().age;
    const SyncReply answer = call(request("/sync/ack", p.toJsonText()));
    EXPECT_EQ(answer.status, GetParam().status);
    if (GetParam().status == 400) {
        EXPECT_EQ(answer.body.toStdString(), R"({"error":"package_expired"})");
    }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, FreshnessTest,
                         ::testing::Values(FreshnessCase{"exactly_five_minutes_old", 300'000, 200},
                                           FreshnessCase{"one_ms_too_old", 300'001, 400},
                                           FreshnessCase{"exactly_one_minute_ahead", -60'000, 200},
                                           FreshnessCase{"one_ms_too_far_ahead", -60'001, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GateTest, AReplayedPackageIsRefusedButARefusedOneIsNotRemembered)
{
    pairClient();
    const SyncPackage p = seal("/sync/ack", Payload{{"timestamp", 3}});
    fixedNow = p.timestamp + 300'001;
    EXPECT_EQ(call(request("/sync/ack", p.toJsonText())).status, 400); // expired: not cached
    fixedNow.reset();
    EXPECT_EQ(call(request("/sync/ack", p.toJsonText())).status, 200);
    const SyncReply again = call(request("/sync/ack", p.toJsonText()));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body.toStdString(), R"({"error":"replayed"})");
}

TEST_F(GateTest, AckRepliesSealedForTheCallerWithItsRequestId)
{
    pairClient();
    const SyncPackage p = seal("/sync/ack", Payload{{"timestamp", 1234}});
    const SyncReply answer = call(request("/sync/ack", p.toJsonText()));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(SyncPackage::fromJsonText(answer.body).requestId, p.requestId);
    EXPECT_EQ(opened(answer, "/sync/ack"), (Payload{{"success", true}}));
    EXPECT_EQ(integer("SELECT last_sync_at FROM sync_metadata WHERE device_id = 'client-device'"), 1234);
}

// A package, or a route's form around one, wider than any sender writes is refused as malformed,
// though the package in it verifies: the reader stops at the source's member limit.
TEST_F(GateTest, AWideBodyIsRefusedThoughItsPackageVerifies)
{
    pairClient();
    const auto widened = [](Payload object, int extra) {
        for (int i = 0; i < extra; ++i) {
            object["w" + std::to_string(i)] = 0;
        }
        return object;
    };
    struct Case {
        const char* route;
        bool form; // the package inside a form, not the body itself
        int extra;
        int status;
    };
    const int wide = int(SyncPackage::kMaxFormItems);
    for (const Case& c : {Case{"/sync/ack", false, 0, 200}, Case{"/sync/ack", false, wide, 400},
                          Case{"/sync/hello", true, 0, 200}, Case{"/sync/hello", true, wide, 400}}) {
        const Payload payload =
            c.form ? Payload{{"deviceName", "x"}, {"port", 1234}} : Payload{{"timestamp", 1234}};
        const auto envelope = Payload::parse(seal(c.route, payload).toJsonText().toStdString());
        const Payload body =
            c.form ? widened(Payload{{"package", envelope}}, c.extra) : widened(envelope, c.extra);
        EXPECT_EQ(call(request(c.route, QByteArray::fromStdString(body.dump()))).status, c.status)
            << c.route << " with " << c.extra << " members more";
    }
}

TEST_F(GateTest, PreviousKeyIsServedUntilTheSenderHoldsTheSyncKey)
{
    pairClient();
    InMemorySecureStore store;
    SettingsStore settings(*database);
    SyncKeyRotation rotation(settings, store, [] { return RsaKeyPair{}; });
    server->setKeyRotation(&rotation);
    const auto oldKeyAck = [&] {
        return request("/sync/ack", seal("/sync/ack", Payload{{"timestamp", 1}}, kClientId, kServerId,
                                         serverKeys().serverSharing.publicKey)
                                        .toJsonText());
    };
    const SyncReply served = call(oldKeyAck());
    ASSERT_EQ(served.status, 200);
    // Signed with the previous key, which the caller still knows.
    EXPECT_EQ(opened(served, "/sync/ack", serverKeys().serverSharing.publicKey),
              (Payload{{"success", true}}));
    EXPECT_FALSE(awaitTask(rotation.holdsSyncKey(kClientId)));

    EXPECT_EQ(call(sealedRequest("/sync/ack", Payload{{"timestamp", 2}})).status, 200);
    EXPECT_TRUE(awaitTask(rotation.holdsSyncKey(kClientId)));
    const SyncReply stale = call(oldKeyAck());
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body.toStdString(), R"({"error":"stale_key"})");
    EXPECT_FALSE(awaitTask(rotation.holdsSyncKey(kClientId)));
}

TEST_F(GateTest, BodiesOverTheirLimitAreRefusedBeforeReading)
{
    pairClient();
    const SyncReply open = call(request("/pair/initiate", QByteArray(SyncAuthGate::kOpenBodyLimit + 1, ' ')));
    EXPECT_EQ(open.status, 413);
    EXPECT_EQ(open.body.toStdString(), R"({"error":"Request body too large"})");
    EXPECT_EQ(call(request("/sync/push", QByteArray(SyncAuthGate::kAuthenticatedBodyLimit + 1, ' '))).status,
              413);
    // At the limit the request is read (and this one is not JSON).
    EXPECT_EQ(call(request("/pair/initiate", QByteArray(SyncAuthGate::kOpenBodyLimit, ' '))).status, 400);
}

TEST_F(GateTest, BridgesAnswerOnlyASignedRequestOfAnOwnDeviceOrAContactWhileUnlocked)
{
    pairClient();
    exec(QStringLiteral("INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
                        "paired_at, is_active) "
                        "VALUES ('c1', 'Ann', ?, 'hash-a', 1, 1), ('c2', 'Bo', '', 'hash-b', 1, 1), "
                        "('c3', 'Cy', 'key', 'hash-c', 1, 0)"),
         {serverKeys().other.publicKey});
    const char* list = R"({"bridgeUserHashes":["hash-a"]})";
    const char* unsignedBody = R"({"error":"invalid_signature","reason":"unsigned"})";
    const QString route = QStringLiteral("/sharing/bridges");
    const auto signedBy = [&](const QString& from, const QString& recipientKey,
                              const QString& senderKey) -> QByteArray {
        return "{\"package\":" +
               seal(route, Payload::object(), from, kServerId, recipientKey, senderKey).toJsonText() + "}";
    };
    const ServerKeys& k = serverKeys();
    struct Case {
        const char* name;
        bool open;
        std::optional<QString> sender;
        QByteArray body;
        int status;
        const char* answer;
    };
    const QList<Case> cases{
        {"no_credentials", true, std::nullopt, {}, 400, R"({"error":"Missing X-Device-Id header"})"},
        {"stranger", true, QStringLiteral("stranger"), {}, 403, R"({"error":"Device not authorized"})"},
        {"inactive_contact", true, QStringLiteral("c3"), {}, 403, R"({"error":"Device not authorized"})"},
        {"own_device_unsigned", true, kClientId, {}, 401, unsignedBody},
        {"contact_unsigned", true, QStringLiteral("c1"), {}, 401, unsignedBody},
        {"own_device_forged", true, kClientId,
         signedBy(kClientId, k.serverSync.publicKey, k.other.privateKey), 401,
         R"({"error":"invalid_signature","reason":"bad_signature"})"},
        {"own_device_signed", true, kClientId,
         signedBy(kClientId, k.serverSync.publicKey, k.client.privateKey), 200, list},
        {"contact_signed", true, QStringLiteral("c1"),
         signedBy(QStringLiteral("c1"), k.serverSharing.publicKey, k.other.privateKey), 200, list},
        {"locked", false, kClientId, signedBy(kClientId, k.serverSync.publicKey, k.client.privateKey), 503,
         R"({"error":"App is locked or not signed in"})"},
    };
    for (const Case& c : cases) {
        vaultOpen = c.open;
        const SyncReply answer = call(request(route, c.body, c.sender, "GET"));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body.toStdString(), c.answer) << c.name;
    }
}

} // namespace
