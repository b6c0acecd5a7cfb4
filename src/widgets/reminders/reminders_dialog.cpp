/*
 * Builds the reminders dialog and runs it as a route that a coroutine waits on. show() creates the
 * dialog and its route, waits until it closes and then runs the hide action if the box was ticked.
 * The constructor lays out the fixed parts once; rebuild() replaces only the main area, after a
 * model change or a new search text. Edits go to the model or to ReminderTaskStatus, and the
 * model's changed signal brings the result back through rebuild().
 */
#include "widgets/reminders/reminders_dialog.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/retire_view.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/themed_label.h"
#include "widgets/reminders/event_alert_options.h"
#include "widgets/reminders/reminder_tile.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// Maps the view model's group names to heading texts. The comparison is exact and case-sensitive,
// and a name not listed here falls through to the "later" heading, so a new group needs its own
// branch.
std::string_view groupTitleKey(const QString& group)
{
    if (group == QLatin1String("Overdue")) {
        return key::overdue;
    }
    if (group == QLatin1String("Today")) {
        return key::today;
    }
    if (group == QLatin1String("Tomorrow")) {
        return key::tomorrow;
    }
    if (group == QLatin1String("This Week")) {
        return key::thisWeek;
    }
    return key::later;
}

// Returns a rule instead of a colour, so the label can work it out from whichever theme it is
// handed. Groups other than Overdue and Today share the surface text colour at 70% opacity.
ThemeColor groupColour(const QString& group)
{
    if (group == QLatin1String("Overdue")) {
        return [](const AppTheme& t) { return t.scheme.error; };
    }
    if (group == QLatin1String("Today")) {
        return [](const AppTheme& t) { return t.primaryText; };
    }
    return [](const AppTheme& t) {
        QColor c = t.scheme.onSurface;
        c.setAlphaF(0.7);
        return c;
    };
}

// The needle must already be lower-case, as only the entry's texts are lowered here; filter() sees
// to that. An absent name counts as no match, and one hit among the four is enough.
bool matches(const ReminderEntry& e, const QString& needle)
{
    const auto has = [&](const std::optional<QString>& text) {
        return text && text->toLower().contains(needle);
    };
    return has(e.displayName()) || has(e.itemName) || has(e.secondaryName()) || has(e.taskName);
}

// Follows the window: a window made smaller while the dialog is open keeps it inside.
QSize dialogSize(const QSize& area)
{
    // A short side under 600 means a small window, which the dialog nearly fills: 500 x 800 gives
    // 468 x 768.
    if (std::min(area.width(), area.height()) < 600) {
        return area - QSize(32, 32);
    }
    // A 1280 x 720 area gives min(640, 1200) = 640 by min(612, 672) = 612.
    return QSize(std::min(640, area.width() - 80), std::min(int(area.height() * 0.85), area.height() - 48));
}

} // namespace

// Keeps the order of groups and entries and drops a group left with no entries, so rebuild() can
// tell from an empty result that nothing matched.
QList<RemindersViewModel::Group> RemindersDialog::filter(const QList<RemindersViewModel::Group>& groups,
                                                         const QString& text)
{
    if (text.isEmpty()) {
        return groups;
    }
    const QString needle = text.toLower();
    QList<RemindersViewModel::Group> out;
    for (const auto& [name, entries] : groups) {
        QList<ReminderEntry> kept;
        for (const ReminderEntry& e : entries) {
            if (matches(e, needle)) {
                kept.append(e);
            }
        }
        if (!kept.isEmpty()) {
            out.append({name, kept});
        }
    }
    return out;
}

RemindersDialog::RemindersDialog(RemindersViewModel& model,
                                 std::function<void(const ReminderEntry&)> onSelect,
                                 std::optional<bool> hideToday, ReminderTaskStatus& status, QWidget* parent)
    : QWidget(parent), m_model(model), m_onSelect(std::move(onSelect)), m_hideToday(hideToday),
      m_status(status)
{
    setObjectName(QStringLiteral("remindersDialog"));
    const AppLocalizations l = AppLocalizations::of(this);

    auto* title = new QWidget;
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    auto* icon = new IconLabel(QStringLiteral("event"), 24);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onPrimary; });
    titleRow->addWidget(icon);
    titleRow->addWidget(new ThemedLabel(l.text(key::upcomingEvents), TextRole::titleLarge,
                                        [](const AppTheme& t) { return t.scheme.onPrimary; }),
                        1);
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("remindersClose"));
    close->setIcon(
        materialIcon(QStringLiteral("close"), [](const AppTheme& t) { return t.scheme.onPrimary; }));
    close->setAutoRaise(true);
    close->setToolTip(QWidget::tr("Close"));
    connect(close, &QToolButton::clicked, this, [this] { closeRoute(this); });
    titleRow->addWidget(close);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* alertRow = new QHBoxLayout;
    alertRow->addWidget(new ThemedLabel(l.text(key::eventAlertSetting), TextRole::bodyMedium), 1);
    QList<AppDropdownItem> choices;
    for (int days : eventAlertChoices()) {
        choices.append(AppDropdownItem{days, eventAlertLabel(l, days), QString()});
    }
    auto* alertDays = new AppDropdown(m_model.alertDays(), choices,
                                      [this](const QVariant& v) { m_model.setAlertDays(v.toInt()); });
    alertDays->setObjectName(QStringLiteral("eventAlertDropdown"));
    alertRow->addWidget(alertDays);
    column->addLayout(alertRow);

    m_searchField = new SearchField(QString(), l.text(key::searchEvents));
    m_searchField->setObjectName(QStringLiteral("remindersSearch"));
    connect(m_searchField, &SearchField::changed, this, &RemindersDialog::setSearchText);
    column->addWidget(m_searchField);

    // Only this layout's content is swapped by rebuild(). The search field sits outside it, so
    // typing does not destroy the field being typed in.
    m_mainHost = new QVBoxLayout;
    column->addLayout(m_mainHost, 1);

    // No value means the dialog was opened without a hide action, so there is no box; otherwise
    // the checkbox overwrites the value on a toggle and show() reads it at closing.
    if (m_hideToday) {
        auto* hideRow = new QHBoxLayout;
        auto* box = new AppCheckbox(false, [this](bool on) { m_hideToday = on; });
        box->setObjectName(QStringLiteral("remindersHideToday"));
        hideRow->addWidget(box);
        hideRow->addWidget(new ThemedLabel(l.text(key::remindersHideToday), TextRole::bodyMedium), 1);
        column->addLayout(hideRow);
    }

    auto* dialog = new HeaderDialog(title, std::nullopt, body, QMargins(24, 16, 24, 16));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(dialog);
    connect(&m_model, &RemindersViewModel::changed, this, &RemindersDialog::rebuild);
    rebuild();
}

void RemindersDialog::setSearchText(const QString& text)
{
    m_search = text;
    rebuild();
}

QWidget* RemindersDialog::message(const QString& icon, const QString& text, const QString& subtitle)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->addStretch();
    auto* glyph = new IconLabel(icon, 48);
    QColor pale = currentTheme().scheme.onSurfaceVariant;
    glyph->setColor(pale);
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    auto* label = new ThemedLabel(text, TextRole::titleMedium);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    column->addWidget(label);
    if (!subtitle.isEmpty()) {
        auto* sub = new ThemedLabel(subtitle, TextRole::bodySmall,
                                    [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        sub->setAlignment(Qt::AlignHCenter);
        sub->setWordWrap(true);
        column->addWidget(sub);
    }
    column->addStretch();
    return box;
}

// Picks one state for the main area, and the first match wins: alerts off, loading with nothing
// held yet, groups, no match, empty. A reload therefore leaves a list that is already there on
// screen. With three reminders and a search that matches none, filter() returns an empty list
// while hasReminders() is still true, which gives "no-match".
void RemindersDialog::rebuild()
{
    const AppLocalizations l = AppLocalizations::of(this);
    m_searchField->setVisible(m_model.hasReminders());
    // A status picked on a tile changes the model at once: that tile is still in its own call.
    retireView(m_main);
    const QList<RemindersViewModel::Group> groups = filter(m_model.groupedReminders(), m_search);
    if (!m_model.alertsEnabled()) {
        m_mainState = QStringLiteral("off");
        m_main = message(QStringLiteral("notifications_off"), l.text(key::eventAlertsOff), QString());
    } else if (m_model.isLoading() && !m_model.hasReminders()) {
        m_mainState = QStringLiteral("loading");
        m_main = new QWidget;
        auto* centre = new QVBoxLayout(m_main);
        centre->addWidget(new BusySpinner(32, 3), 0, Qt::AlignCenter);
    } else if (!groups.isEmpty()) {
        m_mainState = QStringLiteral("groups");
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        auto* list = new QWidget;
        auto* column = new QVBoxLayout(list);
        column->setContentsMargins(0, 0, 8, 0);
        column->setSpacing(8);
        // One reading of the clock serves the whole list, so tiles built around midnight agree on
        // the current day.
        const QDateTime now = m_model.now();
        for (const auto& [name, entries] : groups) {
            auto* heading =
                new ThemedLabel(l.text(groupTitleKey(name)), TextRole::titleSmall, groupColour(name), 700);
            heading->setObjectName(QStringLiteral("reminderGroup"));
            column->addWidget(heading);
            for (const ReminderEntry& e : entries) {
                std::function<void(const QString&)> statusAction;
                // The action stays empty unless the entry is a task with a status, on an item not
                // received read-only; an empty action tells the tile that the status cannot be
                // changed here.
                if (e.isTask && e.status && !m_status.isReadOnlyReceived(e.itemId)) {
                    // The entry is captured by value, since the filtered list is local to
                    // rebuild() and gone by the time a status is picked.
                    statusAction = [this, e](const QString& statusId) {
                        m_model.applyTaskStatus(e, statusId);
                        // A task held in a field is addressed by item and field: item "a1" with
                        // field "f2" gives "a1:f2", without a field just "a1".
                        const QString taskId =
                            e.fieldKey ? e.itemId + QLatin1Char(':') + *e.fieldKey : e.itemId;
                        m_status.updateTaskStatus(taskId, statusId);
                    };
                }
                auto* tile = new ReminderTile(
                    e,
                    [this, e] {
                        // The dialog closes first; the selection then opens the item.
                        const auto select = m_onSelect;
                        // The callback was copied to a local first so that no member of the dialog
                        // is read after this call, which leads to its deletion.
                        closeRoute(this);
                        if (select) {
                            select(e);
                        }
                    },
                    statusAction, now);
                column->addWidget(tile);
            }
        }
        column->addStretch();
        scroll->setWidget(list);
        m_main = scroll;
    } else if (m_model.hasReminders() && !m_search.isEmpty()) {
        m_mainState = QStringLiteral("no-match");
        m_main = message(QStringLiteral("search_off"), l.text(key::noEventsFound),
                         l.text(key::tryDifferentSearch));
    } else {
        m_mainState = QStringLiteral("empty");
        m_main = message(QStringLiteral("event_busy"), l.text(key::noUpcomingEvents),
                         l.text(key::upcomingEventsEmptyState));
    }
    m_mainHost->addWidget(m_main);
}

QCoro::Task<void> RemindersDialog::show(const QWidget* context,
                                        std::function<QCoro::Task<void>()> hideTodayAction,
                                        std::function<void(const ReminderEntry&)> onSelect,
                                        RemindersViewModel& model, ReminderTaskStatus& status)
{
    // An optional of false both asks for the box and matches its unticked start; no value leaves
    // it out. The dialog keeps references to model and status, so both must outlive it.
    auto* dialog = new RemindersDialog(model, std::move(onSelect),
                                       hideTodayAction ? std::optional<bool>(false) : std::nullopt, status);
    QPointer<RemindersDialog> watch(dialog);
    std::optional<bool> hide;
    auto* route = new DialogRoute(dialog);
    route->setSizeForArea(dialogSize);
    // The route deletes the dialog once closed: the choice is read as it closes.
    QObject::connect(route, &OverlayRoute::finished, route, [&hide, watch] {
        if (watch) {
            hide = watch->hideToday();
        }
    });
    Navigator* nav = Navigator::of(context);
    if (!nav) {
        // Without a navigator nothing takes over the route, so it is deleted here and the hide
        // action is not run.
        delete route;
        co_return;
    }
    co_await nav->open(route);
    // No value counts as not ticked, which covers a dialog without the box. The action runs only
    // after the route has closed, and show() completes after it.
    if (hide.value_or(false) && hideTodayAction) {
        co_await hideTodayAction();
    }
}

} // namespace quorvan
