/*
 * Shows one picture that can be zoomed, dragged and turned, starting from a reduced decode so that
 * a large picture appears quickly. decodeFitted() produces the first image, fromFitted() builds
 * the view around it and keeps the encoded bytes, and requestFullResolution() later swaps in the
 * whole picture from a worker thread. Drawing starts from fittedRect(), the picture's place at
 * scale 1, and puts m_scale and m_offset on top. Mouse, wheel and animation all change these two
 * through setTransformNow(), which repaints and emits transformChanged().
 */
#include "widgets/files/file_image_view.h"

#include "foundation/utils/off_thread.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <QWheelEvent>

namespace quorvan {

FileImageView::FileImageView(QImage image, QWidget* parent)
    : QWidget(parent), m_image(std::move(image)), m_sourceSize(m_image.size())
{
    setObjectName(QStringLiteral("fileImageView"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_animation.setDuration(220);
    m_animation.setEasingCurve(QEasingCurve::OutCubic);
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    // The animation only runs a progress value from 0 to 1; the end points are the members that
    // animateTo() fills in before starting it.
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double t = v.toDouble();
        setTransformNow(m_fromScale + (m_toScale - m_fromScale) * t,
                        m_fromOffset + (m_toOffset - m_fromOffset) * t);
    });
}

namespace {

QImage decodeWhole(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    return image.isNull() ? QImage::fromData(bytes) : image;
}

} // namespace

FileImageView::Fitted FileImageView::decodeFitted(const QByteArray& bytes, QSize viewSize)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // Read from the header without decoding, and as stored, before any orientation tag is applied.
    const QSize full = reader.size();
    if (!full.isValid()) {
        QImage image = QImage::fromData(bytes);
        // Taken before the image is moved from, which would leave it without a size.
        const QSize size = image.size();
        return {std::move(image), false, size};
    }
    const QSize target = viewSize.isValid() && !viewSize.isEmpty() ? viewSize : QSize(1600, 1200);
    // For a view of 800x600 the limits are 1200x900: a 1100x800 picture is decoded whole, while
    // 4000x3000 is reduced to 800x600.
    const bool reduce = full.width() > target.width() * 1.5 || full.height() > target.height() * 1.5;
    if (reduce) {
        reader.setScaledSize(full.scaled(target, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    // Turned by its orientation tag, the picture may stand the other way round than it is stored.
    QSize shown = full;
    // A 4000x3000 picture with a quarter-turn tag decodes to 600x800, so the full size becomes
    // 3000x4000. A null image has no orientation to compare.
    if (reduce && !image.isNull() && (image.width() > image.height()) != (full.width() > full.height())) {
        shown.transpose();
    }
    return {std::move(image), reduce, reduce ? shown : QSize()};
}

FileImageView* FileImageView::fromBytes(const QByteArray& bytes, QSize viewSize, QWidget* parent)
{
    Fitted picture = decodeFitted(bytes, viewSize);
    return picture.image.isNull() ? nullptr : fromFitted(std::move(picture), bytes, parent);
}

FileImageView* FileImageView::fromFitted(Fitted picture, QByteArray bytes, QWidget* parent)
{
    auto* view = new FileImageView(std::move(picture.image), parent);
    // Lets shownScale() relate to the full picture while a reduced one is displayed. An unreduced
    // picture may carry an invalid size here, and the constructor's value stays.
    if (picture.fullSize.isValid()) {
        view->m_sourceSize = picture.fullSize;
    }
    if (picture.reduced) {
        view->m_full = false;
        view->m_bytes = std::move(bytes);
        QTimer::singleShot(kFullDecodeDelayMs, view, &FileImageView::requestFullResolution);
    }
    return view;
}

// Reached from the timer and from zooming in, whichever comes first; m_fullRequested lets one
// decode start. If that decode fails, the reduced picture stays and no second attempt is made.
void FileImageView::requestFullResolution()
{
    if (m_full || m_fullRequested) {
        return;
    }
    m_fullRequested = true;
    // The full picture, for zooming in, arrives from a worker thread.
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher] {
        QImage image = watcher->result();
        watcher->deleteLater();
        if (!image.isNull()) {
            // fittedRect() depends on the image's proportions and not its pixel count, so the swap
            // leaves zoom and offset valid.
            m_image = std::move(image);
            m_sourceSize = m_image.size();
            m_full = true;
            m_bytes.clear();
            update();
            Q_EMIT fullResolutionReady();
        }
    });
    // The worker gets its own shared copy of the bytes and does not touch the view. The signal is
    // connected before the future is set, so that finishing early is not missed.
    watcher->setFuture(offThread([bytes = m_bytes] { return decodeWhole(bytes); }));
}

void FileImageView::setMargin(int margin)
{
    m_margin = margin;
    update();
}

void FileImageView::setBackground(const QColor& color)
{
    m_background = color;
    update();
}

// Widget units per pixel of the full picture: 4000 pixels fitted into 800 give 0.2 at m_scale 1
// and 1.0 at m_scale 5.
double FileImageView::shownScale() const
{
    const QRectF fitted = fittedRect();
    QSizeF source = m_sourceSize;
    if (m_quarterTurns % 2 == 1) {
        source.transpose();
    }
    if (fitted.isEmpty() || source.isEmpty()) {
        return m_scale;
    }
    return m_scale * fitted.width() / source.width();
}

void FileImageView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The fit follows the view's size, and with it the scale the picture is shown at.
    Q_EMIT transformChanged();
}

QRectF FileImageView::fittedRect() const
{
    const QRectF area = QRectF(rect()).adjusted(m_margin, m_margin, -m_margin, -m_margin);
    if (m_image.isNull() || area.width() <= 0 || area.height() <= 0) {
        return {};
    }
    QSizeF size = m_image.size();
    if (m_quarterTurns % 2 == 1) {
        size.transpose();
    }
    // Small pictures are enlarged too. A 400x300 picture turned once counts as 300x400 and fills
    // 450x600 of a 600x600 area.
    const QSizeF fitted = size.scaled(area.size(), Qt::KeepAspectRatio);
    return QRectF(area.center().x() - fitted.width() / 2, area.center().y() - fitted.height() / 2,
                  fitted.width(), fitted.height());
}

void FileImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (m_background.isValid()) {
        p.fillRect(rect(), m_background);
    }
    const QRectF target = fittedRect();
    if (target.isEmpty()) {
        return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The calls apply to the picture in reverse order: it is turned about its centre, moved to the
    // fitted place, then zoomed and shifted.
    p.translate(m_offset);
    p.scale(m_scale, m_scale);
    p.translate(target.center());
    p.rotate(90.0 * m_quarterTurns);
    QSizeF drawn = target.size();
    if (m_quarterTurns % 2 == 1) {
        // The rectangle is given before the turn, so a fitted 450x600 is drawn as 600x450 and the
        // rotation makes it fit.
        drawn.transpose();
    }
    p.drawImage(QRectF(-drawn.width() / 2, -drawn.height() / 2, drawn.width(), drawn.height()), m_image);
}

// Keeps the zoomed area covering the widget: at width 800 and scale 2, x stays within -800 to 0.
// At scale 1 or below the offset is forced to 0.
QPointF FileImageView::clampOffset(double scale, QPointF offset) const
{
    const double minX = width() * (1 - scale);
    const double minY = height() * (1 - scale);
    return QPointF(std::clamp(offset.x(), std::min(minX, 0.0), 0.0),
                   std::clamp(offset.y(), std::min(minY, 0.0), 0.0));
}

void FileImageView::zoomTo(double scale, std::optional<QPointF> focal)
{
    if (width() <= 0 || height() <= 0) {
        return;
    }
    const double s = std::clamp(scale, kMinScale, kMaxScale);
    if (s > kMinScale) {
        requestFullResolution();
    }
    const QPointF f = focal.value_or(QPointF(width() / 2.0, height() / 2.0));
    // The unscaled point under the focal point, which must stay there. From scale 1 without
    // offset, zooming to 2.5 at (100, 100) gives an offset of (-150, -150).
    const QPointF under = (f - m_offset) / m_scale;
    animateTo(s, clampOffset(s, f - under * s));
}

void FileImageView::fit()
{
    animateTo(1.0, QPointF());
}

void FileImageView::rotate(int delta)
{
    // Stopped first, or the next animation step would overwrite the reset zoom.
    m_animation.stop();
    // C++ keeps the sign in a remainder: from 0, a delta of -1 gives -1, then 3 after adding 4.
    m_quarterTurns = ((m_quarterTurns + delta) % 4 + 4) % 4;
    setTransformNow(1.0, QPointF());
}

void FileImageView::finishAnimation()
{
    if (m_animation.state() == QAbstractAnimation::Running) {
        m_animation.stop();
        setTransformNow(m_toScale, m_toOffset);
    }
}

void FileImageView::animateTo(double scale, QPointF offset)
{
    // start() does nothing on a running animation, so it is stopped first; the new one begins from
    // the transform shown at that moment.
    m_animation.stop();
    m_fromScale = m_scale;
    m_fromOffset = m_offset;
    m_toScale = scale;
    m_toOffset = offset;
    m_animation.start();
}

void FileImageView::setTransformNow(double scale, QPointF offset)
{
    m_scale = scale;
    m_offset = offset;
    update();
    Q_EMIT transformChanged();
}

void FileImageView::mousePressEvent(QMouseEvent* event)
{
    m_animation.stop();
    m_dragStart = event->position();
    // Moves are measured from the press and added to this offset, so clamping at an edge does not
    // accumulate errors.
    m_dragOffset = m_offset;
    m_dragged = false;
}

void FileImageView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragStart) {
        return;
    }
    const QPointF delta = event->position() - *m_dragStart;
    // A shift of (2, 1) still counts as a tap, (2, 2) does not, and moving back does not undo it.
    if (delta.manhattanLength() > 3) {
        m_dragged = true;
    }
    if (m_scale > 1.0) {
        setTransformNow(m_scale, clampOffset(m_scale, m_dragOffset + delta));
    }
}

void FileImageView::mouseReleaseEvent(QMouseEvent*)
{
    const bool tap = m_dragStart && !m_dragged;
    m_dragStart.reset();
    if (tap) {
        Q_EMIT tapped();
    }
}

// Does not set m_dragStart, so the release that ends a double click emits no second tapped().
void FileImageView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (m_scale > 1.01) {
        fit();
    } else {
        zoomTo(2.5, event->position());
    }
}

void FileImageView::wheelEvent(QWheelEvent* event)
{
    // One wheel notch is 120 and zooms by 1.2, two by 1.44; finer devices send fractions of a
    // step. The result is applied at once, without animation.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) {
        // Sideways scrolling belongs to the pager around the picture.
        event->ignore();
        return;
    }
    m_animation.stop();
    const double s = std::clamp(m_scale * std::pow(1.2, steps), kMinScale, kMaxScale);
    if (s > kMinScale) {
        requestFullResolution();
    }
    const QPointF f = event->position();
    const QPointF under = (f - m_offset) / m_scale;
    setTransformNow(s, clampOffset(s, f - under * s));
}

} // namespace quorvan
