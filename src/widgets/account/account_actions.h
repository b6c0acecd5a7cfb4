#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

class QWidget;

namespace quorvan {

class SessionManager;

// The account and security actions behind the settings entries, by key: "password" (change the
// master password), "recovery" (a new recovery key), "2fa" (second factor on or off), "delete"
// (delete the account) and "clear" (clear the data on this device).
namespace AccountActions {
const QStringList& keys();
// Checks that the service answers and that no remote password change is pending, then opens
// the action's dialog. Unknown keys do nothing.
QCoro::Task<> run(QWidget* context, SignInServices services, QString key);
// Opens the action's dialog at once, for a caller that has made both checks itself.
QCoro::Task<> open(QWidget* context, SignInServices services, QString key);
// Asks whether the account service can be reached; when it cannot, tells the user so in the
// connection alert and gives false.
QCoro::Task<bool> serviceReachable(QWidget* context, SessionManager& session);
} // namespace AccountActions

// Shows the dialog for a master password changed on another device as soon as the session
// asks for it while the vault is open.
class RemotePasswordChangeWatcher : public QObject {
    Q_OBJECT
  public:
    RemotePasswordChangeWatcher(SignInServices services, std::function<QWidget*()> host,
                                QObject* parent = nullptr);

  private:
    void check();
    QCoro::Task<> show();

    SignInServices m_services;
    std::function<QWidget*()> m_host;
    bool m_pending = false;
    TaskScope m_tasks{QStringLiteral("RemotePasswordChangeWatcher")};
};

} // namespace quorvan
