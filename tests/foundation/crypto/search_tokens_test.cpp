#include "crypto_test_util.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/search_tokens.h"

using namespace quorvan;
using namespace quorvan::test;

namespace {
const QByteArray kSearchKey(32, 's');
}

TEST(SearchTokens, PrefixesOfBothWordSplits)
{
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("Bob's e-mail")),
              (QStringList{"b", "bo", "bob", "s", "e", "m", "ma", "mai", "mail", "bob'", "bob's"}));
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("--")), QStringList());
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("Café")), (QStringList{"c", "ca", "caf", "café"}));
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("a\u00a0b\u3000c")), (QStringList{"a", "b", "c"}));
    // A repeated word, in any case and either split, adds its prefixes once, where it first showed.
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("Ann ann-bo ANN annA")),
              (QStringList{"a", "an", "ann", "b", "bo", "anna"}));
}

TEST(SearchTokens, HashesAreTruncatedHmacInProductionOrder)
{
    const QStringList hashes = hashSearchTokens(QStringLiteral("Bob's e-mail"), kSearchKey);
    ASSERT_EQ(hashes.size(), 11);
    EXPECT_EQ(hashes.first(), QStringLiteral("d6c9cd3e9275a11d51f217eda22dab87"));
    EXPECT_EQ(hashes.last(), QStringLiteral("e1b6558d8161e396fa420b53e55d90a3"));
    EXPECT_EQ(hashSearchTokens(QStringLiteral("CAFÉ"), kSearchKey).last(),
              QStringLiteral("b2a53d93e4f1973fbddb2f46f73f92d5"));
}

TEST(SearchTokens, PrefixEndingInsideSurrogatePairUsesReplacementCharacter)
{
    // "a😀": prefixes "a", "a" + high surrogate, "a😀".
    const QStringList hashes = hashSearchTokens(QStringLiteral("a\U0001F600"), kSearchKey);
    ASSERT_EQ(hashes.size(), 3);
    EXPECT_EQ(hashes[1], QStringLiteral("25caf74a6fb5e0ebad1a727178f0fc1a"));
}

TEST(SearchTokens, EmptyTextAndEmptyKey)
{
    EXPECT_EQ(hashSearchTokens(QString(), QByteArray()), QStringList());
    EXPECT_EQ(hashSearchTokens(QStringLiteral("--"), kSearchKey), QStringList());
    EXPECT_THROW_MESSAGE(hashSearchTokens(QStringLiteral("x"), QByteArray()), CryptoArgumentError,
                         "A search key is required to hash tokens");
}
