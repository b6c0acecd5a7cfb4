#include "foundation/crypto/search_tokens.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"

#include <QSet>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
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

QByteArray prefixUtf8(const QString& prefix)
{
    // A prefix may end inside a surrogate pair; that half becomes U+FFFD.
    if (!prefix.isEmpty() && prefix.back().isHighSurrogate()) {
        return (prefix.left(prefix.size() - 1) + QChar(QChar::ReplacementCharacter)).toUtf8();
    }
    return prefix.toUtf8();
}

// HMAC-SHA256 of many short texts under one key. The key's inner and outer hash states are set
// up once and every text starts again from them: a full HMAC() per prefix fetches the algorithm
// and derives both states anew, which made hashing most of the cost of writing an item.
class KeyedHmac {
  public:
    explicit KeyedHmac(const QByteArray& key)
    {
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        m_ctx.reset(ossl::checked(mac ? EVP_MAC_CTX_new(mac) : nullptr, "EVP_MAC_CTX_new"));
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
        if (m_used) {
            ossl::check(EVP_MAC_init(m_ctx.get(), nullptr, 0, nullptr), "HMAC init");
        }
        m_used = true;
        unsigned char mac[32];
        std::size_t length = 0;
        ossl::check(EVP_MAC_update(m_ctx.get(), reinterpret_cast<const unsigned char*>(message.constData()),
                                   std::size_t(message.size())),
                    "HMAC update");
        ossl::check(EVP_MAC_final(m_ctx.get(), mac, &length, sizeof mac), "HMAC final");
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

  private:
    std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>> m_ctx;
    bool m_used = false;
};

} // namespace

QStringList searchTokenPrefixes(const QString& text)
{
    const QString lower = text.toLower();
    // Each word once, in the order it first appears: a long note repeats its words many times,
    // and a repeated word adds no prefix. Words and prefixes are views into `lower` until they
    // are known to be new, so a 1 MB note does not allocate a string per word.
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
    QStringList prefixes;
    QSet<QStringView> seen;
    for (const QStringView word : std::as_const(words)) {
        for (qsizetype n = 1; n <= word.size(); ++n) {
            const QStringView prefix = word.left(n);
            if (!seen.contains(prefix)) {
                seen.insert(prefix);
                prefixes.append(prefix.toString());
            }
        }
    }
    return prefixes;
}

QStringList hashSearchTokens(const QString& text, const QByteArray& searchKey)
{
    if (text.isEmpty()) {
        return {};
    }
    if (searchKey.isEmpty()) {
        throw CryptoArgumentError(QString(), QStringLiteral("A search key is required to hash tokens"));
    }
    const QStringList prefixes = searchTokenPrefixes(text);
    QStringList hashes;
    hashes.reserve(prefixes.size());
    KeyedHmac hmac(searchKey);
    for (const QString& prefix : prefixes) {
        hashes.append(hmac.truncatedHex(prefixUtf8(prefix)));
    }
    return hashes;
}

} // namespace quorvan
