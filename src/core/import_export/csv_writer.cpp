/*
 * Builds CSV text in memory record by record, putting the line end in front of each later record
 * so that none trails the last.
 */
#include "core/import_export/csv_writer.h"

namespace quorvan {

CsvWriter::CsvWriter(const QStringList& header)
{
    addRecord(header);
    // The header passes through addRecord, which counts it; the reset keeps recordCount to data
    // records.
    m_records = 0;
}

QString CsvWriter::escape(const QString& value)
{
    const bool quote = value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('"')) ||
                       value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) ||
                       value.startsWith(QLatin1Char(' ')) || value.endsWith(QLatin1Char(' '));
    if (!quote) {
        return value;
    }
    // The value a,"b" becomes "a,""b""" with its outer quotes.
    QString out = value;
    out.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

void CsvWriter::addRecord(const QStringList& cells)
{
    if (!m_text.isEmpty() || m_records > 0) {
        m_text += QLatin1String("\r\n");
    }
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            m_text += QLatin1Char(',');
        }
        m_text += escape(cells[i]);
    }
    ++m_records;
}

} // namespace quorvan
