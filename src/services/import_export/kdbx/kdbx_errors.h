#pragma once

#include "services/import_export/import_export_error.h"

#include <QString>

#include <atomic>
#include <functional>

namespace quorvan {

// A failure that carries a technical message next to its kind's name.
class KdbxMessageException : public ImportExportError {
  public:
    QString kdbxMessage() const { return m_message; }

  protected:
    KdbxMessageException(const char* kind, const QString& message)
        : ImportExportError(QLatin1String(kind) + QStringLiteral(": ") + message), m_message(message)
    {
    }

  private:
    QString m_message;
};

// The database bytes are malformed, damaged or incomplete.
class KdbxFormatException : public KdbxMessageException {
  public:
    explicit KdbxFormatException(const QString& message)
        : KdbxMessageException("KdbxFormatException", message)
    {
    }
};

// The database is valid but uses something this reader does not implement (or that would not
// fit this computer).
class KdbxUnsupportedException : public KdbxMessageException {
  public:
    explicit KdbxUnsupportedException(const QString& message)
        : KdbxMessageException("KdbxUnsupportedException", message)
    {
    }
};

// The password and key file do not open the database.
class KdbxWrongCredentialsException : public ImportExportError {
  public:
    KdbxWrongCredentialsException() : ImportExportError(QStringLiteral("KdbxWrongCredentialsException")) {}
};

// The user stopped the unlock while it ran.
class KdbxCancelledException : public ImportExportError {
  public:
    KdbxCancelledException() : ImportExportError(QStringLiteral("KdbxCancelledException")) {}
};

// How a running read is watched from outside: a cancel flag polled between steps and a progress
// callback (0..100, called from the worker thread).
struct KdbxWorkControl {
    const std::atomic<bool>* cancelled = nullptr;
    std::function<void(int percent)> progress;

    void checkCancelled() const
    {
        if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) {
            throw KdbxCancelledException();
        }
    }
    void report(int percent) const
    {
        if (progress) {
            progress(percent);
        }
    }
};

} // namespace quorvan
