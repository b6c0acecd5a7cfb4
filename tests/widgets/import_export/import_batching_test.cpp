#include "foundation/runtime/vault_change_notifier.h"
#include "services/import_export/vault_fixture.h"
#include "support/test_env.h"

#include <QSignalSpy>

#include <QCoro/QCoroFuture>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::awaitTask;

QCoro::Task<db::ResultSet> rowsOf(QFuture<db::ResultSet> future)
{
    co_return co_await future;
}

qint64 count(test::ExportVault& vault, const QString& sql)
{
    return awaitTask(rowsOf(vault.database->query(sql))).at(0).at(0).toInt();
}

// A bulk import writes everything a single create writes (row, search rows, change-log entry)
// but wakes change listeners once per written batch, not once per item.
TEST(ImportBatching, StoresEveryItemFullyAndNotifiesPerBatch)
{
    test::ExportVault vault(test::freshDir(QStringLiteral("batching")));
    const int total = ImportService::kImportBatch + 7;
    QList<ParsedItem> items;
    for (int i = 0; i < total; ++i) {
        ParsedItem item;
        item.id = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        item.name = QStringLiteral("Site %1").arg(i);
        item.type = QStringLiteral("password");
        item.fields = {nlohmann::ordered_json{
            {"key", "username"}, {"label", "User"}, {"value", "user" + std::to_string(i)}, {"type", "text"}}};
        item.lastModified = 1700000000000 + i;
        items << item;
    }
    QSignalSpy spy(vault.changeLog, &ChangeLogService::localChanges);
    // Every list of the vault hears of the import once, when it is done.
    QSignalSpy notices(&vault.database->changes(), &VaultChangeNotifier::changed);
    const ImportResult result = awaitTask(vault.importer->importItems(items, {}, {}, {}, ImportOptions{}));
    EXPECT_EQ(result.imported, total);
    EXPECT_TRUE(result.errors.isEmpty());
    EXPECT_EQ(spy.count(), 2);
    ASSERT_EQ(notices.count(), 1);
    EXPECT_TRUE(notices.at(0).at(0).value<VaultChange>().kinds.testFlag(VaultChangeKind::items));
    EXPECT_EQ(count(vault, QStringLiteral("SELECT COUNT(*) FROM items WHERE tombstone = 0")), total);
    EXPECT_EQ(count(vault, QStringLiteral("SELECT COUNT(DISTINCT item_id) FROM search_index")), total);
    EXPECT_EQ(count(vault, QStringLiteral("SELECT COUNT(*) FROM change_log WHERE op_type = 'create'")),
              total);

    // Again: every id has a row now, so everything is skipped and nothing is announced.
    const ImportResult again = awaitTask(vault.importer->importItems(items, {}, {}, {}, ImportOptions{}));
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.skipped, total);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(notices.count(), 1);
}

} // namespace
} // namespace quorvan
