#include "sync_server_fixture.h"

#include "services/sync/http_sync_transport.h"
#include "services/sync/server/sync_request_size_gate.h"
#include "support/loopback_impostor.h"
#include "support/port_lease.h"
#include "support/test_env.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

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
        // The largest lengths a sender may name are compared, never added to.
        GateCase{"largest_length", {"POST /x HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n"}, 413},
        GateCase{
            "length_past_64_bits", {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"}, 400},
        GateCase{"signed_length", {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, 400},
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
    // The paired device's signed acknowledgement over HTTP from 127.0.0.1; its status.
    int signedAck(int port)
    {
        QNetworkAccessManager network;
        QNetworkRequest ack(QUrl(QStringLiteral("http://127.0.0.1:%1/sync/ack").arg(port)));
        ack.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        ack.setRawHeader("X-Device-Id", kClientId.toUtf8());
        QNetworkReply* reply = network.post(ack, seal("/sync/ack", Payload{{"timestamp", 3}}).toJsonText());
        const std::unique_ptr<QNetworkReply, QScopedPointerDeleteLater> owner(reply);
        if (!quorvan::test::waitUntil([&] { return reply->isFinished(); }, 20'000)) {
            return 0;
        }
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    // Sends raw bytes and reads until the server closes or answers.
    QByteArray exchange(int port, const QByteArray& bytes) { return loopbackExchange(port, bytes, 10'000); }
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
    // Three ports in a row held by someone else, and the fourth one after them free: a window of
    // this test's own, where no connection of the machine takes its port.
    const int first = 25100;
    const quorvan::test::PortLease window(first, first + 3);
    std::vector<std::unique_ptr<QTcpServer>> held;
    for (int port = first; port <= first + 2; ++port) {
        held.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(held.back()->listen(QHostAddress::LocalHost, quint16(port))) << port;
    }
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
}

// What a stopped server leaves of its connections (those it closed wait out their TIME_WAIT,
// one a caller still holds is cut) keeps no port from its next start.
TEST_F(SyncHttpTest, AServerStoppedAfterServingStartsAgainOnItsPortAtOnce)
{
    const int port = 25104;
    const quorvan::test::PortLease lease(port, port);
    server->setPortRange(port, port);
    ASSERT_EQ(server->start(), port);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(exchange(port, "POST /pair/initiate HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n")
                        .startsWith("HTTP/1.1 413"));
    }
    QTcpSocket held;
    held.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(held.waitForConnected(10'000));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return server->openConnections() == 1; }, 10'000));
    server->stop();
    EXPECT_EQ(server->start(), port);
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
        return server->gate().bodyLimitFor("/sync/push", kClientId) == SyncAuthGate::kAuthenticatedBodyLimit;
    }));
    const QByteArray length = QByteArray::number(SyncAuthGate::kAuthenticatedBodyLimit);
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
    socket.write(QByteArray(SyncAuthGate::kAuthenticatedBodyLimit, ' '));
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
    EXPECT_EQ(signedAck(port), 200);
    EXPECT_LE(server->openConnections(), limits.maxConnections);
}

// Sends `head` from a chosen loopback address and leaves the connection open.
std::unique_ptr<QTcpSocket> holdFrom(const QString& from, int port, const QByteArray& head)
{
    auto socket = connectFrom(from, port);
    QTcpSocket* raw = socket.get();
    QObject::connect(raw, &QTcpSocket::connected, raw, [raw, head] { raw->write(head); });
    return socket;
}

QByteArray pushHead(const QString& sender, qint64 length)
{
    return "POST /sync/push HTTP/1.1\r\nHost: x\r\nX-Device-Id: " + sender.toUtf8() +
           "\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

// What came back on a held connection: an answer, or the connection closed without one.
QByteArray answerOn(QTcpSocket& socket, int timeoutMs = 15'000)
{
    QByteArray got;
    quorvan::test::waitUntil(
        [&] {
            got += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState || got.contains("}");
        },
        timeoutMs);
    return got;
}

class ProvenSenderTest : public SyncHttpTest {
  protected:
    // The paired device's signed acknowledgement from 127.0.0.1, which proves it on that address.
    void proveClient(int port)
    {
        ASSERT_EQ(signedAck(port), 200);
        ASSERT_TRUE(server->gate().isProvenSender(QStringLiteral("127.0.0.1"), kClientId));
    }
    void startPaired(const SyncConnectionLimits& limits)
    {
        pairClient();
        server->setConnectionLimits(limits);
        port = server->start();
        ASSERT_TRUE(quorvan::test::waitUntil([&] {
            return server->gate().bodyLimitFor("/sync/push", kClientId) ==
                   SyncAuthGate::kAuthenticatedBodyLimit;
        }));
    }
    // Limits under which only the body budget turns a request away.
    static SyncConnectionLimits budgetOnly()
    {
        SyncConnectionLimits limits;
        limits.headTimeoutMs = 120'000;
        limits.stallTimeoutMs = 120'000;
        return limits;
    }
    // The head sent on `socket` was admitted: nothing comes back while its body is awaited.
    static void expectAwaited(QTcpSocket& socket)
    {
        ASSERT_TRUE(quorvan::test::waitUntil(
            [&] { return socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() == 0; }));
        ASSERT_TRUE(quorvan::test::runPendingEvents(20));
        EXPECT_EQ(socket.bytesAvailable(), 0);
        EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    }
    int port = 0;
};

// A body is judged by what it brings per window, not by the time since its last byte: a trickle
// that keeps restarting a stall timer is closed, a slow steady body is read. A head naming the
// paired device from another address is held to the stricter window until its package verifies.
TEST_F(ProvenSenderTest, ABodyIsJudgedByItsRateOverAWindow)
{
    SyncConnectionLimits limits;
    limits.headTimeoutMs = 400;
    limits.stallTimeoutMs = 3000;
    limits.minBodyBytesPerWindow = 30'000;
    startPaired(limits);
    proveClient(port);
    EXPECT_FALSE(server->gate().isProvenSender(QStringLiteral("127.0.0.2"), kClientId));

    struct Case {
        const char* name;
        const char* from;
        int bytesPerTick; // every 50 ms
        bool answered;
    };
    const qint64 length = 70'000; // larger than a stranger may send
    const QList<Case> cases{
        {"named_from_elsewhere_trickling", "127.0.0.2", 5, false},
        // At this pace the head time-out's window falls short, the proven peer's does not.
        {"named_from_elsewhere_slow", "127.0.0.2", 1200, false},
        {"proven_trickling", "127.0.0.1", 5, false},
        {"proven_slow_but_steady", "127.0.0.1", 1200, true},
    };
    for (const Case& c : cases) {
        auto socket = holdFrom(QString::fromLatin1(c.from), port, pushHead(kClientId, length));
        qint64 sent = 0;
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, socket.get(), [&, raw = socket.get()] {
            if (raw->state() == QAbstractSocket::ConnectedState && sent < length) {
                const qint64 n = std::min<qint64>(c.bytesPerTick, length - sent);
                raw->write(QByteArray(int(n), ' '));
                sent += n;
            }
        });
        ticks.start(50);
        const QByteArray got = answerOn(*socket, 30'000);
        EXPECT_EQ(got.startsWith("HTTP/1.1 "), c.answered) << c.name << ": " << got.toStdString();
        EXPECT_EQ(socket->state() == QAbstractSocket::UnconnectedState && got.isEmpty(), !c.answered)
            << c.name;
    }
}

// A large body sent at once is taken from the kernel a bounded piece at a time, and to its end.
TEST_F(ProvenSenderTest, ALargeBodyIsReadABoundedPieceAtATime)
{
    startPaired(SyncConnectionLimits{});
    proveClient(port);
    const qint64 length = 12LL * 1024 * 1024;
    auto socket = holdFrom(QStringLiteral("127.0.0.1"), port,
                           pushHead(kClientId, length) + QByteArray(qsizetype(length), ' '));
    const QByteArray got = answerOn(*socket, 60'000);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 400")) << got.left(200).toStdString();
    EXPECT_GT(server->mostHeldUnread(), 0);
    EXPECT_LE(server->mostHeldUnread(), SyncHttpEndpoint::kBodyReadBytes);
}

// Strangers' bodies larger than a stranger may send are read one at a time, whatever their
// addresses: while one is awaited, the next is turned away by its head.
TEST_F(ProvenSenderTest, StrangersLargeBodiesAreReadOneAtATime)
{
    startPaired(budgetOnly());
    proveClient(port);
    const QByteArray head = pushHead(kClientId, 100'000);
    auto first = holdFrom(QStringLiteral("127.0.0.2"), port, head);
    expectAwaited(*first);
    auto second = holdFrom(QStringLiteral("127.0.0.3"), port, head);
    const QByteArray got = answerOn(*second);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 503")) << got.toStdString();
}

// A stranger's large body, once answered, holds its room while its connection stays open:
// the request read last is kept with it until the connection reads on or ends.
TEST_F(ProvenSenderTest, AStrangersAnsweredLargeBodyHoldsItsRoomUntilItsConnectionEnds)
{
    startPaired(budgetOnly());
    proveClient(port);
    const qint64 length = 100'000;
    auto first = holdFrom(QStringLiteral("127.0.0.2"), port,
                          pushHead(kClientId, length) + QByteArray(qsizetype(length), ' '));
    EXPECT_TRUE(answerOn(*first).startsWith("HTTP/1.1 400"));
    const QByteArray head = pushHead(kClientId, length);
    auto second = holdFrom(QStringLiteral("127.0.0.3"), port, head);
    EXPECT_TRUE(answerOn(*second).startsWith("HTTP/1.1 503"));
    first->abort();
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return server->openConnections() == 0; }));
    auto third = holdFrom(QStringLiteral("127.0.0.4"), port, head);
    expectAwaited(*third);
}

// Heads naming the paired device from other addresses, declaring large bodies and sending
// nothing: each address holds at most its share and all of them together less than the whole,
// so that a request another stranger may send and the proven peer's full body are still read.
TEST_F(ProvenSenderTest, TheBodyBudgetIsSharedByAddressAndKeepsRoomForTheProvenPeer)
{
    SyncConnectionLimits limits = budgetOnly();
    limits.maxBodyBytesInFlight = 400'000;
    limits.maxBodyBytesPerAddress = 300'000;
    limits.maxUnprovenBodyBytesPerAddress = 150'000;
    limits.maxUnprovenBodyBytesInFlight = 200'000;
    // Room for both admitted strangers' bodies: the shares by address are what is judged here.
    limits.maxUnprovenLargeBodies = 2;
    startPaired(limits);
    proveClient(port);

    const QByteArray head = pushHead(kClientId, 100'000);
    struct Hold {
        const char* from;
        bool admitted;
    };
    const QList<Hold> holds{
        {"127.0.0.2", true}, {"127.0.0.2", false}, {"127.0.0.3", true}, {"127.0.0.4", false}};
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (const Hold& h : holds) {
        held.push_back(holdFrom(QString::fromLatin1(h.from), port, head));
        QTcpSocket& socket = *held.back();
        if (h.admitted) {
            SCOPED_TRACE(h.from);
            expectAwaited(socket);
        } else {
            const QByteArray got = answerOn(socket);
            EXPECT_TRUE(got.startsWith("HTTP/1.1 503")) << h.from << ": " << got.toStdString();
            held.pop_back();
        }
    }
    // A stranger's small pairing request from the address refused above is read and answered.
    const QByteArray pair = "{\"deviceId\":\"x\"}";
    auto initiate = holdFrom(QStringLiteral("127.0.0.4"), port,
                             "POST /pair/initiate HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 QByteArray::number(pair.size()) + "\r\n\r\n" + pair);
    EXPECT_TRUE(answerOn(*initiate).startsWith("HTTP/1.1 400"));
    // The proven peer's full body is read.
    auto peer =
        holdFrom(QStringLiteral("127.0.0.1"), port, pushHead(kClientId, 100'000) + QByteArray(100'000, ' '));
    const QByteArray got = answerOn(*peer);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 ")) << got.toStdString();
    EXPECT_FALSE(got.startsWith("HTTP/1.1 503")) << got.toStdString();
    EXPECT_EQ(stillOpen(held), 2);
}

// A large body whose head names the paired device is read once from an address that has not
// proven it; once its package fails (forged, or not a package at all), that address is held to
// the small limit by its head, while other addresses and the proven peer keep the large one.
TEST_F(ProvenSenderTest, AnAddressWhosePackageFailedLosesTheLargeBodyAllowance)
{
    startPaired(SyncConnectionLimits{});
    proveClient(port);
    const Payload padded{{"pad", std::string(100'000, 'x')}};
    const QByteArray forged = seal("/sync/push", padded).withSignature(QStringLiteral("AAAA")).toJsonText();
    struct Case {
        const char* name;
        const char* from;
        QByteArray body;
        const char* firstAnswer;
    };
    const QList<Case> cases{
        {"forged_signature", "127.0.0.2", forged, "HTTP/1.1 401"},
        {"not_a_package", "127.0.0.3", QByteArray(100'000, ' ') + "[]", "HTTP/1.1 400"},
    };
    const auto send = [&](const char* from, const QByteArray& body) {
        auto socket = holdFrom(QString::fromLatin1(from), port, pushHead(kClientId, body.size()) + body);
        return answerOn(*socket, 30'000);
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(send(c.from, c.body).startsWith(c.firstAnswer)) << c.name;
        EXPECT_TRUE(send(c.from, c.body).startsWith("HTTP/1.1 413")) << c.name;
        // A small request from there is still read.
        EXPECT_TRUE(send(c.from, "[]").startsWith("HTTP/1.1 400")) << c.name;
    }
    EXPECT_TRUE(send("127.0.0.4", forged).startsWith("HTTP/1.1 401"));
    EXPECT_TRUE(send("127.0.0.1", forged).startsWith("HTTP/1.1 401"));
    EXPECT_TRUE(send("127.0.0.1", forged).startsWith("HTTP/1.1 401"));
    // The allowance comes back after a while.
    fixedNow = QDateTime::currentMSecsSinceEpoch() + SenderAddresses::kFailedPackageAddressMs + 1000;
    EXPECT_EQ(server->gate().bodyLimitFor("/sync/push", kClientId, QStringLiteral("127.0.0.2")),
              SyncAuthGate::kAuthenticatedBodyLimit);
}

// Bodies riding the proven peer's address and proof, trickled to hold that address's room: the
// peer's own request cuts them once they have come slower than a device on the network sends.
TEST_F(ProvenSenderTest, SlowBodiesOnTheProvenPeersAddressMakeWayForItsRequests)
{
    SyncConnectionLimits limits;
    limits.headTimeoutMs = 120'000;
    limits.stallTimeoutMs = 120'000;
    limits.minBodyBytesPerWindow = 1;
    limits.maxBodyBytesPerAddress = 300'000;
    limits.slowBodyGraceMs = 1500;
    startPaired(limits);
    proveClient(port);
    std::vector<std::unique_ptr<QTcpSocket>> trickles;
    for (const qint64 length : {150'000, 149'800}) {
        trickles.push_back(holdFrom(QStringLiteral("127.0.0.1"), port, pushHead(kClientId, length) + "{"));
    }
    ASSERT_TRUE(quorvan::test::waitUntil([&] {
        return std::all_of(trickles.begin(), trickles.end(), [](const auto& t) {
            return t->state() == QAbstractSocket::ConnectedState && t->bytesToWrite() == 0;
        });
    }));
    ASSERT_TRUE(quorvan::test::runPendingEvents(20));
    EXPECT_EQ(stillOpen(trickles), 2);
    // Within the grace, the peer's request finds no room.
    EXPECT_EQ(signedAck(port), 503);
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return signedAck(port) == 200; }, 10'000));
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return stillOpen(trickles) == 0; }));
}

// Connections whose heads name the paired device without its package are cut to make room
// like any stranger's: the proven peer arriving when strangers hold every place gets in, and its
// request in progress is not cut for those who come after.
TEST_F(ProvenSenderTest, OnlyAProvenPeersRequestIsKeptWhenRoomIsMade)
{
    SyncConnectionLimits limits;
    limits.maxConnections = 6;
    limits.maxPerAddress = 6;
    limits.headTimeoutMs = 120'000;
    limits.stallTimeoutMs = 120'000;
    limits.minBodyBytesPerWindow = 1;
    startPaired(limits);
    proveClient(port);
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return server->openConnections() == 0; }, 10'000));

    std::vector<std::unique_ptr<QTcpSocket>> strangers;
    const auto stranger = [&](int i) {
        strangers.push_back(
            holdFrom(QStringLiteral("127.0.0.%1").arg(2 + i % 3), port, pushHead(kClientId, 100) + "{"));
        ASSERT_TRUE(quorvan::test::waitUntil([&] {
            const auto s = strangers.back()->state();
            return (s == QAbstractSocket::ConnectedState && strangers.back()->bytesToWrite() == 0) ||
                   s == QAbstractSocket::UnconnectedState;
        }));
        ASSERT_TRUE(quorvan::test::runPendingEvents(5));
    };
    for (int i = 0; i < limits.maxConnections; ++i) {
        stranger(i);
    }
    ASSERT_EQ(stillOpen(strangers), limits.maxConnections);
    auto peer = holdFrom(QStringLiteral("127.0.0.1"), port, pushHead(kClientId, 100'000) + "{");
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return stillOpen(strangers) == limits.maxConnections - 1; }));
    for (int i = 0; i < 10; ++i) {
        stranger(i);
    }
    EXPECT_EQ(peer->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(stillOpen(strangers), limits.maxConnections - 1);
    peer->write(QByteArray(100'000 - 1, ' '));
    const QByteArray got = answerOn(*peer);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 ")) << got.toStdString();
}

// Requests sent one after the other on a kept-alive connection are each answered; requests sent
// before the answer to the one ahead (pipelined) end the connection without an answer that
// could be taken for another's, never leaving the caller waiting.
TEST_F(SyncHttpTest, PipelinedRequestsAreEachAnsweredOrTheConnectionCloses)
{
    const int port = server->start();
    const QByteArray health = "GET /sync/health HTTP/1.1\r\nHost: x\r\n\r\n";
    const QByteArray initiate = "POST /pair/initiate HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    QByteArray got;
    for (const QByteArray& one : {health, initiate, health}) {
        socket.write(one);
        const int before = int(got.count("HTTP/1.1 "));
        ASSERT_TRUE(quorvan::test::waitUntil([&] {
            got += socket.readAll();
            return got.count("HTTP/1.1 ") > before && got.endsWith("}");
        }));
    }
    EXPECT_EQ(got.count("HTTP/1.1 200"), 2) << got.toStdString();
    EXPECT_EQ(got.count("HTTP/1.1 400"), 1) << got.toStdString();

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const QList<Case> cases{{"five_at_once", health + initiate + health + initiate + health},
                            {"a_body_then_two_heads", initiate + health + health}};
    for (const Case& c : cases) {
        QTcpSocket pipelined;
        pipelined.connectToHost(QHostAddress::LocalHost, quint16(port));
        ASSERT_TRUE(
            quorvan::test::waitUntil([&] { return pipelined.state() == QAbstractSocket::ConnectedState; }));
        pipelined.write(c.bytes);
        QByteArray answers;
        const bool settled = quorvan::test::waitUntil(
            [&] {
                answers += pipelined.readAll();
                return pipelined.state() == QAbstractSocket::UnconnectedState ||
                       answers.count("HTTP/1.1 ") == 5;
            },
            15'000);
        EXPECT_TRUE(settled) << c.name << ": " << answers.toStdString();
        EXPECT_EQ(pipelined.state(), QAbstractSocket::UnconnectedState) << c.name;
    }
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return server->openConnections() <= 1; }));
}

// Heads the HTTP parser cannot read are answered 400 or closed, never left open unanswered.
TEST_F(SyncHttpTest, AnUnreadableHeadIsAnsweredOrClosed)
{
    const int port = server->start();
    for (const QByteArray& head :
         {QByteArray("GARBAGE\r\n\r\n"), QByteArray("GET /sync/health HTTP/9.9\r\n\r\n"),
          QByteArray("GET /sync/health HTTP/1.1\r\nno colon here\r\n\r\n"),
          QByteArray("\x01\x02\x03 / HTTP/1.1\r\n\r\n"), QByteArray("GET  HTTP/1.1\r\n\r\n")}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        ASSERT_TRUE(
            quorvan::test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(head);
        QByteArray got;
        const bool settled = quorvan::test::waitUntil(
            [&] {
                got += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState || got.contains("}");
            },
            5'000);
        EXPECT_TRUE(settled) << head.toStdString();
        EXPECT_FALSE(got.startsWith("HTTP/1.1 5")) << head.toStdString() << got.toStdString();
    }
}

// The bridges query travels as a GET carrying its signed body, through the client's transport.
TEST_F(SyncHttpTest, ASignedBridgesQueryIsAnsweredOverHttp)
{
    pairClient();
    exec(QStringLiteral("INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
                        "paired_at, is_active) VALUES ('c1', 'Ann', 'key', 'hash-a', 1, 1)"));
    const int port = server->start();
    HttpSyncTransport transport;
    SyncRequest request;
    request.route = QStringLiteral("/sharing/bridges");
    request.setHeader("X-Device-Id", kClientId.toUtf8());
    request.body = "{\"package\":" + seal(request.route, Payload::object()).toJsonText() + "}";
    const SyncReply reply = awaitTask(
        transport.send(SyncEndpoint{QStringLiteral("127.0.0.1"), port}, "GET", request, 10'000, 10'000));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body.toStdString(), R"({"bridgeUserHashes":["hash-a"]})");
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
        return server->gate().bodyLimitFor("/sync/push", kClientId) == SyncAuthGate::kAuthenticatedBodyLimit;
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

// ---------------------------------------------------------------- the client's reply ceiling

struct LongReplyCase {
    const char* name;
    QByteArray head;
    qint64 bodyBytes;
    bool taken;
};

class SyncReplyCeiling : public ::testing::TestWithParam<LongReplyCase> {};

// Whoever answers in a peer's place may send any amount: the client reads up to its ceiling and
// takes a longer reply, announced or not, for no reply at all.
TEST_P(SyncReplyCeiling, ReadsABodyUpToItsCeiling)
{
    const LongReplyCase& c = GetParam();
    QTcpServer fake;
    ASSERT_TRUE(fake.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&fake, &QTcpServer::newConnection, &fake, [&] {
        QTcpSocket* socket = fake.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &c] {
            if (!socket->readAll().contains("\r\n\r\n")) {
                return;
            }
            socket->write(c.head);
            socket->write(QByteArray(c.bodyBytes, 'A'));
            socket->disconnectFromHost();
        });
    });
    HttpSyncTransport transport;
    const SyncEndpoint at{QStringLiteral("127.0.0.1"), fake.serverPort()};
    try {
        const SyncReply reply = awaitTask(
            transport.send(at, QByteArrayLiteral("GET"),
                           SyncRequest{QStringLiteral("/sync/health"), {}, {}, {}}, 20'000, 20'000));
        EXPECT_TRUE(c.taken);
        EXPECT_EQ(reply.body.size(), c.bodyBytes);
    } catch (const SyncTransportError& e) {
        EXPECT_FALSE(c.taken) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QStringLiteral("longer than"))) << e.message().toStdString();
    }
}

const QByteArray kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SyncReplyCeiling,
    ::testing::Values(
        LongReplyCase{"at_the_ceiling",
                      kHead + "Content-Length: " + QByteArray::number(SyncReply::kMaxBodyBytes) + "\r\n\r\n",
                      SyncReply::kMaxBodyBytes, true},
        LongReplyCase{"announced_past_the_ceiling",
                      kHead + "Content-Length: " + QByteArray::number(SyncReply::kMaxBodyBytes + 1) +
                          "\r\n\r\n",
                      SyncReply::kMaxBodyBytes + 1, false},
        LongReplyCase{"unannounced_past_the_ceiling", kHead + "\r\n", SyncReply::kMaxBodyBytes + 4096,
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// A request the transport ends before any answer ends its caller too, at once and as cancelled work
// (TaskCancelled passes the failure handlers): by cancelAll() or by the transport's end.
// ---------------------------------------------------------------- answers that never finish

struct NeverEndingCase {
    const char* name;
    quorvan::test::LoopbackImpostor::Mode mode;
    friend void PrintTo(const NeverEndingCase& c, std::ostream* os) { *os << c.name; }
};

class SyncNeverEndingAnswer : public ::testing::TestWithParam<NeverEndingCase> {};

QCoro::Task<QString> outcomeOf(HttpSyncTransport& transport, SyncEndpoint at)
{
    try {
        const SyncReply reply =
            co_await transport.send(at, QByteArrayLiteral("POST"),
                                    SyncRequest{QStringLiteral("/sync/push"), {}, "{}", {}}, 1'000, 1'000);
        co_return QStringLiteral("answered %1").arg(reply.status);
    } catch (const SyncTransportError&) {
        co_return QStringLiteral("no reply");
    }
}

// Whoever answers in a peer's place and never finishes (heads without end, or a body kept alive
// a byte at a time, more often than the receive time-out) holds up no request to another peer
// meanwhile, and its own request ends as no reply: at the head limit, or at the exchange's
// deadline.
TEST_P(SyncNeverEndingAnswer, HoldsUpNoOtherRequestAndEndsAsNoReply)
{
    quorvan::test::LoopbackImpostor impostor(GetParam().mode, 64 * 1024 * 1024,
                                             std::chrono::milliseconds(100));
    ASSERT_NE(impostor.port(), 0);
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
    QObject::connect(&peer, &QTcpServer::newConnection, &peer, [&peer] {
        QTcpSocket* socket = peer.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (socket->readAll().contains("\r\n\r\n")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            }
        });
    });
    HttpSyncTransport transport;
    QCoro::Task<QString> held =
        outcomeOf(transport, SyncEndpoint{QStringLiteral("127.0.0.1"), impostor.port()});
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return impostor.requests() == 1; }));
    EXPECT_EQ(awaitTask(outcomeOf(transport, SyncEndpoint{QStringLiteral("127.0.0.1"), peer.serverPort()}),
                        std::chrono::seconds(10)),
              QStringLiteral("answered 200"));
    EXPECT_EQ(awaitTask(std::move(held), std::chrono::seconds(30)), QStringLiteral("no reply"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncNeverEndingAnswer,
    ::testing::Values(NeverEndingCase{"header_lines",
                                      quorvan::test::LoopbackImpostor::Mode::endlessHeaderLines},
                      NeverEndingCase{"continues", quorvan::test::LoopbackImpostor::Mode::endlessContinues},
                      NeverEndingCase{"trickled_body", quorvan::test::LoopbackImpostor::Mode::trickleBody}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpSyncTransportEnd, ARequestEndedByTheTransportResumesItsCaller)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "transport destroyed" : "cancelAll");
        QTcpServer silent;
        ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
        auto transport = std::make_unique<HttpSyncTransport>();
        QString outcome;
        auto send = [](HttpSyncTransport& t, int port, QString& out) -> QCoro::Task<> {
            try {
                SyncRequest request;
                request.route = QStringLiteral("/sync/hello");
                co_await t.post(SyncEndpoint{QStringLiteral("127.0.0.1"), port}, std::move(request));
                out = QStringLiteral("answered");
            } catch (const SyncTransportError&) {
                out = QStringLiteral("transport error");
            } catch (const TaskCancelled&) {
                out = QStringLiteral("cancelled");
            }
        };
        QCoro::Task<> task = send(*transport, silent.serverPort(), outcome);
        ASSERT_TRUE(quorvan::test::waitUntil([&] { return silent.hasPendingConnections(); }));
        if (destroy) {
            transport.reset();
        } else {
            EXPECT_EQ(transport->cancelAll(), 1);
        }
        EXPECT_EQ(outcome, QStringLiteral("cancelled")) << "the caller resumes before the call returns";
        awaitTask(std::move(task));
    }
}

} // namespace
