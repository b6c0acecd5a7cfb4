// Pulling attachment blobs in checked chunks from a paired device or a sharing contact.

#include "services/sync/sync_engine.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "services/app/device_info_service.h"
#include "services/sync/package_thread.h"
#include "services/sync/sync_wire.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/sync_log.h"

#include <QPromise>

#include <deque>

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

// Parameters are taken by value because the coroutine suspends, and a reference to a caller's
// temporary could dangle by the time it resumes.
QCoro::Task<bool> SyncEngine::fetchFileBlob(QString checksum, QString fileId, db::AllowedDevice device,
                                            SyncEndpoint peer)
{
    const auto alive = m_tasks.guard();
    const QString ownId = co_await m_deviceInfo.getDeviceId();
    alive.check();
    // Awaited before the call is built, so a failure here leaves pullBlob unstarted and registers
    // no pull for the file.
    co_await ensurePeerHoldsSyncKey(peer, ownId, device);
    alive.check();
    co_return co_await pullBlob(syncCall(peer, wire::route::fileChunk, ownId, device, false), checksum,
                                fileId);
}

QCoro::Task<bool> SyncEngine::fetchSharedFileBlob(QString checksum, QString contactDeviceId,
                                                  QString contactPublicKey, QString fileId, SyncEndpoint peer)
{
    const auto alive = m_tasks.guard();
    const SyncEngineKeys keys = requireKeys();
    // The contact route works with the previous private key, which is dereferenced further down.
    // Checking it first means the call fails before the device id is even looked up.
    if (!keys.previousPrivateKey) {
        throw SyncNotReadyError(QStringLiteral("The sharing key is not set"));
    }
    const QString ownId = co_await m_deviceInfo.getDeviceId();
    alive.check();
    Exchange call{
        peer,
        wire::route::sharingFileChunk,
        contactDeviceId,
        contactPublicKey,
        ownId,
        *keys.previousPrivateKey,
        {{wire::header::deviceId, ownId.toUtf8()}, {wire::header::targetDeviceId, contactDeviceId.toUtf8()}}};
    co_return co_await pullBlob(std::move(call), checksum, fileId);
}

// Runs at most one pull per fileId and releases waiters whether that pull succeeds or throws. The
// key is the fileId alone, so requests naming different checksums for one file also queue behind
// each other. A false result means only that this call did not complete the file: it is also
// returned when the file could already be served.
QCoro::Task<bool> SyncEngine::pullBlob(Exchange call, QString checksum, QString fileId)
{
    const auto alive = m_tasks.guard();
    // One pull per file: a later one waits for the running one and then looks again.
    while (m_blobPulls.contains(fileId)) {
        // The future is copied out of the map, since the entry is removed when the running pull
        // ends.
        QFuture<void> running = m_blobPulls.value(fileId).done;
        co_await running;
        alive.check();
    }
    // The promise is shared with the finish lambda, so it can still be finished when the engine is
    // gone.
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    const quint64 mine = ++m_nextBlobPull;
    // Nothing suspends between the loop's last look at the map and this insert, so two resumed
    // waiters cannot both register. With A running and B and C waiting, the first to resume
    // registers itself and the other finds that new entry and waits again.
    m_blobPulls.insert(fileId, BlobPull{mine, done->future()});
    auto finish = [this, fileId, mine, done] {
        if (m_blobPulls.contains(fileId) && m_blobPulls.value(fileId).id == mine) {
            m_blobPulls.remove(fileId);
        }
        done->finish();
    };

    bool completed = false;
    std::exception_ptr failure;
    try {
        // Asked only after the wait, so a caller that queued behind a successful pull does not
        // fetch the same file again.
        if (!co_await m_fileTransfers.canServe(fileId)) {
            completed = co_await pullBlobOnce(std::move(call), checksum, fileId);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // finish() reaches the map through this, so it may run only while the engine lives. Otherwise
    // just the promise is finished, which still wakes the waiters.
    if (alive.ownerAlive()) {
        finish();
    } else {
        done->finish();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return completed;
}

// Continues from the stored part's offset and returns true only when acceptChunk reports the file
// complete. A peer that does not serve, an empty chunk, a refused chunk or a used-up request
// budget ends it with false; other failures are rethrown after the outstanding requests have
// settled.
QCoro::Task<bool> SyncEngine::pullBlobOnce(Exchange call, QString checksum, QString fileId)
{
    const auto alive = m_tasks.guard();
    qint64 offset = co_await m_fileTransfers.resumeOffsetFor(checksum, fileId);
    alive.check();
    // Once the size is known, several chunk requests travel at once, each for the chunk after
    // the one asked before, and the answers are taken in order: the sealing, the peer's reading
    // and the wait of one chunk overlap with the others. An answer out of step (another chunk
    // size, a part that reaches further) sends the window back to where the part ends.
    std::deque<ChunkAsk> window;
    std::optional<qint64> total;
    qint64 nextAsk = offset;
    int requests = 0;
    // Tops the window up to its width. Until the first answer gives the size, the width is 1. If a
    // chunk were 100 bytes, the offset 300 and the total 550, the first call would ask for 300 and
    // the next for 400 and 500, then stop because 600 is past the end. The request count is not
    // reset when the window is sent back, so it bounds the whole pull.
    const auto fill = [&] {
        const size_t width = total ? size_t(kChunksInFlight) : 1;
        while (window.size() < width && requests < wire::kMaxChunkRequestsPerPull &&
               (!total || nextAsk < *total)) {
            // A QCoro task starts running when it is created, so storing it here already sends the
            // request; awaiting it later only collects the answer.
            window.push_back(
                {nextAsk,
                 fetchChunk(exchange(call, wire::FileChunkRequest{fileId, checksum, nextAsk}.toJson()))});
            nextAsk += wire::kFileChunkSize;
            ++requests;
        }
    };
    bool completed = false;
    std::exception_ptr failure;
    try {
        fill();
        while (!window.empty()) {
            ChunkAsk asked = std::move(window.front());
            window.pop_front();
            FetchedChunk fetched = co_await std::move(asked.reply);
            alive.check();
            if (!fetched.served) {
                break;
            }
            if (!fetched.bytes) {
                throw SyncDataError(QStringLiteral("\"data\" is not Base64"));
            }
            const QByteArray& chunk = *fetched.bytes;
            const qint64 totalSize = fetched.totalSize;
            // An empty chunk brings no progress, so the pull ends instead of asking on.
            if (chunk.isEmpty()) {
                break;
            }
            total = totalSize;
            ChunkAccepted accepted;
            // An integrity failure is logged and ends the pull with false rather than an
            // exception. Other exceptions go to the outer handler.
            bool refused = false;
            try {
                accepted = co_await m_fileTransfers.acceptChunk(checksum, chunk, fileId, asked.offset,
                                                                call.recipientId, totalSize);
            } catch (const ChunkIntegrityException& e) {
                qCWarning(lcSync) << "SyncEngine: blob pull of" << fileId << "discarded:" << e.what();
                refused = true;
            }
            alive.check();
            if (refused) {
                break;
            }
            if (accepted.complete) {
                completed = true;
                break;
            }
            // The stored part decides where to go on. If 100 bytes asked at 300 leave the part
            // ending at 700 instead of 400, the requests still in flight are dropped and asking
            // restarts at 700.
            if (accepted.nextOffset != asked.offset + chunk.size()) {
                co_await settle(std::move(window));
                alive.check();
                // The moved-from deque has an unspecified content, so it is cleared before fill()
                // reads its size.
                window.clear();
                nextAsk = accepted.nextOffset;
            }
            fill();
        }
    } catch (...) {
        // co_await is not allowed inside a handler, so the exception is kept until the window has
        // been settled below.
        failure = std::current_exception();
    }
    // No request outlives the pull.
    co_await settle(std::move(window));
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return completed;
}

// Yields three outcomes: not served, served with undecodable data (no bytes), and served with
// bytes. Bad Base64 is not thrown here, so pullBlobOnce raises it when that chunk's turn comes.
QCoro::Task<SyncEngine::FetchedChunk> SyncEngine::fetchChunk(QCoro::Task<Payload> asked)
{
    Payload reply = co_await std::move(asked);
    FetchedChunk out;
    const auto dataIt = reply.find("data");
    const auto totalSize = fields::integer(reply, "totalSize");
    // A reply lacking the flag, the text or the size counts as not served, not as an error.
    if (fields::flag(reply, "canServe") != true || dataIt == reply.end() || !dataIt->is_string() ||
        !totalSize) {
        co_return out;
    }
    out.served = true;
    out.totalSize = *totalSize;
    // Decoded while the chunk is still in the window, on the package thread, from the text as it
    // came (no QString copy).
    out.bytes = co_await onPackageThread([data = std::move(dataIt->get_ref<std::string&>())] {
        try {
            return std::optional<QByteArray>(
                base64::decodeView(QByteArrayView(data.data(), qsizetype(data.size()))));
        } catch (const CryptoFormatError&) {
            return std::optional<QByteArray>();
        }
    });
    co_return out;
}

// Waits for requests that are already running, so awaiting them one by one takes about as long as
// the slowest. It touches no engine members and therefore needs no guard.
QCoro::Task<void> SyncEngine::settle(std::deque<ChunkAsk> asked)
{
    for (auto& a : asked) {
        try {
            co_await std::move(a.reply);
        } catch (...) {
            // Its answer is no longer wanted.
        }
    }
}

} // namespace quorvan::sync
