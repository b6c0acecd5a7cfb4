/*
 * Holds a password generator's choices as a plain value that converts to and from JSON, along with
 * two setting names that match entries in the vault's setting list.
 */
#pragma once

#include "database/models/task_sort_option.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quorvan {

inline constexpr const char* kPasswordGeneratorConfigKey = "password_generator_config";
inline constexpr const char* kTaskListSortOptionKey = "task_list_sort_option";

struct PasswordGeneratorConfig {
    static constexpr double kMinLength = 8.0;
    static constexpr double kMaxLength = 256.0;

    double length = 16.0;
    bool includeUppercase = true;
    bool includeLowercase = true;
    bool includeNumbers = true;
    bool includeSymbols = true;
    bool excludeSimilar = true;
    bool excludeAmbiguous = false;

    // Throw ItemStoreError on a non-object text or a mistyped member; missing members keep defaults.
    static PasswordGeneratorConfig fromJson(const QString& text);
    static PasswordGeneratorConfig fromMap(const nlohmann::ordered_json& map);
    nlohmann::ordered_json toMap() const;
    QString toJson() const;

    // Optional members let a caller tell "set to false" apart from "not mentioned", which plain
    // bools could not express.
    struct Changes {
        std::optional<double> length;
        std::optional<bool> includeUppercase, includeLowercase, includeNumbers, includeSymbols,
            excludeSimilar, excludeAmbiguous;
    };
    PasswordGeneratorConfig copyWith(const Changes& changes) const;

    // The defaulted comparison covers each data member, and length is compared exactly as a
    // double, so 16.0 and 16.5 make two configs differ.
    bool operator==(const PasswordGeneratorConfig&) const = default;
};

} // namespace quorvan
