#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan::sync {

class SyncTimerHandle;
class SyncTimers;

// Why a sync was asked for. The order matters: a merged event keeps the later reason.
enum class SyncReason { safetyNet, retry, itemChange, reconnect, login, unlock, manual, manualFull };

// One request for a sync: a reason, the own devices to sync (none: all of them) and the
// sharing contacts to bring up to date.
struct SyncEvent {
    SyncReason reason = SyncReason::itemChange;
    std::optional<QSet<QString>> deviceIds;
    QSet<QString> contactIds;

    // This (waiting) event merged with a newer one.
    SyncEvent mergeWith(const SyncEvent& other) const;
    bool operator==(const SyncEvent&) const = default;
};

// The queue between sync triggers and the manager's processor: waiting events merge into one,
// item changes wait 800 ms for the burst to end, and the processor gets one event at a time.
class SyncPipeline {
  public:
    static constexpr qint64 kDebounceMs = 800;
    using Processor = std::function<QCoro::Task<void>(SyncEvent)>;

    SyncPipeline(SyncTimers& timers, Processor processor);
    ~SyncPipeline();

    void enqueue(SyncEvent event);
    // Drops the waiting event and its timer; a running processor call goes on.
    void clear();
    // For good: later events are ignored.
    void dispose();

    bool isDraining() const { return m_draining; }
    const std::optional<SyncEvent>& pendingEvent() const { return m_pending; }

  private:
    void scheduleDrain(bool debounce);
    QCoro::Task<void> drain();

    SyncTimers& m_timers;
    Processor m_processor;
    std::optional<SyncEvent> m_pending;
    std::unique_ptr<SyncTimerHandle> m_debounce;
    bool m_draining = false;
    bool m_disposed = false;
    TaskScope m_tasks{QStringLiteral("SyncPipeline")};
};

// Lets an item-change event through only when this device authored an operation newer than
// the last one known to have reached an own device.
class AuthoredOpsGate {
  public:
    bool begin(qint64 sequence);
    void settle(bool reachedOwnDevice);
    void reset();

    std::optional<qint64> settledSequence() const { return m_settled; }

  private:
    std::optional<qint64> m_settled;
    std::optional<qint64> m_pending;
};

// Counts the failed events of each device or contact and says which go round again: an id is
// retried while it has failed at most `maxRetries` times in a row; after that its count is
// dropped, so a later failure starts again at one.
class SyncRetryCounts {
  public:
    explicit SyncRetryCounts(int maxRetries) : m_max(maxRetries) {}
    // The ids of `failed` to queue again.
    QSet<QString> takeFailures(const QSet<QString>& failed);
    void succeeded(const QString& id) { m_counts.remove(id); }
    void clear() { m_counts.clear(); }
    int count(const QString& id) const { return m_counts.value(id, 0); }

  private:
    int m_max;
    QHash<QString, int> m_counts;
};

} // namespace quorvan::sync
