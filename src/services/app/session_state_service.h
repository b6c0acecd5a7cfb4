/*
 * Declares the store-backed holder of interface choices and the text form of its task filter.
 * Getters answer from memory; setters, loadFromSettings() and clear() announce themselves through
 * the single changed() signal. Loading is a separate step after construction, and until then the
 * member defaults below apply.
 */
#pragma once

#include "database/models/sort_option.h"
#include "database/models/task_sort_option.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace quorvan {

class SettingsStore;

// Stored by name, so the order of the enumerators may change without harm to saved values.
enum class TaskFilterState { all, today, upcoming, list };
QString toString(TaskFilterState state);
std::optional<TaskFilterState> taskFilterStateFromString(const QString& name);

// Interface choices of the signed-in user that outlive one screen; forgotten at sign-out.
class SessionStateService : public QObject {
    Q_OBJECT
  public:
    // The store is not owned and is used without a null test, so it must exist and outlive this
    // object.
    explicit SessionStateService(SettingsStore* settings, QObject* parent = nullptr);

    QString notesSearchQuery() const { return m_notesSearchQuery; }
    void setNotesSearchQuery(const QString& value);
    SortOption notesSortOption() const { return m_notesSortOption; }
    void setNotesSortOption(SortOption value);
    QString tasksSearchQuery() const { return m_tasksSearchQuery; }
    void setTasksSearchQuery(const QString& value);
    TaskFilterState tasksFilter() const { return m_tasksFilter; }
    void setTasksFilter(TaskFilterState value);
    // Independent of tasksFilter(): neither setter adjusts the other value.
    std::optional<QString> tasksSelectedListId() const { return m_tasksSelectedListId; }
    void setTasksSelectedListId(const std::optional<QString>& value);
    TaskSortOption taskListSortOption() const { return m_taskListSortOption; }
    void setTaskListSortOption(TaskSortOption value);
    bool taskListSortAscending() const { return m_taskListSortAscending; }
    void setTaskListSortAscending(bool value);
    int taskViewMode() const { return m_taskViewMode; }
    void setTaskViewMode(int value);
    QString otpSearchQuery() const { return m_otpSearchQuery; }
    void setOtpSearchQuery(const QString& value);
    SortOption otpSortOption() const { return m_otpSortOption; }
    void setOtpSortOption(SortOption value);

    // Set by the user of this class, not by loadFromSettings(); clear() lowers it again.
    bool isInitialized() const { return m_initialized; }
    void markInitialized() { m_initialized = true; }

    QCoro::Task<> loadFromSettings();
    QCoro::Task<> clear();

  Q_SIGNALS:
    // Does not say which value changed, and is emitted even when a setter receives the value
    // already held.
    void changed();

  private:
    SettingsStore* m_settings;
    QString m_notesSearchQuery;
    SortOption m_notesSortOption = SortOption::nameAsc;
    QString m_tasksSearchQuery;
    TaskFilterState m_tasksFilter = TaskFilterState::today;
    std::optional<QString> m_tasksSelectedListId;
    TaskSortOption m_taskListSortOption = TaskSortOption::defaultOrder;
    bool m_taskListSortAscending = true;
    int m_taskViewMode = 0;
    QString m_otpSearchQuery;
    SortOption m_otpSortOption = SortOption::nameAsc;
    bool m_initialized = false;
    // Source of the guards tested after a wait. As the last member it is destroyed first, while
    // the others still exist.
    TaskScope m_tasks{QStringLiteral("SessionStateService")};
};

} // namespace quorvan
