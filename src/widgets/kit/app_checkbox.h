#pragma once

#include <QAbstractButton>

#include <functional>

namespace quorvan {

// A square check box scaled with the interface scale; disabled without a change action.
class AppCheckbox : public QAbstractButton {
    Q_OBJECT
  public:
    AppCheckbox(bool value, std::function<void(bool)> onChanged, double size = 18, QWidget* parent = nullptr);

    // The side of the box: size times the interface scale.
    double boxSide() const;
    double cornerRadius() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

  private:
    std::function<void(bool)> m_onChanged;
    double m_size;
};

} // namespace quorvan
