#pragma once

#include <QString>

#include <optional>

namespace quorvan {

// List sort orders of the item, note and OTP views; stored in the settings by name.
enum class SortOption { nameAsc, nameDesc, modifiedAsc, modifiedDesc, contentAsc, contentDesc };

QString toString(SortOption option);
std::optional<SortOption> sortOptionFromString(const QString& name);

} // namespace quorvan
