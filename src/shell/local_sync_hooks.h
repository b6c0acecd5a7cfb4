#pragma once

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// "Sync now" of the main interface runs the local sync manager's refresh (own devices, then
// contacts); what a run writes reaches the views through the vault change feed.
void installLocalSync(ServiceRegistry& registry, HomeScreenHooks& hooks);

} // namespace quorvan
