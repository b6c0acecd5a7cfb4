#pragma once

#include "foundation/runtime/http_exchange.h"
#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan::sharing {

// A contact device's server, as resolved and verified for one request.
struct SharingTarget {
    QString host;
    int port = 0;
    bool operator==(const SharingTarget&) const = default;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One HTTP exchange: a status and body when the other side answered; none with the client's error
// when no answer came (refused, unknown host, time-out).
struct SharingHttpReply {
    // The longest body taken from a contact: as much as its server takes in one request. A longer
    // one is dropped unread and given as an error.
    static constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;
    // Members and elements of a reply read as a plain object: a health answer, an error, or a
    // package (whose own text the package's limits bound).
    static constexpr std::size_t kMaxJsonItems = 64;

    std::optional<int> status;
    QByteArray body;
    QString error;
};

// How a sealed sharing request reaches a contact's device. One attempt, never a retry.
class SharingRequestTransport {
  public:
    virtual ~SharingRequestTransport() = default;
    virtual QCoro::Task<SharingHttpReply> post(SharingTarget target, QString path, HttpHeaders headers,
                                               QByteArray body) = 0;
    // GET of a small route (the health probe); the same reply shape.
    virtual QCoro::Task<SharingHttpReply> get(SharingTarget target, QString pathAndQuery, int timeoutMs) = 0;
};

// Plain HTTP on the local network, each request over a connection of its own (HttpExchange) with
// its own time-out, which bounds the whole exchange as well as each wait for a byte, and the
// heads of the answer at kMaxHeadBytes: whoever answers in a contact's place holds up only its own
// request. Requests still in flight when it goes end as cancelAll() ends them.
class HttpSharingTransport : public SharingRequestTransport {
  public:
    // The most the heads of one answer may hold: a contact's server sends a few short ones.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;

    explicit HttpSharingTransport(int timeoutMs = 60'000);
    ~HttpSharingTransport() override;

    QCoro::Task<SharingHttpReply> post(SharingTarget target, QString path, HttpHeaders headers,
                                       QByteArray body) override;
    QCoro::Task<SharingHttpReply> get(SharingTarget target, QString pathAndQuery, int timeoutMs) override;

    // Ends every request in flight as cancelled work: its caller resumes before this returns, with
    // TaskCancelled (see HttpSyncTransport::cancelAll). Gives how many there were.
    int cancelAll() { return m_exchanges.cancelAll(); }

  private:
    QCoro::Task<SharingHttpReply> exchange(SharingTarget target, QByteArray method, QString pathAndQuery,
                                           HttpHeaders headers, QByteArray body, int timeoutMs);

    int m_timeoutMs;
    HttpExchanges m_exchanges;
    TaskScope m_tasks{QStringLiteral("HttpSharingTransport")};
};

} // namespace quorvan::sharing
