/*
 * Presents a task list as rows, a timeline or a kanban board. TaskRowsModel flattens plain tasks
 * or date groups into rows, and TaskTileDelegate measures, paints and hit-tests those rows,
 * reporting clicks through the hooks it was given. TaskListView joins one model to one delegate,
 * and KanbanBoardView builds one such list per status, inside a strip that scrolls sideways.
 * Nothing here changes a task: clicks go out through hooks, drops and mode choices through
 * signals, and new content comes back in through the show and set methods. Theme changes discard
 * cached heights, restyle the selector and rebuild the board's columns.
 */
#include "widgets/tasks/task_views.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/utils/json_input.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/app_scroll_button.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/sharing/share_direction_indicator.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace k = l10n::key;

namespace {

// Side of the square click area around the completion box. It is also the least height of a task
// row, so the area fits inside its row.
constexpr int kCheckArea = 44;
// Caps the label text alone; the chip's padding, dot and arrow come on top of it.
constexpr int kChipMaxWidth = 100;
// Width kept free at the left of timeline rows for the dots and the line joining them; task boxes
// and heading texts start after it.
constexpr int kTimelineRail = 28;
// A scroll button moves the board this far, this fast.
constexpr int kScrollStep = 250;
constexpr int kScrollMs = 300;
// A dragged task names its item and its field: two short texts.
constexpr std::size_t kMaxDropBytes = 4096;
constexpr std::size_t kMaxDropItems = 8;

QColor statusColor(const TaskStatus& status)
{
    // fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb would ignore.
    return QColor::fromRgba(status.color);
}

// Takes the colour by value, so the caller's theme colour stays as it was; alpha runs from 0.0 to
// 1.0.
QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(alpha);
    return c;
}

// These two are fixed and do not follow the theme, unlike the other colours used for painting
// rows.
const QColor kOverdueRed(0xD3, 0x2F, 0x2F);
const QColor kCompletedGreen(0x2E, 0x7D, 0x32);

} // namespace

QString statusLabel(const TaskStatus& status, const AppLocalizations& l10n)
{
    return status.getLocalizedLabel([&](const QString& key) { return l10n.text(key.toStdString()); });
}

QIcon statusDotIcon(const QColor& color, int size)
{
    QPixmap pm(size, size);
    // A new pixmap has undefined content, so it must be cleared or the corners around the dot
    // would show garbage.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(0, 0, size, size);
    // The painter has to finish before the pixmap is copied into the icon.
    p.end();
    return QIcon(pm);
}

// Takes milliseconds since the epoch and shows the day in local time, so the same value may read
// as different dates in different time zones.
QString formatTaskDate(qint64 ms)
{
    return FormatUtils::formatDate(FormatContext::current(),
                                   QDateTime::fromMSecsSinceEpoch(ms).toLocalTime());
}

QString kanbanDayText(qint64 dueMs, const QDateTime& now, const AppLocalizations& l10n)
{
    // The difference is signed, counted from now to the due date: 1 gives tomorrow, -1 yesterday,
    // and anything further off in either direction falls back to the written date.
    switch (calendarDaysBetween(now, QDateTime::fromMSecsSinceEpoch(dueMs))) {
    case 0:
        return l10n.text(k::today);
    case 1:
        return l10n.text(k::tomorrow);
    case -1:
        return l10n.text(k::yesterday);
    default:
        return formatTaskDate(dueMs);
    }
}

QString timelineGroupText(const TimelineGroup& group, const AppLocalizations& l10n)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a label is added. The empty return after the switch covers values outside the
    // enumeration.
    switch (group.label) {
    case TimelineLabel::overdue:
        return l10n.text(k::overdue);
    case TimelineLabel::today:
        return l10n.text(k::today);
    case TimelineLabel::tomorrow:
        return l10n.text(k::tomorrow);
    case TimelineLabel::noDueDate:
        return l10n.text(k::noDueDate);
    case TimelineLabel::date:
        // For a date group the key is itself a time in milliseconds since the epoch, so it can be
        // formatted directly.
        return formatTaskDate(group.key);
    case TimelineLabel::weekday:
        // The weekday name comes from the locale of the app's language, not from the system's
        // default locale.
        return NumeralLocalizer::localize(
            QLocale(l10n.localeName()).toString(group.day, QStringLiteral("dddd")), l10n.localeName());
    }
    return {};
}

// ---------------------------------------------------------------- model

TaskRowsModel::TaskRowsModel(QObject* parent) : QAbstractListModel(parent) {}

// Replaces all rows in one model reset, so views drop their old indexes and lay out again. These
// rows carry an empty group, which is only of use to timeline painting.
void TaskRowsModel::setTasks(const QList<TaskEntry>& tasks)
{
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(tasks.size());
    for (const TaskEntry& t : tasks) {
        m_rows.append(Row{Kind::task, t, {}, false, 0});
    }
    endResetModel();
}

// Turns groups into a flat list, each heading followed by its tasks. A group of three tasks
// becomes four rows: a heading with groupSize 3, then three task rows with groupSize 0.
void TaskRowsModel::setTimeline(const QList<TimelineGroup>& groups)
{
    beginResetModel();
    m_rows.clear();
    for (qsizetype g = 0; g < groups.size(); ++g) {
        TimelineGroup heading = groups[g];
        const QList<TaskEntry> tasks = heading.tasks;
        // The heading is copied into every row of its group, so its task list is emptied first;
        // otherwise each row would carry the whole group along. The tasks were taken out just
        // above, which is why that line must come first.
        heading.tasks.clear();
        // Marks the heading and the tasks of the final group alike, so that the delegate draws no
        // connecting line beyond the last heading.
        const bool last = g == groups.size() - 1;
        m_rows.append(Row{Kind::heading, {}, heading, last, int(tasks.size())});
        for (const TaskEntry& t : tasks) {
            m_rows.append(Row{Kind::task, t, heading, last, 0});
        }
    }
    endResetModel();
}

// Collects the tasks in row order and leaves the headings out, so for a timeline the result
// follows the grouping.
QList<TaskEntry> TaskRowsModel::tasks() const
{
    QList<TaskEntry> out;
    for (const Row& r : m_rows) {
        if (r.kind == Kind::task) {
            out.append(r.task);
        }
    }
    return out;
}

int TaskRowsModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a row has no children, and Qt expects 0 for a valid parent.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant TaskRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size()) {
        return {};
    }
    const Row& r = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // A heading gives an empty text here, since its visible label depends on the language and
        // is built by the delegate. An unnamed task gives an empty text as well.
        return r.kind == Kind::task ? r.task.name.value_or(QString()) : QString();
    case kindRole:
        return static_cast<int>(r.kind);
    case taskIdRole:
        return r.task.id;
    default:
        return {};
    }
}

// Headings are enabled but can be neither selected nor dragged; for tasks, dragging depends on the
// draggable switch.
Qt::ItemFlags TaskRowsModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = Qt::ItemIsEnabled;
    if (index.isValid() && m_rows.at(index.row()).kind == Kind::task) {
        f |= Qt::ItemIsSelectable;
        if (m_draggable) {
            f |= Qt::ItemIsDragEnabled;
        }
    }
    // Set outside the index check on purpose: Qt asks with an invalid index for the empty space of
    // a view, so an empty column can still take a drop.
    if (m_acceptsDrops) {
        f |= Qt::ItemIsDropEnabled;
    }
    return f;
}

QStringList TaskRowsModel::mimeTypes() const
{
    return {QString::fromLatin1(kTaskMimeType)};
}

// Packs the item id, and the field key if there is one, as compact JSON under the app's own MIME
// type. Only the first index is used, so one drag carries one task. dropMimeData reads the same
// two keys, and the two must change together.
QMimeData* TaskRowsModel::mimeData(const QModelIndexList& indexes) const
{
    if (indexes.isEmpty()) {
        return nullptr;
    }
    const TaskEntry& t = m_rows.at(indexes.first().row()).task;
    QJsonObject o{{QStringLiteral("id"), taskItemId(t)}};
    if (t.fieldKey) {
        o.insert(QStringLiteral("fieldKey"), *t.fieldKey);
    }
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kTaskMimeType), QJsonDocument(o).toJson(QJsonDocument::Compact));
    return mime;
}

// Row, column and parent do not matter, because a drop is reported without its position: landing
// anywhere in a list means the same thing.
bool TaskRowsModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) const
{
    return m_acceptsDrops && data && data->hasFormat(QString::fromLatin1(kTaskMimeType));
}

// Inserts no row. It reads the id and the optional field key and emits taskDropped; the list
// changes only when its owner supplies new tasks.
bool TaskRowsModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                 const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent)) {
        return false;
    }
    // A drop may come from another program: it is read as any outside JSON is.
    const auto o = parseJsonInput<nlohmann::ordered_json>(data->data(QString::fromLatin1(kTaskMimeType)),
                                                          JsonLimits(kMaxDropBytes, kMaxDropItems));
    // Looks up one text and gives nullopt when the document is not an object, the key is missing
    // or its value is not a string. A malformed payload thus ends in the empty id check below.
    const auto textOf = [&o](const char* key) -> std::optional<QString> {
        const auto it = o.is_object() ? o.find(key) : o.end();
        return it != o.end() && it->is_string() ? std::optional<QString>(QString::fromStdString(*it))
                                                : std::nullopt;
    };
    const QString id = textOf("id").value_or(QString());
    if (id.isEmpty()) {
        return false;
    }
    // Kept optional, so a receiver can tell a task dragged without a field key from one whose key
    // is an empty text.
    const std::optional<QString> fieldKey = textOf("fieldKey");
    Q_EMIT taskDropped(id, fieldKey);
    return true;
}

// ---------------------------------------------------------------- delegate

TaskTileDelegate::TaskTileDelegate(Style style, TaskRowHooks hooks, QObject* parent)
    : QStyledItemDelegate(parent), m_style(style), m_hooks(std::move(hooks))
{
    // The cached heights go first: the signal makes the view lay out again, and that layout asks
    // for sizes, which must be measured with the new fonts. The invalid index stands for all rows.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        m_heights.reset();
        Q_EMIT sizeHintChanged(QModelIndex());
    });
}

namespace {

// `ltr`, a place in `row` laid out left to right, where a right-to-left layout puts it: rows are
// laid out left to right and each place drawn or hit goes through here.
QRect inRowDirection(const QRect& row, const QRect& ltr)
{
    // Mirrors within the row: in a row from x 0 with width 300, a 44-pixel box at x 0 moves to x
    // 256. Applying it twice would undo the mirroring, so places are kept left to right until they
    // are drawn or hit.
    return QGuiApplication::isRightToLeft() ? QStyle::visualRect(Qt::RightToLeft, row, ltr) : ltr;
}

// Square click area, centred vertically in the row. In a timeline it is shifted past the rail, so
// it starts at x 28 of the row.
QRect checkLtr(const QRect& row, bool timeline)
{
    const int left = row.left() + (timeline ? kTimelineRail : 0);
    return QRect(left, row.top() + (row.height() - kCheckArea) / 2, kCheckArea, kCheckArea);
}

// Measures the status chip at the right end of the row, in left-to-right coordinates. With a menu,
// a 60-pixel label gives a width of 60 + 48 = 108; without one, 60 + 16 = 76. A 140-pixel label
// counts as 100 and is elided when painted. Painting and hit testing both come here, so what is
// drawn and what is clickable stay the same.
QRect chipLtr(const QRect& row, const QString& label, bool withMenu)
{
    QFont f = currentTheme().font(TextRole::labelMedium);
    f.setWeight(QFont::DemiBold);
    const int text = std::min(QFontMetrics(f).horizontalAdvance(label), kChipMaxWidth);
    // The 48 pixels hold the dot and its gap on the left (19) and the arrow on the right (24),
    // which leaves 5 spare for the text. The 16 are plain padding, 8 on each side.
    const int extra = withMenu ? 48 : 16;
    const int w = text + extra;
    const int h = QFontMetrics(f).height() + 8;
    return QRect(row.right() - 8 - w, row.top() + (row.height() - h) / 2, w, h);
}

} // namespace

// Takes the row as painted: for a card, the caller has to inset the rectangle first, as
// editorEvent does.
QRect TaskTileDelegate::checkRect(const QRect& row) const
{
    return inRowDirection(row, checkLtr(row, m_style == Style::timeline));
}

QRect TaskTileDelegate::chipRect(const QRect& row, const QString& label) const
{
    // Whether a status hook is set decides the chip's width, so it is passed here just as paint
    // passes it.
    return inRowDirection(row, chipLtr(row, label, bool(m_hooks.statusChange)));
}

// Returns the three heights, measured on first use and kept until a theme change resets them.
const TaskTileDelegate::RowHeights& TaskTileDelegate::rowHeights() const
{
    // The views ask for the size of every row at each layout pass (thousands of rows): the three
    // heights are measured once per theme.
    if (!m_heights) {
        const int body = QFontMetrics(currentTheme().font(TextRole::bodyMedium)).height();
        const int small = QFontMetrics(currentTheme().font(TextRole::bodySmall)).height();
        const int extra = m_style == Style::card ? 12 : 0;
        // Order is heading, plain, dated. With a body font 20 high and a small font 16 high, that
        // is 36, max(44, 32) = 44 and max(44, 50) = 50; cards add 12, giving 56 and 62. The extra
        // covers the 8 pixels a card loses to its inset and leaves 4 more.
        m_heights = RowHeights{small + 20, std::max(kCheckArea, body + 12) + extra,
                               std::max(kCheckArea, body + small + 2 + 12) + extra};
    }
    return *m_heights;
}

QSize TaskTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = qobject_cast<const TaskRowsModel*>(index.model());
    // The option may come without a usable rectangle, so a fixed width stands in for it.
    const int width = option.rect.width() > 0 ? option.rect.width() : 300;
    const RowHeights& heights = rowHeights();
    if (!model) {
        return QSize(width, heights.plain);
    }
    const TaskRowsModel::Row& row = model->row(index.row());
    if (row.kind == TaskRowsModel::Kind::heading) {
        return QSize(width, heights.heading);
    }
    const bool dateLine = row.task.dueDate || row.task.completedAt;
    return QSize(width, dateLine ? heights.dated : heights.plain);
}

// Draws the group's dot, the line down to the next group, the label and a badge with the number of
// tasks. It leaves pen, brush and font changed; paint saves and restores the painter around the
// call.
void TaskTileDelegate::paintHeading(QPainter* p, const QStyleOptionViewItem& option,
                                    const TaskRowsModel::Row& row) const
{
    const AppTheme& theme = currentTheme();
    const QRect r = option.rect;
    const AppLocalizations l10n = AppLocalizations::of(option.widget);
    // Overdue wins over today, and other groups get the neutral outline colour.
    const QColor dot =
        row.group.overdue ? kOverdueRed : (row.group.today ? theme.scheme.primary : theme.scheme.outline);
    p->setPen(Qt::NoPen);
    p->setBrush(dot);
    p->drawEllipse(inRowDirection(r, QRect(r.left() + 1, r.top() + (r.height() - 14) / 2, 14, 14)));
    if (!row.lastGroup) {
        p->setBrush(withAlpha(theme.scheme.outline, 0.3));
        // Starts at the lower edge of the dot: in a row 36 high the dot spans 11 to 25 and the
        // line begins at (36 + 14) / 2 = 25. At x 7 with width 2 it runs through the middle of the
        // dot, and the task rows draw their part at the same x.
        p->drawRect(inRowDirection(r, QRect(r.left() + 7, r.top() + (r.height() + 14) / 2, 2, r.height())));
    }
    QFont f = theme.font(TextRole::bodySmall);
    f.setWeight(QFont::DemiBold);
    p->setFont(f);
    p->setPen(row.group.overdue ? kOverdueRed
                                : (row.group.today ? theme.primaryText : theme.scheme.onSurface));
    const QString label = timelineGroupText(row.group, l10n);
    const QRect textRect(r.left() + kTimelineRail, r.top(), r.width() - kTimelineRail, r.height());
    p->drawText(inRowDirection(r, textRect), Qt::AlignVCenter | Qt::AlignLeft, label);
    // The count badge.
    const QString countText = NumeralLocalizer::localize(QString::number(row.groupSize), l10n.localeName());
    QFont cf = theme.font(TextRole::labelSmall);
    const QFontMetrics cm(cf);
    // Measured with the label's own semi-bold font; another font would leave a wrong gap or let
    // the badge overlap the text.
    const int lx = textRect.left() + QFontMetrics(f).horizontalAdvance(label) + 8;
    // The count follows the label: to its left in a right-to-left layout.
    const QRect badge = inRowDirection(r, QRect(lx, r.top() + (r.height() - cm.height() - 4) / 2,
                                                cm.horizontalAdvance(countText) + 12, cm.height() + 4));
    const double radius = currentAppearance().cornerRadius();
    p->setPen(Qt::NoPen);
    p->setBrush(theme.scheme.surfaceContainerHighest);
    p->drawRoundedRect(badge, radius, radius);
    p->setFont(cf);
    p->setPen(theme.scheme.onSurface);
    p->drawText(badge, Qt::AlignCenter, countText);
}

QString TaskTileDelegate::titleOf(const TaskEntry& task, const AppLocalizations& l10n) const
{
    if (task.name) {
        return *task.name;
    }
    return m_style == Style::card ? QStringLiteral("Untitled") : l10n.text(k::untitled);
}

// Paints one row. Places are worked out left to right and mirrored at the moment of drawing, while
// textRight moves inwards as the chip and the share marker take their space. The title and the
// date line get what remains between the box and textRight, so the order of the steps matters.
void TaskTileDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = qobject_cast<const TaskRowsModel*>(index.model());
    if (!model) {
        return;
    }
    const TaskRowsModel::Row& row = model->row(index.row());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (row.kind == TaskRowsModel::Kind::heading) {
        paintHeading(p, option, row);
        p->restore();
        return;
    }
    const AppTheme& theme = currentTheme();
    const AppLocalizations l10n = AppLocalizations::of(option.widget);
    const TaskEntry& t = row.task;
    QRect r = option.rect;
    const double radius = currentAppearance().cornerRadius();
    if (m_style == Style::card) {
        // The gap between cards comes from this inset. editorEvent applies the same numbers, and
        // both must change together or clicks would miss the drawn places.
        r.adjust(2, 4, -2, -4);
        p->setPen(QPen(theme.scheme.outlineVariant, 1));
        p->setBrush(theme.cardColor);
        // The half-pixel shift puts the one-pixel border on pixel centres, so it is drawn sharp.
        p->drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    } else if (m_style == Style::timeline) {
        if (!row.lastGroup) {
            p->setPen(Qt::NoPen);
            p->setBrush(withAlpha(theme.scheme.outline, 0.3));
            // Uses the full height of the row, so the pieces of neighbouring rows meet in one
            // unbroken line.
            p->drawRect(inRowDirection(
                option.rect, QRect(option.rect.left() + 7, option.rect.top(), 2, option.rect.height())));
        }
    }
    if (option.state & QStyle::State_MouseOver) {
        p->fillRect(r, withAlpha(theme.scheme.onSurface, 0.04));
    }
    const bool completed = isTaskCompleted(t);
    const bool readOnly = m_hooks.readOnly && m_hooks.readOnly(t);
    // Completion box. The row is laid out left to right: each place goes through inRowDirection.
    const QRect checkAt = checkLtr(r, m_style == Style::timeline);
    const QRect check = inRowDirection(r, checkAt);
    // The visible box is only 16 pixels wide, centred in the 44-pixel area that reacts to clicks.
    const QRect box(check.center().x() - 8, check.center().y() - 8, 16, 16);
    p->setPen(QPen(
        readOnly ? theme.hintColor : (completed ? theme.scheme.primary : theme.scheme.onSurfaceVariant), 2));
    p->setBrush(completed ? (readOnly ? theme.hintColor : theme.scheme.primary) : QColor(Qt::transparent));
    // Pulled in by one pixel, half the pen's width, so the outline stays inside the box.
    p->drawRoundedRect(QRectF(box).adjusted(1, 1, -1, -1), 2, 2);
    if (completed) {
        p->setPen(QPen(theme.scheme.onPrimary, 2));
        QPainterPath tick;
        // The points come from the box after mirroring, so the tick keeps its shape in both
        // directions and only its position changes.
        tick.moveTo(box.left() + 4, box.center().y());
        tick.lineTo(box.left() + 7, box.bottom() - 4);
        tick.lineTo(box.right() - 3, box.top() + 4);
        p->setBrush(Qt::NoBrush);
        p->drawPath(tick);
    }
    // Status chip (cards show the status by their column).
    int textRight = r.right() - 8;
    if (m_style != Style::card) {
        const TaskStatus status = shownStatus(model->statuses(), t.status, completed);
        const QString chipLabel = statusLabel(status, l10n);
        const QRect chip = chipLtr(r, chipLabel, bool(m_hooks.statusChange));
        const QColor sc = statusColor(status);
        p->setPen(Qt::NoPen);
        p->setBrush(withAlpha(sc, 0.15));
        p->drawRoundedRect(inRowDirection(r, chip), radius, radius);
        // Has to be the same font and weight that chipLtr measures with, or the label would not
        // fit its chip.
        QFont cf = theme.font(TextRole::labelMedium);
        cf.setWeight(QFont::DemiBold);
        p->setFont(cf);
        p->setPen(sc);
        // Room for the label: 8 pixels of padding on both sides, or 24 on the right where the
        // arrow goes. With a menu the left edge then moves to 19, behind the dot.
        QRect chipText = chip.adjusted(8, 0, m_hooks.statusChange ? -24 : -8, 0);
        if (m_hooks.statusChange) {
            p->setBrush(sc);
            p->drawEllipse(inRowDirection(r, QRect(chip.left() + 6, chip.center().y() - 3, 7, 7)));
            chipText.setLeft(chip.left() + 19);
        }
        p->drawText(
            inRowDirection(r, chipText), Qt::AlignVCenter | Qt::AlignLeft,
            elidedInOwnDirection(QFontMetrics(cf), chipLabel, chipText.width(), p->layoutDirection()));
        if (m_hooks.statusChange) {
            QPainterPath tri;
            // Only the centre point is mirrored. The triangle is symmetric around it, so it can be
            // drawn the same way in both directions.
            const QPoint c = inRowDirection(r, QRect(chip.right() - 11, chip.center().y(), 1, 1)).topLeft();
            tri.moveTo(c.x() - 4, c.y() - 2);
            tri.lineTo(c.x() + 4, c.y() - 2);
            tri.lineTo(c.x(), c.y() + 3);
            tri.closeSubpath();
            p->setPen(Qt::NoPen);
            p->setBrush(sc);
            p->drawPath(tri);
        }
        textRight = chip.left() - 8;
    }
    // Share marker.
    if (m_hooks.shareDirection) {
        // The hook may return nothing for a task; then no space is taken and the title can run up
        // to the chip.
        if (const auto direction = m_hooks.shareDirection(t)) {
            const QSize badge = ShareDirectionIndicator::badgeSize(*direction, 14);
            const QRect marker(QPoint(textRight - badge.width(), r.center().y() - badge.height() / 2), badge);
            ShareDirectionIndicator::paintBadge(p, inRowDirection(r, marker), *direction, 14);
            textRight = marker.left() - 6;
        }
    }
    // Title and date line.
    const QFont body = theme.font(TextRole::bodyMedium);
    const QFont small = theme.font(TextRole::bodySmall);
    // A completion time counts only while the task is completed; a due date counts either way.
    const bool hasDate = (completed && t.completedAt) || t.dueDate;
    const int left = checkAt.right() + 4;
    const int bodyH = QFontMetrics(body).height();
    const int smallH = QFontMetrics(small).height();
    const int blockH = bodyH + (hasDate ? smallH + 2 : 0);
    // Title and date line are centred as one block. With fonts 20 and 16 high, the block is 20 + 2
    // + 16 = 38, so in a row 50 high it starts 6 pixels down.
    const int top = r.top() + (r.height() - blockH) / 2;
    QFont titleFont = body;
    titleFont.setStrikeOut(completed);
    p->setFont(titleFont);
    p->setPen(completed ? theme.hintColor : theme.scheme.onSurface);
    const QString title = titleOf(t, l10n);
    p->drawText(inRowDirection(r, QRect(left, top, textRight - left, bodyH)),
                Qt::AlignVCenter | Qt::AlignLeft,
                elidedInOwnDirection(QFontMetrics(titleFont), title, textRight - left, p->layoutDirection()));
    if (hasDate) {
        const qint64 nowMs = now().toMSecsSinceEpoch();
        QString text;
        QColor color = theme.hintColor;
        QFont f = small;
        // The completion date takes precedence over the due date. In the other branch the due date
        // must be set, because hasDate was true without a completion date; that is why it is read
        // there unchecked.
        if (completed && t.completedAt) {
            text = l10n.format(k::completedOn, formatTaskDate(*t.completedAt));
            color = kCompletedGreen;
            f.setItalic(true);
        } else {
            text =
                m_style == Style::card ? kanbanDayText(*t.dueDate, now(), l10n) : formatTaskDate(*t.dueDate);
            // Compares exact times, not days: a task due earlier today is already shown in red,
            // though a card still labels it as today.
            if (nowMs > *t.dueDate && !completed) {
                color = kOverdueRed;
            }
        }
        p->setFont(f);
        p->setPen(color);
        p->drawText(inRowDirection(r, QRect(left, top + bodyH + 2, textRight - left, smallH)),
                    Qt::AlignVCenter | Qt::AlignLeft,
                    elidedInOwnDirection(QFontMetrics(f), text, textRight - left, p->layoutDirection()));
    }
    p->restore();
}

// Shows the statuses as checkable entries, with the task's current one checked. If its status
// matches none of them, no entry is checked. Callers make sure that the statusChange hook is set.
void TaskTileDelegate::openStatusMenu(const TaskEntry& task, const QList<TaskStatus>& given,
                                      const QPoint& at) const
{
    // Owned by the view the delegate paints: a list rebuilt or a screen gone takes the menu along.
    QMenu* menu = newPopupMenu(qobject_cast<QWidget*>(parent()));
    const AppLocalizations l10n = AppLocalizations::of(parent());
    menu->setToolTip(l10n.text(k::setStatus));
    menu->setToolTipsVisible(true);
    for (const TaskStatus& s : statusesOrDefaults(given)) {
        QAction* a = menu->addAction(statusDotIcon(statusColor(s)), statusLabel(s, l10n));
        a->setData(s.id);
        a->setCheckable(true);
        a->setChecked(task.status == s.id);
    }
    // The task is captured by value, because the list may be rebuilt while the menu is open.
    openPopupMenu(menu, at, this,
                  [this, task](QAction* chosen) { m_hooks.statusChange(task, chosen->data().toString()); });
}

// Turns mouse events on a task row into hook calls. A double click edits; a left release is tested
// against the completion box, then the status chip, and otherwise counts as a tap. Headings and
// other events return false and are left to the view.
bool TaskTileDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                   const QStyleOptionViewItem& option, const QModelIndex& index)
{
    const auto* rows = qobject_cast<const TaskRowsModel*>(model);
    if (!rows || rows->row(index.row()).kind != TaskRowsModel::Kind::task) {
        return false;
    }
    // A copy, not a reference: a hook may replace the model's rows while it runs, and the row
    // would then be gone.
    const TaskEntry task = rows->row(index.row()).task;
    QRect r = option.rect;
    if (m_style == Style::card) {
        r.adjust(2, 4, -2, -4);
    }
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (m_hooks.edit) {
            m_hooks.edit(task);
        }
        return true;
    }
    if (event->type() != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) {
        return false;
    }
    const bool readOnly = m_hooks.readOnly && m_hooks.readOnly(task);
    const QPoint pos = mouse->position().toPoint();
    const bool completed = isTaskCompleted(task);
    // Consumes the click even when the task is read-only or no toggle hook is set, so a click on
    // the box never ends up as a tap.
    if (checkRect(r).contains(pos)) {
        if (!readOnly && m_hooks.toggle) {
            m_hooks.toggle(task, !completed);
        }
        return true;
    }
    // Has to find the same status and label as paint does, because the label's width decides how
    // wide the clickable chip is.
    const TaskStatus status = shownStatus(rows->statuses(), task.status, completed);
    const QRect chip = chipRect(r, statusLabel(status, AppLocalizations::of(option.widget)));
    // Cards have no chip, so a click at that place goes on to the tap below.
    if (m_style != Style::card && chip.contains(pos)) {
        if (readOnly) {
            return true;
        }
        if (m_hooks.statusChange) {
            const QWidget* w = option.widget;
            // The menu opens at the lower left corner of the chip; without a widget to map from,
            // it opens at the mouse pointer.
            openStatusMenu(task, rows->statuses(), w ? w->mapToGlobal(chip.bottomLeft()) : QCursor::pos());
        }
        return true;
    }
    if (m_hooks.tap) {
        m_hooks.tap(task);
    }
    return true;
}

// ---------------------------------------------------------------- list view

TaskListView::TaskListView(TaskTileDelegate::Style style, TaskRowHooks hooks, QWidget* parent)
    : QListView(parent), m_model(new TaskRowsModel(this)),
      m_delegate(new TaskTileDelegate(style, std::move(hooks), this))
{
    setModel(m_model);
    setItemDelegate(m_delegate);
    setMouseTracking(true);
    // Headings, plain tasks and dated tasks differ in height, so the view must not reuse the size
    // of the first row for all.
    setUniformItemSizes(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFrameShape(QFrame::NoFrame);
    // Lays the rows out again when the view is resized, since their width follows it.
    setResizeMode(QListView::Adjust);
    // Thousands of rows: the first screenful is laid out and painted before the rest.
    setLayoutMode(QListView::Batched);
    setBatchSize(64);
    setSpacing(style == TaskTileDelegate::Style::card ? 2 : 0);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
}

void TaskListView::showTasks(const QList<TaskEntry>& tasks, const QList<TaskStatus>& statuses)
{
    // Statuses go in before the rows, so whatever reads the model during the reset finds both up
    // to date.
    m_model->setStatuses(statuses);
    m_model->setTasks(tasks);
}

void TaskListView::showTimeline(const QList<TaskEntry>& tasks, const QList<TaskStatus>& statuses,
                                const QDateTime& now)
{
    m_model->setStatuses(statuses);
    m_model->setTimeline(groupTasksByDate(tasks, now));
}

// ---------------------------------------------------------------- view selector

TaskViewSelector::TaskViewSelector(TaskListViewMode mode, bool compact, QWidget* parent)
    : QWidget(parent), m_mode(mode), m_compact(compact)
{
    setObjectName(QStringLiteral("taskViewSelector"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    // This order fixes the position of each button in m_buttons. button() and refresh() rely on
    // it, so the three places must change together.
    const std::array<TaskListViewMode, 3> modes{TaskListViewMode::timeline, TaskListViewMode::list,
                                                TaskListViewMode::kanban};
    for (TaskListViewMode m : modes) {
        auto* b = new QToolButton(this);
        b->setCheckable(true);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::TabFocus);
        connect(b, &QToolButton::clicked, this, [this, m] {
            // The mode is set before the signal goes out, so receivers see the new state. It also
            // repairs the check mark: clicking the selected button would uncheck it, and the
            // refresh checks it again.
            setMode(m);
            Q_EMIT modeChosen(m);
        });
        layout->addWidget(b);
        m_buttons.append(b);
    }
    refresh();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &TaskViewSelector::refresh);
}

QToolButton* TaskViewSelector::button(TaskListViewMode mode) const
{
    switch (mode) {
    case TaskListViewMode::timeline:
        return m_buttons[0];
    case TaskListViewMode::list:
        return m_buttons[1];
    case TaskListViewMode::kanban:
        return m_buttons[2];
    }
    return nullptr;
}

// Does not emit modeChosen; only a click does. An owner can therefore call it in answer to the
// signal without starting a loop.
void TaskViewSelector::setMode(TaskListViewMode mode)
{
    m_mode = mode;
    refresh();
}

void TaskViewSelector::setCompact(bool compact)
{
    if (compact != m_compact) {
        m_compact = compact;
        refresh();
    }
}

// Watches the top-level window and refreshes only when the labels would appear or vanish, not at
// every step of a resize. The event itself is passed on.
bool TaskViewSelector::eventFilter(QObject* watched, QEvent* event)
{
    // The labels depend on the window's width, not the selector's own.
    if (watched == m_watchedWindow && event->type() == QEvent::Resize &&
        viewSelectorShowsLabels(DeviceUtils::windowSize(this).width(), m_compact) != m_labels) {
        refresh();
    }
    return QWidget::eventFilter(watched, event);
}

// The selector may be shown in another window than before, so the filter moves from the old window
// to the new one. The refresh at the end brings the labels in line with that window's width.
void TaskViewSelector::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (QWidget* w = window(); w != m_watchedWindow) {
        if (m_watchedWindow) {
            m_watchedWindow->removeEventFilter(this);
        }
        m_watchedWindow = w;
        w->installEventFilter(this);
    }
    refresh();
}

void TaskViewSelector::refresh()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const AppTheme& theme = currentTheme();
    const bool labels = viewSelectorShowsLabels(DeviceUtils::windowSize(this).width(), m_compact);
    // Remembered so that eventFilter can tell whether a resize changes anything.
    m_labels = labels;
    const double radius = currentAppearance().roundedOnlyRadius();
    const std::array<std::pair<QString, QString>, 3> faces{
        std::pair{QStringLiteral("timeline"), l10n.text(k::taskViewTimeline)},
        std::pair{QStringLiteral("list"), l10n.text(k::listView)},
        std::pair{QStringLiteral("view_column"), l10n.text(k::taskViewKanban)}};
    const std::array<TaskListViewMode, 3> modes{TaskListViewMode::timeline, TaskListViewMode::list,
                                                TaskListViewMode::kanban};
    for (int i = 0; i < 3; ++i) {
        QToolButton* b = m_buttons[i];
        const bool selected = modes[i] == m_mode;
        const QColor color = selected ? theme.scheme.primary : theme.scheme.onSurfaceVariant;
        b->setChecked(selected);
        b->setIcon(materialIcon(faces[i].first, color, 18));
        b->setText(labels ? faces[i].second : QString());
        b->setToolButtonStyle(labels ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
        // Tooltip and accessible name are set in both layouts, because the icon alone carries no
        // text.
        b->setToolTip(faces[i].second);
        b->setAccessibleName(faces[i].second);
        // The two single arguments fill %1 and %2, then the last call fills %3 to %5 at once. The
        // inner radius is 4 less than the frame's and never negative: 12 gives 8, and 2 gives 0.
        // HexArgb is needed for the tint, as the plain colour name would drop its alpha.
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px %1px; border-radius: %2px;"
                                        " color: %3; font-weight: %4; background: %5; }")
                             .arg(labels ? 12 : 8)
                             .arg(std::max(0.0, radius - 4))
                             .arg(color.name(), selected ? QStringLiteral("700") : QStringLiteral("500"),
                                  selected ? withAlpha(theme.scheme.primary, 0.1).name(QColor::HexArgb)
                                           : QStringLiteral("transparent")));
    }
    setStyleSheet(QStringLiteral("#taskViewSelector { border: 1px solid %1; border-radius: %2px; }")
                      .arg(theme.scheme.outlineVariant.name())
                      .arg(radius));
}

// ---------------------------------------------------------------- kanban

KanbanBoardView::KanbanBoardView(TaskRowHooks hooks, QWidget* parent)
    : QWidget(parent), m_hooks(std::move(hooks)), m_scroll(new QScrollArea(this)), m_strip(new QWidget),
      m_stripLayout(new QHBoxLayout(m_strip)), m_buttonRow(new QWidget(this)),
      m_left(AppScrollButton::left([this] { scrollLeft(); }, m_buttonRow)),
      m_right(AppScrollButton::right([this] { scrollRight(); }, m_buttonRow))
{
    setObjectName(QStringLiteral("kanbanBoard"));
    // A read-only board locks every card, whatever the owner says of single tasks.
    m_hooks.readOnly = [this, own = m_hooks.readOnly](const TaskEntry& t) {
        return m_readOnly || (own && own(t));
    };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // The scroll area takes ownership of the strip, which was created without a parent.
    m_scroll->setWidget(m_strip);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_strip->setAutoFillBackground(false);
    m_stripLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll, 1);
    auto* buttons = new QHBoxLayout(m_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 4);
    buttons->addStretch();
    buttons->addWidget(m_left);
    buttons->addSpacing(16);
    buttons->addWidget(m_right);
    buttons->addStretch();
    layout->addWidget(m_buttonRow);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        // The column frames carry the theme's colours: build them again.
        for (Column& c : m_columns) {
            delete c.frame;
        }
        // With no columns left, setTasks finds a different count and builds them all from the
        // stored tasks and statuses. The check below skips this while the board has not been given
        // any statuses.
        m_columns.clear();
        if (!m_statuses.isEmpty()) {
            setTasks(m_tasks, m_statuses, m_readOnly);
        }
    });
    // Both signals are needed: the value changes as the user scrolls, the range when columns or
    // the window change size.
    connect(m_scroll->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &KanbanBoardView::updateScrollButtons);
    connect(m_scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, this,
            &KanbanBoardView::updateScrollButtons);
}

TaskRowsModel* KanbanBoardView::columnModel(int column) const
{
    return m_columns.at(column).list->rowsModel();
}

QString KanbanBoardView::columnStatus(int column) const
{
    return m_columns.at(column).statusId;
}

// Stores the input, rebuilds the columns if the statuses differ, then refills every list and
// count. Keeping the columns when they match preserves their widgets across an ordinary update.
void KanbanBoardView::setTasks(const QList<TaskEntry>& tasks, const QList<TaskStatus>& statuses,
                               bool readOnly)
{
    m_tasks = tasks;
    m_statuses = statusesOrDefaults(statuses);
    m_readOnly = readOnly;
    const AppLocalizations l10n = AppLocalizations::of(this);
    const AppTheme& theme = currentTheme();
    const double radius = currentAppearance().cornerRadius();
    // Columns are rebuilt only when the statuses change; the cards are rows of their models.
    bool same = m_columns.size() == m_statuses.size();
    for (qsizetype i = 0; same && i < m_columns.size(); ++i) {
        // Compared position by position, so the same statuses in another order count as different.
        same = m_columns[i].statusId == m_statuses[i].id;
    }
    if (!same) {
        for (Column& c : m_columns) {
            // Deleting the frame also deletes its header, list, model and delegate, as they are
            // its children. The pointers in the column are invalid from here on, which is why the
            // list is cleared next.
            delete c.frame;
        }
        m_columns.clear();
        for (const TaskStatus& s : m_statuses) {
            Column c;
            c.statusId = s.id;
            c.frame = new QWidget(m_strip);
            c.frame->setObjectName(QStringLiteral("kanbanColumn"));
            // Makes the plain widget draw the background given in its style sheet.
            c.frame->setAttribute(Qt::WA_StyledBackground);
            c.frame->setStyleSheet(QStringLiteral("#kanbanColumn { background: %1; border-radius: %2px; }")
                                       .arg(theme.scheme.surfaceContainerLow.name())
                                       .arg(radius));
            auto* v = new QVBoxLayout(c.frame);
            v->setContentsMargins(0, 0, 0, 0);
            v->setSpacing(0);
            auto* header = new QWidget(c.frame);
            header->setObjectName(QStringLiteral("kanbanHeader"));
            header->setAttribute(Qt::WA_StyledBackground);
            // One argument fills both uses of %2. Only the upper corners are rounded, so that the
            // header follows the outline of the column.
            header->setStyleSheet(
                QStringLiteral("#kanbanHeader { background: %1; border-top-left-radius: %2px; "
                               "border-top-right-radius: %2px; }")
                    .arg(withAlpha(statusColor(s), 0.1).name(QColor::HexArgb))
                    .arg(radius));
            auto* h = new QHBoxLayout(header);
            h->setContentsMargins(12, 10, 12, 10);
            auto* dot = new QLabel(header);
            dot->setPixmap(statusDotIcon(statusColor(s)).pixmap(12, 12));
            auto* title = new QLabel(statusLabel(s, l10n), header);
            // A status label is shown literally; without this, QLabel could read markup in it as
            // rich text.
            title->setTextFormat(Qt::PlainText);
            QFont tf = theme.font(TextRole::titleSmall);
            tf.setBold(true);
            title->setFont(tf);
            c.count = new QLabel(header);
            c.count->setObjectName(QStringLiteral("kanbanCount"));
            c.count->setStyleSheet(
                QStringLiteral("QLabel { background: %1; border-radius: %2px; padding: 2px 8px; }")
                    .arg(theme.scheme.surfaceContainerHighest.name())
                    .arg(radius));
            h->addWidget(dot);
            h->addSpacing(8);
            h->addWidget(title, 1);
            h->addWidget(c.count);
            v->addWidget(header);
            c.list = new TaskListView(TaskTileDelegate::Style::card, m_hooks, c.frame);
            c.list->setDragEnabled(true);
            c.list->setAcceptDrops(true);
            c.list->setDropIndicatorShown(true);
            c.list->setDragDropMode(QAbstractItemView::DragDrop);
            // A copy leaves the source row in place. The card moves only when the owner answers
            // the request with new tasks.
            c.list->setDefaultDropAction(Qt::CopyAction);
            c.list->setContentsMargins(6, 6, 6, 6);
            // Captured by value, because the loop's reference points into a list that a later
            // setTasks replaces.
            const QString statusId = s.id;
            connect(c.list->rowsModel(), &TaskRowsModel::taskDropped, this,
                    [this, statusId](const QString& taskId, const std::optional<QString>& fieldKey) {
                        // The column adds its own status to the drop: the dragged data says which
                        // task, and the receiving list says where it goes.
                        Q_EMIT statusChangeRequested(taskId, statusId, fieldKey);
                    });
            v->addWidget(c.list, 1);
            m_stripLayout->addWidget(c.frame);
            m_columns.append(c);
        }
    }
    for (Column& c : m_columns) {
        const QList<TaskEntry> columnTasks = kanbanColumnTasks(m_tasks, c.statusId, m_statuses);
        // Set on each call and not only when a column is built, so switching between read-only and
        // editable works on existing columns.
        c.list->rowsModel()->setDraggable(!m_readOnly);
        c.list->rowsModel()->setAcceptsDrops(!m_readOnly);
        c.list->showTasks(columnTasks, m_statuses);
        c.count->setText(NumeralLocalizer::localize(QString::number(columnTasks.size()), l10n.localeName()));
    }
    relayout();
}

void KanbanBoardView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// Either lets the columns share the width or gives each a fixed one and shows the scroll buttons.
// It runs after every change of tasks or size and does nothing before there are columns.
void KanbanBoardView::relayout()
{
    if (m_columns.isEmpty()) {
        return;
    }
    const bool compact = DeviceUtils::windowSize(this).height() < 480;
    const KanbanLayout layout = kanbanLayoutFor(width(), static_cast<int>(m_columns.size()), compact);
    m_stripLayout->setSpacing(layout.sideBySide ? layout.spacing : 8);
    for (Column& c : m_columns) {
        if (layout.sideBySide) {
            // setFixedWidth sets both the minimum and the maximum, so both must be released when
            // the board returns to columns side by side; otherwise they would keep their old
            // width.
            c.frame->setMinimumWidth(0);
            c.frame->setMaximumWidth(QWIDGETSIZE_MAX);
        } else {
            // The cast cuts off fractions: 280.7 becomes 280.
            c.frame->setFixedWidth(static_cast<int>(layout.columnWidth));
        }
    }
    m_buttonRow->setVisible(!layout.sideBySide);
    updateScrollButtons();
}

bool KanbanBoardView::canScrollLeft() const
{
    return m_scroll->horizontalScrollBar()->value() > 0;
}

bool KanbanBoardView::canScrollRight() const
{
    const QScrollBar* bar = m_scroll->horizontalScrollBar();
    return bar->value() < bar->maximum();
}

void KanbanBoardView::scrollLeft()
{
    QScrollBar* bar = m_scroll->horizontalScrollBar();
    // The target is kept within the bar's range: from 100, a step of 250 to the left ends at 0 and
    // not at -150.
    motion::scrollTo(bar, std::clamp(bar->value() - kScrollStep, 0, bar->maximum()), kScrollMs,
                     QEasingCurve::InOutCubic);
}

void KanbanBoardView::scrollRight()
{
    QScrollBar* bar = m_scroll->horizontalScrollBar();
    // The same at the other end: from 700 with a maximum of 800, the board stops at 800 and not at
    // 950.
    motion::scrollTo(bar, std::clamp(bar->value() + kScrollStep, 0, bar->maximum()), kScrollMs,
                     QEasingCurve::InOutCubic);
}

// Disables the button of a side that has nothing more to show; if everything fits, the range is
// empty and both are disabled.
void KanbanBoardView::updateScrollButtons()
{
    m_left->setEnabled(canScrollLeft());
    m_right->setEnabled(canScrollRight());
}

} // namespace quorvan
