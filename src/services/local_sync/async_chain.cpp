#include "services/local_sync/async_chain.h"

#include <QTimer>

namespace quorvan::sync {

AsyncChain::~AsyncChain()
{
    *m_alive = false;
    // From the event loop, after the owner is gone: each finds its owner's guard dead and ends.
    for (const std::coroutine_handle<> waiter : m_waiters) {
        QTimer::singleShot(0, [waiter] { waiter.resume(); });
    }
}

void AsyncChain::release()
{
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    // The next holder resumes from the event loop, not inside the releasing frame. It resumes
    // even if the chain has died by then, so that it can end.
    QTimer::singleShot(0, [next] { next.resume(); });
}

} // namespace quorvan::sync
