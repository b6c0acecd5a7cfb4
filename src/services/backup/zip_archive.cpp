/*
 * Reads and writes ZIP archives through libzip, and hashes streams as they are read. A reader
 * lists the members once when it opens and then hands out each member's content as a sequential
 * device. A writer only queues sources: the content of buffers and files is read inside close(),
 * so both must stay available and unchanged until then. Unreadable storage and damaged content are
 * reported as different exceptions, and libzip's handles are released by the destructors if
 * nothing else did so earlier.
 */
#include "services/backup/zip_archive.h"

#include "services/backup/backup_errors.h"

#include <QFile>

#include <sys/stat.h>

#include <zip.h>

#include <cerrno>
#include <ctime>

namespace quorvan {

namespace {

constexpr qint64 kChunk = 256 * 1024;

const QString& notAZip()
{
    static const QString text = QStringLiteral("Invalid backup file: not a valid ZIP archive.");
    return text;
}

QString zipErrorText(zip_error_t* error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

// A member's bytes through libzip's decompression; CRC and inflate errors fail the read.
class ZipMemberDevice : public QIODevice {
  public:
    // Takes over the handle and closes it in the destructor. Reads draw on the reader's archive,
    // so use the device only while the ZipReader lives.
    explicit ZipMemberDevice(zip_file_t* file) : m_file(file) { QIODevice::open(QIODevice::ReadOnly); }
    ~ZipMemberDevice() override
    {
        if (m_file) {
            zip_fclose(m_file);
        }
    }
    bool isSequential() const override { return true; }

  protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (!m_file) {
            return -1;
        }
        // 0 is the end of the member; -1 is kept for failures, so a caller can tell a complete
        // member from a broken one.
        const zip_int64_t n = zip_fread(m_file, data, zip_uint64_t(maxSize));
        if (n < 0) {
            setErrorString(QString::fromUtf8(zip_file_strerror(m_file)));
            return -1;
        }
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    zip_file_t* m_file;
};

// State of a libzip source that reads a QIODevice opened on demand.
struct DeviceSource {
    ZipWriter::DeviceFactory factory;
    std::unique_ptr<QIODevice> device;
    // The byte count promised to libzip; delivered counts what has really been read since the last
    // open.
    qint64 size = 0;
    qint64 delivered = 0;
    zip_error_t error;
};

// Serves libzip's commands for one DeviceSource. A failing command stores its reason in the
// state's error and returns -1; libzip then asks for the reason with ZIP_SOURCE_ERROR.
zip_int64_t deviceSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* s = static_cast<DeviceSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        s->delivered = 0;
        // The factory is caller code, and an exception must not travel through libzip's C frames.
        // A throw is turned into the same open error as a null or unopened device.
        try {
            s->device = s->factory();
        } catch (...) {
            s->device.reset();
        }
        if (!s->device || !s->device->isOpen()) {
            zip_error_set(&s->error, ZIP_ER_OPEN, 0);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_READ: {
        const qint64 n = s->device->read(static_cast<char*>(data), qint64(length));
        if (n < 0) {
            zip_error_set(&s->error, ZIP_ER_READ, 0);
            return -1;
        }
        // With a size of 100, reads of 60 and 40 followed by 0 pass. An end after 60 fails on the
        // 0, and a second read of 50 fails at once because 110 exceeds 100.
        s->delivered += n;
        // A source that grew or shrank since it was measured would break the member's sizes.
        if (s->delivered > s->size || (n == 0 && s->delivered != s->size)) {
            zip_error_set(&s->error, ZIP_ER_INCONS, 0);
            return -1;
        }
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        // Dropping the device here, not when the source is freed, keeps files of members already
        // written from staying open.
        s->device.reset();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // The size is known before the first read, which lets libzip lay out the member's header
        // in advance.
        st->size = zip_uint64_t(s->size);
        st->mtime = std::time(nullptr);
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
    // The last command for a source. From its creation on, the state belongs to libzip and is
    // deleted only here.
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not offered, so libzip treats the source as a plain
        // forward stream.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

// ---------------------------------------------------------------- HashingDevice

HashingDevice::HashingDevice(std::unique_ptr<QIODevice> source) : m_source(std::move(source))
{
    QIODevice::open(QIODevice::ReadOnly);
}

HashingDevice::~HashingDevice() = default;

// Covers the bytes pulled from the source so far, so it describes the whole content only once the
// end has been reached.
QString HashingDevice::digestHex() const
{
    return QString::fromLatin1(m_hash.result().toHex());
}

// Hashes what is pulled from the source, not what the consumer has taken: QIODevice may read ahead
// into its own buffer, so hash and count can run ahead of the consumer.
qint64 HashingDevice::readData(char* data, qint64 maxSize)
{
    const qint64 n = m_source->read(data, maxSize);
    if (n < 0) {
        // QIODevice::read can return the bytes it gathered before a failure instead of -1. The
        // flag lets drain() notice the failure even then.
        m_failed = true;
        setErrorString(m_source->errorString());
        return -1;
    }
    m_hash.addData(QByteArrayView(data, n));
    m_count += n;
    return n;
}

// Reads whatever is left, so a consumer that stopped early can still complete the count and
// digest. False means the source failed and the digest is partial.
bool HashingDevice::drain()
{
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = read(buffer.data(), kChunk);
        if (n < 0 || m_failed) {
            return false;
        }
        if (n == 0) {
            // Files and ZIP members are read synchronously: 0 means the end.
            return true;
        }
    }
}

// Consumes the device. A null, unopened or failing one gives no value, never the digest of a part.
std::optional<StreamDigest> digestOf(std::unique_ptr<QIODevice> device)
{
    if (!device || !device->isOpen()) {
        return std::nullopt;
    }
    HashingDevice hashing(std::move(device));
    if (!hashing.drain()) {
        return std::nullopt;
    }
    return StreamDigest{hashing.bytesRead(), hashing.digestHex()};
}

// An empty file still has a digest; no value means it could not be opened or read.
std::optional<StreamDigest> digestOfFile(const QString& path)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return digestOf(std::move(file));
}

// ---------------------------------------------------------------- ZipReader

ZipReader::ZipReader(zip* archive, QByteArray buffer) : m_zip(archive), m_buffer(std::move(buffer))
{
    const zip_int64_t count = zip_get_num_entries(m_zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // Entries without a readable name are skipped, so a position in m_members can differ from
        // the archive's index. That is why each member carries its own index.
        if (zip_stat_index(m_zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            continue;
        }
        Member m;
        m.name = QString::fromUtf8(st.name);
        m.index = i;
        // The size is what the archive claims, not a measured length. It is capped because a
        // larger unsigned value would turn negative in qint64, and an absent size becomes 0.
        m.size =
            (st.valid & ZIP_STAT_SIZE) ? qint64(qMin<zip_uint64_t>(st.size, zip_uint64_t(INT64_MAX))) : 0;
        m.isDirectory = m.name.endsWith(QLatin1Char('/'));
        m_members.append(m);
    }
}

ZipReader::~ZipReader()
{
    // Runs before m_buffer is destroyed, which an archive opened from memory still points into.
    if (m_zip) {
        zip_discard(m_zip);
    }
}

std::unique_ptr<ZipReader> ZipReader::openFile(const QString& path)
{
    {
        // Separates a file that cannot be read from one with bad content. Without the probe a
        // missing file would yield ZIP_ER_NOENT, which the check below would report as an invalid
        // ZIP.
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly)) {
            throw BackupStorageError(QStringLiteral("Cannot open backup file"), path);
        }
    }
    int code = 0;
    zip* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive) {
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_MEMORY) {
            throw BackupStorageError(QStringLiteral("Cannot open backup file"), path);
        }
        throw BackupVerificationException(notAZip());
    }
    return std::unique_ptr<ZipReader>(new ZipReader(archive, {}));
}

std::unique_ptr<ZipReader> ZipReader::openBuffer(const QByteArray& bytes)
{
    // libzip does not copy the buffer, so the bytes must live as long as the archive. The private
    // copy is moved into the reader, and moving a QByteArray keeps its data at the same address.
    QByteArray copy = bytes;
    copy.detach();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(copy.constData(), zip_uint64_t(copy.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        throw BackupVerificationException(notAZip());
    }
    zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        // Only a successful open hands the source to the archive; after a failure it is still ours
        // to free.
        zip_source_free(source);
        throw BackupVerificationException(notAZip());
    }
    return std::unique_ptr<ZipReader>(new ZipReader(archive, std::move(copy)));
}

// Exact, case-sensitive match. With duplicate names the first in archive order wins.
std::optional<ZipReader::Member> ZipReader::find(const QString& name) const
{
    for (const Member& m : m_members) {
        if (m.name == name) {
            return m;
        }
    }
    return std::nullopt;
}

// Opens by index, so members sharing a name stay distinct. Damage in the compressed data shows up
// later, while the device is read.
std::unique_ptr<QIODevice> ZipReader::open(const Member& member) const
{
    zip_file_t* file = zip_fopen_index(m_zip, zip_uint64_t(member.index), 0);
    if (!file) {
        throw BackupVerificationException(QStringLiteral("Backup is damaged: ") + member.name +
                                          QStringLiteral(" cannot be read (") +
                                          zipErrorText(zip_get_error(m_zip)) + QStringLiteral(")."));
    }
    return std::make_unique<ZipMemberDevice>(file);
}

QByteArray ZipReader::readAll(const Member& member, qint64 maxSize) const
{
    auto device = open(member);
    QByteArray out;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device->read(chunk.data(), kChunk);
        if (n < 0) {
            throw BackupVerificationException(QStringLiteral("Backup is damaged: ") + member.name +
                                              QStringLiteral(" cannot be read."));
        }
        if (n == 0) {
            break;
        }
        // Counts decompressed bytes instead of relying on the claimed size, and checks before
        // appending. With a limit of 1 MiB, four full chunks of 256 KiB pass and one further byte
        // throws.
        if (out.size() + n > maxSize) {
            throw BackupVerificationException(QStringLiteral("Backup is damaged: ") + member.name +
                                              QStringLiteral(" is too large."));
        }
        out.append(chunk.constData(), n);
    }
    return out;
}

// ---------------------------------------------------------------- ZipWriter

ZipWriter::ZipWriter(const QString& path) : m_path(path)
{
    int code = 0;
    // Starts from an empty archive even if the path already holds one. libzip writes the file in
    // close(), so many write errors surface only there.
    m_zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!m_zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString text = zipErrorText(&error);
        zip_error_fini(&error);
        throw BackupStorageError(
            QStringLiteral("Cannot create backup archive (") + text + QStringLiteral(")"), path);
    }
}

ZipWriter::~ZipWriter()
{
    if (m_zip) {
        // A writer dropped without close() discards its queued members and writes no archive.
        zip_discard(m_zip);
    }
}

// Takes over the source in every case: the archive owns it on success, and it is freed here on
// failure. A null source is accepted and reported, so callers need not check their own creation
// calls.
void ZipWriter::add(const QString& name, zip_source_t* source, bool compress)
{
    if (!source) {
        throw BackupStorageError(QStringLiteral("Cannot add ") + name + QStringLiteral(" to the archive"),
                                 m_path);
    }
    // No overwrite flag is given, so adding a name twice fails instead of replacing the first
    // member.
    const zip_int64_t index = zip_file_add(m_zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        throw BackupStorageError(QStringLiteral("Cannot add ") + name + QStringLiteral(" to the archive (") +
                                     zipErrorText(zip_get_error(m_zip)) + QStringLiteral(")"),
                                 m_path);
    }
    zip_set_file_compression(m_zip, zip_uint64_t(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
}

void ZipWriter::addBytes(const QString& name, const QByteArray& bytes, bool compress)
{
    // The source only points at the bytes, which are read in close(). m_buffers holds a reference
    // to them until then, so the caller may drop its own.
    m_buffers.push_back(bytes);
    const QByteArray& kept = m_buffers.back();
    add(name, zip_source_buffer(m_zip, kept.constData(), zip_uint64_t(kept.size()), 0), compress);
}

// The size must be exactly what the device will deliver, otherwise close() fails. The member is
// stored uncompressed.
void ZipWriter::addDevice(const QString& name, DeviceFactory factory, qint64 size)
{
    auto* state = new DeviceSource{std::move(factory), nullptr, size, 0, {}};
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(deviceSourceCallback, state, &error);
    zip_error_fini(&error);
    if (!source) {
        // Without a source, libzip will never send ZIP_SOURCE_FREE, so the state is released here;
        // add() then throws for the null source.
        zip_error_fini(&state->error);
        delete state;
    }
    add(name, source, false);
}

// The file is opened when close() reaches it, not now. A file that has vanished by then fails the
// whole archive.
void ZipWriter::addFile(const QString& name, const QString& path, qint64 size)
{
    addDevice(
        name,
        [path]() -> std::unique_ptr<QIODevice> {
            auto file = std::make_unique<QFile>(path);
            if (!file->open(QIODevice::ReadOnly)) {
                return nullptr;
            }
            return file;
        },
        size);
}

// Does the actual writing. The callbacks run inside zip_close on this thread, so the pointer to
// this writer stays valid for them.
void ZipWriter::close()
{
    if (m_progress) {
        zip_register_progress_callback_with_state(
            m_zip, 0.01,
            [](zip_t*, double share, void* self) { static_cast<ZipWriter*>(self)->m_progress(share); },
            nullptr, this);
    }
    if (m_cancelled) {
        zip_register_cancel_callback_with_state(
            m_zip,
            [](zip_t*, void* self) -> int {
                auto* writer = static_cast<ZipWriter*>(self);
                // Once true, the answer sticks and m_cancelled is not asked again. The flag also
                // tells the failure path below that the caller stopped the write.
                writer->m_wasCancelled = writer->m_wasCancelled || writer->m_cancelled();
                return writer->m_wasCancelled ? 1 : 0;
            },
            nullptr, this);
    }
    if (zip_close(m_zip) != 0) {
        zip_error_t* error = zip_get_error(m_zip);
        // The text and the error code are taken before zip_discard, which frees the error they
        // come from.
        const QString text = zipErrorText(error);
        const bool full = zip_error_system_type(error) == ZIP_ET_SYS &&
                          (zip_error_code_system(error) == ENOSPC || zip_error_code_system(error) == EDQUOT);
        zip_discard(m_zip);
        // A failed zip_close leaves the archive open, so it is discarded above; the null keeps the
        // destructor from discarding it again.
        m_zip = nullptr;
        m_buffers.clear();
        QFile::remove(m_path);
        // Tested first because a cancelled write also arrives here as a failed zip_close.
        if (m_wasCancelled) {
            throw BackupCancelled();
        }
        if (full) {
            throw BackupDiskFullError(QStringLiteral("Cannot write backup archive"), m_path);
        }
        throw BackupStorageError(QStringLiteral("Cannot write backup archive (") + text + QStringLiteral(")"),
                                 m_path);
    }
    // A successful zip_close has already freed the handle. The buffers can go only now, since
    // their sources were read during that call.
    m_zip = nullptr;
    m_buffers.clear();
    // The library gives a new archive the umask's mode; a backup is the owner's alone.
    ::chmod(QFile::encodeName(m_path).constData(), 0600);
}

} // namespace quorvan
