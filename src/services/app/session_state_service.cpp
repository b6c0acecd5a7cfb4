/*
 * Holds the search, sort and filter choices of the interface and keeps some of them in the
 * SettingsStore. A setter changes the member, hands a persisted choice to the store and emits
 * changed(). loadFromSettings() brings stored values back once the store is ready, and clear()
 * resets both memory and store. Enumerations are stored by name, so the conversions to and from
 * text have to agree.
 */
#include "services/app/session_state_service.h"

#include "store/repositories/settings_store.h"

namespace quorvan {

// These names are what the store keeps. Renaming one makes earlier saved values unreadable, and
// loadFromSettings() then leaves the filter as it was.
QString toString(TaskFilterState state)
{
    switch (state) {
    case TaskFilterState::all:
        return QStringLiteral("all");
    case TaskFilterState::today:
        return QStringLiteral("today");
    case TaskFilterState::upcoming:
        return QStringLiteral("upcoming");
    case TaskFilterState::list:
        return QStringLiteral("list");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// Tries each state through toString(), so the names are written in one place. A new state must
// join this list too, or it could be saved but not read back. The match is exact: "today" is
// found, "Today" is not.
std::optional<TaskFilterState> taskFilterStateFromString(const QString& name)
{
    for (auto state :
         {TaskFilterState::all, TaskFilterState::today, TaskFilterState::upcoming, TaskFilterState::list}) {
        if (toString(state) == name) {
            return state;
        }
    }
    return std::nullopt;
}

SessionStateService::SessionStateService(SettingsStore* settings, QObject* parent)
    : QObject(parent), m_settings(settings)
{
}

// Held in memory only, so the text lasts until clear() or the end of this object.
void SessionStateService::setNotesSearchQuery(const QString& value)
{
    m_notesSearchQuery = value;
    Q_EMIT changed();
}

void SessionStateService::setNotesSortOption(SortOption value)
{
    m_notesSortOption = value;
    Q_EMIT changed();
}

void SessionStateService::setTasksSearchQuery(const QString& value)
{
    m_tasksSearchQuery = value;
    Q_EMIT changed();
}

void SessionStateService::setTasksFilter(TaskFilterState value)
{
    m_tasksFilter = value;
    // Setters do not wait for their write; the store writes it with its next batch.
    m_settings->set(setting::tasksFilter, toString(value));
    Q_EMIT changed();
}

// No selection removes the key instead of storing an empty text, so a later load finds nothing and
// again yields no selection.
void SessionStateService::setTasksSelectedListId(const std::optional<QString>& value)
{
    m_tasksSelectedListId = value;
    if (value) {
        m_settings->set(setting::tasksSelectedListId, *value);
    } else {
        m_settings->remove(setting::tasksSelectedListId);
    }
    Q_EMIT changed();
}

void SessionStateService::setTaskListSortOption(TaskSortOption value)
{
    m_taskListSortOption = value;
    m_settings->set(setting::taskListSortOption, toString(value));
    Q_EMIT changed();
}

void SessionStateService::setTaskListSortAscending(bool value)
{
    m_taskListSortAscending = value;
    m_settings->set(setting::taskListSortAscending, value);
    Q_EMIT changed();
}

void SessionStateService::setTaskViewMode(int value)
{
    m_taskViewMode = value;
    Q_EMIT changed();
}

void SessionStateService::setOtpSearchQuery(const QString& value)
{
    m_otpSearchQuery = value;
    Q_EMIT changed();
}

void SessionStateService::setOtpSortOption(SortOption value)
{
    m_otpSortOption = value;
    Q_EMIT changed();
}

// Emits changed() once at the end, not per value, so listeners see the loaded set as a whole.
QCoro::Task<> SessionStateService::loadFromSettings()
{
    const auto alive = m_tasks.guard();
    co_await m_settings->ready();
    alive.check();
    // The reads follow ready() with no wait between them, so nothing else on this thread can
    // change the store halfway.
    const auto filter = m_settings->find(setting::tasksFilter);
    const auto listId = m_settings->find(setting::tasksSelectedListId);
    const auto notesSort = m_settings->find(setting::notesSortOption);
    const auto otpSort = m_settings->find(setting::otpSortOption);
    const auto taskSort = m_settings->find(setting::taskListSortOption);
    const auto ascending = m_settings->find(setting::taskListSortAscending);
    // An absent or unknown name keeps the current filter.
    if (filter) {
        if (const auto state = taskFilterStateFromString(*filter)) {
            m_tasksFilter = *state;
        }
    }
    // Assigned even when nothing is stored, which drops a selection made before the load.
    m_tasksSelectedListId = listId;
    // An absent key keeps the current order, while an unreadable one falls back to nameAsc.
    if (notesSort) {
        m_notesSortOption = sortOptionFromString(*notesSort).value_or(SortOption::nameAsc);
    }
    if (otpSort) {
        m_otpSortOption = sortOptionFromString(*otpSort).value_or(SortOption::nameAsc);
    }
    if (taskSort) {
        m_taskListSortOption = taskSortOptionFromString(*taskSort).value_or(TaskSortOption::defaultOrder);
    }
    // Absent means ascending; a stored false stays false.
    m_taskListSortAscending = ascending.value_or(true);
    Q_EMIT changed();
}

// Memory is reset before the wait, so readers get the cleared values even while the store is still
// writing.
QCoro::Task<> SessionStateService::clear()
{
    const auto alive = m_tasks.guard();
    SettingsStore* settings = m_settings;
    m_notesSearchQuery.clear();
    m_notesSortOption = SortOption::nameAsc;
    m_tasksSearchQuery.clear();
    m_tasksFilter = TaskFilterState::all;
    m_tasksSelectedListId.reset();
    m_taskListSortOption = TaskSortOption::defaultOrder;
    m_taskListSortAscending = true;
    m_taskViewMode = 0;
    m_otpSearchQuery.clear();
    m_otpSortOption = SortOption::nameAsc;
    m_initialized = false;
    // These are the keys the setters write. A newly persisted choice must be added here, or it
    // would survive sign-out.
    for (const AnySettingKey& settingKey :
         std::initializer_list<AnySettingKey>{setting::tasksFilter, setting::tasksSelectedListId,
                                              setting::taskListSortOption, setting::taskListSortAscending}) {
        settings->remove(settingKey);
    }
    // Unlike the setters, this waits for the write, so the caller goes on after the store has
    // flushed the removals.
    co_await settings->flush();
    if (alive) {
        Q_EMIT changed();
    }
}

} // namespace quorvan
