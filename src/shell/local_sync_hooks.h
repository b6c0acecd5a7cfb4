#pragma once

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// "Sync now" of the main interface runs the local sync manager's refresh (own devices, then
// contacts); what the runs write reaches the views through the vault's change feed.
void installLocalSync(ServiceRegistry& registry, HomeScreenHooks& hooks);

} // namespace quorvan
