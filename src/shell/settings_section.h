#pragma once

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// Plugs the settings screen (navigation entry 5), the database analytics screen and the
// settings-related application actions (colour picker, search rebuild, purge) into the main
// interface, keeping whatever other sections the hooks already serve.
void installSettingsSection(ServiceRegistry& registry, HomeScreenHooks& hooks);

} // namespace quorvan
