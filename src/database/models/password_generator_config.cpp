/*
 * Loads and saves the options of the password generator as a JSON object. Text goes through
 * fromJson to fromMap, which checks types and starts from the defaults, and toJson writes what
 * toMap builds. One table of names and member pointers drives the boolean options in both
 * directions. copyWith works apart from JSON and derives a changed copy.
 */
#include "database/models/password_generator_config.h"

#include "database/models/item_store_error.h"
#include "foundation/utils/json_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace quorvan {

namespace {

using Json = nlohmann::ordered_json;

// Pairs each JSON name with the member it sets. A flag added here is both read and written, but
// copyWith names its members itself and needs its own line. The array size of 6 must grow with the
// entries, and renaming a key makes stored values under the old name go unread.
constexpr std::array<std::pair<const char*, bool PasswordGeneratorConfig::*>, 6> kFlags = {{
    {"includeUppercase", &PasswordGeneratorConfig::includeUppercase},
    {"includeLowercase", &PasswordGeneratorConfig::includeLowercase},
    {"includeNumbers", &PasswordGeneratorConfig::includeNumbers},
    {"includeSymbols", &PasswordGeneratorConfig::includeSymbols},
    {"excludeSimilar", &PasswordGeneratorConfig::excludeSimilar},
    {"excludeAmbiguous", &PasswordGeneratorConfig::excludeAmbiguous},
}};

} // namespace

PasswordGeneratorConfig PasswordGeneratorConfig::fromJson(const QString& text)
{
    // Text that does not parse comes back as a discarded value, not as an exception, so it is
    // tested along with the wrong JSON kind.
    const Json parsed = parseJsonInput<Json>(text.toUtf8());
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw ItemStoreError(QStringLiteral("Password generator options are not a JSON object"));
    }
    return fromMap(parsed);
}

PasswordGeneratorConfig PasswordGeneratorConfig::fromMap(const Json& map)
{
    // Repeated here because fromMap can also be called directly with a value that did not pass
    // through fromJson.
    if (!map.is_object()) {
        throw ItemStoreError(QStringLiteral("Password generator options are not a JSON object"));
    }
    PasswordGeneratorConfig out;
    // A missing or null length keeps the default, whereas another kind, such as the string "16",
    // is refused.
    if (const auto it = map.find("length"); it != map.end() && !it->is_null()) {
        if (!it->is_number()) {
            throw ItemStoreError(QStringLiteral("Password generator length is not a number"));
        }
        // A length written by an older build or by hand may lie outside the range the
        // generator accepts; hold it there as it comes in.
        out.length = std::clamp(it->get<double>(), kMinLength, kMaxLength);
    }
    for (const auto& [name, member] : kFlags) {
        const auto it = map.find(name);
        // Missing and null flags keep their defaults, so options saved before a flag existed still
        // load. Names outside the table are ignored.
        if (it == map.end() || it->is_null()) {
            continue;
        }
        if (!it->is_boolean()) {
            throw ItemStoreError(
                QStringLiteral("Password generator option \"%1\" is not a boolean").arg(QLatin1String(name)));
        }
        // The member pointer selects the target: for "includeSymbols" this assigns
        // out.includeSymbols.
        out.*member = it->get<bool>();
    }
    return out;
}

Json PasswordGeneratorConfig::toMap() const
{
    Json out = Json::object();
    out["length"] = length; // always a real number: 16.0
    // Every flag is written, defaults included, so saved options keep their meaning if a default
    // changes later.
    for (const auto& [name, member] : kFlags) {
        out[name] = this->*member;
    }
    return out;
}

QString PasswordGeneratorConfig::toJson() const
{
    return QString::fromStdString(toMap().dump());
}

// value_or falls back to the current value only where a change is unset, so an explicit false does
// switch a flag off. The object itself is not modified.
PasswordGeneratorConfig PasswordGeneratorConfig::copyWith(const Changes& c) const
{
    PasswordGeneratorConfig out = *this;
    out.length = c.length.value_or(length);
    out.includeUppercase = c.includeUppercase.value_or(includeUppercase);
    out.includeLowercase = c.includeLowercase.value_or(includeLowercase);
    out.includeNumbers = c.includeNumbers.value_or(includeNumbers);
    out.includeSymbols = c.includeSymbols.value_or(includeSymbols);
    out.excludeSimilar = c.excludeSimilar.value_or(excludeSimilar);
    out.excludeAmbiguous = c.excludeAmbiguous.value_or(excludeAmbiguous);
    return out;
}

} // namespace quorvan
