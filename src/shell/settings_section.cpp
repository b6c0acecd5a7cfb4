/*
 * Installs the settings-related actions into the registry's action targets and wraps the hooks'
 * section factory so that it also builds the settings screen. The actions are coroutines that hold
 * guarded pointers, because a view or view model can be destroyed while a dialog or a long
 * operation is pending. Installation only stores callables; the screen and its service bundle are
 * put together when the section is asked for. The e-mail verification hook and the earlier section
 * factory are copied during installation, so both must be in place before it.
 */
#include "shell/settings_section.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/app_version.h"
#include "services/app/database_analytics_service.h"
#include "services/backup/auto_backup_manager.h"
#include "services/local_sync/local_sync_manager.h"
#include "shell/service_registry.h"
#include "shell/sign_in_factories.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/account/account_actions.h"
#include "widgets/home/home_screen.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/menus/app_actions.h"
#include "widgets/settings/color_picker_dialog.h"
#include "widgets/settings/database_analytics_screen.h"
#include "widgets/settings/settings_screen.h"
#include "widgets/window/update_check.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace quorvan {

namespace {

// The section number this factory answers to; it has to match the number the navigation passes to
// sectionView.
constexpr int kSettingsSection = 5;

// Contains no co_await, so it pushes the screen without suspending and the plain context pointer
// is not held across a wait.
QCoro::Task<void> showAnalytics(QWidget* context, QPointer<ServiceRegistry> registry)
{
    if (!registry || !context) {
        co_return;
    }
    Navigator* navigator = Navigator::of(context);
    // Without a navigator around the context there is nowhere to push the screen, so the request
    // is dropped.
    if (!navigator) {
        co_return;
    }
    navigator->push(
        new DatabaseAnalyticsScreen(&registry->databaseAnalyticsService(), &registry->authService(), true));
}

// Asks first, then rebuilds the index between two notices. Both the view and the view model must
// survive the question, otherwise nothing is rebuilt.
QCoro::Task<void> reindexSearch(QWidget* context, QPointer<SettingsViewModel> settings)
{
    // Guarded before the first wait: the raw parameter would not show that the widget was
    // destroyed while the dialog was open.
    QPointer<QWidget> ctx(context);
    // Taken while the context is known to be there; the texts after the waits come from this
    // object and need no widget.
    const AppLocalizations l = AppLocalizations::of(context);
    const auto confirmed = co_await ConfirmationDialog::show(
        ctx, l.text(l10n::key::rebuildSearchIndex), l.text(l10n::key::rebuildSearchIndexConfirmation),
        l.text(l10n::key::confirm));
    // Only an explicit yes goes on: an empty optional and a false both differ from optional(true)
    // and end here.
    if (confirmed != std::optional<bool>(true) || !ctx || !settings) {
        co_return;
    }
    AppSnackBar::show(ctx, l.text(l10n::key::reindexingSearch));
    co_await settings->reindexSearch();
    // Checked again because the view may have closed during the rebuild; the work is done by then
    // and only the notice is skipped.
    if (ctx) {
        AppSnackBar::show(ctx, l.text(l10n::key::reindexSearchComplete));
    }
}

// Same question-then-work shape as reindexSearch(), but a vanished view does not cancel a
// confirmed purge.
QCoro::Task<void> purgeDeleted(QWidget* context, QPointer<SettingsViewModel> settings)
{
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    const auto confirmed = co_await ConfirmationDialog::show(ctx, l.text(l10n::key::purgeDeletedData),
                                                             l.text(l10n::key::purgeDeletedDataDescription),
                                                             l.text(l10n::key::purge), true);
    // The user confirmed: the purge runs even when the view that asked is gone meanwhile; only
    // its notice needs the view.
    if (confirmed != std::optional<bool>(true) || !settings) {
        co_return;
    }
    // The count comes back from the view model and is shown as it is, so a purge that finds
    // nothing still reports 0.
    const int purged = co_await settings->purgeDeletedData();
    if (ctx) {
        AppSnackBar::show(ctx, l.format(l10n::key::purgedItems, FormatUtils::localizeInt(purged)));
    }
}

// Parameters by value: the task may outlive the function object that started it.
QCoro::Task<void> runAccountAction(QWidget* context, QPointer<ServiceRegistry> registry, QString key)
{
    if (registry) {
        co_await AccountActions::run(context, signInServicesFrom(*registry), key);
    }
}

} // namespace

void installSettingsSection(ServiceRegistry& registry, HomeScreenHooks& hooks)
{
    // The callables below are kept beyond this call, so they hold guarded pointers and not the
    // reference parameters.
    QPointer<ServiceRegistry> r(&registry);
    QPointer<SettingsViewModel> settings(&registry.settingsViewModel());

    AppActionTargets& targets = registry.actionTargets();
    // The view model may be gone when the action runs, in which case data() passes null on to
    // pickAppColour().
    targets.pickAppColour = [settings](QWidget* context) { return pickAppColour(context, settings.data()); };
    targets.databaseAnalytics = [r](QWidget* context) { return showAnalytics(context, r); };
    targets.reindexSearch = [settings](QWidget* context) { return reindexSearch(context, settings); };
    targets.purgeDeletedData = [settings](QWidget* context) { return purgeDeleted(context, settings); };
    // The navigation entry returns this window's screen to its full, unfiltered list.
    hooks.resetSettingsRequest = [r] {
        if (r) {
            r->settingsRequests().publish(SettingsRequest{});
        }
    };

    // Copied before sectionView is overwritten, which makes a chain: this factory serves its own
    // section and hands the others to the one installed earlier. Reading hooks.sectionView inside
    // the lambda instead would make it call itself.
    auto previousSection = hooks.sectionView;
    const auto emailVerification = hooks.onShowEmailVerification;
    hooks.sectionView = [r, previousSection, emailVerification](int section, bool embedded) -> QWidget* {
        // Section 3, for example, goes to the earlier factory, and so does section 5 once the
        // registry is gone. With no earlier factory the result is null, which the caller has to
        // expect.
        if (section != kSettingsSection || !r) {
            return previousSection ? previousSection(section, embedded) : nullptr;
        }
        ServiceRegistry* reg = r.data();
        SettingsScreenServices s;
        s.settings = &reg->settingsViewModel();
        s.account = signInServicesFrom(*reg);
        // Read when the screen is built, not at installation, so targets that other installers set
        // after this one still reach the screen.
        const AppActionTargets& t = reg->actionTargets();
        s.showBackups = t.showBackups;
        s.exportVault = t.exportVault;
        s.importData = t.importData;
        s.reindexSearch = t.reindexSearch;
        s.purgeDeletedData = t.purgeDeletedData;
        s.databaseAnalytics = t.databaseAnalytics;
        // This hook returns nothing that could be awaited, so the registry's task scope takes the
        // check; accountAction below returns its task to the caller instead.
        s.checkForUpdates = [r](QWidget* context) {
            if (r) {
                r->hookTasks().start(checkForUpdates(context, r->appUpdateService(), true), "update check");
            }
        };
        s.accountAction = [r](QWidget* context, QString key) { return runAccountAction(context, r, key); };
        // The backups tile says how automatic backup stands and follows it as it moves.
        AutoBackupManager* backups = &reg->autoBackupManager();
        s.backupStatus = [backups] { return backups->status(); };
        s.backupNotifier = backups;
        // A new device name reaches the other devices' lists at once, not at the next advert.
        QPointer<sync::LocalSyncManager> localSync(&reg->localSyncManager());
        // Returns a task only to fit the hook's type; the refresh runs without suspending, so the
        // capture is not read after a wait.
        s.refreshAdvertisedLabel = [localSync]() -> QCoro::Task<void> {
            if (localSync) {
                localSync->refreshAdvertisedLabel();
            }
            co_return;
        };
        s.openUrl = [](QString url) { QDesktopServices::openUrl(QUrl(url)); };
        s.versionText = [] { return appVersionText(); };
        return new SettingsScreen(s, reg->settingsRequests(), embedded, emailVerification);
    };
}

} // namespace quorvan
