#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

namespace quorvan {

// A failure of the platform's credential store (locked keyring, no backend, access denied).
class SecureStoreError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// Named text secrets kept outside the vault database. Reads of an absent key give none;
// deleting an absent key is not an error.
class SecureStore {
  public:
    virtual ~SecureStore() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<bool> contains(QString key);
};

// Process-local store for tests and for runs without a keyring. It can be told to fail so
// that callers' error paths can be exercised.
class InMemorySecureStore : public SecureStore {
  public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // Test seam: every call fails while set, as a keychain that went away; the application uses the platform
    // keychain, never this store.
    void setFailing(bool failing) { m_failing = failing; }
    QHash<QString, QString> snapshot() const { return m_values; }

  private:
    void throwIfFailing() const;

    QHash<QString, QString> m_values;
    bool m_failing = false;
};

} // namespace quorvan
