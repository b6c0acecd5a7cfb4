/*
 * Checks for an application update and offers it in a dialog. checkForUpdates() fetches the
 * configuration, compares it with the installed version and build, and then hands
 * showUpdateDialog() to the view's navigator or, for a manual check, reports the outcome in a
 * snack bar. Both are coroutines, so the view and the service may be gone after a suspension and
 * are held through QPointers.
 */
#include "widgets/window/update_check.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/app_update_service.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"

#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {
QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}
} // namespace

// `config` is a reference, and checkForUpdates() passes a local that ends while the dialog is
// still open. Every read of it therefore happens before the dialog is awaited; code added after
// the co_await must use a copy.
QCoro::Task<> showUpdateDialog(QWidget* context, AppUpdateService& updates, const CustomUpdateConfig& config)
{
    QPointer<AppUpdateService> service(&updates);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(
        new ThemedLabel(AppLocalizations::current().format(l10n::key::versionAvailable, config.version)));
    layout->addSpacing(16);
    if (!config.releaseNotes.isEmpty()) {
        // Release notes come from the feed: shown as plain text.
        auto* notes = new ThemedLabel(QStringLiteral("Notes:\n") + config.releaseNotes);
        notes->setWordWrap(true);
        notes->setObjectName(QStringLiteral("updateNotes"));
        layout->addWidget(notes);
    }
    QList<QWidget*> actions;
    // A forced update gets no "later" button, and the last argument of AppDialog::show() is false
    // for it; the two must stay in step.
    if (!config.forceUpdate) {
        actions << dialogButton(t(l10n::key::later), false, ButtonTone::muted);
    }
    auto* download = new QPushButton(t(l10n::key::filesDownload));
    download->setObjectName(QStringLiteral("updateDownload"));
    download->setProperty("variant", QStringLiteral("filled"));
    const QUrl url(config.downloadUrl, QUrl::StrictMode);
    QObject::connect(download, &QPushButton::clicked, download, [service, url] {
        // The dialog stays open: the user may come back to it.
        if (service) {
            service->openUrl(url);
        }
    });
    actions << download;
    co_await AppDialog::show(context, t(l10n::key::updateAvailable), content, actions, !config.forceUpdate);
}

QCoro::Task<> checkForUpdates(QWidget* context, AppUpdateService& updates, bool manualCheck)
{
    QPointer<QWidget> view(context);
    QPointer<AppUpdateService> service(&updates);
    try {
        CustomUpdateConfig config;
        bool available = false;
        try {
            config = co_await updates.fetchConfig();
            // The service may have been destroyed during the fetch. From here on use `service`,
            // not the `updates` reference.
            if (!service) {
                co_return;
            }
            available = AppUpdateService::isCustomUpdateAvailable(config, service->installedVersion(),
                                                                  service->installedBuild());
        } catch (const UpdateCheckError&) {
            if (manualCheck && view) {
                AppSnackBar::show(view, t(l10n::key::couldNotCheckForUpdates));
            }
            co_return;
        }
        if (available) {
            // Without a view or a navigator an available update is dropped silently, even in a
            // manual check: the "up to date" message belongs to the other branch.
            Navigator* nav = view ? Navigator::of(view) : nullptr;
            if (nav && service) {
                // Opened without waiting: the check is done once the dialog shows.
                nav->present(showUpdateDialog(view, *service, config));
            }
        } else if (manualCheck && view) {
            AppSnackBar::show(view, t(l10n::key::appUpToDate));
        }
    } catch (const std::exception& e) {
        if (manualCheck && view) {
            AppSnackBar::show(view,
                              AppLocalizations::current().format(l10n::key::failedToCheckForUpdates,
                                                                 userMessage(e, AppLocalizations::of(view))));
        }
    }
}

} // namespace quorvan
