/*
 * Builds the form in which a task is created or edited, and a dialog around it that hands back
 * what was typed. A change to a field recomputes a signature of the whole form and compares it
 * with a baseline; the difference decides whether saving is offered and whether leaving asks
 * first. Saving gathers the fields into one result, which goes to the callback, if there is one,
 * and then out as a signal. In the dialog that signal closes the route at once or runs a commit
 * step first, and the waiting caller reads the result from a shared slot once the route has ended.
 */
#include "widgets/tasks/task_editor_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/native_digit_widgets.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/kit/wheel_guard.h"
#include "widgets/tasks/task_views.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quorvan {

namespace k = l10n::key;

namespace {

QLabel* fieldLabel(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(currentTheme().font(TextRole::labelMedium));
    return l;
}

// The editor as its own window: closes with the result, asks before dropping changes.
// The editor as a dialog inside the window. Escape asks before unsaved changes are discarded,
// and a click beside it does nothing, so nothing typed is lost by a slip.
class TaskEditorDialog : public QWidget {
  public:
    // paintEvent() draws the rounded body itself, so no style sheet background is wanted behind
    // its corners.
    TaskEditorDialog() { setAttribute(Qt::WA_StyledBackground, false); }
    TaskEditorScreen* editor = nullptr;
    // May be empty: finish() then closes with the result at once and storing it is left to the
    // caller of showDialog().
    TaskEditorScreen::Commit commit;
    QLabel* failure = nullptr; // why the last commit failed; above the editor
    // Shared with showDialog(), which keeps its own pointer: the slot can still be read after the
    // closed route has taken the dialog with it. It stays empty unless closeWith() fills it.
    std::shared_ptr<std::optional<TaskEditResult>> result = std::make_shared<std::optional<TaskEditResult>>();
    // Set once closing is settled, so that leave() goes straight to closing the route without
    // asking.
    bool leaving = false;

    void finish(const TaskEditResult& r)
    {
        if (!commit) {
            closeWith(r);
            return;
        }
        // A second press of Save or Ctrl+S while the first result is still being stored is
        // dropped; otherwise the same task could be stored twice.
        if (!committing) {
            m_tasks.start(store(r), "storing a task");
        }
    }

    // Closes without a result when leaving is already settled or nothing has changed; otherwise
    // ask() decides. The result slot is not touched, so showDialog() returns none.
    void leave()
    {
        if (leaving || !editor || !editor->isDirty()) {
            leaving = true;
            closeRoute(this);
            return;
        }
        // While it asks, the keys are the question's: no second question comes from here.
        m_tasks.start(ask(), "asking before discarding");
    }

  protected:
    // Qt sends ShortcutOverride before it looks for a matching shortcut. Accepting it makes Escape
    // arrive as an ordinary key press, which keyPressEvent() turns into leave().
    bool event(QEvent* event) override
    {
        // Escape is the dialog's own while it is open, before any shortcut of the window below.
        if (event->type() == QEvent::ShortcutOverride &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            event->accept();
            return true;
        }
        return QWidget::event(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            leave();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(HeaderDialog::bodyColor());
        const double r = HeaderDialog::shape(currentAppearance());
        p.drawRoundedRect(QRectF(rect()), r, r);
    }

  private:
    // The slot is filled before the route is closed, because closing lets showDialog() resume and
    // read it.
    void closeWith(const TaskEditResult& r)
    {
        *result = r;
        leaving = true;
        closeRoute(this, true);
    }
    // Takes the result by value: the coroutine can still be waiting after finish(), whose
    // reference it was started from, has returned.
    QCoro::Task<> store(TaskEditResult r)
    {
        const auto alive = m_tasks.guard();
        // Raised before the wait and lowered after it, so that finish() turns down a save in
        // between but a failed one can be tried again.
        committing = true;
        const std::optional<QString> failed = co_await commit(r);
        alive.check();
        committing = false;
        // The editor in this dialog has no onSave callback, so save() did not move its baseline:
        // after a failure the form still counts as changed, Save stays enabled and Escape still
        // asks.
        if (failed) {
            // In the dialog itself, beside what was typed.
            failure->setText(*failed);
            failure->show();
            co_return;
        }
        closeWith(r);
    }
    bool committing = false;

    // A refusal leaves the dialog as it was. Consent closes the route with the result slot still
    // empty.
    QCoro::Task<> ask()
    {
        const auto alive = m_tasks.guard();
        const bool leaveNow = co_await editor->confirmLeave();
        alive.check();
        if (leaveNow) {
            leaving = true;
            closeRoute(this);
        }
    }
    // Declared last and so destroyed first, before the commit step and the result slot that its
    // coroutines use.
    TaskScope m_tasks{QStringLiteral("TaskEditorDialog")};
};

} // namespace

TaskEditorScreen::TaskEditorScreen(std::optional<TaskEntry> task, QList<VaultItem> lists,
                                   std::optional<QString> listId,
                                   std::function<void(const TaskEditResult&)> onSave, bool inlineForm,
                                   std::function<void()> closeAction, TaskEditorContext context,
                                   QWidget* parent)
    : QWidget(parent), m_task(std::move(task)), m_lists(std::move(lists)), m_onSave(std::move(onSave)),
      m_inline(inlineForm), m_closeAction(std::move(closeAction)), m_context(context)
{
    setObjectName(QStringLiteral("taskEditor"));
    const AppLocalizations l10n = AppLocalizations::of(parent ? static_cast<QObject*>(parent) : this);
    const AppTheme& theme = currentTheme();
    std::optional<QDateTime> due;
    // An existing task brings its own list and status, and the listId argument is ignored. A new
    // one takes listId, else the first of the lists, else no list at all, and starts as to do.
    if (m_task) {
        m_listId = m_task->listId;
        if (m_task->dueDate) {
            due = QDateTime::fromMSecsSinceEpoch(*m_task->dueDate).toLocalTime();
        }
        if (m_task->reminderTime) {
            m_reminderTime = QDateTime::fromMSecsSinceEpoch(*m_task->reminderTime).toLocalTime();
        }
        m_status = effectiveStatusId(*m_task);
    } else {
        m_listId =
            listId ? listId : (m_lists.isEmpty() ? std::nullopt : std::optional<QString>(m_lists.first().id));
        m_status = QLatin1String(kStatusTodo);
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 8, 16, 16);
    outer->setSpacing(0);

    // Title bar.
    auto* bar = new QHBoxLayout;
    bar->setSpacing(4);
    // closeAction has two uses: behind the back arrow when the form is inline, where it runs after
    // confirmLeave() agrees, and behind the expand button otherwise, where it runs without a
    // question.
    if (m_inline) {
        auto* back = new QToolButton(this);
        back->setObjectName(QStringLiteral("taskEditorBack"));
        back->setAutoRaise(true);
        back->setIcon(materialIcon(QStringLiteral("arrow_back"), theme.iconColor, 22));
        back->setToolTip(l10n.text(k::back));
        connect(back, &QToolButton::clicked, this, [this] {
            // The lambda captures nothing and gets the editor as a parameter. Parameters are
            // copied into the coroutine's frame, while captures would live in the temporary
            // lambda, which is gone once the coroutine first waits.
            m_tasks.start(
                [](TaskEditorScreen* self) -> QCoro::Task<> {
                    const auto alive = self->m_tasks.guard();
                    const bool leave = co_await self->confirmLeave();
                    alive.check();
                    if (leave && self->m_closeAction) {
                        self->m_closeAction();
                    }
                }(this),
                "leaving the editor");
        });
        bar->addWidget(back);
    }
    m_heading = new QLabel(this);
    // For an inline task the heading repeats what the user types, so it must not be read as
    // markup.
    m_heading->setTextFormat(Qt::PlainText);
    m_heading->setFont(theme.font(TextRole::titleLarge));
    m_heading->setWordWrap(true);
    bar->addWidget(m_heading, 1);
    if (!m_inline && m_closeAction) {
        auto* expand = new QToolButton(this);
        expand->setAutoRaise(true);
        expand->setIcon(materialIcon(QStringLiteral("open_in_full"), theme.iconColor, 20));
        expand->setToolTip(l10n.text(k::expand));
        connect(expand, &QToolButton::clicked, this, [this] { m_closeAction(); });
        bar->addWidget(expand);
    }
    // A task with a fieldKey is a field inside another item and carries that item's id; deleting
    // by id would remove the whole item. The button is therefore offered for tasks that are items
    // themselves.
    if (m_task && !m_task->fieldKey && m_context.items) {
        m_deleteButton = new QToolButton(this);
        m_deleteButton->setObjectName(QStringLiteral("taskEditorDelete"));
        m_deleteButton->setAutoRaise(true);
        m_deleteButton->setIcon(materialIcon(QStringLiteral("delete"), theme.iconColor, 22));
        m_deleteButton->setToolTip(l10n.text(k::deleteTask));
        connect(m_deleteButton, &QToolButton::clicked, this,
                [this] { m_tasks.start(deleteTask(), "deleting a task"); });
        bar->addWidget(m_deleteButton);
    }
    m_saveIcon = new QToolButton(this);
    m_saveIcon->setAutoRaise(true);
    m_saveIcon->setIcon(materialIcon(QStringLiteral("check"), theme.scheme.primary, 22));
    m_saveIcon->setToolTip(l10n.text(k::save));
    // Ctrl+S, as in the other editors; on this button since the labelled one below resets any
    // shortcut whenever its text changes.
    m_saveIcon->setShortcut(QKeySequence::Save);
    connect(m_saveIcon, &QToolButton::clicked, this, &TaskEditorScreen::save);
    bar->addWidget(m_saveIcon);
    outer->addLayout(bar);
    outer->addSpacing(12);

    auto* form = new QVBoxLayout;
    form->setSpacing(6);
    // Shown for information and not editable. If the id matches none of the lists passed in, the
    // name stays at the text for an unknown list.
    if (m_listId && !m_lists.isEmpty()) {
        QString name = l10n.text(k::unknownList);
        for (const VaultItem& l : m_lists) {
            if (l.id == *m_listId) {
                name = l.displayName();
            }
        }
        form->addWidget(fieldLabel(l10n.text(k::taskViewList), this));
        auto* list = new QLineEdit(name, this);
        list->setObjectName(QStringLiteral("taskEditorList"));
        list->setReadOnly(true);
        list->setEnabled(false);
        form->addWidget(list);
        form->addSpacing(18);
    }
    form->addWidget(fieldLabel(l10n.text(k::taskTitle), this));
    m_title = new QPlainTextEdit(this);
    m_title->setObjectName(QStringLiteral("taskEditorTitle"));
    m_title->setPlaceholderText(l10n.text(k::taskHint));
    m_title->setTabChangesFocus(true);
    // One to four lines inside the padding the style sheet gives the field at this scale: a
    // squeezed form at 150 % left it less than one line and a scroll bar beside it. The field
    // lays a line out a pixel taller than the font's spacing, and takes a line that ends on the
    // inner margin for one cut short, hence the two pixels more.
    m_title->ensurePolished();
    // Read after ensurePolished(), since the style sheet's padding is not in the margins before
    // that. Example: 5 px of padding above and below, a document margin of 4 and a line spacing of
    // 17 give chrome = 10 + 8 + 1 = 19 and line = 18, so the field is between 37 and 91 px high.
    const QMargins padding = m_title->contentsMargins();
    const int chrome =
        padding.top() + padding.bottom() + int(std::ceil(2 * m_title->document()->documentMargin())) + 1;
    const int line = QFontMetrics(m_title->font()).lineSpacing() + 1;
    m_title->setMinimumHeight(chrome + line);
    m_title->setMaximumHeight(chrome + line * 4);
    m_title->setPlainText(m_task ? m_task->name.value_or(QString()) : QString());
    m_title->moveCursor(QTextCursor::End);
    form->addWidget(m_title);
    form->addSpacing(18);

    m_dueSwitch = new QCheckBox(l10n.text(k::setDueDate), this);
    m_dueSwitch->setObjectName(QStringLiteral("taskEditorDueSwitch"));
    m_dueDate = new NativeDigitDateEdit(due ? due->date() : QDate::currentDate(), l10n.localeName(), this);
    leaveWheelToPage(m_dueDate);
    m_dueDate->setObjectName(QStringLiteral("taskEditorDueDate"));
    m_dueDate->setCalendarPopup(true);
    m_dueDate->setCalendarWidget(
        new NativeDigitCalendar(l10n.localeName(), QDate(1900, 1, 1), QDate(2101, 1, 1)));
    m_dueDate->setDateRange(QDate(1900, 1, 1), QDate(2101, 1, 1));
    // The date field always holds a date, today if the task has none; whether the task has a due
    // date is told by the switch alone.
    m_dueDate->setEnabled(due.has_value());
    m_dueSwitch->setChecked(due.has_value());
    auto* dueRow = new QHBoxLayout;
    dueRow->addWidget(m_dueSwitch);
    dueRow->addWidget(m_dueDate, 1);
    form->addLayout(dueRow);
    form->addSpacing(12);

    form->addWidget(fieldLabel(l10n.text(k::sortByStatus), this));
    m_statusBox = new QComboBox(this);
    leaveWheelToPage(m_statusBox);
    m_statusBox->setObjectName(QStringLiteral("taskEditorStatus"));
    for (const TaskStatus& s : defaultTaskStatuses()) {
        m_statusBox->addItem(statusDotIcon(QColor::fromRgba(s.color)), statusLabel(s, l10n), s.id);
    }
    // A custom status matches no entry and stays until the user picks one.
    m_statusBox->setCurrentIndex(m_statusBox->findData(m_status));
    form->addWidget(m_statusBox);
    form->addSpacing(24);

    auto* buttons = new QHBoxLayout;
    m_saveButton = new PrimaryButton(
        l10n.text(k::save), [this] { save(); }, QStringLiteral("check"));
    m_saveButton->setObjectName(QStringLiteral("taskEditorSave"));
    buttons->addStretch();
    buttons->addWidget(m_saveButton);
    // Offered for new tasks when there is a view model to add them through. m_saveAndAddButton
    // stays null otherwise.
    if (!m_task && m_context.tasks) {
        m_saveAndAddButton = new PrimaryButton(
            l10n.text(k::saveAndAdd), [this] { m_tasks.start(saveAndAdd()); }, QStringLiteral("add"));
        m_saveAndAddButton->setObjectName(QStringLiteral("taskEditorSaveAndAdd"));
        buttons->addStretch();
        buttons->addWidget(m_saveAndAddButton);
    }
    buttons->addStretch();
    form->addLayout(buttons);
    m_notice = new QLabel;
    m_notice->setObjectName(QStringLiteral("taskEditorNotice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->hide();
    // A child of the notice because saveAndAdd() finds it with findChild(); a second QTimer under
    // the label would make that lookup ambiguous.
    auto* noticeTimer = new QTimer(m_notice);
    noticeTimer->setSingleShot(true);
    noticeTimer->setInterval(4000);
    connect(noticeTimer, &QTimer::timeout, m_notice, &QWidget::hide);
    form->addWidget(m_notice);
    form->addStretch();

    // The fields were created with the editor as parent; setting the layout on the body moves them
    // into it, so they scroll together below the fixed title bar.
    auto* body = new QWidget;
    body->setLayout(form);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(body);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);

    // Connected after the fields are filled: recomputeDirty() reads each of them as well as the
    // save buttons, and filling the form should not count as a change.
    connect(m_title, &QPlainTextEdit::textChanged, this, [this] {
        refreshTitle();
        recomputeDirty();
    });
    connect(m_dueSwitch, &QCheckBox::toggled, this, [this](bool on) {
        m_dueDate->setEnabled(on);
        recomputeDirty();
    });
    connect(m_dueDate, &QDateEdit::dateChanged, this, [this] { recomputeDirty(); });
    // activated comes from the user's choice alone, not from setCurrentIndex(). That keeps a
    // custom status, for which the box shows no entry, from being overwritten with an empty one.
    connect(m_statusBox, &QComboBox::activated, this, [this](int index) {
        m_status = m_statusBox->itemData(index).toString();
        recomputeDirty();
    });
    // Taken once the form is complete. The call to recomputeDirty() below then finds no difference
    // and starts with both save buttons disabled.
    m_baseline = contentSignature();
    refreshTitle();
    recomputeDirty();
    m_title->setFocus();
}

TaskEditorScreen::~TaskEditorScreen() = default;

// None while the switch is off, else local midnight of the chosen day. The time of day a stored
// due date may have is put back by result().
std::optional<QDateTime> TaskEditorScreen::dueDate() const
{
    if (!m_dueSwitch->isChecked()) {
        return std::nullopt;
    }
    return QDateTime(m_dueDate->date(), QTime(0, 0), Qt::LocalTime);
}

QString TaskEditorScreen::contentSignature() const
{
    return taskEditorSignature(m_title->toPlainText(), dueDate(), m_reminderTime, m_listId, m_status);
}

// Compares contents and does not count edits: changing "Milk" to "Milks" and back leaves the form
// unchanged again. A title of blanks alone can make it dirty, so leaving asks, yet cannot be
// saved.
void TaskEditorScreen::recomputeDirty()
{
    m_dirty = contentSignature() != m_baseline;
    const bool canSave = m_dirty && !m_title->toPlainText().trimmed().isEmpty();
    m_saveButton->setEnabled(canSave);
    m_saveIcon->setEnabled(canSave);
}

// Inline, an existing task is headed by its title as it is typed, or by the untitled text while
// that is blank. A new task, or a form that is not inline, gets a fixed heading.
void TaskEditorScreen::refreshTitle()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    if (!m_inline || !m_task) {
        m_heading->setText(l10n.text(m_task ? k::editTask : k::newTask));
        return;
    }
    const QString title = m_title->toPlainText().trimmed();
    m_heading->setText(title.isEmpty() ? l10n.text(k::untitledTask) : title);
}

TaskEditResult TaskEditorScreen::result() const
{
    TaskEditResult r;
    r.title = m_title->toPlainText().trimmed();
    // Example: a task stored as due on 10 May at 15:30 local time shows 10 May. Left at that day
    // it goes back with the stored value, 15:30 included; moved to 11 May it becomes midnight of
    // the 11th.
    if (const auto due = dueDate()) {
        // An unchanged due date keeps its stored time of day.
        if (m_task && m_task->dueDate &&
            QDateTime::fromMSecsSinceEpoch(*m_task->dueDate).toLocalTime().date() == due->date()) {
            r.dueDate = *m_task->dueDate;
        } else {
            r.dueDate = due->toMSecsSinceEpoch();
        }
    }
    // The form has no field for the reminder. It is carried through from the task with its stored
    // milliseconds, so saving does not drop it.
    if (m_reminderTime) {
        r.reminderTime =
            m_task && m_task->reminderTime ? *m_task->reminderTime : m_reminderTime->toMSecsSinceEpoch();
    }
    r.listId = m_listId;
    r.status = m_status;
    return r;
}

// Reached from both save buttons and Ctrl+S. The blank title is tested here too, since a caller
// need not go through the buttons that recomputeDirty() disables.
void TaskEditorScreen::save()
{
    if (m_title->toPlainText().trimmed().isEmpty()) {
        return;
    }
    const TaskEditResult r = result();
    // With a callback the editor stays open, so what was just handed over becomes the new baseline
    // and the form counts as unchanged. The signal is emitted either way; the dialog relies on it.
    if (m_onSave) {
        m_onSave(r);
        m_baseline = contentSignature();
        recomputeDirty();
    }
    Q_EMIT saved(r);
}

QCoro::Task<> TaskEditorScreen::saveAndAdd()
{
    const QString title = m_title->toPlainText().trimmed();
    if (title.isEmpty() || !m_context.tasks) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const TaskEditResult r = result();
    try {
        // The form is emptied after this wait, so when adding fails everything typed is still
        // there to try again.
        co_await m_context.tasks->addTask(title, r.dueDate, r.reminderTime, m_listId, l10n.text(k::title));
        alive.check();
        m_title->clear();
        m_dueSwitch->setChecked(false);
        m_reminderTime.reset();
        // Taken from the emptied form, so leaving now does not ask about the task just added.
        m_baseline = contentSignature();
        recomputeDirty();
        // Ready for the next task: the keys go back to the title, not to the button pressed.
        m_title->setFocus(Qt::OtherFocusReason);
        // A dialog says so itself: the window's snack bars lie under its barrier.
        if (m_inline && Navigator::of(this)) {
            AppSnackBar::show(this, l10n.text(k::taskAdded));
        } else {
            m_notice->setText(l10n.text(k::taskAdded));
            m_notice->show();
            m_notice->findChild<QTimer*>()->start(); // a second task added shows it afresh
        }
    } catch (const std::exception& error) {
        alive.check();
        AppSnackBar::showError(this, l10n.format(k::failedToAddTask, userMessage(error, l10n)));
    }
}

QCoro::Task<> TaskEditorScreen::deleteTask()
{
    if (!m_task || m_task->fieldKey || !m_context.items) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const auto confirmed = co_await ConfirmationDialog::show(
        this, l10n.text(k::deleteTask), l10n.text(k::deleteTaskConfirmation), l10n.text(k::delete_), true);
    alive.check();
    // Anything but a clear yes, a dismissed question included, keeps the task.
    if (confirmed != true) {
        co_return;
    }
    const QString id = m_task->id;
    try {
        co_await m_context.items->deleteItem(id);
    } catch (const std::exception&) {
        co_return;
    }
    alive.check();
    if (m_context.tasks) {
        // The selection is dropped before the refresh, so the view model does not go on pointing
        // at a task that is gone. Another selected task is left alone.
        if (m_context.tasks->selectedTaskId() == id) {
            m_context.tasks->selectTask(std::nullopt);
        }
        m_context.tasks->startRefresh();
    }
    // Edits to a deleted task are not worth a question, so confirmLeave() must find nothing
    // unsaved when the listener closes the editor.
    m_dirty = false;
    Q_EMIT leaveRequested();
}

QCoro::Task<bool> TaskEditorScreen::confirmLeave()
{
    if (!m_dirty) {
        co_return true;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const auto confirmed = co_await ConfirmationDialog::show(
        this, l10n.text(k::discardChanges), l10n.text(k::unsavedChangesMessage), l10n.text(k::discard), true);
    alive.check();
    co_return confirmed == true;
}

QCoro::Task<std::optional<TaskEditResult>>
TaskEditorScreen::showDialog(QWidget* context, std::optional<TaskEntry> task, QList<VaultItem> lists,
                             std::optional<QString> listId, TaskEditorContext editorContext, Commit commit)
{
    auto* dialog = new TaskEditorDialog;
    dialog->setObjectName(QStringLiteral("taskEditorDialog"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // No onSave and no closeAction, not inline: the result leaves through the saved signal alone,
    // and the form has neither a back arrow nor an expand button.
    dialog->editor = new TaskEditorScreen(std::move(task), std::move(lists), std::move(listId), {}, false, {},
                                          editorContext, dialog);
    dialog->commit = std::move(commit);
    dialog->failure =
        new ThemedLabel(QString(), TextRole::bodyMedium, [](const AppTheme& t) { return t.scheme.error; });
    dialog->failure->setObjectName(QStringLiteral("taskEditorFailure"));
    dialog->failure->setWordWrap(true);
    dialog->failure->setContentsMargins(16, 12, 16, 0);
    dialog->failure->hide();
    layout->addWidget(dialog->failure);
    layout->addWidget(dialog->editor);
    QObject::connect(dialog->editor, &TaskEditorScreen::saved, dialog,
                     [dialog](const TaskEditResult& r) { dialog->finish(r); });
    QObject::connect(dialog->editor, &TaskEditorScreen::leaveRequested, dialog, [dialog] {
        // The editor has already settled that it may go, so leave() is told not to ask.
        dialog->leaving = true;
        dialog->leave();
    });
    // Copied out while the dialog exists; after the route has ended the dialog pointer must not be
    // used.
    const auto result = dialog->result;
    auto* route = new DialogRoute(dialog);
    route->setBarrierDismissible(false);
    // As large as the form wants at the app scale, inside the window with a margin on every
    // side: at 150 % a dialog of the form's unscaled size made it scroll.
    route->setSizeForArea([](const QSize& area) {
        // Example at 100 %: an area of 500 by 600 gives 468 by 568, and one of 1200 by 900 gives
        // the full 560 by 640.
        return QSize(std::min(scaledPx(560), area.width() - 32), std::min(scaledPx(640), area.height() - 32));
    });
    Navigator* nav = context ? Navigator::of(context) : nullptr;
    if (!nav) {
        delete route;
        co_return std::nullopt;
    }
    // Runs on a later turn of the event loop, once open() has been called, so that opening the
    // route does not take the focus away again.
    QTimer::singleShot(0, dialog->editor->titleField(), [title = QPointer(dialog->editor->titleField())] {
        if (title) {
            title->setFocus(Qt::OtherFocusReason);
        }
    });
    // Resumes when the route has closed. The slot then holds the saved result, or none if the user
    // left.
    co_await nav->open(route);
    co_return *result;
}

} // namespace quorvan
