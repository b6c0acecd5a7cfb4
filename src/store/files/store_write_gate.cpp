/*
 * Lets coroutines wait, without blocking their thread, until conflicting work has ended. Entering
 * records a writer or a sweep in State and hands out a Lease; releasing the Lease undoes that
 * through leave(), which wakes the whole waiting list. Each woken coroutine tests its condition
 * again and may go back to waiting.
 */
#include "store/files/store_write_gate.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QList>
#include <QPromise>

namespace quorvan {

struct StoreWriteGate::State {
    int writers = 0;
    bool sweeping = false;
    int sweepsWaiting = 0;
    QList<std::shared_ptr<QPromise<void>>> waiters;
};

StoreWriteGate::Lease& StoreWriteGate::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        release();
        m_gate = std::exchange(other.m_gate, nullptr);
        m_sweep = other.m_sweep;
    }
    return *this;
}

void StoreWriteGate::Lease::release()
{
    if (m_gate) {
        // m_gate is cleared before leave() runs, so a second release does nothing and the count
        // drops once per lease.
        std::exchange(m_gate, nullptr)->leave(m_sweep);
    }
}

StoreWriteGate::StoreWriteGate() : m_state(std::make_unique<State>()) {}

StoreWriteGate::~StoreWriteGate()
{
    for (const auto& waiter : std::as_const(m_state->waiters)) {
        waiter->finish();
    }
}

StoreWriteGate& StoreWriteGate::shared()
{
    static StoreWriteGate gate;
    return gate;
}

QCoro::Task<void> StoreWriteGate::waitForChange()
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    m_state->waiters.append(promise);
    co_await promise->future();
}

QCoro::Task<StoreWriteGate::Lease> StoreWriteGate::enterWrite()
{
    // A waiting sweep goes first, so a stream of writes cannot starve it.
    while (m_state->sweeping || m_state->sweepsWaiting > 0) {
        co_await waitForChange();
    }
    ++m_state->writers;
    co_return Lease(this, false);
}

QCoro::Task<StoreWriteGate::Lease> StoreWriteGate::enterSweep()
{
    // Counted before the first check: with one writer active, a later enterWrite() sees 1 here and
    // waits, even if it wakes before the sweep does.
    ++m_state->sweepsWaiting;
    while (m_state->sweeping || m_state->writers > 0) {
        co_await waitForChange();
    }
    --m_state->sweepsWaiting;
    m_state->sweeping = true;
    co_return Lease(this, true);
}

void StoreWriteGate::leave(bool sweep)
{
    if (sweep) {
        m_state->sweeping = false;
    } else {
        --m_state->writers;
    }
    // The list is emptied first, so a waiter that waits again joins a fresh list, not the one
    // being walked.
    const auto waiters = std::exchange(m_state->waiters, {});
    for (const auto& waiter : waiters) {
        waiter->finish();
    }
}

int StoreWriteGate::activeWriters() const
{
    return m_state->writers;
}

bool StoreWriteGate::sweeping() const
{
    return m_state->sweeping;
}

} // namespace quorvan
