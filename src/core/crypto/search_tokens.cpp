/*
 * Turns a text into keyed hashes of the prefixes of its words, so that a prefix can be matched by
 * comparing hashes. The text is lower-cased and split under two rules, the words are merged, and
 * each distinct prefix is hashed once. Hashes match only if made with the same key and the same
 * splitting, so a change to either cuts off those made earlier.
 */
#include "core/crypto/search_tokens.h"

#include "core/crypto/crypto_error.h"
#include "core/crypto/openssl_util.h"

#include <QSet>

#include <string_view>

namespace quorvan {

namespace {

// Has no upper-case range because the caller lower-cases first. Accented letters end a word.
bool isAsciiWordChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
}

// White space as ECMAScript regular expressions define \s, plus the fixed separators.
bool isSeparatorB(QChar c)
{
    static constexpr std::u16string_view kSeparators =
        u"\t\n\v\f\r \u00a0\u1680\u2028\u2029\u202f\u205f\u3000\ufeff-_.,:/@";
    const char16_t u = c.unicode();
    return kSeparators.find(u) != std::u16string_view::npos || (u >= 0x2000 && u <= 0x200A);
}

template <typename IsPart> void splitWords(const QString& text, IsPart isPart, QStringList& out)
{
    qsizetype start = -1;
    // Runs one step past the end, so a word that reaches the end is closed by the same branch as
    // the others.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool part = i < text.size() && isPart(text[i]);
        if (part && start < 0) {
            start = i;
        } else if (!part && start >= 0) {
            out.append(text.mid(start, i - start));
            start = -1;
        }
    }
}

QByteArray prefixUtf8(const QString& prefix)
{
    // A prefix may end inside a surrogate pair; that half becomes U+FFFD.
    if (!prefix.isEmpty() && prefix.back().isHighSurrogate()) {
        return (prefix.left(prefix.size() - 1) + QChar(QChar::ReplacementCharacter)).toUtf8();
    }
    return prefix.toUtf8();
}

} // namespace

QStringList searchTokenPrefixes(const QString& text)
{
    const QString lower = text.toLower();
    QStringList words;
    splitWords(lower, isAsciiWordChar, words);
    QStringList wordsB;
    splitWords(
        lower, [](QChar c) { return !isSeparatorB(c); }, wordsB);
    // Adds what the first split broke apart: "café-bar" gives "caf" and "bar" first, then "café"
    // from the second split, while its "bar" is already there.
    for (const QString& word : wordsB) {
        if (!words.contains(word)) {
            words.append(word);
        }
    }
    QStringList prefixes;
    QSet<QString> seen;
    for (const QString& word : words) {
        // Counts UTF-16 units, so a prefix can end between the halves of a surrogate pair;
        // prefixUtf8 deals with that.
        for (qsizetype n = 1; n <= word.size(); ++n) {
            QString prefix = word.left(n);
            if (!seen.contains(prefix)) {
                seen.insert(prefix);
                prefixes.append(std::move(prefix));
            }
        }
    }
    return prefixes;
}

QStringList hashSearchTokens(const QString& text, const QByteArray& searchKey)
{
    // Tested before the key, so an empty text needs none.
    if (text.isEmpty()) {
        return {};
    }
    if (searchKey.isEmpty()) {
        throw CryptoArgumentError(QString(), QStringLiteral("A search key is required to hash tokens"));
    }
    QStringList hashes;
    for (const QString& prefix : searchTokenPrefixes(text)) {
        // Keeps the first 16 of the 32 HMAC bytes, which gives 32 hex digits per prefix.
        hashes.append(QString::fromLatin1(ossl::hmacSha256(searchKey, prefixUtf8(prefix)).left(16).toHex()));
    }
    return hashes;
}

} // namespace quorvan
