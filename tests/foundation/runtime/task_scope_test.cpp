/*
 * Checks how TaskScope ties coroutines to the life of their owner: a task runs on, stops at its
 * next checkpoint or has its failure logged. Owner's tasks take a guard, wait for Gate::opened and
 * call check() before they touch the owner, so each test decides what happens during the wait by
 * destroying, cancelling or locking before it emits opened. The fixture captures the scope's log
 * messages, and settle() lets resumed tasks finish before the results are read. The last test
 * covers the deadline of awaitTask() itself.
 */
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "support/await_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan {
namespace {

// Stands in for whatever a task waits on (a reply, a database job) and for the lock signal.
class Gate : public QObject {
    Q_OBJECT
  Q_SIGNALS:
    void opened();
    void locked();
};

class Owner : public QObject {
  public:
    explicit Owner(Gate& gate, int& steps) : m_gate(gate), m_steps(steps) {}

    QCoro::Task<> waitThenCount()
    {
        // The guard is a local in the coroutine frame, so it outlives the owner and can still be
        // asked after the wait. It has to be taken before the wait: one taken afterwards would
        // read m_tasks of an owner that may be gone.
        const auto alive = m_tasks.guard();
        co_await qCoro(&m_gate, &Gate::opened);
        alive.check();
        ++m_steps; // touches the owner: only reached while it exists
    }

    QCoro::Task<> waitThenFail()
    {
        const auto alive = m_tasks.guard();
        co_await qCoro(&m_gate, &Gate::opened);
        alive.check();
        throw QuorvanError(QStringLiteral("disk full"));
    }

    TaskScope m_tasks{QStringLiteral("Owner")};

  private:
    Gate& m_gate;
    int& m_steps;
};

QStringList* g_messages = nullptr;

// Messages of other categories are dropped, not passed on to the previous handler, so unrelated Qt
// output cannot upset the counts.
void captureMessages(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (g_messages && QByteArray(context.category) == "quorvan.tasks") {
        g_messages->append(message);
    }
}

class TaskScopeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_messages = &m_messages;
        m_previous = qInstallMessageHandler(captureMessages);
    }
    void TearDown() override
    {
        qInstallMessageHandler(m_previous);
        g_messages = nullptr;
    }
    // Several passes, because handling one event can post another that a single pass might leave
    // behind.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }

    Gate m_gate;
    int m_steps = 0;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};

TEST_F(TaskScopeTest, TaskRunsToItsEndWhileTheOwnerLives)
{
    Owner owner(m_gate, m_steps);
    owner.m_tasks.start(owner.waitThenCount());
    EXPECT_EQ(owner.m_tasks.running(), 1);
    Q_EMIT m_gate.opened();
    settle();
    EXPECT_EQ(m_steps, 1);
    EXPECT_EQ(owner.m_tasks.running(), 0);
    EXPECT_TRUE(m_messages.isEmpty());
}

TEST_F(TaskScopeTest, DestroyingTheOwnerStopsItsTaskAtTheNextCheckpoint)
{
    auto owner = std::make_unique<Owner>(m_gate, m_steps);
    owner->m_tasks.start(owner->waitThenCount());
    // The task is suspended at this point. The gate belongs to the fixture and survives, so opened
    // still resumes the task, and check() must stop it before ++m_steps. The empty log shows that
    // a cancellation is not reported as a failure.
    owner.reset();
    Q_EMIT m_gate.opened();
    settle();
    EXPECT_EQ(m_steps, 0);
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join('\n').toStdString();
}

TEST_F(TaskScopeTest, LockCancelsRunningTasksButNotLaterOnes)
{
    Owner owner(m_gate, m_steps);
    owner.m_tasks.cancelOn(&m_gate, &Gate::locked, &owner);
    owner.m_tasks.start(owner.waitThenCount());
    Q_EMIT m_gate.locked();
    Q_EMIT m_gate.opened();
    settle();
    EXPECT_EQ(m_steps, 0);
    EXPECT_EQ(owner.m_tasks.running(), 0);

    // This task takes its guard after the lock, so the earlier cancellation does not reach it and
    // the count goes from 0 to 1.
    owner.m_tasks.start(owner.waitThenCount());
    Q_EMIT m_gate.opened();
    settle();
    EXPECT_EQ(m_steps, 1);
}

TEST_F(TaskScopeTest, AwaitedCancelledTaskRaisesTaskCancelled)
{
    Owner owner(m_gate, m_steps);
    QCoro::Task<> task = owner.waitThenCount();
    // A QCoro task runs up to its first wait as soon as it is called, so the guard already exists
    // and this cancel reaches it.
    owner.m_tasks.cancel();
    Q_EMIT m_gate.opened();
    EXPECT_THROW(test::awaitTask(std::move(task)), TaskCancelled);
}

TEST_F(TaskScopeTest, FailureIsLoggedOnceWithTheComponentName)
{
    Owner owner(m_gate, m_steps);
    owner.m_tasks.start(owner.waitThenFail(), "saving");
    Q_EMIT m_gate.opened();
    settle();
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_EQ(m_messages.front(), QStringLiteral("Owner: saving failed: disk full"));
    EXPECT_EQ(owner.m_tasks.running(), 0);
}

TEST_F(TaskScopeTest, RenewedLaneRetiresOnlyTheOlderRunOfThatLane)
{
    TaskScope scope(QStringLiteral("Search"));
    const TaskGuard first = scope.renew("search");
    const TaskGuard other = scope.guard();
    const TaskGuard second = scope.renew("search");
    EXPECT_FALSE(first.alive());
    EXPECT_TRUE(second.alive());
    EXPECT_TRUE(other.alive());
    // Cancelling the scope reaches both the lane's current run and the guard taken outside any
    // lane.
    scope.cancel();
    EXPECT_FALSE(second.alive());
    EXPECT_FALSE(other.alive());
}

TEST(AwaitTaskTest, TaskThatNeverEndsFailsAtItsDeadline)
{
    Gate gate;
    // The gate is passed as a parameter, not captured: parameters are kept in the coroutine frame,
    // while the lambda object and its captures are gone once this statement ends.
    auto never = [](Gate* g) -> QCoro::Task<> { co_await qCoro(g, &Gate::opened); }(&gate);
    EXPECT_THROW(test::awaitTask(std::move(never), std::chrono::milliseconds(50)), test::AwaitDeadlinePassed);
    // Ended after all, so that nothing stays suspended past the test.
    Q_EMIT gate.opened();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace quorvan

#include "task_scope_test.moc"
