#pragma once

#include "foundation/runtime/signal_wait.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <memory>
#include <utility>

namespace quorvan {

// Counts the pieces of an owner's work that are under way (a sync run, a request being served),
// so that the owner can wait until none is left: before the vault is replaced under them, for
// example. A piece counts for as long as its ticket lives; tickets may outlive the owner.
class WorkCount {
    struct State {
        int running = 0;
        SignalWake ended;
    };

  public:
    class Ticket {
      public:
        explicit Ticket(std::shared_ptr<State> state) : m_state(std::move(state)) { ++m_state->running; }
        Ticket(Ticket&& other) noexcept : m_state(std::move(other.m_state)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket()
        {
            if (m_state && --m_state->running == 0) {
                // Queued: the piece ending is often a coroutine frame being destroyed, which is no
                // place to resume the waiter in.
                QMetaObject::invokeMethod(&m_state->ended, &SignalWake::wake, Qt::QueuedConnection);
            }
        }

      private:
        std::shared_ptr<State> m_state;
    };

    Ticket begin() { return Ticket(m_state); }
    int running() const { return m_state->running; }

    // Resumes once no piece is under way (at once when none is).
    QCoro::Task<> idle()
    {
        const std::shared_ptr<State> state = m_state;
        while (state->running > 0) {
            co_await qCoro(&state->ended, &SignalWake::woken);
        }
    }

  private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace quorvan
