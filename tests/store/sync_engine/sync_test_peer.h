#pragma once

// One application core for sync tests and benchmarks: its own database file, attachment store,
// secure store, device id and key pairs, a SyncEngine, and the sync server whose request handler
// answers other cores' engines through the in-process transport.

#include "database/db/app_database.h"
#include "fakes/in_process_sync_transport.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/worker/crypto_service.h"
#include "services/app/device_info_service.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_pairing_service.h"
#include "services/sync/sync_wire.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/settings_store.h"
#include "store/sync/version_vector_service.h"
#include "support/test_vault.h"

#include <QDir>

#include <QCoro/QCoroFuture>

#include <memory>

namespace quorvan::sync::test {

// Key pairs are slow to make; cores take theirs from a small pool.
inline const RsaKeyPair& pooledKeyPair(int index)
{
    static std::vector<RsaKeyPair> pool;
    while (int(pool.size()) <= index) {
        pool.push_back(RsaKeyService().generateKeyPair());
    }
    return pool[size_t(index)];
}

template <class T> QCoro::Task<T> awaitedFuture(QFuture<T> future)
{
    co_return co_await future;
}

// Passes requests on to a core's sync server and notes each route asked for.
class RecordingHandler : public SyncRequestHandler {
  public:
    explicit RecordingHandler(SyncRequestHandler& inner) : m_inner(inner) {}
    QCoro::Task<SyncReply> handle(SyncRequest request) override
    {
        seenRoutes << request.route;
        return m_inner.handle(std::move(request));
    }
    // Every route asked for, in order.
    QStringList seenRoutes;

  private:
    SyncRequestHandler& m_inner;
};

// One core: the engine that runs syncs and the server that answers the other cores' runs.
class SyncTestCore {
  public:
    SyncTestCore(const QString& dir, const QString& deviceId, int keyIndex, SyncTransport& transport)
        : directory(dir), vault(quorvan::test::TestVault::build().inFolder(dir).device(deviceId).open()),
          secureStore(vault->secureStore()), database(vault->database()), storage(vault->storage()),
          deviceInfo(vault->registry().deviceInfoService()), devices(database),
          syncKeys(pooledKeyPair(keyIndex * 2)), sharingKeys(pooledKeyPair(keyIndex * 2 + 1)),
          packages(vault->registry().cryptoService(), vault->registry().rsaKeyService()),
          engine(packages, database, deviceInfo, storage, devices, transport),
          pairing(vault->registry().rsaKeyService()), contacts(database), serverFiles(engine.fileTransfers()),
          settings(vault->settings()),
          server(SyncServerAccount{[] { return true; },
                                   []() -> QCoro::Task<std::optional<QString>> {
                                       co_return std::optional<QString>(QStringLiteral("owner@example.com"));
                                   }},
                 packages, database, settings, deviceInfo, pairing, devices, contacts, serverFiles),
          routes(server), id(deviceId)
    {
    }

    QCoro::Task<void> start(int port)
    {
        endpoint = SyncEndpoint{QStringLiteral("127.0.0.1"), port};
        engine.setKeys(SyncEngineKeys{syncKeys.privateKey, syncKeys.publicKey, sharingKeys.privateKey});
        engine.setOwnPort(port);
        server.setKeys(syncKeys.privateKey, syncKeys.publicKey, sharingKeys.privateKey);
        co_return;
    }

    // Pairs both ways: each core holds the other as an allowed device with its sync key.
    static QCoro::Task<void> pair(SyncTestCore& a, SyncTestCore& b)
    {
        co_await a.devices.addDevice(b.asAllowed());
        co_await b.devices.addDevice(a.asAllowed());
    }

    db::AllowedDevice asAllowed() const
    {
        db::AllowedDevice d;
        d.deviceId = id;
        d.deviceName = QStringLiteral("Device ") + id;
        d.publicKey = syncKeys.publicKey;
        d.pairedAt = 1000;
        d.autoSync = true;
        d.isActive = true;
        d.userEmail = QStringLiteral("owner@example.com");
        return d;
    }

    QString directory;
    // The vault side as the registry builds it; the engine and server below run over the test's
    // transport, which the registry does not take.
    std::unique_ptr<quorvan::test::TestVault> vault;
    InMemorySecureStore& secureStore;
    db::AppDatabase& database;
    SecureFileStorage& storage;
    DeviceInfoService& deviceInfo;
    AllowedDevicesRegistry devices;
    RsaKeyPair syncKeys;
    RsaKeyPair sharingKeys;
    SyncCryptoService packages;
    SyncEngine engine;
    SyncPairingService pairing;
    ContactBookOverDatabase contacts;
    FilesOverTransferService serverFiles;
    SettingsStore& settings;
    SyncServer server;
    RecordingHandler routes;
    QString id;
    SyncEndpoint endpoint;
};

} // namespace quorvan::sync::test
