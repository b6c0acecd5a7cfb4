#pragma once

#include <QToolButton>

#include <functional>

namespace quorvan {

// The small square arrow buttons that scroll a horizontal board.
class AppScrollButton : public QToolButton {
    Q_OBJECT
  public:
    AppScrollButton(const QString& icon, std::function<void()> onPressed, QWidget* parent = nullptr);
    static AppScrollButton* left(std::function<void()> onPressed, QWidget* parent = nullptr);
    static AppScrollButton* right(std::function<void()> onPressed, QWidget* parent = nullptr);

    QString glyph() const { return m_icon; }

  private:
    void refresh();
    QString m_icon;
};

} // namespace quorvan
