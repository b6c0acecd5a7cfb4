#pragma once

#include "foundation/runtime/quorvan_error.h"

namespace quorvan {

// A failure of reading or writing an import source or an export archive.
class ImportExportError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The archive could not be written because its disk (or the user's share of it) is full.
class ImportExportDiskFullError : public ImportExportError {
  public:
    using ImportExportError::ImportExportError;
};

// What the file the user picked is not. The reason picks what the user reads; the message is
// the English text for the log.
class CsvDetectionException : public ImportExportError {
  public:
    enum class Reason { empty, notText, tooLarge, zipUnreadable, zipHasNoCsv, noRows };

    CsvDetectionException(Reason reason, const QString& message)
        : ImportExportError(message), m_reason(reason)
    {
    }
    Reason reason() const { return m_reason; }

  private:
    Reason m_reason;
};

// A picked archive that is not an export of this application in a shape it reads (a table
// missing, empty or without its columns, text that is not UTF-8).
class ImportFormatError : public ImportExportError {
  public:
    using ImportExportError::ImportExportError;
};

// The file the user picked could not be opened or read.
class ImportFileReadError : public ImportExportError {
  public:
    using ImportExportError::ImportExportError;
};

// An archive member yielded more bytes than its reader allows, or a file is larger than an
// attachment may be.
class ZipMemberTooLargeError : public ImportExportError {
  public:
    using ImportExportError::ImportExportError;
};

} // namespace quorvan
