#include "services/sync/server/pairing_desk.h"

#include <algorithm>

namespace quorvan::sync {

PairingDesk::PairingDesk(std::function<qint64()> clock, std::function<void(QString)> lapsed)
    : m_clock(std::move(clock)), m_lapsed(std::move(lapsed))
{
    m_watch.setSingleShot(true);
    QObject::connect(&m_watch, &QTimer::timeout, &m_watch, [this] { watch(); });
}

bool PairingDesk::refusesAsk(const QString& address, qint64 at)
{
    // Every request counts towards the flood bar, which a device asking again while it waits
    // stays well below; only requests that took or renewed the slot count towards the holds.
    return askFlood(address, at) || m_initiateLog.full(address, kMaxInitiatePerWindow, at);
}

bool PairingDesk::slotBusy(const QString& deviceId, const QString& address, qint64 at)
{
    // An address whose request the user refused waits outside the line for longer.
    m_rejectedAddresses.removeIf(
        [at](const auto& entry) { return at - entry.value() >= kRejectedPairAddressMs; });
    if (m_rejectedAddresses.contains(address)) {
        return true;
    }
    if (m_pending && at >= lapsesAt()) {
        lapse(lapsesAt());
    }
    if (m_pending) {
        const bool busy = m_pending->deviceId != deviceId || m_pending->remoteAddress != address;
        if (busy) {
            joinLine(address, at);
        }
        return busy;
    }
    // The free slot is the turn of the first in line; a waiter that stopped asking leaves, and
    // one whose turn passed unused makes way for the next.
    const QString first = m_line.isEmpty() ? QString() : m_line.first().address;
    m_line.removeIf([at](const Waiter& w) { return at - w.askedAt > kPairWaiterMs; });
    if (!m_line.isEmpty() && m_line.first().address != first) {
        m_turnSince = std::max(m_turnSince, at);
    }
    while (!m_line.isEmpty() && at - m_turnSince >= kPairTurnMs) {
        m_line.removeFirst();
        m_turnSince += kPairTurnMs;
    }
    m_holds.removeIf([at](qint64 t) { return t < at - RequestRateLog::kWindowMs; });
    // An address whose request lapsed unconfirmed waits, outside the line, before it holds again.
    if (address == m_lapsedAddress && at - m_lapsedAt < kUnattendedRequestHoldMs) {
        return true;
    }
    const bool othersFirst = !m_line.isEmpty() && m_line.first().address != address;
    if (othersFirst || m_holds.size() >= kMaxPairHoldsPerWindow) {
        joinLine(address, at);
        return true;
    }
    return false;
}

PairRequest PairingDesk::hold(PairRequest request, qint64 at)
{
    // A request waiting for this user's answer is not pushed aside, and only its own device,
    // from where it asked, may renew it: a renewal keeps the time of the first request, so that
    // nobody holds the slot for longer than its hold by asking again.
    const QString from = request.remoteAddress;
    if (m_pending) {
        request.receivedAt = m_pending->receivedAt;
    } else {
        request.receivedAt = at;
        m_shown = false;
        m_unseenSince = at;
        m_holds.append(at);
        m_line.removeIf([&](const Waiter& w) { return w.address == from; });
    }
    m_initiateLog.note(from, kMaxInitiatePerWindow, at);
    m_pending = request;
    watch();
    return request;
}

bool PairingDesk::cancel(const QString& deviceId, const QString& address)
{
    if (!m_pending || m_pending->deviceId != deviceId || m_pending->remoteAddress != address) {
        return false;
    }
    clear();
    return true;
}

void PairingDesk::lapse(qint64 at)
{
    m_lapsedAddress = m_pending->remoteAddress;
    m_lapsedAt = at;
    const QString id = m_pending->deviceId;
    m_pending.reset();
    m_watch.stop();
    m_turnSince = m_lapsedAt;
    m_lapsed(id);
}

void PairingDesk::watch()
{
    if (!m_pending) {
        m_watch.stop();
        return;
    }
    const qint64 left = lapsesAt() - m_clock();
    if (left <= 0) {
        lapse(lapsesAt());
        return;
    }
    m_watch.start(int(std::min<qint64>(left, 1000)));
}

void PairingDesk::joinLine(const QString& address, qint64 at)
{
    for (Waiter& w : m_line) {
        if (w.address == address) {
            w.askedAt = at;
            return;
        }
    }
    if (m_line.size() >= kMaxPairLine) {
        return;
    }
    if (m_line.isEmpty() && !m_pending) {
        m_turnSince = at;
    }
    m_line.append(Waiter{address, at});
}

bool PairingDesk::askFlood(const QString& address, qint64 at)
{
    // Refused requests count as well: an address keeps its bar for as long as it floods.
    m_askLog.forgetQuiet(at, 1024);
    if (!m_askLog.note(address, kMaxPairAsksPerWindow, at)) {
        return false;
    }
    const bool first = !m_line.isEmpty() && m_line.first().address == address;
    m_line.removeIf([&](const Waiter& w) { return w.address == address; });
    if (first) {
        m_turnSince = at;
    }
    if (m_pending && m_pending->remoteAddress == address && !m_shown) {
        lapse(at);
    }
    return true;
}

void PairingDesk::reject()
{
    if (m_pending) {
        m_rejectedAddresses.insert(m_pending->remoteAddress, m_clock());
    }
    clear();
}

void PairingDesk::clear()
{
    if (m_pending) {
        m_pending.reset();
        m_watch.stop();
        m_turnSince = m_clock();
    }
}

qint64 PairingDesk::lapsesAt() const
{
    if (!m_pending) {
        return 0;
    }
    const qint64 held = m_pending->receivedAt + kPendingRequestHoldMs;
    return m_shown ? held : std::min(held, m_unseenSince + kUnattendedRequestHoldMs);
}

void PairingDesk::setShown(bool shown)
{
    if (shown != m_shown) {
        m_shown = shown;
        if (!shown) {
            m_unseenSince = m_clock();
        }
        watch();
    }
}

} // namespace quorvan::sync
