/*
 * Builds the services local sync runs on, wires them to each other and holds small helpers its
 * parts share. SyncMachinery::build() creates the services in dependency order, hands in the
 * callbacks and the clock, then attaches key rotation and, when there is an account key,
 * attestations to the server and the engine. The services keep references to the inputs, so those
 * have to outlive them.
 */
#include "services/local_sync/local_sync_context.h"

#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_network.h"
#include "services/local_sync/sync_timers.h"
#include "services/sharing/sharing_services.h"
#include "store/sync/vault_identity.h"

Q_LOGGING_CATEGORY(lcLocalSync, "quorvan.sync.manager")

namespace quorvan::sync {

QCoro::Task<QList<Json>> ManagerContactBook::activeSharesForReconcile()
{
    QList<Json> list;
    // Without the sharing services the list is empty, which is not an error.
    if (m_sharing) {
        for (const auto& share : co_await m_sharing->repository().getActiveSharesForReconcile()) {
            list.append(share.toJson());
        }
    }
    co_return list;
}

QCoro::Task<QList<Json>> ManagerContactBook::activeContactsForReconcile(QString ownDeviceId)
{
    QList<Json> list;
    if (m_sharing) {
        for (const auto& contact : co_await m_sharing->contacts().getActiveContacts()) {
            list.append(contact.toJsonForSiblings(ownDeviceId));
        }
    }
    co_return list;
}

void SyncMachinery::build(LocalSyncInputs& in, Hooks hooks)
{
    SyncTimers& timers = in.timers;
    // Refers to the timers object itself, not to the local name, so copies of the clock stay valid
    // after build() returns.
    auto clock = [&timers] { return timers.now(); };
    // The order counts from here on: later constructors dereference services made before them, as
    // the engine does with the registry and the server with the contact book.
    pairing = std::make_unique<SyncPairingService>(in.rsa, clock);
    registry = std::make_unique<AllowedDevicesRegistry>(in.database, std::move(hooks.adopted),
                                                        std::move(hooks.switchedOff), clock);
    contactBook = std::make_unique<ManagerContactBook>(in.database, in.sharing);
    discovery = std::make_unique<SyncDiscoveryService>(
        in.discovery, std::move(hooks.isOwnDevice),
        [&timers](qint64 ms) -> QCoro::Task<void> { co_await timers.sleep(ms); });
    packageCrypto = std::make_unique<SyncCryptoService>(in.crypto, in.rsa);
    engine = std::make_unique<SyncEngine>(*packageCrypto, in.database, in.deviceInfo, in.fileStorage,
                                          *registry, in.network.transport(), clock);
    serverFiles = std::make_unique<FilesOverTransferService>(engine->fileTransfers());
    // The vault callbacks may be unset: a missing isOpen counts as closed, a missing userEmail as
    // no address.
    SyncServerAccount account{[&in] { return in.vault.isOpen && in.vault.isOpen(); },
                              [&in]() -> QCoro::Task<std::optional<QString>> {
                                  co_return in.vault.userEmail ? in.vault.userEmail() : std::nullopt;
                              }};
    server = std::make_unique<SyncServer>(account, *packageCrypto, in.database, in.settings, in.deviceInfo,
                                          *pairing, *registry, *contactBook, *serverFiles);
    // Package stamps are wall-clock times: the server judges their freshness by the same clock.
    server->setPortRange(in.firstPort, in.lastPort);
    vectors = std::make_unique<VersionVectorService>(in.database);
    // Looks `pairing` up through `this` when keys are asked for, so the struct must stay where it
    // is.
    keyRotation = std::make_unique<SyncKeyRotation>(in.settings, in.secureStore,
                                                    [this] { return pairing->generateSyncKeyPair(); });
    // Without an account key `attestations` stays null, and its users have to test for that.
    if (in.accountKey) {
        attestations =
            std::make_unique<DeviceAttestationService>(*in.accountKey, in.rsa, in.secureStore, clock);
    }
    server->setKeyRotation(keyRotation.get());
    engine->setKeyRotation(keyRotation.get());
    if (attestations) {
        server->setAttestations(attestations.get());
        engine->setAttestation(attestations.get());
    }
    peerAppVersions = std::make_unique<PeerAppVersions>(in.settings);
}

qint64 LocalSyncPart::now() const
{
    return m_in.timers.now();
}

QCoro::Task<void> LocalSyncPart::sleep(qint64 ms)
{
    co_await m_in.timers.sleep(ms);
}

QCoro::Task<QString> LocalSyncPart::ownId()
{
    co_return co_await m_in.deviceInfo.getDeviceId();
}

// Reads the title anew on each call, so a changed title needs no update here.
std::optional<QString> LocalSyncPart::ownVaultTitle() const
{
    std::optional<QString> stored = m_in.vault.vaultTitle ? m_in.vault.vaultTitle() : std::nullopt;
    return boundedVaultTitle(customVaultTitle(stored));
}

} // namespace quorvan::sync
