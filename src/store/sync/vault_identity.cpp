/*
 * Derives a person's id from an e-mail address and normalises vault titles. The JSON overload of
 * boundedVaultTitle turns anything but a text into none and leaves trimming and cutting to the
 * other overload.
 */
#include "store/sync/vault_identity.h"

#include "foundation/crypto/kdf.h"

#include <QCryptographicHash>

namespace quorvan::sync {

QString hashUserId(const QString& email)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(normalizeEmail(email).toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> boundedVaultTitle(const std::optional<QString>& value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // Length is counted in code points, not UTF-16 units, so the cut cannot split a surrogate
    // pair: 50 characters of two units each stay whole although size() is 100.
    const QList<uint> codePoints = trimmed.toUcs4();
    if (codePoints.size() <= kVaultTitleMaxCodePoints) {
        return trimmed;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()),
                             kVaultTitleMaxCodePoints);
}

std::optional<QString> boundedVaultTitle(const nlohmann::ordered_json& value)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    return boundedVaultTitle(std::optional<QString>(QString::fromStdString(value.get<std::string>())));
}

std::optional<QString> customVaultTitle(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    const QString trimmed = text->trimmed();
    // The match is exact after trimming: "my vault" in lower case is kept as a custom title.
    if (trimmed.isEmpty() || trimmed == QLatin1String("My Vault")) {
        return std::nullopt;
    }
    return trimmed;
}

} // namespace quorvan::sync
