#pragma once

#include "database/models/share_direction.h"
#include "database/models/sort_option.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/embedded_task_batcher.h"
#include "viewmodels/home_sources.h"
#include "viewmodels/task_rules.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {

class AppLocalizations;
class AuthService;
class SessionStateService;

// One share row of an item as the task views judge it.
struct TaskShareInfo {
    bool received = false; // it names an owner contact
    bool revoked = false;
    bool expired = false;
    bool readOnly = false; // access level "read"
    bool active() const { return received && !revoked && !expired; }
};

// The sharing facts the task views read, and the push of a changed task to its recipients and
// the user's own devices. The sharing subsystem implements it.
class TaskSharingSource {
  public:
    virtual ~TaskSharingSource() = default;
    virtual QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() = 0;
    virtual QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() = 0;
    virtual QCoro::Task<QList<TaskShareInfo>> sharesForItem(QString itemId) = 0;
    // Tells other devices and share recipients about a changed item; failures are the source's.
    virtual QCoro::Task<void> pushUpdate(QString itemId) = 0;
};

// Whether a list is received read-only: at least one active received share, all of them "read".
bool isReadOnlyReceived(const QList<TaskShareInfo>& shares);

// What the task editor gives back. Both dates are always answered; none clears them.
struct TaskEditResult {
    QString title;
    std::optional<qint64> dueDate;
    std::optional<qint64> reminderTime;
    std::optional<QString> listId;
    std::optional<QString> status;
    bool hasDueDateKey = true;
    bool hasReminderTimeKey = true;
};

// The tasks section's state: the task lists, the tasks the filter selects, search and list
// filters, status changes and completion toggles (task fields of other items are written in
// batches), task and list edits, and the sharing facts. Lives as long as the application root.
class TasksViewModel : public QObject {
    Q_OBJECT
  public:
    TasksViewModel(ItemsRepository& items, AuthService& auth, SessionStateService& session,
                   TaskSharingSource& sharing, QObject* parent = nullptr);
    ~TasksViewModel() override;

    // ---- state ----
    const QList<VaultItem>& taskLists() const { return m_taskLists; }
    const QMap<QString, TaskListStats>& listStats() const { return m_listStats; }
    const QList<TaskEntry>& tasks() const { return m_tasks; }
    int totalTaskCount() const { return m_totalTaskCount; }
    bool isLoading() const { return m_isLoading; }
    bool isInitializing() const { return m_initializing; }
    TaskFilter filter() const { return m_filter; }
    std::optional<QString> selectedListId() const { return m_selectedListId; }
    QString searchQuery() const { return m_searchQuery; }
    QString listSearchQuery() const { return m_listSearchQuery; }
    SortOption listSortOption() const { return m_listSortOption; }
    bool sharedOnly() const { return m_sharedOnly; }
    std::optional<QString> selectedTaskId() const { return m_selectedTaskId; }
    EmbeddedTaskBatcher& batcher() { return m_batcher; }

    // ---- derived views ----
    std::optional<VaultItem> selectedList() const;
    QList<VaultItem> filteredLists() const;
    // Changes whenever what filteredLists() or the lists' share markers show may have changed.
    quint64 listsRevision() const { return m_listsRevision; }
    // Changes whenever what filteredTasks() or the tasks' share markers show may have changed.
    quint64 tasksRevision() const { return m_tasksRevision; }
    QList<TaskEntry> filteredTasks() const;
    int sharedTaskCountInView() const;
    bool canShareSelectedList() const;
    bool isSelectedListReadOnlyReceived() const;
    std::optional<ShareDirection> listShareDirection(const QString& listId) const;
    bool isListShared(const QString& listId) const;
    bool isTaskShared(const TaskEntry& entry) const;
    std::optional<ShareDirection> taskShareDirection(const TaskEntry& entry) const;
    bool isTaskReadOnlyReceived(const TaskEntry& entry) const;
    bool isItemReadOnlyReceived(const QString& itemId) const
    {
        return m_readOnlyReceivedIds.contains(itemId);
    }
    QString renderSignature() const;

    // ---- operations ----
    QCoro::Task<> refresh(bool silent = false);
    // A reload owned by the view model (for callers that may be gone before it ends).
    void startRefresh(bool silent = false) { m_scope.start(refresh(silent), "refreshing"); }
    void setFilter(TaskFilter filter, std::optional<QString> listId = std::nullopt);
    QCoro::Task<> updateTaskStatus(QString taskId, QString statusId);
    QCoro::Task<> toggleComplete(QString taskId, bool completed);
    // Throws NoTaskListError when there is no list to add to.
    QCoro::Task<> addTask(QString title, std::optional<qint64> dueDate, std::optional<qint64> reminderTime,
                          std::optional<QString> listId, QString titleLabel);
    QCoro::Task<std::optional<QString>> createList(QString name, QString nameLabel);
    QCoro::Task<> updateTask(QString taskId, TaskEditResult result);
    void selectTask(std::optional<QString> id);
    QCoro::Task<> search(QString text);
    void setSharedFilter(bool on);
    void setListSearchQuery(const QString& text);
    void setListSortOption(SortOption option);
    QCoro::Task<> reloadSelectedListShares();
    // The shares of the selected list as last read; empty without a selected list.
    const QList<TaskShareInfo>& selectedListShares() const { return m_selectedListShares; }
    // The shares of any item, read now.
    QCoro::Task<QList<TaskShareInfo>> sharesForItem(QString itemId)
    {
        return m_sharing.sharesForItem(std::move(itemId));
    }
    // Forgets everything loaded (account removed from this device).
    void clear();
    // Writes queued changes and waits for them (the application closing).
    void dispose();

    // Test seam: "today" and the optimistic completion time; the application uses the system clock.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // Completes when the loads started so far are done.
    QCoro::Task<> idle();

  Q_SIGNALS:
    void changed();
    // No load is running any more.
    void settled();

  private:
    // Counts a running load, so that callers can wait for quiet.
    class LoadCounter {
      public:
        explicit LoadCounter(TasksViewModel* vm);
        ~LoadCounter();

      private:
        QPointer<TasksViewModel> m_vm;
    };

    void initializeFromSession();
    QCoro::Task<> initialize();
    QCoro::Task<> loadLists(bool silent = false);
    QCoro::Task<> loadTasks(bool silent = false);
    QCoro::Task<> refreshSharedState();
    QCoro::Task<> refreshSelectedListShares();
    QCoro::Task<QList<TaskEntry>> decodeEntries(QList<TaskEntry> raw, SecretKeyPtr key);
    QCoro::Task<> propagateUpdate(QString itemId);
    void replaceEntry(const QString& taskId, const std::function<void(TaskEntry&)>& change);
    bool signedInWithKey() const;
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }

    ItemsRepository& m_items;
    AuthService& m_auth;
    SessionStateService& m_session;
    TaskSharingSource& m_sharing;

    QList<VaultItem> m_taskLists;
    QMap<QString, TaskListStats> m_listStats;
    QList<TaskEntry> m_tasks;
    int m_totalTaskCount = 0;
    bool m_isLoading = false;
    TaskFilter m_filter = TaskFilter::today;
    std::optional<QString> m_selectedListId;
    QString m_searchQuery;
    QString m_listSearchQuery;
    SortOption m_listSortOption = SortOption::nameAsc;
    bool m_sharedOnly = false;
    std::optional<QString> m_selectedTaskId;
    QHash<QString, ShareDirection> m_shareDirections;
    QSet<QString> m_readOnlyReceivedIds;
    QList<TaskShareInfo> m_selectedListShares;
    bool m_initializing = false;
    bool m_writingSession = false;
    int m_runningLoads = 0;
    quint64 m_listsRevision = 0;
    // Loads of the lists may overlap (a refresh and a change elsewhere): an answer older than the
    // one shown is dropped, so a list just made never disappears again.
    quint64 m_listsLoadsStarted = 0;
    quint64 m_listsLoadShown = 0;
    quint64 m_tasksRevision = 0;
    // What one task field of another item says; a value that is no JSON object changes nothing.
    struct FieldTask {
        bool isObject = false;
        std::optional<QString> name;
        bool isCompleted = false;
        std::optional<QString> status;
        std::optional<qint64> completedAt;
    };
    static std::optional<FieldTask> readFieldTask(const QByteArray& payload, const QString& fieldKey);
    // Task fields of the items last decoded, by item id, reused while the sealed payload is
    // unchanged; forgotten at lock. An item holds a few task fields: a short list per item costs
    // far less than a hash table for each of thousands of items.
    struct DecodedFields {
        QByteArray blob;
        QList<std::pair<QString, std::optional<FieldTask>>> values;
        const std::optional<FieldTask>* find(const QString& fieldKey) const
        {
            for (const auto& [key, value] : values) {
                if (key == fieldKey) {
                    return &value;
                }
            }
            return nullptr;
        }
    };
    QHash<QString, DecodedFields> m_decoded;
    std::function<QDateTime()> m_clock;
    EmbeddedTaskBatcher m_batcher;
    TaskScope m_scope{QStringLiteral("TasksViewModel")};
};

} // namespace quorvan
