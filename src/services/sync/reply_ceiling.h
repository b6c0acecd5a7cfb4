#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QtGlobal>

class QNetworkReply;

namespace quorvan::sync {

// Cuts a network reply off once its body runs past a ceiling, whether its length was announced or
// not: whoever answers in a peer's place could send any amount. The abort is queued so that the
// reply never finishes inside one of its own signals. Held for as long as the reply is awaited.
class ReplyCeiling {
  public:
    ReplyCeiling(QNetworkReply* reply, qint64 maxBytes);
    ~ReplyCeiling();
    ReplyCeiling(const ReplyCeiling&) = delete;
    ReplyCeiling& operator=(const ReplyCeiling&) = delete;

    // True when the body ran past the ceiling (the reply was then aborted, or is still to be).
    bool exceeded() const;

  private:
    void check(qint64 bytes);

    QPointer<QNetworkReply> m_reply;
    qint64 m_maxBytes;
    bool m_exceeded = false;
    QMetaObject::Connection m_byLength;
    QMetaObject::Connection m_byProgress;
};

} // namespace quorvan::sync
