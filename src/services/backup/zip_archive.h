#pragma once

// The ZIP container of backup archives over libzip, with members streamed through QIODevice
// layers: a member is read as a ZipMemberDevice, hashed through a HashingDevice stacked on any
// device, and written from any device a factory opens at the moment the writer needs it. No
// member is ever held whole in memory unless the caller asks for it (readAll with a limit).
//
// Everything here is synchronous and runs on the calling thread (a backup worker); a reader or
// writer object is used by one thread at a time.

#include <QByteArray>
#include <QCryptographicHash>
#include <QIODevice>
#include <QList>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>

struct zip;
struct zip_file;
struct zip_source;

namespace quorvan {

// A read-only pass-through device that computes the SHA-256 of every byte read through it.
class HashingDevice : public QIODevice {
  public:
    // Takes the source; it must be open for reading.
    explicit HashingDevice(std::unique_ptr<QIODevice> source);
    ~HashingDevice() override;

    qint64 bytesRead() const { return m_count; }
    // Lower-case hexadecimal SHA-256 of the bytes read so far.
    QString digestHex() const;
    bool isSequential() const override { return true; }
    // Reads the rest of the source; false when the source failed before its end.
    bool drain();
    QString sourceError() const { return m_source->errorString(); }

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    std::unique_ptr<QIODevice> m_source;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_count = 0;
    bool m_failed = false;
};

// Size and lower-case hex SHA-256 of a device's remaining bytes, read in chunks; nullopt when
// reading fails.
struct StreamDigest {
    qint64 size = 0;
    QString sha256;
};
std::optional<StreamDigest> digestOf(std::unique_ptr<QIODevice> device);
std::optional<StreamDigest> digestOfFile(const QString& path);

class ZipReader {
  public:
    struct Member {
        QString name;
        qint64 index = 0;
        qint64 size = 0; // as the central directory claims
        bool isDirectory = false;
    };

    // Reads the central directory of the file. A file that cannot be opened raises
    // BackupStorageError; one that is not a ZIP archive BackupVerificationException
    // "Invalid backup file: not a valid ZIP archive.".
    static std::unique_ptr<ZipReader> openFile(const QString& path);
    // The same over bytes in memory (fuzzing, tests).
    static std::unique_ptr<ZipReader> openBuffer(const QByteArray& bytes);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Members in their order in the archive.
    const QList<Member>& members() const { return m_members; }
    // The first member of exactly this name.
    std::optional<Member> find(const QString& name) const;
    bool contains(const QString& name) const { return find(name).has_value(); }
    // A device reading the member's uncompressed bytes; a damaged member fails while read.
    std::unique_ptr<QIODevice> open(const Member& member) const;
    // The whole member; BackupVerificationException when it is longer than maxSize or damaged.
    QByteArray readAll(const Member& member, qint64 maxSize) const;

  private:
    ZipReader(zip* archive, QByteArray buffer);
    zip* m_zip;
    QByteArray m_buffer; // backing bytes of openBuffer
    QList<Member> m_members;
};

class ZipWriter {
  public:
    using DeviceFactory = std::function<std::unique_ptr<QIODevice>()>;

    // Creates (replacing) the archive at path; nothing is written before close().
    explicit ZipWriter(const QString& path);
    // Discards an archive that was not closed: no file is left at the path.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A member from memory, stored or deflated.
    void addBytes(const QString& name, const QByteArray& bytes, bool compress = false);
    // A stored member streamed at close() from the device the factory opens; `size` is its
    // exact length.
    void addDevice(const QString& name, DeviceFactory factory, qint64 size);
    // A stored member streamed from a file.
    void addFile(const QString& name, const QString& path, qint64 size);

    // Called with the share of close() done (0..1); answering true from `cancelled` stops it.
    void setProgress(std::function<void(double)> progress) { m_progress = std::move(progress); }
    void setCancelled(std::function<bool()> cancelled) { m_cancelled = std::move(cancelled); }

    // Writes the archive (through a temporary file beside it, so a failure leaves no file at
    // the path). Raises BackupCancelled or BackupStorageError.
    void close();

  private:
    void add(const QString& name, ::zip_source* source, bool compress);

    zip* m_zip = nullptr;
    QString m_path;
    std::list<QByteArray> m_buffers; // kept alive until close
    std::function<void(double)> m_progress;
    std::function<bool()> m_cancelled;
    bool m_wasCancelled = false;
};

} // namespace quorvan
