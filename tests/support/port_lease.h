#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace quorvan::test {

// Holds the loopback ports first..last for this process while it lives. A test's ports are its own
// within one suite, but the suites of two checkouts on one machine (clean clones side by side) run
// the same test on the same ports at once, and an instance of one then finds its ports taken or
// answers the other's. Each port is a lock file in the machine's temporary folder, taken in
// ascending order and held until the lease goes, so the later run of a test waits for the earlier
// one's instances to end. Leases of one process share their ports. A lock not had within
// `patienceMs` is gone without, as before the leases.
class PortLease {
  public:
    PortLease(int first, int last, int patienceMs = 240'000)
    {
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
