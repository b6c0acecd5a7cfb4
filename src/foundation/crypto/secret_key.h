#pragma once

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <memory>

namespace quorvan {

class SecretKey;
using SecretKeyPtr = std::shared_ptr<SecretKey>;

// Holder of key material. The bytes live in a private buffer that is overwritten when the key
// is destroyed (explicitly or by the destructor); every read after destroy() throws
// KeyDestroyedError. Not copyable: share it through SecretKeyPtr.
class SecretKey {
  public:
    // Copies the bytes; the caller wipes its own buffer (see wipeAndTake()).
    explicit SecretKey(const QByteArray& bytes);
    SecretKey(const unsigned char* data, std::size_t size);
    ~SecretKey();

    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    // Takes the bytes and overwrites the source buffer.
    static SecretKeyPtr wipeAndTake(QByteArray& bytes);
    static SecretKeyPtr fromBytes(const QByteArray& bytes) { return std::make_shared<SecretKey>(bytes); }

    // A copy of the bytes; the caller wipes it (secureWipe) when done.
    QByteArray bytes() const;
    const unsigned char* data() const;
    std::size_t size() const;

    void destroy();
    bool isDestroyed() const { return m_data == nullptr; }

    // Test seam: sees every key buffer right after it was overwritten, before it is freed; the application
    // uses none.
    using WipeObserver = std::function<void(const unsigned char* data, std::size_t size)>;
    static void setWipeObserverForTesting(WipeObserver observer);

  private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

// Overwrites and empties a byte buffer that held secret material.
void secureWipe(QByteArray& bytes);

// Overwrites its buffer when it goes out of scope.
class WipeOnExit {
  public:
    explicit WipeOnExit(QByteArray& bytes) : m_bytes(bytes) {}
    ~WipeOnExit() { secureWipe(m_bytes); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    QByteArray& m_bytes;
};

} // namespace quorvan
