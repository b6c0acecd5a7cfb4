/*
 * Gives each test a real vault and, on request, a home view model over it. SetUp opens the vault
 * and borrows pointers to its services; the helpers write items and settings through those and
 * block until each write has finished. makeViewModel comes after SetUp and waits for the first
 * load, so a test can check the list at once. TearDown ends the view model before the vault it
 * works on.
 */
#pragma once

#include "database/db/app_database.h"
#include "foundation/l10n/qstring_printer.h"
#include "foundation/worker/crypto_service.h"
#include "services/app/auth_service.h"
#include "store/records/change_log_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_vault.h"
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
    // Used when a test gives just a key and a value; the codes in the vault change tests pass
    // "otp" here instead.
    QString type = QStringLiteral("text");
};

// Builds the JSON array stored as an item's payload. One field {"user", "ann"} gives
// [{"key":"user","label":"","type":"text","value":"ann"}], as QJsonObject sorts its keys; no
// fields give [].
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
    // Each answer is a copy of the field as it stands at the call, so a test may change the fields
    // between two loads.
    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override { co_return directions; }
    QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() override { co_return origins; }
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override { co_return QSet<QString>(readOnly); }
    QHash<QString, ShareDirection> directions;
    QHash<QString, QString> origins;
    QSet<QString> readOnly;
};

// A real vault: SQLite file, real crypto, a registered and unlocked account, the item store as
// the registry builds it.
class HomeFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vault =
            TestVault::build()
                .named(QStringLiteral("home"))
                .device(QStringLiteral("4a1c7a0e-1111-4222-8333-444455556666"), QStringLiteral("Test device"))
                .registered()
                .open();
        database = &vault->database();
        settingsStore = &vault->settings();
        awaitTask(settingsStore->ready());
        auth = &vault->auth();
        search = &vault->search();
        changeLog = &vault->changeLog();
        links = &vault->links();
        items = &vault->items();
    }

    void TearDown() override
    {
        // The view model was built on references to services the vault owns, so it has to go
        // first.
        viewModel.reset();
        vault.reset();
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
        // An import that returns no id yields an empty string here instead of an out-of-range
        // access.
        return awaitTask(items->importNewItems(auth->dataKey(), {item})).value(0);
    }

    void setFileCount(const QString& id, int count)
    {
        // The values go in as parameters because a coroutine copies those into its own frame,
        // while captures would stay behind in the lambda object.
        awaitTask([](db::AppDatabase* d, QString itemId, int n) -> QCoro::Task<void> {
            co_await d->execute(QStringLiteral("UPDATE items SET file_count = ? WHERE id = ?"), {n, itemId});
        }(database, id, count));
    }

    // A second call replaces the view model, so references returned earlier dangle. Without a
    // sharing source it uses noShares; a null sync is passed on as it is.
    HomeViewModel& makeViewModel(SharedItemsSource* sharing = nullptr, LocalSyncSource* sync = nullptr)
    {
        viewModel = std::make_unique<HomeViewModel>(*items, *auth, *search, *settingsStore, *links,
                                                    sharing ? *sharing : noShares, sync);
        viewModel->setSearchRetryDelayMs(5);
        // EXPECT rather than ASSERT, since ASSERT needs a void function. On a timeout the test is
        // marked failed but still goes on with this model.
        EXPECT_TRUE(waitUntil([this] { return viewModel->hasLoaded() && !viewModel->isInitializing(); }));
        return *viewModel;
    }

    // Names in the order the filtered list has them. Call makeViewModel first, as viewModel is
    // null until then.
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
        // The read below goes straight to the database, so a value still queued in the store would
        // be missed without this flush.
        awaitTask(settingsStore->flush());
        return database->appSettings().read(key).result();
    }
    void setSetting(const QString& key, const QString& value)
    {
        settingsStore->setText(key, value);
        awaitTask(settingsStore->flush());
    }

    std::unique_ptr<TestVault> vault;
    // This and the pointers below are borrowed from vault and dangle once TearDown has reset it.
    db::AppDatabase* database = nullptr;
    SettingsStore* settingsStore = nullptr;
    AuthService* auth = nullptr;
    SearchIndexService* search = nullptr;
    ChangeLogService* changeLog = nullptr;
    LinkService* links = nullptr;
    ItemsRepository* items = nullptr;
    FakeSharedItems noShares; // nothing shared unless a test hands its own
    std::unique_ptr<HomeViewModel> viewModel;
};

} // namespace quorvan::test
