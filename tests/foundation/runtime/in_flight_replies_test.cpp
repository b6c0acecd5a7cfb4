#include "foundation/runtime/in_flight_replies.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quorvan {
namespace {

// Takes every connection on a loopback port of its own and answers only when told.
class SilentServer : public QTcpServer {
  public:
    SilentServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                held = s;
            }
        });
        listen(QHostAddress::LocalHost);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(serverPort())); }
    void answer()
    {
        held->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        held->flush();
    }
    QPointer<QTcpSocket> held;
};

QCoro::Task<> waitFor(InFlightReplies& replies, QNetworkReply* reply, std::optional<bool>& outcome)
{
    outcome = co_await replies.finished(reply);
}

// Every way a request can end ends its caller's wait: the answer, cancelAll() (at once, before it
// returns), the end of the waits' owner, and the reply destroyed with its network access before
// it finished, which QCoro's own awaiters never resume from.
TEST(InFlightReplies, EveryEndOfARequestEndsItsWait)
{
    enum class End { answered, cancelled, ownerGone, replyDestroyed };
    struct Case {
        const char* name;
        End end;
        bool finished;
    };
    const Case cases[] = {
        {"answered", End::answered, true},
        {"cancelled", End::cancelled, false},
        {"owner_gone", End::ownerGone, false},
        {"reply_destroyed", End::replyDestroyed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentServer server;
        ASSERT_TRUE(server.isListening());
        auto network = std::make_unique<QNetworkAccessManager>();
        auto replies = std::make_unique<InFlightReplies>();
        QNetworkReply* reply = network->get(QNetworkRequest(server.url()));
        std::optional<bool> outcome;
        QCoro::Task<> wait = waitFor(*replies, reply, outcome);
        ASSERT_TRUE(test::waitUntil([&] { return !server.held.isNull(); }));
        EXPECT_FALSE(outcome.has_value());
        EXPECT_EQ(replies->count(), 1);
        switch (c.end) {
        case End::answered:
            server.answer();
            break;
        case End::cancelled:
            EXPECT_EQ(replies->cancelAll(), 1);
            EXPECT_TRUE(outcome.has_value()) << "the caller resumes before cancelAll returns";
            EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
            break;
        case End::ownerGone:
            replies.reset();
            EXPECT_TRUE(outcome.has_value()) << "the caller resumes as the owner goes";
            break;
        case End::replyDestroyed:
            network.reset();
            break;
        }
        test::awaitTask(std::move(wait), std::chrono::seconds(10));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.finished);
        if (replies) {
            EXPECT_EQ(replies->count(), 0);
        }
        if (network) {
            delete reply;
        }
    }
}

// A reply that has finished before the wait begins gives its answer without suspending.
TEST(InFlightReplies, AFinishedReplyIsNotWaitedFor)
{
    SilentServer server;
    QNetworkAccessManager network;
    InFlightReplies replies;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(server.url())));
    ASSERT_TRUE(test::waitUntil([&] { return !server.held.isNull(); }));
    server.answer();
    ASSERT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
    std::optional<bool> outcome;
    QCoro::Task<> wait = waitFor(replies, reply.get(), outcome);
    EXPECT_EQ(outcome, std::optional<bool>(true));
    EXPECT_EQ(replies.count(), 0);
    test::awaitTask(std::move(wait));
}

} // namespace
} // namespace quorvan
