/*
 * Keeps key bytes in a private heap buffer and overwrites them before the memory is freed.
 * Construction copies the bytes in, bytes(), data() and size() read them, and destroy() ends their
 * life, after which those readers throw. A null m_data marks the destroyed state, so the
 * destructor can run destroy() again without harm. The test observer is one process-wide slot that
 * every key shares.
 */
#include "foundation/crypto/secret_key.h"

#include "foundation/crypto/crypto_error.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quorvan {

namespace {
SecretKey::WipeObserver& wipeObserver()
{
    static SecretKey::WipeObserver observer;
    return observer;
}
} // namespace

void SecretKey::setWipeObserverForTesting(WipeObserver observer)
{
    wipeObserver() = std::move(observer);
}

SecretKey::SecretKey(const QByteArray& bytes)
    : SecretKey(reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size()))
{
}

SecretKey::SecretKey(const unsigned char* data, std::size_t size) : m_size(size)
{
    // Always allocate, so that an empty key is still distinguishable from a destroyed one.
    m_data = new unsigned char[size > 0 ? size : 1];
    if (size > 0) {
        std::memcpy(m_data, data, size);
    }
}

SecretKey::~SecretKey()
{
    destroy();
}

SecretKeyPtr SecretKey::wipeAndTake(QByteArray& bytes)
{
    // The copy is made before the wipe, so a failed allocation leaves the caller's bytes intact.
    auto key = std::make_shared<SecretKey>(bytes);
    secureWipe(bytes);
    return key;
}

QByteArray SecretKey::bytes() const
{
    if (!m_data) {
        throw KeyDestroyedError();
    }
    return QByteArray(reinterpret_cast<const char*>(m_data), qsizetype(m_size));
}

const unsigned char* SecretKey::data() const
{
    if (!m_data) {
        throw KeyDestroyedError();
    }
    return m_data;
}

std::size_t SecretKey::size() const
{
    if (!m_data) {
        throw KeyDestroyedError();
    }
    return m_size;
}

void SecretKey::destroy()
{
    if (m_data) {
        OPENSSL_cleanse(m_data, m_size);
        // Runs between the overwrite and delete[], while the pointer is still valid to read.
        if (wipeObserver()) {
            wipeObserver()(m_data, m_size);
        }
        delete[] m_data;
        m_data = nullptr;
        m_size = 0;
    }
}

void secureWipe(QByteArray& bytes)
{
    // Calling data() on a shared array would detach it, and the overwrite would then hit a fresh
    // copy.
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        // Shared with another holder: only drop our reference, the holder wipes its own.
        bytes = QByteArray();
        return;
    }
    if (!bytes.isEmpty()) {
        OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    }
    bytes.clear();
}

} // namespace quorvan
