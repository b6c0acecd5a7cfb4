/*
 * Remembers when a package last verified for an address and sender, and when one last failed from
 * an address. The two meet in heldBack(): a recent failure restricts an address, except for a
 * sender proven from that same address. Entries lapse by their age when they are read; the note
 * methods sweep lapsed ones out once a table is large.
 */
#include "services/sync/server/sender_addresses.h"

#include "services/sync/server/known_sync_senders.h"

namespace quorvan::sync {

SenderAddresses::SenderAddresses(const KnownSyncSenders& known, std::function<qint64()> clock)
    : m_known(known), m_clock(std::move(clock))
{
}

void SenderAddresses::noteProven(const QString& address, const QString& sender)
{
    if (address.isEmpty() || sender.isEmpty()) {
        return;
    }
    const qint64 at = m_clock();
    // Only verified senders are noted, so the table stays as small as the paired devices and
    // contacts times their addresses; what lapsed goes when it grows.
    if (m_proven.size() >= 256) {
        m_proven.removeIf([at](const auto& entry) { return at - entry.value() > kProvenSenderMs; });
    }
    m_proven.insert({address, sender}, at);
}

bool SenderAddresses::isProven(const QString& address, const QString& sender) const
{
    const auto it = m_proven.constFind({address, sender});
    // The known senders are asked again here, so a proof ends early when its sender is no longer
    // known. Otherwise one noted at 0 still holds at 600,000 ms and not at 600,001.
    return it != m_proven.cend() && m_clock() - *it <= kProvenSenderMs && m_known.isKnown(sender);
}

void SenderAddresses::noteFailed(const QString& address)
{
    if (address.isEmpty()) {
        return;
    }
    const qint64 at = m_clock();
    if (m_failed.size() >= 1024) {
        m_failed.removeIf([at](const auto& entry) { return at - entry.value() > kFailedPackageAddressMs; });
    }
    m_failed.insert(address, at);
}

bool SenderAddresses::failedLately(const QString& address) const
{
    const auto it = m_failed.constFind(address);
    return it != m_failed.cend() && m_clock() - *it <= kFailedPackageAddressMs;
}

bool SenderAddresses::heldBack(const QString& address, const QString& sender) const
{
    return failedLately(address) && !isProven(address, sender);
}

} // namespace quorvan::sync
