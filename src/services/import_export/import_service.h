#pragma once

#include "foundation/crypto/secret_key.h"
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/import_records.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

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

    ImportService(db::AppDatabase& database, ItemsRepository& items, LinkService& links, AuthService& auth,
                  VaultFilesRepository& files, SecureFileStorage& storage, QObject* parent = nullptr);

    // Reads an own export archive off the interface thread. Throws ImportExportError.
    QCoro::Task<VaultParseResult> parseVault(QByteArray bytes, ItemTypeResolver typeResolver);
    // The same for an own items table read as a CSV file of its own.
    QCoro::Task<VaultParseResult> parseExportCsv(QString text, ItemTypeResolver typeResolver);
    static VaultParseResult parseVaultNow(const QByteArray& bytes, const ItemTypeResolver& typeResolver);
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
    QCoro::Task<QSet<QString>> itemIds(bool liveOnly);

    db::AppDatabase& m_database;
    ItemsRepository& m_items;
    LinkService& m_links;
    AuthService& m_auth;
    VaultFilesRepository& m_files;
    SecureFileStorage& m_storage;
};

} // namespace quorvan
