#pragma once

#include "viewmodels/unlock_state.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class QLabel;

namespace quorvan {

class AppLocalizations;
enum class BiometricKind;

// The back-off notice: an error snack bar on `context`'s window that counts the remaining wait
// down for its six seconds.
void showUnlockThrottledSnackBar(const QWidget* context, std::chrono::milliseconds remaining);

// Counts down to an end time, redrawing on the whole seconds of the remaining time, and calls
// the expiry action once the time is up.
class UnlockThrottleCountdown : public QWidget {
    Q_OBJECT
  public:
    using MessageFn = std::function<QString(std::chrono::milliseconds, const AppLocalizations&)>;
    // `view` wraps the message; it is given the message on every redraw.
    // `plainText` draws the message as a bare label (inside a notice of its own) instead of the
    // error banner.
    UnlockThrottleCountdown(QDateTime end, MessageFn message, std::function<void()> onExpired,
                            QWidget* parent = nullptr, bool plainText = false);
    QDateTime end() const { return m_end; }
    QString message() const;
    // Redraws and reschedules at once (after a clock change in tests).
    void refreshNow();

  private:
    void schedule();

    QDateTime m_end;
    MessageFn m_message;
    std::function<void()> m_onExpired;
    QTimer m_timer;
    QLabel* m_label = nullptr;
    QWidget* m_banner = nullptr;
    bool m_expiredCalled = false;
};

// The face or fingerprint badge with "Unlocking with …" or "Unlocking vault...".
class BiometricUnlockPrompt : public QWidget {
    Q_OBJECT
  public:
    BiometricUnlockPrompt(BiometricKind kind, bool unlocking, QWidget* parent = nullptr);
};

// "Unlock with …" outlined button; no action means disabled.
class BiometricRetryButton : public QPushButton {
    Q_OBJECT
  public:
    BiometricRetryButton(BiometricKind kind, std::function<void()> onPressed, QWidget* parent = nullptr);
    void setOnPressed(std::function<void()> onPressed);

  private:
    std::function<void()> m_onPressed;
};

QString biometricLabel(BiometricKind kind, const AppLocalizations& l);

// Completes when a biometric prompt may come up: once the frame being drawn is done and the
// application is in the foreground. While it is only inactive (another window has the focus) it
// waits one second at most; hidden or suspended, until it comes back.
QCoro::Task<> waitUntilReadyToPrompt();

} // namespace quorvan
