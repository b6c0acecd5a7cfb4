/*
 * Builds CSV text in memory, one record after another. Both add methods open a record through
 * startRecord, which puts the line break in front of it, then send each cell through appendField,
 * which quotes only where needed. With breaks ahead of records, the text needs no closing step.
 */
#include "services/import_export/csv_writer.h"

#include <algorithm>

namespace quorvan {

namespace {

bool needsQuotes(QByteArrayView value)
{
    // UTF-8 never uses these bytes inside a longer character, so a byte test is a character test.
    const bool special = std::any_of(value.begin(), value.end(),
                                     [](char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; });
    return special || (!value.isEmpty() && (value.front() == ' ' || value.back() == ' '));
}

} // namespace

CsvWriter::CsvWriter(const QStringList& header)
{
    addRecord(header);
    // The header takes the same path as data but is not counted, so recordCount() gives data
    // records alone.
    m_records = 0;
}

CsvWriter CsvWriter::continuation()
{
    CsvWriter out;
    out.m_continues = true;
    return out;
}

void CsvWriter::appendField(QByteArray& out, QByteArrayView value)
{
    if (!needsQuotes(value)) {
        out.append(value);
        return;
    }
    out.append('"');
    // Copies up to and including each inner quote, then adds a second: a"b comes out as "a""b".
    for (qsizetype from = 0;;) {
        const qsizetype quote = value.indexOf('"', from);
        if (quote < 0) {
            out.append(value.sliced(from));
            break;
        }
        out.append(value.sliced(from, quote + 1 - from));
        out.append('"');
        from = quote + 1;
    }
    out.append('"');
}

void CsvWriter::startRecord()
{
    // The count covers what the text cannot show: a first record of one empty cell leaves the text
    // empty, yet the next still needs its break.
    if (m_continues || !m_text.isEmpty() || m_records > 0) {
        m_text += "\r\n";
    }
    ++m_records;
}

void CsvWriter::addRecord(const QStringList& cells)
{
    startRecord();
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            m_text += ',';
        }
        appendField(m_text, cells[i].toUtf8());
    }
}

void CsvWriter::addUtf8Record(std::initializer_list<QByteArrayView> cells)
{
    startRecord();
    bool first = true;
    for (const QByteArrayView cell : cells) {
        if (!first) {
            m_text += ',';
        }
        first = false;
        appendField(m_text, cell);
    }
}

} // namespace quorvan
