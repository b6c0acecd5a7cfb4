#pragma once

#include "database/db/tables.h"
#include "foundation/runtime/quorvan_error.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan::sharing {

// A failure of the sharing area (a malformed record, a store that cannot answer).
class SharingError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The access level that is read-only; every other level lets the other person edit.
inline const QString kAccessRead = QStringLiteral("read");
inline const QString kAccessEdit = QStringLiteral("edit");
inline bool isEditable(const QString& accessLevel)
{
    return accessLevel != kAccessRead;
}

// Present and not empty: the only hashes that identify a person.
inline bool hasText(const std::optional<QString>& value)
{
    return value && !value->isEmpty();
}

// One share of one item between this user and another person, as this device sees it. It carries
// the stored row's fields; two shares are the same share when their ids are.
struct SharedItem : db::SharedItem {
    SharedItem() = default;
    SharedItem(const db::SharedItem& row) : db::SharedItem(row) {} // NOLINT: rows read as records

    bool isReceived() const { return ownerContactId.has_value(); }
    bool isOwn() const { return !ownerContactId.has_value(); }
    bool isEditable() const { return sharing::isEditable(accessLevel); }
    // A received share this user gave up whose owner has not heard of it yet. The row stays,
    // revoked, so that no update of the share brings its item back, and the decline is told
    // again until the owner's person confirms it.
    bool isDeclined() const { return isReceived() && isRevoked; }
    bool isExpired() const;
    // A share whose expiry is this very millisecond is over.
    bool isExpiredAt(qint64 nowMs) const { return expiresAt && nowMs >= *expiresAt; }
    // Live: not revoked and without expiry or with one later than now; a share whose expiry is
    // this very millisecond is over.
    bool isLiveAt(qint64 nowMs) const { return !isRevoked && (!expiresAt || *expiresAt > nowMs); }
    // The other person: the recipient of an own share, the owner of a received one.
    std::optional<QString> counterpartHash() const { return isOwn() ? recipientUserIdHash : ownerUserIdHash; }
    std::optional<QString> counterpartContactId() const
    {
        return isOwn() ? recipientContactId : ownerContactId;
    }
    // When the terms last changed; rows of old versions lack it and count from sharedAt.
    qint64 setupTime() const { return sharingSetupUpdatedAt.value_or(sharedAt); }

    // The 18-key form of the change log and of the share lists between own devices.
    nlohmann::ordered_json toJson() const;

    bool operator==(const SharedItem& other) const { return shareId == other.shareId; }
};

// One device of another person known for sharing.
struct SharingContact : db::SharingContact {
    SharingContact() = default;
    SharingContact(const db::SharingContact& row) : db::SharingContact(row) {} // NOLINT

    bool hasKey() const { return !publicKey.isEmpty(); }
    // A contact through which this device reaches its person itself.
    bool isLocalRoute() const { return isActive && isGateway && hasKey(); }

    nlohmann::ordered_json toJson() const;
    // The form for this user's own devices: a keyed contact names the given holder.
    nlohmann::ordered_json toJsonForSiblings(const std::optional<QString>& holderDeviceId) const;
    // Reads the queue form; throws SharingError for a missing or mistyped key.
    static SharingContact fromJson(const nlohmann::json& map);
    SharingContact copyWith(const std::optional<QString>& newGatewayDeviceId) const;

    bool operator==(const SharingContact& other) const { return contactId == other.contactId; }
};

qint64 nowMs();

// JSON values of optional fields: the value, or null.
nlohmann::ordered_json jsonText(const std::optional<QString>& value);
nlohmann::ordered_json jsonInteger(const std::optional<qint64>& value);

} // namespace quorvan::sharing
