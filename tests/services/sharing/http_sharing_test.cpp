// Two people's devices in one process, each with its own vault, keys and sync server listening on
// 127.0.0.1: shares travel as sealed packages over real HTTP and the servers hand them to the
// sharing flows before they acknowledge them.

#include "services/sharing/sharing_core.h"
#include "services/sharing/sharing_fixture.h"
#include "services/sharing/sharing_server_link.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_pairing_service.h"
#include "store/repositories/settings_store.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

// A sharing core whose requests leave over HTTP and whose own server answers on loopback.
struct ServedCore {
    ServedCore(LoopbackNetwork& net, const QString& name, const QString& deviceId, const QString& email,
               const RsaKeyPair& keys)
        : core(std::make_unique<SharingCore>(net, quorvan::test::freshDir(name), deviceId, email, keys, -1,
                                             std::make_unique<HttpSharingTransport>(10'000)))
    {
        pairing = std::make_unique<sync::SyncPairingService>(core->vault->registry().rsaKeyService());
        devices = std::make_unique<sync::AllowedDevicesRegistry>(*core->database);
        book = std::make_unique<sync::ContactBookOverDatabase>(*core->database);
        // Signed in throughout; whether the vault can take a share is the sharing flows' to say.
        sync::SyncServerAccount account{
            [] { return true; }, [email]() -> QCoro::Task<std::optional<QString>> { co_return email; }};
        settings = std::make_unique<SettingsStore>(*core->database);
        server = std::make_unique<sync::SyncServer>(account, *core->packages, *core->database, *settings,
                                                    *core->identity, *pairing, *devices, *book, files);
        server->setKeys(keys.privateKey, keys.publicKey, keys.privateKey);
        server->setListenAddress(QHostAddress::LocalHost);
        server->setPortRange(0, 0);
        linkSharingRoutes(server->hooks(), *core->manager, *core->database);
        core->moveToPort(server->start());
    }
    ~ServedCore()
    {
        server->stop();
        server.reset();
        settings.reset();
        core.reset();
    }
    SharingCore* operator->() { return core.get(); }

    std::unique_ptr<SharingCore> core;
    std::unique_ptr<sync::SyncPairingService> pairing;
    std::unique_ptr<sync::AllowedDevicesRegistry> devices;
    std::unique_ptr<sync::ContactBookOverDatabase> book;
    sync::NoSyncServerFiles files;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<sync::SyncServer> server;
};

class HttpSharing : public ::testing::Test {
  protected:
    void SetUp() override
    {
        alice = std::make_unique<ServedCore>(net, "http-alice", "alice-laptop", "alice@example.org",
                                             testKeys().a);
        bob = std::make_unique<ServedCore>(net, "http-bob", "bob-phone", "bob@example.org", testKeys().b);
        (*alice)->pairWith(*bob->core);
        (*bob)->pairWith(*alice->core);
        itemId = (*alice)->createItem("Bank", "{\"user\":\"alice\"}");
    }
    void TearDown() override
    {
        bob.reset();
        alice.reset();
    }

    LoopbackNetwork net;
    std::unique_ptr<ServedCore> alice;
    std::unique_ptr<ServedCore> bob;
    QString itemId;
};

TEST_F(HttpSharing, ShareUpdateAndRevokeTravelOverHttp)
{
    ServedCore& a = *alice;
    ServedCore& b = *bob;
    const auto share = a->shareWith(*b.core, {itemId}, "read").front();
    ASSERT_EQ(run(a->sender->sendSharedItemDetailed(b->asContact(), share, true)),
              ShareSendOutcome::delivered);
    // Acknowledged only once stored: the item and its share are there when the send returns.
    ASSERT_TRUE(b->item(itemId));
    EXPECT_EQ(b->payloadOf(itemId), "{\"user\":\"alice\"}");
    const auto received = run(b->shares->getShare(share.shareId));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->ownerContactId, QStringLiteral("alice-laptop"));
    EXPECT_EQ(received->ownerUserIdHash, a->hash());

    quorvan::test::waitForNextMillisecond(); // the edit is newer than what was sent
    run(a->items->updateItem(itemId, a->key, "Bank", "{\"user\":\"alice2\"}"));
    run(a->shares->updateAccessLevel(share.shareId, "edit"));
    EXPECT_EQ(run(a->sender->pushSharedItemUpdateDetailed(*run(a->shares->getShare(share.shareId)))),
              ShareSendOutcome::delivered);
    EXPECT_EQ(b->payloadOf(itemId), "{\"user\":\"alice2\"}");
    EXPECT_EQ(run(b->shares->getShare(share.shareId))->accessLevel, "edit");

    run(a->shares->revokeShare(share.shareId));
    run(a->sync->flushPendingRevokesToContact("bob-phone"));
    EXPECT_FALSE(run(a->shares->getShare(share.shareId)));
    EXPECT_FALSE(run(b->shares->getShare(share.shareId)));
    EXPECT_TRUE(b->item(itemId)); // the copy stays with Bob
}

TEST_F(HttpSharing, ShareArrivingWhileLockedIsRefusedThenDelivered)
{
    ServedCore& a = *alice;
    ServedCore& b = *bob;
    a->shareWith(*b.core, {itemId}, "read");
    b->locked = true;
    EXPECT_EQ(run(a->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{0, 1}));
    EXPECT_TRUE(run(b->shares->getSharedWithMe()).isEmpty());
    b->locked = false;
    EXPECT_EQ(run(a->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{1, 1}));
    EXPECT_TRUE(b->item(itemId));
    EXPECT_EQ(run(a->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{0, 0}));
}

// Answers at a contact's address in its place: the health check as that contact would, and
// every other request never, holding it open until released or until its caller lets go.
class StallingResponder {
  public:
    explicit StallingResponder(QString deviceId) : m_deviceId(std::move(deviceId))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                adopt(socket);
            }
        });
    }
    int port() const { return m_server.serverPort(); }
    // Requests held now with their caller still connected, and all held so far.
    int held() const { return m_held; }
    int heldSoFar() const { return m_heldSoFar; }
    void release()
    {
        for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>()) {
            socket->abort();
        }
    }

  private:
    void adopt(QTcpSocket* socket)
    {
        auto* head = new QByteArray;
        auto* holding = new bool(false);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, holding] {
            *head += socket->readAll();
            if (*holding || !head->contains("\r\n\r\n")) {
                return;
            }
            const QByteArray health = "GET /sync/health?expect=" + m_deviceId.toUtf8();
            if (head->startsWith(health)) {
                const QByteArray body = R"({"status":"ready","match":true})";
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
                return;
            }
            *holding = true;
            ++m_held;
            ++m_heldSoFar;
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket, head, holding] {
            if (*holding) {
                --m_held;
            }
            delete head;
            delete holding;
            socket->deleteLater();
        });
    }

    QString m_deviceId;
    QTcpServer m_server;
    int m_held = 0;
    int m_heldSoFar = 0;
};

// Something answers slowly in the place of one contact: the revocations of expired shares owed
// to another contact are delivered while that contact's request is still held.
TEST_F(HttpSharing, ASlowContactDoesNotHoldUpTheOthersRevocations)
{
    ServedCore& a = *alice;
    ServedCore& b = *bob;
    StallingResponder stall(QStringLiteral("carl-desk"));
    SharingCore carl(net, quorvan::test::freshDir("http-carl"), "carl-desk", "carl@example.org",
                     testKeys().foreign, stall.port());
    a->pairWith(carl);
    const qint64 expiry = QDateTime::currentMSecsSinceEpoch() + 60'000;
    // Carl's share comes first in the sweep.
    const SharedItem toCarl = a->shareWith(carl, {itemId}, "read", expiry).front();
    const SharedItem toBob = a->shareWith(*b.core, {itemId}, "read", expiry).front();
    a->revocation->setClock([expiry] { return expiry + 1; });

    auto sweep = a->revocation->sweepExpiredShares();
    // Bob's revocation is heard and its row goes while Carl's request is still held.
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return !run(a->shares->getShare(toBob.shareId)); }, 60'000));
    EXPECT_EQ(stall.held(), 1);
    EXPECT_TRUE(run(a->shares->getShare(toCarl.shareId))->isRevoked);

    stall.release();
    run(std::move(sweep));
    EXPECT_EQ(stall.heldSoFar(), 1);
    // Carl did not confirm: his revocation stays owed.
    EXPECT_TRUE(run(a->shares->getShare(toCarl.shareId)));
}

// A contact's reply is read up to its ceiling; one that runs past it is dropped as no reply.
TEST(HttpSharingTransportTest, AReplyPastItsCeilingIsNoReply)
{
    for (const qint64 length : {qint64(1000), SharingHttpReply::kMaxBodyBytes + 4096}) {
        QTcpServer fake;
        ASSERT_TRUE(fake.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&fake, &QTcpServer::newConnection, &fake, [&fake, length] {
            QTcpSocket* socket = fake.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, length] {
                if (socket->readAll().contains("\r\n\r\n")) {
                    socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(length, 'A'));
                    socket->disconnectFromHost();
                }
            });
        });
        HttpSharingTransport transport(20'000);
        const SharingHttpReply reply = quorvan::test::awaitTask(
            transport.get(SharingTarget{QStringLiteral("127.0.0.1"), fake.serverPort()},
                          QStringLiteral("/sync/health"), 20'000));
        if (length <= SharingHttpReply::kMaxBodyBytes) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body.size(), length);
        } else {
            EXPECT_FALSE(reply.status);
            EXPECT_TRUE(reply.error.contains(QStringLiteral("longer than"))) << reply.error.toStdString();
        }
    }
}

} // namespace
