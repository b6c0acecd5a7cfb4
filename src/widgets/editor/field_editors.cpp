/*
 * Builds the small editing widgets of an item form: a line that shows a date or time, a task row
 * with a status chip, and a drop-down of reminder periods. They are built with their current value
 * and hand each user change to a callback; the date line and the chip do not redraw themselves, so
 * the owner has to build new ones to show a new value. A pick runs as a coroutine: pickDateTime
 * awaits the functions held by dateTimePickers(), which by default show a calendar or a time box
 * through pickInDialog. The task row reuses the date line for its due date and the chip for its
 * status.
 */
#include "widgets/editor/field_editors.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/native_digit_widgets.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/themed_label.h"
#include "widgets/kit/wheel_guard.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// A picker in a dialog route with OK and Cancel; none when cancelled or dismissed.
QCoro::Task<std::optional<QVariant>> pickInDialog(const QWidget* context, QWidget* editor,
                                                  std::function<QVariant()> read)
{
    // The dialog has one way out: both buttons, and any signal the editor is wired to, end the
    // route with closeRoute, and the coroutine resumes at showDialog with whatever value was
    // passed. The editor becomes a child of the holder through the layout.
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("dateTimePickerDialog"));
    holder->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(holder);
    column->addWidget(editor);
    const AppLocalizations l10n = AppLocalizations::of(context);
    auto* buttons = new QDialogButtonBox;
    auto* ok = buttons->addButton(l10n.text(l10n::key::ok), QDialogButtonBox::AcceptRole);
    auto* cancel = buttons->addButton(l10n.text(l10n::key::cancel), QDialogButtonBox::RejectRole);
    QPointer<QWidget> h(holder);
    // read() is evaluated before closeRoute is entered, so the value is taken from the editor
    // while the dialog is still up.
    QObject::connect(ok, &QPushButton::clicked, holder, [h, read] { closeRoute(h, read()); });
    QObject::connect(cancel, &QPushButton::clicked, holder, [h] { closeRoute(h); });
    column->addWidget(buttons);
    const RouteResult result = co_await showDialog(context, holder);
    // Cancel passes no value, and the read callbacks give an invalid variant when their editor is
    // gone; an empty result and an invalid variant both count as nothing picked.
    if (!result || !result->isValid()) {
        co_return std::nullopt;
    }
    co_return *result;
}

// Shows a calendar with the initial day selected and waits for OK, Cancel or a day being
// activated. A day that is activated closes the same route with the date as its value, so it comes
// back through pickInDialog exactly as an OK does.
QCoro::Task<std::optional<QDate>> platformPickDate(const QWidget* context, QDate initial)
{
    auto* calendar = new NativeDigitCalendar(AppLocalizations::of(context).localeName(), QDate(1900, 1, 1),
                                             QDate(2101, 1, 1));
    calendar->setObjectName(QStringLiteral("datePickerCalendar"));
    calendar->setSelectedDate(initial);
    // The month bar in the house colours: the month and year in the primary colour's own text
    // colour, the arrows in the icon set of the rest of the window.
    styleWithTheme(calendar, [](const AppTheme& t) {
        // The selectors rely on the object names Qt gives the parts of its calendar; a name that
        // does not match is ignored without a warning. The hover colour is the text colour at
        // alpha 40 of 255, about 16 percent, and needs HexArgb because the plain name() drops the
        // alpha.
        return QStringLiteral(
                   "#qt_calendar_navigationbar { background: %1; }"
                   " #qt_calendar_navigationbar QToolButton { color: %2; background: transparent; }"
                   " #qt_calendar_navigationbar QToolButton:hover { background: %3; }"
                   " #qt_calendar_navigationbar QSpinBox { color: %2; background: transparent; border: none; "
                   "}")
            .arg(t.scheme.primary.name(), t.scheme.onPrimary.name(),
                 QColor(t.scheme.onPrimary.red(), t.scheme.onPrimary.green(), t.scheme.onPrimary.blue(), 40)
                     .name(QColor::HexArgb));
    });
    // Previous and next swap their glyphs in a right-to-left layout: there the previous month's
    // arrow points right and the next month's points left.
    const bool rtl = calendar->isRightToLeft();
    for (const auto& [name, glyph] :
         {std::pair{"qt_calendar_prevmonth", rtl ? "chevron_right" : "chevron_left"},
          std::pair{"qt_calendar_nextmonth", rtl ? "chevron_left" : "chevron_right"}}) {
        // If Qt has no button of that name, the calendar keeps the arrow it came with.
        if (auto* arrow = calendar->findChild<QToolButton*>(QString::fromLatin1(name))) {
            arrow->setIcon(materialIcon(QString::fromLatin1(glyph),
                                        [](const AppTheme& t) { return t.scheme.onPrimary; }));
        }
    }
    // The lambdas below can be called while the route is being torn down, so they hold a guarded
    // pointer instead of the raw one.
    QPointer<QCalendarWidget> c(calendar);
    // Enter (or a double click) on the highlighted day picks it, as OK does.
    QObject::connect(calendar, &QCalendarWidget::activated, calendar,
                     [c](QDate date) { closeRoute(c, QVariant(date)); });
    const auto value = co_await pickInDialog(context, calendar,
                                             [c] { return c ? QVariant(c->selectedDate()) : QVariant(); });
    // The route carries an untyped variant, so its content is checked before it is turned into a
    // date.
    if (!value || !value->canConvert<QDate>()) {
        co_return std::nullopt;
    }
    co_return value->toDate();
}

// The time box takes hours and minutes on a 24-hour clock, whatever format the form uses to show
// times. It ends like the date picker: Enter or OK gives the time, anything else gives none.
QCoro::Task<std::optional<QTime>> platformPickTime(const QWidget* context, QTime initial)
{
    auto* edit = new NativeDigitTimeEdit(initial, AppLocalizations::of(context).localeName());
    edit->setObjectName(QStringLiteral("timePickerEdit"));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    QPointer<QTimeEdit> e(edit);
    // Enter in the time takes it, as OK does; the box itself passes the key on unused.
    if (auto* line = edit->findChild<QLineEdit*>()) {
        QObject::connect(line, &QLineEdit::returnPressed, edit, [e] {
            if (e) {
                closeRoute(e, QVariant(e->time()));
            }
        });
    }
    const auto value =
        co_await pickInDialog(context, edit, [e] { return e ? QVariant(e->time()) : QVariant(); });
    if (!value || !value->canConvert<QTime>()) {
        co_return std::nullopt;
    }
    co_return value->toTime();
}

QString msg(const QWidget* view, std::string_view key)
{
    return AppLocalizations::of(view).text(key);
}

} // namespace

// Expects a time already converted to local; it does no conversion itself. With both flags set the
// result is the date, a space and the time; with neither it is an empty string.
QString formatFieldInstant(const QDateTime& local, bool showDate, bool showTime)
{
    const FormatContext context = FormatContext::current();
    QStringList parts;
    if (showDate) {
        parts << DateFormatting::formatDate(local, context.dateFormat, context.locale);
    }
    if (showTime) {
        parts << FormatUtils::formatTime(context, local);
    }
    return parts.join(QLatin1Char(' '));
}

// Gives a reference to one shared object, so assigning to its members replaces the pickers for
// every field from then on. It starts out with the platform pickers.
DateTimePickers& dateTimePickers()
{
    static DateTimePickers pickers{platformPickDate, platformPickTime};
    return pickers;
}

// ---------------------------------------------------------------- AppDateTimePicker

AppDateTimePicker::AppDateTimePicker(Options options, std::function<void(QDateTime, bool)> onChanged,
                                     std::function<void()> onCleared, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)), m_onChanged(std::move(onChanged)),
      m_onCleared(std::move(onCleared)), m_text(new QLabel), m_clear(new QToolButton)
{
    setObjectName(QStringLiteral("appDateTimePicker"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    FocusRing::ringOnKeyboardFocus(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    // Date only gives the calendar, time only gives the clock, and date with time gives the alarm.
    const QString icon = !m_options.showTime  ? QStringLiteral("calendar_today")
                         : m_options.showDate ? QStringLiteral("alarm")
                                              : QStringLiteral("access_time");
    auto* glyph = new IconLabel(icon, 24);
    row->addWidget(glyph);
    row->addSpacing(16);
    m_text->setObjectName(QStringLiteral("dateTimeText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setText(shownText());
    // Only a real value gets the primary text colour; a placeholder keeps the label's own, so the
    // two can be told apart.
    if (m_options.value) {
        styleWithTheme(
            m_text, [](const AppTheme& t) { return QStringLiteral("color:%1;").arg(t.primaryText.name()); });
    }
    row->addWidget(m_text, 1);
    m_clear->setObjectName(QStringLiteral("clearDateButton"));
    m_clear->setAutoRaise(true);
    // Tab stops once per field, and clicking the cross does not move the keyboard focus.
    m_clear->setFocusPolicy(Qt::NoFocus);
    m_clear->setIcon(
        materialIcon(QStringLiteral("close"), [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    m_clear->setToolTip(plainToolTip(msg(this, l10n::key::clearDate)));
    // The button consumes its own click, so clearing does not also reach mouseReleaseEvent and
    // open the pickers.
    connect(m_clear, &QToolButton::clicked, this, [this] {
        if (m_onCleared) {
            m_onCleared();
        }
    });
    row->addWidget(m_clear);
    // Only once it has a parent: shown before, it opens as a window of its own and takes the
    // activation (and with it the keys) from the main window.
    m_clear->setVisible(m_options.value.has_value());
    // Waits for the event loop, so the caller can first place the new field in its window, which
    // the dialog then uses as its context. The timer is bound to this widget and lapses if the
    // widget is destroyed before that.
    if (m_options.autoOpen) {
        QTimer::singleShot(0, this, [this] { m_tasks.start(pickDateTime(), "pick date"); });
    }
}

// The value is converted to local time before it is formatted. A value of 23:30 UTC, for example,
// shows as 01:30 on the next day in a zone two hours ahead.
QString AppDateTimePicker::shownText() const
{
    if (!m_options.value) {
        return m_options.placeholder;
    }
    return formatFieldInstant(m_options.value->toLocalTime(), m_options.showDate, m_options.showTime);
}

// Clicks on the text arrive here too, because a plain label passes mouse events on to its parent.
void AppDateTimePicker::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    m_tasks.start(pickDateTime(), "pick date");
}

// Returning without the base call leaves the event accepted, so Enter and Space stop here and do
// not reach the page around the field.
void AppDateTimePicker::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        m_tasks.start(pickDateTime(), "pick date");
        return;
    }
    QWidget::keyPressEvent(event);
}

// Asks for the date, then the time, skipping whichever the field does not show, and reports once
// at the end. Cancelling either step drops the whole pick: a date chosen before a cancelled time
// is not reported.
QCoro::Task<void> AppDateTimePicker::pickDateTime()
{
    // The token is tested after each co_await, before any member is used, because the widget can
    // go away while a dialog is open.
    const auto alive = m_tasks.renew("pick");
    const QDateTime start = m_options.value ? m_options.value->toLocalTime() : QDateTime::currentDateTime();
    // For a time-only field this date is kept as it is: the day of the existing value, or today
    // when there is none.
    QDate date = start.date();
    if (m_options.showDate) {
        const auto picked = co_await dateTimePickers().pickDate(this, date);
        if (!alive) {
            co_return;
        }
        if (!picked) {
            takeKeysBack();
            co_return;
        }
        date = *picked;
    }
    // A field without a time reports local midnight, so picking 3 May gives 3 May 00:00.
    QTime time(0, 0);
    if (m_options.showTime) {
        // Without a value the clock is read here, not taken from start, so time spent in the date
        // dialog does not leave the suggestion behind.
        const QTime initial = m_options.value ? start.time() : QTime::currentTime();
        // Seconds are cut off because the time box does not show them: 14:37:52 is offered as
        // 14:37:00.
        const auto picked =
            co_await dateTimePickers().pickTime(this, QTime(initial.hour(), initial.minute()));
        if (!alive) {
            co_return;
        }
        if (!picked) {
            takeKeysBack();
            co_return;
        }
        // Cut to the minute again, since a replaced picker may return seconds.
        time = QTime(picked->hour(), picked->minute());
    }
    const QDateTime local(date, time, Qt::LocalTime);
    // The focus returns before the callback runs, so a focus change made by the owner in the
    // callback is not overridden. The flag passed along tells the owner whether the time part was
    // picked or is just midnight.
    takeKeysBack();
    if (m_onChanged) {
        m_onChanged(local, m_options.showTime);
    }
}

// Runs after a cancel as well as after a pick, so a keyboard user can reopen the pickers with
// Enter straight away.
void AppDateTimePicker::takeKeysBack()
{
    // Opened by itself (a field just added) the picker had no keys to hand back to.
    if (isVisible() && isEnabled()) {
        setFocus(Qt::OtherFocusReason);
    }
}

// Maps the field type to the parts shown: time gives the time alone, dateTime gives both, and any
// other type gives the date alone. The widget is returned without a parent, so the caller has to
// place it in a layout or own it.
AppDateTimePicker* makeDateEditorField(std::optional<QDateTime> value, FieldType type,
                                       std::function<void(QDateTime, bool)> onChanged,
                                       std::function<void()> onCleared, bool autoOpen)
{
    AppDateTimePicker::Options options;
    options.value = std::move(value);
    options.showDate = type != FieldType::time;
    options.showTime = type == FieldType::time || type == FieldType::dateTime;
    options.autoOpen = autoOpen;
    return new AppDateTimePicker(options, std::move(onChanged), std::move(onCleared));
}

// ---------------------------------------------------------------- tasks

QString taskStatusLabel(const TaskStatus& status, const QWidget* context)
{
    const AppLocalizations l10n = AppLocalizations::of(context);
    return status.getLocalizedLabel([&](const QString& key) { return l10n.text(key.toStdString()); });
}

// The chip keeps copies of the statuses and of the current id from when it was built. A choice
// goes out through onChosen, which must be set because it is called without a test, and the chip's
// own text and colour stay as they are.
QToolButton* makeTaskStatusButton(const QList<TaskStatus>& statuses, const QString& current,
                                  std::function<void(QString)> onChosen, bool showPlaceholder)
{
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("taskStatusButton"));
    // Tab reaches it and Space opens its menu; a click leaves the keys where they were.
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(plainToolTip(msg(button, l10n::key::setStatus)));
    // An id that is not in the list shows the placeholder text when showPlaceholder is set,
    // otherwise the first status. With an empty list the placeholder is all that is left.
    auto found = TaskStatus::findById(statuses, current);
    if (!found && !showPlaceholder && !statuses.isEmpty()) {
        found = statuses.first();
    }
    QColor colour = found ? QColor::fromRgba(found->color) : currentTheme().iconColor;
    QColor tint = colour;
    // The chip's background is its text colour at 10 percent; the placeholder gets a fully
    // transparent one.
    tint.setAlphaF(found ? 0.1f : 0.0f);
    button->setText(QStringLiteral("\u25CF ") +
                    (found ? taskStatusLabel(*found, button) : msg(button, l10n::key::sortByStatus)) +
                    QStringLiteral(" \u25BE"));
    button->setStyleSheet(QStringLiteral("QToolButton{color:%1;background:%2;border:none;border-radius:%3px;"
                                         "padding:2px 6px;font-weight:500;}")
                              .arg(colour.name(), tint.name(QColor::HexArgb))
                              .arg(currentAppearance().cornerRadius()));
    // A new menu is built for each click and deletes itself when it closes.
    QObject::connect(button, &QToolButton::clicked, button, [button, statuses, current, onChosen] {
        auto* menu = new QMenu(button);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const TaskStatus& s : statuses) {
            QPixmap dot(12, 12);
            dot.fill(QColor::fromRgba(s.color));
            QAction* a = menu->addAction(QIcon(dot), taskStatusLabel(s, button));
            a->setCheckable(true);
            // Compared with the stored id, not with the status the chip shows: when the chip fell
            // back to the first status, no entry is ticked.
            a->setChecked(s.id == current);
            const QString id = s.id;
            QObject::connect(a, &QAction::triggered, button, [onChosen, id] { onChosen(id); });
            // Makes the current status the highlighted entry, so the arrow keys start from it.
            if (s.id == current) {
                menu->setActiveAction(a);
            }
        }
        popupInsideWindow(menu, button->mapToGlobal(QPoint(0, button->height())), button);
    });
    return button;
}

// Lays out the text and the status chip on one line with the due date below, and passes each
// change straight to its callback without collecting them.
TaskEditorField::TaskEditorField(const QString& text, std::optional<QString> status,
                                 QList<TaskStatus> statuses, std::optional<QDateTime> dueDate, bool hasTime,
                                 Callbacks callbacks, QWidget* parent)
    : QWidget(parent), m_text(new QLineEdit(text))
{
    setObjectName(QStringLiteral("taskEditorField"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* first = new QHBoxLayout;
    m_text->setObjectName(QStringLiteral("taskTextInput"));
    m_text->setFrame(false);
    m_text->setPlaceholderText(msg(this, l10n::key::taskDescription));
    auto onText = callbacks.onTextChanged;
    // textEdited fires for the user's typing but not for setText, so filling the line from code
    // does not report a change.
    connect(m_text, &QLineEdit::textEdited, this, [onText](const QString& t) {
        if (onText) {
            onText(t);
        }
    });
    first->addWidget(m_text, 1);
    // Without statuses there is no chip, and statusButton() returns null.
    if (!statuses.isEmpty()) {
        first->addSpacing(8);
        // The placeholder is asked for here, so a task without a known status does not look as if
        // it had the first one.
        m_status =
            makeTaskStatusButton(statuses, status.value_or(QString()), callbacks.onStatusChanged, true);
        first->addWidget(m_status);
    }
    column->addLayout(first);
    AppDateTimePicker::Options options;
    options.value = std::move(dueDate);
    options.showDate = true;
    options.showTime = hasTime;
    options.placeholder = msg(this, l10n::key::taskDueDate);
    auto* due = new AppDateTimePicker(options, callbacks.onDueDateChanged, callbacks.onDueDateCleared);
    // Must come after construction, which sets the picker's general name.
    due->setObjectName(QStringLiteral("taskDueDatePicker"));
    column->addWidget(due);
    // Setting the focus on the whole row puts the cursor in the text line.
    setFocusProxy(m_text);
}

// ---------------------------------------------------------------- reminder period

const QStringList& ReminderPeriodField::periods()
{
    // The order matters: it is the order of the list, and the first entry is the one shown for an
    // unknown value.
    static const QStringList values{QStringLiteral("on_the_day"), QStringLiteral("1_day"),
                                    QStringLiteral("3_days"),     QStringLiteral("1_week"),
                                    QStringLiteral("2_weeks"),    QStringLiteral("1_month")};
    return values;
}

ReminderPeriodField::ReminderPeriodField(const QString& value, std::function<void(QString)> onChanged,
                                         QWidget* parent)
    : QComboBox(parent)
{
    setObjectName(QStringLiteral("reminderPeriodField"));
    leaveWheelToPage(this);
    setFrame(false);
    const AppLocalizations l10n = AppLocalizations::of(this);
    for (const QString& period : periods()) {
        // The stored identifier travels as the entry's data, so what is reported does not depend
        // on the interface language.
        addItem(getReminderPeriodLabel(period, l10n), period);
    }
    // A stored value that is none of the six shows the first, and stays until the user picks.
    setCurrentIndex(std::max(0, static_cast<int>(periods().indexOf(value))));
    // activated fires for a choice by the user, not for setCurrentIndex, so showing the first
    // entry for an unknown value reports nothing. It also fires when the entry already shown is
    // picked again, which lets the user confirm that first entry.
    connect(this, qOverload<int>(&QComboBox::activated), this, [this, onChanged](int index) {
        const QString chosen = itemData(index).toString();
        if (onChanged) {
            onChanged(chosen.isEmpty() ? QStringLiteral("on_the_day") : chosen);
        }
    });
}

} // namespace quorvan
