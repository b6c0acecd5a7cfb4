#pragma once

#include <QString>

#include <optional>

namespace quorvan {

// Overwrites and empties a text that held a secret (a password, a recovery key). A text still
// shared with another holder is only dropped here: its last holder overwrites it.
void secureWipe(QString& text);
// The same for a text that may be absent; it is absent afterwards.
void secureWipe(std::optional<QString>& text);

} // namespace quorvan
