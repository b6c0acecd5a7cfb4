/*
 * Gives each test a fresh registered vault and direct access to the services the item store works
 * with, plus helpers that build payloads and read or change rows by plain SQL. SetUp opens the
 * vault first and then takes the pointers and the key from it, so they are usable only between
 * SetUp and TearDown. The database helpers wait for their future to finish, so a test can check
 * the rows on the very next line.
 */
#pragma once

#include "database/db/app_database.h"
#include "services/app/auth_service.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"

#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

// Runs the event loop until the task ends and passes on its exception.
template <class T> T await(QCoro::Task<T> task)
{
    return awaitTask(std::move(task));
}

// A registered vault of device "device-a" with the item store's services as the registry builds them.
class ItemStoreTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vault = TestVault::build()
                    .device(QStringLiteral("device-a"), QStringLiteral("Laptop"))
                    .registered()
                    .open();
        database = &vault->database();
        key = vault->key();
        changeLog = &vault->changeLog();
        search = &vault->search();
        items = &vault->items();
    }

    void TearDown() override { vault.reset(); }

    // Locks the vault (the search index loses its key) or unlocks it again (`key` is the new one).
    void setLocked(bool locked)
    {
        // Locking leaves the fixture's `key` as it was; the unlock branch replaces it with the one
        // the vault then holds.
        if (locked) {
            vault->auth().lock();
            ASSERT_TRUE(waitUntil([this] { return !vault->key(); }));
        } else {
            ASSERT_TRUE(awaitTask(vault->auth().unlockWithPassword(vault->password())));
            key = vault->key();
        }
    }

    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {})
    {
        return awaitFuture(database->query(sql, args));
    }
    // Reads the first cell of the first row, so the SQL must give at least one row, as a COUNT or
    // MAX without GROUP BY does.
    qint64 count(const QString& sql, const db::SqlArgs& args = {})
    {
        return query(sql, args).at(0).at(0).toInt();
    }
    void exec(const QString& sql, const db::SqlArgs& args = {}) { awaitFuture(database->execute(sql, args)); }

    static QByteArray fields(std::initializer_list<nlohmann::ordered_json> list)
    {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& f : list) {
            array.push_back(f);
        }
        return QByteArray::fromStdString(array.dump());
    }
    static nlohmann::ordered_json field(const char* key, const char* type,
                                        const nlohmann::ordered_json& value)
    {
        nlohmann::ordered_json f = nlohmann::ordered_json::object();
        f["key"] = key;
        f["label"] = key;
        // A field's value is a string in the payload: "a" stays as it is, while {"text":"a"} is
        // stored as its JSON text and 5 as "5".
        f["value"] = value.is_string() ? value : nlohmann::ordered_json(value.dump());
        f["type"] = type;
        return f;
    }

    QString create(const QString& name, const QByteArray& payload,
                   const QString& type = QStringLiteral("password"))
    {
        return await(items->createItem(key, name, payload, type));
    }

    std::unique_ptr<TestVault> vault;
    db::AppDatabase* database = nullptr;
    SecretKeyPtr key;
    ChangeLogService* changeLog = nullptr;
    SearchIndexService* search = nullptr;
    ItemsRepository* items = nullptr;
};

} // namespace quorvan::test
