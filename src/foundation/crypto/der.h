#pragma once

#include <QByteArray>
#include <QList>

// Minimal DER writer and bounds-checked reader for the RSA key structures.
namespace quorvan::der {

enum Tag : unsigned char { Integer = 0x02, BitString = 0x03, Null = 0x05, ObjectId = 0x06, Sequence = 0x30 };

QByteArray encodeLength(qsizetype length);
QByteArray tlv(unsigned char tag, const QByteArray& content);
// Unsigned big-endian magnitude; a 0x00 is put in front when the top bit is set.
QByteArray integer(const QByteArray& magnitude);
QByteArray sequence(const QList<QByteArray>& members);
QByteArray bitString(const QByteArray& content);

struct Element {
    unsigned char tag = 0;
    QByteArray content;
};

// Reads one element at the start of bytes; with exact, nothing may follow it. Throws
// CryptoFormatError on a truncated, indefinite or oversized length.
Element readElement(const QByteArray& bytes, qsizetype& offset);
Element readSingle(const QByteArray& bytes);
// The members of a SEQUENCE's content.
QList<Element> readMembers(const QByteArray& content);
// The magnitude of a non-negative INTEGER, leading zero bytes removed (zero gives one 0x00).
QByteArray integerMagnitude(const Element& element);

} // namespace quorvan::der
