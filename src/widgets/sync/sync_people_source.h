#pragma once

#include "viewmodels/local_sync_backend.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>

namespace quorvan::syncui {

// A person whose connection another of this user's devices holds, known here through keyless
// contacts.
struct SharingUser {
    QString userIdHash;
    QList<db::SharingContact> contacts;
    // The e-mail, else the first contact's name, else the user id hash.
    QString displayLabel() const;
};

// Shares delivered and attempted by a share sync.
struct ShareSyncTally {
    int delivered = 0;
    int total = 0;
};

// What the local sync screens read and drive of the people items are shared with. The defaults
// stand for "nobody": a source overrides what it can answer.
class SyncPeopleSource : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    virtual QList<db::SharingContact> contacts() const { return {}; }
    virtual QList<SharingUser> siblingManagedShareUsers() const { return {}; }
    virtual bool isSyncing() const { return false; }
    virtual std::optional<QString> syncingWithContactName() const { return std::nullopt; }
    virtual bool isContactOnline(const QString&) const { return false; }
    virtual bool isContactSyncing(const QString&) const { return false; }
    virtual bool contactNeedsRePair(const QString&) const { return false; }
    virtual std::optional<QString> appVersionOf(const QString&) const { return std::nullopt; }
    virtual std::optional<QString> ownDeviceLabel(const QString&) const { return std::nullopt; }
    virtual QList<NearbyDevice> nearbySharingDevices() const { return {}; }
    virtual std::optional<NearbyDevice> getDiscoveredSharingDevice(const QString&) const
    {
        return std::nullopt;
    }

    virtual QCoro::Task<void> loadContacts() { co_return; }
    virtual QCoro::Task<ShareSyncTally> syncWithAllContacts() { co_return ShareSyncTally{}; }
    virtual QCoro::Task<ShareSyncTally> syncWithContact(QString) { co_return ShareSyncTally{}; }
    virtual QCoro::Task<ShareSyncTally> pushAllSharedItemsToContact(QString) { co_return ShareSyncTally{}; }
    virtual QCoro::Task<void> setContactAutoSync(QString, bool) { co_return; }
    virtual QCoro::Task<void> removeContact(QString) { co_return; }
    virtual QCoro::Task<void> removeUser(QString) { co_return; }
    virtual QCoro::Task<void> fullSyncOnPair() { co_return; }
    // Keeps the chosen contact as its person's only connection on this device.
    virtual QCoro::Task<void> resolveGatewayConflict(QString) { co_return; }

  Q_SIGNALS:
    void changed();
    // Two or more of the user's devices each hold a connection to one person: these contacts.
    void gatewayConflict(const QList<quorvan::db::SharingContact>& contacts);
};

} // namespace quorvan::syncui
