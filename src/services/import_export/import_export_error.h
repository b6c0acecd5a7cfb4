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

// What the file the user picked is not; the message is written for the user.
class CsvDetectionException : public ImportExportError {
  public:
    using ImportExportError::ImportExportError;
};

// The file the user picked could not be opened or read.
class ImportFileReadError : public ImportExportError {
  public:
    using ImportExportError::ImportExportError;
};

// An archive member yielded more bytes than its reader allows.
class ZipMemberTooLargeError : public ImportExportError {
  public:
    using ImportExportError::ImportExportError;
};

} // namespace quorvan
