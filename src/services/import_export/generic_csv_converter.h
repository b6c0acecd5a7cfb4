#pragma once

#include "services/import_export/csv_format_detector.h"
#include "services/import_export/csv_profiles.h"
#include "services/import_export/import_records.h"
#include "services/import_export/saved_csv_mapping.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvan {

struct CsvConversionOptions {
    QString defaultType = QStringLiteral("password");
    std::optional<int> typeColumn;
    QMap<QString, QString> typeMap;
    QString fallbackName;
    bool skipEmptyFields = true;
    ItemTypeResolver typeResolver;
    std::function<QString(const QString&)> fieldLabel;
    QList<int> columnOrder;
};

struct CsvConversionResult {
    QList<ParsedItem> items;
};

// How a detected CSV file is turned into items: its mapping, options and the rows to read.
struct CsvImportChoice {
    ColumnMapping mapping;
    CsvConversionOptions options;
    int skipRows = 0;
    // The choice in the form that is remembered for the layout.
    SavedCsvMapping saved() const;
};

// Turns CSV rows into parsed items following a column mapping; used for every CSV import.
class GenericCsvConverter {
  public:
    static CsvConversionResult convert(const ColumnMapping& mapping, const CsvConversionOptions& options,
                                       const QList<QStringList>& rows);
    static ColumnMapping mappingFromProfile(const ColumnMapping& suggested,
                                            const QStringList& normalizedHeaders, const CsvProfile& profile);
    static std::optional<int> typeColumnIndex(const QStringList& normalizedHeaders,
                                              const CsvProfile& profile);
    // The options a known layout implies.
    static CsvConversionOptions optionsForProfile(const QStringList& normalizedHeaders,
                                                  const CsvProfile& profile);

    // A known layout's own mapping, a remembered mapping, or the suggested one.
    static CsvImportChoice choiceFor(const CsvDetection& detection,
                                     const std::optional<SavedCsvMapping>& remembered);
    static CsvConversionResult convertDetection(const CsvDetection& detection, const CsvImportChoice& choice);

    static QList<int> columnSequence(int width, const QList<int>& columnOrder);
};

} // namespace quorvan
