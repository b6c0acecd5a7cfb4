#pragma once

#include "database/models/share_direction.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

namespace quorvan {

struct PairedDeviceInfo {
    QString id;
    QString name;
};

// What the items view shows of local sync: the paired devices' names and whether a sync runs.
// The sync manager implements it once it exists. The data a sync brings reaches the views through
// the vault's change feed, not through here.
class LocalSyncSource : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual QCoro::Task<QString> localDeviceId() = 0;
    virtual QList<PairedDeviceInfo> pairedDevices() const = 0;
    virtual bool isSyncing() const { return false; }
    virtual int itemsAppliedDuringSync() const { return 0; }

  Q_SIGNALS:
    // What the accessors show changed.
    void changed();
};

// What the items view needs from the sharing store.
class SharedItemsSource {
  public:
    virtual ~SharedItemsSource() = default;
    virtual QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() = 0;
    // Item id -> id of the device the shared item came from.
    virtual QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() = 0;
    // Items received through a share that may be read but not changed.
    virtual QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() = 0;
};

} // namespace quorvan
