#include "services/sync/bulk_json_field.h"

#include "foundation/crypto/base64.h"
#include "foundation/utils/json_input.h"

namespace quorvan::sync {

namespace {

// Printable ASCII other than the backslash: a JSON string body the parser would give back as it
// stands (the closing quote was found by the caller). Written without early exit so that it
// runs as wide as the processor allows.
bool plainStringBody(std::string_view text)
{
    unsigned char bad = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        bad |= static_cast<unsigned char>((c < 0x20) | (c > 0x7e) | (c == '\\'));
    }
    return bad == 0;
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

template <class Json>
BulkParsed<Json> parseWithBulkField(std::string_view text, std::string_view key, JsonLimits limits)
{
    // The field is cut out only of a text the parser reads to its end: past a NUL, which the
    // parser takes for the end, the search below would find a field the parser never saw.
    if (!jsonInputReadable(text, limits.maxBytes)) {
        return {Json(Json::value_t::discarded), std::nullopt};
    }
    std::string pattern;
    pattern.reserve(key.size() + 4);
    pattern.append("\"").append(key).append("\":\"");
    const std::size_t at = text.find(pattern);
    // Nothing before the key opens a container, and the key follows the object's brace or a
    // comma: the key is one of the outermost object's own. Its value then runs to the next quote
    // unless it holds an escape, which the body check refuses.
    if (at != std::string_view::npos && at > 0 && text.front() == '{' &&
        (text[at - 1] == '{' || text[at - 1] == ',') &&
        text.substr(1, at - 1).find_first_of("{[") == std::string_view::npos) {
        const std::size_t start = at + pattern.size();
        const std::size_t end = text.find('"', start);
        if (end != std::string_view::npos && plainStringBody(text.substr(start, end - start))) {
            std::string rest;
            rest.reserve(start + (text.size() - end));
            rest.append(text.substr(0, start)).append(text.substr(end));
            // The reader refuses a name given twice: the field found here is the parser's one.
            Json object = parseJsonInput<Json>(rest, limits);
            const auto field = object.is_object() ? object.find(key) : object.end();
            if (object.is_object() && field != object.end() && field->is_string() &&
                field->template get_ref<const std::string&>().empty()) {
                return {std::move(object), text.substr(start, end - start)};
            }
        }
    }
    return {parseJsonInput<Json>(text, limits), std::nullopt};
}

template BulkParsed<nlohmann::json> parseWithBulkField<nlohmann::json>(std::string_view, std::string_view,
                                                                       JsonLimits);
template BulkParsed<nlohmann::ordered_json>
    parseWithBulkField<nlohmann::ordered_json>(std::string_view, std::string_view, JsonLimits);

} // namespace quorvan::sync
