#pragma once

#include "foundation/utils/json_input.h"

#include <QByteArrayView>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::sync {

// Sync packages each carry one large Base64 text: a package its ciphertext, a file chunk's
// payload the chunk's data. The JSON library reads and writes a string one character at a time
// (escapes, UTF-8 checks, a growing buffer), which for a chunk's few hundred KiB costs several
// milliseconds each way. That one field is therefore cut out of a text, or put into it, with
// plain copies; everything around it still goes through the library. The texts are the same
// as the library's own.

// The compact text of `object` with `key` added as its last field: the Base64 text of `bytes`,
// written straight into the result. `key` needs no escaping and is not in `object`.
std::string dumpWithBase64Field(const nlohmann::ordered_json& object, std::string_view key,
                                QByteArrayView bytes);

// The compact text of `value`, the same as value.dump(). A long last member that is a string
// needing no escapes (a page's Base64 bulk) is copied in whole rather than character by character.
std::string dumpWithBulkLast(const nlohmann::ordered_json& value);

// A JSON object text read with its top-level string field `key` taken out by position: `object`
// holds "" for that field and `field` its text, a view into the text read. The field is taken
// out only where that certainly gives what the parser would (the key once, at the object's top
// level, its value plain printable ASCII without escapes); otherwise the whole text goes through
// the parser, if it is no longer than `wholeMaxBytes`, and `field` is empty. The parser holds
// several times the length of a long string while it reads it, so a source whose own writer
// always lets the field be taken out sets that bound low. Parse failures, a text beyond
// `limits` and a text left whole beyond `wholeMaxBytes` give a discarded `object`
// (parseJsonInput).
template <class Json> struct BulkParsed {
    Json object;
    std::optional<std::string_view> field;
    std::string_view key; // of the field taken out
};
template <class Json>
BulkParsed<Json> parseWithBulkField(std::string_view text, std::string_view key, JsonLimits limits = {},
                                    std::size_t wholeMaxBytes = std::numeric_limits<std::size_t>::max());

// The same for the object's last member, whatever its key, where that is a string: the place
// where a page's bulk and a chunk's data travel. Taken out under the same conditions (the key
// and the value plain printable ASCII without escapes, the key once at the top level).
template <class Json> BulkParsed<Json> parseWithBulkLast(std::string_view text, JsonLimits limits = {});

// Either, with the field's text put back into the object as its value.
template <class Json> Json withBulkPutBack(BulkParsed<Json> parsed)
{
    if (parsed.field) {
        parsed.object[std::string(parsed.key)] = std::string(*parsed.field);
    }
    return std::move(parsed.object);
}
template <class Json> Json parseBulkJson(std::string_view text, std::string_view key, JsonLimits limits = {})
{
    return withBulkPutBack(parseWithBulkField<Json>(text, key, limits));
}
template <class Json> Json parseBulkJson(std::string_view text, JsonLimits limits = {})
{
    return withBulkPutBack(parseWithBulkLast<Json>(text, limits));
}

} // namespace quorvan::sync
