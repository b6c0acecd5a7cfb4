/*
 * Creates, splits and deletes the sync and sharing key pairs in the secure store, and keeps in the
 * settings which devices were marked as holding the sync key. The marks are about one particular
 * sync key, so each operation that replaces or deletes it ends in clear(). The set is loaded on
 * first use through holders() and then lives in m_holders; saveHolders() writes it back after a
 * change.
 */
#include "services/sync/sync_key_rotation.h"

#include "foundation/runtime/secure_store.h"
#include "foundation/utils/device_id_list.h"
#include "store/repositories/settings_store.h"

#include <algorithm>

namespace quorvan::sync {

SyncKeyRotation::SyncKeyRotation(SettingsStore& settings, SecureStore& store, KeyPairGenerator generator)
    : m_settings(settings), m_store(store), m_generator(std::move(generator))
{
}

QCoro::Task<void> SyncKeyRotation::writePair(const QString& privateEntry, const QString& publicEntry,
                                             RsaKeyPair pair)
{
    co_await m_store.write(privateEntry, pair.privateKey);
    co_await m_store.write(publicEntry, pair.publicKey);
    pair.privateKey.fill(QLatin1Char('0'));
}

QCoro::Task<void> SyncKeyRotation::generateKeys()
{
    // Both pairs are generated before the first write, so a throwing generator leaves the stored
    // keys untouched.
    RsaKeyPair sharing = m_generator();
    RsaKeyPair sync = m_generator();
    co_await writePair(kSharingPrivateKey, kSharingPublicKey, std::move(sharing));
    co_await writePair(kSyncPrivateKey, kSyncPublicKey, std::move(sync));
    co_await clear();
}

QCoro::Task<bool> SyncKeyRotation::splitKeys()
{
    const auto syncPublic = co_await m_store.read(kSyncPublicKey);
    auto syncPrivate = co_await m_store.read(kSyncPrivateKey);
    if (!syncPublic || !syncPrivate) {
        co_return false;
    }
    auto sharingPublic = co_await m_store.read(kSharingPublicKey);
    const auto sharingPrivate = co_await m_store.read(kSharingPrivateKey);
    // If either sharing half is missing, the existing pair is copied to the sharing entries first,
    // so the old key stays available once the sync pair is replaced.
    if (!sharingPublic || !sharingPrivate) {
        co_await writePair(kSharingPrivateKey, kSharingPublicKey, RsaKeyPair{*syncPublic, *syncPrivate});
        sharingPublic = syncPublic;
    }
    syncPrivate->fill(QLatin1Char('0'));
    // Equal public keys mark a pair that is not yet split. A run interrupted after the copy above
    // is therefore picked up here next time, while differing keys mean there is nothing to do.
    if (*syncPublic != *sharingPublic) {
        co_return false;
    }
    co_await writePair(kSyncPrivateKey, kSyncPublicKey, m_generator());
    co_await clear();
    co_return true;
}

QCoro::Task<void> SyncKeyRotation::deleteKeys()
{
    for (const QString& entry : {kSyncPublicKey, kSyncPrivateKey, kSharingPublicKey, kSharingPrivateKey}) {
        co_await m_store.remove(entry);
    }
    co_await clear();
}

QCoro::Task<QSet<QString>*> SyncKeyRotation::holders()
{
    if (!m_holders) {
        QSet<QString> loaded;
        co_await m_settings.ready();
        for (const QString& id : DeviceIdList::read(m_settings.find(setting::localSyncKeyHolders))) {
            loaded.insert(id);
        }
        // Another caller may have loaded the set during the await. Its set is kept, since it may
        // already carry new marks.
        if (!m_holders) {
            m_holders = std::move(loaded);
        }
    }
    co_return &*m_holders;
}

QCoro::Task<void> SyncKeyRotation::saveHolders()
{
    QStringList ids(m_holders->cbegin(), m_holders->cend());
    // QSet has no defined order; sorting gives the same text for the same set.
    std::sort(ids.begin(), ids.end());
    co_await m_settings.save(setting::localSyncKeyHolders, DeviceIdList::write(ids));
}

QCoro::Task<bool> SyncKeyRotation::holdsSyncKey(QString deviceId)
{
    co_return (co_await holders())->contains(deviceId);
}

QCoro::Task<void> SyncKeyRotation::markHolder(QString deviceId)
{
    QSet<QString>* set = co_await holders();
    if (!set->contains(deviceId)) {
        set->insert(deviceId);
        co_await saveHolders();
    }
}

QCoro::Task<void> SyncKeyRotation::forgetHolder(QString deviceId)
{
    QSet<QString>* set = co_await holders();
    if (set->remove(deviceId)) {
        co_await saveHolders();
    }
}

QCoro::Task<void> SyncKeyRotation::clear()
{
    // An engaged empty set, not an empty optional: otherwise holders() could reload the old list
    // while the erase is still pending.
    m_holders = QSet<QString>();
    co_await m_settings.erase(setting::localSyncKeyHolders);
}

} // namespace quorvan::sync
