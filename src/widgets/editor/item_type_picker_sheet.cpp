/*
 * Lets the user pick an item type from a searchable list in a bottom sheet. pick() opens the sheet
 * and waits; a click, an activation or Return in the search field closes the route with the key
 * stored in the row, which pick() turns into an optional. Each search change stores the query and
 * rebuilds the rows from offeredTypes(), which filters and ranks without needing a widget.
 */
#include "widgets/editor/item_type_picker_sheet.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/search_list_keys.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace {
// Rows carry their type key under this role, since the visible text is localized and cannot serve
// as the result.
constexpr int kKeyRole = Qt::UserRole + 1;
}

ItemTypePickerSheet::ItemTypePickerSheet(QSet<QString> excluded, QWidget* parent)
    : QWidget(parent), m_excluded(std::move(excluded))
{
    setObjectName(QStringLiteral("itemTypePickerSheet"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 16);
    auto* top = new QHBoxLayout;
    m_search = new SearchField(QString(), l10n.text(l10n::key::searchItemType), true);
    connect(m_search, &SearchField::changed, this, [this](const QString& text) {
        m_query = text;
        rebuild();
    });
    top->addWidget(m_search, 1);
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("itemTypePickerClose"));
    close->setAutoRaise(true);
    close->setIcon(
        materialIcon(QStringLiteral("close"), [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    close->setToolTip(plainToolTip(l10n.text(l10n::key::close)));
    // Closes without a value, which pick() reports as no choice.
    connect(close, &QToolButton::clicked, this, [this] { closeRoute(this); });
    top->addWidget(close);
    column->addLayout(top);
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("itemTypeList"));
    m_list->setIconSize(QSize(24, 24));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setMinimumHeight(320);
    connect(m_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { closeRoute(this, item->data(kKeyRole).toString()); });
    // Activation covers the keyboard while the list itself has the focus; it closes with the same
    // key as a click.
    connect(m_list, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { closeRoute(this, item->data(kKeyRole).toString()); });
    column->addWidget(m_list, 1);
    // From the keyboard: Return takes the highlighted type (the first while typing), the arrow
    // keys move through the list without leaving the search field.
    SearchListKeys::install(m_search, m_list, [this](QListWidgetItem* item) {
        closeRoute(this, item->data(kKeyRole).toString());
    });
    // Fills the list for the empty query; it must come after m_list is created.
    rebuild();
}

// Orders by rank first and by name within a rank. For the query "card", matching types named "Bank
// card", "Card holder" and "Card" would get ranks 2, 1 and 0 and so come out in the reverse order.
QStringList ItemTypePickerSheet::offeredTypes(const QSet<QString>& excluded, const QString& query,
                                              const AppLocalizations& l10n)
{
    struct Offered {
        int rank; // 0: the name is the query, 1: the name begins with it, 2: found otherwise
        QString name;
        QString key;
    };
    // Used for ranking only; the filter below gets the query as typed. A blank query leaves this
    // empty, so each type keeps rank 2 and the list is in plain name order.
    const QString typed = query.trimmed().toLower();
    QList<Offered> offered;
    for (const QString& key : itemTypeKeys()) {
        if (excluded.contains(key) || !itemTypeMatchesQuery(key, query, l10n)) {
            continue;
        }
        const QString name = getItemTypeDisplayName(key, l10n).toLower();
        // Return takes the first row: a type typed out in full must not lose it to one that only
        // lists the word among its keywords ("password" to OTP Authenticator).
        int rank = 2;
        // The key counts as a full match too, so typing it puts the type in front even where the
        // display name is translated.
        if (!typed.isEmpty() && (name == typed || key.toLower() == typed)) {
            rank = 0;
        } else if (!typed.isEmpty() && name.startsWith(typed)) {
            rank = 1;
        }
        offered.append({rank, name, key});
    }
    // Plain code-unit order, not a language's collation.
    std::stable_sort(offered.begin(), offered.end(), [](const Offered& a, const Offered& b) {
        // Types equal in rank and name keep their catalogue order, because the sort is stable.
        if (a.rank != b.rank) {
            return a.rank < b.rank;
        }
        return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
    });
    QStringList keys;
    for (const Offered& o : offered) {
        keys << o.key;
    }
    return keys;
}

// Reads the rows themselves rather than filtering again, so the result is what the list holds now,
// in its order.
QStringList ItemTypePickerSheet::shownKeys() const
{
    QStringList keys;
    for (int i = 0; i < m_list->count(); ++i) {
        keys << m_list->item(i)->data(kKeyRole).toString();
    }
    return keys;
}

void ItemTypePickerSheet::rebuild()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_list->clear();
    const QColor colour = currentTheme().scheme.onSurfaceVariant;
    for (const QString& key : offeredTypes(m_excluded, m_query, l10n)) {
        // Passing m_list as the parent inserts the row and gives the list ownership; an extra
        // addItem() is not needed, and clear() deletes the row.
        auto* item = new QListWidgetItem(listRowIcon(getIconForItemType(key), colour, m_list),
                                         getItemTypeDisplayName(key, l10n), m_list);
        item->setData(kKeyRole, key);
        item->setSizeHint(QSize(0, 48));
        item->setData(Qt::AccessibleDescriptionRole, QString(QStringLiteral("item-type-") + key));
    }
    // The best match is highlighted only during a search. With an empty query clear() has left no
    // current row, so no type looks chosen before the user acts.
    if (!m_query.isEmpty() && m_list->count() > 0) {
        m_list->setCurrentRow(0);
    }
}

QCoro::Task<std::optional<QString>> ItemTypePickerSheet::pick(const QWidget* context, QSet<QString> excluded)
{
    auto* sheet = new ItemTypePickerSheet(std::move(excluded));
    const RouteResult result = co_await showBottomSheet(context, sheet);
    // Closing without a value, with something that is no string, or with an empty string all count
    // as no choice.
    if (!result || !result->canConvert<QString>() || result->toString().isEmpty()) {
        co_return std::nullopt;
    }
    co_return result->toString();
}

} // namespace quorvan
