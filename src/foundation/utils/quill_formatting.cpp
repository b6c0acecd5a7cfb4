/*
 * Changes the rich-text attributes of a QTextDocument selection and reads them back, with values
 * crossing between QVariant and JSON at the quill_detail helpers. Inline changes collect the
 * selected runs first, then write an edited copy of each run's format back; line changes go block
 * by block. The old attribute is removed before a new value is applied, so a null value is just
 * the removal. The list a line belongs to is recorded in its own block format, and relist rebuilds
 * the QTextList objects from that after list or indent changes.
 */
#include "foundation/utils/quill_formatting.h"

#include "foundation/utils/json_input.h"
#include "foundation/utils/quill_format_properties.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <algorithm>
#include <vector>

namespace quorvan {

using namespace quill_detail;

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxIndent = 8;

// Keeps booleans and integers as such, so true reaches the attribute code as JSON true and not as
// the text "true". Other types go through their string form.
Json toJson(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return value.toInt();
    default:
        return value.toString().toStdString();
    }
}

QVariant toVariant(const std::optional<Json>& value)
{
    if (!value) {
        return {};
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number_integer()) {
        return value->get<int>();
    }
    if (value->is_string()) {
        return QString::fromStdString(value->get<std::string>());
    }
    return {};
}

bool storedHas(const QTextFormat& format, const char* name)
{
    const QString text = format.stringProperty(kStoredAttributes);
    if (text.isEmpty()) {
        return false;
    }
    const Json parsed = parseJsonInput<Json>(text.toUtf8());
    // Only a literal true counts, not 1 or "true". The contains test has to come first, because
    // operator[] on a const JSON object requires the key to exist.
    return parsed.is_object() && parsed.contains(name) && parsed[name] == true;
}

// Takes an inline attribute off a format, leaving the others as they are.
void removeInline(QTextCharFormat& f, const QString& name)
{
    // Either property alone can draw the line: Qt falls back to FontUnderline when
    // TextUnderlineStyle is absent, so both have to go.
    const auto clearUnderline = [&f] {
        f.clearProperty(QTextFormat::FontUnderline);
        f.clearProperty(QTextFormat::TextUnderlineStyle);
    };
    if (name == QLatin1String("bold")) {
        f.clearProperty(QTextFormat::FontWeight);
    } else if (name == QLatin1String("italic")) {
        f.clearProperty(QTextFormat::FontItalic);
    } else if (name == QLatin1String("underline")) {
        clearUnderline();
        if (f.isAnchor()) {
            f.setFontUnderline(true); // links stay underlined
        }
    } else if (name == QLatin1String("strike")) {
        f.clearProperty(QTextFormat::FontStrikeOut);
    } else if (name == QLatin1String("code")) {
        f.clearProperty(kCode);
        f.clearProperty(QTextFormat::FontFixedPitch);
        f.clearProperty(QTextFormat::FontFamilies);
    } else if (name == QLatin1String("script")) {
        f.clearProperty(QTextFormat::TextVerticalAlignment);
    } else if (name == QLatin1String("color")) {
        f.clearProperty(QTextFormat::ForegroundBrush);
    } else if (name == QLatin1String("background")) {
        f.clearProperty(QTextFormat::BackgroundBrush);
    } else if (name == QLatin1String("size")) {
        f.clearProperty(kSizeName);
        f.clearProperty(QTextFormat::FontPointSize);
    } else if (name == QLatin1String("link")) {
        f.clearProperty(QTextFormat::IsAnchor);
        f.clearProperty(QTextFormat::AnchorHref);
        clearUnderline();
        // The link's underline goes with the link, unless the stored attributes hold
        // {"underline":true} for the text itself.
        if (storedHas(f, "underline")) {
            f.setFontUnderline(true);
        }
    }
}

void changeInline(QTextCharFormat& f, const QString& name, const QVariant& value)
{
    removeInline(f, name);
    if (!value.isNull()) {
        applyInlineAttribute(f, name.toStdString(), toJson(value));
    }
}

// A stretch of document positions, `end` not included, with a copy of its format. The copies let
// callers rewrite formats, which can split or join fragments, once the walk over the fragments is
// over.
struct Span {
    int start;
    int end;
    QTextCharFormat format;
};

// The runs of one format inside the selection, block separators left out.
std::vector<Span> selectedSpans(const QTextCursor& cursor)
{
    std::vector<Span> spans;
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    QTextDocument* document = cursor.document();
    for (QTextBlock b = document->findBlock(start); b.isValid() && b.position() < end; b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Cuts the fragment to the selection: with 5 to 12 selected, a fragment at 3 of length
            // 4 gives 5 to 7. An empty selection yields no spans.
            const int from = std::max(start, fragment.position());
            const int to = std::min(end, fragment.position() + fragment.length());
            if (from < to) {
                spans.push_back({from, to, fragment.charFormat()});
            }
        }
    }
    return spans;
}

void setSpanFormat(QTextDocument* document, const Span& span, const QTextCharFormat& format)
{
    // A cursor of its own leaves the caller's selection alone. setCharFormat replaces the whole
    // format, so `format` must carry everything the span is to keep.
    QTextCursor c(document);
    c.setPosition(span.start);
    c.setPosition(span.end, QTextCursor::KeepAnchor);
    c.setCharFormat(format);
}

template <typename Fn> void forEachSelectedBlock(const QTextCursor& cursor, Fn fn)
{
    QTextDocument* document = cursor.document();
    // The block holding the selection's end counts even when the selection stops right at its
    // start; without a selection the cursor's block is visited once. `fn` may change formats but
    // must not add or remove blocks, as the walk depends on `b` and `last`.
    const QTextBlock last = document->findBlock(cursor.selectionEnd());
    for (QTextBlock b = document->findBlock(cursor.selectionStart()); b.isValid(); b = b.next()) {
        fn(b);
        if (b == last) {
            break;
        }
    }
}

void setBlockFormatOf(const QTextBlock& block, const QTextBlockFormat& format)
{
    QTextCursor c(block);
    c.setBlockFormat(format);
}

void removeLine(QTextBlockFormat& f, const QString& name)
{
    if (name == QLatin1String("header")) {
        f.clearProperty(QTextFormat::HeadingLevel);
    } else if (name == QLatin1String("align")) {
        f.clearProperty(QTextFormat::BlockAlignment);
    } else if (name == QLatin1String("list")) {
        // Both go because shownListKind reads both: a marker left behind would still make the line
        // a checklist item. The line stays in its QTextList until relist runs.
        f.clearProperty(kListKind);
        f.clearProperty(QTextFormat::BlockMarker);
    } else if (name == QLatin1String("blockquote")) {
        f.clearProperty(kBlockquote);
        f.clearProperty(QTextFormat::BlockLeftMargin);
    } else if (name == QLatin1String("indent")) {
        f.clearProperty(QTextFormat::BlockIndent);
    }
}

// The list a line is shown in: "ordered", "bullet", "check", or empty for none.
QString shownListKind(const QTextBlock& b)
{
    const QTextBlockFormat f = b.blockFormat();
    if (f.marker() != QTextBlockFormat::MarkerType::NoMarker) {
        return QStringLiteral("check");
    }
    const QString kind = f.stringProperty(kListKind);
    return kind == QLatin1String("ordered") || kind == QLatin1String("bullet") ? kind : QString();
}

} // namespace

void QuillFormatting::setInline(QTextCursor& cursor, const QString& name, const QVariant& value)
{
    if (!cursor.hasSelection()) {
        QTextCharFormat f = cursor.charFormat();
        f.clearProperty(kEmbed); // typing after an embed writes text, not copies of it
        changeInline(f, name, value);
        cursor.setCharFormat(f);
        return;
    }
    QTextDocument* document = cursor.document();
    cursor.beginEditBlock();
    for (Span& span : selectedSpans(cursor)) {
        changeInline(span.format, name, value);
        setSpanFormat(document, span, span.format);
    }
    cursor.endEditBlock();
}

QVariant QuillFormatting::inlineValue(const QTextCharFormat& format, const QString& name)
{
    return toVariant(readInlineAttribute(format, name.toStdString()));
}

void QuillFormatting::setLine(QTextCursor& cursor, const QString& name, const QVariant& value)
{
    cursor.beginEditBlock();
    forEachSelectedBlock(cursor, [&](const QTextBlock& b) {
        QTextBlockFormat f = b.blockFormat();
        removeLine(f, name);
        if (!value.isNull()) {
            applyBlockAttribute(f, name.toStdString(), toJson(value));
        }
        setBlockFormatOf(b, f);
    });
    // relist groups by kind and indent, so the other names cannot change its result. It runs
    // before the edit block ends to share its undo step.
    if (name == QLatin1String("list") || name == QLatin1String("indent")) {
        relist(*cursor.document());
    }
    cursor.endEditBlock();
}

QVariant QuillFormatting::lineValue(const QTextBlock& block, const QString& name)
{
    return toVariant(readBlockAttribute(block, name.toStdString()));
}

void QuillFormatting::shiftIndent(QTextCursor& cursor, int delta)
{
    cursor.beginEditBlock();
    forEachSelectedBlock(cursor, [&](const QTextBlock& b) {
        QTextBlockFormat f = b.blockFormat();
        // An indent of 7 with a delta of 3 ends at 8, and 0 with -1 stays at 0.
        f.setIndent(std::clamp(f.indent() + delta, 0, kMaxIndent));
        // Zero is kept as an absent property, the same state as a line that was never indented.
        if (f.indent() == 0) {
            f.clearProperty(QTextFormat::BlockIndent);
        }
        setBlockFormatOf(b, f);
    });
    relist(*cursor.document());
    cursor.endEditBlock();
}

void QuillFormatting::clearFormatting(QTextCursor& cursor)
{
    QTextDocument* document = cursor.document();
    cursor.beginEditBlock();
    for (const Span& span : selectedSpans(cursor)) {
        QTextCharFormat plain;
        // The new format replaces the old one whole, so the embed has to be carried over.
        if (span.format.hasProperty(kEmbed)) {
            plain.setProperty(kEmbed, span.format.property(kEmbed));
        }
        setSpanFormat(document, span, plain);
    }
    forEachSelectedBlock(cursor, [&](const QTextBlock& b) {
        QTextCursor c(b);
        // A default block format also takes the line out of its QTextList, as membership is part
        // of the block format.
        c.setBlockFormat(QTextBlockFormat());
        c.setBlockCharFormat(QTextCharFormat());
    });
    // Clearing the middle line of a three-line list leaves two separate lists, which have to be
    // built anew.
    relist(*document);
    if (!cursor.hasSelection()) {
        cursor.setCharFormat(QTextCharFormat());
    }
    cursor.endEditBlock();
}

void QuillFormatting::relist(QTextDocument& document)
{
    // Take every line out of its list first; a list adds its own indent to the line it
    // lets go, so the line's own indent is put back.
    for (QTextBlock b = document.begin(); b.isValid(); b = b.next()) {
        if (QTextList* list = b.textList()) {
            // Read before the removal: a line with indent 2 in a list with indent 1 comes out at 3
            // and is set back to 2.
            const QTextBlockFormat before = b.blockFormat();
            list->remove(b);
            QTextBlockFormat after = b.blockFormat();
            if (before.hasProperty(QTextFormat::BlockIndent)) {
                after.setIndent(before.indent());
            } else {
                after.clearProperty(QTextFormat::BlockIndent);
            }
            setBlockFormatOf(b, after);
        }
    }
    // The run being built: a line joins `current` only if it follows directly with the same kind
    // and indent. Ordered lines at indents 0, 1, 0 therefore make three lists.
    QTextList* current = nullptr;
    QString currentKind;
    int currentIndent = 0;
    for (QTextBlock b = document.begin(); b.isValid(); b = b.next()) {
        const QString kind = shownListKind(b);
        if (kind.isEmpty()) {
            current = nullptr;
            continue;
        }
        const QTextBlockFormat own = b.blockFormat();
        if (current && kind == currentKind && own.indent() == currentIndent) {
            current->add(b);
        } else {
            QTextListFormat lf;
            lf.setStyle(kind == QLatin1String("ordered") ? QTextListFormat::ListDecimal
                                                         : QTextListFormat::ListDisc);
            lf.setIndent(1); // room for the marker; the line's own indent adds to it
            QTextCursor c(b);
            current = c.createList(lf);
            currentKind = kind;
            currentIndent = own.indent();
        }
        // Read again after the line joined the list, since this copy carries the membership;
        // writing `own` back would take the line out again.
        QTextBlockFormat kept = b.blockFormat();
        if (own.hasProperty(QTextFormat::BlockIndent)) {
            kept.setIndent(own.indent());
        } else {
            kept.clearProperty(QTextFormat::BlockIndent);
        }
        setBlockFormatOf(b, kept);
    }
}

} // namespace quorvan
