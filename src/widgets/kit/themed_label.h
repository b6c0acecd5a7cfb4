#pragma once

#include "widgets/fonts/text_style.h"

#include <QLabel>

class QLineEdit;
class QScrollArea;

#include <functional>
#include <optional>

namespace quorvan {

struct AppTheme;

using ThemeColor = std::function<QColor(const AppTheme&)>;

// A plain-text label in one style of the text theme; follows theme changes. Outside
// strings are never interpreted as markup.
class ThemedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ThemedLabel(const QString& text, TextRole role = TextRole::bodyMedium, ThemeColor color = {},
                         std::optional<int> weight = std::nullopt, QWidget* parent = nullptr);

    void setRole(TextRole role);
    void setColorRule(ThemeColor color);
    void setWeight(std::optional<int> weight);
    void setPixelSize(std::optional<double> size);
    void setOpacity(double opacity);

  protected:
    bool event(QEvent* event) override;

  private:
    void refresh();
    void applyMargins();

    TextRole m_role;
    ThemeColor m_color;
    std::optional<int> m_weight;
    std::optional<double> m_size;
    double m_opacity = 1.0;
    int m_glyphRoom = 0;
    int m_glyphSide = 0;
    // The margins the label's owner gave it; the room for the glyphs comes on top.
    QMargins m_ownMargins;
    bool m_applyingMargins = false;
};

// One line of text that gives way to its neighbours and ends in an ellipsis when cut, at
// whatever width its layout gives it.
class ElidedLine : public ThemedLabel {
    Q_OBJECT
  public:
    using ThemedLabel::ThemedLabel;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    // Asks for the room of `widest` too, where the text changes with what it shows (a time of
    // day) and the line's width should not.
    void setRoomFor(const QString& widest);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_roomFor;
};

// A tooltip text that shows exactly as written, never as markup.
QString plainToolTip(const QString& text);

// The text with an invisible break opportunity (a zero-width space) between the characters of
// every run of more than `longestRun` characters without a space, so that a wrapped label breaks a
// long token (a key, a revealed password, an address) rather than growing past its column, which
// the label's longest word otherwise decides. For the eye only: copies take the text itself.
QString breakableLongRuns(const QString& text, int longestRun = 24);

// The largest point size from `largest` down to `smallest` at which `text` in `font` takes at
// most `width` pixels; `smallest` when even that is too wide.
int fittingPointSize(QFont font, const QString& text, int width, int largest, int smallest);

// Sets a text of the interface as the field's placeholder, which Qt lays out by its first
// letter alone, so that a hint of a right-to-left interface opening with a Latin word ("OTP ...",
// "URL ...") still reads right to left from the field's right edge.
void setFieldHint(QLineEdit* field, const QString& hint);

// A frameless scroll view over `content` that lets the surface below show through.
QScrollArea* transparentScrollArea(QWidget* content);

// Keeps a painted house view up to date with the theme.
void repaintOnThemeChange(QWidget* view);

// Gives the view the style sheet built from the theme in effect, now and again on every
// theme change, so that no surface keeps the colours of the theme it was made under.
void styleWithTheme(QWidget* view, std::function<QString(const AppTheme&)> sheet);

} // namespace quorvan
