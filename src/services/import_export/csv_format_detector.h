#pragma once

#include "services/import_export/csv_profiles.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvan {

class ImportZipReader;

enum class CsvSource { quorvanExport, knownProfile, unknown };

struct CsvDetection {
    CsvSource source = CsvSource::unknown;
    QStringList normalizedHeaders;
    QStringList headers;
    QList<QStringList> rows;
    QString delimiter = QStringLiteral(",");
    bool hasHeader = true;
    std::optional<CsvProfile> profile;
    std::optional<QString> profileName;
    // The decoded CSV text the rows came from (for a ZIP: its chosen member's text), kept for
    // re-reading with another delimiter or header choice. Empty for an own export archive.
    QString text;
    // True when the file was a ZIP archive (an own export is then read from the archive).
    bool fromArchive = false;

    int rowCount() const { return int(rows.size()); }
};

// Decides what a picked import file is and reads it as CSV. Stateless; every failure is a
// CsvDetectionException with a message for the user.
class CsvFormatDetector {
  public:
    // Import files that must be held whole (CSV, KDBX) above this size are refused before they
    // are read; a ZIP archive is read member by member and has no such cap.
    static constexpr qint64 kMaxFileBytes = 64LL * 1024 * 1024;
    // The largest CSV member of a ZIP that is read; checked while streaming.
    static constexpr qint64 kMaxMemberBytes = 64LL * 1024 * 1024;

    static CsvDetection detect(const QByteArray& bytes, const QString& fileName);
    // The same for a ZIP archive already opened: an own export, or the CSV member it holds.
    static CsvDetection detectArchive(const ImportZipReader& zip, const QString& fileName);
    static CsvDetection detectCsv(const QString& text, std::optional<QChar> delimiter, const QString& label,
                                  std::optional<bool> forceHasHeader);

    static QString decodeText(const QByteArray& bytes);
    static bool looksBinary(const QByteArray& bytes);
    static QChar sniffDelimiter(const QString& text);
    static bool looksLikeHeader(const QList<QStringList>& records);
    static bool hasOwnExportHeader(const QStringList& normalizedHeaders);

  private:
    static CsvDetection detectZip(const QByteArray& bytes, const QString& fileName);
};

} // namespace quorvan
