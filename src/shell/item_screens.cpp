/*
 * Puts the item detail view and the OTP section into the main interface by replacing hooks with
 * lambdas that keep the earlier hook and fall back to it. One factory builds a new set of detail
 * services for each screen, on top of the pane hooks copied during installation. View settings are
 * read through callbacks, so a later change is seen the next time a view asks. The lambdas hold
 * the registry as a raw pointer, so it has to outlive the hooks.
 */
#include "shell/item_screens.h"

#include "shell/sharing_section.h"
#include "viewmodels/sharing_store_sources.h"

#include "shell/file_views.h"
#include "shell/service_registry.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/item_detail/item_detail_screen.h"
#include "widgets/kit/page_route.h"
#include "widgets/otp/otp_screen.h"
#include "widgets/theme/theme_manager.h"

#include <QDesktopServices>

#include <QPointer>
#include <algorithm>

namespace quorvan {

namespace {

// Has to equal the section index the main interface passes to sectionView for the OTP codes.
constexpr int kOtpSection = 3;

// A snapshot from two sources: grid mode and field count come from the settings, borders and text
// scale from the current theme.
ItemViewSettings viewSettingsOf(SettingsViewModel& settings)
{
    ItemViewSettings out;
    out.gridView = settings.isGridView();
    out.gridFieldCount = settings.gridFieldCount();
    out.borderStyle = currentAppearance().borderStyle;
    out.borderRadius = currentAppearance().borderRadius;
    out.textScale = currentTheme().textScale;
    return out;
}

} // namespace

void installItemScreens(HomeScreenHooks& hooks, ServiceRegistry& registry, std::function<QWidget*()> context)
{
    ServiceRegistry* r = &registry;
    // The home list shows the items as the settings say (grid or list, field lines).
    hooks.viewSettings = [settings = &registry.settingsViewModel()] { return viewSettingsOf(*settings); };
    // A copy: pane hooks replaced after this point do not reach the detail screens.
    const ItemsPaneHooks pane = hooks.pane;
    auto detailServices = [r, pane, context] {
        ItemDetailScreenServices s;
        s.data.items = &r->itemsRepository();
        s.data.links = &r->linkService();
        s.data.auth = &r->authService();
        s.data.files = &r->vaultFilesRepository();
        s.picker.data = LinkSelectionServices{&r->itemsRepository(), &r->searchIndexService(),
                                              &r->settingsStore(), &r->authService()};
        SettingsViewModel* settings = &r->settingsViewModel();
        s.picker.viewSettings = [settings] { return viewSettingsOf(*settings); };
        s.picker.toggleViewMode = [settings, r] {
            // This callback returns nothing and cannot wait, so the registry's task scope takes
            // the running toggle.
            r->hookTasks().start(settings->toggleViewMode(), "toggle view");
        };
        s.viewSettings = s.picker.viewSettings;
        s.dateFormat = [settings] { return settings->dateFormat(); };
        s.clipboard = &r->clipboardGuard();
        s.home = &r->homeViewModel();
        s.deviceLabels = &r->deviceLabels();
        s.openUrl = pane.openUrl;
        s.editItem = pane.editItem;
        s.fileViews = fileViewServicesFrom(*r);
        s.data.shares = &r->sharingStoreSources();
        s.shareItems = [r, context](const QStringList& ids) { openShareSheet(*r, context(), ids); };
        s.sharingPanel = [r](const QString& itemId) { return makeItemSharesBlock(*r, itemId); };
        return s;
    };

    // A task list keeps the view its own screens give it, when they give one.
    const auto previousDetail = hooks.detailView;
    hooks.detailView = [detailServices, previousDetail](const QString& itemId, bool isTaskList, bool expanded,
                                                        std::function<void()> toggleExpand) -> QWidget* {
        // Without an earlier hook a task list gets the general detail screen too. Only one branch
        // runs, so moving toggleExpand in both is fine.
        if (isTaskList && previousDetail) {
            return previousDetail(itemId, isTaskList, expanded, std::move(toggleExpand));
        }
        return new ItemDetailScreen(detailServices(), itemId, true, expanded, std::move(toggleExpand));
    };
    // A narrow window opens an item as a page of its own; a task list's page is its own screen, not
    // expanded and with nothing to collapse to.
    hooks.openItemPage = [r, detailServices, previousDetail, context](const QString& itemId) {
        QWidget* host = context ? context() : nullptr;
        // Without a main interface there is nothing to put the page on, so the request is dropped.
        if (!host) {
            return;
        }
        const QList<VaultItem>& items = r->homeViewModel().items();
        // The type comes from the home view model's list; an id that is not in it counts as an
        // ordinary item and opens the detail page.
        const bool taskList = std::any_of(items.cbegin(), items.cend(), [&itemId](const VaultItem& item) {
            return item.id == itemId && item.itemType == QLatin1String(kTaskListType);
        });
        QWidget* listPage = taskList && previousDetail ? previousDetail(itemId, true, false, {}) : nullptr;
        // The earlier hook may also return null, in which case the detail page below opens
        // instead.
        if (listPage) {
            r->hookTasks().start(showPage(host, listPage), "open task list page");
            return;
        }
        r->hookTasks().start(ItemDetailScreen::open(host, detailServices(), itemId), "open item page");
    };
    auto previousSection = hooks.sectionView;
    hooks.sectionView = [r, detailServices, pane, previousSection](int section, bool embedded) -> QWidget* {
        // Other sections go down the chain: 3 is answered here, 6 is passed to the earlier hook,
        // and with no earlier hook the answer is null.
        if (section != kOtpSection) {
            return previousSection ? previousSection(section, embedded) : nullptr;
        }
        OtpScreenServices s;
        s.viewModel = &r->otpViewModel();
        s.clipboard = &r->clipboardGuard();
        SettingsViewModel* settings = &r->settingsViewModel();
        s.viewSettings = [settings] { return viewSettingsOf(*settings); };
        // Builds a whole service set just to take its toggle, so both screens switch the view mode
        // through the same code.
        s.toggleViewMode = detailServices().picker.toggleViewMode;
        s.openItem = [detailServices](const QWidget* context, QString itemId) -> QCoro::Task<void> {
            // The id is a by-value parameter, so the frame owns it while the page is open, and the
            // services are built before the first suspension.
            co_await ItemDetailScreen::open(context, detailServices(), itemId);
        };
        s.createItem = pane.createItemOfType;
        return new OtpScreen(s, embedded);
    };
    const auto previousCounts = hooks.sectionCounts;
    hooks.sectionCounts = [r, previousCounts] {
        // Starts from the earlier counts and overwrites one field: with three OTP entries otpCodes
        // becomes 3 and the rest stays as it was.
        SectionCounts counts = previousCounts ? previousCounts() : SectionCounts{};
        counts.otpCodes = int(r->otpViewModel().allEntries().size());
        return counts;
    };
}

} // namespace quorvan
