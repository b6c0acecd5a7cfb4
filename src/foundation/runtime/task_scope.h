#pragma once

#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <utility>

namespace quorvan {

Q_DECLARE_LOGGING_CATEGORY(lcTasks)

// Thrown at a checkpoint of a task whose owner is gone or told its tasks to stop. It is no
// std::exception on purpose: the handlers that turn failures into notices let it pass, and
// the task scope ends the task quietly.
class TaskCancelled {};

namespace detail {
struct TaskScopeState {
    QString component;
    quint64 generation = 0;
    bool closed = false;
    int running = 0;
    QHash<QByteArray, quint64> lanes;
};
} // namespace detail

// A ticket a running coroutine takes from its owner's scope before its first wait and passes
// after each wait. It holds no pointer to the owner, so it may outlive it.
class TaskGuard {
  public:
    TaskGuard() = default;

    // False once the owner is destroyed, its scope was cancelled, or a newer run of the same
    // lane started.
    bool alive() const;
    explicit operator bool() const { return alive(); }
    // Whether the owner still exists and was not cancelled as a whole, whatever the lane says.
    bool ownerAlive() const;
    // The checkpoint after a wait: throws TaskCancelled when the task must not go on.
    void check() const
    {
        if (!alive()) {
            throw TaskCancelled{};
        }
    }

  private:
    friend class TaskScope;
    TaskGuard(std::shared_ptr<const detail::TaskScopeState> state, quint64 generation, QByteArray lane,
              quint64 laneGeneration)
        : m_state(std::move(state)), m_generation(generation), m_lane(std::move(lane)),
          m_laneGeneration(laneGeneration)
    {
    }

    std::shared_ptr<const detail::TaskScopeState> m_state;
    quint64 m_generation = 0;
    QByteArray m_lane;
    quint64 m_laneGeneration = 0;
};

// The owner of an object's running tasks, held as a member of that object. It keeps the tasks
// it starts running, logs each failure once with the component's name, and cancels them when
// the owner is destroyed or when told to (lock, sign-out, a new session): a cancelled task
// stops at its next checkpoint (TaskGuard::check) without touching its owner.
class TaskScope {
  public:
    explicit TaskScope(QString component);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    const QString& component() const { return m_state->component; }

    // A ticket for a coroutine of the owner; take it before the first wait.
    TaskGuard guard() const;
    // A ticket that also ends when `lane` is cancelled (a lane is a subset of the owner's work,
    // such as everything that belongs to the current session).
    TaskGuard guard(const char* lane) const;
    // A ticket for the newest run of `lane` (a search, a filter pass): runs of the same lane
    // started earlier are no longer alive, the rest of the scope is untouched.
    TaskGuard renew(const char* lane);

    // Every running task stops at its next checkpoint; tasks started afterwards run normally.
    void cancel();
    // Only the tickets of `lane` end.
    void cancel(const char* lane);
    // Cancels whenever `sender` emits `signal` (for example the lock or sign-out signal).
    template <class Sender, class Signal> void cancelOn(const Sender* sender, Signal signal, QObject* context)
    {
        std::weak_ptr<detail::TaskScopeState> state = m_state;
        QObject::connect(sender, signal, context, [state] {
            if (const auto s = state.lock()) {
                ++s->generation;
            }
        });
    }

    // Runs `task` to its end without a caller waiting for it. A failure is logged once, as
    // "<component>: <what> failed: <message>"; a cancelled task ends quietly.
    void start(QCoro::Task<> task, const char* what = "task");
    template <class T> void start(QCoro::Task<T> task, const char* what = "task")
    {
        start([](QCoro::Task<T> t) -> QCoro::Task<> { co_await std::move(t); }(std::move(task)), what);
    }

    // Tasks started through start() that have not ended yet.
    int running() const { return m_state->running; }

  private:
    std::shared_ptr<detail::TaskScopeState> m_state;
};

} // namespace quorvan
