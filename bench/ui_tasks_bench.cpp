// The tasks section over 2,000 tasks in 50 lists plus 5,000 items with a task field each:
// time until each view first shows its rows, and a status change from the call to the
// reloaded view.

#include "bench_vault.h"

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/tasks/task_views.h"
#include "widgets/tasks/tasks_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

// Fills one vault with tasks, then times a view model and screen working over it. The vault is
// built once, on first use, and shared, so each benchmark sets the filter and view mode before it
// creates its view model. First paint builds a new pair in each iteration, while the status round
// trip keeps one pair and times just the update. Both drive the event loop by hand and report
// their own clock readings.
const int kLists = quorvan::bench::size(50, 5);
const int kTasksPerList = quorvan::bench::size(40, 10);
const int kEmbedded = quorvan::bench::size(5000, 200);

template <typename T> T wait(QCoro::Task<T> task)
{
    return bench::runTask(std::move(task));
}

// The constructor stores the tasks one after another, then the items with an embedded task field.
// firstTask keeps the id of task 0, which the round trip updates.
struct Vault : bench::BenchVault {
    QString firstTask;

    Vault()
    {
        const qint64 day = 86'400'000;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int l = 0; l < kLists; ++l) {
            const QString list =
                wait(items->createTaskList(auth->dataKey(), QStringLiteral("List %1").arg(l), "[]"));
            for (int t = 0; t < kTasksPerList; ++t) {
                // Numbers tasks across lists: with 40 per list, task 3 of list 2 is 83.
                const int n = l * kTasksPerList + t;
                // Every fifth task has no due date; the others spread from 9 days ago to 19 days
                // ahead. Task 7 gets 7 - 10, three days overdue.
                const std::optional<qint64> due =
                    n % 5 == 0 ? std::nullopt : std::optional<qint64>(now + (n % 30 - 10) * day);
                const QString id = wait(
                    items->createTask(auth->dataKey(), QStringLiteral("Task %1").arg(n), "[]", list, due));
                if (firstTask.isEmpty()) {
                    firstTask = id;
                }
            }
        }
        addItems(kEmbedded, [](int n) {
            // The value is itself JSON held in a string, hence the escaped quotes inside the raw
            // literal.
            const QByteArray payload =
                QStringLiteral(
                    R"([{"key":"t","label":"Task","value":"{\"text\":\"Field task %1\",\"status\":\"todo\"}","type":"task"}])")
                    .arg(n)
                    .toUtf8();
            return NewItem{QStringLiteral("Note %1").arg(n), payload, QStringLiteral("note")};
        });
    }
};

Vault& vault()
{
    // The first call pays for the filling, so callers fetch the vault before they start a timer.
    static Vault& v = bench::keep<Vault>();
    return v;
}

void firstPaint(benchmark::State& state, TaskListViewMode mode)
{
    Vault& v = vault();
    v.session->setTasksFilter(TaskFilterState::all);
    v.session->setTaskViewMode(static_cast<int>(mode));
    // The view model and screen are local to the iteration, so no rows carry over from the one
    // before.
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        TasksViewModel vm(*v.items, *v.auth, *v.session, v.nothingShared);
        TasksScreenServices s;
        s.shareList = [](const QWidget*, const QString&) {};
        s.sharingPanel = [](const QString&) { return new QWidget; };
        s.tasks = &vm;
        s.session = v.session.get();
        TasksScreen screen(s, true);
        screen.resize(1280, 860);
        screen.show();
        // The row check also covers a moment when neither flag is set but no tasks have arrived;
        // an empty vault would never meet it.
        bench::runUntil([&] { return !vm.isInitializing() && !vm.isLoading() && vm.tasks().size() > 0; });
        QCoreApplication::processEvents();
        // repaint() paints at once instead of queueing, so the drawing falls inside the measured
        // time.
        screen.repaint();
        // The library expects seconds: 250,000,000 ns is reported as 0.25. Destroying the screen
        // comes after this and is not counted.
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        state.counters["tasks"] = static_cast<double>(vm.tasks().size());
    }
}

void BM_TasksListFirstPaint(benchmark::State& state)
{
    firstPaint(state, TaskListViewMode::list);
}
void BM_TasksKanbanFirstPaint(benchmark::State& state)
{
    firstPaint(state, TaskListViewMode::kanban);
}
void BM_TasksTimelineFirstPaint(benchmark::State& state)
{
    firstPaint(state, TaskListViewMode::timeline);
}
BENCHMARK(BM_TasksListFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));
BENCHMARK(BM_TasksKanbanFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));
BENCHMARK(BM_TasksTimelineFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));

void BM_TaskStatusRoundTrip(benchmark::State& state)
{
    Vault& v = vault();
    v.session->setTasksFilter(TaskFilterState::all);
    v.session->setTaskViewMode(0);
    TasksViewModel vm(*v.items, *v.auth, *v.session, v.nothingShared);
    TasksScreenServices s;
    s.shareList = [](const QWidget*, const QString&) {};
    s.sharingPanel = [](const QString&) { return new QWidget; };
    s.tasks = &vm;
    s.session = v.session.get();
    TasksScreen screen(s, true);
    screen.resize(1280, 860);
    screen.show();
    // The first load must be over before the loop, or the first round would include it.
    bench::runUntil([&] { return !vm.isInitializing() && !vm.isLoading() && vm.tasks().size() > 0; });
    int round = 0;
    for (auto _ : state) {
        const QString status = (round++ % 2 == 0) ? QStringLiteral("in_progress") : QStringLiteral("todo");
        QElapsedTimer timer;
        timer.start();
        wait(vm.updateTaskStatus(v.firstTask, status));
        // Delivers events the update left queued, so their handling counts too.
        QCoreApplication::processEvents();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_TaskStatusRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(10));

} // namespace

int main(int argc, char** argv)
{
    // Must precede QApplication, which picks its platform plugin on construction; offscreen needs
    // no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quorvan::bench::endProgram();
    return 0;
}
