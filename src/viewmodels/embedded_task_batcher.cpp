/*
 * Collects field changes in memory per item and hands them to the injected writer, one call per
 * item, once the timer that each change restarts runs out. The timer, flushSoon, finish and the
 * auth service's key-drop hook all lead to flush, which waits out a running write, obtains the
 * data key and calls writeBatch. m_itemOrder, m_pending and m_fieldOrder describe the same queued
 * items and must be filled and emptied together. m_flushing keeps two batches from running at
 * once, and flushFinished wakes the flushes that wait for it.
 */
#include "viewmodels/embedded_task_batcher.h"

#include "foundation/runtime/signal_wait.h"
#include "services/app/auth_service.h"

#include <QCoro/QCoroSignal>
#include <QEventLoop>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcTaskBatch, "quorvan.tasks.batch")

namespace quorvan {

namespace {

constexpr int kFirstRetryMs = 1000;
// Failed writes are retried after 1000, 2000, 4000, 8000, 16000 and 32000 ms, then every 60000 ms,
// because the next doubling to 64000 is capped here.
constexpr int kLastRetryMs = 60000;

class TimerScheduler : public FlushScheduler {
  public:
    TimerScheduler() { m_timer.setSingleShot(true); }
    void start(int ms, std::function<void()> fire) override
    {
        // Without this, each start would add a connection and one timeout would run several
        // callbacks.
        m_timer.disconnect();
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(fire));
        m_timer.start(ms);
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    int intervalMs() const override { return m_timer.interval(); }

  private:
    QTimer m_timer;
};

} // namespace

EmbeddedTaskBatcher::EmbeddedTaskBatcher(AuthService& auth, Writer writer, QObject* parent)
    : QObject(parent), m_auth(auth), m_writer(std::move(writer)),
      m_scheduler(std::make_unique<TimerScheduler>())
{
    m_hookId = m_auth.addBeforeKeyDropHook([this] { return flushForLock(); });
}

EmbeddedTaskBatcher::~EmbeddedTaskBatcher()
{
    m_auth.removeBeforeKeyDropHook(m_hookId);
    m_scheduler->stop();
}

void EmbeddedTaskBatcher::setScheduler(std::unique_ptr<FlushScheduler> scheduler)
{
    m_scheduler->stop();
    m_scheduler = std::move(scheduler);
}

void EmbeddedTaskBatcher::queue(const QString& itemId, const QString& fieldKey,
                                std::optional<bool> isCompleted, std::optional<QString> status)
{
    if (!m_pending.contains(itemId)) {
        m_itemOrder.append(itemId);
    }
    ItemUpdates& updates = m_pending[itemId];
    QStringList& order = m_fieldOrder[itemId];
    const auto existing = updates.constFind(fieldKey);
    if (!status && existing != updates.constEnd()) {
        status = existing->status;
    }
    // Un-ticking contradicts a queued "done": the task goes back to "todo".
    if (isCompleted == false && status == QLatin1String("done")) {
        status = QStringLiteral("todo");
    }
    // This is the last use of the iterator, since the insert below may rehash the map and
    // invalidate it.
    if (existing == updates.constEnd()) {
        order.append(fieldKey);
    }
    updates.insert(fieldKey, EmbeddedTaskUpdate{isCompleted, status});
    // A new change ends the growing retry pause. With the default 600 ms, changes at 0 and 400 ms
    // go out together at 1000 ms.
    m_retryDelayMs = 0;
    restartTimer(m_delayMs);
}

std::optional<EmbeddedTaskUpdate> EmbeddedTaskBatcher::pendingUpdate(const QString& itemId,
                                                                     const QString& fieldKey) const
{
    const auto item = m_pending.constFind(itemId);
    if (item == m_pending.constEnd()) {
        return std::nullopt;
    }
    const auto field = item->constFind(fieldKey);
    if (field == item->constEnd()) {
        return std::nullopt;
    }
    return *field;
}

void EmbeddedTaskBatcher::restartTimer(int ms)
{
    m_scheduler->stop();
    m_scheduler->start(ms, [this] { flushSoon(); });
}

void EmbeddedTaskBatcher::flushSoon()
{
    m_tasks.start(flush(), "writing task changes");
}

QCoro::Task<> EmbeddedTaskBatcher::flush()
{
    const auto alive = m_tasks.guard();
    m_scheduler->stop();
    // A loop rather than one wait: flushFinished can wake several flushes, and the first to resume
    // may already have started another batch.
    while (m_flushing) {
        co_await signalOrDestroyed(this, &EmbeddedTaskBatcher::flushFinished);
        alive.check();
    }
    // Tested after the wait, because the batch waited for may have failed and put its changes
    // back.
    if (!hasPending()) {
        co_return;
    }
    if (!m_auth.isLocked()) {
        try {
            co_await m_auth.withDataKey([this](SecretKeyPtr key) { return writeBatch(key); });
        } catch (const VaultLockedException&) {
            // Nobody signed in: the changes stay queued for the next unlock.
        }
    } else if (SecretKeyPtr key = m_auth.dataKey()) {
        // The lock is running its hooks and waits for this write before the key goes.
        co_await writeBatch(key);
    }
}

QCoro::Task<> EmbeddedTaskBatcher::flushForLock()
{
    try {
        co_await flush();
    } catch (const TaskCancelled&) {
        // The batcher is gone; the lock goes on.
    }
}

QCoro::Task<> EmbeddedTaskBatcher::writeBatch(SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    // Another batch may have started while the key was being obtained. Changes left queued here
    // are picked up when that batch ends, as it starts the timer again.
    if (m_flushing || !hasPending()) {
        co_return;
    }
    m_flushing = true;
    // The queue is copied and emptied before the first suspension, so changes made while the
    // writer runs gather as a new batch.
    const QStringList items = m_itemOrder;
    const QHash<QString, ItemUpdates> batch = m_pending;
    const QHash<QString, QStringList> orders = m_fieldOrder;
    m_itemOrder.clear();
    m_pending.clear();
    m_fieldOrder.clear();

    QStringList done;
    bool failed = false;
    for (const QString& itemId : items) {
        try {
            co_await m_writer(key, itemId, batch.value(itemId));
        } catch (const std::exception& error) {
            qCWarning(lcTaskBatch).noquote()
                << "EmbeddedTaskBatcher: error flushing embedded task updates:" << error.what();
            failed = true;
        }
        if (!alive) {
            co_return;
        }
        if (failed) {
            // The first failure ends the batch. If B fails out of A, B and C, A is reported as
            // written while B and C return to the queue.
            break;
        }
        done.append(itemId);
    }
    if (failed) {
        for (const QString& itemId : items) {
            if (!done.contains(itemId)) {
                putBack(itemId, batch.value(itemId), orders.value(itemId));
            }
        }
    }
    // Must be cleared before flushFinished goes out, or a woken flush would see it set and wait
    // again.
    m_flushing = false;
    if (failed) {
        m_retryDelayMs = m_retryDelayMs == 0 ? kFirstRetryMs : std::min(m_retryDelayMs * 2, kLastRetryMs);
        restartTimer(m_retryDelayMs);
    } else {
        m_retryDelayMs = 0;
        // A flush called during the write stops the timer, so newly queued changes may have no
        // shot due.
        if (hasPending() && !m_scheduler->isActive()) {
            restartTimer(m_delayMs);
        }
    }
    Q_EMIT flushFinished();
    if (!done.isEmpty()) {
        Q_EMIT written(done);
    }
}

void EmbeddedTaskBatcher::putBack(const QString& itemId, const ItemUpdates& updates, const QStringList& order)
{
    // Items queued again during the failed write keep their places; the other returned items are
    // appended behind them.
    if (!m_pending.contains(itemId)) {
        m_itemOrder.append(itemId);
    }
    ItemUpdates& current = m_pending[itemId];
    QStringList& currentOrder = m_fieldOrder[itemId];
    for (const QString& field : order) {
        if (!current.contains(field)) {
            current.insert(field, updates.value(field));
            currentOrder.append(field);
        }
    }
}

void EmbeddedTaskBatcher::finish(int timeoutMs)
{
    m_scheduler->stop();
    if (!hasPending() && !m_flushing) {
        return;
    }
    struct Wait {
        QEventLoop loop;
        bool done = false;
    };
    // Shared with the coroutine, because after a timeout this function returns while the write may
    // still run and later touch the loop.
    auto wait = std::make_shared<Wait>();
    // The lambda takes parameters instead of captures: they live in the coroutine's frame, while
    // the lambda object itself dies with this statement.
    m_tasks.start(
        [](EmbeddedTaskBatcher* self, std::shared_ptr<Wait> w) -> QCoro::Task<> {
            try {
                co_await self->flush();
            } catch (...) {
                w->done = true;
                w->loop.quit();
                throw;
            }
            w->done = true;
            w->loop.quit();
        }(this, wait),
        "writing task changes before closing");
    // A flush that ended without suspending has already called quit, which has no effect on a loop
    // not yet running; exec would then wait out the whole timeout.
    if (!wait->done) {
        QTimer::singleShot(timeoutMs, &wait->loop, &QEventLoop::quit);
        wait->loop.exec();
    }
    m_scheduler->stop(); // a failed last write is not retried after closing
}

} // namespace quorvan
