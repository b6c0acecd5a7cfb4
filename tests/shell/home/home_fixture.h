#pragma once

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/l10n/qstring_printer.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "viewmodels/home_sources.h"
#include "viewmodels/home_view_model.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

struct TestField {
    QString key;
    QString value;
    QString type = QStringLiteral("text");
};

inline QByteArray fieldsPayload(const QList<TestField>& fields)
{
    QJsonArray array;
    for (const TestField& f : fields) {
        array.append(QJsonObject{{QStringLiteral("key"), f.key},
                                 {QStringLiteral("label"), QString()},
                                 {QStringLiteral("value"), f.value},
                                 {QStringLiteral("type"), f.type}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Shares as a sharing store would report them.
class FakeSharedItems : public SharedItemsSource {
  public:
    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override { co_return directions; }
    QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() override { co_return origins; }
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override { co_return QSet<QString>(readOnly); }
    QHash<QString, ShareDirection> directions;
    QHash<QString, QString> origins;
    QSet<QString> readOnly;
};

// A real vault: SQLite file, real crypto, a registered and unlocked account, the item store.
class HomeFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        setKdfCostsForTesting({1000, 64, 1});
        database = std::make_unique<db::AppDatabase>(freshDir(QStringLiteral("home")) +
                                                     QStringLiteral("/db.sqlite"));
        settingsStore = std::make_unique<SettingsStore>(*database);
        awaitTask(settingsStore->load());
        auth = std::make_unique<AuthService>(settingsStore.get(), &CryptoService::instance());
        auth->setEntryDelayMs(0);
        ASSERT_TRUE(awaitTask(
            auth->registerVault(QStringLiteral("user@example.com"), QStringLiteral("pass word 1"))));
        device = std::make_unique<StaticDeviceIdentity>(
            QStringLiteral("4a1c7a0e-1111-4222-8333-444455556666"), QStringLiteral("Test device"));
        AuthService* a = auth.get();
        search = std::make_unique<SearchIndexService>(*database, WorkerService::instance(),
                                                      [a] { return a->dataKey(); });
        changeLog = std::make_unique<ChangeLogService>(*database, CryptoService::instance(), *device);
        links = std::make_unique<LinkService>(*database, *changeLog);
        items = std::make_unique<ItemsRepository>(*database, CryptoService::instance(), *search, *changeLog);
    }

    void TearDown() override
    {
        viewModel.reset();
        items.reset();
        links.reset();
        changeLog.reset();
        search.reset();
        auth.reset();
        settingsStore.reset();
        database.reset();
        setKdfCostsForTesting({});
    }

    QString addItem(const QString& name, const QString& type, const QList<TestField>& fields = {})
    {
        return awaitTask(items->createItem(auth->dataKey(), name, fieldsPayload(fields), type));
    }

    // Writes an item as a run that tells the change feed itself once it ends (an import, a sync
    // batch): the store's own write stays off the feed, so the view models do not hear of it.
    QString writeUnannounced(const QString& name, const QString& type, const QList<TestField>& fields = {})
    {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        ImportedItem item{id, name, fieldsPayload(fields), type, 1, QDateTime::currentMSecsSinceEpoch()};
        return awaitTask(items->importNewItems(auth->dataKey(), {item})).value(0);
    }

    void setFileCount(const QString& id, int count)
    {
        awaitTask([](db::AppDatabase* d, QString itemId, int n) -> QCoro::Task<void> {
            co_await d->execute(QStringLiteral("UPDATE items SET file_count = ? WHERE id = ?"), {n, itemId});
        }(database.get(), id, count));
    }

    HomeViewModel& makeViewModel(SharedItemsSource* sharing = nullptr, LocalSyncSource* sync = nullptr)
    {
        viewModel = std::make_unique<HomeViewModel>(*items, *auth, *search, *settingsStore, *links,
                                                    sharing ? *sharing : noShares, sync);
        viewModel->setSearchRetryDelayMs(5);
        EXPECT_TRUE(waitUntil([this] { return viewModel->hasLoaded() && !viewModel->isInitializing(); }));
        return *viewModel;
    }

    QStringList shownNames() const
    {
        QStringList names;
        for (const VaultItem& item : viewModel->filteredItems()) {
            names << item.displayName();
        }
        return names;
    }

    // What the database holds once the settings store has written what it was given.
    std::optional<QString> setting(const QString& key)
    {
        awaitTask(settingsStore->flush());
        return database->appSettings().read(key).result();
    }
    void setSetting(const QString& key, const QString& value)
    {
        settingsStore->setText(key, value);
        awaitTask(settingsStore->flush());
    }

    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<StaticDeviceIdentity> device;
    std::unique_ptr<SearchIndexService> search;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<LinkService> links;
    std::unique_ptr<ItemsRepository> items;
    FakeSharedItems noShares; // nothing shared unless a test hands its own
    std::unique_ptr<HomeViewModel> viewModel;
};

} // namespace quorvan::test
