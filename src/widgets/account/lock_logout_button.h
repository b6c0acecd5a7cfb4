#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>

namespace quorvan {

class AuthService;
class SessionManager;

// The one sign-out of the main interface: closes pages and dialogs above the first page, ends
// the remote session (its failure ignored) and signs out locally. Runs to its end even when the
// calling view goes away on the way.
QCoro::Task<> logOut(QWidget* context, AuthService* auth, SessionManager* session,
                     std::function<void()> before = {});

// Locks the vault with its main part; its menu signs out.
class LockLogoutButton : public QWidget {
    Q_OBJECT
  public:
    LockLogoutButton(AuthService* auth, SessionManager* session, std::function<void()> before = {},
                     QWidget* parent = nullptr);
    // Over the given lock and sign-out operations (the sign-out gets this button as context).
    LockLogoutButton(std::function<void()> lock, std::function<void(QWidget*)> signOut,
                     std::function<void()> before = {}, QWidget* parent = nullptr);

  private:
    // The sign-out has no checkpoint: it runs to its end after this button is gone.
    TaskScope m_tasks{QStringLiteral("LockLogoutButton")};
};

} // namespace quorvan
