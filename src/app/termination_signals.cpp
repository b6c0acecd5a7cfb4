/*
 * Carries process signals into the Qt event loop through a socket pair: the handler writes to one
 * end, and the notifier on the other runs the callback as ordinary code. The pair is global
 * because a signal handler receives no object pointer. It is opened before the handlers are
 * installed and closed after the defaults are back.
 */
#include "app/termination_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvan {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// [0] is written by the handler, [1] watched by the loop.
int g_pipe[2] = {-1, -1};

} // namespace

void TerminationSignals::notify(int)
{
    const char byte = 1;
    // Only async-signal-safe calls here; a full socket means a wake-up is already pending.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[0], &byte, 1);
}

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), m_onSignal(std::move(onSignal))
{
    // Without the pair no handler is installed, so the signals keep the action they had and the
    // callback is not run.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Drains the socket, so several signals that arrive before the loop wakes give one call;
        // the non-blocking read ends the loop.
        while (::read(g_pipe[1], buffer, sizeof buffer) > 0) {
        }
        if (m_onSignal) {
            m_onSignal();
        }
    });
    struct sigaction action = {};
    action.sa_handler = &TerminationSignals::notify;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where possible instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals()
{
    for (const int signal : kSignals) {
        std::signal(signal, SIG_DFL);
    }
    delete m_notifier;
    m_notifier = nullptr;
    for (int& fd : g_pipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace quorvan
