#include "account_api/services/session_ended_notifier.h"

namespace quorvan {

QCoro::Task<> SessionEndedNotifier::report(QString code, QString token)
{
    if (!m_handler) {
        co_return;
    }
    // Copy, so that a handler replaced while this one runs stays alive.
    const Handler handler = m_handler;
    co_await handler(std::move(code), std::move(token));
}

} // namespace quorvan
