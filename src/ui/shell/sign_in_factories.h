#pragma once

#include "ui/viewmodels/sign_in_services.h"

namespace quorvan {

class ServiceRegistry;

// The sign-in services as the application root's registry holds them.
SignInServices signInServicesFrom(ServiceRegistry& registry);

// Installs the home screen (with its sign-in steps) and the lock screen as the shell's screen
// factories; main calls it before the bootstrap starts.
void installSignInScreens();

} // namespace quorvan
