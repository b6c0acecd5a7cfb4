/*
 * Shows a full-page picker over a view model's filtered items and hands the tapped item's id back
 * to the coroutine that opened it. The constructor builds the widgets once. After that, each
 * change signal from the view model runs refresh, which redraws the sort button, layout and
 * visible page from current state. Search and sort input goes to the view model as tasks and comes
 * back through that signal. Scroll offsets are kept per layout and put back after a refresh or a
 * change of the scroll range.
 */
#include "widgets/items/link_selection_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"
#include "widgets/items/item_collection_view.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"

#include <QBoxLayout>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

namespace quorvan {

namespace {

} // namespace

// Both limits are exclusive: 600 gives 2 columns, 601 to 900 give 3, and 901 gives 4.
int LinkSelectionScreen::crossAxisCount(int windowWidth)
{
    return windowWidth > 900 ? 4 : windowWidth > 600 ? 3 : 2;
}

// The view model reads m_s.data, not the services argument, because the argument has already been
// moved from. This relies on m_s being declared before m_vm in the class.
LinkSelectionScreen::LinkSelectionScreen(LinkSelectionScreenServices services, QString currentItemId,
                                         QStringList excludedItemIds, QSet<QString> excludedTypes,
                                         std::optional<QString> title, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)),
      m_vm(new LinkSelectionViewModel(m_s.data, std::move(currentItemId), std::move(excludedItemIds),
                                      std::move(excludedTypes), this))
{
    setObjectName(QStringLiteral("linkSelectionScreen"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget;
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 4, 8, 4);
    auto* back = iconToolButton(QStringLiteral("arrow_back"), l10n.text(l10n::key::back));
    back->setObjectName(QStringLiteral("backButton"));
    connect(back, &QToolButton::clicked, this, [this] { closeRoute(this); });
    barRow->addWidget(back);
    auto* titleLabel =
        new ThemedLabel(title.value_or(l10n.text(l10n::key::selectItemToLink)), TextRole::titleLarge);
    titleLabel->setObjectName(QStringLiteral("pickerTitle"));
    barRow->addWidget(titleLabel, 1);
    auto* home = iconToolButton(QStringLiteral("home"), l10n.text(l10n::key::home));
    home->setObjectName(QStringLiteral("homeButton"));
    // Home closes with no value just as back does, so pick answers both with nullopt.
    connect(home, &QToolButton::clicked, this, [this] { closeRoute(this); });
    barRow->addWidget(home);
    column->addWidget(bar);

    auto* controls = new QWidget;
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(8, 8, 8, 8);
    m_search = new SearchField(QString(), l10n.text(l10n::key::searchHint), true);
    m_search->setObjectName(QStringLiteral("pickerSearch"));
    connect(m_search, &SearchField::changed, this,
            [this](const QString& text) { m_tasks.start(m_vm->search(text), "search"); });
    row->addWidget(m_search, 1);
    // A fixed slot in the row: refresh replaces the sort button inside it, so the new one lands in
    // the same place between search and layout toggle.
    m_sortHost = new QWidget;
    new QHBoxLayout(m_sortHost);
    m_sortHost->layout()->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_sortHost);
    // Without the callback m_layoutToggle stays null, which is why refresh tests it before use.
    if (m_s.toggleViewMode) {
        m_layoutToggle = iconToolButton(QStringLiteral("grid_view"), QString());
        m_layoutToggle->setObjectName(QStringLiteral("layoutToggle"));
        connect(m_layoutToggle, &QToolButton::clicked, this, [this] {
            m_s.toggleViewMode();
            // The setting answers on its own time; read it back after it settled.
            QTimer::singleShot(50, this, [this] { refresh(); });
        });
        row->addWidget(m_layoutToggle);
    }
    column->addWidget(controls);

    // Pages are selected by index in refresh, so the order they are added below matters: 0 is
    // progress, 1 is the empty message, 2 is the collection.
    m_stack = new QStackedWidget;
    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new BusySpinner, 0, Qt::AlignCenter);
    auto* empty = new ThemedLabel(l10n.text(l10n::key::noItemsFound), TextRole::bodyLarge,
                                  [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    empty->setObjectName(QStringLiteral("noItemsFound"));
    empty->setAlignment(Qt::AlignCenter);
    ItemsRepository* items = m_s.data.items;
    AuthService* auth = m_s.data.auth;
    m_collection = new ItemCollectionView(ItemCollectionView::vaultOpener(items, auth), false);
    m_collection->setContentsMargins(8, 0, 8, 8);
    connect(m_collection, &ItemCollectionView::itemActivated, this,
            [this](const QString& id) { closeRoute(this, id); });
    // Only the user's own scrolling moves the remembered place; resets by reloads do not.
    QScrollBar* scrollBar = m_collection->view()->verticalScrollBar();
    // The key is empty until the first refresh has chosen a layout; nothing is stored before then.
    const auto remember = [this, scrollBar] {
        if (!m_scrollKey.isEmpty()) {
            m_scrollPositions.insert(m_scrollKey, scrollBar->value());
        }
    };
    // Qt emits actionTriggered before the scroll bar takes its new value, so the read waits for
    // the next turn of the event loop. Reading at once would store the place before the step.
    connect(scrollBar, &QScrollBar::actionTriggered, this,
            [this, remember] { QTimer::singleShot(0, this, remember); });
    connect(scrollBar, &QScrollBar::sliderMoved, this, remember);
    // Rows may be laid out in stages, and setValue cannot go past the current maximum, so the
    // restore is repeated whenever the range changes.
    connect(scrollBar, &QScrollBar::rangeChanged, this, &LinkSelectionScreen::restoreScroll);
    m_stack->addWidget(loading);
    m_stack->addWidget(empty);
    m_stack->addWidget(m_collection);
    column->addWidget(m_stack, 1);

    connect(m_vm, &LinkSelectionViewModel::changed, this, &LinkSelectionScreen::refresh);
    // Must stay last: refresh uses the search field, sort host, collection and stack without null
    // checks.
    refresh();
}

void LinkSelectionScreen::refresh()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_search->setOwnerText(m_vm->searchQuery());
    // The button is rebuilt to show the current sort option. On the first run m_sort is null and
    // the delete does nothing; later it also takes the old button out of the layout.
    delete m_sort;
    m_sort = new SortButton(m_vm->sortOption(), [this](SortOption option) {
        m_tasks.start(m_vm->setSortOption(option), "sort");
    });
    m_sort->setObjectName(QStringLiteral("pickerSort"));
    m_sortHost->layout()->addWidget(m_sort);
    ItemViewSettings settings = m_s.viewSettings ? m_s.viewSettings() : ItemViewSettings{};
    if (m_layoutToggle) {
        // Icon and tooltip name the layout a tap leads to, not the present one: in grid view they
        // offer the list.
        m_layoutToggle->setIcon(
            materialIcon(settings.gridView ? QStringLiteral("view_list") : QStringLiteral("grid_view"),
                         [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
        m_layoutToggle->setToolTip(
            plainToolTip(l10n.text(settings.gridView ? l10n::key::listView : l10n::key::gridView)));
    }
    m_collection->setViewSettings(settings);
    // Each layout has its own key because an offset in the grid means a different row in the list.
    // It has to be set before restoreScroll looks it up.
    m_scrollKey =
        settings.gridView ? QStringLiteral("link_selection_grid") : QStringLiteral("link_selection_list");
    // Progress appears only before the first load has finished. A later reload keeps the present
    // rows on screen instead of flashing the spinner.
    if (m_vm->isLoading() && !m_vm->hasLoaded()) {
        m_stack->setCurrentIndex(0);
    } else if (m_vm->filteredItems().isEmpty()) {
        m_stack->setCurrentIndex(1);
    } else {
        m_collection->setItems(m_vm->filteredItems());
        m_stack->setCurrentIndex(2);
    }
    // Back to the remembered place once the rows are laid out.
    QTimer::singleShot(0, this, &LinkSelectionScreen::restoreScroll);
}

// Does nothing when no place is stored for this layout or another page is showing. The stored
// value survives a clamped restore, since setValue triggers neither of the signals that remember a
// place. With 800 stored and a maximum of 300, the bar goes to 300; when the range grows to 1200,
// the next call reaches 800.
void LinkSelectionScreen::restoreScroll()
{
    const auto it = m_scrollPositions.constFind(m_scrollKey);
    if (it != m_scrollPositions.constEnd() && m_stack->currentWidget() == m_collection) {
        m_collection->view()->verticalScrollBar()->setValue(*it);
    }
}

QCoro::Task<std::optional<QString>>
LinkSelectionScreen::pick(const QWidget* context, LinkSelectionScreenServices services, QString currentItemId,
                          QStringList excludedItemIds, QSet<QString> excludedTypes,
                          std::optional<QString> title)
{
    const RouteResult result =
        co_await showPage(context, new LinkSelectionScreen(std::move(services), std::move(currentItemId),
                                                           std::move(excludedItemIds),
                                                           std::move(excludedTypes), std::move(title)));
    // Back and home leave no result; a value of another type or an empty string is treated the
    // same way, so a caller that gets a string can rely on it being non-empty.
    if (!result || result->typeId() != QMetaType::QString || result->toString().isEmpty()) {
        co_return std::nullopt;
    }
    co_return result->toString();
}

} // namespace quorvan
