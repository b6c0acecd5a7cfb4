#pragma once

#include "viewmodels/sign_in_services.h"

#include <memory>

namespace quorvan {

class AutoBackupManager;
class FileDialogs;
class SecondFactorPrompt;
class ServiceRegistry;
class SessionManager;

// The setup wizard's backup step over the automatic backup manager (the registry keeps one); the
// folder is picked in `dialogs`.
std::unique_ptr<BackupLocationSource> makeBackupLocationSource(AutoBackupManager& manager,
                                                               FileDialogs& dialogs);

// The second-factor dialog (TwoFaVerifyDialog) over the screen a sign-in runs from.
std::unique_ptr<SecondFactorPrompt> makeSecondFactorPrompt(SessionManager& session);

// Wiping this device's account data over the registry's services.
std::unique_ptr<LocalDataWipe> makeLocalDataWipe(ServiceRegistry& registry);

// The sign-in services as the application root's registry holds them.
SignInServices signInServicesFrom(ServiceRegistry& registry);

} // namespace quorvan
