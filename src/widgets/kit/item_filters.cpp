/*
 * Supplies the controls for sorting and filtering an item list, plus the content of an item
 * snackbar. The chips, the sort button and ItemFilterDialog don't filter or sort items themselves:
 * each takes its starting state in the constructor and reports the user's choice through a
 * callback. ItemFilterDialog gets the order of its type rows from orderedFilterTypes() and builds
 * them again when the order button is clicked. Chips and count badges share style rules that are
 * worked out from the theme.
 */
#include "widgets/kit/item_filters.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quorvan {

// Name and content labels join a field and a direction, while the two date orders have phrases of
// their own. The switch has no default, so a compiler that checks enum switches can point out a
// new option; a value outside the enum gives an empty string.
QString sortOptionLabel(SortOption option, const AppLocalizations& l10n)
{
    using namespace l10n::key;
    const QString space = QStringLiteral(" ");
    switch (option) {
    case SortOption::nameAsc:
        return l10n.text(sortByName) + space + l10n.text(sortAsc);
    case SortOption::nameDesc:
        return l10n.text(sortByName) + space + l10n.text(sortDesc);
    case SortOption::modifiedAsc:
        return l10n.text(oldestFirst);
    case SortOption::modifiedDesc:
        return l10n.text(newestFirst);
    case SortOption::contentAsc:
        return l10n.text(contentSort) + space + l10n.text(sortAsc);
    case SortOption::contentDesc:
        return l10n.text(contentSort) + space + l10n.text(sortDesc);
    }
    return {};
}

namespace {

// Chips take their colours from the theme in effect now and again on every switch, so a filter
// bar on screen while the theme changes follows it.
void styleChip(QPushButton* chip, bool active, double radius)
{
    styleWithTheme(chip, [active, radius](const AppTheme& t) {
        const QColor bg = active ? t.scheme.primaryContainer : t.scheme.surfaceContainerHigh;
        const QColor fg = active ? t.scheme.onPrimaryContainer : t.scheme.onSurfaceVariant;
        // Each arg() call fills the lowest placeholder number still left, not the next one in the
        // text. So the radius goes to %3, the bold rule to %4 and the font size to %5, although %5
        // stands before %4. The radius is capped at 14: 20 becomes 14, while 0 stays square.
        return QStringLiteral(
                   "QPushButton{background:%1;color:%2;border:none;border-radius:%3px;padding:4px 10px;"
                   "font-size:%5px;%4}")
            .arg(bg.name(QColor::HexArgb), fg.name(QColor::HexArgb))
            .arg(std::min(radius, 14.0))
            .arg(active ? QStringLiteral("font-weight:bold;") : QString())
            .arg(scaledPx(12));
    });
}

// A disabled button serves as the badge, so it takes the same kind of style rule as the chips but
// can't be clicked or focused.
QPushButton* badgeLabel(int count, bool primary)
{
    auto* b = new QPushButton(FormatUtils::localizeInt(count));
    b->setEnabled(false);
    b->setFlat(true);
    styleWithTheme(b, [primary](const AppTheme& t) {
        return QStringLiteral(
                   "QPushButton{background:%1;color:%2;border:none;border-radius:9px;padding:1px 8px;"
                   "font-size:%3px;}")
            .arg((primary ? t.scheme.primary : t.scheme.surfaceContainerHighest).name(),
                 (primary ? t.scheme.onPrimary : t.scheme.onSurfaceVariant).name())
            .arg(scaledPx(11));
    });
    return b;
}

} // namespace

// The whole chip is the clear button; the cross is just part of its label. The callback is called
// without a check, so it must not be empty.
ActiveFilterChip::ActiveFilterChip(const QString& label, const QString& icon, std::function<void()> onClear,
                                   double radius, QWidget* parent)
    : QPushButton(label + QStringLiteral("  ✕"), parent)
{
    if (!icon.isEmpty()) {
        setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onPrimaryContainer; }));
        setIconSize(QSize(14, 14));
    }
    styleChip(this, true, radius);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, this, [onClear] { onClear(); });
}

// Ends in one of three forms: hidden and without a child, an ActiveFilterChip whose click reports
// false, or a plain chip whose click reports true. A click only reports the wanted state and does
// not restyle the chip.
ToggleFilterChip::ToggleFilterChip(Kind kind, bool active, int count, std::function<void(bool)> onChanged,
                                   double radius, QWidget* parent)
    : QWidget(parent), m_active(active), m_count(count)
{
    const AppLocalizations l10n = AppLocalizations::of(parent);
    const QString label =
        kind == Kind::shared ? l10n.text(l10n::key::sharedItems) : l10n.text(l10n::key::filesFilterHasFiles);
    const QString icon =
        kind == Kind::shared ? QStringLiteral("people_outline") : QStringLiteral("attach_file");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!takesSpace()) {
        hide();
        return;
    }
    if (active) {
        layout->addWidget(new ActiveFilterChip(
            label, icon, [onChanged] { onChanged(false); }, radius));
        return;
    }
    auto* chip = new QPushButton(label);
    chip->setObjectName(QStringLiteral("toggleFilterChip"));
    chip->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    chip->setIconSize(QSize(14, 14));
    styleChip(chip, false, radius);
    chip->setCursor(Qt::PointingHandCursor);
    connect(chip, &QPushButton::clicked, this, [onChanged] { onChanged(true); });
    layout->addWidget(chip);
}

SortButton::SortButton(SortOption selected, std::function<void(SortOption)> onSelected,
                       QList<SortOption> options, QWidget* parent)
    : QToolButton(parent), m_options(std::move(options))
{
    const AppLocalizations l10n = AppLocalizations::of(parent);
    setIcon(
        materialIcon(QStringLiteral("sort"), [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    setIconSize(QSize(24, 24));
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(this);
    auto* group = new QActionGroup(menu);
    // Reads m_options because the parameter was moved from in the initialiser list and no longer
    // holds the options.
    for (SortOption option : m_options) {
        QAction* a = menu->addAction(sortOptionLabel(option, l10n));
        a->setCheckable(true);
        a->setChecked(option == selected);
        // An action group is exclusive by default, so checking one option unchecks the previous
        // one. If `selected` is not among the options, nothing is checked at first.
        group->addAction(a);
        // triggered also fires when the option already checked is picked again, so onSelected can
        // receive the current order.
        connect(a, &QAction::triggered, this, [onSelected, option] { onSelected(option); });
    }
    setMenu(menu);
}

QStringList SortButton::menuLabels() const
{
    QStringList labels;
    for (QAction* a : menu()->actions()) {
        labels << a->text();
    }
    return labels;
}

// Stacks an optional message, a row of icon and title, an optional subtitle and the detail. The
// column's own spacing is 0 and each gap is added by hand together with its part, so a missing
// message or subtitle leaves no hole.
ItemSnackbarContent::ItemSnackbarContent(std::optional<QString> message, const QString& icon,
                                         const QString& title, std::optional<QString> subtitle,
                                         const QString& detail, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("itemSnackbarContent"));
    const ThemeColor onSnack = [](const AppTheme& t) { return t.scheme.onInverseSurface; };
    const ThemeColor muted = [](const AppTheme& t) {
        QColor c = t.scheme.onInverseSurface;
        c.setAlphaF(0.7f);
        return c;
    };
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (message) {
        auto* m = new ThemedLabel(*message, TextRole::labelSmall, onSnack, 700);
        m->setPixelSize(10);
        column->addWidget(m);
        column->addSpacing(8);
    }
    auto* row = new QHBoxLayout;
    auto* glyph = new IconLabel(icon, 16);
    glyph->setColorRule([](const AppTheme& t) { return t.scheme.onInverseSurface; });
    row->addWidget(glyph);
    row->addSpacing(8);
    auto* t = new ThemedLabel(title, TextRole::bodyMedium, onSnack);
    t->setPixelSize(14);
    row->addWidget(t, 1);
    column->addLayout(row);
    column->addSpacing(4);
    if (subtitle) {
        auto* s = new ThemedLabel(*subtitle, TextRole::bodySmall, muted);
        s->setPixelSize(11);
        s->setObjectName(QStringLiteral("snackSubtitle"));
        column->addWidget(s);
        column->addSpacing(2);
    }
    auto* d = new ThemedLabel(detail, TextRole::bodySmall, muted);
    d->setPixelSize(13);
    column->addWidget(d);
}

QStringList orderedFilterTypes(const QMap<QString, int>& typeCounts, FilterSortOption order,
                               const AppLocalizations& l10n)
{
    // Starts with the types that have a count, including any that itemTypeKeys() doesn't list,
    // then adds the listed ones that are missing. Each type appears once.
    QStringList types = typeCounts.keys();
    for (const QString& key : itemTypeKeys()) {
        if (!types.contains(key)) {
            types.append(key);
        }
    }
    // Lowercase names are prepared once per type, so the comparison ignores case and needn't look
    // up a display name each time.
    QHash<QString, QString> names;
    for (const QString& t : types) {
        names.insert(t, getItemTypeDisplayName(t, l10n).toLower());
    }
    // By name, types with items come before empty ones and each group is alphabetical; by count,
    // larger counts come first and ties go by name. With Note 5, Card 2 and Bank 0, name order
    // gives Card, Note, Bank and count order gives Note, Card, Bank. A type missing from the map
    // counts as 0. The sort is stable, so types with equal names keep the order they were
    // collected in.
    std::stable_sort(types.begin(), types.end(), [&](const QString& a, const QString& b) {
        const int ca = typeCounts.value(a), cb = typeCounts.value(b);
        if (order == FilterSortOption::name) {
            if ((ca > 0) != (cb > 0)) {
                return ca > 0;
            }
            return names[a] < names[b];
        }
        if (ca != cb) {
            return ca > cb;
        }
        return names[a] < names[b];
    });
    return types;
}

// Lays out the fixed parts from top to bottom: handle, title with order button, the row for all
// items, the optional shared checkbox and the scrolling type list. The order button and m_typeList
// must exist before the closing rebuildTypes() call, which uses both.
ItemFilterDialog::ItemFilterDialog(QMap<QString, int> typeCounts, std::optional<QString> selectedType,
                                   std::function<void(std::optional<QString>)> onTypeSelected,
                                   int sharedCount, bool sharedOnly,
                                   std::function<void(bool)> onSharedChanged, QWidget* parent)
    : QWidget(parent), m_counts(std::move(typeCounts)), m_selected(std::move(selectedType)),
      m_onTypeSelected(std::move(onTypeSelected))
{
    const AppLocalizations l10n = AppLocalizations::of(parent);
    const AppTheme& t = currentTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 16);
    auto* handle = new QFrame;
    handle->setFixedSize(40, 4);
    handle->setStyleSheet(
        QStringLiteral("background:%1;border-radius:2px;").arg(t.scheme.outlineVariant.name()));
    column->addWidget(handle, 0, Qt::AlignHCenter);
    auto* header = new QHBoxLayout;
    auto* title = new ThemedLabel(l10n.text(l10n::key::filterByType), TextRole::titleMedium);
    header->addWidget(title, 1);
    m_orderButton = new QToolButton;
    m_orderButton->setAutoRaise(true);
    connect(m_orderButton, &QToolButton::clicked, this, [this] {
        m_order = m_order == FilterSortOption::name ? FilterSortOption::count : FilterSortOption::name;
        rebuildTypes();
    });
    header->addWidget(m_orderButton);
    column->addLayout(header);

    auto rowButton = [&](const QString& icon, const QString& label, bool selected) {
        auto* b = new QPushButton(materialIcon(icon, t.scheme.primary, 20), label);
        b->setCheckable(true);
        b->setChecked(selected);
        b->setProperty("variant", "text");
        b->setStyleSheet(QStringLiteral("text-align:left;padding:8px;"));
        return b;
    };
    // The badge for all items shows the sum over every type: counts of 5, 2 and 0 give 7.
    int total = 0;
    for (int c : m_counts) {
        total += c;
    }
    auto* allRow = new QHBoxLayout;
    // No selected type means that all items are shown, so this row is checked exactly then, and
    // its click reports std::nullopt.
    auto* all = rowButton(QStringLiteral("all_inclusive"), l10n.text(l10n::key::allItems), !m_selected);
    connect(all, &QPushButton::clicked, this, [this] { m_onTypeSelected(std::nullopt); });
    allRow->addWidget(all, 1);
    allRow->addWidget(badgeLabel(total, true));
    column->addLayout(allRow);
    if (sharedCount > 0) {
        auto* shared = new QCheckBox(l10n.text(l10n::key::sharedItems));
        // Set before the signal is connected, so the starting state doesn't reach onSharedChanged
        // as if the user had changed it.
        shared->setChecked(sharedOnly);
        connect(shared, &QCheckBox::toggled, this, [onSharedChanged](bool on) { onSharedChanged(on); });
        column->addWidget(shared);
    }
    m_typeList = new QWidget;
    new QVBoxLayout(m_typeList);
    m_typeList->layout()->setContentsMargins(0, 0, 0, 0);
    m_typeList->layout()->setSpacing(0);
    column->addWidget(transparentScrollArea(m_typeList), 1);
    rebuildTypes();
}

// Throws away the rows and builds them anew in the current order. The order button lives outside
// m_typeList, so the rows can be deleted at once while its click is still being handled.
void ItemFilterDialog::rebuildTypes()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const AppTheme& t = currentTheme();
    const bool byName = m_order == FilterSortOption::name;
    // The icon shows the order in force, while the tooltip names the one a click switches to.
    m_orderButton->setIcon(materialIcon(byName ? QStringLiteral("sort_by_alpha") : QStringLiteral("sort"),
                                        t.scheme.onSurfaceVariant, 20));
    m_orderButton->setToolTip(
        plainToolTip(l10n.text(byName ? l10n::key::sortByCount : l10n::key::sortByName)));
    QLayout* layout = m_typeList->layout();
    // takeAt() hands over the layout item but does not delete its widget, so both are deleted
    // here. Deleting a row also deletes the button and badge inside it.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QString& type : orderedFilterTypes(m_counts, m_order, l10n)) {
        const int count = m_counts.value(type);
        const bool selected = m_selected == type;
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* b = new QPushButton(materialIcon(getIconForItemType(type), t.scheme.primary, 20),
                                  getItemTypeDisplayName(type, l10n));
        b->setProperty("variant", "text");
        b->setCheckable(true);
        b->setChecked(selected);
        // An empty type can't be chosen, but one that is already selected stays enabled even at 0,
        // so the active filter isn't greyed out.
        b->setEnabled(count > 0 || selected);
        b->setStyleSheet(QStringLiteral("text-align:left;padding:6px;"));
        connect(b, &QPushButton::clicked, this, [this, type] { m_onTypeSelected(type); });
        h->addWidget(b, 1);
        // Empty types get no badge; the selected type's badge takes the primary colour.
        if (count > 0) {
            h->addWidget(badgeLabel(count, selected));
        }
        layout->addWidget(row);
    }
}

} // namespace quorvan
