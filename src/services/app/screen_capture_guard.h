#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

namespace quorvan {

class DevicePrivacyPlatform;
class SettingsStore;

// Covers the window while the screen is recorded or shared. This platform cannot tell, so
// the guard switches itself off when it loads and the cover never shows.
class ScreenCaptureGuard : public QObject {
    Q_OBJECT
  public:
    ScreenCaptureGuard(SettingsStore& settings, DevicePrivacyPlatform& platform, QObject* parent = nullptr)
        : QObject(parent), m_settings(settings), m_platform(platform)
    {
    }

    bool isEnabled() const { return m_enabled; }
    bool isActive() const { return m_active; }
    bool isSuppressed() const { return m_suppressed; }
    bool showsCover() const { return m_enabled && m_active && !m_suppressed; }

    QCoro::Task<> load()
    {
        m_enabled = false;
        Q_EMIT changed();
        co_return;
    }

  Q_SIGNALS:
    void changed();

  private:
    [[maybe_unused]] SettingsStore& m_settings;
    [[maybe_unused]] DevicePrivacyPlatform& m_platform;
    bool m_enabled = true;
    bool m_active = false;
    bool m_suppressed = false;
};

// The browser-extension bridge has no function on this platform: it keeps its state at rest
// and never notifies.
class BridgeManager : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    bool isRunning() const { return m_running; }
    void initialize() { m_running = false; }
    void stop() {}

  Q_SIGNALS:
    void changed();

  private:
    bool m_running = false;
};

} // namespace quorvan
