#pragma once

#include "viewmodels/reminders_view_model.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace quorvan {

class SearchField;

// How the dialog changes a task's status in place: through the tasks' own path. A task of an
// item received read-only only shows its status.
class ReminderTaskStatus {
  public:
    virtual ~ReminderTaskStatus() = default;
    virtual bool isReadOnlyReceived(const QString& itemId) const = 0;
    virtual void updateTaskStatus(const QString& taskId, const QString& statusId) = 0;
};

// "Upcoming Events": the reminders by group, the alert-days choice and a search; after
// sign-in also "Do not show again today".
class RemindersDialog : public QWidget {
    Q_OBJECT
  public:
    RemindersDialog(RemindersViewModel& model, std::function<void(const ReminderEntry&)> onSelect,
                    std::optional<bool> hideToday, ReminderTaskStatus& status, QWidget* parent = nullptr);

    // Opens the dialog and completes when it closed; runs `hideTodayAction` when the user
    // ticked "Do not show again today" (the box shows only when an action is given).
    static QCoro::Task<void> show(const QWidget* context, std::function<QCoro::Task<void>()> hideTodayAction,
                                  std::function<void(const ReminderEntry&)> onSelect,
                                  RemindersViewModel& model, ReminderTaskStatus& status);

    // The groups whose entries match the search text (lower-cased substring of the names).
    static QList<RemindersViewModel::Group> filter(const QList<RemindersViewModel::Group>& groups,
                                                   const QString& text);

    void setSearchText(const QString& text);
    std::optional<bool> hideToday() const { return m_hideToday; }
    // What the main area shows: "off", "loading", "groups", "no-match" or "empty".
    QString mainState() const { return m_mainState; }

  private:
    void rebuild();
    QWidget* message(const QString& icon, const QString& text, const QString& subtitle);

    RemindersViewModel& m_model;
    std::function<void(const ReminderEntry&)> m_onSelect;
    std::optional<bool> m_hideToday;
    ReminderTaskStatus& m_status;
    QString m_search;
    QString m_mainState;
    SearchField* m_searchField = nullptr;
    QVBoxLayout* m_mainHost = nullptr;
    QPointer<QWidget> m_main;
};

} // namespace quorvan
