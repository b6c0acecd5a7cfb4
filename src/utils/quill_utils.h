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
};

} // namespace quorvan
