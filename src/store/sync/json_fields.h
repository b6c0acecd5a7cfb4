/*
 * Reads typed fields out of a JSON object: text, integer and flag look the key up with find, give
 * none when it finds nothing and throw through mistyped on a wrong type; the required forms turn
 * none into the same throw. A body that is not an object reads as having no keys.
 */
#pragma once

#include "foundation/utils/json_input.h"
#include "store/sync/sync_data_error.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan::sync::fields {

// Typed reads of a body from a peer: absent or null gives none, a value of another type
// throws SyncDataError naming the key.

inline const nlohmann::ordered_json* find(const nlohmann::ordered_json& o, const char* key)
{
    // The pointer leads into `o` and holds only while `o` lives unchanged.
    const auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] inline void mistyped(const char* key, const char* type)
{
    throw SyncDataError(QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), QLatin1String(type)));
}

inline std::optional<QString> text(const nlohmann::ordered_json& o, const char* key)
{
    const auto* v = find(o, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        mistyped(key, "a text");
    }
    return QString::fromStdString(v->get<std::string>());
}

inline std::optional<qint64> integer(const nlohmann::ordered_json& o, const char* key)
{
    const auto* v = find(o, key);
    if (!v) {
        return std::nullopt;
    }
    // Floats are refused even when whole: 3.0 throws where 3 is read.
    const auto n = v->is_number_float() ? std::nullopt : jsonInt64(*v);
    if (!n) {
        mistyped(key, "an integer");
    }
    return *n;
}

inline std::optional<bool> flag(const nlohmann::ordered_json& o, const char* key)
{
    const auto* v = find(o, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_boolean()) {
        mistyped(key, "a boolean");
    }
    return v->get<bool>();
}

inline QString requiredText(const nlohmann::ordered_json& o, const char* key)
{
    auto v = text(o, key);
    if (!v) {
        // mistyped does not return, so the dereference below is reached only with a value.
        mistyped(key, "a text");
    }
    return *v;
}

inline qint64 requiredInteger(const nlohmann::ordered_json& o, const char* key)
{
    auto v = integer(o, key);
    if (!v) {
        mistyped(key, "an integer");
    }
    return *v;
}

} // namespace quorvan::sync::fields
