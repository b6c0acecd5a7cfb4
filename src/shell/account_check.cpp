/*
 * Asks for the new master password in a dialog when the session manager reports that one is
 * needed. Change signals from the sync service and the session manager run the same check, which
 * starts a coroutine that waits for the dialog and, on a true answer, refreshes the home view
 * model.
 */
#include "shell/account_check.h"

#include "foundation/runtime/task_scope.h"
#include "services/app/session_manager.h"
#include "services/sync/account_sync_service.h"
#include "shell/service_registry.h"
#include "shell/sign_in_factories.h"
#include "viewmodels/home_view_model.h"
#include "widgets/account/change_password_in_app_dialog.h"

#include <QPointer>
#include <QWidget>

namespace quorvan {

namespace {

// Lives with the main interface: at most one dialog at a time, work ends with the interface.
class RemotePasswordChange : public QObject {
  public:
    RemotePasswordChange(ServiceRegistry& registry, QWidget* home)
        : QObject(home), m_registry(registry), m_home(home)
    {
        connect(&registry.accountSyncService(), &AccountSyncService::changed, this,
                &RemotePasswordChange::check);
        connect(&registry.sessionManager(), &SessionManager::changed, this, &RemotePasswordChange::check);
        // The need may have arisen before the signals were connected.
        check();
    }

  private:
    void check()
    {
        if (!m_open && m_registry.sessionManager().passwordUpdateNeeded()) {
            m_tasks.start(ask(), "ask for the new master password");
        }
    }

    QCoro::Task<void> ask()
    {
        const auto alive = m_tasks.guard();
        // Set before the dialog is awaited, so further signals open no second one.
        m_open = true;
        const std::optional<bool> answer =
            co_await MasterPasswordRemoteChangeDialog::show(m_home, signInServicesFrom(m_registry));
        // The interface may have closed during the dialog, so this comes before any member is used
        // again.
        alive.check();
        m_open = false;
        if (answer == std::optional<bool>(true)) {
            co_await m_registry.homeViewModel().refresh();
        }
    }

    ServiceRegistry& m_registry;
    QWidget* m_home;
    bool m_open = false;
    TaskScope m_tasks{QStringLiteral("RemotePasswordChange")};
};

} // namespace

void followAccountCheck(ServiceRegistry& registry, QWidget* home)
{
    // Owned by home through the QObject parent, which deletes it.
    new RemotePasswordChange(registry, home);
}

} // namespace quorvan
