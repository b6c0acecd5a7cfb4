/*
 * Runs the attach flow that begins with files rather than with an item. start asks for a source,
 * picks the files and passes them to deliver, which asks for the target and either hands them to
 * the new-item callback or attaches them to a chosen item. Until deliver returns true the picked
 * files are start's to discard, on a cancel as well as on an exception. The calling widget may die
 * during a wait, so start and deliver hold it in a QPointer and test it again before they go on.
 */
#include "widgets/files/attach_files_flow.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "store/files/files_log.h"
#include "store/files/secure_file_storage.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/file_dialogs_parts.h"

#include <QPointer>
#include <QWidget>

namespace quorvan {

namespace k = l10n::key;

namespace {

// Tags that travel through the choice sheet in a QVariant. deliver tells the targets apart by them
// and not by position, since the first entry can be missing.
constexpr int kNewItem = 0;
constexpr int kExistingItem = 1;

void discardPicked(const FileViewServices& s, const QList<PickedFile>& picked)
{
    QStringList paths;
    for (const PickedFile& p : picked) {
        paths << p.path;
    }
    if (s.storage) {
        s.storage->discardCaptures(paths);
    }
}

} // namespace

QCoro::Task<std::optional<FileSource>> AttachFilesFlow::chooseSource(const QWidget* context)
{
    QList<FileSource> sources = FilePickerService::availableSources();
    // The camera is dropped here although pickFiles can serve it; a caller that wants it passes
    // the source to start directly.
    sources.removeAll(FileSource::camera);
    if (sources.size() == 1) {
        co_return sources.first();
    }
    QList<FileChoice> choices;
    for (const FileSource source : sources) {
        choices << FileChoice{QVariant(int(source)), FileSourcePresentation::icon(source),
                              FileSourcePresentation::label(source, false), QString()};
    }
    const std::optional<QVariant> chosen = co_await chooseFromSheet(
        context, AppLocalizations::of(context).text(k::filesAttachFromTitle), choices);
    if (!chosen) {
        co_return std::nullopt;
    }
    co_return static_cast<FileSource>(chosen->toInt());
}

QCoro::Task<QStringList> AttachFilesFlow::viewOnlyReceivedItemIds(FileViewServices services)
{
    if (!services.viewOnlyReceivedItemIds) {
        co_return {};
    }
    // A failed lookup does not stop the attach: it is logged, the list stays empty and deliver
    // opens the item chooser with nothing excluded.
    try {
        co_return co_await services.viewOnlyReceivedItemIds();
    } catch (const std::exception& e) {
        qCWarning(lcFiles).noquote() << "AttachFilesFlow: could not load received shares:" << e.what();
    }
    co_return {};
}

QCoro::Task<bool> AttachFilesFlow::deliver(const QWidget* context, FileViewServices services,
                                           std::function<void(QString itemId)> onAttached,
                                           std::function<QCoro::Task<void>(QList<PickedFile>)> onNewItem,
                                           QList<PickedFile> picked)
{
    QPointer<QWidget> ctx(const_cast<QWidget*>(context));
    const AppLocalizations l10n = AppLocalizations::of(context);
    QList<FileChoice> choices{
        FileChoice{QVariant(kNewItem), QStringLiteral("add_box"), l10n.text(k::filesAttachNewItem),
                   l10n.text(k::filesAttachNewItemHint)},
        FileChoice{QVariant(kExistingItem), QStringLiteral("manage_search"),
                   l10n.text(k::filesAttachExistingItem), l10n.text(k::filesAttachExistingItemHint)}};
    // The new-item entry has to stay first in the list above, because it is removed by position.
    if (!onNewItem) {
        choices.removeFirst();
    }
    const std::optional<QVariant> target =
        co_await chooseFromSheet(ctx, l10n.format(k::filesAttachToTitle, int(picked.size())), choices);
    if (!target || !ctx) {
        co_return false;
    }
    if (target->toInt() == kNewItem) {
        co_await onNewItem(picked);
        co_return true;
    }
    const QStringList excluded = co_await viewOnlyReceivedItemIds(services);
    if (!ctx || !services.chooseItem) {
        co_return false;
    }
    const std::optional<QString> chosen = co_await services.chooseItem(ctx, excluded);
    if (!chosen || chosen->isEmpty() || !ctx) {
        co_return false;
    }
    const QList<VaultFile> added = co_await FileActions::attachPicked(ctx, services, *chosen, picked);
    if (!added.isEmpty() && onAttached) {
        onAttached(*chosen);
    }
    // True even if no file could be added: attachPicked has discarded the picked paths itself by
    // then, so start must not do it again.
    co_return true;
}

QCoro::Task<void> AttachFilesFlow::start(const QWidget* context, FileViewServices services,
                                         std::function<void(QString itemId)> onAttached,
                                         std::function<QCoro::Task<void>(QList<PickedFile>)> onNewItem,
                                         std::optional<FileSource> source)
{
    QPointer<QWidget> ctx(const_cast<QWidget*>(context));
    if (!source) {
        source = co_await chooseSource(ctx);
    }
    if (!source || !ctx) {
        co_return;
    }
    const QList<PickedFile> picked = co_await FileActions::pickFiles(ctx, services, *source);
    if (picked.isEmpty()) {
        co_return;
    }
    if (!ctx) {
        discardPicked(services, picked);
        co_return;
    }
    bool taken = false;
    try {
        taken = co_await deliver(ctx, services, onAttached, onNewItem, picked);
    } catch (...) {
        // deliver did not finish, so the files are still start's. The cleanup is a plain call,
        // which matters here because co_await is not allowed in a catch block.
        discardPicked(services, picked);
        throw;
    }
    if (!taken) {
        discardPicked(services, picked);
    }
}

} // namespace quorvan
