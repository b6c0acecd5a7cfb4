#include "shell/editor_launcher.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

#include "services/app/auth_service.h"
#include "services/local_sync/item_change_push.h"
#include "shell/file_views.h"
#include "shell/service_registry.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/vault_files_repository.h"
#include "viewmodels/home_view_model.h"
#include "widgets/editor/item_type_picker_sheet.h"
#include "widgets/files/attach_files_flow.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/files_screen.h"
#include "widgets/home/home_screen.h"
#include "widgets/menus/app_actions.h"

namespace quorvan {

namespace {

// Coroutines take their inputs as parameters: a capturing coroutine lambda would read its
// captures from a function object that may be gone by the time it resumes.
QCoro::Task<int> attachAll(FileViewServices services, QWidget* context, QString itemId,
                           QList<PickedFile> picked)
{
    const QList<VaultFile> added = co_await FileActions::attachPicked(
        context, std::move(services), std::move(itemId), std::move(picked), FileActions::SizeNotice::counted);
    co_return int(added.size());
}

QCoro::Task<void> openFilesScreen(FileViewServices services, const QWidget* context, QString itemId)
{
    co_await FilesScreen::open(context, std::move(services), std::move(itemId), std::nullopt, false);
}

QCoro::Task<void> generateThrough(QPointer<EditorLauncher> launcher, QWidget* context)
{
    if (launcher) {
        co_await launcher->generatePassword(context);
    }
}

// The password generator target of one launcher; a type of its own, so the launcher can tell
// whether the target is still its own when it goes.
struct GeneratorOf {
    QPointer<EditorLauncher> launcher;
    QCoro::Task<void> operator()(QWidget* context) const { return generateThrough(launcher, context); }
};

} // namespace

EditItemServices editItemServicesFrom(ServiceRegistry& registry)
{
    EditItemServices s;
    s.items = &registry.itemsRepository();
    s.auth = &registry.authService();
    s.generator.settings = &registry.settingsViewModel();
    s.generator.clipboard = &registry.clipboardGuard();
    ServiceRegistry* r = &registry;
    s.attachFiles = [r](QWidget* context, QString itemId, QList<PickedFile> picked) {
        return attachAll(fileViewServicesFrom(*r), context, std::move(itemId), std::move(picked));
    };
    SecureFileStorage* storage = &registry.secureFileStorage();
    s.discardCaptures = [storage](const QStringList& paths) { storage->discardCaptures(paths); };
    s.fileViews = [r] { return fileViewServicesFrom(*r); };
    // A saved item goes at once to the user's own devices and to everyone it is shared with.
    ItemChangePush* push = &registry.itemChangePush();
    s.onSaved = [push](QString itemId) { push->itemChanged(itemId); };
    s.openFiles = [r](const QWidget* context, QString itemId) {
        return openFilesScreen(fileViewServicesFrom(*r), context, std::move(itemId));
    };
    return s;
}

EditorLauncher::EditorLauncher(EditItemServices services, HomeViewModel& selection, QWidget* host,
                               AppActionTargets& targets)
    : QObject(host), m_services(std::move(services)), m_selection(selection), m_host(host), m_targets(targets)
{
    setObjectName(QStringLiteral("editorLauncher"));
    m_targets.passwordGenerator = GeneratorOf{this};
}

EditorLauncher::~EditorLauncher()
{
    // A newer launcher of the same window may have taken the target over; it stays.
    if (const auto* own = m_targets.passwordGenerator.target<GeneratorOf>(); own && own->launcher == this) {
        m_targets.passwordGenerator = nullptr;
    }
}

namespace {

// Free coroutines taking the launcher by value: a coroutine lambda would read its captures
// from a closure the hook's std::function may drop while the editor is open.
QCoro::Task<bool> editThrough(std::shared_ptr<QPointer<EditorLauncher>> launcher, QString itemId)
{
    EditorLauncher* l = *launcher;
    if (!l) {
        co_return false;
    }
    co_return co_await l->editItem(std::move(itemId));
}

QCoro::Task<bool> createThrough(std::shared_ptr<QPointer<EditorLauncher>> launcher, QString itemType)
{
    EditorLauncher* l = *launcher;
    if (!l) {
        co_return false;
    }
    co_return co_await l->createItemOfType(std::move(itemType));
}

// Answers the waiting caller exactly once: with the editor's result, or with false when the
// editor never opened or went away with its window.
class EditorAnswer {
  public:
    EditorAnswer() { m_promise.start(); }
    ~EditorAnswer() { give(false); }
    EditorAnswer(const EditorAnswer&) = delete;
    EditorAnswer& operator=(const EditorAnswer&) = delete;

    QFuture<bool> future() { return m_promise.future(); }
    void give(bool saved)
    {
        if (!m_given) {
            m_given = true;
            m_promise.addResult(saved);
            m_promise.finish();
        }
    }

  private:
    QPromise<bool> m_promise;
    bool m_given = false;
};

} // namespace

void EditorLauncher::install(HomeScreenHooks& hooks, std::shared_ptr<QPointer<EditorLauncher>> launcher)
{
    hooks.pane.addItem = [launcher] {
        if (EditorLauncher* l = *launcher) {
            l->m_tasks.start(l->addItem(), "add item");
        }
    };
    hooks.pane.attachFiles = [launcher] {
        if (EditorLauncher* l = *launcher) {
            l->m_tasks.start(l->attachFiles(), "attach files");
        }
    };
    hooks.pane.editItem = [launcher](const QWidget*, QString itemId) {
        return editThrough(launcher, std::move(itemId));
    };
    hooks.pane.createItemOfType = [launcher](const QWidget*, QString itemType) {
        return createThrough(launcher, std::move(itemType));
    };
}

void EditorLauncher::openEditor(EditItemRequest request, std::function<void(bool)> afterClose)
{
    if (!m_host) {
        return;
    }
    // What the editor saved reaches every list through the vault's change feed.
    EditItemServices services = m_services;
    if (!request.itemId) {
        // The one the user just made is what the detail pane shows next.
        services.onSaved = [saved = m_services.onSaved,
                            launcher = QPointer<EditorLauncher>(this)](QString itemId) {
            if (launcher) {
                launcher->m_tasks.start(launcher->m_selection.selectItem(itemId), "selecting the new item");
            }
            if (saved) {
                saved(std::move(itemId));
            }
        };
    }
    EditItemScreen::open(m_host, std::move(services), std::move(request), [afterClose](bool saved) {
        if (afterClose) {
            afterClose(saved);
        }
    });
}

QCoro::Task<bool> EditorLauncher::openAndWait(EditItemRequest request)
{
    auto answer = std::make_shared<EditorAnswer>();
    QFuture<bool> closed = answer->future();
    openEditor(std::move(request), [answer](bool saved) { answer->give(saved); });
    answer.reset(); // from here only the open editor holds it
    co_return co_await closed;
}

QCoro::Task<void> EditorLauncher::addItem()
{
    const auto alive = m_tasks.guard();
    if (!m_host) {
        co_return;
    }
    const std::optional<QString> type = co_await ItemTypePickerSheet::pick(m_host);
    alive.check();
    if (type) {
        EditItemRequest request;
        request.itemType = *type;
        openEditor(std::move(request));
    }
}

QCoro::Task<void> EditorLauncher::attachFiles()
{
    const auto alive = m_tasks.guard();
    if (!m_host || !m_services.fileViews) {
        co_return;
    }
    // The flow may call back after this launcher is gone: the ticket says whether it still is.
    auto onAttached = [](QString) {}; // the lists follow the attachment through the change feed
    auto onNewItem = [this, alive = m_tasks.guard()](QList<PickedFile> picked) {
        return newItemWithFiles(this, alive, std::move(picked));
    };
    co_await AttachFilesFlow::start(m_host, m_services.fileViews(), onAttached, onNewItem);
}

QCoro::Task<void> EditorLauncher::newItemWithFiles(EditorLauncher* launcher, TaskGuard alive,
                                                   QList<PickedFile> picked)
{
    if (!alive || !launcher->m_host) {
        co_return;
    }
    // Tasks and task lists take no files.
    const std::optional<QString> type = co_await ItemTypePickerSheet::pick(
        launcher->m_host, {QStringLiteral("task"), QStringLiteral("task_list")});
    if (!alive) {
        co_return;
    }
    EditItemRequest request;
    request.pendingFiles = std::move(picked);
    if (!type) {
        // No type chosen: the files were not taken, so camera captures among them go.
        QStringList paths;
        for (const PickedFile& p : request.pendingFiles) {
            paths << p.path;
        }
        if (launcher->m_services.discardCaptures) {
            launcher->m_services.discardCaptures(paths);
        }
        co_return;
    }
    request.itemType = *type;
    launcher->openEditor(std::move(request));
}

QCoro::Task<bool> EditorLauncher::editItem(QString itemId)
{
    EditItemRequest request;
    request.itemId = std::move(itemId);
    return openAndWait(std::move(request));
}

QCoro::Task<bool> EditorLauncher::createItemOfType(QString itemType)
{
    EditItemRequest request;
    request.itemType = std::move(itemType);
    return openAndWait(std::move(request));
}

QCoro::Task<void> EditorLauncher::generatePassword(QWidget* context)
{
    const auto alive = m_tasks.guard();
    const std::optional<QString> password =
        co_await PasswordGeneratorDialog::show(context ? context : m_host.data(), m_services.generator);
    alive.check();
    if (password) {
        EditItemRequest request;
        request.itemType = QStringLiteral("password");
        request.initialPassword = *password;
        openEditor(std::move(request));
    }
}

} // namespace quorvan
