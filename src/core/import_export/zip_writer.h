#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

namespace quorvan {

// Writes a ZIP archive member by member straight into a file: text members are deflated in
// memory, file members are stored and streamed from disk, so an attachment is never held as a
// whole. Member names are UTF-8. Archives beyond the classic 4 GiB limits are refused.
class ExportZipWriter {
  public:
    // Throws ImportExportError when the file cannot be created.
    explicit ExportZipWriter(const QString& path);
    ~ExportZipWriter();
    ExportZipWriter(const ExportZipWriter&) = delete;
    ExportZipWriter& operator=(const ExportZipWriter&) = delete;

    void addBytes(const QString& name, const QByteArray& bytes);
    // Stored without compression, with the source's modification time and permission bits.
    void addFile(const QString& name, const QString& sourcePath);
    // Writes the central directory; the file is complete only after this.
    void close();

  private:
    struct Central {
        QByteArray name;
        quint16 method = 0;
        quint32 crc = 0;
        quint32 compressedSize = 0;
        quint32 size = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint32 externalAttributes = 0;
        quint32 offset = 0;
    };
    void writeLocalHeader(const Central& entry);
    void write(const QByteArray& bytes);
    quint32 offset() const;

    QFile m_file;
    QList<Central> m_entries;
    bool m_closed = false;
};

} // namespace quorvan
