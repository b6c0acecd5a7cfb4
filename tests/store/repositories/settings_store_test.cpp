/*
 * Checks a settings store that answers reads from memory and writes its changes to app_settings in
 * delayed batches. The tests change values through the setters and await flush before they look at
 * the table with plain SQL, since until then a row may still hold the old value. One test closes
 * the vault and opens the same folder again to see what reached the disk. Another runs two stores
 * on one database and lets the event loop carry the write of one to the other.
 */
#include "item_store_fixture.h"

#include "store/repositories/settings_store.h"
#include "support/await_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>

using namespace quorvan;
using namespace quorvan::test;

class SettingsStoreTest : public ItemStoreTest {
  protected:
    std::unique_ptr<SettingsStore> openStore()
    {
        auto store = std::make_unique<SettingsStore>(*database);
        // A short delay keeps a test that waits for a timed write quick.
        store->setWriteDelayMs(10);
        awaitTask(store->load());
        return store;
    }
    std::optional<QString> stored(const QString& key)
    {
        const auto rows = query(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key});
        // A missing row gives nullopt, which keeps a removed key apart from one stored as empty
        // text.
        return rows.empty() ? std::nullopt : std::optional<QString>(rows.at(0).at(0).toText());
    }
    // Running the event loop is what lets queued signals arrive. After five seconds it returns
    // without failing, so the caller's next expectation has to report the timeout.
    static void waitUntil(const std::function<bool()>& condition)
    {
        QDeadlineTimer deadline(5000);
        while (!condition() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        }
    }
};

TEST_F(SettingsStoreTest, WritesOfOneIntervalGoOutInOneJobWithTheLastValues)
{
    // Inserted before the store loads, so that the removal below meets a value the store knows.
    exec(QStringLiteral("INSERT INTO app_settings (key, value) VALUES ('gone', 'x')"));
    auto store = openStore();
    store->setText(QStringLiteral("home_search_query"), QStringLiteral("a"));
    store->setText(QStringLiteral("home_search_query"), QStringLiteral("ab"));
    store->setText(QStringLiteral("home_search_query"), QStringLiteral("abc"));
    store->setText(QStringLiteral("home_filter_shared"), QStringLiteral("true"));
    store->setNumber(QStringLiteral("home_scroll_offset"), 42);
    store->remove(QStringLiteral("gone"));
    // Readable at once, before anything reached the database.
    EXPECT_EQ(store->text(QStringLiteral("home_search_query")), QStringLiteral("abc"));
    EXPECT_TRUE(store->flag(QStringLiteral("home_filter_shared"), false));
    EXPECT_EQ(store->number(QStringLiteral("home_scroll_offset"), 0), 42);
    EXPECT_EQ(store->value(QStringLiteral("gone")), std::nullopt);

    awaitTask(store->flush());
    // Six calls on four keys became one job: the three search texts collapse into the last, and
    // the removal travels along with the writes.
    EXPECT_EQ(store->writeJobs(), 1);
    EXPECT_EQ(stored(QStringLiteral("home_search_query")), QStringLiteral("abc"));
    EXPECT_EQ(stored(QStringLiteral("home_filter_shared")), QStringLiteral("true"));
    EXPECT_EQ(stored(QStringLiteral("home_scroll_offset")), QStringLiteral("42"));
    EXPECT_EQ(stored(QStringLiteral("gone")), std::nullopt);

    awaitTask(store->flush());
    EXPECT_EQ(store->writeJobs(), 1) << "nothing left to write";
}

TEST_F(SettingsStoreTest, ChangedNamesTheKeyOnlyWhenTheValueChanges)
{
    auto store = openStore();
    QSignalSpy spy(store.get(), &SettingsStore::changed);
    store->setText(QStringLiteral("theme_mode"), QStringLiteral("dark"));
    store->setText(QStringLiteral("theme_mode"), QStringLiteral("dark"));
    store->remove(QStringLiteral("never_set"));
    store->setText(QStringLiteral("theme_mode"), QStringLiteral("false"));
    store->remove(QStringLiteral("theme_mode"));
    // Five calls, three signals: setting dark, changing it to false and removing it. The repeated
    // dark and the removal of an unset key stay silent.
    ASSERT_EQ(spy.count(), 3);
    for (const auto& args : spy) {
        EXPECT_EQ(args.at(0).toString(), QStringLiteral("theme_mode"));
    }
    awaitTask(store->flush());
}

TEST_F(SettingsStoreTest, ValuesSurviveARestartIncludingWritesNotYetFlushed)
{
    const QString path = database->filePath();
    {
        // The inner scope ends the store while the vault is still open, because the store works on
        // that vault's database and its last write has to land there.
        auto store = openStore();
        store->setText(QStringLiteral("vault_title"), QStringLiteral("Home"));
        awaitTask(store->flush());
        store->setText(QStringLiteral("persist_settings"),
                       QStringLiteral("false")); // still waiting at destruction
    }
    const QString folder = vault->dir();
    // The old vault has to be gone before the folder is opened again, and the fixture's database
    // pointer must then be moved to the new one.
    vault.reset();
    vault = TestVault::build().inFolder(folder).open();
    database = &vault->database();
    ASSERT_EQ(database->filePath(), path);

    auto reopened = openStore();
    EXPECT_TRUE(reopened->isLoaded());
    EXPECT_EQ(reopened->text(QStringLiteral("vault_title")), QStringLiteral("Home"));
    EXPECT_FALSE(reopened->flag(QStringLiteral("persist_settings"), true));
    EXPECT_EQ(reopened->writeJobs(), 0);
}

TEST_F(SettingsStoreTest, WritesOfAnotherStoreAreReadBack)
{
    auto store = openStore();
    auto other = openStore();
    // The spy is attached before the other store writes, or the signal could be missed.
    QSignalSpy spy(store.get(), &SettingsStore::changed);
    other->setText(QStringLiteral("language"), QStringLiteral("de"));
    await(other->flush());
    waitUntil([&] { return spy.count() > 0; });
    EXPECT_EQ(store->text(QStringLiteral("language")), QStringLiteral("de"));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("language"));
}
