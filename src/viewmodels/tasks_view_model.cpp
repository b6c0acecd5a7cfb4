/*
 * Holds the state of the tasks section and moves it between the session, the repository and the
 * sharing source. The selection comes from the session or the user's steps; loadTasks turns it
 * into a query and decodeEntries fills in tasks stored as fields of other items. Completing a task
 * or changing its status alters the shown entry at once; a task item is then written directly,
 * while a task field goes through m_batcher, whose written signal starts a reload. Coroutines can
 * be resumed after the model is gone, so they check a guard from m_scope before touching members
 * again.
 */
#include "viewmodels/tasks_view_model.h"

#include "database/models/item_store_error.h"
#include "foundation/runtime/signal_wait.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/off_thread.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"

#include <QCoro/QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QScopedValueRollback>

#include <algorithm>
#include <tuple>

Q_LOGGING_CATEGORY(lcTasksVm, "quorvan.tasks.viewmodel")

namespace quorvan {

namespace {

// Builds the payload of a new task or list: a JSON array holding a single text field.
// QJsonDocument does the escaping, so a quote in the title needs no care from the caller.
QByteArray oneTextFieldPayload(const QString& label, const QString& value)
{
    const QJsonArray fields{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                        {QStringLiteral("label"), label},
                                        {QStringLiteral("value"), value}}};
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

// Both enumerations list the same filters in the same order.
static_assert(static_cast<int>(TaskFilter::list) == static_cast<int>(TaskFilterState::list) &&
              static_cast<int>(TaskFilter::upcoming) == static_cast<int>(TaskFilterState::upcoming));
// The cast goes by number, so a filter added to or moved in one enumeration must be added or moved
// in the other as well.
TaskFilter filterFromState(TaskFilterState state)
{
    return static_cast<TaskFilter>(static_cast<int>(state));
}

TaskFilterState stateFromFilter(TaskFilter filter)
{
    return static_cast<TaskFilterState>(static_cast<int>(filter));
}

QString directionText(ShareDirection d)
{
    switch (d) {
    case ShareDirection::incoming:
        return QStringLiteral("incoming");
    case ShareDirection::outgoing:
        return QStringLiteral("outgoing");
    case ShareDirection::both:
        return QStringLiteral("both");
    }
    return {};
}

} // namespace

// Runs on a worker: the JSON of thousands of task fields is read there, not on the UI thread.
std::optional<TasksViewModel::FieldTask> TasksViewModel::readFieldTask(const QByteArray& payload,
                                                                       const QString& fieldKey)
{
    // Throws when the payload is not readable JSON; the worker job in decodeEntries catches that
    // for its own payload.
    const std::optional<QString> value = taskFieldValue(payload, fieldKey);
    // A missing field gives nullopt, while a field whose value is not an object gives a FieldTask
    // with isObject false. Both answers are cached by decodeEntries, so neither is looked up again
    // while the payload stays the same.
    if (!value) {
        return std::nullopt;
    }
    TaskEntry read;
    applyTaskFieldValue(read, *value, QString());
    FieldTask field;
    field.isObject = read.status.has_value(); // an object always yields a status
    field.name = read.name;
    field.isCompleted = read.isCompleted;
    field.status = read.status;
    field.completedAt = read.completedAt;
    return field;
}

// One active writable share settles the answer as false. Inactive shares do not count, and without
// an active share the result is false too, which is what the flag keeps track of.
bool isReadOnlyReceived(const QList<TaskShareInfo>& shares)
{
    bool any = false;
    for (const TaskShareInfo& s : shares) {
        if (!s.active()) {
            continue;
        }
        if (!s.readOnly) {
            return false;
        }
        any = true;
    }
    return any;
}

// The signals are connected before the first load, so a change of session or sign-in during it is
// noticed. The batcher's write function captures the repository instead of this, so a running
// write does not reach into the model.
TasksViewModel::TasksViewModel(ItemsRepository& items, AuthService& auth, SessionStateService& session,
                               TaskSharingSource& sharing, QObject* parent)
    : QObject(parent), m_items(items), m_auth(auth), m_session(session), m_sharing(sharing),
      m_batcher(auth,
                [repo = &items](SecretKeyPtr key, QString itemId,
                                QHash<QString, EmbeddedTaskUpdate> updates) -> QCoro::Task<void> {
                    co_await repo->updateEmbeddedTaskFields(std::move(key), std::move(itemId),
                                                            std::move(updates));
                })
{
    connect(&m_session, &SessionStateService::changed, this, &TasksViewModel::initializeFromSession);
    connect(&m_auth, &AuthService::changed, this, [this] {
        // The cache holds decrypted task texts, so it must not outlast the unlocked session.
        if (m_auth.isLocked() || !m_auth.isAuthenticated()) {
            m_decoded.clear();
        }
        m_scope.start(initialize(), "initialising");
    });
    connect(&m_batcher, &EmbeddedTaskBatcher::written, this, [this](const QStringList& itemIds) {
        // The model and the ids are passed as parameters, not captured: parameters are kept in the
        // coroutine's frame, while captures belong to the temporary lambda, which is gone after
        // the first suspension.
        m_scope.start(
            [](TasksViewModel* self, QStringList ids) -> QCoro::Task<> {
                const auto alive = self->m_scope.guard();
                co_await self->loadTasks(true);
                alive.check();
                // The items go out one after another once the reload is done. propagateUpdate
                // swallows its failures, so one unreachable recipient does not stop the rest.
                for (const QString& id : ids) {
                    co_await self->propagateUpdate(id);
                    alive.check();
                }
            }(this, itemIds),
            "reloading after task changes");
    });
    VaultChangeNotifier::follow(
        this, m_items.changes(), VaultChangeKinds(VaultChangeKind::tasks) | VaultChangeKind::shares, [this] {
            // A reload now would show values the queued writes are about to replace;
            // they reload when written.
            if (signedInWithKey() && !m_batcher.hasPending() && !m_batcher.isFlushing()) {
                // Silent, so no loading state appears and listeners are told only if the content
                // really differs.
                m_scope.start(refresh(true), "reloading after a vault change");
            }
        });
    // Takes over the stored selection before the first load. If it differs from the initial one,
    // this has already started initialize(), and the call below returns at once while that run is
    // going on.
    initializeFromSession();
    m_scope.start(initialize(), "initialising");
}

TasksViewModel::~TasksViewModel() = default;

bool TasksViewModel::signedInWithKey() const
{
    // Being signed in is not enough: the vault can be locked at the same time, and the operations
    // that write need the data key.
    return m_auth.isAuthenticated() && !m_auth.isLocked() && m_auth.dataKey();
}

// ---------------------------------------------------------------- derived views

std::optional<VaultItem> TasksViewModel::selectedList() const
{
    // The result is also empty when the id is not among m_taskLists, for instance before the lists
    // are loaded, so callers must not conclude that the list was deleted.
    if (m_filter != TaskFilter::list || !m_selectedListId) {
        return std::nullopt;
    }
    for (const VaultItem& l : m_taskLists) {
        if (l.id == *m_selectedListId) {
            return l;
        }
    }
    return std::nullopt;
}

QList<VaultItem> TasksViewModel::filteredLists() const
{
    // The lists are kept in the chosen order (thousands when many items hold task fields), so
    // only a filter text costs a pass.
    if (m_listSearchQuery.isEmpty()) {
        return m_taskLists;
    }
    return filterAndSortLists(m_taskLists, m_listSearchQuery, m_listSortOption);
}

QList<TaskEntry> TasksViewModel::filteredTasks() const
{
    // The text is matched against the task's own name, but sharing is judged by the item that
    // holds it: a task field counts as shared when its owner is.
    QList<TaskEntry> out = tasksMatching(m_tasks, m_searchQuery);
    if (m_sharedOnly) {
        out.erase(
            std::remove_if(out.begin(), out.end(),
                           [this](const TaskEntry& t) { return !m_shareDirections.contains(taskItemId(t)); }),
            out.end());
    }
    return out;
}

int TasksViewModel::sharedTaskCountInView() const
{
    // Counts over m_tasks, not over filteredTasks(), so turning the shared-only switch on or off
    // leaves the number alone.
    return static_cast<int>(std::count_if(m_tasks.begin(), m_tasks.end(), [this](const TaskEntry& t) {
        return m_shareDirections.contains(taskItemId(t));
    }));
}

bool TasksViewModel::canShareSelectedList() const
{
    const auto list = selectedList();
    if (!list) {
        return false;
    }
    // A list that is not shared has no direction, which also differs from incoming, so it can be
    // shared. Outgoing and both pass as well.
    return listShareDirection(list->id) != ShareDirection::incoming;
}

bool TasksViewModel::isSelectedListReadOnlyReceived() const
{
    // The shares are those last fetched by refreshSelectedListShares; requiring a selected list
    // keeps leftovers from answering when none is selected.
    return selectedList() && isReadOnlyReceived(m_selectedListShares);
}

std::optional<ShareDirection> TasksViewModel::listShareDirection(const QString& listId) const
{
    const auto it = m_shareDirections.constFind(listId);
    return it == m_shareDirections.constEnd() ? std::nullopt : std::optional<ShareDirection>(*it);
}

bool TasksViewModel::isListShared(const QString& listId) const
{
    return m_shareDirections.contains(listId);
}

bool TasksViewModel::isTaskShared(const TaskEntry& entry) const
{
    return m_shareDirections.contains(taskItemId(entry));
}

std::optional<ShareDirection> TasksViewModel::taskShareDirection(const TaskEntry& entry) const
{
    return listShareDirection(taskItemId(entry));
}

bool TasksViewModel::isTaskReadOnlyReceived(const TaskEntry& entry) const
{
    return m_readOnlyReceivedIds.contains(taskItemId(entry));
}

// A text fingerprint of the loaded content, which refresh compares before and after a silent load.
// A property missing here causes no redraw when it alone changes, so a newly shown one has to be
// added.
QString TasksViewModel::renderSignature() const
{
    QStringList lists;
    for (const VaultItem& l : m_taskLists) {
        lists << l.id + u':' + l.itemName.value_or(QString()) + u':' + QString::number(l.lastModified);
    }
    QStringList stats;
    for (auto it = m_listStats.constBegin(); it != m_listStats.constEnd(); ++it) {
        stats << it.key() + u'=' + QString::number(it->completed) + u'/' + QString::number(it->total);
    }
    stats.sort();
    QStringList tasks;
    for (const TaskEntry& t : m_tasks) {
        tasks << t.id + u':' + t.name.value_or(QString()) + u':' + (t.isCompleted ? u'1' : u'0') + u':' +
                     (t.dueDate ? QString::number(*t.dueDate) : QString()) + u':' +
                     t.status.value_or(QString());
    }
    QStringList shares;
    for (auto it = m_shareDirections.constBegin(); it != m_shareDirections.constEnd(); ++it) {
        shares << it.key() + u'=' + directionText(*it);
    }
    // The order of a QHash is not fixed, so without sorting the same shares could give different
    // texts. Lists and tasks are not sorted, because a change of their order is a change to show.
    shares.sort();
    return QStringList{lists.join(u','), stats.join(u','), tasks.join(u','), shares.join(u',')}.join(u'|');
}

// ---------------------------------------------------------------- loading

void TasksViewModel::initializeFromSession()
{
    // setFilter, search and initialize write to the session, whose changed signal leads back here.
    // The flag keeps those writes from being taken for a new selection.
    if (m_writingSession) {
        return;
    }
    bool searchChanged = false;
    if (m_session.tasksSearchQuery() != m_searchQuery) {
        m_searchQuery = m_session.tasksSearchQuery();
        searchChanged = true;
    }
    const TaskFilter filter = filterFromState(m_session.tasksFilter());
    // A list id stored beside another filter is ignored, so it does not count as a change of the
    // selection.
    const std::optional<QString> listId =
        filter == TaskFilter::list ? m_session.tasksSelectedListId() : std::optional<QString>();
    if (filter != m_filter || listId != m_selectedListId) {
        m_filter = filter;
        m_selectedListId = listId;
    } else if (!searchChanged) {
        // The session also reports changes that do not concern the tasks; those must not start a
        // load.
        return;
    }
    // If a run is already under way this call does nothing, but that run compares the selection
    // after its first reads and loads the tasks again if it changed.
    m_scope.start(initialize(), "initialising");
    Q_EMIT changed();
}

QCoro::Task<> TasksViewModel::initialize()
{
    // One run at a time: a second one would repeat the same reads and clear the flag while the
    // first still needs it.
    if (m_initializing) {
        co_return;
    }
    const auto alive = m_scope.guard();
    m_initializing = true;
    LoadCounter counter(this);
    try {
        const auto selection = [this] { return std::make_tuple(m_filter, m_selectedListId, m_searchQuery); };
        const auto started = selection();
        // Without a selected list the tasks need nothing of the lists: both are read at once, and
        // the tasks are only read again when the selection changed meanwhile.
        std::optional<QCoro::Task<>> early;
        if (m_filter != TaskFilter::list) {
            // A QCoro task starts running when it is called, so this read is under way while the
            // lists load and is awaited only afterwards.
            early.emplace(loadTasks());
        }
        co_await loadLists();
        alive.check();
        if (early) {
            co_await std::move(*early);
            alive.check();
        }
        // A fallback to all tasks below comes with reload set: the list filter at this point means
        // either that no early read took place or that the selection changed since the start.
        const bool reload = !early || selection() != started;
        // The selected list no longer exists. The key is part of the condition because without it
        // the lists could not be read, and their absence then says nothing about the selected one.
        if (m_filter == TaskFilter::list && m_selectedListId &&
            std::none_of(m_taskLists.begin(), m_taskLists.end(),
                         [this](const VaultItem& l) { return l.id == *m_selectedListId; }) &&
            signedInWithKey()) {
            qCInfo(lcTasksVm).noquote() << "TasksViewModel: selected list" << *m_selectedListId
                                        << "not found, falling back to All Tasks";
            m_filter = TaskFilter::all;
            m_selectedListId.reset();
            // Two session values are written one after the other; without the flag the first write
            // would come back through initializeFromSession with the second still old.
            const QScopedValueRollback writing(m_writingSession, true);
            m_session.setTasksSelectedListId(std::nullopt);
            m_session.setTasksFilter(TaskFilterState::all);
        }
        if (reload) {
            co_await loadTasks();
            alive.check();
        }
    } catch (...) {
        // The exception may come from a guard that found the model gone, in which case the member
        // must not be touched.
        if (alive) {
            m_initializing = false;
        }
        throw;
    }
    // Has to happen before the counter leaves scope: its destructor emits settled only when this
    // flag is off, and idle() would otherwise go on waiting.
    m_initializing = false;
}

QCoro::Task<> TasksViewModel::loadLists(bool silent)
{
    if (!m_auth.isAuthenticated()) {
        co_return;
    }
    const auto alive = m_scope.guard();
    // Loads are numbered as they start so that a late, older answer can be dropped. If loads 1 and
    // 2 overlap and 2 ends first, the shown number becomes 2 and load 1 is discarded; if 1 ends
    // first it is shown until 2 replaces it.
    const quint64 load = ++m_listsLoadsStarted;
    LoadCounter counter(this);
    try {
        auto [lists, stats] = co_await m_auth.withDataKey(
            [this](
                SecretKeyPtr key) -> QCoro::Task<std::pair<QList<VaultItem>, QMap<QString, TaskListStats>>> {
                // The repository may be gone with this model once the first read answers.
                const auto stillAlive = m_scope.guard();
                // Both reads are queued at once: the statistics are counted on the database
                // thread while the workers open the lists' names.
                QCoro::Task<QList<VaultItem>> listsRead = m_items.getTaskLists(key);
                QCoro::Task<QMap<QString, TaskListStats>> statsRead = m_items.getTaskListStats();
                QList<VaultItem> l = co_await std::move(listsRead);
                stillAlive.check();
                QMap<QString, TaskListStats> s = co_await std::move(statsRead);
                stillAlive.check();
                co_return std::make_pair(std::move(l), std::move(s));
            });
        alive.check();
        if (load < m_listsLoadShown) {
            co_return;
        }
        m_listsLoadShown = load;
        // The empty text keeps all the lists. The search text is applied later by filteredLists,
        // so changing it needs no new read.
        m_taskLists = filterAndSortLists(std::move(lists), QString(), m_listSortOption);
        m_listStats = std::move(stats);
        // Raised on a silent load too, although no signal is sent from here in that case.
        ++m_listsRevision;
        if (!silent) {
            Q_EMIT changed();
        }
    } catch (const VaultLockedException&) {
    } catch (const std::exception& error) {
        // Logged and not thrown on: the lists shown before stay, and initialize goes on to the
        // tasks.
        qCWarning(lcTasksVm).noquote() << "TasksViewModel: error loading task lists:" << error.what();
    }
}

// Works in three steps: rows get their final ids and duplicates go, payloads not yet in m_decoded
// are decrypted and read, and the field values are copied into the entries. The order of the rows
// is kept.
QCoro::Task<QList<TaskEntry>> TasksViewModel::decodeEntries(QList<TaskEntry> raw, SecretKeyPtr key)
{
    const auto alive = m_scope.guard();
    QList<TaskEntry> out;
    out.reserve(raw.size());
    QSet<QString> seen;
    for (TaskEntry& entry : raw) {
        // A task stored as a field gets a combined id, which splitTaskId takes apart again: field
        // "milk" of item "42" becomes "42:milk". From here on, originalId marks the entry as such
        // a task.
        const bool embedded = entry.fieldKey && !entry.fieldKey->isEmpty();
        if (embedded) {
            entry.originalId = entry.id;
            entry.id = entry.id + u':' + *entry.fieldKey;
        } else if (entry.type != QLatin1String(kTaskType)) {
            continue;
        }
        // Ids must be unique, since replaceEntry changes the first match and stops there.
        if (seen.contains(entry.id)) {
            continue;
        }
        seen.insert(entry.id);
        out.append(std::move(entry));
    }

    // Every payload not decoded before is opened in one batch on the workers: one round trip
    // per item made the first load of a large vault take seconds.
    QList<VaultItem> owners;
    QHash<QString, QStringList> wanted; // item id -> field keys to read from it
    owners.reserve(out.size());
    for (const TaskEntry& entry : std::as_const(out)) {
        if (!entry.originalId) {
            continue;
        }
        const QString& itemId = *entry.originalId;
        // Creates an empty record for an item met for the first time. A record is good only for
        // the encrypted blob it was read from, so a different blob discards the item's cached
        // fields. Comparing the encrypted bytes shows this without decrypting anything.
        DecodedFields& cached = m_decoded[itemId];
        if (cached.blob != entry.encryptedBlob) {
            cached = DecodedFields{entry.encryptedBlob, {}};
        }
        if (cached.find(*entry.fieldKey)) {
            continue;
        }
        auto& keys = wanted[itemId];
        // The key list is empty only when the item is met for the first time, so an item with five
        // uncached task fields is decrypted once, not five times.
        if (keys.isEmpty()) {
            VaultItem owner;
            owner.id = itemId;
            owner.itemType = entry.type;
            owner.itemName = entry.name;
            owner.encryptedBlob = entry.encryptedBlob;
            owner.contentModifiedAt = entry.contentModifiedAt;
            owners.append(owner);
        }
        keys.append(*entry.fieldKey);
    }
    QSet<QString> failed;
    if (!owners.isEmpty()) {
        // The answers are matched to the owners by position: payloads[i] belongs to owners[i], and
        // so do the jobs and results below.
        const QList<std::optional<QByteArray>> payloads = co_await m_items.decryptPayloads(owners, key);
        alive.check();
        // Reading the task fields out of thousands of payloads is parsing work: it runs on the
        // workers, one payload per job; a payload that does not parse fails only its own tasks.
        struct Extracted {
            bool ok = false;
            QList<std::pair<QString, std::optional<FieldTask>>> values;
        };
        // The jobs own their bytes and keys and the worker function captures nothing else, so the
        // workers do not touch the model, which may go away while they run.
        QList<std::pair<std::optional<QByteArray>, QStringList>> jobs;
        jobs.reserve(owners.size());
        for (qsizetype i = 0; i < owners.size(); ++i) {
            jobs.append({payloads[i], wanted.value(owners[i].id)});
        }
        auto pending = offThread([jobs = std::move(jobs)]() {
            return mappedInParallel<QList<Extracted>>(
                jobs, [](const std::pair<std::optional<QByteArray>, QStringList>& job) {
                    Extracted out;
                    // The payload could not be decrypted; ok stays false and the item is reported
                    // after the workers are done.
                    if (!job.first) {
                        return out;
                    }
                    try {
                        for (const QString& fieldKey : job.second) {
                            out.values.append({fieldKey, readFieldTask(*job.first, fieldKey)});
                        }
                        out.ok = true;
                    } catch (const std::exception&) {
                        // Fields read before the failure are dropped, so an item enters the cache
                        // with the requested fields or with none of them.
                        out.values.clear();
                    }
                    return out;
                });
        });
        const QList<Extracted> extracted = co_await pending;
        alive.check();
        for (qsizetype i = 0; i < owners.size(); ++i) {
            const QString& itemId = owners[i].id;
            if (!extracted[i].ok) {
                qCWarning(lcTasksVm).noquote()
                    << "TasksViewModel: error loading task: the payload of" << itemId << "did not open";
                // Nothing is cached for this item, so the next load tries to open it again.
                failed.insert(itemId);
                continue;
            }
            // Appended, because the record may already hold other fields of the same blob from an
            // earlier load.
            m_decoded[itemId].values.append(extracted[i].values);
        }
    }
    for (TaskEntry& entry : out) {
        if (!entry.originalId) {
            continue;
        }
        if (failed.contains(*entry.originalId)) {
            // The row stays visible but loses its name, which at this point is still that of the
            // item holding the field.
            entry.name.reset();
            continue;
        }
        const auto cached = m_decoded.constFind(*entry.originalId);
        // The cache can be emptied during the waits above, by a lock or by clear(); the entry then
        // keeps the values of its row.
        if (cached == m_decoded.constEnd()) {
            continue;
        }
        const std::optional<FieldTask>* value = cached->find(*entry.fieldKey);
        // The field was not read, is absent from the payload, or holds something other than an
        // object. In these cases too the row's own values stand.
        if (!value || !*value || !(*value)->isObject) {
            continue;
        }
        const FieldTask& field = **value;
        entry.name = field.name;
        entry.isCompleted = field.isCompleted;
        entry.status = field.status;
        if (field.completedAt) {
            entry.completedAt = field.completedAt;
        }
    }
    co_return out;
}

QCoro::Task<> TasksViewModel::loadTasks(bool silent)
{
    if (!m_auth.isAuthenticated()) {
        co_return;
    }
    const auto alive = m_scope.guard();
    // Loads overlap (a sign-in's follow-up, a change of the vault, the user's own step): the
    // newest one read last and is the one shown; an older one ending after it would put back
    // what it read before the newest change.
    const auto newest = m_scope.renew("tasks");
    LoadCounter counter(this);
    if (!silent) {
        m_isLoading = true;
        Q_EMIT changed();
    }
    // The selection is copied into the query before the first wait, so a change made during the
    // load does not alter the query halfway.
    TaskQuery query;
    if (m_filter == TaskFilter::list) {
        // With the list filter but no chosen list the id stays unset, and the query is not limited
        // to one list.
        query.listId = m_selectedListId;
    }
    query.today = m_filter == TaskFilter::today;
    query.upcoming = m_filter == TaskFilter::upcoming;
    query.searchQuery = m_searchQuery;
    query.now = now();
    try {
        auto [entries, total] = co_await m_auth.withDataKey(
            [this, query](SecretKeyPtr key) -> QCoro::Task<std::pair<QList<TaskEntry>, int>> {
                const auto inner = m_scope.guard();
                QList<TaskEntry> filtered = co_await m_items.getTasks(key, query);
                inner.check();
                // Unfiltered, the query found every task already: no second pass over the table.
                const bool everything = !query.listId && !query.today && !query.upcoming &&
                                        (!query.searchQuery || query.searchQuery->isEmpty());
                int all = int(filtered.size());
                if (!everything) {
                    all = co_await m_items.countTasks();
                    inner.check();
                }
                // Runs before the entries are handed over, so the tasks and their share marks
                // belong to the same update of the screen.
                co_await refreshSharedState();
                inner.check();
                QList<TaskEntry> decoded = co_await decodeEntries(std::move(filtered), key);
                co_return std::make_pair(std::move(decoded), all);
            });
        alive.check();
        // A load that was overtaken drops its entries and its total together, so the two still
        // come from the same read.
        if (newest) {
            m_tasks = std::move(entries);
            ++m_tasksRevision;
            m_totalTaskCount = total;
        }
    } catch (const VaultLockedException&) {
    } catch (const std::exception& error) {
        qCWarning(lcTasksVm).noquote() << "TasksViewModel: error loading tasks:" << error.what();
    }
    // Checked again because a failure may have ended the block before the check inside it was
    // reached.
    alive.check();
    if (!silent) {
        // Also reached after a failed load, so the loading state does not stay on for good.
        m_isLoading = false;
        Q_EMIT changed();
    }
}

QCoro::Task<> TasksViewModel::refresh(bool silent)
{
    const auto alive = m_scope.guard();
    if (!silent) {
        co_await loadLists();
        alive.check();
        co_await loadTasks();
        co_return;
    }
    // Silent loads send no signal of their own, so comparing the signatures before and after
    // decides whether listeners hear of the refresh.
    const QString before = renderSignature();
    co_await loadLists(true);
    alive.check();
    co_await loadTasks(true);
    alive.check();
    if (renderSignature() != before) {
        Q_EMIT changed();
    }
}

// Counts a running load for idle(). The count goes down in the destructor, so early returns and
// exceptions are covered as well. Loads nest: while initialize runs, its own counter keeps the
// total above 0 between the loads it awaits.
TasksViewModel::LoadCounter::LoadCounter(TasksViewModel* vm) : m_vm(vm)
{
    ++vm->m_runningLoads;
}

TasksViewModel::LoadCounter::~LoadCounter()
{
    // A load cancelled with its owner unwinds after the owner is gone.
    if (m_vm && --m_vm->m_runningLoads == 0 && !m_vm->m_initializing) {
        Q_EMIT m_vm->settled();
    }
}

QCoro::Task<> TasksViewModel::idle()
{
    // A loop and not a single wait, because another load may have started between the signal and
    // the moment this coroutine resumes.
    while (m_runningLoads > 0 || m_initializing) {
        // False once this view model is gone: nothing of it may be read after that.
        const bool settled = co_await signalOrDestroyed(this, &TasksViewModel::settled);
        if (!settled) {
            co_return;
        }
    }
}

QCoro::Task<> TasksViewModel::refreshSharedState()
{
    const auto alive = m_scope.guard();
    QHash<QString, ShareDirection> directions = co_await m_sharing.sharedItemDirections();
    alive.check();
    QSet<QString> readOnly = co_await m_sharing.readOnlyReceivedItemIds();
    alive.check();
    // Stored only when different, so the revisions do not grow on every load. Directions mark
    // lists and tasks alike and raise both counters; the read-only ids below raise only that of
    // the tasks.
    if (directions != m_shareDirections) {
        m_shareDirections = std::move(directions);
        ++m_listsRevision;
        ++m_tasksRevision;
    }
    if (readOnly != m_readOnlyReceivedIds) {
        m_readOnlyReceivedIds = std::move(readOnly);
        ++m_tasksRevision;
    }
    co_await refreshSelectedListShares();
}

QCoro::Task<> TasksViewModel::refreshSelectedListShares()
{
    const auto alive = m_scope.guard();
    if (m_filter == TaskFilter::list && m_selectedListId) {
        QList<TaskShareInfo> shares = co_await m_sharing.sharesForItem(*m_selectedListId);
        alive.check();
        m_selectedListShares = std::move(shares);
    } else {
        // Without a selected list the shares of the previous one are dropped.
        m_selectedListShares.clear();
    }
}

QCoro::Task<> TasksViewModel::reloadSelectedListShares()
{
    const auto alive = m_scope.guard();
    // The awaited function sends no signal, because loadTasks reports once at its own end; called
    // from here, the signal has to be sent separately.
    co_await refreshSelectedListShares();
    alive.check();
    Q_EMIT changed();
}

QCoro::Task<> TasksViewModel::propagateUpdate(QString itemId)
{
    // The local change is already stored at this point, so a failed push must not make the
    // operation look failed.
    try {
        co_await m_sharing.pushUpdate(itemId);
    } catch (const std::exception&) {
        // Recipients catch up at the next sync.
    }
}

// ---------------------------------------------------------------- operations

void TasksViewModel::setFilter(TaskFilter filter, std::optional<QString> listId)
{
    m_filter = filter;
    m_selectedListId = filter == TaskFilter::list ? listId : std::nullopt;
    // Choosing a filter other than all turns the shared-only switch off.
    if (filter != TaskFilter::all) {
        m_sharedOnly = false;
    }
    {
        // Our own writes must not read back half-done as a new state.
        const QScopedValueRollback writing(m_writingSession, true);
        // The list id is written before the filter that refers to it. Other filters leave the
        // stored id in place, which does no harm since initializeFromSession reads it only for the
        // list filter.
        if (filter == TaskFilter::list) {
            m_session.setTasksSelectedListId(m_selectedListId);
        }
        m_session.setTasksFilter(stateFromFilter(filter));
    }
    m_scope.start(loadTasks(), "loading tasks");
    // Needed besides the signals of loadTasks, which returns without one when nobody is signed in:
    // the selection has changed even then.
    Q_EMIT changed();
}

void TasksViewModel::replaceEntry(const QString& taskId, const std::function<void(TaskEntry&)>& change)
{
    // Changes the shown copy and leaves the store to the caller. A task not among those loaded is
    // passed over without a signal, and the caller's write still goes ahead.
    for (TaskEntry& t : m_tasks) {
        if (t.id == taskId) {
            change(t);
            ++m_tasksRevision;
            Q_EMIT changed();
            return;
        }
    }
}

QCoro::Task<> TasksViewModel::updateTaskStatus(QString taskId, QString statusId)
{
    if (!signedInWithKey()) {
        co_return;
    }
    const auto alive = m_scope.guard();
    const auto split = splitTaskId(taskId);
    const QString itemId = split.first;
    const std::optional<QString> fieldKey = split.second;
    // Tested before the shown entry is changed, so a refused change does not appear on screen.
    // Unlike updateTask, this returns without an error.
    if (m_readOnlyReceivedIds.contains(itemId)) {
        co_return;
    }
    replaceEntry(taskId, [&](TaskEntry& t) { applyStatus(t, statusId); });
    if (fieldKey) {
        // The task is a field of an item, so the change is queued with others for the same item.
        // Reloading and pushing to recipients follow from the batcher's written signal, not from
        // here.
        m_batcher.queue(itemId, *fieldKey, statusId == QLatin1String(kStatusDone), statusId);
        co_return;
    }
    try {
        co_await m_items.updateTaskStatus(itemId, statusId);
        alive.check();
        // The completion flag is stored by a second call that must agree with the status just
        // written. Only the three known ids move it; a custom status is written alone.
        if (statusId == QLatin1String(kStatusDone)) {
            co_await m_items.toggleTaskComplete(itemId, true);
        } else if (statusId == QLatin1String(kStatusTodo) || statusId == QLatin1String(kStatusInProgress)) {
            co_await m_items.toggleTaskComplete(itemId, false);
        }
        alive.check();
        // The entry was changed in place above (and shown) and no filter depends on a status,
        // so the list stands without reading every task again.
        co_await propagateUpdate(itemId);
    } catch (const std::exception& error) {
        qCWarning(lcTasksVm).noquote() << "TasksViewModel: error updating task status:" << error.what();
    }
}

QCoro::Task<> TasksViewModel::toggleComplete(QString taskId, bool completed)
{
    if (!signedInWithKey()) {
        co_return;
    }
    const auto alive = m_scope.guard();
    const auto split = splitTaskId(taskId);
    const QString itemId = split.first;
    const std::optional<QString> fieldKey = split.second;
    if (m_readOnlyReceivedIds.contains(itemId)) {
        co_return;
    }
    replaceEntry(taskId, [&](TaskEntry& t) { applyCompletion(t, completed, now().toMSecsSinceEpoch()); });
    if (fieldKey) {
        // Only the flag is passed, without a status, unlike in updateTaskStatus.
        m_batcher.queue(itemId, *fieldKey, completed);
        co_return;
    }
    try {
        // No reload follows for a task item either, as its entry was already changed in place.
        co_await m_items.toggleTaskComplete(itemId, completed);
        alive.check();
        co_await propagateUpdate(itemId);
    } catch (const std::exception& error) {
        qCWarning(lcTasksVm).noquote() << "TasksViewModel: error toggling task:" << error.what();
    }
}

QCoro::Task<> TasksViewModel::addTask(QString title, std::optional<qint64> dueDate,
                                      std::optional<qint64> reminderTime, std::optional<QString> listId,
                                      QString titleLabel)
{
    if (!signedInWithKey()) {
        co_return;
    }
    const auto alive = m_scope.guard();
    // The target is the given list, else the selected one, else the first in the current sort
    // order.
    std::optional<QString> target = listId ? listId : m_selectedListId;
    if (!target && !m_taskLists.isEmpty()) {
        target = m_taskLists.first().id;
    }
    try {
        if (!target) {
            // Thrown inside the block so that it is logged and passed on like a failure of the
            // store.
            throw NoTaskListError(QStringLiteral("NO_LISTS_AVAILABLE"));
        }
        // Capturing by reference works because the call is awaited right here: the title, the
        // times and the target stay in this coroutine's frame until it is done.
        co_await m_auth.withDataKey([&](SecretKeyPtr key) -> QCoro::Task<void> {
            co_await m_items.createTask(key, title, oneTextFieldPayload(titleLabel, title), target, dueDate,
                                        reminderTime);
        });
        alive.check();
        // The new task may not belong to the current filter, so the query decides whether it
        // appears instead of the entry being added by hand.
        co_await loadTasks();
    } catch (const std::exception& error) {
        qCWarning(lcTasksVm).noquote() << "TasksViewModel: error adding task:" << error.what();
        throw;
    }
}

QCoro::Task<std::optional<QString>> TasksViewModel::createList(QString name, QString nameLabel)
{
    if (!signedInWithKey()) {
        // An empty result means that no usable key was there; a failed write throws instead.
        co_return std::nullopt;
    }
    const auto alive = m_scope.guard();
    try {
        const QString id = co_await m_auth.withDataKey([&](SecretKeyPtr key) -> QCoro::Task<QString> {
            co_return co_await m_items.createTaskList(key, name, oneTextFieldPayload(nameLabel, name));
        });
        alive.check();
        // Awaited before the id is returned, so that a caller selecting the new list can find it
        // among the loaded ones.
        co_await loadLists();
        co_return id;
    } catch (const std::exception& error) {
        qCWarning(lcTasksVm).noquote() << "TasksViewModel: error creating list:" << error.what();
        throw;
    }
}

QCoro::Task<> TasksViewModel::updateTask(QString taskId, TaskEditResult result)
{
    if (!signedInWithKey()) {
        co_return;
    }
    const auto alive = m_scope.guard();
    const auto split = splitTaskId(taskId);
    const QString itemId = split.first;
    const std::optional<QString> fieldKey = split.second;
    try {
        if (m_readOnlyReceivedIds.contains(itemId)) {
            // An edit the user has confirmed must not vanish silently, so this is reported by an
            // exception, which is logged and thrown on below.
            throw ReceivedReadOnlyItemError(QStringLiteral("The task was received read-only"));
        }
        co_await m_auth.withDataKey([&](SecretKeyPtr key) -> QCoro::Task<void> {
            if (!fieldKey) {
                co_await m_items.updateTask(itemId, key, result.title, result.dueDate, result.reminderTime,
                                            result.status, result.listId);
                // Ends only the inner coroutine; the reload after it still runs.
                co_return;
            }
            // A task field stays in the item that holds it, so result.listId plays no part here.
            EmbeddedTaskFieldEdit edit;
            edit.text = result.title;
            edit.status = result.status;
            edit.dueDate = result.dueDate;
            edit.reminderTime = result.reminderTime;
            // An empty date alone is ambiguous. With the key present it means that the date was
            // removed and has to be cleared; without the key the edit says nothing about the date,
            // and no clearing is requested.
            edit.clearDueDate = result.hasDueDateKey && !result.dueDate;
            edit.clearReminderTime = result.hasReminderTimeKey && !result.reminderTime;
            co_await m_items.updateEmbeddedTaskField(*fieldKey, key, itemId, edit);
        });
        alive.check();
        // A new due date or title can take the task out of the current filter, so the tasks are
        // queried again.
        co_await loadTasks();
    } catch (const std::exception& error) {
        qCWarning(lcTasksVm).noquote() << "TasksViewModel: error updating task:" << error.what();
        throw;
    }
}

void TasksViewModel::selectTask(std::optional<QString> id)
{
    // Choosing the same task again sends no signal, so a listener that sets the selection while
    // handling changed() does not start an endless round.
    if (id == m_selectedTaskId) {
        return;
    }
    m_selectedTaskId = std::move(id);
    Q_EMIT changed();
}

QCoro::Task<> TasksViewModel::search(QString text)
{
    const auto alive = m_scope.guard();
    m_searchQuery = text;
    {
        // The flag keeps this write from starting a second load through initializeFromSession; the
        // one awaited below is enough.
        const QScopedValueRollback writing(m_writingSession, true);
        m_session.setTasksSearchQuery(text);
    }
    co_await loadTasks();
}

void TasksViewModel::setSharedFilter(bool on)
{
    // Nothing is read again: filteredTasks applies the switch to the loaded tasks, and the
    // revision marks that its result may differ.
    m_sharedOnly = on;
    ++m_tasksRevision;
    Q_EMIT changed();
}

void TasksViewModel::setListSearchQuery(const QString& text)
{
    m_listSearchQuery = text;
    ++m_listsRevision;
    Q_EMIT changed();
}

void TasksViewModel::setListSortOption(SortOption option)
{
    m_listSortOption = option;
    // Sorted in memory, because filteredLists hands out m_taskLists unsorted when there is no
    // search text and relies on it being in the chosen order.
    m_taskLists = filterAndSortLists(std::move(m_taskLists), QString(), m_listSortOption);
    ++m_listsRevision;
    Q_EMIT changed();
}

void TasksViewModel::clear()
{
    m_tasks.clear();
    // The revisions go on growing instead of returning to 0, so a number noted earlier cannot
    // match the emptied state.
    ++m_tasksRevision;
    m_taskLists.clear();
    m_listStats.clear();
    ++m_listsRevision;
    m_isLoading = false;
    m_totalTaskCount = 0;
    // Only the members are reset. The session is not written, so the stored selection survives and
    // initializeFromSession can bring it back.
    m_filter = TaskFilter::today;
    m_selectedListId.reset();
    m_listSortOption = SortOption::nameAsc;
    m_listSearchQuery.clear();
    m_searchQuery.clear();
    m_sharedOnly = false;
    m_shareDirections.clear();
    m_readOnlyReceivedIds.clear();
    m_selectedListShares.clear();
    m_selectedTaskId.reset();
    m_decoded.clear();
    Q_EMIT changed();
}

void TasksViewModel::dispose()
{
    m_batcher.finish();
}

} // namespace quorvan
