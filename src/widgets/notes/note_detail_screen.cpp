/*
 * Shows one stored note read-only and offers to edit or remove it. The constructor builds the bar
 * and a two-page body, then starts loadNoteContent(), which reads the item again, decrypts it and
 * switches from the spinner to the text. Editing opens the editor screen and reloads after a save;
 * removal asks first, then writes the item back without the note. Each way out goes through
 * close(), and open() hands its result to the caller. Work that resumes after an await checks that
 * the screen still exists before it touches members.
 */
#include "widgets/notes/note_detail_screen.h"

#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "foundation/l10n/app_localizations.h"
#include "services/app/auth_service.h"
#include "store/logic/note_payload.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcNoteDetail, "quorvan.notes.detail")

namespace key = l10n::key;

namespace {

QToolButton* barButton(const QString& icon, const QString& name)
{
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurface; }));
    b->setAutoRaise(true);
    return b;
}

} // namespace

// A dialog dismissed without an answer counts as a refusal.
QCoro::Task<bool> confirmNoteRemoval(const QWidget* context)
{
    const AppLocalizations l = AppLocalizations::of(context);
    const std::optional<bool> confirmed = co_await ConfirmationDialog::show(
        context, l.text(key::deleteNote), l.text(key::deleteNoteConfirmation), l.text(key::delete_), true);
    co_return confirmed.value_or(false);
}

NoteDetailScreen::NoteDetailScreen(NoteScreenServices services, VaultItem item,
                                   std::optional<QString> fieldKey, bool readOnly, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_item(std::move(item)), m_fieldKey(std::move(fieldKey)),
      m_readOnly(readOnly)
{
    setObjectName(QStringLiteral("noteDetailScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    auto* backButton = barButton(QStringLiteral("arrow_back"), QStringLiteral("noteDetailBack"));
    connect(backButton, &QToolButton::clicked, this, &NoteDetailScreen::back);
    row->addWidget(backButton);
    m_title = new ThemedLabel(m_item.displayName(), TextRole::titleLarge);
    m_title->setObjectName(QStringLiteral("noteDetailTitle"));
    row->addWidget(m_title, 1);
    m_edit = barButton(QStringLiteral("edit"), QStringLiteral("noteDetailEdit"));
    m_delete = barButton(QStringLiteral("delete"), QStringLiteral("noteDetailDelete"));
    connect(m_edit, &QToolButton::clicked, this, [this] { m_tasks.start(editNote(), "edit"); });
    connect(m_delete, &QToolButton::clicked, this,
            [this] { m_tasks.start(deleteNote(), "remove the note"); });
    // A note received read-only is shown but never changed from here.
    m_edit->setVisible(!m_readOnly);
    m_delete->setVisible(!m_readOnly);
    row->addWidget(m_edit);
    row->addWidget(m_delete);
    column->addWidget(bar);

    // The order of the pages matters: the spinner is page 0 and the note page 1, and
    // loadNoteContent() switches by that number.
    m_body = new QStackedWidget;
    auto* loading = new QWidget;
    auto* centre = new QVBoxLayout(loading);
    centre->addWidget(new BusySpinner(32, 3), 0, Qt::AlignCenter);
    m_body->addWidget(loading);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    const int margin = DeviceUtils::isWideButShort(this) ? 16 : 48;
    pageLayout->setContentsMargins(margin, margin, margin, margin);
    pageLayout->setSpacing(0);
    m_date = new ThemedLabel(QString(), TextRole::bodySmall);
    m_date->setObjectName(QStringLiteral("noteDetailDate"));
    pageLayout->addWidget(m_date);
    pageLayout->addSpacing(24);
    m_viewer = new RichTextEditor;
    m_viewer->setReadOnly(true);
    pageLayout->addWidget(m_viewer, 1);
    m_body->addWidget(page);
    column->addWidget(m_body, 1);
    // Started last, because the load writes to the title, date, viewer and body created above.
    m_tasks.start(loadNoteContent(), "load the note");
}

NoteDetailScreen::~NoteDetailScreen() = default;

QCoro::Task<std::optional<bool>> NoteDetailScreen::open(const QWidget* context, NoteScreenServices services,
                                                        VaultItem item, std::optional<QString> fieldKey,
                                                        bool readOnly)
{
    auto* screen = new NoteDetailScreen(std::move(services), std::move(item), std::move(fieldKey), readOnly);
    // The route may call back after the screen has been destroyed; the QPointer is null by then.
    QPointer<NoteDetailScreen> watch(screen);
    const RouteResult result = co_await PageRoute::open(context, screen, [watch] {
        if (watch) {
            watch->back();
        }
    });
    // close(std::nullopt) passes an invalid QVariant, which does not convert to bool, so the
    // caller gets no value rather than false.
    if (!result || !result->canConvert<bool>()) {
        co_return std::nullopt;
    }
    co_return result->toBool();
}

QString NoteDetailScreen::titleText() const
{
    return m_title->text();
}

void NoteDetailScreen::back()
{
    close(m_changed);
}

void NoteDetailScreen::close(std::optional<bool> result)
{
    // The first result stands: a second call, such as another press of the back button, changes
    // nothing.
    if (m_closing) {
        return;
    }
    m_closing = true;
    PageRoute::closeLater(this, result ? QVariant(*result) : QVariant());
}

QCoro::Task<void> NoteDetailScreen::loadNoteContent()
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_s.auth ? m_s.auth->dataKey() : nullptr;
    // Leaves the spinner up and m_loading as it was, so after a first load that ends here
    // editNote() does nothing.
    if (!key) {
        co_return; // locked: the lock screen covers the window
    }
    try {
        const std::optional<VaultItem> stored = co_await m_s.items->getItem(m_item.id, key);
        alive.check();
        if (!stored) {
            close(std::nullopt);
            co_return;
        }
        // Later edits and removals work from m_item, so it takes over the stored version instead
        // of the copy the screen was opened with.
        m_item = *stored;
        m_title->setText(m_item.displayName());
        m_date->setText(FormatUtils::formatDateTime(FormatContext::current(),
                                                    QDateTime::fromMSecsSinceEpoch(m_item.lastModified)));
        const QByteArray bytes = co_await m_s.items->decryptPayload(m_item, key);
        alive.check();
        const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
        m_viewer->setDelta(payload ? NotePayload::noteText(*payload, m_fieldKey) : QString());
    } catch (const std::exception& error) {
        // An unreadable note shows empty, without a message.
        qCWarning(lcNoteDetail) << "Error loading note: " << error.what();
        // The error may arrive after the screen has gone, so this comes before any member is
        // touched.
        if (!alive) {
            co_return;
        }
    }
    // A failed load comes through here as well, so the page replaces the spinner and loaded is
    // emitted either way.
    m_loading = false;
    m_body->setCurrentIndex(1);
    Q_EMIT loaded();
}

QCoro::Task<void> NoteDetailScreen::editNote()
{
    // Until the load is done, m_item may still be the older copy passed in, which the editor
    // should not start from.
    if (m_readOnly || m_loading) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const std::optional<bool> saved = co_await NoteEditorScreen::open(this, m_s, m_item, m_fieldKey);
    alive.check();
    if (saved.value_or(false)) {
        // Set before the reload, so that going back while it runs already reports the change.
        // Nothing here sets it to false again.
        m_changed = true;
        co_await loadNoteContent();
    }
}

QCoro::Task<void> NoteDetailScreen::deleteNote()
{
    if (m_readOnly) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    const bool confirmed = co_await confirmNoteRemoval(this);
    alive.check();
    if (!confirmed) {
        co_return;
    }
    // Fetched only after the dialog, since the vault may be locked while the question is open.
    const SecretKeyPtr key = m_s.auth ? m_s.auth->dataKey() : nullptr;
    if (!key) {
        co_return;
    }
    try {
        const QByteArray bytes = co_await m_s.items->decryptPayload(m_item, key);
        alive.check();
        const std::optional<OrderedJson> payload = parseJsonBytes(bytes);
        // Stops before anything is written, so an unreadable payload is not replaced.
        if (!payload) {
            throw ItemStoreError(QStringLiteral("The note's content is not readable"));
        }
        // Only this note is to go: the shortened payload is written back under the same item id
        // and name, and the item itself is not deleted.
        const std::optional<OrderedJson> shortened = NotePayload::withoutNote(*payload, m_fieldKey);
        if (!shortened) {
            co_return; // nothing to remove: the view stays as it is
        }
        co_await m_s.items->updateItem(m_item.id, key, m_item.itemName, toJsonBytes(*shortened));
        alive.check();
        // The window's snack bar outlives this view.
        const QWidget* window = Navigator::of(this) ? Navigator::of(this)->host() : nullptr;
        close(true);
        if (window) {
            // The local variable key does not hide the namespace alias here, because name lookup
            // before :: ignores variables.
            AppSnackBar::show(window, l.text(key::noteDeleted));
        }
    } catch (const std::exception& error) {
        qCWarning(lcNoteDetail) << "Error deleting note: " << error.what();
        if (alive) {
            AppSnackBar::show(this, l.text(key::error) + QStringLiteral(": ") + userMessage(error, l));
        }
    }
}

} // namespace quorvan
