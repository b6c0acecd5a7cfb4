#include "crypto_test_util.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/data_key_wrapping.h"
#include "foundation/worker/worker_service.h"

using namespace quorvan;
using namespace quorvan::test;

TEST(KnownAnswer, Pbkdf2Sha256)
{
    EXPECT_EQ(toHex(ossl::pbkdf2Sha256("password", "salt", 100000, 32)),
              "0394a2ede332c9a13eb82e9b24631604c31df978b4e2f0fbd2c549944f9d79a5");
    EXPECT_EQ(toHex(KdfV1::derive(QStringLiteral("password"), "salt")),
              "0394a2ede332c9a13eb82e9b24631604c31df978b4e2f0fbd2c549944f9d79a5");
}

TEST(KnownAnswer, HkdfRfc5869Cases1And3)
{
    const QByteArray ikm(22, '\x0b');
    EXPECT_EQ(
        toHex(ossl::hkdfSha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(toHex(ossl::hkdfSha256(ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(KnownAnswer, Argon2idRfc9106WithSecretAndAssociatedData)
{
    EXPECT_EQ(toHex(argon2id(QByteArray(32, '\x01'), QByteArray(16, '\x02'), QByteArray(8, '\x03'),
                             QByteArray(12, '\x04'), 3, 32, 4, 32)),
              "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(KdfV2, DeterministicAndBoundToNormalisedEmail)
{
    CheapKdf cheap;
    const QByteArray salt(32, 's');
    const auto a = KdfV2::derive(QStringLiteral("pässword"), QStringLiteral("User@Example.com"), salt);
    const auto b = KdfV2::derive(QStringLiteral("pässword"), QStringLiteral("  user@example.COM "), salt);
    EXPECT_EQ(a.x.size(), 32);
    EXPECT_EQ(a.kek.size(), 32);
    EXPECT_NE(a.x, a.kek);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.kek, b.kek);
    EXPECT_NE(
        KdfV2::derive(QStringLiteral("pässword"), QStringLiteral("user@example.com"), QByteArray(32, 't')).x,
        a.x);
    EXPECT_NE(KdfV2::derive(QStringLiteral("pässword"), QStringLiteral("other@example.com"), salt).kek,
              a.kek);
    EXPECT_NE(KdfV2::derive(QStringLiteral("pässword "), QStringLiteral("user@example.com"), salt).kek,
              a.kek);
    EXPECT_EQ(KdfV2::associatedData(QStringLiteral(" A@B.c ")), QByteArray("quorvan-kdf2-ada@b.c"));
}

TEST(KdfV2, StandardParametersThroughTheWorker)
{
    // Real cost once: 19 MiB, two passes.
    WorkerService worker;
    const KdfV2Keys keys = await(CryptoService(worker).deriveV2Keys(
        QStringLiteral("pw"), QStringLiteral("e@x"), QByteArray(32, '\x07')));
    EXPECT_EQ(keys.x.size(), 32);
    EXPECT_EQ(keys.kek->size(), 32u);
    const QByteArray master = argon2id("pw", QByteArray(32, '\x07'), {},
                                       KdfV2::associatedData(QStringLiteral("e@x")), 2, 19456, 1, 32);
    EXPECT_EQ(keys.x, ossl::hkdfSha256(master, {}, "quorvan-kdf2-srp-x-1", 32));
    EXPECT_EQ(keys.kek->bytes(), ossl::hkdfSha256(master, {}, "quorvan-kdf2-kek-1", 32));
}

TEST(KdfV2, IsV2Params)
{
    EXPECT_TRUE(KdfV2::isV2Params(QStringLiteral("argon2id"), 2, 19456, 1));
    EXPECT_FALSE(KdfV2::isV2Params(QStringLiteral("Argon2id"), 2, 19456, 1));
    EXPECT_FALSE(KdfV2::isV2Params(QStringLiteral("argon2id"), 2, 19457, 1));
    EXPECT_FALSE(KdfV2::isV2Params(QStringLiteral("argon2id"), 3, 19456, 1));
    EXPECT_FALSE(KdfV2::isV2Params(QStringLiteral("argon2id"), 2, 19456, 2));
    // Values the service sends are compared at full width, not after truncation to 32 bits.
    constexpr qint64 wrap = qint64(1) << 32;
    EXPECT_FALSE(KdfV2::isV2Params(QStringLiteral("argon2id"), 2, wrap + 19456, 1));
    EXPECT_FALSE(KdfV2::isV2Params(QStringLiteral("argon2id"), wrap + 2, 19456, 1));
    EXPECT_FALSE(KdfV2::isV2Params(QStringLiteral("argon2id"), 2, 19456, wrap + 1));
}

namespace {
const QByteArray kKek = hex("6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283");
const QByteArray kDataKey = hex("c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7");
const QByteArray kNonce = hex("28292a2b2c2d2e2f30313233");
const QString kGoldenV1 =
    QStringLiteral("AQIDBAUGBwgJCgsMDQ4PECgpKissLS4vMDEyM/"
                   "guTV7KUGiWpmE9Boqwn7ZSuGGDieHQpnQWbnBKvVDknt0hPhGlHdcUgv0Tvcerhg==");
const QString kGoldenV2 =
    QStringLiteral("v2$argon2id$m=19456,t=2,p=1$AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=$"
                   "KCkqKywtLi8wMTIz+C5NXspQaJamYT0GirCftlK4YYOJ4dCmdBZucEq9UORzPPxIn/QW86Vp6USnUwCj");
QByteArray counting(int from, int count)
{
    QByteArray b;
    for (int i = 0; i < count; ++i) {
        b.append(char(from + i));
    }
    return b;
}
} // namespace

TEST(WrappedDataKey, GoldenVersion1Text)
{
    const QByteArray box = sealed_box::sealWithNonceForTesting(kDataKey, kKek, {}, kNonce);
    const WrappedDataKeyV1 wrapped(counting(1, 16), box);
    EXPECT_EQ(wrapped.encode(), kGoldenV1);
    EXPECT_EQ(kGoldenV1.size(), 104);
    const auto parsed = WrappedDataKey::parse(kGoldenV1);
    EXPECT_EQ(parsed->version(), 1);
    EXPECT_EQ(parsed->salt(), counting(1, 16));
    EXPECT_EQ(sealed_box::open(parsed->box(), kKek, parsed->aad()), kDataKey);
}

TEST(WrappedDataKey, GoldenVersion2Text)
{
    const QString header = WrappedDataKeyV2::headerFor(counting(1, 32));
    EXPECT_EQ(header.size(), 72);
    const QByteArray box = sealed_box::sealWithNonceForTesting(kDataKey, kKek, header.toUtf8(), kNonce);
    const WrappedDataKeyV2 wrapped(counting(1, 32), box);
    EXPECT_EQ(wrapped.encode(), kGoldenV2);
    EXPECT_EQ(kGoldenV2.size(), 153);
    const auto parsed = WrappedDataKey::parse(kGoldenV2);
    ASSERT_EQ(parsed->version(), 2);
    EXPECT_EQ(parsed->encode(), kGoldenV2);
    EXPECT_EQ(sealed_box::open(parsed->box(), kKek, parsed->aad()), kDataKey);
    // Without its header as associated data the box does not open.
    EXPECT_THROW(sealed_box::open(parsed->box(), kKek), CryptoError);
    EXPECT_THROW_MESSAGE(WrappedDataKeyV2(QByteArray(16, 's'), box), CryptoArgumentError,
                         "Invalid argument (salt): must be 32 bytes");
}

struct BadWrapped {
    const char* name;
    QString text;
    QString message;
};
void PrintTo(const BadWrapped& c, std::ostream* os)
{
    *os << c.name;
}
class WrappedDataKeyBrokenInput : public ::testing::TestWithParam<BadWrapped> {};

TEST_P(WrappedDataKeyBrokenInput, RefusedWithItsError)
{
    EXPECT_THROW_MESSAGE(WrappedDataKey::parse(GetParam().text), CryptoFormatError, GetParam().message);
}

namespace {
const QString kSalt32 = base64::encode(QByteArray(32, 's'));
const QString kBox = base64::encode(QByteArray(60, 'b'));
const QString kV2 = QStringLiteral("v2$argon2id$m=19456,t=2,p=1$");
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, WrappedDataKeyBrokenInput,
    ::testing::Values(
        BadWrapped{"notBase64", QStringLiteral("not base64!"), "Wrapped key is not version 1 or 2"},
        BadWrapped{"badLength",
                   QStringLiteral("QUJD"
                                  "R"),
                   "Wrapped key is not version 1 or 2"},
        BadWrapped{"capitalV2",
                   QStringLiteral("V2$argon2id$m=19456,t=2,p=1$") + kSalt32 + QStringLiteral("$") + kBox,
                   "Wrapped key is not version 1 or 2"},
        BadWrapped{"nonAscii", QStringLiteral("QUJDRA==é"), "Wrapped key is not version 1 or 2"},
        BadWrapped{"empty", QString(), "Wrapped key is too short"},
        BadWrapped{"exactly16", base64::encode(QByteArray(16, 'x')), "Wrapped key is too short"},
        BadWrapped{"otherMemory",
                   QStringLiteral("v2$argon2id$m=65536,t=2,p=1$") + kSalt32 + QStringLiteral("$") + kBox,
                   "Wrapped key has an unknown version 2 header"},
        BadWrapped{"sixParts", kV2 + kSalt32 + QStringLiteral("$") + kBox + QStringLiteral("$"),
                   "Wrapped key has an unknown version 2 header"},
        BadWrapped{"fourParts", kV2 + kSalt32, "Wrapped key has an unknown version 2 header"},
        BadWrapped{"onlyPrefix", QStringLiteral("v2$"), "Wrapped key has an unknown version 2 header"},
        BadWrapped{"argon2d",
                   QStringLiteral("v2$argon2d$m=19456,t=2,p=1$") + kSalt32 + QStringLiteral("$") + kBox,
                   "Wrapped key has an unknown version 2 header"},
        BadWrapped{"salt16", kV2 + base64::encode(QByteArray(16, 's')) + QStringLiteral("$") + kBox,
                   "Wrapped key has a bad version 2 salt"},
        BadWrapped{"saltNotBase64", kV2 + QStringLiteral("####$") + kBox,
                   "Invalid Base64: character outside the alphabet at 0"},
        BadWrapped{"boxNotBase64", kV2 + kSalt32 + QStringLiteral("$abc"),
                   "Invalid Base64: length is not a multiple of 4"},
        BadWrapped{"boxInnerPadding", kV2 + kSalt32 + QStringLiteral("$ab=c"),
                   "Invalid Base64: padding inside the text"},
        BadWrapped{"paddingInside", kV2 + kSalt32 + QStringLiteral("$ab==abcd"),
                   "Invalid Base64: padding inside the text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WrappedDataKey, SeventeenBytesParseAsOneByteBox)
{
    const auto parsed = WrappedDataKey::parse(base64::encode(QByteArray(17, 'x')));
    EXPECT_EQ(parsed->version(), 1);
    EXPECT_EQ(parsed->box().size(), 1);
    EXPECT_THROW(sealed_box::open(parsed->box(), kKek), CryptoError);
}

TEST(WrappedDataKey, WrapAndUnwrapBothVersionsThroughCryptoService)
{
    CheapKdf cheap;
    WorkerService worker;
    CryptoService crypto(worker);
    const SecretKeyPtr dataKey = SecretKey::fromBytes(CryptoService::generateKey());

    const QByteArray salt1 = CryptoService::generateSalt();
    const SecretKeyPtr kek1 = await(crypto.deriveKey(QStringLiteral("master"), salt1));
    const QString v1 = WrappedDataKeyV1(salt1, await(crypto.encrypt(dataKey->bytes(), *kek1))).encode();
    EXPECT_EQ(v1.size(), 104);

    const QByteArray salt2 = CryptoService::generateSalt(32);
    const KdfV2Keys keys =
        await(crypto.deriveV2Keys(QStringLiteral("master"), QStringLiteral("me@x.org"), salt2));
    const QString header = WrappedDataKeyV2::headerFor(salt2);
    const QString v2 =
        WrappedDataKeyV2(salt2, await(crypto.encrypt(dataKey->bytes(), *keys.kek, header.toUtf8()))).encode();
    EXPECT_EQ(v2.size(), 153);

    const auto p1 = WrappedDataKey::parse(v1);
    EXPECT_EQ(
        await(crypto.decrypt(p1->box(), *await(crypto.deriveKey(QStringLiteral("master"), p1->salt())))),
        dataKey->bytes());
    EXPECT_THROW(
        await(crypto.decrypt(p1->box(), *await(crypto.deriveKey(QStringLiteral("Master"), p1->salt())))),
        CryptoError);
    EXPECT_THROW(await(crypto.decrypt(p1->box(), *keys.kek)), CryptoError);

    const auto p2 = WrappedDataKey::parse(v2);
    const KdfV2Keys again =
        await(crypto.deriveV2Keys(QStringLiteral("master"), QStringLiteral(" ME@x.org"), p2->salt()));
    EXPECT_EQ(again.x, keys.x);
    EXPECT_EQ(await(crypto.decrypt(p2->box(), *again.kek, p2->aad())), dataKey->bytes());
    EXPECT_THROW(await(crypto.decrypt(p2->box(), *again.kek)), CryptoError);
    const KdfV2Keys otherMail =
        await(crypto.deriveV2Keys(QStringLiteral("master"), QStringLiteral("you@x.org"), p2->salt()));
    EXPECT_THROW(await(crypto.decrypt(p2->box(), *otherMail.kek, p2->aad())), CryptoError);
}

TEST(DataKeyWrapping, BothVersionsRoundTrip)
{
    CheapKdf cheap;
    WorkerService worker;
    CryptoService crypto(worker);
    const SecretKeyPtr dataKey = SecretKey::fromBytes(CryptoService::generateKey());

    const QString v1 = awaitTask(data_key_wrapping::wrapV1(crypto, dataKey, QStringLiteral("pw"))).encode();
    EXPECT_EQ(v1.size(), 104);
    EXPECT_EQ(awaitTask(data_key_wrapping::unwrap(crypto, v1, QStringLiteral("pw"), std::nullopt))->bytes(),
              dataKey->bytes());
    EXPECT_THROW(awaitTask(data_key_wrapping::unwrap(crypto, v1, QStringLiteral("pW"), std::nullopt)),
                 CryptoError);

    const WrappedDataKeyV2Result r =
        awaitTask(data_key_wrapping::wrapV2(crypto, dataKey, QStringLiteral("pw"), QStringLiteral("a@b.c")));
    const QString v2 = r.wrapped.encode();
    EXPECT_EQ(v2.size(), 153);
    EXPECT_EQ(r.x.size(), 32);
    EXPECT_EQ(awaitTask(data_key_wrapping::unwrap(crypto, v2, QStringLiteral("pw"), QStringLiteral(" A@b.c")))
                  ->bytes(),
              dataKey->bytes());
    EXPECT_THROW(
        awaitTask(data_key_wrapping::unwrap(crypto, v2, QStringLiteral("pw"), QStringLiteral("x@b.c"))),
        CryptoError);
    EXPECT_THROW_MESSAGE(awaitTask(data_key_wrapping::unwrap(crypto, v2, QStringLiteral("pw"), std::nullopt)),
                         CryptoArgumentError,
                         "Invalid argument (email): required for a version 2 wrapped key");
    EXPECT_THROW(awaitTask(data_key_wrapping::unwrap(crypto, QStringLiteral("v2$x"), QStringLiteral("pw"),
                                                     std::nullopt)),
                 CryptoFormatError);
}
