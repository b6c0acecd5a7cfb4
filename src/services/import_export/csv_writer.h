#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <initializer_list>

namespace quorvan {

// Writes the export's CSV dialect as UTF-8: "," between fields, CR LF between records and none
// after the last, quotes around a field holding a comma, quote or line end or starting or ending
// with a space, inner quotes doubled. Cells are written verbatim: the archive is read back as
// an import source and every value, a password starting with "=" included, must come back
// unchanged.
class CsvWriter {
  public:
    explicit CsvWriter(const QStringList& header);
    // Records that continue a table begun elsewhere: each one, the first included, starts with
    // the line break that parts it from the record before, so the texts of a table's header and
    // of its continuations, written apart (on several threads), join by plain concatenation.
    static CsvWriter continuation();

    void addRecord(const QStringList& cells);
    // The same for cells that are UTF-8 already.
    void addUtf8Record(std::initializer_list<QByteArrayView> cells);

    const QByteArray& text() const { return m_text; }
    int recordCount() const { return m_records; }

  private:
    CsvWriter() = default;
    void startRecord();
    static void appendField(QByteArray& out, QByteArrayView value);

    QByteArray m_text;
    int m_records = 0;
    bool m_continues = false;
};

} // namespace quorvan
