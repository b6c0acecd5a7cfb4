/*
 * Supplies the home screen with two widget factories, one for the backup reminder banner and one
 * for the status bar button. Nothing is built here: each factory runs when its hook is called,
 * takes what it needs from the registry then, and returns null if the registry is gone. The banner
 * pulls its state through callbacks, while the button is refreshed by the backup manager's changed
 * signal.
 */
#include "ui/shell/backup_hooks.h"

#include "core/backup/auto_backup_manager.h"
#include "core/services/session_manager.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/app_actions.h"
#include "ui/common/app_status.h"
#include "ui/common/icons.h"
#include "ui/screens/backup_location_flows.h"
#include "ui/screens/backup_reminder_banner.h"
#include "ui/screens/home_screen.h"
#include "ui/shell/service_registry.h"
#include "ui/viewmodels/home_view_model.h"

#include <QDateTime>
#include <QPointer>
#include <QToolButton>

namespace quorvan {

void installBackupHooks(ServiceRegistry& registry, HomeScreenHooks& hooks)
{
    QPointer<ServiceRegistry> reg(&registry);
    hooks.backupBanner = [reg]() -> QWidget* {
        if (!reg) {
            return nullptr;
        }
        BackupReminderBannerServices services;
        services.manager = &reg->autoBackupManager();
        services.home = &reg->homeViewModel();
        QPointer<HomeViewModel> home(services.home);
        // A vault that has not loaded yet, or whose view model is gone, counts as empty, so an
        // unknown state is never reported as a vault with items.
        services.vaultEmpty = [home] { return !home || !home->hasLoaded() || home->items().isEmpty(); };
        QPointer<SessionManager> session(&reg->sessionManager());
        services.verificationPending = [session] {
            return session && session->hasRemoteSession() && !session->emailVerified();
        };
        services.openBackups = [](QWidget* context) {
            // The target is looked up at the time of the call, so it may be set after the banner
            // is built; while unset, the request does nothing.
            if (const auto& show = appActionTargets().showBackups) {
                static_cast<void>(show(context));
            }
        };
        AutoBackupManager* manager = services.manager;
        BackupService* backups = &reg->backupService();
        services.chooseFolder = [manager, backups](QWidget* context) {
            static_cast<void>(BackupLocationFlows::chooseFolder(context, {manager, backups, {}}));
        };
        return new BackupReminderBanner(std::move(services));
    };
    hooks.statusBarBackup = [reg]() -> QWidget* {
        if (!reg) {
            return nullptr;
        }
        AutoBackupManager* manager = &reg->autoBackupManager();
        auto* segment = new QToolButton;
        segment->setObjectName(QStringLiteral("statusBackup"));
        segment->setAutoRaise(true);
        segment->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        segment->setIconSize(QSize(14, 14));
        segment->setFixedHeight(28);
        // Rebuilds text, tooltip and icon together from one summary, with the current time read
        // anew on each run. Without a recorded success, lastSuccessAt keeps its default.
        const auto update = [segment, manager] {
            BackupStatusSource source;
            source.status = manager->status();
            if (manager->config().lastSuccessAt) {
                source.lastSuccessAt = manager->config().lastSuccessAt->toMSecsSinceEpoch();
            }
            const StatusSummary summary = backupStatusSummary(source, QDateTime::currentMSecsSinceEpoch());
            segment->setText(summary.text);
            segment->setToolTip(summary.title);
            segment->setIcon(
                materialIcon(summary.icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
        };
        // Fills the button at once; otherwise it would stay blank until the manager's first
        // change.
        update();
        // With segment as the context object, Qt drops the connection when the button is
        // destroyed, so update can't run on a dead widget.
        QObject::connect(manager, &AutoBackupManager::changed, segment, update);
        QObject::connect(segment, &QToolButton::clicked, segment, [segment] {
            if (const auto& show = appActionTargets().showBackups) {
                static_cast<void>(show(segment));
            }
        });
        return segment;
    };
}

} // namespace quorvan
