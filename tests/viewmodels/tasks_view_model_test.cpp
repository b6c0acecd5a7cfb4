/*
 * Drives the tasks view model and the batcher of embedded-task changes against the fixture's
 * store, session and auth. Most tests fill lists and tasks first, build the view model with
 * makeTasks(), pick a filter and wait for idle(), then compare what is shown with what is stored.
 * Changes to tasks embedded in a list item go through the batcher, which waits for a timer the
 * test fires by hand, or for a lock or a dispose. The second fixture builds the batcher alone
 * around a writer supplied by the test, so that slow and failing writes can be staged.
 */
#include "widgets/tasks/tasks_fixture.h"

#include "database/models/item_store_error.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QPromise>

#include <memory>

namespace quorvan::test {
namespace {

class TasksViewModelTest : public TasksFixture {
  protected:
    // Builds the moment from the local calendar day, because the filters sort tasks into days by
    // local time: at(1, 9) is nine o'clock tomorrow where the test runs.
    qint64 at(int dayOffset, int hour)
    {
        return QDateTime(QDate::currentDate().addDays(dayOffset), QTime(hour, 0), Qt::LocalTime)
            .toMSecsSinceEpoch();
    }
    // Keeps the order of filteredTasks(), so comparisons check sorting as well as selection. A
    // task without a name shows up as "?" instead of dropping out of the list.
    QStringList shownNames(TasksViewModel& vm)
    {
        QStringList out;
        for (const TaskEntry& t : vm.filteredTasks()) {
            out << t.name.value_or(QStringLiteral("?"));
        }
        return out;
    }
    // Setting a filter starts a load that ends later. Waiting for idle() here lets the caller read
    // the lists of the new filter straight away.
    void show(TasksViewModel& vm, TaskFilter filter, std::optional<QString> listId = std::nullopt)
    {
        vm.setFilter(filter, listId);
        awaitTask(vm.idle());
    }
    // Looks in tasks(), not in the filtered list, and gives null for an unknown id. Callers look
    // the entry up again after each step, since a load may replace the list it points into.
    const TaskEntry* entry(TasksViewModel& vm, const QString& id)
    {
        for (const TaskEntry& t : vm.tasks()) {
            if (t.id == id) {
                return &t;
            }
        }
        return nullptr;
    }
};

TEST_F(TasksViewModelTest, FiltersSelectByLocalDayAndList)
{
    const QString home =
        addList(QStringLiteral("Home"), {{QStringLiteral("k"), taskValue("Embedded"), "task"}});
    const QString work = addList(QStringLiteral("Work"));
    addTask(QStringLiteral("Today"), work, at(0, 10));
    addTask(QStringLiteral("Tomorrow"), work, at(1, 9));
    addTask(QStringLiteral("Undated"), work);
    TasksViewModel& vm = makeTasks();
    EXPECT_EQ(vm.filter(), TaskFilter::today);
    EXPECT_EQ(shownNames(vm), QStringList{"Today"});
    // The total ignores the filter: one embedded task and three standalone ones, though today's
    // list shows a single name.
    EXPECT_EQ(vm.totalTaskCount(), 4);
    show(vm, TaskFilter::upcoming);
    EXPECT_EQ(shownNames(vm), QStringList{"Tomorrow"});
    show(vm, TaskFilter::all);
    // Tasks without a date come first, then the dated ones by time: today at 10 before tomorrow at
    // 9.
    EXPECT_EQ(shownNames(vm), (QStringList{"Embedded", "Undated", "Today", "Tomorrow"}));
    // An embedded task has no item of its own: its id is the list's id, a colon and the field key,
    // and originalId leads back to the list item.
    EXPECT_EQ(vm.tasks().first().id, home + QStringLiteral(":k"));
    EXPECT_EQ(vm.tasks().first().originalId, home);
    show(vm, TaskFilter::list, work);
    EXPECT_EQ(shownNames(vm), (QStringList{"Undated", "Today", "Tomorrow"}));
    EXPECT_EQ(session->tasksFilter(), TaskFilterState::list);
    EXPECT_EQ(session->tasksSelectedListId(), work);
    // The search ignores case and narrows the chosen list further: "TOM" is found in "Tomorrow"
    // but not in "Today". The session keeps the query as it was typed.
    awaitTask(vm.search(QStringLiteral("TOM")));
    EXPECT_EQ(shownNames(vm), QStringList{"Tomorrow"});
    EXPECT_EQ(session->tasksSearchQuery(), "TOM");
}

// Share facts that answer only when the test lets them, once it asks to hold the next question.
class HeldTaskSharing : public FakeTaskSharing {
  public:
    // Answers with the directions set by the test. A held call takes its copy of them after the
    // gate opens, not when it was asked.
    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override
    {
        if (holdNext) {
            // Cleared before the wait, so that one call is held and the loads that follow it pass
            // straight through.
            holdNext = false;
            // The coroutine keeps its own share of the promise while it is suspended on the
            // promise's future.
            auto gate = m_gate;
            holding = true;
            co_await gate->future();
            holding = false;
        }
        co_return QHash<QString, ShareDirection>(directions);
    }
    // Opens the gate for good. A finished promise stays finished, so one instance can hold back a
    // single load.
    void release() { m_gate->finish(); }

    bool holdNext = false;
    bool holding = false;

  private:
    // The promise is started on creation and left unfinished, which is what makes a wait on its
    // future last until release().
    std::shared_ptr<QPromise<void>> m_gate = [] {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        return gate;
    }();
};

// Loads overlap (a sign-in's follow-up, a change of the vault, the user's own step): one that
// began before a task was added and ends after a later load does not put back what it read.
TEST_F(TasksViewModelTest, AnOlderLoadEndingLastDoesNotPutBackWhatItRead)
{
    const QString work = addList(QStringLiteral("Work"));
    HeldTaskSharing sharing;
    TasksViewModel& vm = makeTasks(&sharing);
    show(vm, TaskFilter::all);
    ASSERT_TRUE(vm.tasks().isEmpty());
    sharing.holdNext = true;
    vm.setFilter(TaskFilter::all); // reads the tasks, then waits for the share facts
    // The first load must have read the empty store before the task is added; otherwise it would
    // hold nothing outdated and the test would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return sharing.holding; }));
    addTask(QStringLiteral("Buy stamps"), work);
    awaitTask(vm.refresh(true));
    // The vault's change feed may start a load of its own after the add, which takes over from
    // the refresh: the task shows once the newest load ends.
    ASSERT_TRUE(waitUntil([&] { return shownNames(vm) == QStringList{"Buy stamps"}; }))
        << shownNames(vm).join(',').toStdString();
    // Now the held load runs to its end with the empty list it read earlier. The name must still
    // be there once everything is idle.
    sharing.release();
    awaitTask(vm.idle());
    EXPECT_EQ(shownNames(vm), QStringList{"Buy stamps"});
}

TEST_F(TasksViewModelTest, MissingSelectedListFallsBackToAll)
{
    addList(QStringLiteral("Home"));
    // The saved filter and list are put in the session before the view model is made, because it
    // picks them up on creation.
    session->setTasksSelectedListId(QStringLiteral("gone"));
    session->setTasksFilter(TaskFilterState::list);
    TasksViewModel& vm = makeTasks();
    EXPECT_EQ(vm.filter(), TaskFilter::all);
    EXPECT_FALSE(vm.selectedListId());
    // The fallback is written back too, so the session no longer asks for the list filter.
    EXPECT_EQ(session->tasksFilter(), TaskFilterState::all);
}

TEST_F(TasksViewModelTest, ThreeQuickTogglesWriteOnceAfterTheDelay)
{
    const QString list = addList(QStringLiteral("L"), {{QStringLiteral("k"), taskValue("Tick me"), "task"}});
    TasksViewModel& vm = makeTasks();
    show(vm, TaskFilter::all);
    const QString id = list + QStringLiteral(":k");
    // Taken before the first toggle, so that the difference at the end counts the writes.
    const qint64 version = itemVersion(list);
    awaitTask(vm.toggleComplete(id, true));
    awaitTask(vm.toggleComplete(id, false));
    awaitTask(vm.toggleComplete(id, true));
    EXPECT_TRUE(entry(vm, id)->isCompleted); // shown at once
    EXPECT_EQ(timer->intervalMs(), 600);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(itemVersion(list), version);
    timer->fire();
    // Waits until nothing is queued and no write is running; the version is compared only after
    // both.
    ASSERT_TRUE(waitUntil([&] { return !vm.batcher().hasPending() && !vm.batcher().isFlushing(); }));
    // Three toggles leave one step in the version: the last state, done, was written and the two
    // before it never reached the store.
    EXPECT_EQ(itemVersion(list), version + 1);
    EXPECT_EQ(storedField(list, "k")["status"], "done");
    awaitTask(vm.idle());
    EXPECT_TRUE(entry(vm, id)->isCompleted);
}

TEST_F(TasksViewModelTest, UntickingDropsAPendingDone)
{
    const QString list =
        addList(QStringLiteral("L"), {{QStringLiteral("k"), taskValue("T", "in_progress"), "task"}});
    TasksViewModel& vm = makeTasks();
    show(vm, TaskFilter::all);
    const QString id = list + QStringLiteral(":k");
    awaitTask(vm.updateTaskStatus(id, QStringLiteral("done")));
    awaitTask(vm.toggleComplete(id, false));
    const auto pending = vm.batcher().pendingUpdate(list, "k");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, QString("todo"));
    EXPECT_EQ(pending->isCompleted, false);
    // A status change followed by a completion change keeps the queued status.
    awaitTask(vm.updateTaskStatus(id, QStringLiteral("in_progress")));
    awaitTask(vm.toggleComplete(id, false));
    EXPECT_EQ(vm.batcher().pendingUpdate(list, "k")->status, QString("in_progress"));
    timer->fire();
    ASSERT_TRUE(waitUntil([&] { return !vm.batcher().hasPending() && !vm.batcher().isFlushing(); }));
    EXPECT_EQ(storedField(list, "k")["status"], "in_progress");
}

TEST_F(TasksViewModelTest, LockWritesThePendingBatchBeforeTheKeyGoes)
{
    const QString list = addList(QStringLiteral("L"), {{QStringLiteral("k"), taskValue("T"), "task"}});
    TasksViewModel& vm = makeTasks();
    show(vm, TaskFilter::all);
    awaitTask(vm.toggleComplete(list + QStringLiteral(":k"), true));
    // Fetched before the lock, since dataKey() gives null afterwards; the held pointer is what can
    // still be asked whether the key was destroyed.
    SecretKeyPtr key = auth->dataKey();
    auth->lock();
    ASSERT_TRUE(waitUntil([&] { return !auth->dataKey() && key->isDestroyed(); }));
    EXPECT_FALSE(vm.batcher().hasPending());
    ASSERT_TRUE(indexRow(list, "k"));
    // The timer was never fired, so this write can only come from the lock.
    EXPECT_TRUE(indexRow(list, "k")->isCompleted);
}

TEST_F(TasksViewModelTest, DisposeWritesWhatIsQueued)
{
    const QString list = addList(QStringLiteral("L"), {{QStringLiteral("k"), taskValue("T"), "task"}});
    TasksViewModel& vm = makeTasks();
    show(vm, TaskFilter::all);
    awaitTask(vm.toggleComplete(list + QStringLiteral(":k"), true));
    // Nothing is awaited between this call and the checks: the queued change has to be written by
    // the time dispose() returns.
    vm.dispose();
    EXPECT_FALSE(vm.batcher().hasPending());
    EXPECT_TRUE(indexRow(list, "k")->isCompleted);
}

TEST_F(TasksViewModelTest, StandaloneStatusChangesWriteAtOnce)
{
    const QString list = addList(QStringLiteral("L"));
    const QString task = addTask(QStringLiteral("T"), list);
    TasksViewModel& vm = makeTasks();
    show(vm, TaskFilter::all);
    awaitTask(vm.updateTaskStatus(task, QStringLiteral("done")));
    // No timer is fired here. A standalone task's change is in the index as soon as the awaited
    // call ends, unlike that of an embedded one.
    EXPECT_TRUE(indexRow(task)->isCompleted);
    // A status other than the usual ones is stored as given and counts as not completed, so it
    // also takes back the earlier "done".
    awaitTask(vm.updateTaskStatus(task, QStringLiteral("custom")));
    EXPECT_EQ(indexRow(task)->status, QString("custom"));
    EXPECT_FALSE(indexRow(task)->isCompleted);
    EXPECT_EQ(entry(vm, task)->status, QString("custom"));
}

TEST_F(TasksViewModelTest, ReadOnlyReceivedTasksCannotBeChanged)
{
    const QString list = addList(QStringLiteral("L"), {{QStringLiteral("k"), taskValue("T"), "task"}});
    const QString task = addTask(QStringLiteral("S"), list);
    FakeTaskSharing sharing;
    // Both ids are needed: the embedded task is read-only through its list, the standalone one
    // through its own id.
    sharing.readOnly = {list, task};
    sharing.directions.insert(list, ShareDirection::incoming);
    TasksViewModel& vm = makeTasks(&sharing);
    show(vm, TaskFilter::all);
    awaitTask(vm.toggleComplete(list + QStringLiteral(":k"), true));
    awaitTask(vm.updateTaskStatus(task, QStringLiteral("done")));
    EXPECT_FALSE(vm.batcher().hasPending());
    EXPECT_FALSE(entry(vm, list + QStringLiteral(":k"))->isCompleted);
    EXPECT_FALSE(indexRow(task)->isCompleted);
    // The quick changes above are dropped without an error, while a full edit has to fail with
    // one.
    EXPECT_THROW(awaitTask(vm.updateTask(task, TaskEditResult{.title = QStringLiteral("x")})),
                 ItemStoreError);
    // The share direction was given for the list alone; the embedded task takes it from there.
    EXPECT_TRUE(vm.isTaskShared(*entry(vm, list + QStringLiteral(":k"))));
}

TEST_F(TasksViewModelTest, AddTaskNeedsAList)
{
    TasksViewModel& vm = makeTasks();
    try {
        awaitTask(vm.addTask(QStringLiteral("T"), {}, {}, {}, QStringLiteral("Title")));
        FAIL() << "expected a failure";
    } catch (const ItemStoreError& error) {
        EXPECT_STREQ(error.what(), "NO_LISTS_AVAILABLE");
    }
    addList(QStringLiteral("Alpha"));
    const QString zulu = addList(QStringLiteral("Zulu"));
    awaitTask(vm.refresh());
    vm.setListSortOption(SortOption::nameDesc);
    (void)vm.filteredLists();
    // No list is named, so the first one in the shown order is taken. With names descending that
    // is "Zulu", not "Alpha".
    awaitTask(vm.addTask(QStringLiteral("New one"), {}, {}, {}, QStringLiteral("Title")));
    // Read back what the store holds: which list the task went to is what this checks.
    awaitTask(vm.refresh());
    show(vm, TaskFilter::list, zulu);
    EXPECT_EQ(shownNames(vm), QStringList{"New one"});
}

TEST_F(TasksViewModelTest, CreateListSelectsNothingButLoadsIt)
{
    TasksViewModel& vm = makeTasks();
    const auto id = awaitTask(vm.createList(QStringLiteral("Errands"), QStringLiteral("List Name")));
    ASSERT_TRUE(id);
    ASSERT_EQ(vm.taskLists().size(), 1);
    EXPECT_EQ(vm.taskLists().first().displayName(), "Errands");
}

// ---------------------------------------------------------------- the batcher alone

class BatcherTest : public TasksFixture {
  protected:
    // One call of the writer as the test saw it. keyAlive has a meaning only where the writer
    // really looked at the key, as in the lock test.
    struct Write {
        QString itemId;
        QHash<QString, EmbeddedTaskUpdate> updates;
        bool keyAlive = false;
    };
    // The batcher owns the scheduler; the raw pointer is kept so that the test can fire it, and is
    // good only as long as the batcher lives.
    void
    make(std::function<QCoro::Task<void>(SecretKeyPtr, QString, QHash<QString, EmbeddedTaskUpdate>)> writer)
    {
        batcher = std::make_unique<EmbeddedTaskBatcher>(*auth, std::move(writer));
        auto s = std::make_unique<ManualScheduler>();
        scheduler = s.get();
        batcher->setScheduler(std::move(s));
    }
    void TearDown() override
    {
        // Goes first because it was built on the base fixture's auth, which must still be there
        // while the batcher ends.
        batcher.reset();
        TasksFixture::TearDown();
    }
    std::unique_ptr<EmbeddedTaskBatcher> batcher;
    ManualScheduler* scheduler = nullptr;
    QList<Write> writes;
};

TEST_F(BatcherTest, LockWaitsForAWriteAlreadyRunning)
{
    make([this](SecretKeyPtr key, QString itemId, QHash<QString, EmbeddedTaskUpdate> u) -> QCoro::Task<void> {
        // The pause keeps the first write suspended long enough for the lock to arrive in the
        // middle of it.
        QTimer t;
        t.setSingleShot(true);
        t.start(150);
        co_await t;
        // The key is looked at after the pause, so true means that it lasted until the end of the
        // write, not just until its start.
        writes.append({itemId, u, !key->isDestroyed()});
    });
    batcher->queue("a", "k", true);
    batcher->flushSoon();
    ASSERT_TRUE(batcher->isFlushing());
    batcher->queue("b", "k", false); // queued during the write: the lock writes it too
    SecretKeyPtr key = auth->dataKey();
    auth->lock();
    ASSERT_TRUE(waitUntil([&] { return key->isDestroyed(); }));
    ASSERT_EQ(writes.size(), 2);
    EXPECT_EQ(writes[0].itemId, "a");
    EXPECT_EQ(writes[1].itemId, "b");
    EXPECT_TRUE(writes[0].keyAlive);
    EXPECT_TRUE(writes[1].keyAlive);
    EXPECT_FALSE(batcher->hasPending());
}

TEST_F(BatcherTest, AFailedWriteIsPutBackAndRetriedWithGrowingPauses)
{
    // Two attempts fail and the third goes through, which gives the pauses 1000, 2000 and then 0.
    int failures = 2;
    make([&](SecretKeyPtr, QString itemId, QHash<QString, EmbeddedTaskUpdate> u) -> QCoro::Task<void> {
        if (failures > 0) {
            --failures;
            // True in the first attempt alone, where the count has just dropped from 2 to 1.
            if (failures == 1) {
                batcher->queue("a", "k1", false); // a newer change during the failing write wins
            }
            throw ItemStoreError(QStringLiteral("disk full"));
        }
        writes.append({itemId, u, true});
        co_return;
    });
    batcher->queue("a", "k1", true, QStringLiteral("done"));
    batcher->queue("a", "k2", true);
    awaitTask(batcher->flush());
    // Putting back the failed batch fills gaps but overwrites nothing newer: k1 keeps the false
    // queued meanwhile, k2 returns with true.
    EXPECT_EQ(batcher->pendingUpdate("a", "k1")->isCompleted, false);
    EXPECT_EQ(batcher->pendingUpdate("a", "k2")->isCompleted, true);
    EXPECT_EQ(batcher->retryDelayMs(), 1000);
    EXPECT_EQ(scheduler->intervalMs(), 1000);
    scheduler->fire();
    ASSERT_TRUE(waitUntil([&] { return !batcher->isFlushing(); }));
    EXPECT_EQ(batcher->retryDelayMs(), 2000);
    scheduler->fire();
    ASSERT_TRUE(waitUntil([&] { return !batcher->hasPending() && !batcher->isFlushing(); }));
    ASSERT_EQ(writes.size(), 1);
    // Both fields belong to item "a" and so reach the writer in one call.
    EXPECT_EQ(writes[0].updates.size(), 2);
    EXPECT_EQ(writes[0].updates.value("k1").isCompleted, false);
    EXPECT_EQ(batcher->retryDelayMs(), 0);
}

TEST_F(BatcherTest, NothingIsWrittenWhileLockedAndItWaitsForTheKey)
{
    make([&](SecretKeyPtr, QString itemId, QHash<QString, EmbeddedTaskUpdate> u) -> QCoro::Task<void> {
        writes.append({itemId, u, true});
        co_return;
    });
    auth->lock();
    ASSERT_TRUE(waitUntil([&] { return !auth->dataKey(); }));
    batcher->queue("a", "k", true);
    // The flush ends normally although there is no key; the change stays queued and the writer is
    // not called.
    awaitTask(batcher->flush());
    EXPECT_TRUE(writes.isEmpty());
    EXPECT_TRUE(batcher->hasPending());
}

} // namespace
} // namespace quorvan::test
