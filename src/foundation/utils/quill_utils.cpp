#include "foundation/utils/quill_utils.h"
#include "foundation/utils/json_input.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan {

namespace {

using Json = nlohmann::ordered_json;

// Embedded objects (images, formulas, ...) count as one character in the document.
constexpr char16_t kObjectReplacement = u'\uFFFC';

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
        if (!op.is_object() || !op.contains("insert")) {
            return std::nullopt;
        }
        const auto attributes = op.find("attributes");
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

// The text of a well-formed document read in one pass over the JSON, without building a tree
// of every operation: a 1 MB note holds tens of thousands of them. Anything it does not expect
// (another shape, a repeated member, invalid JSON) makes it give up; the caller then reads the
// document the slow way, which decides what such input means.
class DocumentTextReader : public nlohmann::json_sax<Json> {
  public:
    std::optional<QString> read(const QByteArray& bytes)
    {
        if (!jsonInputReadable(std::string_view(bytes.constData(), std::size_t(bytes.size()))) ||
            !Json::sax_parse(bytes.constBegin(), bytes.constEnd(), this) || m_failed || m_ops == 0) {
            return std::nullopt;
        }
        if (!m_text.endsWith(QLatin1Char('\n'))) {
            m_text += QLatin1Char('\n');
        }
        return m_text;
    }

    bool null() override { return value(Kind::null); }
    bool boolean(bool) override { return value(Kind::other); }
    bool number_integer(number_integer_t) override { return value(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
    bool binary(binary_t&) override { return fail(); }
    bool string(string_t& text) override
    {
        if (m_depth == 2 && m_key == Key::insert) {
            m_hasInsert = true;
            m_text += QString::fromUtf8(text.data(), qsizetype(text.size()));
            return true;
        }
        return value(Kind::other);
    }
    bool start_object(std::size_t) override
    {
        if (m_depth == 0) {
            return fail(); // a document is a list
        }
        if (m_depth == 1) {
            m_hasInsert = false;
            m_seen = 0;
        } else if (m_depth == 2) {
            if (m_key == Key::insert) {
                m_hasInsert = true;
                m_embedEmpty = true;
                m_inEmbed = true;
            }
            // "attributes" may be an object; other members may hold anything.
        }
        ++m_depth;
        return true;
    }
    bool end_object() override
    {
        --m_depth;
        if (m_depth == 2 && m_inEmbed) {
            m_inEmbed = false;
            if (m_embedEmpty) {
                return fail();
            }
            m_text += QChar(kObjectReplacement);
        } else if (m_depth == 1) {
            if (!m_hasInsert) {
                return fail();
            }
            ++m_ops;
        }
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (m_depth == 1) {
            return fail(); // every operation is an object
        }
        if (m_depth == 2 && (m_key == Key::insert || m_key == Key::attributes)) {
            return fail();
        }
        ++m_depth;
        return true;
    }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool key(string_t& name) override
    {
        if (m_depth == 3 && m_inEmbed) {
            m_embedEmpty = false;
        }
        if (m_depth != 2) {
            return true;
        }
        m_key = name == "insert" ? Key::insert : name == "attributes" ? Key::attributes : Key::other;
        if (m_key != Key::other) {
            const int bit = m_key == Key::insert ? 1 : 2;
            if (m_seen & bit) {
                return fail(); // a repeated member: which one counts is the slow reader's call
            }
            m_seen |= bit;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return fail();
    }

  private:
    enum class Kind { null, other };
    enum class Key { insert, attributes, other };

    bool value(Kind kind)
    {
        if (m_depth <= 1) {
            return fail(); // a bare value as the document or as an operation
        }
        if (m_depth == 2 && m_key == Key::insert) {
            return fail(); // inserts are text or an embedded object
        }
        if (m_depth == 2 && m_key == Key::attributes && kind != Kind::null) {
            return fail();
        }
        return true;
    }
    bool fail()
    {
        m_failed = true;
        return false;
    }

    QString m_text;
    int m_depth = 0;
    Key m_key = Key::other;
    int m_seen = 0;
    bool m_hasInsert = false;
    bool m_inEmbed = false;
    bool m_embedEmpty = false;
    bool m_failed = false;
    int m_ops = 0;
};

} // namespace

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

QString QuillUtils::quillDeltaToPlainText(const QString& deltaJson)
{
    if (auto text = DocumentTextReader().read(deltaJson.toUtf8())) {
        return *text;
    }
    const auto value = parse(deltaJson);
    if (!value) {
        return deltaJson;
    }
    return documentText(*value).value_or(deltaJson);
}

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
        return stored;
    }
    // One parse: a long note is read once for its beginning, not once per check.
    const auto value = stored.trimmed().isEmpty() ? std::nullopt : parse(stored);
    if (!value || !isDocument(*value)) {
        return stored.left(maxChars) + QChar(0x2026);
    }
    Json kept = Json::array();
    qsizetype count = 0;
    for (const auto& op : *value) {
        const Json& insert = op["insert"];
        const qsizetype length =
            insert.is_string() ? QString::fromStdString(insert.get<std::string>()).size() : 1;
        if (count + length <= maxChars) {
            kept.push_back(op);
            count += length;
            continue;
        }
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
    return stored;
}

} // namespace quorvan
