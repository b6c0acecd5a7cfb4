#pragma once

#include "database/models/task_status.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"

#include <QComboBox>
#include <QDateTime>
#include <QList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace quorvan {

// Local date and time as an item form shows them ("yMMMd", "jm", or both).
QString formatFieldInstant(const QDateTime& local, bool showDate, bool showTime);

// The platform pickers; replaceable so that tests can answer them.
struct DateTimePickers {
    std::function<QCoro::Task<std::optional<QDate>>(const QWidget* context, QDate initial)> pickDate;
    std::function<QCoro::Task<std::optional<QTime>>(const QWidget* context, QTime initial)> pickTime;
};
DateTimePickers& dateTimePickers();

// A tappable line that shows a date, a time or both and opens the pickers.
class AppDateTimePicker : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        std::optional<QDateTime> value;
        bool showDate = true;
        bool showTime = false;
        QString placeholder;
        bool autoOpen = false;
    };
    AppDateTimePicker(Options options, std::function<void(QDateTime, bool)> onChanged,
                      std::function<void()> onCleared, QWidget* parent = nullptr);

    QString shownText() const;
    QToolButton* clearButton() const { return m_clear; }
    QCoro::Task<void> pickDateTime();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // After the pickers: the keys come back to this field.
    void takeKeysBack();

    Options m_options;
    std::function<void(QDateTime, bool)> m_onChanged;
    std::function<void()> m_onCleared;
    QLabel* m_text;
    QToolButton* m_clear;
    TaskScope m_tasks{QStringLiteral("AppDateTimePicker")};
};

// The editor of a date, time or date-time field.
AppDateTimePicker* makeDateEditorField(std::optional<QDateTime> value, FieldType type,
                                       std::function<void(QDateTime, bool)> onChanged,
                                       std::function<void()> onCleared, bool autoOpen);

// Edits one task: its text, its status (when statuses are offered) and its due date.
class TaskEditorField : public QWidget {
    Q_OBJECT
  public:
    struct Callbacks {
        std::function<void(QString)> onTextChanged;
        std::function<void(QString)> onStatusChanged;
        std::function<void(QDateTime, bool)> onDueDateChanged;
        std::function<void()> onDueDateCleared;
    };
    TaskEditorField(const QString& text, std::optional<QString> status, QList<TaskStatus> statuses,
                    std::optional<QDateTime> dueDate, bool hasTime, Callbacks callbacks,
                    QWidget* parent = nullptr);

    QLineEdit* textInput() const { return m_text; }
    QToolButton* statusButton() const { return m_status; }

  private:
    QLineEdit* m_text;
    QToolButton* m_status = nullptr;
};

// A status chip with a menu of the offered statuses.
QToolButton* makeTaskStatusButton(const QList<TaskStatus>& statuses, const QString& current,
                                  std::function<void(QString)> onChosen, bool showPlaceholder);
// The label of a status in the interface language.
QString taskStatusLabel(const TaskStatus& status, const QWidget* context);

// A drop-down of the six reminder lead times.
class ReminderPeriodField : public QComboBox {
    Q_OBJECT
  public:
    static const QStringList& periods();
    ReminderPeriodField(const QString& value, std::function<void(QString)> onChanged,
                        QWidget* parent = nullptr);
};

} // namespace quorvan
