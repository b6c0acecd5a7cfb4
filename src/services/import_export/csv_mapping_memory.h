#pragma once

#include "services/import_export/csv_format_detector.h"
#include "services/import_export/saved_csv_mapping.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class SettingsStore;

// Remembers the mapping used for a CSV layout in the settings, keyed by the layout's
// fingerprint. Reading and writing never fail their caller.
class CsvMappingMemory {
  public:
    explicit CsvMappingMemory(SettingsStore& settings) : m_settings(settings) {}

    static std::optional<QString> fingerprintOf(const CsvDetection& detection);

    QCoro::Task<std::optional<SavedCsvMapping>> recall(CsvDetection detection);
    void remember(const CsvDetection& detection, const SavedCsvMapping& mapping);
    void forget(const CsvDetection& detection);

  private:
    SettingsStore& m_settings;
};

} // namespace quorvan
