/*
 * Opens a test vault in a folder and hands out direct pointers to its services, so that a test can
 * fill it with items and files and then export or import. The helpers wait for the asynchronous
 * repository calls and return plain results. All of them work on the one TestVault held here,
 * using the data key that the auth service currently gives.
 */
#pragma once

#include "database/db/app_database.h"
#include "database/models/vault_file.h"
#include "services/app/auth_service.h"
#include "services/import_export/export_service.h"
#include "services/import_export/import_service.h"
#include "store/files/secure_file_storage.h"
#include "store/records/change_log_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"
#include "support/await_task.h"
#include "support/test_vault.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <memory>

namespace quorvan::test {

// One registered, unlocked vault over real files in `folder` with the export and import
// services as the registry builds them (shared by the tests and the benchmark, so it reports
// failures by throwing).
struct ExportVault {
    // Members are initialised in the order they are declared, not as listed here. `vault` must
    // therefore stay declared ahead of the pointers, which are read from it.
    explicit ExportVault(const QString& folder)
        : vault(TestVault::build()
                    .inFolder(folder)
                    .device(QStringLiteral("4a1c7a0e-1111-4222-8333-444455556666"),
                            QStringLiteral("Test device"))
                    .registered()
                    .open()),
          dir(folder), database(&vault->database()), settingsStore(&vault->settings()), auth(&vault->auth()),
          search(&vault->search()), changeLog(&vault->changeLog()), links(&vault->links()),
          items(&vault->items()), storage(&vault->storage()), files(&vault->files()),
          exporter(&vault->registry().exportService()), importer(&vault->registry().importService())
    {
    }

    // Asked of the auth service on each call instead of being stored, so a key changed during a
    // test is picked up.
    SecretKeyPtr key() const { return auth->dataKey(); }

    // The payload is stored as its JSON text; ordered_json keeps the fields in the order the test
    // wrote them.
    QString addItem(const QString& name, const QString& type, const nlohmann::ordered_json& payload)
    {
        return awaitTask(items->createItem(key(), name, QByteArray::fromStdString(payload.dump()), type));
    }
    // The bytes first go through the vault's writeSource, whose result addFile takes as its
    // source. The type is text/plain whatever the name or content.
    VaultFile attach(const QString& itemId, const QString& name, const QByteArray& bytes)
    {
        return awaitTask(files->addFile(itemId, QStringLiteral("text/plain"), name,
                                        vault->writeSource(QString(), bytes), key()));
    }
    void exec(const QString& sql, const db::SqlArgs& args = {}) { vault->exec(sql, args); }

    // The only owning member: the raw pointers below are for use while it lives. Since it sits on
    // the heap, moving the struct leaves its address unchanged.
    std::unique_ptr<TestVault> vault;
    QString dir;
    db::AppDatabase* database;
    SettingsStore* settingsStore;
    AuthService* auth;
    SearchIndexService* search;
    ChangeLogService* changeLog;
    LinkService* links;
    ItemsRepository* items;
    SecureFileStorage* storage;
    VaultFilesRepository* files;
    ExportService* exporter;
    ImportService* importer;
};

// Gives an empty array both for an empty file and for one that cannot be opened, so a test that
// cares must check that the file exists.
inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace quorvan::test
