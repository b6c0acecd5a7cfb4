#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QString>

class QTextDocument;

namespace quorvan {

class QuillDocumentError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// Loads a stored Quill Delta into a QTextDocument for editing and writes it back. Known
// attributes become visible formatting; every attribute the editor does not know, and every
// embed, rides along in format properties, so a round trip loses nothing. The writer is
// deterministic: adjacent runs with equal attributes merge, "insert" precedes "attributes",
// and attribute members keep the order they were read in.
class QuillDocument {
  public:
    // Throws QuillDocumentError when the text is not a Delta of insert operations.
    static void load(QTextDocument& document, const QString& deltaJson);
    static QString toDelta(const QTextDocument& document);

    // True for the link addresses a click may open: http, https and mailto.
    static bool isOpenableLink(const QString& url);

    // Pasted plain text: line ends normalised, every run of line breaks made one empty line.
    static QString normalisePastedText(const QString& text);

    struct PasteRange {
        int position = 0;
        int replaced = 0;
    };
    // Where a plain paste goes, given the editor's selection (base and extent; negative when
    // there is none) and the document's character count including its final line break.
    static PasteRange pasteRange(int documentLength, int base, int extent);
};

// A notes field's document together with the text it was loaded from: saving a document
// the user did not touch gives back exactly that text.
class RichTextNote {
  public:
    RichTextNote(QTextDocument& document, QString stored);
    QString save() const;

  private:
    QTextDocument& m_document;
    QString m_stored;
};

} // namespace quorvan
