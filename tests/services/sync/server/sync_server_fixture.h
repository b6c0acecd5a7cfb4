/*
 * Builds a SyncServer over a test database, with real keys and real package crypto, for the tests
 * of its routes. A test pairs a client, seals a payload as that client, passes the request to the
 * server in process through call, and opens the sealed reply with the client's key.
 * loopbackExchange is for tests that need raw bytes on a socket instead. Time, the account and the
 * state of the vault are fixture members read through lambdas, so a test can change them while the
 * server lives.
 */
#pragma once

#include "foundation/crypto/rsa_key_service.h"
#include "foundation/worker/crypto_service.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_pairing_service.h"
#include "store/logic/device_identity.h"
#include "store/repositories/settings_store.h"
#include "store/sync/sync_db_fixture.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QTcpSocket>

#include <memory>

namespace quorvan::sync::test {

using quorvan::test::awaitTask;

// Key pairs are slow to make: one set serves every test of the process.
struct ServerKeys {
    RsaKeyPair serverSync = RsaKeyService().generateKeyPair();
    RsaKeyPair serverSharing = RsaKeyService().generateKeyPair();
    RsaKeyPair client = RsaKeyService().generateKeyPair();
    RsaKeyPair other = RsaKeyService().generateKeyPair();
};
inline const ServerKeys& serverKeys()
{
    // Made on the first call and kept until the process ends, so a restarted server gets the same
    // keys and older packages still open.
    static const ServerKeys keys;
    return keys;
}

inline const QString kServerId = QStringLiteral("server-device");
inline const QString kClientId = QStringLiteral("client-device");
inline const QString kEmail = QStringLiteral("owner@example.com");

// Writes `bytes` on a fresh connection and reads until a whole answer (its head and the body
// its head announces) has come, or the connection ends.
inline QByteArray loopbackExchange(int port, const QByteArray& bytes, int timeoutMs = 20'000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(bytes);
    QByteArray got;
    quorvan::test::waitUntil(
        [&] {
            // Each poll adds only what has arrived since the last one, so an answer split over
            // several reads is put together here.
            got += socket.readAll();
            const qsizetype end = got.indexOf("\r\n\r\n");
            // Until the blank line that ends the head has come, only a closed connection ends the
            // wait.
            if (end < 0) {
                return socket.state() == QAbstractSocket::UnconnectedState;
            }
            // Header names may come in any case, so the search runs on a lower-cased copy and got
            // keeps the original bytes.
            const QByteArray head = got.left(end).toLower();
            const qsizetype at = head.indexOf("content-length: ");
            // Skips the 16 characters of "content-length: " and reads up to the line's end. With
            // the head ending at 40 and a length of 5, the answer is whole at 40 + 4 + 5 = 49
            // bytes. Without the header the length is 0 and the head alone is enough.
            const qint64 length = at < 0 ? 0 : head.mid(at + 16).split('\r').value(0).toLongLong();
            return got.size() >= end + 4 + length || socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    // The result of the wait is not checked: after a timeout this is whatever came so far, perhaps
    // nothing.
    return got;
}

// Blobs the server could serve, and the pushed chunks it was handed.
class RecordingFiles : public SyncServerFiles {
  public:
    QCoro::Task<bool> canServe(QString fileId) override { co_return servable.contains(fileId); }
    QCoro::Task<QByteArray> readChunk(QString fileId, qint64 offset) override
    {
        // A file's content is its own id, so "f1" read from offset 1 gives "1", and from offset 2
        // on it gives nothing.
        co_return QByteArray(fileId.toUtf8()).mid(int(offset));
    }
    QCoro::Task<ChunkAccepted> acceptChunk(QString, QByteArray bytes, QString fileId, qint64 offset, QString,
                                           qint64 totalSize) override
    {
        // One entry for each chunk, so a file pushed in three chunks is listed three times.
        accepted.append(fileId);
        // The chunk that ends exactly at totalSize completes the file: offset 4 with 6 bytes of 10
        // gives next 10 and true.
        const qint64 next = offset + bytes.size();
        co_return ChunkAccepted{next, next == totalSize};
    }
    QSet<QString> servable;
    QStringList accepted;
};

// The order of building matters: the services come first because makeServer passes them to the
// server by reference, and they stay in place when only the server and its settings are made anew.
class SyncServerTest : public SyncDbTest {
  protected:
    void SetUp() override
    {
        SyncDbTest::SetUp();
        packages = std::make_unique<SyncCryptoService>(vault->registry().cryptoService(),
                                                       vault->registry().rsaKeyService());
        pairing = std::make_unique<SyncPairingService>(vault->registry().rsaKeyService(),
                                                       [this] { return clock(); });
        devices = std::make_unique<AllowedDevicesRegistry>(*database);
        contacts = std::make_unique<ContactBookOverDatabase>(*database);
        makeServer();
    }
    // The server and the settings it keeps, as the application builds them at each start.
    void makeServer()
    {
        // Both lambdas read the members when asked, so setting vaultOpen or accountEmail also
        // affects a server already built.
        SyncServerAccount account{[this] { return vaultOpen; },
                                  [this]() -> QCoro::Task<std::optional<QString>> {
                                      co_return std::optional<QString>(accountEmail);
                                  }};
        settings = std::make_unique<SettingsStore>(*database);
        server = std::make_unique<SyncServer>(account, *packages, *database, *settings, identity, *pairing,
                                              *devices, *contacts, files);
        const ServerKeys& k = serverKeys();
        server->setKeys(k.serverSync.privateKey, k.serverSync.publicKey, k.serverSharing.privateKey);
        server->setClock([this] { return clock(); });
        server->setListenAddress(QHostAddress::LocalHost);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        server->setPortRange(0, 0);
    }
    // Ends the server and its settings as a quitting application does, and starts them again.
    void restartServer()
    {
        // The server goes first because it holds the settings. The flush must finish before the
        // store is dropped, or the new store could miss values still waiting to be written.
        server.reset();
        awaitTask(settings->flush());
        settings.reset();
        makeServer();
    }
    void TearDown() override
    {
        server.reset();
        settings.reset();
        SyncDbTest::TearDown();
    }

    // Real time until a test sets fixedNow. The pairing service and the server share this clock,
    // so both see the same moment.
    qint64 clock() const { return fixedNow ? *fixedNow : QDateTime::currentMSecsSinceEpoch(); }

    void pairClient(bool autoSync = true, qint64 pairedAt = 1000, bool active = true,
                    const QString& id = kClientId, std::optional<QString> email = kEmail)
    {
        db::AllowedDevice d;
        d.deviceId = id;
        d.deviceName = id + QStringLiteral(" name");
        d.publicKey = serverKeys().client.publicKey;
        d.pairedAt = pairedAt;
        d.autoSync = autoSync;
        d.isActive = active;
        if (email) {
            d.userEmail = *email;
        }
        // An inactive device is added like the others and then switched off in its row, so the row
        // ends up inactive whatever addDevice stores.
        awaitTask(devices->addDevice(d));
        if (!active) {
            exec(QStringLiteral("UPDATE allowed_devices SET is_active = 0 WHERE device_id = ?"), {id});
        }
    }

    // Seals as the paired client to the server's sync key unless told otherwise. Either key can be
    // replaced alone, for a package sealed to another key or signed with one that does not match
    // its sender id.
    SyncPackage seal(const QString& route, const Payload& payload, const QString& from = kClientId,
                     const QString& to = kServerId, std::optional<QString> recipientKey = std::nullopt,
                     std::optional<QString> senderKey = std::nullopt)
    {
        return awaitTask(packages->encryptForDevice(payload, PackagePurpose::request(route), to,
                                                    recipientKey.value_or(serverKeys().serverSync.publicKey),
                                                    from,
                                                    senderKey.value_or(serverKeys().client.privateKey)));
    }

    static SyncServerRequest request(const QString& route, const QByteArray& body,
                                     std::optional<QString> sender = kClientId,
                                     const QByteArray& method = "POST")
    {
        SyncServerRequest r;
        r.method = method;
        r.path = route;
        r.body = body;
        r.remoteAddress = QStringLiteral("127.0.0.1");
        // Passing std::nullopt leaves the header out, for requests that do not say who sends them.
        if (sender) {
            r.headers.emplaceBack("X-Device-Id", sender->toUtf8());
        }
        return r;
    }
    SyncServerRequest sealedRequest(const QString& route, const Payload& payload, bool manual = false)
    {
        SyncServerRequest r = request(route, seal(route, payload).toJsonText());
        if (manual) {
            r.headers.emplaceBack("X-Manual-Sync", "1");
        }
        return r;
    }
    // Calls serve directly and waits for its reply, so no port is opened and remoteAddress is
    // whatever request put there.
    SyncReply call(SyncServerRequest r) { return awaitTask(server->serve(std::move(r))); }

    // For replies in plain JSON, such as errors; sealed ones go through opened.
    static Payload body(const SyncReply& answer) { return Payload::parse(answer.body.toStdString()); }
    // Opens a sealed reply as the client would.
    Payload opened(const SyncReply& answer, const QString& route,
                   std::optional<QString> signerKey = std::nullopt)
    {
        const SyncPackage p = SyncPackage::fromJsonText(answer.body);
        // The roles of seal are swapped: the server is the sender and the client's private key
        // opens the package. The purpose is the response to the route, so it differs from the one
        // a request was sealed for.
        return awaitTask(packages->openPackage(
            kClientId, std::nullopt, kServerId, p, PackagePurpose::response(route),
            signerKey.value_or(serverKeys().serverSync.publicKey), serverKeys().client.privateKey));
    }

    bool vaultOpen = true;
    QString accountEmail = kEmail;
    std::optional<qint64> fixedNow;
    StaticDeviceIdentity identity{kServerId, QStringLiteral("Server")};
    RecordingFiles files;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SyncCryptoService> packages;
    std::unique_ptr<SyncPairingService> pairing;
    std::unique_ptr<AllowedDevicesRegistry> devices;
    std::unique_ptr<ContactBookOverDatabase> contacts;
    // Declared last, so it is destroyed before the members it was built on even if TearDown has
    // not reset it.
    std::unique_ptr<SyncServer> server;
};

} // namespace quorvan::sync::test
