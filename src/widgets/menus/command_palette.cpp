/*
 * Shows a searchable list of actions in a dialog and runs the one that was picked. Typing resets
 * the selection and calls rebuild(), which refills the list; the arrow keys and the mouse move the
 * same m_selected, which the row delegate reads through a pointer when it paints. Picking a row
 * does not run anything yet: choose() closes the route with the action's id. show() waits for that
 * result, looks the id up among the actions it offered and runs the action once the palette has
 * closed.
 */
#include "widgets/menus/command_palette.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace {

// Item data beside the label, in consecutive roles from Qt::UserRole on. rebuild() stores the
// action id further up, at Qt::UserRole + 10, clear of these.
enum Role { IconRole = Qt::UserRole, GroupRole, ShortcutRole };

// Draws a row as icon, label, group name and shortcut. The highlight comes from the palette's own
// index and not from the view's selection, so moving it takes a repaint of the viewport and no
// change to the items. The int pointed at must stay alive as long as rows are painted.
class PaletteRowDelegate : public QStyledItemDelegate {
  public:
    explicit PaletteRowDelegate(const int* selected, QObject* parent)
        : QStyledItemDelegate(parent), m_selected(selected)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // The height must stay kRowHeight, since rebuild() computes the height of the list from
        // the same constant.
        return {200, CommandPalette::kRowHeight};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const AppTheme& t = currentTheme();
        const bool selected = index.row() == *m_selected;
        const QRect r = option.rect.adjusted(12, 0, -12, 0);
        QColor main = t.scheme.onSurface;
        QColor small = t.scheme.onSurfaceVariant;
        p->save();
        if (selected) {
            p->fillRect(option.rect, t.scheme.primaryContainer);
            main = t.scheme.onPrimaryContainer;
            small = main;
            small.setAlphaF(0.75f);
        }
        const QIcon icon = materialIcon(index.data(IconRole).toString(), main, 20);
        icon.paint(p, QRect(r.left(), r.center().y() - 10, 20, 20));
        // The right side is laid out from the edge inwards, and `right` is the limit for what is
        // still to be placed. In a row 480 wide it starts at 467; a shortcut 40 wide is drawn at
        // 427 and moves it to 415, a group name 60 wide is drawn at 355 and moves it to 343, and
        // the label gets 44 up to 343.
        int right = r.right();
        QFont smallFont = t.font(TextRole::bodySmall);
        p->setFont(smallFont);
        p->setPen(small);
        const QFontMetrics sm(smallFont);
        const QString shortcut = index.data(ShortcutRole).toString();
        if (!shortcut.isEmpty()) {
            const int w = sm.horizontalAdvance(shortcut);
            p->drawText(QRect(right - w, r.top(), w, r.height()), Qt::AlignVCenter, shortcut);
            right -= w + 12;
        }
        const QString group = index.data(GroupRole).toString();
        const int gw = sm.horizontalAdvance(group);
        p->drawText(QRect(right - gw, r.top(), gw, r.height()), Qt::AlignVCenter, group);
        right -= gw + 12;
        const QFont labelFont = t.font(TextRole::bodyMedium);
        p->setFont(labelFont);
        p->setPen(main);
        // A long group name or shortcut can use up the row, so the width is held at zero or more
        // before the label is shortened to fit.
        const QRect labelRect(r.left() + 32, r.top(), std::max(0, right - r.left() - 32), r.height());
        p->drawText(labelRect, Qt::AlignVCenter,
                    elidedInOwnDirection(QFontMetrics(labelFont), index.data(Qt::DisplayRole).toString(),
                                         labelRect.width(), p->layoutDirection()));
        p->restore();
    }

  private:
    const int* m_selected;
};

} // namespace

// Keeps the actions in which every word of the query occurs, in their given order. Words match as
// substrings, regardless of case and of the order typed: "back exp" finds an action labelled
// "Export" in a group labelled "Backup". A query that is empty or only spaces returns the full
// list.
std::vector<AppAction> matchActions(const std::vector<AppAction>& actions, const QString& query)
{
    const QStringList pieces =
        query.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (pieces.isEmpty()) {
        return actions;
    }
    std::vector<AppAction> out;
    for (const AppAction& a : actions) {
        QStringList parts{a.label ? a.label() : QString(), groupLabel(a.group)};
        if (a.keywords) {
            parts << a.keywords();
        }
        // The parts are joined with a space, which no query word can contain, so a match cannot
        // run from the end of one part into the next.
        const QString haystack = parts.join(QLatin1Char(' ')).toLower();
        if (std::all_of(pieces.begin(), pieces.end(),
                        [&](const QString& p) { return haystack.contains(p); })) {
            out.push_back(a);
        }
    }
    return out;
}

CommandPalette::CommandPalette(std::vector<AppAction> actions, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("commandPalette"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("paletteSearch"));
    m_search->setPlaceholderText(AppLocalizations::current().text(l10n::key::commandPaletteHint));
    m_search->addAction(
        materialIcon(QStringLiteral("search"), [](const AppTheme& th) { return th.hintColor; }),
        QLineEdit::LeadingPosition);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; padding: 12px 12px; }"));
    column->addWidget(m_search);
    auto* rule = new QFrame(this);
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1;").arg(currentTheme().scheme.outlineVariant.name()));
    column->addWidget(rule);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("paletteList"));
    m_list->setUniformItemSizes(true);
    // Without mouse tracking the view would not emit entered() while the pointer merely hovers,
    // and the highlight would not follow it.
    m_list->setMouseTracking(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // Keyboard focus stays in the search field, so typing goes on after a click in the list; the
    // arrow keys reach the list through eventFilter().
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setItemDelegate(new PaletteRowDelegate(&m_selected, m_list));
    m_list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"));
    column->addWidget(m_list, 1);
    m_empty =
        new ThemedLabel(AppLocalizations::current().text(l10n::key::commandPaletteNoResults),
                        TextRole::bodyMedium, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    m_empty->setContentsMargins(16, 16, 16, 16);
    column->addWidget(m_empty);

    connect(m_search, &QLineEdit::textChanged, this, [this] {
        // A new query starts again at the first match. rebuild() alone would keep the old index as
        // long as it is still in range.
        m_selected = 0;
        rebuild();
    });
    connect(m_list, &QListWidget::entered, this, [this](const QModelIndex& index) {
        m_selected = index.row();
        m_list->viewport()->update();
    });
    connect(m_list, &QListWidget::clicked, this, [this](const QModelIndex& index) { choose(index.row()); });
    // The filter sees key presses before the line edit does, which lets the palette take the
    // navigation keys for itself.
    m_search->installEventFilter(this);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 80));
    setGraphicsEffect(shadow);
    setMinimumWidth(480);
    rebuild();
}

QString CommandPalette::currentQuery() const
{
    return m_search->text();
}

// Refills the list from the current matches. Rows are added in the order of matches(), and
// choose() relies on this when it uses a row number as an index into that result.
void CommandPalette::rebuild()
{
    const std::vector<AppAction> found = matches();
    // Also covers an empty result, where the index becomes 0 although there is no row 0; move()
    // and choose() check for that case themselves.
    if (m_selected >= static_cast<int>(found.size())) {
        m_selected = 0;
    }
    m_list->clear();
    for (const AppAction& a : found) {
        // Passing the list as parent already appends the item. An action without a label function
        // shows its id.
        auto* item = new QListWidgetItem(a.label ? a.label() : a.id, m_list);
        item->setData(IconRole, a.icon);
        item->setData(GroupRole, groupLabel(a.group));
        item->setData(ShortcutRole, a.shortcut ? shortcutLabel(*a.shortcut) : QString());
        item->setData(Qt::UserRole + 10, a.id);
    }
    m_list->setVisible(!found.empty());
    m_empty->setVisible(found.empty());
    // The list is as tall as its rows up to 390, which is the 440 that show() allows the dialog
    // less 50 for what stands above the list. If a row were 40 high, 5 matches would give 200 and
    // 12 would give 390 instead of 480.
    const int listHeight = std::min<int>(static_cast<int>(found.size()) * kRowHeight, 440 - 50);
    m_list->setFixedHeight(std::max(listHeight, 0));
    updateGeometry();
    // During construction the palette is not yet inside a route, so there may be none to lay out
    // again.
    if (OverlayRoute* route = OverlayRoute::enclosing(this)) {
        route->relayout();
    }
    scrollToSelected();
}

void CommandPalette::move(int delta)
{
    const int count = m_list->count();
    if (count == 0) {
        return;
    }
    // The selection wraps at both ends. The remainder of a negative number is negative in C++,
    // hence the added count: with 5 rows, going up from 0 gives (-1 + 5) % 5 = 4, and going down
    // from 4 gives 5 % 5 = 0.
    m_selected = ((m_selected + delta) % count + count) % count;
    m_list->viewport()->update();
    scrollToSelected();
}

void CommandPalette::scrollToSelected()
{
    QScrollBar* bar = m_list->verticalScrollBar();
    const int top = m_selected * kRowHeight;
    const int visible = m_list->viewport()->height();
    if (top < bar->value()) {
        bar->setValue(top);
    } else if (top + kRowHeight > bar->value() + visible) {
        bar->setValue(top + kRowHeight - visible);
    }
}

void CommandPalette::choose(int index)
{
    const std::vector<AppAction> found = matches();
    // Enter on an empty list arrives here with index 0 and is ignored, so the palette stays open.
    if (index < 0 || index >= static_cast<int>(found.size())) {
        return;
    }
    closeRoute(this, found[static_cast<size_t>(index)].id);
}

// Returning true keeps a key from the line edit. Keys not listed here go on to it and edit the
// query as usual.
bool CommandPalette::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Down:
            move(1);
            return true;
        case Qt::Key_Up:
            move(-1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            choose(m_selected);
            return true;
        case Qt::Key_Escape:
            if (OverlayRoute* route = OverlayRoute::enclosing(this)) {
                route->dismiss();
            }
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Search field and list have transparent backgrounds, so the surface painted here shows through
// behind both.
void CommandPalette::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(currentTheme().scheme.surfaceContainerHigh);
    const double r = currentAppearance().cornerRadius();
    p.drawRoundedRect(QRectF(rect()), r, r);
}

QCoro::Task<void> CommandPalette::show(QWidget* context, std::vector<AppAction> actions)
{
    std::vector<AppAction> offered;
    for (AppAction& a : actions) {
        // The palette does not offer itself, nor actions that are unavailable in `context` when it
        // opens.
        if (a.id != QLatin1String("command_palette") && a.availableIn(context)) {
            offered.push_back(std::move(a));
        }
    }
    // The palette gets a copy, because `offered` is needed again below to find the chosen action
    // by its id.
    auto* palette = new CommandPalette(offered);
    auto* route = new DialogRoute(palette, -0.6);
    route->setMaximumContentSize(QSize(560, 440));
    route->setBarrierColor(QColor(0, 0, 0, 66));
    Navigator* nav = Navigator::of(context);
    // Without a navigator the route is never opened, so it is deleted here.
    if (!nav) {
        delete route;
        co_return;
    }
    // The context may be destroyed while the palette is open, so it is watched across the wait and
    // checked before anything runs.
    const QPointer<QWidget> guard(context);
    const RouteResult result = co_await nav->open(route);
    if (!result || !guard) {
        co_return;
    }
    for (const AppAction& a : offered) {
        // The loop stops at the first action with the chosen id. `offered` lives in the coroutine
        // frame, so the action being awaited stays valid until it finishes.
        if (a.id == result->toString() && a.run) {
            co_await a.run(guard);
            break;
        }
    }
}

} // namespace quorvan
