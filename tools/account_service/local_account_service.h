#pragma once

#include "account_api/models/api_json.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

struct LocalAccountServiceOptions {
    // Key of the session-token signature; a fresh random key when empty.
    QByteArray signingKey;
    std::chrono::seconds tokenLifetime{3600};
    std::chrono::seconds verificationGrace{7 * 24 * 3600};
    bool kdfV2Enabled = true;
    // Clients below this version get 426; none when empty.
    QString minimumVersion;
    // Keeps every request (headers and body) in memory for tests to inspect.
    bool recordRequests = false;
    // First line of the recovery-proof message the client signs.
    QByteArray recoveryProofLabel = "quorvan-recovery-proof-v1";
    // Failed sign-in proofs per address before sign-ins answer 429 for `signInLockout`.
    int maxFailedSignIns = 5;
    std::chrono::seconds signInLockout{60};
    // Sign-in starts per account and per client address within `signInWindow` (each start costs
    // a 2048-bit exponentiation and an exchange kept for minutes); more answer 429.
    int signInStartsPerAccount = 20;
    int signInStartsPerAddress = 60;
    std::chrono::seconds signInWindow{60};
    // Mailed codes (recovery starts, verification resends) per account and per client address
    // within `codeMailWindow`: each fresh code brings fresh guesses.
    int codeMailsPerAccount = 5;
    int codeMailsPerAddress = 20;
    std::chrono::seconds codeMailWindow{15 * 60};
    std::function<QDateTime()> clock;
    // File that keeps accounts, sessions and open codes across restarts, read at start and
    // rewritten after every change; everything stays in memory when empty.
    QString stateFile;
};

// A stand-in for the remote account service, for development and tests: it answers every
// endpoint the client calls, on 127.0.0.1 only, with accounts kept in memory and, when given
// a state file, in that file too (see AccountStateFile). Sign-in and
// step-up run real SRP-6a against stored verifiers; sessions are HMAC-signed tokens with an
// expiry; the second factor is TOTP; mails are written to the log and kept for tests.
class LocalAccountService : public QObject {
    Q_OBJECT
  public:
    using Options = LocalAccountServiceOptions;

    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    struct RecordedRequest {
        QByteArray method;
        QString path;
        HeaderList headers;
        QByteArray body;
        std::optional<QByteArray> header(const QByteArray& name) const;
    };

    // A canned reply for the next requests to one path; status 0 leaves the request unanswered.
    struct InjectedReply {
        int status = 500;
        QByteArray body;
        HeaderList headers;
        // Carry the request out first, then send this reply instead of the real one (a reply lost
        // or garbled after the service acted).
        bool afterHandling = false;
    };

    // Throws account_service::AccountStateError when the state file cannot be read or written, or
    // is damaged.
    explicit LocalAccountService(Options options = {}, QObject* parent = nullptr);
    ~LocalAccountService() override;

    // Listens on 127.0.0.1 (0 picks a free port); returns the port, or 0 when it cannot bind.
    quint16 listen(quint16 port = 0);
    quint16 port() const { return m_port; }
    QUrl origin() const;
    // The update feed it also answers, so that a run on this machine never asks the real one: a
    // feed that names no newer version.
    static constexpr const char* kUpdateFeedPath = "/updater/config-prod.json";
    QUrl updateFeedUrl() const;

    void injectReply(const QString& path, InjectedReply reply, int times = 1);
    void setMinimumVersion(const QString& version);
    QList<RecordedRequest> requests() const;
    void clearRequests();

    // The last code mailed to `email` for "verify-email", "recovery" or "delete-account" (eight
    // digits; the others six).
    std::optional<QString> lastMailCode(const QString& email, const QString& purpose) const;
    void markEmailVerified(const QString& email);
    // The account's enrolled or pending TOTP secret.
    std::optional<QByteArray> totpSecret(const QString& email) const;
    // Ends every session of the account as the service would after a password change
    // ("PASSWORD_CHANGED") or a revocation ("SESSION_REVOKED").
    void endSessions(const QString& email, const QString& code);
    bool hasAccount(const QString& email) const;
    // The account's stored wrapped data key; none without such an account.
    std::optional<QString> encryptedDataKey(const QString& email) const;

    static QString totpCode(const QByteArray& secret, qint64 unixSeconds);

  private:
    class Impl;
    std::unique_ptr<Impl> d;
    quint16 m_port = 0;
};

} // namespace quorvan
