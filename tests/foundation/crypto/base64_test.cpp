/*
 * The Base64 codec is checked here by round trips and against Qt's encoder, with the exact error
 * text for malformed input. Secret holders are checked for refusing reads once destroyed, and for
 * wiping without harm to others that share the data.
 */
#include "crypto_test_util.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/secret_text.h"

using namespace quorvan;
using namespace quorvan::test;

TEST(Base64, RoundTripsEveryLength)
{
    // Lengths 0 to 39 include each remainder modulo 3, so texts with no, one and two padding signs
    // occur.
    for (qsizetype n = 0; n < 40; ++n) {
        const QByteArray bytes = patternBytes(n);
        const QString text = base64::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0);
        EXPECT_EQ(base64::decode(text), bytes) << n;
    }
    // These 16 bits split into the values 62, 63 and 60, so one short text shows both symbols in
    // which the URL-safe alphabet differs, and padding.
    EXPECT_EQ(base64::encode(QByteArray("\xfb\xff", 2)), QStringLiteral("+/8="));
}

TEST(Base64, ByteFormMatchesQtsAndDecodesLargeTexts)
{
    // 262144 leaves remainder 1 modulo 3, so the three large sizes need two, one and no padding
    // signs.
    for (const qsizetype n : {0, 1, 2, 3, 4, 5, 6, 47, 48, 49, 262'144, 262'145, 262'146}) {
        const QByteArray bytes = patternBytes(n);
        const QByteArray text = base64::encodeToBytes(bytes);
        EXPECT_EQ(text, bytes.toBase64()) << n;
        EXPECT_EQ(text.size(), base64::encodedSize(n)) << n;
        EXPECT_EQ(base64::decodeView(text), bytes) << n;
    }
}

TEST(Base64, NamesTheFirstBadSymbolOfALongText)
{
    QByteArray text = base64::encodeToBytes(patternBytes(300'000));
    // 300000 bytes make 400000 symbols without padding, so both edits lie inside the text. The
    // earlier one must be reported; once it is mended, the '=' further on is found.
    text[200'001] = '-';
    text[250'000] = '=';
    EXPECT_THROW_MESSAGE(base64::decodeView(text), CryptoFormatError,
                         "Invalid Base64: character outside the alphabet at 200001");
    text[200'001] = 'A';
    EXPECT_THROW_MESSAGE(base64::decodeView(text), CryptoFormatError,
                         "Invalid Base64: padding inside the text");
}

struct BadBase64 {
    const char* name;
    QString text;
    QString message;
};
void PrintTo(const BadBase64& c, std::ostream* os)
{
    *os << c.name;
}
class Base64BrokenInput : public ::testing::TestWithParam<BadBase64> {};

TEST_P(Base64BrokenInput, RefusedWithItsError)
{
    EXPECT_THROW_MESSAGE(base64::decode(GetParam().text), CryptoFormatError, GetParam().message);
}

// The rows also fix which check speaks first: the text with a newline has 9 characters, so its
// length is reported and not the newline.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64BrokenInput,
    ::testing::Values(
        BadBase64{"oneChar", QStringLiteral("Q"), "Invalid Base64: length is not a multiple of 4"},
        BadBase64{"unpadded", QStringLiteral("QUI"), "Invalid Base64: length is not a multiple of 4"},
        BadBase64{"threePads", QStringLiteral("Q==="), "Invalid Base64: padding inside the text"},
        BadBase64{"padFirst", QStringLiteral("=QUI"), "Invalid Base64: padding inside the text"},
        BadBase64{"padMiddle", QStringLiteral("QU=IQUJD"), "Invalid Base64: padding inside the text"},
        BadBase64{"space", QStringLiteral("QU I"), "Invalid Base64: character outside the alphabet at 2"},
        BadBase64{"newline", QStringLiteral("QUJD\nQUJD"), "Invalid Base64: length is not a multiple of 4"},
        BadBase64{"urlSafe", QStringLiteral("-_8="), "Invalid Base64: character outside the alphabet at 0"},
        BadBase64{"nonAscii", QStringLiteral("QUJé"), "Invalid Base64: character outside the alphabet"},
        BadBase64{"nul", QString(QStringLiteral("QU")) + QChar(0) + QStringLiteral("I"),
                  "Invalid Base64: character outside the alphabet at 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretKey, DestroyWipesAndRefusesReads)
{
    QByteArray source("0123456789abcdef0123456789abcdef");
    const SecretKeyPtr key = SecretKey::wipeAndTake(source);
    EXPECT_TRUE(source.isEmpty());
    EXPECT_EQ(key->bytes(), QByteArray("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(key->size(), 32u);
    key->destroy();
    EXPECT_TRUE(key->isDestroyed());
    EXPECT_THROW(key->bytes(), KeyDestroyedError);
    EXPECT_THROW(key->data(), KeyDestroyedError);
    EXPECT_THROW(key->size(), KeyDestroyedError);
    // A second destroy must do no harm. An empty key differs from a destroyed one: it can still be
    // read.
    key->destroy();
    const SecretKey empty{QByteArray()};
    EXPECT_FALSE(empty.isDestroyed());
    EXPECT_EQ(empty.bytes(), QByteArray());
}

TEST(SecretKey, SecureWipeClearsOnlyItsOwnBuffer)
{
    QByteArray mine("secret");
    mine.detach();
    secureWipe(mine);
    EXPECT_TRUE(mine.isEmpty());
    const QByteArray other("shared");
    // Qt's implicit sharing lets copy use the buffer of other, so overwriting it in place would
    // destroy both.
    QByteArray copy = other;
    secureWipe(copy);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(other, QByteArray("shared"));
}

TEST(SecureWipe, OverwritesATextOnlyItsLastHolderHolds)
{
    std::optional<QString> mine = QString::fromLatin1("password");
    QString copy = *mine;
    // mine and copy share one buffer here, so this wipe must leave the characters alone;
    // afterwards copy is the last holder.
    secureWipe(mine);
    EXPECT_FALSE(mine.has_value());
    EXPECT_EQ(copy, QStringLiteral("password")); // still the other holder's
    secureWipe(copy);
    EXPECT_TRUE(copy.isEmpty());
}
