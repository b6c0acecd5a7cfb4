#pragma once

#include "database/db/tables.h"
#include "foundation/runtime/task_scope.h"
#include "services/sync/file_transfer_service.h"
#include "services/sync/sync_package.h"
#include "services/sync/sync_result.h"
#include "services/sync/sync_transport.h"
#include "store/sync/changelog_selector.h"
#include "store/sync/pushed_beyond_gaps.h"
#include "store/sync/version_vector_service.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan {
class DeviceInfoService;
class SecureFileStorage;
namespace db {
class AppDatabase;
}
} // namespace quorvan

namespace quorvan::sync {

class AllowedDevicesRegistry;
class DeviceAttestationService;
class SyncCryptoService;
class SyncKeyRotation;

// A reply other than 2xx from a peer's route. The run's error map tells the statuses apart.
class SyncHttpError : public QuorvanError {
  public:
    SyncHttpError(int status, QString route, std::optional<QString> errorCode)
        : QuorvanError(
              QStringLiteral("HTTP %1 from %2%3")
                  .arg(status)
                  .arg(route, errorCode ? QStringLiteral(" (") + *errorCode + QLatin1Char(')') : QString())),
          m_status(status), m_errorCode(std::move(errorCode))
    {
    }
    int status() const { return m_status; }
    // The "error" text of a JSON object body, or none.
    const std::optional<QString>& errorCode() const { return m_errorCode; }

  private:
    int m_status;
    std::optional<QString> m_errorCode;
};

// A run asked of an engine whose keys are not set yet (the sync server has not started).
class SyncNotReadyError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The keys a run signs and opens with: the sync pair, and the sharing private key, which also
// serves as the previous key (countersignatures, the fallback) on own-device traffic.
struct SyncEngineKeys {
    QString syncPrivateKey;
    QString syncPublicKey;
    std::optional<QString> previousPrivateKey;
};

struct SyncRunOptions {
    // Start from empty vectors on both sides, skip the hole repair and always exchange the roster.
    // One the user started also settles rows both sides hold apart (RemoteChangeApplier::HeldOperations).
    bool fullSync = false;
    // Exchange the roster and shares regardless of their spacing.
    bool forceRosterExchange = false;
    // Started by the user: its negotiate, push and pull requests say so.
    bool manual = false;
    // The peer speaks a protocol without hole repair.
    bool skipHoleRepair = false;
};

// What this device holds of the sharing state, sent whole in a share reconcile.
struct ShareReconcileState {
    QList<Json> shares;
    QList<Json> contacts;
};

// The client side of own-device replication. One `sync` call is one run with one paired peer:
// make sure the peer holds the current sync key, exchange version vectors, push what the peer
// lacks in pages, pull what this device lacks in batches (each applied in one transaction and
// announced as a vault change), refill file operations that arrived without content, now and
// then exchange the device roster and the shares, acknowledge, and record the time. Every
// outcome of the exchange is a SyncResult. The engine also pulls attachment blobs in checked
// chunks and builds the signed control bodies of hello, goodbye and unpair. Runs on the main
// event loop; the peer is reached through a SyncTransport.
class SyncEngine {
  public:
    static constexpr qint64 kRosterSpacingMs = 30'000;
    static constexpr qint64 kHoleRepairSpacingMs = 6 * 3600 * 1000;

    struct Callbacks {
        // The own vault title worth announcing, or none.
        std::function<QCoro::Task<std::optional<QString>>()> ownVaultTitle;
        // Rebuilds the search, note and task index rows of items written by a pull.
        std::function<QCoro::Task<void>(QStringList)> reindexItems;
        // The sharing contacts changed through a reconcile.
        std::function<QCoro::Task<void>()> contactsReconciled;
        // The active shares and contacts to send in a share reconcile; none sends empty lists.
        std::function<QCoro::Task<ShareReconcileState>()> shareState;
    };

    SyncEngine(SyncCryptoService& crypto, db::AppDatabase& database, DeviceInfoService& deviceInfo,
               SecureFileStorage& storage, AllowedDevicesRegistry& devices, SyncTransport& transport,
               std::function<qint64()> clock = {});
    ~SyncEngine();

    // Set when the sync server starts; cleared when it stops.
    void setKeys(std::optional<SyncEngineKeys> keys) { m_keys = std::move(keys); }
    void setOwnPort(std::optional<int> port) { m_ownPort = port; }
    void setKeyRotation(SyncKeyRotation* rotation) { m_rotation = rotation; }
    void setAttestation(DeviceAttestationService* attestation) { m_attestation = attestation; }
    void setCallbacks(Callbacks callbacks) { m_callbacks = std::move(callbacks); }

    FileTransferService& fileTransfers() { return m_fileTransfers; }
    // Test seam: how long one request may wait for its reply; the application uses the transport's receive
    // time-out.
    void setReceiveTimeout(int ms) { m_receiveTimeoutMs = ms; }

    // Throws only when the own device id cannot be read.
    QCoro::Task<SyncResult> sync(db::AllowedDevice device, SyncEndpoint peer, SyncRunOptions options = {});

    // True when the peer's reply opened as its signed reply; false when it was unusable.
    // Failures of the exchange itself reach the caller.
    QCoro::Task<bool> sendHello(SyncEndpoint peer, QString ownDeviceName, int ownPort,
                                db::AllowedDevice device);
    // The control form {"package", "previousKeySignature"?} of a payload for a route.
    QCoro::Task<Json> signedControlBody(QString route, Payload payload, db::AllowedDevice device);

    // Pull an attachment blob from a paired own device, or from a sharing contact's device.
    // True exactly when this pull completed the blob; false when there was nothing to pull or
    // it gave up. Transport, sealing and reply failures are thrown.
    QCoro::Task<bool> fetchFileBlob(QString checksum, QString fileId, db::AllowedDevice device,
                                    SyncEndpoint peer);
    QCoro::Task<bool> fetchSharedFileBlob(QString checksum, QString contactDeviceId, QString contactPublicKey,
                                          QString fileId, SyncEndpoint peer);

  private:
    // One sealed request to a peer and its opened reply.
    struct Exchange {
        SyncEndpoint endpoint;
        QString route;
        QString recipientId;
        QString recipientPublicKey;
        QString ownId;
        QString signingKey;
        QList<std::pair<QByteArray, QByteArray>> headers;
    };
    QCoro::Task<Payload> exchange(Exchange call, Payload payload);
    static QCoro::Task<SyncPackage> readReply(QString route, QByteArray body);
    QCoro::Task<SyncReply> postWithDeadline(SyncEndpoint endpoint, SyncRequest request);
    QList<std::pair<QByteArray, QByteArray>> syncHeaders(const QString& ownId, const QString& peerId,
                                                         bool manualMark) const;
    Exchange syncCall(const SyncEndpoint& peer, const QString& route, const QString& ownId,
                      const db::AllowedDevice& device, bool manualMark) const;
    const SyncEngineKeys& requireKeys() const;

    QCoro::Task<SyncResult> run(QString ownId, db::AllowedDevice device, SyncEndpoint peer,
                                SyncRunOptions options);
    QCoro::Task<void> ensurePeerHoldsSyncKey(SyncEndpoint peer, QString ownId, db::AllowedDevice device);
    QCoro::Task<VersionVector> negotiate(SyncEndpoint peer, QString ownId, db::AllowedDevice device,
                                         SyncRunOptions options);
    struct PullTotals {
        int pulled = 0;
        int conflicts = 0;
        int received = 0;
    };
    // sayHeld: the request also says what this device holds above each entry (HeldAboveGaps).
    QCoro::Task<Payload> askPull(Exchange call, VersionVector after, bool sayHeld);
    QCoro::Task<void> pullLoop(SyncEndpoint peer, QString ownId, db::AllowedDevice device,
                               SyncRunOptions options, VersionVector from, bool sayHeld, PullTotals& totals);
    QCoro::Task<std::optional<VersionVector>> holeRepairCursor(QString peerId, VersionVector peerVector);
    QCoro::Task<QStringList> syncDevices(SyncEndpoint peer, QString ownId, db::AllowedDevice device);
    QCoro::Task<void> reconcileShares(SyncEndpoint peer, QString ownId, db::AllowedDevice device);
    QCoro::Task<void> ack(SyncEndpoint peer, QString ownId, db::AllowedDevice device, qint64 syncTime);
    QCoro::Task<SyncResult> resultForHttpError(SyncHttpError error, QString peerId);

    QCoro::Task<bool> pullBlob(Exchange call, QString checksum, QString fileId);
    QCoro::Task<bool> pullBlobOnce(Exchange call, QString checksum, QString fileId);
    // Chunk requests of one pull on their way at once, and one of them by the offset it asked for.
    static constexpr int kChunksInFlight = 8;
    // A chunk's answer, its data decoded: nothing served, or bytes (none when not Base64).
    struct FetchedChunk {
        bool served = false;
        qint64 totalSize = 0;
        std::optional<QByteArray> bytes;
    };
    static QCoro::Task<FetchedChunk> fetchChunk(QCoro::Task<Payload> asked);
    struct ChunkAsk {
        qint64 offset = 0;
        QCoro::Task<FetchedChunk> reply;
    };
    // Waits for requests whose answers are no longer wanted.
    static QCoro::Task<void> settle(std::deque<ChunkAsk> asked);

    qint64 now() const;

    SyncCryptoService& m_crypto;
    db::AppDatabase& m_database;
    DeviceInfoService& m_deviceInfo;
    AllowedDevicesRegistry& m_devices;
    SyncTransport& m_transport;
    std::function<qint64()> m_clock;
    VersionVectorService m_vectors;
    ChangelogHoles m_holes;
    ChangelogSelector m_selector;
    PushedBeyondGaps m_pushedBeyondGaps;
    FileTransferService m_fileTransfers;

    std::optional<SyncEngineKeys> m_keys;
    std::optional<int> m_ownPort;
    SyncKeyRotation* m_rotation = nullptr;
    DeviceAttestationService* m_attestation = nullptr;
    Callbacks m_callbacks;
    int m_receiveTimeoutMs = SyncTransport::kReceiveTimeoutMs;

    QHash<QString, qint64> m_lastRosterExchange;
    struct HoleCursor {
        qint64 at = 0;
        QString holes;
    };
    QHash<QString, HoleCursor> m_holeRepairCursors;
    // One pull per file at a time; later ones wait for it.
    struct BlobPull {
        quint64 id = 0;
        QFuture<void> done;
    };
    QHash<QString, BlobPull> m_blobPulls;
    quint64 m_nextBlobPull = 0;

    TaskScope m_tasks{QStringLiteral("SyncEngine")};
};

} // namespace quorvan::sync
