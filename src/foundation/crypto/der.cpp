/*
 * Writes and reads DER elements, each a tag, a length and the content. The writers build from the
 * inside out: members are encoded first and then wrapped, with the length worked out from the
 * finished content. The readers go the other way, one nesting level per call, moving an offset
 * through the bytes and throwing CryptoFormatError on input they do not accept.
 */
#include "foundation/crypto/der.h"

#include "foundation/crypto/crypto_error.h"

namespace quorvan::der {

namespace {
[[noreturn]] void fail(const char* what)
{
    throw CryptoFormatError(QStringLiteral("Invalid DER: ") + QString::fromLatin1(what));
}
} // namespace

// Below 128 the length is its own single byte; above that, the first byte is 0x80 plus the number
// of length bytes. 300 becomes 82 01 2C. Three length bytes are also the most readElement()
// accepts.
QByteArray encodeLength(qsizetype length)
{
    QByteArray out;
    if (length < 128) {
        out.append(char(length));
    } else if (length < 256) {
        out.append(char(0x81));
        out.append(char(length));
    } else if (length < 65536) {
        out.append(char(0x82));
        out.append(char(length >> 8));
        out.append(char(length));
    } else {
        out.append(char(0x83));
        out.append(char(length >> 16));
        out.append(char(length >> 8));
        out.append(char(length));
    }
    return out;
}

QByteArray tlv(unsigned char tag, const QByteArray& content)
{
    return char(tag) + encodeLength(content.size()) + content;
}

QByteArray integer(const QByteArray& magnitude)
{
    qsizetype start = 0;
    // Stops one byte before the end so that zero keeps a byte: 00 00 05 becomes 05, while 00 00
    // stays 00.
    while (start < magnitude.size() - 1 && magnitude[start] == '\0') {
        ++start;
    }
    QByteArray value = magnitude.isEmpty() ? QByteArray(1, '\0') : magnitude.mid(start);
    if (static_cast<unsigned char>(value[0]) & 0x80) {
        value.prepend('\0');
    }
    return tlv(Integer, value);
}

QByteArray sequence(const QList<QByteArray>& members)
{
    QByteArray content;
    for (const QByteArray& m : members) {
        content += m;
    }
    return tlv(Sequence, content);
}

QByteArray bitString(const QByteArray& content)
{
    // The leading byte is the number of unused bits at the end, zero for whole bytes.
    return tlv(BitString, '\0' + content);
}

// On success offset stands just behind the element, ready for the next call.
Element readElement(const QByteArray& bytes, qsizetype& offset)
{
    const qsizetype size = bytes.size();
    if (offset + 2 > size) {
        fail("truncated element");
    }
    Element e;
    e.tag = static_cast<unsigned char>(bytes[offset++]);
    // Five set low bits announce that the tag number continues in further bytes.
    if ((e.tag & 0x1f) == 0x1f) {
        fail("multi-byte tags are not supported");
    }
    const auto first = static_cast<unsigned char>(bytes[offset++]);
    qsizetype length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        const int count = first & 0x7f;
        if (count == 0) {
            fail("indefinite length");
        }
        if (count > 3) {
            fail("length too large");
        }
        if (offset + count > size) {
            fail("truncated length");
        }
        for (int i = 0; i < count; ++i) {
            length = (length << 8) | static_cast<unsigned char>(bytes[offset++]);
        }
    }
    // Compared with what is left, after the length bytes have been consumed; offset cannot exceed
    // size here.
    if (length > size - offset) {
        fail("truncated content");
    }
    e.content = bytes.mid(offset, length);
    offset += length;
    return e;
}

Element readSingle(const QByteArray& bytes)
{
    qsizetype offset = 0;
    Element e = readElement(bytes, offset);
    if (offset != bytes.size()) {
        fail("trailing bytes");
    }
    return e;
}

QList<Element> readMembers(const QByteArray& content)
{
    QList<Element> members;
    qsizetype offset = 0;
    // Ends because each read moves at least two bytes forward or throws. Empty content gives an
    // empty list.
    while (offset < content.size()) {
        members.append(readElement(content, offset));
    }
    return members;
}

QByteArray integerMagnitude(const Element& element)
{
    if (element.tag != Integer || element.content.isEmpty()) {
        fail("expected an INTEGER");
    }
    // The sign must be tested before zeros are stripped: 00 80 is the positive 128, but its
    // remaining 80 would look negative.
    if (static_cast<unsigned char>(element.content[0]) & 0x80) {
        fail("negative INTEGER");
    }
    qsizetype start = 0;
    while (start < element.content.size() - 1 && element.content[start] == '\0') {
        ++start;
    }
    return element.content.mid(start);
}

} // namespace quorvan::der
