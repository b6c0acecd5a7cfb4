/*
 * Runs the tasks section: a pane of task lists beside a task area that shows the filtered tasks as
 * rows, as a status board or as a timeline, with search, sorting, editing and sharing around them.
 * The main widgets are built once in the constructor. User actions go to the view model, whose
 * changed signal comes back to refresh, which brings the form, the list column and the task views
 * up to date in that order. The costly parts compare a key string with the last one shown before
 * they fill anything again. Dialogs and storing run as coroutines started through m_tasks, and
 * these call alive.check() after a wait, before they touch the screen again.
 */
#include "widgets/tasks/tasks_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "services/app/session_state_service.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/item_detail/updated_by_label.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/tasks/task_editor_screen.h"
#include "widgets/tasks/task_views.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace k = l10n::key;

namespace {

// One height for all rows of the list column, as setUniformItemSizes needs. The picker sheet
// writes its own 48, so a change here does not reach it.
constexpr int kListRowHeight = 48;
constexpr int kListPaneWidth = 250;

// Indexes into m_content. The values must follow the order in which buildTaskColumn adds its
// pages: spinner 0, empty text 1, rows 2, board 3, timeline 4. A page added in another place there
// would make refreshTasks show the wrong one.
enum Page { spinnerPage, emptyPage, listPage, kanbanPage, timelinePage };

// Glyphs drawn in the colour of the theme in effect, so that they follow a switch to dark.
QIcon themedIcon(const QString& name)
{
    return materialIcon(name, [](const AppTheme& t) { return t.iconColor; });
}

QIcon primaryIcon(const QString& name)
{
    return materialIcon(name, [](const AppTheme& t) { return t.scheme.primary; });
}

QToolButton* iconButton(const QString& icon, const QString& tip, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setIcon(themedIcon(icon));
    // The name is kept beside the icon because a QIcon cannot be asked which glyph it was made
    // from; setGlyph compares against this property.
    b->setProperty("glyph", icon);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

// With showLabel false the button shows the icon alone, and the label lives on as tooltip and
// accessible name. Colours, corner radius and the check mark come later from styleFilterButton,
// for the buttons that refreshForm looks after.
QToolButton* filterButton(const QString& icon, const QString& label, bool showLabel, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setCheckable(true);
    b->setToolTip(label);
    b->setAccessibleName(label);
    b->setText(showLabel ? label : QString());
    b->setIcon(themedIcon(icon));
    b->setToolButtonStyle(showLabel ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setMinimumHeight(40);
    return b;
}

// Every change of the view model refreshes the form: a glyph or style sheet is only set again
// when it differs (setting a style sheet polishes the button anew).
void setGlyph(QToolButton* b, const QString& name)
{
    if (b->property("glyph").toString() != name) {
        b->setProperty("glyph", name);
        b->setIcon(themedIcon(name));
    }
}

void setSheet(QWidget* w, const QString& sheet)
{
    if (w->styleSheet() != sheet) {
        w->setStyleSheet(sheet);
    }
}

// Paints a filter button from the theme and appearance in effect now, so it has to run again after
// a switch of theme; refreshForm does that. The selected fill is the primary colour at a tenth of
// its opacity, and HexArgb keeps that alpha in the sheet, where the plain name() would drop it.
void styleFilterButton(QToolButton* b, bool selected)
{
    const AppTheme& theme = currentTheme();
    const double radius = currentAppearance().cornerRadius();
    QColor fill = theme.scheme.primary;
    fill.setAlphaF(0.1);
    b->setChecked(selected);
    // The first arg fills %1 with the radius; the call with three strings then fills %2, %3 and %4
    // in a single pass: background, text colour and weight.
    setSheet(b, QStringLiteral("QToolButton { border: none; border-radius: %1px; padding: 6px 10px; "
                               "text-align: left; background: %2; color: %3; font-weight: %4; }")
                    .arg(radius)
                    .arg(selected ? fill.name(QColor::HexArgb) : theme.inputFill.name(QColor::HexArgb),
                         selected ? theme.primaryText.name() : theme.scheme.onSurface.name(),
                         selected ? QStringLiteral("700") : QStringLiteral("400")));
}

// Takes the primary colour as it is at the call, unlike themedIcon, which hands over a function.
// The icon therefore does not follow the theme by itself: the constructor's theme handler clears
// m_shownLists so that refreshLists makes it anew.
QIcon directionIcon(ShareDirection d)
{
    const QString name =
        d == ShareDirection::incoming
            ? QStringLiteral("call_received")
            : (d == ShareDirection::outgoing ? QStringLiteral("call_made") : QStringLiteral("swap_horiz"));
    return materialIcon(name, currentTheme().scheme.primary, 14);
}

} // namespace

TasksScreen::TasksScreen(TasksScreenServices services, bool embedded, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_embedded(embedded)
{
    setObjectName(QStringLiteral("tasksScreen"));
    // These three are used further on without a test. The other members are optional where the
    // code tests them first, such as session, defaultViewMode, listView and dateFormat.
    Q_ASSERT(m_s.tasks && m_s.shareList && m_s.sharingPanel);
    TasksViewModel& vm = *m_s.tasks;
    // A stored 0 counts as "no view chosen" and falls through to the default, then to 0. With 0
    // stored and a default of 2 the screen opens in the view of index 2; with 1 stored the default
    // is not asked.
    const int stored = m_s.session ? m_s.session->taskViewMode() : 0;
    m_viewMode =
        taskViewModeFromIndex(stored != 0 ? stored : (m_s.defaultViewMode ? m_s.defaultViewMode() : 0));
    // Mode and sorting are read before the widgets exist: buildTaskColumn hands m_viewMode to the
    // selector, and the refresh at the end of the constructor already sorts by these two.
    if (m_s.session) {
        m_sortOption = m_s.session->taskListSortOption();
        m_ascending = m_s.session->taskListSortAscending();
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    m_body = new QWidget(this);
    auto* row = new QHBoxLayout(m_body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_listPane = buildListPane();
    row->addWidget(m_listPane);
    row->addWidget(buildTaskColumn(), 1);
    root->addWidget(m_body, 1);
    // Stands beside m_body in the same layout, and refreshForm shows one or the other. It takes
    // the inline editor, the "task not found" view or a list's own full screen.
    m_detailHost = new QWidget(this);
    new QVBoxLayout(m_detailHost);
    m_detailHost->layout()->setContentsMargins(0, 0, 0, 0);
    m_detailHost->hide();
    root->addWidget(m_detailHost, 1);

    connect(&vm, &TasksViewModel::changed, this, &TasksScreen::refresh);
    if (m_s.session) {
        // A view chosen elsewhere (a task reminder opens the timeline) shows here too.
        connect(m_s.session, &SessionStateService::changed, this, [this] {
            // Choosing a view here writes to the session too, and the signal may come straight
            // back. The comparison ends that round, since setViewMode has by then set m_viewMode
            // to the same value.
            const int stored = m_s.session->taskViewMode();
            if (stored != 0 && taskViewModeFromIndex(stored) != m_viewMode) {
                setViewMode(taskViewModeFromIndex(stored));
            }
        });
    }
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        // Without this, refreshLists and refreshTasks would find their keys unchanged and keep the
        // old rows. An empty key forces a refill because a built key contains at least one colon.
        m_shownLists.clear(); // the icons take the new colours
        m_shownTasks.clear();
        refresh();
    });
    // Comes last because refreshForm touches widgets from both build methods as well as
    // m_detailHost.
    refresh();
}

TasksScreen::~TasksScreen() = default;

bool TasksScreen::isSinglePane() const
{
    return DeviceUtils::isSinglePane(this);
}

QWidget* TasksScreen::buildListPane()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* pane = new QWidget(this);
    pane->setObjectName(QStringLiteral("taskListPane"));
    pane->setFixedWidth(kListPaneWidth);
    auto* v = new QVBoxLayout(pane);
    v->setContentsMargins(8, 24, 8, 8);
    v->setSpacing(4);
    // The lambdas below hold the view model by reference, so it must outlive the screen. Their
    // context object is the screen, which ends the connections when it is destroyed.
    TasksViewModel& vm = *m_s.tasks;
    m_todayButton = filterButton(QStringLiteral("today"), l10n.text(k::today), true, pane);
    m_upcomingButton = filterButton(QStringLiteral("date_range"), l10n.text(k::upcoming), true, pane);
    m_allButton = filterButton(QStringLiteral("list_alt"), l10n.text(k::allTasks), true, pane);
    m_todayButton->setObjectName(QStringLiteral("filterToday"));
    m_upcomingButton->setObjectName(QStringLiteral("filterUpcoming"));
    m_allButton->setObjectName(QStringLiteral("filterAll"));
    connect(m_todayButton, &QToolButton::clicked, this, [&vm] { vm.setFilter(TaskFilter::today); });
    connect(m_upcomingButton, &QToolButton::clicked, this, [&vm] { vm.setFilter(TaskFilter::upcoming); });
    connect(m_allButton, &QToolButton::clicked, this, [&vm] { vm.setFilter(TaskFilter::all); });
    v->addWidget(m_todayButton);
    v->addWidget(m_upcomingButton);
    v->addWidget(m_allButton);
    auto* rule = new QFrame(pane);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    v->addWidget(rule);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(l10n.text(k::lists), pane);
    QFont bold = currentTheme().font(TextRole::titleSmall);
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title, 1);
    auto* sortLists = iconButton(QStringLiteral("sort"), l10n.text(k::sortLists), pane);
    sortLists->setObjectName(QStringLiteral("sortListsButton"));
    connect(sortLists, &QToolButton::clicked, this, &TasksScreen::showListSortMenu);
    header->addWidget(sortLists);
    v->addLayout(header);
    // This query belongs to the view model and is shared with the picker sheet: what is typed in
    // one place filters both.
    m_listFilter = new SearchField(vm.listSearchQuery(), l10n.text(k::filterListsHint), false, pane);
    m_listFilter->setObjectName(QStringLiteral("listFilterField"));
    connect(m_listFilter, &SearchField::changed, this,
            [&vm](const QString& text) { vm.setListSearchQuery(text); });
    v->addWidget(m_listFilter);
    m_lists = new QListWidget(pane);
    m_lists->setObjectName(QStringLiteral("taskListColumn"));
    m_lists->setFrameShape(QFrame::NoFrame);
    m_lists->setUniformItemSizes(true);
    m_lists->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // itemClicked comes from the user's clicks alone, so selecting a row in refreshLists does not
    // set the filter again. The row carries its list id in Qt::UserRole, because display names
    // need not be unique.
    connect(m_lists, &QListWidget::itemClicked, this, [&vm](QListWidgetItem* item) {
        vm.setFilter(TaskFilter::list, item->data(Qt::UserRole).toString());
    });
    v->addWidget(m_lists, 1);
    auto* add = new QPushButton(primaryIcon(QStringLiteral("add")), l10n.text(k::newTaskList), pane);
    add->setObjectName(QStringLiteral("newTaskListButton"));
    add->setFlat(true);
    connect(add, &QPushButton::clicked, this,
            [this] { m_tasks.start(createList(), "creating a task list"); });
    v->addWidget(add);
    return pane;
}

// Builds the task side from top to bottom: narrow filter row, toolbar, search row, the stack of
// views and the bottom bar. All parts are created whatever the window's width; refreshForm decides
// which of them show, so a resize needs no rebuilding.
QWidget* TasksScreen::buildTaskColumn()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    TasksViewModel& vm = *m_s.tasks;
    auto* column = new QWidget(this);
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(8, 8, 8, 0);
    v->setSpacing(8);

    // Single-pane filter row.
    m_mobileFilters = new QWidget(column);
    auto* mf = new QHBoxLayout(m_mobileFilters);
    mf->setContentsMargins(0, 0, 0, 0);
    mf->setSpacing(8);
    m_mobileToday = filterButton(QStringLiteral("today"), l10n.text(k::today), false, m_mobileFilters);
    m_mobileUpcoming =
        filterButton(QStringLiteral("date_range"), l10n.text(k::upcoming), false, m_mobileFilters);
    // filterButton makes its buttons expand. The two icon buttons are held to their own size here
    // so that the list selector, added with stretch 1, gets the remaining width for a list's name.
    m_mobileToday->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_mobileUpcoming->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_listSelector = filterButton(QStringLiteral("arrow_drop_down"), QString(), true, m_mobileFilters);
    m_listSelector->setObjectName(QStringLiteral("listSelector"));
    // This button opens the picker and has no on or off state. Since it is not checkable, the
    // setChecked(true) it gets from styleFilterButton has no effect and only the selected colours
    // remain.
    m_listSelector->setCheckable(false);
    connect(m_mobileToday, &QToolButton::clicked, this, [&vm] { vm.setFilter(TaskFilter::today); });
    connect(m_mobileUpcoming, &QToolButton::clicked, this, [&vm] { vm.setFilter(TaskFilter::upcoming); });
    connect(m_listSelector, &QToolButton::clicked, this, &TasksScreen::showListPicker);
    // The list pane and its "New Task List" are hidden here, so lists are created from this row.
    m_newListNarrow = new QToolButton(m_mobileFilters);
    m_newListNarrow->setObjectName(QStringLiteral("newTaskListNarrowButton"));
    m_newListNarrow->setAutoRaise(true);
    m_newListNarrow->setText(l10n.text(k::taskList));
    m_newListNarrow->setToolTip(l10n.text(k::newTaskList));
    m_newListNarrow->setIcon(primaryIcon(QStringLiteral("add")));
    m_newListNarrow->setIconSize(QSize(20, 20));
    m_newListNarrow->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newListNarrow->setMinimumHeight(40);
    connect(m_newListNarrow, &QToolButton::clicked, this,
            [this] { m_tasks.start(createList(), "creating a task list"); });
    mf->addWidget(m_mobileToday);
    mf->addWidget(m_mobileUpcoming);
    mf->addWidget(m_listSelector, 1);
    mf->addWidget(m_newListNarrow);
    v->addWidget(m_mobileFilters);

    // Toolbar.
    m_toolbar = new QWidget(column);
    m_toolbar->setFixedHeight(48);
    auto* tb = new QHBoxLayout(m_toolbar);
    tb->setContentsMargins(0, 0, 0, 0);
    tb->setSpacing(8);
    m_expandButton = iconButton(QStringLiteral("open_in_full"), l10n.text(k::expand), m_toolbar);
    m_expandButton->setObjectName(QStringLiteral("expandTasksButton"));
    // One button for both directions: refreshForm turns its glyph into a back arrow and its
    // tooltip into "back" while the task area is full screen.
    connect(m_expandButton, &QToolButton::clicked, this, [this] { setFullScreen(!m_fullScreen); });
    tb->addWidget(m_expandButton);
    m_selector = new TaskViewSelector(m_viewMode, true, m_toolbar);
    m_selector->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_selector, &TaskViewSelector::modeChosen, this, &TasksScreen::setViewMode);
    tb->addWidget(m_selector);
    tb->addStretch();
    m_filterLabel = new QLabel(m_toolbar);
    m_filterLabel->setTextFormat(Qt::PlainText);
    m_filterLabel->setObjectName(QStringLiteral("taskFilterLabel"));
    m_filterLabel->setFont(currentTheme().font(TextRole::titleSmall));
    tb->addWidget(m_filterLabel, 0, Qt::AlignCenter);
    tb->addStretch();
    m_sharedChip = new QToolButton(m_toolbar);
    m_sharedChip->setCheckable(true);
    m_sharedChip->setText(l10n.text(k::sharing));
    m_sharedChip->setIcon(themedIcon(QStringLiteral("people")));
    m_sharedChip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // toggled also fires when code changes the check mark, not just on a click. That is why
    // refreshForm blocks the chip's signals while it copies sharedOnly() into it.
    connect(m_sharedChip, &QToolButton::toggled, this, [&vm](bool on) { vm.setSharedFilter(on); });
    tb->addWidget(m_sharedChip);
    m_shareButton = iconButton(QStringLiteral("share"), l10n.text(k::share), m_toolbar);
    m_shareButton->setObjectName(QStringLiteral("shareTaskListButton"));
    connect(m_shareButton, &QToolButton::clicked, this, &TasksScreen::shareSelectedList);
    m_shareButton->hide(); // until a list that may be shared is selected
    tb->addWidget(m_shareButton);
    m_searchButton = iconButton(QStringLiteral("search"), l10n.text(k::search), m_toolbar);
    m_searchButton->setObjectName(QStringLiteral("searchTasksButton"));
    // refreshForm swaps the toolbar for the search row before the focus is set, so that the field
    // is on show when it receives it.
    connect(m_searchButton, &QToolButton::clicked, this, [this] {
        m_searchOpen = true;
        refreshForm();
        m_search->setFocus();
    });
    tb->addWidget(m_searchButton);
    m_sortButton = iconButton(QStringLiteral("arrow_upward"), QString(), m_toolbar);
    m_sortButton->setObjectName(QStringLiteral("sortTasksButton"));
    connect(m_sortButton, &QToolButton::clicked, this, &TasksScreen::showSortMenu);
    tb->addWidget(m_sortButton);
    v->addWidget(m_toolbar);

    m_searchRow = new QWidget(column);
    auto* sr = new QHBoxLayout(m_searchRow);
    sr->setContentsMargins(0, 0, 0, 0);
    m_search = new SearchField(vm.searchQuery(), l10n.text(k::searchTasksHint), false, m_searchRow);
    m_search->setObjectName(QStringLiteral("taskSearchField"));
    connect(m_search, &SearchField::changed, this,
            [this](const QString& text) { m_tasks.start(m_s.tasks->search(text), "searching tasks"); });
    sr->addWidget(m_search, 1);
    auto* close = iconButton(QStringLiteral("chevron_right"), l10n.text(k::back), m_searchRow);
    // Clears the query only if there is one, so leaving an unused search starts no new one. In
    // full screen the search row stays visible, and closing then just empties the query and brings
    // back the toolbar.
    connect(close, &QToolButton::clicked, this, [this] {
        if (!m_s.tasks->searchQuery().isEmpty()) {
            m_tasks.start(m_s.tasks->search(QString()), "clearing the search");
        }
        m_searchOpen = false;
        refreshForm();
    });
    sr->addWidget(close);
    v->addWidget(m_searchRow);

    // Task area.
    TaskRowHooks hooks;
    hooks.toggle = [this](const TaskEntry& t, bool value) {
        m_tasks.start(m_s.tasks->toggleComplete(t.id, value), "ticking a task");
    };
    hooks.tap = [this](const TaskEntry& t) { handleTaskTap(t); };
    hooks.edit = [this](const TaskEntry& t) {
        if (!m_s.tasks->isTaskReadOnlyReceived(t)) {
            m_tasks.start(editTask(t), "editing a task");
        }
    };
    hooks.statusChange = [this](const TaskEntry& t, const QString& status) {
        m_tasks.start(m_s.tasks->updateTaskStatus(t.id, status), "changing a status");
    };
    // Either ground is enough: the whole selected list was received read-only, or this one task
    // was. The second matters under filters that mix tasks from several lists.
    hooks.readOnly = [this](const TaskEntry& t) {
        return m_s.tasks->isSelectedListReadOnlyReceived() || m_s.tasks->isTaskReadOnlyReceived(t);
    };
    // Copied once the other hooks are set; a hook added to the first struct after this line would
    // not reach the views, as all three are given this copy.
    TaskRowHooks shared = hooks;
    shared.shareDirection = [this](const TaskEntry& t) -> std::optional<ShareDirection> {
        // While a single list is shown its rows get no share marker; under the other filters the
        // marker tells shared tasks from the rest.
        if (m_s.tasks->filter() == TaskFilter::list) {
            return std::nullopt;
        }
        return m_s.tasks->taskShareDirection(t);
    };
    // The pages are created without a parent: addWidget makes the stack their owner, and the
    // spinner goes to its host through the layout.
    m_content = new QStackedWidget(column);
    m_spinner = new BusySpinner(28, 3);
    auto* spinnerHost = new QWidget;
    auto* sh = new QVBoxLayout(spinnerHost);
    sh->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_content->addWidget(spinnerHost);
    m_empty = new QLabel;
    m_empty->setObjectName(QStringLiteral("tasksEmptyLabel"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setFont(currentTheme().font(TextRole::bodyMedium));
    m_content->addWidget(m_empty);
    m_listView = new TaskListView(TaskTileDelegate::Style::row, shared);
    m_listView->setObjectName(QStringLiteral("taskListView"));
    m_content->addWidget(m_listView);
    m_kanban = new KanbanBoardView(shared);
    connect(m_kanban, &KanbanBoardView::statusChangeRequested, this,
            [this](const QString& itemId, const QString& status, const std::optional<QString>& fieldKey) {
                // A task that comes from a field of an item is addressed as item id, colon, field
                // key. A card with item "a1" and field "due" becomes "a1:due", while one without a
                // field key stays "a1".
                const QString id = fieldKey ? itemId + u':' + *fieldKey : itemId;
                m_tasks.start(m_s.tasks->updateTaskStatus(id, status), "moving a card");
            });
    m_content->addWidget(m_kanban);
    m_timelineView = new TaskListView(TaskTileDelegate::Style::timeline, shared);
    m_timelineView->setObjectName(QStringLiteral("taskTimelineView"));
    m_content->addWidget(m_timelineView);
    v->addWidget(m_content, 1);

    auto* bottom = new QWidget(column);
    bottom->setObjectName(QStringLiteral("taskBottomBar"));
    auto* bottomColumn = new QVBoxLayout(bottom);
    bottomColumn->setContentsMargins(0, 4, 0, 8);
    bottomColumn->setSpacing(8);
    // A shared list's "Updated by" and its shares stand above the button (refreshShareContent).
    m_shareHost = new QWidget(bottom);
    auto* shareColumn = new QVBoxLayout(m_shareHost);
    shareColumn->setContentsMargins(0, 0, 0, 0);
    m_shareHost->hide();
    bottomColumn->addWidget(m_shareHost);
    auto* bb = new QHBoxLayout;
    auto* add = new QPushButton(primaryIcon(QStringLiteral("add")), l10n.text(k::newTask), bottom);
    add->setObjectName(QStringLiteral("newTaskButton"));
    connect(add, &QPushButton::clicked, this, [this] { m_tasks.start(addTask(), "adding a task"); });
    bb->addStretch();
    bb->addWidget(add);
    bb->addStretch();
    bottomColumn->addLayout(bb);
    v->addWidget(bottom);
    return column;
}

// No layout holds this button, so it is placed by hand 16 pixels from the left and lower edges and
// raised above its siblings. In a screen 800 high a button 40 high lands at y = 800 - 16 - 40 =
// 744. isVisibleTo asks whether it would show along with the screen, so it is also placed while
// the screen itself is still hidden.
void TasksScreen::placeFloatingButton()
{
    if (!m_newListFloating || !m_newListFloating->isVisibleTo(this)) {
        return;
    }
    m_newListFloating->adjustSize();
    m_newListFloating->move(16, height() - 16 - m_newListFloating->height());
    m_newListFloating->raise();
}

void TasksScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeFloatingButton();
    // Dragging a window edge sends many resize events, so the full refresh runs only when the
    // screen crosses between one pane and two. refreshForm records the new form in m_formSingle,
    // and the next event then compares equal.
    if (isSinglePane() != m_formSingle) {
        refresh();
    }
}

QString TasksScreen::currentFilterLabel() const
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    switch (m_s.tasks->filter()) {
    case TaskFilter::all:
        return l10n.text(k::allTasks);
    case TaskFilter::today:
        return l10n.text(k::today);
    case TaskFilter::upcoming:
        return l10n.text(k::upcoming);
    case TaskFilter::list:
        // The filter can be set to a list while selectedList() yields none; the general word for
        // task lists then stands in for the name.
        if (const auto list = m_s.tasks->selectedList()) {
            return list->displayName();
        }
        return l10n.text(k::taskLists);
    }
    return {};
}

// Runs on every change of the view model, so each part must stay cheap when nothing it shows has
// changed. refreshLists and refreshTasks return early on an equal key, and the form skips equal
// glyphs and style sheets.
void TasksScreen::refresh()
{
    refreshForm();
    refreshLists();
    refreshTasks();
}

// Works out the whole form afresh from the view model, the pane width and the screen's own flags,
// so callers just change a flag and call it. One of three things fills the section: the inline
// editor, a list's own full screen, or the normal body. Editing wins over the full screen list.
void TasksScreen::refreshForm()
{
    TasksViewModel& vm = *m_s.tasks;
    m_formSingle = isSinglePane();
    // In a single pane a selected task gets no inline editor; there handleTaskTap opens a dialog
    // instead. Narrowing the window during an edit takes the branch below that removes the editor.
    const bool editing = vm.selectedTaskId().has_value() && !m_formSingle;
    // The inline editor replaces the whole section while a task is selected.
    if (editing) {
        const QString id = *vm.selectedTaskId();
        const TaskEntry* task = nullptr;
        for (const TaskEntry& t : vm.tasks()) {
            if (t.id == id) {
                task = &t;
                break;
            }
        }
        // A task deleted elsewhere (or no longer among the loaded ones) takes its editor with it,
        // so that a save cannot write onto it.
        const bool gone = m_editor && !task;
        // Moving from task "a" to "b" builds a new editor. A refresh with "a" still selected and
        // loaded changes nothing, so text being typed survives it. If "a" disappears, its editor
        // gives way to the "not found" view; m_editor is null from then on, so later refreshes
        // leave that view alone.
        if (m_shownEditorFor != id || gone) {
            if (m_taskDetail) {
                // Deletion waits for the event loop, because this code can be running inside a
                // signal of the very editor it removes: leaveRequested clears the selection, which
                // leads back here. Hiding it first keeps the old view from showing beside its
                // successor until then.
                m_taskDetail->hide();
                m_taskDetail->deleteLater();
            }
            // Reset before the choice below: makeInlineEditor sets it again, makeTaskNotFound does
            // not, and the test for a vanished task relies on that difference.
            m_editor = nullptr;
            m_taskDetail = task ? makeInlineEditor(*task) : makeTaskNotFound();
            m_detailHost->layout()->addWidget(m_taskDetail);
            m_shownEditorFor = id;
        }
    } else if (!m_shownEditorFor.isEmpty()) {
        if (m_taskDetail) {
            m_taskDetail->hide();
            m_taskDetail->deleteLater();
        }
        m_editor = nullptr;
        m_shownEditorFor.clear();
    }
    // The full-screen form of a selected list is that list's own screen.
    const auto selectedList = vm.selectedList();
    // Without a selected list, or without a listView service, full screen just gives the task area
    // the room of the list pane.
    const bool fullList = !editing && m_fullScreen && selectedList && m_s.listView;
    if (fullList && m_shownListFor != selectedList->id) {
        delete m_fullList;
        // The callback is the list screen's way back: it ends full screen, and the refresh that
        // follows takes the branch below.
        m_fullList = m_s.listView(selectedList->id, [this] { setFullScreen(false); });
        m_detailHost->layout()->addWidget(m_fullList);
        m_shownListFor = selectedList->id;
    } else if (!fullList && m_fullList) {
        // Deferred, since the call may come from the list screen's own back action through the
        // callback given to it above.
        m_fullList->deleteLater();
        m_fullList = nullptr;
        m_shownListFor.clear();
    }
    // The two conditions are exact opposites, so the section shows either the detail host or the
    // body and is not left empty.
    m_detailHost->setVisible(editing || fullList);
    m_body->setVisible(!editing && !fullList);
    // With the whole section to itself the task area shows the selector's labels, and in a wide
    // window a floating button still creates lists while their pane is hidden.
    m_selector->setCompact(!m_fullScreen);
    // Made on the first refresh as a direct child of the screen, outside the layouts, so that it
    // can float above the task area.
    if (!m_newListFloating) {
        m_newListFloating =
            new QPushButton(QStringLiteral("+ ") + AppLocalizations::of(this).text(k::newTaskList), this);
        m_newListFloating->setObjectName(QStringLiteral("newTaskListFloating"));
        m_newListFloating->setProperty("variant", "filled");
        m_newListFloating->setCursor(Qt::PointingHandCursor);
        connect(m_newListFloating, &QPushButton::clicked, this,
                [this] { m_tasks.start(createList(), "creating a task list"); });
    }
    // Visibility is settled before placing, because placeFloatingButton returns at once for a
    // hidden button.
    m_newListFloating->setVisible(m_fullScreen && !fullList && !editing && !m_formSingle);
    placeFloatingButton();
    // Two panes show the list pane, a single pane shows the narrow filter row, and full screen
    // shows neither.
    m_listPane->setVisible(!m_formSingle && !m_fullScreen);
    m_mobileFilters->setVisible(m_formSingle && !m_fullScreen);
    // Normally toolbar and search row take turns. In full screen the search row is there all the
    // time, so both are visible until the search button hides the toolbar.
    m_toolbar->setVisible(!m_searchOpen);
    m_searchRow->setVisible(m_searchOpen || m_fullScreen);
    const AppLocalizations l10n = AppLocalizations::of(this);
    setGlyph(m_expandButton, m_fullScreen ? QStringLiteral("arrow_back") : QStringLiteral("open_in_full"));
    m_expandButton->setToolTip(l10n.text(m_fullScreen ? k::back : k::expand));
    // The label needs a window of more than 900 pixels; at exactly 900 it stays hidden, as it does
    // whenever the screen is embedded.
    m_filterLabel->setVisible(!m_embedded && DeviceUtils::windowSize(this).width() > 900);
    m_filterLabel->setText(currentFilterLabel());
    // The chip also stays while its own filter is on, even at a count of 0; otherwise the user
    // would be left with an empty view and no way to switch the filter off.
    const bool hasShared =
        vm.filter() != TaskFilter::list && (vm.sharedTaskCountInView() > 0 || vm.sharedOnly());
    m_sharedChip->setVisible(hasShared);
    // A list received from someone else is theirs to share.
    m_shareButton->setVisible(vm.canShareSelectedList());
    {
        // setChecked would emit toggled and call setSharedFilter from the middle of a refresh.
        const QSignalBlocker block(m_sharedChip);
        m_sharedChip->setChecked(vm.sharedOnly());
    }
    setGlyph(m_sortButton, m_ascending ? QStringLiteral("arrow_upward") : QStringLiteral("arrow_downward"));
    m_sortButton->setToolTip(l10n.text(k::sort) + QStringLiteral(" (") +
                             l10n.text(m_ascending ? k::sortAscending : k::sortDescending) + u')');
    m_search->setOwnerText(vm.searchQuery());
    m_selector->setMode(m_viewMode);
    styleFilterButton(m_todayButton, vm.filter() == TaskFilter::today);
    styleFilterButton(m_upcomingButton, vm.filter() == TaskFilter::upcoming);
    styleFilterButton(m_allButton, vm.filter() == TaskFilter::all);
    styleFilterButton(m_mobileToday, vm.filter() == TaskFilter::today);
    styleFilterButton(m_mobileUpcoming, vm.filter() == TaskFilter::upcoming);
    styleFilterButton(m_listSelector, true);
    // Set before the minimum width is taken below, because the padding and the heavier weight in
    // this sheet change the button's size hint.
    setSheet(m_newListNarrow, QStringLiteral("QToolButton { border: none; padding: 6px 8px; color: %1; "
                                             "font-weight: 600; }")
                                  .arg(currentTheme().scheme.primary.name()));
    // Nastaliq's ink runs past the advance its size is measured by: room for the word's end.
    m_newListNarrow->setMinimumWidth(m_newListNarrow->sizeHint().width() +
                                     inkOverhang(m_newListNarrow->font(), m_newListNarrow->text()));
    // Today and Upcoming have their own buttons in this row, so under those filters the selector
    // falls back to the general word for task lists.
    QString selectorLabel = l10n.text(k::taskLists);
    if (vm.filter() == TaskFilter::list && selectedList) {
        selectorLabel = selectedList->displayName();
    } else if (vm.filter() == TaskFilter::all) {
        selectorLabel = l10n.text(k::allTasks);
    }
    m_listSelector->setText(selectorLabel);
    refreshShareContent();
}

// Shows who last changed the selected list and with whom it is shared, for lists that have shares.
// For list "L7" changed at 1000 with no device known and the format "system" the key is
// "L7:1000::system"; with no list or no shares it is empty and the host is hidden.
void TasksScreen::refreshShareContent()
{
    const TasksViewModel& vm = *m_s.tasks;
    const auto list = vm.selectedList();
    const QString dateFormat = m_s.dateFormat ? m_s.dateFormat() : QStringLiteral("system");
    // Built again only when the list, its last change or the date format changed: every change of
    // the view model comes through here.
    const QString shown = list && !vm.selectedListShares().isEmpty()
                              ? list->id + u':' + QString::number(list->lastModified) + u':' +
                                    list->lastEditedByDeviceId.value_or(QString()) + u':' + dateFormat
                              : QString();
    // While nothing shared has been selected both strings are empty and this returns at once,
    // which is why buildTaskColumn has to hide the host itself.
    if (shown == m_shownShareFor) {
        return;
    }
    m_shownShareFor = shown;
    if (m_shareContent) {
        // The replacement joins the same layout in this very call, while the old content lives
        // until the event loop runs; hidden, it takes up no room.
        m_shareContent->hide();
        m_shareContent->deleteLater();
    }
    m_shareHost->setVisible(!shown.isEmpty());
    if (shown.isEmpty()) {
        return;
    }
    auto* content = new QWidget(m_shareHost);
    content->setObjectName(QStringLiteral("taskShareContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // A lastModified of 0 means that no time is known and is passed on as no value, so it is not
    // shown as a date in 1970.
    auto* updated =
        new ItemUpdatedBox(*m_s.deviceLabels, list->lastEditedByDeviceId,
                           list->lastModified ? std::optional<qint64>(list->lastModified) : std::nullopt,
                           list->lastEditedByLabel, dateFormat, content);
    updated->setObjectName(QStringLiteral("taskShareUpdated"));
    column->addWidget(updated);
    auto* sharing = new SidePanelSection(QStringLiteral("sharing"), m_s.sharingPanel(list->id), content);
    sharing->setObjectName(QStringLiteral("taskShareSharing"));
    column->addWidget(sharing);
    m_shareHost->layout()->addWidget(content);
    m_shareContent = content;
}

// Builds the editor for the detail host; the caller puts it into the layout. Both ways out, the
// callback and leaveRequested, just clear the selection, and refreshForm then removes the editor.
// A save does not close it from here.
TaskEditorScreen* TasksScreen::makeInlineEditor(const TaskEntry& task)
{
    TasksViewModel& vm = *m_s.tasks;
    TaskEditorContext ctx{&vm, m_s.items};
    // The id is copied because the callback can run long after this call, when the entry behind
    // the reference may have been replaced by a reload.
    const QString id = task.id;
    m_editor = new TaskEditorScreen(
        task, vm.taskLists(), std::nullopt,
        [this, id](const TaskEditResult& result) { m_tasks.start(storeEdit(id, result), "saving a task"); },
        true, [&vm] { vm.selectTask(std::nullopt); }, ctx, m_detailHost);
    connect(m_editor, &TaskEditorScreen::leaveRequested, this, [&vm] { vm.selectTask(std::nullopt); });
    return m_editor;
}

// The arguments are taken by value: a coroutine goes on after its caller has returned, and
// references to the caller's objects would not last through the wait. Used by the inline editor
// and, once its dialog has closed, by editTask.
QCoro::Task<> TasksScreen::storeEdit(QString taskId, TaskEditResult result)
{
    const auto alive = m_tasks.guard();
    try {
        co_await m_s.tasks->updateTask(taskId, result);
    } catch (const std::exception& error) {
        // The screen may have been destroyed during the wait, so the check comes before the texts
        // and the snack bar, which both need it.
        alive.check();
        const AppLocalizations l10n = AppLocalizations::of(this);
        AppSnackBar::showError(this, l10n.format(k::failedToUpdateTask, userMessage(error, l10n)));
        co_return;
    }
    alive.check();
}

// Stands in for the editor when the selected id is not among the loaded tasks. It leaves m_editor
// null. Its back button clears the selection, which makes refreshForm bring the body back.
QWidget* TasksScreen::makeTaskNotFound()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* view = new QWidget(m_detailHost);
    view->setObjectName(QStringLiteral("taskNotFound"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(16, 8, 16, 16);
    auto* back = iconButton(QStringLiteral("arrow_back"), l10n.text(k::back), view);
    back->setObjectName(QStringLiteral("taskNotFoundBack"));
    TasksViewModel* vm = m_s.tasks;
    connect(back, &QToolButton::clicked, this, [vm] { vm->selectTask(std::nullopt); });
    column->addWidget(back, 0, Qt::AlignLeft);
    auto* label = new QLabel(l10n.text(k::taskNotFound), view);
    label->setObjectName(QStringLiteral("taskNotFoundLabel"));
    label->setAlignment(Qt::AlignCenter);
    label->setFont(currentTheme().font(TextRole::bodyMedium));
    column->addWidget(label, 1);
    return view;
}

void TasksScreen::refreshLists()
{
    TasksViewModel& vm = *m_s.tasks;
    // Every change of the view model refreshes the screen; the column of thousands of lists is
    // only filled again when what it shows changed.
    const QString shown =
        QString::number(vm.listsRevision()) + u':' +
        (vm.filter() == TaskFilter::list ? vm.selectedListId().value_or(QString()) : QString());
    m_listFilter->setOwnerText(vm.listSearchQuery());
    // With revision 12 the key is "12:a" while list "a" is selected and "12:" under the other
    // filters, so going from Today to Upcoming refills nothing. Query and sort order are not part
    // of the key: the column follows them only through listsRevision().
    if (shown == m_shownLists) {
        return;
    }
    m_shownLists = shown;
    const QList<VaultItem> lists = vm.filteredLists();
    // Holds back the signals of the list widget itself while rows are cleared and selected; its
    // view still follows the inner model.
    const QSignalBlocker block(m_lists);
    // clear() takes the scroll position back to the top, so it is kept here and restored after
    // filling.
    const int scroll = m_lists->verticalScrollBar()->value();
    m_lists->clear();
    // The selected list's glyph takes the selection's text colour, as its name does: the icon
    // colour of a dark theme read at 2.4:1 on a green selection.
    const QIcon folder = listRowIcon(QStringLiteral("folder"), currentTheme().iconColor, m_lists, 20);
    for (const VaultItem& l : lists) {
        auto* item = new QListWidgetItem(folder, l.displayName());
        item->setData(Qt::UserRole, l.id);
        // A width of 0 leaves the rows as wide as the view, so a long name does not bring
        // horizontal scrolling.
        item->setSizeHint(QSize(0, kListRowHeight));
        if (const auto d = vm.listShareDirection(l.id)) {
            item->setData(Qt::DecorationRole, folder);
            item->setToolTip(l.displayName());
            item->setIcon(directionIcon(*d));
        }
        m_lists->addItem(item);
        // Comes after addItem, because an item that belongs to no list widget can be neither
        // selected nor current.
        if (vm.filter() == TaskFilter::list && vm.selectedListId() == l.id) {
            item->setSelected(true);
            m_lists->setCurrentItem(item);
        }
    }
    m_lists->verticalScrollBar()->setValue(scroll);
    // Moves the view only if the selected row lies outside it, so a click on a visible row causes
    // no jump. There is no current item when the query hides the selected list, and the old
    // position then stays.
    if (m_lists->currentItem()) {
        m_lists->scrollToItem(m_lists->currentItem());
    }
}

// The view model filters and the screen sorts: the order is a setting of this screen, kept in the
// session, so a change of sorting does not go through the view model.
QList<TaskEntry> TasksScreen::shownTasks() const
{
    return sortTasks(m_s.tasks->filteredTasks(), m_sortOption, m_ascending);
}

void TasksScreen::refreshTasks()
{
    TasksViewModel& vm = *m_s.tasks;
    const AppLocalizations l10n = AppLocalizations::of(this);
    // The spinner is for the first load. During a later one the rows already there stay on show
    // instead of flickering away.
    if (vm.isLoading() && vm.tasks().isEmpty()) {
        m_content->setCurrentIndex(spinnerPage);
        // Loading may end with the same key as before; without clearing it the test below would
        // return early and leave the spinner up.
        m_shownTasks.clear();
        return;
    }
    // Any change of the view model (a list loaded, a task selected) refreshes the screen; the
    // thousands of rows are only given to the views again when what they show changed.
    const QString shown = QStringLiteral("%1:%2:%3:%4:%5:%6")
                              .arg(vm.tasksRevision())
                              .arg(int(m_sortOption))
                              .arg(int(m_ascending))
                              .arg(int(m_viewMode))
                              .arg(int(vm.isSelectedListReadOnlyReceived()))
                              .arg(int(vm.filter())) +
                          vm.searchQuery();
    // The selected list and the shared filter are not in the key, so the views follow them only
    // through tasksRevision(). The query is appended after the last arg, so a "%1" typed by the
    // user is left as it is.
    if (shown == m_shownTasks) {
        return;
    }
    m_shownTasks = shown;
    const QList<TaskEntry> tasks = shownTasks();
    if (tasks.isEmpty()) {
        // The search is asked first: with a query in place it may be the query that leaves
        // nothing, even under Today. The other filters share the general text.
        m_empty->setText(!vm.searchQuery().isEmpty()        ? l10n.text(k::noTasksFound)
                         : vm.filter() == TaskFilter::today ? l10n.text(k::noTasksForToday)
                                                            : l10n.text(k::noTasks));
        m_content->setCurrentIndex(emptyPage);
        return;
    }
    const QList<TaskStatus> statuses = defaultTaskStatuses();
    // Only the visible view receives the tasks, and the other two keep what they last had. That
    // works because the mode is part of the key: switching changes it, and the new view is filled
    // before it is shown.
    switch (m_viewMode) {
    case TaskListViewMode::list:
        m_listView->showTasks(tasks, statuses);
        m_content->setCurrentIndex(listPage);
        break;
    case TaskListViewMode::kanban:
        m_kanban->setTasks(tasks, statuses, vm.isSelectedListReadOnlyReceived());
        m_content->setCurrentIndex(kanbanPage);
        break;
    case TaskListViewMode::timeline:
        // The clock is read once for the whole fill, so all groups are reckoned from the same
        // moment.
        m_timelineView->showTimeline(tasks, statuses, QDateTime::currentDateTime());
        m_content->setCurrentIndex(timelinePage);
        break;
    }
}

// Reached from the selector and from a change in the session. m_viewMode is set before the session
// is written, so that the handler in the constructor finds the modes equal and does not call this
// again. The selector is set as well, since it does not know of a change that came through the
// session.
void TasksScreen::setViewMode(TaskListViewMode mode)
{
    m_viewMode = mode;
    if (m_s.session) {
        m_s.session->setTaskViewMode(static_cast<int>(mode));
    }
    m_selector->setMode(mode);
    refreshTasks();
}

void TasksScreen::setTaskSort(TaskSortOption option)
{
    // nextTaskSort gets the old option and direction together with the choice and returns the new
    // pair; its result is complete before tie assigns it, so the old values are not overwritten
    // too early.
    std::tie(m_sortOption, m_ascending) = nextTaskSort(m_sortOption, m_ascending, option);
    if (m_s.session) {
        m_s.session->setTaskListSortOption(m_sortOption);
        m_s.session->setTaskListSortAscending(m_ascending);
    }
    // The form shows the direction in the sort button's arrow and tooltip, and the rows need the
    // new order. The list column does not depend on it and is left out.
    refreshForm();
    refreshTasks();
}

void TasksScreen::setFullScreen(bool on)
{
    m_fullScreen = on;
    // A full refresh, because this flag decides about the list pane, the search row, the floating
    // button, the selector's labels and a list's own screen.
    refresh();
}

void TasksScreen::shareSelectedList()
{
    // Asked again at the click, since refreshForm settled the button's visibility earlier; with no
    // list selected nothing happens.
    if (const auto list = m_s.tasks->selectedList()) {
        m_s.shareList(this, list->id);
    }
}

void TasksScreen::showSortMenu()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    QMenu* menu = newPopupMenu(this);
    struct Entry {
        TaskSortOption option;
        const char* icon;
        std::string_view label;
    };
    const std::array<Entry, 4> entries{
        Entry{TaskSortOption::defaultOrder, "format_list_numbered", k::sortDefault},
        Entry{TaskSortOption::name, "sort_by_alpha", k::sortByName},
        Entry{TaskSortOption::dueDate, "event", k::sortByDate},
        Entry{TaskSortOption::status, "flag", k::sortByStatus}};
    for (const Entry& e : entries) {
        // The board already has a column per status, so sorting by it is not offered there. If it
        // was chosen in another view it stays in force and is merely missing from this menu.
        if (e.option == TaskSortOption::status && m_viewMode == TaskListViewMode::kanban) {
            continue;
        }
        QString label = l10n.text(e.label);
        // Only the option in force carries an arrow, and the arrow tells the present direction,
        // not what a click would lead to.
        if (e.option == m_sortOption) {
            label += m_ascending ? QStringLiteral("  ↑") : QStringLiteral("  ↓");
        }
        QAction* a =
            menu->addAction(materialIcon(QString::fromLatin1(e.icon), currentTheme().iconColor, 20), label);
        a->setData(static_cast<int>(e.option));
    }
    openPopupMenu(
        menu, m_sortButton->mapToGlobal(QPoint(0, m_sortButton->height())), this,
        [this](QAction* chosen) { setTaskSort(static_cast<TaskSortOption>(chosen->data().toInt())); });
}

// Here each direction is an option of its own with a check mark, and the choice is kept by the
// view model, unlike the task order, which the screen holds itself.
void TasksScreen::showListSortMenu()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    QMenu* menu = newPopupMenu(this);
    for (SortOption o :
         {SortOption::nameAsc, SortOption::nameDesc, SortOption::modifiedAsc, SortOption::modifiedDesc}) {
        QAction* a = menu->addAction(sortOptionLabel(o, l10n));
        a->setCheckable(true);
        a->setChecked(m_s.tasks->listSortOption() == o);
        a->setData(static_cast<int>(o));
    }
    openPopupMenu(menu, QCursor::pos(), this, [this](QAction* chosen) {
        m_s.tasks->setListSortOption(static_cast<SortOption>(chosen->data().toInt()));
    });
}

void TasksScreen::showListPicker()
{
    m_tasks.start(pickListFromSheet(), "picking a list");
}

// Lets a single-pane user choose a list, whose pane is hidden there. The sheet ends with a value
// that is read after the wait; apart from the search query, nothing in the view model changes
// while it is open.
QCoro::Task<> TasksScreen::pickListFromSheet()
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    TasksViewModel& vm = *m_s.tasks;
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("taskListPickerSheet"));
    const QWidget* w = window();
    // Seven tenths of the window's height: 1000 gives 700, and the fallback of 600 gives 420.
    sheet->setMinimumHeight(static_cast<int>((w ? w->height() : 600) * 0.7));
    auto* v = new QVBoxLayout(sheet);
    v->setContentsMargins(16, 8, 16, 16);
    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(l10n.text(k::selectList));
    title->setFont(currentTheme().font(TextRole::titleLarge));
    titleRow->addWidget(title, 1);
    auto* close = iconButton(QStringLiteral("close"), l10n.text(k::close), sheet);
    close->setObjectName(QStringLiteral("closeListPicker"));
    titleRow->addWidget(close);
    v->addLayout(titleRow);
    auto* all = filterButton(QStringLiteral("list_alt"), l10n.text(k::allTasks), true, sheet);
    all->setObjectName(QStringLiteral("pickerAllTasks"));
    all->setCheckable(true);
    all->setChecked(vm.filter() == TaskFilter::all);
    v->addWidget(all);
    auto* rule = new QFrame(sheet);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    v->addWidget(rule);
    auto* header = new QLabel(l10n.text(k::lists));
    QFont bold = currentTheme().font(TextRole::titleSmall);
    bold.setBold(true);
    header->setFont(bold);
    v->addWidget(header);
    auto* filter = new SearchField(vm.listSearchQuery(), l10n.text(k::filterListsHint), false, sheet);
    filter->setObjectName(QStringLiteral("pickerListFilter"));
    v->addWidget(filter);
    auto* lists = new QListWidget(sheet);
    lists->setObjectName(QStringLiteral("pickerLists"));
    lists->setFrameShape(QFrame::NoFrame);
    lists->setUniformItemSizes(true);
    v->addWidget(lists, 1);
    // Copied into the lambda below, so it holds no reference to this function's locals: the list
    // widget goes in as a pointer and the view model as a reference to the object itself.
    const auto fill = [&vm, lists] {
        lists->clear();
        for (const VaultItem& l : vm.filteredLists()) {
            auto* item = new QListWidgetItem(
                listRowIcon(QStringLiteral("folder"), currentTheme().iconColor, lists, 20), l.displayName(),
                lists);
            item->setData(Qt::UserRole, l.id);
            item->setSizeHint(QSize(0, 48));
            if (vm.filter() == TaskFilter::list && vm.selectedListId() == l.id) {
                lists->setCurrentItem(item);
            }
        }
    };
    fill();
    connect(filter, &SearchField::changed, sheet, [&vm, fill](const QString& text) {
        // The query must be set before fill reads filteredLists(), or the sheet would lag one
        // keystroke behind. It stays in the view model after the sheet has closed and so filters
        // the list pane as well.
        vm.setListSearchQuery(text);
        fill();
    });
    // The handlers hold the sheet through a QPointer, which turns null if the sheet is destroyed,
    // instead of a pointer that would dangle.
    QPointer<QWidget> s(sheet);
    connect(close, &QToolButton::clicked, sheet, [s] { closeRoute(s); });
    connect(all, &QToolButton::clicked, sheet, [s] { closeRoute(s, QString()); });
    connect(lists, &QListWidget::itemClicked, sheet,
            [s](QListWidgetItem* item) { closeRoute(s, item->data(Qt::UserRole).toString()); });
    const RouteResult chosen = co_await showBottomSheet(this, sheet);
    alive.check();
    // Three outcomes are told apart: no value or an invalid one, as from the close button, keeps
    // the filter; an empty string, sent by "all tasks", selects all; any other string is a list
    // id.
    if (!chosen || !chosen->isValid()) {
        co_return;
    }
    const QString id = chosen->toString();
    if (id.isEmpty()) {
        vm.setFilter(TaskFilter::all);
    } else {
        vm.setFilter(TaskFilter::list, id);
    }
}

// Read-only tasks and lists do not open on a tap. Otherwise a single pane edits in a dialog, while
// two panes select the task, and the view model's change then makes refreshForm build the inline
// editor.
void TasksScreen::handleTaskTap(const TaskEntry& task)
{
    if (m_s.tasks->isTaskReadOnlyReceived(task) || m_s.tasks->isSelectedListReadOnlyReceived()) {
        return;
    }
    if (isSinglePane()) {
        m_tasks.start(editTask(task), "editing a task");
        return;
    }
    m_s.tasks->selectTask(task.id);
}

// Takes the task by value because it is still needed after the dialog, when the caller's reference
// may be gone. The dialog closes first and the result is stored afterwards, so a failure shows in
// the snack bar.
QCoro::Task<> TasksScreen::editTask(TaskEntry task)
{
    const auto alive = m_tasks.guard();
    TaskEditorContext ctx{m_s.tasks, m_s.items};
    const auto result =
        co_await TaskEditorScreen::showDialog(this, task, m_s.tasks->taskLists(), std::nullopt, ctx);
    alive.check();
    if (!result) {
        co_return;
    }
    co_await storeEdit(task.id, *result);
}

QCoro::Task<> TasksScreen::addTask()
{
    const auto alive = m_tasks.guard();
    TasksViewModel& vm = *m_s.tasks;
    // A new task starts in the list on show; under the other filters the editor gets no list id.
    const std::optional<QString> listId =
        vm.filter() == TaskFilter::list ? vm.selectedListId() : std::nullopt;
    TaskEditorContext ctx{&vm, m_s.items};
    // The editor stays open until the task is stored, so a failure (no list yet) keeps the title.
    co_await TaskEditorScreen::showDialog(this, std::nullopt, vm.taskLists(), listId, ctx,
                                          [this](TaskEditResult r) { return storeNewTask(std::move(r)); });
    alive.check();
}

// Called by the open editor to store its result. No value means that the task was stored; a text
// is the error for the editor to show, and it then stays open with what was typed.
QCoro::Task<std::optional<QString>> TasksScreen::storeNewTask(TaskEditResult result)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    try {
        co_await m_s.tasks->addTask(result.title, result.dueDate, result.reminderTime, result.listId,
                                    l10n.text(k::title));
    } catch (const std::exception& error) {
        alive.check();
        co_return l10n.format(k::failedToAddTask, userMessage(error, l10n));
    }
    alive.check();
    co_return std::nullopt;
}

// Asks for a name unless one is given, creates the list and switches to it. Both paths trim the
// name: "  Home " becomes "Home", and a name of blanks alone becomes empty and creates nothing.
QCoro::Task<> TasksScreen::createList(std::optional<QString> givenName)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    QString name;
    if (givenName) {
        name = givenName->trimmed();
    } else {
        // In the window like every other dialog, the way out first and the action last.
        auto* field = new QLineEdit;
        field->setObjectName(QStringLiteral("newTaskListName"));
        field->setPlaceholderText(l10n.text(k::taskListName));
        field->setMinimumWidth(280);
        auto* cancel = dialogButton(l10n.text(k::cancel), QVariant(), ButtonTone::muted);
        cancel->setObjectName(QStringLiteral("newTaskListCancel"));
        auto* create = new QPushButton(l10n.text(k::create));
        create->setObjectName(QStringLiteral("newTaskListCreate"));
        create->setProperty("variant", QStringLiteral("text"));
        // The Create button and the Return key share this way out. It captures just the pointer,
        // and the field is the context of both connections, so neither outlives it.
        const auto submit = [field] { closeRoute(field, field->text()); };
        connect(create, &QPushButton::clicked, field, submit);
        connect(field, &QLineEdit::returnPressed, field, submit);
        // The field is not in a window yet at this point; the focus is set one turn of the event
        // loop later, once the dialog has been put up. With the field as context the timer does
        // nothing if the field is gone by then.
        QTimer::singleShot(0, field, [field] { field->setFocus(Qt::OtherFocusReason); });
        const RouteResult result =
            co_await AppDialog::show(this, l10n.text(k::newTaskList), field, {cancel, create});
        alive.check();
        // Cancel carries an invalid QVariant, and leaving the dialog another way may give no
        // result at all. Testing for a string type sends both to the empty name, which ends the
        // coroutine below.
        name = result && result->typeId() == QMetaType::QString ? result->toString().trimmed() : QString();
    }
    if (name.isEmpty()) {
        co_return;
    }
    try {
        const auto id = co_await m_s.tasks->createList(name, l10n.text(k::listNameLabel));
        alive.check();
        // Without an id there is no list to switch to, and the filter stays as it was.
        if (id) {
            m_s.tasks->setFilter(TaskFilter::list, *id);
        }
    } catch (const std::exception& error) {
        alive.check();
        AppSnackBar::showError(this, l10n.format(k::failedToCreateList, userMessage(error, l10n)));
    }
}

} // namespace quorvan
