/*
 * Gives the home screen two factories, one for the backup reminder banner and one for the backup
 * segment of the status bar. They run after installation, so both hold the registry through a
 * guarded pointer and return null once it is gone. Both widgets share one callback for opening the
 * backups window. The segment redraws its summary when the backup manager changes and on a timer.
 */
#include "shell/backup_hooks.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/session_manager.h"
#include "services/backup/auto_backup_manager.h"
#include "shell/service_registry.h"
#include "viewmodels/home_view_model.h"
#include "widgets/backups/backup_location_flows.h"
#include "widgets/backups/backup_reminder_banner.h"
#include "widgets/home/desktop_status_bar.h"
#include "widgets/home/home_screen.h"
#include "widgets/home/status_panels.h"
#include "widgets/kit/app_status.h"
#include "widgets/menus/app_actions.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace quorvan {

void installBackupHooks(ServiceRegistry& registry, HomeScreenHooks& hooks)
{
    QPointer<ServiceRegistry> reg(&registry);
    // The banner and the status panel open the backups window through this window's own action.
    const auto openBackups = [reg](QWidget* context) {
        if (reg) {
            // The action may be unset, and then the request does nothing.
            if (const auto& show = reg->actionTargets().showBackups) {
                static_cast<void>(show(context));
            }
        }
    };
    hooks.backupBanner = [reg, openBackups]() -> QWidget* {
        if (!reg) {
            return nullptr;
        }
        BackupReminderBannerServices services;
        services.manager = &reg->autoBackupManager();
        services.home = &reg->homeViewModel();
        QPointer<HomeViewModel> home(services.home);
        // A vault whose model is gone or has not loaded yet counts as empty too, not just one
        // without items.
        services.vaultEmpty = [home] { return !home || !home->hasLoaded() || home->items().isEmpty(); };
        QPointer<SessionManager> session(&reg->sessionManager());
        services.verificationPending = [session] {
            // True only for a remote session with an unverified address; a purely local session
            // has nothing to verify.
            return session && session->hasRemoteSession() && !session->emailVerified();
        };
        services.openBackups = openBackups;
        AutoBackupManager* manager = services.manager;
        BackupService* backups = &reg->backupService();
        FileDialogs* dialogs = &reg->fileDialogs();
        // The plain pointers captured here must stay valid for as long as the banner can call
        // back.
        services.chooseFolder = [manager, backups, dialogs](QWidget* context, TaskGuard alive) {
            return BackupLocationFlows::chooseFolder(context, {manager, backups, *dialogs}, std::move(alive));
        };
        return new BackupReminderBanner(std::move(services));
    };
    hooks.statusBarBackup = [reg, openBackups]() -> QWidget* {
        if (!reg) {
            return nullptr;
        }
        AutoBackupManager* manager = &reg->autoBackupManager();
        auto* segment = new StatusBarSegment([manager, openBackups](std::function<void()> close) -> QWidget* {
            return new BackupStatusPanel(*manager, {openBackups, std::move(close)});
        });
        segment->setObjectName(QStringLiteral("statusBackup"));
        const auto update = [segment, manager] {
            BackupStatusSource source;
            source.status = manager->status();
            // Without a successful backup so far, the source's time stays unset.
            if (manager->config().lastSuccessAt) {
                source.lastSuccessAt = manager->config().lastSuccessAt->toMSecsSinceEpoch();
            }
            // Both times are in milliseconds since the epoch, so the summary can compare them
            // directly.
            StatusSummary summary = backupStatusSummary(source, QDateTime::currentMSecsSinceEpoch());
            summary.busy = manager->isRunning();
            segment->setSummary(summary, AppLocalizations::current().text(l10n::key::autoBackup));
        };
        // Fills the segment at once, as the first signal or tick may be some time away.
        update();
        // With the segment as context the connection ends when it is destroyed, so update never
        // runs on a deleted widget.
        QObject::connect(manager, &AutoBackupManager::changed, segment, update);
        // The relative times stay current.
        auto* tick = new QTimer(segment);
        QObject::connect(tick, &QTimer::timeout, segment, update);
        // 30,000 ms is two redraws a minute; the timer is a child of the segment and goes with it.
        tick->start(30'000);
        return segment;
    };
}

} // namespace quorvan
