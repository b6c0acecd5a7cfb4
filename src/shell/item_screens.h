#pragma once

#include <QWidget>

#include <functional>

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// Plugs the item read view (detail pane and phone page) and the OTP section into the main
// interface. `context` gives the main interface once it exists (for pages opened on top).
// Reads hooks.pane for the editor, so it runs after the editor's hooks are set.
void installItemScreens(HomeScreenHooks& hooks, ServiceRegistry& registry, std::function<QWidget*()> context);

} // namespace quorvan
