/*
 * Parses an HTTP/1 answer piece by piece as bytes arrive, keeping the head and body within set
 * limits. feed() buffers a piece and runs the stage machine: the head picks a plain body or
 * chunks, and chunks cycle through size, data and line end until a zero size leads to the
 * trailers. Bytes used are only counted in m_taken while a piece is read, and dropped from the
 * buffer afterwards. The first verdict other than reading is final, and close() settles an answer
 * still open when the connection ends.
 */
#include "foundation/runtime/http_answer_reader.h"

#include <QList>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace quorvan {

namespace {

constexpr qint64 kLargest = std::numeric_limits<qint64>::max();

// The value of one digit of this base, or -1.
int digitValue(char c, int base)
{
    static constexpr std::string_view kDigits = "0123456789abcdef";
    const char lower = c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c;
    // Cutting the digit table to the base makes 'a' to 'f' fail in base 10 yet count as 10 to 15
    // in base 16.
    const std::size_t at = kDigits.substr(0, std::size_t(base)).find(lower);
    return at == std::string_view::npos ? -1 : int(at);
}

// The number a peer wrote in digits of this base, no sign, no prefix; none when it is not one.
// A number past what 64 bits hold stays at the largest they do, which passes every ceiling, so
// that no sum or product of a peer's number can overflow.
std::optional<qint64> numberOf(QByteArrayView digits, int base)
{
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (const char c : digits) {
        const int digit = digitValue(c, base);
        if (digit < 0) {
            return std::nullopt;
        }
        // The limit is tested by division before multiplying. In base 16, fifteen digits
        // 7ffffffffffffff followed by f still give exactly the largest value; one more digit would
        // pass it, so the value sticks there, and further digits keep it there.
        value = value > (kLargest - digit) / base ? kLargest : value * base + digit;
    }
    return value;
}

QByteArrayView trimmedView(QByteArrayView bytes)
{
    while (!bytes.isEmpty() && (bytes.front() == ' ' || bytes.front() == '\t')) {
        bytes = bytes.sliced(1);
    }
    while (!bytes.isEmpty() && (bytes.back() == ' ' || bytes.back() == '\t')) {
        bytes.chop(1);
    }
    return bytes;
}

} // namespace

HttpAnswerReader::HttpAnswerReader(Limits limits) : m_limits(limits), m_body(limits.maxBodyBytes) {}

HttpAnswerReader::Verdict HttpAnswerReader::feed(QByteArrayView bytes)
{
    // Bytes that come after the verdict are ignored, so a caller may go on feeding without
    // changing the result.
    if (m_verdict != Verdict::reading || bytes.isEmpty()) {
        return m_verdict;
    }
    m_pending.append(bytes.data(), bytes.size());
    if (m_stage == Stage::head) {
        readHead();
    } else {
        readBody();
    }
    // What was taken goes once a piece is read, not at each step: an answer of many small chunks
    // would otherwise move the rest of its piece once for each.
    m_pending.remove(0, std::exchange(m_taken, 0));
    return m_verdict;
}

HttpAnswerReader::Verdict HttpAnswerReader::close()
{
    if (m_verdict != Verdict::reading) {
        return m_verdict;
    }
    // A body with neither a length nor chunks has no other end than the close, so here it is
    // whole. In the other stages, or with a length still unmet, the close came too early.
    if (m_stage == Stage::body && !m_length) {
        end(Verdict::whole);
    } else {
        end(Verdict::cut, QStringLiteral("the connection closed before the answer was whole"));
    }
    return m_verdict;
}

qsizetype HttpAnswerReader::findEnd(QByteArrayView end)
{
    // A piece may have ended inside the line's end: the search goes back that far.
    const qsizetype from = std::max<qsizetype>(0, m_searched - (end.size() - 1));
    // With 10 bytes searched for the four-byte head end, the next search starts at 7, so an end
    // split between two pieces is found without scanning everything again.
    const qsizetype found = pending().indexOf(end, from);
    m_searched = found < 0 ? pending().size() : 0;
    return found;
}

void HttpAnswerReader::take(qsizetype bytes)
{
    m_taken += bytes;
    // Search positions count from the start of the pending bytes, which has just moved, so the old
    // one no longer applies.
    m_searched = 0;
}

// Sets the final verdict and empties the buffer; a body that is not whole is thrown away. It
// returns false even for a whole answer, so that the reading methods can pass it straight on:
// false means finished, true means more bytes are needed.
bool HttpAnswerReader::end(Verdict verdict, const QString& error)
{
    m_verdict = verdict;
    m_error = error;
    m_pending.clear();
    m_taken = 0;
    if (verdict != Verdict::whole) {
        m_body.take();
    }
    return false;
}

bool HttpAnswerReader::headTooLong()
{
    return end(Verdict::headTooLong,
               QStringLiteral("the answer's heads are longer than %1 bytes").arg(m_limits.maxHeadBytes));
}

bool HttpAnswerReader::bodyTooLong()
{
    return end(Verdict::bodyTooLong,
               QStringLiteral("the answer is longer than %1 bytes").arg(m_limits.maxBodyBytes));
}

bool HttpAnswerReader::readHead()
{
    for (;;) {
        const qsizetype found = findEnd("\r\n\r\n");
        // Without its end, the head is longer still than what has come of it.
        const qint64 length = found < 0 ? pending().size() : found + 4;
        // m_headBytes carries over from interim heads, and trailers draw on it later. With a limit
        // of 100, an interim head of 30 bytes leaves 70 for what follows.
        if (length > m_limits.maxHeadBytes - m_headBytes) {
            return headTooLong();
        }
        if (found < 0) {
            return true;
        }
        m_headBytes += length;
        // takeHead() may call end(), which clears the buffer, so the head is copied rather than
        // viewed.
        const QByteArray head = pending().first(found).toByteArray();
        take(length);
        if (!takeHead(head)) {
            return false;
        }
        // The same piece may already hold body bytes, so reading goes straight on; otherwise they
        // would wait for another feed().
        if (m_stage != Stage::head) {
            return readBody();
        }
    }
}

bool HttpAnswerReader::takeHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.first().trimmed();
    // In "HTTP/1.1 200" the space is at index 8 and the status at 9 to 11, which makes 12 the
    // shortest length that can be read.
    bool ok = statusLine.startsWith("HTTP/1.") && statusLine.size() >= 12 && statusLine[8] == ' ';
    const int status = ok ? statusLine.mid(9, 3).toInt(&ok) : 0;
    // Status 101 would switch the connection to another protocol, so it is refused instead of
    // being skipped like the other interim heads.
    if (!ok || status < 100 || status > 999 || status == 101) {
        return end(Verdict::malformed, QStringLiteral("not an HTTP answer"));
    }
    if (status < 200) {
        // An interim head: the answer's own follows, within the same limit.
        return true;
    }
    m_status = status;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        m_headers.append({name, value});
        if (name == "content-length") {
            const std::optional<qint64> length = numberOf(value, 10);
            // A repeated length passes only if it agrees: 10 and 10 are fine, 10 and 11 are not.
            if (!length || (m_length && *m_length != *length)) {
                return end(Verdict::malformed, QStringLiteral("a wrong Content-Length"));
            }
            m_length = length;
        } else if (name == "transfer-encoding") {
            chunked = value.toLower().endsWith("chunked");
        }
    }
    if (chunked) {
        // Chunks mark their own end, so any Content-Length is dropped before it can be checked
        // against the body limit or used to end the body.
        m_length.reset();
        m_stage = Stage::chunkSize;
        return true;
    }
    if (m_length && !m_body.announce(*m_length)) {
        return bodyTooLong();
    }
    // These answers have no body bytes to wait for. Without this, a 204 with no length would stay
    // open until the connection closed.
    if (status == 204 || status == 304 || (m_length && *m_length == 0)) {
        return end(Verdict::whole);
    }
    m_stage = Stage::body;
    return true;
}

bool HttpAnswerReader::readBody()
{
    for (;;) {
        switch (m_stage) {
        case Stage::body: {
            // With a length of 10 and 8 bytes held, only 2 of a 5-byte piece are taken; the other
            // 3 are discarded when the answer ends.
            const qint64 take =
                m_length ? std::min<qint64>(pending().size(), *m_length - m_body.size()) : pending().size();
            if (!m_body.append(pending().data(), take)) {
                return bodyTooLong();
            }
            this->take(qsizetype(take));
            if (m_length && m_body.size() == *m_length) {
                return end(Verdict::whole);
            }
            return true;
        }
        case Stage::chunkSize:
            if (const Step step = readChunkSize(); step != Step::next) {
                return step == Step::waiting;
            }
            break;
        case Stage::chunkData: {
            const qint64 take = std::min<qint64>(pending().size(), m_chunkLeft);
            if (!m_body.append(pending().data(), take)) {
                return bodyTooLong();
            }
            this->take(qsizetype(take));
            m_chunkLeft -= take;
            // Bytes still missing mean the piece is used up, since the smaller of the two counts
            // was taken.
            if (m_chunkLeft > 0) {
                return true;
            }
            m_stage = Stage::chunkEnd;
            break;
        }
        case Stage::chunkEnd:
            if (pending().size() < 2) {
                // A lone "\r" may be the first half of the line end, so it waits; any other byte
                // is already wrong.
                if (!pending().isEmpty() && pending().front() != '\r') {
                    return end(Verdict::malformed, QStringLiteral("a chunk without its line end"));
                }
                return true;
            }
            if (!pending().startsWith("\r\n")) {
                return end(Verdict::malformed, QStringLiteral("a chunk without its line end"));
            }
            take(2);
            m_stage = Stage::chunkSize;
            break;
        case Stage::trailers:
            if (const Step step = readTrailer(); step != Step::next) {
                return step == Step::waiting;
            }
            break;
        case Stage::head:
            return true;
        }
    }
}

HttpAnswerReader::Step HttpAnswerReader::readChunkSize()
{
    const qsizetype found = findEnd("\r\n");
    // The line so far, without a "\r" that may be the start of its end.
    const qsizetype length = found >= 0 ? found : pending().size() - (pending().endsWith('\r') ? 1 : 0);
    // The check also runs on an unfinished line, so a peer that never ends it cannot make the
    // buffer grow without bound.
    if (length > kMaxChunkLineBytes) {
        end(Verdict::malformed,
            QStringLiteral("a chunk-size line longer than %1 bytes").arg(kMaxChunkLineBytes));
        return Step::ended;
    }
    if (found < 0) {
        return Step::waiting;
    }
    QByteArrayView line = pending().first(found);
    // Anything after a semicolon is ignored: "1a;x=y" is read as 1a, which is 26 bytes.
    if (const qsizetype extension = line.indexOf(';'); extension >= 0) {
        line = line.first(extension);
    }
    const std::optional<qint64> size = numberOf(trimmedView(line), 16);
    if (!size) {
        end(Verdict::malformed, QStringLiteral("a wrong chunk size"));
        return Step::ended;
    }
    take(found + 2);
    if (*size == 0) {
        m_stage = Stage::trailers;
        return Step::next;
    }
    // Against the room left, so that nothing is added to the peer's number.
    if (*size > m_body.room()) {
        bodyTooLong();
        return Step::ended;
    }
    m_chunkLeft = *size;
    m_stage = Stage::chunkData;
    return Step::next;
}

// Reads one line after the last chunk. Trailer lines are counted against the head limit but not
// added to m_headers, and an empty line completes the answer.
HttpAnswerReader::Step HttpAnswerReader::readTrailer()
{
    const qsizetype found = findEnd("\r\n");
    const qint64 length = found < 0 ? pending().size() : found + 2;
    if (length > m_limits.maxHeadBytes - m_headBytes) {
        headTooLong();
        return Step::ended;
    }
    if (found < 0) {
        return Step::waiting;
    }
    m_headBytes += length;
    take(qsizetype(length));
    if (found == 0) {
        end(Verdict::whole);
        return Step::ended;
    }
    return Step::next;
}

} // namespace quorvan
