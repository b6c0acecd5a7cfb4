#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QString>

namespace quorvan {

// Failures of the attachment store and the attachments repository: missing rows or blobs,
// refused ids, unsafe scratch directories, part files that cannot be committed.
class FileStoreError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// An attachment id that cannot safely become part of a file name.
class InvalidFileIdError : public FileStoreError {
  public:
    explicit InvalidFileIdError(const QString& id)
        : FileStoreError(QStringLiteral("Invalid attachment id: ") + id.left(80))
    {
    }
};

// A source file above the attachment size limit; nothing has been written.
class FileTooLargeException : public FileStoreError {
  public:
    FileTooLargeException(qint64 size, qint64 limit)
        : FileStoreError(QStringLiteral("FileTooLargeException: %1 bytes exceeds %2").arg(size).arg(limit)),
          m_size(size), m_limit(limit)
    {
    }
    qint64 size() const { return m_size; }
    qint64 limit() const { return m_limit; }

  private:
    qint64 m_size;
    qint64 m_limit;
};

} // namespace quorvan
