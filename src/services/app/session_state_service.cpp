#include "services/app/session_state_service.h"

#include "store/repositories/settings_repository.h"

#include <QLoggingCategory>

namespace quorvan {

namespace {
Q_LOGGING_CATEGORY(lcSessionState, "quorvan.sessionstate")

constexpr const char* kTasksFilter = "tasks_filter";
constexpr const char* kTasksSelectedListId = "tasks_selected_list_id";
constexpr const char* kNotesSortOption = "notes_sort_option";
constexpr const char* kOtpSortOption = "otp_sort_option";
constexpr const char* kTaskListSortOption = "task_list_sort_option";
constexpr const char* kTaskListSortAscending = "task_list_sort_ascending";

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// Setters do not wait for their write; a failed write only costs the value at next start.
QCoro::Task<> writeDetached(SettingsRepository* settings, QString settingKey, std::optional<QString> value)
{
    try {
        if (value) {
            co_await settings->saveSetting(settingKey, *value);
        } else {
            co_await settings->deleteSetting(settingKey);
        }
    } catch (const std::exception& error) {
        qCWarning(lcSessionState) << "SessionStateService: saving" << settingKey << "failed:" << error.what();
    }
}
} // namespace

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
    return {};
}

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

SessionStateService::SessionStateService(SettingsRepository* settings, QObject* parent)
    : QObject(parent), m_settings(settings)
{
}

void SessionStateService::persist(const char* settingKey, const QString& value)
{
    m_tasks.start(writeDetached(m_settings, key(settingKey), value), "saving a setting");
}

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
    persist(kTasksFilter, toString(value));
    Q_EMIT changed();
}

void SessionStateService::setTasksSelectedListId(const std::optional<QString>& value)
{
    m_tasksSelectedListId = value;
    m_tasks.start(writeDetached(m_settings, key(kTasksSelectedListId), value), "saving a setting");
    Q_EMIT changed();
}

void SessionStateService::setTaskListSortOption(TaskSortOption value)
{
    m_taskListSortOption = value;
    persist(kTaskListSortOption, toString(value));
    Q_EMIT changed();
}

void SessionStateService::setTaskListSortAscending(bool value)
{
    m_taskListSortAscending = value;
    persist(kTaskListSortAscending, value ? QStringLiteral("true") : QStringLiteral("false"));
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

QCoro::Task<> SessionStateService::loadFromSettings()
{
    const auto self = m_tasks.guard();
    SettingsRepository* settings = m_settings;

    // The repository goes with the registry right after this service: stop once it is gone.
    std::optional<QString> values[6];
    const char* const keys[6] = {kTasksFilter,   kTasksSelectedListId, kNotesSortOption,
                                 kOtpSortOption, kTaskListSortOption,  kTaskListSortAscending};
    for (int i = 0; i < 6; ++i) {
        if (!self) {
            co_return;
        }
        values[i] = co_await settings->getSetting(key(keys[i]));
    }
    if (!self) {
        co_return;
    }
    const auto& [filter, listId, notesSort, otpSort, taskSort, ascending] = values;
    if (filter) {
        if (const auto state = taskFilterStateFromString(*filter)) {
            m_tasksFilter = *state;
        }
    }
    m_tasksSelectedListId = listId;
    if (notesSort) {
        m_notesSortOption = sortOptionFromString(*notesSort).value_or(SortOption::nameAsc);
    }
    if (otpSort) {
        m_otpSortOption = sortOptionFromString(*otpSort).value_or(SortOption::nameAsc);
    }
    if (taskSort) {
        m_taskListSortOption = taskSortOptionFromString(*taskSort).value_or(TaskSortOption::defaultOrder);
    }
    if (ascending) {
        m_taskListSortAscending = *ascending != QLatin1String("false");
    }
    Q_EMIT changed();
}

QCoro::Task<> SessionStateService::clear()
{
    const auto self = m_tasks.guard();
    SettingsRepository* settings = m_settings;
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
    for (const char* settingKey :
         {kTasksFilter, kTasksSelectedListId, kTaskListSortOption, kTaskListSortAscending}) {
        co_await settings->deleteSetting(key(settingKey));
    }
    if (self) {
        Q_EMIT changed();
    }
}

} // namespace quorvan
