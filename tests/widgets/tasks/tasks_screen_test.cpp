/*
 * Drives the tasks section, a list's own screen and the task editor as a user would, with clicks
 * and keys on real widgets, and then checks the widgets, the view model and the stored items. A
 * typical test fills the vault, builds the view model, shows a window and calls settle() before it
 * looks at anything. Work started by a click finishes later, so results are awaited with waitUntil
 * rather than read at once. Screenshots are saved along the way, and shoot() also checks that the
 * window is drawn in the current theme. Theme and scale live in a process-wide manager, which the
 * teardown puts back to its defaults.
 */
#include "tasks_fixture.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "shell/catalogue_setup.h"
#include "shell/shell_actions.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/item_detail/updated_by_label.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/tasks/task_editor_screen.h"
#include "widgets/tasks/task_list_detail_screen.h"
#include "widgets/tasks/task_views.h"
#include "widgets/tasks/tasks_screen.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace quorvan::test {
namespace {

// Creates the directory on demand, since saving an image does not create missing directories.
// mkpath also succeeds when the directory already exists.
QString outputDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/tasks");
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// Owns the window under test. Each call of show() or showList() replaces it, and pointers into the
// earlier window must not be used afterwards.
class TasksScreenTest : public TasksFixture {
  protected:
    // The tests compare with English texts, so the catalogue is fixed and does not follow the
    // machine's language.
    void SetUp() override
    {
        TasksFixture::SetUp();
        useCatalogue(QStringLiteral("en"));
    }
    // The window goes first because its screens use the view model, which the base teardown
    // destroys. The theme manager outlives the test, so a scale or colour set here would otherwise
    // carry over into the next one.
    void TearDown() override
    {
        window.reset();
        ThemeManager::instance().setAppearance(Appearance{});
        TasksFixture::TearDown();
    }
    // A full hour in local time, counted in days from today. The due-date filters work on the
    // current day, so fixed dates would fall out of them as time passes.
    qint64 at(int dayOffset, int hour)
    {
        return QDateTime(QDate::currentDate().addDays(dayOffset), QTime(hour, 0), Qt::LocalTime)
            .toMSecsSinceEpoch();
    }
    // Gives seven tasks of two kinds: two stored as fields inside the Home list, and five
    // standalone items that belong to Work. Of the five, one is due today, one is overdue, two are
    // due later and one has no date. Tests rely on these numbers: "all" shows seven rows and
    // "today" shows one. Call it before makeTasks(), so that the first load already sees the data.
    void fill()
    {
        home = addList(QStringLiteral("Home"),
                       {{QStringLiteral("a"), taskValue("Water the plants", "in_progress"), "task"},
                        {QStringLiteral("b"), taskValue("Fix the bike", "done"), "task"}});
        work = addList(QStringLiteral("Work"));
        report = addTask(QStringLiteral("Quarterly report"), work, at(0, 15));
        addTask(QStringLiteral("Call the dentist"), work, at(1, 9));
        addTask(QStringLiteral("Overdue invoice"), work, at(-2, 9));
        addTask(QStringLiteral("Plan the trip"), work, at(9, 9));
        addTask(QStringLiteral("Read a book"), work);
    }
    // The section's services; the share sheet is recorded in `shared`.
    TasksScreenServices sectionServices()
    {
        // Takes the view model's raw pointer, so makeTasks() must have run before this.
        TasksScreenServices s;
        s.tasks = tasksVm.get();
        s.session = session.get();
        s.items = items;
        s.deviceLabels = &vault->registry().deviceLabels();
        s.shareList = [this](const QWidget*, const QString& id) { shared << id; };
        s.sharingPanel = sharesOf;
        return s;
    }
    // Shows the whole section at a given size. The former window, with its screen, is destroyed
    // when the new one takes its place, so references returned by earlier calls end here.
    TasksScreen& show(int width, int height = 700)
    {
        window = std::make_unique<QMainWindow>();
        // Its dialogs open over the window's navigator, as in the application.
        auto* host = new QWidget;
        auto* nav = new Navigator(host);
        screen = new TasksScreen(sectionServices(), true);
        nav->push(screen);
        window->setCentralWidget(host);
        window->resize(width, height);
        window->show();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *screen;
    }
    TaskListDetailServices listServices()
    {
        TaskListDetailServices services;
        services.items = items;
        services.links = links;
        services.auth = auth;
        services.tasks = tasksVm.get();
        services.deviceLabels = &vault->registry().deviceLabels();
        services.shareItem = [this](const QWidget*, const QString& id) { shared << id; };
        services.sharingPanel = sharesOf;
        return services;
    }
    // A list's own screen as the window's content.
    TaskListDetailScreen* showList(const QString& listId, const TaskListDetailServices& services)
    {
        window = std::make_unique<QMainWindow>();
        // The id must name a stored item, since the result is dereferenced unchecked. The screen
        // then sits directly in the window, without the navigator that show() provides.
        VaultItem list = *awaitTask(items->getItem(listId, auth->dataKey()));
        auto* detail = new TaskListDetailScreen(services, list, false, {});
        window->setCentralWidget(detail);
        window->resize(800, 600);
        window->show();
        return detail;
    }
    // Waits for the data first and the widgets second: the view model's work may queue events that
    // the screens still have to handle. A failed assertion here leaves only this helper; the test
    // goes on.
    void settle()
    {
        awaitTask(tasksVm->idle());
        ASSERT_TRUE(test::runPendingEvents());
    }
    // Starts from a fresh Appearance, so a colour or scale set earlier in the test is dropped
    // together with the old theme.
    void setTheme(bool dark)
    {
        Appearance a;
        a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        a.borderStyle = QStringLiteral("rounded");
        ThemeManager::instance().setAppearance(a);
        ThemeManager::instance().apply();
    }
    // Saves the window as a picture and fails if it is not drawn in the current theme. The change
    // to be shown must already have been processed, so callers settle or process events first.
    void shoot(const QString& name)
    {
        const QImage image = window->grab().toImage();
        test::expectDrawnInTheme(*window, image);
        ASSERT_TRUE(image.save(outputDir() + u'/' + name + QStringLiteral(".png")));
    }

    // Stands for the sharing subsystem's section of a list's shares.
    static QWidget* sharesOf(const QString& itemId)
    {
        auto* panel = new QLabel(QStringLiteral("Shared with Bob"));
        // The list's id is part of the object name, so a test can tell whose shares are on screen.
        panel->setObjectName(QStringLiteral("sharesOf:") + itemId);
        return panel;
    }

    // Ids set by fill(); empty in tests that do not call it.
    QString home, work, report;
    QStringList shared; // lists whose share sheet was asked for
    std::unique_ptr<QMainWindow> window;
    // Belongs to the window and is set by show() alone.
    TasksScreen* screen = nullptr;
};

// Widths 600 and 601 are the two sides of the single-pane limit: up to 600 the list column is
// hidden and the narrow button takes its place, from 601 it is the other way round. The seven rows
// are the two field tasks and the five standalone ones. The sizes are repeated in both themes,
// with a new window each time.
TEST_F(TasksScreenTest, ScreenshotsAtTheFormBoundaries)
{
    registerBundledFonts();
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::all);
    for (const bool dark : {false, true}) {
        setTheme(dark);
        for (const int width : {400, 600, 601, 800, 900, 901, 1280}) {
            TasksScreen& s = show(width);
            settle();
            EXPECT_EQ(s.isSinglePane(), width <= 600);
            EXPECT_EQ(s.listColumn()->isVisible(), width > 600) << width;
            EXPECT_EQ(s.narrowNewListButton()->isVisible(), width <= 600) << width;
            EXPECT_EQ(s.listView()->model()->rowCount(), 7);
            shoot(QStringLiteral("tasks-list-%1-%2").arg(width).arg(dark ? "dark" : "light"));
        }
        TasksScreen& s = show(901);
        s.setViewMode(TaskListViewMode::kanban);
        settle();
        shoot(QStringLiteral("tasks-kanban-901-%1").arg(dark ? "dark" : "light"));
        s.setViewMode(TaskListViewMode::timeline);
        settle();
        shoot(QStringLiteral("tasks-timeline-901-%1").arg(dark ? "dark" : "light"));
        // Goes back to list mode, since the second theme's pass begins by counting the rows of the
        // list view.
        s.setViewMode(TaskListViewMode::list);
    }
}

// One row has two targets: the box completes the task, the rest of the row opens it. The clicks go
// to the viewport, which is where an item view receives its mouse events.
TEST_F(TasksScreenTest, ClickingTheBoxTicksAStandaloneTask)
{
    fill();
    makeTasks();
    TasksScreen& s = show(901);
    tasksVm->setFilter(TaskFilter::today);
    settle();
    TaskListView* list = s.listView();
    // Only the quarterly report is due today; the overdue invoice is not counted, so row 0 must be
    // the report.
    ASSERT_EQ(list->model()->rowCount(), 1);
    const QRect row = list->visualRect(list->model()->index(0, 0));
    // The delegate that paints the row also gives the box's position, so the click lands on it
    // whatever the font or scale.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->tileDelegate()->checkRect(row).center());
    // Reads the index in the store, so a tick that was merely painted would not pass. The row is
    // tested for presence before it is read.
    ASSERT_TRUE(waitUntil([&] { return indexRow(report) && indexRow(report)->isCompleted; }));
    // A tap elsewhere on the row opens the task inline on a wide window.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    ASSERT_TRUE(waitUntil([&] { return s.inlineEditor() != nullptr; }));
    EXPECT_EQ(tasksVm->selectedTaskId(), report);
}

// "All tasks" names no target list, so the new task must go to the first list the view model
// knows. Saving is then tried twice, by button and by keyboard.
TEST_F(TasksScreenTest, NewTaskUnderAllTasksGoesToTheFirstListAndShows)
{
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::all);
    TasksScreen& s = show(901);
    settle();
    // Later counts are compared with this one, so the test does not depend on how many tasks
    // fill() adds.
    const int before = s.listView()->model()->rowCount();
    QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("newTaskButton")), Qt::LeftButton);
    QWidget* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = window->findChild<QWidget*>(QStringLiteral("taskEditorDialog"));
        return dialog && dialog->isVisible();
    }));
    auto* title = dialog->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle"));
    ASSERT_NE(title, nullptr);
    QTest::keyClicks(title, QStringLiteral("Buy stamps"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("taskEditorSave")), Qt::LeftButton);
    // Searches again at each call, because the entries change when the view model reloads.
    const auto added = [&]() -> std::optional<TaskEntry> {
        for (const TaskEntry& t : tasksVm->filteredTasks()) {
            if (t.name == QStringLiteral("Buy stamps")) {
                return t;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return added().has_value(); }));
    EXPECT_EQ(added()->listId, tasksVm->taskLists().first().id);
    // A separate wait from the one above: the view model can already hold the task while the list
    // has yet to show it.
    ASSERT_TRUE(waitUntil([&] { return s.listView()->model()->rowCount() == before + 1; }));

    // Ctrl+S saves as the button does.
    QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("newTaskButton")), Qt::LeftButton);
    // The first dialog may still be closing under the same name, so the wait asks for one that is
    // visible and has its title field.
    ASSERT_TRUE(waitUntil([&] {
        dialog = window->findChild<QWidget*>(QStringLiteral("taskEditorDialog"));
        return dialog && dialog->isVisible() &&
               dialog->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle"));
    }));
    title = dialog->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle"));
    QTest::keyClicks(title, QStringLiteral("Post the letter"));
    // Shortcuts are matched in the active window, so the window must be active before the key
    // sequence is sent.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keySequence(title, QKeySequence::Save);
    ASSERT_TRUE(waitUntil([&] { return s.listView()->model()->rowCount() == before + 2; }));
}

// The visible widget called `name`, in any window (a new one may replace a closing one).
template <class W = QDialog> W* openDialog(const QString& name)
{
    // Stays null when the wait runs out, so callers must check the result. Visibility is part of
    // the test because allWidgets() also returns dialogs that are closed but not yet deleted.
    W* found = nullptr;
    waitUntil([&] {
        for (QWidget* w : QApplication::allWidgets()) {
            auto* d = qobject_cast<W*>(w);
            if (d && d->objectName() == name && d->isVisible()) {
                found = d;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Matches the beginning of a label, and only while it is visible, so a message that is kept in a
// hidden label does not count as shown.
bool showsText(const QWidget* within, const QString& start)
{
    for (const QLabel* label : within->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().startsWith(start)) {
            return true;
        }
    }
    return false;
}

// Save & Add in the editor's own window: the task is stored, the window says so where it can be
// seen (it has no snack bars of its own), and the keys are back in the emptied title for the next.
TEST_F(TasksScreenTest, SaveAndAddLeavesTheKeysInTheTitleForTheNextTask)
{
    fill();
    makeTasks();
    // With Work selected, the new task has a target list, and filteredTasks() is the place to look
    // for it afterwards.
    tasksVm->setFilter(TaskFilter::list, work);
    TasksScreen& s = show(901);
    settle();
    QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("newTaskButton")), Qt::LeftButton);
    QWidget* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = window->findChild<QWidget*>(QStringLiteral("taskEditorDialog"));
        return dialog && dialog->isVisible();
    }));
    // Focus is what this test is about, and QApplication::focusWidget() is null while none of the
    // application's windows is active.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* title = dialog->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle"));
    ASSERT_NE(title, nullptr);
    QTest::keyClicks(title, QStringLiteral("Buy stamps"));
    auto* saveAndAdd = dialog->findChild<QPushButton*>(QStringLiteral("taskEditorSaveAndAdd"));
    ASSERT_NE(saveAndAdd, nullptr);
    // Takes the focus away from the title first. Otherwise the check below would pass even if the
    // editor did nothing to bring it back.
    saveAndAdd->setFocus(Qt::MouseFocusReason); // as the click gives it
    QTest::mouseClick(saveAndAdd, Qt::LeftButton);
    const auto named = [&](const QString& name) {
        for (const TaskEntry& t : tasksVm->filteredTasks()) {
            if (t.name == name) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("Buy stamps")); }));
    // Awaited apart from the stored task: the field is emptied by the editor, not by the view
    // model.
    ASSERT_TRUE(waitUntil([&] { return title->toPlainText().isEmpty(); }));
    EXPECT_TRUE(showsText(dialog, QStringLiteral("Task added. Ready for next.")));
    EXPECT_EQ(QApplication::focusWidget(), title);
    // Types into whatever has the focus rather than into the title. The text then arrives in the
    // title only if the focus really returned there.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Post the letter"));
    EXPECT_EQ(title->toPlainText(), QStringLiteral("Post the letter"));
}

// "New Task" opens inside the window, whole at 800 x 440, and Escape with something typed asks
// before it is discarded: keeping goes back to the editor as it was, discarding closes it.
TEST_F(TasksScreenTest, NewTaskOpensInsideTheWindowAndAsksBeforeDiscarding)
{
    registerBundledFonts();
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::list, work);
    TasksScreen& s = show(800, 440);
    settle();
    // Returns a QPointer because the dialog may be deleted when it closes. The pointer then turns
    // null, and the later checks can still ask about it.
    const auto open = [&] {
        QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("newTaskButton")), Qt::LeftButton);
        return QPointer<QWidget>(openDialog<QWidget>(QStringLiteral("taskEditorDialog")));
    };
    QPointer<QWidget> editor = open();
    ASSERT_TRUE(editor);
    // Two sides of the same rule: the editor's window is the main window, and the editor is no
    // window itself.
    EXPECT_EQ(editor->window(), window.get());
    EXPECT_FALSE(editor->isWindow());
    // The editor's rectangle in the window's coordinates, so that it can be compared with the
    // window's own area whatever widgets lie between them.
    const QRect inWindow(editor->mapTo(window.get(), QPoint()), editor->size());
    EXPECT_TRUE(window->rect().contains(inWindow))
        << inWindow.x() << "," << inWindow.y() << " " << inWindow.width() << "x" << inWindow.height();
    // Its bottom edge is drawn: the save button lies inside the dialog, and the dialog inside the window.
    auto* save = editor->findChild<QPushButton*>(QStringLiteral("taskEditorSave"));
    ASSERT_TRUE(save);
    auto* title = editor->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle"));
    ASSERT_TRUE(title);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == title; }));
    for (const bool dark : {false, true}) {
        setTheme(dark);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("tasks-new-task-800x440-%1").arg(dark ? "dark" : "light"));
    }
    setTheme(false);

    QTest::keyClicks(title, QStringLiteral("Buy stamps"));
    // Text has been typed, so Escape must ask first. The editor stays visible behind the question.
    QTest::keyClick(title, Qt::Key_Escape);
    QPointer<QWidget> ask = openDialog<QWidget>(QStringLiteral("confirmationDialog"));
    ASSERT_TRUE(ask);
    EXPECT_TRUE(editor && editor->isVisible());
    QTest::mouseClick(ask->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    // A closed dialog may be hidden or already deleted, and either counts as gone. The same form
    // of wait is used for the editor below.
    ASSERT_TRUE(waitUntil([&] { return !ask || !ask->isVisible(); }));
    ASSERT_TRUE(editor && editor->isVisible());
    EXPECT_EQ(title->toPlainText(), QStringLiteral("Buy stamps"));
    // The keys are back in the title, where they were.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == title; }));

    // The same steps again with the other answer: confirming closes the editor, and no task with
    // the typed name may show up in the list.
    QTest::keyClick(title, Qt::Key_Escape);
    ask = openDialog<QWidget>(QStringLiteral("confirmationDialog"));
    ASSERT_TRUE(ask);
    QTest::mouseClick(ask->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));
    settle();
    for (const TaskEntry& t : tasksVm->filteredTasks()) {
        EXPECT_NE(t.name, QStringLiteral("Buy stamps"));
    }

    // Nothing typed: Escape closes at once, and a click beside the dialog keeps it.
    editor = open();
    ASSERT_TRUE(editor);
    // A point in the corner of the window, away from the dialog. A click there must not close the
    // editor, even though nothing has been typed.
    QTest::mouseClick(window->centralWidget(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(editor && editor->isVisible());
    QTest::keyClick(editor->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle")), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));
}

// The task area over the whole section: the view selector shows its labels where the window is
// wide enough, following its width, and a floating "+ New Task List" creates lists while their
// pane is hidden.
TEST_F(TasksScreenTest, FullScreenTasksShowLabelsAndAFloatingNewListButton)
{
    registerBundledFonts();
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::all);
    TasksScreen& s = show(1280);
    settle();
    // Stays valid throughout, since the window is resized and not rebuilt. The checks below can
    // therefore follow one selector through several widths.
    auto* selector = s.findChild<TaskViewSelector*>();
    ASSERT_NE(selector, nullptr);
    EXPECT_FALSE(selector->showsLabels());
    // The button may be missing or merely hidden while the list pane is there; both are accepted.
    EXPECT_FALSE(s.findChild<QPushButton*>(QStringLiteral("newTaskListFloating")) &&
                 s.findChild<QPushButton*>(QStringLiteral("newTaskListFloating"))->isVisible());
    s.setFullScreen(true);
    settle();
    auto* floating = s.findChild<QPushButton*>(QStringLiteral("newTaskListFloating"));
    ASSERT_NE(floating, nullptr);
    EXPECT_TRUE(floating->isVisible());
    EXPECT_EQ(floating->text(), QStringLiteral("+ New Task List"));
    // The button must lie wholly inside the screen. This is checked again after the resize below,
    // since a floating button has to be moved when the width changes.
    EXPECT_TRUE(s.rect().contains(floating->geometry()));
    EXPECT_TRUE(selector->showsLabels());
    for (const bool dark : {false, true}) {
        setTheme(dark);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("tasks-full-1280-%1").arg(dark ? "dark" : "light"));
    }
    setTheme(false);
    // Labels hide between 601 and 650 px and come back above.
    window->resize(640, 700);
    EXPECT_TRUE(waitUntil([&] { return !selector->showsLabels(); }));
    window->resize(800, 700);
    EXPECT_TRUE(waitUntil([&] { return selector->showsLabels(); }));
    EXPECT_TRUE(waitUntil([&] { return s.rect().contains(floating->geometry()); }));
    QTest::mouseClick(floating, Qt::LeftButton);
    QPointer<QLineEdit> naming = openDialog<QLineEdit>(QStringLiteral("newTaskListName"));
    ASSERT_TRUE(naming);
    // Inside the window, not a window of its own.
    EXPECT_EQ(naming->window(), window.get());
    // The field's window is the main window, so the cancel button is looked up from there and not
    // from the field's own dialog.
    QTest::mouseClick(naming->window()->findChild<QPushButton*>(QStringLiteral("newTaskListCancel")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !naming || !naming->isVisible(); }));
    // The single pane has its own button; the floating one goes.
    window->resize(400, 700);
    EXPECT_TRUE(waitUntil([&] { return !floating->isVisible(); }));
}

// Runs the whole way from an empty vault: a task that cannot be added, a first list, and then the
// same task stored in it. fill() is left out on purpose, because it would create lists.
TEST_F(TasksScreenTest, NarrowWindowCreatesAListAndANewTaskWaitsForOne)
{
    registerBundledFonts();
    makeTasks(); // no list yet
    TasksScreen& s = show(400);
    settle();
    QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("newTaskButton")), Qt::LeftButton);
    // The dialogs delete themselves when closed.
    QPointer<QWidget> editor = openDialog<QWidget>(QStringLiteral("taskEditorDialog"));
    ASSERT_TRUE(editor);
    auto* title = editor->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle"));
    QTest::keyClicks(title, QStringLiteral("Buy stamps"));
    QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("taskEditorSave")), Qt::LeftButton);
    // Nothing to add to: the editor stays with what was typed and says why.
    ASSERT_TRUE(waitUntil([&] {
        return showsText(
            editor, QStringLiteral("Failed to add task: Create a task list first, then add tasks to it."));
    }));
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(title->toPlainText(), QStringLiteral("Buy stamps"));
    // Reads the store as well as the dialog: a refused task must leave nothing behind.
    EXPECT_TRUE(awaitTask(items->getTasks(auth->dataKey())).isEmpty());
    title->clear(); // clean again: leaving asks nothing
    QTest::keyClick(title, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));

    // The single-pane form has its own "Task List" button, the list pane being hidden.
    QToolButton* newList = s.narrowNewListButton();
    ASSERT_TRUE(newList->isVisible());
    EXPECT_EQ(newList->text(), QStringLiteral("Task List"));
    for (const bool dark : {false, true}) {
        setTheme(dark);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("tasks-narrow-empty-400-%1").arg(dark ? "dark" : "light"));
    }
    QTest::mouseClick(newList, Qt::LeftButton);
    QPointer<QLineEdit> naming = openDialog<QLineEdit>(QStringLiteral("newTaskListName"));
    ASSERT_TRUE(naming);
    QTest::keyClicks(naming, QStringLiteral("Errands"));
    // Looked up from the window, which works because the naming dialog lies inside it. Both
    // buttons are checked before they are used.
    auto* create = window->findChild<QPushButton*>(QStringLiteral("newTaskListCreate"));
    auto* cancel = window->findChild<QPushButton*>(QStringLiteral("newTaskListCancel"));
    ASSERT_TRUE(create && cancel);
    EXPECT_EQ(create->text(), QStringLiteral("Create"));
    EXPECT_LT(cancel->mapTo(window.get(), QPoint()).x(), create->mapTo(window.get(), QPoint()).x())
        << "the way out comes before the action";
    for (const bool dark : {false, true}) {
        setTheme(dark);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("tasks-new-list-400-%1").arg(dark ? "dark" : "light"));
    }
    setTheme(false);
    QTest::mouseClick(create, Qt::LeftButton);
    // Creating a list also selects it: the filter moves to the new list without a click by the
    // user.
    ASSERT_TRUE(waitUntil([&] {
        const auto list = tasksVm->selectedList();
        return tasksVm->filter() == TaskFilter::list && list &&
               list->displayName() == QStringLiteral("Errands");
    }));
    const QString errands = tasksVm->selectedList()->id;
    EXPECT_EQ(awaitTask(items->getTaskLists(auth->dataKey())).size(), 1);
    EXPECT_EQ(s.findChild<QToolButton*>(QStringLiteral("listSelector"))->text(), QStringLiteral("Errands"));

    // Now the task goes into the new list and the editor closes.
    QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("newTaskButton")), Qt::LeftButton);
    editor = openDialog<QWidget>(QStringLiteral("taskEditorDialog"));
    ASSERT_TRUE(editor);
    QTest::keyClicks(editor->findChild<QPlainTextEdit*>(QStringLiteral("taskEditorTitle")),
                     QStringLiteral("Buy stamps"));
    QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("taskEditorSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));
    const QList<TaskEntry> stored = awaitTask(items->getTasks(auth->dataKey()));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().name, QStringLiteral("Buy stamps"));
    // The task went to the list that was selected when it was saved, compared by id and not by
    // name.
    EXPECT_EQ(stored.first().listId, errands);
    ASSERT_TRUE(waitUntil([&] { return s.listView()->model()->rowCount() == 1; }));
    for (const bool dark : {false, true}) {
        setTheme(dark);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("tasks-narrow-list-400-%1").arg(dark ? "dark" : "light"));
    }
}

TEST_F(TasksScreenTest, InlineEditorGivesWayWhenItsTaskIsDeletedElsewhere)
{
    registerBundledFonts();
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::all);
    TasksScreen& s = show(901);
    settle();
    // Holds a copy, since the view model's own entry goes away when the task is deleted below.
    std::optional<TaskEntry> entry;
    for (const TaskEntry& t : tasksVm->tasks()) {
        if (t.id == report) {
            entry = t;
        }
    }
    ASSERT_TRUE(entry);
    s.handleTaskTap(*entry);
    ASSERT_TRUE(waitUntil([&] { return s.inlineEditor() && s.inlineEditor()->isVisible(); }));
    // Leaves an unsaved change in the editor. The deletion must win over it, without a question
    // and without a late save.
    QTest::keyClicks(s.inlineEditor()->titleField(), QStringLiteral(" draft"));
    // Deleted elsewhere: the store's delete reaches the change feed like any committed change.
    awaitTask(items->deleteItem(report));
    // The editor's removal is the first sign that the screen has noticed; the message takes its
    // place in the same pane.
    ASSERT_TRUE(waitUntil([&] { return s.inlineEditor() == nullptr; }));
    auto* label = s.findChild<QLabel*>(QStringLiteral("taskNotFoundLabel"));
    ASSERT_TRUE(label);
    EXPECT_TRUE(waitUntil([&] { return label->isVisible(); }));
    EXPECT_EQ(label->text(), QStringLiteral("Task not found"));
    for (const bool dark : {false, true}) {
        setTheme(dark);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("tasks-task-not-found-901-%1").arg(dark ? "dark" : "light"));
    }
    QTest::mouseClick(s.findChild<QToolButton*>(QStringLiteral("taskNotFoundBack")), Qt::LeftButton);
    // Going back also clears the selection, so the list no longer points at a task that does not
    // exist.
    EXPECT_FALSE(tasksVm->selectedTaskId().has_value());
    EXPECT_TRUE(waitUntil([&] { return s.listView()->isVisible(); }));
    // Reads the store once more, because saving the typed draft on the way out would bring the
    // task back.
    for (const TaskEntry& t : awaitTask(items->getTasks(auth->dataKey()))) {
        EXPECT_NE(t.id, report) << "the deleted task came back";
    }
}

TEST_F(TasksScreenTest, ShareOffersTheSelectedListUnlessItWasReceived)
{
    registerBundledFonts();
    fill();
    // Lives on the test's stack while the view model belongs to the fixture, so the view model has
    // to be destroyed before the test returns.
    FakeTaskSharing sharing;
    const QString received = addList(QStringLiteral("From Ann"));
    sharing.directions.insert(received, ShareDirection::incoming);
    sharing.directions.insert(home, ShareDirection::outgoing);
    makeTasks(&sharing);
    tasksVm->setFilter(TaskFilter::all);
    TasksScreen& s = show(1280);
    settle();
    // Under "all" there is no single list to share, so the button has nothing to act on.
    EXPECT_FALSE(s.shareButton()->isVisible()) << "no list selected";
    struct Case {
        QString list;
        bool offered;
    };
    // One list of each kind: not shared, shared by the user, and received from someone else. Only
    // the last may not be passed on.
    for (const Case& c : {Case{work, true}, Case{home, true}, Case{received, false}}) {
        tasksVm->setFilter(TaskFilter::list, c.list);
        settle();
        EXPECT_EQ(s.shareButton()->isVisible(), c.offered) << c.list.toStdString();
        if (c.offered) {
            QTest::mouseClick(s.shareButton(), Qt::LeftButton);
            EXPECT_EQ(shared.last(), c.list);
        }
    }
    // Two entries, in the order of the clicks: one click gives one request, and the received list
    // gives none.
    EXPECT_EQ(shared, (QStringList{work, home}));
    tasksVm->setFilter(TaskFilter::list, home);
    settle();
    for (const int width : {400, 800, 1280}) {
        for (const bool dark : {false, true}) {
            setTheme(dark);
            window->resize(width, 700);
            QCoreApplication::processEvents();
            EXPECT_TRUE(s.shareButton()->isVisible()) << width;
            shoot(QStringLiteral("tasks-share-%1-%2").arg(width).arg(dark ? "dark" : "light"));
        }
    }

    // The list's own screen offers it too, except for the received one.
    shared.clear();
    for (const Case& c : {Case{work, true}, Case{received, false}}) {
        // Replaces the window, so the section screen used above no longer exists from here on.
        TaskListDetailScreen* detail = showList(c.list, listServices());
        ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
        auto* share = detail->findChild<QToolButton*>(QStringLiteral("shareTaskList"));
        ASSERT_TRUE(share);
        EXPECT_EQ(share->isVisible(), c.offered) << c.list.toStdString();
        if (c.offered) {
            QTest::mouseClick(share, Qt::LeftButton);
        }
    }
    EXPECT_EQ(shared, QStringList{work});
    window.reset(); // before the sharing source the view model reads goes
    tasksVm.reset();
}

// Below 600 px the list screen keeps share, copy and edit in its title bar and moves duplicate
// and delete into a menu; widening the window brings them back.
TEST_F(TasksScreenTest, NarrowListScreenMovesDuplicateAndDeleteIntoAMenu)
{
    registerBundledFonts();
    fill();
    makeTasks();
    TaskListDetailScreen* detail = showList(work, listServices());
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    // Answers false for a button that does not exist as well as for a hidden one, so the test does
    // not care how the screen removes it.
    const auto shown = [&](const char* name) {
        auto* b = detail->findChild<QToolButton*>(QString::fromLatin1(name));
        return b && b->isVisible();
    };
    EXPECT_TRUE(shown("duplicateTaskList") && shown("deleteTaskList") && shown("editTaskList"));
    EXPECT_FALSE(shown("taskListMenu"));
    // Narrows and widens the same window in both themes, which covers the way back too. A form
    // chosen only when the screen opens would fail at the second resize.
    for (const bool dark : {false, true}) {
        setTheme(dark);
        window->resize(400, 700);
        ASSERT_TRUE(waitUntil([&] { return shown("taskListMenu"); }));
        EXPECT_FALSE(shown("duplicateTaskList") || shown("deleteTaskList"));
        EXPECT_TRUE(shown("editTaskList") && shown("copyTaskList") && shown("shareTaskList"));
        shoot(QStringLiteral("task-list-narrow-%1").arg(dark ? "dark" : "light"));
        window->resize(800, 700);
        ASSERT_TRUE(waitUntil([&] { return !shown("taskListMenu"); }));
        EXPECT_TRUE(shown("duplicateTaskList") && shown("deleteTaskList"));
    }
    setTheme(false);

    // The menu offers the two, delete last.
    window->resize(400, 700);
    ASSERT_TRUE(waitUntil([&] { return shown("taskListMenu"); }));
    QStringList entries;
    // Queued before the click because a menu can run its own event loop inside it, and the click
    // would then not return until the menu is closed. The timer fires in that loop, reads the
    // entries and closes the menu. If the click returns at once, the wait below lets the timer
    // run.
    QTimer::singleShot(0, [&entries] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions()) {
                if (!a->isSeparator()) {
                    // Reads the action's data and not its text, so the check does not depend on
                    // wording or language.
                    entries << a->data().toString();
                }
            }
            menu->close();
        }
    });
    QTest::mouseClick(detail->findChild<QToolButton*>(QStringLiteral("taskListMenu")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&entries] { return !entries.isEmpty(); }));
    EXPECT_EQ(entries, (QStringList{QStringLiteral("duplicate"), QStringLiteral("delete")}));
}

TEST_F(TasksScreenTest, DuplicatingAListTakesItsRelatedItemsWhenAsked)
{
    fill();
    makeTasks();
    const QString bank = addItem(QStringLiteral("Bank"), QStringLiteral("password"), {});
    // One link in each direction, so the copy has to repeat both the links that start at the list
    // and those that end at it.
    awaitTask(links->addLink(work, QStringLiteral("related"), bank));
    awaitTask(links->addLink(bank, QStringLiteral("related"), work));
    // The confirmation opens over the window's navigator.
    auto host = std::make_unique<QWidget>();
    auto* nav = new Navigator(host.get());
    auto* detail = new TaskListDetailScreen(listServices(), *awaitTask(items->getItem(work, auth->dataKey())),
                                            false, {});
    nav->push(detail);
    host->resize(800, 600);
    host->show();
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    // The copy made with links comes first and is deleted at the end of its round. Otherwise the
    // second round would meet two lists of the same name.
    for (const bool include : {true, false}) {
        SCOPED_TRACE(include);
        QTest::mouseClick(detail->findChild<QToolButton*>(QStringLiteral("duplicateTaskList")),
                          Qt::LeftButton);
        QPointer<QWidget> dialog = openDialog<QWidget>(QStringLiteral("duplicationDialog"));
        ASSERT_TRUE(dialog);
        auto* box = dialog->findChild<QCheckBox*>(QStringLiteral("includeRelatedItems"));
        ASSERT_TRUE(box);
        box->setChecked(include);
        QTest::mouseClick(dialog->findChild<QAbstractButton*>(QStringLiteral("confirmButton")),
                          Qt::LeftButton);
        std::optional<QString> copy;
        ASSERT_TRUE(waitUntil([&] {
            for (const VaultItem& list : awaitTask(items->getTaskLists(auth->dataKey()))) {
                // The last condition waits for the links as well as for the list. With include
                // set, a copy whose links are not written yet is passed over; without it, only a
                // copy that has no links is accepted.
                if (list.displayName() == QStringLiteral("Work Copy") && list.id != work &&
                    (awaitTask(links->getForwardLinks(list.id)).isEmpty() != include)) {
                    copy = list.id;
                }
            }
            return copy.has_value();
        }));
        const QList<Link> forward = awaitTask(links->getForwardLinks(*copy));
        const QList<Link> reverse = awaitTask(links->getReverseLinks(*copy));
        // Both directions are counted before first() is called, which must not happen on an empty
        // list.
        ASSERT_EQ(forward.size(), include ? 1 : 0);
        ASSERT_EQ(reverse.size(), include ? 1 : 0);
        if (include) {
            EXPECT_EQ(forward.first().toId, bank);
            EXPECT_EQ(reverse.first().fromId, bank);
        }
        // Only the list item is copied: the task items stay with the original list.
        for (const TaskEntry& t : awaitTask(items->getTasks(auth->dataKey()))) {
            EXPECT_NE(t.listId, copy);
        }
        // Clears the way for the next round, which looks for a "Work Copy" of its own.
        awaitTask(items->deleteItem(*copy));
    }
    host.reset();
}

TEST_F(TasksScreenTest, ListScreenWritesUpdatedByInTheUsersDateFormat)
{
    registerBundledFonts();
    fill();
    makeTasks();
    TaskListDetailServices services = listServices();
    // The format is a function the screen calls, so a test can set it without touching stored
    // settings.
    services.dateFormat = [] { return QStringLiteral("yyyy-MM-dd"); };
    TaskListDetailScreen* detail = showList(home, services);
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    auto* box = detail->findChild<ItemUpdatedBox*>(QStringLiteral("taskListUpdated"));
    ASSERT_TRUE(box);
    const VaultItem list = *awaitTask(items->getItem(home, auth->dataKey()));
    // Derived from the stored time, not from today's date, so the check also holds when the test
    // runs across midnight. The conversion to local time matters: near midnight the UTC day can be
    // a different one.
    const QString day =
        QDateTime::fromMSecsSinceEpoch(list.lastModified).toLocalTime().date().toString(Qt::ISODate);
    EXPECT_TRUE(box->text().contains(day)) << box->text().toStdString();
    for (const int width : {400, 800, 1280}) {
        for (const bool dark : {false, true}) {
            setTheme(dark);
            window->resize(width, 700);
            QCoreApplication::processEvents();
            shoot(QStringLiteral("list-updated-%1-%2").arg(width).arg(dark ? "dark" : "light"));
        }
    }
}

// Performs the drop through the models and not with the mouse: the source column makes the drag
// data and the target column receives it.
TEST_F(TasksScreenTest, KanbanDropChangesTheStatusInTheStore)
{
    fill();
    makeTasks();
    TasksScreen& s = show(1100);
    tasksVm->setFilter(TaskFilter::today);
    s.setViewMode(TaskListViewMode::kanban);
    settle();
    KanbanBoardView* board = s.kanbanView();
    ASSERT_EQ(board->columnCount(), 3);
    ASSERT_EQ(board->columnStatus(2), "done");
    TaskRowsModel* todo = board->columnModel(0);
    // The report is the only task due today, and its status puts it in the first column.
    ASSERT_EQ(todo->rowCount(), 1);
    // mimeData() hands ownership to the caller, hence the unique_ptr.
    std::unique_ptr<QMimeData> dragged(todo->mimeData({todo->index(0, 0)}));
    // Row -1 with no parent is how Qt reports a drop on the view itself rather than between two
    // rows, so the task is dropped on the column as a whole.
    ASSERT_TRUE(board->columnModel(2)->dropMimeData(dragged.get(), Qt::CopyAction, -1, 0, {}));
    ASSERT_TRUE(waitUntil([&] { return indexRow(report)->status == QString("done"); }));
    // Status and completion are stored separately; moving the card must change the two together.
    EXPECT_TRUE(indexRow(report)->isCompleted);
    settle();
    // The task is counted in both columns, so one that was copied instead of moved would be
    // noticed.
    EXPECT_EQ(board->columnModel(2)->rowCount(), 1);
    EXPECT_EQ(board->columnModel(0)->rowCount(), 0);
}

// A drop may come from another program: it is read as outside JSON, and one that names its task
// twice, or is no object, moves nothing.
TEST(TaskRowsDrop, ADropIsReadAsOutsideJson)
{
    TaskRowsModel model;
    model.setAcceptsDrops(true);
    // Collects the ids from the signal, so the test sees whether a refused drop was announced as
    // well as what dropMimeData() returned.
    QStringList dropped;
    QObject::connect(&model, &TaskRowsModel::taskDropped, &model,
                     [&](const QString& id, std::optional<QString>) { dropped.append(id); });
    // Three kinds of malformed data: one key given twice, an array in place of an object, and two
    // objects one after the other. A lenient reader might take an id from some of them.
    for (const QByteArray& bytes : {QByteArray(R"({"id":"a","id":"b"})"), QByteArray(R"(["a"])"),
                                    QByteArray(R"({"id":"a"} {"id":"b"})")}) {
        QMimeData data;
        data.setData(QString::fromLatin1(kTaskMimeType), bytes);
        EXPECT_FALSE(model.dropMimeData(&data, Qt::MoveAction, -1, 0, {})) << bytes.toStdString();
    }
    QMimeData data;
    data.setData(QString::fromLatin1(kTaskMimeType), R"({"id":"a","fieldKey":"k"})");
    EXPECT_TRUE(model.dropMimeData(&data, Qt::MoveAction, -1, 0, {}));
    // Exactly one entry means that the three refused drops sent no signal.
    EXPECT_EQ(dropped, QStringList{"a"});
}

// A scroll button glides the board 250 px over 300 ms instead of jumping.
TEST_F(TasksScreenTest, KanbanScrollButtonsGlideTheBoard)
{
    fill();
    makeTasks();
    // Narrow on purpose: the three columns have to be wider than the view, or there would be
    // nothing to scroll.
    TasksScreen& s = show(400);
    tasksVm->setFilter(TaskFilter::all);
    s.setViewMode(TaskListViewMode::kanban);
    settle();
    KanbanBoardView* board = s.kanbanView();
    ASSERT_TRUE(waitUntil([&] { return board->canScrollRight(); }));
    auto* area = board->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    QScrollBar* bar = area->horizontalScrollBar();
    // The scroll range may be shorter than one step, in which case the glide ends at the range's
    // end.
    const int target = std::min(250, bar->maximum());
    // Animation has to be on here, or there would be no glide to look at; the guard below turns it
    // off again.
    motion::setEnabled(true);
    // A shared_ptr runs its deleter even for a null pointer, so this works as a scope guard. It
    // also turns motion off when an assertion leaves the test early.
    const std::shared_ptr<void> stillAfter(nullptr, [](void*) { motion::setEnabled(false); });
    board->scrollRight();
    auto* glide = bar->findChild<QPropertyAnimation*>(QStringLiteral("motionScroll"));
    ASSERT_NE(glide, nullptr);
    EXPECT_EQ(glide->duration(), 300);
    EXPECT_EQ(glide->easingCurve().type(), QEasingCurve::InOutCubic);
    EXPECT_EQ(glide->endValue().toInt(), target);
    // Still short of the target right after the call, which tells a glide from a jump.
    EXPECT_LT(bar->value(), target);
    EXPECT_TRUE(waitUntil([&] { return bar->value() == target; }));
    board->scrollLeft();
    // The first step went at most 250 px from the left edge, so a single step back is enough to
    // reach 0.
    EXPECT_TRUE(waitUntil([&] { return bar->value() == 0; }));
}

// A card without a name reads "Untitled" in every language; a list row uses the language's word.
TEST(TaskTiles, ANamelessCardReadsUntitledInEveryLanguage)
{
    const AppLocalizations de = AppLocalizations::forLanguage(QStringLiteral("de"));
    const TaskTileDelegate card(TaskTileDelegate::Style::card, {});
    const TaskTileDelegate row(TaskTileDelegate::Style::row, {});
    TaskEntry nameless;
    EXPECT_EQ(card.titleOf(nameless, de), QStringLiteral("Untitled"));
    EXPECT_EQ(row.titleOf(nameless, de), de.text(l10n::key::untitled));
    // Guards the check above it: if the German word were "Untitled" too, the two styles could not
    // be told apart.
    EXPECT_NE(de.text(l10n::key::untitled), QStringLiteral("Untitled"));
    TaskEntry named;
    named.name = QStringLiteral("Einkaufen");
    EXPECT_EQ(card.titleOf(named, de), QStringLiteral("Einkaufen"));
}

// A task added to the list elsewhere (another device's sync, the tasks section) shows on the
// list's screen, expanded or not, without anyone asking it to reload.
TEST_F(TasksScreenTest, ListScreenFollowsTaskChangesMadeElsewhere)
{
    fill();
    makeTasks();
    TaskListDetailScreen* detail = showList(work, listServices());
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    // Asks the screen for its entries at each call, so the waits see every reload. A task without
    // a name is listed as an empty text.
    const auto names = [&] {
        QStringList out;
        for (const TaskEntry& t : detail->taskEntries()) {
            out << t.name.value_or(QString());
        }
        return out;
    };
    // Makes sure that the later appearance is a real change and not something fill() had added.
    ASSERT_FALSE(names().contains(QStringLiteral("Book the venue")));
    // Written straight to the item store, past the screen and its view model, as a change from
    // elsewhere would be.
    const QString added = addTask(QStringLiteral("Book the venue"), work);
    EXPECT_TRUE(waitUntil([&] { return names().contains(QStringLiteral("Book the venue")); }));
    awaitTask(items->deleteItem(added));
    EXPECT_TRUE(waitUntil([&] { return !names().contains(QStringLiteral("Book the venue")); }));
}

TEST_F(TasksScreenTest, SortMenuFlipsAndStoresTheChoice)
{
    fill();
    makeTasks();
    TasksScreen& s = show(901);
    tasksVm->setFilter(TaskFilter::all);
    settle();
    // Choosing the same option twice in a row flips the direction. In descending order "Water the
    // plants" is first of the seven names, ahead of "Read a book".
    s.setTaskSort(TaskSortOption::name);
    s.setTaskSort(TaskSortOption::name);
    EXPECT_FALSE(s.sortAscending());
    EXPECT_EQ(s.shownTasks().first().name, QString("Water the plants"));
    // Another option starts ascending again and does not inherit the flipped direction.
    s.setTaskSort(TaskSortOption::dueDate);
    EXPECT_TRUE(s.sortAscending());
    EXPECT_EQ(s.shownTasks().last().name, QString("Read a book")); // undated last
    // Option and direction are both written to the session, so they can be restored later.
    EXPECT_EQ(session->taskListSortOption(), TaskSortOption::dueDate);
    EXPECT_TRUE(session->taskListSortAscending());
}

TEST_F(TasksScreenTest, ClosingTheListScreenWritesQueuedTicks)
{
    fill();
    makeTasks();
    TaskListDetailScreen* detail = showList(home, listServices());
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    ASSERT_EQ(detail->taskEntries().size(), 2);
    const TaskEntry water = detail->taskEntries().first();
    EXPECT_EQ(water.name, QString("Water the plants"));
    // The tick is queued in the batcher and not stored yet. The batcher's timer is the manual one,
    // which this test does not fire, so the write has to be brought about by closing the screen.
    awaitTask(detail->toggleTaskComplete(water, true));
    EXPECT_TRUE(detail->taskEntries().first().isCompleted); // shown at once
    EXPECT_TRUE(tasksVm->batcher().hasPendingFor(home));
    window.reset(); // the screen goes
    // Waits for both states: the queue can already be empty while the write is still under way.
    ASSERT_TRUE(
        waitUntil([&] { return !tasksVm->batcher().hasPending() && !tasksVm->batcher().isFlushing(); }));
    EXPECT_TRUE(indexRow(home, "a")->isCompleted);
}

// The lightness of a button glyph's most opaque pixels (0 black .. 255 white).
int glyphLightness(const QToolButton* button)
{
    const QImage image = button->icon().pixmap(22).toImage();
    int lightness = -1;
    int alpha = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > alpha) {
                alpha = c.alpha();
                lightness = c.lightness();
            }
        }
    }
    return lightness;
}

// The selected list's glyph takes the selection's text colour, as its name does, so it reads at
// 3:1 on the selection under every preset colour in both themes; the icon colour of the dark
// theme read at 2.4:1 on the green one.
TEST_F(TasksScreenTest, TheSelectedListsGlyphReadsOnTheSelection)
{
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::list, work);
    TasksScreen& s = show(1000);
    auto* lists = s.findChild<QListWidget*>(QStringLiteral("taskListColumn"));
    ASSERT_TRUE(lists);
    // Goes through the presets themselves, so a colour added to them later is tested without a
    // change here.
    for (const auto& [key, colour] : appColourPresets()) {
        for (const bool dark : {false, true}) {
            Appearance a;
            a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            a.primaryColor = colour;
            ThemeManager::instance().setAppearance(a);
            ThemeManager::instance().apply();
            settle();
            // Fetched again after each theme change, in case the list has rebuilt its items.
            const QListWidgetItem* current = lists->currentItem();
            ASSERT_TRUE(current);
            // The Selected mode is the variant meant for the highlighted row; the normal one may
            // have a different colour.
            const QImage glyph = current->icon().pixmap(QSize(20, 20), QIcon::Selected).toImage();
            QColor ink;
            for (int y = 0; y < glyph.height(); ++y) {
                for (int x = 0; x < glyph.width(); ++x) {
                    // A default QColor is invalid yet reports full alpha, so without the validity
                    // test no pixel could replace it.
                    if (glyph.pixelColor(x, y).alpha() > ink.alpha() || !ink.isValid()) {
                        ink = glyph.pixelColor(x, y);
                    }
                }
            }
            // The highlight comes from the list's own palette, so the ratio is taken against the
            // colour the list uses for its selection. This local name hides the fixture's fill()
            // from here on.
            const QColor fill = lists->palette().color(QPalette::Highlight);
            EXPECT_GE(contrastRatio(relativeLuminance(ink.rgb()), relativeLuminance(fill.rgb())), 3.0)
                << std::string(key) << (dark ? " dark" : " light");
        }
    }
}

TEST_F(TasksScreenTest, TitleBarIconsFollowASwitchToDark)
{
    registerBundledFonts();
    fill();
    makeTasks();
    // Set before the screens are built, so their icons start out in the light theme and the later
    // switch is a real one.
    setTheme(false);
    TaskListDetailScreen* detail = showList(work, listServices());
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    // Built but not shown: its buttons must take the new colours even while they are not on
    // screen.
    const auto section = std::make_unique<TasksScreen>(sectionServices(), true);
    const QList<QToolButton*> buttons{detail->findChild<QToolButton*>(QStringLiteral("duplicateTaskList")),
                                      detail->findChild<QToolButton*>(QStringLiteral("copyTaskList")),
                                      detail->findChild<QToolButton*>(QStringLiteral("editTaskList")),
                                      detail->findChild<QToolButton*>(QStringLiteral("deleteTaskList")),
                                      section->findChild<QToolButton*>(QStringLiteral("sortListsButton")),
                                      section->findChild<QToolButton*>(QStringLiteral("expandTasksButton"))};
    for (const QToolButton* b : buttons) {
        ASSERT_TRUE(b);
        // Dark ink in the light theme. The wide gap between 60 here and 200 below leaves no doubt
        // which theme an icon was drawn for.
        EXPECT_LT(glyphLightness(b), 60) << b->objectName().toStdString();
    }
    for (const int width : {400, 900}) {
        window->resize(width, 600);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("list-screen-%1-light").arg(width));
    }
    setTheme(true);
    // The same button objects as before: the screens were not rebuilt, so the icons must have been
    // replaced in place.
    for (const QToolButton* b : buttons) {
        EXPECT_GT(glyphLightness(b), 200) << b->objectName().toStdString();
    }
    for (const int width : {400, 900}) {
        window->resize(width, 600);
        QCoreApplication::processEvents();
        shoot(QStringLiteral("list-screen-%1-dark").arg(width));
    }
}

// A plain function, because a coroutine keeps copies of its parameters, whereas a coroutine lambda
// would lose its captures as soon as the lambda object is gone.
QCoro::Task<bool> answerEdit(bool saved)
{
    co_return saved;
}

TEST_F(TasksScreenTest, ListScreenEditsTheListAndShowsItsOtherDetails)
{
    // A list without tasks, which brings up the offer to edit it. Its two ordinary fields, one of
    // them empty, belong under the other details.
    const QString id = addList(QStringLiteral("Garden"),
                               {{QStringLiteral("note"), QStringLiteral("Seeds in the shed"), "multiline"},
                                {QStringLiteral("blank"), QString(), "text"}});
    makeTasks();
    TaskListDetailServices services = listServices();
    QStringList edited;
    services.editItem = [&](QString itemId) {
        edited << itemId;
        // True reports that the user saved, so the screen has a reason to load the list again.
        return answerEdit(true);
    };
    TaskListDetailScreen* detail = showList(id, services);
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    ASSERT_TRUE(detail->otherDetails());
    auto* toggle = detail->otherDetails()->findChild<QToolButton*>(QStringLiteral("otherDetailsToggle"));
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text(), QStringLiteral("Other Details"));
    auto* content = detail->otherDetails()->findChild<QWidget*>(QStringLiteral("otherDetailsContent"));
    ASSERT_TRUE(content);
    EXPECT_FALSE(content->isVisible()) << "starts collapsed";
    QTest::mouseClick(toggle, Qt::LeftButton);
    // A quiet reload may rebuild the card after the click; the open state carries over.
    ASSERT_TRUE(waitUntil([&] {
        content = detail->otherDetails()
                      ? detail->otherDetails()->findChild<QWidget*>(QStringLiteral("otherDetailsContent"))
                      : nullptr;
        return content && content->isVisible();
    }));
    QStringList shown;
    // Gathers the texts of all labels, since a field's value may stand in any of them.
    for (auto* label : content->findChildren<QLabel*>()) {
        shown << label->text();
    }
    EXPECT_TRUE(shown.contains(QStringLiteral("Seeds in the shed")));
    window->grab().save(outputDir() + QStringLiteral("/list_other_details.png"));

    // An empty list offers the editor, which reloads after a save.
    auto* editEmpty = detail->findChild<QPushButton*>(QStringLiteral("editListToAddTasks"));
    ASSERT_TRUE(editEmpty);
    EXPECT_TRUE(editEmpty->isVisible());
    QTest::mouseClick(editEmpty, Qt::LeftButton);
    // Waits for the end of the reload too, so that the edit button looked up next belongs to the
    // finished screen.
    ASSERT_TRUE(waitUntil([&] { return !edited.isEmpty() && !detail->isLoading(); }));
    EXPECT_EQ(edited, QStringList{id});
    auto* editButton = detail->findChild<QToolButton*>(QStringLiteral("editTaskList"));
    ASSERT_TRUE(editButton);
    QTest::mouseClick(editButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return edited.size() == 2; }));
}

TEST_F(TasksScreenTest, ListScreenPutsUpdatedByBesideTheTasksOnWideButShortWindows)
{
    fill();
    makeTasks();
    TaskListDetailScreen* detail = showList(home, listServices());
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading(); }));
    for (const bool dark : {false, true}) {
        setTheme(dark);
        // The side panel needs width and little height together. 700 x 420 and 900 x 400 qualify;
        // 639 is too narrow at the same height, and 480 is too tall at the same width.
        for (const auto& [size, side] :
             {std::pair{QSize(700, 420), true}, std::pair{QSize(639, 420), false},
              std::pair{QSize(700, 480), false}, std::pair{QSize(900, 400), true}}) {
            window->resize(size);
            const bool wanted = side; // a structured binding cannot be captured in C++20
            // The form can change some time after the resize, so it is awaited here and then
            // compared once more after the pending events.
            EXPECT_TRUE(waitUntil([&] { return detail->isSidePanelMode() == wanted; }));
            QCoreApplication::processEvents();
            EXPECT_EQ(detail->isSidePanelMode(), side) << size.width() << "x" << size.height();
            auto* panel = detail->findChild<QWidget*>(QStringLiteral("taskListSidePanel"));
            auto* bottom = detail->findChild<QWidget*>(QStringLiteral("taskListBottom"));
            // The two frames exclude each other: one exists and the other is absent, not just
            // hidden.
            EXPECT_EQ(panel != nullptr, side);
            EXPECT_EQ(bottom != nullptr, !side);
            // The tasks stay, with their rows, in either frame.
            ASSERT_TRUE(detail->listView());
            EXPECT_TRUE(detail->listView()->isVisible());
            EXPECT_EQ(detail->listView()->model()->rowCount(), 2);
            auto* updated = detail->findChild<QWidget*>(QStringLiteral("taskListUpdated"));
            ASSERT_TRUE(updated);
            // The side panel can be collapsed, so visibility is claimed for the bottom frame
            // alone.
            if (!side) {
                EXPECT_TRUE(updated->isVisible());
            }
            shoot(QStringLiteral("list-frame-%1x%2-%3")
                      .arg(size.width())
                      .arg(size.height())
                      .arg(dark ? "dark" : "light"));
        }
    }
}

// A selected list with shares shows who changed it last and its shares above "New Task", in
// every form of the section; a list without shares shows only the button.
TEST_F(TasksScreenTest, SharedListShowsUpdatedByAndItsSharesAboveNewTask)
{
    registerBundledFonts();
    fill();
    FakeTaskSharing sharing;
    sharing.directions.insert(home, ShareDirection::outgoing);
    // One share with default contents is enough, as the section asks only whether there are any.
    // The panel itself comes from sharesOf().
    sharing.shares.insert(home, {TaskShareInfo{}});
    makeTasks(&sharing);
    tasksVm->setFilter(TaskFilter::list, work);
    TasksScreen& s = show(400, 800);
    settle();
    auto* newTask = s.findChild<QPushButton*>(QStringLiteral("newTaskButton"));
    ASSERT_TRUE(newTask);
    EXPECT_TRUE(newTask->isVisible());
    // Null rather than hidden: the content is not created for a list without shares.
    EXPECT_FALSE(s.shareContent()) << "a list without shares";
    tasksVm->setFilter(TaskFilter::list, home);
    settle();
    for (const int width : {400, 800, 1280}) {
        for (const bool dark : {false, true}) {
            setTheme(dark);
            window->resize(width, 800);
            QCoreApplication::processEvents();
            // Asked for again after each resize, because the section may build the content anew
            // for its other form.
            ASSERT_TRUE(waitUntil([&] { return s.shareContent() && s.shareContent()->isVisible(); }))
                << width;
            auto* updated = s.shareContent()->findChild<ItemUpdatedBox*>(QStringLiteral("taskShareUpdated"));
            ASSERT_TRUE(updated);
            EXPECT_TRUE(updated->isVisible());
            EXPECT_FALSE(updated->text().isEmpty());
            auto* panel = s.shareContent()->findChild<QLabel*>(QStringLiteral("sharesOf:") + home);
            ASSERT_TRUE(panel);
            EXPECT_TRUE(panel->isVisible());
            // Above the button, inside the bar.
            EXPECT_LT(s.shareContent()->mapTo(&s, QPoint()).y() + s.shareContent()->height(),
                      newTask->mapTo(&s, QPoint()).y() + 1);
            shoot(QStringLiteral("tasks-shared-list-%1-%2").arg(width).arg(dark ? "dark" : "light"));
        }
    }
    tasksVm->setFilter(TaskFilter::list, work);
    settle();
    // Going back to Work must remove the content, which shows that it follows the selection and
    // does not merely appear once.
    EXPECT_TRUE(waitUntil([&] { return !s.shareContent(); }));
    window.reset(); // before the sharing source the view model reads goes
    tasksVm.reset();
}

// The list's own screen puts its shares under "Updated by", and on a wide but short window both
// into the side panel, whose collapsed strip counts the shares and opens on them.
TEST_F(TasksScreenTest, ListScreenShowsItsSharesBelowOrInTheSidePanel)
{
    registerBundledFonts();
    fill();
    FakeTaskSharing sharing;
    sharing.directions.insert(home, ShareDirection::outgoing);
    sharing.shares.insert(home, {TaskShareInfo{}, TaskShareInfo{}});
    makeTasks(&sharing);
    TaskListDetailScreen* detail = showList(home, listServices());
    // The count is awaited together with the list, because the shares come from a different source
    // and may arrive later.
    ASSERT_TRUE(waitUntil([&] { return !detail->isLoading() && detail->shareCount() == 2; }));
    const QString panelName = QStringLiteral("sharesOf:") + home;
    for (const bool dark : {false, true}) {
        setTheme(dark);
        for (const QSize size : {QSize(800, 600), QSize(700, 420), QSize(400, 700)}) {
            window->resize(size);
            // Of the three sizes only 700 x 420 is both wide and short enough for the side panel.
            const bool side = size == QSize(700, 420);
            ASSERT_TRUE(waitUntil([&] { return detail->isSidePanelMode() == side; }));
            // Opens the panel where there is one, since a collapsed panel hides the shares. In the
            // bottom form the lookup gives null and nothing needs opening.
            if (auto* layout = detail->findChild<SidePanelLayout*>(QStringLiteral("taskListSidePanel"))) {
                layout->setOpen(true);
            }
            ASSERT_TRUE(waitUntil([&] {
                auto* panel = detail->findChild<QLabel*>(panelName);
                return panel && panel->isVisible();
            })) << size.width()
                << "x" << size.height();
            auto* section = detail->findChild<SidePanelSection*>(QStringLiteral("taskListSharing"));
            ASSERT_TRUE(section);
            EXPECT_EQ(section->sectionKey(), QStringLiteral("sharing"));
            const QString frame =
                side ? QStringLiteral("taskListSidePanel") : QStringLiteral("taskListBottom");
            // Walks from the section up through its parents until it meets the expected frame. An
            // empty result means that the section sits somewhere else.
            EXPECT_TRUE(section->parentWidget() && frame == [&] {
                for (QWidget* w = section; w; w = w->parentWidget()) {
                    if (w->objectName() == frame) {
                        return frame;
                    }
                }
                return QString();
            }()) << frame.toStdString();
            shoot(QStringLiteral("list-shares-%1x%2-%3")
                      .arg(size.width())
                      .arg(size.height())
                      .arg(dark ? "dark" : "light"));
        }
    }
    // Collapsed, the strip shows "Sharing" with the number of shares; it opens on the shares.
    window->resize(700, 420);
    ASSERT_TRUE(waitUntil([&] { return detail->isSidePanelMode(); }));
    auto* layout = detail->findChild<SidePanelLayout*>(QStringLiteral("taskListSidePanel"));
    ASSERT_TRUE(layout);
    // Closed explicitly, so the rest does not depend on the open state the loop above left behind.
    layout->setOpen(false);
    QCoreApplication::processEvents();
    QToolButton* indicator = nullptr;
    // The strip's buttons are told apart by their tooltips. More than one may exist, because
    // "Updated by" has a place in the panel as well.
    for (QToolButton* b : layout->strip()->findChildren<QToolButton*>()) {
        if (b->toolTip().contains(QStringLiteral("Sharing"))) {
            indicator = b;
        }
    }
    ASSERT_TRUE(indicator);
    EXPECT_TRUE(indicator->isVisible());
    shoot(QStringLiteral("list-shares-collapsed"));
    QTest::mouseClick(indicator, Qt::LeftButton);
    // Opening is not enough: the panel must also have the sharing part in focus, not whichever
    // comes first.
    EXPECT_TRUE(waitUntil([&] { return !layout->isCollapsed(); }));
    EXPECT_EQ(layout->focusKey(), QStringLiteral("sharing"));

    // Without shares there is no section and no indicator.
    sharing.shares.remove(home);
    // Takes the place of the former window, so the layout and the indicator found above are gone.
    // Work has no entry among the shares and therefore counts 0.
    TaskListDetailScreen* plain = showList(work, listServices());
    window->resize(700, 420);
    ASSERT_TRUE(waitUntil([&] { return !plain->isLoading() && plain->isSidePanelMode(); }));
    EXPECT_EQ(plain->shareCount(), 0);
    EXPECT_FALSE(plain->findChild<SidePanelSection*>(QStringLiteral("taskListSharing")));
    window.reset();
    tasksVm.reset();
}

TEST_F(TasksScreenTest, NarrowListPickerIsABottomSheet)
{
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::all);
    auto host = std::make_unique<QWidget>();
    auto* nav = new Navigator(host.get());
    auto* tasksScreen = new TasksScreen(sectionServices(), true);
    nav->push(tasksScreen);
    // 500 px is within the single-pane range, where the list column is hidden and the selector
    // button opens the picker.
    host->resize(500, 700);
    host->show();
    settle();
    auto* selector = tasksScreen->findChild<QToolButton*>(QStringLiteral("listSelector"));
    ASSERT_TRUE(selector);
    QTest::mouseClick(selector, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] { return host->findChild<QWidget*>(QStringLiteral("taskListPickerSheet")) != nullptr; }));
    auto* lists = host->findChild<QListWidget*>(QStringLiteral("pickerLists"));
    ASSERT_TRUE(lists);
    // Home and Work, the two lists fill() creates.
    ASSERT_EQ(lists->count(), 2);
    // Typed in lower case: the search must find "Work" whatever the case, and drop "Home".
    QTest::keyClicks(host->findChild<SearchField*>(QStringLiteral("pickerListFilter")),
                     QStringLiteral("wor"));
    ASSERT_TRUE(waitUntil([&] { return lists->count() == 1; }));
    EXPECT_EQ(lists->item(0)->text(), QStringLiteral("Work"));
    QImage shot = host->grab().toImage();
    shot.save(outputDir() + QStringLiteral("/list_picker_sheet.png"));
    // The position is taken after filtering, since the remaining row has moved up to the top.
    QTest::mouseClick(lists->viewport(), Qt::LeftButton, {}, lists->visualItemRect(lists->item(0)).center());
    ASSERT_TRUE(waitUntil([&] { return tasksVm->filter() == TaskFilter::list; }));
    EXPECT_EQ(tasksVm->selectedListId(), work);
    tasksVm->setListSearchQuery(QString());
    host.reset();
}

// Covers the text layout line by line with three tasks: a completed one, one without a name whose
// status has no translation, and one whose status and completion flag disagree.
TEST_F(TasksScreenTest, CopyAllText)
{
    QList<TaskEntry> tasks;
    TaskEntry a;
    a.name = QStringLiteral("Milk");
    a.isCompleted = true;
    a.status = QStringLiteral("done");
    TaskEntry b;
    b.status = QStringLiteral("blocked");
    TaskEntry c;
    c.name = QStringLiteral("Bread");
    c.status = QStringLiteral("done"); // the mark follows the flag, not the status
    c.dueDate = QDateTime(QDate(2026, 5, 4), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch();
    tasks << a << b << c;
    const QString text = taskListCopyText(QStringLiteral("Groceries"), QStringLiteral("task_list"),
                                          QStringLiteral("Weekly"), tasks, AppLocalizations::english());
    const QStringList lines = text.split(u'\n');
    // Six header lines and three tasks make nine. The count is asserted first, because the lines
    // below are read by index.
    ASSERT_GE(lines.size(), 9);
    EXPECT_EQ(lines[0], "Task List: Groceries");
    EXPECT_EQ(lines[1], "Type: task_list");
    EXPECT_EQ(lines[2], "---");
    EXPECT_EQ(lines[3], "Description: Weekly");
    EXPECT_EQ(lines[4], "3 tasks");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "- [x] Milk (Done)");
    // An unknown status is written as it is stored, and a task without a name gets a placeholder,
    // so no line is left half empty.
    EXPECT_EQ(lines[7], "- [ ] Untitled Task (blocked)");
    // Only the beginning is compared, as the form of the date is not the subject here.
    EXPECT_TRUE(lines[8].startsWith("- [ ] Bread (Done) [Due: ")) << lines[8].toStdString();
    // Without a description the whole line is left out, rather than written with nothing after the
    // colon.
    EXPECT_FALSE(
        taskListCopyText("L", "task_list", {}, {}, AppLocalizations::english()).contains("Description"));
}

// "Changed" means different from the task as opened, not touched at some point. Undoing an edit by
// hand therefore makes the editor clean again.
TEST_F(TasksScreenTest, EditorTracksItsChangeSignature)
{
    TaskEntry task;
    task.id = QStringLiteral("t1");
    task.name = QStringLiteral("Paint");
    task.status = QStringLiteral("custom");
    task.reminderTime = 1'700'000'000'123; // seconds stay as they were
    TaskEditorScreen editor(task, {}, std::nullopt, {}, false, {}, {});
    editor.show();
    EXPECT_FALSE(editor.isDirty());
    QTest::keyClick(editor.titleField(), Qt::Key_X);
    EXPECT_TRUE(editor.isDirty());
    QTest::keyClick(editor.titleField(), Qt::Key_Backspace);
    EXPECT_FALSE(editor.isDirty());
    // The status is not among the choices, so the field shows no selection. Saving must still
    // return the stored value instead of the first choice.
    EXPECT_EQ(editor.statusField()->currentIndex(), -1);
    editor.dueDateSwitch()->setChecked(true);
    EXPECT_TRUE(editor.isDirty());
    const TaskEditResult r = editor.result();
    EXPECT_EQ(r.status, QString("custom"));
    // Compared to the millisecond: a value rebuilt from fields that show less than that would lose
    // the 123 at the end.
    EXPECT_EQ(r.reminderTime, 1'700'000'000'123);
    EXPECT_TRUE(r.dueDate.has_value());
    // Switching the date off again restores the opened state, although a date had been set in
    // between.
    editor.dueDateSwitch()->setChecked(false);
    EXPECT_FALSE(editor.isDirty());
}

// The title field holds its line without scrolling at every scale in a form too short for all of
// it, and two lines where there is room: its height follows the font and the padding the scale
// gives it, where at 150 % a squeezed form left it less than one line and a scroll bar.
TEST_F(TasksScreenTest, EditorTitleHoldsItsLinesAtEveryScale)
{
    struct Case {
        int height;
        const char* title;
    };
    for (const double scale : {1.0, 1.5}) {
        // The short form gets one line and the tall form two, so the title is tried both when
        // squeezed and when it has room.
        for (const Case c : {Case{300, "Paint the fence"}, Case{900, "Paint the fence\nand the gate"}}) {
            Appearance a;
            a.appScale = scale;
            // Applied before the editor is built, so its fonts and sizes are created at the tested
            // scale.
            ThemeManager::instance().setAppearance(a);
            ThemeManager::instance().apply();
            TaskEntry task;
            task.id = QStringLiteral("t1");
            task.name = QString::fromLatin1(c.title);
            QWidget host;
            auto* editor = new TaskEditorScreen(task, {}, std::nullopt, {}, false, {}, {}, &host);
            // The host grows with the scale too. Otherwise the larger scale would also mean less
            // room, and the two rounds would not be comparable.
            host.resize(scaledPx(480), scaledPx(c.height));
            editor->resize(host.size());
            host.show();
            QPlainTextEdit* title = editor->titleField();
            ASSERT_TRUE(waitUntil([&] { return title->isVisible() && title->height() > 0; }));
            QCoreApplication::processEvents();
            // A range of 0 means there is nothing to scroll, so the whole text fits. The check on
            // the bar's visibility covers a bar that is drawn without need.
            EXPECT_EQ(title->verticalScrollBar()->maximum(), 0) << scale << " " << c.height;
            EXPECT_FALSE(title->verticalScrollBar()->isVisible()) << scale << " " << c.height;
        }
    }
}

// At 150 % in a window of 1600 x 1000 the new-task dialog holds its whole form: it grows with
// the scale, where at its unscaled size the form scrolled and its buttons went below the edge.
TEST_F(TasksScreenTest, TheNewTaskDialogHoldsItsFormAt150Percent)
{
    fill();
    makeTasks();
    tasksVm->setFilter(TaskFilter::list, work);
    // Set before the window is shown, so the section and the dialog are both built at the larger
    // scale.
    Appearance a;
    a.appScale = 1.5;
    ThemeManager::instance().setAppearance(a);
    ThemeManager::instance().apply();
    TasksScreen& s = show(1600, 1000);
    settle();
    QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("newTaskButton")), Qt::LeftButton);
    QWidget* dialog = openDialog<QWidget>(QStringLiteral("taskEditorDialog"));
    ASSERT_TRUE(dialog);
    auto* form = dialog->findChild<QScrollArea*>();
    ASSERT_TRUE(form);
    // The form's height is known only after layout; before that the scroll range would be 0
    // whatever the dialog's size.
    ASSERT_TRUE(waitUntil([&] { return form->widget() && form->widget()->height() > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(form->verticalScrollBar()->maximum(), 0);
    auto* save = dialog->findChild<QPushButton*>(QStringLiteral("taskEditorSave"));
    ASSERT_TRUE(save);
    // The button's rectangle in the viewport's coordinates. Lying inside means that it can be seen
    // and clicked without scrolling.
    EXPECT_TRUE(
        form->viewport()->rect().contains(QRect(save->mapTo(form->viewport(), QPoint()), save->size())));
}

// The due date shows the short date of the language in its digits, and its calendar is in the
// language too; English keeps ASCII digits.
TEST_F(TasksScreenTest, EditorWritesTheDueDateInTheLanguage)
{
    TaskEntry task;
    task.id = QStringLiteral("t1");
    task.name = QStringLiteral("Paint");
    task.dueDate = QDateTime(QDate(2026, 12, 29), QTime(12, 0)).toMSecsSinceEpoch();
    // Urdu stands for a language with digits of its own. The day 29 is looked for in the digits
    // each language is expected to use.
    for (const auto& [code, day] : {std::pair{"ur", "۲۹"}, std::pair{"en", "29"}}) {
        QWidget host;
        // Attached to the host before the editor is created, so that the editor can find it
        // through its parent while it builds its fields.
        AppLocalizations::provide(&host, AppLocalizations::forLanguage(QString::fromLatin1(code)));
        auto* editor = new TaskEditorScreen(task, {}, std::nullopt, {}, false, {}, {}, &host);
        const QString shown = editor->dueDateField()->text();
        EXPECT_TRUE(shown.contains(QString::fromUtf8(day))) << shown.toStdString();
        // ASCII digits must appear for English and be absent for Urdu, which would also catch a
        // date written half in one set and half in the other.
        EXPECT_EQ(shown.contains(QRegularExpression(QStringLiteral("[0-9]"))), QLatin1String(code) == "en")
            << shown.toStdString();
        // The language changes how the date is written, not the date itself.
        EXPECT_EQ(editor->dueDateField()->date(), QDate(2026, 12, 29));
        EXPECT_EQ(editor->dueDateField()->calendarWidget()->locale().language(),
                  QLocale(QString::fromLatin1(code)).language());
    }
}

} // namespace
} // namespace quorvan::test
