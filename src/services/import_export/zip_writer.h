#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

#include <memory>

struct z_stream_s;

namespace quorvan {

// A text member's data compressed as its pieces arrive, so compression can run while the
// rest of the text is still being made and before the archive exists. The result does not
// depend on how the text was cut into pieces. One piece at a time, from any one thread.
class DeflatedText {
  public:
    DeflatedText();
    ~DeflatedText();
    DeflatedText(const DeflatedText&) = delete;
    DeflatedText& operator=(const DeflatedText&) = delete;

    void add(QByteArrayView bytes);
    // Ends the stream; nothing can be added afterwards.
    void finish();

    bool finished() const { return m_finished; }
    quint32 crc() const { return m_crc; }
    qint64 size() const { return m_size; }
    const QByteArray& packed() const { return m_packed; }

  private:
    void run(int flush);

    std::unique_ptr<z_stream_s> m_stream;
    QByteArray m_packed;
    quint32 m_crc = 0;
    qint64 m_size = 0;
    bool m_finished = false;
};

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
    // A member compressed beforehand; `text` must be finished.
    void addDeflated(const QString& name, const DeflatedText& text);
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
    [[noreturn]] void writeFailed() const;
    quint32 offset() const;

    QFile m_file;
    QList<Central> m_entries;
    bool m_closed = false;
};

} // namespace quorvan
