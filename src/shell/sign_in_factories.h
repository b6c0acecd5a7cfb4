#pragma once

#include "viewmodels/sign_in_services.h"

namespace quorvan {

class ServiceRegistry;

// The sign-in services as the application root's registry holds them.
SignInServices signInServicesFrom(ServiceRegistry& registry);

} // namespace quorvan
