/*
 * Ties each sealed item name or payload to its place by computing associated data from the item's
 * id, type, stamp and field, then passes the text through CryptoService with it. Sealing and
 * opening must arrive at the same bytes, so a change to the escaping, the type mapping, the field
 * words or the element order makes existing boxes unopenable. Names also pass through a
 * continuation that turns the worker's bytes into an optional result.
 */
#include "foundation/worker/item_cipher.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/purpose_labels.h"
#include "foundation/worker/crypto_service.h"

#include <limits>
#include <string_view>

namespace quorvan {

namespace {

// Second element of the associated data; boxes sealed under one value do not open under another.
constexpr int kAadLayoutVersion = 1;

// JSON string with only the quotation mark, the backslash and control characters escaped; every
// other character is written as itself. Both sides must produce identical bytes.
void appendJsonString(QByteArray& out, const QString& text)
{
    // The two tables run in parallel: a line feed is found at index 4 and takes the escape at
    // index 4, so entries must be added or moved in both.
    static constexpr std::string_view kShortEscaped = "\"\\\b\f\n\r\t";
    static constexpr const char* kShortEscapes[] = {"\\\"", "\\\\", "\\b", "\\f", "\\n", "\\r", "\\t"};
    static constexpr char kHex[] = "0123456789abcdef";
    out.append('"');
    for (const char c : text.toUtf8()) {
        // Bytes of multi-byte UTF-8 characters are 0x80 or more; where char is signed they would
        // be negative, pass the test below 0x20 and be escaped as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (const auto pos = kShortEscaped.find(c); pos != std::string_view::npos) {
            out.append(kShortEscapes[pos]);
        } else if (u < 0x20) {
            // Control characters without a short escape get four lower-case hex digits: 0x1f ends
            // in 001f.
            out.append("\\u00");
            out.append(kHex[u >> 4]);
            out.append(kHex[u & 0xf]);
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

// Used for opening only. Both encrypt methods require a stamp, so what they seal never has empty
// associated data.
QByteArray aadFor(std::optional<qint64> stamp, ItemField field, const QString& itemId,
                  const QString& itemType)
{
    return stamp ? ItemCipher::aad(*stamp, field, itemId, itemType) : QByteArray();
}

} // namespace

QString toString(ItemField field)
{
    return field == ItemField::name ? QStringLiteral("name") : QStringLiteral("payload");
}

// Because aad() applies this mapping, a box sealed for "webLogin" also opens when the item's type
// is given as "password". The comparison is case-sensitive.
QString canonicalItemType(const QString& type)
{
    if (type == QLatin1String("webLogin")) {
        return QStringLiteral("password");
    }
    if (type == QLatin1String("secureNote")) {
        return QStringLiteral("note");
    }
    return type;
}

ItemCipher::ItemCipher(CryptoService& crypto) : m_crypto(crypto) {}

// Written by hand without spaces, so the bytes do not depend on a JSON library's formatting. For
// item "a1" of type "webLogin", stamp 5 and the name field, the elements after the label are
// 1,"a1","password",5,"name".
QByteArray ItemCipher::aad(qint64 stamp, ItemField field, const QString& itemId, const QString& itemType)
{
    QByteArray out;
    out.append('[');
    appendJsonString(out, QString::fromLatin1(labels::kItem.data(), qsizetype(labels::kItem.size())));
    out.append(',');
    out.append(QByteArray::number(kAadLayoutVersion));
    out.append(',');
    appendJsonString(out, itemId);
    out.append(',');
    appendJsonString(out, canonicalItemType(itemType));
    out.append(',');
    out.append(QByteArray::number(stamp));
    out.append(',');
    appendJsonString(out, toString(field));
    out.append(']');
    return out;
}

QFuture<std::optional<QByteArray>> ItemCipher::encryptName(const std::optional<QString>& name,
                                                           const SecretKey& key, qint64 stamp,
                                                           const QString& itemId,
                                                           const QString& itemType) const
{
    // An empty name is thus stored as no box and comes back from decryptName as nullopt, not as an
    // empty string.
    if (!name || name->isEmpty()) {
        return QtFuture::makeReadyFuture(std::optional<QByteArray>());
    }
    return m_crypto.encrypt(name->toUtf8(), key, aad(stamp, ItemField::name, itemId, itemType))
        .then([](const QByteArray& box) { return std::optional<QByteArray>(box); });
}

QFuture<QByteArray> ItemCipher::encryptPayload(const QByteArray& payload, const SecretKey& key, qint64 stamp,
                                               const QString& itemId, const QString& itemType) const
{
    return m_crypto.encrypt(payload, key, aad(stamp, ItemField::payload, itemId, itemType));
}

QFuture<std::optional<QString>> ItemCipher::decryptName(const std::optional<QByteArray>& box,
                                                        const SecretKey& key, std::optional<qint64> stamp,
                                                        const QString& itemId, const QString& itemType) const
{
    if (!box) {
        return QtFuture::makeReadyFuture(std::optional<QString>());
    }
    // A failed decryption skips the continuation and its exception passes on to the returned
    // future; an exception from the decoding reaches the caller the same way.
    return m_crypto.decrypt(*box, key, aadFor(stamp, ItemField::name, itemId, itemType))
        .then([](const QByteArray& plain) {
            return std::optional<QString>(decodeUtf8Strict(plain, "Item name"));
        });
}

QFuture<QByteArray> ItemCipher::decryptPayload(const QByteArray& box, const SecretKey& key,
                                               std::optional<qint64> stamp, const QString& itemId,
                                               const QString& itemType) const
{
    return m_crypto.decrypt(box, key, aadFor(stamp, ItemField::payload, itemId, itemType));
}

// Stamps move forward even if the clock is set back: with previous 1000, a clock at 900 gives 1001
// and a clock at 5000 gives 5000.
qint64 ItemCipher::nextStamp(std::optional<qint64> previous, std::optional<QDateTime> now)
{
    const qint64 nowMs = (now ? *now : QDateTime::currentDateTimeUtc()).toMSecsSinceEpoch();
    // Saturates: a stamp received at the top of the range must not wrap round and go backwards.
    const qint64 prev = previous.value_or(0);
    const qint64 after = prev < std::numeric_limits<qint64>::max() ? prev + 1 : prev;
    return std::max(nowMs, after);
}

} // namespace quorvan
