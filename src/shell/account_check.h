#pragma once

class QWidget;

namespace quorvan {

class ServiceRegistry;

// Connects the account check to the main interface `home`: when the check (or the account
// service) finds that the master password was changed on another device, the interface asks
// for the new one, and once the user signed in again with it the item list reloads.
void followAccountCheck(ServiceRegistry& registry, QWidget* home);

} // namespace quorvan
