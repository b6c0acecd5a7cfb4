#pragma once

#include <QPushButton>

#include <functional>

namespace quorvan {

class BusySpinner;

// The large call-to-action button: filled with the primary colour (or raised), corners by
// the border style, a soft shadow, and a busy state that ignores presses.
class PrimaryButton : public QPushButton {
    Q_OBJECT
  public:
    PrimaryButton(const QString& label, std::function<void()> onPressed, const QString& icon = QString(),
                  bool filled = true, QWidget* parent = nullptr);

    void setOnPressed(std::function<void()> onPressed);
    void setLabel(const QString& label);
    QString label() const { return m_label; }
    void setLoading(bool loading);
    bool isLoading() const { return m_loading; }
    void setMaxLines(int lines);
    // Filled in the error colour: the button of a step that cannot be undone.
    void setDestructive(bool destructive);
    bool isDestructive() const { return m_destructive; }

    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void refresh();

    QString m_label;
    QString m_icon;
    std::function<void()> m_onPressed;
    bool m_loading = false;
    bool m_filled;
    bool m_destructive = false;
    int m_maxLines = 1;
    BusySpinner* m_spinner;
};

} // namespace quorvan
