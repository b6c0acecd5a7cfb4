#pragma once

#include <QString>
#include <QStringList>

namespace quorvan {

// Writes the export's CSV dialect: "," between fields, CR LF between records and none after
// the last, quotes around a field holding a comma, quote or line end or starting or ending
// with a space, inner quotes doubled. Cells are written verbatim: the archive is read back as
// an import source and every value, a password starting with "=" included, must come back
// unchanged.
class CsvWriter {
  public:
    explicit CsvWriter(const QStringList& header);

    void addRecord(const QStringList& cells);
    const QString& text() const { return m_text; }
    int recordCount() const { return m_records; }

    static QString escape(const QString& value);

  private:
    QString m_text;
    int m_records = 0;
};

} // namespace quorvan
