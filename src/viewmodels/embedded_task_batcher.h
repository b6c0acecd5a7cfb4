#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "store/logic/task_field_edits.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class AuthService;

// When the batcher's next write is due. The application uses a QTimer; tests fire it by hand.
class FlushScheduler {
  public:
    virtual ~FlushScheduler() = default;
    virtual void start(int ms, std::function<void()> fire) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual int intervalMs() const = 0;
};

// Collects completion and status changes of task fields and writes them with one payload
// rewrite per owning item, a short while after the last change. A write runs under a loan of
// the data key; the vault's lock waits for a write already running and then writes the rest
// before the key goes. A failed write puts its changes back (a newer change of the same field
// wins) and is tried again after a growing pause.
class EmbeddedTaskBatcher : public QObject {
    Q_OBJECT
  public:
    using Writer = std::function<QCoro::Task<void>(SecretKeyPtr key, QString itemId,
                                                   QHash<QString, EmbeddedTaskUpdate> updates)>;

    EmbeddedTaskBatcher(AuthService& auth, Writer writer, QObject* parent = nullptr);
    ~EmbeddedTaskBatcher() override;

    // A change without a status keeps the status already queued for that field.
    void queue(const QString& itemId, const QString& fieldKey, std::optional<bool> isCompleted,
               std::optional<QString> status = std::nullopt);
    bool hasPending() const { return !m_itemOrder.isEmpty(); }
    bool hasPendingFor(const QString& itemId) const { return m_pending.contains(itemId); }
    bool isFlushing() const { return m_flushing; }
    std::optional<EmbeddedTaskUpdate> pendingUpdate(const QString& itemId, const QString& fieldKey) const;

    // Writes everything queued now; waits for a write already running first.
    QCoro::Task<> flush();
    // Starts a write now without waiting for it (a view leaving).
    void flushSoon();
    // Writes what is queued and waits for it, at most `timeoutMs` (the application quitting).
    void finish(int timeoutMs = 5000);

    // Test seam: when queued writes go out; the application uses the timer scheduler it is made with.
    void setScheduler(std::unique_ptr<FlushScheduler> scheduler);
    FlushScheduler& scheduler() { return *m_scheduler; }
    int retryDelayMs() const { return m_retryDelayMs; }

  Q_SIGNALS:
    // One batch reached the store; the ids of the items written, in queue order.
    void written(QStringList itemIds);
    void flushFinished();

  private:
    using ItemUpdates = QHash<QString, EmbeddedTaskUpdate>;
    QCoro::Task<> flushForLock();
    QCoro::Task<> writeBatch(SecretKeyPtr key);
    void putBack(const QString& itemId, const ItemUpdates& updates, const QStringList& order);
    void restartTimer(int ms);

    AuthService& m_auth;
    Writer m_writer;
    std::unique_ptr<FlushScheduler> m_scheduler;
    QStringList m_itemOrder;
    QHash<QString, QStringList> m_fieldOrder;
    QHash<QString, ItemUpdates> m_pending;
    bool m_flushing = false;
    int m_delayMs = 600;
    int m_retryDelayMs = 0;
    quint64 m_hookId = 0;
    TaskScope m_tasks{QStringLiteral("EmbeddedTaskBatcher")};
};

} // namespace quorvan
