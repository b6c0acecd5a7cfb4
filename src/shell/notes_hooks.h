#pragma once

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// Plugs the notes section, its badge count and the reminders bell (with the dialog after
// sign-in) into the main interface.
void addNotesAndReminders(ServiceRegistry& registry, HomeScreenHooks& hooks);

} // namespace quorvan
