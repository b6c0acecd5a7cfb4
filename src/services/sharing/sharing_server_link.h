#pragma once

namespace quorvan::db {
class AppDatabase;
}
namespace quorvan::sync {
struct SyncServerHooks;
}

namespace quorvan::sharing {

class SharingManager;

// Connects the local sync server's sharing routes to the sharing flows: an opened share, update
// or revocation is applied before the server acknowledges it (refused while the vault is locked),
// pings reach the manager, and a contact gets a shared file only where a live share allows it.
// The hooks hold the manager weakly: once it is gone, shares are refused and files not served.
void linkSharingRoutes(sync::SyncServerHooks& hooks, SharingManager& manager, db::AppDatabase& database);

} // namespace quorvan::sharing
