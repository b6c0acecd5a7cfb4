/*
 * Converts a wrapped data key between its text forms and its salt and box. WrappedDataKey::parse()
 * picks the version, the version's own parse() splits and checks the text, and encode() rebuilds
 * it. The box stays sealed: its content is not examined here.
 */
#include "foundation/crypto/wrapped_data_key.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"

namespace quorvan {

namespace {
const QString kV2Prefix = QStringLiteral("v2$");
const QString kV2Parameters = QStringLiteral("m=19456,t=2,p=1");
} // namespace

// Standard Base64 has no "$", so valid version 1 text can never start with the version 2 prefix.
std::shared_ptr<WrappedDataKey> WrappedDataKey::parse(const QString& text)
{
    if (text.startsWith(kV2Prefix)) {
        return std::make_shared<WrappedDataKeyV2>(WrappedDataKeyV2::parse(text));
    }
    return std::make_shared<WrappedDataKeyV1>(WrappedDataKeyV1::parse(text));
}

WrappedDataKeyV1 WrappedDataKeyV1::parse(const QString& text)
{
    QByteArray bytes;
    try {
        bytes = base64::decode(text);
    } catch (const CryptoFormatError&) {
        throw CryptoFormatError(QStringLiteral("Wrapped key is not version 1 or 2"));
    }
    // A salt without a box is refused as well: 16 bytes fail, 17 give a one-byte box.
    if (bytes.size() <= kSaltLength) {
        throw CryptoFormatError(QStringLiteral("Wrapped key is too short"));
    }
    return WrappedDataKeyV1(bytes.left(kSaltLength), bytes.mid(kSaltLength));
}

QString WrappedDataKeyV1::encode() const
{
    return base64::encode(salt() + box());
}

WrappedDataKeyV2::WrappedDataKeyV2(QByteArray salt, QByteArray box)
    : WrappedDataKey(std::move(salt), std::move(box))
{
    // Reads the member through this->, since the parameter of the same name has been moved from.
    if (this->salt().size() != kSaltLength) {
        throw CryptoArgumentError(QStringLiteral("salt"), QStringLiteral("must be 32 bytes"));
    }
}

WrappedDataKeyV2 WrappedDataKeyV2::parse(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('$'));
    // The parameters must match exactly, because headerFor() can write only this one set and the
    // header is the box's associated data.
    if (parts.size() != 5 || parts[0] != QLatin1String("v2") || parts[1] != QLatin1String("argon2id") ||
        parts[2] != kV2Parameters) {
        throw CryptoFormatError(QStringLiteral("Wrapped key has an unknown version 2 header"));
    }
    QByteArray salt = base64::decode(parts[3]);
    QByteArray box = base64::decode(parts[4]);
    // Checked before the constructor does it, so that bad text gives a format error and not an
    // argument error.
    if (salt.size() != kSaltLength) {
        throw CryptoFormatError(QStringLiteral("Wrapped key has a bad version 2 salt"));
    }
    return WrappedDataKeyV2(std::move(salt), std::move(box));
}

// Changing a single character here changes the associated data, and boxes sealed earlier no longer
// open.
QString WrappedDataKeyV2::headerFor(const QByteArray& salt)
{
    return QStringLiteral("v2$argon2id$") + kV2Parameters + QLatin1Char('$') + base64::encode(salt);
}

QString WrappedDataKeyV2::encode() const
{
    return header() + QLatin1Char('$') + base64::encode(box());
}

} // namespace quorvan
