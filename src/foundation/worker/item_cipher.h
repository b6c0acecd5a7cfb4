#pragma once

#include "foundation/crypto/secret_key.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QString>

#include <optional>

namespace quorvan {

class CryptoService;

enum class ItemField { name, payload };
QString toString(ItemField field);

// "password" for "webLogin", "note" for "secureNote", any other key unchanged.
QString canonicalItemType(const QString& type);

// Seals and opens item names and payloads under the data key, bound by associated data to the
// item id, its canonical type, its content stamp and the field, so a box moved to another item,
// field or older version does not open. Rows without a stamp use empty associated data.
// Holds nothing but its CryptoService.
class ItemCipher {
  public:
    explicit ItemCipher(CryptoService& crypto);

    // UTF-8 of the compact JSON array [label, 1, itemId, canonicalType, stamp, field].
    static QByteArray aad(qint64 stamp, ItemField field, const QString& itemId, const QString& itemType);

    // nullopt (no worker call) for a missing or empty name.
    QFuture<std::optional<QByteArray>> encryptName(const std::optional<QString>& name, const SecretKey& key,
                                                   qint64 stamp, const QString& itemId,
                                                   const QString& itemType) const;
    QFuture<QByteArray> encryptPayload(const QByteArray& payload, const SecretKey& key, qint64 stamp,
                                       const QString& itemId, const QString& itemType) const;
    // nullopt (no worker call) when there is no box; a name that is not valid UTF-8 fails with
    // CryptoFormatError.
    QFuture<std::optional<QString>> decryptName(const std::optional<QByteArray>& box, const SecretKey& key,
                                                std::optional<qint64> stamp, const QString& itemId,
                                                const QString& itemType) const;
    QFuture<QByteArray> decryptPayload(const QByteArray& box, const SecretKey& key,
                                       std::optional<qint64> stamp, const QString& itemId,
                                       const QString& itemType) const;

    // max(now in ms, previous + 1); a missing previous stamp counts as 0.
    static qint64 nextStamp(std::optional<qint64> previous, std::optional<QDateTime> now = std::nullopt);

  private:
    CryptoService& m_crypto;
};

} // namespace quorvan
