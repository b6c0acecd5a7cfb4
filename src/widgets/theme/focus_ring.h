#pragma once

#include <QPointer>
#include <QWidget>

namespace quorvan {

// The visible mark of keyboard focus: a ring in the theme's primary colour drawn just outside the
// focused field, check box or button. The style sheets give those controls no focus outline of
// their own, so a ring serves each window. Fields show it whenever they have the focus; other
// controls only when the focus came from the keyboard.
//
// Each top-level window holds its own ring as a child, made the first time one of its controls
// shows it, so the ring goes with its window and nothing outlives either.
class FocusRing : public QWidget {
    Q_OBJECT
  public:
    // Follows the application's focus from now on (once per application).
    static void install();
    // The ring of the top-level `window`, if one of its controls has shown it.
    static FocusRing* of(const QWidget* window);

    // Lets a control that is neither a field nor a button (a settings tile, a list row) show the
    // ring when the keys reach it from the keyboard, as a button does.
    static void ringOnKeyboardFocus(QWidget* control);
    // Gives the keys to `control` (or its focus proxy) as the keyboard gives them, so the ring
    // shows: also when it holds them already, given as a page change or a click gives them.
    static void focusFromKeyboard(QWidget* control);

    // The control the ring surrounds, if it shows.
    QWidget* target() const { return isVisible() ? m_target.data() : nullptr; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend class FocusRingTracker;
    explicit FocusRing(QWidget* window);
    // Surrounds `control`, or hides when it is null.
    void follow(QWidget* control);
    void place();
    void watchChain(bool on);

    QPointer<QWidget> m_target;
    QList<QPointer<QWidget>> m_chain;
};

} // namespace quorvan
