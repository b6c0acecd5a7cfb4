#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/editor/edit_item_screen.h"

#include <QObject>
#include <QPointer>

namespace quorvan {

class HomeViewModel;
class ServiceRegistry;
struct AppActionTargets;
struct HomeScreenHooks;

// The editor's services as the registry provides them.
EditItemServices editItemServicesFrom(ServiceRegistry& registry);

// Opens the item editor from the main interface: "Add item" (type picker first), a double
// click on an item, and the password generator of the tools menu. Lives as a child of the
// main interface; the lists reload after every editor closes.
class EditorLauncher : public QObject {
    Q_OBJECT
  public:
    // A new item saved in an editor it opened becomes the selection of `selection`, so the
    // detail pane shows it. While the launcher lives, it is the password generator of `targets`
    // (the window's, which outlive it).
    EditorLauncher(EditItemServices services, HomeViewModel& selection, QWidget* host,
                   AppActionTargets& targets);
    ~EditorLauncher() override;

    // Fills the hooks of the main interface that open the editor.
    static void install(HomeScreenHooks& hooks, std::shared_ptr<QPointer<EditorLauncher>> launcher);

    QCoro::Task<void> addItem();
    // Each completes when the editor closed: true when it saved.
    QCoro::Task<bool> editItem(QString itemId);
    QCoro::Task<bool> createItemOfType(QString itemType);
    QCoro::Task<void> generatePassword(QWidget* context);
    // The home screen's attach flow: pick files, then a new or an existing item.
    QCoro::Task<void> attachFiles();

  private:
    void openEditor(EditItemRequest request, std::function<void(bool)> afterClose = {});
    QCoro::Task<bool> openAndWait(EditItemRequest request);
    static QCoro::Task<void> newItemWithFiles(EditorLauncher* launcher, TaskGuard alive,
                                              QList<PickedFile> picked);

    EditItemServices m_services;
    HomeViewModel& m_selection;
    QPointer<QWidget> m_host;
    AppActionTargets& m_targets;
    TaskScope m_tasks{QStringLiteral("EditorLauncher")};
};

} // namespace quorvan
