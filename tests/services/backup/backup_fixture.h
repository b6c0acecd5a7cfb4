/*
 * Gives the backup tests a working vault and ways to compare its state before and after a restore.
 * BackupTest opens one Profile for each test, and fillVault puts items, index rows, attachments
 * and sharing rows into it. Profile opens a TestVault, signs its account in and keeps plain
 * pointers to the services the vault owns. The services answer with coroutine tasks or futures,
 * which the helpers at the top turn into blocking calls. The dump and storeFiles methods turn
 * database rows and attachment files into sorted text that a test can compare as lists.
 */
#pragma once

#include "database/db/app_database.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/crypto_service.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_service.h"
#include "store/files/secure_file_storage.h"
#include "store/records/change_log_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"

#include "support/await_task.h"
#include "support/stored_settings.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

// Wraps a future in a task, because awaitTask accepts only tasks. The future is taken by value so
// that it lives in the coroutine frame until the wait is over; a reference could dangle once the
// coroutine is suspended.
template <class T> QCoro::Task<T> awaitedFuture(QFuture<T> future)
{
    co_return co_await future;
}
template <class T> T waitFuture(QFuture<T> future)
{
    return awaitTask(awaitedFuture(std::move(future)));
}

// The text of the exception a task ends with ("" when it succeeds).
template <class T> QString failureText(QCoro::Task<T> task)
{
    // The task's result is dropped. Only exceptions derived from std::exception become text;
    // others pass through and fail the test.
    try {
        awaitTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// The account's RSA pair, made once per test program.
inline const RsaKeyPair& accountKeys()
{
    // The pair is generated on the first call, because making an RSA key is slow. Every Profile in
    // the program then stores the same two keys.
    static const RsaKeyPair pair = RsaKeyService().generateKeyPair();
    return pair;
}

inline const QString kEmail = QStringLiteral("user+one@example.com");
inline const QString kPassword = QStringLiteral("pass word 1");
inline const QString kUserId = QStringLiteral("user-0001");

// One installation: its own database, attachment store and signed-in account, as the registry
// builds them.
struct Profile {
    // Opens the vault in one of two ways. Without wrappedKeyFrom it registers a new account. With
    // it, the vault opens unregistered, takes over the given wrapped key and the email, and signs
    // in with kPassword, so that a second installation can work with the data key of the first.
    explicit Profile(const QString& name, const QString& deviceId, const QString& wrappedKeyFrom = {})
    {
        TestVault::Builder build =
            TestVault::build().named(name).device(deviceId, QStringLiteral("Test laptop"));
        if (wrappedKeyFrom.isEmpty()) {
            build.registered(kEmail, kPassword);
        }
        vault = build.open();
        dir = vault->dir();
        database = &vault->database();
        if (!wrappedKeyFrom.isEmpty()) {
            set(QStringLiteral("encrypted_data_key"), wrappedKeyFrom);
            set(QStringLiteral("user_email"), kEmail);
            // The key and the email must be stored before the login reads them. EXPECT is used
            // because the ASSERT macros return from the function, which a constructor does not
            // allow.
            EXPECT_TRUE(awaitTask(vault->auth().login(kPassword)));
        }
        // From here on the account is signed in on both paths, which the sealing below relies on:
        // it encrypts the private key with the data key.
        auth = &vault->auth();
        set(QStringLiteral("user_email"), kEmail);
        set(QStringLiteral("remote_user_id"), kUserId);
        set(QStringLiteral("ppk_public_key"), accountKeys().publicKey);
        set(QStringLiteral("ppk_private_key"),
            base64::encode(sealed_box::seal(accountKeys().privateKey.toUtf8(), auth->dataKey()->bytes())));
        device = &vault->registry().deviceInfoService();
        changeLog = &vault->changeLog();
        search = &vault->search();
        items = &vault->items();
        links = &vault->links();
        storage = &vault->storage();
        files = &vault->files();
        backups = &vault->registry().backupService();
        // Keeps local archives inside this profile's own directory, away from the user's documents
        // and from other profiles.
        backups->setLocalBackupsDirForTesting(dir + QStringLiteral("/Documents/Quorvan/backups"));
        // A fixed version keeps the results independent of the build.
        backups->setAppVersionForTesting(QStringLiteral("1.0.0"));
    }

    // Written through the settings store, so that the services reading it see it at once.
    void set(const QString& key, const QString& value) { writeSetting(vault->settings(), key, value); }
    // Reads the stored row from the database, whereas set goes through the settings store.
    std::optional<QString> get(const QString& key) { return waitFuture(database->appSettings().read(key)); }
    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {})
    {
        return waitFuture(database->query(sql, args));
    }
    // Takes the first column of the first row, so the query must yield at least one row, as a
    // COUNT does.
    qint64 scalar(const QString& sql, const db::SqlArgs& args = {})
    {
        return query(sql, args).at(0).at(0).toInt();
    }
    void exec(const QString& sql, const db::SqlArgs& args = {}) { waitFuture(database->execute(sql, args)); }

    QString addItem(const QString& name, const QByteArray& payload, const QString& type)
    {
        return awaitTask(items->createItem(auth->dataKey(), name, payload, type));
    }
    // Writes the content to a source file first, since addFile imports from a file, and returns
    // the id of the new attachment.
    QString attach(const QString& itemId, const QString& name, const QByteArray& content)
    {
        return awaitTask(files->addFile(itemId, QStringLiteral("text/plain"), name,
                                        vault->writeSource(name, content), auth->dataKey()))
            .id;
    }

    // Every archived column of the vault's tables, in a fixed order, as text.
    QStringList dump(const QStringList& tables = {
                         QStringLiteral("items"), QStringLiteral("links"), QStringLiteral("note_indices"),
                         QStringLiteral("task_indices"), QStringLiteral("vault_files")})
    {
        // The columns are spelled out so that the text does not depend on the order in the schema.
        // A table passed to dump needs an entry here: without one the column list is empty and the
        // SELECT is not valid SQL.
        static const QMap<QString, QString> columns{
            {QStringLiteral("items"),
             QStringLiteral(
                 "id, type, encrypted_name, encrypted_blob, version, last_modified, tombstone, size, "
                 "content_modified_at, file_count")},
            {QStringLiteral("links"), QStringLiteral("id, from_id, to_id, role, created_at, size")},
            {QStringLiteral("note_indices"), QStringLiteral("item_id, field_key, last_modified")},
            {QStringLiteral("task_indices"),
             QStringLiteral(
                 "item_id, is_completed, due_date, reminder_time, list_id, last_modified, field_key, "
                 "completed_at, status")},
            {QStringLiteral("vault_files"),
             QStringLiteral(
                 "id, item_id, encrypted_name, encrypted_mime_type, size_bytes, cipher_size, checksum, "
                 "dek_wrapped, blob_format, has_thumbnail, blob_available, sort_order, created_at, "
                 "last_modified, tombstone, last_edited_by_device_id")},
        };
        QStringList out;
        for (const QString& table : tables) {
            // Sorts by the first three columns listed above, so each entry needs at least three;
            // note_indices has exactly that many.
            for (const auto& row :
                 query(QStringLiteral("SELECT ") + columns.value(table) + QStringLiteral(" FROM ") + table +
                       QStringLiteral(" ORDER BY 1, 2, 3"))) {
                QStringList cells;
                for (int i = 0; i < row.columnNames().size(); ++i) {
                    const auto& v = row.at(i);
                    // Null is written as a word, so it differs from empty text, and bytes are
                    // written as hex: the two bytes 00 and FF become 00ff.
                    cells << (v.isNull()    ? QStringLiteral("NULL")
                              : v.isBytes() ? QString::fromLatin1(v.toBytes().toHex())
                                            : v.toText());
                }
                out << table + QLatin1Char('|') + cells.join(QLatin1Char('|'));
            }
        }
        return out;
    }
    // Attachment store contents: name and SHA-256 of each file directly in it.
    QStringList storeFiles()
    {
        QStringList out;
        const QDir root(storage->root());
        // Sorted by name, so that two snapshots of the same files compare equal; subfolders are
        // not entered.
        for (const QString& name : root.entryList(QDir::Files, QDir::Name)) {
            QFile f(root.filePath(name));
            f.open(QIODevice::ReadOnly);
            out << name + QLatin1Char(':') +
                       QString::fromLatin1(
                           QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
        }
        return out;
    }

    // Owns the services behind the pointers below, which are valid only as long as it lives.
    std::unique_ptr<TestVault> vault;
    QString dir;
    db::AppDatabase* database;
    AuthService* auth;
    DeviceIdentity* device;
    ChangeLogService* changeLog;
    SearchIndexService* search;
    ItemsRepository* items;
    LinkService* links;
    SecureFileStorage* storage;
    VaultFilesRepository* files;
    BackupService* backups;
};

class BackupTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        a = std::make_unique<Profile>(QStringLiteral("a"),
                                      QStringLiteral("11111111-1111-4111-8111-111111111111"));
    }
    // Closes the vault here, while the fixture itself is still whole.
    void TearDown() override { a.reset(); }

    // Builds the JSON array by hand, with the key doubling as the label. Nothing is escaped, so
    // keys and values must not contain quotes or backslashes. An empty list gives [].
    static QByteArray fieldsPayload(std::initializer_list<std::pair<const char*, const char*>> fields)
    {
        QByteArray out = "[";
        bool first = true;
        for (const auto& [key, value] : fields) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += QByteArray("{\"key\":\"") + key + "\",\"label\":\"" + key + "\",\"value\":\"" + value +
                   "\",\"type\":\"text\"}";
        }
        return out + "]";
    }

    // A vault with items of several types, a link, a task row, attachments and a share.
    void fillVault(Profile& p)
    {
        // The items come first, because the link, the index rows and the attachments below refer
        // to their ids.
        login = p.addItem(QStringLiteral("Bank login"),
                          fieldsPayload({{"username", "alice"}, {"url", "bank.example"}}),
                          QStringLiteral("password"));
        note = p.addItem(QStringLiteral("Travel notes"), fieldsPayload({{"notes", "passport in drawer"}}),
                         QStringLiteral("note"));
        task = p.addItem(QStringLiteral("Renew passport"), fieldsPayload({{"text", "renew"}}),
                         QStringLiteral("task"));
        awaitTask(p.links->addLink(login, QStringLiteral("related"), note));
        // Written straight to the table, so the test knows the exact values; both times are
        // milliseconds since 1970.
        p.exec(QStringLiteral(
                   "INSERT INTO task_indices (item_id, is_completed, due_date, last_modified, status) "
                   "VALUES (?, 0, 1700000000000, 1700000000000, 'open')"),
               {task});
        p.exec(QStringLiteral(
                   "INSERT INTO note_indices (item_id, field_key, last_modified) VALUES (?, 'notes', 1)"),
               {note});
        // 17 bytes 50 times give 850 bytes; the second file has 6 bytes 20 times, which is 120.
        // They hang on different items, so deleting one item leaves the other's attachment.
        fileA = p.attach(login, QStringLiteral("recovery-codes.txt"),
                         QByteArray("codes: 1234 5678\n").repeated(50));
        fileB = p.attach(note, QStringLiteral("map.txt"), QByteArray("north\n").repeated(20));
        // The sharing tables are not among those dump reads, so a test that cares about them has
        // to query them itself.
        p.exec(QStringLiteral("INSERT INTO shared_items (share_id, item_id, access_level, shared_at) VALUES "
                              "('share-1', ?, 'read', 1)"),
               {note});
        p.exec(QStringLiteral(
            "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
            "paired_at) VALUES ('contact-1', 'Bob', 'pk', 'hash', 1)"));
    }

    std::unique_ptr<Profile> a;
    // Ids set by fillVault and empty before it; filling a second profile overwrites them with that
    // profile's ids.
    QString login, note, task, fileA, fileB;
};

} // namespace quorvan::test
