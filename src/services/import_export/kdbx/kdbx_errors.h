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
// fit this computer). The user reads what it is from `feature` and `name`; the message is for
// the log.
class KdbxUnsupportedException : public KdbxMessageException {
  public:
    enum class Feature {
        cipher,        // the database's or its protected values' cipher
        keyDerivation, // the key derivation function or its version
        compression,
        formatVersion,
        tooDemanding,   // the key derivation asks more memory or time than this computer gives
        tooManyEntries, // more entries than an import takes
    };

    // `name` is the technical name of what is not supported ("Twofish", "Argon2 version 0x12"),
    // empty where the feature says it all.
    KdbxUnsupportedException(Feature feature, QString name, const QString& message)
        : KdbxMessageException("KdbxUnsupportedException", message), m_feature(feature),
          m_name(std::move(name))
    {
    }

    Feature feature() const { return m_feature; }
    const QString& name() const { return m_name; }

  private:
    Feature m_feature;
    QString m_name;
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
