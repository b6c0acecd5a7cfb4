#include "foundation/crypto/search_tokens.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"

#include <QSet>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

namespace quorvan {

namespace {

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

// Calls `onWord` with each run of characters that are part of a word, as a view into `text`.
template <typename IsPart, typename OnWord> void eachWord(QStringView text, IsPart isPart, OnWord onWord)
{
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool part = i < text.size() && isPart(text[i]);
        if (part && start < 0) {
            start = i;
        } else if (!part && start >= 0) {
            onWord(text.mid(start, i - start));
            start = -1;
        }
    }
}

QByteArray prefixUtf8(QStringView prefix)
{
    // A prefix may end inside a surrogate pair; that half becomes U+FFFD.
    if (!prefix.isEmpty() && prefix.back().isHighSurrogate()) {
        return (prefix.left(prefix.size() - 1).toString() + QChar(QChar::ReplacementCharacter)).toUtf8();
    }
    return prefix.toUtf8();
}

// The distinct words of a lower-cased text in production order, each with the length from which
// its prefixes are new: the prefixes up to the longest beginning it shares with an earlier word
// were produced with that word. So no prefix is ever made as a string, and a word of n units
// costs n, not n * n, however long it is (a pasted blob of a quarter megabyte is one word).
struct WordSpans {
    QStringView word;
    qsizetype firstNew = 1;
};

qsizetype commonLength(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    qsizetype i = 0;
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Code-unit order, the order in which the longest shared beginning is found next to a word.
struct UnitOrder {
    bool operator()(QStringView a, QStringView b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](QChar x, QChar y) { return x.unicode() < y.unicode(); });
    }
};

QList<WordSpans> distinctWords(const QString& lower)
{
    QList<QStringView> words;
    QSet<QStringView> known;
    const auto add = [&](QStringView word) {
        if (!known.contains(word)) {
            known.insert(word);
            words.append(word);
        }
    };
    eachWord(lower, isAsciiWordChar, add);
    eachWord(
        lower, [](QChar c) { return !isSeparatorB(c); }, add);
    // Among the earlier words, the one sharing the longest beginning with a word is next to it
    // in code-unit order.
    std::set<QStringView, UnitOrder> earlier;
    QList<WordSpans> out;
    out.reserve(words.size());
    for (const QStringView word : std::as_const(words)) {
        qsizetype shared = 0;
        const auto next = earlier.lower_bound(word);
        if (next != earlier.end()) {
            shared = commonLength(*next, word);
        }
        if (next != earlier.begin()) {
            shared = std::max(shared, commonLength(*std::prev(next), word));
        }
        earlier.insert(word);
        out.append(WordSpans{word, shared + 1});
    }
    return out;
}

// HMAC-SHA256 of many short texts under one key. The key's inner and outer hash states are set
// up once and every text starts again from them: a full HMAC() per prefix fetches the algorithm
// and derives both states anew, which made hashing most of the cost of writing an item.
// From this length on a word's prefixes are hashed along one running state; shorter ones are
// hashed each from the key's state, which costs less than copying a state per prefix.
constexpr qsizetype kLongWord = 48;

class KeyedHmac {
  public:
    explicit KeyedHmac(const QByteArray& key)
    {
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        m_ctx.reset(ossl::checked(mac ? EVP_MAC_CTX_new(mac) : nullptr, "EVP_MAC_CTX_new"));
        m_used = false;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        ossl::check(EVP_MAC_init(m_ctx.get(), reinterpret_cast<const unsigned char*>(key.constData()),
                                 std::size_t(key.size()), params),
                    "HMAC init");
    }

    // The first 16 bytes of the MAC as 32 lower-case hexadecimal digits.
    QString truncatedHex(const QByteArray& message)
    {
        EVP_MAC_CTX* ctx = fresh();
        m_used = true;
        update(ctx, message);
        return finish(ctx);
    }

    // The tokens of the prefixes of `word` from `firstNew` units on, for a long word: one MAC
    // state runs along the word and each prefix finishes a copy of it, so a word of n units is
    // hashed once rather than n times.
    void appendLongWord(QStringView word, qsizetype firstNew, QStringList& out)
    {
        MacCtx running(ossl::checked(EVP_MAC_CTX_dup(fresh()), "EVP_MAC_CTX_dup"));
        static const QByteArray kReplacement = QString(QChar(QChar::ReplacementCharacter)).toUtf8();
        qsizetype fed = 0; // units whose bytes `running` holds, always at a code point's end
        for (qsizetype n = 1; n <= word.size(); ++n) {
            const bool cut = word[n - 1].isHighSurrogate();
            const qsizetype whole = cut ? n - 1 : n;
            if (whole > fed) {
                update(running.get(), word.mid(fed, whole - fed).toUtf8());
                fed = whole;
            }
            if (n < firstNew) {
                continue;
            }
            MacCtx copy(ossl::checked(EVP_MAC_CTX_dup(running.get()), "EVP_MAC_CTX_dup"));
            if (cut) {
                update(copy.get(), kReplacement);
            }
            out.append(finish(copy.get()));
        }
    }

  private:
    using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

    // The context set to the key's starting state.
    EVP_MAC_CTX* fresh()
    {
        if (m_used) {
            ossl::check(EVP_MAC_init(m_ctx.get(), nullptr, 0, nullptr), "HMAC init");
            m_used = false;
        }
        return m_ctx.get();
    }

    static void update(EVP_MAC_CTX* ctx, const QByteArray& bytes)
    {
        ossl::check(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.constData()),
                                   std::size_t(bytes.size())),
                    "HMAC update");
    }

    static QString finish(EVP_MAC_CTX* ctx)
    {
        unsigned char mac[32];
        std::size_t length = 0;
        ossl::check(EVP_MAC_final(ctx, mac, &length, sizeof mac), "HMAC final");
        static constexpr char kDigits[] = "0123456789abcdef";
        QString hex(32, Qt::Uninitialized);
        QChar* out = hex.data();
        for (int i = 0; i < 16; ++i) {
            out[2 * i] = QLatin1Char(kDigits[mac[i] >> 4]);
            out[2 * i + 1] = QLatin1Char(kDigits[mac[i] & 0x0f]);
        }
        OPENSSL_cleanse(mac, sizeof mac);
        return hex;
    }

    MacCtx m_ctx;
    bool m_used = false;
};

} // namespace

QStringList searchTokenPrefixes(const QString& text)
{
    const QString lower = text.toLower();
    QStringList prefixes;
    for (const WordSpans& w : distinctWords(lower)) {
        for (qsizetype n = w.firstNew; n <= w.word.size(); ++n) {
            prefixes.append(w.word.left(n).toString());
        }
    }
    return prefixes;
}

QList<qsizetype> searchTokenLeaves(const QString& text)
{
    const QString lower = text.toLower();
    const QList<WordSpans> words = distinctWords(lower);
    std::set<QStringView, UnitOrder> all;
    for (const WordSpans& w : words) {
        all.insert(w.word);
    }
    QList<qsizetype> leaves;
    qsizetype position = 0;
    for (const WordSpans& w : words) {
        position += std::max<qsizetype>(0, w.word.size() - w.firstNew + 1);
        // A word's whole is produced by that word unless an earlier word holds it; it begins no
        // other prefix unless a longer word begins with it (that word follows it in unit order).
        const auto next = all.upper_bound(w.word);
        const bool extended = next != all.end() && next->startsWith(w.word);
        if (w.firstNew <= w.word.size() && !extended) {
            leaves.append(position - 1);
        }
    }
    return leaves;
}

QStringList hashSearchTokens(const QString& text, const QByteArray& searchKey)
{
    if (text.isEmpty()) {
        return {};
    }
    if (searchKey.isEmpty()) {
        throw CryptoArgumentError(QString(), QStringLiteral("A search key is required to hash tokens"));
    }
    const QString lower = text.toLower();
    QStringList hashes;
    KeyedHmac hmac(searchKey);
    for (const WordSpans& w : distinctWords(lower)) {
        if (w.word.size() > kLongWord) {
            hmac.appendLongWord(w.word, w.firstNew, hashes);
            continue;
        }
        for (qsizetype n = w.firstNew; n <= w.word.size(); ++n) {
            hashes.append(hmac.truncatedHex(prefixUtf8(w.word.left(n))));
        }
    }
    return hashes;
}

} // namespace quorvan
