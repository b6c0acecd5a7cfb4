/*
 * Provides the timers and the awaitable sleep behind local sync, on Qt's event loop or on a
 * virtual clock that moves only in advance(). A sleep arms a one-shot timer through after() and
 * lists itself with its clock, so the coroutine resumes on whichever comes first, the timer or the
 * clock's destruction. Handles cancel by being destroyed, and the virtual ones may outlive their
 * clock.
 */
#include "services/local_sync/sync_timers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <utility>

namespace quorvan::sync {

namespace {

class QtTimerHandle : public SyncTimerHandle {
  public:
    QtTimerHandle(qint64 ms, bool repeat, std::function<void()> fn)
    {
        m_timer.setSingleShot(!repeat);
        m_timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [fn = std::move(fn)] { fn(); });
        // QTimer takes an int, so a wait above 2147483647 ms, about 24.8 days, is cut to that
        // length.
        m_timer.start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    }

  private:
    QTimer m_timer;
};

// Re-arms itself after each run through the clock's one-shot timers.
class RepeatingHandle : public SyncTimerHandle {
  public:
    RepeatingHandle(SyncTimers& timers, qint64 ms, std::function<void()> fn)
        : m_timers(timers), m_ms(ms), m_fn(std::move(fn))
    {
        arm();
    }

  private:
    void arm()
    {
        m_next = m_timers.after(m_ms, [this] {
            // Arming before the callback counts the next period from this firing, not from the
            // callback's return: every(1000) begun at virtual time 0 falls due at 1000, 2000 and
            // 3000.
            arm();
            m_fn();
        });
    }
    SyncTimers& m_timers;
    qint64 m_ms;
    std::function<void()> m_fn;
    std::unique_ptr<SyncTimerHandle> m_next;
};

} // namespace

SyncTimers::~SyncTimers()
{
    // Sleeps begun while the clock's own end woke the others are let go, not resumed: the clock
    // can no longer wake them.
    for (Sleep* sleep : m_sleepers) {
        sleep->m_timers = nullptr;
    }
}

void SyncTimers::wakeSleepers()
{
    // Only those asleep now: a woken sleeper may end others or begin a new sleep.
    const std::set<Sleep*> asleep = m_sleepers;
    for (Sleep* sleep : asleep) {
        // A sleeper that ended meanwhile has erased itself from the set, so its pointer is looked
        // up there before it is used.
        if (m_sleepers.count(sleep)) {
            sleep->wake();
        }
    }
}

SyncTimers::Sleep::~Sleep()
{
    if (m_waiter && m_timers) {
        m_timers->m_sleepers.erase(this);
    }
}

void SyncTimers::Sleep::await_suspend(std::coroutine_handle<> h)
{
    m_waiter = h;
    m_timers->m_sleepers.insert(this);
    m_handle = m_timers->after(m_ms, [this] { wake(); });
}

void SyncTimers::Sleep::wake()
{
    if (m_timers) {
        m_timers->m_sleepers.erase(this);
    }
    // The waiter is cleared before resuming because the coroutine may destroy this Sleep while it
    // runs. No member is touched after resume(), and a second wake finds no waiter.
    if (const std::coroutine_handle<> h = std::exchange(m_waiter, {})) {
        h.resume();
    }
}

std::unique_ptr<SyncTimerHandle> SyncTimers::every(qint64 ms, std::function<void()> fn)
{
    return std::make_unique<RepeatingHandle>(*this, ms, std::move(fn));
}

QtSyncTimers::~QtSyncTimers()
{
    // Done here and not in the base destructor: a resumed coroutine may call now() or after(),
    // which need this class's overrides.
    wakeSleepers();
}

qint64 QtSyncTimers::now() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::unique_ptr<SyncTimerHandle> QtSyncTimers::after(qint64 ms, std::function<void()> fn)
{
    return std::make_unique<QtTimerHandle>(ms, false, std::move(fn));
}

std::unique_ptr<SyncTimerHandle> QtSyncTimers::every(qint64 ms, std::function<void()> fn)
{
    return std::make_unique<QtTimerHandle>(ms, true, std::move(fn));
}

class VirtualSyncTimers::Handle : public SyncTimerHandle {
  public:
    Handle(VirtualSyncTimers* owner, std::pair<qint64, quint64> key, std::shared_ptr<bool> alive)
        : m_owner(owner), m_key(key), m_alive(std::move(alive))
    {
    }
    ~Handle() override
    {
        // A timer that has fired is already out of the map, and erasing its key does nothing.
        if (*m_alive) {
            m_owner->m_timers.erase(m_key);
        }
    }

  private:
    VirtualSyncTimers* m_owner;
    std::pair<qint64, quint64> m_key;
    std::shared_ptr<bool> m_alive;
};

VirtualSyncTimers::VirtualSyncTimers(std::optional<qint64> start)
    : m_now(start.value_or(QDateTime::currentMSecsSinceEpoch()))
{
}

VirtualSyncTimers::~VirtualSyncTimers()
{
    // Sleepers woken here destroy their handles, which still have to reach the map, so the flag
    // turns false only afterwards.
    wakeSleepers();
    *m_alive = false;
}

std::unique_ptr<SyncTimerHandle> VirtualSyncTimers::after(qint64 ms, std::function<void()> fn)
{
    // The counter breaks ties: two timers due at 500 get keys (500, 0) and (500, 1) and fire in
    // that order. A negative wait is due now.
    const auto key = std::make_pair(m_now + std::max<qint64>(ms, 0), m_next++);
    m_timers.emplace(key, std::make_shared<Entry>(Entry{key.first, std::move(fn)}));
    return std::make_unique<Handle>(this, key, m_alive);
}

void VirtualSyncTimers::advance(qint64 ms)
{
    const qint64 end = m_now + ms;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    while (!m_timers.empty() && m_timers.begin()->first.first <= end) {
        // The first entry is looked up anew each time, since callbacks arm and cancel timers. In
        // advance(100) from 0, a timer due at 40 that arms another for 30 ms sees that one fire at
        // 70.
        auto it = m_timers.begin();
        const std::shared_ptr<Entry> entry = it->second;
        m_now = std::max(m_now, entry->due);
        // Leaves the map before its callback runs; the shared pointer keeps the callback alive
        // even if its handle is destroyed meanwhile.
        m_timers.erase(it);
        entry->fn();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    m_now = end;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace quorvan::sync
