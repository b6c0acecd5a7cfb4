#pragma once

#include "foundation/crypto/secret_key.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class CryptoService;
class RsaKeyService;

// The data key wrapped under a recovery key, separate form.
struct RecoveryWrappedKey {
    QString encryptedDataKey; // Base64 of the sealed box (60 bytes for a 32-byte data key)
    QString salt;             // Base64 of the 16-byte salt

    // Combined form kept by the account service: Base64 of salt followed by box.
    QString toCombinedForm() const;
    // nullopt for text that is not Base64 or decodes to fewer than 33 bytes.
    static std::optional<RecoveryWrappedKey> fromCombinedForm(const QString& combined);
};

// Recovery keys: 32 symbols of A-Z0-9 drawn uniformly, shown in groups of four joined by "-",
// entered case-insensitively ignoring whitespace and dashes. The key-encryption key is the
// version 1 password derivation of the normalised key. Coroutine arguments are taken by value,
// so temporaries may be passed.
class RecoveryKeyService {
  public:
    static constexpr int kLength = 32;
    static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

    explicit RecoveryKeyService(CryptoService& crypto);

    static QString generateRecoveryKey();
    static QString formatRecoveryKey(const QString& key);
    static QString normalizeRecoveryKey(const QString& key);
    static bool isValidRecoveryKey(const QString& key);

    QFuture<SecretKeyPtr> deriveKeyFromRecoveryKey(const QString& key, const QByteArray& salt) const;
    QCoro::Task<RecoveryWrappedKey> encryptDataKeyWithRecoveryKey(SecretKeyPtr dataKey,
                                                                  QString recoveryKey) const;
    // The unwrapped data key, or nullptr on any failure (bad Base64, wrong key, damaged box).
    QCoro::Task<SecretKeyPtr> decryptDataKeyWithRecoveryKey(QString boxBase64, QString saltBase64,
                                                            QString recoveryKey) const;

  private:
    CryptoService& m_crypto;
};

// Proof to the account service, during recovery, that the user holds the data key: the
// account's sealed RSA private key is opened with it and signs (RSA-PSS) the message
// label LF e-mail LF challenge.
class RecoveryProof {
  public:
    RecoveryProof(CryptoService& crypto, RsaKeyService& rsa);

    // The e-mail is passed in already normalised.
    static QByteArray message(const QString& email, const QString& challenge);
    // Base64 signature; throws on a wrong data key, a damaged box or an unreadable PEM.
    QCoro::Task<QString> sign(QString challenge, SecretKeyPtr dataKey, QString email,
                              QString encryptedPrivateKey) const;

  private:
    CryptoService& m_crypto;
    RsaKeyService& m_rsa;
};

} // namespace quorvan
