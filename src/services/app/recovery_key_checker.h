/*
 * Declares the check of a typed recovery key and the result it reports. A caller awaits check()
 * and reads either a yes or no with the source that decided it, or the reason why no source could.
 */
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan {

class AuthApiService;
class RecoveryKeyService;
class SettingsStore;

enum class RecoveryCheckSource { local, server };

enum class RecoveryCheckFailure {
    invalidFormat,
    noKitConfigured,
    unavailableOffline,
    unauthenticated,
    // The server's copy could not be split, and this device had no copy to fall back on.
    corruptBlob
};

// Meant to be built by the three factories: a verdict sets isCorrect and source and leaves failure
// empty, unavailable() does the reverse. Only incorrect() can carry serverCreatedAt.
struct RecoveryCheckResult {
    std::optional<bool> isCorrect;
    std::optional<RecoveryCheckSource> source;
    std::optional<QString> serverCreatedAt;
    std::optional<RecoveryCheckFailure> failure;

    static RecoveryCheckResult correct(RecoveryCheckSource source)
    {
        return {true, source, std::nullopt, std::nullopt};
    }
    static RecoveryCheckResult incorrect(RecoveryCheckSource source,
                                         std::optional<QString> serverCreatedAt = std::nullopt)
    {
        return {false, source, std::move(serverCreatedAt), std::nullopt};
    }
    static RecoveryCheckResult unavailable(RecoveryCheckFailure failure)
    {
        return {std::nullopt, std::nullopt, std::nullopt, failure};
    }
};

// Tells whether a typed recovery key is the one in force: the account service's copy decides
// first, this device's copy second. Never throws for service or decoding failures.
class RecoveryKeyChecker {
  public:
    using SessionQuery = std::function<bool()>;

    RecoveryKeyChecker(SettingsStore& settings, AuthApiService& api, SessionQuery hasRemoteSession,
                       RecoveryKeyService& recoveryKeys);

    QCoro::Task<RecoveryCheckResult> check(QString typedKey);

  private:
    QCoro::Task<std::optional<bool>> checkLocal(QString key);
    QCoro::Task<std::optional<bool>> tryCombined(QString combined, QString key);

    // The references are not owned; these services must outlive the checker and its running
    // checks.
    SettingsStore& m_settings;
    AuthApiService& m_api;
    SessionQuery m_hasRemoteSession;
    RecoveryKeyService& m_recoveryKeys;
};

} // namespace quorvan
