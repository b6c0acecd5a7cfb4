#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>
#include <QtGlobal>

#include <utility>

class QNetworkReply;

namespace quorvan {

// The one rule for how much of an answer's body a network client takes, whoever reads the bytes
// (ReplyCeiling below for QNetworkAccessManager's replies, HttpExchange for its own connections):
// the body is kept up to the ceiling, and once it would run past it (or a longer one is announced)
// nothing is kept and nothing more is taken.
class BodyCeiling {
  public:
    explicit BodyCeiling(qint64 maxBytes) : m_maxBytes(maxBytes) {}

    // False, with the body dropped, once it runs past the ceiling.
    bool append(const char* data, qint64 size);
    bool announce(qint64 length);
    bool exceeded() const { return m_exceeded; }
    // How much more may come without passing the ceiling.
    qint64 room() const { return m_maxBytes - m_body.size(); }
    qint64 maxBytes() const { return m_maxBytes; }
    qint64 size() const { return m_body.size(); }
    QByteArray take() { return std::exchange(m_body, {}); }

  private:
    void exceed();

    qint64 m_maxBytes;
    QByteArray m_body;
    bool m_exceeded = false;
};

// The one bound on what a network client takes from a reply, for every client that talks to a
// server it does not control. Whoever answers may send any amount at any speed, announced or not:
// the reply's read buffer is bounded, so the network thread stops reading once it is full, and the
// body is taken from it as it arrives. The moment the body runs past the ceiling (or a longer one
// is announced) nothing more is read and the reply is aborted; the abort is queued so that the
// reply never finishes inside one of its own signals. Construct it right after the request is
// sent, before the event loop runs again, and hold it for as long as the reply is awaited.
class ReplyCeiling {
  public:
    // What the network thread holds for the reply before it waits for this to take it.
    static constexpr qint64 kReadBufferBytes = 256 * 1024;

    ReplyCeiling(QNetworkReply* reply, qint64 maxBytes);
    ~ReplyCeiling();
    ReplyCeiling(const ReplyCeiling&) = delete;
    ReplyCeiling& operator=(const ReplyCeiling&) = delete;

    // True when the body ran past the ceiling (the reply was then aborted, or is still to be).
    bool exceeded();
    // The whole body once the reply finished: what was taken so far and what is still buffered.
    // Empty when the ceiling was passed.
    QByteArray takeBody();

  private:
    void take();
    void abortLater();

    QPointer<QNetworkReply> m_reply;
    BodyCeiling m_body;
    QMetaObject::Connection m_byLength;
    QMetaObject::Connection m_byData;
};

} // namespace quorvan
