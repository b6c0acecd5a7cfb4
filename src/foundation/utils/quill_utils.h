#pragma once

#include <QString>

namespace quorvan {

// Helpers for rich-text notes stored as Quill Delta JSON (an array of insert operations).
class QuillUtils {
  public:
    static bool isQuillFormat(const QString& text);
    // Plain text of the document; the input unchanged when it is not a loadable Delta.
    static QString quillDeltaToPlainText(const QString& deltaJson);
    // Compact Delta JSON of a document holding exactly the text.
    static QString plainTextToQuillDelta(const QString& text);
    // The beginning of a stored note, at most `maxChars` characters of it followed by an
    // ellipsis, in the form it came in (Delta or plain text); the input when it is shorter.
    static QString truncatedDelta(const QString& stored, int maxChars);
};

} // namespace quorvan
