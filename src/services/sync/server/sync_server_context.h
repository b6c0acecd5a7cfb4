#pragma once

// What the parts behind the SyncServer work with: what the server is built from and given later,
// its hooks, the events it tells of and its task scope. References only: each part keeps its own
// state as members.

#include "database/db/tables.h"
#include "foundation/runtime/task_scope.h"
#include "services/sync/server/pairing_desk.h"
#include "services/sync/server/sync_server_collaborators.h"
#include "services/sync/sync_package.h"
#include "services/sync/sync_transport.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvan {
class DeviceIdentity;
class SettingsStore;
} // namespace quorvan

namespace quorvan::sync {

class AllowedDevicesRegistry;
class DeviceAttestationService;
class SyncCryptoService;
class SyncKeyRotation;
class SyncPairingService;

struct UnpairNotice {
    bool everywhere = false;
    bool forwarded = false;
    QString removedDeviceId;
};

// A paired device announcing where its server listens.
struct SyncHello {
    QString deviceId;
    QString deviceName;
    QString host;
    int port = 0;
};

// The callbacks the sync and sharing managers install; each may be absent.
struct SyncServerHooks {
    std::function<QCoro::Task<std::optional<QString>>()> vaultTitleProvider;
    std::function<QCoro::Task<void>(QStringList)> onItemsChanged;
    // Started after a push is applied; the push reply does not wait for it.
    std::function<QCoro::Task<void>(QString)> onPeerPushed;
    std::function<QCoro::Task<void>(QString)> onFileBlobReceived;
    std::function<QCoro::Task<void>()> onContactsReconciled;
    std::function<void(QString, bool, std::optional<QString>, std::optional<int>)> onInboundSyncActivity;
    std::function<void(QString)> onInboundKeyMismatch;
    std::function<void(QString)> onSenderVerified;
    std::function<void(QString)> onAlreadyConnected;
    std::function<void(QString, bool)> onSharingPing;
    // Applies an opened share, update or revocation of a contact (route, verified sender, payload)
    // before it is acknowledged. False when this device cannot take it now (the vault is locked):
    // the sender is answered 503 "vault_locked" and tries again later. Installed, it replaces the
    // sharingReceived/Updated/Revoked signals; absent, only those signals carry the payloads.
    std::function<QCoro::Task<bool>(QString, QString, Json)> receiveSharing;
    // Whether a contact may fetch a shared file (the sharing area decides); absent: never.
    std::function<QCoro::Task<bool>(db::SharingContact, QString)> mayServeSharedFile;
    // Whether a paired device answers as online right now (presence); absent: not known to be.
    std::function<bool(QString)> isPeerOnline;
};

// What the server is built from, and what the sync manager gives it after construction.
struct SyncServerInputs {
    SyncServerAccount account;
    SyncCryptoService& crypto;
    db::AppDatabase& database;
    SettingsStore& settings;
    DeviceIdentity& device;
    SyncPairingService& pairing;
    AllowedDevicesRegistry& devices;
    SyncServerContactBook& contacts;
    SyncServerFiles& files;

    SyncKeyRotation* rotation = nullptr;
    DeviceAttestationService* attestations = nullptr;
    SyncServerHooks hooks;
    QString syncPrivateKey;
    QString syncPublicKey;
    QString sharingPrivateKey;
    // When the current sync session began: pairings from before it are refused.
    std::optional<qint64> syncEnabledAt;
    // The clock of the pairing codes and request checks; the system clock when none is set.
    std::function<qint64()> clock;

    qint64 now() const;
};

// The server's signals, raised by the parts; listeners hear of each after the handler that
// raised it has answered.
struct SyncServerNotices {
    std::function<void(const PairRequest&)> pairRequested;
    std::function<void(const db::AllowedDevice&)> pairCompleted;
    std::function<void(const db::SharingContact&)> pairCompletedSharing;
    std::function<void(const QString&, const QString&)> pairRejected;
    std::function<void(const QString&)> pairCancelled;
    std::function<void(const QString&)> pairRequestLapsed;
    std::function<void(const UnpairNotice&)> unpaired;
    std::function<void(const QString&)> goodbye;
    std::function<void(const SyncHello&)> hello;
    std::function<void(const Json&)> sharingReceived;
    std::function<void(const Json&)> sharingUpdated;
    std::function<void(const Json&)> sharingRevoked;
};

struct SyncServerContext {
    SyncServerInputs& in;
    const SyncServerNotices& notices;
    TaskScope& tasks;
};

// The base of every part: its collaborators, and the answers they all give.
class SyncServerPart {
  public:
    static constexpr int kProtocolVersion = 7;
    static inline const QString kEnvironment = QStringLiteral("prod");

    // The JSON answers of every route.
    static SyncReply json(int status, const Payload& body);
    static SyncReply error(int status, const QString& message);
    static SyncReply wrongDevice(const QString& expected, const QString& actual);

  protected:
    explicit SyncServerPart(const SyncServerContext& context)
        : m_in(context.in), m_notices(context.notices), m_tasks(context.tasks)
    {
    }

    // A text member of a request's form, or none when it is absent or not a text.
    static std::optional<QString> textOf(const Payload& body, const char* key);
    qint64 now() const { return m_in.now(); }

    SyncServerInputs& m_in;
    const SyncServerNotices& m_notices;
    TaskScope& m_tasks;
};

} // namespace quorvan::sync
