#pragma once

#include "account_api/models/api_json.h"
#include "foundation/runtime/quorvan_error.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvan {

// The one failure type of the account client. `code` is what callers test, `message` is
// English, `messageKey` names the catalogue text the interface shows.
class ApiException : public QuorvanError {
  public:
    struct Fields {
        QString code;
        QString message;
        std::optional<QString> messageKey;
        std::optional<QStringList> details;
        std::optional<int> statusCode;
        std::optional<std::chrono::seconds> retryAfter;
    };

    explicit ApiException(Fields fields);
    ApiException(QString code, QString message, std::optional<QString> messageKey = std::nullopt,
                 std::optional<int> statusCode = std::nullopt);

    // An error body {"code", "message", "details"}; members of the wrong type count as absent.
    static ApiException fromJson(const ApiJson& body, std::optional<int> statusCode,
                                 std::optional<std::chrono::seconds> retryAfter = std::nullopt);
    static ApiException networkError(std::optional<QString> message = std::nullopt);
    static ApiException rateLimited(std::optional<std::chrono::seconds> retryAfter);
    static ApiException certificateError();
    static ApiException httpError(int status);
    static ApiException cancelled();
    static ApiException serverUnreachable();
    static ApiException timeout();

    // Failures that the session services detect themselves.
    static ApiException invalidServerProof(); // sign-in: M2 does not verify
    static ApiException stepUpProofFailed();  // step-up: M2 does not verify
    static ApiException noAccountEmail();     // step-up without a stored e-mail
    static ApiException kdfUnsupportedParameters();
    static ApiException kdfUnsupportedVersion();
    static ApiException sessionExpiredLocally();           // details asked for without a usable session
    static ApiException sessionEnded(const QString& code); // the service ended the session

    static QString mapCodeToKey(const QString& code);

    const QString& code() const { return m_fields.code; }
    // The English message alone; what() gives the full text form.
    const QString& message() const { return m_fields.message; }
    const std::optional<QString>& messageKey() const { return m_fields.messageKey; }
    const std::optional<QStringList>& details() const { return m_fields.details; }
    std::optional<int> statusCode() const { return m_fields.statusCode; }
    std::optional<std::chrono::seconds> retryAfter() const { return m_fields.retryAfter; }

    QString toString() const;

    bool isUnauthorized() const;
    bool isPasswordChanged() const { return is("PASSWORD_CHANGED"); }
    bool isSessionExpired() const { return is("SESSION_EXPIRED"); }
    bool isSessionRevoked() const { return is("SESSION_REVOKED"); }
    bool isAccountDeleted() const { return is("ACCOUNT_DELETED"); }
    bool isRateLimited() const { return m_fields.statusCode == 429 || is("RATE_LIMITED"); }
    bool isNotFound() const { return is("NOT_FOUND"); }
    bool isTimeout() const { return is("TIMEOUT"); }
    bool isNetworkError() const { return is("NETWORK_ERROR"); }
    bool isServerError() const { return is("INTERNAL_SERVER_ERROR") || is("SERVER_UNREACHABLE"); }
    bool isRecoveryExpired() const { return is("RECOVERY_EXPIRED"); }
    bool isValidationError() const { return is("VALIDATION_ERROR"); }
    bool isStepUpFailed() const { return is("STEP_UP_FAILED"); }
    bool isStepUpRequired() const { return is("STEP_UP_REQUIRED"); }

  private:
    bool is(const char* code) const { return m_fields.code == QLatin1String(code); }

    Fields m_fields;
};

// Looks up a catalogue text by key; gives an empty text when the catalogue has none.
using MessageLookup = std::function<QString(const QString& key)>;

namespace ApiExceptionLocalization {
// The catalogue text for the exception's key, or its English message when the key is none,
// unknown, or has no text in the catalogue.
QString getLocalizedMessage(const ApiException& error, const MessageLookup& lookup);
// The keys whose catalogue texts the interface shows for account errors, in lookup order.
const QStringList& localizedKeys();
} // namespace ApiExceptionLocalization

} // namespace quorvan
