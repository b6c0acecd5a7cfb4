#pragma once

#include "database/db/app_database.h"
#include "database/models/vault_file.h"
#include "foundation/crypto/kdf.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "services/import_export/export_service.h"
#include "services/import_export/import_service.h"
#include "store/files/secure_file_storage.h"
#include "store/files/store_write_gate.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"
#include "support/await_task.h"

#include <QDir>
#include <QFile>

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace quorvan::test {

// One registered, unlocked vault over real files in `folder` with the export and import
// services (shared by the tests and the benchmark, so it reports failures by throwing).
struct ExportVault {
    explicit ExportVault(const QString& folder)
    {
        dir = folder;
        database = std::make_unique<db::AppDatabase>(dir + QStringLiteral("/db.sqlite"));
        settings = std::make_unique<SettingsStore>(*database);
        settingsStore = std::make_unique<SettingsStore>(*database);
        awaitTask(settingsStore->load());
        auth = std::make_unique<AuthService>(settings.get(), &CryptoService::instance());
        auth->setEntryDelayMs(0);
        if (!awaitTask(
                auth->registerVault(QStringLiteral("user@example.com"), QStringLiteral("pass word 1")))) {
            throw std::runtime_error("could not register the vault");
        }
        device = std::make_unique<StaticDeviceIdentity>(
            QStringLiteral("4a1c7a0e-1111-4222-8333-444455556666"), QStringLiteral("Test device"));
        AuthService* a = auth.get();
        search = std::make_unique<SearchIndexService>(*database, WorkerService::instance(),
                                                      [a] { return a->dataKey(); });
        changeLog = std::make_unique<ChangeLogService>(*database, CryptoService::instance(), *device);
        links = std::make_unique<LinkService>(*database, *changeLog);
        items = std::make_unique<ItemsRepository>(*database, CryptoService::instance(), *search, *changeLog);
        storage = std::make_unique<SecureFileStorage>(dir + QStringLiteral("/support"),
                                                      dir + QStringLiteral("/tmp"));
        files = std::make_unique<VaultFilesRepository>(*database, CryptoService::instance(), *storage,
                                                       *changeLog);
        files->setWriteGate(gate);
        items->setAttachments(&files->itemAttachments());
        exporter = std::make_unique<ExportService>(*items, *links, *auth, *settingsStore, *files, *storage);
        importer = std::make_unique<ImportService>(*database, *items, *links, *auth, *files, *storage);
    }
    ~ExportVault()
    {
        importer.reset();
        exporter.reset();
        files.reset();
        items.reset();
        links.reset();
        changeLog.reset();
        search.reset();
        auth.reset();
        settingsStore.reset();
        settings.reset();
        database.reset();
    }

    SecretKeyPtr key() const { return auth->dataKey(); }

    QString addItem(const QString& name, const QString& type, const nlohmann::ordered_json& payload)
    {
        return awaitTask(items->createItem(key(), name, QByteArray::fromStdString(payload.dump()), type));
    }
    VaultFile attach(const QString& itemId, const QString& name, const QByteArray& bytes)
    {
        QDir().mkpath(dir + QStringLiteral("/src"));
        // The name may hold "/" or ":"; the source file only needs a name of its own.
        const QString path = dir + QStringLiteral("/src/") + QString::number(++sources);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            throw std::runtime_error("could not write a source file");
        }
        file.close();
        return awaitTask(files->addFile(itemId, QStringLiteral("text/plain"), name, path, key()));
    }
    void exec(const QString& sql, const db::SqlArgs& args = {})
    {
        awaitTask([](db::AppDatabase* d, QString s, db::SqlArgs a) -> QCoro::Task<void> {
            co_await d->execute(s, a);
        }(database.get(), sql, args));
    }

    QString dir;
    int sources = 0;
    StoreWriteGate gate;
    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<StaticDeviceIdentity> device;
    std::unique_ptr<SearchIndexService> search;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<LinkService> links;
    std::unique_ptr<ItemsRepository> items;
    std::unique_ptr<SecureFileStorage> storage;
    std::unique_ptr<VaultFilesRepository> files;
    std::unique_ptr<ExportService> exporter;
    std::unique_ptr<ImportService> importer;
};

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace quorvan::test
