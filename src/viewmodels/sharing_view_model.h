#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_records.h"
#include "services/sharing/sharing_sender.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvan {
class DeviceIdentity;
}

namespace quorvan::sharing {
class ConnectionRemoval;
class ContactShareSync;
class ShareRevocation;
class SharingBookkeeping;
class SharingGateways;
class SharingContactsRegistry;
class SharingReach;
class SharingRepository;
class SharingServices;
} // namespace quorvan::sharing

namespace quorvan {

// One person to share with: the contacts (devices) that carry the same user id hash.
struct SharingUser {
    QString userIdHash;
    std::optional<QString> email;
    QList<sharing::SharingContact> contacts;

    QString displayLabel() const;
    int deviceCount() const { return int(contacts.size()); }
};

struct ContactSyncResult {
    int delivered = 0;
    int total = 0;
};

// What the sharing screens work with. The device labels come from the own-device pairing,
// which lives elsewhere: without it no share names the device that holds its connection.
struct SharingViewModelServices {
    sharing::SharingRepository& shares;
    sharing::SharingContactsRegistry& contacts;
    sharing::SharingBookkeeping& books;
    sharing::SharingSender& sender;
    sharing::SharingReach& reach;
    sharing::ShareRevocation& revocation;
    // The runs with one contact: the first full sync after a pairing, automatic sync switched on.
    sharing::ContactShareSync& contactSync;
    sharing::ConnectionRemoval* removal = nullptr;
    DeviceIdentity& device;
    // The vault title or device name of a paired own device, none when it is not paired.
    std::function<std::optional<QString>(const QString& deviceId)> ownDeviceLabel;
    sharing::SharingGateways* gateways = nullptr;

    static SharingViewModelServices from(sharing::SharingServices& services, DeviceIdentity& device);
};

// The one view model through which screens reach sharing with other people: it groups contacts
// into people, runs the steps around each store call and reports which outcome to show; the
// flows themselves belong to the sharing services. Failures of awaited calls reach the caller.
class SharingViewModel : public QObject {
    Q_OBJECT
  public:
    explicit SharingViewModel(SharingViewModelServices services, QObject* parent = nullptr);

    // ---- state ----
    // Loaded active contacts paired with this device (with a key).
    QList<sharing::SharingContact> contacts() const;
    const QList<sharing::SharingContact>& loadedContacts() const { return m_loaded; }
    QList<SharingUser> usersToShareWith() const;
    QList<SharingUser> siblingManagedShareUsers() const;
    std::optional<sharing::SharingContact> getContactById(const QString& contactId) const;
    bool isContactOnline(const QString& contactId) const;
    bool isContactSyncing(const QString& contactId) const;
    bool contactNeedsRePair(const QString& contactId) const;
    bool isSyncing() const;
    std::optional<QString> syncingWithContactName() const;
    std::optional<QString> ownDeviceLabel(const std::optional<QString>& deviceId) const;
    std::optional<QString> gatewayDeviceLabelForShare(const sharing::SharedItem& share) const;
    bool isLocalGatewayForShare(const sharing::SharedItem& share) const;
    static bool canActOnShare(const sharing::SharedItem& share) { return share.isOwn(); }
    std::optional<QString> localDeviceId() const { return m_localDeviceId; }

    // ---- operations ----
    QCoro::Task<void> loadContacts();
    QCoro::Task<void> loadSharedItemIds();
    QCoro::Task<sharing::ShareSendOutcome> shareWithUser(QString accessLevel, std::optional<qint64> expiresAt,
                                                         QStringList itemIds, QString userIdHash);
    QCoro::Task<sharing::ShareSendOutcome> shareWithContacts(QString accessLevel, QString contactId,
                                                             std::optional<qint64> expiresAt,
                                                             QStringList itemIds);
    QCoro::Task<sharing::ShareSendOutcome> changeAccessLevel(sharing::SharedItem share, QString accessLevel);
    QCoro::Task<bool> removeShares(QList<sharing::SharedItem> shares);
    QCoro::Task<bool> removeShare(sharing::SharedItem share);
    QCoro::Task<sharing::ShareSendOutcome> pushUpdate(sharing::SharedItem share);
    QCoro::Task<sharing::ShareSendOutcome> pushReceivedEdit(sharing::SharedItem share);
    QCoro::Task<sharing::ItemPushResult> pushUpdatesForItem(QString itemId);
    QCoro::Task<void> setContactAutoSync(QString contactId, bool enabled);
    QCoro::Task<void> removeContact(QString contactId);
    QCoro::Task<void> removeUser(QString userIdHash);
    QCoro::Task<void> resolveGatewayConflict(QString contactId);
    // After a sharing pairing: every share with the person just paired goes to them, and what
    // they may edit comes back. Nothing when no pairing was announced.
    QCoro::Task<void> fullSyncOnPair();
    // The item's share rows, for the screens that show them.
    QCoro::Task<QList<sharing::SharedItem>> sharesForItem(QString itemId);

  Q_SIGNALS:
    void changed();
    // Two or more of a person's devices act as their gateway here; the user picks one.
    void gatewayConflict(const QList<sharing::SharingContact>& contacts);

  private:
    QCoro::Task<void> loadLocalDeviceId();
    void onSharingChanged();

    SharingViewModelServices m_s;
    QList<sharing::SharingContact> m_loaded;
    // The contact of the latest sharing pairing, until its first full sync ran.
    std::optional<sharing::SharingContact> m_pendingPaired;
    std::optional<QString> m_localDeviceId;
    TaskScope m_tasks{QStringLiteral("SharingViewModel")};
};

} // namespace quorvan
