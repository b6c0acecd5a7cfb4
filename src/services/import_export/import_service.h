#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/import_records.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace quorvan {

class AuthService;
class ItemsRepository;
class LinkService;
class SecureFileStorage;
class VaultFilesRepository;
namespace db {
class AppDatabase;
}

struct ImportOptions {
    bool addAsNew = false;
    bool replaceExisting = false;
    QSet<QString> duplicateIds;
    ProgressCallback onProgress;
    ProgressCallback onFileProgress;
};

// A picked import file as the import reads it. A ZIP archive stays in its file and is read member
// by member, so an own export of any size comes back; any other file (CSV, KDBX) must be held
// whole and is read into memory.
struct ImportFile {
    QByteArray bytes;
    // Set for a ZIP archive (then `bytes` is empty).
    std::shared_ptr<ImportZipReader> archive;
};

// The import side: reads own export archives (and their items table as a plain CSV) into
// parse results, hands other files to the CSV detector, and writes chosen items into the vault.
class ImportService : public QObject {
    Q_OBJECT
  public:
    // Attachments above this size are not attached.
    static constexpr qint64 kMaxAttachmentBytes = 26214400;
    // The largest table member of an export archive that is read.
    static constexpr qint64 kMaxTableBytes = 256LL * 1024 * 1024;
    // New items written per transaction.
    static constexpr int kImportBatch = 2000;
    // From this many new items on, an import that at least doubles the vault builds the search
    // lookups once at its end.
    static constexpr int kBulkImportFrom = 1000;

    ImportService(db::AppDatabase& database, ItemsRepository& items, LinkService& links, AuthService& auth,
                  VaultFilesRepository& files, SecureFileStorage& storage, QObject* parent = nullptr);

    // Opens the file at `path` for the import: a ZIP archive by its directory, anything else
    // read whole. Throws ImportFileReadError when the file cannot be read, CsvDetectionException
    // when it is not an archive and too large to hold, or an archive that cannot be opened.
    static ImportFile openImportFile(const QString& path);
    // What the picked file is (CsvFormatDetector).
    static CsvDetection detect(const ImportFile& file, const QString& fileName);

    // Reads an own export archive off the interface thread. Throws ImportExportError.
    QCoro::Task<VaultParseResult> parseVault(QByteArray bytes, ItemTypeResolver typeResolver);
    QCoro::Task<VaultParseResult> parseVault(std::shared_ptr<ImportZipReader> archive,
                                             ItemTypeResolver typeResolver);
    // The same for an own items table read as a CSV file of its own.
    QCoro::Task<VaultParseResult> parseExportCsv(QString text, ItemTypeResolver typeResolver);
    static VaultParseResult parseVaultNow(const QByteArray& bytes, const ItemTypeResolver& typeResolver);
    static VaultParseResult parseVaultNow(const std::shared_ptr<ImportZipReader>& archive,
                                          const ItemTypeResolver& typeResolver);
    static VaultParseResult parseExportCsvNow(const QString& text, const ItemTypeResolver& typeResolver);

    static CsvDetection detect(const QByteArray& bytes, const QString& fileName);
    static CsvDetection reparse(const QString& text, QChar delimiter, const QString& label,
                                std::optional<bool> forceHasHeader);

    QCoro::Task<ImportResult> importItems(QList<ParsedItem> items, QList<ParsedLink> links,
                                          QList<ParsedTaskIndex> taskIndices, QList<ParsedFile> files,
                                          ImportOptions options);

  private:
    QCoro::Task<ImportResult> importWithKey(SecretKeyPtr key, QList<ParsedItem> items,
                                            QList<ParsedLink> links, QList<ParsedTaskIndex> taskIndices,
                                            QList<ParsedFile> files, ImportOptions options);

    db::AppDatabase& m_database;
    ItemsRepository& m_items;
    LinkService& m_links;
    AuthService& m_auth;
    VaultFilesRepository& m_files;
    SecureFileStorage& m_storage;
    // An import's reads and adds wait on other threads; the stores they go to may be gone then.
    TaskScope m_tasks{QStringLiteral("ImportService")};
};

} // namespace quorvan
