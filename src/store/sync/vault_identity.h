#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan::sync {

// Lower-case hexadecimal SHA-256 of the normalised (trimmed, lower-cased) e-mail address: a
// person's id in contacts, shares, attestations and pairing without the address itself.
QString hashUserId(const QString& email);

inline constexpr int kVaultTitleMaxCodePoints = 50;

// A vault title from another device: none unless a text; trimmed; none when empty; at most the
// first 50 code points.
std::optional<QString> boundedVaultTitle(const nlohmann::ordered_json& value);
std::optional<QString> boundedVaultTitle(const std::optional<QString>& value);
// The own title worth announcing: trimmed, none when empty or the default "My Vault".
std::optional<QString> customVaultTitle(const std::optional<QString>& text);

} // namespace quorvan::sync
