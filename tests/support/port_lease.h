#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvan::test {

// The span the kernel takes the local ports of outgoing connections from, first and last.
inline std::pair<int, int> ephemeralPortSpan()
{
    int first = 32768;
    int last = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &first, &last) != 2) {
            first = 32768;
            last = 60999;
        }
        std::fclose(f);
    }
    return {first, last};
}

// Why the ports first..last cannot be a test's, or nothing when they can: they must lie outside
// the kernel's ephemeral span. Any outgoing connection on the machine (any suite's client, any
// browser) takes its local port from there and holds it through the minute of TIME_WAIT after its
// close, and every server that lets the kernel choose its port listens there; a listener cannot
// bind a port so held, address reuse or not. No lock keeps those away, only a port the kernel
// never hands out.
inline std::string unfitTestPorts(int first, int last)
{
    const auto [spanFirst, spanLast] = ephemeralPortSpan();
    if (first <= last && first >= 1024 && last <= 65535 && (last < spanFirst || first > spanLast)) {
        return {};
    }
    return "test ports " + std::to_string(first) + "-" + std::to_string(last) +
           " are not outside the ephemeral span " + std::to_string(spanFirst) + "-" +
           std::to_string(spanLast) +
           " (net.ipv4.ip_local_port_range), where any program's connections can hold them";
}

// Holds the loopback ports first..last for this process while it lives. A test's ports are its own
// within one suite, but the suites of two checkouts on one machine (clean clones side by side) run
// the same test on the same ports at once, and an instance of one then finds its ports taken or
// answers the other's. Each port is a lock file in the machine's temporary folder, taken in
// ascending order and held until the lease goes, so the later run of a test waits for the earlier
// one's instances to end. Leases of one process share their ports. A lock not had within
// `patienceMs` is gone without, as before the leases. Ports unfit for a test (unfitTestPorts)
// are refused.
class PortLease {
  public:
    PortLease(int first, int last, int patienceMs = 240'000)
    {
        if (const std::string unfit = unfitTestPorts(first, last); !unfit.empty()) {
            throw std::invalid_argument(unfit);
        }
        // The machine's own temporary folder: each test process has a TMPDIR of its own.
        const QString folder = QStringLiteral("/tmp/quorvan-test-ports");
        QDir().mkpath(folder);
        QElapsedTimer waited;
        waited.start();
        for (int port = first; port <= last; ++port) {
            Held& held = heldPorts()[port];
            if (held.leases++ > 0) {
                m_ports.push_back(port);
                continue;
            }
            const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QString::number(port));
            held.fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            while (held.fd >= 0 && ::flock(held.fd, LOCK_EX | LOCK_NB) != 0) {
                if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() > patienceMs) {
                    break;
                }
                ::usleep(20'000);
            }
            m_ports.push_back(port);
        }
    }
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;
    ~PortLease()
    {
        for (const int port : m_ports) {
            Held& held = heldPorts()[port];
            if (--held.leases == 0) {
                if (held.fd >= 0) {
                    ::close(held.fd);
                }
                heldPorts().erase(port);
            }
        }
    }

  private:
    struct Held {
        int leases = 0;
        int fd = -1;
    };
    // Leases are made and ended on the test's main thread.
    static std::map<int, Held>& heldPorts()
    {
        static std::map<int, Held> held;
        return held;
    }

    std::vector<int> m_ports;
};

} // namespace quorvan::test
