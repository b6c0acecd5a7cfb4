#pragma once

#include "foundation/crypto/file_blob_format.h"
#include "foundation/crypto/kdf.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvan {

// Requests of the crypto worker. Each carries copies of its arguments (key bytes included),
// which the worker overwrites after handling it.
struct EncryptRequest {
    QByteArray plaintext;
    QByteArray key;
    QByteArray aad;
};
struct DecryptRequest {
    QByteArray box;
    QByteArray key;
    QByteArray aad;
};
struct DeriveKeyRequest {
    QString password;
    QByteArray salt;
};
struct DeriveV2KeysRequest {
    QString password;
    QString email;
    QByteArray salt;
};
struct HashTokensRequest {
    QString text;
    QByteArray searchKey;
};
struct EncryptFileRequest {
    QString sourcePath;
    QString destinationPath;
    QByteArray key;
};
struct DecryptFileRequest {
    QString sourcePath;
    QByteArray key;
    std::optional<QString> destinationPath;
};

class CryptoWorkerThread;

// Owner of a long-lived crypto worker thread (the service registry holds one for its root, and
// hands it on with its CryptoService). The thread starts on the first request;
// requests run one at a time in the order they were sent, each answered through its own
// QFuture. A failing request fails only its own future, with the exception the work threw
// (CryptoError, CryptoArgumentError, FileIntegrityException, ...); the worker goes on with the
// next request. Futures complete on the worker thread, so they may be awaited from any thread
// (co_await in a coroutine, or result() off the main thread). Thread-safe.
class WorkerService {
  public:
    WorkerService();
    ~WorkerService();
    WorkerService(const WorkerService&) = delete;
    WorkerService& operator=(const WorkerService&) = delete;

    QFuture<QByteArray> encrypt(const QByteArray& plaintext, const QByteArray& key, const QByteArray& aad);
    QFuture<QByteArray> decrypt(const QByteArray& box, const QByteArray& key, const QByteArray& aad);
    // Version 1 key-encryption key (32 bytes).
    QFuture<SecretKeyPtr> deriveKey(const QString& password, const QByteArray& salt);
    QFuture<KdfV2Keys> deriveV2Keys(const QString& password, const QString& email, const QByteArray& salt);
    QFuture<QStringList> hashTokens(const QString& text, const QByteArray& searchKey);
    QFuture<FileEncryptResult> encryptFile(const QString& destinationPath, const QByteArray& key,
                                           const QString& sourcePath);
    QFuture<std::optional<QByteArray>> decryptFile(const std::optional<QString>& destinationPath,
                                                   const QByteArray& key, const QString& sourcePath);

    // Starts the worker thread if it is not running yet; requests call it themselves.
    void init();
    bool isStarted() const;
    // Stops and joins the worker thread; queued requests fail with TaskCancelled, a running one
    // finishes first. A later request starts a new thread. The destructor does the same, so the
    // owner must end this before main returns: the thread then ends (and OpenSSL frees its
    // per-thread state) while OpenSSL is still set up.
    void shutdown();
    // Requests sent so far (ids are 0, 1, 2, ...).
    quint64 requestCount() const;

  private:
    template <typename Request> auto send(Request request);
    void startLocked();

    std::unique_ptr<CryptoWorkerThread> m_thread;
    mutable std::mutex m_startMutex;
};

} // namespace quorvan
