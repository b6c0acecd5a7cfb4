#pragma once

#include "account_api/services/api_exception.h"

#include <QLoggingCategory>

#include <optional>

namespace quorvan {

Q_DECLARE_LOGGING_CATEGORY(lcSession)

// The task lane of everything that belongs to the current remote session; it is cancelled at
// every sign-out, clearing and new session.
inline constexpr const char* kSessionLane = "session";

// An ApiException raised by the session manager itself, keyed like a service error.
ApiException sessionError(const QString& code, const QString& message, std::optional<int> status);

// "NETWORK_ERROR", "TIMEOUT" and the server-side failures: the service could not be reached.
bool isNetworkClass(const ApiException& error);

} // namespace quorvan
