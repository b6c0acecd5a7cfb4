#include "shell/shell_screens.h"

#include "services/app/app_update_service.h"
#include "services/app/session_manager.h"
#include "services/backup/auto_backup_manager.h"
#include "services/whats_new/whats_new_service.h"
#include "shell/account_check.h"
#include "shell/backup_hooks.h"
#include "shell/editor_launcher.h"
#include "shell/item_screens.h"
#include "shell/local_sync_hooks.h"
#include "shell/local_sync_section.h"
#include "shell/notes_hooks.h"
#include "shell/service_registry.h"
#include "shell/session_account_source.h"
#include "shell/settings_section.h"
#include "shell/sharing_section.h"
#include "shell/shell_actions.h"
#include "shell/sign_in_factories.h"
#include "shell/tasks_section.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/account/account_actions.h"
#include "widgets/account/lock_screen.h"
#include "widgets/account/root_home_screen.h"
#include "widgets/backups/backup_location_flows.h"
#include "widgets/home/home_screen.h"
#include "widgets/menus/app_actions.h"
#include "widgets/window/update_check.h"
#include "widgets/window/whats_new_screen.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QPointer>

#include <memory>

namespace quorvan {

namespace {

// Coroutines of their own, not capturing lambdas: the hooks that start them may be gone (the
// root screen rebuilt, the root restarted) while they wait.
QCoro::Task<> showWhatsNew(QPointer<ServiceRegistry> reg, QWidget* context)
{
    if (!reg) {
        co_return;
    }
    WhatsNewService whatsNew(reg->settingsStore());
    const auto pages = co_await whatsNew.pagesToShow();
    if (pages.isEmpty() || !reg) {
        co_return;
    }
    co_await WhatsNewScreen::show(context, pages);
    if (reg) {
        co_await whatsNew.markShown();
    }
}

QCoro::Task<> markWhatsNewShown(QPointer<ServiceRegistry> reg)
{
    if (reg) {
        WhatsNewService whatsNew(reg->settingsStore());
        co_await whatsNew.markShown();
    }
}

QCoro::Task<> promptBackupLocation(QPointer<ServiceRegistry> reg, QWidget* context, TaskGuard alive)
{
    if (reg) {
        co_await BackupLocationPrompt::maybeShow(
            context, {&reg->autoBackupManager(), &reg->backupService(), reg->fileDialogs()},
            std::move(alive));
    }
}

} // namespace

QWidget* makeLockScreen(ServiceRegistry& registry, QWidget* parent)
{
    return new LockScreen(signInServicesFrom(registry), parent);
}

QWidget* makeRootHomeScreen(ServiceRegistry& registry, QWidget* parent)
{
    QPointer<ServiceRegistry> reg(&registry);
    RootHomeHooks hooks;
    hooks.makeHomeContent = [reg](std::function<void()> onShowEmailVerification) -> QWidget* {
        return reg ? makeMainInterface(*reg, std::move(onShowEmailVerification)) : new QWidget;
    };
    hooks.showWhatsNew = [reg](QWidget* context) { return showWhatsNew(reg, context); };
    hooks.markWhatsNewShown = [reg] { return markWhatsNewShown(reg); };
    hooks.checkForUpdates = [reg](QWidget* context) {
        if (reg) {
            reg->hookTasks().start(checkForUpdates(context, reg->appUpdateService()), "update check");
        }
    };
    hooks.backupLocationPrompt = [reg](QWidget* context, TaskGuard alive) {
        return promptBackupLocation(reg, context, std::move(alive));
    };
    return new RootHomeScreen(signInServicesFrom(registry), hooks, parent);
}

// The main interface over the root's registry.
QWidget* makeMainInterface(ServiceRegistry& registry, std::function<void()> onShowEmailVerification,
                           QWidget* parent)
{
    HomeScreenServices services;
    services.home = &registry.homeViewModel();
    services.items = &registry.itemsRepository();
    services.auth = &registry.authService();
    services.settings = &registry.settingsStore();
    services.menuHost = &registry.appMenuHost();
    auto* session = new SessionAccountSource(registry.sessionManager());
    services.session = session;
    HomeScreenHooks hooks;
    hooks.embedMenuBar = false; // the root already puts up the menu bar
    // Before the settings section, which offers the same step.
    hooks.onShowEmailVerification = std::move(onShowEmailVerification);
    installSettingsSection(registry, hooks);
    addNotesAndReminders(registry, hooks);
    installBackupHooks(registry, hooks);
    installLocalSync(registry, hooks);
    // The home screen, once made: the view the hooks below act in.
    auto shown = std::make_shared<QPointer<QWidget>>();
    installLocalSyncSection(registry, hooks, registry.localSyncUi(), [shown] { return shown->data(); });
    QPointer<ServiceRegistry> reg(&registry);
    hooks.pane.importData = [reg, shown] {
        if (!reg) {
            return;
        }
        if (const auto& importData = reg->actionTargets().importData) {
            // The home screen itself, not its window: the flow's screens open on the navigator
            // the home screen stands in, which the window does not.
            QWidget* home = shown->data();
            reg->hookTasks().start(importData(home ? home : QApplication::activeWindow()),
                                   "import from the empty vault");
        }
    };
    // The selection bar's export writes the selected items only.
    hooks.exportItems = [reg, shown](const QStringList& ids) {
        if (QWidget* home = shown->data(); reg && home) {
            reg->hookTasks().start(runExportFlow(reg, home, ids), "exporting the selected items");
        }
    };
    // The empty vault's warning that no recovery key is saved opens the recovery key dialog,
    // as the settings' Recovery Key tile does.
    hooks.pane.setUpRecoveryKey = [reg, shown] {
        if (QWidget* home = shown->data(); reg && home) {
            reg->sessionManager().startFollowUp(
                AccountActions::run(home, signInServicesFrom(*reg), QStringLiteral("recovery")),
                "recovery key");
        }
    };
    auto launcher = std::make_shared<QPointer<EditorLauncher>>();
    EditorLauncher::install(hooks, launcher);
    // After the editor: a task list's "edit list" opens it.
    installTasksSection(registry, hooks);
    // Last, once the other subsystems' hooks are in: it reads the editor's.
    installItemScreens(hooks, registry, [shown] { return shown->data(); });
    installSharingSection(hooks, registry, [shown] { return shown->data(); });
    auto* home = new HomeScreen(services, registry.actionTargets(), hooks, parent);
    session->setParent(home);
    *launcher = new EditorLauncher(editItemServicesFrom(registry), registry.homeViewModel(), home,
                                   registry.actionTargets());
    *shown = home;
    // The badges show what the other sections' view models hold, so they follow those models.
    QObject::connect(&registry.notesViewModel(), &NotesViewModel::changed, home,
                     &HomeScreen::refreshSectionCounts);
    QObject::connect(&registry.tasksViewModel(), &TasksViewModel::changed, home,
                     &HomeScreen::refreshSectionCounts);
    QObject::connect(&registry.otpViewModel(), &OtpViewModel::changed, home,
                     &HomeScreen::refreshSectionCounts);
    QObject::connect(&registry.settingsViewModel(), &SettingsViewModel::changed, home,
                     &HomeScreen::refreshViewSettings);
    followAccountCheck(registry, home);
    return home;
}

} // namespace quorvan
