#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <functional>
#include <optional>

class QWidget;

namespace quorvan {

class SettingsStore;

// The primary display as the first-launch bounds need it, in logical pixels.
struct DisplayArea {
    QSize fullSize;
    // Empty when the display reports no work area.
    QSize visibleSize;
    std::optional<QPoint> visibleOrigin;
};

// Shows the one application window, restores its saved bounds (or first-launch bounds),
// saves them 500 ms after the last move or resize, and turns the close button into
// "save, then destroy".
class WindowService : public QObject {
    Q_OBJECT
  public:
    WindowService(QWidget* window, SettingsStore& settings, QObject* parent = nullptr);
    ~WindowService() override;

    // Whether a save of the bounds is still being written; whoever takes the window down in a
    // running event loop waits for it first.
    bool hasRunningWork() const { return m_tasks.running() > 0; }
    // Intercepts close requests, then shows (restoring a minimised window) and focuses.
    void ensureShown();
    // Applies the saved or first-launch bounds, then starts listening to moves, resizes
    // and closes. A failure while applying saved bounds propagates.
    QCoro::Task<void> restoreWindowState();
    // (Re)starts the save timer.
    void saveWindowState();
    // Reads and writes the bounds there from now on (the database was replaced).
    void useSettings(SettingsStore& settings) { m_settings = &settings; }
    // Destroys the window at once, without saving.
    void quitDesktop();

    // Test seams: the display query, the save delay and the write limit; the application uses the primary
    // screen, 500 ms and 800 ms.
    void setDisplayProvider(std::function<DisplayArea()> provider) { m_display = std::move(provider); }
    void setSaveDelay(int ms) { m_saveTimer.setInterval(ms); }
    void setWriteLimit(int ms) { m_writeLimitMs = ms; }

    bool isListening() const { return m_listening; }
    bool isClosing() const { return m_closing; }

    // The stored text form of a bound: shortest round-trip, ".0" on whole numbers.
    static QString formatBound(double value);
    static std::optional<double> parseBound(const std::optional<QString>& text);

  Q_SIGNALS:
    // Bounds were written (or the write limit passed).
    void boundsSaved();
    void windowDestroyed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void applyFirstLaunchBounds();
    QCoro::Task<void> saveWindowStateNow();
    QCoro::Task<void> onClose();
    void destroyWindow();

    QPointer<QWidget> m_window;
    SettingsStore* m_settings;
    QTimer m_saveTimer;
    int m_writeLimitMs = 800;
    bool m_intercepting = false;
    bool m_listening = false;
    bool m_closing = false;
    bool m_allowClose = false;
    std::function<DisplayArea()> m_display;
    TaskScope m_tasks{QStringLiteral("WindowService")};
};

} // namespace quorvan
