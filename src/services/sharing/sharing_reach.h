#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_records.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>

namespace quorvan::sharing {

// Reaching the other person of a share and the per-contact state that every sharing flow keeps:
// the local contact standing for a share's counterpart, the owner of a received share, the
// verified address of a contact's device, the fingerprints of content already delivered (per
// share and contact) and the syncing and re-pair marks that the screens show.
class SharingReach : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMinSyncingMs = 900;
    static constexpr int kSyncingWatchdogMs = 60'000;
    static constexpr int kProbeTimeoutMs = 5'000;
    static constexpr int kScanFirstPort = 18440;
    static constexpr int kScanLastPort = 18450;

    explicit SharingReach(SharingContext context, QObject* parent = nullptr);

    std::optional<NearbySharingDevice> getDiscoveredSharingDevice(const QString& deviceId) const;
    QCoro::Task<std::optional<SharingTarget>> resolveVerifiedSharingTarget(QString contactId);
    QCoro::Task<std::optional<SharingContact>> resolveLocalRecipientContact(SharedItem share);
    QCoro::Task<std::optional<SharingContact>> resolveLocalOwnerContact(SharedItem share);
    QCoro::Task<std::optional<QString>> resolveOwnerUserIdHash(SharedItem share);
    QCoro::Task<bool> itemSharedWith(QString itemId, SharingContact contact);

    void markContactSyncing(const QString& contactId, bool syncing);
    bool isContactSyncing(const QString& contactId) const { return m_syncTimers.contains(contactId); }
    void noteSharingOutcome(const QString& contactId, ShareSendOutcome outcome);
    void flagSharingKeyMismatch(const QString& contactId);
    void clearSharingKeyMismatch(const QString& contactId);
    bool sharingContactNeedsRePair(const QString& contactId) const
    {
        return m_keyMismatch.contains(contactId);
    }

    // The share's fingerprint for that contact when its content is due there, else none.
    QCoro::Task<std::optional<QString>> shareContentToPush(SharedItem share, QString contactId);
    void rememberPushed(const QString& shareId, const QString& contactId, const QString& fingerprint);
    QString fingerprint(const SharedItem& share, qint64 itemLastModified, const QString& contactId) const;
    // An automatic push of content: one change sets off more than one (the local sync run and the
    // screen that wrote it), and a second copy of the same version arriving after the recipient
    // acted on the first (a view-only copy deleted there) would undo that. False when that
    // content was delivered to the contact or is on its way; otherwise the push is recorded as
    // on its way until `endPush`.
    bool beginPush(const QString& shareId, const QString& contactId, const QString& fingerprint);
    void endPush(const QString& shareId, const QString& contactId, const QString& fingerprint,
                 bool delivered);

    // Local sync stopped: the marks go; turned off: the fingerprints and scan hits go too.
    void onSyncStopped();
    void onSyncTurnedOff();
    // Test seam: shorter mark timers; the application uses the standard ones.
    void setMarkTimes(int minMs, int watchdogMs);

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<bool> healthMatches(SharingTarget target, QString expectedDeviceId);
    bool isSelf(const SharingTarget& target) const;
    void endMark(const QString& contactId);

    SharingContext m_ctx;
    QHash<QString, QString> m_lastPushed; // "shareId\x1fcontactId" -> fingerprint
    QHash<QString, QString> m_pushing;    // the same key -> the fingerprint on its way
    QSet<QString> m_keyMismatch;
    QHash<QString, std::shared_ptr<QTimer>> m_syncTimers;
    QHash<QString, qint64> m_syncStartedAt;
    QHash<QString, SharingTarget> m_portScanHits;
    int m_minSyncingMs = kMinSyncingMs;
    int m_watchdogMs = kSyncingWatchdogMs;
    TaskScope m_tasks{QStringLiteral("SharingReach")};
};

} // namespace quorvan::sharing
