#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <mutex>

struct zip;

namespace quorvan {

// Reading a member stopped at the caller's byte cap.
class ZipMemberTooLargeError;

// A ZIP archive opened from bytes in memory. Member sizes in the directory are only hints:
// reading a member stops with an error as soon as it yields more than the caller's cap.
class ImportZipReader {
  public:
    struct Entry {
        int index = 0;
        QString name;
        qint64 size = 0; // uncompressed size as the directory records it
        bool isDirectory = false;
    };

    // Throws ImportExportError with libzip's text when the bytes are not a readable archive.
    explicit ImportZipReader(QByteArray bytes);
    ~ImportZipReader();
    ImportZipReader(const ImportZipReader&) = delete;
    ImportZipReader& operator=(const ImportZipReader&) = delete;

    const QList<Entry>& entries() const { return m_entries; }
    const Entry* find(const QString& name) const;
    // Throws ImportExportError when the member cannot be read or holds more than maxBytes.
    QByteArray read(int index, qint64 maxBytes) const;

  private:
    QByteArray m_bytes;
    zip* m_archive = nullptr;
    QList<Entry> m_entries;
    mutable std::mutex m_mutex;
};

} // namespace quorvan
