#include "shell/notes_hooks.h"

#include "foundation/runtime/task_scope.h"
#include "shell/service_registry.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/common/reminders_button.h"
#include "widgets/screens/home_screen.h"
#include "widgets/screens/notes_screen.h"
#include "widgets/screens/reminders_bell.h"

#include <QPointer>

#include <memory>

namespace quorvan {

namespace {

// What the hooks share for one main interface: the bell and the work they start.
class NotesShell : public QObject {
  public:
    NotesShell(HomeViewModel& home, RemindersViewModel& reminders, TasksViewModel& tasks)
        : m_home(home), bell(reminders, [this](const ReminderEntry& entry) { select(entry); })
    {
        // A status picked on a reminder goes through the tasks' own path, which batches
        // embedded tasks and refuses read-only received ones.
        ReminderStatusHooks hooks;
        QPointer<TasksViewModel> model(&tasks);
        hooks.updateTaskStatus = [this, model](const QString& taskId, const QString& statusId) {
            if (model) {
                m_tasks.start(model->updateTaskStatus(taskId, statusId), "change a task's status");
            }
        };
        bell.setStatusHooks(std::move(hooks));
    }

    void refreshHome() { m_tasks.start(m_home.refresh(true), "refresh the items"); }

    void select(const ReminderEntry& entry)
    {
        m_home.setNavigationIndex(0);
        m_tasks.start(m_home.selectItem(entry.itemId), "show the reminder's item");
    }

  private:
    HomeViewModel& m_home;

  public:
    RemindersBell bell;

  private:
    TaskScope m_tasks{QStringLiteral("NotesShell")};
};

} // namespace

void addNotesAndReminders(ServiceRegistry& registry, HomeScreenHooks& hooks)
{
    auto shell = std::make_shared<NotesShell>(registry.homeViewModel(), registry.remindersViewModel(),
                                              registry.tasksViewModel());
    NotesScreenServices notes;
    notes.notes = &registry.notesViewModel();
    notes.settings = &registry.settingsViewModel();
    notes.reminders = &registry.remindersViewModel();
    notes.note.items = &registry.itemsRepository();
    notes.note.auth = &registry.authService();
    std::weak_ptr<NotesShell> weak = shell;
    notes.note.refreshHome = [weak] {
        if (const auto s = weak.lock()) {
            s->refreshHome();
        }
    };

    auto previousSection = hooks.sectionView;
    hooks.sectionView = [notes, previousSection, shell](int section, bool embedded) -> QWidget* {
        if (section == 1) {
            return new NotesScreen(notes, embedded);
        }
        return previousSection ? previousSection(section, embedded) : nullptr;
    };
    auto previousCounts = hooks.sectionCounts;
    NotesViewModel* notesModel = notes.notes;
    hooks.sectionCounts = [notesModel, previousCounts] {
        SectionCounts counts = previousCounts ? previousCounts() : SectionCounts{};
        counts.notes = notesModel->totalCount();
        return counts;
    };
    hooks.headerButton = [shell]() -> QWidget* { return shell->bell.makeButton(); };
    hooks.onFirstShown = [weak] {
        if (const auto s = weak.lock()) {
            s->bell.startOnce();
        }
    };
}

} // namespace quorvan
