/*
 * Encodes and decodes Base64 through tables built at compile time, and decodes UTF-8 without
 * tolerating errors. Encoding handles three bytes at a time and pads the remainder. Decoding
 * checks length and padding first, runs whole groups through a fast loop that only gathers
 * evidence of bad symbols, and then uses a slower loop for the last partial group or to locate the
 * error. The string and byte variants all lead into the same two routines.
 */
#include "foundation/crypto/base64.h"

#include "foundation/crypto/crypto_error.h"

#include <QStringDecoder>

#include <array>
#include <cstring>

namespace quorvan::base64 {

namespace {

// The value of each byte in the alphabet, -1 outside it.
constexpr std::array<qint8, 256> kSymbolValues = [] {
    // The padding sign is left at -1 as well, which is how decodeView() notices one in the middle
    // of the text.
    std::array<qint8, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 26; ++i) {
        values[size_t('A' + i)] = qint8(i);
        values[size_t('a' + i)] = qint8(26 + i);
    }
    for (int i = 0; i < 10; ++i) {
        values[size_t('0' + i)] = qint8(52 + i);
    }
    values[size_t('+')] = 62;
    values[size_t('/')] = 63;
    return values;
}();

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of every 12 bits, so that encoding takes two look-ups per three bytes.
constexpr std::array<std::array<char, 2>, 4096> kSymbolPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t i = 0; i < pairs.size(); ++i) {
        pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    }
    return pairs;
}();

// Each symbol's bits already in place for its position in a group of four; anything outside the
// alphabet carries a bit no symbol has.
constexpr quint32 kNotASymbol = 0x80000000U;
// The shifts are 18, 12, 6 and 0, so four entries combine with a plain OR into 24 bits. Bit 31
// therefore stays free for the marker, which survives the OR.
constexpr std::array<std::array<quint32, 256>, 4> kGroupValues = [] {
    std::array<std::array<quint32, 256>, 4> tables{};
    for (size_t position = 0; position < 4; ++position) {
        for (size_t c = 0; c < 256; ++c) {
            const int value = kSymbolValues[c];
            tables[position][c] = value < 0 ? kNotASymbol : quint32(value) << (18 - 6 * position);
        }
    }
    return tables;
}();

[[noreturn]] void fail(const QString& what)
{
    throw CryptoFormatError(QStringLiteral("Invalid Base64: ") + what);
}

} // namespace

QString encode(const QByteArray& bytes)
{
    return QString::fromLatin1(encodeToBytes(bytes));
}

// The caller provides encodedSize() characters of room, and no terminator is written. "Man" is
// 0x4D616E: the upper 12 bits, 0x4D6, look up "TW" and the lower 12, 0x16E, look up "Fu".
void encodeInto(QByteArrayView bytes, char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype whole = bytes.size() / 3 * 3;
    for (qsizetype i = 0; i < whole; i += 3, out += 4) {
        const quint32 v = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | quint32(in[i + 2]);
        std::memcpy(out, kSymbolPairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kSymbolPairs[v & 0xfff].data(), 2);
    }
    const qsizetype left = bytes.size() - whole;
    // One or two bytes remain, and the missing bits are zero: "M" becomes "TQ==" and "Ma" becomes
    // "TWE=".
    if (left > 0) {
        const quint32 v = (quint32(in[whole]) << 16) | (left == 2 ? quint32(in[whole + 1]) << 8 : 0U);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

QByteArray encodeToBytes(QByteArrayView bytes)
{
    QByteArray out(encodedSize(bytes.size()), Qt::Uninitialized);
    encodeInto(bytes, out.data());
    return out;
}

QByteArray decode(const QString& text)
{
    // Checked before toLatin1(), which cannot represent every character and would replace some of
    // them.
    for (const QChar c : text) {
        if (c.unicode() > 0x7f) {
            fail(QStringLiteral("character outside the alphabet"));
        }
    }
    return decode(text.toLatin1());
}

QByteArray decode(const QByteArray& text)
{
    return decodeView(text);
}

QByteArray decodeView(QByteArrayView text)
{
    const qsizetype length = text.size();
    if (length % 4 != 0) {
        fail(QStringLiteral("length is not a multiple of 4"));
    }
    // At most two signs are taken as padding. "TQ==" leaves 2 symbols and one output byte, "TWE="
    // leaves 3 symbols and two bytes. A further "=" counts as a symbol and is refused below.
    qsizetype padding = 0;
    if (length > 0 && text[length - 1] == '=') {
        padding = (length > 1 && text[length - 2] == '=') ? 2 : 1;
    }
    const qsizetype symbols = length - padding;
    // Written in place: attachment chunks and sealed packages decode hundreds of KiB at a time.
    QByteArray out(symbols / 4 * 3 + (padding == 1 ? 2 : padding == 2 ? 1 : 0), Qt::Uninitialized);
    char* next = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Whole groups of four symbols through one table look-up each, checked together at the end.
    const qsizetype groups = symbols / 4;
    // Collects the marker bit of all groups, so the loop needs no branch per symbol. Bytes written
    // from a bad group do no harm, since the loop below then throws before out is returned.
    quint32 seen = 0;
    for (qsizetype g = 0; g < groups; ++g, next += 3) {
        const unsigned char* s = in + g * 4;
        const quint32 v =
            kGroupValues[0][s[0]] | kGroupValues[1][s[1]] | kGroupValues[2][s[2]] | kGroupValues[3][s[3]];
        seen |= v;
        next[0] = char(v >> 16);
        next[1] = char(v >> 8);
        next[2] = char(v);
    }
    // The first bad symbol is named, as the symbol-by-symbol reading below would.
    const qsizetype checked = (seen & kNotASymbol) != 0 ? 0 : groups * 4;
    // If the groups were good, this reads just the 2 or 3 symbols left over. Otherwise it starts
    // again from the first symbol and throws at the bad one.
    quint32 accumulator = 0;
    for (qsizetype i = checked; i < symbols; ++i) {
        const int value = kSymbolValues[in[i]];
        if (value < 0) {
            fail(in[i] == '=' ? QStringLiteral("padding inside the text")
                              : QStringLiteral("character outside the alphabet at ") + QString::number(i));
        }
        accumulator = (accumulator << 6) | quint32(value);
    }
    // Three symbols hold 18 bits, of which the last 2 are filler; two symbols hold 12 bits with 4
    // of filler. For "TWE=" the accumulator is 79236: shifted by 10 it gives 77, "M", and by 2 its
    // low byte is 97, "a".
    if (padding == 1) {
        *next++ = char(accumulator >> 10);
        *next++ = char(accumulator >> 2);
    } else if (padding == 2) {
        *next++ = char(accumulator >> 4);
    }
    return out;
}

} // namespace quorvan::base64

namespace quorvan {

QString decodeUtf8Strict(const QByteArray& bytes, const char* what)
{
    // Stateless makes a sequence cut off at the end an error instead of holding it back for a
    // later call.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // Decoding happens on conversion to QString, so the type must be spelled out here for
    // hasError() to have a result to report.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw CryptoFormatError(QString::fromLatin1(what) + QStringLiteral(" is not valid UTF-8"));
    }
    return text;
}

} // namespace quorvan
