#pragma once

#include <QString>
#include <QVariant>

class QTextBlock;
class QTextCharFormat;
class QTextCursor;
class QTextDocument;

namespace quorvan {

// The formatting a rich-text editor applies to a selection, written in the form that
// QuillDocument::toDelta reads back as Delta attributes.
//
// Inline names: "bold", "italic", "underline", "strike", "code", "script", "color",
// "background", "size", "link". Line names: "header", "align", "list", "blockquote", "indent".
// Values are what the Delta holds (true, "sub", "#ff0000", 2, "ordered"); a null QVariant
// removes the attribute. Each call is one undo step.
class QuillFormatting {
  public:
    // Applies to the selection; without one, to the text typed next at the cursor.
    static void setInline(QTextCursor& cursor, const QString& name, const QVariant& value);
    // The attribute as the format shows it; null when it is not set.
    static QVariant inlineValue(const QTextCharFormat& format, const QString& name);

    // Applies to every line the selection touches.
    static void setLine(QTextCursor& cursor, const QString& name, const QVariant& value);
    static QVariant lineValue(const QTextBlock& block, const QString& name);
    // One indent level more (+1) or less (-1) on every line the selection touches.
    static void shiftIndent(QTextCursor& cursor, int delta);

    // Removes every inline and line attribute of the selection (embeds stay).
    static void clearFormatting(QTextCursor& cursor);

    // Groups consecutive list lines of one kind and indent into shown lists (checklists
    // included, so their boxes are drawn). Writes nothing the Delta would see.
    static void relist(QTextDocument& document);
};

} // namespace quorvan
