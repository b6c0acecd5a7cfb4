/*
 * Shows one task list with its tasks as rows, a kanban board or a timeline, and lets them be
 * ticked, edited, searched and sorted. loadData() reads the tasks, the list item and its shares,
 * opens the payload, and stores the outcome in members in one go; refresh() then draws the page
 * from those members and never reads the store. A tick or status change is first applied to the
 * entries in memory and then written, through the view model's batcher for tasks that are fields
 * of an item, directly for tasks that are items. Completed writes and changes reported by the
 * vault lead back to a silent loadData(). rebuildFrame() arranges the task area with the details
 * of the last edit and the shares, below or beside it, and moves the long-lived widgets between
 * the two layouts.
 */
#include "widgets/tasks/task_list_detail_screen.h"

#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/json_input.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"
#include "store/records/link_service.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/item_detail/duplication_confirmation_dialog.h"
#include "widgets/item_detail/generic_item_detail.h"
#include "widgets/item_detail/updated_by_label.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/tasks/task_editor_screen.h"
#include "widgets/tasks/task_views.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcTaskList, "quorvan.tasks.list")

namespace quorvan {

namespace k = l10n::key;
using json = nlohmann::ordered_json;

namespace {

// The values are indexes into m_content, so their order must match the order in which the
// constructor adds the pages.
enum Page { emptyPage, listPage, kanbanPage, timelinePage };

// Title-bar and tool glyphs take their colour from the theme in effect when they are drawn: the
// screen may outlive a switch between light and dark.
QIcon barIcon(const QString& name)
{
    return materialIcon(name, [](const AppTheme& t) { return t.iconColor; });
}

// The buttons show an icon without text, so the tooltip doubles as the name a screen reader
// speaks.
QToolButton* action(const QString& icon, const QString& tip, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setIcon(barIcon(icon));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

} // namespace

// Writes a short head and then one line per task, in the order given. With English labels, a
// ticked task "Milk" in the done status gives "- [x] Milk (Done)", followed by the due date in
// brackets if it has one.
QString taskListCopyText(const QString& displayName, const QString& typeKey, const QString& description,
                         const QList<TaskEntry>& tasks, const AppLocalizations& l10n)
{
    QString out;
    out += l10n.text(k::taskList) + QStringLiteral(": ") + displayName + u'\n';
    out += l10n.text(k::filterByType) + QStringLiteral(": ") + typeKey + u'\n';
    out += QStringLiteral("---\n");
    if (!description.isEmpty()) {
        out += l10n.text(k::descriptionLabel) + QStringLiteral(": ") + description + u'\n';
    }
    out += l10n.format(k::tasksCount, static_cast<int>(tasks.size())) + u'\n';
    out += u'\n';
    const QList<TaskStatus> defaults = defaultTaskStatuses();
    for (const TaskEntry& t : tasks) {
        out += QStringLiteral("- [") + (t.isCompleted ? u'x' : u' ') + QStringLiteral("] ");
        out += t.name ? *t.name : l10n.text(k::untitledTask);
        const QString status = t.status.value_or(QStringLiteral("todo"));
        if (status != QLatin1String(kStatusTodo)) {
            const auto known = TaskStatus::findById(defaults, status);
            out += QStringLiteral(" (") + (known ? statusLabel(*known, l10n) : status) + u')';
        }
        if (t.dueDate) {
            out += QStringLiteral(" [") + l10n.text(k::dueLabel) + QStringLiteral(": ") +
                   formatTaskDate(*t.dueDate) + u']';
        }
        out += u'\n';
    }
    return out;
}

TaskListDetailScreen::TaskListDetailScreen(TaskListDetailServices services, VaultItem item, bool isExpanded,
                                           std::function<void()> onExpandToggle, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_item(std::move(item)), m_expanded(isExpanded),
      m_onExpandToggle(std::move(onExpandToggle))
{
    setObjectName(QStringLiteral("taskListDetail"));
    // These three are called or followed later without a test, so a screen cannot be built without
    // them. Most other services are tested where they are used, and their functions drop out if
    // they are null.
    Q_ASSERT(m_s.shareItem && m_s.links && m_s.sharingPanel);
    const AppLocalizations l10n = AppLocalizations::of(parent ? static_cast<QObject*>(parent) : this);
    const int stored = m_s.session ? m_s.session->taskViewMode() : 0;
    // A stored mode of 0 counts as no choice, and the default takes its place: stored 2 is used as
    // it is, stored 0 with a default of 1 gives the mode for 1, and without either the mode for 0.
    m_viewMode =
        taskViewModeFromIndex(stored != 0 ? stored : (m_s.defaultViewMode ? m_s.defaultViewMode() : 0));
    if (m_s.session) {
        m_sortOption = m_s.session->taskListSortOption();
        m_ascending = m_s.session->taskListSortAscending();
    }
    m_main = new QWidget(this);
    m_main->setObjectName(QStringLiteral("taskListMain"));
    auto* v = new QVBoxLayout(m_main);
    v->setContentsMargins(12, 8, 12, 8);
    v->setSpacing(8);

    auto* bar = new QHBoxLayout;
    // Expanded with a toggle, the arrow folds the list back; not expanded and without a toggle, it
    // closes the page. In a pane, not expanded but with a toggle, there is no arrow and the expand
    // button appears after the title.
    if (m_expanded && m_onExpandToggle) {
        auto* back = action(QStringLiteral("arrow_back"), l10n.text(k::back), this);
        connect(back, &QToolButton::clicked, this, [this] { m_onExpandToggle(); });
        bar->addWidget(back);
    } else if (!m_expanded && !m_onExpandToggle) {
        // A page of its own: the way back to where it was opened.
        auto* back = action(QStringLiteral("arrow_back"), l10n.text(k::back), this);
        back->setObjectName(QStringLiteral("backButton"));
        connect(back, &QToolButton::clicked, this, [this] { closeRoute(this); });
        bar->addWidget(back);
    }
    m_title = new QLabel(m_item.displayName(), this);
    m_title->setObjectName(QStringLiteral("taskListTitle"));
    // The name is the user's own text and must not be read as markup.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(currentTheme().font(TextRole::titleLarge));
    bar->addWidget(m_title, 1);
    if (!m_expanded && m_onExpandToggle) {
        auto* expand = action(QStringLiteral("open_in_full"), l10n.text(k::expand), this);
        connect(expand, &QToolButton::clicked, this, [this] { m_onExpandToggle(); });
        bar->addWidget(expand);
    }
    m_share = action(QStringLiteral("share"), l10n.text(k::share), this);
    m_share->setObjectName(QStringLiteral("shareTaskList"));
    connect(m_share, &QToolButton::clicked, this, [this] { m_s.shareItem(this, m_item.id); });
    bar->addWidget(m_share);
    auto* duplicate = action(QStringLiteral("content_copy"), l10n.text(k::duplicate), this);
    duplicate->setObjectName(QStringLiteral("duplicateTaskList"));
    connect(duplicate, &QToolButton::clicked, this, [this] {
        // The screen is passed as a parameter and not captured: the lambda is a temporary, while a
        // parameter is copied into the coroutine's frame and outlives the waits.
        m_tasks.start(
            [](TaskListDetailScreen* self) -> QCoro::Task<> {
                const auto alive = self->m_tasks.guard();
                const AppLocalizations l = AppLocalizations::of(self);
                const auto options = co_await DuplicationConfirmationDialog::show(
                    self, l.text(k::duplicateTaskList), l.text(k::confirmDuplicateTaskList),
                    l.text(k::duplicate));
                alive.check();
                // No options means the question was dismissed: nothing is copied and nothing is
                // reported.
                if (!options) {
                    co_return;
                }
                const auto id = co_await self->duplicateTaskList(options->includeLinks);
                alive.check();
                if (!id) {
                    AppSnackBar::showError(self, l.text(k::failedToDuplicateTaskList));
                    co_return;
                }
                AppSnackBar::show(self, l.text(k::taskListDuplicated));
            }(this),
            "duplicating a task list");
    });
    auto* copy = action(QStringLiteral("checklist"), l10n.text(k::copy), this);
    copy->setObjectName(QStringLiteral("copyTaskList"));
    connect(copy, &QToolButton::clicked, this, &TaskListDetailScreen::copyAll);
    auto* remove = action(QStringLiteral("delete"), l10n.text(k::delete_), this);
    remove->setObjectName(QStringLiteral("deleteTaskList"));
    connect(remove, &QToolButton::clicked, this,
            [this] { m_tasks.start(deleteTaskList(), "deleting a task list"); });
    auto* edit = action(QStringLiteral("edit"), l10n.text(k::editTaskList), this);
    edit->setObjectName(QStringLiteral("editTaskList"));
    connect(edit, &QToolButton::clicked, this,
            [this] { m_tasks.start(editTaskList(), "editing a task list"); });
    // In a narrow window duplicate and delete move into this menu.
    m_menuButton = action(QStringLiteral("more_vert"), QString(), this);
    m_menuButton->setObjectName(QStringLiteral("taskListMenu"));
    // The menu presses the buttons it stands in for, so both ways share one handler. click() works
    // on a hidden button, and these two are hidden whenever the menu button shows.
    connect(m_menuButton, &QToolButton::clicked, this, [this, duplicate, remove] {
        const AppLocalizations l = AppLocalizations::of(this);
        QMenu* menu = newPopupMenu(this);
        buildPopupMenuItem(menu, QStringLiteral("file_copy"), l.text(k::duplicate),
                           QStringLiteral("duplicate"));
        menu->addSeparator();
        buildPopupMenuItem(menu, QStringLiteral("delete"), l.text(k::delete_), QStringLiteral("delete"),
                           PopupMenuColors::popupMenuDestructiveColor());
        openPopupMenu(
            menu, m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())), this,
            [duplicate, remove](QAction* chosen) {
                (chosen->data().toString() == QLatin1String("delete") ? remove : duplicate)->click();
            });
    });
    bar->addWidget(duplicate);
    bar->addWidget(copy);
    bar->addWidget(edit);
    bar->addWidget(remove);
    bar->addWidget(m_menuButton);
    // updateTitleActions() walks the first list and uses the second to tell which of those buttons
    // give way in a narrow window. A button put in the second list alone would not be handled.
    m_editActions = {duplicate, edit, remove};
    m_wideOnlyActions = {duplicate, remove};
    v->addLayout(bar);

    m_descriptionLabel = new QLabel(this);
    m_descriptionLabel->setTextFormat(Qt::PlainText);
    m_descriptionLabel->setWordWrap(true);
    m_descriptionLabel->hide();
    v->addWidget(m_descriptionLabel);

    auto* tools = new QHBoxLayout;
    m_selector = new TaskViewSelector(m_viewMode, true, this);
    m_selector->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_selector, &TaskViewSelector::modeChosen, this, &TaskListDetailScreen::setViewMode);
    tools->addWidget(m_selector);
    m_searchField = new SearchField(QString(), l10n.text(k::searchTasksHint), false, this);
    connect(m_searchField, &SearchField::changed, this, &TaskListDetailScreen::setSearchText);
    tools->addWidget(m_searchField, 1);
    m_sortButton = action(QStringLiteral("arrow_upward"), l10n.text(k::sort), this);
    connect(m_sortButton, &QToolButton::clicked, this, [this] {
        const AppLocalizations l = AppLocalizations::of(this);
        QMenu* menu = newPopupMenu(this);
        const std::array<std::pair<TaskSortOption, std::string_view>, 4> entries{
            std::pair{TaskSortOption::defaultOrder, k::sortDefault},
            std::pair{TaskSortOption::name, k::sortByName}, std::pair{TaskSortOption::dueDate, k::sortByDate},
            std::pair{TaskSortOption::status, k::sortByStatus}};
        for (const auto& [option, label] : entries) {
            // The board's columns already are the statuses, so sorting by status is not offered
            // there.
            if (option == TaskSortOption::status && m_viewMode == TaskListViewMode::kanban) {
                continue;
            }
            QString text = l.text(label);
            if (option == m_sortOption) {
                text += m_ascending ? QStringLiteral("  ↑") : QStringLiteral("  ↓");
            }
            // The option travels as a number in the action's data and is cast back when an entry
            // is chosen; the text, which may carry an arrow for the current direction, plays no
            // part.
            menu->addAction(text)->setData(static_cast<int>(option));
        }
        openPopupMenu(
            menu, m_sortButton->mapToGlobal(QPoint(0, m_sortButton->height())), this,
            [this](QAction* chosen) { setTaskSort(static_cast<TaskSortOption>(chosen->data().toInt())); });
    });
    tools->addWidget(m_sortButton);
    v->addLayout(tools);

    // The three views share one set of hooks, so a task behaves the same wherever it is shown.
    TaskRowHooks hooks;
    hooks.toggle = [this](const TaskEntry& t, bool value) {
        m_tasks.start(toggleTaskComplete(t, value), "ticking a task");
    };
    // A tap on the row flips the current state, whereas toggle gets the wanted value from the
    // view.
    hooks.tap = [this](const TaskEntry& t) {
        if (!isReadOnlyReceived()) {
            m_tasks.start(toggleTaskComplete(t, !t.isCompleted), "ticking a task");
        }
    };
    hooks.edit = [this](const TaskEntry& t) { m_tasks.start(editTask(t), "editing a task"); };
    hooks.statusChange = [this](const TaskEntry& t, const QString& status) {
        m_tasks.start(updateTaskStatus(taskItemId(t), status, t.fieldKey), "changing a status");
    };
    hooks.readOnly = [this](const TaskEntry&) { return isReadOnlyReceived(); };
    m_content = new QStackedWidget(this);
    m_empty = new QWidget;
    {
        auto* column = new QVBoxLayout(m_empty);
        column->addStretch(1);
        m_emptyIcon = new QLabel;
        column->addWidget(m_emptyIcon, 0, Qt::AlignHCenter);
        auto* text = new QLabel(l10n.text(k::noTasksInList));
        text->setObjectName(QStringLiteral("noTasksInList"));
        text->setAlignment(Qt::AlignCenter);
        column->addWidget(text);
        auto* editButton = new QPushButton(
            materialIcon(QStringLiteral("edit"), [](const AppTheme& t) { return t.scheme.primary; }),
            l10n.text(k::editListToAddTasks));
        editButton->setObjectName(QStringLiteral("editListToAddTasks"));
        connect(editButton, &QPushButton::clicked, this,
                [this] { m_tasks.start(editTaskList(), "editing a task list"); });
        column->addWidget(editButton, 0, Qt::AlignHCenter);
        column->addStretch(1);
        m_emptyEdit = editButton;
    }
    // The pages go in as empty, list, kanban, timeline, the order of the Page values. A new page
    // needs its place in both.
    m_content->addWidget(m_empty);
    m_listView = new TaskListView(TaskTileDelegate::Style::row, hooks);
    m_content->addWidget(m_listView);
    m_kanban = new KanbanBoardView(hooks);
    connect(m_kanban, &KanbanBoardView::statusChangeRequested, this,
            [this](const QString& id, const QString& status, const std::optional<QString>& fieldKey) {
                m_tasks.start(updateTaskStatus(id, status, fieldKey), "moving a card");
            });
    m_content->addWidget(m_kanban);
    m_timelineView = new TaskListView(TaskTileDelegate::Style::timeline, hooks);
    m_content->addWidget(m_timelineView);
    v->addWidget(m_content, 1);
    // Below the tasks with "Updated by", or beside them in a side panel (rebuildFrame).
    // A list without shares keeps the section out of sight: it shows itself once it has read them.
    m_sharesParking = new QWidget(this);
    m_sharesParking->hide();
    m_shares = m_s.sharingPanel(m_item.id);
    // The panel may be null; rebuildFrame() then leaves the sharing section out.
    if (m_shares) {
        m_shares->setParent(m_sharesParking);
    }
    m_otherDetailsHost = new QWidget(this);
    auto* detailsColumn = new QVBoxLayout(m_otherDetailsHost);
    detailsColumn->setContentsMargins(0, 0, 0, 0);
    m_otherDetailsHost->hide();
    v->addWidget(m_otherDetailsHost);

    // The view model's changes also redraw the page, as the list's share direction and read-only
    // state are asked from it and not kept here.
    if (m_s.tasks) {
        // The list's task fields are written by the view model's batcher; reload after each batch.
        connect(&m_s.tasks->batcher(), &EmbeddedTaskBatcher::written, this, [this](const QStringList& ids) {
            if (ids.contains(m_item.id)) {
                m_tasks.start(loadData(true), "reloading after a write");
            }
        });
        connect(m_s.tasks, &TasksViewModel::changed, this, &TaskListDetailScreen::refresh);
    }
    if (m_s.items) {
        // Tasks of the list changed elsewhere (another device, the tasks section): the list reads
        // them again, unless its own ticks still wait to be written and will reload it then.
        VaultChangeNotifier::follow(
            this, m_s.items->changes(),
            VaultChangeKinds(VaultChangeKind::tasks) | VaultChangeKind::items | VaultChangeKind::shares,
            [this] {
                // While a loud load runs, its own result will do. While ticks wait in the batcher,
                // a reload would read the old values and undo them on the screen; the reload after
                // the write follows instead.
                if (!m_loading && !(m_s.tasks && m_s.tasks->batcher().hasPendingFor(m_item.id))) {
                    m_tasks.start(loadData(true), "reloading after a vault change");
                }
            });
    }
    // The details card has the theme's colours written into its style sheet, so it must be built
    // anew. The bar's icons look up their colour when drawn and need nothing.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        applyThemeColours();
        if (m_otherDetails) {
            rebuildOtherDetails();
        }
    });
    // Needs the description label and the empty page's icon, so it can run no earlier than this.
    applyThemeColours();
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_outer->setSpacing(0);
    // The frame and a first refresh() come before the load, so the page is complete, if empty,
    // while the tasks are still being read.
    rebuildFrame();
    refresh();
    m_tasks.start(loadData(), "loading a task list");
}

// For the colours that are fixed when set, in a style sheet and a pixmap; run again on each theme
// change.
void TaskListDetailScreen::applyThemeColours()
{
    const AppTheme& theme = currentTheme();
    m_descriptionLabel->setStyleSheet(QStringLiteral("color: %1;").arg(theme.hintColor.name()));
    m_emptyIcon->setPixmap(
        materialIcon(QStringLiteral("check_circle_outline"), theme.hintColor, 48).pixmap(48));
}

// The side panel is for the list as a page of its own. In a pane or expanded, the details stay
// below whatever the shape of the window.
bool TaskListDetailScreen::sidePanelMode() const
{
    return !m_expanded && !m_onExpandToggle && DeviceUtils::isWideButShort(this);
}

// Measures the window and not the screen: a list in a 400 px pane of a 1000 px window is not
// narrow. The limit is exclusive, so 599 is narrow and 600 is not.
bool TaskListDetailScreen::narrowWindow() const
{
    const QWidget* w = window();
    return (w ? w->width() : width()) < 600;
}

// An editable list in a 560 px window shows edit and the menu; at 800 px it shows duplicate, edit
// and delete without the menu. A read-only list shows none of these at any width. Copying stays
// available throughout, and sharing is hidden for a received list even if it may be edited.
void TaskListDetailScreen::updateTitleActions()
{
    const bool readOnly = isReadOnlyReceived();
    const bool narrow = narrowWindow();
    for (QWidget* w : std::as_const(m_editActions)) {
        w->setVisible(!readOnly && !(narrow && m_wideOnlyActions.contains(w)));
    }
    m_menuButton->setVisible(narrow && !readOnly);
    m_share->setVisible(!isReceived());
}

void TaskListDetailScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // isVisibleTo(this) tells whether the button would show along with the screen, so it is right
    // even before the screen itself is visible. The comparison saves walking the buttons on every
    // step of a resize.
    if (m_menuButton->isVisibleTo(this) != (narrowWindow() && !isReadOnlyReceived())) {
        updateTitleActions();
    }
    // The flag folds a run of resizes into one rebuild, and the mode is compared again when the
    // timer fires, since the window may have gone back to its old shape by then. With this as the
    // timer's context, nothing runs after the screen is gone.
    if (sidePanelMode() != m_sidePanelMode && !m_frameQueued) {
        // Not inside the resize itself: the frame being laid out would go away under the layout.
        m_frameQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_frameQueued = false;
            if (sidePanelMode() != m_sidePanelMode) {
                rebuildFrame();
            }
        });
    }
}

// Called at construction, after each load that succeeds and when the window's shape switches the
// mode. The updated box is made from m_item and the sharing section from m_shareCount, so both
// must be set before the call.
void TaskListDetailScreen::rebuildFrame()
{
    m_sidePanelMode = sidePanelMode();
    // The lists, tasks, details and shares stay; only what holds them beside or below "Updated by"
    // changes.
    m_main->setParent(this);
    // Parked before the old frame goes, as deleting a widget deletes its children. The task area
    // is moved out first for the same reason.
    if (m_shares) {
        m_shares->setParent(m_sharesParking);
    }
    // Taken out of the layout, hidden and detached at once, since deleteLater() acts on a later
    // turn of the event loop and the old frame would otherwise still show beside the new one.
    if (m_frame) {
        QWidget* old = m_frame;
        m_outer->removeWidget(old);
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    // A time of 0 means that none is recorded and is passed on as none, not as the start of 1970.
    const std::optional<qint64> modified =
        m_item.lastModified ? std::optional<qint64>(m_item.lastModified) : std::nullopt;
    const QString dateFormat = m_s.dateFormat ? m_s.dateFormat() : QStringLiteral("system");
    auto* updated = new ItemUpdatedBox(*m_s.deviceLabels, m_item.lastEditedByDeviceId, modified,
                                       m_item.lastEditedByLabel, dateFormat);
    updated->setObjectName(QStringLiteral("taskListUpdated"));
    // Who the list is shared with, under "Updated by", once it has a share.
    SidePanelSection* sharing = nullptr;
    // The count comes from loadData(), so the first frame, built before any load, has no sharing
    // section.
    if (m_shares && m_shareCount > 0) {
        sharing = new SidePanelSection(QStringLiteral("sharing"), m_shares);
        sharing->setObjectName(QStringLiteral("taskListSharing"));
        m_shares->show();
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    if (m_sidePanelMode) {
        // Wide but short: the "Updated by" box and the shares move into a collapsible panel beside
        // the tasks, so the tasks keep the whole height.
        auto* panel = new QWidget;
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(12, 0, 12, 0);
        column->addWidget(updated);
        if (sharing) {
            column->addWidget(sharing);
        }
        column->addStretch(1);
        SidePanelLayout::Options options;
        options.collapsible = true;
        options.persistKey = QStringLiteral("task_list_detail");
        // Indicators stand for the panel's sections; the one for sharing uses the same "sharing"
        // key as the section above and carries the number of shares.
        if (sharing) {
            options.indicators << SidePanelIndicator{QStringLiteral("people"),
                                                     l10n.text(k::sharing),
                                                     m_shareCount,
                                                     QString(),
                                                     QStringLiteral("sharing"),
                                                     {}};
        }
        options.indicators << updatedIndicator(*updated);
        auto* layout = new SidePanelLayout(m_main, panel, options);
        layout->setObjectName(QStringLiteral("taskListSidePanel"));
        m_frame = layout;
        m_outer->addWidget(layout, 1);
    } else {
        auto* bottom = new QWidget;
        bottom->setObjectName(QStringLiteral("taskListBottom"));
        auto* column = new QVBoxLayout(bottom);
        column->setContentsMargins(12, 0, 12, 8);
        column->addWidget(updated);
        if (sharing) {
            column->addWidget(sharing);
        }
        m_frame = bottom;
        m_outer->addWidget(m_main, 1);
        m_outer->addWidget(bottom);
    }
    // Qt hides a widget when it gets a new parent, so the task area has to be shown again
    // explicitly.
    m_main->show();
}

TaskListDetailScreen::~TaskListDetailScreen()
{
    // Leaving the list must not lose a tick made a moment ago.
    if (m_s.tasks && m_s.tasks->batcher().hasPendingFor(m_item.id)) {
        m_s.tasks->batcher().flushSoon();
    }
}

// Without a view model a list counts as the user's own: neither received nor read-only.
bool TaskListDetailScreen::isReceived() const
{
    return m_s.tasks && m_s.tasks->listShareDirection(m_item.id) == ShareDirection::incoming;
}

bool TaskListDetailScreen::isReadOnlyReceived() const
{
    return m_s.tasks && m_s.tasks->isItemReadOnlyReceived(m_item.id);
}

// A loud load marks the screen as loading and redraws first; a silent one leaves the page as it is
// until the new data is in. Results are gathered in local variables and moved to the members
// together, so when a read fails the page keeps what it showed before.
QCoro::Task<> TaskListDetailScreen::loadData(bool silent)
{
    // Taken before the first wait and checked after the waits below, because the screen can be
    // closed while a read is under way and its members must not be touched then.
    const auto alive = m_tasks.guard();
    if (!silent) {
        m_loading = true;
        refresh();
    }
    const SecretKeyPtr key = m_s.auth ? m_s.auth->dataKey() : SecretKeyPtr();
    // Without a key nothing can be decrypted. The load ends quietly, with the loading mark cleared
    // so that later vault changes are not ignored.
    if (!key || !m_s.items) {
        m_loading = false;
        refresh();
        co_return;
    }
    try {
        TaskQuery query;
        query.listId = m_item.id;
        QList<TaskEntry> raw = co_await m_s.items->getTasks(key, query);
        alive.check();
        const auto fresh = co_await m_s.items->getItem(m_item.id, key);
        alive.check();
        // If the store no longer returns the item, the copy already held goes on being used.
        const VaultItem current = fresh.value_or(m_item);
        const int shareCount = m_s.tasks ? int((co_await m_s.tasks->sharesForItem(m_item.id)).size()) : 0;
        alive.check();
        json payload;
        QList<TaskStatus> statuses;
        std::optional<QString> description;
        QByteArray bytes;
        // Has its own catch, so that a payload which cannot be opened costs the statuses and the
        // description but not the tasks read above.
        try {
            bytes = co_await m_s.items->decryptPayload(current, key);
            alive.check();
            payload = parseJsonInput<json>(bytes);
            // The parser can report bad input as a discarded value. Throwing turns that into the
            // same logged path as a failed decryption.
            if (payload.is_discarded()) {
                throw ItemStoreError(QStringLiteral("The task list's payload is not readable JSON"));
            }
            if (payload.is_object()) {
                if (const auto s = payload.find("statuses"); s != payload.end() && s->is_array()) {
                    for (const json& status : *s) {
                        statuses.append(TaskStatus::fromJson(status));
                    }
                }
                if (const auto d = payload.find("description"); d != payload.end() && d->is_string()) {
                    description = QString::fromStdString(d->get<std::string>());
                }
            }
            // A description at the top level wins. Otherwise the first field with the key
            // "description" or the label "Description" and a text value supplies it: a field
            // labelled "Description" that holds a number is passed over and the search goes on.
            if (!description) {
                if (const json* fields = payloadFieldList(payload)) {
                    for (const json& f : *fields) {
                        if (!f.is_object()) {
                            continue;
                        }
                        // The is_string() test also proves that the key exists, which the
                        // following f["key"] needs: on a constant object that operator must not be
                        // used with an absent key. The label and value are handled the same way.
                        const bool byKey = f.value("key", json()).is_string() && f["key"] == "description";
                        const bool byLabel =
                            f.value("label", json()).is_string() && f["label"] == "Description";
                        if ((byKey || byLabel) && f.value("value", json()).is_string()) {
                            description = QString::fromStdString(f["value"].get<std::string>());
                            break;
                        }
                    }
                }
            }
        } catch (const std::exception& error) {
            qCWarning(lcTaskList).noquote()
                << "TaskListDetailScreen: error loading task list statuses:" << error.what();
        }
        const QString untitled = AppLocalizations::of(this).text(k::untitledTask);
        const QString failed = AppLocalizations::of(this).text(k::errorLoadingTask);
        QList<TaskEntry> entries;
        // Each entry is a copy that may be completed here. Tasks that are items pass through
        // unchanged; those that are fields of an item take their contents from that item's
        // decrypted payload.
        for (TaskEntry e : raw) {
            if (e.hasEmbeddedTasks && e.fieldKey) {
                try {
                    // The list's own fields come from the payload just opened.
                    QByteArray owner = bytes;
                    // Fields of this list reuse the bytes opened above and so cost no further
                    // decryption. Another owner, or a list whose payload gave no bytes, is
                    // decrypted from the blob that came with the entry.
                    if (e.id != current.id || owner.isEmpty()) {
                        VaultItem item;
                        item.id = e.id;
                        item.itemType = e.type;
                        item.itemName = e.name;
                        item.encryptedBlob = e.encryptedBlob;
                        item.contentModifiedAt = e.contentModifiedAt;
                        owner = co_await m_s.items->decryptPayload(item, key);
                        alive.check();
                    }
                    if (const auto value = taskFieldValue(owner, *e.fieldKey)) {
                        applyTaskFieldValue(e, *value, untitled);
                    }
                } catch (const std::exception&) {
                    // One unreadable field is shown by a notice in place of its name, and the
                    // remaining tasks load as usual.
                    e.name = failed;
                }
            }
            entries.append(e);
        }
        // No wait lies between these assignments, so nothing can see new entries beside an old
        // payload. The two rebuild calls read the members and must come after them.
        m_entries = std::move(entries);
        m_statuses = std::move(statuses);
        m_payload = std::move(payload);
        m_description = description;
        m_item = current;
        m_shareCount = shareCount;
        rebuildOtherDetails();
        rebuildFrame(); // who changed the list last, and when
    } catch (const std::exception& error) {
        qCWarning(lcTaskList).noquote()
            << "TaskListDetailScreen: error loading task list data:" << error.what();
    }
    // A read that failed because the vault went may answer after this screen went too.
    alive.check();
    // Reached after a failed load too; otherwise the reload on vault changes would stay blocked.
    m_loading = false;
    refresh();
}

void TaskListDetailScreen::rebuildOtherDetails()
{
    if (m_otherDetails) {
        // deleteLater() leaves the card in place until the event loop comes round, so it is hidden
        // first and does not show beside its successor.
        m_otherDetails->hide();
        m_otherDetails->deleteLater();
        m_otherDetails = nullptr;
    }
    // The card is worth showing if a field other than a task holds a value. Fields of a task and
    // an empty text give none; a text "Blue" or a number does, even 0. Entries that are not
    // objects are tested first, since value() throws on them.
    bool any = false;
    if (const json* fields = payloadFieldList(m_payload)) {
        for (const json& f : *fields) {
            const bool isTask = f.is_object() && f.value("type", json()) == "task";
            const json value = f.is_object() ? f.value("value", json()) : json();
            if (f.is_object() && !isTask && !value.is_null() &&
                !(value.is_string() && value.get<std::string>().empty())) {
                any = true;
                break;
            }
        }
    }
    m_otherDetailsHost->setVisible(any);
    if (!any) {
        return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("otherDetailsCard"));
    card->setStyleSheet(QStringLiteral("QFrame#otherDetailsCard{background:%1;border-radius:%2px;}")
                            .arg(currentTheme().cardColor.name())
                            .arg(qRound(currentTheme().radius)));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(4, 4, 4, 4);
    auto* header = new QToolButton;
    header->setObjectName(QStringLiteral("otherDetailsToggle"));
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setAutoRaise(true);
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header->setText(l10n.text(k::otherDetails));
    column->addWidget(header);
    DetailRowServices rows;
    rows.clipboard = m_s.clipboard;
    auto* detail =
        new GenericItemDetail(m_item.itemType, std::optional<OrderedJson>(m_payload), m_item, false, rows);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("otherDetailsContent"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(detail);
    const QWidget* w = window();
    // Half the window's height but at least 120 px: a window 800 high allows 400, one 200 high
    // allows 120. Longer details scroll and do not push the tasks away.
    scroll->setMaximumHeight(std::max(120, (w ? w->height() : 600) / 2));
    // The open state is kept in the screen, so a card rebuilt by a reload or a theme change is as
    // open as the last one.
    scroll->setVisible(m_otherDetailsOpen);
    column->addWidget(scroll);
    const auto chevron = [this, header] {
        header->setIcon(
            barIcon(m_otherDetailsOpen ? QStringLiteral("expand_less") : QStringLiteral("info_outline")));
    };
    chevron();
    // The card is the connection's context. The connection ends with it, and the captured header
    // and scroll area, its children, are not used after that.
    connect(header, &QToolButton::clicked, card, [this, scroll, chevron] {
        m_otherDetailsOpen = !m_otherDetailsOpen;
        scroll->setVisible(m_otherDetailsOpen);
        chevron();
    });
    m_otherDetailsHost->layout()->addWidget(card);
    m_otherDetails = card;
}

// The list is reloaded first and the view model refreshed after it, each with its own handling of
// errors: a refresh that fails is logged and the list already shown stays. Nothing is read again
// when the edit was cancelled.
QCoro::Task<> TaskListDetailScreen::editTaskList()
{
    const auto alive = m_tasks.guard();
    if (!m_s.editItem || isReadOnlyReceived()) {
        co_return;
    }
    const bool saved = co_await m_s.editItem(m_item.id);
    alive.check();
    if (!saved) {
        co_return;
    }
    co_await loadData();
    alive.check();
    if (m_s.tasks) {
        try {
            co_await m_s.tasks->refresh();
            alive.check();
        } catch (const std::exception& error) {
            qCWarning(lcTaskList).noquote()
                << "TaskListDetailScreen: tasks refresh after editing a list failed:" << error.what();
        }
    }
}

// Filters before it sorts. The order of the task fields in the payload is passed along for
// sorting, so m_payload and m_entries have to come from the same load, as loadData() ensures.
QList<TaskEntry> TaskListDetailScreen::filteredTasks() const
{
    return sortListTasks(tasksMatching(m_entries, m_search), m_sortOption, m_ascending,
                         payloadTaskFieldOrder(m_payload));
}

// Redraws the whole page from the members and reads nothing from the store, so it may be called
// after any change to them.
void TaskListDetailScreen::refresh()
{
    m_title->setText(m_item.displayName());
    m_descriptionLabel->setText(m_description.value_or(QString()));
    m_descriptionLabel->setVisible(m_description && !m_description->isEmpty());
    updateTitleActions();
    const bool readOnly = isReadOnlyReceived();
    // The button is the way to add tasks, so it goes when the list may not be changed or there is
    // no editor to open.
    m_emptyEdit->setVisible(!readOnly && bool(m_s.editItem));
    m_sortButton->setIcon(
        barIcon(m_ascending ? QStringLiteral("arrow_upward") : QStringLiteral("arrow_downward")));
    const QList<TaskEntry> tasks = filteredTasks();
    // Reached both by a list without tasks and by a search that matches none. The views keep their
    // former tasks, which does no harm to the display because their page is not shown.
    if (tasks.isEmpty()) {
        m_content->setCurrentIndex(emptyPage);
        return;
    }
    switch (m_viewMode) {
    case TaskListViewMode::list:
        m_listView->showTasks(tasks, m_statuses);
        m_content->setCurrentIndex(listPage);
        break;
    case TaskListViewMode::kanban:
        m_kanban->setTasks(tasks, m_statuses, readOnly);
        m_content->setCurrentIndex(kanbanPage);
        break;
    case TaskListViewMode::timeline:
        m_timelineView->showTimeline(tasks, m_statuses, QDateTime::currentDateTime());
        m_content->setCurrentIndex(timelinePage);
        break;
    }
}

// The choice is kept in the session, from which the constructor reads it for the next list.
void TaskListDetailScreen::setViewMode(TaskListViewMode mode)
{
    m_viewMode = mode;
    if (m_s.session) {
        m_s.session->setTaskViewMode(static_cast<int>(mode));
    }
    m_selector->setMode(mode);
    refresh();
}

void TaskListDetailScreen::setSearchText(const QString& text)
{
    m_search = text;
    refresh();
}

void TaskListDetailScreen::setTaskSort(TaskSortOption option)
{
    // nextTaskSort() gets the current option and direction with the one chosen, and gives back
    // both together, so they are also stored together.
    std::tie(m_sortOption, m_ascending) = nextTaskSort(m_sortOption, m_ascending, option);
    if (m_s.session) {
        m_s.session->setTaskListSortOption(m_sortOption);
        m_s.session->setTaskListSortAscending(m_ascending);
    }
    refresh();
}

// Matches the id and the field key: two tasks that are fields of one list share its id and differ
// only in the key, while a task that is an item has no key. Without a match the entries stay as
// they are, but the page is still redrawn.
void TaskListDetailScreen::replaceEntry(const QString& itemId, const std::optional<QString>& fieldKey,
                                        const std::function<void(TaskEntry&)>& change)
{
    for (TaskEntry& e : m_entries) {
        if (e.id == itemId && e.fieldKey == fieldKey) {
            change(e);
            break;
        }
    }
    refresh();
}

// The entry is taken by value, because the coroutine can outlive the view's call that passed it.
// The read-only test is repeated here since the toggle hook starts this without one.
QCoro::Task<> TaskListDetailScreen::toggleTaskComplete(TaskEntry entry, bool completed)
{
    if (isReadOnlyReceived()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    // Shown before it is written, so the tick answers at once. The lambda may capture by
    // reference, as it has run to its end before the first wait.
    replaceEntry(entry.id, entry.fieldKey,
                 [&](TaskEntry& e) { applyCompletion(e, completed, QDateTime::currentMSecsSinceEpoch()); });
    // The batcher writes later, together with other waiting changes, and its written signal then
    // reloads the list. Nothing is awaited here.
    if (entry.fieldKey) {
        if (m_s.tasks) {
            m_s.tasks->batcher().queue(entry.id, *entry.fieldKey, completed);
        }
        co_return;
    }
    try {
        co_await m_s.items->toggleTaskComplete(entry.id, completed);
        alive.check();
        co_await loadData(true);
    } catch (const std::exception& error) {
        qCWarning(lcTaskList).noquote() << "TaskListDetailScreen: error toggling task:" << error.what();
    }
}

QCoro::Task<> TaskListDetailScreen::updateTaskStatus(QString itemId, QString status,
                                                     std::optional<QString> fieldKey)
{
    if (isReadOnlyReceived()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    replaceEntry(itemId, fieldKey, [&](TaskEntry& e) { applyStatus(e, status); });
    // For a field, completion and status go into one queued write: done is passed as completed,
    // any other status as not completed.
    if (fieldKey) {
        if (m_s.tasks) {
            m_s.tasks->batcher().queue(itemId, *fieldKey, status == QLatin1String(kStatusDone), status);
        }
        co_return;
    }
    try {
        co_await m_s.items->updateTaskStatus(itemId, status);
        alive.check();
        // For a task that is an item, completion is a second write that follows the status. Done
        // sets it, to do and in progress clear it, and a custom status leaves it as it was.
        if (status == QLatin1String(kStatusDone)) {
            co_await m_s.items->toggleTaskComplete(itemId, true);
        } else if (status == QLatin1String(kStatusTodo) || status == QLatin1String(kStatusInProgress)) {
            co_await m_s.items->toggleTaskComplete(itemId, false);
        }
        alive.check();
        co_await loadData(true);
    } catch (const std::exception& error) {
        qCWarning(lcTaskList).noquote()
            << "TaskListDetailScreen: error updating task status:" << error.what();
    }
}

// The dialog gets no commit step, so it closes on Save and the result is written here afterwards.
// The reload at the end runs after a cancel or a failed write as well, and brings the page back to
// what is stored.
QCoro::Task<> TaskListDetailScreen::editTask(TaskEntry entry)
{
    if (isReadOnlyReceived()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    TaskEditorContext ctx{m_s.tasks, m_s.items};
    const auto result = co_await TaskEditorScreen::showDialog(this, entry, {m_item}, m_item.id, ctx);
    alive.check();
    // Asked for after the dialog has closed, since the key that was there when it opened may be
    // gone by then.
    const SecretKeyPtr key = m_s.auth ? m_s.auth->dataKey() : SecretKeyPtr();
    if (result && key) {
        try {
            // A field is written back into its owning item, whose id is entry.id; a task that is
            // an item is updated by that same id directly.
            if (entry.fieldKey) {
                EmbeddedTaskFieldEdit edit;
                edit.status = result->status;
                edit.text = result->title;
                edit.dueDate = result->dueDate;
                edit.reminderTime = result->reminderTime;
                // A result without a due date means that the user switched it off, so removal is
                // asked for explicitly. The reminder is handled alike.
                edit.clearDueDate = !result->dueDate;
                edit.clearReminderTime = !result->reminderTime;
                co_await m_s.items->updateEmbeddedTaskField(*entry.fieldKey, key, entry.id, edit);
            } else {
                co_await m_s.items->updateTask(entry.id, key, result->title, result->dueDate,
                                               result->reminderTime, result->status, result->listId);
            }
        } catch (const std::exception& error) {
            qCWarning(lcTaskList).noquote() << "TaskListDetailScreen: error updating task:" << error.what();
        }
        alive.check();
    }
    co_await loadData();
}

// Uses the entries as loaded, so the copy has the whole list even while a search hides some tasks
// or a sort reorders them.
QString TaskListDetailScreen::copyAllText() const
{
    return taskListCopyText(m_item.displayName(), m_item.itemType, m_description.value_or(QString()),
                            m_entries, AppLocalizations::of(this));
}

void TaskListDetailScreen::copyAll()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    if (m_s.copy) {
        m_s.copy(copyAllText());
    }
    // The clipboard goes into the notice only if there was a way to copy.
    AppSnackBar::show(this, copyNotice(l10n, l10n.format(k::copiedToClipboard, l10n.text(k::allItems)),
                                       m_s.copy ? m_s.clipboard : nullptr));
}

// Gives back the copy's id, or none on failure, which the caller turns into a message. A task that
// is a field comes along with the payload.
QCoro::Task<std::optional<QString>> TaskListDetailScreen::duplicateTaskList(bool includeRelated)
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_s.auth ? m_s.auth->dataKey() : SecretKeyPtr();
    if (!key || !m_s.items) {
        co_return std::nullopt;
    }
    try {
        // Decrypted and handed to createItem() in the clear along with the key, so the copy is
        // stored as an item of its own and not as a second reference to the same blob.
        const QByteArray payload = co_await m_s.items->decryptPayload(m_item, key);
        alive.check();
        // With the English text, "Groceries" becomes "Groceries Copy".
        const QString name =
            m_item.itemName.value_or(QString()) + u' ' + AppLocalizations::of(this).text(k::copy);
        const QString id = co_await m_s.items->createItem(key, name, payload, m_item.itemType);
        alive.check();
        // The original's links in both directions are read, and linksOfCopy() makes from them the
        // ones that belong to the new id.
        if (includeRelated) {
            const QList<Link> forward = co_await m_s.links->getForwardLinks(m_item.id);
            const QList<Link> reverse = co_await m_s.links->getReverseLinks(m_item.id);
            co_await m_s.links->addLinks(linksOfCopy(id, forward, reverse));
        }
        co_return id;
    } catch (const std::exception& error) {
        qCWarning(lcTaskList).noquote()
            << "TaskListDetailScreen: error duplicating task list:" << error.what();
        co_return std::nullopt;
    }
}

// With confirm false the question is skipped and the list is deleted straight away.
QCoro::Task<> TaskListDetailScreen::deleteTaskList(bool confirm)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    if (confirm) {
        const auto ok = co_await ConfirmationDialog::show(this, l10n.text(k::deleteTaskList),
                                                          l10n.text(k::confirmDeleteTaskList),
                                                          l10n.text(k::delete_), true);
        alive.check();
        // A dismissed question counts as a no, just like a refusal.
        if (ok != true) {
            co_return;
        }
    }
    co_await m_s.items->deleteItem(m_item.id);
    alive.check();
    // Runs after the deletion has succeeded: the view model reads its tasks again, and then the
    // owner of the screen is told.
    if (m_s.tasks) {
        m_s.tasks->startRefresh();
    }
    if (m_s.afterDeleted) {
        m_s.afterDeleted();
    }
    // Shown as a page of its own, the list leaves with its page.
    PageRoute::closeLater(this, QVariant());
}

} // namespace quorvan
