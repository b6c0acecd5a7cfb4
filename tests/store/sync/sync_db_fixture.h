/*
 * Gives each test an open vault and short helpers that run SQL on its database and wait for the
 * answer, so a test can be written as plain steps in order. The helpers go through the database
 * pointer, which SetUp takes from the vault and which must not be used once TearDown has destroyed
 * that vault. The readers of single values build on query, the writers of rows on exec.
 */
#pragma once

#include "database/db/app_database.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::sync::test {

using quorvan::test::awaitFuture;
using quorvan::test::TestVault;

// A real vault database file per test, this device being "device-a".
class SyncDbTest : public ::testing::Test {
  public:
    void SetUp() override
    {
        vault = TestVault::build().named(QStringLiteral("sync")).device(QStringLiteral("device-a")).open();
        database = &vault->database();
    }
    void TearDown() override { vault.reset(); }

    void exec(const QString& sql, const db::SqlArgs& args = {}) { awaitFuture(database->execute(sql, args)); }
    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {})
    {
        return awaitFuture(database->query(sql, args));
    }
    // An empty result gives -1, which a caller cannot tell from a stored -1.
    qint64 integer(const QString& sql, const db::SqlArgs& args = {})
    {
        const auto rows = query(sql, args);
        return rows.empty() ? -1 : rows.front().at(0).toInt();
    }
    QString text(const QString& sql, const db::SqlArgs& args = {})
    {
        const auto rows = query(sql, args);
        return rows.empty() ? QStringLiteral("(none)") : rows.front().at(0).toText();
    }

    // Without a stamp or an editor an empty SqlValue is bound, not 0 or an empty text, so the
    // column holds no made-up value.
    void addItem(const QString& id, qint64 lastModified, bool tombstone = false,
                 std::optional<qint64> stamp = std::nullopt, std::optional<QString> editor = std::nullopt)
    {
        exec(QStringLiteral(
                 "INSERT INTO items (id, type, encrypted_blob, version, last_modified, tombstone, size, "
                 "content_modified_at, last_edited_by_device_id, file_count) "
                 "VALUES (?, 'login', x'00', 1, ?, ?, 0, ?, ?, 0)"),
             {id, lastModified, tombstone, stamp ? db::SqlValue(*stamp) : db::SqlValue(),
              editor ? db::SqlValue(*editor) : db::SqlValue()});
    }
    // The timestamp is 1000 for each entry, so entries differ by op id, device and sequence, not
    // by time.
    void addLog(const QString& opId, const QString& device, qint64 sequence, const QString& opType = "update",
                const QString& itemId = "i", const db::SqlValue& payload = {})
    {
        exec(QStringLiteral("INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, "
                            "sequence) VALUES (?,?,?,?,?,?,?)"),
             {opId, itemId, opType, payload, qint64(1000), device, sequence});
    }

    std::unique_ptr<TestVault> vault;
    db::AppDatabase* database = nullptr;
};

} // namespace quorvan::sync::test
