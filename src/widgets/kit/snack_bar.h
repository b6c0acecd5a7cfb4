#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QWidget;

namespace quorvan {

enum class SnackKind { info, success, error, custom };
enum class SnackBehavior { floating, fixed };

struct AppTheme;

struct SnackColors {
    QColor background;
    QColor foreground;
};
// The colours of a kind of snack bar under a theme. They are looked up whenever the bar is
// drawn, so a bar on screen during a theme switch takes the new theme's colours.
SnackColors snackColors(SnackKind kind, const AppTheme& theme);
// The colour of good news under a theme: its primary colour, or green where the primary colour
// would pass for the error colour (a red one, the default among them).
QColor goodNewsColor(const AppTheme& theme);

struct SnackAction {
    QString label;
    std::function<void()> onPressed;
};

struct SnackBarRequest {
    SnackKind kind = SnackKind::info;
    QString message;
    // Custom content (owned by the host once queued); used when kind is custom.
    QPointer<QWidget> content;
    std::optional<SnackAction> action;
    SnackBehavior behavior = SnackBehavior::floating;
    int durationMs = 4000;
    // Has no end of its own (a reminder waiting for the user): it steps aside for any bar asked for
    // after it and comes back once those are done, so it never holds a result or a progress notice.
    bool standing = false;
    // With an action, whether the bar waits for the user instead of closing after `durationMs`.
    bool actionWaits = true;
};

// Shows a window's snack bars one after another at the bottom edge, in the order they were
// asked for; none replaces the one on screen but a standing one.
class SnackBarHost : public QObject {
    Q_OBJECT
  public:
    explicit SnackBarHost(QWidget* host);

    void enqueue(SnackBarRequest request);
    QWidget* current() const { return m_current; }
    int pendingCount() const { return static_cast<int>(m_queue.size()); }
    void closeCurrent();
    void raise();

    // Test seam: display times are multiplied by this factor; the application uses 1.
    void setTimeScale(double scale) { m_timeScale = scale; }

  Q_SIGNALS:
    void shown(QWidget* snackBar);
    void closed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showNext();
    void place();
    void setStandingAside();

    QWidget* m_host;
    QQueue<SnackBarRequest> m_queue;
    QPointer<QWidget> m_current;
    SnackBehavior m_currentBehavior = SnackBehavior::floating;
    // The request on screen, kept while it is a standing one so that it can be queued again.
    std::optional<SnackBarRequest> m_currentStanding;
    // The bar on screen is an offer (AppSnackBar::showOffer): the next notice takes its place.
    bool m_currentIsOffer = false;
    QTimer m_timer;
    double m_timeScale = 1.0;
};

// The house notices. Each takes a view of the window that should show it.
class AppSnackBar {
  public:
    static void show(const QWidget* context, const QString& message);
    static void showSuccess(const QWidget* context, const QString& message,
                            SnackBehavior behavior = SnackBehavior::floating);
    static void showError(const QWidget* context, const QString& message);
    // An error notice whose text is a view of its own (a countdown); closes after `durationMs`.
    static void showErrorContent(QWidget* content, const QWidget* context, int durationMs);
    // Without an action it closes after `durationMs`; with one it stays until closed.
    static void showCustom(QWidget* content, const QWidget* context,
                           std::optional<SnackAction> action = std::nullopt, int durationMs = 4000);
    // An offer the user may pass by: the action, and the bar closes after `durationMs` or as soon
    // as another notice is asked for, so that it holds back none.
    static void showOffer(QWidget* content, const QWidget* context, SnackAction action,
                          int durationMs = 6000);
    // Stays until the user closes it, stepping aside while other notices show.
    static void showStanding(QWidget* content, const QWidget* context);
};

} // namespace quorvan
