/*
 * Tests SharingEngine alone against a StubPeer that takes the place of the transport. The stub's
 * answer is set per test, and it keeps the last opened request body, path and headers for
 * inspection. One parameterized suite maps peer answers to a ShareSendOutcome; the other tests
 * check what goes into requests and when none is sent at all. The fixture also records what the
 * outcome observer hears, which must agree with the returned outcome or stay silent when nothing
 * was sent.
 */
#include "foundation/worker/item_cipher.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_fixture.h"
#include "services/sharing/stub_peer.h"

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

const QString kSelf = QStringLiteral("device-a");
const QString kPeer = QStringLiteral("bob-phone");

class SharingEngineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Key pair a belongs to the engine under test and pair b to the peer; the contact and the
        // stub below are set up to match.
        engine.setSharingPrivateKey(testKeys().a.privateKey);
        engine.setOutcomeObserver([this](const QString& id, ShareSendOutcome o) {
            observed.append({id, o});
        });
        key = SecretKey::fromBytes(CryptoService::generateKey());
        item.id = QStringLiteral("i1");
        item.itemType = QStringLiteral("login");
        item.itemName = QStringLiteral("Bank");
        item.lastModified = 1000;
        item.contentModifiedAt = 1000;
        // The blob is really encrypted, under the same key, time, id and type that the item
        // carries, because the engine has to open it before it can share the content.
        item.encryptedBlob = awaitFuture(
            ItemCipher(crypto.crypto)
                .encryptPayload(QByteArrayLiteral("{\"u\":\"x\"}"), *key, 1000, item.id, item.itemType));
        contact.contactId = kPeer;
        contact.contactName = QStringLiteral("Bob's phone");
        contact.publicKey = testKeys().b.publicKey;
        share.shareId = QStringLiteral("s1");
        share.itemId = item.id;
        share.recipientContactId = kPeer;
        share.accessLevel = QStringLiteral("edit");
        share.sharedAt = 5;
    }

    // Sends the fixture's share once. Leaving out the manifest is different from passing an empty
    // one: only the latter puts a files field into the body.
    ShareSendOutcome send(FileManifest files = std::nullopt)
    {
        return run(engine.shareItem(contact, {"127.0.0.1", 1}, share, item, key, std::move(files), "a@x.org",
                                    QStringLiteral("hash-a"), false));
    }

    DeviceCrypto crypto;
    StaticDeviceIdentity device{kSelf, QStringLiteral("Laptop")};
    StubPeer peer{kPeer, testKeys().b, testKeys().a.publicKey};
    // Built from the members above it, so it must stay declared after them: members are
    // constructed in declaration order and destroyed in reverse.
    SharingEngine engine{crypto.crypto, crypto.packages, device, peer};
    QList<QPair<QString, ShareSendOutcome>> observed;
    SecretKeyPtr key;
    VaultItem item;
    SharingContact contact;
    SharedItem share;
};

struct OutcomeCase {
    const char* name;
    StubPeer::Answer answer;
    int status;
    QByteArray body;
    ShareSendOutcome expected;
};

// A peer's answer nested far deeper than any real one; reading it must not exhaust the stack.
QByteArray deeplyNested(const QByteArray& before, const QByteArray& after)
{
    // The brackets balance, so the text is well-formed JSON and only its depth is unusual. The two
    // arguments let the nest stand alone or sit inside an error object.
    return before + QByteArray(100000, '[') + QByteArray(100000, ']') + after;
}

// Combines the fixture with the parameter interface, so each table row gets a fresh engine, peer
// and list of observed outcomes.
class ShareOutcome : public SharingEngineTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ShareOutcome, ClassifiesThePeersAnswer)
{
    peer.answer = GetParam().answer;
    peer.status = GetParam().status;
    peer.statusBody = GetParam().body;
    EXPECT_EQ(send(), GetParam().expected);
    // The observer must hear of the send exactly once, and with the same outcome the caller got.
    ASSERT_EQ(observed.size(), 1);
    EXPECT_EQ(observed[0].second, GetParam().expected);
}

// A 200 alone is not delivery: the reply must be signed by the contact and belong to this request,
// so plain {"ok":true} is rejected. A 401 means a key mismatch only when the error is
// invalid_signature; a 400 does when its text speaks of decryption, in any letter case. A 409
// depends on its error too: wrong_device counts as unreachable, since someone else answered at
// that address, while auto_sync_disabled comes from the right peer and is a rejection.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareOutcome,
    ::testing::Values(
        OutcomeCase{"GoodAck", StubPeer::Answer::signedAck, 200, {}, ShareSendOutcome::delivered},
        OutcomeCase{"ForeignAck", StubPeer::Answer::foreignAck, 200, {}, ShareSendOutcome::rejected},
        OutcomeCase{
            "OtherRequestAck", StubPeer::Answer::otherRequestAck, 200, {}, ShareSendOutcome::rejected},
        OutcomeCase{"PlainOk", StubPeer::Answer::status, 200, "{\"ok\":true}", ShareSendOutcome::rejected},
        OutcomeCase{"NotJson", StubPeer::Answer::status, 200, "ok", ShareSendOutcome::rejected},
        OutcomeCase{"InvalidSignature", StubPeer::Answer::status, 401, "{\"error\":\"invalid_signature\"}",
                    ShareSendOutcome::keyMismatch},
        OutcomeCase{"OtherUnauthorized", StubPeer::Answer::status, 401, "{\"error\":\"stale\"}",
                    ShareSendOutcome::rejected},
        OutcomeCase{"DecryptFailure", StubPeer::Answer::status, 400,
                    "{\"error\":\"Failed to decrypt package - keys may be out of sync, re-pair required\"}",
                    ShareSendOutcome::keyMismatch},
        OutcomeCase{"DecryptAnyCase", StubPeer::Answer::status, 400, "{\"error\":\"DECRYPTION\"}",
                    ShareSendOutcome::keyMismatch},
        OutcomeCase{"OtherBadRequest", StubPeer::Answer::status, 400, "{\"error\":\"bad json\"}",
                    ShareSendOutcome::rejected},
        OutcomeCase{"WrongDevice", StubPeer::Answer::status, 409, "{\"error\":\"wrong_device\"}",
                    ShareSendOutcome::unreachable},
        OutcomeCase{"AutoSyncOff", StubPeer::Answer::status, 409, "{\"error\":\"auto_sync_disabled\"}",
                    ShareSendOutcome::rejected},
        OutcomeCase{"NoContent", StubPeer::Answer::status, 204, {}, ShareSendOutcome::rejected},
        OutcomeCase{"Forbidden", StubPeer::Answer::status, 403, "{\"error\":\"unknown\"}",
                    ShareSendOutcome::rejected},
        OutcomeCase{"ServerError", StubPeer::Answer::status, 500, "oops", ShareSendOutcome::rejected},
        OutcomeCase{"TimeOut", StubPeer::Answer::noResponse, 0, {}, ShareSendOutcome::unreachable},
        OutcomeCase{"DeeplyNestedAck", StubPeer::Answer::status, 200, deeplyNested({}, {}),
                    ShareSendOutcome::rejected},
        OutcomeCase{"DeeplyNestedError", StubPeer::Answer::status, 401, deeplyNested("{\"error\":", "}"),
                    ShareSendOutcome::rejected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharingEngineTest, ShareBodyCarriesPlainContentInsideThePackageOnly)
{
    EXPECT_EQ(send(), ShareSendOutcome::delivered);
    ASSERT_TRUE(peer.lastObject);
    // Refers into the stub's last request, so everything read through it has to come before the
    // next send.
    const auto& body = *peer.lastObject;
    EXPECT_EQ(peer.lastPath, kRouteSend);
    // The content travels as base64 of the decrypted payload, not as the stored blob, because the
    // recipient does not have this vault's key.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(body.at("itemData").get<std::string>())),
              "{\"u\":\"x\"}");
    EXPECT_TRUE(body.at("expiresAt").is_null());
    EXPECT_FALSE(body.contains("files"));
    EXPECT_EQ(body.at("ownerUserIdHash"), "hash-a");
    EXPECT_EQ(peer.header("X-Device-Id"), kSelf.toUtf8());
    EXPECT_EQ(peer.header("X-Target-Device-Id"), kPeer.toUtf8());
    EXPECT_TRUE(peer.header("X-Manual-Sync").isEmpty());

    // An empty manifest is still sent, as an empty array, whereas the first send without one had
    // no files field.
    EXPECT_EQ(send(QList<nlohmann::ordered_json>{}), ShareSendOutcome::delivered);
    EXPECT_TRUE(peer.lastObject->at("files").is_array());
}

// A contact without a public key cannot be encrypted for. A share then reports noLocalRoute, while
// a revocation returns true although nothing went out, so callers must not read that true as proof
// of delivery. The observer hears of neither.
TEST_F(SharingEngineTest, ShadowContactGetsNoRequest)
{
    contact.publicKey.clear();
    EXPECT_EQ(send(), ShareSendOutcome::noLocalRoute);
    EXPECT_TRUE(run(engine.revokeSharedItem(contact, {"h", 1}, {.shareId = "s1"})));
    EXPECT_EQ(peer.requests, 0);
    EXPECT_TRUE(observed.isEmpty());
}

// Three failures on the own side: no vault key, a key that does not open the item, and no private
// key. Each must end before a request is made, and the observer must stay silent because these say
// nothing about the peer.
TEST_F(SharingEngineTest, LocalFailuresSendNothing)
{
    key.reset();
    EXPECT_EQ(send(), ShareSendOutcome::localError);
    key = SecretKey::fromBytes(CryptoService::generateKey()); // the item does not open under it
    EXPECT_EQ(send(), ShareSendOutcome::localError);
    engine.setSharingPrivateKey(std::nullopt);
    EXPECT_EQ(run(engine.sendSyncPing(contact, {"h", 1}, false)), ShareSendOutcome::localError);
    EXPECT_EQ(peer.requests, 0);
    EXPECT_TRUE(observed.isEmpty());
}

TEST_F(SharingEngineTest, RevokeAndPingBodies)
{
    EXPECT_TRUE(run(engine.revokeSharedItem(contact, {"h", 1}, {.shareId = "s1", .action = "declined"})));
    const auto revoke = *peer.lastObject;
    // Compares the whole text, so key order counts as well. Unset item id and owner hash are
    // written as null, while removedAt and repairedSince are left out unless given, as the next
    // call shows.
    EXPECT_EQ(QString::fromStdString(revoke.dump()),
              "{\"shareId\":\"s1\",\"itemId\":null,\"ownerUserIdHash\":null,\"action\":\"declined\","
              "\"senderDeviceId\":\"device-a\"}");
    EXPECT_EQ(peer.header("X-Manual-Sync"), "1");

    EXPECT_TRUE(run(engine.revokeSharedItem(
        contact, {"h", 1},
        {.shareId = "s1", .action = "connection_removed", .removedAt = 7, .repairedSince = true})));
    EXPECT_EQ(peer.lastObject->at("removedAt"), 7);
    EXPECT_EQ(peer.lastObject->at("repairedSince"), true);

    EXPECT_EQ(run(engine.sendSyncPing(contact, {"h", 1}, true)), ShareSendOutcome::delivered);
    // Without a title provider the field is present but null; the provider set next is asked when
    // the ping is built.
    EXPECT_EQ(QString::fromStdString(peer.lastObject->dump()), "{\"vaultTitle\":null}");
    engine.setVaultTitleProvider([] { return std::optional<QString>(QStringLiteral("Family")); });
    run(engine.sendSyncPing(contact, {"h", 1}, true));
    EXPECT_EQ(peer.lastObject->at("vaultTitle"), "Family");

    peer.answer = StubPeer::Answer::status;
    peer.status = 403;
    // With a key present the revocation really is sent, so the peer's 403 makes it return false.
    EXPECT_FALSE(run(engine.revokeSharedItem(contact, {"h", 1}, {.shareId = "s1"})));
}

} // namespace
