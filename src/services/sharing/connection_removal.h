#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_records.h"

#include <QObject>
#include <QSet>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace quorvan {
class SettingsStore;
}

namespace quorvan::sharing {

class ContactLanes;
class SharingReach;
class ShareRevocation;

// Ending the connection to a person: own shares revoked, received ones declined and dropped,
// contacts marked removed, the own devices told, and the person's devices sent a
// connection-removed notice. A notice that cannot go out at once waits in a setting and is
// retried when the device is seen again.
class ConnectionRemoval : public QObject {
    Q_OBJECT
  public:
    using Clock = std::function<qint64()>;
    static constexpr int kRetryDelayMs = 30'000;
    static constexpr int kRetryAfterPairingMs = 3'000;

    ConnectionRemoval(SharingContext context, SharingReach& reach, ShareRevocation& revocation,
                      SettingsStore& settings, QObject* parent = nullptr);

    // Test seam: tests drive time, the timer then only wakes the check; the application uses the system
    // clock.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Whether local sync runs and is enabled; a retry does nothing otherwise.
    void setSyncRunning(std::function<bool()> running) { m_syncRunning = std::move(running); }

    QCoro::Task<void> removeSharingContactCascade(QString contactId, bool signalPeer = true);
    QCoro::Task<void> handleConnectionRemoved(QString senderDeviceId, std::optional<qint64> removedAt,
                                              bool repairedSince);
    QCoro::Task<void> flushPendingConnectionRemovals();
    // The same queued in `lanes`: each online contact's notice is delivered in its own lane.
    void queuePendingConnectionRemovals(ContactLanes& lanes);
    // The sharing manager's hook: runs the above owned by this object, failures logged.
    void startHandlingConnectionRemoved(const QString& senderDeviceId, std::optional<qint64> removedAt,
                                        bool repairedSince)
    {
        m_tasks.start(handleConnectionRemoved(senderDeviceId, removedAt, repairedSince),
                      "connection removed");
    }

    // The queue as stored: contact id -> the contact's JSON with "removedAt", in stored order.
    nlohmann::ordered_json readPendingConnectionRemovals() const;
    void enqueuePendingConnectionRemoval(const SharingContact& contact, qint64 removedAt);
    void dequeuePendingConnectionRemoval(const QString& contactId);

    void scheduleConnectionRemovalRetry(int delayMs = kRetryDelayMs);
    // When the pending retry is due, by this object's clock; none when none is pending.
    std::optional<qint64> retryDueAt() const { return m_retryDueAt; }
    // Runs the retry when it is due by the clock (the timer calls it; tests call it too).
    void runDueRetry();

  private:
    QCoro::Task<void> removeSingleSharingContactCascade(QString contactId, bool signalPeer);
    QCoro::Task<void> signalConnectionRemovedToContact(QString contactId);
    QCoro::Task<bool> deliverConnectionRemoved(SharingContact contact, std::optional<qint64> removedAt);
    // Delivers one queued member and takes it from the queue once heard, unless replaced meanwhile.
    QCoro::Task<void> deliverQueued(std::string key, nlohmann::ordered_json entry);
    QCoro::Task<void> dropSharesReceivedBefore(SharingContact contact, qint64 removedAt);
    void saveQueue(const nlohmann::ordered_json& queue);

    SharingContext m_ctx;
    SharingReach& m_reach;
    ShareRevocation& m_revocation;
    SettingsStore& m_settings;
    Clock m_clock;
    std::function<bool()> m_syncRunning = [] { return true; };
    QTimer m_retryTimer;
    std::optional<qint64> m_retryDueAt;
    // Contacts whose queued notice is being delivered.
    QSet<QString> m_delivering;
    TaskScope m_tasks{QStringLiteral("ConnectionRemoval")};
};

} // namespace quorvan::sharing
