#pragma once

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// "Sync now" of the main interface runs the local sync manager's refresh (own devices, then
// contacts), and views of vault data reload when its data revision grows.
void installLocalSync(ServiceRegistry& registry, HomeScreenHooks& hooks);

} // namespace quorvan
