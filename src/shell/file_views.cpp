/*
 * Gathers what the attachment views need from the registry into one struct: pointers to objects
 * the registry keeps, plus callbacks that look things up when called. The callbacks hold raw
 * pointers, so the registry has to outlive every copy of the struct and the tasks started from it.
 * Sharing is handed to the desktop by opening a URL, either a folder or a mail draft.
 */
#include "shell/file_views.h"

#include "viewmodels/sharing_store_sources.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "shell/service_registry.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/vault_files_repository.h"
#include "viewmodels/home_view_model.h"
#include "widgets/items/link_selection_screen.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrlQuery>

#include <memory>

namespace quorvan {

namespace {

// Parameters, not captures: the frame owns them while the picker is open.
QCoro::Task<std::optional<QString>> chooseAnItem(ServiceRegistry* r, const QWidget* context,
                                                 QStringList excluded)
{
    LinkSelectionScreenServices services;
    services.data = LinkSelectionServices{&r->itemsRepository(), &r->searchIndexService(),
                                          &r->settingsStore(), &r->authService()};
    co_return co_await LinkSelectionScreen::pick(
        context, services, QString(), std::move(excluded),
        {QStringLiteral("task"), QStringLiteral("task_list")},
        AppLocalizations::of(context).text(l10n::key::filesSelectItemTitle));
}

} // namespace

bool shareOnDesktop(const ShareRequest& request)
{
    // Files take precedence: with at least one present, subject and text are not used. The first
    // path decides the folder, so /tmp/x/a.pdf opens /tmp/x.
    if (!request.files.isEmpty()) {
        return QDesktopServices::openUrl(
            QUrl::fromLocalFile(QFileInfo(request.files.first().path).absolutePath()));
    }
    QUrl mail(QStringLiteral("mailto:"));
    QUrlQuery query;
    if (request.subject) {
        // Encoded beforehand because QUrlQuery leaves a plus sign alone and reads a percent sign
        // as the start of an escape: "50%+" goes in as "50%25%2B".
        query.addQueryItem(QStringLiteral("subject"),
                           QString::fromUtf8(QUrl::toPercentEncoding(*request.subject)));
    }
    if (request.text) {
        query.addQueryItem(QStringLiteral("body"), QString::fromUtf8(QUrl::toPercentEncoding(*request.text)));
    }
    mail.setQuery(query);
    // True means the desktop accepted the URL, not that a mail was sent.
    return QDesktopServices::openUrl(mail);
}

FileViewServices fileViewServicesFrom(ServiceRegistry& registry)
{
    FileViewServices s;
    s.files = &registry.vaultFilesRepository();
    s.cache = &registry.fileCache();
    s.storage = &registry.secureFileStorage();
    s.picker = &registry.filePickerService();
    AuthService* auth = &registry.authService();
    // Asked again on each call, so the struct holds no copy of the key.
    s.dataKey = [auth] { return auth->dataKey(); };
    s.launchUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    s.runProcess = runProgram;
    s.share = shareOnDesktop;
    ServiceRegistry* r = &registry;
    s.chooseItem = [r](const QWidget* context, QStringList excluded) {
        return chooseAnItem(r, context, std::move(excluded));
    };
    SharingStoreSources* shares = &registry.sharingStoreSources();
    s.viewOnlyReceivedItemIds = [shares]() -> QCoro::Task<QStringList> {
        // The capture is read before the first suspension; after it only the frame's own set is
        // used. The resulting list has no defined order.
        const QSet<QString> ids = co_await shares->readOnlyReceivedItemIds();
        co_return QStringList(ids.cbegin(), ids.cend());
    };
    return s;
}

} // namespace quorvan
