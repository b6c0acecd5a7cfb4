/*
 * Decodes little-endian integers and cuts byte runs out of a buffer. Each read passes through
 * require() before it moves the position, so a read that throws leaves the position where it was.
 * The free kdbxLe functions check no length, so their callers must.
 */
#include "services/import_export/kdbx/kdbx_byte_reader.h"

#include "services/import_export/kdbx/kdbx_errors.h"

namespace quorvan {

quint32 kdbxLe32(const char* data)
{
    // Unsigned bytes keep a value such as 0xFF from being sign-extended over the higher bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

quint64 kdbxLe64(const char* data)
{
    return quint64(kdbxLe32(data)) | (quint64(kdbxLe32(data + 4)) << 32);
}

QByteArray kdbxLeBytes(quint64 value, int size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // The lowest byte goes first: 258 with size 4 gives 02 01 00 00. A size above 8 would
        // shift by 64 bits or more, which is undefined.
        out[i] = char((value >> (8 * i)) & 0xFF);
    }
    return out;
}

void KdbxByteReader::require(qint64 n) const
{
    // A signed length can be negative: 0xFFFFFFFF read through readInt32() is -1.
    if (n < 0 || m_pos + n > m_bytes.size()) {
        throw KdbxFormatException(QStringLiteral("unexpected end of file: wanted %1 bytes at %2, %3 left")
                                      .arg(n)
                                      .arg(m_pos)
                                      .arg(m_bytes.size() - m_pos));
    }
}

QByteArray KdbxByteReader::readBytes(qint64 n)
{
    require(n);
    QByteArray out = m_bytes.mid(m_pos, n);
    m_pos += n;
    return out;
}

quint8 KdbxByteReader::readUint8()
{
    require(1);
    return quint8(m_bytes[m_pos++]);
}

quint16 KdbxByteReader::readUint16()
{
    require(2);
    const auto* p = reinterpret_cast<const unsigned char*>(m_bytes.constData() + m_pos);
    m_pos += 2;
    return quint16(p[0] | (p[1] << 8));
}

quint32 KdbxByteReader::readUint32()
{
    require(4);
    const quint32 v = kdbxLe32(m_bytes.constData() + m_pos);
    m_pos += 4;
    return v;
}

quint64 KdbxByteReader::readUint64()
{
    require(8);
    const quint64 v = kdbxLe64(m_bytes.constData() + m_pos);
    m_pos += 8;
    return v;
}

QByteArray KdbxByteReader::readRemaining()
{
    return readBytes(remaining());
}

} // namespace quorvan
