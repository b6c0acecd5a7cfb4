#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace quorvan {

// Carries the client's notice that the service ended the current session to whoever
// handles it (the session manager), so the client needs no reference to that handler.
class SessionEndedNotifier {
  public:
    using Handler = std::function<QCoro::Task<>(QString code, QString token)>;

    // The last installed handler wins.
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    bool hasHandler() const { return static_cast<bool>(m_handler); }

    // Runs the handler when one is installed; completes at once otherwise. A failure of the
    // handler reaches whoever awaits the returned task.
    QCoro::Task<> report(QString code, QString token);

  private:
    Handler m_handler;
};

} // namespace quorvan
