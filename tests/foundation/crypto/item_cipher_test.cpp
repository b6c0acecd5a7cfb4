#include "crypto_test_util.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/item_cipher.h"
#include "foundation/worker/worker_service.h"

#include <limits>

using namespace quorvan;
using namespace quorvan::test;

namespace {

const QString kIdA = QStringLiteral("3f2b8c1e-9d4a-4f6b-8e2c-1a5d7b9c0e3f");
const QString kIdB = QStringLiteral("0b6e2d4f-1c3a-4e5b-9f7d-2a4c6e8b0d1f");

class ItemCipherTest : public ::testing::Test {
  protected:
    WorkerService worker;
    CryptoService crypto{worker};
    ItemCipher cipher{crypto};
    SecretKeyPtr key = SecretKey::fromBytes(QByteArray(32, 'd'));
};

} // namespace

TEST(ItemCipherAad, GoldenBytes)
{
    EXPECT_EQ(
        ItemCipher::aad(1700000000123, ItemField::payload, kIdA, QStringLiteral("webLogin")),
        QByteArray("[\"quorvan-item\",1,\"3f2b8c1e-9d4a-4f6b-8e2c-1a5d7b9c0e3f\",\"password\",1700000000123,"
                   "\"payload\"]"));
    EXPECT_EQ(
        ItemCipher::aad(-5, ItemField::name, QStringLiteral("a\"b\\c\x01\n/é"), QStringLiteral("secureNote")),
        QByteArray("[\"quorvan-item\",1,\"a\\\"b\\\\c\\u0001\\n/\xc3\xa9\",\"note\",-5,\"name\"]"));
}

TEST_F(ItemCipherTest, PayloadIsBoundToIdStampAndField)
{
    const QByteArray box = await(cipher.encryptPayload("{\"f\":1}", *key, 100, kIdA, QStringLiteral("note")));
    EXPECT_EQ(await(cipher.decryptPayload(box, *key, 100, kIdA, QStringLiteral("note"))),
              QByteArray("{\"f\":1}"));
    EXPECT_THROW(await(cipher.decryptPayload(box, *key, 100, kIdB, QStringLiteral("note"))), CryptoError);
    EXPECT_THROW(await(cipher.decryptPayload(box, *key, 101, kIdA, QStringLiteral("note"))), CryptoError);
    EXPECT_THROW(await(cipher.decryptPayload(box, *key, std::nullopt, kIdA, QStringLiteral("note"))),
                 CryptoError);
    EXPECT_THROW(await(cipher.decryptPayload(box, *key, 100, kIdA, QStringLiteral("password"))), CryptoError);
    EXPECT_THROW(await(cipher.decryptName(box, *key, 100, kIdA, QStringLiteral("note"))), CryptoError);
}

TEST_F(ItemCipherTest, LegacyTypesBindLikeTheirCanonicalForm)
{
    const QByteArray login = await(cipher.encryptPayload("p", *key, 7, kIdA, QStringLiteral("webLogin")));
    EXPECT_EQ(await(cipher.decryptPayload(login, *key, 7, kIdA, QStringLiteral("password"))),
              QByteArray("p"));
    const QByteArray note = await(cipher.encryptPayload("n", *key, 7, kIdA, QStringLiteral("secureNote")));
    EXPECT_EQ(await(cipher.decryptPayload(note, *key, 7, kIdA, QStringLiteral("note"))), QByteArray("n"));
}

TEST(ItemCipherNone, NoBoxNeedsNoWorker)
{
    WorkerService worker;
    CryptoService crypto(worker);
    const ItemCipher cipher(crypto);
    const SecretKeyPtr key = SecretKey::fromBytes(QByteArray(32, 'd'));
    EXPECT_EQ(await(cipher.encryptName(QString(), *key, 1, kIdA, QStringLiteral("note"))), std::nullopt);
    EXPECT_EQ(await(cipher.decryptName(std::nullopt, *key, 1, kIdA, QStringLiteral("note"))), std::nullopt);
    EXPECT_FALSE(worker.isStarted());
}

TEST_F(ItemCipherTest, NamesRoundTripAndNoneStaysNone)
{
    EXPECT_EQ(await(cipher.encryptName(QString(), *key, 1, kIdA, QStringLiteral("note"))), std::nullopt);
    EXPECT_EQ(await(cipher.encryptName(std::nullopt, *key, 1, kIdA, QStringLiteral("note"))), std::nullopt);
    EXPECT_EQ(await(cipher.decryptName(std::nullopt, *key, 1, kIdA, QStringLiteral("note"))), std::nullopt);
    const auto box =
        await(cipher.encryptName(QStringLiteral("\ufeffKonto ü"), *key, 1, kIdA, QStringLiteral("note")));
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(await(cipher.decryptName(box, *key, 1, kIdA, QStringLiteral("note"))),
              QStringLiteral("\ufeffKonto ü"));
}

TEST_F(ItemCipherTest, RowWithoutStampUsesEmptyAad)
{
    const QByteArray legacy = sealed_box::seal("old", key->bytes());
    EXPECT_EQ(await(cipher.decryptPayload(legacy, *key, std::nullopt, kIdA, QStringLiteral("note"))),
              QByteArray("old"));
    const QByteArray resealed = await(cipher.encryptPayload("old", *key, 5, kIdA, QStringLiteral("note")));
    EXPECT_THROW(await(cipher.decryptPayload(resealed, *key, std::nullopt, kIdA, QStringLiteral("note"))),
                 CryptoError);
}

TEST_F(ItemCipherTest, InvalidUtf8NameFails)
{
    const QByteArray box =
        sealed_box::seal("\xff\xfe", key->bytes(), ItemCipher::aad(3, ItemField::name, kIdA, "note"));
    EXPECT_THROW(await(cipher.decryptName(box, *key, 3, kIdA, QStringLiteral("note"))), CryptoFormatError);
}

TEST(ItemCipherStamp, RisesStrictly)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1000000);
    EXPECT_EQ(ItemCipher::nextStamp(std::nullopt, now), 1000000);
    EXPECT_EQ(ItemCipher::nextStamp(999999, now), 1000000);
    EXPECT_EQ(ItemCipher::nextStamp(1000000, now), 1000001);
    EXPECT_EQ(ItemCipher::nextStamp(5000000, now), 5000001);
    // A received stamp at the top of the range saturates instead of wrapping below the clock.
    constexpr qint64 top = std::numeric_limits<qint64>::max();
    EXPECT_EQ(ItemCipher::nextStamp(top, now), top);
    EXPECT_EQ(ItemCipher::nextStamp(top - 1, now), top);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 stamp = ItemCipher::nextStamp(std::nullopt);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, QDateTime::currentMSecsSinceEpoch());
}
