/*
 * Hosts the item form as a page with an app bar, and stands between the form, the view model and
 * the page navigation. The body holds a spinner, a load error or the form; the view model's
 * changed signal moves it from the first to one of the others and refreshes the bar. Picked files
 * wait in m_pending until the form, through the callbacks it is given, asks for them to be
 * attached to the saved item. The ways out meet in finish(), whose finished signal is wired by
 * open() to leave the page and then inform the caller.
 */
#include "widgets/editor/edit_item_screen.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "viewmodels/edit_item_view_model.h"
#include "viewmodels/error_messages.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/files/picked_files_views.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

QString msg(const QWidget* view, std::string_view key)
{
    return AppLocalizations::of(view).text(key);
}

// The button is returned without a parent; the layout it is added to gives it one, and with that
// an owner.
QToolButton* barButton(const QString& icon, const QString& tooltip, const char* name)
{
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoRaise(true);
    b->setIconSize(QSize(24, 24));
    b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    b->setToolTip(plainToolTip(tooltip));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

// The later initialisers read m_s and m_request, so the class must declare those two first:
// members are initialised in declaration order, whatever order is written here. A request without
// a type starts as "password".
EditItemScreen::EditItemScreen(EditItemServices services, EditItemRequest request, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_request(std::move(request)),
      m_vm(new EditItemViewModel(*m_s.items, *m_s.auth, m_request.itemId, this)),
      m_selectedType(m_request.itemType.value_or(QStringLiteral("password"))),
      m_pending(m_request.pendingFiles)
{
    setObjectName(QStringLiteral("editItemScreen"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("editItemAppBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    auto* back = barButton(QStringLiteral("arrow_back"), msg(this, l10n::key::back), "editItemBack");
    connect(back, &QToolButton::clicked, this, [this] { m_tasks.start(goBack(), "go back"); });
    row->addWidget(back);
    m_title = new QLabel;
    m_title->setObjectName(QStringLiteral("editItemTitle"));
    m_title->setTextFormat(Qt::PlainText);
    QFont f = m_title->font();
    f.setPixelSize(scaledPx(20));
    m_title->setFont(f);
    row->addWidget(m_title, 1);
    m_manage = new QPushButton;
    m_manage->setObjectName(QStringLiteral("editItemManage"));
    m_manage->setFlat(true);
    connect(m_manage, &QPushButton::clicked, this, [this] {
        // Flips the mode even when no form exists, then lets refreshBar() switch the label between
        // manage and done and hide save-and-add.
        m_manageMode = !m_manageMode;
        if (m_form) {
            m_form->setManageMode(m_manageMode);
        }
        refreshBar();
    });
    row->addWidget(m_manage);
    m_saveAndAdd =
        barButton(QStringLiteral("playlist_add"), msg(this, l10n::key::saveAndAdd), "editItemSaveAndAdd");
    connect(m_saveAndAdd, &QToolButton::clicked, this, [this] {
        if (m_form) {
            m_tasks.start(m_form->saveAndAddItem(), "save and add");
        }
    });
    row->addWidget(m_saveAndAdd);
    m_save = barButton(QStringLiteral("save"), msg(this, l10n::key::save), "editItemSave");
    // Ctrl+S, as in any editor; only while the button is shown and enabled.
    m_save->setShortcut(QKeySequence::Save);
    connect(m_save, &QToolButton::clicked, this, [this] {
        if (m_form) {
            m_tasks.start(m_form->saveItem(), "save");
        }
    });
    row->addWidget(m_save);
    column->addWidget(bar);

    m_bodyHost = new QWidget;
    m_body = new QVBoxLayout(m_bodyHost);
    m_body->setContentsMargins(16, 16, 16, 16);
    m_body->setSpacing(12);
    column->addWidget(m_bodyHost, 1);

    // The cover over everything while a save or an attach runs.
    m_cover = new QWidget(this);
    // The cover is a direct child outside the column layout, so nothing sizes it automatically;
    // refreshBar() gives it the screen's rectangle when it appears.
    m_cover->setObjectName(QStringLiteral("editItemCover"));
    m_cover->setStyleSheet(QStringLiteral("#editItemCover{background:rgba(0,0,0,90);}"));
    auto* coverLayout = new QVBoxLayout(m_cover);
    coverLayout->addWidget(new BusySpinner(32, 3), 0, Qt::AlignCenter);
    m_cover->hide();

    // The body is rebuilt only while there is neither a form nor an error notice. Rebuilding later
    // would delete the form together with what the user has typed, so from then on a change only
    // refreshes the bar.
    connect(m_vm, &EditItemViewModel::changed, this, [this] {
        if (m_form.isNull() && !m_vm->isLoading() && !m_notice) {
            rebuildBody();
        }
        refreshBar();
    });
    rebuildBody();
    refreshBar();
}

// Discards the captures still waiting when the editor goes away. Files handed to attachPending()
// have already left m_pending, so they are not touched here.
EditItemScreen::~EditItemScreen()
{
    if (!m_pending.isEmpty() && m_s.discardCaptures) {
        QStringList paths;
        for (const PickedFile& file : std::as_const(m_pending)) {
            paths << file.path;
        }
        m_s.discardCaptures(paths);
    }
}

// Returns null, without creating a screen or calling onClosed, when the context has no navigator.
// Otherwise onClosed receives the result carried by the finished signal.
EditItemScreen* EditItemScreen::open(QWidget* context, EditItemServices services, EditItemRequest request,
                                     std::function<void(bool)> onClosed)
{
    Navigator* nav = Navigator::of(context);
    if (!nav) {
        return nullptr;
    }
    auto* screen = new EditItemScreen(std::move(services), std::move(request));
    QPointer<Navigator> navigator(nav);
    // A page already open over the pages (an item opened from the codes screen) would cover an
    // editor pushed beneath it: the editor then opens above it, as a page route of its own.
    const bool overRoutes = nav->openRouteCount() > 0;
    // The zero-delay timer lets the code that emitted finished, often a coroutine of the screen
    // itself, return before the page is taken down. The callback holds copies and guarded
    // pointers, because the screen may be gone when it runs.
    connect(screen, &EditItemScreen::finished, screen,
            [screen, navigator, onClosed, overRoutes](bool result) {
                // Leave the page first, then tell the caller, who may reload what the page covered.
                QTimer::singleShot(
                    0, navigator,
                    [screen = QPointer<EditItemScreen>(screen), navigator, onClosed, result, overRoutes] {
                        // A screen shown as a route is closed as one. A pushed screen is popped
                        // only when it is on top; if another page now lies over it, popping would
                        // remove that page, so the screen alone is deleted.
                        if (navigator && screen && overRoutes) {
                            closeRoute(screen);
                        } else if (navigator && screen && navigator->pages()->indexOf(screen) >= 0) {
                            if (navigator->pages()->top() == screen) {
                                navigator->pop();
                            } else {
                                screen->deleteLater();
                            }
                        }
                        if (onClosed) {
                            onClosed(result);
                        }
                    });
            });
    if (overRoutes) {
        // Escape reaches the editor first, which asks before it drops changes.
        nav->present(new PageRoute(screen, {}));
    } else {
        nav->push(screen);
    }
    return screen;
}

// The id held by the view model decides between the edit and the create title. The create title
// names the selected type, so it must be set again after a type change.
QString EditItemScreen::title() const
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    if (m_vm->itemId()) {
        return l10n.text(l10n::key::editItem);
    }
    return l10n.format(l10n::key::createItemType, getItemTypeDisplayName(m_selectedType, l10n));
}

// Derives the whole state of the bar and the cover from the view model, m_pending and the mode
// flags. Nothing here watches those members, so code that changes one of them has to call this
// afterwards.
void EditItemScreen::refreshBar()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_title->setText(title());
    const bool loading = m_vm->isLoading();
    const bool saving = m_vm->isSaving();
    // False until the form is built, and also after a load error, so the buttons cannot act on a
    // form that is not there.
    const bool usable = !m_notice && m_form;
    m_manage->setText(l10n.text(m_manageMode ? l10n::key::done : l10n::key::manage));
    m_manage->setEnabled(!loading && usable);
    m_saveAndAdd->setVisible(!m_request.itemId && !m_vm->itemId() && !m_manageMode);
    m_saveAndAdd->setEnabled(!saving && !loading && usable);
    // Waiting files count as something to save. A new item with no edits but two picked files has
    // Save enabled; taking both off the list disables it again.
    m_save->setEnabled(!saving && !m_attaching && !loading && usable &&
                       (m_vm->hasUnsavedChanges() || !m_pending.isEmpty()));
    m_cover->setVisible(saving || m_attaching);
    // isVisible() is also false while the screen itself is not shown, so the cover is sized and
    // raised only once it can be seen. Raising it puts it above the bar and the body, where it
    // takes the mouse clicks.
    if (m_cover->isVisible()) {
        m_cover->setGeometry(rect());
        m_cover->raise();
    }
}

void EditItemScreen::rebuildBody()
{
    // takeAt() hands the layout item to the caller, which must delete it. The widget goes through
    // deleteLater() instead, since this can run inside a signal handler while the widget is still
    // in use.
    while (QLayoutItem* item = m_body->takeAt(0)) {
        if (item->widget()) {
            item->widget()->deleteLater();
        }
        delete item;
    }
    // Returning here leaves both m_form and m_notice null, which is what lets the next changed
    // signal come back and build the real body.
    if (m_vm->isLoading()) {
        m_body->addWidget(new BusySpinner(32, 3), 1, Qt::AlignCenter);
        return;
    }
    if (m_vm->loadError()) {
        // An item that does not open is never shown as an empty form a save would write over.
        const AppLocalizations l10n = AppLocalizations::of(this);
        m_notice = new QLabel(userMessage(m_vm->loadError(), l10n));
        m_notice->setObjectName(QStringLiteral("editItemLoadError"));
        m_notice->setTextFormat(Qt::PlainText);
        m_notice->setWordWrap(true);
        m_notice->setAlignment(Qt::AlignCenter);
        styleWithTheme(m_notice, [](const AppTheme& t) {
            return QStringLiteral("color:%1;").arg(t.scheme.error.name());
        });
        m_body->addWidget(m_notice, 1);
        refreshBar();
        return;
    }
    // The item's stored type is taken over once. The flag keeps a later run from overwriting a
    // type the user has chosen since.
    if (!m_typeSynced && m_vm->itemType()) {
        m_typeSynced = true;
        m_selectedType = canonicalItemType(*m_vm->itemType());
    }
    ItemForm::Inputs in;
    if (!m_pending.isEmpty()) {
        // The form places the card: above itself, or in its side panel on a wide but short window.
        m_pendingCard = buildPendingCard();
        in.pendingFilesCard = m_pendingCard;
    }
    in.viewModel = m_vm;
    in.itemType = m_selectedType;
    in.initialFields = m_vm->fields();
    in.isEditing = m_vm->itemId().has_value();
    in.initialPassword = m_request.initialPassword;
    in.generator = m_s.generator;
    in.onTypeChanged = [this](const QString& type) { onTypeChanged(type); };
    // Asks the live list instead of passing a fixed answer, because files can be removed from the
    // card while the form is open.
    in.hasPendingFiles = [this] { return !m_pending.isEmpty(); };
    in.onAttachPending = [this](QString id) { return attachPending(std::move(id)); };
    in.onSaved = m_s.onSaved;
    in.otpSetup = m_s.otpSetup;
    // The form closes the screen directly, without the question about unsaved changes that
    // goBack() asks.
    in.onClose = [this](bool result) { finish(result); };
    // The callback is left empty when there is no service for it. Wrapping it regardless would
    // give the form a function that tests as present but has nothing to call.
    if (m_s.openFiles) {
        in.openFiles = [this](QString id) {
            m_tasks.start(m_s.openFiles(this, std::move(id)), "open files");
        };
    }
    m_form = new ItemForm(std::move(in));
    m_body->addWidget(m_form, 1);
    refreshBar();
}

// A new item is marked dirty on the view model, an existing one through the form. The bar is
// refreshed last because its title reads m_selectedType and its Save button reads the change state
// set here.
void EditItemScreen::onTypeChanged(const QString& type)
{
    if (!m_vm->itemId()) {
        m_vm->markAsDirty();
    } else if (m_form) {
        m_form->markTypeChangedByUser();
    }
    m_selectedType = type;
    if (m_form) {
        m_form->setItemType(type);
    }
    refreshBar();
}

QWidget* EditItemScreen::buildPendingCard()
{
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("pendingFilesCard"));
    styleWithTheme(card, [](const AppTheme& t) {
        QColor tint = t.scheme.primary;
        tint.setAlphaF(0.06f);
        // HexArgb keeps the alpha that the plain colour name would drop: 0.06 of 255 is about 15,
        // so the name starts with #0f.
        return QStringLiteral("#pendingFilesCard{background:%1;border-radius:%2px;}")
            .arg(tint.name(QColor::HexArgb))
            .arg(currentAppearance().cornerRadius());
    });
    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(0, 0, 0, 0);
    fillPendingCard(card);
    return card;
}

// Fills the card with a fresh body, both at first and after each removal that leaves files over.
// The card must already have its layout, since the body is added to it.
void EditItemScreen::fillPendingCard(QWidget* card)
{
    // What the card showed goes after this event: a thumbnail's own button may be removing itself.
    if (auto* old =
            card->findChild<QWidget*>(QStringLiteral("pendingFilesBody"), Qt::FindDirectChildrenOnly)) {
        // The old body lives on until the event loop deletes it. Without its name, a second refill
        // before then finds the newer body instead, and once hidden it takes no room in the
        // layout.
        old->setObjectName(QString());
        old->hide();
        old->deleteLater();
    }
    auto* body = new QWidget(card);
    body->setObjectName(QStringLiteral("pendingFilesBody"));
    card->layout()->addWidget(body);
    auto* column = new QVBoxLayout(body);
    auto* head = new QHBoxLayout;
    auto* icon = new IconLabel(QStringLiteral("attach_file"), 18);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    head->addWidget(icon);
    auto* text =
        new QLabel(AppLocalizations::of(this).format(l10n::key::filesPendingAttach, m_pending.size()));
    text->setObjectName(QStringLiteral("pendingFilesText"));
    head->addWidget(text, 1);
    column->addLayout(head);
    // A tap previews a file, its corner button takes it off the list.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("pendingFilesStrip"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFixedHeight(84);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea,QScrollArea>QWidget>QWidget{background:transparent;}"));
    auto* strip = new QWidget;
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const QString removeText = msg(this, l10n::key::remove);
    // Each callback captures its own copy of the file. A reference into m_pending would dangle as
    // soon as a removal changed the list.
    for (const PickedFile& file : std::as_const(m_pending)) {
        auto* thumb = new PickedFileThumb(
            file, [this, file] { previewPending(file); }, [this, file] { removePending(file); }, removeText,
            64, false);
        thumb->setObjectName(file.path);
        row->addWidget(thumb, 0, Qt::AlignVCenter);
    }
    // The stretch takes up the spare width, so a few thumbnails stay together at the leading edge.
    row->addStretch(1);
    scroll->setWidget(strip);
    column->addWidget(scroll);
}

void EditItemScreen::previewPending(const PickedFile& file)
{
    // The preview may report a removal after this screen is gone; the guard, captured by value, is
    // tested before the screen is touched.
    const auto alive = m_tasks.guard();
    // The start position is zero-based, so the third file opens at 2. For equal entries indexOf()
    // gives the first one.
    m_tasks.start(PickedFilesPreviewScreen::open(this, m_pending, int(m_pending.indexOf(file)),
                                                 [this, alive](const PickedFile& removed) {
                                                     if (alive) {
                                                         removePending(removed);
                                                     }
                                                 }),
                  "preview pending files");
}

// Drops every entry equal to the file and discards its capture. When the list becomes empty the
// card is hidden, not deleted, and the closing refresh can turn Save off.
void EditItemScreen::removePending(const PickedFile& file)
{
    m_pending.removeAll(file);
    if (m_s.discardCaptures) {
        m_s.discardCaptures({file.path});
    }
    if (m_pendingCard) {
        if (m_pending.isEmpty()) {
            m_pendingCard->hide();
        } else {
            fillPendingCard(m_pendingCard);
        }
    }
    refreshBar();
}

// Hands the waiting files to the attach service for the given item and tells whether all of them
// were attached. With no files or no service it reports true and leaves the list as it is.
QCoro::Task<bool> EditItemScreen::attachPending(QString itemId)
{
    const auto alive = m_tasks.guard();
    if (m_pending.isEmpty() || !m_s.attachFiles) {
        co_return true;
    }
    const QList<PickedFile> files = m_pending;
    // The list is emptied before the wait, so that meanwhile hasPendingFiles answers no and the
    // destructor does not discard files that are being attached.
    m_pending.clear();
    m_attaching = true;
    if (m_pendingCard) {
        m_pendingCard->hide();
    }
    refreshBar();
    // The failure is kept and thrown again further down, so that the attaching flag is reset and
    // the cover hidden before the error reaches the form.
    std::exception_ptr failure;
    int attached = 0;
    try {
        attached = co_await m_s.attachFiles(this, itemId, files);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // The screen can be destroyed during the wait, so this check has to come before any member is
    // used again.
    alive.check();
    m_attaching = false;
    refreshBar();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // With three files, three attached gives true and two attached gives false.
    co_return attached == int(files.size());
}

QCoro::Task<void> EditItemScreen::goBack()
{
    const auto alive = m_tasks.guard();
    // The page is removed a moment after finished is emitted; a second click or Escape in that gap
    // must not open the question again.
    if (m_finished) {
        co_return;
    }
    if (!m_vm->hasUnsavedChanges() && m_pending.isEmpty()) {
        finish(true);
        co_return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    const auto answer = co_await ConfirmationDialog::show(this, l10n.text(l10n::key::discardChanges),
                                                          l10n.text(l10n::key::unsavedChangesMessage),
                                                          l10n.text(l10n::key::discard), true);
    alive.check();
    // Any other answer leaves the editor open with its changes and files. Files still waiting
    // after a discard are dealt with by the destructor.
    if (answer == true) {
        m_vm->markAsClean();
        finish(false);
    }
}

// Emits finished at most once, so that the page is left and the caller told a single time even if
// the form and goBack() both end here.
void EditItemScreen::finish(bool result)
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    Q_EMIT finished(result);
}

// Worked out again at each resize, so the margins follow a window that changes shape; the ones set
// in the constructor hold only until the first resize.
void EditItemScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A wide but short window gives the whole of itself to the form and its side panel.
    const int margin = DeviceUtils::isWideButShort(this) ? 0 : 16;
    m_body->setContentsMargins(margin, margin, margin, margin);
}

void EditItemScreen::keyPressEvent(QKeyEvent* event)
{
    // Returning without the base class leaves the event accepted, so Escape does not travel on to
    // the parent widgets while goBack() may be asking its question.
    if (event->key() == Qt::Key_Escape) {
        m_tasks.start(goBack(), "go back");
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace quorvan
