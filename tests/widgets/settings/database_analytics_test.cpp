/*
 * Checks the figures of the analytics page from the stored rows up to the cards on screen. Each
 * vault test starts from the signed-in vault of HomeFixture and builds the service on its database
 * and items. Raw SQL then pins sizes, types and modification times, the service is asked for its
 * counts, and a screen built on the same service has to show matching texts once it has loaded.
 * The last test needs no vault and calls the formatting and counting functions directly.
 */
#include "foundation/l10n/app_localizations.h"
#include "services/app/database_analytics_service.h"
#include "shell/catalogue_setup.h"
#include "shell/home/home_fixture.h"
#include "support/scoped_time_zone.h"
#include "widgets/settings/database_analytics_screen.h"

#include <QDir>
#include <QTest>
#include <QVBoxLayout>

namespace quorvan::test {
namespace {

class DatabaseAnalyticsTest : public HomeFixture {
  protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        useCatalogue(QStringLiteral("en"));
        service = std::make_unique<DatabaseAnalyticsService>(*database, *items);
    }
    void TearDown() override
    {
        // The window goes first because its screen holds a bare pointer to the service, and the
        // service goes before the base fixture takes down the database it was built on.
        window.reset();
        service.reset();
        HomeFixture::TearDown();
    }
    // Statement and arguments are parameters of the coroutine, not captures, so its frame holds
    // its own copies across the await.
    void exec(const QString& sql, const db::SqlArgs& args = {})
    {
        awaitTask([](db::AppDatabase* d, QString s, db::SqlArgs a) -> QCoro::Task<void> {
            co_await d->execute(s, a);
        }(database, sql, args));
    }
    // Writes the row directly, so a test can choose the day. The column holds milliseconds since
    // the epoch, and which day that means depends on the time zone in force.
    void setModified(const QString& id, const QDateTime& when)
    {
        exec(QStringLiteral("UPDATE items SET last_modified = ? WHERE id = ?"),
             {when.toMSecsSinceEpoch(), id});
    }

    std::unique_ptr<DatabaseAnalyticsService> service;
    std::unique_ptr<QWidget> window;
};

TEST_F(DatabaseAnalyticsTest, EmptyVaultShowsZerosAndNoCharts)
{
    window = std::make_unique<QWidget>();
    auto* screen = new DatabaseAnalyticsScreen(service.get(), auth, false, window.get());
    window->resize(900, 700);
    window->show();
    // The figures arrive asynchronously, so no card may be read before loading has ended.
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    EXPECT_EQ(screen->cardValue("activeItems"), QStringLiteral("0"));
    EXPECT_EQ(screen->cardValue("deletedItems"), QStringLiteral("0"));
    EXPECT_EQ(screen->cardValue("relations"), QStringLiteral("0"));
    EXPECT_EQ(screen->cardValue("activeStorage"), QStringLiteral("0 B"));
    EXPECT_EQ(screen->cardValue("deletedStorage"), QStringLiteral("0 B"));
    EXPECT_TRUE(screen->sectionTitles().isEmpty());
}

TEST_F(DatabaseAnalyticsTest, CountsSizesTypesAndDaysOfAFixtureVault)
{
    // Pins the zone because days are local days. 23:59 on 1 June and 00:01 on 2 June in Berlin are
    // 21:59 and 22:01 UTC, both on 1 June, so grouping by UTC day would give 2 and 1 where 1 and 2
    // are expected below.
    ScopedTimeZone zone("Europe/Berlin");
    const QString a = addItem(QStringLiteral("Bank"), QStringLiteral("password"),
                              {{"user", "ana"}, {"pass", "x", "password"}, {"note", "n", "notes"}});
    const QString b = addItem(QStringLiteral("Mail"), QStringLiteral("password"), {{"user", "bo"}});
    const QString c = addItem(QStringLiteral("Old"), QStringLiteral("password"), {});
    const QString d = addItem(QStringLiteral("Gone"), QStringLiteral("note"), {{"body", "z"}});
    // An older type key counts under the canonical name; a field without a type counts as text.
    exec(QStringLiteral("UPDATE items SET type = 'webLogin' WHERE id = ?"), {c});
    // Deleting keeps the row and marks it with tombstone 1. It then counts as deleted, and its
    // field is missing from the field counts below.
    awaitTask(items->deleteItem(d));
    awaitTask(links->addLink(a, QStringLiteral("related"), b));
    // Three live items of 1000 and a link of 536 make 3536 active bytes, shown as 3.5 KB (3536 /
    // 1024 = 3.45). The deleted item's 2048 are kept apart.
    exec(QStringLiteral("UPDATE items SET size = 1000 WHERE tombstone = 0"));
    exec(QStringLiteral("UPDATE items SET size = 2048 WHERE tombstone = 1"));
    exec(QStringLiteral("UPDATE links SET size = 536"));
    const QDate day(2024, 6, 1);
    setModified(a, QDateTime(day, QTime(23, 59), Qt::LocalTime));
    setModified(b, QDateTime(day.addDays(1), QTime(0, 1), Qt::LocalTime));
    setModified(c, QDateTime(day.addDays(1), QTime(12, 0), Qt::LocalTime));

    EXPECT_EQ(awaitTask(service->getItemCount()), 3);
    EXPECT_EQ(awaitTask(service->getDeletedItemCount()), 1);
    EXPECT_EQ(awaitTask(service->getRelationCount()), 1);
    const StorageSizes sizes = awaitTask(service->getTotalStorageSize());
    EXPECT_EQ(sizes.active, 3536);
    EXPECT_EQ(sizes.deleted, 2048);
    const OrderedCounts types = awaitTask(service->getItemTypeCounts());
    // The service reports the type keys as stored. Only localizeItemTypeCounts joins those that
    // share a label, here 2 + 1 = 3.
    EXPECT_EQ(types, (OrderedCounts{{"password", 2}, {"webLogin", 1}}));
    const AppLocalizations l = AppLocalizations::current();
    const OrderedCounts shownTypes = localizeItemTypeCounts(types, l);
    ASSERT_EQ(shownTypes.size(), 1);
    EXPECT_EQ(shownTypes.first().second, 3);
    const auto days = awaitTask(service->getModifiedTimeStats());
    EXPECT_EQ(days.value(day), 1);
    EXPECT_EQ(days.value(day.addDays(1)), 2);

    // A map makes the comparison independent of the order in which the service lists the types.
    QMap<QString, int> fields;
    for (const auto& [name, count] : awaitTask(service->getFieldTypeCounts(auth->dataKey()))) {
        fields[name] = count;
    }
    EXPECT_EQ(fields, (QMap<QString, int>{{"text", 2}, {"password", 1}, {"notes", 1}}));

    window = std::make_unique<QWidget>();
    // Created without a parent; adding it to the layout hands it to the window, which then deletes
    // it.
    auto* screen = new DatabaseAnalyticsScreen(service.get(), auth, false);
    (new QVBoxLayout(window.get()))->addWidget(screen);
    window->resize(1000, 1400);
    window->show();
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    EXPECT_EQ(screen->cardValue("activeItems"), QStringLiteral("3"));
    EXPECT_EQ(screen->cardValue("deletedItems"), QStringLiteral("1"));
    EXPECT_EQ(screen->cardValue("relations"), QStringLiteral("1"));
    EXPECT_EQ(screen->cardValue("activeStorage"), QStringLiteral("3.5 KB"));
    EXPECT_EQ(screen->cardValue("deletedStorage"), QStringLiteral("2.0 KB"));
    EXPECT_EQ(screen->sectionTitles(), (QStringList{"Item Types", "Field Types", "Activity (Last 30 Days)"}));
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/settings");
    QDir().mkpath(dir);
    ASSERT_TRUE(runPendingEvents()); // the layout the figures asked for
    EXPECT_TRUE(window->grab().toImage().save(dir + QStringLiteral("/analytics.png")));

    // A locked vault still shows every figure but the field types.
    auth->lock();
    auto* locked = new DatabaseAnalyticsScreen(service.get(), auth, false);
    ASSERT_TRUE(waitUntil([&] { return !locked->isLoading(); }));
    EXPECT_EQ(locked->cardValue("activeItems"), QStringLiteral("3"));
    EXPECT_FALSE(locked->sectionTitles().contains(QStringLiteral("Field Types")));
    // This screen has no parent, so it is deleted by hand, while the service it points to still
    // exists.
    delete locked;
}

TEST(AnalyticsFormatting, BytesAndFieldPayloads)
{
    useCatalogue(QStringLiteral("en"));
    EXPECT_EQ(formatAnalyticsBytes(1023), QStringLiteral("1023 B"));
    EXPECT_EQ(formatAnalyticsBytes(1536), QStringLiteral("1.5 KB"));
    EXPECT_EQ(formatAnalyticsBytes(2048), QStringLiteral("2.0 KB"));
    // The unit is chosen before rounding: one byte short of 1 GB stays in MB, and 1023.999 rounds
    // to 1024.0.
    EXPECT_EQ(formatAnalyticsBytes(1073741823), QStringLiteral("1024.0 MB"));
    EXPECT_EQ(formatAnalyticsBytes(1073741824), QStringLiteral("1.0 GB"));
    OrderedCounts counts;
    // The result tells whether the payload could be read, not whether it added anything. Counts
    // are added to the list passed in.
    EXPECT_TRUE(DatabaseAnalyticsService::countFieldTypes(R"({"fields":[{"type":"text"}]})", counts));
    EXPECT_TRUE(counts.isEmpty()); // task lists and other object payloads add nothing
    // A missing type and a null type both count as unknown, and the bare number 3 is passed over.
    EXPECT_TRUE(
        DatabaseAnalyticsService::countFieldTypes(R"([{"key":"a"},{"type":null},{"type":"otp"},3])", counts));
    EXPECT_EQ(counts, (OrderedCounts{{"unknown", 2}, {"otp", 1}}));
    EXPECT_FALSE(DatabaseAnalyticsService::countFieldTypes("\xff\xfe[", counts));
    // Unknown and text share one label, so their counts merge into a single entry of 2 + 1 = 3.
    const OrderedCounts shown =
        localizeFieldTypeCounts({{"unknown", 2}, {"text", 1}}, AppLocalizations::current());
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.first().second, 3);
}

} // namespace
} // namespace quorvan::test
