#pragma once

#include "account_api/models/api_json.h"
#include "account_api/services/api_exception.h"
#include "foundation/runtime/http_exchange.h"
#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvan {

class SessionEndedNotifier;
class TokenStorage;

// The account service's origin unless a setting names another ("host", "host:port" or
// "https://host[:port]").
inline constexpr const char* kDefaultAccountServiceHost = "account.quorvan.app";

// A wrong account-service address in the settings.
class ApiConfigError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// A failed exchange as the transport saw it, before it becomes an ApiException.
struct TransportFailure {
    enum class Kind { CertificateRejected, ErrorStatus, Cancelled, ConnectionError, Other, Timeout };
    Kind kind = Kind::Other;
    int status = 0;                             // ErrorStatus only
    QByteArray body;                            // ErrorStatus only
    std::optional<QByteArray> retryAfterHeader; // ErrorStatus only
    QString message;                            // the transport's own text
};

// The one mapping from transport failures to ApiException.
ApiException mapTransportFailure(const TransportFailure& failure);

// Seconds from a "retry-after" value: a whole number (decimal, or hexadecimal with "0x"),
// optionally signed; negative numbers, dates and other texts give none. Longer waits, up to numbers
// beyond 64 bits, are clamped to kMaxRetryAfter so that turning them into times cannot overflow.
inline constexpr std::chrono::seconds kMaxRetryAfter{24 * 60 * 60};
std::optional<std::chrono::seconds> parseRetryAfter(const std::optional<QString>& value);

// Members and elements of an account-service reply: the widest, the user's details, holds a few
// dozen members.
inline constexpr std::size_t kMaxReplyJsonItems = 256;

// Reply bodies as JSON: an empty body is {}; anything else must be a JSON object within
// kMaxReplyJsonItems.
ApiJson parseReplyBody(const QByteArray& body);

struct ApiClientOptions {
    QUrl origin = originFromSetting(QString::fromLatin1(kDefaultAccountServiceHost));
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds receiveTimeout{30000};
    // Replies above this size are dropped unread.
    qint64 maxBodyBytes = 1024 * 1024;
    // A reply's heads together; the service sends a few short fields.
    qint64 maxHeadBytes = 64 * 1024;

    // Reads the host setting. HTTPS always, except plain HTTP for a loopback address.
    static QUrl originFromSetting(const QString& value);
};

// The HTTP client of the account service. Adds version, platform and session token to every
// request, reports ended sessions (401) and too-old versions (426), and turns every failure
// into an ApiException. Lives as long as the application root; requests in flight when it
// is destroyed end their callers' waits with TaskCancelled.
class ApiClient : public QObject {
    Q_OBJECT
  public:
    using Headers = QHash<QString, QString>;
    using UpgradeRequiredReporter = std::function<void(std::optional<QString> minVersion)>;

    ApiClient(SessionEndedNotifier& sessionEnded, TokenStorage& tokenStorage,
              UpgradeRequiredReporter upgradeRequired, ApiClientOptions options = {},
              QObject* parent = nullptr);
    ~ApiClient() override;

    // The cached session token; the session manager writes it after sign-in and refresh.
    std::optional<QString> sessionToken;

    QCoro::Task<> init();
    void clearSessionToken() { sessionToken.reset(); }

    QCoro::Task<ApiJson> get(QString path);
    QCoro::Task<ApiJson> post(QString path, std::optional<ApiJson> data = std::nullopt);
    QCoro::Task<ApiJson> postWithHeaders(QString path, std::optional<ApiJson> data, Headers headers);

    // Aborts every request in flight; each fails with "CANCELLED", its caller resumed before this
    // returns. Returns how many it aborted.
    int cancelAll();

    QUrl baseUrl() const { return m_baseUrl; }
    static QString installedVersion();
    static QString platformName() { return QStringLiteral("linux"); }

  private:
    QCoro::Task<ApiJson> send(QByteArray method, QString path, std::optional<ApiJson> data, Headers headers);
    QCoro::Task<> onFailedReply(int status, const QByteArray& body, const QByteArray& carriedToken);
    QCoro::Task<> reportSessionEnded(const QByteArray& body, const QByteArray& carriedToken);

    SessionEndedNotifier& m_sessionEnded;
    TokenStorage& m_tokenStorage;
    UpgradeRequiredReporter m_upgradeRequired;
    ApiClientOptions m_options;
    QUrl m_baseUrl;
    // Before the task scope, which goes first: requests cut off by the client's end see it gone.
    HttpExchanges m_exchanges;
    TaskScope m_tasks{QStringLiteral("ApiClient")};
};

} // namespace quorvan
