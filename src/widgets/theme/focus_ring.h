#pragma once

#include <QPointer>
#include <QWidget>

namespace quorvan {

// The visible mark of keyboard focus: a ring in the theme's primary colour drawn just outside the
// focused field, check box or button. The style sheets give those controls no focus outline of
// their own, so one ring serves the whole application. Fields show it whenever they have the
// focus; other controls only when the focus came from the keyboard.
class FocusRing : public QWidget {
    Q_OBJECT
  public:
    // Follows the application's focus from now on (once per process).
    static void install();
    static FocusRing* instance();

    // The control the ring surrounds, if it shows.
    QWidget* target() const { return isVisible() ? m_target.data() : nullptr; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    FocusRing();
    void follow(QWidget* now, Qt::FocusReason reason);
    void place();
    void watchChain(bool on);

    QPointer<QWidget> m_target;
    QList<QPointer<QWidget>> m_chain;
};

} // namespace quorvan
