#include "crypto_test_util.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "foundation/worker/worker_service.h"

#include <QCoro/QCoroTask>

#include <QSet>

using namespace quorvan;
using namespace quorvan::test;

namespace {
const QString kKey = QStringLiteral("ABCD1234EFGH5678IJKL9012MNOP3456");
}

TEST(RecoveryKey, GeneratedKeysUseTheWholeAlphabet)
{
    QSet<QChar> seen;
    QString previous;
    for (int i = 0; i < 100; ++i) {
        const QString key = RecoveryKeyService::generateRecoveryKey();
        ASSERT_EQ(key.size(), 32);
        EXPECT_TRUE(RecoveryKeyService::isValidRecoveryKey(key));
        EXPECT_NE(key, previous);
        previous = key;
        for (const QChar c : key) {
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 36);
}

TEST(RecoveryKey, FormsAndValidity)
{
    EXPECT_EQ(RecoveryKeyService::formatRecoveryKey(kKey),
              QStringLiteral("ABCD-1234-EFGH-5678-IJKL-9012-MNOP-3456"));
    EXPECT_EQ(RecoveryKeyService::formatRecoveryKey(kKey).size(), 39);
    EXPECT_EQ(RecoveryKeyService::formatRecoveryKey(QStringLiteral("abcdef")), QStringLiteral("ABCD-EF"));
    EXPECT_EQ(RecoveryKeyService::normalizeRecoveryKey(
                  QStringLiteral(" abcd-1234\tefgh 5678\nijkl-9012-mnop-3456 ")),
              kKey);
    EXPECT_TRUE(
        RecoveryKeyService::isValidRecoveryKey(QStringLiteral("abcd-1234-efgh-5678-ijkl-9012-mnop-3456")));
    EXPECT_FALSE(RecoveryKeyService::isValidRecoveryKey(kKey.left(31)));
    EXPECT_FALSE(RecoveryKeyService::isValidRecoveryKey(kKey + QLatin1Char('A')));
    EXPECT_FALSE(RecoveryKeyService::isValidRecoveryKey(kKey.left(31) + QLatin1Char('_')));
    EXPECT_FALSE(RecoveryKeyService::isValidRecoveryKey(kKey.left(31) + QChar(0x00C9)));
    EXPECT_FALSE(RecoveryKeyService::isValidRecoveryKey(kKey.left(31) + QChar(0)));
    EXPECT_FALSE(RecoveryKeyService::isValidRecoveryKey(QString()));
}

TEST(RecoveryKey, TypedFormsDeriveTheSameKey)
{
    CheapKdf cheap;
    WorkerService worker;
    CryptoService crypto(worker);
    RecoveryKeyService service(crypto);
    const QByteArray salt(16, '\x11');
    const QByteArray a = await(service.deriveKeyFromRecoveryKey(kKey, salt))->bytes();
    EXPECT_EQ(await(service.deriveKeyFromRecoveryKey(
                        QStringLiteral("abcd-1234-efgh-5678-ijkl-9012-mnop-3456"), salt))
                  ->bytes(),
              a);
    EXPECT_EQ(await(service.deriveKeyFromRecoveryKey(
                        QStringLiteral("ABCD 1234 EFGH 5678 IJKL 9012 MNOP 3456"), salt))
                  ->bytes(),
              a);
    EXPECT_NE(await(service.deriveKeyFromRecoveryKey(kKey, QByteArray(16, '\x12')))->bytes(), a);
}

TEST(RecoveryKey, WrapAndUnwrapTheDataKey)
{
    CheapKdf cheap;
    WorkerService worker;
    CryptoService crypto(worker);
    RecoveryKeyService service(crypto);
    const SecretKeyPtr dataKey = SecretKey::fromBytes(CryptoService::generateKey());
    const RecoveryWrappedKey wrapped = awaitTask(service.encryptDataKeyWithRecoveryKey(dataKey, kKey));
    EXPECT_EQ(base64::decode(wrapped.encryptedDataKey).size(), 60);
    EXPECT_EQ(base64::decode(wrapped.salt).size(), 16);
    EXPECT_EQ(wrapped.toCombinedForm().size(), 104);

    const SecretKeyPtr opened = awaitTask(
        service.decryptDataKeyWithRecoveryKey(wrapped.encryptedDataKey, wrapped.salt, kKey.toLower()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bytes(), dataKey->bytes());

    const auto combined = RecoveryWrappedKey::fromCombinedForm(wrapped.toCombinedForm());
    ASSERT_TRUE(combined.has_value());
    EXPECT_EQ(combined->encryptedDataKey, wrapped.encryptedDataKey);
    EXPECT_EQ(combined->salt, wrapped.salt);
    EXPECT_FALSE(RecoveryWrappedKey::fromCombinedForm(base64::encode(QByteArray(32, 'x'))).has_value());
    EXPECT_TRUE(RecoveryWrappedKey::fromCombinedForm(base64::encode(QByteArray(33, 'x'))).has_value());
    EXPECT_FALSE(RecoveryWrappedKey::fromCombinedForm(QStringLiteral("***")).has_value());

    QByteArray damaged = base64::decode(wrapped.encryptedDataKey);
    damaged[20] = char(damaged[20] ^ 1);
    const QString otherKey = RecoveryKeyService::generateRecoveryKey();
    EXPECT_FALSE(
        awaitTask(service.decryptDataKeyWithRecoveryKey(wrapped.encryptedDataKey, wrapped.salt, otherKey)));
    EXPECT_FALSE(
        awaitTask(service.decryptDataKeyWithRecoveryKey(base64::encode(damaged), wrapped.salt, kKey)));
    EXPECT_FALSE(awaitTask(service.decryptDataKeyWithRecoveryKey(QStringLiteral("%%"), wrapped.salt, kKey)));
    EXPECT_FALSE(awaitTask(
        service.decryptDataKeyWithRecoveryKey(wrapped.encryptedDataKey, QStringLiteral("x"), kKey)));
}

TEST(RecoveryProof, MessageLayout)
{
    EXPECT_EQ(RecoveryProof::message(QStringLiteral("me@example.org"), QStringLiteral("chal-123")),
              QByteArray("quorvan-recovery-proof-v1\nme@example.org\nchal-123"));
}

TEST(RecoveryProof, SignsWithTheSealedAccountKey)
{
    WorkerService worker;
    CryptoService crypto(worker);
    RsaKeyService rsa;
    const RsaKeyPair pair = rsa.generateKeyPair();
    const SecretKeyPtr dataKey = SecretKey::fromBytes(CryptoService::generateKey());
    const QString sealed = base64::encode(await(crypto.encrypt(pair.privateKey.toUtf8(), *dataKey)));

    const RecoveryProof proof(crypto, rsa);
    const QString signature =
        awaitTask(proof.sign(QStringLiteral("c-1"), dataKey, QStringLiteral("me@example.org"), sealed));
    EXPECT_TRUE(rsa.verifyPss(RecoveryProof::message(QStringLiteral("me@example.org"), QStringLiteral("c-1")),
                              signature, pair.publicKey));
    EXPECT_FALSE(
        rsa.verifyPss(RecoveryProof::message(QStringLiteral("me@example.org"), QStringLiteral("c-2")),
                      signature, pair.publicKey));

    const SecretKeyPtr wrongKey = SecretKey::fromBytes(CryptoService::generateKey());
    EXPECT_THROW(awaitTask(proof.sign(QStringLiteral("c"), wrongKey, QStringLiteral("e"), sealed)),
                 CryptoError);
    const QString notPem = base64::encode(await(crypto.encrypt("not a pem", *dataKey)));
    EXPECT_THROW(awaitTask(proof.sign(QStringLiteral("c"), dataKey, QStringLiteral("e"), notPem)),
                 CryptoFormatError);
}
