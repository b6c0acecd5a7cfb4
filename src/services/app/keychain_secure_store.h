#pragma once

#include "foundation/runtime/secure_store.h"

namespace quorvan {

// The desktop keyring (Secret Service) through QtKeychain. Never falls back to a plain file:
// without a keyring every call fails with SecureStoreError.
class KeychainSecureStore : public SecureStore {
  public:
    explicit KeychainSecureStore(QString serviceName = QStringLiteral("Quorvan"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

  private:
    QString m_service;
};

} // namespace quorvan
