/*
 * Judges a request twice. bodyLimitFor() sets its largest body from the head alone, without
 * waiting for the store; admit() then reads the sender's record, refuses or lets the request on,
 * and leaves the record in the call for the handlers. The two are linked by m_known, where admit()
 * notes the senders it accepts and where the size check looks them up. Failed and proven
 * addresses, kept in m_addresses, can lower the limit for a known sender.
 */
#include "services/sync/server/sync_auth_gate.h"

#include "services/sync/device_registries.h"
#include "services/sync/server/sync_route_ceilings.h"
#include "services/sync/server/sync_server.h"
#include "store/logic/device_identity.h"
#include "store/sync/sync_log.h"

namespace quorvan::sync {

// m_addresses keeps a reference to m_known, so m_known must stay declared before it. The clock
// holds context.in by reference, which must outlive this gate.
SyncAuthGate::SyncAuthGate(const SyncServerContext& context)
    : SyncServerPart(context), m_known(context.in.database),
      m_addresses(m_known, [&in = context.in] { return in.now(); })
{
}

bool SyncAuthGate::isOpenRoute(const QString& route)
{
    const std::optional<SyncRouteRule> rule = SyncServer::ruleOf(route);
    // A route without a row is not open, so it goes through the sender checks of admit().
    return rule && rule->access == SyncRouteAccess::open;
}

qint64 SyncAuthGate::bodyLimitFor(const QString& path)
{
    const QString route = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    return SyncRouteCeilings::cap(route, isOpenRoute(route) ? kOpenBodyLimit : kAuthenticatedBodyLimit);
}

qint64 SyncAuthGate::bodyLimitFor(const QString& path, const QString& sender, const QString& address) const
{
    const QString route = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    if (isOpenRoute(route)) {
        return SyncRouteCeilings::cap(route, kOpenBodyLimit);
    }
    // On the sharing routes only a contact counts as known: a paired device that is none has the
    // open limit there, even on sharing/bridges, where admit() accepts it.
    const bool known =
        route.startsWith(QLatin1String("sharing/")) ? m_known.isContact(sender) : m_known.isDevice(sender);
    // A known device with a 1 MiB body is held to 64 KiB after a recent failure at its address,
    // unless it is proven there; otherwise 16 MiB applies, or the route's lower ceiling. An empty
    // address is never held back, since no failure is noted for it.
    if (!known || m_addresses.heldBack(address, sender)) {
        return SyncRouteCeilings::cap(route, kOpenBodyLimit);
    }
    return SyncRouteCeilings::cap(route, kAuthenticatedBodyLimit);
}

QCoro::Task<std::optional<SyncReply>> SyncAuthGate::admit(SyncServerCall& call)
{
    if (isOpenRoute(call.route)) {
        co_return std::nullopt;
    }
    if (!m_in.account.isOpen || !m_in.account.isOpen()) {
        co_return error(503, QStringLiteral("App is locked or not signed in"));
    }
    const auto sender = call.request.header("X-Device-Id");
    if (!sender) {
        co_return error(400, QStringLiteral("Missing X-Device-Id header"));
    }
    const auto alive = m_tasks.guard();
    call.ownId = co_await m_in.device.deviceId();
    alive.check();
    // The target header is optional: a request without it goes on, and only one naming another
    // device is refused.
    if (const auto target = call.request.header("X-Target-Device-Id"); target && *target != call.ownId) {
        co_return wrongDevice(*target, call.ownId);
    }
    // The people this device connects to are told only to its own devices and its contacts.
    const bool bridges = call.route == QLatin1String("sharing/bridges");
    if (call.route.startsWith(QLatin1String("sharing/"))) {
        std::optional<db::SharingContact> contact;
        // A failed read says nothing about the sender, so it is answered 503, to be tried again,
        // and not 403 like a missing pairing.
        try {
            contact = co_await m_in.contacts.getContact(*sender);
        } catch (const std::exception& e) {
            qCWarning(lcSync) << "SyncServer: sync gate: contact read failed:" << e.what();
            co_return error(503, QStringLiteral("Server temporarily unavailable - please retry"));
        }
        alive.check();
        const bool active = contact && contact->isActive;
        // For sharing/bridges a missing or inactive contact is no refusal yet: the request falls
        // through to the device lookup below.
        if (!active && !bridges) {
            co_return error(403, QStringLiteral("Device not authorized for sharing"));
        }
        if (active) {
            // Pairings older than the moment sync was enabled are refused; one made at exactly
            // that moment passes, and without such a moment there is no check.
            if (m_in.syncEnabledAt && contact->pairedAt < *m_in.syncEnabledAt) {
                co_return error(
                    403, QStringLiteral("Sharing contact predates current sync session - re-pair required"));
            }
            m_known.noteContact(*sender);
            call.contact = std::move(contact);
            co_return std::nullopt;
        }
    }
    std::optional<db::AllowedDevice> device;
    try {
        device = co_await m_in.devices.getDevice(*sender);
    } catch (const std::exception& e) {
        qCWarning(lcSync) << "SyncServer: sync gate: device read failed:" << e.what();
        co_return error(503, QStringLiteral("Server temporarily unavailable - please retry"));
    }
    alive.check();
    if (!device || !device->isActive) {
        qCInfo(lcSync) << "SyncServer: sync gate: refused unpaired or inactive sender" << *sender;
        co_return error(403, QStringLiteral("Device not authorized"));
    }
    if (m_in.syncEnabledAt && device->pairedAt < *m_in.syncEnabledAt) {
        co_return error(403, QStringLiteral("Pairing predates current sync session - re-pair required"));
    }
    m_known.noteDevice(*sender);
    call.device = std::move(device);
    co_return std::nullopt;
}

} // namespace quorvan::sync
