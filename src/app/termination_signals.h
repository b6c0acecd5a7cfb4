#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace quorvan {

// Turns SIGTERM, SIGINT and SIGHUP (the desktop session ending, Ctrl+C in a terminal, a service
// manager stopping the program) into a call of `onSignal` on the event loop, where the
// application can close as the user closes it instead of being cut off mid-write. The signal
// handler only writes a byte to a socket the loop watches. One instance at a time; the default
// handlers come back when it goes.
class TerminationSignals : public QObject {
  public:
    explicit TerminationSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

  private:
    static void notify(int signal);

    std::function<void()> m_onSignal;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace quorvan
