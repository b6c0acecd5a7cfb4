/*
 * Shows one file of an item at a time in the viewer for its kind, with an app bar above and a
 * control bar below. showPage resets the state of the page, rebuilds the widgets and starts
 * load(), which reads the bytes through the cache, has pictures decoded off the UI thread and
 * rebuilds the body with the result. What is on screen follows from m_files, m_index, m_loading,
 * m_error and m_bytes, so the rebuild methods have to run after these change, the controls after
 * the body they read from. Neighbouring pictures are prefetched for the pager, which reports
 * settled swipes back to step().
 */
#include "widgets/files/file_preview_screen.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/off_thread.h"
#include "store/files/files_log.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/vault_files_repository.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/file_dialogs_parts.h"
#include "widgets/files/file_image_view.h"
#include "widgets/files/file_pager.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QPropertyAnimation>
#include <QSet>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>

#include <QCoro/QCoroFuture>

#include <cmath>

namespace quorvan {

namespace k = l10n::key;

namespace {

bool isTabSeparated(const VaultFile& f)
{
    return f.extension() == QLatin1String(".tsv") ||
           f.mimeType.trimmed().toLower() == QLatin1String("text/tab-separated-values");
}

// Runs `prompt` from a copy of it that lives as long as the question is open.
QCoro::Task<std::optional<QString>> askPdfPasswordWith(PdfFileViewer::PasswordPrompt prompt,
                                                       const QWidget* context, bool wrong)
{
    co_return co_await prompt(context, wrong);
}

} // namespace

// Falls back to a list of the one file when `file` is not in `files`, so m_files is not empty and
// m_index is valid from the start. The pager, the control row and the shortcuts have to exist
// before the rebuild methods run, and load() comes last because it can finish without suspending
// and rebuild them itself.
FilePreviewScreen::FilePreviewScreen(FileViewServices services, VaultFile file, QList<VaultFile> files,
                                     bool readOnly, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_readOnly(readOnly), m_pdfPrompt(askPdfPassword),
      m_textScale(new TextScaleController(this))
{
    setObjectName(QStringLiteral("filePreviewScreen"));
    setFocusPolicy(Qt::StrongFocus);
    const auto at =
        std::find_if(files.cbegin(), files.cend(), [&](const VaultFile& f) { return f.id == file.id; });
    if (at != files.cend()) {
        m_files = files;
        m_index = int(at - files.cbegin());
    } else {
        m_files = {file};
        m_index = 0;
    }
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_appBar = new QWidget;
    m_appBar->setObjectName(QStringLiteral("previewAppBar"));
    new QHBoxLayout(m_appBar);
    m_appBar->layout()->setContentsMargins(4, 4, 8, 4);
    m_column->addWidget(m_appBar);
    m_pager = new FilePager([this](int delta) { return neighbourPage(delta); });
    connect(m_pager, &FilePager::pageRequested, this, &FilePreviewScreen::step);
    m_pageArea = m_pager;
    m_column->addWidget(m_pageArea, 1);
    m_controls = new QWidget;
    m_controls->setObjectName(QStringLiteral("previewControls"));
    new QHBoxLayout(m_controls);
    m_controls->layout()->setContentsMargins(16, 12, 16, 16);
    m_column->addWidget(m_controls);

    // rebuildControls also refreshes the paging, which depends on whether text is wrapped.
    connect(m_textScale, &TextScaleController::changed, this, [this] {
        rebuildControls();
        updateShortcuts();
    });
    // The files of the item changed anywhere: renamed or removed elsewhere, a blob that arrived.
    if (m_s.files) {
        VaultChangeNotifier::follow(this, m_s.files->changes(), VaultChangeKind::files,
                                    [this] { m_tasks.start(reloadFiles(), "reload after a vault change"); });
    }
    buildShortcuts();
    rebuildAppBar();
    rebuildBody();
    rebuildControls();
    m_pageShownAt = QDateTime::currentMSecsSinceEpoch();
    m_tasks.start(load(), "load");
}

FilePreviewScreen::~FilePreviewScreen()
{
    m_memo.clear();
    // A screen destroyed in full screen would otherwise leave its window that way.
    if (m_fullScreen) {
        fillScreen(false);
    }
}

void FilePreviewScreen::fillScreen(bool on)
{
    QWidget* top = window();
    if (!top || top == this) {
        return;
    }
    if (on) {
        // Full screen covers the whole screen, not just the window; the window's own state
        // (maximised or not) comes back afterwards.
        m_windowStateBeforeFullScreen = top->windowState() & ~Qt::WindowFullScreen;
        m_window = top;
        top->setWindowState(top->windowState() | Qt::WindowFullScreen);
    } else if (m_window) {
        // Applied to the window remembered on the way in, not to `top`. The saved state has the
        // full screen bit removed, so restoring it ends full screen even if the window was in it
        // before.
        m_window->setWindowState(m_windowStateBeforeFullScreen);
        m_window = nullptr;
    }
}

QCoro::Task<bool> FilePreviewScreen::open(const QWidget* context, FileViewServices services, VaultFile file,
                                          QList<VaultFile> files, bool readOnly)
{
    // The close callback holds a QPointer, so a call after the screen is gone does nothing. The
    // answer is true only for a route result holding the boolean true; closing with nothing
    // changed gives an invalid QVariant and so false.
    auto* screen = new FilePreviewScreen(std::move(services), std::move(file), std::move(files), readOnly);
    QPointer<FilePreviewScreen> guard(screen);
    const RouteResult result = co_await PageRoute::open(context, screen, [guard] {
        if (guard) {
            guard->requestClose();
        }
    });
    co_return result && result->typeId() == QMetaType::Bool && result->toBool();
}

FileImageView* FilePreviewScreen::imageView() const
{
    // Null while a loading, error or unsupported panel is the body, even if the file is an image,
    // so callers test it.
    return qobject_cast<FileImageView*>(m_body);
}

PdfFileViewer* FilePreviewScreen::pdfViewer() const
{
    return qobject_cast<PdfFileViewer*>(m_body);
}

bool FilePreviewScreen::usable() const
{
    // Also true while loading, so the bar for the kind of file is there before its viewer is. Once
    // loading ends without bytes, for example without a key, it turns false and the download bar
    // takes over.
    const VaultFile& f = currentFile();
    return f.viewerKind() != FileViewerKind::none && isFileAvailable(f) && !m_error && (m_loading || m_bytes);
}

bool FilePreviewScreen::pageOwnsHorizontalDrag() const
{
    if (!m_bytes) {
        return false;
    }
    switch (currentFile().viewerKind()) {
    case FileViewerKind::pdf:
    case FileViewerKind::csv:
        return true;
    case FileViewerKind::text:
        return !m_textScale->wrap();
    default:
        return false;
    }
}

// ---------------------------------------------------------------- loading

QCoro::Task<void> FilePreviewScreen::load()
{
    // A load can be overtaken by a page change, so after each wait both the guard and the file id
    // are tested before state is written. The file is copied because m_files may be replaced
    // meanwhile.
    const auto alive = m_tasks.renew("load");
    const VaultFile file = currentFile();
    if (file.viewerKind() == FileViewerKind::none || !isFileAvailable(file)) {
        m_loading = false;
        rebuildBody();
        rebuildControls();
        co_return;
    }
    const SecretKeyPtr key = m_s.key();
    if (!key || !m_s.files || !m_s.cache) {
        m_loading = false;
        rebuildBody();
        rebuildControls();
        co_return;
    }
    VaultFilesRepository* repo = m_s.files;
    const QString id = file.id;
    try {
        // The loader captures the repository, id and key instead of `this`, so it does not depend
        // on the screen. prefetch() uses the same cache key, so a prefetched neighbour can be
        // answered from the cache.
        QByteArray bytes = co_await m_s.cache->getOrLoad(
            QStringLiteral("file:") + id, [repo, id, key] { return repo->readFileBytes(id, key); });
        if (!alive || currentFile().id != id) {
            co_return;
        }
        if (file.viewerKind() == FileViewerKind::image) {
            // The returned picture is not used here: what counts is the entry left in m_decoded,
            // which rebuildBody looks up. Without it the picture would be decoded on the UI
            // thread. Bytes that are no picture leave no entry, and the body ends as the
            // unsupported panel.
            co_await decodedPicture(id, bytes);
            if (!alive || currentFile().id != id) {
                co_return;
            }
        }
        m_bytes = std::move(bytes);
        m_loading = false;
        m_lastLoadMs = QDateTime::currentMSecsSinceEpoch() - m_pageShownAt;
        prefetchNeighbours(key);
    } catch (const FileIntegrityException&) {
        if (!alive || currentFile().id != id) {
            co_return;
        }
        m_error = AppLocalizations::of(this).text(k::filesIntegrityError);
        m_loading = false;
    } catch (const std::exception& e) {
        if (!alive || currentFile().id != id) {
            co_return;
        }
        qCWarning(lcFiles).noquote() << "FilePreviewScreen: load failed:" << e.what();
        m_error = AppLocalizations::of(this).text(k::filesOpenFailed);
        m_loading = false;
    }
    // Reached after success and failure alike. The shortcuts come along because an error switches
    // the view keys off.
    rebuildBody();
    rebuildControls();
    updateShortcuts();
    Q_EMIT loaded();
}

void FilePreviewScreen::prefetchNeighbours(SecretKeyPtr key)
{
    // The next file is started before the previous one. At either end of the list the index
    // outside it is skipped, and files other than pictures are left to load when shown.
    for (const int i : {m_index + 1, m_index - 1}) {
        if (i < 0 || i >= m_files.size()) {
            continue;
        }
        const VaultFile& f = m_files[i];
        if (f.viewerKind() != FileViewerKind::image || !isFileAvailable(f) || m_decoded.contains(f.id)) {
            continue;
        }
        m_tasks.start(prefetch(f.id, key), "prefetch");
    }
}

// The parameters are taken by value since the coroutine outlives the caller's loop variables. On
// success the bytes are in the cache and the picture is in m_decoded, the two things neighbourPage
// needs to show more than a spinner.
QCoro::Task<void> FilePreviewScreen::prefetch(QString fileId, SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    VaultFilesRepository* repo = m_s.files;
    QByteArray bytes;
    try {
        bytes = co_await m_s.cache->getOrLoad(QStringLiteral("file:") + fileId, [repo, fileId, key] {
            return repo->readFileBytes(fileId, key);
        });
    } catch (const std::exception&) {
        // A prefetch that fails leaves the neighbour to load when it becomes current.
        co_return;
    }
    alive.check();
    co_await decodedPicture(fileId, std::move(bytes));
    // A neighbour swiped into view while its picture was on the way shows it now.
    for (const int delta : {-1, 1}) {
        // Matched by id against the present index, because the user may have paged on during the
        // waits: a file fetched as the next one can by now be the previous one. refreshNeighbour
        // ignores a side that has not been built.
        const int i = m_index + delta;
        if (i >= 0 && i < m_files.size() && m_files[i].id == fileId) {
            m_pager->refreshNeighbour(delta);
        }
    }
}

QSize FilePreviewScreen::pictureTarget() const
{
    // Before the first layout the area has no size, so 1200 by 900 stands in. The factor turns
    // view units into physical pixels: at a ratio of 2 that gives 2400 by 1800.
    const QSize area = m_pageArea->size().isEmpty() ? QSize(1200, 900) : m_pageArea->size();
    return area * devicePixelRatioF();
}

// Decodes on a worker thread that sees just its captured copies; m_decoded is read and written
// outside it. A null picture is returned but not stored. Pruning after the insert also drops this
// picture again if the user has moved more than one page away meanwhile.
QCoro::Task<FileImageView::Fitted> FilePreviewScreen::decodedPicture(QString fileId, QByteArray bytes)
{
    const auto alive = m_tasks.guard();
    if (const auto it = m_decoded.constFind(fileId); it != m_decoded.constEnd()) {
        co_return *it;
    }
    const QSize target = pictureTarget();
    FileImageView::Fitted picture =
        co_await offThread([bytes, target] { return FileImageView::decodeFitted(bytes, target); });
    alive.check();
    if (!picture.image.isNull()) {
        m_decoded.insert(fileId, picture);
        pruneDecoded();
    }
    co_return picture;
}

void FilePreviewScreen::pruneDecoded()
{
    // Decoded pictures are large, so the map is held to the current file and one on each side: at
    // index 4, the files at 3, 4 and 5. erase() returns the next entry, which keeps the loop
    // valid.
    QSet<QString> keep;
    for (int i = m_index - 1; i <= m_index + 1; ++i) {
        if (i >= 0 && i < m_files.size()) {
            keep.insert(m_files[i].id);
        }
    }
    for (auto it = m_decoded.begin(); it != m_decoded.end();) {
        it = keep.contains(it.key()) ? std::next(it) : m_decoded.erase(it);
    }
}

// The state of the old page is reset before the rebuilds, which read it, and m_loading makes the
// body a placeholder until load() is done. The list must not be empty, or the clamp has no valid
// range; replaceFiles and removeCurrent close the screen instead of coming here with nothing left.
void FilePreviewScreen::showPage(int index)
{
    m_index = std::clamp(index, 0, int(m_files.size()) - 1);
    pruneDecoded();
    m_bytes.reset();
    m_error.reset();
    m_loading = true;
    m_pdfCancelled = false;
    m_pdfReload = 0;
    m_pageShownAt = QDateTime::currentMSecsSinceEpoch();
    rebuildAppBar();
    rebuildBody();
    rebuildControls();
    updateShortcuts();
    m_tasks.start(load(), "load");
    Q_EMIT pageShown();
}

void FilePreviewScreen::step(int delta)
{
    const int target = m_index + delta;
    if (target >= 0 && target < m_files.size()) {
        showPage(target);
    }
}

// ---------------------------------------------------------------- changes elsewhere, removal

QCoro::Task<void> FilePreviewScreen::reloadFiles()
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_s.key();
    if (!key || !m_s.files) {
        co_return;
    }
    QList<VaultFile> list = co_await m_s.files->getFilesForItem(currentFile().itemId, key);
    alive.check();
    replaceFiles(std::move(list));
}

void FilePreviewScreen::replaceFiles(QList<VaultFile> list)
{
    const VaultFile old = currentFile();
    const auto at =
        std::find_if(list.cbegin(), list.cend(), [&](const VaultFile& f) { return f.id == old.id; });
    if (at == list.cend()) {
        // The shown file is gone. An empty list closes the screen; otherwise the file now at its
        // index is shown, or the new last one: index 2 of three files becomes 1 when two remain.
        m_changed = true;
        if (list.isEmpty()) {
            closeRoute(this, QVariant(true));
            return;
        }
        m_files = std::move(list);
        showPage(std::min(m_index, int(m_files.size()) - 1));
        return;
    }
    const int p = int(at - list.cbegin());
    if (*at != old) {
        m_changed = m_changed || at->name != old.name;
    }
    m_files = std::move(list);
    m_index = p;
    // The body is left alone, so the open viewer keeps its zoom and position.
    rebuildAppBar();
    rebuildControls();
    // The blob arrived or went while nothing was shown, so the page loads anew; bytes already on
    // screen stay.
    if (!m_bytes && currentFile().blobAvailable != old.blobAvailable) {
        m_loading = true;
        rebuildBody();
        m_tasks.start(load(), "load");
    }
}

void FilePreviewScreen::removeCurrent()
{
    m_changed = true;
    if (m_files.size() <= 1) {
        closeRoute(this, QVariant(true));
        return;
    }
    // After the removal the same index points at the following file; behind the last one it steps
    // back, so index 2 of three becomes 1.
    m_files.removeAt(m_index);
    showPage(std::min(m_index, int(m_files.size()) - 1));
}

// In full screen the first request just leaves that mode, and the next one closes. open() turns
// the empty result into false.
void FilePreviewScreen::requestClose()
{
    if (m_fullScreen) {
        setFullScreen(false);
        return;
    }
    closeRoute(this, m_changed ? QVariant(true) : QVariant());
}

void FilePreviewScreen::retryPdf()
{
    m_pdfCancelled = false;
    ++m_pdfReload;
    rebuildBody();
    rebuildControls();
}

// ---------------------------------------------------------------- app bar and menu

void FilePreviewScreen::rebuildAppBar()
{
    auto* row = static_cast<QHBoxLayout*>(m_appBar->layout());
    clearLayout(row);
    const AppLocalizations l10n = AppLocalizations::of(this);
    QToolButton* back = iconToolButton(QStringLiteral("arrow_back"), l10n.text(k::back));
    back->setObjectName(QStringLiteral("previewBack"));
    connect(back, &QToolButton::clicked, this, &FilePreviewScreen::requestClose);
    row->addWidget(back);
    auto* titles = new QWidget;
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(4, 0, 0, 0);
    titleColumn->setSpacing(0);
    auto* title = new ThemedLabel(currentFile().name, TextRole::titleMedium);
    title->setObjectName(QStringLiteral("previewTitle"));
    // A single file may use two lines for its name; with several, the second line belongs to the
    // position. At a line spacing of 20 the title is capped at 44 or 24 pixels.
    title->setWordWrap(m_files.size() == 1);
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * (m_files.size() == 1 ? 2 : 1) + 4);
    titleColumn->addWidget(title);
    if (m_files.size() > 1) {
        auto* position = new ThemedLabel(
            l10n.format(k::filesPreviewPosition, m_index + 1, int(m_files.size())), TextRole::labelMedium,
            [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        position->setObjectName(QStringLiteral("previewPosition"));
        titleColumn->addWidget(position);
    }
    row->addWidget(titles, 1);
    const bool available = isFileAvailable(currentFile());
    if (available) {
        QToolButton* send = iconToolButton(QStringLiteral("share"), l10n.text(k::filesSend));
        send->setObjectName(QStringLiteral("previewSend"));
        connect(send, &QToolButton::clicked, this,
                [this, send] { m_tasks.start(FileActions::sendFile(send, m_s, currentFile()), "send"); });
        row->addWidget(send);
    }
    // The menu button is left out when the menu would be empty: a read-only file that is missing
    // on the device offers nothing.
    if (available || !m_readOnly) {
        QToolButton* more = iconToolButton(QStringLiteral("more_vert"), QString());
        more->setObjectName(QStringLiteral("previewMenu"));
        connect(more, &QToolButton::clicked, this, [this, more, available] {
            const AppLocalizations l10n = AppLocalizations::of(this);
            QMenu* menu = newPopupMenu(more);
            menu->setObjectName(QStringLiteral("previewMenuPopup"));
            if (available) {
                buildPopupMenuItem(menu, QStringLiteral("open_in_new"), l10n.text(k::filesOpenInOtherApp),
                                   QStringLiteral("open"));
                buildPopupMenuItem(menu, QStringLiteral("download"), l10n.text(k::filesDownload),
                                   QStringLiteral("download"));
                if (!m_readOnly) {
                    menu->addSeparator();
                }
            }
            if (!m_readOnly) {
                buildPopupMenuItem(menu, QStringLiteral("edit"), l10n.text(k::filesRename),
                                   QStringLiteral("rename"));
                menu->addSeparator();
                buildPopupMenuItem(menu, QStringLiteral("delete"), l10n.text(k::delete_),
                                   QStringLiteral("delete"), PopupMenuColors::popupMenuDestructiveColor());
            }
            openPopupMenu(menu, more->mapToGlobal(QPoint(0, more->height())), this, [this](QAction* chosen) {
                m_tasks.start(onMenu(chosen->data().toString()), "menu");
            });
        });
        row->addWidget(more);
    }
}

QCoro::Task<void> FilePreviewScreen::onMenu(QString action)
{
    const auto alive = m_tasks.guard();
    // Copied, because the list or the page can change while a dialog is open.
    const VaultFile file = currentFile();
    if (action == QLatin1String("open")) {
        co_await FileActions::openExternally(this, m_s, file);
    } else if (action == QLatin1String("download")) {
        co_await FileActions::downloadFile(this, m_s, file);
    } else if (action == QLatin1String("rename")) {
        const bool renamed = co_await FileActions::renameFile(this, m_s, file);
        alive.check();
        // Fetched after the dialog, since the key may have gone while it was open.
        const SecretKeyPtr key = m_s.key();
        if (!renamed || !key) {
            co_return;
        }
        const std::optional<VaultFile> fresh = co_await m_s.files->getFile(file.id, key);
        alive.check();
        // Searched by id after the wait: a change notice may have replaced m_files and moved the
        // file.
        const auto at =
            std::find_if(m_files.begin(), m_files.end(), [&](const VaultFile& f) { return f.id == file.id; });
        if (fresh && at != m_files.end()) {
            m_changed = true;
            *at = *fresh;
            rebuildAppBar();
        }
    } else if (action == QLatin1String("delete")) {
        const bool deleted = co_await FileActions::deleteFile(this, m_s, file);
        alive.check();
        // reloadFiles may have noticed the deletion first and moved on; without the comparison the
        // file now shown would be taken out of the list as well.
        if (deleted && currentFile().id == file.id) {
            removeCurrent();
        }
    }
}

// ---------------------------------------------------------------- body

void FilePreviewScreen::rebuildBody()
{
    // The tests run in order of precedence: loading hides everything else, a missing blob goes
    // before an error, and no bytes at all means there is nothing to view. The controls take their
    // zoom from the body, so they have to be rebuilt after this.
    const VaultFile& f = currentFile();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const bool dark = m_fullScreen && f.viewerKind() == FileViewerKind::image;
    QWidget* body = nullptr;
    if (m_loading) {
        body = fileMessagePanel(QStringLiteral("hourglass_empty"), QString(), QString());
        body->setObjectName(QStringLiteral("previewLoading"));
    } else if (!isFileAvailable(f)) {
        body = fileMessagePanel(QStringLiteral("cloud_off"), l10n.text(k::filesMissingOnDevice),
                                l10n.text(k::filesMissingBody));
        body->setObjectName(QStringLiteral("previewMissing"));
    } else if (m_error) {
        body = fileMessagePanel(QStringLiteral("error_outline"), l10n.text(k::filesIntegrityError), *m_error);
        body->setObjectName(QStringLiteral("previewError"));
    } else if (!m_bytes) {
        body = fileUnsupportedPanel(f);
    } else {
        switch (f.viewerKind()) {
        case FileViewerKind::image: {
            const auto decoded = m_decoded.constFind(f.id);
            // load() leaves the decoded picture in the map; if it is not there, fromBytes decodes
            // right here, and null means the bytes are no picture.
            FileImageView* view = decoded != m_decoded.constEnd()
                                      ? FileImageView::fromFitted(*decoded, *m_bytes)
                                      : FileImageView::fromBytes(*m_bytes, pictureTarget());
            if (!view) {
                body = fileUnsupportedPanel(f);
                break;
            }
            view->setMargin(m_fullScreen ? 0 : 24);
            if (dark) {
                const QColor scrim = currentTheme().scheme.scrim;
                view->setBackground(scrim.isValid() ? scrim : QColor(Qt::black));
            }
            // Keeps the percentage and the enabled buttons in step, and through updatePaging turns
            // swiping off once the picture is zoomed.
            connect(view, &FileImageView::transformChanged, this, [this] { rebuildControls(); });
            connect(view, &FileImageView::tapped, this, [this] {
                if (m_fullScreen) {
                    m_controlsVisible = !m_controlsVisible;
                    placeControls();
                }
            });
            body = view;
            break;
        }
        case FileViewerKind::pdf: {
            // The memo key is tied to the file id, so files do not share an entry. The callback
            // swaps the usual controls for a button that leads to retryPdf.
            auto* pdf = new PdfFileViewer(*m_bytes, QStringLiteral("vault-file:") + f.id, &m_memo, [this] {
                m_pdfCancelled = true;
                rebuildControls();
            });
            // The prompt is looked up when a password is needed, not copied now: the bytes can
            // arrive before the caller has finished setting the screen up (a cache hit, or
            // reads that finish before they are awaited), and the page must ask the prompt the
            // screen has by then.
            pdf->setPasswordPrompt([this](const QWidget* context, bool wrong) {
                return askPdfPasswordWith(m_pdfPrompt, context, wrong);
            });
            connect(pdf, &PdfFileViewer::stateChanged, this, &FilePreviewScreen::updateShortcuts);
            body = pdf;
            // Started from the event loop, after the viewer has been placed in the pager below.
            // With the viewer as context, the call is dropped if it is destroyed first.
            QTimer::singleShot(0, pdf, &PdfFileViewer::start);
            break;
        }
        case FileViewerKind::text:
            body = new TextFileViewer(*m_bytes, m_textScale);
            break;
        case FileViewerKind::csv:
            body = new CsvFileViewer(*m_bytes, m_textScale, isTabSeparated(f));
            break;
        case FileViewerKind::markdown: {
            auto launch = m_s.launchUrl;
            body = new MarkdownFileViewer(*m_bytes, m_textScale, [launch](const QUrl& url) {
                if (launch) {
                    launch(url);
                }
            });
            break;
        }
        case FileViewerKind::none:
            body = fileUnsupportedPanel(f);
            break;
        }
    }
    // Just a reference to the page: the pager becomes its parent and discards the page it
    // replaces.
    m_body = body;
    m_pager->setCurrentPage(body);
}

QWidget* FilePreviewScreen::neighbourPage(int delta)
{
    const int i = m_index + delta;
    if (i < 0 || i >= m_files.size()) {
        return nullptr;
    }
    const VaultFile& f = m_files[i];
    const AppLocalizations l10n = AppLocalizations::of(this);
    QWidget* page = nullptr;
    if (!isFileAvailable(f)) {
        page = fileMessagePanel(QStringLiteral("cloud_off"), l10n.text(k::filesMissingOnDevice),
                                l10n.text(k::filesMissingBody));
    } else if (f.viewerKind() == FileViewerKind::image) {
        // Only what is at hand: a neighbour never starts a load (images next to the current one
        // are prefetched, and the page loads once it becomes current).
        const auto decoded = m_decoded.constFind(f.id);
        // Both parts are required: the decoded picture for showing at once, and the bytes from
        // which the view decodes the whole picture later. With either missing a spinner stands in,
        // until prefetch() refreshes the page.
        const std::optional<QByteArray> bytes =
            m_s.cache ? m_s.cache->get(QStringLiteral("file:") + f.id) : std::nullopt;
        if (decoded != m_decoded.constEnd() && bytes) {
            FileImageView* view = FileImageView::fromFitted(*decoded, *bytes);
            // Same margin as the current page, so the picture does not jump when it takes over.
            view->setMargin(m_fullScreen ? 0 : 24);
            page = view;
        } else {
            page = new QWidget;
            auto* centre = new QVBoxLayout(page);
            centre->addWidget(new BusySpinner(32, 3), 0, Qt::AlignCenter);
        }
    } else {
        page = fileUnsupportedPanel(f);
    }
    page->setObjectName(QStringLiteral("previewNeighbour"));
    page->setProperty("fileId", f.id);
    return page;
}

void FilePreviewScreen::updatePaging()
{
    const FileImageView* image = imageView();
    // A zoomed picture needs drags for panning. The small tolerance lets a zoom that ends a hair
    // above 1 still count as fitted.
    const bool zoomed = image != nullptr && image->scale() > 1.01;
    m_pager->setPaging(m_index > 0,
                       m_index<m_files.size() - 1, m_files.size()> 1 && !zoomed && !pageOwnsHorizontalDrag());
}

// ---------------------------------------------------------------- controls

void FilePreviewScreen::imageZoomIn()
{
    if (FileImageView* v = imageView()) {
        v->zoomIn();
    }
}

void FilePreviewScreen::imageZoomOut()
{
    if (FileImageView* v = imageView()) {
        v->zoomOut();
    }
}

void FilePreviewScreen::fitCurrent()
{
    switch (currentFile().viewerKind()) {
    case FileViewerKind::image:
        if (FileImageView* v = imageView()) {
            v->fit();
        }
        break;
    case FileViewerKind::pdf:
        if (PdfFileViewer* p = pdfViewer()) {
            p->fitPage();
        }
        break;
    default:
        m_textScale->reset();
        break;
    }
}

void FilePreviewScreen::rebuildControls()
{
    auto* row = static_cast<QHBoxLayout*>(m_controls->layout());
    clearLayout(row);
    const AppLocalizations l10n = AppLocalizations::of(this);
    const VaultFile& f = currentFile();
    const FileViewerKind kind = f.viewerKind();
    const auto toggle = [this] { setFullScreen(!m_fullScreen); };
    QWidget* centre = nullptr;
    if (usable() && kind == FileViewerKind::image) {
        FileImageView* v = imageView();
        const double s = v ? v->scale() : 1.0;
        // Looks the view up at the click, because the body can be replaced after the bar is built.
        // An empty function is passed instead where the action has no room left.
        auto act = [this](void (FileImageView::*fn)()) {
            return std::function<void()>([this, fn] {
                if (FileImageView* view = imageView()) {
                    (view->*fn)();
                }
            });
        };
        QList<QWidget*> c;
        c << viewerBarButton(QStringLiteral("zoom_out"), l10n.text(k::filesZoomOut),
                             s > 1.01 ? act(&FileImageView::zoomOut) : std::function<void()>(),
                             QStringLiteral("imageZoomOut"));
        // The scale against the picture's own pixels: a small picture fitted to the view is shown larger.
        const double shown = v ? v->shownScale() : 1.0;
        // A picture 200 pixels wide fitted to 800 reads 400% at zoom 1.
        c << viewerBarReadout(QString::number(std::lround(shown * 100)) + QLatin1Char('%'), 48,
                              QStringLiteral("imageZoomReadout"));
        // 7.99 lies just under the largest zoom of 8, so rounding on the last step does not leave
        // the button with an action.
        c << viewerBarButton(QStringLiteral("zoom_in"), l10n.text(k::filesZoomIn),
                             s < 7.99 ? act(&FileImageView::zoomIn) : std::function<void()>(),
                             QStringLiteral("imageZoomIn"));
        c << viewerBarSeparator();
        c << viewerBarButton(
            QStringLiteral("rotate_left"), l10n.text(k::filesRotateLeft),
            [this] {
                if (FileImageView* view = imageView()) {
                    view->rotate(-1);
                }
            },
            QStringLiteral("imageRotateLeft"));
        c << viewerBarButton(
            QStringLiteral("rotate_right"), l10n.text(k::filesRotateRight),
            [this] {
                if (FileImageView* view = imageView()) {
                    view->rotate(1);
                }
            },
            QStringLiteral("imageRotateRight"));
        c << viewerBarSeparator();
        c << viewerBarButton(QStringLiteral("fit_screen"), l10n.text(k::filesFitToScreen),
                             s > 1.01 ? act(&FileImageView::fit) : std::function<void()>(),
                             QStringLiteral("imageFit"));
        c << viewerBarButton(m_fullScreen ? QStringLiteral("fullscreen_exit") : QStringLiteral("fullscreen"),
                             l10n.text(m_fullScreen ? k::filesExitFullScreen : k::filesFullScreen), toggle,
                             QStringLiteral("fullScreenToggle"));
        centre = new ViewerControlBar(c);
        centre->setObjectName(QStringLiteral("imageControls"));
    } else if (usable() && kind == FileViewerKind::pdf && m_pdfCancelled) {
        // Comes before the normal PDF bar, as a cancelled password leaves no open document to
        // control.
        centre = new ViewerBarSurface(viewerBarTextButton(
            QStringLiteral("lock_open"), l10n.text(k::filesOpen), [this] { retryPdf(); },
            QStringLiteral("pdfRetry")));
    } else if (usable() && kind == FileViewerKind::pdf) {
        centre = pdfViewerControls(pdfViewer(), m_fullScreen, toggle);
    } else if (usable()) {
        centre = textViewerControls(m_textScale, m_fullScreen, toggle, kind == FileViewerKind::text);
    } else {
        const bool available = isFileAvailable(f);
        centre = new ViewerBarSurface(viewerBarTextButton(
            QStringLiteral("download"), l10n.text(k::filesDownload),
            available ? std::function<void()>([this] {
                m_tasks.start(FileActions::downloadFile(this, m_s, currentFile()), "download");
            })
                      : std::function<void()>(),
            QStringLiteral("previewDownload")));
    }
    row->addStretch(1);
    // At the first and last file the buttons stay but get no action, so the row does not shift
    // while paging.
    if (m_files.size() > 1) {
        auto* prev = new ViewerBarSurface(viewerBarButton(
            QStringLiteral("chevron_left"), l10n.text(k::filesPreviewPrevious),
            m_index > 0 ? std::function<void()>([this] { step(-1); }) : std::function<void()>(),
            QStringLiteral("previewPrevious")));
        row->addWidget(prev);
        row->addSpacing(16);
    }
    row->addWidget(centre);
    if (m_files.size() > 1) {
        row->addSpacing(16);
        auto* next = new ViewerBarSurface(
            viewerBarButton(QStringLiteral("chevron_right"), l10n.text(k::filesPreviewNext),
                            m_index < m_files.size() - 1 ? std::function<void()>([this] { step(1); })
                                                         : std::function<void()>(),
                            QStringLiteral("previewNext")));
        row->addWidget(next);
    }
    row->addStretch(1);
    // New buttons can change the size of the bar, which in full screen is placed by hand. Paging
    // comes last and reads the zoom of the current view.
    placeControls();
    updatePaging();
}

void FilePreviewScreen::setFullScreen(bool on)
{
    if (on == m_fullScreen) {
        return;
    }
    m_fullScreen = on;
    m_controlsVisible = true;
    fillScreen(on);
    m_appBar->setVisible(!on);
    if (on) {
        // In full screen the bar leaves the column and floats over the page area. Reparenting
        // hides a widget, hence the show() in both branches.
        m_column->removeWidget(m_controls);
        m_controls->setParent(m_pageArea);
        m_controls->show();
    } else {
        m_controls->setParent(this);
        m_column->addWidget(m_controls);
        m_controls->show();
    }
    // Margin and background of a picture differ between the modes, so its view is built anew and
    // starts fitted. Other viewers stay as they are and keep their position.
    if (currentFile().viewerKind() == FileViewerKind::image && m_bytes) {
        rebuildBody();
    }
    rebuildControls();
    updateShortcuts();
}

void FilePreviewScreen::placeControls()
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(m_controls->graphicsEffect());
    if (!m_fullScreen) {
        m_controls->setGraphicsEffect(nullptr);
        m_controls->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(m_controls);
        effect->setOpacity(1.0);
        m_controls->setGraphicsEffect(effect);
    }
    // No layout holds the bar here: with an area 900 high and a bar of 80 it goes to y 820, over
    // the full width, and is raised above the pages.
    const QSize hint = m_controls->sizeHint();
    m_controls->setGeometry(0, m_pageArea->height() - hint.height(), m_pageArea->width(), hint.height());
    m_controls->raise();
    // No start value is given, so a fade begins at the present opacity, also when it interrupts
    // another.
    auto* fade = new QPropertyAnimation(effect, "opacity", m_controls);
    fade->setDuration(180);
    fade->setEndValue(m_controlsVisible ? 1.0 : 0.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    // An invisible bar would still catch clicks; this lets them through to the picture, whose tap
    // brings the bar back.
    m_controls->setAttribute(Qt::WA_TransparentForMouseEvents, !m_controlsVisible);
}

void FilePreviewScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_fullScreen) {
        // Delayed until the layout has given the page area its new size.
        QTimer::singleShot(0, this, &FilePreviewScreen::placeControls);
    }
}

void FilePreviewScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The shortcuts work while the screen or a child has the focus, so it takes the focus on being
    // shown.
    setFocus();
}

// ---------------------------------------------------------------- keys

void FilePreviewScreen::buildShortcuts()
{
    // WidgetWithChildrenShortcut keeps the plain letter keys from firing while the focus is
    // elsewhere in the window. The list decides when updateShortcuts enables the key.
    auto add = [this](QList<QShortcut*>& list, QKeySequence keys, std::function<void()> action) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WidgetWithChildrenShortcut);
        s->setAutoRepeat(true);
        connect(s, &QShortcut::activated, this, action);
        list << s;
    };
    // Matches the pager: right to left, the next page lies to the left. The direction is read
    // once, when the shortcuts are built.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    add(m_navShortcuts, QKeySequence(Qt::Key_Left), [this, rtl] { step(rtl ? 1 : -1); });
    add(m_navShortcuts, QKeySequence(Qt::Key_Right), [this, rtl] { step(rtl ? -1 : 1); });
    auto zoomIn = [this] {
        switch (currentFile().viewerKind()) {
        case FileViewerKind::image:
            imageZoomIn();
            break;
        case FileViewerKind::pdf:
            if (PdfFileViewer* p = pdfViewer()) {
                p->zoomIn();
            }
            break;
        default:
            m_textScale->zoomIn();
        }
    };
    auto zoomOut = [this] {
        switch (currentFile().viewerKind()) {
        case FileViewerKind::image:
            imageZoomOut();
            break;
        case FileViewerKind::pdf:
            if (PdfFileViewer* p = pdfViewer()) {
                p->zoomOut();
            }
            break;
        default:
            m_textScale->zoomOut();
        }
    };
    auto rotate = [this](int delta) {
        if (currentFile().viewerKind() == FileViewerKind::image) {
            if (FileImageView* v = imageView()) {
                v->rotate(delta);
            }
        }
    };
    // Plus is typed with or without Shift depending on the keyboard, and the keypad adds its own
    // modifier, so each form is registered.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Equal), QKeySequence(Qt::SHIFT | Qt::Key_Equal), QKeySequence(Qt::Key_Plus),
          QKeySequence(Qt::SHIFT | Qt::Key_Plus), QKeySequence(Qt::KeypadModifier | Qt::Key_Plus)}) {
        add(m_viewShortcuts, keys, zoomIn);
    }
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Minus), QKeySequence(Qt::KeypadModifier | Qt::Key_Minus)}) {
        add(m_viewShortcuts, keys, zoomOut);
    }
    add(m_viewShortcuts, QKeySequence(Qt::Key_0), [this] { fitCurrent(); });
    add(m_viewShortcuts, QKeySequence(Qt::Key_R), [rotate] { rotate(1); });
    add(m_viewShortcuts, QKeySequence(Qt::SHIFT | Qt::Key_R), [rotate] { rotate(-1); });
    add(m_viewShortcuts, QKeySequence(Qt::Key_F), [this] { setFullScreen(!m_fullScreen); });
    add(m_viewShortcuts, QKeySequence(Qt::Key_Escape), [this] {
        if (m_fullScreen) {
            setFullScreen(false);
        } else {
            requestClose();
        }
    });
    updateShortcuts();
}

void FilePreviewScreen::updateShortcuts()
{
    for (QShortcut* s : m_navShortcuts) {
        s->setEnabled(m_files.size() > 1);
    }
    const VaultFile& f = currentFile();
    // Loading is not tested, so the keys are on before the viewer exists; the handlers check for a
    // null view themselves.
    const bool viewKeys = f.viewerKind() != FileViewerKind::none && isFileAvailable(f) && !m_error;
    for (QShortcut* s : m_viewShortcuts) {
        s->setEnabled(viewKeys);
    }
}

} // namespace quorvan
