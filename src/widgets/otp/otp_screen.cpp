/*
 * Surrounds the list of one-time codes with a search field, a sort button and, where the services
 * offer them, a layout switch and an add bar. The view model holds the query, the sort order and
 * the entries: the controls write to it, and its changed signal runs rebuild(), which brings the
 * controls up to date and picks the loading, empty or entries page. The entries page calls
 * entryView() whenever it needs a widget. Clicking an entry or the add button starts a coroutine
 * that calls one of the services.
 */
#include "widgets/otp/otp_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/themed_label.h"
#include "widgets/otp/otp_display_widget.h"
#include "widgets/otp/otp_entries_view.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

namespace quorvan {

// The limits are exclusive: a window of 1200 px gives 4 columns, or 3 when embedded, and one of
// 1201 px gives 5 or 4. The width is that of the whole window, and above 900 px an embedded screen
// gets one column fewer.
int OtpScreen::gridColumns(int windowWidth, bool embedded)
{
    if (windowWidth > 1200) {
        return embedded ? 4 : 5;
    }
    if (windowWidth > 900) {
        return embedded ? 3 : 4;
    }
    if (windowWidth > 600) {
        return 3;
    }
    return 2;
}

OtpScreen::OtpScreen(OtpScreenServices services, bool embedded, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_embedded(embedded)
{
    setObjectName(QStringLiteral("otpScreen"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    // The view model is required and used without a check, while toggleViewMode, createItem,
    // openItem and viewSettings may be left empty.
    OtpViewModel& vm = *m_s.viewModel;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* controls = new QWidget;
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(12, 8, 12, 8);
    m_search = new SearchField(vm.searchQuery(), l10n.text(l10n::key::searchOtpHint), false);
    m_search->setObjectName(QStringLiteral("otpSearch"));
    connect(m_search, &SearchField::changed, this,
            [this](const QString& text) { m_s.viewModel->search(text); });
    row->addWidget(m_search, 1);
    // This holder keeps the sort button's place in the row, since rebuild() deletes the button and
    // adds a new one.
    m_sortHost = new QWidget;
    new QHBoxLayout(m_sortHost);
    m_sortHost->layout()->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_sortHost);
    if (m_s.toggleViewMode) {
        m_layoutToggle = iconToolButton(QStringLiteral("grid_view"));
        m_layoutToggle->setObjectName(QStringLiteral("layoutToggle"));
        connect(m_layoutToggle, &QToolButton::clicked, this, [this] {
            m_s.toggleViewMode();
            // The view settings are read again 50 ms after the switch, not at once. The timer has
            // this as its context, so it does not fire for a destroyed screen.
            QTimer::singleShot(50, this, [this] { rebuild(); });
        });
        row->addWidget(m_layoutToggle);
    }
    column->addWidget(controls);

    m_stack = new QStackedWidget;
    auto* loading = new QWidget;
    (new QVBoxLayout(loading))->addWidget(new BusySpinner(32, 3), 0, Qt::AlignCenter);
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("otpEmpty"));
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    auto* shield = new IconLabel(QStringLiteral("security"), 64);
    QColor faded = currentTheme().scheme.onSurfaceVariant;
    faded.setAlphaF(0.4);
    shield->setColor(faded);
    emptyColumn->addWidget(shield, 0, Qt::AlignHCenter);
    auto* none = new ThemedLabel(l10n.text(l10n::key::noOtpFound), TextRole::titleMedium);
    none->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(none);
    auto* hint = new ThemedLabel(l10n.text(l10n::key::addOtpFieldsHint), TextRole::bodyMedium,
                                 [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    emptyColumn->addWidget(hint);
    emptyColumn->addStretch(1);
    m_entriesView =
        new OtpEntriesView([this](const OtpEntry& entry, bool card) { return entryView(entry, card); });
    // The order of these calls fixes the page numbers that rebuild() uses: 0 for loading, 1 for
    // empty, 2 for the entries.
    m_stack->addWidget(loading);
    m_stack->addWidget(empty);
    m_stack->addWidget(m_entriesView);
    column->addWidget(m_stack, 1);

    if (m_s.createItem) {
        auto* bar = new ActionBottomBar(
            {ActionBarButton{QStringLiteral("add"), l10n.text(l10n::key::addOtp),
                             [this] { m_tasks.start(createOtp(), "add OTP"); }, std::nullopt}});
        bar->setObjectName(QStringLiteral("otpActions"));
        column->addWidget(bar);
    }
    connect(&vm, &OtpViewModel::changed, this, &OtpScreen::rebuild);
    // The signal tells only of later changes, so the first state is drawn by hand.
    rebuild();
}

OtpEntryView* OtpScreen::entryView(const OtpEntry& entry, bool card)
{
    // The id is copied because the click handler outlives this call, while the entry is only a
    // reference held by the caller.
    const QString id = entry.item.id;
    // The view starts untinted; OtpEntriesView sets the striping when it places the view.
    auto* view = new OtpEntryView(card, false, [this, id] { m_tasks.start(openItem(id), "open item"); });
    auto* layout = new QBoxLayout(card ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, view);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(card ? 6 : 12);
    auto* shield = new IconLabel(QStringLiteral("security"), card ? 16 : 22);
    shield->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    auto* name = new ThemedLabel(entry.item.displayName(), TextRole::titleSmall, {}, 700);
    name->setObjectName(QStringLiteral("otpEntryName"));
    // The compact form leaves out the field's label, which is still passed along for the copy
    // notice. In a card the vertical flag puts the countdown and the buttons under the code; in a
    // row they stand beside it while there is room.
    auto* code = new OtpDisplayWidget(entry.value, entry.item, entry.field.label, true, card, m_s.clipboard);
    if (card) {
        auto* top = new QHBoxLayout;
        top->addWidget(shield);
        top->addWidget(name, 1);
        layout->addLayout(top);
        layout->addStretch(1);
        layout->addWidget(code, 0, Qt::AlignHCenter);
        layout->addStretch(1);
    } else {
        auto* box = new QWidget;
        box->setFixedSize(40, 40);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->addWidget(shield, 0, Qt::AlignCenter);
        // The palette's window colour set below is painted only when the widget fills its own
        // background.
        box->setAutoFillBackground(true);
        QPalette pal = box->palette();
        pal.setColor(QPalette::Window, currentTheme().scheme.primaryContainer);
        box->setPalette(pal);
        layout->addWidget(box, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(name);
        texts->addWidget(code);
        layout->addLayout(texts, 1);
        auto* chevron = new IconLabel(QStringLiteral("chevron_right"), 20);
        QColor faded = currentTheme().scheme.onSurfaceVariant;
        faded.setAlphaF(0.5);
        chevron->setColor(faded);
        layout->addWidget(chevron);
    }
    return view;
}

// Runs after each change of the view model and may be called at any time after construction, as it
// reads the whole state afresh. The search field and the sort button are brought up to date first,
// so they are right on the loading and empty pages too.
void OtpScreen::rebuild()
{
    OtpViewModel& vm = *m_s.viewModel;
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_search->setOwnerText(vm.searchQuery());
    // The button gets its option when constructed, so a new one is made to show the current order.
    // Deleting a widget also takes it out of its layout, which leaves the holder with a single
    // button.
    delete m_sort;
    m_sort =
        new SortButton(vm.sortOption(), [this](SortOption option) { m_s.viewModel->setSortOption(option); });
    m_sort->setObjectName(QStringLiteral("otpSort"));
    m_sortHost->layout()->addWidget(m_sort);
    const ItemViewSettings settings = m_s.viewSettings ? m_s.viewSettings() : ItemViewSettings{};
    if (m_layoutToggle) {
        m_layoutToggle->setIcon(
            materialIcon(settings.gridView ? QStringLiteral("view_list") : QStringLiteral("grid_view"),
                         [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
        m_layoutToggle->setToolTip(
            plainToolTip(l10n.text(settings.gridView ? l10n::key::listView : l10n::key::gridView)));
    }
    // The loading page is only for the first load; during a later one the entries at hand stay on
    // screen.
    if (vm.isLoading() && !vm.hasLoaded()) {
        m_stack->setCurrentIndex(0);
        return;
    }
    m_shown = int(vm.entries().size());
    if (vm.entries().isEmpty()) {
        m_stack->setCurrentIndex(1);
        return;
    }
    const QWidget* w = window();
    // The window's width is used here and in resizeEvent(), so both reach the same column count. A
    // list has a single column.
    const int columns = settings.gridView ? gridColumns(w ? w->width() : width(), m_embedded) : 1;
    m_stack->setCurrentIndex(2);
    // Only the entries in sight get widgets; the rest are placed as the list scrolls.
    m_entriesView->setEntries(vm.entries(), columns, settings.gridView);
}

void OtpScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const ItemViewSettings settings = m_s.viewSettings ? m_s.viewSettings() : ItemViewSettings{};
    const QWidget* w = window();
    // Rebuilds only when the column count changes: going from 900 to 901 px takes a screen that is
    // not embedded from 3 to 4. For other sizes the entries view's own resize handling is enough.
    if (settings.gridView && gridColumns(w ? w->width() : width(), m_embedded) != m_entriesView->columns()) {
        rebuild();
    }
}

// The id is taken by value, so it lives in the coroutine's frame and stays valid while the opened
// item is awaited.
QCoro::Task<void> OtpScreen::openItem(QString itemId)
{
    if (!m_s.openItem) {
        co_return;
    }
    const TaskGuard alive = m_tasks.guard();
    co_await m_s.openItem(this, itemId);
    alive.check();
}

// Calls createItem without a check: the add bar that starts this is built only when that service
// is set.
QCoro::Task<void> OtpScreen::createOtp()
{
    // What was saved reaches this section's view model and the item list through the change feed.
    co_await m_s.createItem(this, QStringLiteral("otp"));
}

} // namespace quorvan
