#pragma once

#include "services/sync/server/known_sync_senders.h"
#include "services/sync/server/sender_addresses.h"
#include "services/sync/server/sync_server_call.h"
#include "services/sync/server/sync_server_context.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvan::sync {

// Who may call which route, and how large a body each may send: the open routes anyone may
// call, the paired devices and contacts the others admit, and the addresses their packages
// proved themselves from or failed from lately.
class SyncAuthGate : public SyncServerPart {
  public:
    // Bodies of the routes anyone may call, and of the authenticated ones; each route holds them
    // to its own ceiling below these, in its row of the route table.
    static constexpr qint64 kOpenBodyLimit = 64 * 1024;
    static constexpr qint64 kAuthenticatedBodyLimit = 16 * 1024 * 1024;

    explicit SyncAuthGate(const SyncServerContext& context);

    // Starts following the paired devices and contacts.
    void start() { m_known.start(); }
    // Whether the route's row lets anyone call it.
    static bool isOpenRoute(const QString& route);
    // The largest body a path may carry at all, and what a request may carry by its head and
    // address: a sender that is not a paired device (or, on the sharing routes, a contact), or
    // one named from an address whose package failed lately and not proven there, is held to
    // the open routes' limit, so that a stranger's body is refused before it is read; none
    // passes its route's ceiling.
    static qint64 bodyLimitFor(const QString& path);
    qint64 bodyLimitFor(const QString& path, const QString& sender, const QString& address = QString()) const;
    // Whether a package from this address verified for this paired device or contact lately.
    bool isProvenSender(const QString& address, const QString& sender) const
    {
        return m_addresses.isProven(address, sender);
    }
    SenderAddresses& addresses() { return m_addresses; }

    // The refusal of a request to a route that is not open, by a sender that is not an active
    // paired device (or, on the sharing routes, contact) of the current session; none when it
    // may go on, with the sender's record in the call.
    QCoro::Task<std::optional<SyncReply>> admit(SyncServerCall& call);

  private:
    KnownSyncSenders m_known;
    SenderAddresses m_addresses;
};

} // namespace quorvan::sync
