/*
 * Lets the user look through a parsed import and choose what is stored before anything reaches the
 * vault. The list model holds indexes into m_result, while ticks and badges are looked up by item
 * id on the screen at paint time. The constructor ticks every item, shows a spinner and starts
 * loadExistingItems(), which fills the id sets behind the badges and then calls rebuild() to put
 * up the list. rebuild() recreates the widgets from member state whenever loading ends, an option
 * changes or an import starts or stops. performImport() hands the ticked items with their files
 * and task rows to the importer, then closes the route with true or stays to list the failures. A
 * separate page shows one parsed item read-only, with its secrets concealed at first.
 */
#include "widgets/import_export/import_preview_screen.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/import_export/import_duplicate_detector.h"
#include "services/import_export/import_service.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/error_messages.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/import_export/column_mapping_row.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListView>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace k = l10n::key;

namespace {

Q_LOGGING_CATEGORY(lcPreview, "quorvan.import_export.preview")

constexpr int kRowHeight = 64;
// The part of a row, from its start, that toggles the item rather than opening it.
constexpr int kToggleZone = 48;

// Duplicates leave the switch by break and share the grey at the end. There is no default label,
// so a compiler that warns about unhandled enum values will point here and at statusLabel() when a
// kind is added.
QColor statusColor(ParsedItemStatusKind status)
{
    switch (status) {
    case ParsedItemStatusKind::added:
        return QColor(0x2e, 0x7d, 0x32);
    case ParsedItemStatusKind::updated:
        return QColor(0xef, 0x6c, 0x00);
    case ParsedItemStatusKind::duplicate:
        break;
    }
    return QColor(0x75, 0x75, 0x75);
}

// Gives the badge text for the same three kinds as statusColor(); a new kind needs a case in both,
// or it is drawn as a likely duplicate in grey.
QString statusLabel(ParsedItemStatusKind status, const AppLocalizations& l)
{
    switch (status) {
    case ParsedItemStatusKind::added:
        return l.text(k::add);
    case ParsedItemStatusKind::updated:
        return l.text(k::refresh);
    case ParsedItemStatusKind::duplicate:
        break;
    }
    return l.text(k::csvLikelyDuplicate);
}

// The time is milliseconds since the Unix epoch and is shown in local time, so 0 reads as the turn
// of 1970 shifted by the local offset.
QString modifiedText(qint64 lastModified, const AppLocalizations& l)
{
    return l.format(
        k::modifiedLabel,
        FormatUtils::formatDateTime(FormatContext::current(), QDateTime::fromMSecsSinceEpoch(lastModified)));
}

// Colour rule for secondary text. It is passed to labels as a function of the theme, so they hold
// no fixed colour.
QColor muted(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

// Builds one check box with a title and a wrapping description beside it. The row has no parent
// yet, so the caller has to put it into a layout. The object name goes to the check box, not to
// the row.
QWidget* optionRow(const QString& title, const QString& description, bool value,
                   std::function<void(bool)> onChanged, const QString& name)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* box = new AppCheckbox(value, std::move(onChanged));
    box->setObjectName(name);
    // Aligned to the top so the box stays beside the title when the description wraps over several
    // lines.
    layout->addWidget(box, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = new ThemedLabel(title, TextRole::bodyMedium, {}, 600);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    auto* descriptionLabel = new ThemedLabel(description, TextRole::bodySmall, muted);
    descriptionLabel->setWordWrap(true);
    texts->addWidget(descriptionLabel);
    layout->addLayout(texts, 1);
    return row;
}

// One failure of the run as the user reads it: what it concerned, and why in the user's words.
QString failureLine(const ImportFailure& failure, const AppLocalizations& l)
{
    const QString why = userMessage(failure.error, l);
    switch (failure.subject) {
    case ImportFailure::Subject::item:
        return l.format(k::importFailedItem, failure.name, why);
    case ImportFailure::Subject::file:
        return l.format(k::importFailedFile, failure.name, why);
    case ImportFailure::Subject::link:
        return l.format(k::importFailedLink, failure.name, why);
    case ImportFailure::Subject::taskIndex:
        return l.format(k::importFailedTask, failure.name, why);
    // A failure of the whole run concerns no single entry, so the name is left out and the line
    // becomes the general failure text, a colon and the reason.
    case ImportFailure::Subject::run:
        break;
    }
    return l.text(k::importFailed) + QStringLiteral(": ") + why;
}

} // namespace

// ------------------------------------------------------------------ selection

void ItemSelectionService::toggle(const QString& id)
{
    // QSet::remove() tells whether the id was there, so one call both tests and unticks; an id
    // that was absent is inserted instead.
    if (!m_ids.remove(id)) {
        m_ids.insert(id);
    }
    Q_EMIT changed();
}

// Adds to the selection and does not replace it: ids ticked earlier but missing from the list stay
// ticked. The whole batch gives one changed signal, even when each id was already in.
void ItemSelectionService::selectAll(const QList<QString>& ids)
{
    for (const QString& id : ids) {
        m_ids.insert(id);
    }
    Q_EMIT changed();
}

// Unlike selectAll() this signals once per id that was really removed, and stays silent for an id
// that was not selected. Callers that loop over many ids have to hold back the refresh themselves.
bool ItemSelectionService::deselect(const QString& id)
{
    if (!m_ids.remove(id)) {
        return false;
    }
    Q_EMIT changed();
    return true;
}

// ------------------------------------------------------------------ list

// The shown rows: indexes into the parse result's items, in list order.
class ParsedItemListModel : public QAbstractListModel {
  public:
    // The screen is kept by reference and has to outlive the model. buildList() makes the list
    // view the model's parent, so the model goes when the view does.
    explicit ParsedItemListModel(const ImportPreviewScreen& screen, QObject* parent)
        : QAbstractListModel(parent), m_screen(screen)
    {
    }
    // A full reset, since a new filter or sort order can change both the number and the order of
    // the rows. The view's current index is lost with it.
    void setRows(QList<int> rows)
    {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    // Ticks and badges live on the screen, not in the model, so the view has to be told to repaint
    // when they change. The empty case is left out because index(-1) would be no valid end of the
    // range.
    void refreshAll()
    {
        if (!m_rows.isEmpty()) {
            Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
        }
    }
    // Turns a view row into the parsed item behind it, in two steps: row to m_rows, then that
    // index into the parse result. With m_rows {4, 0}, row 0 gives item 4. An invalid index or a
    // row past the end gives null, which callers test for.
    const ParsedItem* itemAt(const QModelIndex& index) const
    {
        return index.isValid() && index.row() < m_rows.size() ? &m_screen.result().items[m_rows[index.row()]]
                                                              : nullptr;
    }
    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const ParsedItem* item = itemAt(index);
        if (item == nullptr) {
            return {};
        }
        // The delegate draws the row by itself; the name is given here for code that asks the
        // model, such as accessibility tools. Only a missing name becomes "untitled", a present
        // but empty one stays empty.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            return item->name.value_or(AppLocalizations::current().text(k::untitled));
        }
        return {};
    }

  private:
    const ImportPreviewScreen& m_screen;
    QList<int> m_rows;
};

// Paints one parsed item: check box, type icon, name with its status badge, time, chevron.
class ParsedItemTileDelegate : public QStyledItemDelegate {
  public:
    ParsedItemTileDelegate(const ImportPreviewScreen& screen, ParsedItemListModel* model, QObject* parent)
        : QStyledItemDelegate(parent), m_screen(screen), m_model(model)
    {
    }
    // The height follows the text scale, so 64 becomes 80 at a scale of 1.25. It does not depend
    // on the item, which the list relies on with its uniform item sizes.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return {option.rect.width(), int(kRowHeight * currentTheme().textScale)};
    }
    // Lays the row out from both ends: check box and icon from the left, chevron from the right,
    // and the texts take what remains. At scale 1 in a row 400 wide starting at 0, the box starts
    // at 16, the icon box at 45 and the texts at 100; the chevron starts at 363, so the texts end
    // at 351.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const ParsedItem* item = m_model->itemAt(index);
        if (item == nullptr) {
            return;
        }
        const AppTheme& t = currentTheme();
        const double s = t.textScale;
        const AppLocalizations l = AppLocalizations::current();
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        if (option.state & QStyle::State_MouseOver) {
            p->fillRect(r, t.menuHover);
        }
        // The view has selection switched off, so this tint is what marks the row that Space and
        // Enter act on.
        if (option.state & QStyle::State_HasFocus) {
            QColor focus = t.scheme.primary;
            focus.setAlphaF(0.08);
            p->fillRect(r, focus);
        }
        // Check box.
        const bool selected = m_screen.isSelected(item->id);
        const int box = int(18 * s);
        const QRect boxRect(r.left() + int(16 * s), r.center().y() - box / 2, box, box);
        // Half the app's corner radius, but at most 4: a corner radius of 6 gives 3, and 12 gives
        // 4, so the small box does not turn into a circle.
        const double radius = std::min(4.0, currentAppearance().cornerRadius() / 2);
        if (selected) {
            p->setPen(Qt::NoPen);
            p->setBrush(t.scheme.primary);
            p->drawRoundedRect(boxRect, radius, radius);
            p->setPen(QPen(t.scheme.onPrimary, 2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath tick;
            // The tick's three points are fractions of the box size, so it keeps its shape at any
            // text scale.
            tick.moveTo(boxRect.left() + box * 0.22, boxRect.top() + box * 0.52);
            tick.lineTo(boxRect.left() + box * 0.42, boxRect.top() + box * 0.72);
            tick.lineTo(boxRect.left() + box * 0.78, boxRect.top() + box * 0.3);
            p->setBrush(Qt::NoBrush);
            p->drawPath(tick);
        } else {
            p->setPen(QPen(t.scheme.onSurfaceVariant, 2 * s));
            p->setBrush(Qt::NoBrush);
            // The pen is centred on the outline, so half of its width would fall outside. Moving
            // the outline in by 1 keeps the stroke within the box at scale 1, level with the
            // filled variant.
            p->drawRoundedRect(QRectF(boxRect).adjusted(1, 1, -1, -1), radius, radius);
        }
        // Type icon in a 40 by 40 box.
        const int iconBox = int(40 * s);
        const QRect iconRect(boxRect.right() + int(12 * s), r.center().y() - iconBox / 2, iconBox, iconBox);
        const int glyph = int(24 * s);
        materialIcon(getIconForItemType(item->type), t.scheme.primary, glyph)
            .paint(p,
                   QRect(iconRect.center().x() - glyph / 2, iconRect.center().y() - glyph / 2, glyph, glyph));
        // Chevron.
        const int chevron = int(20 * s);
        const QRect chevronRect(r.right() - int(16 * s) - chevron, r.center().y() - chevron / 2, chevron,
                                chevron);
        materialIcon(QStringLiteral("chevron_right"), t.scheme.onSurfaceVariant, chevron)
            .paint(p, chevronRect);
        // Texts.
        const int textLeft = iconRect.right() + int(16 * s);
        const int textRight = chevronRect.left() - int(12 * s);
        const QFont titleFont = t.font(TextRole::bodyLarge);
        const QFont subtitleFont = t.font(TextRole::bodySmall);
        const QFontMetrics titleMetrics(titleFont);
        const QFontMetrics subtitleMetrics(subtitleFont);
        // Centres the two text lines and the gap between them as one block. With line heights 24
        // and 16 at scale 1 the block is 42 high, so it starts 21 above the row's centre.
        const int top = r.center().y() - (titleMetrics.height() + subtitleMetrics.height() + int(2 * s)) / 2;

        const ParsedItemStatusKind status = m_screen.statusOf(*item);
        const QString badge = statusLabel(status, l);
        QFont badgeFont = t.font(TextRole::labelSmall);
        badgeFont.setPixelSize(scaledPx(10));
        badgeFont.setBold(true);
        const QFontMetrics badgeMetrics(badgeFont);
        // The badge is its text plus 12 of padding. An empty label gives 0, which drops the badge
        // and the gap before it.
        const int badgeWidth = badge.isEmpty() ? 0 : badgeMetrics.horizontalAdvance(badge) + int(12 * s);
        // Room for the name once the badge and a gap of 8 are taken off. With texts from 100 to
        // 351 and a badge 60 wide, 183 remain. The lower bound of 0 keeps a very narrow row from
        // giving a negative width.
        const int nameRoom =
            std::max(0, textRight - textLeft - (badgeWidth > 0 ? badgeWidth + int(8 * s) : 0));
        const QString name = item->name.value_or(l.text(k::untitled));
        const QString shownName = elidedInOwnDirection(titleMetrics, name, nameRoom, p->layoutDirection());
        p->setFont(titleFont);
        p->setPen(t.textColor(TextRole::bodyLarge));
        const QRect nameRect(textLeft, top, nameRoom, titleMetrics.height());
        p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, shownName);
        if (badgeWidth > 0) {
            const QColor color = statusColor(status);
            QColor fill = color;
            fill.setAlphaF(0.1);
            const int badgeHeight = badgeMetrics.height() + int(4 * s);
            // The badge follows the name as drawn, not the room kept for it, so it sits right
            // after a short name. A shortened name is at most nameRoom wide, which is why the
            // badge still ends before the chevron.
            const QRect badgeRect(textLeft + titleMetrics.horizontalAdvance(shownName) + int(8 * s),
                                  nameRect.center().y() - badgeHeight / 2, badgeWidth, badgeHeight);
            const double badgeRadius = currentAppearance().cornerRadius() / 2;
            p->setPen(QPen(color, 1));
            p->setBrush(fill);
            // The half pixel puts the one pixel wide outline on pixel centres, so it is drawn
            // sharp and inside badgeRect.
            p->drawRoundedRect(QRectF(badgeRect).adjusted(0.5, 0.5, -0.5, -0.5), badgeRadius, badgeRadius);
            p->setFont(badgeFont);
            p->drawText(badgeRect, Qt::AlignCenter, badge);
        }
        p->setFont(subtitleFont);
        p->setPen(t.scheme.onSurfaceVariant);
        p->drawText(QRect(textLeft, top + titleMetrics.height() + int(2 * s), textRight - textLeft,
                          subtitleMetrics.height()),
                    Qt::AlignLeft | Qt::AlignVCenter,
                    subtitleMetrics.elidedText(modifiedText(item->lastModified, l), Qt::ElideRight,
                                               textRight - textLeft));
        p->restore();
    }

  private:
    const ImportPreviewScreen& m_screen;
    ParsedItemListModel* m_model;
};

// ------------------------------------------------------------------ screen

ImportPreviewScreen::ImportPreviewScreen(VaultParseResult result, bool externalSource,
                                         ImportPreviewServices services, QWidget* parent)
    : QWidget(parent), m_result(std::move(result)), m_external(externalSource), m_s(services)
{
    setObjectName(QStringLiteral("importPreviewScreen"));
    repaintOnThemeChange(this);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // Kept as a replaceable function; eventFilter() tests that it is set before calling it. The
    // detail page takes what it shows out of the item in its constructor and keeps no reference to
    // it.
    openDetail = [this](const ParsedItem& item) {
        m_tasks.start(showPage(this, new ImportItemDetailScreen(item)), "detail");
    };
    QList<QString> ids;
    ids.reserve(m_result.items.size());
    for (const ParsedItem& item : m_result.items) {
        ids.append(item.id);
    }
    // Everything starts ticked, before the signal is connected, so no refresh runs while the
    // widgets do not exist yet. Items later found to be duplicates stay ticked too; leaving them
    // out is up to the skip option.
    m_selection.selectAll(ids);
    connect(&m_selection, &ItemSelectionService::changed, this, &ImportPreviewScreen::refreshSelection);
    rebuild();
    // Started after the first rebuild(), so the spinner is up while it waits. Without a data key
    // it never suspends, and the list is built before the constructor returns.
    m_tasks.start(loadExistingItems(), "load existing items");
}

// Shows the screen as a route and waits until it closes. The result is true only when the route
// closed with a value that converts to true, as performImport() gives after a run without errors;
// closing with no value gives false.
QCoro::Task<bool> ImportPreviewScreen::open(const QWidget* context, ImportPreviewServices services,
                                            VaultParseResult result, bool externalSource)
{
    auto* screen = new ImportPreviewScreen(std::move(result), externalSource, services);
    QPointer<ImportPreviewScreen> guard(screen);
    // The callback holds a weak pointer because the screen may be gone when it is called, and it
    // does nothing while an import runs, so a request to close cannot cut the run short.
    const RouteResult closed = co_await PageRoute::open(context, screen, [guard] {
        if (guard && !guard->isImporting()) {
            closeRoute(guard);
        }
    });
    co_return closed && closed->canConvert<bool>() && closed->toBool();
}

bool ImportPreviewScreen::isSelected(const QString& id) const
{
    return m_selection.isSelected(id);
}

// The order of the tests decides: an id in both sets is reported as a duplicate, not as an update.
// For the app's own archives m_duplicateIds stays empty, so those items are either updated or
// added.
ParsedItemStatusKind ImportPreviewScreen::statusOf(const ParsedItem& item) const
{
    if (m_duplicateIds.contains(item.id)) {
        return ParsedItemStatusKind::duplicate;
    }
    if (m_existingIds.contains(item.id)) {
        return ParsedItemStatusKind::updated;
    }
    return ParsedItemStatusKind::added;
}

// Returns indexes into m_result.items, so the parse result itself is never reordered. The query is
// compared without regard to case against the name and the raw type, not the translated type name:
// "pass" finds an unnamed item of type "password".
QList<int> ImportPreviewScreen::filteredItems() const
{
    QList<int> out;
    const QString query = m_query.toLower();
    for (int i = 0; i < m_result.items.size(); ++i) {
        const ParsedItem& item = m_result.items[i];
        if (query.isEmpty() || item.name.value_or(QString()).toLower().contains(query) ||
            item.type.toLower().contains(query)) {
            out.append(i);
        }
    }
    // A missing name counts as empty, so such items come first in ascending order even though the
    // row shows them as "untitled". Names compare by character code after lower-casing, not by the
    // rules of a language, so "é" comes after "z".
    const auto nameOf = [this](int i) { return m_result.items[i].name.value_or(QString()).toLower(); };
    const auto timeOf = [this](int i) { return m_result.items[i].lastModified; };
    // The sorts are stable, and descending order swaps the operands instead of reversing the list,
    // so ties keep the parse order both ways. Names "b", "A", "a" give the indexes 1, 2, 0
    // ascending and 0, 1, 2 descending. Any other option leaves the parse order.
    switch (m_sort) {
    case SortOption::nameAsc:
        std::stable_sort(out.begin(), out.end(), [&](int a, int b) { return nameOf(a) < nameOf(b); });
        break;
    case SortOption::nameDesc:
        std::stable_sort(out.begin(), out.end(), [&](int a, int b) { return nameOf(b) < nameOf(a); });
        break;
    case SortOption::modifiedAsc:
        std::stable_sort(out.begin(), out.end(), [&](int a, int b) { return timeOf(a) < timeOf(b); });
        break;
    case SortOption::modifiedDesc:
        std::stable_sort(out.begin(), out.end(), [&](int a, int b) { return timeOf(b) < timeOf(a); });
        break;
    default:
        break;
    }
    return out;
}

// Counts files by whether their item is ticked, the same test performImport() uses, so the notice
// agrees with what is sent to the importer.
int ImportPreviewScreen::selectedFileCount() const
{
    return int(std::count_if(m_result.files.cbegin(), m_result.files.cend(),
                             [this](const ParsedFile& f) { return m_selection.isSelected(f.itemId); }));
}

// Refreshes the list alone. A full rebuild() would replace the search field the user is typing in.
void ImportPreviewScreen::setQuery(const QString& query)
{
    if (query != m_query) {
        m_query = query;
        refreshList();
    }
}

void ImportPreviewScreen::setSortOption(SortOption option)
{
    if (option != m_sort) {
        m_sort = option;
        refreshList();
    }
}

// Finds out which parsed items the vault already has. Without a key or a repository the sets stay
// empty and each item shows as new; the preview still opens.
QCoro::Task<void> ImportPreviewScreen::loadExistingItems()
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_s.auth != nullptr ? m_s.auth->dataKey() : SecretKeyPtr();
    try {
        if (key && m_s.items != nullptr) {
            // Foreign sources go through the duplicate detector, which is asked about each parsed
            // item and also supplies the existing ids. The app's own archives need only the
            // comparison of ids.
            if (m_external) {
                const ImportDuplicateDetector detector =
                    co_await ImportDuplicateDetector::build(key, *m_s.items);
                // The screen can be destroyed during the wait, so this check has to come before
                // members are touched again. Every co_await here that is followed by member access
                // needs the same.
                alive.check();
                QSet<QString> duplicates;
                for (const ParsedItem& item : m_result.items) {
                    if (detector.isDuplicate(item)) {
                        duplicates.insert(item.id);
                    }
                }
                m_existingIds = detector.existingIds();
                m_duplicateIds = duplicates;
            } else {
                const QList<VaultItem> items = co_await m_s.items->getAllItems(key);
                alive.check();
                for (const VaultItem& item : items) {
                    m_existingIds.insert(item.id);
                }
            }
        }
    } catch (const std::exception& e) {
        // Repeated here because the wait may also end in an exception, and m_loading and rebuild()
        // below belong to the screen.
        alive.check();
        qCWarning(lcPreview) << "ImportPreviewScreen: could not load the vault's items for the preview:"
                             << e.what();
    }
    // Reached after success and failure alike: a vault that cannot be read costs the badges, not
    // the import.
    m_loading = false;
    rebuild();
}

// Throws away the whole column and builds it again. What has to survive, such as the query, sort
// order, ticks and options, is therefore kept in members and not in the widgets.
void ImportPreviewScreen::rebuild()
{
    clearLayout(m_column);
    // The widgets behind these are going away. The refresh methods test them for null, which lets
    // them run while the spinner is shown and while the body is only half built.
    m_filesNotice = nullptr;
    m_selectionTitle = nullptr;
    m_selectAll = nullptr;
    m_importButton = nullptr;
    m_list = nullptr;
    m_model = nullptr;
    const AppLocalizations l = AppLocalizations::of(this);

    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("importPreviewBar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 4, 8, 4);
    QToolButton* back = iconToolButton(QStringLiteral("arrow_back"), l.text(k::back));
    back->setObjectName(QStringLiteral("importPreviewBack"));
    back->setVisible(!m_importing);
    connect(back, &QToolButton::clicked, this, [this] {
        if (!m_importing) {
            closeRoute(this);
        }
    });
    barRow->addWidget(back);
    // Takes the place of the hidden back button, so the title does not stick to the edge.
    if (m_importing) {
        barRow->addSpacing(12);
    }
    auto* title = new ThemedLabel(l.text(k::importPreview), TextRole::titleLarge);
    title->setObjectName(QStringLiteral("importPreviewTitle"));
    barRow->addWidget(title, 1);
    setScaledFixedHeight(bar, 56);
    m_column->addWidget(bar);

    if (m_loading) {
        auto* spinner = new BusySpinner;
        spinner->setObjectName(QStringLiteral("importPreviewLoading"));
        m_column->addWidget(spinner, 1, Qt::AlignCenter);
        return;
    }
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("importPreviewBody"));
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    bodyColumn->addWidget(buildHeader());
    bodyColumn->addWidget(buildList(), 1);
    bodyColumn->addWidget(buildFooter());
    // While importing nothing in the body takes pointer input.
    body->setAttribute(Qt::WA_TransparentForMouseEvents, m_importing);
    m_body = body;
    m_column->addWidget(body, 1);
    // buildList() has already refreshed once, but before the import button existed. This call
    // gives the button its real action, label and enabled state, and the focus test below depends
    // on that.
    refreshSelection();
    // Once the list is there the keys go to the import, so Enter takes what the preview shows;
    // later rebuilds (an option changed) leave them to the control the user is on.
    if (!m_keysGiven && m_importButton && m_importButton->isEnabled()) {
        m_keysGiven = true;
        m_importButton->setFocus(Qt::OtherFocusReason);
    }
}

// Adds up the counts and lists the type names. Counts of 2 for "foo" and 3 for "bar" give a total
// of 5 and both names joined by a comma. buildHeader() calls it only when there is at least one
// such type.
QWidget* ImportPreviewScreen::buildUnresolvedTypesNotice()
{
    const AppLocalizations l = AppLocalizations::of(this);
    int total = 0;
    QStringList types;
    for (const auto& [type, count] : m_result.unresolvedTypes) {
        total += count;
        types << type;
    }
    auto* box = new ImportSurfaceBox([](const AppTheme& t) { return t.scheme.errorContainer; });
    box->setObjectName(QStringLiteral("importUnresolvedTypes"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    auto* icon = new IconLabel(QStringLiteral("info"), 20);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onErrorContainer; });
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new ThemedLabel(
        l.format(k::importUnrecognizedTypes, total, getItemTypeDisplayName(QStringLiteral("password"), l),
                 types.join(QStringLiteral(", "))),
        TextRole::bodyMedium, [](const AppTheme& t) { return t.scheme.onErrorContainer; });
    text->setObjectName(QStringLiteral("importUnresolvedTypesText"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    return box;
}

QWidget* ImportPreviewScreen::buildHeader()
{
    const AppLocalizations l = AppLocalizations::of(this);
    auto* header = new QWidget;
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(16, 8, 16, 4);
    column->setSpacing(12);
    if (!m_result.unresolvedTypes.isEmpty()) {
        column->addWidget(buildUnresolvedTypesNotice());
    }
    if (!m_result.files.isEmpty()) {
        auto* files = new QWidget;
        auto* row = new QHBoxLayout(files);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* icon = new IconLabel(QStringLiteral("attach_file"), 18);
        icon->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        row->addWidget(icon);
        // Created empty, as is m_selectionTitle; refreshSelection() writes the text. Without files
        // in the parse result it is not created and stays null.
        m_filesNotice = new ThemedLabel(QString(), TextRole::bodyMedium);
        m_filesNotice->setObjectName(QStringLiteral("importFilesNotice"));
        m_filesNotice->setWordWrap(true);
        row->addWidget(m_filesNotice, 1);
        column->addWidget(files);
    }
    // Starts with the current query, so the text outlives a rebuild.
    auto* search = new SearchField(m_query, l.text(k::searchHint));
    search->setObjectName(QStringLiteral("importPreviewSearch"));
    connect(search, &SearchField::changed, this, &ImportPreviewScreen::setQuery);
    column->addWidget(search);

    auto* selectionRow = new QWidget;
    auto* row = new QHBoxLayout(selectionRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Works on the rows that pass the filter. With 10 items and 3 shown, ticking adds those 3 and
    // unticking removes them; the other 7 keep their state either way.
    m_selectAll = new AppCheckbox(false, [this](bool checked) {
        const QList<int> shown = m_shown;
        if (checked) {
            QList<QString> ids;
            for (int i : shown) {
                ids.append(m_result.items[i].id);
            }
            m_selection.selectAll(ids);
        } else {
            // One notice per removed id; the views catch up once at the end.
            m_bulkSelection = true;
            for (int i : shown) {
                m_selection.deselect(m_result.items[i].id);
            }
            // The flag has to be cleared before the refresh, which returns at once while it is
            // set.
            m_bulkSelection = false;
            refreshSelection();
        }
    });
    m_selectAll->setObjectName(QStringLiteral("importSelectAll"));
    row->addWidget(m_selectAll);
    m_selectionTitle = new ThemedLabel(QString(), TextRole::bodyMedium, {}, 600);
    m_selectionTitle->setObjectName(QStringLiteral("importSelectionTitle"));
    row->addWidget(m_selectionTitle, 1);
    auto* sort = new SortButton(
        m_sort, [this](SortOption option) { setSortOption(option); },
        {SortOption::nameAsc, SortOption::nameDesc, SortOption::modifiedAsc, SortOption::modifiedDesc});
    sort->setObjectName(QStringLiteral("importPreviewSort"));
    row->addWidget(sort);
    column->addWidget(selectionRow);
    return header;
}

QWidget* ImportPreviewScreen::buildList()
{
    const AppLocalizations l = AppLocalizations::of(this);
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    auto* empty = new ThemedLabel(l.text(k::noItemsFound), TextRole::bodyLarge, muted);
    // refreshList() finds this label by its object name, so the two strings have to stay the same.
    empty->setObjectName(QStringLiteral("importPreviewEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    column->addWidget(empty, 1);
    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("importPreviewList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setUniformItemSizes(true);
    m_list->setMouseTracking(true);
    // The ticks are kept in m_selection by item id, so they survive filtering and sorting. The
    // view's own selection would be a second, competing state; its current index still moves with
    // the arrow keys.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
    m_model = new ParsedItemListModel(*this, m_list);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new ParsedItemTileDelegate(*this, m_model, m_list));
    // Two filters are needed: mouse events arrive at the viewport, key events at the list itself.
    m_list->viewport()->installEventFilter(this);
    m_list->installEventFilter(this);
    column->addWidget(m_list, 1);
    // Has to come after the list is in the layout, because refreshList() reaches the empty label
    // through the list's parent.
    refreshList();
    return host;
}

// Turns clicks and keys on the list into ticking or opening an item. Handled events return true
// and go no further; clicks beside the rows, other keys and anything during an import take the
// usual way.
bool ImportPreviewScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (m_list && !m_importing) {
        if (watched == m_list->viewport() && event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QModelIndex index = m_list->indexAt(mouse->position().toPoint());
            if (const ParsedItem* item = m_model->itemAt(index)) {
                // The zone is counted from the row's left margin of 16, so at scale 1 a release at
                // x = 63 ticks the item and one at 64 opens it. That covers the check box and
                // about half of the icon box, a larger target than the box alone.
                if (mouse->position().x() < (16 + kToggleZone) * currentTheme().textScale) {
                    m_selection.toggle(item->id);
                } else if (openDetail) {
                    openDetail(*item);
                }
                return true;
            }
        } else if (watched == m_list && event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // With no current row the index is invalid, itemAt() gives null and the key passes on.
            if (const ParsedItem* item = m_model->itemAt(m_list->currentIndex())) {
                if (key->key() == Qt::Key_Space) {
                    m_selection.toggle(item->id);
                    return true;
                }
                if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && openDetail) {
                    openDetail(*item);
                    return true;
                }
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Runs the filter and sort again and gives the same rows to m_shown, which the select-all box
// reads, and to the model. The two have to change together. While the spinner is up there is no
// model and nothing to do.
void ImportPreviewScreen::refreshList()
{
    if (!m_model) {
        return;
    }
    const QList<int> rows = filteredItems();
    m_shown = rows;
    m_model->setRows(rows);
    if (QWidget* host = m_list->parentWidget()) {
        if (auto* empty = host->findChild<QWidget*>(QStringLiteral("importPreviewEmpty"))) {
            empty->setVisible(rows.isEmpty());
        }
    }
    // The list and the "nothing found" label take turns: exactly one of them is visible.
    m_list->setVisible(!rows.isEmpty());
    refreshSelection();
}

// Brings the texts, the select-all box, the import button and the painted ticks in line with
// m_selection. It runs on each changed signal, except during a bulk untick, which calls it once at
// its end.
void ImportPreviewScreen::refreshSelection()
{
    if (m_bulkSelection) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    if (m_filesNotice) {
        m_filesNotice->setText(l.format(k::importFilesIncluded, selectedFileCount()));
    }
    if (m_selectionTitle) {
        // Counts over the whole import, not over the filtered rows: 7 ticked of 10 reads "(7/10)"
        // even when the search shows 3.
        m_selectionTitle->setText(l.text(k::selectAll) + QStringLiteral(" (") +
                                  QString::number(m_selection.count()) + QLatin1Char('/') +
                                  QString::number(m_result.items.size()) + QLatin1Char(')'));
    }
    if (m_selectAll) {
        // std::all_of is true for an empty range, so without the first test a search with no hits
        // would show the box as ticked.
        const bool all = !m_shown.isEmpty() && std::all_of(m_shown.cbegin(), m_shown.cend(), [this](int i) {
            return m_selection.isSelected(m_result.items[i].id);
        });
        m_selectAll->setChecked(all);
    }
    refreshImportButton();
    if (m_model) {
        m_model->refreshAll();
    }
}

// Updates the button in place. The progress callbacks call it for each step, which avoids a
// rebuild or a repaint of the list every time.
void ImportPreviewScreen::refreshImportButton()
{
    const AppLocalizations l = AppLocalizations::of(this);
    if (m_importButton) {
        // The button is enabled exactly when it has an action.
        m_importButton->setOnPressed(
            m_importing || m_selection.isEmpty() ? std::function<void()>() : std::function<void()>([this] {
                m_tasks.start(performImport(), "import");
            }));
        // The busy state lasts until the first progress report; from then on the label carries the
        // progress text, and before that it reads "processing".
        m_importButton->setLoading(m_importing && !m_progressText);
        m_importButton->setLabel(m_importing ? m_progressText.value_or(l.text(k::processing))
                                             : l.text(k::importItems));
    }
}

// Tells the options apart by address, so callers have to pass the member itself and not a copy.
// Adding as new and replacing exclude each other: turning one on turns the other off, while
// turning one off leaves the other alone, so both may be off.
void ImportPreviewScreen::setOption(bool& option, bool value)
{
    option = value;
    if (&option == &m_addAsNew && value) {
        m_replaceExisting = false;
    } else if (&option == &m_replaceExisting && value) {
        m_addAsNew = false;
    }
    // Needed to show the other check box in its changed state.
    rebuild();
}

QWidget* ImportPreviewScreen::buildFooter()
{
    const AppLocalizations l = AppLocalizations::of(this);
    auto* footer = new ImportSurfaceBox([](const AppTheme& t) { return t.windowBackground; }, 0.0,
                                        [](const AppTheme& t) { return t.scheme.outlineVariant; },
                                        ImportSurfaceBox::Outline::top);
    footer->setObjectName(QStringLiteral("importPreviewFooter"));
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    // Foreign sources get the skip option only when duplicates were found; the app's own archives
    // get the replace and add-as-new options instead.
    if (m_external && !m_duplicateIds.isEmpty()) {
        column->addWidget(optionRow(
            l.text(k::csvSkipDuplicates), l.text(k::csvSkipDuplicatesDescription), m_skipDuplicates,
            [this](bool v) { setOption(m_skipDuplicates, v); }, QStringLiteral("skipDuplicatesBox")));
    } else if (!m_external) {
        column->addWidget(optionRow(
            l.text(k::replaceExisting), l.text(k::replaceExistingDescription), m_replaceExisting,
            [this](bool v) { setOption(m_replaceExisting, v); }, QStringLiteral("replaceExistingBox")));
        column->addWidget(optionRow(
            l.text(k::addAsNew), l.text(k::addNewItemsDescription), m_addAsNew,
            [this](bool v) { setOption(m_addAsNew, v); }, QStringLiteral("addAsNewBox")));
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    // No way out while an import runs.
    auto* cancel = new PrimaryButton(l.text(k::cancel),
                                     m_importing ? std::function<void()>()
                                                 : std::function<void()>([this] { closeRoute(this); }),
                                     QString(), false);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(cancel, 1);
    // The action given here holds only until refreshImportButton() runs at the end of rebuild()
    // and takes it away if nothing is ticked or an import is running.
    m_importButton =
        new PrimaryButton(l.text(k::importItems), [this] { m_tasks.start(performImport(), "import"); });
    m_importButton->setObjectName(QStringLiteral("confirmButton"));
    // The screen opens with the keys on it: Enter imports, as the filled button says.
    m_importButton->setDefault(true);
    buttons->addWidget(m_importButton, 1);
    column->addSpacing(4);
    column->addLayout(buttons);
    return footer;
}

void ImportPreviewScreen::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), currentTheme().windowBackground);
}

// Accepting Escape during an import keeps it from travelling up to the parent widgets, where it
// could close the page.
void ImportPreviewScreen::keyPressEvent(QKeyEvent* event)
{
    if (m_importing && event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Runs the import of the ticked items. A second start during a run, an empty selection or a
// missing importer ends it at once without a message.
QCoro::Task<void> ImportPreviewScreen::performImport()
{
    if (m_importing || m_selection.isEmpty() || m_s.importer == nullptr) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    // Set before rebuild(), so the new widgets come up locked: no back button, no action on
    // cancel, no mouse input in the body.
    m_importing = true;
    m_progressText.reset();
    rebuild();
    const QSet<QString> selected = m_selection.selectedIds();
    // Items, task rows and files are copied in parse order, and those of unticked items are left
    // behind. m_result stays whole, so the user can choose again after a failed run.
    QList<ParsedItem> items;
    for (const ParsedItem& item : m_result.items) {
        if (selected.contains(item.id)) {
            items.append(item);
        }
    }
    QList<ParsedTaskIndex> taskIndices;
    for (const ParsedTaskIndex& row : m_result.taskIndices) {
        if (selected.contains(row.itemId)) {
            taskIndices.append(row);
        }
    }
    QList<ParsedFile> files;
    for (const ParsedFile& file : m_result.files) {
        if (selected.contains(file.itemId)) {
            files.append(file);
        }
    }
    // Has to be read before the list is moved into the importer below.
    const bool hadFiles = !files.isEmpty();
    ImportOptions options;
    options.addAsNew = m_addAsNew;
    options.replaceExisting = m_replaceExisting;
    // With the option off the importer is given no duplicate ids, so the badge alone does not hold
    // an item back.
    if (m_skipDuplicates) {
        options.duplicateIds = m_duplicateIds;
    }
    // The importer may still report after the screen is gone, so the callback tests the guard
    // before touching members. The localizations are captured by value, as they cannot be fetched
    // from a widget that no longer exists.
    options.onProgress = [this, alive, l](int done, int total) {
        if (alive) {
            m_progressText = l.format(k::importingItemsProgress, done, total);
            refreshImportButton();
        }
    };
    options.onFileProgress = [this, alive, l](int done, int total) {
        if (alive) {
            m_progressText = l.format(k::importingFilesProgress, done, total);
            refreshImportButton();
        }
    };
    try {
        // The links go in whole, unlike the other lists, so the importer can receive links that
        // concern items the user has unticked.
        const ImportResult result = co_await m_s.importer->importItems(
            std::move(items), m_result.links, std::move(taskIndices), std::move(files), std::move(options));
        alive.check();
        m_lastResult = result;
        // Parts with a count of zero are left out. With 5 items imported, 2 skipped and 3 files,
        // the text is the imported part, a space, the skipped part, then a full stop and the files
        // part.
        QString summary = l.format(k::importedCount, result.imported);
        if (result.skipped > 0) {
            summary += QLatin1Char(' ') + l.format(k::skippedCount, result.skipped);
        }
        if (result.filesImported > 0) {
            summary += QStringLiteral(". ") + l.format(k::importedFilesCount, result.filesImported);
        }
        if (result.filesSkipped > 0) {
            summary += QStringLiteral(". ") + l.format(k::importSkippedFilesCount, result.filesSkipped);
        }
        // These lines go to the log; what the user reads is made from result.failures in
        // showDetails().
        for (const QString& line : result.errors) {
            qCWarning(lcPreview) << "Import:" << line;
        }
        AppSnackBar::showSuccess(this, summary);
        // Cleared before the route is asked to close, because the callback given in open() refuses
        // while an import is running.
        m_importing = false;
        if (result.errors.isEmpty()) {
            PageRoute::closeLater(this, QVariant(true));
            co_return;
        }
        // Unlocks the screen first, so the user finds it usable again behind the details dialog.
        rebuild();
        showDetails(result, hadFiles);
        co_return;
    } catch (const std::exception& e) {
        alive.check();
        AppSnackBar::showError(this, l.text(k::importFailed) + QStringLiteral(": ") + userMessage(e, l));
    }
    // Reached when the import threw. Ticks and options are unchanged, so the user can start again
    // from the same state.
    m_importing = false;
    rebuild();
}

void ImportPreviewScreen::showDetails(const ImportResult& result, bool hadFiles)
{
    const AppLocalizations l = AppLocalizations::of(this);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("importDetailsContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ThemedLabel(l.format(k::importedLabel, result.imported)));
    column->addWidget(new ThemedLabel(l.format(k::skippedLabel, result.skipped)));
    // Depends on whether files were sent, not on how many arrived, so a run that attached none of
    // them still says 0.
    if (hadFiles) {
        column->addSpacing(8);
        column->addWidget(new ThemedLabel(l.format(k::importFilesAttachedLabel, result.filesImported)));
        if (result.filesSkipped > 0) {
            column->addWidget(new ThemedLabel(l.format(k::importFilesSkippedLabel, result.filesSkipped)));
        }
    }
    column->addSpacing(16);
    column->addWidget(new ThemedLabel(
        l.text(k::error), TextRole::bodyMedium, [](const AppTheme& t) { return t.scheme.error; }, 700));
    column->addSpacing(4);
    for (const ImportFailure& failure : result.failures) {
        auto* label =
            new ThemedLabel(QStringLiteral("\u2022 ") + failureLine(failure, l), TextRole::bodySmall);
        label->setObjectName(QStringLiteral("importDetailsError"));
        label->setWordWrap(true);
        column->addWidget(label);
        column->addSpacing(4);
    }
    QPushButton* close = dialogButton(l.text(k::close), true);
    close->setObjectName(QStringLiteral("importDetailsClose"));
    // The lambda captures nothing and takes everything as parameters. The closure is a temporary
    // that is gone after this statement, while parameters are copied into the coroutine's frame
    // and live as long as it does. A captured variable would dangle once the dialog is awaited.
    m_tasks.start(
        [](QPointer<ImportPreviewScreen> view, QString title, QWidget* body,
           QPushButton* button) -> QCoro::Task<void> {
            if (view) {
                co_await AppDialog::show(view, title, body, {button}, true, true);
            }
        }(this, l.text(k::importDetails), content, close),
        "details");
}

// ------------------------------------------------------------------ detail page

std::optional<QString> ImportItemDetailScreen::firstNonEmpty(const QStringList& texts)
{
    for (const QString& text : texts) {
        if (!text.trimmed().isEmpty()) {
            return text;
        }
    }
    return std::nullopt;
}

ImportItemDetailScreen::ImportItemDetailScreen(const ParsedItem& item, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("importItemDetail"));
    setAutoFillBackground(true);
    // Auto-fill paints the palette's Window colour, so the colour is set once now and again on
    // each theme change. With this as the connection's context, the link ends together with the
    // page.
    const auto fill = [this] {
        QPalette p = palette();
        p.setColor(QPalette::Window, currentTheme().windowBackground);
        setPalette(p);
    };
    fill();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, fill);
    const AppLocalizations l = AppLocalizations::of(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new QWidget;
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 4, 8, 4);
    QToolButton* back = iconToolButton(QStringLiteral("arrow_back"), l.text(k::back));
    back->setObjectName(QStringLiteral("importDetailBack"));
    connect(back, &QToolButton::clicked, this, [this] { closeRoute(this); });
    barRow->addWidget(back);
    auto* title = new ThemedLabel(item.name.value_or(l.text(k::untitled)), TextRole::titleLarge);
    title->setObjectName(QStringLiteral("importDetailTitle"));
    barRow->addWidget(title, 1);
    setScaledFixedHeight(bar, 56);
    outer->addWidget(bar);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    // Returns the box together with its inner layout, so the caller adds rows to the layout and
    // places the box itself in the column.
    const auto card = [](const QString& heading) {
        auto* c = new ImportSurfaceBox([](const AppTheme& t) { return t.cardColor; });
        c->setObjectName(QStringLiteral("importDetailCard"));
        auto* layout = new QVBoxLayout(c);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(8);
        layout->addWidget(new ThemedLabel(heading, TextRole::titleMedium, {}, 600));
        auto* divider = new QWidget;
        divider->setFixedHeight(1);
        styleWithTheme(divider, [](const AppTheme& t) {
            return QStringLiteral("background:%1;").arg(t.scheme.outlineVariant.name());
        });
        layout->addWidget(divider);
        return std::make_pair(c, layout);
    };
    const auto infoRow = [](const QString& label, const QString& value, const QString& icon) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(0);
        auto* name = new ThemedLabel(label, TextRole::bodyMedium, {}, 700);
        // A fixed, scaled width for the labels makes the values of successive rows start at the
        // same place. A row without an icon leaves out the glyph and its gap.
        setScaledFixedWidth(name, 100);
        layout->addWidget(name);
        if (!icon.isEmpty()) {
            auto* glyph = new IconLabel(icon, 20);
            glyph->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
            layout->addWidget(glyph);
            layout->addSpacing(8);
        }
        auto* text = new ThemedLabel(value, TextRole::bodyMedium);
        text->setWordWrap(true);
        layout->addWidget(text, 1);
        return row;
    };
    auto [info, infoLayout] = card(l.text(k::itemInformation));
    info->setObjectName(QStringLiteral("importDetailCard"));
    infoLayout->addWidget(infoRow(l.text(k::filterByType), getItemTypeDisplayName(item.type, l),
                                  getIconForItemType(item.type)));
    const QDateTime modified = QDateTime::fromMSecsSinceEpoch(item.lastModified);
    const QString locale = FormatContext::current().locale;
    // Date and time are formatted from skeletons, which name the parts wanted and leave their
    // order and the 12 or 24 hour clock to the locale.
    infoLayout->addWidget(infoRow(l.text(k::lastModified),
                                  DateFormatting::formatSkeleton(modified, QStringLiteral("yMMMd"), locale) +
                                      QLatin1Char(' ') +
                                      DateFormatting::formatSkeleton(modified, QStringLiteral("jm"), locale),
                                  QString()));
    column->addWidget(info);

    auto [fields, fieldsLayout] = card(l.text(k::fields));
    if (item.fields.isEmpty()) {
        fieldsLayout->addWidget(new ThemedLabel(l.text(k::noFields), TextRole::bodyMedium, muted));
    }
    // Reads a string member of a field. A missing member or one of another type gives an empty
    // string, where a direct get would throw: {"value": 42} shows as blank.
    const auto textOf = [](const nlohmann::ordered_json& field, const char* name) {
        const auto it = field.find(name);
        return it != field.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                    : QString();
    };
    for (const auto& field : item.fields) {
        // Prefers the label, then the key, then "unknown"; a label of blanks counts as missing.
        auto* label = new ThemedLabel(
            firstNonEmpty({textOf(field, "label"), textOf(field, "key")}).value_or(l.text(k::unknown)),
            TextRole::labelMedium, muted);
        label->setObjectName(QStringLiteral("importDetailFieldLabel"));
        fieldsLayout->addWidget(label);
        const QString text = textOf(field, "value");
        const QString type = textOf(field, "type");
        // Secrets stay hidden until the user asks to see them.
        const bool secret =
            (type == QLatin1String("password") || type == QLatin1String("otp")) && !text.isEmpty();
        // Always eight bullets, so the mask does not give away the length: secrets of 3 and of 30
        // characters look alike.
        auto* value = new ThemedLabel(secret ? QString(8, QChar(0x2022)) : text, TextRole::bodyMedium);
        value->setObjectName(QStringLiteral("importDetailFieldValue"));
        value->setWordWrap(true);
        if (!secret) {
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            fieldsLayout->addWidget(value);
        } else {
            // A secret gets its own line so the reveal button can sit beside it. It starts without
            // text selection, so the mask cannot be selected.
            auto* line = new QWidget;
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->addWidget(value, 1);
            QToolButton* reveal = iconToolButton(QStringLiteral("visibility"), QString(), 20);
            reveal->setObjectName(QStringLiteral("importDetailReveal"));
            setRevealState(reveal, true);
            // The label's text is the state: if it differs from the secret, it is masked. The
            // first click finds bullets, shows the text, allows selecting it and flips the button;
            // the next click undoes this. The secret is captured by value because the parsed item
            // need not live as long as the page.
            connect(reveal, &QToolButton::clicked, value, [value, reveal, text] {
                const bool concealed = value->text() != text;
                value->setText(concealed ? text : QString(8, QChar(0x2022)));
                value->setTextInteractionFlags(concealed ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
                setRevealState(reveal, !concealed);
            });
            row->addWidget(reveal, 0, Qt::AlignTop);
            fieldsLayout->addWidget(line);
        }
        fieldsLayout->addSpacing(4);
    }
    column->addWidget(fields);
    // Takes up the spare height, so the cards stay at the top when there are few fields.
    column->addStretch(1);
    outer->addWidget(transparentScrollArea(body), 1);
}

} // namespace quorvan
