/*
 * Checks how the account API client turns replies and connection failures into results, exceptions
 * and reports. The first half runs tables over the pure functions for retry delays, origins and
 * failure mapping; the second half sends requests to a local service, or to small servers made on
 * the spot, and looks at what the caller gets. Over HTTP a test first queues a reply for a path
 * and then makes the call that uses it up, so the order of those two steps matters. The session
 * and upgrade reports are collected by the fixture and compared after the calls.
 */
#include "api_test_support.h"
#include "support/case_name.h"
#include "support/deep_json.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

using namespace quorvan;
using namespace quorvan::test;
using std::chrono::seconds;

namespace {

// ---- pure parts ----

struct RetryCase {
    // No value means that the header is missing, which is a case apart from a header that is there
    // but holds no number.
    std::optional<QString> value;
    // No value means that the text gives no usable delay.
    std::optional<seconds> expected;
    // GoogleTest calls this for its messages; the quotes make blanks such as those in " 120 "
    // visible.
    friend void PrintTo(const RetryCase& c, std::ostream* os)
    {
        *os << (c.value ? '"' + c.value->toStdString() + '"' : std::string("none"));
    }
};

class RetryAfter : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryAfter, Parses)
{
    EXPECT_EQ(parseRetryAfter(GetParam().value), GetParam().expected);
}

// Decimal and hexadecimal whole seconds count, with blanks or a plus sign around them: "0x10" is
// 16. Negative numbers, fractions and dates give nothing. 86400 passes unchanged and 86401 is cut
// to kMaxRetryAfter. A number too large for 64 bits is cut the same way when positive and refused
// when negative, so an overflow must not lose the sign.
INSTANTIATE_TEST_SUITE_P(
    Table, RetryAfter,
    ::testing::Values(RetryCase{QStringLiteral(" 120 "), seconds(120)},
                      RetryCase{QStringLiteral("0"), seconds(0)}, RetryCase{QStringLiteral("+7"), seconds(7)},
                      RetryCase{QStringLiteral("0x10"), seconds(16)},
                      RetryCase{QStringLiteral("-5"), std::nullopt},
                      RetryCase{QStringLiteral("soon"), std::nullopt},
                      RetryCase{QStringLiteral("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt},
                      RetryCase{QStringLiteral("1.5"), std::nullopt}, RetryCase{QString(), std::nullopt},
                      RetryCase{QStringLiteral("86400"), seconds(86400)},
                      RetryCase{QStringLiteral("86401"), kMaxRetryAfter},
                      RetryCase{QStringLiteral("0x7fffffffffffffff"), kMaxRetryAfter},
                      RetryCase{QStringLiteral("99999999999999999999"), kMaxRetryAfter},
                      RetryCase{QStringLiteral("-99999999999999999999"), std::nullopt},
                      RetryCase{std::nullopt, std::nullopt}),
    [](const auto& info) { return quorvan::test::caseName(info.param.value, info.index); });

TEST(ApiClientOrigin, AcceptsHttpsAndLoopbackHttpOnly)
{
    // A bare host name gets https in front.
    EXPECT_EQ(ApiClientOptions::originFromSetting(QStringLiteral("account.quorvan.app")).toString(),
              QStringLiteral("https://account.quorvan.app"));
    // A closing slash is dropped and the port is kept, so paths can be appended to the result.
    EXPECT_EQ(ApiClientOptions::originFromSetting(QStringLiteral("https://h.example:8443/")).toString(),
              QStringLiteral("https://h.example:8443"));
    // Plain http is accepted for the loopback machine only, by name or by IPv4 or IPv6 address.
    for (const char* ok : {"http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9"}) {
        EXPECT_NO_THROW(ApiClientOptions::originFromSetting(QString::fromLatin1(ok))) << ok;
    }
    // Among the refused settings are plain http to another host, a foreign scheme, a path, a user
    // with a password, and a query: an origin holds scheme, host and port alone.
    for (const char* bad :
         {"http://example.org", "ftp://h", "https://h/path", "https://u:p@h", "", "https://h?q=1"}) {
        EXPECT_THROW(ApiClientOptions::originFromSetting(QString::fromLatin1(bad)), ApiConfigError) << bad;
    }
}

// One failure as the transport hands it over, and the exception expected from it.
struct MapCase {
    const char* name;
    TransportFailure failure;
    const char* code;
    // Empty when the exception is to carry no HTTP status, as for a timeout or a cancelled
    // request.
    std::optional<int> status;
    std::optional<seconds> retryAfter;
    // Null leaves the message unchecked.
    const char* message = nullptr;
    friend void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }
};

// Stands for a reply that did arrive with an error status. The retry argument is the raw header
// text; nothing there means that the header was missing.
TransportFailure status(int code, const char* body, std::optional<QByteArray> retry = std::nullopt)
{
    return {TransportFailure::Kind::ErrorStatus, code, QByteArray(body), retry, {}};
}

// Stands for a failure without a reply, hence status 0 and no body; the message is the transport's
// own text.
TransportFailure kind(TransportFailure::Kind k, const char* message = "")
{
    return {k, 0, {}, std::nullopt, QString::fromLatin1(message)};
}

// Error bodies nested deeper than any reply we read are refused as bodies, before anything copies them.
const QByteArray kDeepBody = quorvan::test::deepJson();
// Only the details are deep here, and the code beside them could be read. The table still expects
// RATE_LIMITED and not BAD, so one member that is too deep discards the whole body.
const QByteArray kDeepDetails = R"({"code":"BAD","details":)" + quorvan::test::deepJson() + "}";

class TransportMapping : public ::testing::TestWithParam<MapCase> {};

// Compares code, status and delay for each row, so a row that leaves one of the last two out
// asserts that it is absent.
TEST_P(TransportMapping, Maps)
{
    const auto& c = GetParam();
    const ApiException e = mapTransportFailure(c.failure);
    EXPECT_EQ(e.code(), QLatin1String(c.code));
    EXPECT_EQ(e.statusCode(), c.status);
    EXPECT_EQ(e.retryAfter(), c.retryAfter);
    if (c.message) {
        EXPECT_EQ(e.message(), QLatin1String(c.message));
    }
}

using K = TransportFailure::Kind;
// A code in a readable JSON body wins; otherwise 429 becomes RATE_LIMITED and other statuses
// HTTP_ERROR. The delay is read from the header whatever the body is, and of a repeated header,
// "5, 7", the first value counts. Among connection errors the text decides: a refused connection
// becomes SERVER_UNREACHABLE with status 503, although no server sent that, while an unknown host
// stays NETWORK_ERROR without a status.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportMapping,
    ::testing::Values(
        MapCase{"certificate",
                kind(K::CertificateRejected),
                "CERTIFICATE_ERROR",
                {},
                {},
                "Invalid SSL certificate"},
        MapCase{"json429", status(429, R"({"code":"SLOW_DOWN"})", "120"), "SLOW_DOWN", 429, seconds(120)},
        MapCase{"html429",
                status(429, "<html>", "Wed, 21 Oct 2015 07:28:00 GMT"),
                "RATE_LIMITED",
                429,
                {},
                "Too many requests"},
        MapCase{"bare429", status(429, ""), "RATE_LIMITED", 429, {}},
        MapCase{"repeated429", status(429, "", "5, 7"), "RATE_LIMITED", 429, seconds(5)},
        MapCase{
            "text502", status(502, "Bad gateway"), "HTTP_ERROR", 502, {}, "Request failed with status 502"},
        MapCase{
            "json404", status(404, R"({"code":"NOT_FOUND","message":"nope"})"), "NOT_FOUND", 404, {}, "nope"},
        MapCase{"array500", status(500, "[1]"), "HTTP_ERROR", 500, {}},
        MapCase{"truncated400", status(400, R"({"code":)"), "HTTP_ERROR", 400, {}},
        MapCase{"deepBody400", status(400, kDeepBody.constData()), "HTTP_ERROR", 400, {}},
        MapCase{"deepDetails429", status(429, kDeepDetails.constData(), "9"), "RATE_LIMITED", 429,
                seconds(9)},
        MapCase{"cancelled", kind(K::Cancelled), "CANCELLED", {}, {}, "The request was cancelled"},
        MapCase{"refused", kind(K::ConnectionError, "Connection refused"), "SERVER_UNREACHABLE", 503, {}},
        MapCase{"hostNotFound",
                kind(K::ConnectionError, "Host x not found"),
                "NETWORK_ERROR",
                {},
                {},
                "Host x not found"},
        MapCase{"other", kind(K::Other), "NETWORK_ERROR", {}, {}, "Unable to connect to the server"},
        MapCase{"timeout", kind(K::Timeout), "TIMEOUT", {}, {}, "The request timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- over HTTP ----

class ApiClientTest : public AccountServiceTest {
  protected:
    // Needs at least one recorded request. It returns a copy, so a test can keep it while further
    // requests are made.
    LocalAccountService::RecordedRequest lastRequest() { return service->requests().constLast(); }

    // Takes the path without the /api/v1 prefix, as the client does. Replies queued for the same
    // path are used up in order, one for each request. Status 0 makes the service leave the
    // request unanswered, which the timeout test relies on.
    void inject(const char* path, int code, QByteArray body, LocalAccountService::HeaderList headers = {})
    {
        service->injectReply(QStringLiteral("/api/v1") + QLatin1String(path),
                             {code, std::move(body), std::move(headers)});
    }
};

// The first call is made without a session and must leave the token header out altogether.
TEST_F(ApiClientTest, SendsHeadersAndPicksUpStoredToken)
{
    run(api->kdfPolicy());
    auto sent = lastRequest();
    EXPECT_EQ(sent.path, QStringLiteral("/api/v1/auth/kdf-policy"));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("X-App-Version"), ApiClient::installedVersion().toUtf8());
    EXPECT_EQ(sent.header("X-App-Platform"), "linux");
    EXPECT_FALSE(sent.header("X-Session-Token"));

    // The token goes into the store only, not into the client, so the next request shows that the
    // client looks there by itself and then keeps what it found.
    run(tokens->saveSession(QStringLiteral("stored-token"), QStringLiteral("u")));
    run(api->kdfPolicy());
    EXPECT_EQ(lastRequest().header("X-Session-Token"), "stored-token");
    EXPECT_EQ(client->sessionToken, QStringLiteral("stored-token"));
}

TEST_F(ApiClientTest, ReplyBodies)
{
    // The same reply is judged at two levels: the plain client reads a successful reply without a
    // body as an object with no members, while the typed call fails because the member it needs is
    // not there.
    inject("/auth/kdf-policy", 200, "");
    EXPECT_EQ(run(client->get(QStringLiteral("/auth/kdf-policy"))), ApiJson::object());
    inject("/auth/kdf-policy", 200, "");
    EXPECT_THROW(run(api->kdfPolicy()), ApiFormatError);
    // In turn: no JSON at all, an array, an object cut off in the middle, and a bare string. A
    // success status does not make up for any of them.
    for (const char* body : {"<html>", "[1,2]", "{\"v2_enabled\":", "\"text\""}) {
        inject("/auth/kdf-policy", 200, body);
        EXPECT_THROW(run(api->kdfPolicy()), ApiFormatError) << body;
    }
    // A reply wider than any the service writes is refused, though the member read is there, and
    // so is one that names a member twice.
    QByteArray wide = "{\"v2_enabled\":true";
    // With v2_enabled already in place, the loop brings the object to kMaxReplyJsonItems + 1
    // members, one more than the limit.
    for (std::size_t i = 0; i < kMaxReplyJsonItems; ++i) {
        wide += ",\"m" + QByteArray::number(qulonglong(i)) + "\":0";
    }
    wide += "}";
    for (const QByteArray& body : {wide, QByteArray("{\"v2_enabled\":true,\"v2_enabled\":false}")}) {
        inject("/auth/kdf-policy", 200, body);
        // Only the start of the body is printed, since the wide one would flood the failure
        // message.
        EXPECT_THROW(run(api->kdfPolicy()), ApiFormatError) << body.left(40).toStdString();
    }
}

// One 401 reply and the state of the client's token around it.
struct EndedCase {
    const char* code;
    bool sendToken;
    // True when another sign-in changes the token while the request is still on its way.
    bool tokenReplacedInFlight;
    // Whether the end of the session is to be reported; the cached token is expected to be gone
    // either way.
    bool reported;
    friend void PrintTo(const EndedCase& c, std::ostream* os)
    {
        *os << c.code << (c.sendToken ? " with token" : " without token")
            << (c.tokenReplacedInFlight ? ", replaced" : "");
    }
};

class SessionEnded : public ApiClientTest, public ::testing::WithParamInterface<EndedCase> {};

// A report names the token that was sent and is made only if that token is still the current one.
// The cache is checked in each row and must be empty afterwards, even where token-2 had taken the
// place of token-1.
TEST_P(SessionEnded, ReportsOnlyForCurrentTokenAndClearsCache)
{
    const auto& c = GetParam();
    if (c.sendToken) {
        client->sessionToken = QStringLiteral("token-1");
    }
    inject("/auth/user/details", 401, QByteArray(R"({"code":")") + c.code + R"("})");
    // A QCoro task starts running when it is called, so the request is made with token-1 before
    // the next lines replace it; the reply is handled only when the task is awaited below.
    auto pending = client->get(QStringLiteral("/auth/user/details"));
    if (c.tokenReplacedInFlight) {
        client->sessionToken = QStringLiteral("token-2");
    }
    const auto e = failure(std::move(pending));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QLatin1String(c.code));
    EXPECT_EQ(e->statusCode(), 401);
    EXPECT_FALSE(client->sessionToken.has_value());
    using Report = QPair<QString, QString>;
    const QList<Report> expected =
        c.reported ? QList<Report>{{QLatin1String(c.code), QStringLiteral("token-1")}} : QList<Report>{};
    EXPECT_EQ(endedReports, expected);
}

// SESSION_REVOKED and PASSWORD_CHANGED are reported when they concern the current token.
// UNAUTHORIZED and SESSION_EXPIRED never are, although they arrive with a token that was not
// replaced.
INSTANTIATE_TEST_SUITE_P(Table, SessionEnded,
                         ::testing::Values(EndedCase{"SESSION_REVOKED", true, false, true},
                                           EndedCase{"PASSWORD_CHANGED", true, false, true},
                                           EndedCase{"SESSION_REVOKED", true, true, false},
                                           EndedCase{"PASSWORD_CHANGED", false, false, false},
                                           EndedCase{"UNAUTHORIZED", true, false, false},
                                           EndedCase{"SESSION_EXPIRED", true, false, false}),
                         [](const auto& info) {
                             // The code alone would not do as a name: two codes occur twice, and
                             // GoogleTest needs unique names.
                             return quorvan::test::caseName(
                                 info.param.code, info.param.sendToken ? "with_token" : "without_token",
                                 info.param.tokenReplacedInFlight ? "replaced" : "kept");
                         });

TEST_F(ApiClientTest, RealSessionRevocationAndStaleToken)
{
    registerAndSignIn();
    service->endSessions(QStringLiteral("ann@example.org"), QStringLiteral("SESSION_REVOKED"));
    // Copied before the call, because the failed request empties client->sessionToken and the
    // report has to be compared with the token that was sent.
    const QString token = *client->sessionToken;
    auto e = failure(api->getUserDetails());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isSessionRevoked());
    EXPECT_EQ(endedReports, (QList<QPair<QString, QString>>{{QStringLiteral("SESSION_REVOKED"), token}}));

    // A token the server does not know is plainly unauthorised.
    client->sessionToken = token.left(token.lastIndexOf(u'.')) + QStringLiteral(".forged");
    e = failure(api->getUserDetails());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("UNAUTHORIZED"));
    // Still the one report from the revocation above; the unknown token has added none.
    EXPECT_EQ(endedReports.size(), 1);
}

TEST_F(ApiClientTest, UpgradeRequired)
{
    // Both replies are queued before either call, so the first call gets the HTML and the second
    // the JSON object without a code. That is why the two codes expected below differ.
    inject("/auth/kdf-policy", 426, "<html>");
    inject("/auth/kdf-policy", 426, "{}");
    EXPECT_EQ(failure(api->kdfPolicy())->code(), QStringLiteral("HTTP_ERROR"));
    EXPECT_EQ(failure(api->kdfPolicy())->code(), QStringLiteral("UNKNOWN_ERROR"));
    // The queued replies are used up by now, so this refusal is made by the service itself and
    // names the minimum version.
    service->setMinimumVersion(QStringLiteral("99.0"));
    const auto e = failure(api->kdfPolicy());
    EXPECT_EQ(e->code(), QStringLiteral("UPGRADE_REQUIRED"));
    EXPECT_EQ(e->statusCode(), 426);
    // Each 426 is reported, whatever its body; without a readable version the report carries none.
    EXPECT_EQ(upgradeReports,
              (QList<std::optional<QString>>{std::nullopt, std::nullopt, QStringLiteral("99.0")}));
}

TEST_F(ApiClientTest, RateLimitedWithEveryRetryAfterForm)
{
    const std::pair<QByteArray, std::optional<seconds>> forms[] = {
        {"120", seconds(120)},
        {"0", seconds(0)},
        {"-3", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"later", std::nullopt}};
    // Each value is sent twice, with a JSON body and with HTML, and with the header name in
    // different case. The delay must come out the same, so it depends on neither.
    for (const auto& [value, expected] : forms) {
        SCOPED_TRACE(value.toStdString());
        inject("/auth/refresh", 429, R"({"code":"RATE_LIMITED","message":"slow"})", {{"Retry-After", value}});
        auto e = failure(api->refreshToken());
        EXPECT_EQ(e->retryAfter(), expected);
        EXPECT_EQ(e->message(), QStringLiteral("slow"));
        inject("/auth/refresh", 429, "<html>busy</html>", {{"retry-after", value}});
        e = failure(api->refreshToken());
        EXPECT_EQ(e->retryAfter(), expected);
        EXPECT_EQ(e->code(), QStringLiteral("RATE_LIMITED"));
        EXPECT_TRUE(e->isRateLimited());
    }
    // Without the header the exception has no delay, which is not the same as the delay of 0 in
    // the table above.
    inject("/auth/refresh", 429, "");
    EXPECT_FALSE(failure(api->refreshToken())->retryAfter().has_value());
}

TEST_F(ApiClientTest, TimeoutIsToldApartFromCancellation)
{
    ApiClientOptions quick = clientOptions();
    // Short limits keep the test quick, as the unanswered request has to run into one of them.
    quick.connectTimeout = quick.receiveTimeout = std::chrono::milliseconds(150);
    startStack({}, quick);
    inject("/auth/kdf-policy", 0, {});
    EXPECT_EQ(failure(api->kdfPolicy())->code(), QStringLiteral("TIMEOUT"));

    inject("/auth/kdf-policy", 0, {});
    auto pending = api->kdfPolicy();
    // Cancelled right after the start, with no turn of the event loop between, so the 150 ms limit
    // cannot be reached first and the two codes stay distinct.
    client->cancelAll();
    EXPECT_EQ(failure(std::move(pending))->code(), QStringLiteral("CANCELLED"));
}

TEST_F(ApiClientTest, RefusedPortIsServerUnreachable)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    // The probe only finds a free port. It is closed before the client connects, so nothing
    // listens there and the connection is refused.
    probe.close();
    ApiClientOptions options;
    options.origin = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    ApiClient refused(sessionEnded, *tokens, {}, options);
    const auto e = failure(refused.get(QStringLiteral("/auth/kdf-policy")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("SERVER_UNREACHABLE"));
    // The status is set by the mapping; no reply was received.
    EXPECT_EQ(e->statusCode(), 503);
}

TEST_F(ApiClientTest, HugeBodiesAreDropped)
{
    ApiClientOptions small = clientOptions();
    small.maxBodyBytes = 64 * 1024;
    startStack({}, small);
    // Valid JSON with the member the call needs, so nothing but its size, over 200 KiB against a
    // limit of 64 KiB, can make it fail.
    const QByteArray huge = "{\"v2_enabled\":true,\"pad\":\"" + QByteArray(200 * 1024, 'x') + "\"}";
    inject("/auth/kdf-policy", 200, huge);
    auto e = failure(api->kdfPolicy());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("NETWORK_ERROR"));
    EXPECT_EQ(e->message(), QStringLiteral("Reply too large"));
    // With an error status the size still decides: the result is NETWORK_ERROR and not the
    // HTTP_ERROR that a 500 otherwise gives.
    inject("/auth/kdf-policy", 500, huge);
    EXPECT_EQ(failure(api->kdfPolicy())->code(), QStringLiteral("NETWORK_ERROR"));
}

TEST_F(ApiClientTest, RejectedCertificateIsCertificateError)
{
    if (!QSslSocket::supportsSsl()) {
        GTEST_SKIP() << "no TLS backend";
    }
    const TestRsaKey key;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The certificate is issued for the address the client connects to, so it is refused for being
    // self-signed and not for a wrong name.
    tls.setLocalCertificate(QSslCertificate(key.selfSignedCertificatePem("127.0.0.1")));
    tls.setPrivateKey(QSslKey(key.privatePem(), QSsl::Rsa));
    QSslServer tlsServer;
    tlsServer.setSslConfiguration(tls);
    ASSERT_TRUE(tlsServer.listen(QHostAddress::LocalHost));

    ApiClientOptions options;
    options.origin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(tlsServer.serverPort()));
    ApiClient tlsClient(sessionEnded, *tokens, {}, options);
    const auto e = failure(tlsClient.get(QStringLiteral("/auth/kdf-policy")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("CERTIFICATE_ERROR"));

    // Plain HTTP where TLS is expected fails the handshake without any certificate.
    options.origin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(service->port()));
    // The local service speaks plain HTTP on this port. The code must differ from the one above,
    // so that a broken handshake is not taken for a bad certificate.
    ApiClient plainClient(sessionEnded, *tokens, {}, options);
    EXPECT_EQ(failure(plainClient.get(QStringLiteral("/auth/kdf-policy")))->code(),
              QStringLiteral("NETWORK_ERROR"));
}

// Answers every connection with fixed bytes and closes it.
class RawServer : public QTcpServer {
  public:
    explicit RawServer(QByteArray answer) : m_answer(std::move(answer))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, hence the loop.
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    s->readAll();
                    s->write(m_answer);
                    // Closes only after the bytes written above have gone out, so the client sees
                    // the whole answer and then the end of the connection.
                    s->disconnectFromHost();
                });
            }
        });
        // Picks a free port, which the test reads back through serverPort().
        listen(QHostAddress::LocalHost);
    }

  private:
    QByteArray m_answer;
};

TEST_F(ApiClientTest, TruncatedAndMalformedRepliesFail)
{
    // The body sent is 13 bytes long. The first answer promises 100, so the connection ends too
    // early. The second promises 12, which makes a complete reply whose JSON is cut off. The third
    // has no status line.
    const QByteArray answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"v2_enabled\"",
        "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"v2_enabled\"",
        "garbage\r\n\r\n",
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.toStdString());
        RawServer raw(answer);
        ApiClientOptions options;
        options.origin = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort()));
        ApiClient rawClient(sessionEnded, *tokens, {}, options);
        AuthApiService rawApi(rawClient);
        // Either exception will do, since the fault may show in the transport or only when the
        // body is read. An exception of another type leaves the loop and fails the test.
        bool failed = false;
        try {
            run(rawApi.kdfPolicy());
        } catch (const ApiException&) {
            failed = true;
        } catch (const ApiFormatError&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
    }
}

} // namespace
