/*
 * Builds a clickable row for one reminder: icon, title, an optional line with context and due
 * text, and at most one trailing widget. The constructor works all of it out from the entry and
 * the time passed in. statusText() and contextText() return none when they have nothing to say,
 * and that part is then left out. Taps and status choices go out through callbacks; the tile does
 * not change the entry itself.
 */
#include "widgets/reminders/reminder_tile.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// The status supplies a text key and the callback resolves it in the current language.
QString statusLabel(const TaskStatus& status, const AppLocalizations& l)
{
    return status.getLocalizedLabel([&l](const QString& k) { return l.text(k.toStdString()); });
}

// A small rounded chip: a dot in the status colour and its label.
QWidget* statusChip(const TaskStatus& status, const AppLocalizations& l, double radius)
{
    const QColor colour = QColor::fromRgba(status.color);
    auto* chip = new QFrame;
    chip->setObjectName(QStringLiteral("statusChip"));
    QColor fill = colour;
    fill.setAlphaF(0.1);
    // The id selector keeps the fill off the dot and the label inside. HexArgb carries the 10%
    // opacity, which a plain name() would drop.
    chip->setStyleSheet(QStringLiteral("#statusChip { background: %1; border-radius: %2px; }")
                            .arg(fill.name(QColor::HexArgb))
                            .arg(radius));
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(4);
    auto* dot = new QLabel;
    // Half of 8 px as the radius makes the square a circle.
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(colour.name()));
    auto* text = new ThemedLabel(
        statusLabel(status, l), TextRole::bodySmall, [colour](const AppTheme&) { return colour; }, 500);
    row->addWidget(dot);
    row->addWidget(text);
    return chip;
}

} // namespace

// Words the due date relative to `now`. Overdue is tested first: -1 gives "yesterday" and -3
// becomes 3 days ago. Today and tomorrow return none, 2 to 7 give "in N days", and from 8 on the
// date itself is shown.
std::optional<QString> ReminderTile::statusText(const ReminderEntry& r, const QDateTime& now,
                                                const AppLocalizations& l)
{
    const int days = r.daysUntilDue(now);
    if (r.isOverdue(now)) {
        return days == -1 ? l.text(key::yesterday) : l.format(key::daysAgo, -days);
    }
    if (r.isDueToday(now) || days == 1) {
        return std::nullopt;
    }
    if (days > 7) {
        return FormatUtils::formatDate(FormatContext::current(), r.dueDate);
    }
    return l.format(key::inDays, days);
}

// A task shows its secondary name, other entries the label of the field that holds the date. No
// field, or a label that is blank after trimming, gives none.
std::optional<QString> ReminderTile::contextText(const ReminderEntry& r, const AppLocalizations& l)
{
    if (r.isTask) {
        return r.secondaryName();
    }
    if (r.fieldKey) {
        // A temporary field with just key and label, enough to ask displayFieldLabel() for the
        // text to show.
        VaultItemField field;
        field.key = *r.fieldKey;
        field.label = r.fieldLabel.value_or(QString());
        const QString label = displayFieldLabel(field, l).trimmed();
        if (!label.isEmpty()) {
            return label;
        }
    }
    return std::nullopt;
}

ReminderTile::ReminderTile(const ReminderEntry& r, std::function<void()> onTap,
                           std::function<void(const QString&)> onStatusChanged, const QDateTime& now,
                           QWidget* parent)
    : QFrame(parent), m_onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("reminderTile"));
    setCursor(Qt::PointingHandCursor);
    const AppLocalizations l = AppLocalizations::of(this);
    const AppTheme& theme = currentTheme();
    const double radius = currentAppearance().cornerRadius();
    const bool overdue = r.isOverdue(now);
    const bool today = r.isDueToday(now);
    // Overdue takes precedence over today. With neither, the icon and the due text fall back to
    // their own plain colours.
    const std::optional<QColor> emphasis = overdue ? std::optional<QColor>(theme.scheme.error)
                                           : today ? std::optional<QColor>(theme.primaryText)
                                                   : std::nullopt;
    setStyleSheet(QStringLiteral("#reminderTile { background: %1; border-radius: %2px; }")
                      .arg(theme.cardColor.name(QColor::HexArgb))
                      .arg(radius));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 12, 8);
    row->setSpacing(16);
    auto* icon = new IconLabel(getIconForItemType(canonicalItemType(r.itemType)), 24);
    icon->setColor(emphasis.value_or(theme.scheme.onSurface));
    row->addWidget(icon);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = new ThemedLabel(r.displayName(), TextRole::bodyMedium, {}, 500);
    title->setObjectName(QStringLiteral("reminderTitle"));
    // QLabel would otherwise guess the format, and a name such as "<b>x</b>" would be rendered as
    // markup.
    title->setTextFormat(Qt::PlainText);
    // An explicit minimum replaces the one derived from the text, so a long name cannot force the
    // tile wider.
    title->setMinimumWidth(40);
    column->addWidget(title);
    const std::optional<QString> context = contextText(r, l);
    const std::optional<QString> status = statusText(r, now, l);
    // With neither part no label is created, the case in which subtitle() returns an empty string.
    if (context || status) {
        // Outside texts (names, labels) are escaped before they join the styled line.
        QColor contextColour = theme.scheme.onSurface;
        contextColour.setAlphaF(0.6);
        QColor statusColour = theme.scheme.onSurface;
        statusColour.setAlphaF(0.7);
        QString html;
        if (context) {
            // Both values go into a single arg() call, which replaces them in one pass: a "%1"
            // inside a label stays as it is instead of being taken for a placeholder.
            html += QStringLiteral("<span style=\"color:%1\">%2</span>")
                        .arg(contextColour.name(QColor::HexArgb), context->toHtmlEscaped());
        }
        if (context && status) {
            html += QStringLiteral(" · ");
        }
        if (status) {
            html += QStringLiteral("<span style=\"color:%1;%2\">%3</span>")
                        .arg(emphasis.value_or(statusColour).name(QColor::HexArgb),
                             overdue || today ? QStringLiteral("font-weight:600") : QString(),
                             status->toHtmlEscaped());
        }
        m_subtitle = new QLabel(html);
        m_subtitle->setObjectName(QStringLiteral("reminderSubtitle"));
        m_subtitle->setTextFormat(Qt::RichText);
        m_subtitle->setWordWrap(true);
        m_subtitle->setFont(theme.font(TextRole::bodySmall));
        column->addWidget(m_subtitle);
    }
    row->addLayout(column, 1);

    // The first match decides the one trailing widget, and m_trailing records which it was. A
    // status is editable only when there is a callback to report to, otherwise it is a plain chip.
    // Entries without a status get a warning when overdue, a clock when due today, or nothing.
    if (r.status && onStatusChanged) {
        QList<AppDropdownItem> items;
        // An entry that brings no status list of its own offers the default ones.
        const QList<TaskStatus> statuses = r.statuses.isEmpty() ? defaultTaskStatuses() : r.statuses;
        for (const TaskStatus& s : statuses) {
            items.append(AppDropdownItem{s.id, statusLabel(s, l), QString()});
        }
        // The callback is copied into the handler because the constructor's parameter is gone by
        // the time a choice is made.
        auto* dropdown = new AppDropdown(
            r.status->id, items, [onStatusChanged](const QVariant& v) { onStatusChanged(v.toString()); });
        dropdown->setObjectName(QStringLiteral("reminderStatusDropdown"));
        row->addWidget(dropdown);
        m_trailing = QStringLiteral("status-dropdown");
    } else if (r.status) {
        row->addWidget(statusChip(*r.status, l, radius));
        m_trailing = QStringLiteral("status-chip");
    } else if (overdue) {
        auto* warning = new IconLabel(QStringLiteral("warning_amber"), 20);
        warning->setColor(theme.scheme.error);
        row->addWidget(warning);
        m_trailing = QStringLiteral("warning");
    } else if (today) {
        auto* clock = new IconLabel(QStringLiteral("schedule"), 20);
        clock->setColor(theme.scheme.primary);
        row->addWidget(clock);
        m_trailing = QStringLiteral("schedule");
    }
}

// Lets a text document strip the spans and undo the escaping, so the result reads like "Label · in
// 3 days".
QString ReminderTile::subtitle() const
{
    if (!m_subtitle) {
        return {};
    }
    QTextDocument doc;
    doc.setHtml(m_subtitle->text());
    return doc.toPlainText();
}

// Acts on release and only inside the tile, so dragging off it before letting go cancels the tap.
// Other buttons, and a tile without a callback, get the default handling.
void ReminderTile::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && m_onTap) {
        m_onTap();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

} // namespace quorvan
