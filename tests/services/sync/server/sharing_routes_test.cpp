/*
 * Drives the sharing routes with packages sealed by a contact and checks the replies, the signals
 * and the hooks that take the payloads. Most requests go straight into the server through call,
 * and successful replies are opened with the sharing key as signer, while refusals are plain JSON.
 * The last test starts the server on a loopback port and goes through HttpSyncTransport instead,
 * to tell a refusal from the lack of an answer.
 */
#include "sync_server_fixture.h"

#include "services/sync/http_sync_transport.h"

#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

class SharingRoutesTest : public SyncServerTest {
  protected:
    // Writes the contact straight into the table under kClientId with the client's public key, the
    // counterpart of the private key that seal signs with by default. The stored title gives the
    // ping test something to overwrite.
    void addContact(bool autoSync)
    {
        exec(QStringLiteral(
                 "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
                 "paired_at, auto_sync, vault_title) VALUES (?, 'Ann', ?, 'hash-a', 1, ?, 'Old title')"),
             {kClientId, serverKeys().client.publicKey, autoSync});
    }
    // Contacts seal to this device's sharing key.
    SyncServerRequest sharingRequest(const QString& route, const Payload& payload, bool manual = false)
    {
        SyncServerRequest r = request(
            route,
            seal(route, payload, kClientId, kServerId, serverKeys().serverSharing.publicKey).toJsonText());
        // Marks the request as started by the user, which lets it through for a contact whose
        // auto_sync is off.
        if (manual) {
            r.headers.emplaceBack("X-Manual-Sync", "1");
        }
        return r;
    }
};

TEST_F(SharingRoutesTest, PayloadsReachTheSharingAreaWithTheVerifiedSender)
{
    addContact(false);
    QSignalSpy received(server.get(), &SyncServer::sharingReceived);
    QSignalSpy revoked(server.get(), &SyncServer::sharingRevoked);
    const SyncReply declined = call(sharingRequest("/sharing/send", Payload{{"share", 1}}));
    EXPECT_EQ(declined.status, 409);
    EXPECT_EQ(declined.body.toStdString(), R"({"error":"auto_sync_disabled"})");
    // The same payload as the declined one; only the manual header differs.
    const SyncReply sent = call(sharingRequest("/sharing/send", Payload{{"share", 1}}, true));
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(opened(sent, "/sharing/send", serverKeys().serverSharing.publicKey),
              (Payload{{"success", true}}));
    // The payload names another device as sender, but the signal must carry the id of the contact
    // that sealed the package.
    const SyncReply revoke =
        call(sharingRequest("/sharing/revoke", Payload{{"senderDeviceId", "someone-else"}}, true));
    ASSERT_EQ(revoke.status, 200);
    // The signals may come after the replies, so wait for them. A single receipt also shows that
    // the declined send raised none.
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return received.size() == 1 && revoked.size() == 1; }));
    EXPECT_EQ(revoked.front().front().value<Json>().at("senderDeviceId"), kClientId.toStdString());
}

TEST_F(SharingRoutesTest, PayloadsAreAppliedBeforeTheAckAndRefusedWhileTheVaultCannotTakeThem)
{
    addContact(true);
    QSignalSpy received(server.get(), &SyncServer::sharingReceived);
    QSignalSpy updated(server.get(), &SyncServer::sharingUpdated);
    QList<std::pair<QString, Json>> applied;
    // The hook captures this by reference, so changing it later changes the hook's answer without
    // installing a new one.
    bool taking = false;
    server->hooks().receiveSharing = [&](QString route, QString sender, Json payload) -> QCoro::Task<bool> {
        EXPECT_EQ(sender, kClientId);
        applied.append({route, payload});
        co_return taking;
    };
    // The hook answers false here, which must become a 503 and not a success. The forged sender id
    // must already be replaced when the hook sees the payload.
    const SyncReply locked =
        call(sharingRequest("/sharing/send", Payload{{"shareId", "s1"}, {"senderDeviceId", "forged"}}));
    EXPECT_EQ(locked.status, 503);
    EXPECT_EQ(locked.body.toStdString(), R"({"error":"vault_locked"})");
    // applied counts the hook's calls, not its successes, so the refused payload is in it too.
    ASSERT_EQ(applied.size(), 1);
    EXPECT_EQ(applied.front().first, "/sharing/send");
    EXPECT_EQ(applied.front().second.at("senderDeviceId"), kClientId.toStdString());

    taking = true;
    const SyncReply update = call(sharingRequest("/sharing/update", Payload{{"shareId", "s1"}}));
    ASSERT_EQ(update.status, 200);
    // The hook ran to its end before the answer was made.
    ASSERT_EQ(applied.size(), 2);
    EXPECT_EQ(applied.back().first, "/sharing/update");
    EXPECT_EQ(opened(update, "/sharing/update", serverKeys().serverSharing.publicKey),
              (Payload{{"success", true}}));
    // Lets queued events run first, so that a late signal would be counted below.
    QCoreApplication::processEvents();
    // The hook took the signals' place: nothing else applies the payloads.
    EXPECT_EQ(received.size() + updated.size(), 0);
}

TEST_F(SharingRoutesTest, PingStoresTheTitleAndCallsTheHookWhateverAutoSync)
{
    // Auto-sync is off and no manual header is sent, the combination that /sharing/send answers
    // with 409.
    addContact(false);
    std::optional<std::pair<QString, bool>> pinged;
    server->hooks().onSharingPing = [&](QString id, bool manual) { pinged = {id, manual}; };
    // A null title is stored as SQL NULL in place of 'Old title'; it does not mean "leave
    // unchanged".
    ASSERT_EQ(call(sharingRequest("/sharing/ping", Payload{{"vaultTitle", nullptr}})).status, 200);
    EXPECT_EQ(integer("SELECT vault_title IS NULL FROM sharing_contacts"), 1);
    EXPECT_EQ(pinged, (std::pair<QString, bool>{kClientId, false}));
    // An empty body holds no package, so the request counts as unsigned even though it names a
    // device.
    const SyncReply empty = call(request("/sharing/ping", {}));
    EXPECT_EQ(empty.body.toStdString(), R"({"error":"invalid_signature","reason":"unsigned"})");
}

TEST_F(SharingRoutesTest, SharedFilesAreServedOnlyWhenTheSharingAreaAllows)
{
    addContact(true);
    // The file is servable and has its row from the start, so the first refusal can only come from
    // the missing mayServeSharedFile hook.
    files.servable.insert("f1");
    exec(QStringLiteral(
        "INSERT INTO vault_files (id, item_id, encrypted_name, encrypted_mime_type, size_bytes, "
        "cipher_size, checksum, dek_wrapped, created_at, last_modified) "
        "VALUES ('f1', 'it', x'00', x'00', 2, 2, 'sum', x'00', 1, 1)"));
    const Payload want{{"want", true}, {"fileId", "f1"}, {"offset", 0}};
    const QString signer = serverKeys().serverSharing.publicKey;
    EXPECT_EQ(opened(call(sharingRequest("/sharing/file-chunk", want)), "/sharing/file-chunk", signer),
              (Payload{{"fileId", "f1"}, {"canServe", false}}));
    server->hooks().mayServeSharedFile = [](db::SharingContact, QString id) -> QCoro::Task<bool> {
        co_return id == "f1";
    };
    // RecordingFiles serves a file's own id as its content: the bytes "f1" from offset 0 are
    // "ZjE=" in Base64.
    EXPECT_EQ(
        opened(call(sharingRequest("/sharing/file-chunk", want)), "/sharing/file-chunk", signer).at("data"),
        "ZjE=");
    // A negative offset is refused with a plain error, so the body is read without opening a
    // package.
    EXPECT_EQ(
        call(sharingRequest("/sharing/file-chunk", Payload{{"want", true}, {"fileId", "f1"}, {"offset", -1}}))
            .body.toStdString(),
        R"({"error":"Malformed file request"})");
}

TEST_F(SharingRoutesTest, TheHttpTransportGivesEveryReplyAndFailsOnlyWithoutOne)
{
    pairClient();
    // The fixture's port range is 0 to 0, so the port is known only from what start returns.
    const int port = server->start();
    HttpSyncTransport transport;
    SyncRequest ack;
    ack.route = "/sync/ack";
    ack.setHeader("X-Device-Id", kClientId.toUtf8());
    ack.body = seal("/sync/ack", Payload{{"timestamp", 77}}).toJsonText();
    const SyncReply answer = awaitTask(transport.post({"127.0.0.1", port}, ack));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(opened(answer, "/sync/ack"), (Payload{{"success", true}}));
    // Without X-Device-Id the server refuses, but a 400 is still an answer: the transport returns
    // it and does not throw.
    SyncRequest nowhere;
    nowhere.route = "/nowhere";
    const SyncReply refused = awaitTask(transport.post({"127.0.0.1", port}, nowhere));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.errorCode(), "Missing X-Device-Id header");
    // The same request to the same port now finds no listener, and only that makes the transport
    // throw.
    server->stop();
    EXPECT_THROW(awaitTask(transport.post({"127.0.0.1", port}, nowhere)), SyncTransportError);
}

} // namespace
