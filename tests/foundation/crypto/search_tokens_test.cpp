/*
 * Checks how a text becomes search tokens: it is lower-cased and split into words in two ways,
 * every word gives its prefixes, and each distinct prefix is hashed under the search key. Fixed
 * lists and hashes cover the small cases. For harder texts a slow, literal version of the rules
 * (splitAt, literalPrefixes, literalToken) produces the expected values. Order matters throughout,
 * because searchTokenLeaves answers with positions in that same token list.
 */
#include "crypto_test_util.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/search_tokens.h"

#include <functional>

using namespace quorvan;
using namespace quorvan::test;

namespace {
const QByteArray kSearchKey(32, 's');
}

TEST(SearchTokens, PrefixesOfBothWordSplits)
{
    // The first split keeps only ASCII letters and digits and yields bob, s, e, mail. The second
    // does not break at the apostrophe and yields bob's, e, mail, of which only "bob'" and "bob's"
    // are new, so they come last.
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("Bob's e-mail")),
              (QStringList{"b", "bo", "bob", "s", "e", "m", "ma", "mai", "mail", "bob'", "bob's"}));
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("--")), QStringList());
    // The first split breaks at the accented letter and gives "caf"; "café" comes from the second
    // split alone.
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("Café")), (QStringList{"c", "ca", "caf", "café"}));
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("a\u00a0b\u3000c")), (QStringList{"a", "b", "c"}));
    // A repeated word, in any case and either split, adds its prefixes once, where it first showed.
    EXPECT_EQ(searchTokenPrefixes(QStringLiteral("Ann ann-bo ANN annA")),
              (QStringList{"a", "an", "ann", "b", "bo", "anna"}));
}

TEST(SearchTokens, HashesAreTruncatedHmacInProductionOrder)
{
    const QStringList hashes = hashSearchTokens(QStringLiteral("Bob's e-mail"), kSearchKey);
    // Eleven matches the prefix list for this text in the test above, so first() is the token of
    // "b" and last() that of "bob's". A wrong count stops the test before either is read.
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
    // The emoji takes two UTF-16 units, so the middle prefix ends on half a pair. That half has no
    // UTF-8 form and is hashed as U+FFFD.
    EXPECT_EQ(hashes[1], QStringLiteral("25caf74a6fb5e0ebad1a727178f0fc1a"));
}

TEST(SearchTokens, EmptyTextAndEmptyKey)
{
    // Empty text has nothing to hash, so a missing key is no error here, while "x" below yields a
    // token and must be refused.
    EXPECT_EQ(hashSearchTokens(QString(), QByteArray()), QStringList());
    EXPECT_EQ(hashSearchTokens(QStringLiteral("--"), kSearchKey), QStringList());
    EXPECT_THROW_MESSAGE(hashSearchTokens(QStringLiteral("x"), QByteArray()), CryptoArgumentError,
                         "A search key is required to hash tokens");
}

namespace {

// The production rules read literally: both word splits, every prefix of every word, each new
// prefix once, its MAC over the UTF-8 of the prefix with a split surrogate pair's half as U+FFFD.
QStringList splitAt(const QString& text, const std::function<bool(QChar)>& isSeparator)
{
    QStringList out;
    QString word;
    for (const QChar c : text) {
        if (!isSeparator(c)) {
            word += c;
        } else if (!word.isEmpty()) {
            out << word;
            word.clear();
        }
    }
    // The last word has no separator after it and would be lost without this: "a-b" would give
    // only "a". Runs of separators add no empty words, as the check above skips them.
    if (!word.isEmpty()) {
        out << word;
    }
    return out;
}

QStringList literalPrefixes(const QString& text)
{
    const QString lower = text.toLower();
    QStringList words = splitAt(lower, [](QChar c) {
        return !((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                 (c >= QLatin1Char('0') && c <= QLatin1Char('9')));
    });
    const QString separators =
        QStringLiteral("\t\n\v\f\r \u00a0\u1680\u2028\u2029\u202f\u205f\u3000\ufeff-_.,:/@");
    for (const QString& w : splitAt(lower, [&](QChar c) {
             return separators.contains(c) || (c.unicode() >= 0x2000 && c.unicode() <= 0x200A);
         })) {
        // Words of the second split go after those of the first, and only if new, which fixes the
        // order of the prefixes built from them.
        if (!words.contains(w)) {
            words << w;
        }
    }
    QStringList prefixes;
    for (const QString& w : std::as_const(words)) {
        for (qsizetype n = 1; n <= w.size(); ++n) {
            // This linear search makes the work grow with the square of the prefix count, so the
            // function suits short texts only; the quarter-megabyte test calls literalToken alone.
            if (!prefixes.contains(w.left(n))) {
                prefixes << w.left(n);
            }
        }
    }
    return prefixes;
}

QString literalToken(const QString& prefix)
{
    QString p = prefix;
    // The prefix must not be empty, which holds for literalPrefixes since it starts at length 1.
    // Only a high half at the very end is replaced here; lone halves elsewhere are left to toUtf8.
    if (p.back().isHighSurrogate()) {
        p.back() = QChar(QChar::ReplacementCharacter);
    }
    // The first 16 of the 32 MAC bytes are kept, giving 32 hex digits.
    return QString::fromLatin1(ossl::hmacSha256(kSearchKey, p.toUtf8()).left(16).toHex());
}

} // namespace

TEST(SearchTokens, LongWordsAndSharedBeginningsGiveTheLiteralTokens)
{
    // The word is 60 + 2 + 10 = 72 UTF-16 units long. The second text below repeats it cut to 40
    // units with a "z" added, then whole with an "x", so the words share long beginnings and part
    // at different points.
    const QString longA =
        QString(60, QLatin1Char('k')) + QStringLiteral("\U0001F600") + QString(10, QLatin1Char('q'));
    const QStringList texts = {
        QStringLiteral("alpha alphabet alp beta alphabetical"),
        longA + QLatin1Char(' ') + longA.left(40) + QStringLiteral("z ") + longA + QStringLiteral("x"),
        // Halves of pairs alone, and a pair split by the end of the word.
        QStringLiteral("x\U0001F600y ") + QString(70, QLatin1Char('m')) + QChar(0xD83D) +
            QStringLiteral("n") + QChar(0xDE00) + QChar(0xD83D),
        QStringLiteral("Ünïcode-wörds and e-mail@host.example/path ÜNÏ"),
    };
    for (const QString& text : texts) {
        const QStringList prefixes = literalPrefixes(text);
        ASSERT_EQ(searchTokenPrefixes(text), prefixes) << text.toStdString();
        QStringList expected;
        for (const QString& p : prefixes) {
            expected << literalToken(p);
        }
        EXPECT_EQ(hashSearchTokens(text, kSearchKey), expected) << text.toStdString();
    }
}

TEST(SearchTokens, OneQuarterMegabyteWordGivesOneTokenPerUnitWithoutHoldingItsPrefixes)
{
    QString word;
    for (int i = 0; i < 256 * 1024; ++i) {
        word += QLatin1Char(char('a' + i % 26));
    }
    const QStringList hashes = hashSearchTokens(QStringLiteral("start ") + word, kSearchKey);
    // "start" gives 5 prefixes and the long word begins with "a", so none are shared: 5 + 262144
    // tokens. Its prefix of n units therefore sits at index 5 + n - 1, as in 5 + 999 for 1000
    // units.
    ASSERT_EQ(hashes.size(), 5 + word.size());
    EXPECT_EQ(hashes[5], literalToken(word.left(1)));
    EXPECT_EQ(hashes[5 + 999], literalToken(word.left(1000)));
    EXPECT_EQ(hashes.last(), literalToken(word));
    // Only the two whole words are looked up by a search for the text.
    EXPECT_EQ(searchTokenLeaves(QStringLiteral("start ") + word), (QList<qsizetype>{4, hashes.size() - 1}));
}

TEST(SearchTokens, LeavesAreTheWholeWordsNoOtherWordBegins)
{
    // b bo bob s e m ma mai mail bob' bob's: "bob" begins "bob's", "s" and "mail" begin nothing.
    EXPECT_EQ(searchTokenLeaves(QStringLiteral("Bob's e-mail")), (QList<qsizetype>{3, 4, 8, 10}));
    // The prefixes are a, al, alp, alph, alpha. "alp" at index 2 is a whole word too, but "alpha"
    // begins with it, so only index 4 is left.
    EXPECT_EQ(searchTokenLeaves(QStringLiteral("alpha alp")), (QList<qsizetype>{4}));
    EXPECT_EQ(searchTokenLeaves(QStringLiteral("--")), QList<qsizetype>());
}
