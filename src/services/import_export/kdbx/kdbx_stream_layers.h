#pragma once

#include <QByteArray>
#include <QIODevice>

#include <exception>

namespace quorvan {

// A read-only, sequential layer over another device: each layer turns the bytes of its source
// into the bytes of the next stage (block checks, decryption, decompression), chunk by chunk, so
// layers compose in any order the file format needs. A failure inside a layer is kept and
// rethrown to the reader by rethrowIfFailed(); the device itself only reports the read as failed.
class KdbxLayerDevice : public QIODevice {
  public:
    explicit KdbxLayerDevice(QIODevice* source, QObject* parent = nullptr);
    ~KdbxLayerDevice() override;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    bool atEnd() const override;

    // Rethrows the first failure of this layer or of any layer below it.
    void rethrowIfFailed() const;
    // The same for any device: only layers keep failures.
    static void rethrowFailureOf(const QIODevice* device);
    // Reads everything that is left; throws the failure that stopped the read.
    QByteArray readAllOrThrow();
    // Reads exactly n bytes from a device, or throws the failure of a layer below, or the
    // end-of-file format error.
    static QByteArray readExactly(QIODevice* device, qint64 n);

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }
    // Appends the next chunk of output to `out`; returns false when the stage has ended.
    virtual bool produce(QByteArray& out) = 0;
    QIODevice* source() const { return m_source; }

  private:
    QIODevice* m_source;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    bool m_finished = false;
    std::exception_ptr m_failure;
};

// Version 3 payload blocks: index, SHA-256 of the data, size, data; a zero-size block with a zero
// hash ends the stream.
class KdbxHashedBlockDevice : public KdbxLayerDevice {
  public:
    explicit KdbxHashedBlockDevice(QIODevice* source, QObject* parent = nullptr);

  protected:
    bool produce(QByteArray& out) override;

  private:
    quint32 m_index = 0;
};

// Version 4 payload blocks: HMAC-SHA-256 under a per-block key, size, data; the zero-size block,
// verified like every other, ends the stream.
class KdbxHmacBlockDevice : public KdbxLayerDevice {
  public:
    KdbxHmacBlockDevice(QIODevice* source, const QByteArray& baseKey, QObject* parent = nullptr);
    ~KdbxHmacBlockDevice() override;

  protected:
    bool produce(QByteArray& out) override;

  private:
    QByteArray m_baseKey;
    quint64 m_index = 0;
};

// The outer cipher: AES-256-CBC with padding or ChaCha20, chosen by the header's cipher id.
class KdbxCipherDevice : public KdbxLayerDevice {
  public:
    // Throws for an unknown or unsupported cipher and for a bad IV before anything is read.
    KdbxCipherDevice(QIODevice* source, const QByteArray& cipherId, const QByteArray& key,
                     const QByteArray& iv, QObject* parent = nullptr);
    ~KdbxCipherDevice() override;

  protected:
    bool produce(QByteArray& out) override;

  private:
    struct State;
    State* m_state;
};

// gzip decompression, with a ceiling on the output so that a tiny file cannot fill the memory.
class KdbxGzipDevice : public KdbxLayerDevice {
  public:
    static constexpr qint64 kDefaultMaxOutput = qint64(1) << 30;
    explicit KdbxGzipDevice(QIODevice* source, qint64 maxOutput = kDefaultMaxOutput,
                            QObject* parent = nullptr);
    ~KdbxGzipDevice() override;

  protected:
    bool produce(QByteArray& out) override;

  private:
    struct State;
    State* m_state;
};

} // namespace quorvan
