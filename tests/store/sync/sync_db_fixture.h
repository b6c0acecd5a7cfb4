#pragma once

#include "database/db/app_database.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::sync::test {

template <class T> QCoro::Task<T> awaited(QFuture<T> future)
{
    co_return co_await future;
}
template <class T> T awaitFuture(QFuture<T> future)
{
    return quorvan::test::awaitTask(awaited(std::move(future)));
}

// A real vault database file per test.
class SyncDbTest : public ::testing::Test {
  public:
    void SetUp() override
    {
        database = std::make_unique<db::AppDatabase>(quorvan::test::freshDir(QStringLiteral("sync")) +
                                                     QStringLiteral("/db.sqlite"));
        awaitFuture(database->warmUp());
    }
    void TearDown() override
    {
        awaitFuture(database->close());
        database.reset();
    }

    void exec(const QString& sql, const db::SqlArgs& args = {}) { awaitFuture(database->execute(sql, args)); }
    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {})
    {
        return awaitFuture(database->query(sql, args));
    }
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
    void addLog(const QString& opId, const QString& device, qint64 sequence, const QString& opType = "update",
                const QString& itemId = "i", const db::SqlValue& payload = {})
    {
        exec(QStringLiteral("INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, "
                            "sequence) VALUES (?,?,?,?,?,?,?)"),
             {opId, itemId, opType, payload, qint64(1000), device, sequence});
    }

    std::unique_ptr<db::AppDatabase> database;
};

} // namespace quorvan::sync::test
