/*
 * Runs crypto work one job at a time on a dedicated thread and hands each answer back through a
 * QFuture. A public call builds a request struct, send() joins it to a promise and queues a
 * closure, and the thread later calls the handleRequest overload for that struct, wipes its
 * secrets and finishes the promise. Two locks are involved: m_startMutex guards which thread
 * object exists, and the thread's own mutex guards its queue. Code that needs both takes
 * m_startMutex first.
 */
#include "foundation/worker/worker_service.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/crypto/search_tokens.h"
#include "foundation/crypto/secret_text.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/worker/background_threads.h"

#include <QLoggingCategory>
#include <QPromise>
#include <QThread>

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

Q_LOGGING_CATEGORY(lcCryptoWorker, "quorvan.crypto.worker")

namespace quorvan {

namespace {

// The worker's dispatcher: one overload per request type.
QByteArray handleRequest(EncryptRequest& r)
{
    return sealed_box::seal(r.plaintext, r.key, r.aad);
}
QByteArray handleRequest(DecryptRequest& r)
{
    return sealed_box::open(r.box, r.key, r.aad);
}
SecretKeyPtr handleRequest(DeriveKeyRequest& r)
{
    QByteArray key = KdfV1::derive(r.password, r.salt);
    return SecretKey::wipeAndTake(key);
}
KdfV2Keys handleRequest(DeriveV2KeysRequest& r)
{
    KdfV2::RawKeys raw = KdfV2::derive(r.password, r.email, r.salt);
    return KdfV2Keys{raw.x, SecretKey::wipeAndTake(raw.kek)};
}
QStringList handleRequest(HashTokensRequest& r)
{
    return hashSearchTokens(r.text, r.searchKey);
}
FileEncryptResult handleRequest(EncryptFileRequest& r)
{
    return FileBlobFormat::encryptFile(r.destinationPath, r.key, r.sourcePath);
}
std::optional<QByteArray> handleRequest(DecryptFileRequest& r)
{
    return FileBlobFormat::decryptFile(r.destinationPath, r.key, r.sourcePath);
}

// Overwrites the secret parts of a handled request.
void wipe(EncryptRequest& r)
{
    secureWipe(r.plaintext);
    secureWipe(r.key);
}
void wipe(DecryptRequest& r)
{
    // The box is left alone: decrypt() passes it in without ownCopy(), so its buffer may still be
    // shared with the caller.
    secureWipe(r.key);
}
void wipe(DeriveKeyRequest& r)
{
    secureWipe(r.password);
}
void wipe(DeriveV2KeysRequest& r)
{
    secureWipe(r.password);
}
void wipe(HashTokensRequest& r)
{
    secureWipe(r.searchKey);
}
void wipe(EncryptFileRequest& r)
{
    secureWipe(r.key);
}
void wipe(DecryptFileRequest& r)
{
    secureWipe(r.key);
}

// Requests own unshared copies of secrets, so that wiping them after use reaches the only copy.
QByteArray ownCopy(const QByteArray& bytes)
{
    // The pointer-and-size constructor makes a deep copy. Plain copying would only share the
    // buffer, and writing to a shared buffer detaches first, so a wipe would clear a fresh copy
    // and leave the secret in the old one.
    return QByteArray(bytes.constData(), bytes.size());
}
QString ownCopy(const QString& text)
{
    return QString(text.constData(), text.size());
}

// One request with the promise of its answer. A request dropped unhandled (its worker went
// first) fails with TaskCancelled: a coroutine awaiting a bare cancelled future would read a
// result that is not there, while TaskCancelled ends it quietly without touching its owner.
template <typename Request> class PendingRequest {
  public:
    using Result = decltype(handleRequest(std::declval<Request&>()));

    // The promise is started here, so a future handed out before the job's turn already counts as
    // running and can be waited on.
    explicit PendingRequest(Request request) : m_request(std::move(request)) { m_promise.start(); }
    ~PendingRequest()
    {
        // For a dropped request this is the only wipe; for a handled one it repeats the wipe in
        // run().
        wipe(m_request);
        if (!m_handled) {
            // The exception has to go in before finish(), because a finished future takes no
            // further exception.
            m_promise.setException(std::make_exception_ptr(TaskCancelled{}));
            m_promise.finish();
        }
    }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    QFuture<Result> future() { return m_promise.future(); }

    void run()
    {
        try {
            m_promise.addResult(handleRequest(m_request));
        } catch (const std::exception& e) {
            qCDebug(lcCryptoWorker) << "CryptoWorker: request failed:" << e.what();
            // The exception is stored in the future and rethrown to whoever asks for the result.
            // Nothing escapes from here into the thread's loop, so the next job still runs.
            m_promise.setException(std::current_exception());
        } catch (...) {
            m_promise.setException(std::current_exception());
        }
        // Wiping comes before finish(), which wakes the waiters: once the caller sees the answer,
        // the request's secrets are already overwritten.
        wipe(m_request);
        // Set after failures too. It keeps the destructor from answering the same promise a second
        // time with TaskCancelled.
        m_handled = true;
        m_promise.finish();
    }

  private:
    Request m_request;
    QPromise<Result> m_promise;
    bool m_handled = false;
};

struct Job {
    quint64 id = 0;
    std::function<void()> run;
};

} // namespace

// A plain QThread loop over a FIFO of jobs; no event loop is needed on the worker side.
class CryptoWorkerThread : public QThread {
  public:
    // Qt names the system thread after the object name it finds at start, so the name is set
    // before start() can be called.
    CryptoWorkerThread() { setObjectName(QStringLiteral("CryptoWorker")); }

    ~CryptoWorkerThread() override
    {
        {
            // The flag changes under the mutex so that the worker cannot test its wait condition,
            // miss the change and then sleep through the notification.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Joining belongs in this destructor, not in a base class: run() uses the members below,
        // and they must outlive it. A job already running is waited for, however long it takes.
        wait();
        // run() has returned by now, so the id is final; it is still 0 if the thread was not
        // started.
        waitUntilThreadGone(m_kernelId.exchange(0));
        // Unhandled jobs drop their requests, which fails their futures with TaskCancelled.
        m_queue.clear();
    }

    // The id is taken under the same lock that appends the job, so ids follow queue order. The
    // first push returns 0, the second 1.
    quint64 push(std::function<void()> run)
    {
        std::lock_guard lock(m_mutex);
        const quint64 id = m_nextId++;
        m_queue.push_back(Job{id, std::move(run)});
        m_wake.notify_one();
        return id;
    }

    quint64 requestCount() const
    {
        std::lock_guard lock(m_mutex);
        // Ids start at 0, so the next id is also the number of pushes: after ids 0, 1 and 2 it is
        // 3.
        return m_nextId;
    }

  protected:
    void run() override
    {
        m_kernelId.store(noteOwnedThread());
        for (;;) {
            // Declared inside the loop so that the closure, and the request it holds, is released
            // before the thread sleeps again.
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                // Stopping is tested before the queue is used, so jobs still waiting are left for
                // the destructor to drop.
                if (m_stopping) {
                    return;
                }
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Runs with the mutex released, so callers can go on queueing during a long job.
            job.run();
        }
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    // Written by the worker and read by the destroying thread, hence atomic.
    std::atomic<pid_t> m_kernelId{0};
    quint64 m_nextId = 0;
    bool m_stopping = false;
};

WorkerService::WorkerService()
{
    // OpenSSL registers its exit-time cleanup on first use. Setting it up before this object is
    // complete makes that cleanup run after our destructor has joined the thread.
    OPENSSL_init_crypto(0, nullptr);
}

// Defined here because the header only forward-declares CryptoWorkerThread, and unique_ptr needs
// the complete type to delete it. That deletion joins the thread.
WorkerService::~WorkerService() = default;

void WorkerService::init()
{
    std::lock_guard lock(m_startMutex);
    startLocked();
}

// The caller must hold m_startMutex; otherwise two first requests could each create a thread.
void WorkerService::startLocked()
{
    if (!m_thread) {
        m_thread = std::make_unique<CryptoWorkerThread>();
        m_thread->start();
    }
}

void WorkerService::shutdown()
{
    std::unique_ptr<CryptoWorkerThread> thread;
    {
        std::lock_guard lock(m_startMutex);
        // Moving the pointer out leaves m_thread null, so a request sent during the join starts a
        // new thread instead of queueing on the ending one.
        thread = std::move(m_thread);
    }
    // Joined outside the lock: a running job may still finish and answer its future.
    thread.reset();
}

bool WorkerService::isStarted() const
{
    std::lock_guard lock(m_startMutex);
    return m_thread != nullptr;
}

quint64 WorkerService::requestCount() const
{
    std::lock_guard lock(m_startMutex);
    // The count belongs to the current thread object, so it is 0 before the first start and again
    // after shutdown().
    return m_thread ? m_thread->requestCount() : 0;
}

// The return type is deduced from the body, so this definition has to stay above the methods that
// call it.
template <typename Request> auto WorkerService::send(Request request)
{
    // Shared ownership is needed because std::function accepts only copyable closures, and
    // PendingRequest cannot be copied.
    auto pending = std::make_shared<PendingRequest<Request>>(std::move(request));
    auto future = pending->future();
    // Held until the job is queued, so shutdown() cannot take the thread away between starting it
    // and pushing to it.
    std::lock_guard lock(m_startMutex);
    startLocked();
    m_thread->push([pending = std::move(pending)] { pending->run(); });
    return future;
}

QFuture<QByteArray> WorkerService::encrypt(const QByteArray& plaintext, const QByteArray& key,
                                           const QByteArray& aad)
{
    return send(EncryptRequest{ownCopy(plaintext), ownCopy(key), aad});
}

QFuture<QByteArray> WorkerService::decrypt(const QByteArray& box, const QByteArray& key,
                                           const QByteArray& aad)
{
    return send(DecryptRequest{box, ownCopy(key), aad});
}

QFuture<SecretKeyPtr> WorkerService::deriveKey(const QString& password, const QByteArray& salt)
{
    return send(DeriveKeyRequest{ownCopy(password), salt});
}

QFuture<KdfV2Keys> WorkerService::deriveV2Keys(const QString& password, const QString& email,
                                               const QByteArray& salt)
{
    return send(DeriveV2KeysRequest{ownCopy(password), email, salt});
}

QFuture<QStringList> WorkerService::hashTokens(const QString& text, const QByteArray& searchKey)
{
    return send(HashTokensRequest{text, ownCopy(searchKey)});
}

QFuture<FileEncryptResult> WorkerService::encryptFile(const QString& destinationPath, const QByteArray& key,
                                                      const QString& sourcePath)
{
    // The struct lists the source first, while this method takes the destination first. Both are
    // QString, so a swap would still compile.
    return send(EncryptFileRequest{sourcePath, destinationPath, ownCopy(key)});
}

QFuture<std::optional<QByteArray>> WorkerService::decryptFile(const std::optional<QString>& destinationPath,
                                                              const QByteArray& key,
                                                              const QString& sourcePath)
{
    return send(DecryptFileRequest{sourcePath, ownCopy(key), destinationPath});
}

} // namespace quorvan
