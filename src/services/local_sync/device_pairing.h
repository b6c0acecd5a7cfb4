#pragma once

#include "services/local_sync/local_sync_context.h"
#include "services/local_sync/peer_book.h"

#include <chrono>
#include <optional>

namespace quorvan::sync {

class PeerPresence;
class SyncRuns;

// Pairing by a six-digit code, in both roles: as the initiator it finds the target, shows the
// code and waits for the other side's confirmation on this device's server; as the responder it
// takes the code the user typed, confirms with the initiator and stores the new device or
// contact. It owns what the pairing screens show.
class DevicePairing : public LocalSyncPart {
  public:
    DevicePairing(const LocalSyncContext& context, PeerPresence& presence, SyncRuns& runs);

    // ---- what the screens show
    const std::optional<PairRequest>& incomingPairRequest() const { return m_incomingPairRequest; }
    const std::optional<PairedPeer>& lastPairedPeer() const { return m_lastPairedPeer; }
    const std::optional<QString>& activePairingCode() const { return m_activePairingCode; }
    bool pairingRejected() const { return m_pairingRejected; }
    const std::optional<PairingException>& pairingRefusal() const { return m_pairingRefusal; }
    std::optional<std::chrono::milliseconds> pairingCodeTimeRemaining() const;

    // ---- the user's requests
    QCoro::Task<QString> initiatePairing(DiscoveredDevice target, bool bridgeMove, QString pairingType);
    QCoro::Task<bool> confirmIncomingPairing(QString code);
    QCoro::Task<void> rejectIncomingPairing();
    void noteIncomingPairingShown(bool shown);
    QCoro::Task<void> cancelPairing(std::optional<DiscoveredDevice> target);
    // The device a running pairing was started with is told it ends here (local sync stops, the
    // application quits), so that it takes another device's request at once instead of holding
    // its slot for this one.
    QCoro::Task<void> withdrawOutgoingPairing();
    // No code, request or refusal is left (the server stops, local sync goes off).
    void clearPairingState();

    // ---- what the server reports
    void onPairRequested(PairRequest request);
    // The server dropped the pending request: its device withdrew it, or its hold lapsed.
    void onPairCancelled(QString deviceId);
    void onPairRejected(QString deviceId, QString remoteAddress);
    QCoro::Task<void> onPairCompleted(db::AllowedDevice device);
    QCoro::Task<void> onPairCompletedSharing(db::SharingContact contact);
    // The person answering is already connected through another of this user's devices.
    void onAlreadyConnected(QString existingName);

  private:
    QCoro::Task<std::optional<DiscoveredDevice>> resolveLivePairingTarget(DiscoveredDevice device);
    // Withdraws this device's request from the device at `at`; failures are ignored.
    QCoro::Task<void> sendPairCancel(SyncEndpoint at);
    QCoro::Task<std::optional<QString>> probeDoubleBridge(DiscoveredDevice device);
    std::optional<QString> ownUserIdHash() const;
    QString ownEmail() const;

    // ---- the steps of confirming an incoming request
    static void checkUsersMatch(const PairRequest& request, const QString& ownHash);
    // Where the initiator of the request can be reached, as far as this device knows.
    std::optional<DiscoveredDevice> locateInitiator(const PairRequest& request) const;
    static ResponderKeys respondToInitiator(SyncPairingService& pairing, const PairRequest& request,
                                            const QString& code, const PairingIdentity& responder);
    QCoro::Task<Json> confirmationBody(PairRequest request, PairingIdentity responder, ResponderKeys keys,
                                       std::optional<QString> title);
    // Up to three attempts, a little further apart each time.
    QCoro::Task<SyncReply> sendConfirmation(SyncEndpoint at, Json body, QString ownId, bool sharing);
    // The initiator's answer: it took the code and proved it knows the same key.
    void checkConfirmation(const SyncReply& reply, const ResponderKeys& keys, bool sharing);
    QCoro::Task<void> storeContact(PairRequest request, qint64 pairedAt);
    QCoro::Task<void> storeOwnDevice(PairRequest request, SyncEndpoint at, qint64 pairedAt);
    QCoro::Task<void> finishIncomingPairing(PairRequest request);

    // A freshly paired contact becomes its person's gateway on this device.
    QCoro::Task<void> reconcileSharingContact(db::SharingContact contact, bool adoptSwitched);
    QCoro::Task<void> syncJustPairedPeer(QString deviceId, bool isSharing, bool announce);
    void announcePairingToSiblings(const QString& newId);

    PeerPresence& m_presence;
    SyncRuns& m_runs;
    std::optional<PairRequest> m_incomingPairRequest;
    int m_incomingPairingDialogs = 0;
    std::optional<PairedPeer> m_lastPairedPeer;
    std::optional<QString> m_activePairingCode;
    bool m_pairingRejected = false;
    std::optional<PairingException> m_pairingRefusal;
    // The device the running pairing was started with, and the host it answered at: its
    // refusal must come from there.
    std::optional<QString> m_pairingTargetId;
    QString m_pairingTargetHost;
    int m_pairingTargetPort = 0;
    bool m_takeOverOnPairComplete = false;

    TaskScope m_tasks{QStringLiteral("DevicePairing")};
};

} // namespace quorvan::sync
