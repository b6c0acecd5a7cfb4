#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

#include <functional>

namespace quorvan {

// The bell of the header bar: the number of upcoming reminders as a badge, a crossed-out bell
// while alerts are off, and a shake of a few seconds when new reminders arrived.
class RemindersButton : public QToolButton {
    Q_OBJECT
  public:
    using Clock = std::function<qint64()>; // milliseconds, any origin

    explicit RemindersButton(std::function<void()> onTap, QWidget* parent = nullptr);

    void setCount(int count);
    void setMuted(bool muted);
    void setShake(bool shake);
    int count() const { return m_count; }
    bool isMuted() const { return m_muted; }

    // "99+" past 99, digits in the interface language's script.
    static QString badgeText(int count);
    // Whether the button draws anything: hidden with no reminders while alerts are on.
    bool shows() const { return m_count > 0 || m_muted; }

    bool isShaking() const { return m_running; }
    // The current tilt of the bell in radians.
    double angle() const;

    // Test seams: the clock a shake run measures its 10 seconds with, and a factor on the swing and pause
    // durations; the application uses the system clock and 1.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setTimeScale(double scale) { m_timeScale = scale; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();
    void startShake();
    void stopShake();
    void nextSwing();
    qint64 nowMs() const;

    int m_count = 0;
    bool m_muted = false;
    bool m_shake = false;
    bool m_running = false;
    bool m_forward = true;
    qint64 m_runStart = 0;
    double m_timeScale = 1.0;
    Clock m_clock;
    QElapsedTimer m_elapsed;
    QVariantAnimation m_swing;
    QTimer m_pause;
};

} // namespace quorvan
