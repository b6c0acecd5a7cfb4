#pragma once

#include "database/models/task_status.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/task_rules.h"

#include <QPointer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

class QLabel;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class AppLocalizations;
class AuthService;
class ClipboardGuard;
class BusySpinner;
class DeviceLabels;
class KanbanBoardView;
class LinkService;
class SearchField;
class SessionStateService;
class TaskListView;
class TaskViewSelector;
class TasksViewModel;

// The plain text "Copy all" puts on the clipboard: name, type, description, count and one line
// per task in loaded order.
QString taskListCopyText(const QString& displayName, const QString& typeKey, const QString& description,
                         const QList<TaskEntry>& tasks, const AppLocalizations& l10n);

struct TaskListDetailServices {
    ItemsRepository* items = nullptr;
    LinkService* links = nullptr; // required: a duplicate's related items
    AuthService* auth = nullptr;
    TasksViewModel* tasks = nullptr;          // its batcher writes the list's task fields
    DeviceLabels* deviceLabels = nullptr;     // required: names the device in "Updated by"
    SessionStateService* session = nullptr;   // optional: view mode and sort
    std::function<int()> defaultViewMode;     // optional
    std::function<QString()> dateFormat;      // the user's date format; "system" when not given
    std::function<void(const QString&)> copy; // optional: the clipboard guard
    ClipboardGuard* clipboard = nullptr;      // optional: copies of the other details' values
    std::function<void()> afterDeleted;       // optional: leave the deleted list
    // Optional: opens the item editor on the list; completes with whether it saved.
    std::function<QCoro::Task<bool>(QString itemId)> editItem;
    // The list's shares section (who it is shared with and how); required.
    std::function<QWidget*(const QString& itemId)> sharingPanel;
    // Opens the share sheet for the list over `context`; required.
    std::function<void(const QWidget* context, const QString& itemId)> shareItem;
};

// One task list: its description, its tasks (fields of the list and task items of the list) as
// a list, kanban board or timeline with search and sort, and the list actions copy all,
// duplicate and delete. Changes of task fields are written in batches; closing the screen
// writes what is queued.
class TaskListDetailScreen : public QWidget {
    Q_OBJECT
  public:
    TaskListDetailScreen(TaskListDetailServices services, VaultItem item, bool isExpanded,
                         std::function<void()> onExpandToggle, QWidget* parent = nullptr);
    ~TaskListDetailScreen() override;

    QCoro::Task<> loadData(bool silent = false);
    bool isLoading() const { return m_loading; }
    const QList<TaskEntry>& taskEntries() const { return m_entries; }
    const QList<TaskStatus>& statuses() const { return m_statuses; }
    std::optional<QString> description() const { return m_description; }
    QList<TaskEntry> filteredTasks() const;
    bool isReadOnlyReceived() const;
    // Received from someone else: theirs to share, not ours.
    bool isReceived() const;
    TaskListViewMode viewMode() const { return m_viewMode; }
    void setViewMode(TaskListViewMode mode);
    void setSearchText(const QString& text);
    void setTaskSort(TaskSortOption option);

    QCoro::Task<> toggleTaskComplete(TaskEntry entry, bool completed);
    QCoro::Task<> updateTaskStatus(QString itemId, QString status, std::optional<QString> fieldKey);
    QCoro::Task<> editTask(TaskEntry entry);
    QString copyAllText() const;
    void copyAll();
    // A copy of the list item (its task fields travel in the payload; task items of the list
    // stay with the original); with `includeRelated` the copy takes the list's links both ways.
    QCoro::Task<std::optional<QString>> duplicateTaskList(bool includeRelated = false);
    QCoro::Task<> deleteTaskList(bool confirm = true);
    // Opens the list in the item editor and reloads after a save.
    QCoro::Task<> editTaskList();
    // The card of the list's other fields; none while it has none.
    QWidget* otherDetails() const { return m_otherDetails; }

    KanbanBoardView* kanbanView() const { return m_kanban; }
    TaskListView* listView() const { return m_listView; }

    // Whether the "Updated by" box sits in a side panel (wide but short windows).
    bool isSidePanelMode() const { return m_sidePanelMode; }
    // How many shares the list has, as last read.
    int shareCount() const { return m_shareCount; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void applyThemeColours();
    void refresh();
    void rebuildOtherDetails();
    bool narrowWindow() const;
    void updateTitleActions();
    bool sidePanelMode() const;
    void rebuildFrame();
    void replaceEntry(const QString& itemId, const std::optional<QString>& fieldKey,
                      const std::function<void(TaskEntry&)>& change);

    TaskListDetailServices m_s;
    VaultItem m_item;
    bool m_expanded;
    std::function<void()> m_onExpandToggle;
    QList<TaskEntry> m_entries;
    QList<TaskStatus> m_statuses;
    std::optional<QString> m_description;
    nlohmann::ordered_json m_payload;
    bool m_loading = true;
    TaskListViewMode m_viewMode = TaskListViewMode::list;
    TaskSortOption m_sortOption = TaskSortOption::defaultOrder;
    bool m_ascending = true;
    QString m_search;

    QWidget* m_main = nullptr;
    QPointer<QWidget> m_frame;
    QVBoxLayout* m_outer = nullptr;
    bool m_sidePanelMode = false;
    bool m_frameQueued = false;
    QLabel* m_title = nullptr;
    QLabel* m_descriptionLabel = nullptr;
    QLabel* m_emptyIcon = nullptr;
    TaskViewSelector* m_selector = nullptr;
    SearchField* m_searchField = nullptr;
    QToolButton* m_sortButton = nullptr;
    QStackedWidget* m_content = nullptr;
    QWidget* m_empty = nullptr;
    QWidget* m_emptyEdit = nullptr;
    QWidget* m_otherDetailsHost = nullptr;
    QWidget* m_otherDetails = nullptr;
    bool m_otherDetailsOpen = false;
    TaskListView* m_listView = nullptr;
    TaskListView* m_timelineView = nullptr;
    KanbanBoardView* m_kanban = nullptr;
    QList<QWidget*> m_editActions;
    QList<QWidget*> m_wideOnlyActions;
    QToolButton* m_share = nullptr;
    QPointer<QWidget> m_shares; // the sharing section; it moves with the frame
    QWidget* m_sharesParking = nullptr;
    int m_shareCount = 0;
    QToolButton* m_menuButton = nullptr;
    TaskScope m_tasks{QStringLiteral("TaskListDetailScreen")};
};

} // namespace quorvan
