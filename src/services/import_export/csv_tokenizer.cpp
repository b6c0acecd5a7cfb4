/*
 * Splits text into records one character at a time. The state lives in members, so a doubled quote
 * or a CR LF cut in two by a chunk border reads the same as in one piece. finish must follow the
 * last feed, because a final record without a line end is handed out only there.
 */
#include "services/import_export/csv_tokenizer.h"

namespace quorvan {

CsvTokenizer::CsvTokenizer(QChar delimiter) : m_delimiter(delimiter) {}

QList<QStringList> CsvTokenizer::parse(QStringView text, QChar delimiter)
{
    QList<QStringList> records;
    CsvTokenizer tokenizer(delimiter);
    const RecordSink sink = [&records](QStringList&& record) { records.append(std::move(record)); };
    tokenizer.feed(text, sink);
    tokenizer.finish(sink);
    return records;
}

void CsvTokenizer::endField()
{
    m_record.append(m_field);
    m_field.clear();
    m_fieldHadQuote = false;
}

// Blankness is judged before endField, which appends the field and clears the quote flag. A line
// holding just "" is thus kept as a record with one empty field, while an empty line is dropped.
void CsvTokenizer::endRecord(const RecordSink& sink)
{
    const bool blank = m_record.isEmpty() && m_field.isEmpty() && !m_fieldHadQuote;
    endField();
    if (!blank) {
        sink(std::move(m_record));
    }
    m_record = QStringList();
}

void CsvTokenizer::feed(QStringView chunk, const RecordSink& sink)
{
    const qsizetype n = chunk.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = chunk[i];
        if (m_afterCr) {
            m_afterCr = false;
            if (c == QLatin1Char('\n')) {
                continue;
            }
        }
        // Inside quotes, a doubled quote stands for one: "a""b" yields a"b. Any other character
        // after the quote falls through and is handled as unquoted, so a delimiter there ends the
        // field.
        if (m_pendingQuote) {
            m_pendingQuote = false;
            if (c == QLatin1Char('"')) {
                m_field.append(c);
                continue;
            }
            m_inQuotes = false; // the quote closed the quoted section; read c outside quotes
        }
        if (m_inQuotes) {
            if (c == QLatin1Char('"')) {
                m_pendingQuote = true;
            } else {
                m_field.append(c);
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            m_inQuotes = true;
            m_fieldHadQuote = true;
        } else if (c == m_delimiter) {
            endField();
        } else if (c == QLatin1Char('\n')) {
            endRecord(sink);
        } else if (c == QLatin1Char('\r')) {
            endRecord(sink);
            m_afterCr = true;
        } else {
            m_field.append(c);
        }
    }
}

void CsvTokenizer::finish(const RecordSink& sink)
{
    m_pendingQuote = false;
    m_inQuotes = false;
    m_afterCr = false;
    if (!m_field.isEmpty() || !m_record.isEmpty() || m_fieldHadQuote) {
        endRecord(sink);
    }
    m_field.clear();
    m_record = QStringList();
    m_fieldHadQuote = false;
}

} // namespace quorvan
