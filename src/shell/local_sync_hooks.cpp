/*
 * Wraps the sync-now hook so that the earlier hook is awaited before the manager's refresh starts.
 * Each installation wraps whatever is there, so installing twice would refresh twice.
 */
#include "shell/local_sync_hooks.h"

#include "services/local_sync/local_sync_manager.h"
#include "shell/service_registry.h"
#include "widgets/home/home_screen.h"

#include <QPointer>

namespace quorvan {

void installLocalSync(ServiceRegistry& registry, HomeScreenHooks& hooks)
{
    QPointer<sync::LocalSyncManager> manager(&registry.localSyncManager());
    auto previous = hooks.syncNow;
    hooks.syncNow = [manager, previous]() -> QCoro::Task<void> {
        if (previous) {
            co_await previous();
        }
        if (manager) {
            co_await manager->refreshAll();
        }
    };
}

} // namespace quorvan
