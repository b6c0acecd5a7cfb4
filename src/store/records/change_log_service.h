#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quorvan {

class CryptoService;
class DeviceIdentity;
namespace db {
class AppDatabase;
class Connection;
} // namespace db

// One operation about to be appended; sequence and timestamp are assigned when it is written.
struct ChangeOperation {
    QString opId;
    QString itemId;
    QString opType;
    std::optional<QByteArray> payload;
    bool notifies = true; // item and attachment operations tell localChanges listeners
    qint64 sequence = 0;
};

// Appends this device's operations to the change log with consecutive per-device sequence
// numbers and raises this device's version-vector entry in the same transaction.
class ChangeLogService : public QObject {
    Q_OBJECT
  public:
    ChangeLogService(db::AppDatabase& database, CryptoService& crypto, DeviceIdentity& device,
                     QObject* parent = nullptr);

    QCoro::Task<QString> getDeviceId();
    // After the device id was replaced: later operations read it afresh.
    void forgetDeviceId() { m_deviceId.reset(); }

    // Recording never fails its caller: failures are logged and swallowed.
    QCoro::Task<void> record(std::optional<QByteArray> payload, QString itemId, SecretKeyPtr key,
                             std::optional<QString> itemName, QString opType);
    QCoro::Task<void> recordDelete(QString itemId);
    QCoro::Task<void> recordItemTouch(QString itemId);
    QCoro::Task<void> recordFileOp(nlohmann::ordered_json payload, QString itemId, QString opType);
    QCoro::Task<void> recordShareOp(QString itemId, QString opType, nlohmann::ordered_json payload);
    QCoro::Task<void> recordContactOp(nlohmann::ordered_json payload, QString contactId, QString opType);

    // Empties change_log, version_vectors and peer_knowledge; gives the change_log rows deleted.
    QCoro::Task<int> clearAll();

    // ---- for writers that record inside their own transaction ----
    // Plaintext of the sealed item copy: {"name": ..., "content": ...}.
    static QByteArray itemCopyPlaintext(const std::optional<QByteArray>& payload,
                                        const std::optional<QString>& name);
    static ChangeOperation newOperation(const QString& itemId, const QString& opType,
                                        std::optional<QByteArray> payload, bool notifies = true);
    // On the database worker, inside the caller's transaction: assigns sequences and writes.
    static void append(db::Connection& connection, const QString& deviceId,
                       QList<ChangeOperation>& operations, qint64 now);
    // Gives each number of this device's own sequence that its log lacks below its newest own
    // operation a vacant operation, so that no device's count of this origin stops below it: the
    // operations a restore took out and no other device gave back are lost for good then. For
    // callers that owe no full sync to a device that may still hold one. Gives the numbers filled.
    QCoro::Task<int> fillOwnGaps();
    static int fillOwnGaps(db::Connection& connection, const QString& deviceId, qint64 now);
    // Whether a write's own notice goes to the vault's change feed. A run of many writes that
    // announces itself once when it ends (an import) keeps its steps off the feed.
    enum class FeedNotice { each, byCaller };
    // After the caller's commit: tells the change feed what the operations touched, and the
    // sync side (localChanges) when one of them notifies.
    void announce(const QList<ChangeOperation>& operations, FeedNotice feed = FeedNotice::each);

  Q_SIGNALS:
    void localChanges();

  private:
    QCoro::Task<void> recordPlain(QString itemId, QString opType, std::optional<QByteArray> payload,
                                  bool notifies, const char* operationName);

    db::AppDatabase& m_database;
    CryptoService& m_crypto;
    DeviceIdentity& m_device;
    std::optional<QString> m_deviceId;
    TaskScope m_tasks{QStringLiteral("ChangeLogService")};
};

} // namespace quorvan
