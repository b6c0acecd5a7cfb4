#pragma once

#include "foundation/runtime/in_flight_replies.h"
#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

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

// Plain HTTP on the local network, a fresh request per call with its own time-out, which bounds the
// whole exchange as well as each wait for a byte. Requests still in flight when it goes end as
// cancelAll() ends them.
class HttpSharingTransport : public SharingRequestTransport {
  public:
    explicit HttpSharingTransport(int timeoutMs = 60'000);
    ~HttpSharingTransport() override;

    QCoro::Task<SharingHttpReply> post(SharingTarget target, QString path, HttpHeaders headers,
                                       QByteArray body) override;
    QCoro::Task<SharingHttpReply> get(SharingTarget target, QString pathAndQuery, int timeoutMs) override;

    // Ends every request in flight as cancelled work: its caller resumes before this returns, with
    // TaskCancelled (see HttpSyncTransport::cancelAll). Gives how many there were.
    int cancelAll() { return m_replies.cancelAll(); }

  private:
    QCoro::Task<SharingHttpReply> finish(QNetworkReply* raw, int deadlineMs);

    int m_timeoutMs;
    std::unique_ptr<QNetworkAccessManager> m_network;
    InFlightReplies m_replies;
    TaskScope m_tasks{QStringLiteral("HttpSharingTransport")};
};

} // namespace quorvan::sharing
