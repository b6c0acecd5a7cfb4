#pragma once

#include <QImage>
#include <QPointF>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace quorvan {

// A picture fitted into its view with pan, zoom (1x to 8x), double click and quarter turns.
// The transform is a scale and a translation of the fitted picture in view coordinates.
class FileImageView : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kMinScale = 1.0;
    static constexpr double kMaxScale = 8.0;

    // How long a reduced picture is shown before the whole one is decoded, unless zooming asks
    // for it sooner: paging quickly through photos then decodes each only once.
    static constexpr int kFullDecodeDelayMs = 300;

    // A picture decoded for a view of about `viewSize` pixels: reduced when it is much larger,
    // whole otherwise; a null image when the bytes are no picture. Runs on any thread.
    struct Fitted {
        QImage image;
        bool reduced = false;
        QSize fullSize; // of the whole picture, also when the image is reduced
    };
    static Fitted decodeFitted(const QByteArray& bytes, QSize viewSize);

    explicit FileImageView(QImage image, QWidget* parent = nullptr);
    // Shows a decoded picture at once; a reduced one is replaced by the whole picture, decoded
    // from `bytes` on a worker thread.
    static FileImageView* fromFitted(Fitted picture, QByteArray bytes, QWidget* parent = nullptr);
    // Decodes and shows; none when the bytes are no picture.
    static FileImageView* fromBytes(const QByteArray& bytes, QSize viewSize, QWidget* parent = nullptr);
    bool hasFullResolution() const { return m_full; }
    // Starts decoding the whole picture now if it is not there yet.
    void requestFullResolution();

    // The zoom against the fitted picture: 1 when it fills the view.
    double scale() const { return m_scale; }
    // How large the picture is shown against its own pixels: 1 at one pixel of the view for
    // each pixel of the picture, whatever the fit did to a small or a large picture.
    double shownScale() const;
    QPointF offset() const { return m_offset; }
    int quarterTurns() const { return m_quarterTurns; }
    bool isZoomed() const { return m_scale > 1.01; }
    const QImage& image() const { return m_image; }
    void setMargin(int margin);
    void setBackground(const QColor& color);

    void zoomIn() { zoomTo(m_scale * 1.5); }
    void zoomOut() { zoomTo(m_scale / 1.5); }
    // Keeps the focal point (the centre when none) under the pointer unless an edge would show.
    void zoomTo(double scale, std::optional<QPointF> focal = std::nullopt);
    void fit();
    void rotate(int delta);
    void stopAnimation() { m_animation.stop(); }
    // Jumps to the end of a running animation (tests, page changes).
    void finishAnimation();
    // The picture's rectangle before zooming: fitted inside the margins, turned.
    QRectF fittedRect() const;

  Q_SIGNALS:
    void transformChanged();
    void fullResolutionReady();
    void tapped();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void animateTo(double scale, QPointF offset);
    void setTransformNow(double scale, QPointF offset);
    QPointF clampOffset(double scale, QPointF offset) const;

    QImage m_image;
    QSize m_sourceSize;
    double m_scale = 1.0;
    QPointF m_offset;
    int m_quarterTurns = 0;
    int m_margin = 24;
    QColor m_background;
    QVariantAnimation m_animation;
    double m_fromScale = 1.0, m_toScale = 1.0;
    QPointF m_fromOffset, m_toOffset;
    std::optional<QPointF> m_dragStart;
    QPointF m_dragOffset;
    bool m_dragged = false;
    bool m_full = true;
    bool m_fullRequested = false;
    QByteArray m_bytes; // while the whole picture is still to be decoded
};

} // namespace quorvan
