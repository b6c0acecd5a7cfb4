/*
 * Shows one vault item as a page of its own or as a pane embedded in the home screen. The view
 * model holds the item's state; its changed signal, or a resize that crosses a layout limit, makes
 * rebuild() throw the present page away and build a new one, so widgets carry no state from one
 * build to the next. rebuild() first stores the layout flags that the builders read, and it calls
 * the item builders only once an item is loaded. User actions run as coroutines started in
 * m_tasks, each taking a guard before it waits and checking it before it uses the screen again.
 */
#include "widgets/item_detail/item_detail_screen.h"

#include "widgets/files/file_actions.h"
#include "widgets/files/file_preview_screen.h"
#include "widgets/files/files_panel.h"
#include "widgets/files/files_screen.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/clipboard_guard.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/home_view_model.h"
#include "widgets/item_detail/duplication_confirmation_dialog.h"
#include "widgets/item_detail/updated_by_label.h"
#include "widgets/items/item_collection_view.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QDesktopServices>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>

namespace quorvan {

namespace {

// The object name is what action() later searches for, so it must be unique within a page.
QToolButton* titleButton(const QString& name, const QString& icon, const QString& tooltip)
{
    QToolButton* b = iconToolButton(icon, tooltip, 22);
    b->setObjectName(name);
    return b;
}

// Equal stretches above and below hold the content in the middle whatever the page height. The
// returned page has no parent yet; the layout it is added to takes it over.
QWidget* centred(QWidget* content)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(content, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

} // namespace

// The view model is given m_s.data because services has already been moved from by then. Members
// are initialised in the order the class declares them, so m_s has to be declared before m_vm.
ItemDetailScreen::ItemDetailScreen(ItemDetailScreenServices services, QString itemId, bool isEmbedded,
                                   bool isExpanded, std::function<void()> onExpandToggle, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_isEmbedded(isEmbedded), m_isExpanded(isExpanded),
      m_onExpandToggle(std::move(onExpandToggle)),
      m_vm(new ItemDetailViewModel(m_s.data, std::move(itemId), this))
{
    setObjectName(QStringLiteral("itemDetailScreen"));
    setAutoFillBackground(true);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // Connecting comes before the first rebuild(), which shows whatever state the view model
    // starts in; later states arrive through the signal.
    connect(m_vm, &ItemDetailViewModel::changed, this, &ItemDetailScreen::rebuild);
    rebuild();
}

// The services and the id are taken by value so that the coroutine owns them instead of referring
// to a caller's variables. A page opened this way is neither embedded nor expanded and has no
// expand callback, so its title bar gets a back button.
QCoro::Task<void> ItemDetailScreen::open(const QWidget* context, ItemDetailScreenServices services,
                                         QString itemId)
{
    co_await showPage(context,
                      new ItemDetailScreen(std::move(services), std::move(itemId), false, false, {}));
}

// Measures the whole window and not this widget, so an embedded pane 400 wide in a window 1200
// wide is not narrow. A screen without a parent is its own window: the rebuild() in the
// constructor may then judge by a provisional size, which resizeEvent() puts right. The limit is
// exclusive: 599 is narrow, 600 is not.
bool ItemDetailScreen::narrow() const
{
    const QWidget* w = window();
    return (w ? w->width() : width()) < 600;
}

// Searches only the present page, so a replaced page still waiting for deletion is not found. The
// result is null for a button the current layout leaves out, such as duplicateButton in a narrow
// window, where that action sits in the menu.
QToolButton* ItemDetailScreen::action(const QString& name) const
{
    return m_page ? m_page->findChild<QToolButton*>(name) : nullptr;
}

// This and updatedInBody() cannot both be true. In a wide but short window a standalone page gets
// the side panel, while an embedded or expanded one shows the updated box at the end of the body.
// In other windows both are false and the box goes to the bottom bar.
bool ItemDetailScreen::sidePanelMode() const
{
    return !m_isEmbedded && !m_isExpanded && DeviceUtils::isWideButShort(this);
}

bool ItemDetailScreen::updatedInBody() const
{
    return !sidePanelMode() && DeviceUtils::isWideButShort(this);
}

void ItemDetailScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Compares with the flags of the last build, so only crossing a limit costs a rebuild. Going
    // from 590 to 610 wide flips narrow() and rebuilds; going on from 610 to 700 does not, unless
    // one of the other two answers changes.
    if (narrow() != m_lastNarrow || sidePanelMode() != m_lastSidePanel ||
        updatedInBody() != m_lastUpdatedInBody) {
        rebuild();
    }
}

// Can be asked for twice, by deleteFlow() and by a rebuild() that finds the item deleted, so
// m_closing lets only the first request through. It is not reset, as the screen is on its way out.
// The close waits for the event loop so that the calling code finishes before the route goes.
void ItemDetailScreen::closeSelf()
{
    if (m_closing) {
        return;
    }
    m_closing = true;
    // The timer's context is this screen: the close never runs after it is gone.
    QTimer::singleShot(0, this, [this] {
        // A screen that sits in no overlay route has nothing to close, and closeRoute() is then
        // not called.
        if (OverlayRoute::enclosing(this)) {
            closeRoute(this);
        }
    });
}

void ItemDetailScreen::rebuild()
{
    // The flags are stored before anything is built: the builders read them, and resizeEvent()
    // compares against them. Reading the window afresh in each builder could give one page two
    // different layouts.
    m_lastNarrow = narrow();
    m_lastSidePanel = sidePanelMode();
    m_lastUpdatedInBody = updatedInBody();
    // The old page is hidden at once, so it takes no room in the layout, but deleted later. The
    // rebuild may have been set off by a widget inside that page, such as a task check box, and
    // deleting it directly would destroy the widget while its signal is still being handled.
    if (m_page) {
        m_page->hide();
        m_page->deleteLater();
    }
    // Both pointers refer to children of the old page. buildBody() sets them again only if it
    // makes those widgets, so they stay null on the loading and not-found pages, for example.
    m_fields = nullptr;
    m_linked = nullptr;
    const AppLocalizations l10n = AppLocalizations::of(this);
    // The order of the cases matters: deletion wins over loading, and a missing item counts as not
    // found only when loading is over. The last branch can therefore dereference item() in the
    // title bar, body, side panel and updated box. After a deletion an embedded pane stays blank,
    // since it is not its own to close.
    if (m_vm->deletedElsewhere()) {
        m_page = new QWidget;
        if (!m_isEmbedded) {
            closeSelf();
        }
    } else if (m_vm->isLoading()) {
        m_page = withBackBar(centred(new BusySpinner(32, 3)));
    } else if (!m_vm->item()) {
        auto* text = new ThemedLabel(l10n.text(l10n::key::itemNotFound), TextRole::bodyLarge);
        text->setObjectName(QStringLiteral("itemNotFound"));
        m_page = withBackBar(centred(text));
    } else {
        m_page = new QWidget;
        auto* column = new QVBoxLayout(m_page);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(buildTitleBar(m_lastNarrow));
        // The side panel carries the action buttons and the updated box itself, so the bottom bar
        // is built only without it.
        if (m_lastSidePanel) {
            column->addWidget(buildSidePanel(buildBody()), 1);
        } else {
            column->addWidget(buildBody(), 1);
            column->addWidget(buildBottomBar(m_lastNarrow));
        }
    }
    m_page->setObjectName(m_page->objectName().isEmpty() ? QStringLiteral("detailPage")
                                                         : m_page->objectName());
    m_column->addWidget(m_page);
}

// Makes a new button on each call, because the previous one is deleted along with its page.
QToolButton* ItemDetailScreen::backButton()
{
    auto* back = titleButton(QStringLiteral("backButton"), QStringLiteral("arrow_back"),
                             AppLocalizations::of(this).text(l10n::key::back));
    connect(back, &QToolButton::clicked, this, [this] { closeRoute(this); });
    return back;
}

// Gives the loading and not-found pages a way out. An embedded pane has no page of its own to
// leave, so its content comes back unchanged.
QWidget* ItemDetailScreen::withBackBar(QWidget* content)
{
    if (m_isEmbedded) {
        return content;
    }
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("detailTitleBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    row->addWidget(backButton());
    row->addStretch(1);
    column->addWidget(bar);
    column->addWidget(content, 1);
    return page;
}

QWidget* ItemDetailScreen::buildTitleBar(bool narrowWindow)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const VaultItem& item = *m_vm->item();
    const bool received = m_vm->isReceivedShare();
    // Editing needs both the view model's permission and a caller that supplied an editor; without
    // either the button is left out instead of shown disabled.
    const bool canEdit = m_vm->editingAllowed() && bool(m_s.editItem);
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("detailTitleBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(2);
    // At most one leading button is added. Collapse takes the place of back while expanded, an
    // embedded pane that is not expanded gets neither, and an expanded page without a callback
    // falls through to back if it is not embedded.
    if (m_isExpanded && m_onExpandToggle) {
        auto* collapse = titleButton(QStringLiteral("collapseButton"), QStringLiteral("arrow_back"),
                                     l10n.text(l10n::key::collapse));
        connect(collapse, &QToolButton::clicked, this, [this] { m_onExpandToggle(); });
        row->addWidget(collapse);
    } else if (!m_isEmbedded) {
        row->addWidget(backButton());
    }
    const QWidget* w = window();
    if ((w ? w->width() : width()) <= 600) {
        auto* icon = new IconLabel(getIconForItemType(item.itemType), 20);
        icon->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
        row->addWidget(icon);
        row->addSpacing(8);
    }
    // One line, cut with an ellipsis as the item's card is: a wrapped name of any length would
    // need more lines than the bar has.
    auto* title = new ElidedLine(item.displayName(), TextRole::titleLarge);
    title->setObjectName(QStringLiteral("detailTitle"));
    row->addWidget(title, 1);

    // Connects with the screen as context, so Qt drops the connection when the screen is
    // destroyed, and appends the button to the row. The order of the calls below is thus the order
    // on screen.
    auto add = [&](const QString& name, const QString& icon, const QString& tooltip, auto handler) {
        auto* b = titleButton(name, icon, tooltip);
        connect(b, &QToolButton::clicked, this, handler);
        row->addWidget(b);
        return b;
    };
    if (m_isEmbedded && !m_isExpanded && m_onExpandToggle) {
        add(QStringLiteral("expandButton"), QStringLiteral("open_in_full"), l10n.text(l10n::key::expand),
            [this] { m_onExpandToggle(); });
    }
    if (!m_isEmbedded && !narrowWindow) {
        add(QStringLiteral("homeButton"), QStringLiteral("home"), l10n.text(l10n::key::home), [this] {
            // Overlay routes are dismissed first, then the navigator's own stack is popped. The
            // loop relies on dismiss() taking the route off the top. The navigator is kept in a
            // local because this screen may be gone after the first dismissal, so nothing after
            // the lookup uses this.
            if (Navigator* nav = Navigator::of(this)) {
                while (nav->topRoute()) {
                    nav->topRoute()->dismiss();
                }
                nav->popToFirst();
            }
        });
    }
    // A narrow bar keeps only edit as a button and returns early. Copy, send, duplicate and delete
    // move to the menu, so an action added below needs an entry in showMenu() as well.
    if (narrowWindow) {
        if (canEdit) {
            add(QStringLiteral("editButton"), QStringLiteral("edit"), l10n.text(l10n::key::edit),
                [this] { m_tasks.start(editFlow(), "edit"); });
        }
        QToolButton* menu = titleButton(QStringLiteral("menuButton"), QStringLiteral("more_vert"), QString());
        connect(menu, &QToolButton::clicked, this, [this, menu] { showMenu(menu); });
        row->addWidget(menu);
        return bar;
    }
    if (!received) {
        add(QStringLiteral("duplicateButton"), QStringLiteral("file_copy"), l10n.text(l10n::key::duplicate),
            [this] { m_tasks.start(duplicateFlow(), "duplicate"); });
    }
    add(QStringLiteral("copyAllButton"), QStringLiteral("content_copy"), l10n.text(l10n::key::copyAllFields),
        [this] { m_tasks.start(copyAllFields(), "copy all"); });
    add(QStringLiteral("sendButton"), QStringLiteral("send"), l10n.text(l10n::key::itemSendTooltip),
        [this] { m_tasks.start(sendItem(), "send"); });
    if (canEdit) {
        add(QStringLiteral("editButton"), QStringLiteral("edit"), l10n.text(l10n::key::edit),
            [this] { m_tasks.start(editFlow(), "edit"); });
    }
    // Also on an item received view-only: deleting it gives up the share and the user's own copy.
    add(QStringLiteral("deleteButton"), QStringLiteral("delete"), l10n.text(l10n::key::delete_),
        [this] { m_tasks.start(deleteFlow(), "delete"); });
    return bar;
}

// Each entry carries a string that the callback compares with its own literals. A new entry needs
// the same string in both places; an unmatched one does nothing when chosen. Duplicate is left out
// for a received share, as in the wide title bar.
void ItemDetailScreen::showMenu(QToolButton* anchor)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    QMenu* menu = newPopupMenu(this);
    menu->setObjectName(QStringLiteral("itemDetailMenuPopup"));
    buildPopupMenuItem(menu, QStringLiteral("content_copy"), l10n.text(l10n::key::copyAllFields),
                       QStringLiteral("copy_all"));
    buildPopupMenuItem(menu, QStringLiteral("send"), l10n.text(l10n::key::itemSend), QStringLiteral("send"));
    if (!m_vm->isReceivedShare()) {
        buildPopupMenuItem(menu, QStringLiteral("file_copy"), l10n.text(l10n::key::duplicate),
                           QStringLiteral("duplicate"));
    }
    menu->addSeparator();
    buildPopupMenuItem(menu, QStringLiteral("delete"), l10n.text(l10n::key::delete_),
                       QStringLiteral("delete"), PopupMenuColors::popupMenuDestructiveColor());
    openPopupMenu(menu, anchor->mapToGlobal(QPoint(0, anchor->height())), this, [this](QAction* chosen) {
        const QString value = chosen->data().toString();
        if (value == QLatin1String("copy_all")) {
            m_tasks.start(copyAllFields(), "copy all");
        } else if (value == QLatin1String("send")) {
            m_tasks.start(sendItem(), "send");
        } else if (value == QLatin1String("duplicate")) {
            m_tasks.start(duplicateFlow(), "duplicate");
        } else if (value == QLatin1String("delete")) {
            m_tasks.start(deleteFlow(), "delete");
        }
    });
}

// Builds the scrolling part from top to bottom: fields, files, sharing, linked items and, in some
// layouts, the updated box. It needs a loaded item and reads m_lastUpdatedInBody, so rebuild() has
// to set the flags first.
QWidget* ItemDetailScreen::buildBody()
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("detailBody"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    // The notice replaces the fields only; files, sharing and linked items below are still added
    // under their own conditions.
    if (m_vm->payloadUndecryptable()) {
        column->addWidget(new UndecryptableItemNotice);
    } else {
        DetailRowServices rows;
        rows.clipboard = m_s.clipboard;
        rows.openUrl = m_s.openUrl;
        rows.dateFormat = m_s.dateFormat ? m_s.dateFormat() : QStringLiteral("system");
        // For an item received read-only the callback stays empty, which makes the task check
        // boxes read-only. Otherwise the rows hold copies of the callback, so it tests the guard
        // before it touches the screen.
        if (!m_vm->isReadOnlyReceived()) {
            const auto alive = m_tasks.guard();
            rows.toggleTask = [this, alive](const QString& fieldKey, bool completed) {
                if (alive) {
                    m_tasks.start(m_vm->setTaskComplete(fieldKey, completed), "a task change");
                }
            };
        }
        const VaultItem& item = *m_vm->item();
        m_fields = new GenericItemDetail(item.itemType, m_vm->payload(), item, true, rows);
        column->addWidget(m_fields);
    }
    column->addSpacing(24);
    // With no files there is no panel at all, and the first one is added through the button from
    // actionButtons(). An empty onAdd tells the panel that this item may not take new files.
    if (m_s.fileViews && !m_vm->files().isEmpty()) {
        std::function<void(FileSource)> onAdd;
        if (m_vm->editingAllowed()) {
            onAdd = [this](FileSource source) { m_tasks.start(addFilesFlow(source), "add files"); };
        }
        auto* panel = new FilesPanel(
            *m_s.fileViews, m_vm->files(),
            [this](const VaultFile& f) { m_tasks.start(openFileFlow(f), "open file"); }, onAdd,
            [this] { m_tasks.start(allFilesFlow(), "all files"); }, false);
        column->addWidget(panel);
        column->addSpacing(16);
    }
    // Two ways to have no sharing section: no factory was supplied, or the factory returns null
    // for this item. The spacing is added only with a panel, so no gap is left behind.
    if (m_s.sharingPanel) {
        if (QWidget* shares = m_s.sharingPanel(m_vm->itemId())) {
            column->addWidget(shares);
            column->addSpacing(16);
        }
    }
    if (!m_vm->linkedItems().isEmpty()) {
        // The two pointers are copied out so that the opener is made from the repository and the
        // auth service and does not depend on this screen.
        ItemsRepository* items = m_s.data.items;
        AuthService* auth = m_s.data.auth;
        m_linked = new ItemCollectionView(ItemCollectionView::vaultOpener(items, auth), true);
        m_linked->setObjectName(QStringLiteral("linkedItems"));
        m_linked->setViewSettings(m_s.viewSettings ? m_s.viewSettings() : ItemViewSettings{});
        m_linked->setUnlinkable(true);
        m_linked->setItems(m_vm->linkedItems());
        connect(m_linked, &ItemCollectionView::itemActivated, this,
                [this](const QString& id) { m_tasks.start(openLinkedFlow(id), "open linked item"); });
        connect(m_linked, &ItemCollectionView::unlinkRequested, this,
                [this](const QString& id) { m_tasks.start(unlinkFlow(id), "unlink"); });
        column->addWidget(m_linked);
    }
    // The stretch keeps short content at the top and pushes an updated box to the bottom edge.
    column->addStretch(1);
    if (m_lastUpdatedInBody) {
        column->addSpacing(16);
        column->addWidget(updatedBox());
    }
    // The content is handed over only after its layout is in place, as QScrollArea requires; the
    // scroll area then owns it.
    scroll->setWidget(content);
    return scroll;
}

// The file is taken by value because the coroutine outlives the click that passed it. The preview
// opens read-only when editing is not allowed, and the item is reloaded only if the preview
// reports a change.
QCoro::Task<void> ItemDetailScreen::openFileFlow(VaultFile file)
{
    const auto alive = m_tasks.guard();
    const bool changed =
        co_await FilePreviewScreen::open(this, *m_s.fileViews, file, m_vm->files(), !m_vm->editingAllowed());
    alive.check();
    if (changed) {
        co_await m_vm->loadData(true);
    }
}

QCoro::Task<void> ItemDetailScreen::addFilesFlow(FileSource source)
{
    const auto alive = m_tasks.guard();
    const QList<VaultFile> added =
        co_await FileActions::addFiles(this, *m_s.fileViews, m_vm->itemId(), source);
    alive.check();
    // An empty list means nothing was added, for instance after a cancelled choice, so there is
    // nothing to reload.
    if (!added.isEmpty()) {
        co_await m_vm->loadData(true);
    }
}

QCoro::Task<void> ItemDetailScreen::allFilesFlow()
{
    const auto alive = m_tasks.guard();
    // The title is copied out before the wait. The reference is not used afterwards, because a
    // reload in the meantime can replace the item it refers to.
    const std::optional<VaultItem>& item = m_vm->item();
    const std::optional<QString> title = item ? item->itemName : std::nullopt;
    const bool changed =
        co_await FilesScreen::open(this, *m_s.fileViews, m_vm->itemId(), title, !m_vm->editingAllowed());
    alive.check();
    if (changed) {
        co_await m_vm->loadData(true);
    }
}

// Serves both the bottom bar and the side panel, so the two layouts offer the same actions.
// Sharing needs an own item and a callback, and attaching needs file views and permission to edit.
// Adding a related item has no condition, so the list is not empty.
QList<ActionBarButton> ItemDetailScreen::actionButtons()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    QList<ActionBarButton> buttons;
    if (!m_vm->isReceivedShare() && m_s.shareItems) {
        buttons << ActionBarButton{QStringLiteral("share"), l10n.text(l10n::key::share),
                                   [this] { m_s.shareItems({m_vm->itemId()}); }, std::nullopt};
    }
    if (m_s.fileViews && m_vm->editingAllowed()) {
        buttons << ActionBarButton{
            QStringLiteral("attach_file"), l10n.text(l10n::key::filesAdd),
            [this] { m_tasks.start(addFilesFlow(FileSource::filePicker), "add files"); }, std::nullopt};
    }
    buttons << ActionBarButton{QStringLiteral("add_link"), l10n.text(l10n::key::relatedItem),
                               [this] { m_tasks.start(addRelatedFlow(), "add related item"); }, std::nullopt};
    return buttons;
}

// Puts the body beside a collapsible panel with the actions and the updated box. deviceLabels is
// dereferenced here and in updatedBox(), so it must be set whenever an item is shown.
QWidget* ItemDetailScreen::buildSidePanel(QWidget* body)
{
    const VaultItem& item = *m_vm->item();
    const QString dateFormat = m_s.dateFormat ? m_s.dateFormat() : QStringLiteral("system");
    const std::optional<qint64> modified =
        item.lastModified ? std::optional(item.lastModified) : std::nullopt;
    auto* panel = new QWidget;
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(12, 0, 12, 0);
    auto* updated = new ItemUpdatedBox(*m_s.deviceLabels, item.lastEditedByDeviceId, modified,
                                       item.lastEditedByLabel, dateFormat);
    column->addWidget(updated);
    SidePanelLayout::Options options;
    options.actions = actionButtons();
    options.collapsible = true;
    options.persistKey = QStringLiteral("item_detail");
    // The indicator is derived from the updated box, so the box has to exist before the options
    // are complete.
    options.indicators << updatedIndicator(*updated);
    auto* layout = new SidePanelLayout(body, panel, options);
    layout->setObjectName(QStringLiteral("detailSidePanel"));
    return layout;
}

QWidget* ItemDetailScreen::updatedBox() const
{
    const VaultItem& item = *m_vm->item();
    return new ItemUpdatedBox(*m_s.deviceLabels, item.lastEditedByDeviceId,
                              item.lastModified ? std::optional(item.lastModified) : std::nullopt,
                              item.lastEditedByLabel,
                              m_s.dateFormat ? m_s.dateFormat() : QStringLiteral("system"));
}

QWidget* ItemDetailScreen::buildBottomBar(bool narrowWindow)
{
    const QList<ActionBarButton> buttons = actionButtons();
    // The box is left out here when buildBody() has already placed it. Both read the same stored
    // flag, so it appears exactly once.
    auto* bar =
        new ActionBottomBar(buttons, m_lastUpdatedInBody ? nullptr : updatedBox(), false,
                            narrowWindow ? 12 : 0, m_isEmbedded ? 12 : 20, m_isEmbedded ? 100000 : 480);
    bar->setObjectName(QStringLiteral("detailActions"));
    return bar;
}

// Does nothing when there is no text or no clipboard. The notice is shown only after the copy is
// done, and the item is read again at that point because it may have changed or gone during the
// wait; an empty item then stands in.
QCoro::Task<void> ItemDetailScreen::copyAllFields()
{
    const auto text = m_vm->copyText();
    if (!text || !m_s.clipboard) {
        co_return;
    }
    const TaskGuard alive = m_tasks.guard();
    co_await m_s.clipboard->copy(*text);
    alive.check();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const VaultItem item = m_vm->item().value_or(VaultItem{});
    auto* content = new ItemSnackbarContent(
        copyNotice(l10n, l10n.text(l10n::key::copiedAllFields), m_s.clipboard),
        getIconForItemType(item.itemType), item.displayName(), std::nullopt, l10n.text(l10n::key::allFields));
    AppSnackBar::showCustom(content, this, std::nullopt, 2000);
}

// An item with attachments goes through FileActions and returns; the mail link below is for text
// alone, as mailto has no standard way to carry files.
QCoro::Task<void> ItemDetailScreen::sendItem()
{
    const auto text = m_vm->copyText();
    if (!text) {
        co_return;
    }
    if (m_s.fileViews && !m_vm->files().isEmpty()) {
        // The text travels as a file next to the attachments.
        co_await FileActions::sendItem(this, *m_s.fileViews, m_vm->files(), *text,
                                       m_vm->item() ? m_vm->item()->displayName() : QString());
        co_return;
    }
    // The desktop has no share sheet: the text goes to the mail application.
    QUrl mail(QStringLiteral("mailto:"));
    QUrlQuery query;
    // The values are percent-encoded before they enter the query. A name such as "A & B" becomes
    // A%20%26%20B, so its ampersand cannot be read as the start of another parameter, and a plus
    // or percent sign in the text keeps its literal meaning.
    query.addQueryItem(
        QStringLiteral("subject"),
        QString::fromUtf8(QUrl::toPercentEncoding(m_vm->item() ? m_vm->item()->displayName() : QString())));
    query.addQueryItem(QStringLiteral("body"), QString::fromUtf8(QUrl::toPercentEncoding(*text)));
    mail.setQuery(query);
    if (m_s.openUrl) {
        m_s.openUrl(mail);
    } else {
        QDesktopServices::openUrl(mail);
    }
    co_return;
}

// The item is reloaded however the editor ended, since the result of the call is not looked at.
QCoro::Task<void> ItemDetailScreen::editFlow()
{
    if (!m_s.editItem) {
        co_return;
    }
    const TaskGuard alive = m_tasks.guard();
    co_await m_s.editItem(this, m_vm->itemId());
    alive.check();
    co_await m_vm->loadData();
    alive.check();
}

QCoro::Task<void> ItemDetailScreen::duplicateFlow()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const TaskGuard alive = m_tasks.guard();
    const auto options = co_await DuplicationConfirmationDialog::show(
        this, l10n.text(l10n::key::duplicateItem), l10n.text(l10n::key::confirmDuplicateItem),
        l10n.text(l10n::key::duplicate));
    alive.check();
    // No options means the dialog was left without agreeing. On success the screen stays on the
    // original item: the new id only tells success from failure.
    if (!options) {
        co_return;
    }
    const auto newId = co_await m_vm->duplicateItem(options->includeLinks);
    alive.check();
    if (!newId) {
        AppSnackBar::showError(this, l10n.text(l10n::key::failedToDuplicateItem));
        co_return;
    }
    AppSnackBar::show(this, l10n.text(l10n::key::itemDuplicated));
}

QCoro::Task<void> ItemDetailScreen::deleteFlow()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const TaskGuard alive = m_tasks.guard();
    const auto confirmed = co_await ConfirmationDialog::show(this, l10n.text(l10n::key::deleteItem),
                                                             l10n.text(l10n::key::areYouSure),
                                                             l10n.text(l10n::key::delete_), true);
    alive.check();
    // Anything but a clear yes stops here, before the item is touched.
    if (confirmed != true) {
        co_return;
    }
    // Deleting a received item also ends its share; the catalogue's stop-sharing questions promise
    // a later notice that a decline does not queue, so the dialog keeps its plain question and
    // the outcome is told after.
    const bool received = m_vm->isReceivedShare();
    // Whether the item was received is read before this call, while the view model still describes
    // it. The result only selects the wording for a received share; an own item is removed without
    // a notice.
    const bool told = co_await m_vm->deleteItem();
    alive.check();
    if (received) {
        AppSnackBar::show(this, l10n.text(told ? l10n::key::shareRemoved : l10n::key::shareRemovedOffline));
    }
    if (m_isEmbedded) {
        // The home screen retires this pane later when the selection clears, so the scope is
        // still here when the call returns.
        if (m_s.home) {
            m_tasks.start(m_s.home->selectItem(std::nullopt), "clear selection");
        }
    } else {
        closeSelf();
    }
}

// Links an item chosen by the user. Only targets of forward links are excluded from the choice, so
// an item that merely links to this one can still be picked.
QCoro::Task<void> ItemDetailScreen::addRelatedFlow()
{
    QStringList excluded;
    for (const Link& link : m_vm->forwardLinks()) {
        excluded << link.toId;
    }
    const TaskGuard alive = m_tasks.guard();
    const auto picked = co_await LinkSelectionScreen::pick(this, m_s.picker, m_vm->itemId(), excluded);
    alive.check();
    if (!picked) {
        co_return;
    }
    const bool added = co_await m_vm->addLink(*picked);
    alive.check();
    const AppLocalizations l10n = AppLocalizations::of(this);
    if (!added) {
        AppSnackBar::showError(this, l10n.text(l10n::key::linkAlreadyExists));
        co_return;
    }
    // The link already exists at this point; the lookup only supplies the icon and name for the
    // notice. If the item is not found, an empty one is used and the notice still appears.
    const auto other = co_await m_s.data.items->getItem(*picked, m_s.data.auth->dataKey());
    alive.check();
    const VaultItem linked = other.value_or(VaultItem{});
    auto* content =
        new ItemSnackbarContent(std::nullopt, getIconForItemType(linked.itemType), linked.displayName(),
                                std::nullopt, l10n.text(l10n::key::linkedAsRelated));
    AppSnackBar::showCustom(content, this);
}

QCoro::Task<void> ItemDetailScreen::unlinkFlow(QString linkedItemId)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    // The name is collected before the dialog opens, because the message after the removal needs
    // it when the item may no longer be in the list. It stays empty if the id is not among the
    // linked items.
    QString name;
    for (const VaultItem& item : m_vm->linkedItems()) {
        if (item.id == linkedItemId) {
            name = item.displayName();
        }
    }
    const TaskGuard alive = m_tasks.guard();
    const auto confirmed = co_await ConfirmationDialog::show(this, l10n.text(l10n::key::unlinkItem),
                                                             l10n.format(l10n::key::confirmUnlinkItem, name),
                                                             l10n.text(l10n::key::unlink), true);
    alive.check();
    if (confirmed != true) {
        co_return;
    }
    const bool removed = co_await m_vm->removeLinkToItem(linkedItemId);
    alive.check();
    if (removed) {
        AppSnackBar::show(this, l10n.format(l10n::key::unlinkedItem, name));
    } else {
        AppSnackBar::showError(this, l10n.text(l10n::key::failedToUnlinkItem));
    }
}

// An embedded pane asks the home screen to select the linked item and uses no member after that
// wait, so it takes no guard. A standalone page opens a second screen on top and reloads
// afterwards, as the linked item may have been edited, unlinked or deleted there.
QCoro::Task<void> ItemDetailScreen::openLinkedFlow(QString linkedItemId)
{
    if (m_isEmbedded) {
        if (m_s.home) {
            co_await m_s.home->selectItem(linkedItemId);
        }
        co_return;
    }
    const TaskGuard alive = m_tasks.guard();
    co_await open(this, m_s, linkedItemId);
    alive.check();
    co_await m_vm->loadData();
}

} // namespace quorvan
