/*
 * Gives the attachment tests a real vault on disk to work against, plus helpers that run coroutine
 * tasks and database futures to their end from plain test code. A Vault opens a registered
 * TestVault for a named device and keeps short handles to its database, change log, storage and
 * repository. Tests change attachments through the repository, then look at the outcome from the
 * side with raw SQL and the files in storage. The handles borrow from the TestVault, so they are
 * good only while it lives.
 */
#pragma once

#include "database/db/app_database.h"
#include "foundation/worker/crypto_service.h"
#include "store/files/secure_file_storage.h"
#include "store/records/change_log_service.h"
#include "store/repositories/vault_files_repository.h"
#include "support/await_task.h"
#include "support/test_vault.h"

#include "support/test_env.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

// Runs a task to its end and gives "E: message" when it threw E, "other" for any other
// failure and "" when it did not throw (QCoro::waitFor never returns from a task that threw).
template <class E, class T> QString failureOf(QCoro::Task<T> task)
{
    // The task goes in as a parameter, not a capture, so the coroutine's own frame owns it while
    // it is suspended.
    auto run = [](QCoro::Task<T> inner) -> QCoro::Task<QString> {
        try {
            co_await std::move(inner);
        } catch (const E& e) {
            // The prefix keeps an E with an empty message apart from success, which gives an empty
            // string.
            co_return QStringLiteral("E: ") + QString::fromUtf8(e.what());
        } catch (...) {
            co_return QStringLiteral("other");
        }
        co_return QString();
    };
    return quorvan::test::awaitTask(run(std::move(task)));
}

inline QByteArray jpegBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "jpeg").write(image);
    return out;
}

// One device's vault: a registered vault with its change log, attachment store and repository as
// the registry builds them.
struct Vault {
    // The initialisers after the first read from vault, which works because vault is also the
    // first member declared.
    explicit Vault(const QString& deviceId)
        : vault(TestVault::build().device(deviceId, QStringLiteral("Laptop")).registered().open()),
          dir(vault->dir()), gate(vault->gate()), database(&vault->database()),
          changeLog(&vault->changeLog()), storage(&vault->storage()), files(&vault->files()),
          key(vault->key())
    {
    }

    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {})
    {
        return awaitFuture(database->query(sql, args));
    }
    qint64 scalar(const QString& sql, const db::SqlArgs& args = {})
    {
        // Reads the first column of the first row, so the query has to yield a row, as a COUNT(*)
        // does even over an empty table.
        return query(sql, args).at(0).at(0).toInt();
    }
    void exec(const QString& sql, const db::SqlArgs& args = {}) { awaitFuture(database->execute(sql, args)); }

    void addItem(const QString& itemId)
    {
        // Written straight into the table, past ItemsRepository, so the item exists at version 1
        // while change_log stays empty. The blob is plain placeholder bytes, so such an item
        // serves for its columns, not for its content.
        exec(QStringLiteral("INSERT INTO items (id, type, encrypted_blob, version, last_modified) VALUES (?, "
                            "'note', ?, 1, 0)"),
             {itemId, QByteArray("sealed")});
    }
    qint64 itemVersion(const QString& itemId)
    {
        return scalar(QStringLiteral("SELECT version FROM items WHERE id = ?"), {itemId});
    }
    qint64 fileCount(const QString& itemId)
    {
        return scalar(QStringLiteral("SELECT file_count FROM items WHERE id = ?"), {itemId});
    }
    qint64 ops(const QString& opType)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM change_log WHERE op_type = ?"), {opType});
    }
    db::VaultFile row(const QString& fileId)
    {
        // Selects by id alone, so tombstoned rows are found too. The result is dereferenced
        // unchecked: the row must exist.
        return *awaitFuture(database->vaultFiles().selectOne(QStringLiteral("id = ?"), {fileId}));
    }

    QString writeSource(const QString& name, const QByteArray& content)
    {
        return vault->writeSource(name, content);
    }
    VaultFile add(const QString& itemId, const QString& name, const QByteArray& content,
                  const QString& mimeType = QStringLiteral("text/plain"))
    {
        // addFile takes a path, so the content is first written out as a plain source file.
        return quorvan::test::awaitTask(
            files->addFile(itemId, mimeType, name, writeSource(name, content), key));
    }
    QStringList partFiles() { return QDir(storage->root() + QStringLiteral("/tmp")).entryList(QDir::Files); }

    // Owns what the reference and raw pointers below point to. A test that resets it must not use
    // them afterwards.
    std::unique_ptr<TestVault> vault;
    QString dir;
    StoreWriteGate& gate;
    db::AppDatabase* database;
    ChangeLogService* changeLog;
    SecureFileStorage* storage;
    VaultFilesRepository* files;
    SecretKeyPtr key;
};

} // namespace quorvan::test
