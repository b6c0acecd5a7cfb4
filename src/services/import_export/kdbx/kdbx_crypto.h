#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <initializer_list>

namespace quorvan {

// The outer cipher identifiers a database header may name.
namespace KdbxCipher {
QByteArray aes256();
QByteArray chaCha20();
QByteArray twofish();
} // namespace KdbxCipher

// The key schedule of the outer format. Pure functions; results holding key material are wiped
// by the caller.
class KdbxCrypto {
  public:
    static QByteArray sha256Of(const QByteArray& data);
    static QByteArray sha512Of(const QByteArray& data);
    static QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
    // The MAC of the parts one after another, without joining them first.
    static QByteArray hmacSha256(const QByteArray& key, std::initializer_list<QByteArrayView> parts);
    // SHA-256(masterSeed || transformedKey)
    static QByteArray encryptionKey(const QByteArray& masterSeed, const QByteArray& transformedKey);
    // SHA-512(masterSeed || transformedKey || 0x01)
    static QByteArray hmacBaseKey(const QByteArray& masterSeed, const QByteArray& transformedKey);
    // SHA-512(index as 8 bytes little-endian || baseKey)
    static QByteArray blockHmacKey(const QByteArray& baseKey, quint64 index);
};

// Digest, MAC and start-bytes comparison whose time does not depend on where the inputs differ.
bool kdbxConstantTimeEquals(const QByteArray& a, const QByteArray& b);

} // namespace quorvan
