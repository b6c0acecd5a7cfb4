#pragma once

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// The backup reminder and the status bar segment of the home screen, over the automatic backup
// manager.
void installBackupHooks(ServiceRegistry& registry, HomeScreenHooks& hooks);

} // namespace quorvan
