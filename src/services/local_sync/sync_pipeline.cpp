/*
 * Collects sync requests into one waiting event and hands it to a processor coroutine, one call at
 * a time. enqueue() merges and schedules; drain() takes the waiting event and, once the processor
 * is done, schedules another drain for whatever arrived meanwhile. Beside the queue stand two
 * pieces of bookkeeping: a gate on authored sequence numbers, used as begin() and then settle(),
 * and failure counts per id that bound the retries.
 */
#include "services/local_sync/sync_pipeline.h"

#include "services/local_sync/sync_timers.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcSyncPipeline, "quorvan.sync.pipeline")

namespace quorvan::sync {

SyncEvent SyncEvent::mergeWith(const SyncEvent& other) const
{
    // If either side has no device set, the result has none, which means all devices: {A} merged
    // with none widens to all.
    SyncEvent merged;
    merged.reason = int(other.reason) > int(reason) ? other.reason : reason;
    if (deviceIds && other.deviceIds) {
        merged.deviceIds = *deviceIds | *other.deviceIds;
    }
    merged.contactIds = contactIds | other.contactIds;
    return merged;
}

SyncPipeline::SyncPipeline(SyncTimers& timers, Processor processor)
    : m_timers(timers), m_processor(std::move(processor))
{
}

SyncPipeline::~SyncPipeline() = default;

void SyncPipeline::enqueue(SyncEvent event)
{
    if (m_disposed) {
        return;
    }
    const bool debounce = event.reason == SyncReason::itemChange;
    m_pending = m_pending ? m_pending->mergeWith(event) : std::move(event);
    m_debounce.reset();
    scheduleDrain(debounce);
}

void SyncPipeline::scheduleDrain(bool debounce)
{
    auto start = [this, alive = m_tasks.guard()] {
        if (alive) {
            m_tasks.start(drain(), "drain");
        }
    };
    if (debounce) {
        m_debounce = m_timers.after(kDebounceMs, start);
    } else {
        // Cannot be withdrawn: a later item change restarts the timer, this drain still runs.
        QTimer::singleShot(0, start);
    }
}

void SyncPipeline::clear()
{
    m_debounce.reset();
    m_pending.reset();
}

void SyncPipeline::dispose()
{
    m_disposed = true;
    clear();
}

QCoro::Task<void> SyncPipeline::drain()
{
    // A drain started while another runs returns here; its event stays in m_pending, and the
    // running drain schedules it at its end.
    if (m_disposed || m_draining || !m_pending) {
        co_return;
    }
    SyncEvent event = *m_pending;
    m_pending.reset();
    m_draining = true;
    const auto alive = m_tasks.guard();
    try {
        co_await m_processor(std::move(event));
    } catch (const std::exception& e) {
        qCWarning(lcSyncPipeline).noquote() << "SyncPipeline: processor threw:" << e.what();
    }
    alive.check();
    m_draining = false;
    if (!m_disposed && m_pending) {
        scheduleDrain(false);
    }
}

bool AuthoredOpsGate::begin(qint64 sequence)
{
    // With 41 settled, sequence 42 passes and waits for settle(), while 41 is held back.
    if (!m_settled || *m_settled < sequence) {
        m_pending = sequence;
        return true;
    }
    m_pending.reset();
    return false;
}

void AuthoredOpsGate::settle(bool reachedOwnDevice)
{
    const std::optional<qint64> taken = m_pending;
    m_pending.reset();
    if (!taken || !reachedOwnDevice) {
        return;
    }
    if (m_settled && *m_settled >= *taken) {
        return;
    }
    m_settled = taken;
}

void AuthoredOpsGate::reset()
{
    m_settled.reset();
    m_pending.reset();
}

QSet<QString> SyncRetryCounts::takeFailures(const QSet<QString>& failed)
{
    QSet<QString> retry;
    for (const QString& id : failed) {
        // With a maximum of 3, failures one to three go round again and the fourth drops the
        // count.
        const int count = m_counts.value(id, 0) + 1;
        if (count > m_max) {
            m_counts.remove(id);
        } else {
            m_counts.insert(id, count);
            retry.insert(id);
        }
    }
    return retry;
}

} // namespace quorvan::sync
