#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/local_sync_backend.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/sync/sync_people_source.h"

#include <QObject>

#include <functional>
#include <memory>

class QWidget;

namespace quorvan {

namespace sharing {
class ContactShareSync;
}
struct HomeScreenHooks;
class ServiceRegistry;
class SharingViewModel;

// The local sync screens' view of one sync manager: the backend over it, the view model and
// the people source, made once and kept as long as the manager.
class LocalSyncUi : public QObject {
    Q_OBJECT
  public:
    // The people section acts on people through the sharing view model and the share sync.
    LocalSyncUi(sync::LocalSyncManager& manager, SharingViewModel& people,
                sharing::ContactShareSync& shareSync, QObject* parent = nullptr);

    LocalSyncViewModel& viewModel() { return m_viewModel; }
    syncui::SyncPeopleSource& people() { return *m_people; }
    sync::LocalSyncManager& manager() { return m_manager; }
    // Work started from the main interface's entries into local sync (pairing from the empty vault).
    TaskScope& tasks() { return m_tasks; }

  private:
    sync::LocalSyncManager& m_manager;
    syncui::ManagerLocalSyncBackend m_backend;
    LocalSyncViewModel m_viewModel;
    std::unique_ptr<syncui::SyncPeopleSource> m_people;
    TaskScope m_tasks{QStringLiteral("LocalSyncUi")};
};

// Local sync on, then pairing (with a person when `forSharing`): the dialog over the sync section
// on a wide window; on a narrow one the Local Sync page, which opens the dialog once shown.
// `context` is a view of the window; without it, the active window.
void openPairingFrom(ServiceRegistry& registry, const QWidget* context, bool forSharing);

// Puts the local sync screen in the navigation's sync section, the activity indicator in the
// app bars, the pairing-request listener over the main interface and pairing behind the empty
// vault's "sync my other devices" and "share with someone".
// `context` gives the view the entries were used in (the home screen); without it, the active window.
void installLocalSyncSection(ServiceRegistry& registry, HomeScreenHooks& hooks, LocalSyncUi& ui,
                             std::function<QWidget*()> context = {});

} // namespace quorvan
