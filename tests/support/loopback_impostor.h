#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvan::test {

// Something answering in a server's place on a loopback port of its own, from a thread of its own
// so that it goes on while the test's event loop stands still. It takes every connection, reads
// the request's head and then never finishes its answer: it floods an endless chunked body as
// fast as the client takes it (up to `floodCapBytes`, so that a client without a bound cannot
// take the test machine's memory), sends header lines or "100 Continue" heads without end, or
// trickles a body one byte at a time. Ends what it holds when it goes.
class LoopbackImpostor {
  public:
    enum class Mode { floodChunked, endlessHeaderLines, endlessContinues, trickleBody };

    explicit LoopbackImpostor(Mode mode, qint64 floodCapBytes = 64 * 1024 * 1024,
                              std::chrono::milliseconds trickleEvery = std::chrono::milliseconds(2000))
        : m_mode(mode), m_cap(floodCapBytes), m_trickleEvery(trickleEvery)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(m_listener, 16) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackImpostor()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    LoopbackImpostor(const LoopbackImpostor&) = delete;
    LoopbackImpostor& operator=(const LoopbackImpostor&) = delete;

    quint16 port() const { return m_port; }
    // Bytes handed to the kernel for the clients so far, and the requests whose head was read.
    qint64 written() const { return m_written; }
    int requests() const { return m_requests; }
    // The connections the client closed: once it has, nothing more of them is read.
    int clientsGone() const { return m_clientsGone; }

  private:
    bool readable(int fd, int timeoutMs) const
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }
    // False once the client is gone or the impostor stops.
    bool send(int fd, const QByteArray& bytes)
    {
        qint64 done = 0;
        while (done < bytes.size() && !m_stop) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += n;
            m_written += n;
        }
        return !m_stop;
    }
    bool readHead(int fd)
    {
        QByteArray head;
        while (!m_stop && !head.contains("\r\n\r\n")) {
            if (!readable(fd, 20)) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            head.append(buffer, n);
        }
        ++m_requests;
        return !m_stop;
    }
    void answer(int fd)
    {
        if (!readHead(fd)) {
            return;
        }
        switch (m_mode) {
        case Mode::floodChunked: {
            if (!send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                          "chunked\r\n\r\n")) {
                return;
            }
            const QByteArray chunk = "100000\r\n" + QByteArray(0x100000, 'A') + "\r\n";
            while (m_written < m_cap && send(fd, chunk)) {
            }
            break;
        }
        case Mode::endlessHeaderLines: {
            const QByteArray line = "X-Pad: " + QByteArray(1016, 'p') + "\r\n";
            if (!send(fd, "HTTP/1.1 200 OK\r\n")) {
                return;
            }
            while (m_written < m_cap && send(fd, line)) {
            }
            break;
        }
        case Mode::endlessContinues:
            while (m_written < m_cap && send(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
            }
            break;
        case Mode::trickleBody:
            if (!send(
                    fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")) {
                return;
            }
            for (;;) {
                if (!send(fd, "{")) {
                    return;
                }
                const auto next = std::chrono::steady_clock::now() + m_trickleEvery;
                while (!m_stop && std::chrono::steady_clock::now() < next) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        // Holds the connection until the client lets go.
        while (!m_stop) {
            char buffer[4096];
            if (readable(fd, 20) && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                return;
            }
        }
    }
    void serve()
    {
        std::vector<std::thread> connections;
        while (!m_stop) {
            if (!readable(m_listener, 20)) {
                continue;
            }
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            connections.emplace_back([this, fd] {
                answer(fd);
                if (!m_stop) {
                    ++m_clientsGone;
                }
                ::close(fd);
            });
        }
        for (auto& connection : connections) {
            connection.join();
        }
    }

    Mode m_mode;
    qint64 m_cap;
    std::chrono::milliseconds m_trickleEvery;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_written{0};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_clientsGone{0};
    std::thread m_thread;
};

} // namespace quorvan::test
