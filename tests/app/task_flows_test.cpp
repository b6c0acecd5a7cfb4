// The tasks section on the real window, through the application as main() builds it.
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/sharing/sharing_repository.h"
#include "services/sharing/sharing_services.h"
#include "store/records/link_service.h"
#include "store/repositories/items_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/tasks/task_views.h"
#include "widgets/tasks/tasks_screen.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QTest>
#include <algorithm>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::text;

class TaskFlows : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(app.signIn()); }

    // The rail's "Tasks" of a desktop-wide window, as the user opens the section.
    void openTasks()
    {
        app.resize(1100, 720);
        app.click(app.waitForButton(text(l10n::key::tasks)));
        ASSERT_TRUE(app.waitFor(QStringLiteral("tasksScreen")));
    }
    QList<TaskEntry> storedTasks() const
    {
        ServiceRegistry& r = app.registry();
        return test::awaitTask(r.itemsRepository().getTasks(r.authService().dataKey()));
    }

    // The stored item called `name`, once it is stored.
    std::optional<VaultItem> waitForStored(const QString& name) const
    {
        std::optional<VaultItem> found;
        app.waitUntil([&] {
            for (const VaultItem& item : app.storedItems()) {
                if (item.displayName() == name) {
                    found = item;
                }
            }
            return found.has_value();
        });
        return found;
    }
    // The list "Errands" holding the task "Buy stamps" due at noon today; returns the list's id.
    QString errandsWithATaskDueToday() const
    {
        TasksViewModel& tasks = app.registry().tasksViewModel();
        const auto listId =
            test::awaitTask(tasks.createList(QStringLiteral("Errands"), QStringLiteral("List Name")));
        EXPECT_TRUE(listId);
        const qint64 noon = QDateTime(QDate::currentDate(), QTime(12, 0)).toMSecsSinceEpoch();
        test::awaitTask(tasks.addTask(QStringLiteral("Buy stamps"), noon, std::nullopt,
                                      listId.value_or(QString()), QStringLiteral("Title")));
        return listId.value_or(QString());
    }
    test::AppFixture app;
};

// A phone-sized window has no list pane: its own "Task List" makes the first list, and a task
// typed before there was one keeps its title in the editor until it can be stored.
TEST_F(TaskFlows, NarrowWindowCreatesAListAndTheTaskWaitsForIt)
{
    ASSERT_NO_FATAL_FAILURE(openTasks());
    app.resize(400, 800);
    app.click(app.waitFor(QStringLiteral("newTaskButton")));
    auto* title = app.waitFor<QPlainTextEdit>(QStringLiteral("taskEditorTitle"));
    ASSERT_TRUE(title);
    app.type(title, QStringLiteral("Buy stamps"));
    app.click(app.waitFor(QStringLiteral("taskEditorSave")));
    auto* failure = app.waitFor<QLabel>(QStringLiteral("taskEditorFailure"));
    ASSERT_TRUE(failure);
    // Said in words, never as the failure's code.
    EXPECT_EQ(failure->text(), AppLocalizations::current().format(l10n::key::failedToAddTask,
                                                                  text(l10n::key::noTaskListToAddTo)));
    EXPECT_EQ(title->toPlainText(), QStringLiteral("Buy stamps"));
    EXPECT_TRUE(storedTasks().isEmpty());
    title->clear(); // nothing left to lose: Escape closes without asking
    QTest::keyClick(title, Qt::Key_Escape);
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("taskEditorDialog")) == nullptr; }));

    app.click(app.waitFor(QStringLiteral("newTaskListNarrowButton")));
    app.type(app.waitFor<QLineEdit>(QStringLiteral("newTaskListName")), QStringLiteral("Errands"));
    app.click(app.waitForButton(text(l10n::key::create)));
    // The new list is selected once it is loaded.
    ASSERT_TRUE(app.waitUntil([&] { return app.registry().tasksViewModel().selectedList().has_value(); }));
    const std::optional<VaultItem> errands = waitForStored(QStringLiteral("Errands"));
    ASSERT_TRUE(errands);
    EXPECT_EQ(errands->itemType, QStringLiteral("task_list"));

    app.click(app.waitFor(QStringLiteral("newTaskButton")));
    title = app.waitFor<QPlainTextEdit>(QStringLiteral("taskEditorTitle"));
    ASSERT_TRUE(title);
    app.type(title, QStringLiteral("Buy stamps"));
    app.click(app.waitFor(QStringLiteral("taskEditorSave")));
    ASSERT_TRUE(app.waitUntil([&] { return storedTasks().size() == 1; }));
    EXPECT_EQ(storedTasks().first().name, QStringLiteral("Buy stamps"));
    EXPECT_EQ(storedTasks().first().listId, errands->id);
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("taskEditorDialog")) == nullptr; }));
}

// A phone-sized window opens a list as a page of its own. Widened but kept short, that page puts
// "Updated by" in a side panel beside the tasks; deleting the list leaves with its page.
TEST_F(TaskFlows, NarrowWindowOpensAListAsItsOwnPageWithASidePanelWhenWideButShort)
{
    app.addItem(QStringLiteral("task_list"), QStringLiteral("Errands"));
    app.resize(400, 800);
    app.clickItem(QStringLiteral("Errands"));
    QWidget* first = app.waitFor(QStringLiteral("taskListDetail"));
    ASSERT_TRUE(first);
    app.click(app.waitFor(QStringLiteral("backButton"), first));
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("taskListDetail")) == nullptr; }));
    app.clickItem(QStringLiteral("Errands"));
    QWidget* page = app.waitFor(QStringLiteral("taskListDetail"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(app.waitFor(QStringLiteral("taskListBottom"), page));
    EXPECT_EQ(app.find(QStringLiteral("taskListSidePanel"), page), nullptr);

    app.resize(800, 440);
    QWidget* panel = app.waitFor(QStringLiteral("taskListSidePanel"), page);
    ASSERT_TRUE(panel);
    EXPECT_EQ(app.find(QStringLiteral("taskListBottom"), page), nullptr);
    app.click(app.waitFor(QStringLiteral("sidePanelHandle"), panel)); // the panel starts collapsed
    EXPECT_TRUE(app.waitFor(QStringLiteral("taskListUpdated"), panel));

    app.click(app.waitFor(QStringLiteral("deleteTaskList"), page));
    app.click(
        app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("confirmationDialog"))));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("taskListDetail")) == nullptr; }));
    EXPECT_TRUE(app.waitUntil([&] {
        const QList<VaultItem> items = app.storedItems();
        return std::none_of(items.cbegin(), items.cend(), [](const VaultItem& item) {
            return item.displayName() == QStringLiteral("Errands");
        });
    }));
}

// A wide window shows a selected list in the pane beside the items; deleting the list there
// leaves it, and the pane it was shown in makes way for the next item's.
TEST_F(TaskFlows, DeletingAListFromTheItemPaneLeavesIt)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.addItem(QStringLiteral("task_list"), QStringLiteral("Errands"));
    const std::optional<VaultItem> errands = waitForStored(QStringLiteral("Errands"));
    ASSERT_TRUE(errands);
    app.clickItem(QStringLiteral("Errands"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    ASSERT_TRUE(pane);
    ASSERT_TRUE(app.waitFor(QStringLiteral("taskListDetail"), pane));
    app.click(app.waitFor(QStringLiteral("deleteTaskList"), pane));
    app.click(
        app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("confirmationDialog"))));
    EXPECT_TRUE(app.waitUntil([&] {
        const QList<VaultItem> items = app.storedItems();
        return std::none_of(items.cbegin(), items.cend(),
                            [&](const VaultItem& item) { return item.id == errands->id; });
    }));
    EXPECT_TRUE(
        app.waitUntil([&] { return app.registry().homeViewModel().selectedItemId() != errands->id; }));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("taskListDetail"), pane) == nullptr; }));
    app.clickItem(QStringLiteral("Bank"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("itemDetailScreen"), pane));
}

// The vault's only item, a list deleted from the pane, leaves the empty vault's welcome.
TEST_F(TaskFlows, DeletingTheOnlyListFromTheItemPaneLeavesTheEmptyVault)
{
    app.addItem(QStringLiteral("task_list"), QStringLiteral("Errands"));
    app.clickItem(QStringLiteral("Errands"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    ASSERT_TRUE(pane);
    app.click(app.waitFor(QStringLiteral("deleteTaskList"), pane));
    app.click(
        app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("confirmationDialog"))));
    EXPECT_TRUE(app.waitUntil([&] { return app.storedItems().isEmpty(); }));
    EXPECT_TRUE(app.waitFor(QStringLiteral("emptyVaultOnboarding")));
    EXPECT_EQ(app.find(QStringLiteral("taskListDetail")), nullptr);
}

// A task's status changed in the reminders dialog is stored, and the dialog shows the reminder
// again with its new status (the row that was changed is built anew under the user's hand).
TEST_F(TaskFlows, StatusChangedInTheRemindersDialogIsStored)
{
    ASSERT_FALSE(errandsWithATaskDueToday().isEmpty());
    RemindersViewModel& reminders = app.registry().remindersViewModel();
    // The newest load is the one shown: a reload the new task set off (or the bell's first load
    // after sign-in) may take over from this one, which then ends without showing anything.
    test::awaitTask(reminders.loadReminders());
    ASSERT_TRUE(app.waitUntil([&] { return !reminders.isLoading() && reminders.reminderCount() == 1; }));
    ASSERT_EQ(storedTasks().size(), 1);
    const std::optional<QString> before = storedTasks().first().status;

    app.click(app.waitFor(QStringLiteral("remindersButton")));
    QWidget* dialog = app.waitFor(QStringLiteral("remindersDialog"));
    ASSERT_TRUE(dialog);
    auto statusBox = [&]() -> QComboBox* {
        QWidget* dropdown = app.waitFor(QStringLiteral("reminderStatusDropdown"), dialog);
        return dropdown ? dropdown->findChild<QComboBox*>() : nullptr;
    };
    QComboBox* status = statusBox();
    ASSERT_TRUE(status);
    const int from = status->currentIndex();
    status->setFocus();
    QTest::keyClick(status, Qt::Key_Down);
    EXPECT_TRUE(app.waitUntil([&] {
        const QList<TaskEntry> stored = storedTasks();
        return stored.size() == 1 && stored.first().status != before;
    }));
    // The row is built anew from the reload the stored change sets off; a reload that read
    // before the change (another notice of the same moment) may show first.
    EXPECT_TRUE(app.waitUntil([&] {
        QComboBox* shown = statusBox();
        return shown && shown->currentIndex() == from + 1;
    }));
}

// An inline editor open on a task that another device deletes closes with "Task not found"
// instead of saving onto the deleted task.
TEST_F(TaskFlows, InlineEditorOfATaskDeletedElsewhereCloses)
{
    ASSERT_NO_FATAL_FAILURE(openTasks());
    app.click(app.waitFor(QStringLiteral("newTaskListButton")));
    app.type(app.waitFor<QLineEdit>(QStringLiteral("newTaskListName")), QStringLiteral("Errands"));
    app.click(app.waitForButton(text(l10n::key::create)));
    ASSERT_TRUE(app.waitUntil([&] { return app.registry().tasksViewModel().selectedList().has_value(); }));
    app.click(app.waitFor(QStringLiteral("newTaskButton")));
    app.type(app.waitFor<QPlainTextEdit>(QStringLiteral("taskEditorTitle")), QStringLiteral("Buy stamps"));
    app.click(app.waitFor(QStringLiteral("taskEditorSave")));
    ASSERT_TRUE(app.waitUntil([&] { return storedTasks().size() == 1; }));
    const QString taskId = storedTasks().first().id;

    auto* rows = app.waitFor<QListView>(QStringLiteral("taskListView"));
    ASSERT_TRUE(rows);
    ASSERT_TRUE(app.waitUntil([&] { return rows->model()->rowCount() == 1; }));
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {},
                      rows->visualRect(rows->model()->index(0, 0)).center());
    auto* title = app.waitFor<QPlainTextEdit>(QStringLiteral("taskEditorTitle"));
    ASSERT_TRUE(title);
    app.type(title, QStringLiteral(" today"));

    // Deleted elsewhere: the store's delete reaches the change feed like any committed change.
    ServiceRegistry& r = app.registry();
    test::awaitTask(r.itemsRepository().deleteItem(taskId));
    ASSERT_TRUE(app.waitFor(QStringLiteral("taskNotFoundLabel")));
    EXPECT_EQ(app.find(QStringLiteral("taskEditor")), nullptr);
    app.click(app.waitFor(QStringLiteral("taskNotFoundBack")));
    // Back on the list, which has no task left.
    EXPECT_TRUE(app.waitFor(QStringLiteral("tasksEmptyLabel")));
    EXPECT_TRUE(storedTasks().isEmpty());
}

// The selected list's Share opens the share sheet, in the section and on the list's own screen.
TEST_F(TaskFlows, ShareOnASelectedListOpensTheShareSheet)
{
    ASSERT_NO_FATAL_FAILURE(openTasks());
    app.click(app.waitFor(QStringLiteral("newTaskListButton")));
    app.type(app.waitFor<QLineEdit>(QStringLiteral("newTaskListName")), QStringLiteral("Errands"));
    app.click(app.waitForButton(text(l10n::key::create)));
    for (const char* share : {"shareTaskListButton", "shareTaskList"}) {
        SCOPED_TRACE(share);
        if (QString::fromLatin1(share) == QStringLiteral("shareTaskList")) {
            app.click(app.waitFor(QStringLiteral("expandTasksButton"))); // the list's own screen
        }
        app.click(app.waitFor(QString::fromLatin1(share)));
        QWidget* sheet = app.waitFor(QStringLiteral("shareBottomSheet"));
        ASSERT_TRUE(sheet);
        app.click(app.waitFor(QStringLiteral("closeSheet"), sheet));
        ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("shareBottomSheet")) == nullptr; }));
    }
}

// A list shared with someone shows who changed it last and its shares above "New Task" at any
// width, and under "Updated by" on the list's own screen.
TEST_F(TaskFlows, SharedListShowsItsSharesInTheSectionAndOnItsScreen)
{
    ASSERT_NO_FATAL_FAILURE(openTasks());
    app.click(app.waitFor(QStringLiteral("newTaskListButton")));
    app.type(app.waitFor<QLineEdit>(QStringLiteral("newTaskListName")), QStringLiteral("Errands"));
    app.click(app.waitForButton(text(l10n::key::create)));
    TasksViewModel& tasks = app.registry().tasksViewModel();
    ASSERT_TRUE(app.waitUntil([&] { return tasks.selectedList().has_value(); }));
    EXPECT_EQ(app.find(QStringLiteral("taskShareContent")), nullptr) << "not shared yet";

    sharing::ShareItemsRequest request;
    request.itemIds = {tasks.selectedList()->id};
    request.recipientContactId = QStringLiteral("contact-bob");
    request.accessLevel = QStringLiteral("edit");
    request.deviceId = QStringLiteral("this-device");
    request.recipientEmail = QStringLiteral("bob@example.org");
    test::awaitTask(app.registry().sharingServices().repository().shareItems(request));
    for (const QSize size : {QSize(400, 800), QSize(1100, 720)}) {
        app.resize(size.width(), size.height());
        QWidget* content = app.waitFor(QStringLiteral("taskShareContent"));
        ASSERT_TRUE(content) << size.width();
        EXPECT_TRUE(app.waitFor(QStringLiteral("taskShareUpdated"), content));
        EXPECT_TRUE(app.waitFor(QStringLiteral("itemSharesBlock"), content));
    }

    app.click(app.waitFor(QStringLiteral("expandTasksButton"))); // the list's own screen
    QWidget* section = app.waitFor(QStringLiteral("taskListSharing"));
    ASSERT_TRUE(section);
    EXPECT_TRUE(app.waitFor(QStringLiteral("itemSharesBlock"), section));
    EXPECT_TRUE(app.waitFor(QStringLiteral("taskListUpdated")));
}

// Tapping a task's reminder shows the task where tasks live: the tasks section's timeline,
// filtered to the task's list.
TEST_F(TaskFlows, TaskReminderOpensTheTimelineOfItsList)
{
    TasksViewModel& tasks = app.registry().tasksViewModel();
    const QString listId = errandsWithATaskDueToday();
    ASSERT_FALSE(listId.isEmpty());
    tasks.setFilter(TaskFilter::today);
    RemindersViewModel& reminders = app.registry().remindersViewModel();
    // The newest load is the one shown: a reload the new task set off (or the bell's first load
    // after sign-in) may take over from this one, which then ends without showing anything.
    test::awaitTask(reminders.loadReminders());
    ASSERT_TRUE(app.waitUntil([&] { return !reminders.isLoading() && reminders.reminderCount() == 1; }));

    app.click(app.waitFor(QStringLiteral("remindersButton")));
    QWidget* dialog = app.waitFor(QStringLiteral("remindersDialog"));
    ASSERT_TRUE(dialog);
    app.click(app.waitFor(QStringLiteral("reminderTile"), dialog));
    auto* screen = app.waitFor<TasksScreen>(QStringLiteral("tasksScreen"));
    ASSERT_TRUE(screen);
    EXPECT_TRUE(app.waitUntil([&] { return screen->viewMode() == TaskListViewMode::timeline; }));
    EXPECT_EQ(tasks.filter(), TaskFilter::list);
    EXPECT_EQ(tasks.selectedListId(), listId);
    EXPECT_TRUE(app.waitUntil([&] { return screen->timelineView()->isVisible(); }));
    EXPECT_TRUE(app.waitUntil([&] { return screen->timelineView()->model()->rowCount() >= 1; }));
}

// Duplicating a list from its own screen, with its related items included.
TEST_F(TaskFlows, DuplicateListWithRelatedItemsCopiesItsLinks)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    ASSERT_NO_FATAL_FAILURE(openTasks());
    app.click(app.waitFor(QStringLiteral("newTaskListButton")));
    app.type(app.waitFor<QLineEdit>(QStringLiteral("newTaskListName")), QStringLiteral("Errands"));
    app.click(app.waitForButton(text(l10n::key::create)));
    ASSERT_TRUE(app.waitUntil([&] { return app.registry().tasksViewModel().selectedList().has_value(); }));
    const QString errands = app.registry().tasksViewModel().selectedList()->id;
    const QString bank = app.storedItem(QStringLiteral("Bank"))->id;
    LinkService& links = app.registry().linkService();
    test::awaitTask(links.addLink(errands, QStringLiteral("related"), bank));

    app.click(app.waitFor(QStringLiteral("expandTasksButton"))); // the list's own screen
    app.click(app.waitFor(QStringLiteral("duplicateTaskList")));
    QWidget* dialog = app.waitFor(QStringLiteral("duplicationDialog"));
    ASSERT_TRUE(dialog);
    auto* include = app.waitFor<QAbstractButton>(QStringLiteral("includeRelatedItems"), dialog);
    ASSERT_TRUE(include);
    if (!include->isChecked()) {
        app.click(include);
    }
    app.click(app.waitFor(QStringLiteral("confirmButton"), dialog));
    const std::optional<VaultItem> copy = waitForStored(QStringLiteral("Errands Copy"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->itemType, QStringLiteral("task_list"));
    // The links follow the copy's creation.
    QList<Link> forward;
    ASSERT_TRUE(app.waitUntil([&] {
        forward = test::awaitTask(links.getForwardLinks(copy->id));
        return forward.size() == 1;
    }));
    EXPECT_EQ(forward.first().toId, bank);
}

} // namespace
} // namespace quorvan
