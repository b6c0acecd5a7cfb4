/*
 * Cancels running coroutines by counters rather than by stopping them. A ticket remembers the
 * scope's generation, and its lane's if it has one, and is alive while both still match the shared
 * state. Cancelling just raises a counter, so a task learns of it at its next check. Scope,
 * tickets and runners share that state, which therefore outlives the owner.
 */
#include "foundation/runtime/task_scope.h"

#include <exception>

namespace quorvan {

Q_LOGGING_CATEGORY(lcTasks, "quorvan.tasks")

bool TaskGuard::alive() const
{
    if (!m_state || m_state->closed || m_state->generation != m_generation) {
        return false;
    }
    // A lane that was never cancelled has no entry and reads as 0, the same number its tickets
    // were given.
    return m_lane.isEmpty() || m_state->lanes.value(m_lane) == m_laneGeneration;
}

bool TaskGuard::ownerAlive() const
{
    return m_state && !m_state->closed && m_state->generation == m_generation;
}

TaskScope::TaskScope(QString component) : m_state(std::make_shared<detail::TaskScopeState>())
{
    m_state->component = std::move(component);
}

TaskScope::~TaskScope()
{
    m_state->closed = true;
}

TaskGuard TaskScope::guard() const
{
    return TaskGuard(m_state, m_state->generation, {}, 0);
}

TaskGuard TaskScope::guard(const char* lane) const
{
    const QByteArray key(lane);
    return TaskGuard(m_state, m_state->generation, key, m_state->lanes.value(key));
}

TaskGuard TaskScope::renew(const char* lane)
{
    // Cancel first, then issue: a lane at 2 goes to 3, tickets holding 2 die and the new one holds
    // 3.
    cancel(lane);
    return guard(lane);
}

void TaskScope::cancel()
{
    ++m_state->generation;
}

void TaskScope::cancel(const char* lane)
{
    ++m_state->lanes[QByteArray(lane)];
}

void TaskScope::start(QCoro::Task<> task, const char* what)
{
    // The runner holds the shared state only, never the owner: it may end after the owner. This is
    // the one place a task is let go on purpose: the runner owns itself until its task ends.
    ++m_state->running;
    // State and label are parameters, not captures: the lambda object is gone after this
    // statement, while the coroutine frame keeps its parameters.
    static_cast<void>([](QCoro::Task<> t, std::shared_ptr<detail::TaskScopeState> state,
                         QString label) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const TaskCancelled&) {
        } catch (const std::exception& error) {
            qCWarning(lcTasks).noquote() << state->component + QStringLiteral(": ") + label +
                                                QStringLiteral(" failed: ") + QString::fromUtf8(error.what());
        } catch (...) {
            qCWarning(lcTasks).noquote()
                << state->component + QStringLiteral(": ") + label + QStringLiteral(" failed");
        }
        --state->running;
    }(std::move(task), m_state, QString::fromUtf8(what)));
}

} // namespace quorvan
