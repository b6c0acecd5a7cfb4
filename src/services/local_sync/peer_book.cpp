/*
 * Holds what is known about peers in lists, sets and hashes keyed by device id, and works out from
 * them where a peer can be reached and whether the network seems to keep devices apart. Discovery
 * reports and probe results are written in, and the address getters fall back through the online,
 * nearby and last known records in different orders. Some mutators raise the change notice
 * themselves; others, such as dropOnline, keepReadyUnpaired and the forget methods, stay silent
 * and leave the notice to the caller.
 */
#include "services/local_sync/peer_book.h"

namespace quorvan::sync {

namespace {

// Below this protocol a peer neither repairs holes nor serves blobs.
constexpr int kFirstCurrentProtocol = 3;
// A peer that never said its protocol is taken as current.
constexpr int kUnknownProtocol = 7;

// Gives a copy of the entry, so a caller may hold it across a co_await while the list itself
// changes.
template <class List>
auto findById(const List& list, const QString& id) -> std::optional<typename List::value_type>
{
    for (const auto& entry : list) {
        if (entry.deviceId == id) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<SyncEndpoint> endpointOf(const std::optional<DiscoveredDevice>& device)
{
    if (!device) {
        return std::nullopt;
    }
    return SyncEndpoint{device->host, device->port};
}

} // namespace

std::optional<db::AllowedDevice> PeerBook::pairedDevice(const QString& id) const
{
    return findById(m_paired, id);
}

std::optional<DiscoveredDevice> PeerBook::onlineEntry(const QString& id) const
{
    return findById(m_online, id);
}

std::optional<DiscoveredDevice> PeerBook::nearbyEntry(const QString& id) const
{
    return findById(m_nearby, id);
}

// The device is taken by value, so its id stays valid even if a listener changes the lists during
// the notices. An entry with the same id is overwritten in place; only a newly appended one raises
// cameOnline, and that comes after changed. When the network was thought blocked, noteTraffic adds
// a changed notice of its own.
void PeerBook::markOnline(DiscoveredDevice device)
{
    m_readyUnpaired.remove(device.deviceId);
    dropFailure(device.deviceId);
    bool replaced = false;
    for (auto& entry : m_online) {
        if (entry.deviceId == device.deviceId) {
            entry = device;
            replaced = true;
        }
    }
    if (!replaced) {
        m_online.append(device);
    }
    // A device that answers is the proof that the network lets this one through.
    noteTraffic();
    changed();
    if (!replaced && m_cameOnline) {
        m_cameOnline(device.deviceId);
    }
}

void PeerBook::markOffline(const QString& deviceId)
{
    const bool wasOnline = m_online.removeIf([&](const auto& d) { return d.deviceId == deviceId; }) > 0;
    const bool wasReady = m_readyUnpaired.remove(deviceId);
    // Nothing removed means no notice, so repeated calls for a device that is already offline stay
    // quiet.
    if (wasOnline || wasReady) {
        changed();
    }
}

void PeerBook::dropOnline(const QString& deviceId)
{
    m_online.removeIf([&](const auto& d) { return d.deviceId == deviceId; });
}

void PeerBook::dropSilentGoodbyes(const QSet<QString>& discovered)
{
    m_online.removeIf(
        [&](const auto& d) { return !discovered.contains(d.deviceId) && saidGoodbye(d.deviceId); });
}

void PeerBook::noteReadyUnpaired(const QString& deviceId)
{
    if (!m_readyUnpaired.contains(deviceId)) {
        m_readyUnpaired.insert(deviceId);
        changed();
    }
}

void PeerBook::keepReadyUnpaired(const QSet<QString>& discovered)
{
    for (auto it = m_readyUnpaired.begin(); it != m_readyUnpaired.end();) {
        // erase gives the next valid iterator, so the loop must not advance again after it.
        it = discovered.contains(*it) ? std::next(it) : m_readyUnpaired.erase(it);
    }
}

std::optional<SyncEndpoint> PeerBook::lastKnownAddress(const QString& deviceId) const
{
    const auto it = m_lastKnown.find(deviceId);
    if (it == m_lastKnown.end()) {
        return std::nullopt;
    }
    return *it;
}

std::optional<SyncEndpoint> PeerBook::reachableAt(const QString& deviceId) const
{
    if (const auto at = endpointOf(onlineEntry(deviceId))) {
        return at;
    }
    return lastKnownAddress(deviceId);
}

std::optional<SyncEndpoint> PeerBook::bestAddress(const QString& deviceId) const
{
    if (const auto at = endpointOf(onlineEntry(deviceId))) {
        return at;
    }
    return advertisedAt(deviceId);
}

std::optional<SyncEndpoint> PeerBook::advertisedAt(const QString& deviceId) const
{
    if (const auto at = endpointOf(nearbyEntry(deviceId))) {
        return at;
    }
    return lastKnownAddress(deviceId);
}

// With A and B in the last report and B and C in this one, the result is C alone. A leaves the
// visible set but its address stays, and it counts as fresh again when it returns.
QSet<QString> PeerBook::noteSharingDevices(const QList<DiscoveredDevice>& devices)
{
    QSet<QString> ids;
    QSet<QString> fresh;
    for (const auto& d : devices) {
        ids.insert(d.deviceId);
        if (!m_visibleSharing.contains(d.deviceId)) {
            fresh.insert(d.deviceId);
        }
        m_sharingAddresses.insert(d.deviceId, SyncEndpoint{d.host, d.port});
    }
    m_visibleSharing = ids;
    return fresh;
}

std::optional<SyncEndpoint> PeerBook::sharingAddress(const QString& deviceId) const
{
    const auto it = m_sharingAddresses.find(deviceId);
    if (it == m_sharingAddresses.end()) {
        return std::nullopt;
    }
    return *it;
}

void PeerBook::noteProtocols(const QList<DiscoveredDevice>& devices)
{
    for (const auto& d : devices) {
        // A report without a protocol leaves an earlier number in place.
        if (d.protocol) {
            m_protocols.insert(d.deviceId, *d.protocol);
        }
    }
}

bool PeerBook::isLegacyPeer(const QString& deviceId) const
{
    // With nothing noted, 7 is compared with 3 and the peer counts as current; a noted 2 makes it
    // legacy.
    return m_protocols.value(deviceId, kUnknownProtocol) < kFirstCurrentProtocol;
}

void PeerBook::recordFailure(SyncFailure failure)
{
    bool replaced = false;
    for (SyncFailure& f : m_failures) {
        if (f.deviceId == failure.deviceId) {
            f = failure;
            replaced = true;
        }
    }
    if (!replaced) {
        m_failures.append(failure);
    }
    changed();
}

void PeerBook::dropFailure(const QString& deviceId)
{
    m_failures.removeIf([&](const SyncFailure& f) { return f.deviceId == deviceId; });
}

void PeerBook::noteHealthCheck(bool seenButSilent)
{
    // A paired device is listed on the network yet gives no answer at all: after a second such
    // health check in a row the network probably keeps the devices apart (a firewall, client
    // isolation). Devices that are merely closed or locked are not listed or do answer.
    if (!seenButSilent) {
        noteTraffic();
        return;
    }
    // The first silent check makes the count 1, the second 2, which sets the flag. A markOnline in
    // between goes through noteTraffic and starts again from 0.
    ++m_quietHealthChecks;
    if (m_quietHealthChecks >= kQuietChecksBeforeBlocked && !m_networkLikelyBlocked) {
        m_networkLikelyBlocked = true;
        changed();
    }
}

void PeerBook::noteTraffic()
{
    m_quietHealthChecks = 0;
    if (m_networkLikelyBlocked) {
        m_networkLikelyBlocked = false;
        changed();
    }
}

void PeerBook::forgetOnline()
{
    m_online.clear();
    m_readyUnpaired.clear();
}

// Noted protocols survive this too, as does the suspicion of a blocked network.
void PeerBook::forgetDevices()
{
    m_paired.clear();
    m_online.clear();
    m_nearby.clear();
    m_readyUnpaired.clear();
    m_failures.clear();
    m_goodbyes.clear();
}

void PeerBook::forgetAddresses()
{
    m_lastKnown.clear();
    m_sharingAddresses.clear();
    m_visibleSharing.clear();
}

} // namespace quorvan::sync
