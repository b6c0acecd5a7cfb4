#pragma once

#include "foundation/runtime/task_scope.h"

#include <QObject>
#include <QWidget>

#include <functional>

namespace quorvan {

class SessionManager;

// Tells the user once that the account service ended the session because the password or the
// security settings changed.
class SecuritySignOutNotice : public QObject {
    Q_OBJECT
  public:
    SecuritySignOutNotice(SessionManager& session, std::function<QWidget*()> navigatorHost,
                          QObject* parent = nullptr);
    bool isShowing() const { return m_showing; }

  private:
    void check();
    QCoro::Task<> show();

    SessionManager& m_session;
    std::function<QWidget*()> m_host;
    bool m_showing = false;
    TaskScope m_tasks{QStringLiteral("SecuritySignOutNotice")};
};

} // namespace quorvan
