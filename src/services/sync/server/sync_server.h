#pragma once

#include "database/db/tables.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/runtime/work_count.h"
#include "services/sync/package_replay_guard.h"
#include "services/sync/server/known_sync_senders.h"
#include "services/sync/server/pairing_desk.h"
#include "services/sync/server/request_rate_log.h"
#include "services/sync/server/sender_addresses.h"
#include "services/sync/server/sync_http_endpoint.h"
#include "services/sync/server/sync_server_collaborators.h"
#include "services/sync/sync_package.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {
class DeviceIdentity;
class SettingsStore;
namespace db {
class AppDatabase;
}
} // namespace quorvan

namespace quorvan::sync {

class AllowedDevicesRegistry;
class DeviceAttestationService;
class SyncCryptoService;
class SyncKeyRotation;
class SyncPairingService;

// The server could not listen (no free port in its range).
class SyncServerError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

struct UnpairNotice {
    bool everywhere = false;
    bool forwarded = false;
    QString removedDeviceId;
};

// A paired device announcing where its server listens.
struct SyncHello {
    QString deviceId;
    QString deviceName;
    QString host;
    int port = 0;
};

// The callbacks the sync and sharing managers install; each may be absent.
struct SyncServerHooks {
    std::function<QCoro::Task<std::optional<QString>>()> vaultTitleProvider;
    std::function<QCoro::Task<void>(QStringList)> onItemsChanged;
    // Started after a push is applied; the push reply does not wait for it.
    std::function<QCoro::Task<void>(QString)> onPeerPushed;
    std::function<QCoro::Task<void>(QString)> onFileBlobReceived;
    std::function<QCoro::Task<void>()> onContactsReconciled;
    std::function<void(QString, bool, std::optional<QString>, std::optional<int>)> onInboundSyncActivity;
    std::function<void(QString)> onInboundKeyMismatch;
    std::function<void(QString)> onSenderVerified;
    std::function<void(QString)> onAlreadyConnected;
    std::function<void(QString, bool)> onSharingPing;
    // Applies an opened share, update or revocation of a contact (route, verified sender, payload)
    // before it is acknowledged. False when this device cannot take it now (the vault is locked):
    // the sender is answered 503 "vault_locked" and tries again later. Installed, it replaces the
    // sharingReceived/Updated/Revoked signals; absent, only those signals carry the payloads.
    std::function<QCoro::Task<bool>(QString, QString, Json)> receiveSharing;
    // Whether a contact may fetch a shared file (the sharing area decides); absent: never.
    std::function<QCoro::Task<bool>(db::SharingContact, QString)> mayServeSharedFile;
    // Whether a paired device answers as online right now (presence); absent: not known to be.
    std::function<bool(QString)> isPeerOnline;
};

// The local sync server: one small HTTP server through which the user's paired devices, the
// people they share with and devices that want to pair reach this device. Requests pass the
// size check, the auth gate and the router; handlers run on the main loop and may interleave.
// Everything received is handed on through the signals and the hooks.
class SyncServer : public QObject, public SyncRequestHandler {
    Q_OBJECT
  public:
    static constexpr int kDefaultFirstPort = 18440;
    static constexpr int kDefaultLastPort = 18450;
    // Bodies of the routes anyone may call, and of the authenticated ones; each route holds them
    // to its own ceiling below these (SyncRouteCeilings).
    static constexpr qint64 kOpenBodyLimit = 64 * 1024;
    static constexpr qint64 kAuthenticatedBodyLimit = 16 * 1024 * 1024;
    static constexpr int kProtocolVersion = 7;
    static inline const QString kEnvironment = QStringLiteral("prod");
    static constexpr int kMaxUnpairPerWindow = 30;

    SyncServer(SyncServerAccount account, SyncCryptoService& crypto, db::AppDatabase& database,
               SettingsStore& settings, DeviceIdentity& device, SyncPairingService& pairing,
               AllowedDevicesRegistry& devices, SyncServerContactBook& contacts, SyncServerFiles& files,
               QObject* parent = nullptr);
    ~SyncServer() override;

    // Installed by the manager after construction.
    void setKeyRotation(SyncKeyRotation* rotation) { m_rotation = rotation; }
    void setAttestations(DeviceAttestationService* attestations) { m_attestations = attestations; }
    void setKeys(QString syncPrivateKey, QString syncPublicKey, QString sharingPrivateKey);
    void setSyncEnabledAt(std::optional<qint64> at) { m_syncEnabledAt = at; }
    SyncServerHooks& hooks() { return m_hooks; }
    // Test seam: the clock of the pairing codes and request checks; the application uses the system clock.
    void setClock(std::function<qint64()> clock);

    // The ports tried in order by start(); the address listened on (all IPv4 interfaces unless
    // set otherwise).
    void setPortRange(int first, int last);
    void setListenAddress(const QHostAddress& address) { m_address = address; }
    // Test seam: the connection limits the next start() takes; the application uses the default
    // SyncConnectionLimits.
    void setConnectionLimits(const SyncConnectionLimits& limits) { m_connectionLimits = limits; }
    // The connections open now (none while stopped).
    int openConnections() const { return m_endpoint ? m_endpoint->openConnections() : 0; }

    // The port listened on; while running the current one. Throws SyncServerError when no port
    // of the range is free.
    int start();
    void stop();
    bool isRunning() const { return bool(m_endpoint); }
    // Resumes once no request is being served any more: after stop(), the requests that came
    // in before it may still be writing what they received.
    QCoro::Task<> settled() { return m_serving.idle(); }
    std::optional<int> port() const;

    // The whole pipeline for one request (size check, gate, router), as the HTTP side calls it.
    QCoro::Task<SyncReply> serve(SyncServerRequest request);
    // The same for a POST that did not come over HTTP (the in-process transport).
    QCoro::Task<SyncReply> handle(SyncRequest request) override;

    // The pending pairing request, as the pairing desk holds it.
    const std::optional<PairRequest>& pendingPairRequest() const { return m_pairingDesk.pending(); }
    void clearPendingPairRequest() { m_pairingDesk.clear(); }
    void rejectPendingPairRequest() { m_pairingDesk.reject(); }
    void setPendingPairShown(bool shown) { m_pairingDesk.setShown(shown); }

    // The largest body a path may carry at all, and what a request may carry by its head and
    // address: a sender that is not a paired device (or, on the sharing routes, a contact), or
    // one named from an address whose package failed lately and not proven there, is held to
    // the open routes' limit, so that a stranger's body is refused before it is read; none
    // passes its route's ceiling.
    static qint64 bodyLimitFor(const QString& path);
    qint64 bodyLimitFor(const QString& path, const QString& sender, const QString& address = QString()) const;
    static bool isOpenRoute(const QString& route);
    // Whether a package from this address verified for this paired device or contact lately.
    bool isProvenSender(const QString& address, const QString& sender) const
    {
        return m_addresses.isProven(address, sender);
    }

  Q_SIGNALS:
    void pairRequested(const quorvan::sync::PairRequest& request);
    void pairCompleted(const quorvan::db::AllowedDevice& device);
    void pairCompletedSharing(const quorvan::db::SharingContact& contact);
    // From the address the refusal came from; whether that is the pairing's target is the
    // manager's to judge.
    void pairRejected(const QString& deviceId, const QString& remoteAddress);
    void pairCancelled(const QString& deviceId);
    // The pending request's hold ended before anyone answered it: it is gone.
    void pairRequestLapsed(const QString& deviceId);
    void unpaired(const quorvan::sync::UnpairNotice& notice);
    void goodbye(const QString& deviceId);
    void hello(const quorvan::sync::SyncHello& hello);
    void sharingReceived(const quorvan::sync::Json& payload);
    void sharingUpdated(const quorvan::sync::Json& payload);
    void sharingRevoked(const quorvan::sync::Json& payload);

  private:
    struct Call;
    struct Opened {
        std::optional<Payload> payload;
        std::optional<SyncReply> answer;
    };
    using Handler = QCoro::Task<SyncReply> (SyncServer::*)(Call&);
    struct Route {
        const char* path;
        const char* method; // nullptr: any
        Handler handler;
    };
    static const QList<Route>& routes();

    qint64 now() const;
    static SyncReply json(int status, const Payload& body);
    static SyncReply error(int status, const QString& message);
    static SyncReply wrongDevice(const QString& expected, const QString& actual);
    // The body of a route that carries a small form around its package, read off the main loop
    // (the sender may not be proven yet); an empty body reads as an empty object.
    QCoro::Task<Payload> readJsonBody(const Call& call);
    static bool isManual(const Call& call);
    // Listeners hear of an event after the handler that raised it has answered.
    void emitLater(std::function<void()> fn);

    QCoro::Task<SyncReply> pipeline(Call& call);
    QCoro::Task<std::optional<SyncReply>> authGate(Call& call);
    QCoro::Task<SyncReply> route(Call& call);

    // The package guard and reply sealing.
    QCoro::Task<Opened> decryptOrError(Call& call, SyncPackage package, std::optional<QString> senderKey,
                                       std::optional<QString> countersignature);
    QCoro::Task<Opened> openBody(Call& call);
    // The opening every sealed route shares: its auto-sync gate (when it has one), then the body
    // read as a package and passed through the guard.
    using Gate = std::optional<SyncReply> (SyncServer::*)(const Call&) const;
    QCoro::Task<Opened> commonOpening(Call& call, Gate gate);
    QCoro::Task<std::optional<SyncReply>> refuseStaleOrReplayed(const SyncPackage& package);
    struct Control {
        std::optional<db::AllowedDevice> device;
        std::optional<Payload> payload;
        std::optional<SyncReply> answer;
    };
    QCoro::Task<Control> openControl(Call& call);
    QString ownPrivateKey(const Call& call) const;
    QString replyKey(const Call& call) const;
    QString callerPublicKey(const Call& call) const;
    QCoro::Task<SyncReply> sealed(Call& call, OutgoingPayload payload,
                                  std::optional<QString> recipientKey = std::nullopt);
    QCoro::Task<SyncReply> signedAck(Call& call, std::optional<QString> recipientKey = std::nullopt);
    // The memory a large body took goes back to the system once the large bodies are over.
    void largeBodyServed();

    // Health, control and pairing routes.
    QCoro::Task<SyncReply> handleHealth(Call& call);
    QCoro::Task<SyncReply> handleHello(Call& call);
    QCoro::Task<SyncReply> handleGoodbye(Call& call);
    QCoro::Task<SyncReply> handlePairUnpair(Call& call);
    QCoro::Task<SyncReply> handlePairInitiate(Call& call);
    QCoro::Task<SyncReply> handlePairConfirm(Call& call);
    QCoro::Task<SyncReply> handlePairCancel(Call& call);
    QCoro::Task<SyncReply> handlePairReject(Call& call);

    // Own-device sync routes.
    std::optional<SyncReply> autoSyncGate(const Call& call) const;
    QCoro::Task<SyncReply> handleNegotiate(Call& call);
    QCoro::Task<SyncReply> handlePush(Call& call);
    QCoro::Task<SyncReply> handlePull(Call& call);
    QCoro::Task<SyncReply> handleDevices(Call& call);
    QCoro::Task<SyncReply> handleAck(Call& call);
    QCoro::Task<SyncReply> handleReconcileShares(Call& call);
    QCoro::Task<SyncReply> handleFileChunk(Call& call);
    QCoro::Task<SyncReply> handleRekey(Call& call);
    // Why a negotiate's hand-off to an earlier device id must not be taken; empty when it may.
    QCoro::Task<QString> handoffRefusal(Call& call, QString previous);
    QCoro::Task<OutgoingPayload> chunkReply(QString fileId, std::optional<qint64> offset);
    std::pair<std::optional<QString>, std::optional<int>> senderReachableAddress(const Call& call) const;

    // Sharing routes.
    std::optional<SyncReply> sharingAutoSyncGate(const Call& call) const;
    QCoro::Task<SyncReply> handleSharingPayload(Call& call, void (SyncServer::*signal)(const Json&));
    QCoro::Task<SyncReply> handleSharingReceive(Call& call);
    QCoro::Task<SyncReply> handleSharingUpdate(Call& call);
    QCoro::Task<SyncReply> handleSharingRevoke(Call& call);
    QCoro::Task<SyncReply> handleSharingPing(Call& call);
    QCoro::Task<SyncReply> handleSharingFileChunk(Call& call);
    QCoro::Task<SyncReply> handleSharingBridges(Call& call);

    SyncServerAccount m_account;
    SyncCryptoService& m_crypto;
    db::AppDatabase& m_database;
    SettingsStore& m_settings;
    DeviceIdentity& m_device;
    SyncPairingService& m_pairing;
    AllowedDevicesRegistry& m_devices;
    SyncServerContactBook& m_contacts;
    SyncServerFiles& m_files;
    SyncKeyRotation* m_rotation = nullptr;
    DeviceAttestationService* m_attestations = nullptr;
    SyncServerHooks m_hooks;

    QString m_syncPrivateKey;
    QString m_syncPublicKey;
    QString m_sharingPrivateKey;
    std::optional<qint64> m_syncEnabledAt;
    std::function<qint64()> m_clock;

    int m_firstPort = kDefaultFirstPort;
    int m_lastPort = kDefaultLastPort;
    QHostAddress m_address{QHostAddress::AnyIPv4};
    SyncConnectionLimits m_connectionLimits;
    KnownSyncSenders m_known;
    std::unique_ptr<SyncHttpEndpoint> m_endpoint;
    SenderAddresses m_addresses;
    // Own devices whose last negotiate began a full sync their user started: the rows their
    // pushed operations carry settle the rows held here apart from them.
    QSet<QString> m_fullSyncSenders;
    QTimer* m_memoryReturn = nullptr;

    PackageReplayGuard m_replay;
    bool m_replayRestored = false;
    RequestRateLog m_unpairLog;
    PairingDesk m_pairingDesk;

    WorkCount m_serving;
    TaskScope m_tasks{QStringLiteral("SyncServer")};
};

} // namespace quorvan::sync
