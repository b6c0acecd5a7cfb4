#pragma once

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// Plugs the tasks section (navigation entry 2), the task-list detail pane and the tasks badge
// count into the main interface, keeping whatever other sections the hooks already serve.
void installTasksSection(ServiceRegistry& registry, HomeScreenHooks& hooks);

} // namespace quorvan
