/*
 * Opens a ZIP archive through libzip, lists its directory once and then inflates members on
 * request. Both ways in, from bytes and from a path, build a libzip source and pass it to open(),
 * which sets m_archive and fills m_entries. A caller picks an entry from that list and gives its
 * index to read(), which holds a lock for the whole member. Failures to open or read become
 * exceptions.
 */
#include "services/import_export/zip_reader.h"

#include "services/import_export/import_export_error.h"

#include <QFile>

#include <zip.h>

namespace quorvan {

namespace {

QString errorText(zip_error_t* error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

} // namespace

ImportZipReader::ImportZipReader(QByteArray bytes) : m_bytes(std::move(bytes))
{
    zip_error_t error;
    zip_error_init(&error);
    // The 0 keeps libzip from freeing the buffer. It reads straight from m_bytes, so those bytes
    // must stay unchanged until the archive is discarded.
    zip_source_t* source =
        zip_source_buffer_create(m_bytes.constData(), zip_uint64_t(m_bytes.size()), 0, &error);
    if (source == nullptr) {
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw ImportExportError(text);
    }
    zip_error_fini(&error);
    open(source);
}

std::unique_ptr<ImportZipReader> ImportZipReader::fromFile(const QString& path)
{
    std::unique_ptr<ImportZipReader> reader(new ImportZipReader);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(QFile::encodeName(path).constData(), 0, -1, &error);
    if (source == nullptr) {
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw ImportExportError(text);
    }
    zip_error_fini(&error);
    reader->open(source);
    return reader;
}

void ImportZipReader::open(zip_source* source)
{
    zip_error_t error;
    zip_error_init(&error);
    m_archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (m_archive == nullptr) {
        zip_source_free(source);
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw ImportExportError(text);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(m_archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // Entries whose name cannot be had are skipped, so a position in m_entries may differ from
        // the archive's own index; read() needs the latter, which Entry::index keeps.
        if (zip_stat_index(m_archive, zip_uint64_t(i), 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
            continue;
        }
        Entry entry;
        entry.index = int(i);
        entry.name = QString::fromUtf8(stat.name);
        entry.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? qint64(stat.size) : 0;
        entry.isDirectory = entry.name.endsWith(QLatin1Char('/'));
        m_entries.append(entry);
    }
}

ImportZipReader::~ImportZipReader()
{
    if (m_archive != nullptr) {
        // Runs before the members are destroyed, so m_bytes still exists while libzip lets go of
        // it.
        zip_discard(m_archive);
    }
}

const ImportZipReader::Entry* ImportZipReader::find(const QString& name) const
{
    // With duplicate names the first in directory order wins.
    for (const Entry& entry : m_entries) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

QByteArray ImportZipReader::read(int index, qint64 maxBytes) const
{
    const std::lock_guard lock(m_mutex);
    zip_file_t* file = zip_fopen_index(m_archive, zip_uint64_t(index), 0);
    if (file == nullptr) {
        throw ImportExportError(QString::fromUtf8(zip_strerror(m_archive)));
    }
    QByteArray out;
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            const QString text = QString::fromUtf8(zip_file_strerror(file));
            zip_fclose(file);
            throw ImportExportError(text);
        }
        if (n == 0) {
            break;
        }
        // Checked before appending, so `out` stays within the cap. With maxBytes 100000, a first
        // chunk of 65536 fits and a second of 65536 would make 131072, so it throws; a member of
        // exactly 100000 bytes passes.
        if (qint64(out.size()) + n > maxBytes) {
            zip_fclose(file);
            throw ZipMemberTooLargeError(
                QStringLiteral("Archive member is larger than %1 bytes").arg(maxBytes));
        }
        out.append(buffer, qsizetype(n));
    }
    zip_fclose(file);
    return out;
}

} // namespace quorvan
