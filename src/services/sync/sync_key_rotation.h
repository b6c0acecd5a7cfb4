#pragma once

#include "foundation/crypto/rsa_key_service.h"

#include <QCoro/QCoroTask>
#include <QSet>

#include <functional>
#include <optional>

namespace quorvan {
class SecureStore;
class SettingsStore;
} // namespace quorvan

namespace quorvan::sync {

// The device's two RSA pairs in the credential store (the sync pair for own devices, the
// sharing pair for contacts, which also serves as the previous key on own-device traffic), and
// the set of own devices known to hold the current sync public key.
class SyncKeyRotation {
  public:
    static inline const QString kSyncPrivateKey = QStringLiteral("sync_private_key");
    static inline const QString kSyncPublicKey = QStringLiteral("sync_public_key");
    static inline const QString kSharingPrivateKey = QStringLiteral("sharing_private_key");
    static inline const QString kSharingPublicKey = QStringLiteral("sharing_public_key");

    using KeyPairGenerator = std::function<RsaKeyPair()>;

    SyncKeyRotation(SettingsStore& settings, SecureStore& store, KeyPairGenerator generator);

    QCoro::Task<void> generateKeys();
    // Turns a single older pair into the two roles; true when a new sync pair was made.
    QCoro::Task<bool> splitKeys();
    QCoro::Task<void> deleteKeys();

    QCoro::Task<bool> holdsSyncKey(QString deviceId);
    QCoro::Task<void> markHolder(QString deviceId);
    QCoro::Task<void> forgetHolder(QString deviceId);
    QCoro::Task<void> clear();

  private:
    QCoro::Task<QSet<QString>*> holders();
    QCoro::Task<void> saveHolders();
    QCoro::Task<void> writePair(const QString& privateEntry, const QString& publicEntry, RsaKeyPair pair);

    SettingsStore& m_settings;
    SecureStore& m_store;
    KeyPairGenerator m_generator;
    std::optional<QSet<QString>> m_holders;
};

} // namespace quorvan::sync
