#pragma once

// What the local sync benchmarks share: ending several running stacks of one process.

#include "bench_support.h"
#include "services/local_sync/local_sync_stack.h"

#include <QEventLoop>
#include <QTimer>

#include <initializer_list>

namespace quorvan::bench {

// Stops every manager, lets work that is still under way end, then closes the databases.
inline void shutDownStacks(std::initializer_list<sync::test::LocalSyncStack*> stacks)
{
    for (sync::test::LocalSyncStack* s : stacks) {
        s->manager->dispose();
    }
    QEventLoop settle;
    QTimer::singleShot(500, &settle, &QEventLoop::quit);
    settle.exec();
    for (sync::test::LocalSyncStack* s : stacks) {
        runTask([](db::AppDatabase& d) -> QCoro::Task<void> { co_await d.close(); }(s->database));
    }
}

} // namespace quorvan::bench
