#pragma once

#include "foundation/runtime/task_scope.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quorvan {

class AuthService;
class SessionManager;

// Watches the account session and, once the vault is unlocked, asks for the second-factor code
// of a sign-in that unlocking started. `navigatorHost` is a view of the window whose navigator
// shows the dialog.
class UnlockTwoFaPrompt : public QObject {
    Q_OBJECT
  public:
    UnlockTwoFaPrompt(SessionManager& session, AuthService& auth, std::function<QWidget*()> navigatorHost,
                      QObject* parent = nullptr);
    bool isShowing() const { return m_showing; }

  private:
    void check();
    QCoro::Task<> show(QString token);

    SessionManager& m_session;
    AuthService& m_auth;
    std::function<QWidget*()> m_host;
    bool m_showing = false;
    TaskScope m_tasks{QStringLiteral("UnlockTwoFaPrompt")};
};

} // namespace quorvan
