/*
 * Builds the account client's exceptions and finds the text to show for them. Error bodies from
 * the service come in through fromJson, which fills gaps with defaults and derives the catalogue
 * key from the code. The named factories set code, message and, where they have them, key and
 * status directly. Both routes end in the Fields constructor, and nothing here changes an
 * exception afterwards. getLocalizedMessage later reads the stored key and falls back to the
 * English message when the key gives no text.
 */
#include "account_api/services/api_exception.h"

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

// The two-argument arg() fills both places in one pass, so a "%2" inside the code stays as it is;
// chained calls would replace it. NOT_FOUND with "No user" gives "ApiException(NOT_FOUND): No
// user".
std::string composeWhat(const QString& code, const QString& message)
{
    return QStringLiteral("ApiException(%1): %2").arg(code, message).toStdString();
}

// The type test comes before get, which would throw on a number: {"code": 404} gives none here. An
// empty string still counts as present, so it does not trigger the caller's default.
std::optional<QString> textMember(const ApiJson& body, const char* name)
{
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// The base class is initialised before m_fields, so the text is composed while the fields still
// hold their strings. Moving them any earlier would leave what() without code and message.
ApiException::ApiException(Fields fields)
    : QuorvanError(composeWhat(fields.code, fields.message)), m_fields(std::move(fields))
{
}

// The key is taken as given, not derived from the code; without one the exception has no key.
// Details and retryAfter stay unset.
ApiException::ApiException(QString code, QString message, std::optional<QString> messageKey,
                           std::optional<int> statusCode)
    : ApiException(Fields{std::move(code), std::move(message), std::move(messageKey), std::nullopt,
                          statusCode, std::nullopt})
{
}

// Never fails on an unexpected shape: a body that is no object is treated like {}. For example,
// {"code": "NOT_FOUND"} with status 404 keeps that code, gets the default message and the key
// apiErrorNotFound.
ApiException ApiException::fromJson(const ApiJson& body, std::optional<int> statusCode,
                                    std::optional<std::chrono::seconds> retryAfter)
{
    const bool isObject = body.is_object();
    Fields f;
    f.code = (isObject ? textMember(body, "code") : std::nullopt).value_or(QStringLiteral("UNKNOWN_ERROR"));
    f.message = (isObject ? textMember(body, "message") : std::nullopt)
                    .value_or(QStringLiteral("An unknown error occurred"));
    if (isObject) {
        const auto details = body.find("details");
        if (details != body.end() && details->is_array()) {
            QStringList list;
            // Elements that are not strings are kept as compact JSON text, so ["a", 5] becomes "a"
            // and "5". An empty array gives an empty list, which differs from the unset details of
            // a body without them.
            for (const auto& d : *details) {
                list << (d.is_string() ? QString::fromStdString(d.get<std::string>())
                                       : QString::fromStdString(d.dump()));
            }
            f.details = list;
        }
    }
    // Runs after the default code is in place, so a key is set in every case; UNKNOWN_ERROR is not
    // in the table and gets apiErrorDefault.
    f.messageKey = mapCodeToKey(f.code);
    f.statusCode = statusCode;
    f.retryAfter = retryAfter;
    return ApiException(std::move(f));
}

ApiException ApiException::networkError(std::optional<QString> message)
{
    // A missing message and an empty one both end in the fixed text, so the user never sees a
    // blank network error.
    QString text = message.value_or(QString());
    if (text.isEmpty()) {
        text = QStringLiteral("Unable to connect to the server");
    }
    return ApiException(QStringLiteral("NETWORK_ERROR"), text, QStringLiteral("apiErrorNetwork"));
}

// Uses Fields directly because the four-argument constructor cannot carry retryAfter. An unset
// wait means that no usable one is known.
ApiException ApiException::rateLimited(std::optional<std::chrono::seconds> retryAfter)
{
    return ApiException(Fields{QStringLiteral("RATE_LIMITED"), QStringLiteral("Too many requests"),
                               QStringLiteral("apiErrorRateLimited"), std::nullopt, 429, retryAfter});
}

ApiException ApiException::certificateError()
{
    return ApiException(QStringLiteral("CERTIFICATE_ERROR"), QStringLiteral("Invalid SSL certificate"),
                        QStringLiteral("apiErrorDefault"));
}

// The code is the same for each status; callers that need the number read statusCode().
ApiException ApiException::httpError(int status)
{
    return ApiException(QStringLiteral("HTTP_ERROR"),
                        QStringLiteral("Request failed with status %1").arg(status),
                        QStringLiteral("apiErrorServer"), status);
}

ApiException ApiException::cancelled()
{
    return ApiException(QStringLiteral("CANCELLED"), QStringLiteral("The request was cancelled"));
}

ApiException ApiException::serverUnreachable()
{
    return ApiException(QStringLiteral("SERVER_UNREACHABLE"), QStringLiteral("Server unreachable"),
                        QStringLiteral("unableToConnectTryLater"), 503);
}

ApiException ApiException::timeout()
{
    return ApiException(QStringLiteral("TIMEOUT"), QStringLiteral("The request timed out"),
                        QStringLiteral("apiErrorTimeout"));
}

// Carries status 401, yet isUnauthorized() is false for it, because that test looks at the code
// alone.
ApiException ApiException::invalidServerProof()
{
    return ApiException(QStringLiteral("INVALID_SERVER_PROOF"),
                        QStringLiteral("Server proof verification failed"), std::nullopt, 401);
}

ApiException ApiException::stepUpProofFailed()
{
    return ApiException(QStringLiteral("STEP_UP_FAILED"), QStringLiteral("Server proof verification failed"));
}

// The reverse case: no status, but the UNAUTHORIZED code makes isUnauthorized() true.
ApiException ApiException::noAccountEmail()
{
    return ApiException(QStringLiteral("UNAUTHORIZED"), QStringLiteral("No account email on this device"));
}

// Shares its code with kdfUnsupportedVersion, so only the message tells the two apart.
ApiException ApiException::kdfUnsupportedParameters()
{
    return ApiException(QStringLiteral("KDF_UNSUPPORTED"),
                        QStringLiteral("Unsupported key derivation parameters"));
}

ApiException ApiException::kdfUnsupportedVersion()
{
    return ApiException(QStringLiteral("KDF_UNSUPPORTED"),
                        QStringLiteral("Unsupported key derivation version"));
}

ApiException ApiException::sessionExpiredLocally()
{
    return ApiException(QStringLiteral("SESSION_EXPIRED"), QStringLiteral("Session expired"), std::nullopt,
                        401);
}

// Keeps the caller's code, so that tests such as isSessionRevoked() and isPasswordChanged() can
// tell why the session ended.
ApiException ApiException::sessionEnded(const QString& code)
{
    return ApiException(code, QString(), std::nullopt, 401);
}

// Matches whole codes, case included, and gives apiErrorDefault for the rest. Several codes may
// share a key: SESSION_REVOKED and PASSWORD_CHANGED both show apiErrorSessionRevoked.
QString ApiException::mapCodeToKey(const QString& code)
{
    static const std::pair<const char*, const char*> table[] = {
        {"UNAUTHORIZED", "apiErrorUnauthorized"},
        {"INVALID_CODE", "verificationCodeInvalid"},
        {"NOT_FOUND", "apiErrorNotFound"},
        {"INTERNAL_SERVER_ERROR", "apiErrorServer"},
        {"ACCOUNT_DELETED", "accountDeletedLoginError"},
        {"RATE_LIMITED", "apiErrorRateLimited"},
        {"UPGRADE_REQUIRED", "apiErrorUpgradeRequired"},
        {"SESSION_REVOKED", "apiErrorSessionRevoked"},
        {"PASSWORD_CHANGED", "apiErrorSessionRevoked"},
        {"SESSION_EXPIRED", "apiErrorUnauthorized"},
        {"STEP_UP_REQUIRED", "apiErrorStepUpRequired"},
        {"STEP_UP_FAILED", "apiErrorStepUpFailed"},
        {"TWO_FA_ALREADY_ENABLED", "apiErrorTwoFaAlreadyEnabled"},
        {"RECOVERY_PROOF_REQUIRED", "apiErrorRecoveryProofFailed"},
        {"RECOVERY_PROOF_FAILED", "apiErrorRecoveryProofFailed"},
        {"RECOVERY_PROOF_UNAVAILABLE", "apiErrorRecoveryProofUnavailable"},
        {"TWO_FA_CODE_REQUIRED", "apiErrorTwoFaCodeRequired"},
        {"TWO_FA_CODE_INVALID", "apiErrorTwoFaCodeInvalid"},
        {"RECOVERY_CODE_INVALID", "apiErrorRecoveryCodeInvalid"},
        {"RECOVERY_EXPIRED", "apiErrorRecoveryExpired"},
        {"EMAIL_NOT_VERIFIED", "twoFactorRequiresVerifiedEmail"},
    };
    for (const auto& [c, key] : table) {
        if (code == QLatin1String(c)) {
            return QString::fromLatin1(key);
        }
    }
    return QStringLiteral("apiErrorDefault");
}

QString ApiException::toString() const
{
    return QStringLiteral("ApiException(%1): %2").arg(m_fields.code, m_fields.message);
}

// Groups the codes that mean there is no valid session. The HTTP status plays no part, so a 401
// with another code does not count.
bool ApiException::isUnauthorized() const
{
    return is("UNAUTHORIZED") || isSessionRevoked() || isSessionExpired() || isPasswordChanged();
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const QStringList& ApiExceptionLocalization::localizedKeys()
{
    static const QStringList keys = {
        QStringLiteral("apiErrorNetwork"),
        QStringLiteral("apiErrorTimeout"),
        QStringLiteral("apiErrorServer"),
        QStringLiteral("apiErrorUnauthorized"),
        QStringLiteral("verificationCodeInvalid"),
        QStringLiteral("apiErrorNotFound"),
        QStringLiteral("apiErrorRateLimited"),
        QStringLiteral("apiErrorUpgradeRequired"),
        QStringLiteral("apiErrorSessionRevoked"),
        QStringLiteral("apiErrorStepUpRequired"),
        QStringLiteral("apiErrorStepUpFailed"),
        QStringLiteral("apiErrorTwoFaAlreadyEnabled"),
        QStringLiteral("apiErrorRecoveryProofFailed"),
        QStringLiteral("apiErrorRecoveryProofUnavailable"),
        QStringLiteral("apiErrorTwoFaCodeRequired"),
        QStringLiteral("apiErrorTwoFaCodeInvalid"),
        QStringLiteral("apiErrorRecoveryCodeInvalid"),
        QStringLiteral("apiErrorRecoveryExpired"),
        QStringLiteral("twoFactorRequiresVerifiedEmail"),
        QStringLiteral("apiErrorDefault"),
        QStringLiteral("unableToConnectTryLater"),
        QStringLiteral("unableToConnectToServer"),
    };
    return keys;
}

QString ApiExceptionLocalization::getLocalizedMessage(const ApiException& error, const MessageLookup& lookup)
{
    const auto& key = error.messageKey();
    // The order matters: the key is tested before it is read. Testing lookup avoids the exception
    // that calling an empty std::function throws.
    if (!key || !localizedKeys().contains(*key) || !lookup) {
        return error.message();
    }
    const QString text = lookup(*key);
    return text.isEmpty() ? error.message() : text;
}

} // namespace quorvan
