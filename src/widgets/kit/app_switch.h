#pragma once

#include <QAbstractButton>

#include <functional>

namespace quorvan {

// The toolkit's switch, given a value and a change action.
class AppSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    AppSwitch(bool value, std::function<void(bool)> onChanged, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {52, 32}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

  private:
    std::function<void(bool)> m_onChanged;
};

} // namespace quorvan
