/*
 * Sends JSON requests to the account service and gives back a JSON object or throws. The public
 * request methods all go through send, which attaches the session token, runs one HttpExchange and
 * parses a 2xx body. Every other outcome is gathered in a TransportFailure: for an error status
 * onFailedReply first deals with 401 and 426, then mapTransportFailure chooses the ApiException.
 * The token in sessionToken is shared by all requests and can change while one waits, so send
 * keeps a copy of the token it sent.
 */
#include "account_api/services/api_client.h"

#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "foundation/runtime/app_version.h"
#include "foundation/runtime/loopback_host.h"
#include "foundation/utils/json_input.h"

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <memory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcApi, "quorvan.api")

namespace {

constexpr const char* kApiPrefix = "/api/v1";

// An unreachable host and a connection cut midway become the same kind, and a failure without a
// case here becomes Other. send handles bodyTooLong itself before calling this.
TransportFailure::Kind kindOf(HttpExchange::Failure failure)
{
    using Failure = HttpExchange::Failure;
    switch (failure) {
    case Failure::unreachable:
    case Failure::cut:
        return TransportFailure::Kind::ConnectionError;
    case Failure::timedOut:
        return TransportFailure::Kind::Timeout;
    case Failure::cancelled:
        return TransportFailure::Kind::Cancelled;
    case Failure::certificateRejected:
        return TransportFailure::Kind::CertificateRejected;
    default:
        return TransportFailure::Kind::Other;
    }
}

} // namespace

// Reads whole seconds, decimal or hexadecimal after 0x, with an optional sign, so "0x1F" means 31.
// Results are capped at kMaxRetryAfter; text that is no such number gives none.
std::optional<std::chrono::seconds> parseRetryAfter(const std::optional<QString>& value)
{
    if (!value) {
        return std::nullopt;
    }
    QString text = value->trimmed();
    bool negative = false;
    if (text.startsWith(u'+') || text.startsWith(u'-')) {
        negative = text.startsWith(u'-');
        text.remove(0, 1);
    }
    int base = 10;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        text.remove(0, 2);
    }
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // toLongLong would accept a sign of its own: without this check "+-5" would lose its plus
    // above and come out as minus five seconds.
    for (const QChar c : text) {
        const bool digit = c >= u'0' && c <= u'9';
        const bool hex = base == 16 && ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
        if (!digit && !hex) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok, base);
    if (negative) {
        // "-0" still means no wait; other negative values give none and are not raised to zero.
        return ok && n == 0 ? std::optional(std::chrono::seconds(0)) : std::nullopt;
    }
    // Every character is a digit, so a failed read is a number too large for 64 bits.
    if (!ok || n > kMaxRetryAfter.count()) {
        return kMaxRetryAfter;
    }
    return std::chrono::seconds(n);
}

ApiJson parseReplyBody(const QByteArray& body)
{
    // A blank reply counts as an empty object, so requests answered without a body succeed.
    // Reading a model with required members from it still throws.
    if (body.trimmed().isEmpty()) {
        return ApiJson::object();
    }
    // The transport took at most ApiClientOptions::maxBodyBytes.
    ApiJson json = parseJsonInput<ApiJson>(body, JsonLimits(kJsonMaxBytes, kMaxReplyJsonItems));
    // A valid array or bare value is refused as well, so callers can look up members without
    // testing the type first.
    if (json.is_discarded() || !json.is_object()) {
        throw ApiFormatError(QStringLiteral("Reply body is not a JSON object"));
    }
    return json;
}

ApiException mapTransportFailure(const TransportFailure& failure)
{
    using Kind = TransportFailure::Kind;
    switch (failure.kind) {
    case Kind::CertificateRejected:
        return ApiException::certificateError();
    case Kind::ErrorStatus: {
        std::optional<ApiJson> body;
        try {
            const ApiJson parsed = parseReplyBody(failure.body);
            // A blank body parsed to {} above. Leaving body unset here selects httpError or
            // rateLimited instead of an exception read from an empty object; a body that is not
            // JSON, such as an HTML page, takes the same route through the catch.
            if (!failure.body.trimmed().isEmpty()) {
                body = parsed;
            }
        } catch (const ApiFormatError&) {
        }
        if (failure.status == 429) {
            std::optional<QString> header;
            if (failure.retryAfterHeader) {
                // A repeated header arrives joined by commas; the first value counts.
                header = QString::fromLatin1(failure.retryAfterHeader->split(',').first());
            }
            // A date in the header, say "Wed, 21 Oct", has been cut at its comma to "Wed" and
            // gives no retry time.
            const auto retry = parseRetryAfter(header);
            return body ? ApiException::fromJson(*body, 429, retry) : ApiException::rateLimited(retry);
        }
        return body ? ApiException::fromJson(*body, failure.status) : ApiException::httpError(failure.status);
    }
    case Kind::Cancelled:
        return ApiException::cancelled();
    case Kind::ConnectionError:
        // Rests on the wording of the transport's message; any other text falls through to
        // networkError.
        if (failure.message.contains(QLatin1String("Connection refused"))) {
            return ApiException::serverUnreachable();
        }
        return ApiException::networkError(failure.message);
    case Kind::Other:
        return ApiException::networkError(failure.message);
    case Kind::Timeout:
        return ApiException::timeout();
    }
    return ApiException::networkError(failure.message);
}

// Accepts a host with an optional scheme and port; without "://" the scheme is https. User info, a
// query, a fragment or a path throws ApiConfigError, except for a lone "/", which is removed so
// that equal origins come out alike.
QUrl ApiClientOptions::originFromSetting(const QString& value)
{
    const QString text = value.trimmed();
    QUrl url(text.contains(QLatin1String("://")) ? text : QStringLiteral("https://") + text,
             QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
        throw ApiConfigError(QStringLiteral("Account service address is not a valid origin"));
    }
    const QString scheme = url.scheme().toLower();
    // Requests carry the session token, so plain HTTP is accepted only towards this machine
    // itself.
    if (scheme != QLatin1String("https") &&
        !(scheme == QLatin1String("http") && isLoopbackHost(url.host()))) {
        throw ApiConfigError(QStringLiteral("Account service address must use HTTPS"));
    }
    url.setPath(QString());
    return url;
}

ApiClient::ApiClient(SessionEndedNotifier& sessionEnded, TokenStorage& tokenStorage,
                     UpgradeRequiredReporter upgradeRequired, ApiClientOptions options, QObject* parent)
    : QObject(parent), m_sessionEnded(sessionEnded), m_tokenStorage(tokenStorage),
      m_upgradeRequired(std::move(upgradeRequired)), m_options(std::move(options))
{
    m_baseUrl = m_options.origin;
    m_baseUrl.setPath(QString::fromLatin1(kApiPrefix));
}

ApiClient::~ApiClient() = default;

// Cuts build metadata, so "1.4.0+77" becomes "1.4.0". The text is worked out at the first call and
// kept for the life of the process.
QString ApiClient::installedVersion()
{
    static const QString version = [] {
        const QString v = appVersionText();
        return v.left(v.indexOf(u'+') < 0 ? v.size() : v.indexOf(u'+'));
    }();
    return version;
}

QCoro::Task<> ApiClient::init()
{
    // The keyring answers later; the client may be gone by then.
    const auto alive = m_tasks.guard();
    // The guard must be taken before this wait, as m_tasks goes with the client, and check has to
    // run before a member is touched. A storage error passes to the caller here, unlike in send.
    const auto stored = co_await m_tokenStorage.getSessionToken();
    alive.check();
    sessionToken = stored;
}

QCoro::Task<ApiJson> ApiClient::get(QString path)
{
    co_return co_await send("GET", std::move(path), std::nullopt, {});
}

QCoro::Task<ApiJson> ApiClient::post(QString path, std::optional<ApiJson> data)
{
    co_return co_await send("POST", std::move(path), std::move(data), {});
}

QCoro::Task<ApiJson> ApiClient::postWithHeaders(QString path, std::optional<ApiJson> data, Headers headers)
{
    co_return co_await send("POST", std::move(path), std::move(data), std::move(headers));
}

int ApiClient::cancelAll()
{
    // Reaches the exchanges that send has registered. A request still waiting for the token
    // storage has no exchange yet.
    return m_exchanges.cancelAll();
}

// The parameters are taken by value because the coroutine outlives the caller's expression;
// references to temporaries would dangle after the first wait.
QCoro::Task<ApiJson> ApiClient::send(QByteArray method, QString path, std::optional<ApiJson> data,
                                     Headers headers)
{
    // With no token in memory, each request asks the storage again, so a token stored later is
    // picked up. If the storage fails, the request goes out without one.
    if (!sessionToken) {
        const auto alive = m_tasks.guard();
        try {
            const auto stored = co_await m_tokenStorage.getSessionToken();
            alive.check();
            if (stored) {
                sessionToken = stored;
            }
        } catch (const std::exception&) {
            qCWarning(lcApi) << "ApiClient: session token unavailable";
        }
    }
    // No cookies (a second, unmanaged credential) and no redirects (which would carry the session
    // token to wherever they point): the exchange has neither.
    HttpExchange::Headers fields{{"Content-Type", "application/json"},
                                 {"Accept", "application/json"},
                                 {"X-App-Version", installedVersion().toUtf8()},
                                 {"X-App-Platform", platformName().toUtf8()}};
    // These are added to the fixed fields and do not replace them: passing "Accept" puts a second
    // entry in the list.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        fields.append({it.key().toUtf8(), it.value().toUtf8()});
    }
    // Copied now because sessionToken may change before the reply arrives, and reportSessionEnded
    // must know which token was refused.
    const QByteArray carriedToken = sessionToken ? sessionToken->toUtf8() : QByteArray();
    if (!carriedToken.isEmpty()) {
        fields.append({"X-Session-Token", carriedToken});
    }
    const QByteArray payload = data ? QByteArray::fromStdString(data->dump()) : QByteArray();

    const bool tls = m_baseUrl.scheme() == QLatin1String("https");
    const int connectMs = int(m_options.connectTimeout.count());
    const int receiveMs = int(m_options.receiveTimeout.count());
    // However steadily bytes come, a request ends within both time-outs together.
    HttpExchange exchange(
        m_baseUrl.host(), m_baseUrl.port(tls ? 443 : 80),
        {connectMs, receiveMs, connectMs + receiveMs, m_options.maxHeadBytes, m_options.maxBodyBytes},
        tls ? HttpExchange::Transport::tls : HttpExchange::Transport::plain);
    // Registered before start so that cancelAll can find the exchange, and kept in a named
    // variable because a temporary would end with this statement.
    const HttpExchanges::Entry underWay = m_exchanges.add(exchange);
    QUrl url = m_baseUrl;
    // The path must begin with a slash: "/login" becomes "/api/v1/login", while "login" would run
    // into the prefix.
    url.setPath(m_baseUrl.path() + path);
    exchange.start(method, url.path(QUrl::FullyEncoded).toUtf8(), fields, payload);
    const auto alive = m_tasks.guard();
    co_await exchange.finished();
    alive.check();

    const int status = exchange.status();
    TransportFailure failure;
    failure.message = exchange.errorString();
    // Tested before the general branch, which would otherwise replace this text with the
    // transport's own.
    if (exchange.failure() == HttpExchange::Failure::bodyTooLong) {
        failure.kind = TransportFailure::Kind::Other;
        failure.message = QStringLiteral("Reply too large");
    } else if (exchange.failure() != HttpExchange::Failure::none) {
        failure.kind = kindOf(exchange.failure());
    } else if (status < 200 || status > 299) {
        failure.kind = TransportFailure::Kind::ErrorStatus;
        failure.status = status;
        failure.body = exchange.takeBody();
        // Repeated fields read as one, joined by commas.
        for (const auto& [name, value] : exchange.headers()) {
            // Only the lower-case name matches. Two fields "120" and "60" become "120, 60", from
            // which mapTransportFailure takes 120.
            if (name == "retry-after") {
                failure.retryAfterHeader =
                    failure.retryAfterHeader ? *failure.retryAfterHeader + ", " + value : value;
            }
        }
    } else {
        try {
            // A 2xx reply with an unfit body leaves as ApiFormatError and does not pass through
            // mapTransportFailure.
            co_return parseReplyBody(exchange.takeBody());
        } catch (const ApiFormatError&) {
            qCWarning(lcApi).noquote() << "ApiClient:" << method << path << "reply is not a JSON object";
            throw;
        }
    }

    // Awaited before the throw, so the caller that sees a 401 finds the token already dropped.
    if (failure.kind == TransportFailure::Kind::ErrorStatus) {
        co_await onFailedReply(failure.status, failure.body, carriedToken);
    }
    ApiException mapped = mapTransportFailure(failure);
    qCInfo(lcApi).noquote() << "ApiClient:" << method << path << "failed:" << mapped.code();
    throw mapped;
}

// The references point into send's frame and stay valid because send awaits this call directly.
QCoro::Task<> ApiClient::onFailedReply(int status, const QByteArray& body, const QByteArray& carriedToken)
{
    if (status == 401) {
        // Must come before the reset, since it compares the refused token with the one still held.
        // After the reset the next request asks the storage again.
        co_await reportSessionEnded(body, carriedToken);
        sessionToken.reset();
    } else if (status == 426 && m_upgradeRequired) {
        std::optional<QString> minVersion;
        try {
            const ApiJson json = parseReplyBody(body);
            const auto it = json.find("min_version");
            if (it != json.end() && it->is_string()) {
                minVersion = QString::fromStdString(it->get<std::string>());
            }
        } catch (const ApiFormatError&) {
        }
        // Called even when min_version is missing or not text; the reporter then gets none.
        m_upgradeRequired(minVersion);
    }
}

QCoro::Task<> ApiClient::reportSessionEnded(const QByteArray& body, const QByteArray& carriedToken)
{
    QString code;
    try {
        const ApiJson json = parseReplyBody(body);
        const auto it = json.find("code");
        if (it != json.end() && it->is_string()) {
            code = QString::fromStdString(it->get<std::string>());
        }
    } catch (const ApiFormatError&) {
    }
    // Other 401 replies, including those without a readable code, are not announced as an ended
    // session.
    if (code != QLatin1String("PASSWORD_CHANGED") && code != QLatin1String("SESSION_REVOKED")) {
        co_return;
    }
    if (carriedToken.isEmpty()) {
        co_return;
    }
    // Another request's 401 may already have cleared the token in memory; the stored one then
    // decides. If it cannot be read, nothing is reported.
    std::optional<QString> current = sessionToken;
    if (!current) {
        const auto alive = m_tasks.guard();
        try {
            current = co_await m_tokenStorage.getSessionToken();
        } catch (const std::exception&) {
            current.reset();
        }
        alive.check();
    }
    const QString carried = QString::fromUtf8(carriedToken);
    // A late 401 for a token that has since been replaced must not end the newer session.
    if (current && *current == carried) {
        // Not awaited: the handler may still run when the failure reaches the caller.
        auto pending = m_sessionEnded.report(code, carried);
        Q_UNUSED(pending);
    }
}

} // namespace quorvan
