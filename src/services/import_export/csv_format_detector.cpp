/*
 * Works out what a chosen import file is and turns it into a CsvDetection with decoded text,
 * delimiter, headers and rows of equal width. detect sorts the bytes into archive, binary or text;
 * archives go through detectZip and detectArchive, which pick one CSV member, and text of either
 * origin ends in detectCsv. There the delimiter is settled first, then the header row, and only
 * then the source, since each step reads the result of the one before. Input that can't be used is
 * reported as a CsvDetectionException with a reason.
 */
#include "services/import_export/csv_format_detector.h"

#include "services/import_export/column_mapping_heuristics.h"
#include "services/import_export/csv_tokenizer.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/zip_reader.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace quorvan {

namespace {

QString text(const char* t)
{
    return QString::fromLatin1(t);
}

// Accepts a sign, a decimal point and an exponent, as in "12.", ".5" or "-1e3", but no grouping:
// "1,000" is not a number here.
bool isNumber(const QString& value)
{
    static const QRegularExpression re(QStringLiteral(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)"));
    return re.match(value).hasMatch();
}

// "\r\n" stands first in the pattern so that a Windows line end counts as one break, not two.
// Quotes are ignored, so a quoted cell containing a line break is split too.
QStringList splitLines(const QString& text)
{
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    return text.split(lineEnd);
}

// Only ever lengthens: a row already at or above the width comes back unchanged.
QStringList padRow(QStringList row, qsizetype width)
{
    while (row.size() < width) {
        row.append(QString());
    }
    return row;
}

// A row without cells counts as blank too, because all_of is true for an empty range.
bool blankRow(const QStringList& row)
{
    return std::all_of(row.begin(), row.end(), [](const QString& c) { return c.trimmed().isEmpty(); });
}

} // namespace

QString CsvFormatDetector::decodeText(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    // A leading byte order mark would otherwise stick to the first header cell and keep it from
    // matching known names.
    if (out.startsWith(QChar(0xFEFF))) {
        out.remove(0, 1);
    }
    return out;
}

// Judges the first 8192 bytes. One zero byte is enough for binary, which also catches ASCII text
// stored as UTF-16; other control bytes must exceed a tenth, so 10 in 100 still pass and 11 don't.
// Tab, line feed, carriage return and bytes from 128 up aren't counted, so UTF-8 text passes.
bool CsvFormatDetector::looksBinary(const QByteArray& bytes)
{
    const qsizetype n = std::min<qsizetype>(bytes.size(), 8192);
    if (n == 0) {
        return false;
    }
    qsizetype control = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0) {
            return true;
        }
        if ((b >= 1 && b <= 8) || b == 11 || b == 12 || (b >= 14 && b <= 31) || b == 127) {
            ++control;
        }
    }
    return double(control) / double(n) > 0.1;
}

// Parses up to 20 non-blank lines with each candidate and scores the percentage of records as wide
// as the first. Equal scores go to the wider split: "a,b;c;d" over "1,2;3;4" scores 100 for both
// comma and semicolon, but 3 fields beat 2, so the semicolon wins. A full tie keeps the earlier
// candidate.
QChar CsvFormatDetector::sniffDelimiter(const QString& text)
{
    QStringList lines;
    for (const QString& line : splitLines(text)) {
        if (!line.trimmed().isEmpty()) {
            lines.append(line);
            if (lines.size() == 20) {
                break;
            }
        }
    }
    QChar best = QLatin1Char(',');
    if (lines.isEmpty()) {
        return best;
    }
    const QString joined = lines.join(QLatin1Char('\n'));
    int bestScore = -1;
    qsizetype bestFields = 0;
    for (const QChar candidate : {QLatin1Char(','), QLatin1Char(';'), QLatin1Char('\t'), QLatin1Char('|')}) {
        const QList<QStringList> records = CsvTokenizer::parse(joined, candidate);
        // A separator that leaves the first record in one piece would score 100 on any
        // single-column text, so it is left out. If all are, the comma stays.
        if (records.isEmpty() || records.first().size() < 2) {
            continue;
        }
        const qsizetype width = records.first().size();
        const auto full = std::count_if(records.begin(), records.end(),
                                        [width](const QStringList& r) { return r.size() == width; });
        const int score = int(full * 100 / records.size());
        if (score > bestScore || (score == bestScore && width > bestFields)) {
            best = candidate;
            bestScore = score;
            bestFields = width;
        }
    }
    return best;
}

// Takes normalised headers. Column order and extra columns don't matter, but all four names must
// be present.
bool CsvFormatDetector::hasOwnExportHeader(const QStringList& normalizedHeaders)
{
    const QSet<QString> set(normalizedHeaders.begin(), normalizedHeaders.end());
    return set.contains(text("itemid")) && set.contains(text("itemtype")) && set.contains(text("fieldkey")) &&
           set.contains(text("fieldvalue"));
}

// Decides whether the first record names the columns. First each cell must be fit to be a name,
// then known names settle it, and failing that the first row is compared with the data beneath.
// Without evidence the answer is false and the first record is treated as data.
bool CsvFormatDetector::looksLikeHeader(const QList<QStringList>& records)
{
    if (records.isEmpty() || records.first().isEmpty()) {
        return false;
    }
    QStringList first;
    QSet<QString> seen;
    for (const QString& cell : records.first()) {
        const QString trimmed = cell.trimmed();
        // One unfit cell rules the whole row out: column names are expected to be filled, short,
        // not numeric and distinct regardless of case.
        if (trimmed.isEmpty() || trimmed.size() > 60 || isNumber(trimmed) ||
            seen.contains(trimmed.toLower())) {
            return false;
        }
        seen.insert(trimmed.toLower());
        first.append(trimmed);
    }
    QStringList normalized;
    for (const QString& cell : first) {
        normalized.append(normalizeHeader(cell));
    }
    if (detectProfile(normalized) || hasOwnExportHeader(normalized)) {
        return true;
    }
    const auto known = std::count_if(normalized.begin(), normalized.end(), [](const QString& n) {
        return !n.isEmpty() && ColumnMappingHeuristics::isKnownColumnName(n);
    });
    // Half of the names must be known, or just one in a table of up to 4 columns: 6 columns need
    // 3, 5 columns also need 3, and 4 columns need 1. The row has at least one cell here, so zero
    // hits can't pass.
    if (known * 2 >= normalized.size() || (known >= 1 && normalized.size() <= 4)) {
        return true;
    }
    if (records.size() < 2) {
        return false;
    }
    const auto dataLike = [](const QString& v) {
        return v.contains(QLatin1String("://")) || v.contains(QLatin1Char('@')) || v.size() > 40 ||
               isNumber(v);
    };
    // Looks for a column whose heading is plain text while its cells look like data, for example
    // "Contact" above two e-mail addresses. One such column is enough.
    for (qsizetype column = 0; column < first.size(); ++column) {
        const QString& head = first[column];
        if (head.contains(QLatin1String("://")) || head.contains(QLatin1Char('@')) || head.size() > 40) {
            continue; // numbers were ruled out above
        }
        int samples = 0;
        bool allData = true;
        for (qsizetype r = 1; r < records.size() && r <= 20; ++r) {
            if (column >= records[r].size()) {
                continue;
            }
            const QString cell = records[r][column].trimmed();
            if (cell.isEmpty()) {
                continue;
            }
            ++samples;
            allData = allData && dataLike(cell);
        }
        // Blank cells were skipped above and neither help nor harm, but a single value proves too
        // little, so two are required.
        if (samples >= 2 && allData) {
            return true;
        }
    }
    return false;
}

// Parses text into a detection. A given delimiter or header choice overrides the guess, which lets
// a caller repeat the detection with corrected settings; label serves only for the profile's
// display name.
CsvDetection CsvFormatDetector::detectCsv(const QString& input, std::optional<QChar> delimiter,
                                          const QString& label, std::optional<bool> forceHasHeader)
{
    // Only the end is trimmed, so blank trailing lines form no records. In a tab-separated file
    // this may also cut empty cells off the last row; padRow restores them below.
    qsizetype end = input.size();
    while (end > 0 && input[end - 1].isSpace()) {
        --end;
    }
    const QString text = input.left(end);
    if (text.trimmed().isEmpty()) {
        throw CsvDetectionException(CsvDetectionException::Reason::empty,
                                    QStringLiteral("The selected file is empty."));
    }
    const QChar sep = delimiter.value_or(sniffDelimiter(text));
    const QList<QStringList> records = CsvTokenizer::parse(text, sep);
    if (records.isEmpty()) {
        throw CsvDetectionException(CsvDetectionException::Reason::noRows,
                                    QStringLiteral("No rows could be read from the file."));
    }
    CsvDetection d;
    d.text = text;
    d.delimiter = QString(sep);
    d.hasHeader = forceHasHeader.value_or(looksLikeHeader(records));
    qsizetype width = 0;
    // The widest record sets the width for headers and rows alike. With 3 headers and one row of 5
    // cells, two empty headers are added, so a column index valid for the headers is valid in
    // every row.
    for (const QStringList& r : records) {
        width = std::max(width, r.size());
    }
    qsizetype firstData = 0;
    if (d.hasHeader) {
        d.headers = padRow(records.first(), width);
        firstData = 1;
    } else {
        for (qsizetype i = 1; i <= width; ++i) {
            d.headers.append(QStringLiteral("Column %1").arg(i));
        }
    }
    d.rows.reserve(records.size());
    for (qsizetype i = firstData; i < records.size(); ++i) {
        if (!blankRow(records[i])) {
            d.rows.append(padRow(records[i], width));
        }
    }
    // Also reached by a file that holds nothing but a header row.
    if (d.rows.isEmpty()) {
        throw CsvDetectionException(CsvDetectionException::Reason::noRows,
                                    QStringLiteral("The file has no data rows to import."));
    }
    if (d.hasHeader) {
        for (const QString& h : d.headers) {
            d.normalizedHeaders.append(normalizeHeader(h));
        }
    }
    // Comes before profile detection and returns early, so the program's own export is never given
    // a profile.
    if (d.hasHeader && hasOwnExportHeader(d.normalizedHeaders)) {
        d.source = CsvSource::quorvanExport;
        return d;
    }
    if (d.hasHeader) {
        d.profile = detectProfile(d.normalizedHeaders);
    }
    if (d.profile) {
        d.source = CsvSource::knownProfile;
        d.profileName = profileDisplayName(*d.profile, label);
    } else {
        d.source = CsvSource::unknown;
    }
    return d;
}

// Only opening the archive is guarded here, because detectArchive translates its own read errors.
// Either way the caller sees CsvDetectionException rather than ImportExportError.
CsvDetection CsvFormatDetector::detectZip(const QByteArray& bytes, const QString& fileName)
{
    std::unique_ptr<ImportZipReader> zip;
    try {
        zip = std::make_unique<ImportZipReader>(bytes);
    } catch (const ImportExportError& e) {
        throw CsvDetectionException(CsvDetectionException::Reason::zipUnreadable,
                                    QStringLiteral("Could not read the zip file: ") + e.message());
    }
    return detectArchive(*zip, fileName);
}

// Prefers the program's own export, recognised by the header of items.csv, and otherwise detects
// the largest CSV member. Only that one is tried: if it is binary or has no rows, the exception
// leaves this method and no smaller member is read.
CsvDetection CsvFormatDetector::detectArchive(const ImportZipReader& archive, const QString& fileName)
{
    const ImportZipReader* zip = &archive;
    const auto readMember = [&](const ImportZipReader::Entry& entry) {
        try {
            return zip->read(entry.index, kMaxMemberBytes);
        } catch (const ImportExportError& e) {
            throw CsvDetectionException(CsvDetectionException::Reason::zipUnreadable,
                                        QStringLiteral("Could not read the zip file: ") + e.message());
        }
    };
    if (const ImportZipReader::Entry* items = zip->find(text("items.csv")); items && !items->isDirectory) {
        const QString content = decodeText(readMember(*items));
        // Only the first line is needed to recognise the export, so it is split at plain commas
        // without the tokenizer. On a match the result carries just the source and fromArchive;
        // text, headers and rows stay unset.
        const QString firstLine = splitLines(content).value(0);
        QStringList normalized;
        for (const QString& part : firstLine.split(QLatin1Char(','))) {
            normalized.append(normalizeHeader(part));
        }
        if (hasOwnExportHeader(normalized)) {
            CsvDetection d;
            d.source = CsvSource::quorvanExport;
            d.fromArchive = true;
            return d;
        }
    }
    QList<ImportZipReader::Entry> csvs;
    for (const ImportZipReader::Entry& entry : zip->entries()) {
        if (!entry.isDirectory && entry.name.toLower().endsWith(QLatin1String(".csv"))) {
            csvs.append(entry);
        }
    }
    if (csvs.isEmpty()) {
        throw CsvDetectionException(CsvDetectionException::Reason::zipHasNoCsv,
                                    QStringLiteral("The zip file contains no CSV file."));
    }
    // Largest first, by the size the entry states; the stable sort keeps archive entries of equal
    // size in their listed order, so the choice is repeatable.
    std::stable_sort(
        csvs.begin(), csvs.end(),
        [](const ImportZipReader::Entry& a, const ImportZipReader::Entry& b) { return a.size > b.size; });
    const ImportZipReader::Entry& chosen = csvs.first();
    // Joins the member's base name and the archive's name, so "data/logins.csv" in "export.zip"
    // gives "logins.csv export.zip" and either can contribute to the display name.
    const QString label = chosen.name.split(QLatin1Char('/')).last() + QLatin1Char(' ') + fileName;
    // The mapping works on this member's text, never on the archive's bytes.
    const QByteArray content = readMember(chosen);
    if (looksBinary(content)) {
        throw CsvDetectionException(CsvDetectionException::Reason::notText,
                                    QStringLiteral("The selected file is not a text or CSV file."));
    }
    CsvDetection d = detectCsv(decodeText(content), std::nullopt, label, std::nullopt);
    d.fromArchive = true;
    return d;
}

// Entry point for raw file bytes. The size limit comes before any decoding or parsing, and a file
// of exactly kMaxFileBytes is still accepted.
CsvDetection CsvFormatDetector::detect(const QByteArray& bytes, const QString& fileName)
{
    if (bytes.isEmpty()) {
        throw CsvDetectionException(CsvDetectionException::Reason::empty,
                                    QStringLiteral("The selected file is empty."));
    }
    if (bytes.size() > kMaxFileBytes) {
        throw CsvDetectionException(CsvDetectionException::Reason::tooLarge,
                                    QStringLiteral("The selected file is too large to import."));
    }
    // The ZIP signature must be tested before looksBinary, since archives normally contain zero
    // bytes and would be turned away as not being text.
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'K') {
        return detectZip(bytes, fileName);
    }
    if (looksBinary(bytes)) {
        throw CsvDetectionException(CsvDetectionException::Reason::notText,
                                    QStringLiteral("The selected file is not a text or CSV file."));
    }
    return detectCsv(decodeText(bytes), std::nullopt, fileName, std::nullopt);
}

} // namespace quorvan
