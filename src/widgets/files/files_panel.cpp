/*
 * Draws a strip of attachment tiles under a header that folds it, plus a small painted file count.
 * Each tile loads its own thumbnail in the background, first from the cache and then from the
 * repository, and repaints when the bytes arrive; until then it shows an icon for the file's kind.
 * The panel builds its widgets once in its constructor, and resizing afterwards just decides
 * whether the row overflows. Whether the strip is open is one flag shared by the panels of the
 * running program, so a panel built later starts as the last one was left.
 */
#include "widgets/files/files_panel.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/vault_files_repository.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/file_count_badge.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>
#include <cmath>

namespace quorvan {

namespace k = l10n::key;

// ---------------------------------------------------------------- FileThumbTile

FileThumbTile::FileThumbTile(FileViewServices services, VaultFile file,
                             std::function<void(const VaultFile&)> onTap, int size, bool showName,
                             QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_file(std::move(file)), m_onTap(std::move(onTap)),
      m_size(size), m_showName(showName)
{
    setObjectName(QStringLiteral("fileThumbTile"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(size, heightFor(size, showName));
    QString tip = m_file.name;
    if (!isFileAvailable(m_file)) {
        tip += QLatin1Char('\n') + AppLocalizations::of(this).text(k::filesMissingOnDevice);
    }
    setToolTip(tip);
    setAccessibleName(m_file.name);
    // Comes last because a coroutine runs at once up to its first suspension: with a cached
    // thumbnail the image is decoded before the constructor returns.
    m_tasks.start(loadThumb(), "thumbnail");
}

// Fetches the stored thumbnail, not the full file. It gives up silently without a stored
// thumbnail, a local copy, a data key or a repository, and while another load is under way; the
// tile then keeps its icon.
QCoro::Task<void> FileThumbTile::loadThumb()
{
    const SecretKeyPtr key = m_s.key();
    if (!m_file.hasThumbnail || !isFileAvailable(m_file) || m_loading || !key || !m_s.files) {
        co_return;
    }
    // After the wait below, this token is tested before any member is touched, since the tile may
    // be gone or a newer load may have taken over by then.
    const auto alive = m_tasks.renew("thumb");
    m_loading = true;
    const QString id = m_file.id;
    // The prefix keeps a thumbnail's cache entry apart from one stored under the bare file id.
    const QString cacheKey = QStringLiteral("thumb:") + id;
    std::optional<QByteArray> bytes = m_s.cache ? m_s.cache->get(cacheKey) : std::nullopt;
    try {
        if (!bytes) {
            bytes = co_await m_s.files->readThumbnailBytes(id, key);
            if (!alive) {
                co_return;
            }
            if (bytes && m_s.cache) {
                m_s.cache->put(cacheKey, *bytes);
            }
        }
    } catch (const std::exception&) {
        // A failed read clears the loading flag so a later call can try again, but only while the
        // token still holds, because the flag is a member of the tile.
        if (alive) {
            m_loading = false;
        }
        co_return;
    }
    // The id was copied before the wait, so a result for a file the tile no longer shows is
    // dropped.
    if (!alive || m_file.id != id) {
        co_return;
    }
    m_loading = false;
    if (bytes) {
        // Bytes that can't be decoded give a null image, which paintEvent treats as no thumbnail.
        m_thumb = QImage::fromData(*bytes);
    }
    update();
    Q_EMIT thumbnailLoaded();
}

void FileThumbTile::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = currentTheme();
    const ColorScheme& c = theme.scheme;
    const bool available = isFileAvailable(m_file);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF square(0, 0, m_size, m_size);
    const double radius = currentAppearance().cornerRadius();
    QPainterPath clip;
    clip.addRoundedRect(square, radius, radius);
    // Falls back to the plain surface colour when the scheme has no valid container colour.
    QColor fill = c.surfaceContainerHighest.isValid() ? c.surfaceContainerHighest : c.surface;
    if (!available) {
        fill.setAlphaF(0.5);
    }
    p.fillPath(clip, fill);
    if (!available) {
        const QIcon icon = materialIcon(QStringLiteral("cloud_off"), c.onSurfaceVariant, m_size / 2);
        icon.paint(&p, QRect(m_size / 4, m_size / 4, m_size / 2, m_size / 2));
    } else if (!m_thumb.isNull()) {
        p.save();
        p.setClipPath(clip);
        // Scales the picture to cover the square and centres it, leaving the clip to cut the
        // excess. For a 72 pixel tile, a 200 by 100 picture becomes 144 by 72 and is drawn at x =
        // -36, losing 36 pixels on either side.
        const QSizeF scaled = QSizeF(m_thumb.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF((m_size - scaled.width()) / 2, (m_size - scaled.height()) / 2, scaled.width(),
                           scaled.height()),
                    m_thumb);
        p.restore();
    } else {
        // Three eighths of the tile, but at least 16 pixels: a tile of 80 gets 30, while one of 40
        // would get 15 and is raised to 16.
        const int iconSize = std::max(16, m_size * 3 / 8);
        const QIcon icon = materialIcon(fileKindIcon(m_file.kind()), c.primary, iconSize);
        icon.paint(&p, QRect((m_size - iconSize) / 2, (m_size - iconSize) / 2, iconSize, iconSize));
    }
    if (m_showName) {
        const QFont f = nameFont();
        p.setFont(f);
        QColor textColor = available ? c.onSurface : c.onSurfaceVariant;
        p.setPen(textColor);
        // A Latin name in a right-to-left window reads left to right, its ellipsis at its end,
        // and still keeps to the start of the tile.
        const Qt::Alignment start =
            Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
        p.setLayoutDirection(paragraphDirection(m_file.name, layoutDirection()));
        p.drawText(nameRect(), start | Qt::AlignVCenter,
                   QFontMetrics(f).elidedText(m_file.name, Qt::ElideRight, m_size));
    }
}

QRect FileThumbTile::nameRect() const
{
    // Starts 4 pixels below the square and takes the rest of the height. The 4 must match the gap
    // that heightFor adds, or the name would be cut off.
    return m_showName ? QRect(0, m_size + 4, m_size, height() - m_size - 4) : QRect();
}

int FileThumbTile::heightFor(int size, bool showName)
{
    if (!showName) {
        return size;
    }
    // The name's own font, with room for letters that reach outside its line (Nastaliq).
    const QFont name = nameFont();
    return size + 4 + QFontMetrics(name).height() + 2 * glyphOverflow(name);
}

QFont FileThumbTile::nameFont()
{
    return currentTheme().font(TextRole::labelSmall);
}

void FileThumbTile::mouseReleaseEvent(QMouseEvent* event)
{
    // Qt sends the release to the widget that was pressed even when the pointer has left it, so
    // the bounds test lets a user cancel by dragging off the tile.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) {
        m_onTap(m_file);
    }
}

// ---------------------------------------------------------------- FileCountIndicator

FileCountIndicator::FileCountIndicator(int count, int size, QWidget* parent)
    : QWidget(parent), m_count(count), m_size(size)
{
    setObjectName(QStringLiteral("fileCountIndicator"));
    setToolTip(file_count_badge::toolTip(count, AppLocalizations::of(this)));
    setVisible(count >= 1);
    setFixedSize(sizeHint());
}

QSize FileCountIndicator::sizeHint() const
{
    // A count below one takes no room, matching the constructor, which hides the widget in that
    // case.
    return m_count < 1 ? QSize(0, 0) : file_count_badge::size(m_count, m_size);
}

void FileCountIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    file_count_badge::paint(&p, QPoint(0, 0), m_count, m_size);
}

// ---------------------------------------------------------------- FilesPanel

namespace {

// A function-local static: it starts open and lasts as long as the process, and nothing here saves
// it.
bool& sharedExpanded()
{
    static bool expanded = true;
    return expanded;
}

} // namespace

bool FilesPanel::expanded()
{
    return sharedExpanded();
}

void FilesPanel::setExpanded(bool expanded)
{
    // Changes the flag alone. A panel already built keeps its strip as it is until it is toggled.
    sharedExpanded() = expanded;
}

bool FilesPanel::overflows(int count, int width)
{
    // Tiles plus the gaps between them: three tiles need 3 * kTile + 16. The 8 must equal the
    // spacing of the tile row. The max keeps an empty list at 0 instead of -8, and a row that fits
    // exactly doesn't count as overflowing.
    const int content = count * kTile + std::max(0, count - 1) * 8;
    return content > width - 2 * kInset;
}

FilesPanel::FilesPanel(FileViewServices services, QList<VaultFile> files,
                       std::function<void(const VaultFile&)> onOpen, std::function<void(FileSource)> onAdd,
                       std::function<void()> onSeeAll, bool focused, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_files(std::move(files)), m_onSeeAll(std::move(onSeeAll))
{
    setObjectName(QStringLiteral("filesPanel"));
    if (focused) {
        // Set before the strip's visibility is read further down, so a focused panel opens at
        // once; panels built later open too.
        sharedExpanded() = true;
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // With no files the panel collapses to zero height and builds no header or strip, so m_strip
    // stays unset; tiles() and layoutStrip() test for that.
    if (m_files.isEmpty()) {
        setFixedHeight(0);
        return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("filesPanelHeader"));
    header->setFixedHeight(44);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(kInset, 0, 10, 0);
    auto* clip = new IconLabel(QStringLiteral("attach_file"), 18);
    row->addWidget(clip);
    auto* title = new ThemedLabel(l10n.text(k::filesTitle), TextRole::titleSmall, {}, 600);
    title->setObjectName(QStringLiteral("filesPanelTitle"));
    row->addWidget(title);
    auto* count = new ThemedLabel(QString::number(m_files.size()), TextRole::labelSmall);
    count->setObjectName(QStringLiteral("filesPanelCount"));
    const double pill = currentAppearance().borderStyle == QLatin1String("flat") ? 2 : 10;
    QColor tint = currentTheme().scheme.primary;
    tint.setAlphaF(0.15);
    count->setStyleSheet(QStringLiteral("background:rgba(%1,%2,%3,%4);border-radius:%5px;padding:1px 6px;")
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue())
                             .arg(tint.alphaF())
                             .arg(pill));
    // At its own height on the heading's line: stretched to the header's height its pill would
    // stand taller than the heading.
    row->addWidget(count, 0, Qt::AlignVCenter);
    row->addStretch(1);
    header->installEventFilter(this);
    if (onAdd) {
        const QList<FileSource> sources = FilePickerService::availableSources();
        for (const FileSource source : sources) {
            QToolButton* add =
                iconToolButton(FileSourcePresentation::icon(source),
                               FileSourcePresentation::tooltip(source, sources.size() == 1), 20);
            // Names the button after the part of the source's name behind the last dot, so "a.b"
            // gives "b".
            add->setObjectName(QStringLiteral("filesPanelAdd_") +
                               toString(source).section(QLatin1Char('.'), -1));
            connect(add, &QToolButton::clicked, this, [onAdd, source] { onAdd(source); });
            row->addWidget(add);
        }
    }
    m_toggle = iconToolButton(QStringLiteral("expand_more"), QString(), 22);
    m_toggle->setObjectName(QStringLiteral("filesPanelToggle"));
    connect(m_toggle, &QToolButton::clicked, this, &FilesPanel::toggle);
    row->addWidget(m_toggle);
    column->addWidget(header);

    m_stripHost = new QWidget;
    m_stripHost->setObjectName(QStringLiteral("filesPanelStrip"));
    // The added 8 is the row's bottom margin, so the tiles keep the full height of the larger
    // value: if heightFor gives 110, the strip is 118 tall.
    m_stripHost->setFixedHeight(std::max(92, FileThumbTile::heightFor(kTile, true)) + 8);
    auto* stripRow = new QHBoxLayout(m_stripHost);
    stripRow->setContentsMargins(kInset, 0, 0, 8);
    stripRow->setSpacing(8);
    m_seeAll = new QToolButton;
    m_seeAll->setObjectName(QStringLiteral("filesSeeAll"));
    static_cast<QToolButton*>(m_seeAll)->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    static_cast<QToolButton*>(m_seeAll)->setText(l10n.text(k::filesSeeAll));
    static_cast<QToolButton*>(m_seeAll)->setIcon(
        materialIcon(QStringLiteral("grid_view"), currentTheme().iconColor, 28));
    static_cast<QToolButton*>(m_seeAll)->setIconSize(QSize(28, 28));
    static_cast<QToolButton*>(m_seeAll)->setAutoRaise(true);
    m_seeAll->setCursor(Qt::PointingHandCursor);
    m_seeAll->setFixedSize(kTile, 84);
    connect(static_cast<QToolButton*>(m_seeAll), &QToolButton::clicked, this, [this] {
        if (m_onSeeAll) {
            m_onSeeAll();
        }
    });
    // Sits beside the scroll area rather than inside it, so it stays in place while the tiles
    // scroll.
    stripRow->addWidget(m_seeAll, 0, Qt::AlignTop);
    m_strip = new QScrollArea;
    m_strip->setFrameShape(QFrame::NoFrame);
    m_strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_strip->setWidgetResizable(false);
    auto* tiles = new QWidget;
    auto* tileRow = new QHBoxLayout(tiles);
    tileRow->setContentsMargins(0, 0, kInset, 0);
    tileRow->setSpacing(8);
    for (const VaultFile& f : m_files) {
        tileRow->addWidget(new FileThumbTile(m_s, f, onOpen, kTile, true), 0, Qt::AlignTop);
    }
    // The scroll area doesn't resize its content here, so the row takes its natural width, which
    // may exceed the viewport and is then scrolled.
    tiles->adjustSize();
    m_strip->setWidget(tiles);
    // Wheel events over the tiles pass up to the viewport, where eventFilter turns them into
    // sideways scrolling.
    m_strip->viewport()->installEventFilter(this);
    m_strip->viewport()->setAutoFillBackground(false);
    tiles->setAutoFillBackground(false);
    stripRow->addWidget(m_strip, 1);
    column->addWidget(m_stripHost);
    m_stripHost->setVisible(sharedExpanded());
    setIconToolButton(m_toggle,
                      sharedExpanded() ? QStringLiteral("expand_less") : QStringLiteral("expand_more"),
                      l10n.text(sharedExpanded() ? k::collapse : k::expand));
    // The width may not be final yet; resizeEvent repeats this once the panel gets its real size.
    layoutStrip();
}

QList<FileThumbTile*> FilesPanel::tiles() const
{
    return m_strip ? m_strip->widget()->findChildren<FileThumbTile*>() : QList<FileThumbTile*>();
}

bool FilesPanel::isOverflowing() const
{
    return overflows(int(m_files.size()), width());
}

void FilesPanel::toggle()
{
    // Flips the shared flag rather than this strip's own visibility, so if another panel changed
    // the flag meanwhile, the first click may leave this strip as it was.
    sharedExpanded() = !sharedExpanded();
    if (m_stripHost) {
        m_stripHost->setVisible(sharedExpanded());
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    setIconToolButton(m_toggle,
                      sharedExpanded() ? QStringLiteral("expand_less") : QStringLiteral("expand_more"),
                      l10n.text(sharedExpanded() ? k::collapse : k::expand));
}

void FilesPanel::layoutStrip()
{
    if (!m_strip) {
        return;
    }
    // Measured against the whole panel's width, not the scroll area's, so showing the button,
    // which narrows the scroll area, can't change the answer and make the layout flip back and
    // forth.
    const bool over = isOverflowing();
    m_seeAll->setVisible(over);
    m_strip->setHorizontalScrollBarPolicy(over ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void FilesPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutStrip();
}

bool FilesPanel::eventFilter(QObject* watched, QEvent* event)
{
    // The null test matters because the header gets this filter before the strip exists.
    if (m_strip && watched == m_strip->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const int dy = wheel->angleDelta().y();
        if (dy != 0) {
            QScrollBar* bar = m_strip->horizontalScrollBar();
            // A vertical turn moves the row sideways: at value 100, a delta of 120 gives -20, held
            // at a minimum of 0, and -120 gives 220 if the maximum allows. The event is consumed
            // even at either end, so a page around the panel doesn't scroll instead.
            bar->setValue(std::clamp(bar->value() - dy, bar->minimum(), bar->maximum()));
            return true;
        }
    }
    // The header is a local of the constructor with no member pointing to it, so it is recognised
    // by its object name; renaming it there would stop header clicks from folding the strip.
    if (watched != m_strip && watched->objectName() == QLatin1String("filesPanelHeader") &&
        event->type() == QEvent::MouseButtonRelease) {
        toggle();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvan
