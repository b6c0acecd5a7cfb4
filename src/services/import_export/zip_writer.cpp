/*
 * Builds ZIP records by hand and uses zlib only for deflate and CRC-32. Text goes through
 * DeflatedText: add() for each piece, then finish(), after which addDeflated() accepts it;
 * addFile() copies a file in uncompressed. Both fill a Central record, note the current offset,
 * write the local header and the data, and append the record to m_entries. close() comes last and
 * turns that list into the central directory and end record.
 */
#include "services/import_export/zip_writer.h"

#include "foundation/runtime/file_writes.h"
#include "services/import_export/import_export_error.h"

#include <QFileInfo>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quorvan {

namespace {

// 4294967294, one below 0xFFFFFFFF, the value that ZIP reserves in its 32-bit fields to point to a
// ZIP64 record.
constexpr qint64 kMaxOffset = std::numeric_limits<quint32>::max() - 1;

void put16(QByteArray& out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}
void put32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// Packs local time into the two MS-DOS fields. 2024-03-15 14:30:10 gives date (44 << 9) | (3 << 5)
// | 15 = 22639 and time (14 << 11) | (30 << 5) | 5 = 29637; seconds are halved to fit five bits.
// The year has seven bits, 0 to 127, hence the clamp to 1980..2107.
void dosStamp(const QDateTime& when, quint16& time, quint16& date)
{
    const QDateTime local = when.toLocalTime();
    const int year = std::clamp(local.date().year(), 1980, 2107);
    time = quint16((local.time().hour() << 11) | (local.time().minute() << 5) | (local.time().second() / 2));
    date = quint16(((year - 1980) << 9) | (local.date().month() << 5) | local.date().day());
}

} // namespace

DeflatedText::DeflatedText() : m_stream(std::make_unique<z_stream>()), m_crc(quint32(crc32(0, nullptr, 0)))
{
    // Negative window bits select raw deflate without zlib's own header and trailer, which is the
    // form ZIP members hold.
    if (deflateInit2(m_stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw ImportExportError(QStringLiteral("Could not start compression"));
    }
}

DeflatedText::~DeflatedText()
{
    deflateEnd(m_stream.get());
}

// Calls deflate until the given step is complete. The stream's total_out is the write position in
// m_packed, whose size is only capacity until finish() trims it.
void DeflatedText::run(int flush)
{
    z_stream& s = *m_stream;
    for (;;) {
        // Keeps at least 64 KiB of output room for each call. An empty buffer grows to 256 KiB,
        // and once more than 192 KiB are used it doubles to 512 KiB. Growing may move the buffer,
        // so next_out is worked out afresh each round.
        if (m_packed.size() - qsizetype(s.total_out) < 64 * 1024) {
            m_packed.resize(std::max<qsizetype>(m_packed.size() * 2, 256 * 1024));
        }
        s.next_out = reinterpret_cast<Bytef*>(m_packed.data()) + s.total_out;
        s.avail_out = uInt(m_packed.size() - qsizetype(s.total_out));
        const int rc = deflate(&s, flush);
        if (rc == Z_STREAM_END) {
            return;
        }
        // Z_BUF_ERROR only says that this call could make no progress; the stream is still usable.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw ImportExportError(QStringLiteral("Could not compress an archive member"));
        }
        // Without a flush, done once all input is taken and nothing waits for output room.
        if (flush == Z_NO_FLUSH && s.avail_in == 0 && s.avail_out > 0) {
            return;
        }
    }
}

void DeflatedText::add(QByteArrayView bytes)
{
    if (m_finished) {
        throw ImportExportError(QStringLiteral("An archive member was added to after its end"));
    }
    if (bytes.isEmpty()) {
        return; // zlib's checksum of no data (its pointer may be null) restarts the sum
    }
    // This limit also keeps the piece's length within 32 bits, so the uInt casts below lose
    // nothing.
    if (m_size + bytes.size() > kMaxOffset) {
        throw ImportExportError(QStringLiteral("An archive member would be larger than 4 GiB"));
    }
    m_crc = quint32(crc32(m_crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    m_size += bytes.size();
    // The cast only satisfies zlib's non-const field; deflate does not write to its input. run()
    // returns once all of it is taken, so the caller's bytes need not outlive this call.
    m_stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    m_stream->avail_in = uInt(bytes.size());
    run(Z_NO_FLUSH);
}

void DeflatedText::finish()
{
    if (m_finished) {
        return;
    }
    m_stream->next_in = nullptr;
    m_stream->avail_in = 0;
    run(Z_FINISH);
    m_packed.resize(qsizetype(m_stream->total_out));
    m_finished = true;
}

ExportZipWriter::ExportZipWriter(const QString& path) : m_file(path)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw ImportExportError(QStringLiteral("Could not create the archive: ") + m_file.errorString());
    }
}

ExportZipWriter::~ExportZipWriter()
{
    if (m_file.isOpen()) {
        m_file.close();
    }
}

quint32 ExportZipWriter::offset() const
{
    const qint64 pos = m_file.pos();
    if (pos > kMaxOffset) {
        throw ImportExportError(QStringLiteral("The archive would be larger than 4 GiB"));
    }
    return quint32(pos);
}

void ExportZipWriter::write(const QByteArray& bytes)
{
    // A short write counts as a failure, since later offsets rely on every byte being in place.
    if (m_file.write(bytes) != bytes.size()) {
        writeFailed();
    }
}

void ExportZipWriter::writeFailed() const
{
    if (writeStoppedForSpace(m_file)) {
        throw ImportExportDiskFullError(QStringLiteral("Could not write the archive: the disk is full"));
    }
    throw ImportExportError(QStringLiteral("Could not write the archive: ") + m_file.errorString());
}

void ExportZipWriter::writeLocalHeader(const Central& e)
{
    // 30 fixed bytes, then the name; ZIP prescribes the order and width of the fields. The
    // checksum and sizes must be final by now.
    QByteArray h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0x0800); // names are UTF-8
    put16(h, e.method);
    put16(h, e.dosTime);
    put16(h, e.dosDate);
    put32(h, e.crc);
    put32(h, e.compressedSize);
    put32(h, e.size);
    put16(h, quint16(e.name.size()));
    put16(h, 0);
    h.append(e.name);
    write(h);
}

void ExportZipWriter::addBytes(const QString& name, const QByteArray& bytes)
{
    DeflatedText text;
    text.add(bytes);
    text.finish();
    addDeflated(name, text);
}

void ExportZipWriter::addDeflated(const QString& name, const DeflatedText& text)
{
    if (!text.finished()) {
        throw ImportExportError(QStringLiteral("An archive member was added before its end"));
    }
    Central e;
    e.name = name.toUtf8();
    e.method = 8;
    e.crc = text.crc();
    e.compressedSize = quint32(text.packed().size());
    e.size = quint32(text.size());
    dosStamp(QDateTime::currentDateTime(), e.dosTime, e.dosDate);
    // The upper 16 bits hold the Unix mode: a regular file, readable and writable by its owner
    // only.
    e.externalAttributes = quint32(0100600) << 16;
    // Taken before the header is written, because the directory must point at the header, not at
    // the data.
    e.offset = offset();
    writeLocalHeader(e);
    write(text.packed());
    m_entries.append(e);
}

void ExportZipWriter::addFile(const QString& name, const QString& sourcePath)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        throw ImportExportError(QStringLiteral("Could not read a staged file: ") + source.errorString());
    }
    const QFileInfo info(sourcePath);
    if (info.size() > kMaxOffset) {
        throw ImportExportError(QStringLiteral("An archive member would be larger than 4 GiB"));
    }
    // First pass: the checksum, so the local header carries final values and no data descriptor.
    uLong crc = crc32(0, nullptr, 0);
    qint64 total = 0;
    QByteArray chunk;
    while (!(chunk = source.read(256 * 1024)).isEmpty()) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(chunk.size()));
        total += chunk.size();
    }
    Central e;
    e.name = name.toUtf8();
    e.method = 0;
    e.crc = quint32(crc);
    e.compressedSize = quint32(total);
    e.size = quint32(total);
    dosStamp(info.lastModified(), e.dosTime, e.dosDate);
    {
        const QFile::Permissions p = info.permissions();
        // Starts as a regular file and gains one bit per permission: owner read and write, group
        // read and others read give 0100644.
        quint32 mode = 0100000;
        mode |= (p & QFile::ReadOwner) ? 0400 : 0;
        mode |= (p & QFile::WriteOwner) ? 0200 : 0;
        mode |= (p & QFile::ExeOwner) ? 0100 : 0;
        mode |= (p & QFile::ReadGroup) ? 040 : 0;
        mode |= (p & QFile::WriteGroup) ? 020 : 0;
        mode |= (p & QFile::ExeGroup) ? 010 : 0;
        mode |= (p & QFile::ReadOther) ? 04 : 0;
        mode |= (p & QFile::WriteOther) ? 02 : 0;
        mode |= (p & QFile::ExeOther) ? 01 : 0;
        e.externalAttributes = mode << 16;
    }
    e.offset = offset();
    writeLocalHeader(e);
    source.seek(0);
    qint64 copied = 0;
    while (!(chunk = source.read(256 * 1024)).isEmpty()) {
        write(chunk);
        copied += chunk.size();
    }
    // The header already holds the first pass's length, so a different length here would leave the
    // recorded sizes wrong. The throw comes before the append, so the member does not get listed.
    if (copied != total) {
        throw ImportExportError(QStringLiteral("A staged file changed while it was archived"));
    }
    m_entries.append(e);
}

void ExportZipWriter::close()
{
    if (m_closed) {
        return;
    }
    const quint32 directoryStart = offset();
    QByteArray d;
    for (const Central& e : m_entries) {
        // 46 fixed bytes and the name for each member. The four zeros after the name length stand
        // for no extra field, no comment, disk 0 and no internal attributes.
        put32(d, 0x02014b50);
        put16(d, quint16((3 << 8) | 20)); // made by Unix, version 2.0
        put16(d, 20);
        put16(d, 0x0800);
        put16(d, e.method);
        put16(d, e.dosTime);
        put16(d, e.dosDate);
        put32(d, e.crc);
        put32(d, e.compressedSize);
        put32(d, e.size);
        put16(d, quint16(e.name.size()));
        put16(d, 0);
        put16(d, 0);
        put16(d, 0);
        put16(d, 0);
        put32(d, e.externalAttributes);
        put32(d, e.offset);
        d.append(e.name);
    }
    // The end record has 16 bits for the count and 32 for the offsets. Checked before the
    // directory is written.
    if (m_entries.size() > 0xFFFF || qint64(directoryStart) + d.size() > kMaxOffset) {
        throw ImportExportError(QStringLiteral("The archive has too many members"));
    }
    QByteArray end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // The count appears twice: members on this disk and members in all, equal in a single-disk
    // archive.
    put16(end, quint16(m_entries.size()));
    put16(end, quint16(m_entries.size()));
    put32(end, quint32(d.size()));
    put32(end, directoryStart);
    put16(end, 0);
    write(d);
    write(end);
    // Brings out errors of still buffered data. If it fails, m_closed stays false.
    if (!m_file.flush()) {
        writeFailed();
    }
    m_file.close();
    m_closed = true;
}

} // namespace quorvan
