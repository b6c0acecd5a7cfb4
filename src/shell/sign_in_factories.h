#pragma once

#include "viewmodels/sign_in_services.h"

#include <memory>

namespace quorvan {

class AutoBackupManager;
class ServiceRegistry;

// The setup wizard's backup step over the automatic backup manager (the registry keeps one).
std::unique_ptr<BackupLocationSource> makeBackupLocationSource(AutoBackupManager& manager);

// The sign-in services as the application root's registry holds them.
SignInServices signInServicesFrom(ServiceRegistry& registry);

} // namespace quorvan
