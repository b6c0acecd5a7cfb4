#pragma once

#include "services/sync/package_replay_guard.h"
#include "services/sync/server/sync_server_call.h"
#include "services/sync/server/sync_server_context.h"
#include "services/sync/sync_package.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvan::sync {

class SenderAddresses;

// A request's package, opened, or the answer that refuses it.
struct OpenedRequest {
    std::optional<Payload> payload;
    std::optional<SyncReply> answer;
};

// A control notice's package opened for the paired device that sent it, or the answer.
struct OpenedControl {
    std::optional<db::AllowedDevice> device;
    std::optional<Payload> payload;
    std::optional<SyncReply> answer;
};

// Reads request bodies, opens their packages (signature, keys, freshness, replays) and seals the
// replies, under the sync keys for own devices and the sharing keys for contacts. What a sender
// proved or failed from its address goes to the address book the gate judges heads by.
class SyncPackageGuard : public SyncServerPart {
  public:
    SyncPackageGuard(const SyncServerContext& context, SenderAddresses& addresses);

    // The body of a route that carries a small form around its package, read off the main loop
    // (the sender may not be proven yet); an empty body reads as an empty object. A form that
    // lists something of its sender's (a pairing confirmation's bridges) may hold more members.
    QCoro::Task<Payload> readJsonBody(const SyncServerCall& call,
                                      std::size_t maxItems = SyncPackage::kMaxFormItems);
    // Opens a package of this call, signed by senderKey (the caller's known key when none).
    QCoro::Task<OpenedRequest> open(SyncServerCall& call, SyncPackage package,
                                    std::optional<QString> senderKey,
                                    std::optional<QString> countersignature);
    // The refusal of a route's own check before its body is read, or none.
    using Gate = std::optional<SyncReply> (*)(const SyncServerCall&);
    // The body read as a package, then opened; first the route's gate, when it has one.
    QCoro::Task<OpenedRequest> openBody(SyncServerCall& call, Gate gate = nullptr);
    // The package a small form carries as "package", with the signature of the sender's previous
    // key beside it; a form without one is answered as unsigned.
    QCoro::Task<OpenedRequest> openForm(SyncServerCall& call);
    // A signed notice of a paired device on an open route; one of a device that is not paired is
    // answered a plain success and goes no further.
    QCoro::Task<OpenedControl> openControl(SyncServerCall& call);
    QCoro::Task<SyncReply> sealed(SyncServerCall& call, OutgoingPayload payload,
                                  std::optional<QString> recipientKey = std::nullopt);
    QCoro::Task<SyncReply> signedAck(SyncServerCall& call,
                                     std::optional<QString> recipientKey = std::nullopt);

  private:
    QCoro::Task<std::optional<SyncReply>> refuseStaleOrReplayed(const SyncPackage& package);
    QString ownPrivateKey(const SyncServerCall& call) const;
    QString replyKey(const SyncServerCall& call) const;
    static QString callerPublicKey(const SyncServerCall& call);

    SenderAddresses& m_addresses;
    PackageReplayGuard m_replay;
    bool m_replayRestored = false;
};

} // namespace quorvan::sync
