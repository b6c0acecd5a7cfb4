#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/task_rules.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace quorvan {

class BusySpinner;
class DeviceLabels;
class ItemsRepository;
class KanbanBoardView;
class SearchField;
class SessionStateService;
class TaskEditorScreen;
class TaskListView;
class TaskViewSelector;
class TasksViewModel;
struct TaskEditResult;
struct TaskEntry;

// What the tasks section uses besides its view model.
struct TasksScreenServices {
    TasksViewModel* tasks = nullptr;
    SessionStateService* session = nullptr;
    ItemsRepository* items = nullptr;     // optional: deleting task items from the editor
    DeviceLabels* deviceLabels = nullptr; // required: names the device in "Updated by"
    std::function<int()> defaultViewMode; // the settings' default view (0 list, 1 kanban, 2 timeline)
    // Shows one task list (full-screen form of a selected list); optional.
    std::function<QWidget*(const QString& listId, std::function<void()> collapse)> listView;
    // Opens the share sheet for one list over `context`; required.
    std::function<void(const QWidget* context, const QString& listId)> shareList;
    // The shares section of one list (who it is shared with and how); required.
    std::function<QWidget*(const QString& listId)> sharingPanel;
    std::function<QString()> dateFormat; // the user's date format; "system" when not given
};

// The tasks section: the column of filters and task lists (wide windows) or the filter row
// with a list picker (narrow ones), the toolbar with view selector, search and sort, the tasks
// as a list, kanban board or timeline, the inline task editor, and the "New Task" bar.
class TasksScreen : public QWidget {
    Q_OBJECT
  public:
    TasksScreen(TasksScreenServices services, bool embedded, QWidget* parent = nullptr);
    ~TasksScreen() override;

    bool isSinglePane() const;
    TaskListViewMode viewMode() const { return m_viewMode; }
    TaskSortOption sortOption() const { return m_sortOption; }
    bool sortAscending() const { return m_ascending; }
    bool isFullScreen() const { return m_fullScreen; }
    // The tasks in the order shown.
    QList<TaskEntry> shownTasks() const;

    void setViewMode(TaskListViewMode mode);
    void setTaskSort(TaskSortOption option);
    void setFullScreen(bool on);
    QCoro::Task<> addTask();
    QCoro::Task<> createList(std::optional<QString> name = std::nullopt);
    void handleTaskTap(const TaskEntry& task);
    QCoro::Task<> editTask(TaskEntry task);

    TaskListView* listView() const { return m_listView; }
    TaskListView* timelineView() const { return m_timelineView; }
    KanbanBoardView* kanbanView() const { return m_kanban; }
    QListWidget* listColumn() const { return m_lists; }
    TaskEditorScreen* inlineEditor() const { return m_editor; }
    QLabel* emptyLabel() const { return m_empty; }
    QToolButton* sortButton() const { return m_sortButton; }
    QToolButton* shareButton() const { return m_shareButton; }
    // Opens the share sheet for the selected list; nothing without one.
    void shareSelectedList();
    // Above "New Task": who changed the selected list last and its shares, while it has shares.
    QWidget* shareContent() const { return m_shareContent; }
    // "Task List" of the single-pane form, where the list pane with its "New Task List" is hidden.
    QToolButton* narrowNewListButton() const { return m_newListNarrow; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* buildListPane();
    QWidget* buildTaskColumn();
    void refresh();
    void refreshLists();
    void refreshTasks();
    void refreshForm();
    void refreshShareContent();
    void showSortMenu();
    void showListSortMenu();
    void showListPicker();
    // The list picker of the single-pane form, as a sheet from the bottom of the window.
    QCoro::Task<> pickListFromSheet();
    QString currentFilterLabel() const;
    void placeFloatingButton();
    TaskEditorScreen* makeInlineEditor(const TaskEntry& task);
    // Stores an edited task; a failure shows as a snack bar.
    QCoro::Task<> storeEdit(QString taskId, TaskEditResult result);
    // What the section shows for a selected task that is not (or no longer) loaded.
    QWidget* makeTaskNotFound();
    // Stores a new task from the editor; the failure's text when it could not be stored.
    QCoro::Task<std::optional<QString>> storeNewTask(TaskEditResult result);

    TasksScreenServices m_s;
    bool m_embedded;
    TaskListViewMode m_viewMode = TaskListViewMode::list;
    TaskSortOption m_sortOption = TaskSortOption::defaultOrder;
    bool m_ascending = true;
    bool m_fullScreen = false;
    bool m_searchOpen = false;
    bool m_formSingle = false;
    QString m_shownEditorFor;
    QString m_shownListFor;

    QWidget* m_body = nullptr;
    QWidget* m_listPane = nullptr;
    QWidget* m_mobileFilters = nullptr;
    QToolButton* m_todayButton = nullptr;
    QToolButton* m_upcomingButton = nullptr;
    QToolButton* m_allButton = nullptr;
    QToolButton* m_mobileToday = nullptr;
    QToolButton* m_mobileUpcoming = nullptr;
    QToolButton* m_listSelector = nullptr;
    QToolButton* m_newListNarrow = nullptr;
    QPushButton* m_newListFloating = nullptr;
    SearchField* m_listFilter = nullptr;
    QListWidget* m_lists = nullptr;
    QString m_shownLists;
    QString m_shownTasks;
    QWidget* m_toolbar = nullptr;
    QToolButton* m_expandButton = nullptr;
    QLabel* m_filterLabel = nullptr;
    TaskViewSelector* m_selector = nullptr;
    QToolButton* m_sharedChip = nullptr;
    QToolButton* m_searchButton = nullptr;
    QToolButton* m_shareButton = nullptr;
    QToolButton* m_sortButton = nullptr;
    QWidget* m_searchRow = nullptr;
    SearchField* m_search = nullptr;
    QStackedWidget* m_content = nullptr;
    BusySpinner* m_spinner = nullptr;
    QLabel* m_empty = nullptr;
    TaskListView* m_listView = nullptr;
    TaskListView* m_timelineView = nullptr;
    KanbanBoardView* m_kanban = nullptr;
    QWidget* m_detailHost = nullptr;
    TaskEditorScreen* m_editor = nullptr;
    QPointer<QWidget> m_taskDetail; // the inline editor or its "Task not found"
    QWidget* m_fullList = nullptr;
    QWidget* m_shareHost = nullptr;
    QPointer<QWidget> m_shareContent;
    QString m_shownShareFor;
    TaskScope m_tasks{QStringLiteral("TasksScreen")};
};

} // namespace quorvan
