/*
 * Runs one input through the CSV import steps in order, each using the detection result, then
 * reads the same bytes again as a saved mapping in JSON.
 */
#include "fuzz_target.h"
#include "services/import_export/column_mapping_heuristics.h"
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/csv_value_normalizer.h"
#include "services/import_export/generic_csv_converter.h"
#include "services/import_export/saved_csv_mapping.h"

using namespace quorvan;

// Picked import files: detection (text, CSV inside a ZIP), mapping, conversion with value
// normalising of every column, and a remembered mapping read from the same bytes.
QUORVAN_FUZZ_TARGET(csv_import)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    fuzz::refusing([&] {
        const CsvDetection detection = CsvFormatDetector::detect(bytes, QStringLiteral("fuzz.csv"));
        // No remembered choice is passed, so the choice rests on the detection alone.
        const CsvImportChoice choice = GenericCsvConverter::choiceFor(detection, std::nullopt);
        GenericCsvConverter::convertDetection(detection, choice);
        ColumnMapping typed;
        for (int i = 0; i < detection.headers.size() && i < 8; ++i) {
            static const FieldType kTypes[] = {FieldType::date, FieldType::time, FieldType::dateTime,
                                               FieldType::otp};
            // Types cycle by column: 0 is date, 3 is otp, 4 is date again. Eight columns use each
            // type twice.
            typed.insert(i, ColumnTarget::field(QStringLiteral("f"), kTypes[i % 4]));
        }
        GenericCsvConverter::convert(typed, CsvConversionOptions{}, detection.rows);
        // first() needs a non-empty list, so a file without rows passes nullopt.
        csvLayoutFingerprint(detection.delimiter, detection.hasHeader,
                             detection.rows.isEmpty() ? std::nullopt : std::optional(detection.rows.first()),
                             detection.headers);
    });
    // With exceptions off, malformed text gives a discarded value instead of a parse error that
    // refusing() would not catch.
    const auto json = nlohmann::ordered_json::parse(bytes.toStdString(), nullptr, false);
    if (!json.is_discarded()) {
        SavedCsvMapping::fromJson(json);
    }
    return 0;
}
