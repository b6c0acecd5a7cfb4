#pragma once

#include "database/db/app_database.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"

#include "support/await_task.h"
#include "support/test_env.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QFuture>
#include <QTemporaryDir>

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

// Runs the event loop until the task ends and passes on its exception.
template <class T> T await(QCoro::Task<T> task)
{
    return awaitTask(std::move(task));
}

// The database announces its writes on this thread, so futures are awaited with the loop running.
template <class T> QCoro::Task<T> awaitedFuture(QFuture<T> future)
{
    co_return co_await future;
}
template <class T> T awaitFuture(QFuture<T> future)
{
    return await(awaitedFuture(std::move(future)));
}

// A real vault file, real crypto and the item store's services wired as the root wires them.
class ItemStoreTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        database = std::make_unique<db::AppDatabase>(freshDir(QStringLiteral("vault")) +
                                                     QStringLiteral("/db.sqlite"));
        awaitFuture(database->warmUp());
        key = SecretKey::fromBytes(CryptoService::generateKey());
        device = std::make_unique<StaticDeviceIdentity>(QStringLiteral("device-a"), QStringLiteral("Laptop"));
        changeLog = std::make_unique<ChangeLogService>(*database, CryptoService::instance(), *device);
        search = std::make_unique<SearchIndexService>(*database, WorkerService::instance(),
                                                      [this] { return locked ? SecretKeyPtr() : key; });
        items = std::make_unique<ItemsRepository>(*database, CryptoService::instance(), *search, *changeLog);
    }

    void TearDown() override
    {
        items.reset();
        search.reset();
        changeLog.reset();
        awaitFuture(database->close());
        database.reset();
    }

    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {})
    {
        return awaitFuture(database->query(sql, args));
    }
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
        f["value"] = value.is_string() ? value : nlohmann::ordered_json(value.dump());
        f["type"] = type;
        return f;
    }

    QString create(const QString& name, const QByteArray& payload,
                   const QString& type = QStringLiteral("password"))
    {
        return await(items->createItem(key, name, payload, type));
    }

    std::unique_ptr<db::AppDatabase> database;
    SecretKeyPtr key;
    bool locked = false;
    std::unique_ptr<StaticDeviceIdentity> device;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<SearchIndexService> search;
    std::unique_ptr<ItemsRepository> items;
};

} // namespace quorvan::test
