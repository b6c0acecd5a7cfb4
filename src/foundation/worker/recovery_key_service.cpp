/*
 * Creates and checks recovery keys, wraps the data key under one and opens it again, and signs the
 * recovery challenge. Typed keys are normalised before they are checked or used for derivation, so
 * grouping and letter case do not matter. RecoveryProof goes one step further along the same path:
 * with the recovered data key it opens the account's sealed private key and signs with that. Both
 * classes hold their services by reference, and these must outlive any running task.
 */
#include "foundation/worker/recovery_key_service.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/purpose_labels.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/secret_text.h"
#include "foundation/worker/crypto_service.h"

#include <QCoro/QCoroFuture>

namespace quorvan {

namespace {
// Also the split point of the combined form, so changing it would misread combined texts already
// stored.
constexpr int kSaltLength = 16;
constexpr int kAlphabetSize = 36;
} // namespace

// Joins the decoded bytes, not the texts: 16 salt bytes encode with padding, which would end up in
// the middle. With a 60-byte box the result encodes 76 bytes.
QString RecoveryWrappedKey::toCombinedForm() const
{
    return base64::encode(base64::decode(salt) + base64::decode(encryptedDataKey));
}

std::optional<RecoveryWrappedKey> RecoveryWrappedKey::fromCombinedForm(const QString& combined)
{
    QByteArray bytes;
    try {
        bytes = base64::decode(combined);
    } catch (const CryptoFormatError&) {
        return std::nullopt;
    }
    // Checks length only: 33 bytes leave 17 after the salt. Whether they form a genuine box shows
    // when it is opened.
    if (bytes.size() < kSaltLength + 17) {
        return std::nullopt;
    }
    // The struct lists the box first, while the bytes hold the salt first.
    return RecoveryWrappedKey{base64::encode(bytes.mid(kSaltLength)),
                              base64::encode(bytes.left(kSaltLength))};
}

RecoveryKeyService::RecoveryKeyService(CryptoService& crypto) : m_crypto(crypto) {}

QString RecoveryKeyService::generateRecoveryKey()
{
    QString key;
    key.reserve(kLength);
    while (key.size() < kLength) {
        // Rejection sampling keeps every symbol equally likely: 252 = 7 × 36.
        const auto byte = static_cast<unsigned char>(ossl::randomBytes(1)[0]);
        // Bytes 252 to 255 are drawn again; modulo 36 they would give 0 to 3 and favour A to D. An
        // accepted byte such as 75 gives 75 % 36 = 3, the letter D.
        if (byte < 252) {
            key.append(QLatin1Char(kAlphabet[byte % kAlphabetSize]));
        }
    }
    return key;
}

// The result feeds the key derivation, so a change here would lock out copies wrapped earlier.
// "ab12-cd34" becomes "AB12CD34".
QString RecoveryKeyService::normalizeRecoveryKey(const QString& key)
{
    QString out;
    for (const QChar c : key.toUpper()) {
        if (!c.isSpace() && c != QLatin1Char('-')) {
            out.append(c);
        }
    }
    return out;
}

QString RecoveryKeyService::formatRecoveryKey(const QString& key)
{
    const QString normalized = normalizeRecoveryKey(key);
    QStringList groups;
    // mid() stops at the end of the text, so a last group may be shorter. A full key of 32 symbols
    // gives 8 groups, 39 characters with the dashes.
    for (qsizetype i = 0; i < normalized.size(); i += 4) {
        groups.append(normalized.mid(i, 4));
    }
    return groups.join(QLatin1Char('-'));
}

bool RecoveryKeyService::isValidRecoveryKey(const QString& key)
{
    const QString normalized = normalizeRecoveryKey(key);
    // Measured after normalising, so the 39-character display form is accepted as well.
    if (normalized.size() != kLength) {
        return false;
    }
    for (const QChar c : normalized) {
        // strchr also finds the terminating NUL, so that character is refused first.
        if (c.unicode() == 0 || c.unicode() > 0x7f || !std::strchr(kAlphabet, char(c.unicode()))) {
            return false;
        }
    }
    return true;
}

// Wrapping and opening both derive through here, which gives them the same key from any spelling.
// The key is not validated, so a malformed one simply derives a key that does not fit.
QFuture<SecretKeyPtr> RecoveryKeyService::deriveKeyFromRecoveryKey(const QString& key,
                                                                   const QByteArray& salt) const
{
    return m_crypto.deriveKey(normalizeRecoveryKey(key), salt);
}

QCoro::Task<RecoveryWrappedKey> RecoveryKeyService::encryptDataKeyWithRecoveryKey(SecretKeyPtr dataKey,
                                                                                  QString recoveryKey) const
{
    QByteArray keyBytes = dataKey->bytes();
    WipeOnExit wipe(keyBytes);
    const QByteArray salt = CryptoService::generateSalt(kSaltLength);
    const SecretKeyPtr kek = co_await deriveKeyFromRecoveryKey(recoveryKey, salt);
    // Sealed without associated data, so opening passes none either.
    const QByteArray box = co_await m_crypto.encrypt(keyBytes, *kek);
    kek->destroy();
    co_return RecoveryWrappedKey{base64::encode(box), base64::encode(salt)};
}

QCoro::Task<SecretKeyPtr> RecoveryKeyService::decryptDataKeyWithRecoveryKey(QString boxBase64,
                                                                            QString saltBase64,
                                                                            QString recoveryKey) const
{
    // A failed future throws at its co_await, so with the decoding and both awaits inside the
    // block, callers need only test for a null pointer.
    try {
        const QByteArray box = base64::decode(boxBase64);
        const QByteArray salt = base64::decode(saltBase64);
        const SecretKeyPtr kek = co_await deriveKeyFromRecoveryKey(recoveryKey, salt);
        QByteArray plain = co_await m_crypto.decrypt(box, *kek);
        kek->destroy();
        co_return SecretKey::wipeAndTake(plain);
    } catch (const std::exception&) {
        // Every failure means the same to the caller: this key does not open this copy.
    }
    co_return SecretKeyPtr();
}

RecoveryProof::RecoveryProof(CryptoService& crypto, RsaKeyService& rsa) : m_crypto(crypto), m_rsa(rsa) {}

// The signature covers these exact bytes, so the verifier must build the same ones. The line feeds
// keep the parts distinct: without them "ab" with "c" and "a" with "bc" would give the same
// message.
QByteArray RecoveryProof::message(const QString& email, const QString& challenge)
{
    return QByteArray(labels::kRecoveryProof.data(), qsizetype(labels::kRecoveryProof.size())) + '\n' +
           email.toUtf8() + '\n' + challenge.toUtf8();
}

QCoro::Task<QString> RecoveryProof::sign(QString challenge, SecretKeyPtr dataKey, QString email,
                                         QString encryptedPrivateKey) const
{
    // Not caught here, unlike in decryptDataKeyWithRecoveryKey: bad Base64 or a wrong data key
    // reaches the caller as an exception.
    const QByteArray box = base64::decode(encryptedPrivateKey);
    QByteArray pemBytes = co_await m_crypto.decrypt(box, *dataKey);
    WipeOnExit wipe(pemBytes);
    QString pem = decodeUtf8Strict(pemBytes, "Private key");
    // The key text is wiped whether or not signing succeeds.
    struct WipeText {
        QString& text;
        ~WipeText() { secureWipe(text); }
    } wipeText{pem};
    // The signature is computed before the guards run, so the key text is still intact while
    // signPss reads it.
    co_return m_rsa.signPss(message(email, challenge), pem);
}

} // namespace quorvan
