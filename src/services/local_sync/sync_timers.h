#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace quorvan::sync {

// A pending timer; destroying the handle cancels it.
class SyncTimerHandle {
  public:
    virtual ~SyncTimerHandle() = default;
};

// Every timer and wait of the local sync manager goes through this, so that tests run the
// manager on a virtual clock: the application uses QtSyncTimers, tests VirtualSyncTimers.
class SyncTimers {
  public:
    class Sleep;

    SyncTimers() = default;
    SyncTimers(const SyncTimers&) = delete;
    SyncTimers& operator=(const SyncTimers&) = delete;
    virtual ~SyncTimers();
    // Milliseconds since the Unix epoch.
    virtual qint64 now() const = 0;
    // Runs fn once after ms, unless the handle was destroyed before.
    virtual std::unique_ptr<SyncTimerHandle> after(qint64 ms, std::function<void()> fn) = 0;
    // Runs fn every ms until the handle is destroyed.
    virtual std::unique_ptr<SyncTimerHandle> every(qint64 ms, std::function<void()> fn);

    // co_await timers.sleep(ms): resumes after ms, or at once when the clock goes first (its
    // owner, which the clock outlives, is gone then: the sleeper ends at its next checkpoint
    // instead of staying suspended for good). The wait ends with its coroutine frame.
    class Sleep {
      public:
        Sleep(SyncTimers& timers, qint64 ms) : m_timers(&timers), m_ms(ms) {}
        Sleep(const Sleep&) = delete;
        Sleep& operator=(const Sleep&) = delete;
        ~Sleep();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() noexcept {}

      private:
        friend class SyncTimers;
        void wake();

        SyncTimers* m_timers;
        qint64 m_ms;
        std::unique_ptr<SyncTimerHandle> m_handle;
        std::coroutine_handle<> m_waiter;
    };
    Sleep sleep(qint64 ms) { return Sleep(*this, ms); }

  protected:
    // Resumes every sleeper; each clock calls it first thing in its destructor.
    void wakeSleepers();

  private:
    std::set<Sleep*> m_sleepers;
};

// Wall clock and QTimer on the calling thread's event loop.
class QtSyncTimers : public SyncTimers {
  public:
    qint64 now() const override;
    std::unique_ptr<SyncTimerHandle> after(qint64 ms, std::function<void()> fn) override;
    std::unique_ptr<SyncTimerHandle> every(qint64 ms, std::function<void()> fn) override;
    ~QtSyncTimers() override;
};

// A clock that moves only when told. Due timers fire in order of their time (then of their
// arming) from advance(), each on the event loop so that work they start can run between them.
class VirtualSyncTimers : public SyncTimers {
  public:
    // Starts at the wall clock's time unless told otherwise.
    explicit VirtualSyncTimers(std::optional<qint64> start = std::nullopt);
    ~VirtualSyncTimers() override;

    qint64 now() const override { return m_now; }
    std::unique_ptr<SyncTimerHandle> after(qint64 ms, std::function<void()> fn) override;

    // Moves the clock forward by ms, firing every timer that falls due on the way, and lets the
    // event loop run between them.
    void advance(qint64 ms);
    // Number of armed timers.
    int pending() const { return int(m_timers.size()); }

  private:
    class Handle;
    struct Entry {
        qint64 due = 0;
        std::function<void()> fn;
    };
    qint64 m_now;
    quint64 m_next = 0;
    std::map<std::pair<qint64, quint64>, std::shared_ptr<Entry>> m_timers;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quorvan::sync
