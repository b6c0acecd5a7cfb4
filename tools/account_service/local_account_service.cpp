/*
 * Answers the account API over HTTP on the loopback address: registration, SRP sign-in with an
 * optional TOTP step, sessions, recovery, step-up and deletion. Impl::handle takes each request,
 * sends a queued injected reply if there is one, and otherwise calls dispatch, which checks
 * version, route, body and session before the endpoint runs. Endpoints refuse by throwing; handle
 * turns that into an error body and saves the state before it answers. Flows of several steps are
 * tied together by random tokens kept in tables. Those inherited from AccountState can be saved to
 * a file; logins and stepUps live in memory.
 */
#include "local_account_service.h"

#include "account_api/models/api_models.h"
#include "account_crypto.h"
#include "account_state_file.h"
#include "foundation/utils/json_input.h"
#include "request_rate_limiter.h"
#include "srp_server.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QLoggingCategory>
#include <QUrlQuery>
#include <QUuid>
#include <QVersionNumber>

#include <nlohmann/json.hpp>

#include <deque>
#include <vector>

namespace quorvan {

Q_LOGGING_CATEGORY(lcAccountService, "quorvan.account_service")

namespace {

using namespace account_service;

// Lifetime of a login or step-up exchange, and also of the pre-auth tokens and step-up grants that
// follow from one.
constexpr qint64 kExchangeSeconds = 300;
// Shared by the 2FA sign-in, e-mail verification, recovery and deletion codes, each with a counter
// of its own.
constexpr int kMaxCodeAttempts = 5;
// What a request's body may hold. The largest, a registration, is a few fields and one encrypted
// key pair: a few kilobytes and some twenty members. The length alone does not bound the parse,
// a few bytes make an element, so the members and elements are bounded too.
constexpr qsizetype kMaxRequestBytes = 64 * 1024;
constexpr std::size_t kMaxRequestJsonItems = 256;

// A refusal with its error body {"code", "message", "details"}.
struct ServiceError {
    int status;
    QString code;
    QString message;
    QStringList details = {};
    // Merged into the top level of the body after code, message and details, so a member with one
    // of those names would replace it.
    ApiJson extra = ApiJson::object();
};

struct Reply {
    int status = 200;
    ApiJson body = ApiJson::object();
    LocalAccountService::HeaderList headers = {};
};

QString normalizeEmail(const QString& email)
{
    return email.trimmed().toLower();
}

// Base64url text, which needs no escaping in a header or a URL. The default 32 bytes give 43
// characters, 16 bytes give 22.
QString randomToken(int bytes = 32)
{
    return QString::fromLatin1(base64Url(randomBytes(bytes)));
}

// Reads eight random bytes as one 64-bit number and keeps its last decimal digits, zero-padded: 42
// becomes "000042" for six digits. The modulus would overflow above 19 digits.
QString digitCode(int digits)
{
    const QByteArray r = randomBytes(8);
    quint64 n = 0;
    for (const char c : r) {
        n = (n << 8) | quint8(c);
    }
    quint64 modulus = 1;
    for (int i = 0; i < digits; ++i) {
        modulus *= 10;
    }
    return QStringLiteral("%1").arg(n % modulus, digits, 10, QLatin1Char('0'));
}

QString sixDigitCode()
{
    return digitCode(6);
}

QString isoText(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// For input that must hold something: malformed and empty text are both refused with a 400 that
// names the member but not its value.
QByteArray decodeBase64(const QString& text, const char* member)
{
    const auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r || r.decoded.isEmpty()) {
        throw ServiceError{400,
                           QStringLiteral("VALIDATION_ERROR"),
                           QStringLiteral("Invalid request"),
                           {QStringLiteral("%1 is not Base64").arg(QLatin1String(member))}};
    }
    return r.decoded;
}

// A refusal that also tells when to try again.
struct RateLimited {
    ServiceError error;
    qint64 retryAfterSeconds;
};

ServiceError unauthorized(const QString& message = QStringLiteral("Unauthorized"))
{
    return {401, QStringLiteral("UNAUTHORIZED"), message};
}

// What the server must remember between the start and the verify step of one SRP exchange. Sign-in
// and step-up share it: a login leaves action empty, a step-up leaves deviceId empty.
struct SrpExchange {
    QString accountId; // empty for an unknown address, which can never prove
    QString email;
    QString deviceId;
    QString action;
    QByteArray clientPublic;
    srp::ServerStart server;
    QDateTime expires;
};

// What one request carries through dispatch into its handler. The request is held by reference, so
// a Context must not be kept after the handler returns.
struct Context {
    explicit Context(const QHttpServerRequest& r, ApiJson b = ApiJson::object())
        : request(r), body(std::move(b))
    {
    }

    const QHttpServerRequest& request;
    ApiJson body;
    // Set by authenticate and null on routes that need no session. It points into the accounts
    // table, so it is no longer valid once accounts are added or removed.
    Account* account = nullptr;
    QString sessionId;

    std::optional<QByteArray> header(const QByteArray& name) const
    {
        for (const auto& [key, value] : request.headers()) {
            // HTTP header names do not depend on case. If a name is repeated, the first value
            // counts.
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                return value;
            }
        }
        return std::nullopt;
    }
};

} // namespace

// The tables that outlive a restart are the base; exchanges in flight and test aids are kept here.
class LocalAccountService::Impl : public AccountState {
  public:
    explicit Impl(Options o) : options(std::move(o))
    {
        // With no key given, each instance makes its own. Session tokens from an earlier run then
        // fail their signature check, even if the sessions themselves were loaded from the file.
        if (options.signingKey.isEmpty()) {
            options.signingKey = randomBytes(32);
        }
        if (!options.clock) {
            options.clock = [] { return QDateTime::currentDateTimeUtc(); };
        }
        if (!options.stateFile.isEmpty()) {
            stateFile.emplace(options.stateFile);
            // Replaces just the inherited tables. A damaged or unreadable file throws out of the
            // constructor, so the service does not come up with empty tables in its place.
            static_cast<AccountState&>(*this) = stateFile->load();
        }
        registerRoutes();
    }

    using Handler = Reply (Impl::*)(Context&);
    // needsSession makes dispatch run authenticate first. A handler on such a route may use
    // ctx.account without a check; a handler on another route must not use it at all.
    struct Route {
        Handler handler;
        bool needsSession;
    };

    Options options;
    QHttpServer server;
    QHash<QString, Route> routes;
    std::optional<AccountStateFile> stateFile;
    QHash<QString, SrpExchange> logins;  // by login session id
    QHash<QString, SrpExchange> stepUps; // by step-up session id
    // The initialisers read the windows from options, so options has to be declared above the
    // limiters. What they have counted is not part of the saved state.
    RequestRateLimiter signInStarts{options.signInWindow};
    RequestRateLimiter codeMails{options.codeMailWindow};
    // Keyed by the full request path, prefix included, and used up from the front. The method
    // plays no part in the match.
    QHash<QString, std::deque<InjectedReply>> injected;
    // Responders of requests that were given no reply on purpose. They are held here so that the
    // client keeps waiting.
    std::vector<QHttpServerResponder> unanswered;
    QList<RecordedRequest> recorded;
    quint64 requestCount = 0;

    // Time is read through here so that expiry, lock-outs and codes follow one clock, which the
    // options can replace.
    QDateTime now() const { return options.clock(); }

    // Writes the state file after a change (the file compares, so unchanged state costs no write).
    void persist()
    {
        if (stateFile) {
            stateFile->save(*this);
        }
    }

    // A change that did not reach the file must not be answered as done.
    bool persistOrReport()
    {
        try {
            persist();
            return true;
        } catch (const AccountStateError& e) {
            qCCritical(lcAccountService).noquote() << "LocalAccountService:" << e.message();
            return false;
        } catch (const std::exception&) {
            // Not the failure's own text: it could quote the state.
            qCCritical(lcAccountService) << "LocalAccountService: the state could not be written";
            return false;
        }
    }

    void registerRoutes()
    {
        // The key is the method, a space and the path without the /api/v1 prefix, as in "POST
        // /auth/logout". dispatch builds the same text for its lookup.
        const auto add = [this](const char* method, const char* path, Handler h, bool session) {
            routes.insert(QLatin1String(method) + u' ' + QLatin1String(path), Route{h, session});
        };
        add("POST", "/auth/register", &Impl::registerAccount, false);
        add("POST", "/auth/srp/login/start", &Impl::loginStart, false);
        add("POST", "/auth/srp/login/verify", &Impl::loginVerify, false);
        add("POST", "/auth/srp/login/verify/2fa", &Impl::loginVerify2fa, false);
        add("POST", "/auth/refresh", &Impl::refresh, true);
        add("POST", "/auth/logout", &Impl::logout, true);
        add("POST", "/auth/verify-email/resend", &Impl::resendVerification, false);
        add("GET", "/auth/verify-email", &Impl::verifyEmailLink, false);
        add("POST", "/auth/recovery/start", &Impl::recoveryStart, false);
        add("POST", "/auth/recovery/verify", &Impl::recoveryVerify, false);
        add("POST", "/auth/recovery/complete", &Impl::recoveryComplete, false);
        add("POST", "/auth/step-up/start", &Impl::stepUpStart, true);
        add("POST", "/auth/step-up/verify", &Impl::stepUpVerify, true);
        add("POST", "/auth/kdf-upgrade", &Impl::kdfUpgrade, true);
        add("POST", "/auth/change-password", &Impl::changePassword, true);
        add("POST", "/auth/user/recovery-key", &Impl::updateRecoveryKey, true);
        add("POST", "/auth/2fa/setup", &Impl::setup2fa, true);
        add("POST", "/auth/2fa/verify", &Impl::verify2fa, true);
        add("POST", "/auth/2fa/disable", &Impl::disable2fa, true);
        add("POST", "/auth/user/delete", &Impl::deleteUser, true);
        add("POST", "/auth/user/delete/verify", &Impl::verifyDeleteUser, true);
        add("GET", "/auth/kdf-policy", &Impl::kdfPolicy, false);
        add("GET", "/auth/user/details", &Impl::userDetails, true);
        add("GET", "/auth/user/ppk", &Impl::userPpk, true);
        add("GET", "/auth/user/encrypted-data-key", &Impl::encryptedDataKey, true);
        add("GET", "/auth/user/encrypted-recovery-key", &Impl::encryptedRecoveryKey, true);
    }

    // ---- dispatch ----

    void handle(const QHttpServerRequest& request, QHttpServerResponder&& responder)
    {
        // The entry point for each request. It must end by sending a reply or by parking the
        // responder, and no exception from an endpoint may leave it.
        const QByteArray method = methodName(request.method());
        const QString fullPath = request.url().path();
        if (options.recordRequests) {
            recorded.append({method, fullPath, request.headers(), request.body()});
        }
        auto inj = injected.find(fullPath);
        if (inj != injected.end() && !inj->empty()) {
            InjectedReply r = std::move(inj->front());
            inj->pop_front();
            // Without afterHandling the request never reaches an endpoint, so the state stays as
            // it was. With it the request takes effect and just the answer is replaced, as when a
            // reply is lost on its way.
            if (!r.afterHandling) {
                if (r.status == 0) {
                    unanswered.push_back(std::move(responder));
                    return;
                }
                send(std::move(responder), r.status, r.body, r.headers);
                return;
            }
            try {
                dispatch(request, method, fullPath);
            } catch (...) {
                // The canned reply stands whatever the real one would have been.
            }
            // The result is not used because the canned reply is sent either way; a failure is
            // still logged.
            persistOrReport();
            if (r.status == 0) {
                unanswered.push_back(std::move(responder));
            } else {
                send(std::move(responder), r.status, r.body, r.headers);
            }
            return;
        }
        Reply reply;
        // ServiceError and RateLimited are not derived from std::exception, so they need handlers
        // of their own. An exception of unknown origin becomes a plain 500 without its text.
        try {
            reply = dispatch(request, method, fullPath);
        } catch (const ServiceError& e) {
            reply = errorReply(e);
        } catch (const RateLimited& e) {
            reply = errorReply(e.error);
            reply.headers.append({"Retry-After", QByteArray::number(e.retryAfterSeconds)});
        } catch (const ApiFormatError& e) {
            reply = errorReply(
                {400, QStringLiteral("VALIDATION_ERROR"), QStringLiteral("Invalid request"), {e.message()}});
        } catch (const std::exception&) {
            reply = internalError();
        }
        // Runs for refused requests too, because a refusal can change the state: a wrong code
        // counts as a try and a step-up grant is used up. If the write fails, even a successful
        // reply turns into a 500, and the next request tries the write again.
        if (!persistOrReport()) {
            reply = internalError();
        }
        qCDebug(lcAccountService).noquote() << "LocalAccountService:" << method << fullPath << reply.status;
        send(std::move(responder), reply.status, QByteArray::fromStdString(reply.body.dump()), reply.headers);
    }

    static QByteArray methodName(QHttpServerRequest::Method m)
    {
        switch (m) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        // No route is registered for this name, so other methods find no handler.
        default:
            return "OTHER";
        }
    }

    // Takes the body as finished bytes, so an injected body goes out exactly as it was given, even
    // if it is not valid JSON. The content type is JSON in either case.
    static void send(QHttpServerResponder&& responder, int status, const QByteArray& body,
                     const HeaderList& headers)
    {
        QHttpServerResponse response(QByteArrayLiteral("application/json"), body,
                                     static_cast<QHttpServerResponder::StatusCode>(status));
        for (const auto& [name, value] : headers) {
            response.addHeader(name, value);
        }
        response.write(std::move(responder));
    }

    static Reply internalError()
    {
        return errorReply({500, QStringLiteral("INTERNAL_SERVER_ERROR"), QStringLiteral("Internal error")});
    }

    static Reply errorReply(const ServiceError& e)
    {
        Reply r;
        r.status = e.status;
        r.body["code"] = e.code.toStdString();
        r.body["message"] = e.message.toStdString();
        ApiJson details = ApiJson::array();
        for (const auto& d : e.details) {
            details.push_back(d.toStdString());
        }
        // Present even when there is nothing to list; the client then gets an empty array.
        r.body["details"] = details;
        for (const auto& [key, value] : e.extra.items()) {
            r.body[key] = value;
        }
        return r;
    }

    Reply dispatch(const QHttpServerRequest& request, const QByteArray& method, const QString& fullPath)
    {
        // Cleaning up on one request in 64 takes the place of a timer. Between two runs expired
        // entries stay in the tables, so the endpoints compare the times themselves.
        if (++requestCount % 64 == 0) {
            pruneExpired();
        }
        // Answered before the prefix and version checks, so a client that is too old for the API
        // can still read the feed.
        if (method == "GET" && fullPath == QLatin1String(kUpdateFeedPath)) {
            return updateFeed();
        }
        static const QString prefix = QStringLiteral("/api/v1");
        if (!fullPath.startsWith(prefix + u'/')) {
            throw ServiceError{404, QStringLiteral("NOT_FOUND"), QStringLiteral("Not found")};
        }
        // Comes before the route lookup: an outdated client hears that it must upgrade even on a
        // path that does not exist.
        checkVersion(request);
        // Cuts off the prefix but keeps the slash after it: "/api/v1/auth/logout" becomes
        // "/auth/logout".
        const QString path = fullPath.mid(prefix.size());
        const auto route = routes.constFind(QString::fromLatin1(method) + u' ' + path);
        if (route == routes.constEnd()) {
            throw ServiceError{404, QStringLiteral("NOT_FOUND"), QStringLiteral("Not found")};
        }
        Context ctx{request, ApiJson::object()};
        const QByteArray raw = request.body();
        // Measured before parsing, so an oversized body costs no parse.
        if (raw.size() > kMaxRequestBytes) {
            throw ServiceError{413, QStringLiteral("PAYLOAD_TOO_LARGE"), QStringLiteral("Body is too large")};
        }
        // A missing or blank body counts as an empty object. Whether that will do is decided by
        // the endpoint when it reads its members.
        if (!raw.trimmed().isEmpty()) {
            ctx.body = parseJsonInput<ApiJson>(raw, JsonLimits(kMaxRequestBytes, kMaxRequestJsonItems));
            if (ctx.body.is_discarded() || !ctx.body.is_object()) {
                throw ServiceError{400, QStringLiteral("VALIDATION_ERROR"),
                                   QStringLiteral("Body is not a JSON object")};
            }
        }
        // The body has been checked by now, so a malformed body without a session is answered with
        // 400, not 401.
        if (route->needsSession) {
            authenticate(ctx);
        }
        return (this->*(route->handler))(ctx);
    }

    static Reply updateFeed()
    {
        Reply r;
        r.body["version"] = "0.0.0";
        r.body["build_number"] = 0;
        r.body["release_notes"] = "";
        r.body["download_url"] = "";
        r.body["force_update"] = false;
        return r;
    }

    void checkVersion(const QHttpServerRequest& request)
    {
        // An empty minimum switches the check off.
        if (options.minimumVersion.isEmpty()) {
            return;
        }
        // Made just for its header lookup, which ignores case.
        Context probe{request};
        const auto sent = probe.header("X-App-Version");
        // Versions are compared number by number: with a minimum of 1.10.0, a client 1.9.3 is
        // refused because 9 is less than 10, although as text it would sort higher. A missing
        // header is refused as well.
        const QVersionNumber client =
            QVersionNumber::fromString(QString::fromUtf8(sent.value_or(QByteArray())));
        if (!sent || client < QVersionNumber::fromString(options.minimumVersion)) {
            ApiJson extra = ApiJson::object();
            extra["min_version"] = options.minimumVersion.toStdString();
            throw ServiceError{
                426, QStringLiteral("UPGRADE_REQUIRED"), QStringLiteral("Upgrade required"), {}, extra};
        }
    }

    // ---- sessions ----

    QString issueToken(const QString& sessionId, const QString& accountId)
    {
        // Both times are whole seconds: issued at 1000 with a lifetime of 3600, the token expires
        // at 4600. The expiry is kept in the token and not in the session entry.
        const qint64 iat = now().toSecsSinceEpoch();
        ApiJson payload = ApiJson::object();
        payload["sub"] = accountId.toStdString();
        payload["sid"] = sessionId.toStdString();
        payload["iat"] = iat;
        payload["exp"] = iat + qint64(options.tokenLifetime.count());
        const QByteArray head = base64Url(R"({"alg":"HS256","typ":"JWT"})");
        const QByteArray body = base64Url(QByteArray::fromStdString(payload.dump()));
        // The signature covers the encoded text with its dot, not the JSON behind it, so
        // authenticate can check it on the received bytes before decoding them.
        const QByteArray signingInput = head + '.' + body;
        return QString::fromLatin1(signingInput + '.' +
                                   base64Url(hmacSha256(options.signingKey, signingInput)));
    }

    // An entry without an ended code is a live session. The device id is kept so that a later
    // replacement session can take it over.
    QString openSession(const QString& accountId, const QString& deviceId)
    {
        const QString sid = randomToken(16);
        sessions.insert(sid, Session{accountId, deviceId, std::nullopt});
        return issueToken(sid, accountId);
    }

    // Turns the session token into ctx.account and ctx.sessionId, or throws a 401. The code in the
    // refusal tells the client whether the session was ended, has expired or is not known.
    void authenticate(Context& ctx)
    {
        const auto token = ctx.header("X-Session-Token");
        if (!token || token->isEmpty()) {
            throw unauthorized(QStringLiteral("Missing session token"));
        }
        const QList<QByteArray> parts = token->split('.');
        // The signature is verified before the payload is decoded, so what follows works on
        // content this service signed itself.
        if (parts.size() != 3 ||
            !constantTimeEquals(base64Url(hmacSha256(options.signingKey, parts[0] + '.' + parts[1])),
                                parts[2])) {
            throw unauthorized(QStringLiteral("Invalid session token"));
        }
        const auto payloadBytes = QByteArray::fromBase64Encoding(
            parts[1], QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const ApiJson payload = parseJsonInput<ApiJson>(payloadBytes.decoded);
        // The types are checked here because get would throw on a member of another type, and
        // handle would answer that with a 500 instead of a 401.
        if (!payload.is_object() || !payload.contains("sid") || !payload["sid"].is_string() ||
            !payload.contains("exp") || !payload["exp"].is_number_integer()) {
            throw unauthorized(QStringLiteral("Invalid session token"));
        }
        const QString sid = QString::fromStdString(payload["sid"].get<std::string>());
        const auto session = sessions.constFind(sid);
        if (session == sessions.constEnd()) {
            throw unauthorized(QStringLiteral("Session not found"));
        }
        // Asked before the expiry, so a client returning late with an old token still learns why
        // its session was ended.
        if (session->endedCode) {
            throw ServiceError{401, *session->endedCode, QStringLiteral("Session ended")};
        }
        // The second named in exp is already too late: a token with exp 4600 works up to 4599.
        if (now().toSecsSinceEpoch() >= payload["exp"].get<qint64>()) {
            throw ServiceError{401, QStringLiteral("SESSION_EXPIRED"), QStringLiteral("Session expired")};
        }
        const auto account = accounts.find(session->accountId);
        if (account == accounts.end()) {
            throw ServiceError{401, QStringLiteral("ACCOUNT_DELETED"), QStringLiteral("Account deleted")};
        }
        ctx.account = &*account;
        ctx.sessionId = sid;
    }

    // Marks the sessions and does not remove them, because authenticate needs the entry to answer
    // with the code. A session that has already ended keeps its first code. By default no session
    // is spared.
    void endSessionsOf(const QString& accountId, const QString& code, const QString& except = {})
    {
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (it->accountId == accountId && it.key() != except && !it->endedCode) {
                it->endedCode = code;
            }
        }
    }

    // After a credential change every session ends, the caller's included (its requests still
    // in flight then fail with the code); the caller continues on a new one.
    QString replaceSession(Context& ctx, const QString& endWith)
    {
        // Ending comes first and opening second; the other way round the new session would be
        // ended with the rest.
        const QString deviceId = sessions.value(ctx.sessionId).deviceId;
        endSessionsOf(ctx.account->id, endWith);
        return openSession(ctx.account->id, deviceId);
    }

    // ---- helpers ----

    void mail(const QString& email, const QString& purpose, const QString& code)
    {
        // A new code replaces the old one for the same address and purpose, and the wrong tries
        // start again at zero because they were counted against the old code.
        mailbox.insert(email + u'\n' + purpose, code);
        codeAttempts.remove(email + u'\n' + purpose);
        // This service's log is the development mailbox.
        QString line =
            QStringLiteral("LocalAccountService: mail to %1: %2 code %3").arg(email, purpose, code);
        if (purpose == QLatin1String("verify-email")) {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("email"), email);
            query.addQueryItem(QStringLiteral("code"), code);
            line += QStringLiteral(", link /api/v1/auth/verify-email?") + query.toString(QUrl::FullyEncoded);
        }
        qCInfo(lcAccountService).noquote() << line;
    }

    // Exchanges and codes that were started but never finished would otherwise pile up.
    void pruneExpired()
    {
        const QDateTime t = now();
        // Works on any table whose entries have an expires member. It uses the same limit as the
        // endpoints, where the moment of expiry itself is too late, and goes on from the iterator
        // that erase returns.
        const auto prune = [&t](auto& table) {
            for (auto it = table.begin(); it != table.end();) {
                it = t >= it->expires ? table.erase(it) : std::next(it);
            }
        };
        prune(logins);
        prune(stepUps);
        prune(preAuths);
        prune(stepUpGrants);
        prune(recoveries);
        prune(completions);
        signInStarts.prune(t);
        codeMails.prune(t);
    }

    // Counts a request of the account's address and of the client's network address; a 429
    // with Retry-After when either has used up its allowance.
    void meter(RequestRateLimiter& limiter, const Context& ctx, const QString& email, int perAccount,
               int perAddress)
    {
        // Both keys go into one limiter, and the prefixes keep an e-mail and a network address
        // from being taken for each other. No value back means the request was admitted.
        const auto wait = limiter.admit(
            {{QStringLiteral("account\n") + email, perAccount},
             {QStringLiteral("address\n") + ctx.request.remoteAddress().toString(), perAddress}},
            now());
        if (wait) {
            throw RateLimited{{429, QStringLiteral("RATE_LIMITED"), QStringLiteral("Too many requests")},
                              *wait};
        }
    }

    void meterCodeMail(const Context& ctx, const QString& email)
    {
        meter(codeMails, ctx, email, options.codeMailsPerAccount, options.codeMailsPerAddress);
    }

    // Accepts the code of the step before, the current one and the step after, to allow for clocks
    // that differ a little and for slow typing. At second 100 these are the steps 2, 3 and 4, from
    // 70, 100 and 130 divided by 30.
    bool totpMatches(const QByteArray& secret, const QString& code) const
    {
        const qint64 t = now().toSecsSinceEpoch();
        for (const qint64 step : {-30, 0, 30}) {
            if (constantTimeEquals(totpCode(secret, t + step).toLatin1(), code.toLatin1())) {
                return true;
            }
        }
        return false;
    }

    // Endpoints call this before they look at the body, so a request refused later on has still
    // used up its grant and needs a new step-up.
    void consumeStepUp(Context& ctx, const QString& action, bool required)
    {
        const auto token = ctx.header("X-Step-Up-Token");
        if (!token) {
            if (required) {
                throw ServiceError{403, QStringLiteral("STEP_UP_REQUIRED"),
                                   QStringLiteral("Step-up required")};
            }
            // With required unset a missing header passes, but one that is sent is checked all the
            // same.
            return;
        }
        // take removes the grant whatever the outcome, so a token serves one request. An unknown
        // token yields an empty grant, whose account id matches no account.
        const auto grant = stepUpGrants.take(QString::fromUtf8(*token));
        if (grant.accountId != ctx.account->id || grant.action != action || now() >= grant.expires) {
            throw ServiceError{403, QStringLiteral("STEP_UP_REQUIRED"),
                               QStringLiteral("Step-up token not valid")};
        }
    }

    void validateCredentials(const QString& salt, const QString& verifier, std::optional<qint64> kdfVersion,
                             const std::optional<KdfParams>& kdfParams)
    {
        // The decoded bytes are not needed; the calls are made for the exception they throw on bad
        // text.
        decodeBase64(salt, "salt");
        decodeBase64(verifier, "verifier");
        // No version counts as version 1. Version 2 must come with exactly the default parameters,
        // so missing ones are refused, and a version such as 3 is refused outright.
        const qint64 version = kdfVersion.value_or(1);
        if (version == 2 ? kdfParams != KdfParams::v2Default() : version != 1) {
            throw ServiceError{400,
                               QStringLiteral("VALIDATION_ERROR"),
                               QStringLiteral("Invalid request"),
                               {QStringLiteral("unsupported key derivation settings")}};
        }
    }

    // These values belong together and are replaced as one set: a verifier fits only the salt and
    // derivation settings it was made with, so a mix of old and new would lock the user out.
    static void setCredentials(Account& a, const QString& salt, const QString& verifier, const QString& edk,
                               std::optional<qint64> kdfVersion, std::optional<KdfParams> kdfParams)
    {
        a.salt = salt;
        a.verifier = verifier;
        a.encryptedDataKey = edk;
        a.kdfVersion = kdfVersion;
        a.kdfParams = kdfParams;
    }

    std::optional<qint64> verificationExpiresIn(const Account& a) const
    {
        if (a.emailVerified) {
            return std::nullopt;
        }
        // Seconds left, held at 0 once the deadline has passed so that the client never sees a
        // negative number.
        return std::max<qint64>(0, now().secsTo(a.verificationDeadline));
    }

    // The first half of SRP for both sign-in and step-up. The caller adds the device or the action
    // and stores the result under a random id.
    SrpExchange startExchange(const QString& email, const QString& clientPublic)
    {
        SrpExchange x;
        x.email = email;
        x.clientPublic = decodeBase64(clientPublic, "A");
        // Refuses an A that is a multiple of the prime, such as 0 or the prime itself. SRP demands
        // this, because with such a value the shared secret no longer depends on the password.
        const auto zeroModN = [&] {
            auto ctx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>(BN_CTX_new(), &BN_CTX_free);
            srp::Bn a = srp::fromBytes(x.clientPublic);
            srp::Bn r(BN_new());
            BN_nnmod(r.get(), a.get(), srp::prime(), ctx.get());
            return BN_is_zero(r.get());
        }();
        if (zeroModN) {
            throw ServiceError{400,
                               QStringLiteral("VALIDATION_ERROR"),
                               QStringLiteral("Invalid request"),
                               {QStringLiteral("A is not acceptable")}};
        }
        // An address without an account leaves accountId empty, and proveExchange later relies on
        // that to fail.
        const auto id = idByEmail.constFind(email);
        QByteArray verifier;
        if (id != idByEmail.constEnd()) {
            x.accountId = *id;
            verifier = decodeBase64(accounts[*id].verifier, "verifier");
        } else {
            // An unknown address gets a random verifier, so the answer does not tell.
            verifier =
                srp::toBytes(srp::modExp(srp::generator(), srp::fromBytes(randomBytes(32)).get()).get());
        }
        x.server = srp::start(verifier);
        x.expires = now().addSecs(kExchangeSeconds);
        return x;
    }

    // An unknown address gets a salt computed from the address and the signing key. It is the same
    // on each request, as a real salt would be; a random one would change between two requests and
    // give the address away.
    QString saltFor(const SrpExchange& x) const
    {
        if (!x.accountId.isEmpty()) {
            return accounts[x.accountId].salt;
        }
        return QString::fromLatin1(hmacSha256(options.signingKey, x.email.toUtf8()).toBase64());
    }

    // The second half of SRP: checks the client's proof and gives the server's own proof in
    // return. An unknown account, an expired exchange and a malformed proof all give an empty
    // result, so the caller answers them alike.
    std::optional<QByteArray> proveExchange(const SrpExchange& x, const QString& m1)
    {
        if (x.accountId.isEmpty() || now() >= x.expires) {
            return std::nullopt;
        }
        const auto proof =
            QByteArray::fromBase64Encoding(m1.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!proof) {
            return std::nullopt;
        }
        // The verifier is read from the account again and not kept from the start, so the proof
        // has to fit the credentials stored at this moment.
        return srp::verify(x.clientPublic, x.server, decodeBase64(accounts[x.accountId].verifier, "verifier"),
                           proof.decoded);
    }

    // Called once the required factors have been checked, because building the answer also opens
    // the session.
    LoginResponse signedIn(Account& a, const QString& deviceId, const QString& m2)
    {
        LoginResponse r;
        r.m2 = m2;
        r.twoFaEnabled = a.totpSecret.has_value();
        r.twoFaRequired = false;
        r.sessionToken = openSession(a.id, deviceId);
        r.userId = a.id;
        r.passwordChangedAt = isoText(a.passwordChangedAt);
        r.emailVerified = a.emailVerified;
        r.verificationExpiresIn = verificationExpiresIn(a);
        return r;
    }

    void trustDevice(Account& a, const QString& deviceId, const std::optional<QString>& duration)
    {
        // Takes a number of days such as "30d", from 1 to 365. Other values, like "0d", "366d" or
        // "2w", are passed over without an error and the device is simply not trusted. Trusting a
        // device again replaces its earlier end.
        if (duration && duration->endsWith(u'd')) {
            bool ok = false;
            const int days = duration->chopped(1).toInt(&ok);
            if (ok && days > 0 && days <= 365) {
                a.trustedDevices.insert(deviceId, now().addDays(days));
            }
        }
    }

    // The plain success answer; endpoints that replace the caller's session pass the new token
    // along in it.
    static Reply ok(std::optional<QString> sessionToken = std::nullopt)
    {
        return {200, StatusResponse{QStringLiteral("ok"), std::move(sessionToken)}.toJson()};
    }

    // ---- endpoints ----

    Reply registerAccount(Context& ctx)
    {
        auto req = RegisterRequest::fromJson(ctx.body);
        const QString email = normalizeEmail(req.email);
        if (!email.contains(u'@') || email != req.email) {
            throw ServiceError{400,
                               QStringLiteral("VALIDATION_ERROR"),
                               QStringLiteral("Invalid request"),
                               {QStringLiteral("email is not a normalised address")}};
        }
        validateCredentials(req.salt, req.verifier, req.kdfVersion, req.kdfParams);
        if (idByEmail.contains(email)) {
            // The client recognises an existing account by exactly this status and code.
            throw ServiceError{400, QStringLiteral("ACCOUNT_EXISTS"),
                               QStringLiteral("An account with this email already exists")};
        }
        // Nothing has been stored up to here, so a refused registration leaves no trace in the
        // tables.
        Account a;
        a.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        a.email = email;
        setCredentials(a, req.salt, req.verifier, req.encryptedDataKey, req.kdfVersion, req.kdfParams);
        a.ppk = req.ppkPair;
        a.createdAt = a.passwordChangedAt = now();
        a.verificationDeadline = now().addSecs(options.verificationGrace.count());
        // The account and its entry in the index go in together; a reader of idByEmail uses the id
        // without asking whether the account exists.
        accounts.insert(a.id, a);
        idByEmail.insert(email, a.id);
        // Lifts the mark that verifyDeleteUser left if the address had an account before.
        deletedEmails.remove(email);
        mail(email, QStringLiteral("verify-email"), sixDigitCode());
        return {200, RegisterResponse{QStringLiteral("ok"), a.id, verificationExpiresIn(a)}.toJson()};
    }

    void checkSignInLockout(const QString& email)
    {
        const auto it = failedSignIns.constFind(email);
        if (it != failedSignIns.constEnd() && it->second.isValid() && now() < it->second) {
            ServiceError e{429, QStringLiteral("RATE_LIMITED"), QStringLiteral("Too many sign-in attempts")};
            // The time left is rounded up to whole seconds, with at least 1: 1500 ms gives 2. A
            // client that waits that long finds the lock gone, where rounding down would bring it
            // back too early.
            throw RateLimited{e, std::max<qint64>(1, (now().msecsTo(it->second) + 999) / 1000)};
        }
    }

    void noteFailedSignIn(const QString& email)
    {
        // operator[] starts an address off with zero failures and no lock. The failure that
        // reaches the limit sets the lock and resets the count, so with a limit of 5 the fifth one
        // locks, and after the lock-out five more are needed.
        auto& [count, lockedUntil] = failedSignIns[email];
        if (++count >= options.maxFailedSignIns) {
            count = 0;
            lockedUntil = now().addSecs(options.signInLockout.count());
        }
    }

    Reply loginStart(Context& ctx)
    {
        const auto req = SrpLoginStartRequest::fromJson(ctx.body);
        const QString email = normalizeEmail(req.email);
        // A locked address is turned away before the request is metered or any SRP work is done.
        checkSignInLockout(email);
        meter(signInStarts, ctx, email, options.signInStartsPerAccount, options.signInStartsPerAddress);
        // The index is asked as well as the mark, so an address that has an account again is not
        // reported as deleted.
        if (deletedEmails.contains(email) && !idByEmail.contains(email)) {
            throw ServiceError{410, QStringLiteral("ACCOUNT_DELETED"),
                               QStringLiteral("This account was deleted")};
        }
        SrpExchange x = startExchange(email, req.a);
        x.deviceId = req.deviceId;
        SrpSessionResponse r;
        r.salt = saltFor(x);
        r.b = QString::fromLatin1(x.server.publicValue.toBase64());
        // This id is the client's handle on the exchange; loginVerify looks it up to find the
        // server's half.
        r.loginSessionId = randomToken(16);
        if (!x.accountId.isEmpty()) {
            const Account& a = accounts[x.accountId];
            r.emailVerified = a.emailVerified;
            r.kdfVersion = a.kdfVersion;
            r.kdfParams = a.kdfParams;
        } else {
            // Looks like a fresh account, so the answer does not tell unknown addresses apart.
            r.emailVerified = false;
            if (options.kdfV2Enabled) {
                r.kdfVersion = 2;
                r.kdfParams = KdfParams::v2Default();
            }
        }
        logins.insert(r.loginSessionId, std::move(x));
        return {200, r.toJson()};
    }

    Reply loginVerify(Context& ctx)
    {
        const auto req = SrpLoginVerifyRequest::fromJson(ctx.body);
        // take makes an exchange good for one proof: after a wrong one the client has to start
        // again. An unknown id gives an empty exchange, whose empty account id makes the proof
        // fail below.
        const SrpExchange x = logins.take(req.loginSessionId);
        // An exchange started before a lock-out is refused during it like a new one.
        if (!x.email.isEmpty()) {
            checkSignInLockout(x.email);
        }
        // The address has to be the one the exchange was started for. A mismatch is treated like a
        // wrong password.
        const auto m2 = x.email == normalizeEmail(req.email) ? proveExchange(x, req.m1) : std::nullopt;
        if (!m2) {
            noteFailedSignIn(x.email);
            throw unauthorized(QStringLiteral("Invalid credentials"));
        }
        // Proving the password clears the failures, whether or not a 2FA code is still to come.
        failedSignIns.remove(x.email);
        Account& a = accounts[x.accountId];
        const QString m2Text = QString::fromLatin1(m2->toBase64());
        // The end of the trust is compared here, as entries that have run out are not removed from
        // the account.
        const bool trusted =
            a.trustedDevices.contains(x.deviceId) && now() < a.trustedDevices.value(x.deviceId);
        // No session is opened yet. The pre-auth token stands for the proven password, and its
        // entry keeps the device and the server's proof so that loginVerify2fa can finish the
        // sign-in without the exchange, which is gone by now.
        if (a.totpSecret && !trusted) {
            LoginResponse r;
            r.m2 = m2Text;
            r.twoFaEnabled = true;
            r.twoFaRequired = true;
            r.preAuthToken = randomToken();
            preAuths.insert(*r.preAuthToken,
                            PreAuth{a.id, x.deviceId, m2Text, now().addSecs(kExchangeSeconds)});
            return {200, r.toJson()};
        }
        return {200, signedIn(a, x.deviceId, m2Text).toJson()};
    }

    Reply loginVerify2fa(Context& ctx)
    {
        const QString token = QString::fromUtf8(ctx.header("X-Pre-Auth-Token").value_or(QByteArray()));
        auto pre = preAuths.find(token);
        // The account is looked up again because it may have been deleted since the password was
        // proven.
        if (pre == preAuths.end() || now() >= pre->expires || !accounts.contains(pre->accountId)) {
            throw unauthorized(QStringLiteral("Sign-in expired"));
        }
        const auto req = TwoFaVerifyRequest::fromJson(ctx.body);
        Account& a = accounts[pre->accountId];
        if (!a.totpSecret || !totpMatches(*a.totpSecret, req.code)) {
            // The fifth wrong code removes the token, and the client must prove the password again
            // to get a new one. Before that the token stays usable for another try.
            if (++pre->attempts >= kMaxCodeAttempts) {
                preAuths.erase(pre);
            }
            throw ServiceError{401, QStringLiteral("TWO_FA_CODE_INVALID"),
                               QStringLiteral("Invalid 2FA code")};
        }
        // Copied because erasing invalidates pre, while the device and the proof are still needed
        // for the answer.
        const PreAuth granted = *pre;
        preAuths.erase(pre);
        trustDevice(a, granted.deviceId, req.trustDuration);
        return {200, signedIn(a, granted.deviceId, granted.m2).toJson()};
    }

    Reply refresh(Context& ctx)
    {
        // A new token for the same session, not a new session. Ending that session therefore stops
        // the tokens issued before and after the refresh alike.
        return {200, SessionTokenResponse{issueToken(ctx.sessionId, ctx.account->id),
                                          options.tokenLifetime.count()}
                         .toJson()};
    }

    Reply logout(Context& ctx)
    {
        // Removed and not marked as ended, so a token still in use afterwards is answered with
        // "Session not found".
        sessions.remove(ctx.sessionId);
        return ok();
    }

    Reply resendVerification(Context& ctx)
    {
        const auto req = ResendVerificationEmailRequest::fromJson(ctx.body);
        const QString email = normalizeEmail(req.email);
        const auto id = idByEmail.constFind(email);
        // Metered before the account is looked at, and the answer is the same for an unknown, a
        // verified and an unverified address, so none of this tells whether an account exists.
        meterCodeMail(ctx, email);
        if (id != idByEmail.constEnd() && !accounts[*id].emailVerified) {
            mail(email, QStringLiteral("verify-email"), sixDigitCode());
        }
        return ok();
    }

    Reply verifyEmailLink(Context& ctx)
    {
        const QUrlQuery query(ctx.request.url());
        const QString email = normalizeEmail(query.queryItemValue(QStringLiteral("email")));
        // Must match the key that mail builds: the address, a newline and the purpose.
        const QString slot = email + QStringLiteral("\nverify-email");
        const auto code = mailbox.constFind(slot);
        const QString given = query.queryItemValue(QStringLiteral("code"));
        const ServiceError invalid{400, QStringLiteral("INVALID_CODE"), QStringLiteral("Invalid code")};
        // A missing code or account is refused in the same words as a wrong code.
        if (code == mailbox.constEnd() || !idByEmail.contains(email)) {
            throw invalid;
        }
        // Like a recovery code, a mailed code stops working after a few wrong tries.
        if (codeAttempts.value(slot) >= kMaxCodeAttempts) {
            throw ServiceError{410, QStringLiteral("CODE_EXPIRED"),
                               QStringLiteral("Too many wrong codes; request a new one")};
        }
        if (!constantTimeEquals(code->toLatin1(), given.toLatin1())) {
            // Counted per address and purpose until mail sends a new code and clears the count.
            // After five wrong tries even the right code is refused.
            ++codeAttempts[slot];
            throw invalid;
        }
        codeAttempts.remove(slot);
        accounts[idByEmail[email]].emailVerified = true;
        return ok();
    }

    Reply recoveryStart(Context& ctx)
    {
        const auto req = RecoveryStartRequest::fromJson(ctx.body);
        const QString email = normalizeEmail(req.email);
        meterCodeMail(ctx, email);
        const QString token = randomToken();
        Recovery r{email, sixDigitCode(), now().addSecs(15 * 60)};
        // An unknown address gets a token and an entry as well, but no mail. The answer looks the
        // same, and recoveryVerify later refuses any code for it as a wrong one.
        if (idByEmail.contains(email)) {
            mail(email, QStringLiteral("recovery"), r.code);
        }
        recoveries.insert(token, r);
        return {200, RecoveryStartResponse{token}.toJson()};
    }

    Reply recoveryVerify(Context& ctx)
    {
        const auto req = RecoveryVerifyRequest::fromJson(ctx.body);
        auto rec = recoveries.find(req.recoveryToken);
        // An entry with five wrong tries is not removed but answered like an expired one, until
        // pruneExpired clears it away.
        if (rec == recoveries.end() || now() >= rec->expires || rec->attempts >= kMaxCodeAttempts) {
            throw ServiceError{410, QStringLiteral("RECOVERY_EXPIRED"), QStringLiteral("Recovery expired")};
        }
        // The address may be left out; if it is sent, it has to be the one the recovery was
        // started for. A wrong address counts as a wrong try.
        const bool emailMatches = !req.email || normalizeEmail(*req.email) == rec->email;
        if (!emailMatches || !idByEmail.contains(rec->email) ||
            !constantTimeEquals(rec->code.toLatin1(), req.code.toLatin1())) {
            ++rec->attempts;
            throw ServiceError{400, QStringLiteral("RECOVERY_CODE_INVALID"),
                               QStringLiteral("Invalid recovery code")};
        }
        // The account must be looked up before the entry is erased, since rec->email is read from
        // it. The reference stays good afterwards because it points into another table.
        Account& a = accounts[idByEmail[rec->email]];
        // A right code uses up the recovery token, even when the account turns out to have no
        // recovery key below.
        recoveries.erase(rec);
        if (!a.encryptedRecoveryKey) {
            throw ServiceError{409, QStringLiteral("RECOVERY_PROOF_UNAVAILABLE"),
                               QStringLiteral("No recovery key stored for this account")};
        }
        RecoveryVerifyResponse r;
        r.encryptedRecoveryKey = *a.encryptedRecoveryKey;
        r.recoveryCompletionToken = randomToken();
        // recoveryComplete expects this challenge signed with the account's private key, which is
        // why the encrypted private key goes out in the same answer.
        r.recoveryChallenge = QString::fromLatin1(randomBytes(32).toBase64());
        r.encryptedPrivateKey = a.ppk.privateKey;
        r.twoFaRequired = a.totpSecret.has_value();
        completions.insert(r.recoveryCompletionToken,
                           RecoveryCompletion{a.id, *r.recoveryChallenge, now().addSecs(15 * 60)});
        return {200, r.toJson()};
    }

    Reply recoveryComplete(Context& ctx)
    {
        const auto req = RecoveryCompleteRequest::fromJson(ctx.body);
        const auto c = completions.constFind(req.recoveryCompletionToken);
        if (c == completions.constEnd() || now() >= c->expires || !accounts.contains(c->accountId)) {
            throw ServiceError{410, QStringLiteral("RECOVERY_EXPIRED"), QStringLiteral("Recovery expired")};
        }
        Account& a = accounts[c->accountId];
        if (!a.ppk.publicKey.isEmpty()) {
            if (!req.recoveryProof) {
                throw ServiceError{400, QStringLiteral("RECOVERY_PROOF_REQUIRED"),
                                   QStringLiteral("Recovery proof required")};
            }
            const auto signature = QByteArray::fromBase64Encoding(req.recoveryProof->toLatin1(),
                                                                  QByteArray::AbortOnBase64DecodingErrors);
            // The signed text is three lines: the label, the address and the challenge as the
            // Base64 text that was sent, not its decoded bytes. The client must build exactly the
            // same bytes or the proof fails.
            const QByteArray message =
                options.recoveryProofLabel + '\n' + a.email.toUtf8() + '\n' + c->challenge.toUtf8();
            if (!signature || !verifyPssSha256(a.ppk.publicKey.toUtf8(), message, signature.decoded)) {
                throw ServiceError{400, QStringLiteral("RECOVERY_PROOF_FAILED"),
                                   QStringLiteral("Recovery proof failed")};
            }
        }
        if (a.totpSecret) {
            if (!req.totpCode) {
                throw ServiceError{400, QStringLiteral("TWO_FA_CODE_REQUIRED"),
                                   QStringLiteral("2FA code required")};
            }
            if (!totpMatches(*a.totpSecret, *req.totpCode)) {
                throw ServiceError{400, QStringLiteral("TWO_FA_CODE_INVALID"),
                                   QStringLiteral("Invalid 2FA code")};
            }
        }
        validateCredentials(req.newSalt, req.newVerifier, req.kdfVersion, req.kdfParams);
        // Taken out after the checks have passed, so a mistyped 2FA code does not send the user
        // back to the start of the recovery. The iterator c is not valid from here on.
        completions.remove(req.recoveryCompletionToken);
        setCredentials(a, req.newSalt, req.newVerifier, req.newEncryptedDataKey, req.kdfVersion,
                       req.kdfParams);
        a.passwordChangedAt = now();
        // The sessions end and no new one is opened: the user signs in with the new password.
        endSessionsOf(a.id, QStringLiteral("PASSWORD_CHANGED"));
        return ok();
    }

    Reply stepUpStart(Context& ctx)
    {
        // These names must match the ones the endpoints pass to consumeStepUp. A grant for a name
        // missing here could never be obtained.
        static const QStringList actions = {
            QStringLiteral("kdf_upgrade"),    QStringLiteral("change_password"),
            QStringLiteral("recovery_key"),   QStringLiteral("two_fa_setup"),
            QStringLiteral("two_fa_disable"), QStringLiteral("delete_account")};
        const auto req = StepUpStartRequest::fromJson(ctx.body);
        if (!actions.contains(req.action)) {
            throw ServiceError{400,
                               QStringLiteral("VALIDATION_ERROR"),
                               QStringLiteral("Invalid request"),
                               {QStringLiteral("unknown action")}};
        }
        // The address comes from the session's account and not from the request, so a caller can
        // step up for their own account only.
        SrpExchange x = startExchange(ctx.account->email, req.a);
        x.action = req.action;
        StepUpStartResponse r;
        r.salt = ctx.account->salt;
        r.b = QString::fromLatin1(x.server.publicValue.toBase64());
        r.stepUpSessionId = randomToken(16);
        r.twoFaRequired = ctx.account->totpSecret.has_value();
        r.kdfVersion = ctx.account->kdfVersion;
        r.kdfParams = ctx.account->kdfParams;
        stepUps.insert(r.stepUpSessionId, std::move(x));
        return {200, r.toJson()};
    }

    Reply stepUpVerify(Context& ctx)
    {
        const auto req = StepUpVerifyRequest::fromJson(ctx.body);
        // Good for one try, like a login exchange.
        const SrpExchange x = stepUps.take(req.stepUpSessionId);
        // One refusal for a foreign exchange, a wrong password and a wrong or missing 2FA code, so
        // the answer does not tell which of them failed.
        const ServiceError failed{403, QStringLiteral("STEP_UP_FAILED"), QStringLiteral("Step-up failed")};
        // An unknown id gives an empty exchange, whose empty account id ends up here too.
        if (x.accountId != ctx.account->id) {
            throw failed;
        }
        const auto m2 = proveExchange(x, req.m1);
        if (!m2) {
            throw failed;
        }
        if (ctx.account->totpSecret &&
            (!req.totpCode || !totpMatches(*ctx.account->totpSecret, *req.totpCode))) {
            throw failed;
        }
        const QString token = randomToken();
        // The grant is tied to the account and to the action named at the start, so it cannot be
        // spent on another endpoint.
        stepUpGrants.insert(token, StepUpGrant{ctx.account->id, x.action, now().addSecs(kExchangeSeconds)});
        return {200, StepUpVerifyResponse{QString::fromLatin1(m2->toBase64()), token}.toJson()};
    }

    Reply kdfUpgrade(Context& ctx)
    {
        consumeStepUp(ctx, QStringLiteral("kdf_upgrade"), true);
        const auto req = KdfUpgradeRequest::fromJson(ctx.body);
        if (req.kdfVersion != 2) {
            throw ServiceError{400,
                               QStringLiteral("VALIDATION_ERROR"),
                               QStringLiteral("Invalid request"),
                               {QStringLiteral("kdf_version must be 2")}};
        }
        // Runs with the version already known to be 2, so what it adds is the check of the
        // parameters and of the Base64 texts.
        validateCredentials(req.salt, req.verifier, req.kdfVersion, req.kdfParams);
        setCredentials(*ctx.account, req.salt, req.verifier, req.encryptedDataKey, req.kdfVersion,
                       req.kdfParams);
        // The sessions and the time of the last password change are left alone: this endpoint
        // stores the same kind of credentials with new derivation settings and is not a password
        // change.
        return ok();
    }

    Reply changePassword(Context& ctx)
    {
        consumeStepUp(ctx, QStringLiteral("change_password"), true);
        const auto req = ChangePasswordRequest::fromJson(ctx.body);
        validateCredentials(req.newSalt, req.newVerifier, req.kdfVersion, req.kdfParams);
        setCredentials(*ctx.account, req.newSalt, req.newVerifier, req.encryptedDataKey, req.kdfVersion,
                       req.kdfParams);
        ctx.account->passwordChangedAt = now();
        // The caller's own session ends as well. The new token in the answer is the one to use
        // from now on, and the old one is refused with PASSWORD_CHANGED.
        return ok(replaceSession(ctx, QStringLiteral("PASSWORD_CHANGED")));
    }

    Reply updateRecoveryKey(Context& ctx)
    {
        // The first recovery key is uploaded right after registration, without a step-up.
        consumeStepUp(ctx, QStringLiteral("recovery_key"), ctx.account->encryptedRecoveryKey.has_value());
        const auto req = UpdateRecoveryKeyRequest::fromJson(ctx.body);
        // Decoded just to refuse bad text; what is stored is the text as it was sent.
        decodeBase64(req.encryptedRecoveryKey, "encrypted_recovery_key");
        ctx.account->encryptedRecoveryKey = req.encryptedRecoveryKey;
        ctx.account->recoveryKeyCreatedAt = req.recoveryKeyCreatedAt;
        return ok();
    }

    Reply setup2fa(Context& ctx)
    {
        consumeStepUp(ctx, QStringLiteral("two_fa_setup"), true);
        if (!ctx.account->emailVerified) {
            throw ServiceError{403, QStringLiteral("EMAIL_NOT_VERIFIED"),
                               QStringLiteral("Email not verified")};
        }
        // An enabled secret must be taken out by disable2fa before a new one can be set up.
        if (ctx.account->totpSecret) {
            throw ServiceError{409, QStringLiteral("TWO_FA_ALREADY_ENABLED"),
                               QStringLiteral("2FA already enabled")};
        }
        // Kept apart from totpSecret, so sign-in does not ask for codes until verify2fa has seen
        // one that matches. Calling setup again replaces the pending secret. Its 20 bytes make
        // exactly 32 Base32 characters.
        ctx.account->pendingTotpSecret = randomBytes(20);
        // Both values go in through one arg call. The encoded address contains sequences such as
        // "%40", which a second, chained arg call would take for place markers.
        const QString uri =
            QStringLiteral(
                "otpauth://totp/Quorvan:%1?secret=%2&issuer=Quorvan&algorithm=SHA1&digits=6&period=30")
                .arg(QString::fromLatin1(QUrl::toPercentEncoding(ctx.account->email)),
                     base32Encode(*ctx.account->pendingTotpSecret));
        return {200, TwoFaSetupResponse{uri}.toJson()};
    }

    Reply verify2fa(Context& ctx)
    {
        const auto req = TwoFaVerifyRequest::fromJson(ctx.body);
        if (!ctx.account->pendingTotpSecret) {
            throw ServiceError{400, QStringLiteral("VALIDATION_ERROR"),
                               QStringLiteral("No 2FA setup in progress")};
        }
        if (!totpMatches(*ctx.account->pendingTotpSecret, req.code)) {
            throw ServiceError{400, QStringLiteral("INVALID_CODE"), QStringLiteral("Invalid code")};
        }
        // From here on sign-in asks for a code. The pending secret is cleared, so a second call
        // has nothing left to confirm.
        ctx.account->totpSecret = ctx.account->pendingTotpSecret;
        ctx.account->pendingTotpSecret.reset();
        // The device that has just shown a valid code can be trusted at once, if the client asked
        // for it.
        trustDevice(*ctx.account, sessions.value(ctx.sessionId).deviceId, req.trustDuration);
        return ok(replaceSession(ctx, QStringLiteral("SESSION_REVOKED")));
    }

    Reply disable2fa(Context& ctx)
    {
        consumeStepUp(ctx, QStringLiteral("two_fa_disable"), true);
        if (!ctx.account->totpSecret) {
            throw ServiceError{400, QStringLiteral("VALIDATION_ERROR"), QStringLiteral("2FA is not enabled")};
        }
        ctx.account->totpSecret.reset();
        // Forgotten along with the secret, or a device trusted earlier would skip the code after
        // 2FA is set up again.
        ctx.account->trustedDevices.clear();
        return ok(replaceSession(ctx, QStringLiteral("SESSION_REVOKED")));
    }

    Reply deleteUser(Context& ctx)
    {
        consumeStepUp(ctx, QStringLiteral("delete_account"), true);
        // Asking again replaces the code and gives five new tries. Both are kept in the account
        // itself, and verifyDeleteUser compares with them and not with the mailbox.
        ctx.account->deleteCode = digitCode(8);
        ctx.account->deleteAttempts = 0;
        mail(ctx.account->email, QStringLiteral("delete-account"), *ctx.account->deleteCode);
        return ok();
    }

    Reply verifyDeleteUser(Context& ctx)
    {
        const auto req = DeleteAccountVerifyRequest::fromJson(ctx.body);
        Account& a = *ctx.account;
        // Too many wrong tries look the same as no request at all; deleteUser has to be called
        // again, which takes a new step-up.
        if (!a.deleteCode || a.deleteAttempts >= kMaxCodeAttempts) {
            throw ServiceError{400, QStringLiteral("VALIDATION_ERROR"),
                               QStringLiteral("No deletion requested")};
        }
        if (!constantTimeEquals(a.deleteCode->toLatin1(), req.code.toLatin1())) {
            ++a.deleteAttempts;
            throw ServiceError{400, QStringLiteral("INVALID_CODE"), QStringLiteral("Invalid code")};
        }
        // Copied because a refers into the accounts table and must not be used once the account is
        // removed. The address is read from it before that for the same reason.
        const QString id = a.id;
        // Remembered so that loginStart can answer with ACCOUNT_DELETED instead of treating the
        // address as unknown.
        deletedEmails.insert(a.email);
        idByEmail.remove(a.email);
        accounts.remove(id);
        // The sessions are erased outright, the caller's included, since they have no account to
        // lead to any more.
        for (auto it = sessions.begin(); it != sessions.end();) {
            it = it->accountId == id ? sessions.erase(it) : std::next(it);
        }
        return ok();
    }

    // The same option decides what loginStart shows for an unknown address, so the two answers
    // agree.
    Reply kdfPolicy(Context&) { return {200, KdfPolicyResponse{options.kdfV2Enabled}.toJson()}; }

    Reply userDetails(Context& ctx)
    {
        const Account& a = *ctx.account;
        UserDetailsResponse r;
        r.id = a.id;
        r.email = a.email;
        r.emailVerified = a.emailVerified;
        r.verificationExpiresIn = verificationExpiresIn(a);
        r.twoFaEnabled = a.totpSecret.has_value();
        r.passwordChangedAt = isoText(a.passwordChangedAt);
        r.createdAt = isoText(a.createdAt);
        // Not tracked by this service, so the answer is the same for each account.
        r.recoveryKitDownloaded = false;
        r.recoveryKeyCreatedAt = a.recoveryKeyCreatedAt;
        return {200, r.toJson()};
    }

    Reply userPpk(Context& ctx)
    {
        return {200, UserPPKResponse{ctx.account->ppk.publicKey, ctx.account->ppk.privateKey}.toJson()};
    }

    Reply encryptedDataKey(Context& ctx)
    {
        return {200, EncryptedDataKeyResponse{ctx.account->encryptedDataKey}.toJson()};
    }

    Reply encryptedRecoveryKey(Context& ctx)
    {
        // An account has no recovery key until the client uploads one through updateRecoveryKey.
        if (!ctx.account->encryptedRecoveryKey) {
            throw ServiceError{404, QStringLiteral("NOT_FOUND"), QStringLiteral("No recovery key stored")};
        }
        return {200, EncryptedRecoveryKeyResponse{*ctx.account->encryptedRecoveryKey,
                                                  ctx.account->recoveryKeyCreatedAt}
                         .toJson()};
    }
};

// The same lookup as in Context, but on the copied headers, so it works after the request itself
// is gone.
std::optional<QByteArray> LocalAccountService::RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

LocalAccountService::LocalAccountService(Options options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(std::move(options)))
{
    // No route is registered with QHttpServer itself, so each request falls through to this
    // handler. That lets Impl record requests, inject replies and report errors in one place.
    d->server.setMissingHandler([this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        d->handle(request, std::move(responder));
    });
}

// Defined here because the unique_ptr needs the complete Impl to destroy it, and the header does
// not have it.
LocalAccountService::~LocalAccountService() = default;

quint16 LocalAccountService::listen(quint16 port)
{
    // Port 0 lets the system pick a free one. The port in use is kept for origin, so the URLs are
    // of use only after a successful call; 0 means that listening failed.
    m_port = d->server.listen(QHostAddress::LocalHost, port);
    if (m_port != 0) {
        qCInfo(lcAccountService).noquote() << "LocalAccountService: listening on" << origin().toString();
    }
    return m_port;
}

QUrl LocalAccountService::updateFeedUrl() const
{
    QUrl url = origin();
    url.setPath(QLatin1String(kUpdateFeedPath));
    return url;
}

// Names the loopback address in numbers, so a client needs no name lookup and reaches the same
// interface that listen binds to.
QUrl LocalAccountService::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    return url;
}

// The path must be the full one, with /api/v1 where it applies, because handle compares it with
// the request's own path. The copies queue up behind those already waiting, and each answers one
// request.
void LocalAccountService::injectReply(const QString& path, InjectedReply reply, int times)
{
    for (int i = 0; i < times; ++i) {
        d->injected[path].push_back(reply);
    }
}

void LocalAccountService::setMinimumVersion(const QString& version)
{
    // Read on each request, so it applies from the next one on.
    d->options.minimumVersion = version;
}

QList<LocalAccountService::RecordedRequest> LocalAccountService::requests() const
{
    // A copy, and empty unless the options ask for requests to be recorded.
    return d->recorded;
}

void LocalAccountService::clearRequests()
{
    d->recorded.clear();
}

// The purposes in use are "verify-email", "recovery" and "delete-account". The newest code is
// returned, as an older one has been overwritten.
std::optional<QString> LocalAccountService::lastMailCode(const QString& email, const QString& purpose) const
{
    const auto it = d->mailbox.constFind(normalizeEmail(email) + u'\n' + purpose);
    if (it == d->mailbox.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

void LocalAccountService::markEmailVerified(const QString& email)
{
    const auto id = d->idByEmail.constFind(normalizeEmail(email));
    if (id != d->idByEmail.constEnd()) {
        d->accounts[*id].emailVerified = true;
        // Called directly and not through persistOrReport, so a failed write reaches the caller as
        // an exception. An unknown address changes nothing and is not an error.
        d->persist();
    }
}

std::optional<QByteArray> LocalAccountService::totpSecret(const QString& email) const
{
    const auto id = d->idByEmail.constFind(normalizeEmail(email));
    if (id == d->idByEmail.constEnd()) {
        return std::nullopt;
    }
    const Account& a = d->accounts[*id];
    // Before verify2fa has confirmed a setup there is just the pending secret, and that is the one
    // a code for the confirmation must be computed from.
    return a.totpSecret ? a.totpSecret : a.pendingTotpSecret;
}

// The account stays and can sign in again; the tokens of its live sessions are refused with the
// given code from now on.
void LocalAccountService::endSessions(const QString& email, const QString& code)
{
    const auto id = d->idByEmail.constFind(normalizeEmail(email));
    if (id != d->idByEmail.constEnd()) {
        d->endSessionsOf(*id, code);
        d->persist();
    }
}

bool LocalAccountService::hasAccount(const QString& email) const
{
    return d->idByEmail.contains(normalizeEmail(email));
}

std::optional<QString> LocalAccountService::encryptedDataKey(const QString& email) const
{
    const auto id = d->idByEmail.constFind(normalizeEmail(email));
    if (id == d->idByEmail.constEnd()) {
        return std::nullopt;
    }
    return d->accounts[*id].encryptedDataKey;
}

QString LocalAccountService::totpCode(const QByteArray& secret, qint64 unixSeconds)
{
    // The namespace has to be written out: without it the name would find this member function,
    // which would then call itself without end.
    return account_service::totpCode(secret, unixSeconds);
}

} // namespace quorvan
