/*
 * Adds the task screens to the main interface by wrapping the hooks that are already installed.
 * Each hook it takes over is saved first and replaced by a lambda that handles the tasks part and
 * leaves the rest to the saved one, so sections chain in the order they are installed. The section
 * view and the detail pane build their list screens from the same bundle of services. The lambdas
 * keep the registry as a raw pointer, so it must outlive the hooks.
 */
#include "shell/tasks_section.h"

#include "shell/sharing_section.h"

#include "foundation/runtime/task_scope.h"
#include "services/app/auth_service.h"
#include "services/app/clipboard_guard.h"
#include "services/app/session_state_service.h"
#include "shell/service_registry.h"
#include "store/records/link_service.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/tasks/task_list_detail_screen.h"
#include "widgets/tasks/tasks_screen.h"

namespace quorvan {

namespace {

// Has to agree with the section number that the navigation passes to sectionView.
constexpr int kTasksSection = 2;

std::function<void(const QWidget*, const QString&)> shareSheet(ServiceRegistry* r)
{
    return [r](const QWidget* context, const QString& itemId) { openShareSheet(*r, context, {itemId}); };
}

// Made afresh for each list screen. An empty editHook leaves editItem empty too.
TaskListDetailServices listServices(ServiceRegistry* r,
                                    const std::function<QCoro::Task<bool>(QString itemId)>& editHook)
{
    TaskListDetailServices s;
    s.items = &r->itemsRepository();
    s.links = &r->linkService();
    s.auth = &r->authService();
    s.tasks = &r->tasksViewModel();
    s.deviceLabels = &r->deviceLabels();
    s.session = &r->sessionStateService();
    SettingsViewModel* settings = &r->settingsViewModel();
    // Read from the settings at each call, not copied, so a screen that asks again gets the
    // current view mode and date format.
    s.defaultViewMode = [settings] { return settings->defaultTaskViewMode(); };
    s.dateFormat = [settings] { return settings->dateFormat(); };
    TaskScope* followUps = &r->hookTasks();
    ClipboardGuard* clipboard = &r->clipboardGuard();
    // The screen expects a plain call while copying is asynchronous, so the registry's task scope
    // runs it and the screen does not have to wait for it.
    s.copy = [followUps, clipboard](const QString& text) {
        followUps->start(clipboard->copy(text), "copying");
    };
    s.clipboard = clipboard;
    s.editItem = editHook;
    s.sharingPanel = [r](const QString& itemId) { return makeItemSharesBlock(*r, itemId, 18); };
    s.shareItem = shareSheet(r);
    return s;
}

} // namespace

void installTasksSection(ServiceRegistry& registry, HomeScreenHooks& hooks)
{
    ServiceRegistry* r = &registry;
    r->tasksViewModel(); // loads from the first sign-in on
    // The item editor's hook, installed before this section.
    std::function<QCoro::Task<bool>(QString)> editHook;
    // Read once, here: an editor hook set later would not reach the task screens. Without one,
    // editHook stays empty.
    if (const auto edit = hooks.pane.editItem) {
        // The pane's hook takes one argument more, left null because the task screens pass nothing
        // but the id.
        editHook = [edit](QString itemId) { return edit(nullptr, std::move(itemId)); };
    }
    // Saved by value before the hook is overwritten. A lambda that went through `hooks` instead
    // would end up calling itself, and would hold a reference that may be gone when it runs.
    auto previousSection = hooks.sectionView;
    hooks.sectionView = [r, previousSection, editHook](int section, bool embedded) -> QWidget* {
        if (section != kTasksSection) {
            return previousSection ? previousSection(section, embedded) : nullptr;
        }
        TasksScreenServices s;
        s.tasks = &r->tasksViewModel();
        s.session = &r->sessionStateService();
        s.items = &r->itemsRepository();
        s.deviceLabels = &r->deviceLabels();
        SettingsViewModel* settings = &r->settingsViewModel();
        s.defaultViewMode = [settings] { return settings->defaultTaskViewMode(); };
        s.shareList = shareSheet(r);
        s.sharingPanel = [r](const QString& listId) { return makeItemSharesBlock(*r, listId, 18); };
        s.dateFormat = [settings] { return settings->dateFormat(); };
        // The full-screen form of a selected list is that list's own screen.
        TasksViewModel* tasks = s.tasks;
        s.listView = [r, tasks, editHook](const QString& listId, std::function<void()> collapse) -> QWidget* {
            // Looked up by id at the moment of expanding, so the screen starts from the list as it
            // is then. A list that has gone in the meantime gives null.
            for (const VaultItem& list : tasks->taskLists()) {
                if (list.id == listId) {
                    return new TaskListDetailScreen(listServices(r, editHook), list, true,
                                                    std::move(collapse));
                }
            }
            return nullptr;
        };
        return new TasksScreen(s, embedded);
    };
    auto previousDetail = hooks.detailView;
    hooks.detailView = [r, previousDetail, editHook](const QString& itemId, bool isTaskList, bool expanded,
                                                     std::function<void()> toggle) -> QWidget* {
        if (!isTaskList) {
            return previousDetail ? previousDetail(itemId, isTaskList, expanded, toggle) : nullptr;
        }
        // Filled with the id and type alone, so that the screen can open even when the home view
        // model does not hold the list; otherwise the full record found below takes its place.
        VaultItem item;
        item.id = itemId;
        item.itemType = QStringLiteral("task_list");
        for (const VaultItem& i : r->homeViewModel().items()) {
            if (i.id == itemId) {
                item = i;
            }
        }
        TaskListDetailServices services = listServices(r, editHook);
        HomeViewModel* home = &r->homeViewModel();
        TaskScope* followUps = &r->hookTasks();
        // Selecting nothing makes the home screen leave the list that was just deleted. The
        // section's own list screen, built from the same bundle, does without this hook.
        services.afterDeleted = [followUps, home] {
            followUps->start(home->selectItem(std::nullopt), "leaving a deleted list");
        };
        return new TaskListDetailScreen(services, item, expanded, toggle);
    };
    auto previousCounts = hooks.sectionCounts;
    hooks.sectionCounts = [r, previousCounts] {
        // Starts from what the earlier sections report and overwrites only the tasks number, so
        // their counts survive.
        SectionCounts counts = previousCounts ? previousCounts() : SectionCounts{};
        counts.tasks = r->tasksViewModel().totalTaskCount();
        return counts;
    };
}

} // namespace quorvan
