/*
 * A fixed-size square widget that turns by itself while shown, driven by its own timer.
 */
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace quorvan {

// A circular progress spinner.
class BusySpinner : public QWidget {
    Q_OBJECT
  public:
    explicit BusySpinner(int size = 20, double stroke = 2, QWidget* parent = nullptr);
    void setColor(const QColor& color)
    {
        m_color = color;
        update();
    }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QTimer m_timer;
    int m_angle = 0;
    double m_stroke;
    // Invalid until setColor gives one; each paint then takes the theme's primary colour instead.
    QColor m_color;
};

} // namespace quorvan
