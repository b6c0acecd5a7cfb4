#pragma once

#include "foundation/runtime/task_scope.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

namespace quorvan {

namespace sharing {
class SharingSender;
}
namespace sync {
class LocalSyncManager;
}

// Hands an item the user just changed on at once instead of waiting for the next round: to the
// user's own devices (a sync run with those in reach) and to everyone the item is shared with.
class ItemChangePush : public QObject {
    Q_OBJECT
  public:
    ItemChangePush(sharing::SharingSender& sender, sync::LocalSyncManager& sync, QObject* parent = nullptr);

    // Starts both and returns; a failure is logged, never shown, and never undoes the change.
    void itemChanged(const QString& itemId);
    QCoro::Task<void> push(QString itemId);

  private:
    sharing::SharingSender& m_sender;
    sync::LocalSyncManager& m_sync;
    TaskScope m_tasks{QStringLiteral("ItemChangePush")};
};

} // namespace quorvan
