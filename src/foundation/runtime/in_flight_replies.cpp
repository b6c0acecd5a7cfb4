#include "foundation/runtime/in_flight_replies.h"

#include <QList>
#include <QNetworkReply>

#include <utility>

namespace quorvan {

struct InFlightReplies::State {
    quint64 nextId = 0;
    QHash<quint64, Wait*> waiting;
};

InFlightReplies::Wait::Wait(std::shared_ptr<State> state, QNetworkReply* reply)
    : m_state(std::move(state)), m_reply(reply)
{
}

InFlightReplies::Wait::~Wait()
{
    // A frame destroyed while it waits (its task dropped) leaves nothing behind.
    if (m_id != 0) {
        m_state->waiting.remove(m_id);
    }
}

bool InFlightReplies::Wait::await_ready()
{
    m_finished = m_reply && m_reply->isFinished();
    return !m_reply || m_finished;
}

void InFlightReplies::Wait::await_suspend(std::coroutine_handle<> waiter)
{
    m_waiter = waiter;
    m_id = ++m_state->nextId;
    m_state->waiting.insert(m_id, this);
    // Queued, as QCoro does: the caller never runs inside the reply's own signal.
    QObject::connect(
        m_reply.data(), &QNetworkReply::finished, &m_context, [this] { end(true); }, Qt::QueuedConnection);
    QObject::connect(
        m_reply.data(), &QObject::destroyed, &m_context, [this] { end(false); }, Qt::QueuedConnection);
}

void InFlightReplies::Wait::end(bool finished)
{
    if (m_id == 0) {
        return;
    }
    m_state->waiting.remove(m_id);
    m_id = 0;
    if (m_reply) {
        QObject::disconnect(m_reply.data(), nullptr, &m_context, nullptr);
    }
    m_finished = finished && m_reply;
    const std::coroutine_handle<> waiter = std::exchange(m_waiter, {});
    waiter.resume();
}

InFlightReplies::InFlightReplies() : m_state(std::make_shared<State>()) {}

InFlightReplies::~InFlightReplies()
{
    cancelAll();
}

int InFlightReplies::cancelAll()
{
    // A resumed caller may end other waits or start new ones: each is looked up again.
    const QList<quint64> ids = m_state->waiting.keys();
    int cancelled = 0;
    for (const quint64 id : ids) {
        Wait* wait = m_state->waiting.value(id);
        if (!wait) {
            continue;
        }
        // The abort's own `finished` must not resume the caller a second time.
        if (wait->m_reply) {
            QObject::disconnect(wait->m_reply.data(), nullptr, &wait->m_context, nullptr);
            wait->m_reply->abort();
        }
        ++cancelled;
        wait->end(false);
    }
    return cancelled;
}

int InFlightReplies::count() const
{
    return int(m_state->waiting.size());
}

} // namespace quorvan
