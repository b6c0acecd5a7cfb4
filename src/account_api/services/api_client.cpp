#include "account_api/services/api_client.h"

#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "foundation/runtime/app_version.h"
#include "foundation/runtime/reply_ceiling.h"
#include "foundation/utils/json_input.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <memory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcApi, "quorvan.api")

namespace {

constexpr const char* kApiPrefix = "/api/v1";

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

TransportFailure::Kind kindOf(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return TransportFailure::Kind::ConnectionError;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return TransportFailure::Kind::Timeout;
    case QNetworkReply::OperationCanceledError:
        return TransportFailure::Kind::Cancelled;
    default:
        return TransportFailure::Kind::Other;
    }
}

} // namespace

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
    if (body.trimmed().isEmpty()) {
        return ApiJson::object();
    }
    // The transport took at most ApiClientOptions::maxBodyBytes.
    ApiJson json = parseJsonInput<ApiJson>(body, JsonLimits(kJsonMaxBytes, kMaxReplyJsonItems));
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
            const auto retry = parseRetryAfter(header);
            return body ? ApiException::fromJson(*body, 429, retry) : ApiException::rateLimited(retry);
        }
        return body ? ApiException::fromJson(*body, failure.status) : ApiException::httpError(failure.status);
    }
    case Kind::Cancelled:
        return ApiException::cancelled();
    case Kind::ConnectionError:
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
    if (scheme != QLatin1String("https") &&
        !(scheme == QLatin1String("http") && isLoopbackHost(url.host()))) {
        throw ApiConfigError(QStringLiteral("Account service address must use HTTPS"));
    }
    url.setPath(QString());
    return url;
}

ApiClient::ApiClient(SessionEndedNotifier& sessionEnded, TokenStorage& tokenStorage,
                     UpgradeRequiredReporter upgradeRequired, ApiClientOptions options, QObject* parent)
    : QObject(parent), m_http(new QNetworkAccessManager(this)), m_sessionEnded(sessionEnded),
      m_tokenStorage(tokenStorage), m_upgradeRequired(std::move(upgradeRequired)),
      m_options(std::move(options))
{
    m_baseUrl = m_options.origin;
    m_baseUrl.setPath(QString::fromLatin1(kApiPrefix));
    // Cookies would be a second, unmanaged credential.
    m_http->setCookieJar(nullptr);
}

ApiClient::~ApiClient() = default;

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
    return m_inFlight.cancelAll();
}

QCoro::Task<ApiJson> ApiClient::send(QByteArray method, QString path, std::optional<ApiJson> data,
                                     Headers headers)
{
    QUrl url = m_baseUrl;
    url.setPath(m_baseUrl.path() + path);
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("X-App-Version", installedVersion().toUtf8());
    request.setRawHeader("X-App-Platform", platformName().toUtf8());
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    // A redirect would carry the session token to wherever it points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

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
    if (sessionToken) {
        request.setRawHeader("X-Session-Token", sessionToken->toUtf8());
    }
    const QByteArray carriedToken = request.rawHeader("X-Session-Token");

    const QByteArray payload = data ? QByteArray::fromStdString(data->dump()) : QByteArray();
    const QPointer<QNetworkReply> r =
        method == "GET" ? m_http->get(request) : m_http->sendCustomRequest(request, method, payload);
    auto release = qScopeGuard([r] {
        if (r) {
            r->deleteLater();
        }
    });

    ReplyCeiling ceiling(r.data(), m_options.maxBodyBytes);
    bool timedOut = false;
    bool certificateRejected = false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(m_options.connectTimeout);
    QList<QMetaObject::Connection> links;
    links << QObject::connect(&timer, &QTimer::timeout, r, [&] {
        timedOut = true;
        // Queued so that the reply never finishes inside one of these handlers.
        QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    links << QObject::connect(r, &QNetworkReply::metaDataChanged, r,
                              [&] { timer.start(m_options.receiveTimeout); });
    links << QObject::connect(r, &QNetworkReply::downloadProgress, r,
                              [&](qint64, qint64) { timer.start(m_options.receiveTimeout); });
    links << QObject::connect(r, &QNetworkReply::uploadProgress, r, [&](qint64, qint64) { timer.start(); });
    links << QObject::connect(r, &QNetworkReply::sslErrors, r,
                              [&](const QList<QSslError>&) { certificateRejected = true; });
    timer.start();

    const auto alive = m_tasks.guard();
    co_await m_inFlight.finished(r.data());
    alive.check();
    if (!r) {
        throw ApiException::cancelled();
    }
    for (const auto& link : links) {
        QObject::disconnect(link);
    }
    timer.stop();

    const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    const QNetworkReply::NetworkError error = r->error();

    TransportFailure failure;
    failure.message = r->errorString();
    if (ceiling.exceeded()) {
        // The reply may have finished before the queued abort ran; it is dropped either way.
        failure.kind = TransportFailure::Kind::Other;
        failure.message = QStringLiteral("Reply too large");
    } else if (error == QNetworkReply::OperationCanceledError) {
        failure.kind = timedOut ? TransportFailure::Kind::Timeout : TransportFailure::Kind::Cancelled;
    } else if (certificateRejected) {
        failure.kind = TransportFailure::Kind::CertificateRejected;
    } else if (status != 0 && (status < 200 || status > 299)) {
        failure.kind = TransportFailure::Kind::ErrorStatus;
        failure.status = status;
        failure.body = ceiling.takeBody();
        if (r->hasRawHeader("retry-after")) {
            failure.retryAfterHeader = r->rawHeader("retry-after");
        }
    } else if (error != QNetworkReply::NoError) {
        failure.kind = kindOf(error);
    } else {
        try {
            co_return parseReplyBody(ceiling.takeBody());
        } catch (const ApiFormatError&) {
            qCWarning(lcApi).noquote() << "ApiClient:" << method << path << "reply is not a JSON object";
            throw;
        }
    }
    release.dismiss();
    r->deleteLater();

    if (failure.kind == TransportFailure::Kind::ErrorStatus) {
        co_await onFailedReply(failure.status, failure.body, carriedToken);
    }
    ApiException mapped = mapTransportFailure(failure);
    qCInfo(lcApi).noquote() << "ApiClient:" << method << path << "failed:" << mapped.code();
    throw mapped;
}

QCoro::Task<> ApiClient::onFailedReply(int status, const QByteArray& body, const QByteArray& carriedToken)
{
    if (status == 401) {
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
    if (code != QLatin1String("PASSWORD_CHANGED") && code != QLatin1String("SESSION_REVOKED")) {
        co_return;
    }
    if (carriedToken.isEmpty()) {
        co_return;
    }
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
    if (current && *current == carried) {
        // Not awaited: the handler may still run when the failure reaches the caller.
        auto pending = m_sessionEnded.report(code, carried);
        Q_UNUSED(pending);
    }
}

} // namespace quorvan
