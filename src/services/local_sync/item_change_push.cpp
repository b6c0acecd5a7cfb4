/*
 * Starts a sync with the user's own devices and a push to the people an item is shared with, both
 * from one background task.
 */
#include "services/local_sync/item_change_push.h"

#include "services/local_sync/local_sync_manager.h"
#include "services/sharing/sharing_sender.h"

namespace quorvan {

ItemChangePush::ItemChangePush(sharing::SharingSender& sender, sync::LocalSyncManager& sync, QObject* parent)
    : QObject(parent), m_sender(sender), m_sync(sync)
{
}

void ItemChangePush::itemChanged(const QString& itemId)
{
    m_tasks.start(push(itemId), "push a changed item");
}

QCoro::Task<void> ItemChangePush::push(QString itemId)
{
    const auto alive = m_tasks.guard();
    // Not awaited, so the push to contacts does not wait for the own devices.
    m_sync.syncOwnDevicesNow();
    co_await m_sender.pushUpdatesForItem(itemId);
    alive.check();
}

} // namespace quorvan
