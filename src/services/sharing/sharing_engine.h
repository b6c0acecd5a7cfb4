#pragma once

#include "database/models/vault_item.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_records.h"
#include "services/sharing/sharing_transport.h"

#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace quorvan {
class CryptoService;
class DeviceIdentity;
namespace sync {
class SyncCryptoService;
}
} // namespace quorvan

namespace quorvan::sharing {

// The outcome of one request to a contact's device; screens switch on this order.
enum class ShareSendOutcome { delivered, unreachable, rejected, keyMismatch, localError, noLocalRoute };
QString toString(ShareSendOutcome outcome);

inline const QString kRouteSend = QStringLiteral("/sharing/send");
inline const QString kRouteUpdate = QStringLiteral("/sharing/update");
inline const QString kRouteRevoke = QStringLiteral("/sharing/revoke");
inline const QString kRoutePing = QStringLiteral("/sharing/ping");

// The terms and bookkeeping values a share or update request announces.
struct ShareTerms {
    QString shareId;
    QString accessLevel;
    std::optional<qint64> expiresAt;
    qint64 sharedAt = 0;
    std::optional<qint64> sharingSetupUpdatedAt;
    std::optional<QString> lastUpdatedByDeviceId;
    std::optional<qint64> lastUpdatedAt;
    std::optional<QString> ownerEmail;
    std::optional<QString> ownerUserIdHash;
};

struct RevokeRequest {
    QString shareId;
    QString action = QStringLiteral("revoke");
    std::optional<QString> itemId;
    std::optional<QString> ownerUserIdHash;
    std::optional<qint64> removedAt;
    bool repairedSince = false;
};

using FileManifest = std::optional<QList<nlohmann::ordered_json>>;

// The client side of the four sharing routes: seals each request for the contact's device, posts
// it once and counts it delivered only when the answer opens as that device's signed reply to
// this very request. Keeps no state between requests and writes to no store.
class SharingEngine {
  public:
    using OutcomeObserver = std::function<void(const QString& contactId, ShareSendOutcome)>;
    using VaultTitleProvider = std::function<std::optional<QString>()>;

    SharingEngine(CryptoService& crypto, sync::SyncCryptoService& syncCrypto, DeviceIdentity& device,
                  SharingRequestTransport& transport);
    ~SharingEngine();

    // The private half of this device's sharing key pair; the old text is wiped.
    void setSharingPrivateKey(std::optional<QString> privateKeyPem);
    void setVaultTitleProvider(VaultTitleProvider provider) { m_vaultTitle = std::move(provider); }
    void setOutcomeObserver(OutcomeObserver observer) { m_observer = std::move(observer); }

    QCoro::Task<ShareSendOutcome> shareItem(SharingContact contact, SharingTarget target, SharedItem share,
                                            VaultItem item, SecretKeyPtr key, FileManifest files,
                                            std::optional<QString> ownerEmail,
                                            std::optional<QString> ownerUserIdHash, bool manual);
    QCoro::Task<ShareSendOutcome> updateSharedItemDetailed(SharingContact contact, SharingTarget target,
                                                           ShareTerms terms, VaultItem item, SecretKeyPtr key,
                                                           FileManifest files, bool manual);
    QCoro::Task<bool> revokeSharedItem(SharingContact contact, SharingTarget target, RevokeRequest request);
    QCoro::Task<ShareSendOutcome> sendSyncPing(SharingContact contact, SharingTarget target, bool manual);

    static bool isKeyMismatchResponse(int status, const QByteArray& body);
    // The JSON body of a share or update request, in its fixed key order.
    static nlohmann::ordered_json shareBody(const ShareTerms& terms, const VaultItem& item,
                                            const QByteArray& plainPayload, const FileManifest& files);
    static nlohmann::ordered_json revokeBody(const RevokeRequest& request, const QString& senderDeviceId);

  private:
    QCoro::Task<ShareSendOutcome> sendContent(QString path, SharingContact contact, SharingTarget target,
                                              ShareTerms terms, VaultItem item, SecretKeyPtr key,
                                              FileManifest files, bool manual);
    QCoro::Task<ShareSendOutcome> post(QString path, SharingContact contact, SharingTarget target,
                                       nlohmann::ordered_json body, QString deviceId, bool manual);
    QCoro::Task<ShareSendOutcome> postOnce(QString path, SharingContact contact, SharingTarget target,
                                           nlohmann::ordered_json body, QString deviceId, bool manual);
    ShareSendOutcome classifyRejection(const QString& path, int status, const QByteArray& body) const;
    QCoro::Task<ShareSendOutcome> verifyAck(QString path, SharingContact contact, QString deviceId,
                                            QString requestId, QByteArray body);
    QString privateKey() const;

    CryptoService& m_crypto;
    sync::SyncCryptoService& m_syncCrypto;
    DeviceIdentity& m_device;
    SharingRequestTransport& m_transport;
    std::optional<QString> m_privateKey;
    VaultTitleProvider m_vaultTitle;
    OutcomeObserver m_observer;
    // Last, so requests still on their way see the engine gone before anything else is.
    TaskScope m_tasks{QStringLiteral("SharingEngine")};
};

} // namespace quorvan::sharing
