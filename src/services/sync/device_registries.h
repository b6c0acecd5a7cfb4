#pragma once

#include "database/db/tables.h"
#include "store/sync/sync_change.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QSet>

#include <functional>
#include <optional>

namespace quorvan::db {
class AppDatabase;
}

namespace quorvan::sync {

class AttestationVerifier;

// One device id that must not come back, and why.
struct RetiredDeviceRecord {
    static inline const QString handoff = QStringLiteral("handoff");
    static inline const QString gc = QStringLiteral("gc");

    QString retiredId;
    std::optional<QString> supersededBy;
    qint64 retiredAt = 0;
    QString confidence = handoff;
    std::optional<QString> reason;

    Json toJson() const;
    // Throws SyncDataError when "retiredId" is not a text or a value is mistyped.
    static RetiredDeviceRecord fromJson(const Json& object);
    bool operator==(const RetiredDeviceRecord&) const = default;
};

// Roster entries: the JSON form of a paired device (without its switch-off time).
Json rosterEntryToJson(const db::AllowedDevice& device);
// Throws SyncDataError for a missing or mistyped required key.
db::AllowedDevice rosterEntryFromJson(const Json& object);

class RetiredDevicesRegistry {
  public:
    static inline const QString kWipeRepaired = QStringLiteral("wipe_repaired");

    explicit RetiredDevicesRegistry(db::AppDatabase& database, std::function<qint64()> clock = {});

    QCoro::Task<void> retire(QString retiredId, QString confidence, std::optional<QString> reason,
                             std::optional<qint64> retiredAt = std::nullopt,
                             std::optional<QString> supersededBy = std::nullopt);
    QCoro::Task<bool> unretire(QString retiredId);
    QCoro::Task<bool> isRetired(QString retiredId);
    QCoro::Task<QSet<QString>> retiredIds();
    QCoro::Task<QMap<QString, RetiredDeviceRecord>> retiredMap();
    QCoro::Task<QList<RetiredDeviceRecord>> getAll();
    // A peer's records. Never one about this device itself; a supersession of a device active
    // here only when the superseding device's attestation is valid and newer.
    QCoro::Task<bool> mergeRemote(QList<RetiredDeviceRecord> remote, QSet<QString> activeIds,
                                  QMap<QString, qint64> attestedAt, QString localDeviceId);
    // Retires candidates not heard of for maxAge; a device that never synced counts from its
    // pairing time.
    QCoro::Task<QStringList> garbageCollect(QStringList candidates, qint64 maxAge,
                                            QMap<QString, qint64> lastSyncAt, QSet<QString> liveIds,
                                            QMap<QString, qint64> pairedAt);
    QCoro::Task<QStringList> purgeEmailSweepRetirements();

    // On the database worker, inside the caller's transaction.
    // supersededBy and reason left none keep the stored ones.
    static void retire(db::Connection& c, const RetiredDeviceRecord& record);
    static bool unretire(db::Connection& c, const QString& retiredId);

  private:
    qint64 now() const;
    db::AppDatabase& m_database;
    std::function<qint64()> m_clock;
};

class AllowedDevicesRegistry {
  public:
    using Listener = std::function<void(const QStringList&)>;

    AllowedDevicesRegistry(db::AppDatabase& database, Listener onAdopted = {}, Listener onSwitchedOff = {},
                           std::function<qint64()> clock = {});

    RetiredDevicesRegistry& retired() { return m_retired; }

    QCoro::Task<std::optional<db::AllowedDevice>> getDevice(QString deviceId);
    QCoro::Task<QList<db::AllowedDevice>> getActiveDevices();
    QCoro::Task<QList<db::AllowedDevice>> getAllDevicesForSync();
    QCoro::Task<void> addDevice(db::AllowedDevice device);
    QCoro::Task<void> repairDevice(db::AllowedDevice device);
    QCoro::Task<void> removeDevice(QString deviceId, QString reason);
    QCoro::Task<void> updateIdentity(QString deviceId, std::optional<QString> name,
                                     std::optional<QString> email);
    QCoro::Task<void> updatePublicKey(QString deviceId, QString publicKey);
    QCoro::Task<void> setVaultTitle(QString deviceId, std::optional<QString> title);
    QCoro::Task<void> setAutoSync(QString deviceId, bool on);
    QCoro::Task<void> updateLastSync(QString deviceId, qint64 at);
    QCoro::Task<bool> acceptAttestation(QString deviceId, std::optional<QString> attestation,
                                        AttestationVerifier& verifier);
    QCoro::Task<QStringList> mergeDeviceList(QList<db::AllowedDevice> remote, AttestationVerifier& verifier,
                                             QString localDeviceId);
    QCoro::Task<QStringList> mergeRemoteRetired(QList<RetiredDeviceRecord> remote,
                                                AttestationVerifier& verifier, QString localDeviceId);
    QCoro::Task<QStringList> collapseDuplicateKeyDevices();
    QCoro::Task<QStringList> forgetPeerUnpairs(QString deviceId);
    QCoro::Task<void> clearAllPairedData();

  private:
    qint64 now() const;
    db::AppDatabase& m_database;
    RetiredDevicesRegistry m_retired;
    Listener m_onAdopted;
    Listener m_onSwitchedOff;
    std::function<qint64()> m_clock;
};

} // namespace quorvan::sync
