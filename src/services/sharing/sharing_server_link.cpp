/*
 * Fills three hooks of the sync server with lambdas that lead its requests into sharing. A
 * QPointer copied into each tells whether the manager still exists at the moment of the call. The
 * database is captured by plain reference, so it must outlive the hooks.
 */
#include "services/sharing/sharing_server_link.h"

#include "services/sharing/shared_item_authority.h"
#include "services/sharing/sharing_manager.h"
#include "services/sync/server/sync_server.h"

#include <QPointer>

namespace quorvan::sharing {

void linkSharingRoutes(sync::SyncServerHooks& hooks, SharingManager& manager, db::AppDatabase& database)
{
    QPointer<SharingManager> target(&manager);
    hooks.receiveSharing = [target](QString route, QString senderId,
                                    sync::Json payload) -> QCoro::Task<bool> {
        if (!target) {
            co_return false;
        }
        // Only `accepted` becomes true; any other status is returned as false, without its reason.
        const auto status =
            co_await target->receive(std::move(route), std::move(senderId), nlohmann::json(payload));
        co_return status == ShareInboxStatus::accepted;
    };
    hooks.onSharingPing = [target](QString contactId, bool manual) {
        if (target) {
            target->onPing(contactId, manual);
        }
    };
    hooks.mayServeSharedFile = [target, &database](db::SharingContact contact,
                                                   QString fileId) -> QCoro::Task<bool> {
        if (!target) {
            co_return false;
        }
        co_return co_await SharedFileAccess::mayServe(database, std::move(contact), std::move(fileId));
    };
}

} // namespace quorvan::sharing
