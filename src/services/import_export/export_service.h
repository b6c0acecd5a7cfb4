#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "services/import_export/import_records.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class AuthService;
class ItemsRepository;
class LinkService;
class SecureFileStorage;
class SettingsStore;
class VaultFilesRepository;

// Member names of attachments inside an export archive.
struct ExportFilesLayout {
    static QString entryFor(const QString& fileId, const QString& name);
};

// Writes the vault, or chosen items, as a plain ZIP of CSV tables, attachments and metadata.
// The archive grows in the application's private staging folder (ExportStaging) and takes the
// target's name only when complete; a failure, cancellation or crash leaves no plain file in the
// target's folder.
class ExportService : public QObject {
    Q_OBJECT
  public:
    ExportService(ItemsRepository& items, LinkService& links, AuthService& auth, SettingsStore& settings,
                  VaultFilesRepository& files, SecureFileStorage& storage, QObject* parent = nullptr);

    QCoro::Task<void> exportVaultToFile(QString path, std::optional<QStringList> itemIds = std::nullopt,
                                        ProgressCallback onProgress = {});
    static QString generateExportFilename(const QDateTime& now = QDateTime::currentDateTime());

    static QString inferFieldType(const QString& fieldKey);
    static QString formatLabel(const QString& fieldKey);
    // The metadata member's text.
    static QString metadataJson(int totalItems, int totalLinks, int totalTaskIndices, int totalFiles,
                                int filesNotOnDevice, const QString& vaultTitle, const QDateTime& now);

  private:
    QCoro::Task<void> exportWithKey(SecretKeyPtr key, QString path, std::optional<QStringList> itemIds,
                                    ProgressCallback onProgress);

    ItemsRepository& m_items;
    LinkService& m_links;
    AuthService& m_auth;
    SettingsStore& m_settings;
    VaultFilesRepository& m_files;
    SecureFileStorage& m_storage;
    // An export's decrypting and writing run on other threads; the stores it reads may be gone when
    // they answer.
    TaskScope m_tasks{QStringLiteral("ExportService")};
};

} // namespace quorvan
