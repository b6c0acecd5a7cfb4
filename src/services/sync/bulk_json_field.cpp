#include "services/sync/bulk_json_field.h"

#include "foundation/crypto/base64.h"
#include "foundation/utils/json_input.h"

#include <algorithm>
#include <cstring>

namespace quorvan::sync {

namespace {

// Below this a last string is written by the library: copying it in whole saves nothing.
constexpr std::size_t kBulkMinBytes = 4096;

// Printable ASCII other than the quote and the backslash: a JSON string body the library writes
// and the parser gives back as it stands. Checked a block at a time without early exit, so that the
// compiler makes the inner loop as wide as the processor allows: a bulk is megabytes.
bool plainStringBody(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    constexpr std::size_t kBlock = 256;
    bool plain = true;
    for (std::size_t at = 0; at < text.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, text.size() - at);
        unsigned char bad = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = bytes[at + i];
            // Below 0x20 or above 0x7e wraps past 0x5e.
            bad |= static_cast<unsigned char>(c - 0x20) > 0x5e ? 1 : 0;
            bad |= c == '\\' ? 1 : 0;
            bad |= c == '"' ? 1 : 0;
        }
        plain &= bad == 0;
    }
    return plain;
}

// The text read with the field's value emptied (`frame`), parsed by the limited reader, when it
// takes it to its end as an object holding `key` at its top level with that empty value. The
// field's value is plain, so the frame holds every NUL, bracket and escape of the whole text, and
// the reader refuses a name given twice: its checks over the frame are those over the whole, and
// the field found is the parser's one.
template <class Json>
std::optional<Json> parseFrame(const std::string& frame, std::string_view key, JsonLimits limits)
{
    Json object = parseJsonInput<Json>(frame, limits);
    const auto field = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || field == object.end() || !field->is_string() ||
        !field->template get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return object;
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset of the first byte at or after `at` that is not space between JSON tokens.
std::size_t skipSpace(std::string_view text, std::size_t at)
{
    while (at < text.size() && isJsonSpace(text[at])) {
        ++at;
    }
    return at;
}

// The offset of the last quote before `end`: the string view's own search goes a byte at a time,
// and here it crosses a whole bulk.
std::size_t lastQuoteBefore(std::string_view text, std::size_t end)
{
    const void* at = ::memrchr(text.data(), '"', end);
    return at ? std::size_t(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

// `text` without the value between `start` and `end` (the offsets of its quotes, exclusive).
std::string withoutValue(std::string_view text, std::size_t start, std::size_t end)
{
    std::string frame;
    frame.reserve(start + (text.size() - end));
    frame.append(text.substr(0, start)).append(text.substr(end));
    return frame;
}

} // namespace

std::string dumpWithBase64Field(const nlohmann::ordered_json& object, std::string_view key,
                                QByteArrayView bytes)
{
    const std::string frame = object.dump();
    const qsizetype encoded = base64::encodedSize(bytes.size());
    std::string out;
    out.reserve(frame.size() + key.size() + std::size_t(encoded) + 8);
    // The frame is "{...}"; the field goes before its closing brace.
    out.append(frame, 0, frame.size() - 1);
    if (frame.size() > 2) {
        out += ',';
    }
    out.append("\"").append(key).append("\":\"");
    const std::size_t at = out.size();
    out.resize(at + std::size_t(encoded));
    base64::encodeInto(bytes, out.data() + at);
    out.append("\"}");
    return out;
}

std::string dumpWithBulkLast(const nlohmann::ordered_json& value)
{
    if (!value.is_object() || value.empty()) {
        return value.dump();
    }
    const auto last = std::prev(value.end());
    if (!last->is_string()) {
        return value.dump();
    }
    const auto& bulk = last->get_ref<const std::string&>();
    if (bulk.size() < kBulkMinBytes || !plainStringBody(bulk)) {
        return value.dump();
    }
    // Member by member, as the library writes an object: each key and value is written the same
    // on its own as inside the whole.
    std::string out;
    out.reserve(bulk.size() + 1024);
    out += '{';
    for (auto it = value.begin(); it != last; ++it) {
        out.append(nlohmann::ordered_json(it.key()).dump()).append(":").append(it->dump()).append(",");
    }
    out.append(nlohmann::ordered_json(last.key()).dump()).append(":\"").append(bulk).append("\"}");
    return out;
}

template <class Json>
BulkParsed<Json> parseWithBulkField(std::string_view text, std::string_view key, JsonLimits limits,
                                    std::size_t wholeMaxBytes)
{
    std::string quotedKey;
    quotedKey.reserve(key.size() + 2);
    quotedKey.append("\"").append(key).append("\"");
    const std::size_t open = skipSpace(text, 0);
    const bool object = text.size() <= limits.maxBytes && open < text.size() && text[open] == '{';
    const std::size_t at = object ? text.find(quotedKey, open + 1) : std::string_view::npos;
    if (at != std::string_view::npos) {
        // Nothing before the key opens a container, and the key follows the object's brace or a
        // comma: the key is one of the outermost object's own. Its value then runs to the next
        // quote unless it holds an escape, which the body check refuses. Space between the
        // tokens, which any writer may put there, changes none of this.
        std::size_t lead = at;
        while (isJsonSpace(text[lead - 1])) {
            --lead;
        }
        const std::size_t colon = skipSpace(text, at + quotedKey.size());
        const std::size_t quote =
            colon < text.size() && text[colon] == ':' ? skipSpace(text, colon + 1) : text.size();
        if ((text[lead - 1] == '{' || text[lead - 1] == ',') && quote < text.size() && text[quote] == '"' &&
            text.substr(open + 1, at - open - 1).find_first_of("{[") == std::string_view::npos) {
            const std::size_t start = quote + 1;
            const std::size_t end = text.find('"', start);
            if (end != std::string_view::npos && plainStringBody(text.substr(start, end - start))) {
                if (auto parsed = parseFrame<Json>(withoutValue(text, start, end), key, limits)) {
                    return {std::move(*parsed), text.substr(start, end - start), key};
                }
            }
        }
    }
    if (text.size() > wholeMaxBytes) {
        return {Json(nlohmann::json::value_t::discarded), std::nullopt, key};
    }
    return {parseJsonInput<Json>(text, limits), std::nullopt, key};
}

template <class Json> BulkParsed<Json> parseWithBulkLast(std::string_view text, JsonLimits limits)
{
    // The text ends in `"key":"value"}`, the value and the key without quotes or escapes, the key
    // after the brace or a comma. The parser reading the frame to its end then proves the quote
    // before the closing brace to end the last member of the outermost object, and the two
    // before it to open that member's value and to end its key: none follows a backslash.
    const std::size_t n = text.size();
    if (n <= limits.maxBytes && n >= 8 && text.front() == '{' && text.substr(n - 2) == "\"}") {
        const std::size_t end = n - 2;
        const std::size_t open = lastQuoteBefore(text, end);
        if (open != std::string_view::npos && open >= 4 && text[open - 1] == ':' && text[open - 2] == '"') {
            const std::size_t keyEnd = open - 2;
            const std::size_t keyOpen = lastQuoteBefore(text, keyEnd);
            if (keyOpen != std::string_view::npos && keyOpen >= 1 &&
                (text[keyOpen - 1] == '{' || text[keyOpen - 1] == ',')) {
                const std::string_view key = text.substr(keyOpen + 1, keyEnd - keyOpen - 1);
                const std::string_view value = text.substr(open + 1, end - open - 1);
                if (plainStringBody(key) && plainStringBody(value)) {
                    if (auto object = parseFrame<Json>(withoutValue(text, open + 1, end), key, limits)) {
                        return {std::move(*object), value, key};
                    }
                }
            }
        }
    }
    return {parseJsonInput<Json>(text, limits), std::nullopt, {}};
}

template BulkParsed<nlohmann::json> parseWithBulkField<nlohmann::json>(std::string_view, std::string_view,
                                                                       JsonLimits, std::size_t);
template BulkParsed<nlohmann::ordered_json>
    parseWithBulkField<nlohmann::ordered_json>(std::string_view, std::string_view, JsonLimits, std::size_t);
template BulkParsed<nlohmann::json> parseWithBulkLast<nlohmann::json>(std::string_view, JsonLimits);
template BulkParsed<nlohmann::ordered_json> parseWithBulkLast<nlohmann::ordered_json>(std::string_view,
                                                                                      JsonLimits);

} // namespace quorvan::sync
