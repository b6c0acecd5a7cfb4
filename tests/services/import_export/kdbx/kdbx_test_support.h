/*
 * Turns plain bytes into the layers of a KDBX stream: gzip data, hash-framed blocks, HMAC-framed
 * blocks and AES-256-CBC ciphertext. Each builder takes and returns a QByteArray and keeps no
 * state, so a test can nest layers by passing one result into the next. Two more helpers load a
 * fixture from disk and turn the outcome of a call into text for comparison.
 */
#pragma once

// Builders of the block formats, so every stream layer can be read alone.

#include "foundation/crypto/openssl_util.h"
#include "services/import_export/kdbx/kdbx_byte_reader.h"
#include "services/import_export/kdbx/kdbx_crypto.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <openssl/evp.h>
#include <zlib.h>

#include <exception>
#include <functional>
#include <string>

namespace quorvan::test {

#ifdef QUORVAN_TEST_DATA_DIR
// A file that cannot be opened gives the same empty array as an empty file, so a misspelt name
// shows up later as a parse failure.
inline QByteArray kdbxFixture(const QString& name)
{
    QFile file(QStringLiteral(QUORVAN_TEST_DATA_DIR "/kdbx/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}
#endif

inline QByteArray gzipOf(const QByteArray& data)
{
    z_stream zs{};
    // Window bits of 15 select the full 32 KiB window; adding 16 makes zlib write a gzip header
    // and trailer instead of its own.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings made by deflateInit2, so it is asked afterwards. With that
    // much room a single Z_FINISH call can write the whole stream.
    QByteArray out(int(deflateBound(&zs, uLong(data.size()))) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

// With 10 bytes and a blockSize of 4 the chunks hold 4, 4 and 2 bytes under indexes 0 to 2, and
// the end block gets index 3. A blockSize of zero would never advance the loop.
inline QByteArray hashedBlocks(const QByteArray& data, int blockSize)
{
    QByteArray out;
    quint32 index = 0;
    for (qsizetype at = 0; at < data.size(); at += blockSize, ++index) {
        const QByteArray chunk = data.mid(at, blockSize);
        out += kdbxLeBytes(index, 4) + KdbxCrypto::sha256Of(chunk) + kdbxLeBytes(quint64(chunk.size()), 4) +
               chunk;
    }
    // The end block has size 0 and 32 zero bytes where the others carry a SHA-256. Empty input
    // gives this block alone, 40 bytes long.
    return out + kdbxLeBytes(index, 4) + QByteArray(32, '\0') + kdbxLeBytes(0, 4);
}

inline QByteArray hmacBlocks(const QByteArray& data, const QByteArray& baseKey, int blockSize)
{
    QByteArray out;
    quint64 index = 0;
    auto block = [&](const QByteArray& chunk) {
        const QByteArray size = kdbxLeBytes(quint64(chunk.size()), 4);
        // The index goes into both the block's key and the MAC input but is not written out, so a
        // reader has to count blocks itself, and swapped blocks fail their MAC.
        const QByteArray mac = KdbxCrypto::hmacSha256(KdbxCrypto::blockHmacKey(baseKey, index),
                                                      kdbxLeBytes(index, 8) + size + chunk);
        out += mac + size + chunk;
        ++index;
    };
    for (qsizetype at = 0; at < data.size(); at += blockSize) {
        block(data.mid(at, blockSize));
    }
    // Unlike the end block of hashedBlocks, this empty one carries a real MAC, made under the next
    // index.
    block({});
    return out;
}

// OpenSSL reads 32 key bytes and 16 IV bytes from the bare pointers, so shorter arrays would be
// read past their end. With `pad` false the plain text must be a multiple of 16 bytes.
inline QByteArray aesCbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain,
                                bool pad = true)
{
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    QByteArray out(plain.size() + 32, '\0');
    int a = 0;
    int b = 0;
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &a,
                      reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    // The last block goes right behind what Update wrote: 20 padded bytes give 16 from Update and
    // 16 more here, 32 in all.
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + a, &b);
    out.resize(a + b);
    return out;
}

// The message of the error `f` throws as type E, or a note that it threw something else.
template <class E> std::string kdbxErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const E& e) {
        // Chosen at compile time, so E needs no kdbxMessage() of its own; a type without one is
        // reported through what().
        if constexpr (requires { e.kdbxMessage(); }) {
            return e.kdbxMessage().toStdString();
        } else {
            return e.what();
        }
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

} // namespace quorvan::test
