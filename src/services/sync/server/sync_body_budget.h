#pragma once

#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <utility>

namespace quorvan::sync {

// How many body bytes the sync server holds at once, and how many of them strangers may make it
// read. A body counts from its head until its request is answered.
struct SyncBodyLimits {
    // The bodies being read at once: all together, of one address, and of senders not proven
    // (each address, and all of them for bodies larger than a stranger may send). A request
    // beyond a bound is answered 503 (try again) by its head; what strangers can hold together
    // stays below the whole, so that a proven peer always finds room for a full body.
    qint64 maxBodyBytesInFlight = 64LL * 1024 * 1024;
    qint64 maxBodyBytesPerAddress = 24LL * 1024 * 1024;
    qint64 maxUnprovenBodyBytesPerAddress = 16LL * 1024 * 1024;
    qint64 maxUnprovenBodyBytesInFlight = 32LL * 1024 * 1024;
    // A stranger's large body is read in full, and its package parsed and checked, before it
    // fails; its address is then held to the small limit, but fresh addresses are cheap. So
    // such bodies are also bounded all together, whatever their addresses: this many at once,
    // and this many bytes admitted per window. One at a time: reading, parsing and checking one
    // holds several times its length, and strangers from fresh addresses keep the slots full.
    int maxUnprovenLargeBodies = 1;
    qint64 maxUnprovenLargeBytesPerWindow = 32LL * 1024 * 1024;
    int unprovenLargeWindowMs = 10'000;
};

// The body bytes all connections of a listener hold now, in total, by address, and those of
// senders not proven: by address, and the larger bodies of them all, which are also counted
// over a window. Room is taken by a request's head and given back when it is answered or ends.
class SyncBodyBudget {
  public:
    // Bytes of one body: all of them, those of a sender not proven, and of those the ones of a
    // body larger than a stranger may send.
    struct Share {
        qint64 bytes = 0;
        qint64 unproven = 0;
        qint64 unprovenLarge = 0;
    };
    // Milliseconds of a steady clock.
    using Clock = std::function<qint64()>;

    explicit SyncBodyBudget(const SyncBodyLimits& limits, Clock clock = {});

    // False when the body does not fit now; nothing is taken then.
    bool take(const QString& address, const Share& share);
    // Gives back what take() took for the same address and share.
    void give(const QString& address, const Share& share);

    qint64 bytesHeld() const { return m_used; }
    int unprovenLargeBodies() const { return m_unprovenLargeBodies; }
    // Addresses holding room now: the table never keeps one that holds nothing.
    int addressesHeld() const { return int(m_byAddress.size()); }

  private:
    qint64 now() const;
    // The unproven large bytes admitted within the window up to now.
    qint64 admittedLately(qint64 at);

    struct Held {
        qint64 bytes = 0;
        qint64 unproven = 0;
    };
    const SyncBodyLimits& m_limits;
    Clock m_clock;
    qint64 m_used = 0;
    qint64 m_unprovenLarge = 0;
    int m_unprovenLargeBodies = 0;
    QHash<QString, Held> m_byAddress;
    // When each unproven large body of the window was admitted, and its bytes.
    std::deque<std::pair<qint64, qint64>> m_admitted;
    qint64 m_admittedBytes = 0;
};

} // namespace quorvan::sync
