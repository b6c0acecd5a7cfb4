/*
 * Translates sort orders to their stored names and back through a single table, so both directions
 * agree. Adding an order means adding a row here and raising the array size.
 */
#include "database/models/sort_option.h"

#include <array>
#include <utility>

namespace quorvan {

namespace {
constexpr std::array<std::pair<SortOption, const char*>, 6> kNames{{
    {SortOption::nameAsc, "nameAsc"},
    {SortOption::nameDesc, "nameDesc"},
    {SortOption::modifiedAsc, "modifiedAsc"},
    {SortOption::modifiedDesc, "modifiedDesc"},
    {SortOption::contentAsc, "contentAsc"},
    {SortOption::contentDesc, "contentDesc"},
}};
} // namespace

QString toString(SortOption option)
{
    for (const auto& [value, name] : kNames) {
        if (value == option) {
            return QString::fromLatin1(name);
        }
    }
    // Reached only by a value without a row in the table.
    return {};
}

std::optional<SortOption> sortOptionFromString(const QString& name)
{
    for (const auto& [value, text] : kNames) {
        // The match is exact and case-sensitive: "nameasc" gives nullopt.
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace quorvan
