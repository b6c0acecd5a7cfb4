#pragma once

#include <QObject>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <chrono>

namespace quorvan {

// The object a wait below suspends on; woken by the awaited signal or by its sender's end.
class SignalWake : public QObject {
    Q_OBJECT
  public:
    void wake() { Q_EMIT woken(); }

  Q_SIGNALS:
    void woken();
};

// Waits for `signal` of `sender` and tells whether it came. Unlike QCoro's own signal awaiter it
// also resumes, with false, when the sender is destroyed first: otherwise the waiting coroutine
// would stay suspended for good and its frame, with everything it holds, would never be freed.
// The signal's arguments are not kept; read the state the sender left behind instead.
// With a `timeout` the wait also ends, with false, once that time has passed. QCoro's own timed
// wait is no substitute: its timer is tied to the sender, so it never fires once the sender is gone.
template <typename T, typename... Args>
QCoro::Task<bool> signalOrDestroyed(T* sender, void (T::*signal)(Args...),
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(-1))
{
    if (!sender) {
        co_return false;
    }
    SignalWake wake;
    bool fired = false;
    QObject::connect(sender, signal, &wake, [&fired, &wake] {
        fired = true;
        wake.wake();
    });
    QObject::connect(sender, &QObject::destroyed, &wake, [&wake] { wake.wake(); });
    QTimer deadline;
    if (timeout.count() >= 0) {
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &wake, [&wake] { wake.wake(); });
        deadline.start(timeout);
    }
    co_await qCoro(&wake, &SignalWake::woken);
    co_return fired;
}

} // namespace quorvan
