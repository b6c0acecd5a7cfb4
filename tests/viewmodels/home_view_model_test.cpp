/*
 * Drives HomeViewModel through the fixture's repositories, settings and search, and checks the
 * list it shows, its selection, its change signals and the settings it stores. A typical test
 * first writes items and stored settings, then builds the view model, because that is when it
 * reads them, and then awaits each operation before looking at the result. Sharing and local sync
 * are replaced by fakes that a test fills in. The last two tests destroy the view model during its
 * start-up while a latch holds the database back.
 */
#include "shell/home/home_fixture.h"
#include <QDateTime>

#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/vault_change_notifier.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstring>
#include <latch>
#include <new>

namespace quorvan::test {
namespace {

// Adds the sample data that the sorting, search and selection tests share. Under the default
// order, by name ascending, it shows as Apple, banana, Car, cherry, and tests that pick items by
// position rely on that.
class HomeViewModelTest : public HomeFixture {
  protected:
    // Four items with distinct names, contents and edit times (created in this order).
    // Items made within one millisecond would tie on their edit time.
    static void nextMillisecond()
    {
        // Spins until the wall clock shows another value, which takes about a millisecond at most.
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        while (QDateTime::currentMSecsSinceEpoch() == start) {
        }
    }

    // The data is chosen so that the orders differ: creation gives banana, Apple, Car, cherry,
    // names give Apple, banana, Car, cherry, and contents give cherry, Car, Apple, banana. Mixed
    // capitals expose a case-sensitive sort, which would put Car before banana and "Zeta" before
    // "alpha".
    void addSortable()
    {
        addItem(QStringLiteral("banana"), QStringLiteral("note"),
                {{QStringLiteral("content"), QStringLiteral("Zeta")}});
        nextMillisecond();
        addItem(QStringLiteral("Apple"), QStringLiteral("password"),
                {{QStringLiteral("website"), QStringLiteral("beta")}});
        nextMillisecond();
        // Has no name of its own; the list shows it as "Car", and sorting by name must use that
        // displayed text.
        addItem(QString(), QStringLiteral("car"), {{QStringLiteral("makeModel"), QStringLiteral("alpha")}});
        nextMillisecond();
        addItem(QStringLiteral("cherry"), QStringLiteral("pin"), {});
    }
};

// The expected list stays empty for the two modification-time orders, since the test works those
// out from the items themselves.
struct SortCase {
    SortOption option;
    QStringList expected;
};

// Uses WithParamInterface and not TestWithParam, because the fixture already brings the gtest base
// class and a second one would be ambiguous.
class HomeSortTest : public HomeViewModelTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(HomeSortTest, OrdersTheShownList)
{
    addSortable();
    // Distinct edit times: creation order is the modification order.
    HomeViewModel& vm = makeViewModel();
    awaitTask(vm.setSortOption(GetParam().option));
    // A reload that overtook the sort sorts again; wait for it.
    waitUntil([&] { return !vm.isInitializing() && !vm.isLoading(); });
    // The expectation for time orders comes from the lastModified values the view model holds,
    // sorted here independently of its own sorting.
    if (GetParam().option == SortOption::modifiedAsc || GetParam().option == SortOption::modifiedDesc) {
        QList<VaultItem> byTime = vm.items();
        std::stable_sort(byTime.begin(), byTime.end(), [](const VaultItem& a, const VaultItem& b) {
            return a.lastModified < b.lastModified;
        });
        QStringList expected;
        for (const VaultItem& i : byTime) {
            expected << i.displayName();
        }
        // Reversing equals a descending sort only because no two items share an edit time; with
        // ties the two could differ.
        if (GetParam().option == SortOption::modifiedDesc) {
            std::reverse(expected.begin(), expected.end());
        }
        EXPECT_EQ(shownNames(), expected);
    } else {
        EXPECT_EQ(shownNames(), GetParam().expected);
    }
    // The option is stored under its toString name, the same form the next test writes by hand as
    // "contentDesc".
    EXPECT_EQ(setting(setting::homeSortOption.name()), toString(GetParam().option));
}

// The test names come from toString as well, so each option's name has to be a valid gtest name
// and differ from the others.
INSTANTIATE_TEST_SUITE_P(
    AllOrders, HomeSortTest,
    ::testing::Values(SortCase{SortOption::nameAsc, {"Apple", "banana", "Car", "cherry"}},
                      SortCase{SortOption::nameDesc, {"cherry", "Car", "banana", "Apple"}},
                      SortCase{SortOption::modifiedAsc, {}}, SortCase{SortOption::modifiedDesc, {}},
                      // Empty content (the pin) sorts first; then alpha, beta, zeta.
                      SortCase{SortOption::contentAsc, {"cherry", "Car", "Apple", "banana"}},
                      SortCase{SortOption::contentDesc, {"banana", "Apple", "Car", "cherry"}}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return toString(info.param.option).toStdString(); });

TEST_F(HomeViewModelTest, StoredSortOptionIsReadAndUnknownNamesFallBack)
{
    addSortable();
    setSetting(setting::homeSortOption.name(), QStringLiteral("contentDesc"));
    // Content descending puts banana first, as its content "Zeta" sorts last. With the default
    // order Apple would be first, so the check cannot pass by accident.
    EXPECT_EQ(makeViewModel().sortOption(), SortOption::contentDesc);
    EXPECT_EQ(shownNames().first(), QStringLiteral("banana"));
    for (const char* stored : {"", "bogus"}) {
        // The stored option is read when a view model is built, so the old one is dropped and a
        // new one made for each stored value.
        viewModel.reset();
        setSetting(setting::homeSortOption.name(), QString::fromLatin1(stored));
        EXPECT_EQ(makeViewModel().sortOption(), SortOption::nameAsc) << stored;
    }
}

TEST_F(HomeViewModelTest, SearchFiltersByIndexAndBlankQueryMatchesNothing)
{
    addSortable();
    HomeViewModel& vm = makeViewModel();
    // A lower-case beginning of a word is enough to find "Apple".
    awaitTask(vm.search(QStringLiteral("app")));
    EXPECT_EQ(shownNames(), QStringList{"Apple"});
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(setting(setting::homeSearchQuery.name()), QStringLiteral("app"));
    // Spaces only still count as a query, one that matches nothing. The null string below ends the
    // search and brings all four items back.
    awaitTask(vm.search(QStringLiteral("   ")));
    EXPECT_TRUE(vm.filteredItems().isEmpty());
    awaitTask(vm.search(QString()));
    EXPECT_EQ(vm.filteredItems().size(), 4);
}

TEST_F(HomeViewModelTest, AnOvertakenSearchDoesNotOverwriteTheNewerResult)
{
    addSortable();
    HomeViewModel& vm = makeViewModel();
    // The long retry delay keeps the first search unfinished while the second runs; with a short
    // one it could be done before they overlap.
    vm.setSearchRetryDelayMs(200);
    // The first query finds nothing and waits to ask again; the second answers first.
    auto slow = vm.search(QStringLiteral("nothingmatches"));
    // Both searches are started before either is awaited, otherwise they would simply run one
    // after the other.
    auto fast = vm.search(QStringLiteral("cherry"));
    awaitTask(std::move(fast));
    // Waiting for the overtaken search too is essential: its late finish is the moment when it
    // could replace the newer result, so the checks have to come after it.
    awaitTask(std::move(slow));
    EXPECT_EQ(vm.searchQuery(), QStringLiteral("cherry"));
    EXPECT_EQ(shownNames(), QStringList{"cherry"});
    EXPECT_FALSE(vm.isLoading());
}

TEST_F(HomeViewModelTest, TypeFilterReadsLegacyKeysAndCountsCanonically)
{
    // The old type key "webLogin" has to be treated as "password" in both the count and the
    // filter, which is why the count below is 2 with only one item stored as "password".
    addItem(QStringLiteral("Old login"), QStringLiteral("webLogin"),
            {{QStringLiteral("username"), QStringLiteral("u")}});
    addItem(QStringLiteral("New login"), QStringLiteral("password"), {});
    addItem(QStringLiteral("A note"), QStringLiteral("note"), {});
    addItem(QStringLiteral("Standalone"), QStringLiteral("task"), {});
    HomeViewModel& vm = makeViewModel();
    EXPECT_EQ(vm.items().size(), 3) << "standalone tasks are not items of this list";
    EXPECT_EQ(vm.typeCounts().value(QStringLiteral("password")), 2);
    awaitTask(vm.setFilterType(QStringLiteral("password")));
    EXPECT_EQ(shownNames(), (QStringList{"New login", "Old login"}));
    EXPECT_EQ(setting(setting::homeFilterType.name()), QStringLiteral("password"));
    awaitTask(vm.setFilterType(std::nullopt));
    EXPECT_EQ(vm.filteredItems().size(), 3);
    // Clearing the filter removes the setting altogether instead of storing an empty value.
    EXPECT_FALSE(setting(setting::homeFilterType.name()).has_value());
}

TEST_F(HomeViewModelTest, SharedAndHasFilesFilters)
{
    const QString shared = addItem(QStringLiteral("Shared one"), QStringLiteral("note"));
    const QString withFiles = addItem(QStringLiteral("With files"), QStringLiteral("note"));
    addItem(QStringLiteral("Plain"), QStringLiteral("note"));
    // The count below is of items with files, not of files: one item with two files gives 1.
    setFileCount(withFiles, 2);
    FakeSharedItems sharing;
    sharing.directions.insert(shared, ShareDirection::incoming);
    HomeViewModel& vm = makeViewModel(&sharing);
    EXPECT_EQ(vm.sharedItemCount(), 1);
    EXPECT_EQ(vm.filesItemCount(), 1);
    EXPECT_TRUE(vm.isReceivedItem(shared));
    awaitTask(vm.setSharedFilter(true));
    EXPECT_EQ(shownNames(), QStringList{"Shared one"});
    EXPECT_EQ(setting(setting::homeFilterShared.name()), QStringLiteral("true"));
    awaitTask(vm.setSharedFilter(false));
    // Switched on, the filter is stored as "true"; switched off, its entry is removed and no
    // "false" is written.
    EXPECT_FALSE(setting(setting::homeFilterShared.name()).has_value());
    awaitTask(vm.setHasFilesFilter(true));
    EXPECT_EQ(shownNames(), QStringList{"With files"});
}

TEST_F(HomeViewModelTest, LegacySharedFilterValueAndDisabledPersistence)
{
    addSortable();
    // An older form kept the shared filter as a type named "_shared". It must turn into the shared
    // flag and leave no type filter behind, because no item has such a type.
    setSetting(setting::homeFilterType.name(), QStringLiteral("_shared"));
    HomeViewModel& vm = makeViewModel();
    EXPECT_TRUE(vm.showSharedOnly());
    EXPECT_FALSE(vm.filterType().has_value());

    // The id is looked up while this view model still exists. Cherry is last in the default order,
    // so finding it selected later cannot be the fallback to the first item.
    QString cherryId;
    for (const VaultItem& i : vm.items()) {
        if (i.displayName() == QLatin1String("cherry")) {
            cherryId = i.id;
        }
    }
    viewModel.reset();
    // With persistence off, the stored filter and query are ignored at start-up, and the new sort
    // order set below is applied without being written.
    setSetting(setting::persistSettings.name(), QStringLiteral("false"));
    setSetting(setting::homeSearchQuery.name(), QStringLiteral("cherry"));
    setSetting(setting::lastSelectedItemId.name(), cherryId);
    HomeViewModel& fresh = makeViewModel();
    EXPECT_FALSE(fresh.showSharedOnly());
    EXPECT_TRUE(fresh.searchQuery().isEmpty());
    EXPECT_EQ(fresh.selectedItemId(), cherryId) << "the last selection is read regardless";
    awaitTask(fresh.setSortOption(SortOption::nameDesc));
    EXPECT_EQ(setting(setting::homeSortOption.name()), std::nullopt);
}

TEST_F(HomeViewModelTest, DetailSelectionSurvivesReloadsOrFallsBack)
{
    addSortable();
    HomeViewModel& vm = makeViewModel();
    EXPECT_EQ(vm.selectedItemId(), vm.filteredItems().first().id) << "first item without a remembered one";
    // Deliberately not the first item, so that keeping the selection can be told apart from
    // falling back to the first.
    const QString third = vm.filteredItems().at(2).id;
    awaitTask(vm.selectItem(third));
    EXPECT_EQ(setting(setting::lastSelectedItemId.name()), third);
    awaitTask(vm.refresh());
    EXPECT_EQ(vm.selectedItemId(), third);
    // Deletes through the repository, behind the view model's back. The refresh then finds the
    // selected id gone and must choose the first item.
    awaitTask(items->deleteItem(third));
    awaitTask(vm.refresh());
    EXPECT_EQ(vm.selectedItemId(), vm.filteredItems().first().id);
    // With no items shown there is nothing to fall back to, so the selection has to become empty
    // instead of keeping a hidden item.
    awaitTask(vm.search(QStringLiteral("zzzz")));
    awaitTask(vm.refresh());
    EXPECT_FALSE(vm.selectedItemId().has_value());
}

TEST_F(HomeViewModelTest, MultiSelection)
{
    addSortable();
    HomeViewModel& vm = makeViewModel();
    const QString a = vm.filteredItems().at(0).id;
    const QString b = vm.filteredItems().at(1).id;
    // Selects the second item before the first, so that selection order and list order differ and
    // the check below can tell which one is kept.
    vm.toggleItemSelection(b);
    vm.toggleItemSelection(a);
    EXPECT_EQ(vm.selectedItemIds(), (QStringList{b, a})) << "selection order is kept";
    EXPECT_TRUE(vm.isMultiSelectionMode());
    vm.toggleItemSelection(b);
    EXPECT_EQ(vm.selectedItemIds(), QStringList{a});
    vm.selectAll();
    EXPECT_TRUE(vm.areAllItemsSelected());
    vm.clearSelection();
    EXPECT_FALSE(vm.isMultiSelectionMode());
    awaitTask(vm.search(QStringLiteral("zzzz")));
    EXPECT_FALSE(vm.areAllItemsSelected()) << "an empty list is never all selected";
}

TEST_F(HomeViewModelTest, QuietRefreshAndSameNavigationIndexDoNotNotify)
{
    addSortable();
    HomeViewModel& vm = makeViewModel();
    // Connected only after the view model is ready, so signals from start-up are not counted.
    QSignalSpy spy(&vm, &HomeViewModel::changed);
    awaitTask(vm.refresh(true));
    // Index 0 is already the current one; setting it again must not signal. Index 3 below is a
    // real change and does.
    vm.setNavigationIndex(0);
    EXPECT_EQ(spy.count(), 0);
    // Written without a notice on the change feed, so the single signal counted below can only
    // come from the quiet refresh, which does signal when the list has changed.
    writeUnannounced(QStringLiteral("Date"), QStringLiteral("note"));
    awaitTask(vm.refresh(true));
    EXPECT_EQ(spy.count(), 1);
    vm.setNavigationIndex(3);
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(HomeViewModelTest, BulkDeleteWalksProgressAndSoftDeletes)
{
    addSortable();
    HomeViewModel& vm = makeViewModel();
    vm.toggleItemSelection(vm.filteredItems().at(0).id);
    vm.toggleItemSelection(vm.filteredItems().at(1).id);
    // Records the progress at each change signal. The test looks for 0, 1 and 2 of 2 with
    // contains, since other changes may signal in between and their number is not part of the
    // contract.
    QList<std::tuple<bool, int, int>> seen;
    QObject::connect(&vm, &HomeViewModel::changed, [&] {
        seen.append({vm.isBulkProcessing(), vm.bulkProcessed(), vm.bulkTotal()});
    });
    EXPECT_EQ(awaitTask(vm.deleteSelectedItems()), 2);
    EXPECT_TRUE(seen.contains(std::make_tuple(true, 0, 2)));
    EXPECT_TRUE(seen.contains(std::make_tuple(true, 1, 2)));
    EXPECT_TRUE(seen.contains(std::make_tuple(true, 2, 2)));
    EXPECT_FALSE(vm.isBulkProcessing());
    // The first two in name order, Apple and banana, were the selected ones. The repository is
    // asked as well, so that removing them from the shown list alone would not pass.
    EXPECT_EQ(shownNames(), (QStringList{"Car", "cherry"}));
    EXPECT_EQ(awaitTask(items->getAllItems(auth->dataKey())).size(), 2);
}

TEST_F(HomeViewModelTest, BulkDuplicateSkipsReceivedItemsAndCopiesLinks)
{
    const QString source = addItem(QStringLiteral("Source"), QStringLiteral("note"),
                                   {{QStringLiteral("content"), QStringLiteral("text")}});
    const QString target = addItem(QStringLiteral("Target"), QStringLiteral("note"));
    const QString received = addItem(QStringLiteral("Received"), QStringLiteral("note"));
    awaitTask(links->addLink(source, QString::fromLatin1(kRelatedToRole), target));
    FakeSharedItems sharing;
    // An item shared in both directions counts as received too, and received items must not be
    // copied.
    sharing.directions.insert(received, ShareDirection::both);
    HomeViewModel& vm = makeViewModel(&sharing);
    vm.toggleItemSelection(received);
    // The result counts the copies made, while the progress counts the items handled: the skipped
    // item gives 0 copies but 1 of 1 processed.
    EXPECT_EQ(awaitTask(vm.duplicateSelectedItems(true, AppLocalizations::english())), 0);
    EXPECT_EQ(vm.bulkProcessed(), 1);
    EXPECT_EQ(vm.bulkTotal(), 1);

    vm.toggleItemSelection(source);
    EXPECT_EQ(awaitTask(vm.duplicateSelectedItems(true, AppLocalizations::english())), 1);
    // The suffix comes from the localization passed to the call, here the English one.
    EXPECT_TRUE(shownNames().contains(QStringLiteral("Source Copy")));
    QString copyId;
    for (const VaultItem& i : vm.items()) {
        if (i.displayName() == QLatin1String("Source Copy")) {
            copyId = i.id;
        }
    }
    const QList<Link> forward = awaitTask(links->getForwardLinks(copyId));
    // Stops here if the link was not copied, since first() below needs an element. The copy must
    // point to the same target as the source does.
    ASSERT_EQ(forward.size(), 1);
    EXPECT_EQ(forward.first().toId, target);
}

// Reports a fixed id for this device and knows a single paired laptop, enough to tell paired,
// unknown and own origins apart.
class FakeSync : public LocalSyncSource {
  public:
    QCoro::Task<QString> localDeviceId() override { co_return QStringLiteral("local"); }
    QList<PairedDeviceInfo> pairedDevices() const override
    {
        return {{QStringLiteral("laptop-id"), QStringLiteral("Laptop")}};
    }
};

TEST_F(HomeViewModelTest, SyncedDataReloadsQuietlyOnItsFeedNoticeAndOriginsNameDevices)
{
    const QString a = addItem(QStringLiteral("From laptop"), QStringLiteral("note"));
    const QString b = addItem(QStringLiteral("From elsewhere"), QStringLiteral("note"));
    const QString c = addItem(QStringLiteral("Mine"), QStringLiteral("note"));
    FakeSharedItems sharing;
    sharing.directions = {
        {a, ShareDirection::incoming}, {b, ShareDirection::incoming}, {c, ShareDirection::outgoing}};
    // Three origins, three answers: "laptop-id" is paired and gives the name "Laptop", "phone-id"
    // is unknown and is shown as the id itself, and this device's own item has no origin to show.
    sharing.origins = {
        {a, QStringLiteral("laptop-id")}, {b, QStringLiteral("phone-id")}, {c, QStringLiteral("local")}};
    FakeSync sync;
    HomeViewModel& vm = makeViewModel(&sharing, &sync);
    EXPECT_EQ(vm.sharedItemOriginDeviceName(a), QStringLiteral("Laptop"));
    EXPECT_EQ(vm.sharedItemOriginDeviceName(b), QStringLiteral("phone-id"));
    EXPECT_FALSE(vm.sharedItemOriginDeviceName(c).has_value());

    // Placed after the name checks, so that only signals caused by the steps below are counted.
    QSignalSpy spy(&vm, &HomeViewModel::changed);
    writeUnannounced(QStringLiteral("Synced in"), QStringLiteral("note"));
    Q_EMIT sync.changed(); // what local sync shows changed: the list stays as it is
    ASSERT_TRUE(runPendingEvents());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(vm.items().size(), 3);
    database->changes().announceTables({QStringLiteral("items")}); // as the sync run announces it
    // The reload runs asynchronously after the notice, so the test waits for the one signal before
    // looking at the list.
    EXPECT_TRUE(waitUntil([&] { return spy.count() == 1; }));
    EXPECT_EQ(vm.items().size(), 4);

    vm.toggleItemSelection(a);
    // Watches the repository and not the view model, because the deletion has to be announced
    // there, once and with the item's id.
    QSignalSpy deleted(items, &ItemsRepository::itemDeleted);
    awaitTask(vm.deleteSelectedItems());
    ASSERT_EQ(deleted.count(), 1); // the sharing services revoke its shares on this
    EXPECT_EQ(deleted.front().front().toString(), a);
}

TEST_F(HomeViewModelTest, ViewModelGoneDuringItsStartUpTouchesNothing)
{
    addItem(QStringLiteral("one"), QStringLiteral("note"));
    // The database answers only once the view model is gone, whose memory is then scribbled over.
    std::latch open{1};
    // Occupies the database until the latch opens, so the start-up queries made by the constructor
    // below have to wait behind it.
    auto gate = database->run([&open](db::Connection&) {
        open.wait();
        return 0;
    });
    // The object is built in a local buffer so that its memory still belongs to the test after the
    // destructor has run and may be overwritten. On the heap it would go back to the allocator.
    // The alignas is required for placement new.
    alignas(HomeViewModel) unsigned char storage[sizeof(HomeViewModel)];
    auto* vm = new (storage) HomeViewModel(*items, *auth, *search, *settingsStore, *links, noShares);
    // Has to be read before the destructor. It proves that start-up was still under way when the
    // view model went, without which the test would show nothing.
    const bool waiting = vm->isInitializing();
    // An object made with placement new must be destroyed by an explicit call; delete would try to
    // free the buffer.
    vm->~HomeViewModel();
    // A nonzero pattern makes a late use of the old object likely to show itself, where zeros
    // could pass for null pointers and false flags.
    std::memset(storage, 0xA5, sizeof storage);
    // Only now may the held-back queries be answered. Opening the latch earlier could let the
    // answers arrive while the view model still exists.
    open.count_down();
    // Further settings reads give the late answers a chance to arrive while the buffer is still in
    // scope and filled with the pattern.
    for (int i = 0; i < 5; ++i) {
        setting(QStringLiteral("home_sort_option"));
    }
    EXPECT_TRUE(waiting);
}

TEST_F(HomeViewModelTest, ViewModelGoneWhileItsStartUpSearchRunsTouchesNothing)
{
    addItem(QStringLiteral("one"), QStringLiteral("note"));
    // A stored query makes the start-up go on to a search after loading, and that second stage is
    // the one interrupted here.
    setSetting(setting::homeSearchQuery.name(), QStringLiteral("one"));
    std::latch open{1};
    // Empty until the handler below fills it, as the database must not be held back before the
    // items have been loaded. It also keeps the handler from queuing a second job.
    std::optional<QFuture<int>> gate;
    alignas(HomeViewModel) unsigned char storage[sizeof(HomeViewModel)];
    auto* vm = new (storage) HomeViewModel(*items, *auth, *search, *settingsStore, *links, noShares);
    // Once its items are loaded the start-up searches for the stored query. The database answers
    // that search only once the view model is gone, whose memory is then scribbled over.
    QObject::connect(vm, &HomeViewModel::changed, [&] {
        // True once the items are there, while start-up still has its search ahead. Queuing the
        // waiting job at this signal puts it in front of that search.
        if (!gate && vm->hasLoaded() && !vm->isLoading()) {
            gate = database->run([&open](db::Connection&) {
                open.wait();
                return 0;
            });
        }
    });
    // Returns when the database is blocked, not when start-up has finished; the view model must be
    // destroyed in between.
    waitUntil([&] { return gate.has_value(); });
    const bool waiting = vm->isInitializing();
    vm->~HomeViewModel();
    std::memset(storage, 0xA5, sizeof storage);
    open.count_down();
    for (int i = 0; i < 5; ++i) {
        setting(QStringLiteral("home_sort_option"));
    }
    // If start-up had already finished, the destruction would have interrupted nothing, and this
    // check would say so.
    EXPECT_TRUE(waiting);
}

} // namespace
} // namespace quorvan::test
