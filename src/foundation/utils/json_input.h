#pragma once

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

// JSON from outside (files, peers, services, resources) nested deeper than this is refused. Our readers,
// and nlohmann's own copy, conversion, comparison and dump, recurse once per level, so unbounded nesting
// would exhaust the stack; no document we read or write comes near this depth.
inline constexpr int kJsonNestingLimit = 64;

// The longest JSON text read unless its source sets a lower ceiling: a backup's manifest, the largest
// document we write. Peers, contacts and services pass their own, far lower.
inline constexpr std::size_t kJsonMaxBytes = std::size_t(64) << 20;

// What one source of JSON may hold: its text's length, and the members of its objects and elements of
// its arrays all together. The length alone does not bound the work: a few bytes make a member, and
// every member is a value that is built, kept and later walked. Each outside source sets both from
// what it can legitimately hold; the defaults are those of the largest document we read.
struct JsonLimits {
    std::size_t maxBytes = kJsonMaxBytes;
    std::size_t maxItems = std::numeric_limits<std::size_t>::max();

    constexpr JsonLimits() = default;
    // A ceiling on the length only, for sources whose length already bounds what they hold.
    constexpr JsonLimits(std::size_t bytes) : maxBytes(bytes) {}
    constexpr JsonLimits(std::size_t bytes, std::size_t items) : maxBytes(bytes), maxItems(items) {}
};

// True when no array or object in text nests deeper than limit. Counts without recursion and outside
// strings only; text that is not JSON at all is left for the parser to refuse.
bool jsonNestingWithin(std::string_view text, int limit = kJsonNestingLimit);

// True when text may go to the parser: at most maxBytes, nested within the limit, and free of NUL bytes.
// A NUL is never valid JSON, yet the parser's lexer takes it for the end of the input and would accept
// a value followed by a NUL and anything at all; a reader that looks at the text past the parser (the
// bulk fields of sync packages) would then read something else than the parser did.
bool jsonInputReadable(std::string_view text, std::size_t maxBytes = kJsonMaxBytes);

// Parses JSON from outside. Bad syntax, ill-formed UTF-8, anything after the value, a text longer than
// the limit, more members and elements than the limit, nesting deeper than the limit and an object
// that names one member twice all give a discarded value, which each caller refuses with its own error
// before anything copies the value. The work is at most n log n in the text: objects are filled without
// the linear member search of `ordered_json`, whose member order is kept. A name given twice is refused
// rather than resolved, so that a reader looking at the text past the parser can never find a member
// the parser dropped. When `failure` is given, a refusal puts its reason there (the parser's own
// message for bad syntax).
template <class Json>
Json parseJsonInput(std::string_view text, JsonLimits limits = {}, std::string* failure = nullptr);

template <class Json> Json parseJsonInput(const QByteArray& bytes, JsonLimits limits = {})
{
    return parseJsonInput<Json>(std::string_view(bytes.constData(), std::size_t(bytes.size())), limits);
}

extern template nlohmann::json parseJsonInput<nlohmann::json>(std::string_view, JsonLimits, std::string*);
extern template nlohmann::ordered_json parseJsonInput<nlohmann::ordered_json>(std::string_view, JsonLimits,
                                                                              std::string*);

// A JSON number that is a whole number within 64 signed bits, or none. Outside numbers are checked
// before conversion: casting 1e300 to an integer is undefined, and unsigned values above 2^63 would wrap.
template <class Json> std::optional<std::int64_t> jsonInt64(const Json& value)
{
    if (value.is_number_unsigned()) {
        const auto n = value.template get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return std::int64_t(n);
    }
    if (value.is_number_integer()) {
        return value.template get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.template get<double>();
        // -2^63 and 2^63 are exact doubles; NaN fails both comparisons.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
            return std::nullopt;
        }
        return std::int64_t(d);
    }
    return std::nullopt;
}

} // namespace quorvan
