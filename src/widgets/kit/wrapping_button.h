#pragma once

#include <QPushButton>

namespace quorvan {

// A push button whose text breaks into lines at its spaces when the button is given less room
// than one line needs: a narrow window at a large scale keeps the whole text inside the button,
// drawn by the style as any button's (colours and padding of its variant included). It asks for
// one line and needs the longest word.
class WrappingButton : public QPushButton {
    Q_OBJECT
  public:
    explicit WrappingButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);

    // The whole text, as setText() takes it ("&&" for an ampersand); text() holds it with the
    // breaks of the present width.
    QString fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QSize sizeFor(const QString& text) const;
    QString brokenFor(int width) const;
    void rebreak();

    QString m_fullText;
};

} // namespace quorvan
