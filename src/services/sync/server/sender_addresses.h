#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <utility>

namespace quorvan::sync {

class KnownSyncSenders;

// What the server remembers of the addresses packages came from, to judge a body by its head:
// which paired device or contact proved itself from where, and from where a package failed its
// checks lately. Both tables are bounded: what lapsed goes once they grow.
class SenderAddresses {
  public:
    // A package verified for a sender vouches for connections from its address naming that
    // sender for this long after.
    static constexpr qint64 kProvenSenderMs = 600'000;
    // An address from which a package failed its checks (signature, keys, freshness, form) is
    // held to the open routes' body limit for this long, unless a package verified from there
    // for the sender its head names: a forger is read in full once, not again and again.
    static constexpr qint64 kFailedPackageAddressMs = 600'000;

    SenderAddresses(const KnownSyncSenders& known, std::function<qint64()> clock);

    void noteProven(const QString& address, const QString& sender);
    // Whether a package from this address verified lately for this sender, still a paired
    // device or contact.
    bool isProven(const QString& address, const QString& sender) const;
    void noteFailed(const QString& address);
    // Whether a body this sender names from this address is held to the open routes' limit.
    bool heldBack(const QString& address, const QString& sender) const;

  private:
    bool failedLately(const QString& address) const;

    const KnownSyncSenders& m_known;
    std::function<qint64()> m_clock;
    // By address and sender: when a package of theirs last verified.
    QHash<std::pair<QString, QString>, qint64> m_proven;
    // By address: when a package from there last failed its checks.
    QHash<QString, qint64> m_failed;
};

} // namespace quorvan::sync
