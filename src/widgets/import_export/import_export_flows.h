#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class AuthService;
class ExportService;
class FileDialogs;
class ImportService;
class ItemsRepository;
class SettingsStore;

// What the export and import flows use; built by the shell from the registry.
struct ImportExportServices {
    ExportService* exporter = nullptr;
    ImportService* importer = nullptr;
    AuthService* auth = nullptr;
    ItemsRepository* items = nullptr;
    SettingsStore* settings = nullptr;
    FileDialogs* dialogs = nullptr;
};

// The warning shown before a plain export; the dialog closes with true for "Export".
QWidget* makeExportWarningDialog();

// Warns, asks for the target, writes the archive and reports the outcome. Without item ids
// the whole vault is exported.
class ExportHelper {
  public:
    static QCoro::Task<void> startExportFlow(QWidget* context, ImportExportServices services,
                                             std::optional<QStringList> itemIds = std::nullopt);
};

// Picks a file, recognises it (own export archive or items table, known CSV layout, any other
// CSV with suggested or remembered mapping), shows what would be imported and imports it once
// the user confirms. Nothing reaches the vault before that.
class ImportHelper {
  public:
    static QCoro::Task<void> startImportFlow(QWidget* context, ImportExportServices services);
};

} // namespace quorvan
