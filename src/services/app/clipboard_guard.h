#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <functional>

namespace quorvan {

class DevicePrivacyPlatform;
class SettingsStore;

// Copies secrets to the clipboard and clears them again after a delay, or at once when the
// vault locks or the user signs out, but only while the clipboard still holds that text.
class ClipboardGuard : public QObject {
    Q_OBJECT
  public:
    static constexpr int kDefaultClearSeconds = 60;

    // What the guard reads of the vault state; wired to the key holder by the registry,
    // which also connects the holder's change notification to onAuthChanged().
    struct AuthProbe {
        std::function<bool()> isLocked;
        std::function<bool()> isAuthenticated;
    };

    ClipboardGuard(SettingsStore& settings, DevicePrivacyPlatform& platform, AuthProbe auth,
                   QObject* parent = nullptr);
    ~ClipboardGuard() override;

    QCoro::Task<void> load();
    QCoro::Task<void> copy(QString text);
    QCoro::Task<void> clearNow();
    QCoro::Task<void> setClearAfterSeconds(int seconds);

    int clearAfterSeconds() const { return m_clearAfterSeconds; }
    bool isArmed() const { return m_armed; }
    bool hasPendingClear() const { return m_timer.isActive(); }

    // Test seam: the length of one "second" of the delay; the application uses 1000 ms.
    void setMillisecondsPerSecond(int ms) { m_msPerSecond = ms; }

  public Q_SLOTS:
    void onAuthChanged();

  Q_SIGNALS:
    void changed();

  private:
    // Takes the stored delay (a change made elsewhere, say the settings screen, too).
    void readDelay();

    SettingsStore& m_settings;
    DevicePrivacyPlatform& m_platform;
    AuthProbe m_auth;
    int m_clearAfterSeconds = kDefaultClearSeconds;
    int m_msPerSecond = 1000;
    bool m_armed = false;
    bool m_loaded = false;
    QTimer m_timer;
    TaskScope m_tasks{QStringLiteral("ClipboardGuard")};
};

} // namespace quorvan
