/*
 * Ties the application window to its stored bounds. Restoring runs first and, once done, turns on
 * listening; from then on moves and resizes restart a timer whose expiry writes the bounds, and a
 * close request is held back until a last write has finished or timed out. The coroutines can
 * outlast both the window and the service, so the window is held by a QPointer and a guard is
 * checked after each wait before members are used.
 */
#include "widgets/window/window_service.h"

#include "services/app/async_join.h"
#include "store/repositories/settings_store.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace quorvan {

Q_LOGGING_CATEGORY(lcWindow, "quorvan.window")

namespace {

// Without a screen the result has empty sizes, which applyFirstLaunchBounds turns into a logged
// warning.
DisplayArea primaryDisplay()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        return {};
    }
    return {screen->size(), screen->availableSize(), screen->availableGeometry().topLeft()};
}

} // namespace

WindowService::WindowService(QWidget* window, SettingsStore& settings, QObject* parent)
    : QObject(parent), m_window(window), m_settings(&settings), m_display(primaryDisplay)
{
    // Single shot and restarted by each event, so a drag with hundreds of moves ends in one save.
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(500);
    connect(&m_saveTimer, &QTimer::timeout, this,
            [this] { m_tasks.start(saveWindowStateNow(), "saving the window state"); });
}

WindowService::~WindowService()
{
    // The window may outlive the service or be gone already; the pointer is null in the second
    // case.
    if (m_window) {
        m_window->removeEventFilter(this);
    }
}

QString WindowService::formatBound(double value)
{
    return SettingValue<double>::format(value);
}

std::optional<double> WindowService::parseBound(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    bool ok = false;
    const double v = text->trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

void WindowService::ensureShown()
{
    if (!m_window) {
        return;
    }
    // The filter goes in before the first show, so no close request of a visible window slips past
    // it; the flag keeps later calls from installing it again.
    if (!m_intercepting) {
        m_window->installEventFilter(this);
        m_intercepting = true;
    }
    if (m_window->isMinimized()) {
        m_window->showNormal();
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    m_window->setFocus(Qt::ActiveWindowFocusReason);
}

QCoro::Task<void> WindowService::restoreWindowState()
{
    // The window may be closed (and this service gone with it) while the bounds are read.
    const TaskGuard alive = m_tasks.guard();
    co_await m_settings->ready();
    if (!alive || !m_window) {
        co_return;
    }
    // A value that is not finite counts as missing, since it could not be rounded to a pixel.
    const auto bound = [this](const SettingKey<double>& key) {
        const auto value = m_settings->find(key);
        return value && std::isfinite(*value) ? value : std::nullopt;
    };
    const auto x = bound(setting::windowX);
    const auto y = bound(setting::windowY);
    const auto width = bound(setting::windowWidth);
    const auto height = bound(setting::windowHeight);
    if (!width || !height) {
        applyFirstLaunchBounds();
    } else {
        // Applied as saved: bounds from a display that is gone are kept unchanged.
        m_window->resize(static_cast<int>(std::lround(*width)), static_cast<int>(std::lround(*height)));
        // A position is applied only as a pair; with a size alone the window stays where it is.
        if (x && y) {
            m_window->move(static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y)));
        }
    }
    // Set last, so moves and resizes delivered during the restore are not saved. If the restore
    // throws or ends early, it stays false and a close request quits without saving.
    m_listening = true;
}

// Fills displays up to about 1.83 to 1 by maximizing, and centres a 16:9 window at full height on
// wider ones. 1920x1080 is maximized; 2560x1080 gets a window 1920 wide, 320 from the left edge.
// Failures are logged and not passed on, so listening still starts.
void WindowService::applyFirstLaunchBounds()
{
    try {
        const DisplayArea display = m_display();
        const QSize area = display.visibleSize.isEmpty() ? display.fullSize : display.visibleSize;
        // Also keeps the height above zero for the division below.
        if (area.isEmpty()) {
            throw std::runtime_error("no primary display size");
        }
        const QPoint origin = display.visibleOrigin.value_or(QPoint(0, 0));
        const double w = area.width();
        const double h = area.height();
        if (w / h <= 16.0 / 9.0 + 0.05) {
            m_window->showMaximized();
            return;
        }
        const double width = 16.0 / 9.0 * h;
        m_window->resize(static_cast<int>(std::lround(width)), area.height());
        m_window->move(static_cast<int>(std::lround(origin.x() + (w - width) / 2.0)), origin.y());
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote() << "WindowService: could not apply first-launch bounds: " << e.what();
    }
}

void WindowService::saveWindowState()
{
    m_saveTimer.start();
}

QCoro::Task<void> WindowService::saveWindowStateNow()
{
    if (!m_window) {
        co_return;
    }
    // pos() includes the window frame and size() does not, just as move() and resize() expect when
    // the values are restored. Both are read before the wait, while the window is known to exist.
    const QPoint pos = m_window->pos();
    const QSize size = m_window->size();
    qCDebug(lcWindow).noquote() << "WindowService: saving bounds - x=" << pos.x() << ", y=" << pos.y()
                                << ", w=" << size.width() << ", h=" << size.height();
    m_settings->set(setting::windowX, double(pos.x()));
    m_settings->set(setting::windowY, double(pos.y()));
    m_settings->set(setting::windowWidth, double(size.width()));
    m_settings->set(setting::windowHeight, double(size.height()));
    std::vector<QCoro::Task<void>> writes;
    writes.push_back(m_settings->flush());
    // Taken before the wait, because the service may be destroyed during it. The signal goes out
    // after a failed or late write as well.
    const auto alive = m_tasks.guard();
    const std::optional<QString> error = co_await joinWithin(std::move(writes), m_writeLimitMs);
    if (error) {
        qCWarning(lcWindow).noquote() << "WindowService: could not save window state: " << *error;
    }
    if (alive) {
        Q_EMIT boundsSaved();
    }
}

// m_closing is never reset: further close requests during the save do nothing, and eventFilter
// starts no new timer. Stopping the timer drops a pending save, which this one replaces.
QCoro::Task<void> WindowService::onClose()
{
    if (m_closing) {
        co_return;
    }
    m_closing = true;
    m_saveTimer.stop();
    const auto alive = m_tasks.guard();
    co_await saveWindowStateNow();
    if (alive) {
        destroyWindow();
    }
}

void WindowService::quitDesktop()
{
    m_saveTimer.stop();
    destroyWindow();
}

// The close must be allowed and the filter removed before close() is called, or the request would
// be caught again and start another save. Deletion is deferred, so receivers of windowDestroyed
// run while the widget still exists.
void WindowService::destroyWindow()
{
    if (!m_window) {
        return;
    }
    m_allowClose = true;
    m_window->removeEventFilter(this);
    m_window->close();
    m_window->deleteLater();
    Q_EMIT windowDestroyed();
}

bool WindowService::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window) {
        return false;
    }
    switch (event->type()) {
    case QEvent::Close:
        if (m_allowClose) {
            return false;
        }
        // Returning true alone would not do: a close event starts out accepted, and Qt would go on
        // to close the window.
        event->ignore();
        if (m_listening) {
            m_tasks.start(onClose(), "closing the window");
        } else {
            // Before the bounds are restored (start-up still running or failed) there is
            // nothing worth saving, and a window that cannot be closed would trap the user.
            quitDesktop();
        }
        return true;
    case QEvent::Move:
    case QEvent::Resize:
        // The event itself is passed on in either case; only the save is skipped before the
        // restore and during closing.
        if (m_listening && !m_closing) {
            saveWindowState();
        }
        break;
    default:
        break;
    }
    return false;
}

} // namespace quorvan
