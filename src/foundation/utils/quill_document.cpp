/*
 * Turns a JSON array of insert operations into the blocks and character runs of a QTextDocument,
 * and writes such a document back as an array of the same kind. Two tables drive both directions:
 * an entry pairs a function that sets formatting for one attribute with one that derives the
 * attribute from formatting. Loading also keeps the attributes object as JSON text in a format
 * property. On writing, that copy supplies the member order and the unknown members, while the
 * visible formatting decides the known ones. Lists are built in a separate pass once the text is
 * in place, because they join neighbouring blocks.
 */
#include "foundation/utils/quill_document.h"

#include "foundation/utils/json_input.h"
#include "foundation/utils/quill_format_properties.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvan {

namespace {

using Json = nlohmann::ordered_json;

using namespace quill_detail;
// Stands in the text for one embed. The writer recognises an embed by the kEmbed property of its
// format, not by this character.
constexpr char16_t kObjectReplacement = u'\uFFFC';

// Needs a JSON string: get<std::string>() throws on any other kind, so callers test the kind first
// or pass a value known to be text.
QString toQ(const Json& v)
{
    return QString::fromStdString(v.get<std::string>());
}

// Both sides are compared as QColor, so spelling does not count: a stored "red" equals a shown
// #ff0000. A stored value that is not a string never matches.
bool sameColour(const Json& stored, const QColor& shown)
{
    return stored.is_string() && QColor(toQ(stored)) == shown;
}

// One inline attribute: how it is shown and how it is read back from what is shown.
struct InlineKey {
    const char* name;
    // May leave the format as it was when the value is of no use to it, such as a link that is not
    // a string.
    std::function<void(QTextCharFormat&, const Json&)> apply;
    // Gives none when the format does not show the attribute, which makes mergeKnown leave the
    // member out.
    std::function<std::optional<Json>(const QTextCharFormat&)> read;
};

// The table order matters twice: formatFor applies attributes in it, and mergeKnown appends newly
// set ones in it. The array size must match the entries, since a missing one would be left with a
// null name that the name comparisons cannot take.
const std::array<InlineKey, 10>& inlineKeys()
{
    static const std::array<InlineKey, 10> keys{{
        {"bold",
         [](QTextCharFormat& f, const Json& v) { f.setFontWeight(v == true ? QFont::Bold : QFont::Normal); },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             // Heavier weights than Bold count as bold too; DemiBold, which is lighter, does not.
             return f.fontWeight() >= QFont::Bold ? std::optional<Json>(true) : std::nullopt;
         }},
        {"italic", [](QTextCharFormat& f, const Json& v) { f.setFontItalic(v == true); },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             return f.fontItalic() ? std::optional<Json>(true) : std::nullopt;
         }},
        {"underline", [](QTextCharFormat& f, const Json& v) { f.setFontUnderline(v == true); },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             // The link entry underlines what it formats, so an underline on an anchor is not
             // reported. Otherwise a plain link would gain an "underline" member when written.
             return f.fontUnderline() && !f.isAnchor() ? std::optional<Json>(true) : std::nullopt;
         }},
        {"strike", [](QTextCharFormat& f, const Json& v) { f.setFontStrikeOut(v == true); },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             return f.fontStrikeOut() ? std::optional<Json>(true) : std::nullopt;
         }},
        {"code",
         [](QTextCharFormat& f, const Json& v) {
             // Only this property is read back. The fixed pitch and the family are looks, so text
             // that merely uses a monospace font is not taken for code.
             f.setProperty(kCode, v == true);
             f.setFontFixedPitch(v == true);
             if (v == true) {
                 f.setFontFamilies({QStringLiteral("monospace")});
             }
         },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             return f.boolProperty(kCode) ? std::optional<Json>(true) : std::nullopt;
         }},
        {"script",
         [](QTextCharFormat& f, const Json& v) {
             // A value other than "sub" and "super" gives normal alignment, which the reader
             // reports as not set.
             f.setVerticalAlignment(v == "sub"     ? QTextCharFormat::AlignSubScript
                                    : v == "super" ? QTextCharFormat::AlignSuperScript
                                                   : QTextCharFormat::AlignNormal);
         },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             switch (f.verticalAlignment()) {
             case QTextCharFormat::AlignSubScript:
                 return Json("sub");
             case QTextCharFormat::AlignSuperScript:
                 return Json("super");
             default:
                 return std::nullopt;
             }
         }},
        {"color",
         [](QTextCharFormat& f, const Json& v) {
             if (v.is_string() && QColor(toQ(v)).isValid()) {
                 f.setForeground(QColor(toQ(v)));
             }
         },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             // Without the property test, foreground() would return a default brush, and every run
             // of uncoloured text would be written with a colour.
             if (!f.hasProperty(QTextFormat::ForegroundBrush) || f.isAnchor()) {
                 return std::nullopt;
             }
             return Json(f.foreground().color().name().toStdString());
         }},
        {"background",
         [](QTextCharFormat& f, const Json& v) {
             if (v.is_string() && QColor(toQ(v)).isValid()) {
                 f.setBackground(QColor(toQ(v)));
             }
         },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             // As with the text colour, a default brush must not be mistaken for a background that
             // was set.
             if (!f.hasProperty(QTextFormat::BackgroundBrush)) {
                 return std::nullopt;
             }
             return Json(f.background().color().name().toStdString());
         }},
        {"size",
         [](QTextCharFormat& f, const Json& v) {
             // The application's default font, taken once at first use, so sizes stay relative to
             // one base. pointSizeF() is negative for a font sized in pixels, hence the fallback
             // of 10. With a 12 point body, "small" gives 10.2, "large" 15 and "huge" 18.
             static const QFont body;
             const double base = body.pointSizeF() > 0 ? body.pointSizeF() : 10.0;
             const double scale = v == "small" ? 0.85 : v == "large" ? 1.25 : v == "huge" ? 1.5 : 0.0;
             // A scale of 0.0 marks a name outside the three known ones; the format then gets
             // neither a name nor a point size.
             if (scale > 0) {
                 f.setProperty(kSizeName, toQ(v));
                 f.setFontPointSize(base * scale);
             }
         },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             // The name is read instead of the point size, so a font size that was set in some
             // other way is not reported as this attribute.
             const QString name = f.stringProperty(kSizeName);
             return name.isEmpty() ? std::nullopt : std::optional<Json>(name.toStdString());
         }},
        {"link",
         [](QTextCharFormat& f, const Json& v) {
             if (v.is_string()) {
                 f.setAnchor(true);
                 f.setAnchorHref(toQ(v));
                 f.setFontUnderline(true);
             }
         },
         [](const QTextCharFormat& f) -> std::optional<Json> {
             return f.isAnchor() ? std::optional<Json>(f.anchorHref().toStdString()) : std::nullopt;
         }},
    }};
    return keys;
}

// Colour values compare by the colour they name, so "red" stays "red" while it is shown red.
bool storedStillShown(const char* name, const Json& stored, const Json& shown)
{
    // Made a std::string so that the comparisons below look at the characters; on the bare pointer
    // they would compare addresses.
    const std::string key(name);
    if (key == "color" || key == "background") {
        // Both colour readers return strings, which toQ needs for the shown value.
        return sameColour(stored, QColor(toQ(shown)));
    }
    // Other values compare as JSON: a stored header of 2 that now reads as 3 is no longer shown,
    // and mergeKnown writes the 3.
    return stored == shown;
}

// Unlike the inline entries, the reader gets the block and not just its format, because the "list"
// entry has to ask which QTextList the block belongs to.
struct BlockKey {
    const char* name;
    std::function<void(QTextBlockFormat&, const Json&)> apply;
    std::function<std::optional<Json>(const QTextBlock&)> read;
};

// No name here may also appear in inlineKeys(): lineBreakAttributes merges the two halves on the
// understanding that they name different members.
const std::array<BlockKey, 5>& blockKeys()
{
    static const std::array<BlockKey, 5> keys{{
        {"header",
         [](QTextBlockFormat& f, const Json& v) {
             if (v.is_number_integer()) {
                 f.setHeadingLevel(v.get<int>());
             }
         },
         [](const QTextBlock& b) -> std::optional<Json> {
             // Level 0 is what a block without a heading has, so it yields no member.
             const int level = b.blockFormat().headingLevel();
             return level > 0 ? std::optional<Json>(level) : std::nullopt;
         }},
        {"align",
         [](QTextBlockFormat& f, const Json& v) {
             f.setAlignment(v == "center"    ? Qt::AlignHCenter
                            : v == "right"   ? Qt::AlignRight
                            : v == "justify" ? Qt::AlignJustify
                                             : Qt::AlignLeft);
         },
         [](const QTextBlock& b) -> std::optional<Json> {
             // The mask leaves just the horizontal bits, as the same value can also carry vertical
             // alignment.
             const Qt::Alignment a = b.blockFormat().alignment() & Qt::AlignHorizontal_Mask;
             if (a & Qt::AlignHCenter) {
                 return Json("center");
             }
             if (a & Qt::AlignRight) {
                 return Json("right");
             }
             if (a & Qt::AlignJustify) {
                 return Json("justify");
             }
             // Left is what a block shows by default, so it is reported as not set.
             return std::nullopt;
         }},
        {"list",
         [](QTextBlockFormat& f, const Json& v) {
             if (v.is_string()) {
                 // applyLists later groups lines by this property. Only "ordered" and "bullet"
                 // lines are put in a QTextList; checkbox lines are shown by their marker alone.
                 f.setProperty(kListKind, toQ(v));
                 if (v == "checked" || v == "unchecked") {
                     f.setMarker(v == "checked" ? QTextBlockFormat::MarkerType::Checked
                                                : QTextBlockFormat::MarkerType::Unchecked);
                 }
             }
         },
         [](const QTextBlock& b) -> std::optional<Json> {
             const QTextBlockFormat f = b.blockFormat();
             // The marker is asked first because it holds the current state, while kListKind still
             // holds the value as loaded: a line read as "unchecked" and ticked since must come
             // out as "checked".
             if (f.marker() == QTextBlockFormat::MarkerType::Checked) {
                 return Json("checked");
             }
             if (f.marker() == QTextBlockFormat::MarkerType::Unchecked) {
                 return Json("unchecked");
             }
             if (const QTextList* list = b.textList()) {
                 // Any list style other than decimal is written as "bullet".
                 return Json(list->format().style() == QTextListFormat::ListDecimal ? "ordered" : "bullet");
             }
             // Last resort for a line with neither marker nor list, such as one whose stored kind
             // is none of the four handled above.
             const QString kind = f.stringProperty(kListKind);
             return kind.isEmpty() ? std::nullopt : std::optional<Json>(kind.toStdString());
         }},
        {"blockquote",
         [](QTextBlockFormat& f, const Json& v) {
             if (v == true) {
                 // The property is what gets read back; the margin is only its look, so an
                 // indented margin alone does not make a quote.
                 f.setProperty(kBlockquote, true);
                 f.setLeftMargin(24);
             }
         },
         [](const QTextBlock& b) -> std::optional<Json> {
             return b.blockFormat().boolProperty(kBlockquote) ? std::optional<Json>(true) : std::nullopt;
         }},
        {"indent",
         [](QTextBlockFormat& f, const Json& v) {
             if (v.is_number_integer()) {
                 f.setIndent(v.get<int>());
             }
         },
         [](const QTextBlock& b) -> std::optional<Json> {
             const int indent = b.blockFormat().indent();
             return indent > 0 ? std::optional<Json>(indent) : std::nullopt;
         }},
    }};
    return keys;
}

// Gives an empty object when the property is absent or its text does not hold an object, so
// callers can go through the members without testing the kind.
Json storedAttributes(const QTextFormat& f)
{
    const QString text = f.stringProperty(kStoredAttributes);
    if (text.isEmpty()) {
        return Json::object();
    }
    Json parsed = parseJsonInput<Json>(text.toUtf8());
    return parsed.is_object() ? parsed : Json::object();
}

// Adds a member at the end without `ordered_json`'s search for one of the same name, which is
// linear in the members and would make writing a wide attributes object quadratic. Callers add
// each name once: stored attributes were read with every name given once.
void appendMember(Json& object, const std::string& name, Json value)
{
    // The object type of ordered_json is built on a vector of pairs. The cast reaches that
    // vector's own emplace_back, which does no search. `object` must already be a JSON object, or
    // get_ref throws.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.emplace_back(name, std::move(value));
}

// The attributes of what is shown: stored members in their order (known ones kept while still
// shown, updated or dropped otherwise, unknown ones as stored), then newly set known ones.
template <typename Key, std::size_t N, typename Source>
Json mergeKnown(const Json& stored, const Source& source, const std::array<Key, N>& keys)
{
    // Example: stored {"bold":true,"x":1}, with bold since switched off and italic switched on.
    // Bold reads as none and is dropped, the unknown "x" is copied, and the second loop adds
    // italic, giving {"x":1,"italic":true}.
    Json out = Json::object();
    // One flag per table entry. Without it the second loop would add a kept member again, and
    // appendMember does not notice duplicates.
    std::array<bool, N> wasStored{};
    for (const auto& member : stored.items()) {
        const std::string& name = member.key();
        const Json& value = member.value();
        const auto key = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return name == k.name; });
        if (key == keys.end()) {
            appendMember(out, name, value);
            continue;
        }
        wasStored[std::size_t(key - keys.begin())] = true;
        // The stored spelling wins while it still means what is shown; otherwise the value derived
        // from the formatting replaces it in the same place.
        if (const std::optional<Json> shown = key->read(source)) {
            appendMember(out, name, storedStillShown(key->name, value, *shown) ? value : *shown);
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!wasStored[i]) {
            if (const std::optional<Json> shown = keys[i].read(source)) {
                appendMember(out, keys[i].name, *shown);
            }
        }
    }
    return out;
}

bool isBlockKey(const std::string& name)
{
    for (const BlockKey& k : blockKeys()) {
        if (name == k.name) {
            return true;
        }
    }
    // These two count as block attributes though the table has no entry for them, so mergeKnown
    // passes them through as stored.
    return name == "code-block" || name == "direction";
}

// A format showing the known attributes and remembering all of them as read.
template <typename Format, typename Keys> Format formatFor(const Json& attributes, const Keys& keys)
{
    Format f;
    // A format without attributes stays entirely plain; storedAttributes reads the missing
    // property as an empty object.
    if (attributes.empty()) {
        return f;
    }
    // The whole object is kept, not just the unknown members. It also makes runs that differ only
    // in an unknown attribute have different formats, so Qt does not join them into one fragment.
    f.setProperty(kStoredAttributes, QString::fromStdString(attributes.dump()));
    // Goes by the table, not by the members' order. As "link" comes after "underline", a link ends
    // up underlined even if the object also says "underline": false.
    for (const auto& key : keys) {
        if (const auto it = attributes.find(key.name); it != attributes.end()) {
            key.apply(f, *it);
        }
    }
    return f;
}

QTextCharFormat charFormatFor(const Json& attributes)
{
    return formatFor<QTextCharFormat>(attributes, inlineKeys());
}

QTextBlockFormat blockFormatFor(const Json& attributes)
{
    return formatFor<QTextBlockFormat>(attributes, blockKeys());
}

Json inlineAttributes(const QTextCharFormat& f)
{
    return mergeKnown(storedAttributes(f), f, inlineKeys());
}

Json lineBreakAttributes(const QTextBlock& block)
{
    // The line break carries the block's attributes and, for text written as one run with
    // its line break, the inline attributes of the block's own character format.
    const Json stored = storedAttributes(block.blockFormat());
    // Unknown names land in the inline half, since isBlockKey is false for them; mergeKnown copies
    // them unchanged from there.
    Json storedInline = Json::object();
    Json storedBlock = Json::object();
    for (const auto& [name, value] : stored.items()) {
        appendMember(isBlockKey(name) ? storedBlock : storedInline, name, value);
    }
    QTextCharFormat cf = block.charFormat();
    cf.setProperty(kStoredAttributes, QString::fromStdString(storedInline.dump()));
    // load gives a block the character format of the operation that ended it. For a bold "Hi\n"
    // the break therefore reads as bold again, and the writer can join it to its text.
    const Json inlinePart = mergeKnown(storedInline, cf, inlineKeys());
    const Json blockPart = mergeKnown(storedBlock, block, blockKeys());
    // Keep the stored member order across both halves, newly set ones after. The halves name
    // different members: each stored name went to one of them, and they know different keys.
    std::unordered_map<std::string_view, const Json*> merged;
    // The map holds views of the names and pointers to the values inside the two halves. Both are
    // constant and outlive it, so nothing is copied here.
    for (const Json* part : {&inlinePart, &blockPart}) {
        for (const auto& [name, value] : part->items()) {
            merged.emplace(name, &value);
        }
    }
    Json out = Json::object();
    std::unordered_set<std::string_view> placed;
    for (const auto& [name, value] : stored.items()) {
        // A stored member not found here was dropped by mergeKnown because the document no longer
        // shows it.
        if (const auto it = merged.find(name); it != merged.end()) {
            appendMember(out, name, *it->second);
            placed.insert(it->first);
        }
    }
    // With {"header":2,"bold":true} stored and centring newly set, the loop above places header
    // and bold, and this one adds "align" at the end. Among new members the inline ones come
    // before the block ones.
    for (const Json* part : {&inlinePart, &blockPart}) {
        for (const auto& [name, value] : part->items()) {
            if (!placed.contains(name)) {
                appendMember(out, name, value);
            }
        }
    }
    return out;
}

// Collects the operations of a document. Attributes come from one cache entry per format, so
// consecutive runs of one format are seen to match without comparing their members, and text
// joins the last run in place: a note of many short lines of one format stays linear.
class DeltaWriter {
  public:
    // `attributes` should be a reference from inlineOf or lineBreakOf, because its address is
    // remembered for the next call.
    void append(Json insert, const Json& attributes)
    {
        // Only text can join text; an embed always becomes an operation of its own.
        if (insert.is_string() && !m_ops.empty()) {
            Json& last = m_ops.back();
            Json& lastInsert = last["insert"];
            const auto lastAttrs = last.find("attributes");
            // Equal addresses settle it cheaply. Different formats can still yield the same
            // attributes, so the contents are compared otherwise; an operation without the member
            // matches an empty object. Member order counts in that comparison.
            const bool same = m_lastAttributes == &attributes ||
                              (lastAttrs == last.end() ? attributes.empty() : *lastAttrs == attributes);
            if (lastInsert.is_string() && same) {
                lastInsert.get_ref<std::string&>() += insert.get_ref<const std::string&>();
                m_lastAttributes = &attributes;
                return;
            }
        }
        Json op = Json::object();
        op["insert"] = std::move(insert);
        if (!attributes.empty()) {
            op["attributes"] = attributes;
        }
        m_ops.push_back(std::move(op));
        m_lastAttributes = &attributes;
    }

    // The inline attributes of a run, read once per format of the document.
    const Json& inlineOf(const QTextFragment& fragment)
    {
        // A format index means something only within its own document, so one writer must not
        // serve two documents.
        auto [at, fresh] = m_inline.try_emplace(fragment.charFormatIndex());
        if (fresh) {
            at->second = inlineAttributes(fragment.charFormat());
        }
        return at->second;
    }

    // The attributes of a line break, read once per pair of block and character format; the
    // block format also names the list a line is in.
    const Json& lineBreakOf(const QTextBlock& block)
    {
        // The character format is part of the key because lineBreakAttributes reads inline
        // attributes from it: two lines of one block format can still end in different attributes.
        auto [at, fresh] = m_lineBreak.try_emplace({block.blockFormatIndex(), block.charFormatIndex()});
        if (fresh) {
            at->second = lineBreakAttributes(block);
        }
        return at->second;
    }

    QString text() const { return QString::fromStdString(m_ops.dump()); }

  private:
    Json m_ops = Json::array();
    // Compared as an address and never read through. This works because entries of a std::map stay
    // where they are when others are added, so a remembered address keeps naming the same
    // attributes.
    const Json* m_lastAttributes = nullptr;
    std::map<int, Json> m_inline;
    std::map<std::pair<int, int>, Json> m_lineBreak;
};

void applyLists(QTextDocument& document)
{
    // Consecutive ordered or bulleted lines join one list, as the editor shows them.
    QTextList* current = nullptr;
    QString currentKind;
    for (QTextBlock b = document.begin(); b.isValid(); b = b.next()) {
        const QString kind = b.blockFormat().stringProperty(kListKind);
        if (kind != QLatin1String("ordered") && kind != QLatin1String("bullet")) {
            // Any other line ends the running list, so ordered lines after a plain paragraph start
            // a new list with its own numbering.
            current = nullptr;
            continue;
        }
        // A change of kind or indent also starts a new list: three ordered lines with indents 0, 1
        // and 0 make three lists.
        if (current && kind == currentKind && b.blockFormat().indent() == current->format().indent()) {
            current->add(b);
            continue;
        }
        QTextListFormat lf;
        lf.setStyle(kind == QLatin1String("ordered") ? QTextListFormat::ListDecimal
                                                     : QTextListFormat::ListDisc);
        // Gives the list the indent that the test above compares for the following lines.
        lf.setIndent(b.blockFormat().indent());
        // The cursor has no selection, so createList takes in this block alone; later ones join
        // through add().
        QTextCursor c(b);
        current = c.createList(lf);
        currentKind = kind;
        // createList moves the indent into the list; keep the block's own indent as read.
        QTextBlockFormat bf = b.blockFormat();
        c.setBlockFormat(bf);
    }
}

} // namespace

namespace quill_detail {

// True means that the name is known, not that the format changed: an entry may ignore a value it
// cannot use. The stored attributes are left alone, so the writer later picks the change up from
// the formatting itself.
template <typename Format, typename Keys>
bool applyKnown(Format& format, const std::string& name, const nlohmann::ordered_json& value,
                const Keys& keys)
{
    for (const auto& key : keys) {
        if (name == key.name) {
            key.apply(format, value);
            return true;
        }
    }
    return false;
}

bool applyInlineAttribute(QTextCharFormat& format, const std::string& name,
                          const nlohmann::ordered_json& value)
{
    return applyKnown(format, name, value, inlineKeys());
}

bool applyBlockAttribute(QTextBlockFormat& format, const std::string& name,
                         const nlohmann::ordered_json& value)
{
    return applyKnown(format, name, value, blockKeys());
}

template <typename Source, typename Keys>
std::optional<nlohmann::ordered_json> readKnown(const Source& source, const std::string& name,
                                                const Keys& keys)
{
    for (const auto& key : keys) {
        if (name == key.name) {
            return key.read(source);
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::ordered_json> readInlineAttribute(const QTextCharFormat& format,
                                                          const std::string& name)
{
    return readKnown(format, name, inlineKeys());
}

std::optional<nlohmann::ordered_json> readBlockAttribute(const QTextBlock& block, const std::string& name)
{
    return readKnown(block, name, blockKeys());
}

} // namespace quill_detail

void QuillDocument::load(QTextDocument& document, const QString& deltaJson)
{
    const Json ops = parseJsonInput<Json>(deltaJson.toUtf8());
    // Checked before the document is cleared, so input that is not an array leaves the old
    // contents in place.
    if (ops.is_discarded() || !ops.is_array()) {
        throw QuillDocumentError(QStringLiteral("The note is not a rich-text document"));
    }
    document.clear();
    QTextCursor cursor(&document);
    // Groups the insertions into one edit, so that the document is not updated separately for each
    // run; endEditBlock below closes it.
    cursor.beginEditBlock();
    int pendingBreaks = 0;
    const std::size_t count = ops.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Json& op = ops[i];
        if (!op.is_object() || !op.contains("insert")) {
            throw QuillDocumentError(QStringLiteral("The note holds an operation that is not an insert"));
        }
        const auto attrIt = op.find("attributes");
        if (attrIt != op.end() && !attrIt->is_null() && !attrIt->is_object()) {
            throw QuillDocumentError(QStringLiteral("The note holds attributes that are not an object"));
        }
        // An "attributes" member of null counts the same as none at all.
        const Json attributes = attrIt == op.end() || attrIt->is_null() ? Json::object() : *attrIt;
        const Json& insert = op["insert"];
        if (insert.is_object()) {
            // The embed travels as JSON text on its one character. Equal embeds side by side with
            // equal attributes get the same format, so Qt may return them as a single fragment;
            // toDelta allows for that.
            QTextCharFormat f = charFormatFor(attributes);
            f.setProperty(kEmbed, QString::fromStdString(insert.dump()));
            cursor.insertText(QString(QChar(kObjectReplacement)), f);
            continue;
        }
        if (!insert.is_string()) {
            throw QuillDocumentError(
                QStringLiteral("The note holds an insert that is neither text nor an object"));
        }
        const QTextCharFormat cf = charFormatFor(attributes);
        const QStringList lines = toQ(insert).split(QLatin1Char('\n'));
        // Made once for all the op's lines: each would write the whole attributes object again.
        const QTextBlockFormat bf = lines.size() > 1 ? blockFormatFor(attributes) : QTextBlockFormat();
        // Breaks lie between the parts: "a\nb\n" splits into "a", "b" and "", so two blocks are
        // ended and a third, empty one is left open.
        for (int l = 0; l < lines.size(); ++l) {
            if (l > 0) {
                // A line break ends the current block, which takes this op's attributes.
                cursor.setBlockFormat(bf);
                // Kept on the block so that lineBreakAttributes finds the inline attributes of the
                // break. Both formats must be set before insertBlock, which moves the cursor on to
                // the next block.
                cursor.setBlockCharFormat(cf);
                // The empty formats are passed on purpose: insertBlock without arguments copies
                // the current ones, and a heading would carry over to the line after it.
                cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
                ++pendingBreaks;
            }
            if (!lines[l].isEmpty()) {
                cursor.insertText(lines[l], cf);
            }
        }
    }
    // Every Delta ends with a line break, which is the document's last block end: drop the
    // empty block made after it.
    if (pendingBreaks > 0 && cursor.block().text().isEmpty() && cursor.block().previous().isValid()) {
        // "Title\n" has left the blocks "Title" and "", and removing the separator joins them. A
        // text without a final break, such as "a\nb", does not end in an empty block and keeps
        // both of its blocks.
        cursor.deletePreviousChar();
    }
    cursor.endEditBlock();
    applyLists(document);
    // Has to come last, since inserting text and creating lists mark the document as modified.
    // RichTextNote::save relies on this flag to tell whether anything changed after loading.
    document.setModified(false);
}

QString QuillDocument::toDelta(const QTextDocument& document)
{
    DeltaWriter writer;
    // Even an empty document has one block, so the result is never an empty array but holds at
    // least one line break.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) {
                continue;
            }
            const QTextCharFormat f = fragment.charFormat();
            const Json& attributes = writer.inlineOf(fragment);
            const QString embed = f.stringProperty(kEmbed);
            const QString text = fragment.text();
            if (!embed.isEmpty()) {
                // One embed per replacement character.
                for (int i = 0; i < text.size(); ++i) {
                    Json e = parseJsonInput<Json>(embed.toUtf8());
                    // Embed text that cannot be parsed is written as an empty object, which keeps
                    // its place in the sequence.
                    writer.append(e.is_discarded() ? Json::object() : e, attributes);
                }
                continue;
            }
            writer.append(Json(text.toStdString()), attributes);
        }
        // Every block gets its break, including the last. Where the attributes match, append joins
        // it to the text before: plain lines "a" and "b" become the single insert "a\nb\n".
        writer.append(Json("\n"), writer.lineBreakOf(block));
    }
    return writer.text();
}

bool QuillDocument::isOpenableLink(const QString& url)
{
    // Strict mode reports a malformed address as invalid, where the default mode would try to
    // correct it. Text without a scheme can still parse as a relative address; its empty scheme
    // then fails the test below.
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid()) {
        return false;
    }
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("mailto");
}

// Example: "a\r\nb\n\n\nc" becomes "a\n\nb\n\nc". A single break is widened to an empty line just
// as a longer run is shortened to one.
QString QuillDocument::normalisePastedText(const QString& text)
{
    QString out = text;
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QString collapsed;
    // The result can be longer than the input, because a lone break grows by one character; the
    // extra room saves a reallocation in short pastes.
    collapsed.reserve(out.size() + 16);
    // The loop header does not advance `i`: one branch skips a whole run of breaks, the other
    // takes one character.
    for (int i = 0; i < out.size();) {
        if (out[i] == QLatin1Char('\n')) {
            while (i < out.size() && out[i] == QLatin1Char('\n')) {
                ++i;
            }
            collapsed += QLatin1String("\n\n");
        } else {
            collapsed += out[i++];
        }
    }
    return collapsed;
}

QuillDocument::PasteRange QuillDocument::pasteRange(int documentLength, int base, int extent)
{
    if (base < 0 || extent < 0) {
        // The count includes the final line break, so the last place to insert is one before it: a
        // length of 10 gives position 9. The lower bound keeps a length of 0 from going negative.
        return {std::max(0, documentLength - 1), 0};
    }
    // A base of 3 and an extent of 8 give position 3 with 5 characters replaced; equal values mean
    // a bare caret and replace nothing.
    return {base, std::max(0, extent - base)};
}

// Keeps a reference to the document, which must therefore outlive this object. Loading reads
// m_stored because the parameter has been moved from by then. An error from load passes on to the
// caller, and no note is created.
RichTextNote::RichTextNote(QTextDocument& document, QString stored)
    : m_document(document), m_stored(std::move(stored))
{
    QuillDocument::load(m_document, m_stored);
}

QString RichTextNote::save() const
{
    // Writing an untouched document anew could change its text, for instance by joining operations
    // that were stored apart, so the original is returned until the document is modified.
    return m_document.isModified() ? QuillDocument::toDelta(m_document) : m_stored;
}

} // namespace quorvan
