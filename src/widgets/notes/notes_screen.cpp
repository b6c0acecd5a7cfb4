/*
 * Shows the notes held by a view model as a scrolling grid or list, and runs the tasks that add,
 * open, edit, delete and filter them. Controls write to the view model or the settings, and their
 * changed signals lead back to rebuild, which refreshes the controls and picks the loading, empty
 * or notes page. For the notes page, rebuildList first settles the shape (grid or list, column
 * count), then placeCards creates or reuses the cards near the viewport. Scrolling runs placeCards
 * alone, while a viewport resize goes through rebuildList because the column count may change too.
 * The coroutines take a guard from m_tasks before their first wait, since the screen can be
 * destroyed while they are suspended.
 */
#include "widgets/notes/notes_screen.h"

#include "database/models/item_payload.h"
#include "foundation/l10n/app_localizations.h"
#include "services/app/auth_service.h"
#include "store/logic/note_payload.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/notes/note_card.h"
#include "widgets/notes/note_detail_screen.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// The button is made without a parent; the caller has to put it in a layout, which then owns it
// through the layout's widget. The icon's colour is given as a function of the theme rather than
// as a fixed value.
QToolButton* iconButton(const QString& icon, const QString& tooltip, const QString& name)
{
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurface; }));
    b->setIconSize(QSize(24, 24));
    b->setAutoRaise(true);
    b->setToolTip(tooltip);
    return b;
}

} // namespace

// The limits are exclusive: a width of exactly 1200 falls in the second step and gives 3 columns
// embedded or 4 otherwise, and exactly 600 gives 1. Between 601 and 1200 the embedded form has one
// column less, because the width measured is the window's and the navigation beside the list takes
// part of it.
int NotesScreen::columnsFor(int width, bool embedded)
{
    if (width > 1200) {
        return 4;
    }
    if (width > 900) {
        return embedded ? 3 : 4;
    }
    if (width > 600) {
        return embedded ? 2 : 3;
    }
    return 1;
}

// services.notes must not be null, as it is used here without a check; services.settings may be
// null. The controls are built once, except for the sort button and the shared chip, which rebuild
// puts into their host widgets.
NotesScreen::NotesScreen(NotesScreenServices services, bool embedded, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_embedded(embedded)
{
    setObjectName(QStringLiteral("notesScreen"));
    const AppLocalizations l = AppLocalizations::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    if (!m_embedded) {
        auto* title = new ThemedLabel(l.text(key::notes), TextRole::titleLarge);
        title->setObjectName(QStringLiteral("notesTitle"));
        title->setAlignment(Qt::AlignCenter);
        title->setContentsMargins(0, 12, 0, 12);
        column->addWidget(title);
    }

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(16, 12, 16, 8);
    controls->setSpacing(8);
    m_search = new SearchField(m_s.notes->searchQuery(), l.text(key::searchNotesHint));
    m_search->setObjectName(QStringLiteral("notesSearch"));
    connect(m_search, &SearchField::changed, this, [this](const QString& text) { m_s.notes->search(text); });
    controls->addWidget(m_search, 1);
    m_filter =
        iconButton(QStringLiteral("filter_list"), l.text(key::filterByType), QStringLiteral("notesFilter"));
    // The badge is a child of the button and in no layout, so it floats over the icon and its
    // geometry has to be set by hand in rebuild and resizeEvent.
    m_badge = new QLabel(m_filter);
    m_badge->setObjectName(QStringLiteral("notesFilterBadge"));
    m_badge->setAlignment(Qt::AlignCenter);
    m_badge->setTextFormat(Qt::PlainText);
    styleWithTheme(m_badge, [](const AppTheme& t) {
        return QStringLiteral("background: %1; color: %2; border-radius: 7px; font-size: 10px;")
            .arg(t.scheme.error.name(), t.scheme.onError.name());
    });
    m_badge->hide();
    connect(m_filter, &QToolButton::clicked, this,
            [this] { m_tasks.start(showFilterSheet(), "filter sheet"); });
    controls->addWidget(m_filter);
    // An empty holder that keeps the sort button's place in the bar, so that rebuild can replace
    // the button without disturbing its neighbours.
    m_sortHost = new QWidget;
    auto* sortLayout = new QHBoxLayout(m_sortHost);
    sortLayout->setContentsMargins(0, 0, 0, 0);
    controls->addWidget(m_sortHost);
    m_viewToggle = iconButton(QStringLiteral("view_list"), QString(), QStringLiteral("notesViewToggle"));
    connect(m_viewToggle, &QToolButton::clicked, this, [this] {
        if (m_s.settings) {
            m_tasks.start(m_s.settings->toggleViewMode(), "switch the view");
        }
    });
    controls->addWidget(m_viewToggle);
    column->addLayout(controls);
    // Only once the bar is in the screen: shown before it has a parent, the button would flash
    // up as a window of its own and take the keyboard from the main window.
    m_viewToggle->setVisible(m_s.settings != nullptr);

    m_chipHost = new QWidget;
    auto* chipLayout = new QHBoxLayout(m_chipHost);
    chipLayout->setContentsMargins(16, 0, 16, 8);
    column->addWidget(m_chipHost);

    // The order in which the pages are added is fixed: 0 is loading, 1 is empty, 2 is the notes.
    // rebuild, bodyState and eventFilter use these numbers directly, so a new page belongs at the
    // end or all three must change.
    m_body = new QStackedWidget;
    auto* loading = new QWidget;
    auto* centre = new QVBoxLayout(loading);
    centre->addWidget(new BusySpinner(32, 3), 0, Qt::AlignCenter);
    m_body->addWidget(loading);
    auto* empty = new ThemedLabel(l.text(key::noNotesFound), TextRole::bodyLarge,
                                  [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    empty->setObjectName(QStringLiteral("notesEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    m_body->addWidget(empty);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("notesScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The cards follow the list's own size: it can change after this screen's (a page shown
    // again after the window was resized while it was hidden).
    m_scroll->viewport()->installEventFilter(this);
    m_body->addWidget(m_scroll);
    column->addWidget(m_body, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(16, 8, 16, 12);
    auto* add = new PrimaryButton(
        l.text(key::addNote), [this] { m_tasks.start(createAndEditNote(), "add a note"); },
        QStringLiteral("add"));
    add->setObjectName(QStringLiteral("addNoteButton"));
    add->setMaximumWidth(480);
    bottom->addWidget(add);
    column->addLayout(bottom);

    connect(m_s.notes, &NotesViewModel::changed, this, &NotesScreen::rebuild);
    if (m_s.settings) {
        connect(m_s.settings, &SettingsViewModel::changed, this, &NotesScreen::rebuild);
    }
    // The signals report later changes only, so the state the view model already has is drawn
    // here.
    rebuild();
}

NotesScreen::~NotesScreen() = default;

// Without settings the screen stays a grid, and the view switch is hidden.
bool NotesScreen::isGrid() const
{
    return m_s.settings ? m_s.settings->isGridView() : true;
}

// Holds only the cards that exist at the moment, in note order, not one for each note.
QList<NoteCard*> NotesScreen::cards() const
{
    return m_cards;
}

QString NotesScreen::bodyState() const
{
    switch (m_body->currentIndex()) {
    case 0:
        return QStringLiteral("loading");
    case 1:
        return QStringLiteral("empty");
    default:
        return QStringLiteral("notes");
    }
}

QString NotesScreen::filterBadge() const
{
    // isVisible also depends on the parents, so the text is empty while the screen itself is not
    // shown, even with a type filter set.
    return m_badge->isVisible() ? m_badge->text() : QString();
}

// Runs on each change of the view model or the settings, so the steps must be repeatable: controls
// are updated in place or replaced, never added a second time.
void NotesScreen::rebuild()
{
    const AppLocalizations l = AppLocalizations::of(this);
    NotesViewModel& vm = *m_s.notes;
    m_search->setOwnerText(vm.searchQuery());

    // The badge counts the notes shown, only while a type filter is set.
    m_badge->setVisible(vm.filterType().has_value());
    m_badge->setText(QString::number(vm.notes().size()));
    // Pins the badge, 18 by 14, to the button's top right corner: on a button 40 wide it starts at
    // x = 22.
    m_badge->setGeometry(m_filter->width() - 18, 0, 18, 14);

    // m_shownSort remembers the option the present button was built with. It is empty at first, so
    // the first pass makes the button; later passes leave it alone until the option differs.
    if (!m_shownSort || *m_shownSort != vm.sortOption()) {
        m_shownSort = vm.sortOption();
        // takeAt hands over only the layout's item, which is deleted here; the button is a child
        // of the host and goes in the next line. On the first pass takeAt returns null, and
        // deleting null does nothing.
        delete m_sortHost->layout()->takeAt(0);
        qDeleteAll(m_sortHost->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
        auto* sort = new SortButton(vm.sortOption(), [this](SortOption option) {
            m_tasks.start(m_s.notes->setSortOption(option), "sort");
        });
        sort->setObjectName(QStringLiteral("notesSort"));
        m_sortHost->layout()->addWidget(sort);
    }

    const bool grid = isGrid();
    // The icon and tooltip show the view a click leads to, not the present one: a grid shows the
    // list icon.
    m_viewToggle->setIcon(materialIcon(grid ? QStringLiteral("view_list") : QStringLiteral("grid_view"),
                                       [](const AppTheme& t) { return t.scheme.onSurface; }));
    m_viewToggle->setToolTip(l.text(grid ? key::switchToListView : key::switchToGridView));

    qDeleteAll(m_chipHost->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    // The chip also stays while the shared filter is on with a count of 0; otherwise the user
    // would have no chip left to switch the filter off.
    const bool chip = vm.sharedItemCount() > 0 || vm.showSharedOnly();
    if (chip) {
        auto* shared = new SharedFilterChip(
            SharedFilterChip::Kind::shared, vm.showSharedOnly(), vm.sharedItemCount(),
            [this](bool on) { m_s.notes->setSharedFilter(on); }, currentAppearance().cornerRadius(),
            m_chipHost);
        // A chip as wide as its label, at the start of the row.
        static_cast<QHBoxLayout*>(m_chipHost->layout())->addWidget(shared, 0, Qt::AlignLeading);
    }
    m_chipHost->setVisible(chip);

    // Loading leaves the existing cards alone behind the loading page, so those whose notes are
    // unchanged can be reused when the notes come back.
    if (vm.isLoading()) {
        m_body->setCurrentIndex(0);
        return;
    }
    if (vm.notes().isEmpty()) {
        m_body->setCurrentIndex(1);
        qDeleteAll(m_cards);
        m_cards.clear();
        return;
    }
    // The page is switched before the cards are placed, because eventFilter ignores viewport
    // resizes unless page 2 is current.
    m_body->setCurrentIndex(2);
    rebuildList();
}

// Columns come from the window's width, while placeCards sizes the cards from the viewport. If the
// shape is unchanged the cards survive and are only placed again.
void NotesScreen::rebuildList()
{
    const bool grid = isGrid();
    const int columns = grid ? columnsFor(window() ? window()->width() : width(), m_embedded) : 1;
    if (grid != m_builtGrid || columns != m_columns || !m_listWidget) {
        // A new shape: the cards are made again.
        qDeleteAll(m_cards);
        m_cards.clear();
        // The list widget is made once and then kept, so the scroll bar is connected once; a
        // second connection would run placeCards twice for each scroll step.
        if (!m_listWidget) {
            m_listWidget = new QWidget;
            m_scroll->setWidget(m_listWidget);
            connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &NotesScreen::placeCards);
        }
        m_builtGrid = grid;
        m_columns = columns;
    }
    placeCards();
}

// Only the cards in and near the visible rows exist, so a thousand notes cost what a
// screenful costs; the rest are made as they scroll into view.
void NotesScreen::placeCards()
{
    // This also protects the divisions below: m_columns is 0 until rebuildList has created the
    // list widget and set the shape.
    if (!m_listWidget) {
        return;
    }
    const QList<NoteEntry>& notes = m_s.notes->notes();
    const bool grid = m_builtGrid;
    const int spacing = grid ? 8 : 0;
    const int rowHeight = NoteCard::heightFor(grid ? NoteCard::Style::card : NoteCard::Style::row);
    const int stride = rowHeight + spacing;
    const int margin = 16;
    // Rounds up so that a partly filled last row counts: 10 notes in 4 columns give (10 + 3) / 4 =
    // 3 rows.
    const int rows = (static_cast<int>(notes.size()) + m_columns - 1) / m_columns;
    // The full height is reserved even though most rows may have no cards, so the scroll bar
    // covers the whole list.
    m_listWidget->setMinimumHeight(rows * stride + margin);
    const int width = m_scroll->viewport()->width() - 2 * margin;
    // With a viewport of 800 and 4 grid columns, 768 remain inside the margins, and (768 - 3 * 8)
    // / 4 gives cards 186 wide. The lower bound of 1 covers a viewport too narrow for its margins.
    const int cardWidth = std::max(1, (width - (m_columns - 1) * spacing) / m_columns);
    const int top = m_scroll->verticalScrollBar()->value();
    const int height = m_scroll->viewport()->height();
    // One extra row is kept above and below the visible ones. With a stride of 100, a scroll value
    // of 250 and a height of 600, the rows are 2 - 1 = 1 to 8 + 1 = 9; in 4 columns that is notes
    // 4 to 39, cut off at the last note.
    const int firstRow = std::max(0, top / stride - 1);
    const int lastRow = std::min(rows - 1, (top + height) / stride + 1);
    const int first = firstRow * m_columns;
    const int last = std::min(static_cast<int>(notes.size()) - 1, (lastRow + 1) * m_columns - 1);

    // Reuse goes by position: a card stays only if the note now at its index has the same itemId
    // and fieldKey. A note inserted at the front shifts the others, so their cards are made anew.
    QHash<int, NoteCard*> kept;
    for (NoteCard* card : std::as_const(m_cards)) {
        const int index = card->property("noteIndex").toInt();
        const bool inRange = index >= first && index <= last && index < notes.size();
        // Cards keep their place: one whose note is the same keeps its preview.
        if (inRange && card->entry().itemId == notes[index].itemId &&
            card->entry().fieldKey == notes[index].fieldKey && !kept.contains(index)) {
            card->setEntry(notes[index]);
            kept.insert(index, card);
        } else {
            // deleteLater waits for the event loop, so the card is hidden as well to take it off
            // the screen at once.
            card->deleteLater();
            card->hide();
        }
    }
    m_cards.clear();
    for (int i = first; i <= last; ++i) {
        NoteCard* card = kept.value(i);
        if (!card) {
            const NoteEntry& entry = notes[i];
            NoteCardHooks hooks;
            // The hooks capture their own copy of the entry, because the reference points into the
            // view model's list, which may change before the user clicks.
            hooks.onTap = [this, entry] { m_tasks.start(openNoteDetail(entry), "open a note"); };
            hooks.onEdit = [this, entry] { m_tasks.start(editNote(entry), "edit a note"); };
            hooks.onDelete = [this, entry] { m_tasks.start(deleteNote(entry), "remove a note"); };
            hooks.loadContent = [this](NoteEntry e) { return loadContent(std::move(e)); };
            hooks.shareDirection = m_s.notes->sharedItemDirection(entry.itemId);
            hooks.readOnly = m_s.notes->isReadOnly(entry.itemId);
            card = grid ? new NoteCard(entry, hooks, NoteCard::Style::card, i, m_listWidget)
                        : new NoteTile(entry, hooks, i, m_listWidget);
            // Records the position for the next pass, which reads it back to decide whether the
            // card can stay.
            card->setProperty("noteIndex", i);
        }
        // Notes fill the rows from left to right: in 4 columns, index 6 lands in row 1, column 2.
        const int row = i / m_columns;
        const int column = i % m_columns;
        card->setGeometry(margin + column * (cardWidth + spacing), row * stride, cardWidth, rowHeight);
        card->show();
        m_cards.append(card);
    }
}

void NotesScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The button may get its width only when the layout runs, after rebuild has already placed the
    // badge, so the position is worked out again here.
    m_badge->setGeometry(m_filter->width() - 18, 0, 18, 14);
}

bool NotesScreen::eventFilter(QObject* watched, QEvent* event)
{
    // On the other pages there is nothing to lay out; rebuild calls rebuildList itself when it
    // turns to the notes. The event is only observed and still passed on.
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize && m_body->currentIndex() == 2) {
        rebuildList();
    }
    return QWidget::eventFilter(watched, event);
}

// Supplies a card's preview text. No result means the content could not be read: no key, a failed
// decryption, or bytes that are not JSON. A payload that parses but lacks the field gives an empty
// string instead. The entry is taken by value so that it lives as long as the coroutine.
QCoro::Task<std::optional<QString>> NotesScreen::loadContent(NoteEntry entry)
{
    const auto alive = m_tasks.guard();
    AuthService* auth = m_s.note.auth;
    const SecretKeyPtr key = auth ? auth->dataKey() : nullptr;
    if (!key) {
        co_return std::nullopt;
    }
    try {
        const QByteArray bytes =
            co_await m_s.note.items->decryptPayload(NotesViewModel::toVaultItem(entry), key);
        if (!alive) {
            co_return std::nullopt;
        }
        const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
        if (!payload) {
            co_return std::nullopt;
        }
        co_return NotePayload::fieldText(*payload, entry.fieldKey).value_or(QString());
    } catch (const std::exception&) {
        co_return std::nullopt; // an unreadable note shows no preview and no error
    }
}

// The note is created before the editor opens, so each way out must either keep it or remove it.
QCoro::Task<void> NotesScreen::createAndEditNote()
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    VaultItem item;
    // If creation fails there is no note to clean up, so the task ends after showing the error.
    try {
        item = co_await m_s.notes->createEmptyNote(l.text(key::untitledNote), l);
    } catch (const std::exception& error) {
        alive.check();
        AppSnackBar::show(this, l.text(key::error) + QStringLiteral(": ") + userMessage(error, l));
        co_return;
    }
    alive.check();
    // The view model outlives this section, which may close while the editor is open.
    NotesViewModel* notes = m_s.notes;
    // The item is passed as a copy, because its id is still needed below for the removal.
    const std::optional<bool> saved = co_await NoteEditorScreen::open(this, m_s.note, item, std::nullopt);
    if (saved.value_or(false)) {
        // The reload only serves this screen's list, so it is skipped once the screen is gone; the
        // saved note stays.
        if (alive) {
            co_await notes->loadNotes(false);
        }
        co_return;
    }
    // Left without saving: the note made for the editor goes again.
    co_await notes->deleteItem(item.id);
}

// Read-only notes can be opened too; the state is looked up once, before the detail screen opens,
// and handed to it. The list is reloaded only if that screen reports a change.
QCoro::Task<void> NotesScreen::openNoteDetail(NoteEntry entry)
{
    const auto alive = m_tasks.guard();
    const std::optional<bool> changed =
        co_await NoteDetailScreen::open(this, m_s.note, NotesViewModel::toVaultItem(entry), entry.fieldKey,
                                        m_s.notes->isReadOnly(entry.itemId));
    alive.check();
    if (changed.value_or(false)) {
        co_await m_s.notes->loadNotes(false);
    }
}

QCoro::Task<void> NotesScreen::editNote(NoteEntry entry)
{
    // Checked when the task starts, not only when the card is built, because the card's readOnly
    // value dates from its creation.
    if (m_s.notes->isReadOnly(entry.itemId)) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const std::optional<bool> saved =
        co_await NoteEditorScreen::open(this, m_s.note, NotesViewModel::toVaultItem(entry), entry.fieldKey);
    alive.check();
    if (saved.value_or(false)) {
        co_await m_s.notes->loadNotes(false);
    }
}

// Read-only notes are refused before the question is asked. Both waits, for the answer and for the
// removal, are followed by a guard check before the screen is used again.
QCoro::Task<void> NotesScreen::deleteNote(NoteEntry entry)
{
    if (m_s.notes->isReadOnly(entry.itemId)) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    const bool confirmed = co_await confirmNoteRemoval(this);
    alive.check();
    if (!confirmed) {
        co_return;
    }
    try {
        const bool removed =
            co_await m_s.notes->deleteNote(NotesViewModel::toVaultItem(entry), entry.fieldKey);
        alive.check();
        // A false result ends without a message; only a thrown error is reported to the user.
        if (removed) {
            AppSnackBar::show(this, l.text(key::noteDeleted));
        }
    } catch (const std::exception& error) {
        alive.check();
        AppSnackBar::show(this, l.format(key::errorMessage, userMessage(error, l)));
    }
}

// Both callbacks apply the choice to the view model at once and then close the top route, so the
// sheet returns no value and the wait below only marks its end. The counts and the current choice
// are read when the sheet opens.
QCoro::Task<void> NotesScreen::showFilterSheet()
{
    const auto alive = m_tasks.guard();
    NotesViewModel& vm = *m_s.notes;
    auto* dialog = new ItemFilterDialog(
        vm.typeCounts(), vm.filterType(),
        [this](std::optional<QString> type) {
            m_s.notes->setFilterType(type);
            if (Navigator* nav = Navigator::of(this)) {
                // There may be no navigator or no open route when the callback runs, so both are
                // tested before closing.
                if (nav->topRoute()) {
                    nav->topRoute()->close(QVariant());
                }
            }
        },
        vm.sharedItemCount(), vm.showSharedOnly(),
        [this](bool on) {
            m_s.notes->setSharedFilter(on);
            if (Navigator* nav = Navigator::of(this)) {
                if (nav->topRoute()) {
                    nav->topRoute()->close(QVariant());
                }
            }
        });
    co_await showBottomSheet(this, dialog);
    alive.check();
}

} // namespace quorvan
