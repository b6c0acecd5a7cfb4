/*
 * Adds notes and reminders to the main interface by filling in its hooks. One shared shell object
 * owns the reminders bell and the scope for the work it starts. A picked reminder comes back from
 * the bell to the shell, which moves the navigation to the item or to the task's list. The section
 * and count hooks wrap those set before, so several features can be installed one after another.
 */
#include "shell/notes_hooks.h"

#include "foundation/runtime/task_scope.h"
#include "services/app/session_state_service.h"
#include "shell/service_registry.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/notes/notes_screen.h"
#include "widgets/reminders/reminders_bell.h"
#include "widgets/reminders/reminders_button.h"

#include <QPointer>

#include <memory>

namespace quorvan {

namespace {

// What the hooks share for one main interface: the bell and the work they start. A status
// picked on a reminder goes through the tasks' own path, which batches embedded tasks; tasks of
// items received read-only are not offered.
class NotesShell : public QObject, public ReminderTaskStatus {
  public:
    // The bell receives the callback and *this while m_tasks, declared after it, is not yet
    // constructed, so it must not use either during its own construction.
    NotesShell(HomeViewModel& home, RemindersViewModel& reminders, TasksViewModel& tasks,
               SessionStateService& session, ItemsRepository& items)
        : m_home(home), m_taskModel(tasks), m_session(session), m_items(items),
          bell(
              reminders, [this](const ReminderEntry& entry) { select(entry); }, *this)
    {
    }

    bool isReadOnlyReceived(const QString& itemId) const override
    {
        return m_taskModel.isItemReadOnlyReceived(itemId);
    }
    // Returns at once; the change runs on in m_tasks.
    void updateTaskStatus(const QString& taskId, const QString& statusId) override
    {
        m_tasks.start(m_taskModel.updateTaskStatus(taskId, statusId), "change a task's status");
    }

    void select(const ReminderEntry& entry)
    {
        if (entry.isTask) {
            m_tasks.start(showTaskList(entry), "show the reminder's task list");
            return;
        }
        m_home.setNavigationIndex(0);
        m_tasks.start(m_home.selectItem(entry.itemId), "show the reminder's item");
    }

  private:
    // A task is shown where tasks live: the tasks section's timeline of its list (a task item is
    // not among the items at all).
    QCoro::Task<> showTaskList(ReminderEntry entry)
    {
        // The entry is taken by value because the caller's reference may be gone after the await.
        // The guard is checked before members are used again.
        const auto alive = m_tasks.guard();
        // A task field's list is the item holding it; a task item names its list.
        std::optional<QString> listId = entry.itemId;
        if (!entry.fieldKey) {
            const auto standalone = co_await m_items.getStandaloneTaskData();
            alive.check();
            listId = standalone.value(entry.itemId).listId;
        }
        m_session.setTaskViewMode(static_cast<int>(TaskListViewMode::timeline));
        m_taskModel.selectTask(std::nullopt);
        if (listId) {
            m_taskModel.setFilter(TaskFilter::list, listId);
        } else {
            // Reached only from the standalone branch, when the task's data gives no list; a task
            // field always has its item's id.
            m_taskModel.setFilter(TaskFilter::all);
        }
        // Switched last, so the section appears with its mode and filter already set.
        m_home.setNavigationIndex(kTasksSection);
    }

    static constexpr int kTasksSection = 2;
    HomeViewModel& m_home;
    TasksViewModel& m_taskModel;
    SessionStateService& m_session;
    ItemsRepository& m_items;

  public:
    RemindersBell bell;

  private:
    // Declared last and so destroyed first, while the bell and the references still exist.
    TaskScope m_tasks{QStringLiteral("NotesShell")};
};

} // namespace

void addNotesAndReminders(ServiceRegistry& registry, HomeScreenHooks& hooks)
{
    auto shell = std::make_shared<NotesShell>(registry.homeViewModel(), registry.remindersViewModel(),
                                              registry.tasksViewModel(), registry.sessionStateService(),
                                              registry.itemsRepository());
    NotesScreenServices notes;
    notes.notes = &registry.notesViewModel();
    notes.settings = &registry.settingsViewModel();
    notes.note.items = &registry.itemsRepository();
    notes.note.auth = &registry.authService();
    std::weak_ptr<NotesShell> weak = shell;

    // Copied before being overwritten, or the new hook would call itself. Section 1 is answered
    // here; section 2, for example, goes to the earlier hook, or gives nullptr without one.
    auto previousSection = hooks.sectionView;
    hooks.sectionView = [notes, previousSection, shell](int section, bool embedded) -> QWidget* {
        if (section == 1) {
            return new NotesScreen(notes, embedded);
        }
        return previousSection ? previousSection(section, embedded) : nullptr;
    };
    auto previousCounts = hooks.sectionCounts;
    NotesViewModel* notesModel = notes.notes;
    // Starts from the earlier hook's counts and sets only the notes count.
    hooks.sectionCounts = [notesModel, previousCounts] {
        SectionCounts counts = previousCounts ? previousCounts() : SectionCounts{};
        counts.notes = notesModel->totalCount();
        return counts;
    };
    // This capture helps keep the shell alive, whereas onFirstShown holds it weakly and does
    // nothing once it is gone.
    hooks.headerButton = [shell]() -> QWidget* { return shell->bell.makeButton(); };
    hooks.onFirstShown = [weak] {
        if (const auto s = weak.lock()) {
            s->bell.startOnce();
        }
    };
}

} // namespace quorvan
