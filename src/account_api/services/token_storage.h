#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan {

class SecureStore;

// The account session and a few account flags, kept in the secure credential store. Holds
// no state of its own: every read goes to the store. The store answers later than asked (the
// desktop keyring over D-Bus), so a call of several steps stops when the storage went meanwhile.
class TokenStorage {
  public:
    using Clock = std::function<QDateTime()>;

    static constexpr const char* kSessionToken = "api_session_token";
    static constexpr const char* kUserId = "api_user_id";
    static constexpr const char* kTokenExpiry = "api_token_expiry";
    static constexpr const char* kEmailVerified = "api_email_verified";
    static constexpr const char* kTwoFaEnabled = "api_two_fa_enabled";
    static constexpr const char* kLastRefresh = "api_last_refresh";
    static constexpr const char* kPasswordChangedAt = "api_password_changed_at";
    static constexpr const char* kVerificationDeadline = "api_verification_deadline";
    static constexpr const char* kPasswordUpdateNeeded = "api_password_update_needed";

    explicit TokenStorage(SecureStore& store, Clock now = {});

    // The expiry a three-part signed token carries in its "exp" member; the signature is not
    // checked (only the service judges validity). Never fails: anything unreadable gives none.
    static std::optional<QDateTime> decodeJwtExpiry(const QString& token);

    QCoro::Task<> saveSession(QString token, QString userId,
                              std::optional<QDateTime> expiresAt = std::nullopt);
    QCoro::Task<std::optional<QString>> getSessionToken();
    QCoro::Task<std::optional<QString>> getUserId();
    QCoro::Task<std::optional<QDateTime>> getTokenExpiry();
    QCoro::Task<bool> hasValidToken();
    QCoro::Task<bool> isTokenExpiringSoon();

    QCoro::Task<> saveAccountDetails(bool emailVerified, std::optional<bool> twoFaEnabled = std::nullopt,
                                     std::optional<QDateTime> lastRefresh = std::nullopt,
                                     std::optional<QString> passwordChangedAt = std::nullopt);
    QCoro::Task<std::optional<bool>> getEmailVerified();
    QCoro::Task<std::optional<bool>> getTwoFaEnabled();
    QCoro::Task<std::optional<QDateTime>> getLastRefresh();
    QCoro::Task<std::optional<QString>> getPasswordChangedAt();

    QCoro::Task<> saveVerificationDeadline(std::optional<QDateTime> deadline);
    QCoro::Task<std::optional<QDateTime>> getVerificationDeadline();

    QCoro::Task<> savePasswordUpdateNeeded(bool needed);
    QCoro::Task<bool> getPasswordUpdateNeeded();

    QCoro::Task<> clearSession();
    QCoro::Task<> clearAll();

  private:
    QCoro::Task<std::optional<QString>> read(const char* key);
    QCoro::Task<> write(const char* key, QString value);
    QCoro::Task<std::optional<QDateTime>> readInstant(const char* key);
    QCoro::Task<std::optional<bool>> readFlag(const char* key);

    SecureStore& m_store;
    Clock m_now;
    TaskScope m_tasks{QStringLiteral("TokenStorage")};
};

} // namespace quorvan
