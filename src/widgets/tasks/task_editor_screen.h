#pragma once

#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/tasks_view_model.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace quorvan {

class PrimaryButton;

// What the editor needs besides the task: the view model for "Save & Add" and the store for
// deleting a task item. Both may be missing; their actions are then left out.
struct TaskEditorContext {
    TasksViewModel* tasks = nullptr;
    ItemsRepository* items = nullptr;
};

// Edits one task (title, due date, status; the list is shown, not changed) or creates one.
// In a pane it reports saves through onSave and stays open; as a dialog it closes with the result.
class TaskEditorScreen : public QWidget {
    Q_OBJECT
  public:
    TaskEditorScreen(std::optional<TaskEntry> task, QList<VaultItem> lists, std::optional<QString> listId,
                     std::function<void(const TaskEditResult&)> onSave, bool inlineForm,
                     std::function<void()> closeAction, TaskEditorContext context, QWidget* parent = nullptr);
    ~TaskEditorScreen() override;

    // Stores what the editor gives back; none when stored, else the text of the failure.
    using Commit = std::function<QCoro::Task<std::optional<QString>>(TaskEditResult)>;

    // Opens the editor as a dialog; the result when saved, none when left. With a commit step
    // the dialog closes only once the result is stored: a failure is shown in the dialog,
    // which keeps what was typed.
    static QCoro::Task<std::optional<TaskEditResult>>
    showDialog(QWidget* context, std::optional<TaskEntry> task, QList<VaultItem> lists,
               std::optional<QString> listId, TaskEditorContext editorContext, Commit commit = {});

    bool isDirty() const { return m_dirty; }
    QString contentSignature() const;
    TaskEditResult result() const;
    QString status() const { return m_status; }
    QPlainTextEdit* titleField() const { return m_title; }
    QCheckBox* dueDateSwitch() const { return m_dueSwitch; }
    QDateEdit* dueDateField() const { return m_dueDate; }
    QComboBox* statusField() const { return m_statusBox; }
    PrimaryButton* saveButton() const { return m_saveButton; }
    PrimaryButton* saveAndAddButton() const { return m_saveAndAddButton; }
    QToolButton* deleteButton() const { return m_deleteButton; }

    void save();
    QCoro::Task<> saveAndAdd();
    QCoro::Task<> deleteTask();
    // Asks before discarding unsaved changes; true when the editor may close.
    QCoro::Task<bool> confirmLeave();

  Q_SIGNALS:
    void saved(TaskEditResult result);
    void leaveRequested();

  private:
    void recomputeDirty();
    void refreshTitle();
    std::optional<QDateTime> dueDate() const;

    std::optional<TaskEntry> m_task;
    QList<VaultItem> m_lists;
    std::optional<QString> m_listId;
    std::function<void(const TaskEditResult&)> m_onSave;
    bool m_inline;
    std::function<void()> m_closeAction;
    TaskEditorContext m_context;
    std::optional<QDateTime> m_reminderTime;
    QString m_status;
    bool m_dirty = false;
    QString m_baseline;

    QLabel* m_heading = nullptr;
    QPlainTextEdit* m_title = nullptr;
    QCheckBox* m_dueSwitch = nullptr;
    QDateEdit* m_dueDate = nullptr;
    QComboBox* m_statusBox = nullptr;
    PrimaryButton* m_saveButton = nullptr;
    PrimaryButton* m_saveAndAddButton = nullptr;
    QLabel* m_notice = nullptr; // "Task added" in the editor's own window, which has no snack bars
    QToolButton* m_deleteButton = nullptr;
    QToolButton* m_saveIcon = nullptr;
    TaskScope m_tasks{QStringLiteral("TaskEditorScreen")};
};

} // namespace quorvan
