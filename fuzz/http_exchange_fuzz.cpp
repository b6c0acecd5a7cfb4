#include "foundation/runtime/http_answer_reader.h"
#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>

using namespace quorvan;

namespace {

// Limits small enough that heads, trailers and bodies past them are within a fuzzer's reach.
constexpr HttpAnswerReader::Limits kLimits{4 * 1024, 16 * 1024};

struct Outcome {
    HttpAnswerReader::Verdict verdict;
    int status;
    QByteArray body;
    bool operator==(const Outcome&) const = default;
};

// Pieces of 1 to 64 bytes, their sizes drawn from a generator seeded by the input itself, so
// that every run of an input cuts it the same way.
class PieceSizes {
  public:
    explicit PieceSizes(const QByteArray& bytes) : m_state(0x9e3779b97f4a7c15ULL)
    {
        for (const char c : bytes) {
            m_state = (m_state ^ std::uint8_t(c)) * 0x100000001b3ULL;
        }
    }
    qsizetype next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return qsizetype(1 + m_state % 64);
    }

  private:
    std::uint64_t m_state;
};

template <class Sizes> Outcome readIn(const QByteArray& bytes, Sizes&& sizes)
{
    HttpAnswerReader reader(kLimits);
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype piece = std::min(sizes(), bytes.size() - at);
        reader.feed(QByteArrayView(bytes).sliced(at, piece));
        at += piece;
    }
    reader.close();
    return {reader.verdict(), reader.status(), reader.takeBody()};
}

void differ(const char* how, const Outcome& whole, const Outcome& cut)
{
    std::fprintf(stderr,
                 "the answer read %s came to verdict %d, status %d, %lld body bytes; whole to %d, %d, %lld\n",
                 how, int(cut.verdict), cut.status, static_cast<long long>(cut.body.size()),
                 int(whole.verdict), whole.status, static_cast<long long>(whole.body.size()));
    std::abort();
}

} // namespace

// An answer to one request, as a peer or server sends it: read whole, a byte at a time, and in
// pieces of input-drawn sizes, it comes to the same verdict, status and body each way.
QUORVAN_FUZZ_TARGET(http_exchange)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const Outcome whole = readIn(bytes, [&] { return std::max<qsizetype>(1, bytes.size()); });
    PieceSizes sizes(bytes);
    if (const Outcome cut = readIn(bytes, [&] { return sizes.next(); }); !(cut == whole)) {
        differ("in pieces", whole, cut);
    }
    if (const Outcome cut = readIn(bytes, [] { return qsizetype(1); }); !(cut == whole)) {
        differ("a byte at a time", whole, cut);
    }
    return 0;
}
