#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QString>

namespace quorvan {

// Every failure of writing, reading, verifying or restoring a backup archive. The message is
// the English text the log and the error map read; it never carries key material.
class BackupError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The vault is locked or nobody is signed in while a backup operation needs the data key.
class BackupNotAuthenticated : public BackupError {
  public:
    BackupNotAuthenticated() : BackupError(QStringLiteral("Not authenticated")) {}
};

// An archive is not complete or not undamaged, or a copy of one does not match its source.
class BackupVerificationException : public BackupError {
  public:
    using BackupError::BackupError;
};

// An external blob an archive relies on is missing from its blob store or has another size.
class BackupBlobsMissingException : public BackupVerificationException {
  public:
    using BackupVerificationException::BackupVerificationException;
};

// The archive was written by a newer schema than this application reads.
class BackupFromNewerVersionException : public BackupError {
  public:
    BackupFromNewerVersionException(qint64 archiveVersion, qint64 appVersion)
        : BackupError(QStringLiteral("Backup schema %1 is newer than app schema %2")
                          .arg(archiveVersion)
                          .arg(appVersion)),
          m_archiveVersion(archiveVersion), m_appVersion(appVersion)
    {
    }
    qint64 archiveVersion() const { return m_archiveVersion; }
    qint64 appVersion() const { return m_appVersion; }

  private:
    qint64 m_archiveVersion;
    qint64 m_appVersion;
};

// A pinned backup was to be deleted.
class BackupKeptException : public BackupError {
  public:
    BackupKeptException() : BackupError(QStringLiteral("This backup is marked Do not delete.")) {}
};

// The account's public key is missing and could not be fetched: the user must sign in again.
class BackupAuthRequiredException : public BackupError {
  public:
    BackupAuthRequiredException() : BackupError(QStringLiteral("RSA Public Key not found. Login required."))
    {
    }
};

// This device holds no account private key to prove who owns the archive (not signed in
// properly): a failure of the restore, not a sign that the archive is someone else's.
class BackupOwnerKeyMissing : public BackupError {
  public:
    BackupOwnerKeyMissing()
        : BackupError(QStringLiteral("Cannot verify backup ownership: RSA Private Key missing. "
                                     "Please ensure you are logged in correctly."))
    {
    }
};

// The archive belongs to another account, or its owner's id cannot be read from it.
class BackupAccountMismatch : public BackupError {
  public:
    using BackupError::BackupError;
};

// Files of a synchronised folder are still only in the cloud after the wait.
class CloudFilesNotDownloadedException : public BackupError {
  public:
    explicit CloudFilesNotDownloadedException(int count)
        : BackupError(
              QStringLiteral("CloudFilesNotDownloadedException: %1 file(s) not downloaded").arg(count)),
          m_count(count)
    {
    }
    int count() const { return m_count; }

  private:
    int m_count;
};

// A backup folder, archive or blob cannot be read or written (missing folder, full disk).
class BackupStorageError : public BackupError {
  public:
    BackupStorageError(const QString& message, const QString& path)
        : BackupError(path.isEmpty() ? message : message + QStringLiteral(": ") + path), m_path(path)
    {
    }
    const QString& path() const { return m_path; }

  private:
    QString m_path;
};

// A backup archive or blob could not be written because its disk (or the user's share of it) is full.
class BackupDiskFullError : public BackupStorageError {
  public:
    BackupDiskFullError(const QString& message, const QString& path)
        : BackupStorageError(message + QStringLiteral(" (the disk is full)"), path)
    {
    }
};

// The user stopped a backup or restore; nothing was changed.
class BackupCancelled : public BackupError {
  public:
    BackupCancelled() : BackupError(QStringLiteral("Backup cancelled")) {}
};

} // namespace quorvan
