#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>

#include <optional>

namespace quorvan {

class SettingsViewModel;

// A colour counts as dark when (L + 0.05)² is at most 0.15, L being its relative luminance;
// a check mark on it is then white, otherwise black.
bool isDarkColour(QRgb argb);

// A saturation–value area above a hue strip; every drag sets the colour.
class ColourAreaView : public QWidget {
    Q_OBJECT
  public:
    explicit ColourAreaView(const QColor& colour, QWidget* parent = nullptr);
    QColor colour() const { return m_colour; }
    void setColour(const QColor& colour);
    // Picks the colour under a point of the area or the hue strip (widget coordinates).
    void pickAt(const QPoint& point);
    QSize sizeHint() const override;

  Q_SIGNALS:
    void colourChanged(const QColor& colour);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    QRect areaRect() const;
    QRect hueRect() const;

    QColor m_colour;
    double m_hue = 0.0; // kept apart so that grey colours keep the hue the user chose
    bool m_draggingHue = false;
};

// Chooses a colour from a fixed palette of nineteen or from the colour area. Select returns
// the chosen colour; Cancel and every other way of closing return none.
class ColorPickerDialog : public QWidget {
    Q_OBJECT
  public:
    explicit ColorPickerDialog(const QColor& initialColor, QWidget* parent = nullptr);

    static const QList<QRgb>& materialColors();
    QColor selectedColor() const { return m_selected; }
    void setSelectedColor(const QColor& colour);
    ColourAreaView* colourArea() const { return m_area; }
    // The palette swatch drawn as selected, if any.
    int selectedSwatch() const;

    static QCoro::Task<std::optional<QColor>> show(const QWidget* context, const QColor& initialColor);

  private:
    void refreshSwatches();

    QColor m_selected;
    QList<QWidget*> m_swatches;
    ColourAreaView* m_area = nullptr;
};

// Opens the picker on the current primary colour and stores what it returns.
QCoro::Task<void> pickAppColour(QWidget* context, SettingsViewModel* settings);

} // namespace quorvan
