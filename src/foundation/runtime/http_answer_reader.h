#pragma once

#include "foundation/runtime/reply_ceiling.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace quorvan {

// The bytes of one HTTP/1.1 answer read as they arrive, apart from any socket (HttpExchange feeds
// it). Its verdict never depends on how the bytes are cut into pieces: every bound is judged on
// what a line or head holds so far, so a piece that ends inside a line is judged as the whole
// line would be. The heads together (interim ones and a chunked body's trailers included) are
// cut at `maxHeadBytes`, the body at `maxBodyBytes`; a length the answer announces is compared
// with what room is left before anything is added to it.
class HttpAnswerReader {
  public:
    struct Limits {
        qint64 maxHeadBytes = 64 * 1024;
        qint64 maxBodyBytes = 16 * 1024 * 1024;
    };
    enum class Verdict { reading, whole, headTooLong, bodyTooLong, malformed, cut };
    // A chunk-size line carries a hexadecimal number and perhaps an extension; nothing needs more.
    static constexpr qsizetype kMaxChunkLineBytes = 1024;

    explicit HttpAnswerReader(Limits limits);

    // Takes the next bytes of the answer; once the verdict is in, the rest is ignored.
    Verdict feed(QByteArrayView bytes);
    // The connection closed: a body without a length ends there, anything else was cut.
    Verdict close();

    Verdict verdict() const { return m_verdict; }
    QString errorString() const { return m_error; }
    int status() const { return m_status; }
    // The fields of the answer's own head (not of an interim one), names in lower case, in the order
    // they came.
    const QList<std::pair<QByteArray, QByteArray>>& headers() const { return m_headers; }
    // The body once the answer is whole; empty after any other verdict.
    QByteArray takeBody() { return m_body.take(); }

  private:
    enum class Stage { head, body, chunkSize, chunkData, chunkEnd, trailers };

    // What a step of reading came to: the verdict is in, more bytes are needed, or it goes on.
    enum class Step { ended, waiting, next };

    // Each gives false once the verdict is in.
    bool readHead();
    bool takeHead(const QByteArray& head);
    bool readBody();
    Step readChunkSize();
    Step readTrailer();
    // Where the next "\r\n" (or, for a head, "\r\n\r\n") starts in what is pending, searched only
    // in what was not searched before.
    qsizetype findEnd(QByteArrayView end);
    void take(qsizetype bytes);
    bool end(Verdict verdict, const QString& error = {});
    bool headTooLong();
    bool bodyTooLong();

    Limits m_limits;
    Stage m_stage = Stage::head;
    // What came and is not yet read; the first `m_taken` bytes of it were.
    QByteArrayView pending() const { return QByteArrayView(m_pending).sliced(m_taken); }
    QByteArray m_pending;
    qsizetype m_taken = 0;
    // How much of what is pending was searched for its line's end already.
    qsizetype m_searched = 0;
    qint64 m_headBytes = 0;
    int m_status = 0;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    std::optional<qint64> m_length;
    qint64 m_chunkLeft = 0;
    BodyCeiling m_body;
    Verdict m_verdict = Verdict::reading;
    QString m_error;
};

} // namespace quorvan
