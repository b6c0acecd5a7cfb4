#pragma once

#include "foundation/crypto/kdf.h"
#include "foundation/crypto/secret_key.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>

#include <vector>

namespace quorvan {

// The two password derivations (the crypto service runs them on its worker thread).
class PasswordKdf {
  public:
    virtual ~PasswordKdf() = default;
    // Version 1 key-encryption key (PBKDF2).
    virtual QFuture<SecretKeyPtr> deriveKey(const QString& password, const QByteArray& salt) const = 0;
    // Version 2: Argon2id then HKDF into the SRP x and the key-encryption key.
    virtual QFuture<KdfV2Keys> deriveV2Keys(const QString& password, const QString& email,
                                            const QByteArray& salt) const = 0;
};

// One password's derivations during one sign-in. The proof for the account service and the
// opening of the wrapped vault key use the same salt, so each distinct derivation runs once and
// every later asker gets a copy of its result. What it keeps is wiped when it goes.
class PasswordKeys {
  public:
    PasswordKeys(const PasswordKdf& kdf, QString password);
    ~PasswordKeys();
    PasswordKeys(const PasswordKeys&) = delete;
    PasswordKeys& operator=(const PasswordKeys&) = delete;

    const QString& password() const { return m_password; }
    // A key of its own for each caller, to destroy when done.
    QCoro::Task<SecretKeyPtr> v1Kek(QByteArray salt);
    // x is the caller's to wipe, the key-encryption key its own to destroy.
    QCoro::Task<KdfV2Keys> v2Keys(QString email, QByteArray salt);

  private:
    struct Derived {
        int version = 1;
        QString email; // normalised; version 2 only
        QByteArray salt;
        QByteArray x;
        QByteArray kek;
    };
    const Derived* find(int version, const QString& email, const QByteArray& salt) const;

    const PasswordKdf& m_kdf;
    QString m_password;
    std::vector<Derived> m_derived;
};

} // namespace quorvan
