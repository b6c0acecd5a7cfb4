/*
 * Shows files that were picked or photographed, before the caller takes them over: a square
 * thumbnail, a pager through the files, and a review of fresh photos that uses both.
 * CaptureReviewScreen::capture() takes the first photo, opens the review and turns the route's
 * result back into files. In the review, removing a photo only moves it to a second list, which is
 * what undo draws on; its file is discarded when the screen ends, as are photos that were not
 * used. Both screens keep their state in a list and build their whole content again after a
 * change. Code that resumes after a wait checks first that its screen still exists.
 */
#include "widgets/files/picked_files_views.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "store/files/secure_file_storage.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/file_image_view.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>

namespace quorvan {

namespace k = l10n::key;

namespace {

// The page for a file that cannot be shown as a picture, either by its type or because it did not
// decode. The name is left out, as the preview's title bar carries it.
QWidget* pickedDetails(const PickedFile& file)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("pickedDetails"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch(1);
    auto* icon = new IconLabel(fileKindIcon(fileKindFromMimeType(file.mimeType)), 64);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    auto* size = new ThemedLabel(FileActions::formatSize(file.sizeBytes), TextRole::bodySmall,
                                 [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    size->setObjectName(QStringLiteral("pickedSize"));
    size->setAlignment(Qt::AlignCenter);
    column->addWidget(size);
    column->addStretch(1);
    return box;
}

// Goes by the MIME type alone, without looking at the contents, so callers still have to handle a
// picture that fails to decode.
bool isImage(const PickedFile& f)
{
    return fileKindFromMimeType(f.mimeType) == FileKind::image;
}

} // namespace

// ---------------------------------------------------------------- PickedFileThumb

PickedFileThumb::PickedFileThumb(PickedFile file, std::function<void()> onTap, std::function<void()> onRemove,
                                 QString removeTooltip, std::optional<int> size, bool showName,
                                 QWidget* parent)
    : QWidget(parent), m_file(std::move(file)), m_onTap(std::move(onTap)), m_size(size), m_showName(showName)
{
    setObjectName(QStringLiteral("pickedFileThumb"));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(m_file.name);
    // A given size fixes the widget, with a line for the name below the square: 160 with a font
    // height of 16 gives 160 x 180. Without a size the layout decides, down to 48 x 48.
    if (size) {
        setToolTip(m_file.name);
        setFixedSize(*size, *size + (showName ? 4 + fontMetrics().height() : 0));
    } else {
        setMinimumSize(48, 48);
    }
    if (isImage(m_file)) {
        QImageReader reader(m_file.path);
        reader.setAutoTransform(true);
        const QSize full = reader.size();
        // Decodes near the size drawn instead of the full photo, in device pixels: 160 at a ratio
        // of 2 asks for 320. Without a fixed size, 160 is assumed.
        const int px = std::max(1, int(std::lround((size ? *size : 160) * devicePixelRatioF())));
        // Covers the square on both sides, so 4000 x 3000 is read as 426 x 320. The size is the
        // one before rotation, but as the target is square a turned photo still covers it. If the
        // format does not tell its size, the picture is read in full.
        if (full.isValid()) {
            reader.setScaledSize(full.scaled(px, px, Qt::KeepAspectRatioByExpanding));
        }
        // A failed read leaves a null image, and paintEvent() then draws the file kind's icon.
        m_picture = reader.read();
    }
    m_remove = iconToolButton(QStringLiteral("close"), removeTooltip, 16, false);
    m_remove->setParent(this);
    m_remove->setObjectName(QStringLiteral("pickedRemove"));
    m_remove->setFixedSize(28, 28);
    // 14 is half the button's side, at which it is a full circle; a larger corner radius from the
    // appearance settings changes nothing more.
    const double r = std::min(14.0, currentAppearance().cornerRadius());
    QColor bg = currentTheme().scheme.surface;
    bg.setAlphaF(0.9);
    m_remove->setStyleSheet(QStringLiteral("QToolButton{background:rgba(%1,%2,%3,%4);border-radius:%5px;}")
                                .arg(bg.red())
                                .arg(bg.green())
                                .arg(bg.blue())
                                .arg(bg.alphaF())
                                .arg(r));
    connect(m_remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] {
        if (onRemove) {
            onRemove();
        }
    });
}

// The side of the square that painting and the remove button are placed by. Without a fixed size
// it is the shorter side, so the square always fits into the widget.
int PickedFileThumb::edge() const
{
    return m_size ? *m_size : std::min(width(), height());
}

void PickedFileThumb::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Placed against the square and not the widget, which may be wider. For a square of 160 the
    // left edge is at 128, leaving 4 pixels to the right.
    m_remove->move(edge() - 4 - 28, 4);
}

void PickedFileThumb::paintEvent(QPaintEvent*)
{
    const ColorScheme& c = currentTheme().scheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int e = edge();
    const QRectF square(0, 0, e, e);
    const double radius = currentAppearance().cornerRadius();
    QPainterPath clip;
    clip.addRoundedRect(square, radius, radius);
    // Painted under the picture too, so see-through images and the plain icon get the same
    // background.
    p.fillPath(clip, c.surfaceContainerHighest.isValid() ? c.surfaceContainerHighest : c.surface);
    if (!m_picture.isNull()) {
        p.save();
        p.setClipPath(clip);
        // Scaled to cover the square and centred, with the clip cutting off the rest: 426 x 320
        // becomes 213 x 160 in a square of 160 and starts at x = -26.5.
        const QSizeF scaled = QSizeF(m_picture.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(
            QRectF((e - scaled.width()) / 2, (e - scaled.height()) / 2, scaled.width(), scaled.height()),
            m_picture);
        p.restore();
    } else {
        const int s = 24;
        materialIcon(fileKindIcon(fileKindFromMimeType(m_file.mimeType)), c.onSurfaceVariant, s)
            .paint(&p, QRect((e - s) / 2, (e - s) / 2, s, s));
    }
    if (m_showName) {
        p.setPen(c.onSurfaceVariant);
        const QFont f = currentTheme().font(TextRole::labelSmall);
        p.setFont(f);
        // The name uses the strip below the square after a gap of 4, and is shortened to the
        // square's width.
        p.drawText(QRect(0, e + 4, e, height() - e - 4), Qt::AlignLeft | Qt::AlignVCenter,
                   elidedInOwnDirection(QFontMetrics(f), m_file.name, e, p.layoutDirection()));
    }
}

// Taps on the remove button do not arrive here, because the button takes its own mouse events.
void PickedFileThumb::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_onTap) {
        m_onTap();
    }
}

// ---------------------------------------------------------------- PickedFilesPreviewScreen

PickedFilesPreviewScreen::PickedFilesPreviewScreen(QList<PickedFile> files, int initialIndex,
                                                   std::function<void(const PickedFile&)> onRemove,
                                                   std::optional<QString> removeTooltip, QWidget* parent)
    : QWidget(parent), m_files(std::move(files)), m_onRemove(std::move(onRemove)),
      m_removeTooltip(std::move(removeTooltip))
{
    setObjectName(QStringLiteral("pickedFilesPreview"));
    // Any index is accepted: with three files -1 becomes 0 and 7 becomes 2. The list itself must
    // hold at least one file, since rebuild() reads the current one.
    m_index = std::clamp(initialIndex, 0, std::max(0, int(m_files.size()) - 1));
    new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

QCoro::Task<void> PickedFilesPreviewScreen::open(const QWidget* context, QList<PickedFile> files,
                                                 int initialIndex,
                                                 std::function<void(const PickedFile&)> onRemove,
                                                 std::optional<QString> removeTooltip)
{
    // The namespace is needed here: the member showPage(int) would otherwise hide the function
    // that opens a page.
    co_await quorvan::showPage(context,
                               new PickedFilesPreviewScreen(std::move(files), initialIndex,
                                                            std::move(onRemove), std::move(removeTooltip)));
}

// Empty for a single file, where a position says nothing. Counted from 1 for display, so index 1
// of three files passes 2 and 3.
QString PickedFilesPreviewScreen::positionText() const
{
    if (m_files.size() < 2) {
        return {};
    }
    return AppLocalizations::of(this).format(k::filesPreviewPosition, m_index + 1, int(m_files.size()));
}

void PickedFilesPreviewScreen::showPage(int index)
{
    // An index outside the list or the one already shown is ignored, which spares decoding the
    // same picture again.
    if (index >= 0 && index < m_files.size() && index != m_index) {
        m_index = index;
        rebuild();
    }
}

void PickedFilesPreviewScreen::removeCurrent()
{
    // A copy, because the entry is removed from the list below and the callback must not hold a
    // reference into it.
    const PickedFile file = m_files[m_index];
    if (m_onRemove) {
        m_onRemove(file);
    }
    // The last file stays in the list while the page closes, so m_index keeps pointing at an
    // entry.
    if (m_files.size() == 1) {
        closeRoute(this);
        return;
    }
    m_files.removeAt(m_index);
    // After a removal the same index shows the next file. Removing the last of three, index 2,
    // leaves two files and steps back to 1.
    m_index = std::min(m_index, int(m_files.size()) - 1);
    rebuild();
}

void PickedFilesPreviewScreen::rebuild()
{
    // The cast holds because the constructor installs a QVBoxLayout and nothing here replaces it.
    auto* column = static_cast<QVBoxLayout*>(layout());
    clearLayout(column);
    const AppLocalizations l10n = AppLocalizations::of(this);
    // A reference into m_files, valid only while this method runs. The button handlers capture
    // just the screen and look up the current file when clicked.
    const PickedFile& file = m_files[m_index];
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 4, 8, 4);
    QToolButton* back = iconToolButton(QStringLiteral("arrow_back"), l10n.text(k::back));
    connect(back, &QToolButton::clicked, this, [this] { closeRoute(this); });
    row->addWidget(back);
    auto* titles = new QVBoxLayout;
    auto* title = new ThemedLabel(file.name, TextRole::titleMedium);
    title->setObjectName(QStringLiteral("pickedTitle"));
    titles->addWidget(title);
    if (m_files.size() >= 2) {
        auto* pos = new ThemedLabel(positionText(), TextRole::labelMedium);
        pos->setObjectName(QStringLiteral("pickedPosition"));
        titles->addWidget(pos);
    }
    row->addLayout(titles, 1);
    QToolButton* remove =
        iconToolButton(QStringLiteral("delete"), m_removeTooltip.value_or(l10n.text(k::remove)));
    remove->setObjectName(QStringLiteral("pickedRemoveCurrent"));
    connect(remove, &QToolButton::clicked, this, [this] { removeCurrent(); });
    row->addWidget(remove);
    column->addWidget(bar);
    QWidget* page = nullptr;
    if (isImage(file)) {
        QImageReader reader(file.path);
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (!image.isNull()) {
            page = new FileImageView(std::move(image));
        }
    }
    // Reached for other file types and for images that did not decode, so there is always a page
    // to add.
    if (!page) {
        page = pickedDetails(file);
    }
    m_page = page;
    column->addWidget(page, 1);
    // One file needs no arrows. At either end the arrow gets an empty function, and the handlers
    // read m_index at the click.
    if (m_files.size() > 1) {
        auto* nav = new QHBoxLayout;
        nav->addStretch(1);
        nav->addWidget(new ViewerBarSurface(
            viewerBarButton(QStringLiteral("chevron_left"), l10n.text(k::filesPreviewPrevious),
                            m_index > 0 ? std::function<void()>([this] { showPage(m_index - 1); })
                                        : std::function<void()>())));
        nav->addSpacing(16);
        nav->addWidget(new ViewerBarSurface(viewerBarButton(
            QStringLiteral("chevron_right"), l10n.text(k::filesPreviewNext),
            m_index < m_files.size() - 1 ? std::function<void()>([this] { showPage(m_index + 1); })
                                         : std::function<void()>())));
        nav->addStretch(1);
        nav->setContentsMargins(16, 12, 16, 16);
        column->addLayout(nav);
    }
}

// ---------------------------------------------------------------- CaptureReviewScreen

CaptureReviewScreen::CaptureReviewScreen(QList<PickedFile> photos, SecureFileStorage* storage,
                                         TakePhoto takePhoto, QWidget* parent)
    : QWidget(parent), m_photos(std::move(photos)), m_storage(storage), m_takePhoto(std::move(takePhoto))
{
    setObjectName(QStringLiteral("captureReview"));
    new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

// Covers a screen that is deleted before capture() gets to clean up. If that has already happened,
// discardLeftovers() returns at once.
CaptureReviewScreen::~CaptureReviewScreen()
{
    m_closed = true;
    discardLeftovers();
}

// Hands the files nobody will use to the storage, once per screen. Removed photos always go; those
// still in the list go too unless use() has claimed them. Their files have to last until here, or
// undo would bring back an entry without one.
void CaptureReviewScreen::discardLeftovers()
{
    if (m_leftoversGone) {
        return;
    }
    m_leftoversGone = true;
    QStringList paths;
    for (const PickedFile& p : m_discarded) {
        paths << p.path;
    }
    if (!m_used) {
        for (const PickedFile& p : m_photos) {
            paths << p.path;
        }
    }
    if (m_storage && !paths.isEmpty()) {
        m_storage->discardCaptures(paths);
    }
}

// Runs a whole capture session and yields the photos to use. The list is empty when the first
// photo is not taken, the context widget is gone, or the review ends without use().
QCoro::Task<QList<PickedFile>> CaptureReviewScreen::capture(const QWidget* context,
                                                            SecureFileStorage* storage, TakePhoto takePhoto)
{
    QPointer<QWidget> ctx(const_cast<QWidget*>(context));
    const std::optional<PickedFile> first = co_await takePhoto();
    if (!first) {
        co_return {};
    }
    // The widget may vanish while the camera is open. There is then nowhere to show the review, so
    // the photo just taken is discarded here.
    if (!ctx) {
        if (storage) {
            storage->discardCaptures({first->path});
        }
        co_return {};
    }
    auto* screen = new CaptureReviewScreen({*first}, storage, takePhoto);
    QPointer<CaptureReviewScreen> guard(screen);
    const RouteResult result = co_await PageRoute::open(ctx, screen, [guard] {
        // With photos in the list the way out leads through leave() and its question; an empty
        // list has nothing to lose and closes at once.
        if (guard && !guard->photos().isEmpty()) {
            guard->m_tasks.start(guard->leave(), "leave");
        } else if (guard) {
            closeRoute(guard);
        }
    });
    // The route may have deleted the screen by now, in which case its destructor has done this
    // cleanup.
    if (guard) {
        // From here on undoRemove() refuses, because the files it would bring back are being
        // discarded.
        guard->m_closed = true;
        guard->discardLeftovers();
    }
    QList<PickedFile> out;
    // Closing without use() carries no list, so the result stays empty.
    if (result && result->canConvert<QVariantList>()) {
        for (const QVariant& v : result->toList()) {
            const QStringList parts = v.toStringList();
            // The four strings must come in the order use() writes them: path, name, MIME type,
            // size in bytes. Entries of another length are skipped.
            if (parts.size() == 4) {
                out << PickedFile{parts[0], parts[1], parts[2], parts[3].toLongLong()};
            }
        }
    }
    co_return out;
}

QString CaptureReviewScreen::titleText() const
{
    return AppLocalizations::of(this).format(k::filesCaptureReviewTitle, int(m_photos.size()));
}

// Adds one more photo. A second call while the camera is open returns at once, so two photos can
// never be under way together.
QCoro::Task<void> CaptureReviewScreen::takeAnother()
{
    if (m_busy) {
        co_return;
    }
    m_busy = true;
    const auto alive = m_tasks.guard();
    // Copied into the coroutine, because the screen and its members may be gone when the camera
    // returns.
    SecureFileStorage* storage = m_storage;
    const TakePhoto take = m_takePhoto;
    std::optional<PickedFile> photo;
    try {
        photo = co_await take();
    } catch (...) {
        // The busy flag has to be released before the error goes on, or no further photo could be
        // taken on this screen.
        if (alive) {
            m_busy = false;
            rebuild();
        }
        throw;
    }
    if (!alive) {
        // No screen is left to own this photo, so it would never be among the leftovers and is
        // discarded directly.
        if (photo && storage) {
            storage->discardCaptures({photo->path});
        }
        co_return;
    }
    // No photo means the user backed out; the list stays as it was.
    if (photo) {
        m_photos << *photo;
    }
    m_busy = false;
    rebuild();
}

// Takes a photo out of the list and offers to undo it. Called from the thumbnail's button and from
// the preview, so a photo that is no longer in the list is ignored.
void CaptureReviewScreen::remove(const PickedFile& photo)
{
    const qsizetype at = m_photos.indexOf(photo);
    if (at < 0) {
        return;
    }
    m_photos.removeAt(at);
    m_discarded << photo;
    // Remembers the place by path, so that undo can put the photo back where it was.
    m_removedAt.insert(photo.path, int(at));
    rebuild();
    if (Navigator* nav = Navigator::of(this)) {
        // The previous offer is closed first, which leaves only the latest removal open to undo.
        nav->snackBars()->closeCurrent();
    }
    auto* content =
        new ThemedLabel(AppLocalizations::of(this).text(k::filesCaptureRemovedSnack), TextRole::bodyMedium);
    // The snack bar can outlast this screen, so its action checks the guard before using it.
    const auto alive = m_tasks.guard();
    AppSnackBar::showCustom(
        content, this,
        SnackAction{AppLocalizations::of(this).text(k::filesCaptureUndo), [this, alive, photo] {
                        if (alive) {
                            undoRemove(photo);
                        }
                    }});
}

void CaptureReviewScreen::undoRemove(const PickedFile& photo)
{
    // Taking the photo out of the discarded list doubles as the test: a second undo finds nothing
    // and stops, so no photo is inserted twice.
    if (m_closed || !m_discarded.removeOne(photo)) {
        return;
    }
    // Other photos may have gone in the meantime: one removed at position 2 returns at 1 when a
    // single photo is left.
    const int at = std::min(m_removedAt.value(photo.path), int(m_photos.size()));
    m_photos.insert(at, photo);
    rebuild();
}

// Leaves without using the photos, after a question if there are any. Closing the dialog without
// an answer counts as no.
QCoro::Task<void> CaptureReviewScreen::leave()
{
    const auto alive = m_tasks.guard();
    if (!m_photos.isEmpty()) {
        const AppLocalizations l10n = AppLocalizations::of(this);
        const std::optional<bool> yes = co_await ConfirmationDialog::show(
            this, l10n.format(k::filesCaptureDiscardTitle, int(m_photos.size())),
            l10n.text(k::filesCaptureDiscardBody), l10n.text(k::discard), true);
        // The screen can disappear while the dialog is open, so a yes counts only if it is still
        // there.
        if (!yes.value_or(false) || !alive) {
            co_return;
        }
    }
    if (Navigator* nav = Navigator::of(this)) {
        nav->snackBars()->closeCurrent();
    }
    // Moved, not copied: discardLeftovers() joins both lists when nothing was used, and each path
    // should appear there once.
    m_discarded << m_photos;
    m_photos.clear();
    closeRoute(this);
}

void CaptureReviewScreen::use()
{
    // Set before the route closes, or discardLeftovers() would throw away the very photos being
    // returned. Photos removed earlier are still discarded.
    m_used = true;
    if (Navigator* nav = Navigator::of(this)) {
        nav->snackBars()->closeCurrent();
    }
    QVariantList out;
    for (const PickedFile& p : m_photos) {
        // Packed as plain strings, since the route result is a QVariant; capture() unpacks them in
        // this order.
        out << QVariant(QStringList{p.path, p.name, p.mimeType, QString::number(p.sizeBytes)});
    }
    closeRoute(this, QVariant(out));
}

void CaptureReviewScreen::rebuild()
{
    auto* column = static_cast<QVBoxLayout*>(layout());
    clearLayout(column);
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 4, 8, 4);
    QToolButton* close = iconToolButton(QStringLiteral("close"), l10n.text(k::cancel));
    close->setObjectName(QStringLiteral("captureClose"));
    connect(close, &QToolButton::clicked, this, [this] { m_tasks.start(leave(), "leave"); });
    row->addWidget(close);
    auto* title = new ThemedLabel(titleText(), TextRole::titleMedium);
    title->setObjectName(QStringLiteral("captureTitle"));
    row->addWidget(title, 1);
    column->addWidget(bar);
    if (m_photos.isEmpty()) {
        auto* empty = new QWidget;
        auto* c = new QVBoxLayout(empty);
        c->setContentsMargins(24, 24, 24, 24);
        c->addStretch(1);
        auto* icon = new IconLabel(QStringLiteral("photo_camera"), 48);
        icon->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        c->addWidget(icon, 0, Qt::AlignHCenter);
        c->addSpacing(12);
        auto* t = new ThemedLabel(l10n.text(k::filesCaptureEmpty), TextRole::bodyMedium,
                                  [](const AppTheme& th) { return th.scheme.onSurfaceVariant; });
        t->setAlignment(Qt::AlignCenter);
        c->addWidget(t);
        c->addStretch(1);
        column->addWidget(empty, 1);
    } else {
        auto* hint = new ThemedLabel(l10n.text(k::filesCaptureReviewHint), TextRole::bodySmall,
                                     [](const AppTheme& th) { return th.scheme.onSurfaceVariant; });
        hint->setContentsMargins(16, 12, 16, 4);
        hint->setWordWrap(true);
        column->addWidget(hint);
        auto* grid = new QWidget;
        auto* g = new QGridLayout(grid);
        g->setContentsMargins(16, 16, 16, 16);
        g->setSpacing(8);
        // 32 is the two side margins, and one gap is added because n tiles have n - 1 gaps. A
        // width of 800 gives 776 / 168, so 4 tiles; the minimum of 360 gives 336 / 168, so 2.
        const int perRow = std::max(1, (std::max(width(), 360) - 32 + 8) / (160 + 8));
        for (int i = 0; i < m_photos.size(); ++i) {
            // Each tile's handlers hold their own copy, as positions shift when photos are
            // removed. The index is looked up only at the tap.
            const PickedFile photo = m_photos[i];
            auto* thumb = new PickedFileThumb(
                photo,
                [this, photo] {
                    const int at = int(m_photos.indexOf(photo));
                    const auto alive = m_tasks.guard();
                    // The preview works on its own copy of the list and reports each removal back,
                    // so both lists shrink together and undo is offered as for the grid.
                    m_tasks.start(PickedFilesPreviewScreen::open(
                                      this, m_photos, at,
                                      [this, alive](const PickedFile& p) {
                                          if (alive) {
                                              remove(p);
                                          }
                                      },
                                      AppLocalizations::of(this).text(k::filesCaptureRemove)),
                                  "preview");
                },
                [this, photo] { remove(photo); }, l10n.text(k::filesCaptureRemove), 160, false);
            g->addWidget(thumb, i / perRow, i % perRow);
        }
        // An empty row and column after the tiles take up the spare room and keep the tiles at the
        // top left. Five photos at 4 per row fill rows 0 and 1, and row 2 stretches.
        g->setRowStretch(int(m_photos.size()) / perRow + 1, 1);
        g->setColumnStretch(perRow, 1);
        auto* scroll = new QScrollArea;
        scroll->setWidget(grid);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        column->addWidget(scroll, 1);
    }
    QList<ActionBarButton> buttons;
    buttons << ActionBarButton{QStringLiteral("photo_camera"),
                               l10n.text(m_photos.isEmpty() ? k::filesTakePhoto : k::filesCaptureTakeAnother),
                               [this] { m_tasks.start(takeAnother(), "take photo"); }, std::nullopt};
    // Offered only while there are photos, so this button never returns an empty selection.
    if (!m_photos.isEmpty()) {
        buttons << ActionBarButton{QStringLiteral("check"),
                                   l10n.format(k::filesCaptureUse, int(m_photos.size())), [this] { use(); },
                                   std::nullopt};
    }
    auto* bottom = new ActionBottomBar(buttons, nullptr, false, 8, 10, 480);
    bottom->setObjectName(QStringLiteral("captureBottomBar"));
    column->addWidget(bottom);
}

} // namespace quorvan
