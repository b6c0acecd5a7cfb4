#include "foundation/runtime/http_answer_reader.h"
#include "foundation/runtime/http_exchange.h"
#include "support/await_task.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace quorvan {
namespace {

using Verdict = HttpAnswerReader::Verdict;

constexpr HttpAnswerReader::Limits kLimits{8 * 1024, 64 * 1024};

struct Read {
    Verdict verdict;
    int status;
    QByteArray body;
};

// The answer fed in pieces of `piece` bytes (0: whole), then the connection closed unless the
// verdict came first.
Read readIn(const QByteArray& answer, qsizetype piece, bool close = true)
{
    HttpAnswerReader reader(kLimits);
    const qsizetype step = piece == 0 ? std::max<qsizetype>(1, answer.size()) : piece;
    for (qsizetype at = 0; at < answer.size() && reader.verdict() == Verdict::reading; at += step) {
        reader.feed(QByteArrayView(answer).sliced(at, std::min(step, answer.size() - at)));
    }
    if (close) {
        reader.close();
    }
    return {reader.verdict(), reader.status(), reader.takeBody()};
}

QByteArray chunkedHead()
{
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
}

struct AnswerCase {
    const char* name;
    QByteArray answer;
    Verdict verdict;
    QByteArray body;
    // The verdict is in before the connection closes.
    bool atOnce;
};

class AnswerReading : public ::testing::TestWithParam<AnswerCase> {};

// Each answer comes to the same verdict and body whole, a byte at a time and in pieces of
// several sizes; a refusal needs no close of the connection to be reached.
TEST_P(AnswerReading, TheVerdictDoesNotDependOnHowTheBytesArrive)
{
    const AnswerCase& c = GetParam();
    for (const qsizetype piece : {0, 1, 2, 3, 7, 16, 1000}) {
        const Read read = readIn(c.answer, piece, !c.atOnce);
        EXPECT_EQ(read.verdict, c.verdict) << "pieces of " << piece;
        EXPECT_EQ(read.body, c.body) << "pieces of " << piece;
    }
}

const QByteArray kLongExtension(1100, 'e');
const QByteArray kShortExtension(1000, 'e');

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerReading,
    ::testing::Values(
        AnswerCase{"by_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Verdict::whole, "hello",
                   true},
        AnswerCase{"to_close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", Verdict::whole, "until the end",
                   false},
        AnswerCase{"interim_first",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                   Verdict::whole, "ok", true},
        AnswerCase{"chunked", chunkedHead() + "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nA: b\r\n\r\n",
                   Verdict::whole, "hello world", true},
        // An extension far longer than any needs is refused however it comes, whole or in pieces.
        AnswerCase{"chunk_line_too_long", chunkedHead() + "1;" + kLongExtension + "\r\nx\r\n0\r\n\r\n",
                   Verdict::malformed, "", true},
        AnswerCase{"chunk_line_long_but_bounded",
                   chunkedHead() + "1;" + kShortExtension + "\r\nx\r\n0\r\n\r\n", Verdict::whole, "x", true},
        // A chunk that would pass the ceiling after another, at the largest size 64 bits hold and
        // past it, is refused by its size line, before any of its bytes.
        AnswerCase{"largest_chunk_after_a_chunk", chunkedHead() + "1\r\nx\r\n7fffffffffffffff\r\n",
                   Verdict::bodyTooLong, "", true},
        AnswerCase{"chunk_past_64_bits", chunkedHead() + "1\r\nx\r\nffffffffffffffffffffffff\r\n",
                   Verdict::bodyTooLong, "", true},
        AnswerCase{"chunk_one_past_the_room", chunkedHead() + "1\r\nx\r\n10000\r\n", Verdict::bodyTooLong, "",
                   true},
        AnswerCase{"chunk_filling_the_room", chunkedHead() + "1\r\nx\r\nffff\r\n", Verdict::cut, "", false},
        AnswerCase{"largest_length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
                   Verdict::bodyTooLong, "", true},
        AnswerCase{"length_past_64_bits",
                   "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", Verdict::bodyTooLong,
                   "", true},
        AnswerCase{"signed_length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Verdict::malformed, "",
                   true},
        AnswerCase{"signed_chunk", chunkedHead() + "-1\r\n", Verdict::malformed, "", true},
        AnswerCase{"prefixed_chunk", chunkedHead() + "0x1\r\n", Verdict::malformed, "", true},
        AnswerCase{"chunk_without_line_end", chunkedHead() + "1\r\nxy", Verdict::malformed, "", true},
        AnswerCase{"endless_head", "HTTP/1.1 200 OK\r\n" + QByteArray(9000, 'h'), Verdict::headTooLong, "",
                   true},
        AnswerCase{"endless_trailers", chunkedHead() + "0\r\n" + QByteArray(9000, 't'), Verdict::headTooLong,
                   "", true},
        AnswerCase{"body_past_its_ceiling", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(70'000, 'b'),
                   Verdict::bodyTooLong, "", true},
        AnswerCase{"cut_by_length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", Verdict::cut, "",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers whatever connects with the given bytes and keeps the connection open.
class ScriptedServer {
  public:
    explicit ScriptedServer(QByteArray answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->write(m_answer);
                m_held.emplace_back(socket);
            }
        });
    }
    int port() const { return m_server.serverPort(); }

  private:
    QByteArray m_answer;
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_held;
};

QCoro::Task<HttpExchange::Failure> exchangeWith(int port)
{
    HttpExchange exchange(QStringLiteral("127.0.0.1"), port, HttpExchange::Limits{});
    exchange.start("GET", "/", {}, {});
    co_await exchange.finished();
    co_return exchange.failure();
}

// Over a real socket, whose other end neither sends more nor closes: the chunk that would pass
// the ceiling ends the exchange as too long by its size alone, where it used to be taken as the
// start of endless chunk data and end only at a time-out.
TEST(HttpExchangeTest, AChunkPastTheCeilingIsRefusedByItsSizeOverASocket)
{
    ScriptedServer server(chunkedHead() + "1\r\nx\r\n7fffffffffffffff\r\n");
    EXPECT_EQ(test::awaitTask(exchangeWith(server.port())), HttpExchange::Failure::bodyTooLong);
}

TEST(HttpExchangeTest, AWholeChunkedAnswerIsTakenOverASocket)
{
    ScriptedServer server(chunkedHead() + "2\r\nok\r\n0\r\n\r\n");
    EXPECT_EQ(test::awaitTask(exchangeWith(server.port())), HttpExchange::Failure::none);
}

} // namespace
} // namespace quorvan
