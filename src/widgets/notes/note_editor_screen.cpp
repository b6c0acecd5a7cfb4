/*
 * Edits the title and rich text of one note and writes both back to its item. The constructor
 * builds the screen and starts loadNoteContent(), which fills the editor and records the text as
 * the baseline for hasChanges(). saveNote() takes a snapshot, has storeNote() write it, then moves
 * the baseline on. leave() compares against that baseline and asks before changes are dropped, and
 * open() returns whether anything was saved. arrange() moves the same page and toolbar between two
 * layouts as the window's shape changes.
 */
#include "widgets/notes/note_editor_screen.h"

#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "foundation/l10n/app_localizations.h"
#include "services/app/auth_service.h"
#include "store/logic/note_payload.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcNoteEditor, "quorvan.notes.editor")

namespace key = l10n::key;

namespace {

void showPlainSnack(const QWidget* context, const QString& text, int durationMs = 4000)
{
    // Without a navigator above the context the message is dropped silently.
    if (Navigator* nav = Navigator::of(context)) {
        SnackBarRequest request;
        request.message = text;
        request.durationMs = durationMs;
        nav->snackBars()->enqueue(request);
    }
}

QString errorText(const std::exception& error, const AppLocalizations& l)
{
    return l.text(key::error) + QStringLiteral(": ") + userMessage(error, l);
}

} // namespace

NoteEditorScreen::NoteEditorScreen(NoteScreenServices services, VaultItem item,
                                   std::optional<QString> fieldKey, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_item(std::move(item)), m_fieldKey(std::move(fieldKey))
{
    setObjectName(QStringLiteral("noteEditorScreen"));
    const AppLocalizations l = AppLocalizations::of(this);
    // The title field starts with the same text, so an untouched title does not count as a change.
    m_originalName = m_item.displayName();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("noteEditorBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    auto* back = new QToolButton;
    back->setObjectName(QStringLiteral("noteEditorBack"));
    back->setIcon(
        materialIcon(QStringLiteral("arrow_back"), [](const AppTheme& t) { return t.scheme.onSurface; }));
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, this, [this] { m_tasks.start(leave(), "leave"); });
    row->addWidget(back);
    m_title = new QLineEdit(m_originalName);
    m_title->setObjectName(QStringLiteral("noteTitle"));
    m_title->setPlaceholderText(l.text(key::title));
    m_title->setFrame(false);
    m_title->setFont(currentTheme().font(TextRole::titleLarge));
    row->addWidget(m_title, 1);
    m_saveSpinner = new BusySpinner(20, 2);
    m_saveSpinner->hide();
    row->addWidget(m_saveSpinner);
    m_save = new QToolButton;
    m_save->setObjectName(QStringLiteral("noteSave"));
    m_save->setIcon(
        materialIcon(QStringLiteral("save"), [](const AppTheme& t) { return t.scheme.onSurface; }));
    m_save->setAutoRaise(true);
    m_save->setToolTip(l.text(key::save));
    // Ctrl+S, as in any editor; only while the button is shown and enabled.
    m_save->setShortcut(QKeySequence::Save);
    connect(m_save, &QToolButton::clicked, this, [this] { m_tasks.start(saveNote(), "save"); });
    row->addWidget(m_save);
    column->addWidget(bar);

    m_body = new QStackedWidget;
    auto* loading = new QWidget;
    auto* centre = new QVBoxLayout(loading);
    centre->addWidget(new BusySpinner(32, 3), 0, Qt::AlignCenter);
    m_body->addWidget(loading);
    // Page 1 of the body starts as an empty host. arrange() looks it up by that number, so both
    // pages, the editor and m_page must exist before it is called.
    auto* host = new QWidget;
    auto* hostLayout = new QVBoxLayout(host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    m_page = new QWidget;
    auto* pageLayout = new QVBoxLayout(m_page);
    m_editor = new RichTextEditor;
    m_editor->setPlaceholderText(l.text(key::enterYourNoteHere));
    pageLayout->addWidget(m_editor);
    m_body->addWidget(host);
    arrange(DeviceUtils::isWideButShort(this));
    column->addWidget(m_body, 1);
    refreshSaveButton();
    m_tasks.start(loadNoteContent(), "load the note");
}

NoteEditorScreen::~NoteEditorScreen() = default;

void NoteEditorScreen::arrange(bool sidePanel)
{
    // m_arranged lets the first call through even if m_sidePanel already has the requested value.
    if (m_arranged && m_sidePanel == sidePanel) {
        return;
    }
    m_arranged = true;
    m_sidePanel = sidePanel;
    QWidget* host = m_body->widget(1);
    RichTextToolbar* toolbar = m_editor->toolbar();
    // Page and toolbar are taken out first, because deleting a widget deletes its children and
    // both are used again. In the stacked form the arrangement is m_page itself, which must
    // survive, so only a side panel layout is deleted.
    m_page->setParent(nullptr);
    toolbar->setParent(nullptr);
    if (m_arrangement != m_page) {
        delete m_arrangement;
    }
    m_arrangement = nullptr;
    const int margin = sidePanel ? 12 : 48;
    // The margins are 12 all round beside a panel; otherwise 48, with none at the top, where the
    // toolbar sits.
    m_page->layout()->setContentsMargins(margin, sidePanel ? margin : 0, margin, margin);
    if (sidePanel) {
        // A wide but short window keeps its height for the text: the whole toolbar stands in a
        // panel beside it.
        auto* panel = new QWidget;
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(8, 0, 8, 0);
        column->addWidget(toolbar);
        toolbar->setExpanded(true);
        toolbar->setChevronShown(false);
        SidePanelLayout::Options options;
        options.panelOnStart = true;
        auto* layout = new SidePanelLayout(m_page, panel, options);
        layout->setObjectName(QStringLiteral("noteEditorSidePanel"));
        m_arrangement = layout;
    } else {
        // The cast is unchecked: the editor's own layout has to be a QVBoxLayout. Index 0 puts the
        // toolbar above the text.
        static_cast<QVBoxLayout*>(m_editor->layout())->insertWidget(0, toolbar);
        toolbar->setChevronShown(true);
        toolbar->setExpanded(false);
        m_arrangement = m_page;
    }
    host->layout()->addWidget(m_arrangement);
    // setParent() hides a widget, so the pieces moved above have to be shown again.
    m_arrangement->show();
    toolbar->show();
    m_page->show();
}

void NoteEditorScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (DeviceUtils::isWideButShort(this) != m_sidePanel) {
        // arrange() reparents and deletes widgets, so it waits for the next turn of the event loop
        // instead of running inside the resize. The shape is measured again then, and arrange()
        // returns at once if an earlier queued call has done the work. With this as context, the
        // call is dropped when the screen is destroyed first.
        QTimer::singleShot(0, this, [this] { arrange(DeviceUtils::isWideButShort(this)); });
    }
}

QCoro::Task<std::optional<bool>> NoteEditorScreen::open(const QWidget* context, NoteScreenServices services,
                                                        VaultItem item, std::optional<QString> fieldKey)
{
    auto* screen = new NoteEditorScreen(std::move(services), std::move(item), std::move(fieldKey));
    QPointer<NoteEditorScreen> watch(screen);
    // A request to go back runs through leave(), so unsaved changes are asked about here just as
    // with the back button.
    const RouteResult result = co_await PageRoute::open(context, screen, [watch] {
        if (watch) {
            watch->m_tasks.start(watch->leave(), "leave");
        }
    });
    if (!result || !result->canConvert<bool>()) {
        co_return std::nullopt;
    }
    co_return result->toBool();
}

void NoteEditorScreen::refreshSaveButton()
{
    // Reads m_saving and m_loading, so it has to be called after either changes. During a save the
    // spinner takes the button's place.
    m_save->setEnabled(!m_saving && !m_loading);
    m_save->setVisible(!m_saving);
    m_saveSpinner->setVisible(m_saving);
}

bool NoteEditorScreen::hasChanges() const
{
    return m_editor->delta() != m_savedContent || m_title->text() != m_originalName;
}

void NoteEditorScreen::close(std::optional<bool> result)
{
    if (m_closing) {
        return;
    }
    m_closing = true;
    PageRoute::closeLater(this, result ? QVariant(*result) : QVariant());
}

QCoro::Task<void> NoteEditorScreen::loadNoteContent()
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_s.auth ? m_s.auth->dataKey() : nullptr;
    if (!key) {
        close(std::nullopt);
        co_return;
    }
    try {
        const QByteArray bytes = co_await m_s.items->decryptPayload(m_item, key);
        alive.check();
        const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
        if (!payload) {
            throw ItemStoreError(QStringLiteral("The note's content is not readable"));
        }
        m_editor->setDelta(NotePayload::noteText(*payload, m_fieldKey));
        // The baseline is what the editor gives back, not the stored text: the editor may write
        // the same note differently, and plain text becomes a Delta. Comparing with the stored
        // text could report changes nobody made.
        m_savedContent = m_editor->delta();
        m_loading = false;
        m_body->setCurrentIndex(1);
        refreshSaveButton();
        m_editor->textEdit()->setFocus();
        Q_EMIT loaded();
    } catch (const std::exception& error) {
        qCWarning(lcNoteEditor) << "Error loading note: " << error.what();
        if (!alive) {
            co_return;
        }
        const AppLocalizations l = AppLocalizations::of(this);
        showPlainSnack(this, errorText(error, l));
        close(std::nullopt);
    }
}

// Parameters are taken by value, so they live in the coroutine's frame, and the body touches no
// member of the screen. That lets the write go on after the screen is gone; the repository behind
// items must last until then. An unreadable payload throws before anything is written.
QCoro::Task<void> NoteEditorScreen::storeNote(ItemsRepository* items, SecretKeyPtr key, VaultItem item,
                                              std::optional<QString> fieldKey, QString delta, QString name)
{
    const QByteArray bytes = co_await items->decryptPayload(item, key);
    const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
    if (!payload) {
        throw ItemStoreError(QStringLiteral("The note's content is not readable"));
    }
    const QByteArray updated = toJsonBytes(NotePayload::withNote(*payload, fieldKey, delta));
    co_await items->updateItem(item.id, key, name, updated);
}

QCoro::Task<void> NoteEditorScreen::saveNote()
{
    if (m_loading || m_saving) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    // Both are copied before the first await, since the user can go on typing while the save runs.
    const QString delta = m_editor->delta();
    const QString title = m_title->text();
    if (delta == m_savedContent && title == m_originalName) {
        showPlainSnack(this, l.text(key::noChangesToSave));
        co_return;
    }
    m_saving = true;
    refreshSaveButton();
    try {
        const SecretKeyPtr key = m_s.auth ? m_s.auth->dataKey() : nullptr;
        if (!key) {
            // Thrown inside the try, so a locked vault takes the same way out as a failed write
            // and m_saving is reset.
            throw VaultLockedException();
        }
        const QString name = title.isEmpty() ? l.text(key::untitledNote) : title;
        // The write runs to its end even when the screen closes meanwhile: nothing of the
        // screen is touched until it is stored.
        co_await storeNote(m_s.items, key, m_item, m_fieldKey, delta, name);
        alive.check();
        // The item now carries a new stamp: read it back so the next save opens it.
        if (const std::optional<VaultItem> fresh = co_await m_s.items->getItem(m_item.id, key)) {
            alive.check();
            m_item = *fresh;
        }
        // The baseline becomes the text that was written, not what the editor holds now. If "AB"
        // was saved and a C typed meanwhile, "ABC" still counts as changed.
        m_savedContent = delta;
        m_originalName = name;
        m_saving = false;
        m_saved = true;
        refreshSaveButton();
        showPlainSnack(this, l.text(key::noteSaved), 2000);
        Q_EMIT saveFinished(true);
    } catch (const std::exception& error) {
        qCWarning(lcNoteEditor) << "Error saving note: " << error.what();
        if (!alive) {
            co_return;
        }
        // The editor keeps its text and the baseline stays as it was, so the user can try again.
        m_saving = false;
        refreshSaveButton();
        showPlainSnack(this, errorText(error, l));
        Q_EMIT saveFinished(false);
    }
}

QCoro::Task<void> NoteEditorScreen::leave()
{
    if (m_closing) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    // A save still running counts as saved: whoever opened the editor must not throw the
    // note away while it is being written.
    if (m_saving || m_loading || !hasChanges()) {
        // Also true when an earlier save succeeded and nothing changed since, so the caller knows
        // to read the note again.
        close(m_saved || m_saving);
        co_return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    const std::optional<bool> discard = co_await ConfirmationDialog::show(
        this, l.text(key::discardChanges), l.text(key::unsavedChangesMessage), l.text(key::discard), true);
    alive.check();
    // Refusing or dismissing the dialog keeps the editor open. Discarding drops only what came
    // after the last save: save once, type more, discard, and the result is still true.
    if (discard.value_or(false)) {
        close(m_saved || m_saving);
    }
}

} // namespace quorvan
