#pragma once

#include "database/models/share_direction.h"
#include "database/models/task_status.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/task_rules.h"

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QToolButton;

namespace quorvan {

class AppLocalizations;
class AppScrollButton;

inline constexpr const char* kTaskMimeType = "application/x-quorvan-task";

// The texts of the task views.
QString statusLabel(const TaskStatus& status, const AppLocalizations& l10n);
// "Today", "Tomorrow", "Yesterday" by local calendar days, else the formatted date.
QString kanbanDayText(qint64 dueMs, const QDateTime& now, const AppLocalizations& l10n);
QString timelineGroupText(const TimelineGroup& group, const AppLocalizations& l10n);
QString formatTaskDate(qint64 ms);
// A filled circle in a status colour.
QIcon statusDotIcon(const QColor& color, int size = 12);

// What the task rows, cards and timeline ask of their owner.
struct TaskRowHooks {
    std::function<void(const TaskEntry&, bool)> toggle;
    std::function<void(const TaskEntry&)> tap;
    std::function<void(const TaskEntry&)> edit; // double click or context menu
    // When set, the status chip opens a menu of the statuses and reports the choice; else a tap
    // on the chip does nothing.
    std::function<void(const TaskEntry&, const QString&)> statusChange;
    std::function<bool(const TaskEntry&)> readOnly;
    std::function<std::optional<ShareDirection>(const TaskEntry&)> shareDirection;
};

// The rows of a task list or timeline: tasks, and in the timeline a heading row per day.
class TaskRowsModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { kindRole = Qt::UserRole + 1, taskIdRole };
    enum class Kind { task, heading };
    struct Row {
        Kind kind = Kind::task;
        TaskEntry task;
        TimelineGroup group; // headings only (without tasks)
        bool lastGroup = false;
        int groupSize = 0; // headings: the number of tasks below
    };

    explicit TaskRowsModel(QObject* parent = nullptr);
    void setTasks(const QList<TaskEntry>& tasks);
    void setTimeline(const QList<TimelineGroup>& groups);
    void setStatuses(const QList<TaskStatus>& statuses) { m_statuses = statuses; }
    const QList<TaskStatus>& statuses() const { return m_statuses; }
    void setDraggable(bool on) { m_draggable = on; }
    const Row& row(int i) const { return m_rows.at(i); }
    QList<TaskEntry> tasks() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    void setAcceptsDrops(bool on) { m_acceptsDrops = on; }

  Q_SIGNALS:
    // A task card was dropped here: its id and field key.
    void taskDropped(QString taskId, std::optional<QString> fieldKey);

  private:
    QList<Row> m_rows;
    QList<TaskStatus> m_statuses;
    bool m_draggable = false;
    bool m_acceptsDrops = false;
};

// Paints one task row (box, title, date line, share marker, status chip) or a timeline heading,
// and turns clicks on its parts into the owner's hooks.
class TaskTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    enum class Style { row, card, timeline };
    TaskTileDelegate(Style style, TaskRowHooks hooks, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    const TaskRowHooks& hooks() const { return m_hooks; }

    // The title a row shows: the task's name; a card without one shows "Untitled" in every
    // language, a row the catalogue's word.
    QString titleOf(const TaskEntry& task, const AppLocalizations& l10n) const;

    // Where the parts of a row sit (public for the view's tests).
    QRect checkRect(const QRect& row) const;
    QRect chipRect(const QRect& row, const QString& label) const;

  private:
    struct RowHeights {
        int heading = 0;
        int plain = 0;
        int dated = 0; // with a date line
    };
    const RowHeights& rowHeights() const;
    void paintHeading(QPainter* painter, const QStyleOptionViewItem& option,
                      const TaskRowsModel::Row& row) const;
    void openStatusMenu(const TaskEntry& task, const QList<TaskStatus>& statuses, const QPoint& at) const;
    static QDateTime now() { return QDateTime::currentDateTime(); }
    Style m_style;
    TaskRowHooks m_hooks;
    mutable std::optional<RowHeights> m_heights;
};

// A scrolling list of task rows (list view and timeline); one model, no widget per row.
class TaskListView : public QListView {
    Q_OBJECT
  public:
    TaskListView(TaskTileDelegate::Style style, TaskRowHooks hooks, QWidget* parent = nullptr);
    TaskRowsModel* rowsModel() const { return m_model; }
    TaskTileDelegate* tileDelegate() const { return m_delegate; }
    void showTasks(const QList<TaskEntry>& tasks, const QList<TaskStatus>& statuses);
    void showTimeline(const QList<TaskEntry>& tasks, const QList<TaskStatus>& statuses, const QDateTime& now);

  private:
    TaskRowsModel* m_model;
    TaskTileDelegate* m_delegate;
};

// The three-way switch between list, kanban and timeline.
class TaskViewSelector : public QWidget {
    Q_OBJECT
  public:
    TaskViewSelector(TaskListViewMode mode, bool compact, QWidget* parent = nullptr);
    void setMode(TaskListViewMode mode);
    TaskListViewMode mode() const { return m_mode; }
    // Compact: icons only; otherwise labels beside them where the window is wide enough.
    void setCompact(bool compact);
    bool showsLabels() const { return m_labels; }
    QToolButton* button(TaskListViewMode mode) const;

  Q_SIGNALS:
    void modeChosen(TaskListViewMode mode);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();
    TaskListViewMode m_mode;
    bool m_compact;
    bool m_labels = false;
    QPointer<QWidget> m_watchedWindow;
    QList<QToolButton*> m_buttons; // timeline, list, kanban
};

// One column per status; cards are dragged between columns to change their status.
class KanbanBoardView : public QWidget {
    Q_OBJECT
  public:
    KanbanBoardView(TaskRowHooks hooks, QWidget* parent = nullptr);
    void setTasks(const QList<TaskEntry>& tasks, const QList<TaskStatus>& statuses, bool readOnly);
    int columnCount() const { return static_cast<int>(m_columns.size()); }
    TaskRowsModel* columnModel(int column) const;
    QString columnStatus(int column) const;
    bool canScrollLeft() const;
    bool canScrollRight() const;
    void scrollLeft();
    void scrollRight();

  Q_SIGNALS:
    void statusChangeRequested(QString taskId, QString statusId, std::optional<QString> fieldKey);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct Column {
        QWidget* frame = nullptr;
        QLabel* count = nullptr;
        TaskListView* list = nullptr;
        QString statusId;
    };
    void relayout();
    void updateScrollButtons();

    TaskRowHooks m_hooks;
    QList<TaskEntry> m_tasks;
    QList<TaskStatus> m_statuses;
    bool m_readOnly = false;
    QScrollArea* m_scroll;
    QWidget* m_strip;
    QHBoxLayout* m_stripLayout;
    QWidget* m_buttonRow;
    AppScrollButton* m_left;
    AppScrollButton* m_right;
    QList<Column> m_columns;
};

} // namespace quorvan
