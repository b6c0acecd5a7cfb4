#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>

struct zip;
struct zip_source;

namespace quorvan {

// Reading a member stopped at the caller's byte cap.
class ZipMemberTooLargeError;

// A ZIP archive opened from bytes in memory, or from its file, of which only the directory and
// the members asked for are read (an archive of any size takes no more memory than the largest
// member read). Member sizes in the directory are only hints: reading a member stops with an
// error as soon as it yields more than the caller's cap.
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
    // The same for the archive in the file at `path`, which stays open while the reader lives.
    static std::unique_ptr<ImportZipReader> fromFile(const QString& path);
    ~ImportZipReader();
    ImportZipReader(const ImportZipReader&) = delete;
    ImportZipReader& operator=(const ImportZipReader&) = delete;

    const QList<Entry>& entries() const { return m_entries; }
    const Entry* find(const QString& name) const;
    // Throws ImportExportError when the member cannot be read or holds more than maxBytes.
    QByteArray read(int index, qint64 maxBytes) const;

  private:
    ImportZipReader() = default;
    // Opens the archive from `source`, which the archive then owns; frees it on failure.
    void open(zip_source* source);

    QByteArray m_bytes;
    zip* m_archive = nullptr;
    QList<Entry> m_entries;
    mutable std::mutex m_mutex;
};

} // namespace quorvan
