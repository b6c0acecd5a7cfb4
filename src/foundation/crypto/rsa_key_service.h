#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace quorvan {

struct RsaKeyPair {
    QString publicKey;  // "PUBLIC KEY" PEM (SubjectPublicKeyInfo)
    QString privateKey; // "RSA PRIVATE KEY" PEM (PKCS#1)
};

// RSA-2048 key pairs as PEM text written by our own DER encoder, RSA-OAEP (SHA-256, MGF1-SHA-256,
// empty label) and RSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt). Stateless and synchronous:
// it runs on the calling thread (key generation takes a noticeable moment).
// PEM reading: lines starting "-----" and blank lines are dropped, the rest joined and decoded
// as strict Base64; the DER must be exactly one well-formed structure. PKCS#8 private keys are
// not accepted. Failures throw CryptoFormatError (unreadable key) or CryptoError.
class RsaKeyService {
  public:
    RsaKeyPair generateKeyPair() const;
    // Base64 of the OAEP ciphertext of the text's UTF-8 bytes (at most 190 bytes).
    QString encrypt(const QString& text, const QString& publicKeyPem) const;
    // The decrypted bytes as strict UTF-8 text.
    QString decrypt(const QString& base64Ciphertext, const QString& privateKeyPem) const;
    // Base64 of the PSS signature over message.
    QString signPss(const QByteArray& message, const QString& privateKeyPem) const;
    // False on any failure (unreadable key, bad Base64, wrong length, mismatch); never throws.
    bool verifyPss(const QByteArray& message, const QString& base64Signature,
                   const QString& publicKeyPem) const;
    // The same over the message made of `parts` one after another, hashed part by part rather
    // than joined first (a sync package's signed bytes hold its whole ciphertext).
    QString signPssParts(const QList<QByteArrayView>& parts, const QString& privateKeyPem) const;
    bool verifyPssParts(const QList<QByteArrayView>& parts, const QString& base64Signature,
                        const QString& publicKeyPem) const;
    // True when both hold the same modulus and exponent; false when either is unreadable.
    bool samePublicKey(const QString& a, const QString& b) const;
    // Public key PEM for the modulus and exponent stored in a PKCS#1 private key.
    QString publicKeyFromPrivateKeyPem(const QString& privateKeyPem) const;

    static constexpr int kModulusBits = 2048;
    static constexpr int kMaxOaepInput = 190;
};

} // namespace quorvan
