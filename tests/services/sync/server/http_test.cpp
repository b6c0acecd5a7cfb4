#include "sync_server_fixture.h"

#include "services/sync/server/sync_request_size_gate.h"
#include "support/test_env.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;
using quorvan::test::awaitTask;

namespace {

// ---------------------------------------------------------------- size gate

// Open paths and strangers take the small limit.
qint64 limitOf(const QString& path, const QString& sender)
{
    return path == "/open" || sender == "stranger" ? 10 : 100;
}

struct GateCase {
    const char* name;
    QList<QByteArray> arrivals;
    std::optional<int> refusal;
};

class SizeGateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(SizeGateTable, RefusesByTheHeadAlone)
{
    SyncRequestSizeGate gate(&limitOf);
    std::optional<int> result;
    for (const QByteArray& bytes : GetParam().arrivals) {
        result = gate.feed(bytes);
    }
    EXPECT_EQ(result, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, SizeGateTable,
    ::testing::Values(
        GateCase{
            "at_the_limit", {"POST /open HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"}, std::nullopt},
        GateCase{"one_over", {"POST /open HTTP/1.1\r\nContent-Length: 11\r\n\r\n"}, 413},
        GateCase{"query_ignored", {"POST /open?a=b HTTP/1.1\r\ncontent-length: 11\r\n\r\n"}, 413},
        GateCase{
            "other_path_larger_limit", {"POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n"}, std::nullopt},
        GateCase{"head_in_pieces", {"POST /open HT", "TP/1.1\r\nContent-Le", "ngth: 99\r\n", "\r\n"}, 413},
        GateCase{"chunked_body", {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, 411},
        GateCase{"length_not_a_number", {"POST /x HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n"}, 400},
        GateCase{"two_lengths", {"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}, 400},
        GateCase{"endless_head", {QByteArray("GET /x HTTP/1.1\r\nX: ") + QByteArray(20000, 'a')}, 431},
        GateCase{"second_request_on_the_connection",
                 {"POST /open HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPOST /open HTTP/1.1\r\nContent-Length: "
                  "50\r\n\r\n"},
                 413},
        GateCase{"stranger_held_to_the_small_limit",
                 {"POST /x HTTP/1.1\r\nX-Device-Id: stranger\r\nContent-Length: 11\r\n\r\n"},
                 413},
        GateCase{"paired_sender_named_after_the_length",
                 {"POST /x HTTP/1.1\r\nContent-Length: 100\r\nx-device-id: paired\r\n\r\n"},
                 std::nullopt},
        GateCase{"body_bytes_are_not_heads",
                 {"POST /x HTTP/1.1\r\nContent-Length: 40\r\n\r\n",
                  "POST /open HTTP/1.1\r\nContent-Length: 99\r\n\r\n"},
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- over loopback

class SyncHttpTest : public SyncServerTest {
  protected:
    // Sends raw bytes and reads until the server closes or answers.
    QByteArray exchange(int port, const QByteArray& bytes)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        EXPECT_TRUE(
            quorvan::test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(bytes);
        QByteArray got;
        quorvan::test::waitUntil(
            [&] {
                got += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState || got.contains("}");
            },
            10'000);
        return got;
    }
};

TEST_F(SyncHttpTest, AnOversizedBodyIsAnswered413BeforeItIsSent)
{
    const int port = server->start();
    const QByteArray answer =
        exchange(port, "POST /pair/initiate HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith(R"({"error":"Request body too large"})")) << answer.toStdString();
    const QByteArray big = exchange(
        port, "POST /sync/push HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\nX-Device-Id: a\r\n\r\n");
    EXPECT_TRUE(big.startsWith("HTTP/1.1 413")) << big.toStdString();
}

TEST_F(SyncHttpTest, ServesJsonOverHttpAndStartsOnce)
{
    const int port = server->start();
    EXPECT_EQ(server->start(), port);
    QNetworkAccessManager network;
    QNetworkRequest health(
        QUrl(QStringLiteral("http://127.0.0.1:%1/sync/health?expect=%2").arg(port).arg(kServerId)));
    QNetworkReply* reply = network.get(health);
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return reply->isFinished(); }, 10'000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), "application/json");
    EXPECT_EQ(reply->readAll().toStdString(), R"({"status":"ready","match":true,"version":7,"env":"prod"})");
    reply->deleteLater();

    QNetworkRequest missing(QUrl(QStringLiteral("http://127.0.0.1:%1/sync/ack").arg(port)));
    missing.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* refused = network.post(missing, QByteArray("{}"));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return refused->isFinished(); }, 10'000));
    EXPECT_EQ(refused->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
    EXPECT_EQ(refused->readAll().toStdString(), R"({"error":"Missing X-Device-Id header"})");
    refused->deleteLater();
    server->stop();
    EXPECT_FALSE(server->isRunning());
}

TEST_F(SyncHttpTest, TakesTheFirstFreePortOfItsRangeAndFailsWhenAllAreTaken)
{
    // Three ports of this test's own range held by someone else, and a fourth free one. The
    // ports lie in the system's range for outgoing connections, so one may be busy a moment:
    // the first window of the range where that holds is used.
    QList<QTcpServer*> held;
    int first = 0;
    for (int base = 41290; base <= 41296 && first == 0; ++base) {
        for (int port = base; port <= base + 2; ++port) {
            auto* s = new QTcpServer;
            if (s->listen(QHostAddress::LocalHost, quint16(port))) {
                held.append(s);
            } else {
                delete s;
            }
        }
        QTcpServer probe;
        if (held.size() == 3 && probe.listen(QHostAddress::LocalHost, quint16(base + 3))) {
            first = base;
        } else {
            qDeleteAll(held);
            held.clear();
        }
    }
    ASSERT_NE(first, 0) << "no window of four ports in 41290-41299 could be set up";
    server->setPortRange(first, first + 3);
    EXPECT_EQ(server->start(), first + 3);
    server->stop();
    server->setPortRange(first, first + 2);
    try {
        server->start();
        ADD_FAILURE() << "started although every port is taken";
    } catch (const SyncServerError& e) {
        EXPECT_EQ(
            QString::fromUtf8(e.what()),
            QStringLiteral("Could not find an available port in range %1-%2").arg(first).arg(first + 2));
    }
    qDeleteAll(held);
}

TEST_F(SyncHttpTest, ACallerThatLeavesEarlyDoesNotHurtTheServer)
{
    pairClient();
    server->hooks().onItemsChanged = [](QStringList) -> QCoro::Task<void> { co_return; };
    // Called once the acknowledgement is handled, just before its answer goes to nobody.
    bool handled = false;
    server->hooks().onInboundSyncActivity = [&handled](QString, bool, std::optional<QString>,
                                                       std::optional<int>) { handled = true; };
    const int port = server->start();
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        ASSERT_TRUE(
            quorvan::test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        const QByteArray body = seal("/sync/ack", Payload{{"timestamp", 9}}).toJsonText();
        socket.write("POST /sync/ack HTTP/1.1\r\nHost: x\r\nX-Device-Id: client-device\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket.flush();
        socket.abort();
    }
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return handled; }));
    ASSERT_TRUE(quorvan::test::runPendingEvents()); // the answer written to the closed socket
    EXPECT_EQ(exchange(port, "GET /sync/health HTTP/1.1\r\nHost: x\r\n\r\n").contains("\"status\":\"ready\""),
              true);
    server->stop();
}

// A raw connection from a chosen loopback address.
std::unique_ptr<QTcpSocket> connectFrom(const QString& from, int port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(from));
    socket->connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket;
}

int stillOpen(const std::vector<std::unique_ptr<QTcpSocket>>& sockets)
{
    return int(std::count_if(sockets.begin(), sockets.end(),
                             [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; }));
}

TEST_F(SyncHttpTest, AStrangersLargeBodyIsRefusedByItsHeadAndAPairedDevicesIsRead)
{
    pairClient();
    const int port = server->start();
    ASSERT_TRUE(quorvan::test::waitUntil([&] {
        return server->bodyLimitFor("/sync/push", kClientId) == SyncServer::kAuthenticatedBodyLimit;
    }));
    const QByteArray length = QByteArray::number(SyncServer::kAuthenticatedBodyLimit);
    for (const QByteArray& route : {QByteArray("/sync/push"), QByteArray("/sharing/send")}) {
        const QByteArray refused =
            exchange(port, "POST " + route + " HTTP/1.1\r\nHost: x\r\nX-Device-Id: stranger\r\n" +
                               "Content-Length: " + length + "\r\n\r\n");
        EXPECT_TRUE(refused.startsWith("HTTP/1.1 413")) << route.toStdString() << refused.toStdString();
    }
    // The paired device's body of the same size is read and reaches the gate and the guard.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("POST /sync/push HTTP/1.1\r\nHost: x\r\nX-Device-Id: client-device\r\nContent-Length: " +
                 length + "\r\n\r\n");
    socket.write(QByteArray(SyncServer::kAuthenticatedBodyLimit, ' '));
    QByteArray got;
    ASSERT_TRUE(quorvan::test::waitUntil(
        [&] {
            got += socket.readAll();
            return got.contains("}");
        },
        30'000));
    EXPECT_FALSE(got.startsWith("HTTP/1.1 413")) << got.toStdString();
}

TEST_F(SyncHttpTest, AConnectionFloodStaysWithinTheCapsWhileAPairedDeviceStillSyncs)
{
    pairClient();
    SyncConnectionLimits limits;
    limits.maxConnections = 12;
    limits.maxPerAddress = 8;
    limits.headTimeoutMs = 120'000; // only the caps close connections here
    server->setConnectionLimits(limits);
    const int port = server->start();

    // One stranger address fills its share, a second one the rest; both keep opening more.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 60; ++i) {
        flood.push_back(
            connectFrom(i % 3 == 0 ? QStringLiteral("127.0.0.3") : QStringLiteral("127.0.0.2"), port));
    }
    ASSERT_TRUE(quorvan::test::waitUntil(
        [&] {
            return std::all_of(flood.begin(), flood.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::ConnectedState ||
                       s->state() == QAbstractSocket::UnconnectedState;
            });
        },
        20'000));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return stillOpen(flood) <= limits.maxConnections; }, 20'000))
        << stillOpen(flood);
    EXPECT_LE(server->openConnections(), limits.maxConnections);
    const auto from = [&](const char* address) {
        return std::count_if(flood.begin(), flood.end(), [&](const auto& s) {
            return s->state() == QAbstractSocket::ConnectedState &&
                   s->localAddress() == QHostAddress(address);
        });
    };
    EXPECT_LE(from("127.0.0.2"), limits.maxPerAddress);

    // The paired device gets through and is answered while the strangers hold every place.
    QNetworkAccessManager network;
    QNetworkRequest ack(QUrl(QStringLiteral("http://127.0.0.1:%1/sync/ack").arg(port)));
    ack.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    ack.setRawHeader("X-Device-Id", kClientId.toUtf8());
    QNetworkReply* reply = network.post(ack, seal("/sync/ack", Payload{{"timestamp", 3}}).toJsonText());
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return reply->isFinished(); }, 20'000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
        << reply->readAll().toStdString();
    reply->deleteLater();
    EXPECT_LE(server->openConnections(), limits.maxConnections);
}

TEST_F(SyncHttpTest, ConnectionsWhoseHeadOrBodyStallsAreClosed)
{
    pairClient();
    SyncConnectionLimits limits;
    limits.headTimeoutMs = 300;
    limits.stallTimeoutMs = 300;
    server->setConnectionLimits(limits);
    const int port = server->start();
    ASSERT_TRUE(quorvan::test::waitUntil([&] {
        return server->bodyLimitFor("/sync/push", kClientId) == SyncServer::kAuthenticatedBodyLimit;
    }));
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const QList<Case> cases{
        {"nothing_sent", {}},
        {"head_never_ends", "POST /sync/push HTTP/1.1\r\nHost: x\r\n"},
        {"strangers_body_stops", "POST /sync/push HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"},
        {"paired_body_stops",
         "POST /sync/push HTTP/1.1\r\nX-Device-Id: client-device\r\nContent-Length: 5000\r\n\r\n0123456789"},
    };
    for (const Case& c : cases) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        ASSERT_TRUE(quorvan::test::waitUntil([&] {
            return socket.state() == QAbstractSocket::ConnectedState;
        })) << c.name;
        socket.write(c.bytes);
        EXPECT_TRUE(quorvan::test::waitUntil(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 15'000))
            << c.name;
    }
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return server->openConnections() == 0; }));
}

} // namespace
