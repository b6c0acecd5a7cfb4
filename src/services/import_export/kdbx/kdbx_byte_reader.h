#pragma once

#include <QByteArray>

#include <cstdint>

namespace quorvan {

// A little-endian view of bytes held in memory with a read position. Every read checks that
// enough bytes are left and returns copies.
class KdbxByteReader {
  public:
    explicit KdbxByteReader(QByteArray bytes) : m_bytes(std::move(bytes)) {}

    QByteArray readBytes(qint64 n);
    quint8 readUint8();
    quint16 readUint16();
    quint32 readUint32();
    qint32 readInt32() { return static_cast<qint32>(readUint32()); }
    quint64 readUint64();
    QByteArray readRemaining();
    QByteArray bytesReadSoFar() const { return m_bytes.left(m_pos); }
    qint64 position() const { return m_pos; }
    qint64 remaining() const { return m_bytes.size() - m_pos; }

    // Throws the end-of-file format error unless n more bytes are there.
    void require(qint64 n) const;

  private:
    QByteArray m_bytes;
    qint64 m_pos = 0;
};

// Little-endian decoding of fixed-size values from the start of a buffer that is long enough.
quint32 kdbxLe32(const char* data);
quint64 kdbxLe64(const char* data);
QByteArray kdbxLeBytes(quint64 value, int size);

} // namespace quorvan
