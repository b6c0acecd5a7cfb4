/*
 * Reads and writes rich-text notes held as a JSON array of insert operations. Text goes through
 * parse() first and then through documentText, which builds the plain text, or isDocument, which
 * applies the same rules without building it. Input that does not pass is treated as plain text,
 * so a caller gets its own text back and not an error. The two checkers have to accept the same
 * operations, or the plain text and the shortened form of one note would disagree about what it
 * is.
 */
#include "utils/quill_utils.h"
#include "utils/json_input.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan {

namespace {

using Json = nlohmann::ordered_json;

// Embedded objects (images, formulas, ...) count as one character in the document.
constexpr char16_t kObjectReplacement = u'\uFFFC';

// A failed parse comes back as a discarded value and not as an exception; here it becomes nullopt,
// so callers have one case to test.
std::optional<Json> parse(const QString& text)
{
    Json value = parseJsonInput<Json>(text.toUtf8());
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// A document is built from insert operations only; anything else is refused like the editor does.
std::optional<QString> documentText(const Json& ops)
{
    if (!ops.is_array() || ops.empty()) {
        return std::nullopt;
    }
    QString out;
    for (const auto& op : ops) {
        // The key must be known to exist before op["insert"] below, because operator[] on a const
        // JSON object does not add a missing key and has no defined result for one.
        if (!op.is_object() || !op.contains("insert")) {
            return std::nullopt;
        }
        const auto attributes = op.find("attributes");
        // Attributes may be missing, null or an object. They are checked but leave no trace in the
        // plain text.
        if (attributes != op.end() && !attributes->is_null() && !attributes->is_object()) {
            return std::nullopt;
        }
        const Json& insert = op["insert"];
        if (insert.is_string()) {
            out += QString::fromStdString(insert.get<std::string>());
        } else if (insert.is_object() && !insert.empty()) {
            out += QChar(kObjectReplacement);
        } else {
            return std::nullopt;
        }
    }
    // Every line of a document ends with a line break.
    if (!out.endsWith(QLatin1Char('\n'))) {
        out += QLatin1Char('\n');
    }
    return out;
}

// Whether documentText would accept the operations, without building the text.
bool isDocument(const Json& ops)
{
    if (!ops.is_array() || ops.empty()) {
        return false;
    }
    for (const auto& op : ops) {
        if (!op.is_object()) {
            return false;
        }
        const auto insert = op.find("insert");
        if (insert == op.end()) {
            return false;
        }
        const auto attributes = op.find("attributes");
        if (attributes != op.end() && !attributes->is_null() && !attributes->is_object()) {
            return false;
        }
        if (!insert->is_string() && !(insert->is_object() && !insert->empty())) {
            return false;
        }
    }
    return true;
}

} // namespace

// A quick test that looks only at the first operation, so true does not promise that documentText
// accepts the rest. An empty array counts as the format here, although documentText refuses it.
bool QuillUtils::isQuillFormat(const QString& text)
{
    if (text.trimmed().isEmpty()) {
        return false;
    }
    const auto value = parse(text);
    if (!value || !value->is_array()) {
        return false;
    }
    if (value->empty()) {
        return true;
    }
    const Json& first = value->front();
    return first.is_object() && first.contains("insert");
}

// For example, [{"insert":"Hi"}] gives "Hi" and a line break, while "Hi" itself is not JSON and
// comes back as it is.
QString QuillUtils::quillDeltaToPlainText(const QString& deltaJson)
{
    const auto value = parse(deltaJson);
    if (!value) {
        return deltaJson;
    }
    return documentText(*value).value_or(deltaJson);
}

// Adds the line break that ends a document: "abc" becomes one operation inserting "abc\n". Quotes
// and control characters are escaped by dump().
QString QuillUtils::plainTextToQuillDelta(const QString& text)
{
    Json ops = Json::array();
    Json op = Json::object();
    op["insert"] = QString(text + QLatin1Char('\n')).toStdString();
    ops.push_back(std::move(op));
    return QString::fromStdString(ops.dump());
}

QString QuillUtils::truncatedDelta(const QString& stored, int maxChars)
{
    // The stored text is at least as long as the document it holds.
    if (maxChars < 0 || stored.size() <= maxChars) {
        // A negative limit means no limit.
        return stored;
    }
    // One parse: a long note is read once for its beginning, not once per check.
    const auto value = stored.trimmed().isEmpty() ? std::nullopt : parse(stored);
    if (!value || !isDocument(*value)) {
        // Not a document, so it is cut as plain text, with an ellipsis after the first maxChars
        // characters.
        return stored.left(maxChars) + QChar(0x2026);
    }
    Json kept = Json::array();
    qsizetype count = 0;
    for (const auto& op : *value) {
        const Json& insert = op["insert"];
        // Measured in UTF-16 units of the decoded text, as QString counts, and not in bytes of the
        // JSON. An embedded object counts as one.
        const qsizetype length =
            insert.is_string() ? QString::fromStdString(insert.get<std::string>()).size() : 1;
        if (count + length <= maxChars) {
            kept.push_back(op);
            count += length;
            continue;
        }
        // With a limit of 5, "Hello world\n" (12) does not fit, so "Hello" is kept with its
        // attributes and the ellipsis follows. An object that does not fit is dropped whole.
        if (insert.is_string() && count < maxChars) {
            Json cut = op;
            cut["insert"] =
                QString::fromStdString(insert.get<std::string>()).left(maxChars - count).toStdString();
            kept.push_back(std::move(cut));
        }
        Json more = Json::object();
        more["insert"] = "\xE2\x80\xA6\n";
        kept.push_back(std::move(more));
        return QString::fromStdString(kept.dump());
    }
    // Reached when the operations fit after all: the stored text was longer than the limit only
    // because of its JSON syntax and attributes.
    return stored;
}

} // namespace quorvan
