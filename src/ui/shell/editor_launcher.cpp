/*
 * Connects the home screen's add and edit actions and the app-wide password generator action to
 * the item editor. Each path fills an EditItemRequest, with a picked type, an item id or a
 * generated password, and ends in openEditor, whose callback refreshes the home list. Hooks and
 * the generator action reach the launcher through weak pointers, so they do nothing when none
 * exists.
 */
#include "ui/shell/editor_launcher.h"

#include "core/files/secure_file_storage.h"
#include "core/services/auth_service.h"
#include "data/repositories/vault_files_repository.h"
#include "ui/common/app_actions.h"
#include "ui/common/item_type_picker_sheet.h"
#include "ui/screens/home_screen.h"
#include "ui/shell/service_registry.h"
#include "ui/viewmodels/home_view_model.h"

namespace quorvan {

namespace {

// Coroutines take their inputs as parameters: a capturing coroutine lambda would read its
// captures from a function object that may be gone by the time it resumes.
QCoro::Task<void> attachAll(VaultFilesRepository* files, AuthService* auth, QString itemId,
                            QList<PickedFile> picked)
{
    // The key is fetched again for each file because it can disappear during an await. If it is
    // gone after the first of three files, that one has been handed over and the other two are
    // skipped.
    for (const PickedFile& file : picked) {
        const SecretKeyPtr key = auth->dataKey();
        if (!key) {
            break;
        }
        co_await files->addFile(itemId, file.mimeType, file.name, file.path, key);
    }
}

QPointer<EditorLauncher>& currentLauncher()
{
    static QPointer<EditorLauncher> launcher;
    return launcher;
}

QCoro::Task<void> runGenerator(QWidget* context)
{
    if (QPointer<EditorLauncher> launcher = currentLauncher()) {
        co_await launcher->generatePassword(context);
    }
}

} // namespace

EditItemServices editItemServicesFrom(ServiceRegistry& registry)
{
    EditItemServices s;
    s.items = &registry.itemsRepository();
    s.auth = &registry.authService();
    s.generator.settings = &registry.settingsViewModel();
    s.generator.clipboard = &registry.clipboardGuard();
    VaultFilesRepository* files = &registry.vaultFilesRepository();
    AuthService* auth = &registry.authService();
    // An ordinary lambda that only starts the coroutine: its captures are read before it returns,
    // and the moved arguments live on in the coroutine's own frame.
    s.attachFiles = [files, auth](QWidget*, QString itemId, QList<PickedFile> picked) {
        return attachAll(files, auth, std::move(itemId), std::move(picked));
    };
    SecureFileStorage* storage = &registry.secureFileStorage();
    s.discardCaptures = [storage](const QStringList& paths) { storage->discardCaptures(paths); };
    return s;
}

EditorLauncher::EditorLauncher(EditItemServices services, HomeViewModel* home, QWidget* host)
    : QObject(host), m_services(std::move(services)), m_home(home), m_host(host)
{
    setObjectName(QStringLiteral("editorLauncher"));
    currentLauncher() = this;
    appActionTargets().passwordGenerator = runGenerator;
}

EditorLauncher::~EditorLauncher()
{
    // A newer launcher may have taken over the slot: if B was created after A, destroying A must
    // leave B's generator action in place. The comparison still works here because QPointer is
    // cleared later, in the QObject destructor.
    if (currentLauncher() == this) {
        appActionTargets().passwordGenerator = nullptr;
    }
}

void EditorLauncher::install(HomeScreenHooks& hooks, std::shared_ptr<QPointer<EditorLauncher>> launcher)
{
    // The shared pointer holds a slot, not the launcher itself, so hooks can be installed before
    // the slot is filled and see the launcher once it is.
    hooks.pane.addItem = [launcher] {
        if (EditorLauncher* l = *launcher) {
            l->m_tasks.start(l->addItem(), "add item");
        }
    };
    hooks.pane.editItem = [launcher](const QString& id) {
        if (EditorLauncher* l = *launcher) {
            l->editItem(id);
        }
    };
}

void EditorLauncher::openEditor(EditItemRequest request)
{
    if (!m_host) {
        return;
    }
    QPointer<EditorLauncher> self(this);
    // The callback ignores the editor's result and refreshes either way; self guards against the
    // launcher being destroyed while the editor is open.
    EditItemScreen::open(m_host, m_services, std::move(request), [self](bool) {
        if (self && self->m_home) {
            self->m_tasks.start(self->m_home->refresh(true), "refresh items");
        }
    });
}

QCoro::Task<void> EditorLauncher::addItem()
{
    const auto alive = m_tasks.guard();
    if (!m_host) {
        co_return;
    }
    const std::optional<QString> type = co_await ItemTypePickerSheet::pick(m_host);
    // Must stay between the await and openEditor, which uses members: the launcher may not have
    // outlived the picker.
    alive.check();
    if (type) {
        EditItemRequest request;
        request.itemType = *type;
        openEditor(std::move(request));
    }
}

void EditorLauncher::editItem(const QString& itemId)
{
    EditItemRequest request;
    request.itemId = itemId;
    openEditor(std::move(request));
}

QCoro::Task<void> EditorLauncher::generatePassword(QWidget* context)
{
    const auto alive = m_tasks.guard();
    // Without a context widget the dialog falls back to the host; the editor that follows opens on
    // the host in both cases.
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
