/*
 * Connects the share sheet and the item shares block to the registry's sharing view model. Both
 * get reloadHome() as their way to refresh the home view model's shared state, and both places
 * that offer to set up sharing lead to the pairing flow.
 */
#include "shell/sharing_section.h"

#include "shell/local_sync_section.h"
#include "shell/service_registry.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/sharing_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/sharing/item_shares_block.h"
#include "widgets/sharing/share_bottom_sheet.h"

#include <QDesktopServices>
#include <QPointer>

namespace quorvan {

namespace {

// Takes the guarded pointer by value, so a late call finishes without doing anything once the
// registry is gone.
QCoro::Task<void> reloadHome(QPointer<ServiceRegistry> registry)
{
    if (registry) {
        co_await registry->homeViewModel().reloadSharedState();
    }
}

ShareSheetHooks sheetHooksOf(ServiceRegistry& registry)
{
    // The sheet can stay open after this function returns, so its hooks check the registry on each
    // use.
    QPointer<ServiceRegistry> r(&registry);
    ShareSheetHooks hooks;
    hooks.reloadSharedState = [r] { return reloadHome(r); };
    // Setting up sharing is pairing with the person, where people are paired: local sync.
    hooks.setupSharing = [r](const QWidget* context) {
        if (r) {
            openPairingFrom(*r, context, true);
        }
    };
    hooks.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return hooks;
}

} // namespace

void openShareSheet(ServiceRegistry& registry, const QWidget* context, const QStringList& itemIds)
{
    // The context supplier may still give null, and an empty selection has nothing to share;
    // neither opens a sheet.
    if (!context || itemIds.isEmpty()) {
        return;
    }
    registry.hookTasks().start(
        ShareBottomSheet::show(context, registry.sharingViewModel(), itemIds, sheetHooksOf(registry)),
        "share sheet");
}

QWidget* makeItemSharesBlock(ServiceRegistry& registry, const QString& itemId, int horizontalPadding)
{
    QPointer<ServiceRegistry> r(&registry);
    return new ItemSharesBlock(
        registry.sharingViewModel(), itemId, [r] { return reloadHome(r); }, horizontalPadding);
}

void installSharingSection(HomeScreenHooks& hooks, ServiceRegistry& registry,
                           std::function<QWidget*()> context)
{
    ServiceRegistry* r = &registry;
    // context() is called on use, not here, because the home screen is created after its hooks are
    // filled.
    hooks.shareItems = [r, context](const QStringList& ids) { openShareSheet(*r, context(), ids); };
    // The empty list's "share with someone" pairs with the person, as the share sheet's set-up does.
    if (!hooks.pane.shareWithSomeone) {
        // Set only when empty, so a handler installed earlier keeps its place.
        hooks.pane.shareWithSomeone = [r, context] { openPairingFrom(*r, context(), true); };
    }
}

} // namespace quorvan
