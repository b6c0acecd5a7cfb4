#pragma once

#include "services/sync/server/request_rate_log.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace quorvan::sync {

// An incoming pairing request as the server received it.
struct PairRequest {
    QString deviceId;
    QString deviceName;
    QString syncPublicKey;
    QString pairingType = QStringLiteral("sync");
    std::optional<QString> userIdHash;
    std::optional<QString> contactEmail;
    std::optional<QString> vaultTitle;
    bool bridgeMove = false;
    std::optional<QString> pairingShare;
    // Where the request came from; later requests from elsewhere do not replace it.
    QString remoteAddress;
    qint64 receivedAt = 0;

    bool isSharing() const { return pairingType == QLatin1String("sharing"); }
};

// The one slot for a pairing request waiting for this user's answer, and who may take it next:
// holds, the line of devices told the slot is busy, and the addresses that must wait. It decides
// nothing about what a request says; the server checks that before a request takes the slot.
class PairingDesk {
  public:
    static constexpr int kMaxInitiatePerWindow = 10;
    // A pending pairing request holds the one slot for this long from its first arrival while
    // the user has it on screen, and for the shorter time once nobody looks at it; after that
    // its address waits the shorter time again before it may ask anew, so that another device
    // gets its turn.
    static constexpr qint64 kPendingRequestHoldMs = 300'000;
    static constexpr qint64 kUnattendedRequestHoldMs = 30'000;
    // Devices told the slot is busy wait in line, each keeping its place while it asks again
    // within the wait; when the slot frees, the first in line has it for the turn, then the next.
    // New holds of all addresses together are bounded per rate window.
    static constexpr qint64 kPairWaiterMs = 60'000;
    static constexpr qint64 kPairTurnMs = 15'000;
    static constexpr int kMaxPairLine = 32;
    static constexpr int kMaxPairHoldsPerWindow = 20;
    // The application asks again every few seconds while its user waits; an address asking
    // more often than this in a rate window is refused and gives up its place and an unattended
    // hold, so that a crowd asking as fast as it can does not stand before a device that waits.
    static constexpr int kMaxPairAsksPerWindow = 30;
    // An address whose request this device's user refused holds the slot again only after this.
    static constexpr qint64 kRejectedPairAddressMs = 600'000;

    // `lapsed` hears of the pending request whose hold ended before anyone answered it.
    PairingDesk(std::function<qint64()> clock, std::function<void(QString)> lapsed);

    const std::optional<PairRequest>& pending() const { return m_pending; }
    // Notes a request of this address; true when it asks too often to be heard: faster than a
    // waiting device does (then it loses its place, and the slot when nobody has its request on
    // screen), or after too many holds in the window.
    bool refusesAsk(const QString& address, qint64 at);
    // Whether the slot is another's now for a request of this device from this address; a
    // request told so joins the line.
    bool slotBusy(const QString& deviceId, const QString& address, qint64 at);
    // The request takes the slot, or renews its hold, which keeps the time of its first arrival;
    // gives the request as held.
    PairRequest hold(PairRequest request, qint64 at);
    // The device withdraws its request; only from where it asked. True when it was pending.
    bool cancel(const QString& deviceId, const QString& address);
    void clear();
    // The user refused the pending request: it goes, and its address waits before it holds again.
    void reject();
    // Whether the pending request is on the user's screen now.
    void setShown(bool shown);

  private:
    struct Waiter {
        QString address;
        qint64 askedAt = 0;
    };

    qint64 lapsesAt() const;
    // Drops the pending request, its hold over at `at`, telling the listener; watched while a
    // request is pending.
    void lapse(qint64 at);
    void watch();
    void joinLine(const QString& address, qint64 at);
    bool askFlood(const QString& address, qint64 at);

    std::function<qint64()> m_clock;
    std::function<void(QString)> m_lapsed;
    RequestRateLog m_initiateLog;
    std::optional<PairRequest> m_pending;
    bool m_shown = false;
    // Since when the pending request has been off screen.
    qint64 m_unseenSince = 0;
    // Looks at the pending request's hold at least once a second: the hold runs on the wall
    // clock, which a suspended machine or a clock change moves past a timer's interval.
    QTimer m_watch;
    QString m_lapsedAddress;
    qint64 m_lapsedAt = 0;
    QList<Waiter> m_line;
    // Since when the first in line has had its turn at the free slot.
    qint64 m_turnSince = 0;
    QList<qint64> m_holds;
    // Every pairing request by address, and the addresses whose request the user refused.
    RequestRateLog m_askLog;
    QHash<QString, qint64> m_rejectedAddresses;
};

} // namespace quorvan::sync
