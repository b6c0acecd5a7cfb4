/*
 * Saves, reads back and deletes a column mapping as JSON text in the settings. The key comes from
 * fingerprintOf in all three operations, so a mapping is found again only when a detection leads
 * to the same fingerprint. Without a fingerprint they do nothing.
 */
#include "services/import_export/csv_mapping_memory.h"

#include "foundation/utils/json_input.h"
#include "services/import_export/import_export_log.h"
#include "store/repositories/settings_store.h"

namespace quorvan {

std::optional<QString> CsvMappingMemory::fingerprintOf(const CsvDetection& detection)
{
    // first() may not be called on an empty list, so a file without rows passes an empty optional
    // instead.
    const std::optional<QStringList> firstRow =
        detection.rows.isEmpty() ? std::nullopt : std::optional<QStringList>(detection.rows.first());
    return csvLayoutFingerprint(detection.delimiter, detection.hasHeader, firstRow, detection.headers);
}

QCoro::Task<std::optional<SavedCsvMapping>> CsvMappingMemory::recall(CsvDetection detection)
{
    const auto fingerprint = fingerprintOf(detection);
    if (!fingerprint) {
        co_return std::nullopt;
    }
    // Stored text that no longer parses or converts throws inside this block and ends as "nothing
    // remembered". The warning leaves out the stored text and the fingerprint.
    try {
        co_await m_settings.ready();
        const QString text = m_settings.get(setting::csvMapping.at(*fingerprint));
        if (text.isEmpty()) {
            co_return std::nullopt;
        }
        const auto json = parseJsonInput<nlohmann::ordered_json>(text.toUtf8());
        co_return SavedCsvMapping::fromJson(json);
    } catch (const std::exception&) {
        qCWarning(lcImportExport) << "CsvMappingMemory: could not read a remembered CSV mapping";
        co_return std::nullopt;
    }
}

void CsvMappingMemory::remember(const CsvDetection& detection, const SavedCsvMapping& mapping)
{
    if (const auto fingerprint = fingerprintOf(detection)) {
        m_settings.set(setting::csvMapping.at(*fingerprint), QString::fromStdString(mapping.toJson().dump()));
    }
}

void CsvMappingMemory::forget(const CsvDetection& detection)
{
    if (const auto fingerprint = fingerprintOf(detection)) {
        m_settings.remove(setting::csvMapping.at(*fingerprint));
    }
}

} // namespace quorvan
