#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>

namespace quorvan {

// Salsa20/20 keystream (256-bit key, 64-bit nonce, 64-bit block counter from 0).
class KdbxSalsa20 {
  public:
    KdbxSalsa20(const QByteArray& key32, const QByteArray& nonce8);
    ~KdbxSalsa20();
    KdbxSalsa20(const KdbxSalsa20&) = delete;
    KdbxSalsa20& operator=(const KdbxSalsa20&) = delete;

    // XORs the next keystream bytes into data.
    void apply(char* data, qsizetype size);

  private:
    void nextBlock();
    std::array<uint32_t, 16> m_state{};
    std::array<uint8_t, 64> m_block{};
    int m_used = 64;
};

// The keystream that hides protected values inside the database document. Its position runs on
// from call to call, so values must be passed through it in document order.
class KdbxProtectedStream {
  public:
    virtual ~KdbxProtectedStream() = default;
    virtual QByteArray decrypt(const QByteArray& bytes) = 0;

    // 0 plain, 2 Salsa20, 3 ChaCha20; anything else is unsupported.
    static std::unique_ptr<KdbxProtectedStream> create(quint32 id, const QByteArray& key);
};

} // namespace quorvan
