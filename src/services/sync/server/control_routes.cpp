/*
 * Answers health probes and takes in the notices by which paired devices say where they listen,
 * that they leave or that they unpaired. A probe is answered straight away, while a notice first
 * goes through `m_guard`, which yields either a finished answer to return or the opened payload.
 * What the payload says is then handed to `m_notices`, in the case of an unpair after the registry
 * has been changed.
 */
#include "services/sync/server/control_routes.h"

#include "services/sync/device_registries.h"
#include "services/sync/server/sync_package_guard.h"
#include "store/logic/device_identity.h"
#include "store/sync/json_fields.h"
#include "store/sync/sync_log.h"

namespace quorvan::sync {

ControlRoutes::ControlRoutes(const SyncServerContext& context, SyncPackageGuard& guard)
    : SyncServerPart(context), m_guard(guard)
{
}

QCoro::Task<SyncReply> ControlRoutes::handleHealth(SyncServerCall& call)
{
    // Taken before the first wait and checked after it, because this object's tasks may have been
    // cancelled while the coroutine was suspended.
    const auto alive = m_tasks.guard();
    const QString own = co_await m_in.device.deviceId();
    alive.check();
    const bool open = m_in.account.isOpen && m_in.account.isOpen();
    // Tells the caller whether the id it expects is this device's, without putting the id itself
    // in the reply. A missing `expect` gives false.
    const bool match = call.request.query.hasQueryItem(QStringLiteral("expect")) &&
                       call.request.query.queryItemValue(QStringLiteral("expect"), QUrl::FullyDecoded) == own;
    co_return json(200, Payload{{"status", open ? "ready" : "locked"},
                                {"match", match},
                                {"version", kProtocolVersion},
                                {"env", kEnvironment.toStdString()}});
}

QCoro::Task<SyncReply> ControlRoutes::handleHello(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openForm(call);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const auto name = fields::text(*opened.payload, "deviceName");
    const auto port = fields::integer(*opened.payload, "port");
    // The address is the one the request came from, while the listening port has to be told in the
    // payload, since the connection does not show it.
    const QString host = call.request.remoteAddress;
    if (host.isEmpty() || !port) {
        co_return error(400, QStringLiteral("Missing fields"));
    }
    m_notices.hello(SyncHello{call.sender(), name && !name->isEmpty() ? *name : call.device->deviceName, host,
                              int(*port)});
    co_return co_await m_guard.signedAck(call);
}

QCoro::Task<SyncReply> ControlRoutes::handleGoodbye(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedControl control = co_await m_guard.openControl(call);
    alive.check();
    if (control.answer) {
        co_return *control.answer;
    }
    m_notices.goodbye(control.device->deviceId);
    co_return json(200, Payload{{"success", true}});
}

QCoro::Task<SyncReply> ControlRoutes::handlePairUnpair(SyncServerCall& call)
{
    // Comes before the package is opened, so an address over its limit costs no opening work.
    if (m_unpairLog.note(call.request.remoteAddress, kMaxUnpairPerWindow, now())) {
        co_return error(429, QStringLiteral("Too many unpair requests"));
    }
    const auto alive = m_tasks.guard();
    OpenedControl control = co_await m_guard.openControl(call);
    alive.check();
    if (control.answer) {
        co_return *control.answer;
    }
    const QString sender = control.device->deviceId;
    const Payload& payload = *control.payload;
    const auto removed = textOf(payload, "removedDeviceId");
    // From sender A, a `removedDeviceId` of B gives target B as a forwarded notice. A missing or
    // empty one, or A itself, gives target A.
    const bool forwarded = removed && !removed->isEmpty() && *removed != sender;
    const QString target = forwarded ? *removed : sender;
    const QString own = co_await m_in.device.deviceId();
    alive.check();
    if (forwarded && target == own) {
        qCInfo(lcSync) << "SyncServer: ignoring a forwarded unpair notice that names this device";
        co_return json(200, Payload{{"success", true}});
    }
    co_await m_in.devices.removeDevice(target, QStringLiteral("peer sent an explicit unpair"));
    alive.check();
    const auto everywhereIt = payload.find("removedEverywhere");
    // Honoured just for a sender that unpairs itself: a forwarded notice removes the one device it
    // names, whatever this flag says.
    const bool everywhere = !forwarded && everywhereIt != payload.end() && everywhereIt->is_boolean() &&
                            everywhereIt->get<bool>();
    if (everywhere) {
        const auto remaining = co_await m_in.devices.getActiveDevices();
        alive.check();
        for (const db::AllowedDevice& d : remaining) {
            co_await m_in.devices.removeDevice(d.deviceId,
                                               QStringLiteral("removed from all devices by ") + sender);
            alive.check();
        }
    }
    // Sent after the removals, so listeners find the registry already changed.
    m_notices.unpaired(UnpairNotice{everywhere, forwarded, target});
    co_return json(200, Payload{{"success", true}});
}

} // namespace quorvan::sync
