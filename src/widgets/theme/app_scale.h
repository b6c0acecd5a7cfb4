#pragma once

#include <QProxyStyle>

class QAbstractButton;
class QWidget;

namespace quorvan {

// Sizes in the code are logical pixels at 100 %; the application scale stretches all of them,
// not only the text, so a window at 150 % looks like the same window, larger (scaledPx in
// theme_manager.h converts one length).
// These keep the widget's size in step with the scale: they apply it now and again after every
// theme change, for as long as the widget lives. Calling one again replaces the base size.
void setScaledIconSize(QAbstractButton* button, int px);
void setScaledFixedHeight(QWidget* widget, int px);
void setScaledFixedWidth(QWidget* widget, int px);
void setScaledFixedSize(QWidget* widget, int width, int height);
void setScaledMinimumHeight(QWidget* widget, int px);

// Style sheet lengths (padding, margins, widths and heights) above 2 px scaled by `scale`;
// hairlines and borders stay as they are.
QString scaleStyleSheetLengths(const QString& sheet, double scale);

// Fusion with the icon and indicator metrics that follow the application scale, so buttons,
// menus and check boxes that take their icon size from the style grow with the rest. A scroll
// area that holds a screen's controls is no Tab stop of its own (it would be an invisible one
// between the controls); a click on it still takes the keys for scrolling. A plain-text label in
// a right-to-left interface lays out a text of the interface's script right to left even when it
// opens with a Latin word (paragraphDirection in ui_text.h); buttons, menus and lists take the
// widget's direction, also when painted through a graphics effect. Buttons and check boxes draw
// no focus mark of their own: the focus ring marks them, and a second frame inside it looked like
// a stray box on the label. The menu bar's button for the menus that do not fit is wide enough for
// its glyph at every scale, drawn in the theme's icon colour: it drew nothing at 150 %, and a dark
// glyph on the dark theme, so those menus could not be reached with the pointer.
class AppScaleStyle : public QProxyStyle {
    Q_OBJECT
  public:
    explicit AppScaleStyle(QStyle* base);
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                      const QString& text, QPalette::ColorRole textRole = QPalette::NoRole) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
    using QProxyStyle::polish;
    void polish(QWidget* widget) override;
};

} // namespace quorvan
