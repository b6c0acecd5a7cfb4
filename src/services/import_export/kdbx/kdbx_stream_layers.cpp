/*
 * Opens the outer shell of a database as a chain of pull-driven devices. A read on the last device
 * runs readData(), which asks its own produce() for a chunk; produce() reads the device below, and
 * so on down to the raw input. Exceptions can't travel through QIODevice::read(), so each layer
 * stores its own and the reader must ask for it once a read falls short. Layers don't own their
 * source, which has to stay open and alive while they are read.
 */
#include "services/import_export/kdbx/kdbx_stream_layers.h"

#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"
#include "services/import_export/kdbx/kdbx_byte_reader.h"
#include "services/import_export/kdbx/kdbx_crypto.h"
#include "services/import_export/kdbx/kdbx_errors.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

namespace quorvan {

namespace {

// Small enough that the buffers of every stage together stay far below a typical document.
constexpr qint64 kChunk = 16 * 1024;

// A sequential device has no total size, so for it this is only what is buffered now;
// readExactly() uses that number in messages, never to decide.
qint64 remainingIn(const QIODevice* device)
{
    return device->isSequential() ? device->bytesAvailable() : device->size() - device->pos();
}

} // namespace

KdbxLayerDevice::KdbxLayerDevice(QIODevice* source, QObject* parent) : QIODevice(parent), m_source(source)
{
    // Unbuffered keeps QIODevice from holding a second copy of the data in a buffer that
    // secureWipe() can't reach.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

KdbxLayerDevice::~KdbxLayerDevice()
{
    secureWipe(m_buffer);
}

qint64 KdbxLayerDevice::bytesAvailable() const
{
    // Counts decoded bytes only. Zero here doesn't mean the end, since the next chunk isn't
    // produced until a read needs it.
    return (m_buffer.size() - m_offset) + QIODevice::bytesAvailable();
}

bool KdbxLayerDevice::atEnd() const
{
    // m_finished is set only when produce() returns false or throws, so a layer whose last byte
    // was just read may still say false until one more read.
    return m_finished && m_offset >= m_buffer.size();
}

void KdbxLayerDevice::rethrowFailureOf(const QIODevice* device)
{
    // A plain device, such as the buffer under the first layer, fails the cast, and that ends the
    // walk down the chain.
    if (const auto* layer = dynamic_cast<const KdbxLayerDevice*>(device)) {
        layer->rethrowIfFailed();
    }
}

void KdbxLayerDevice::rethrowIfFailed() const
{
    // The source goes first because a failure below usually causes the one above: a block with a
    // bad checksum should be reported as that, not as a broken gzip stream.
    rethrowFailureOf(m_source);
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
}

// Fills the request across chunk borders: with 30 bytes left and 100 wanted, it copies 30, calls
// produce(), then copies 70 from the new chunk. A produce() that returns true without output is
// simply called again.
qint64 KdbxLayerDevice::readData(char* data, qint64 maxSize)
{
    qint64 copied = 0;
    while (copied < maxSize) {
        if (m_offset >= m_buffer.size()) {
            if (m_finished) {
                break;
            }
            // The used-up chunk may be plain text, so it is wiped before the buffer is filled
            // again.
            secureWipe(m_buffer);
            m_buffer.clear();
            m_offset = 0;
            try {
                if (!produce(m_buffer)) {
                    m_finished = true;
                }
            } catch (...) {
                // Kept for rethrowIfFailed(). If this call has already copied bytes it returns
                // their count instead of -1, so a short read alone doesn't tell a caller whether
                // the data ended or failed.
                m_failure = std::current_exception();
                m_finished = true;
                setErrorString(QStringLiteral("the layer below failed"));
                return copied > 0 ? copied : -1;
            }
            continue;
        }
        const qint64 n = std::min<qint64>(maxSize - copied, m_buffer.size() - m_offset);
        std::memcpy(data + copied, m_buffer.constData() + m_offset, size_t(n));
        m_offset += n;
        copied += n;
    }
    // Returning 0 here would look like a normal end of data.
    if (copied == 0 && m_failure) {
        return -1;
    }
    return copied;
}

QByteArray KdbxLayerDevice::readAllOrThrow()
{
    QByteArray out;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = read(chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        out.append(chunk.constData(), n);
    }
    // The scratch chunk holds a copy of the last output, so it is wiped before the failure check,
    // which may throw.
    secureWipe(chunk);
    rethrowIfFailed();
    return out;
}

QByteArray KdbxLayerDevice::readExactly(QIODevice* device, qint64 n)
{
    if (n < 0) {
        throw KdbxFormatException(QStringLiteral("unexpected end of file: wanted %1 bytes at %2, %3 left")
                                      .arg(n)
                                      .arg(device->pos())
                                      .arg(remainingIn(device)));
    }
    const qint64 position = device->pos();
    const qint64 before = remainingIn(device);
    // A random-access device knows its length, so a size field that promises too much is refused
    // before memory is allocated for it.
    if (!device->isSequential() && before < n) {
        throw KdbxFormatException(QStringLiteral("unexpected end of file: wanted %1 bytes at %2, %3 left")
                                      .arg(n)
                                      .arg(position)
                                      .arg(before));
    }
    QByteArray out(n, Qt::Uninitialized);
    qint64 got = 0;
    while (got < n) {
        const qint64 r = device->read(out.data() + got, n - got);
        if (r <= 0) {
            break;
        }
        got += r;
    }
    if (got < n) {
        // A layer that failed also stops early, so its own error must win over the end-of-file
        // one. For a sequential device, the bytes received are the only measure of what was left.
        rethrowFailureOf(device);
        throw KdbxFormatException(QStringLiteral("unexpected end of file: wanted %1 bytes at %2, %3 left")
                                      .arg(n)
                                      .arg(position)
                                      .arg(got));
    }
    return out;
}

// ---- hashed blocks

KdbxHashedBlockDevice::KdbxHashedBlockDevice(QIODevice* source, QObject* parent)
    : KdbxLayerDevice(source, parent)
{
}

// The 40-byte head holds the index at offset 0, the hash at 4 and the size at 36. Each call
// handles one whole block, because the checksum can't be tested before all its data is read.
bool KdbxHashedBlockDevice::produce(QByteArray& out)
{
    const QByteArray head = readExactly(source(), 4 + 32 + 4);
    const quint32 index = kdbxLe32(head.constData());
    const QByteArray hash = head.mid(4, 32);
    const qint32 size = qint32(kdbxLe32(head.constData() + 36));
    if (index != m_index) {
        throw KdbxFormatException(QStringLiteral("hashed block out of order"));
    }
    // Sizes from 0x80000000 up turn negative in the signed type and stop here.
    if (size < 0) {
        throw KdbxFormatException(QStringLiteral("negative hashed block size"));
    }
    if (size == 0) {
        if (hash != QByteArray(32, '\0')) {
            throw KdbxFormatException(QStringLiteral("bad terminating block hash"));
        }
        return false;
    }
    out = readExactly(source(), size);
    if (!kdbxConstantTimeEquals(KdbxCrypto::sha256Of(out), hash)) {
        throw KdbxFormatException(QStringLiteral("hashed block failed its checksum"));
    }
    ++m_index;
    return true;
}

// ---- HMAC blocks

KdbxHmacBlockDevice::KdbxHmacBlockDevice(QIODevice* source, const QByteArray& baseKey, QObject* parent)
    : KdbxLayerDevice(source, parent), m_baseKey(baseKey)
{
}

KdbxHmacBlockDevice::~KdbxHmacBlockDevice()
{
    secureWipe(m_baseKey);
}

// The index isn't stored in the file; the MAC covers this reader's own count as 8 bytes, then the
// 4 size bytes as stored, then the data. A block that was moved, repeated or left out therefore
// fails, since the count no longer matches the one it was written with.
bool KdbxHmacBlockDevice::produce(QByteArray& out)
{
    const QByteArray head = readExactly(source(), 32 + 4);
    const QByteArray storedMac = head.left(32);
    const qint32 size = qint32(kdbxLe32(head.constData() + 32));
    if (size < 0) {
        throw KdbxFormatException(QStringLiteral("negative HMAC block size"));
    }
    out = readExactly(source(), size);
    QByteArray blockKey = KdbxCrypto::blockHmacKey(m_baseKey, m_index);
    const QByteArray mac = KdbxCrypto::hmacSha256(
        blockKey, {kdbxLeBytes(m_index, 8), QByteArrayView(head.constData() + 32, 4), out});
    secureWipe(blockKey);
    if (!kdbxConstantTimeEquals(mac, storedMac)) {
        throw KdbxFormatException(
            QStringLiteral("block authentication failed: the file is damaged or truncated"));
    }
    ++m_index;
    // The empty end block gets here only after its MAC matched. A file cut off between two blocks
    // has no such block and fails in readExactly() instead.
    return size != 0;
}

// ---- cipher

struct KdbxCipherDevice::State {
    ossl::CipherCtx ctx;
    bool aes = false;
    // Set before the final call, so that finalisation runs once and the next produce() reports the
    // end.
    bool finalDone = false;
};

KdbxCipherDevice::KdbxCipherDevice(QIODevice* source, const QByteArray& cipherId, const QByteArray& key,
                                   const QByteArray& iv, QObject* parent)
    : KdbxLayerDevice(source, parent), m_state(new State)
{
    // The destructor doesn't run when a constructor throws, so the guard frees the state on each
    // throw below; release() hands it back once setup has succeeded.
    std::unique_ptr<State> guard(m_state);
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    if (cipherId == KdbxCipher::aes256()) {
        if (iv.size() != 16) {
            throw KdbxFormatException(QStringLiteral("AES needs a 16-byte IV"));
        }
        if (key.size() != 32) {
            throw KdbxFormatException(QStringLiteral("AES needs a 32-byte key"));
        }
        // Where the length is known, CBC input that is empty or not whole blocks is refused now:
        // 48 bytes pass, 50 don't. With a sequential source the same fault shows up at the final
        // decrypt call.
        if (!source->isSequential()) {
            const qint64 length = source->size() - source->pos();
            if (length == 0 || length % 16 != 0) {
                throw KdbxWrongCredentialsException();
            }
        }
        m_state->aes = true;
        m_state->ctx.reset(ossl::checked(EVP_CIPHER_CTX_new(), "cipher context"));
        ossl::check(EVP_DecryptInit_ex(m_state->ctx.get(), EVP_aes_256_cbc(), nullptr, k,
                                       reinterpret_cast<const unsigned char*>(iv.constData())),
                    "AES init");
    } else if (cipherId == KdbxCipher::chaCha20()) {
        if (iv.size() != 12) {
            throw KdbxFormatException(QStringLiteral("ChaCha20 needs a 12-byte nonce"));
        }
        if (key.size() != 32) {
            throw KdbxFormatException(QStringLiteral("ChaCha20 needs a 32-byte key"));
        }
        // The library's IV is the 32-bit block counter (starting at 0) followed by the nonce.
        const QByteArray counterAndNonce = QByteArray(4, '\0') + iv;
        m_state->ctx.reset(ossl::checked(EVP_CIPHER_CTX_new(), "cipher context"));
        ossl::check(EVP_DecryptInit_ex(m_state->ctx.get(), EVP_chacha20(), nullptr, k,
                                       reinterpret_cast<const unsigned char*>(counterAndNonce.constData())),
                    "ChaCha20 init");
    } else if (cipherId == KdbxCipher::twofish()) {
        throw KdbxUnsupportedException(
            KdbxUnsupportedException::Feature::cipher, QStringLiteral("Twofish"),
            QStringLiteral("this database uses the Twofish cipher, which is not supported"));
    } else {
        throw KdbxUnsupportedException(KdbxUnsupportedException::Feature::cipher,
                                       QString::fromLatin1(cipherId.toHex()),
                                       QStringLiteral("unsupported encryption cipher"));
    }
    guard.release();
}

KdbxCipherDevice::~KdbxCipherDevice()
{
    delete m_state;
}

bool KdbxCipherDevice::produce(QByteArray& out)
{
    if (m_state->finalDone) {
        return false;
    }
    QByteArray in(kChunk, Qt::Uninitialized);
    qint64 got = 0;
    // Reads may come back short, so the buffer is filled in a loop; only then does a partly filled
    // buffer prove that the source has ended.
    while (got < in.size()) {
        const qint64 r = source()->read(in.data() + got, in.size() - got);
        if (r <= 0) {
            break;
        }
        got += r;
    }
    // Must come before decryption: a failed block layer also ends the input early and would
    // otherwise be reported as wrong credentials.
    rethrowFailureOf(source());
    // CBC decryption holds back the last block, as it may be padding: the first 16384 bytes yield
    // 16368, and the held 16 come with the next update or the final call. The 32 spare bytes leave
    // room for both calls.
    out.resize(got + 32);
    int outLen = 0;
    if (got > 0) {
        ossl::check(EVP_DecryptUpdate(m_state->ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                                      &outLen, reinterpret_cast<const unsigned char*>(in.constData()),
                                      int(got)),
                    "decrypt");
    }
    int finalLen = 0;
    // Input that is an exact multiple of 16384 bytes ends with a round where got is 0; the update
    // is skipped and the final call still delivers the held block.
    if (got < in.size()) {
        m_state->finalDone = true;
        if (EVP_DecryptFinal_ex(m_state->ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + outLen,
                                &finalLen) <= 0) {
            // OpenSSL queues errors per thread; left there, this expected one could be blamed on a
            // later, unrelated call.
            ERR_clear_error();
            secureWipe(out);
            // A wrong key shows as broken padding or as ciphertext that is not whole blocks.
            throw KdbxWrongCredentialsException();
        }
    }
    out.resize(outLen + finalLen);
    return true;
}

// ---- gzip

struct KdbxGzipDevice::State {
    z_stream zs{};
    // zs.next_in points into this array, so it may be refilled only when avail_in is 0.
    QByteArray input;
    qint64 produced = 0;
    qint64 maxOutput = 0;
    bool ended = false;
};

KdbxGzipDevice::KdbxGzipDevice(QIODevice* source, qint64 maxOutput, QObject* parent)
    : KdbxLayerDevice(source, parent), m_state(new State)
{
    m_state->maxOutput = maxOutput;
    // 15 allows the largest window, and adding 16 makes zlib accept a gzip header and trailer
    // only, not a raw or zlib stream.
    if (inflateInit2(&m_state->zs, 15 + 16) != Z_OK) {
        delete m_state;
        throw KdbxFormatException(QStringLiteral("could not decompress the database: zlib failed to start"));
    }
}

KdbxGzipDevice::~KdbxGzipDevice()
{
    inflateEnd(&m_state->zs);
    secureWipe(m_state->input);
    delete m_state;
}

// Inflates until one 16 KiB chunk is full or the stream ends, so 20000 bytes come out as 16384,
// then 3616, then false.
bool KdbxGzipDevice::produce(QByteArray& out)
{
    State& s = *m_state;
    if (s.ended) {
        return false;
    }
    auto fail = [](const QString& why) {
        return KdbxFormatException(QStringLiteral("could not decompress the database: ") + why);
    };
    out.resize(kChunk);
    s.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    s.zs.avail_out = uInt(out.size());
    while (s.zs.avail_out > 0) {
        if (s.zs.avail_in == 0) {
            s.input.resize(kChunk);
            const qint64 r = source()->read(s.input.data(), s.input.size());
            // Asked before the end-of-data test, so that a failure below isn't reported as cut-off
            // gzip data.
            rethrowFailureOf(source());
            if (r <= 0) {
                throw fail(QStringLiteral("unexpected end of compressed data"));
            }
            s.zs.next_in = reinterpret_cast<Bytef*>(s.input.data());
            s.zs.avail_in = uInt(r);
        }
        const int rc = inflate(&s.zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            s.ended = true;
            break;
        }
        // Z_BUF_ERROR only says that no progress was possible with the present buffers; the loop
        // goes on and fetches more input.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw fail(s.zs.msg != nullptr ? QString::fromUtf8(s.zs.msg)
                                           : QStringLiteral("zlib error %1").arg(rc));
        }
    }
    const qint64 n = out.size() - qint64(s.zs.avail_out);
    out.resize(n);
    s.produced += n;
    // Tested after each chunk, so the total can pass the limit by at most one chunk before the
    // read fails; exactly maxOutput bytes are still accepted.
    if (s.produced > s.maxOutput) {
        throw fail(QStringLiteral("the content is larger than %1 MiB").arg(s.maxOutput >> 20));
    }
    // When the stream ends with output in this chunk, the chunk is delivered first and the end is
    // reported by the next call.
    return n > 0 || !s.ended;
}

} // namespace quorvan
