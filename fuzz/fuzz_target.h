#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <utility>

// One entry per parser of outside input. Built with QUORVAN_FUZZ it is libFuzzer's
// LLVMFuzzerTestOneInput; in the normal build every target is linked into the corpus replay
// (fuzz_replay.cpp), which picks it by name and feeds it each file of tests/data/fuzz/<name>/.
// A target refuses bad input by catching the area's own errors (QuorvanError); anything else
// that escapes, and every crash, is a finding.
#ifdef QUORVAN_FUZZ_LIBFUZZER
#define QUORVAN_FUZZ_TARGET(name)                                                                            \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
namespace quorvan::fuzz {
using Entry = int (*)(const std::uint8_t* data, std::size_t size);
bool registerTarget(const char* name, Entry entry);
} // namespace quorvan::fuzz
#define QUORVAN_FUZZ_TARGET(name)                                                                            \
    static int fuzzEntry_##name(const std::uint8_t* data, std::size_t size);                                 \
    [[maybe_unused]] static const bool fuzzRegistered_##name =                                               \
        ::quorvan::fuzz::registerTarget(#name, fuzzEntry_##name);                                            \
    static int fuzzEntry_##name(const std::uint8_t* data, std::size_t size)
#endif

namespace quorvan::fuzz {

inline QByteArray bytesOf(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Runs one parse; the area's own refusal is the expected outcome for most inputs.
template <class Fn> void refusing(Fn&& fn)
{
    try {
        fn();
    } catch (const QuorvanError&) {
    }
}

// Splits the input at the first newline: a short leading text (a header, a second version) and the rest.
inline std::pair<QByteArray, QByteArray> splitFirstLine(const QByteArray& bytes)
{
    const qsizetype nl = bytes.indexOf('\n');
    if (nl < 0) {
        return {QByteArray(), bytes};
    }
    return {bytes.left(nl), bytes.mid(nl + 1)};
}

} // namespace quorvan::fuzz
