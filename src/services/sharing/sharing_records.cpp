/*
 * Turns share and contact records into JSON and reads contacts back from it. The writers emit
 * members in the order of assignment, because ordered_json keeps insertion order. Reading runs
 * through small helpers that check presence and type first, so malformed input surfaces as a
 * SharingError instead of a library exception or a silent default. The expiry test and the clock
 * used by the sharing code are here too, with times in milliseconds since the epoch.
 */
#include "services/sharing/sharing_records.h"

#include <QDateTime>

namespace quorvan::sharing {

namespace {

using OJson = nlohmann::ordered_json;

// Absent, null and non-text values fail alike. An empty text passes, which is how a contact
// without a key gets through fromJson and then answers false to hasKey().
QString requiredText(const nlohmann::json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        throw SharingError(QStringLiteral("SharingContact: \"%1\" must be a text").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

// Absent and null both read as nullopt, while an empty text stays a present value; callers that
// need a real identity test with hasText.
std::optional<QString> optionalText(const nlohmann::json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw SharingError(QStringLiteral("SharingContact: \"%1\" must be a text").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

// Tests the JSON number kind, not its value: 5 is accepted, but 5.0 is stored as a floating-point
// number and throws.
std::optional<qint64> optionalInteger(const nlohmann::json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number_integer()) {
        throw SharingError(
            QStringLiteral("SharingContact: \"%1\" must be an integer").arg(QLatin1String(key)));
    }
    return it->get<qint64>();
}

// A missing or null flag counts as true; only an explicit false switches it off, and 0 or "false"
// throws.
bool optionalFlag(const nlohmann::json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return true;
    }
    if (!it->is_boolean()) {
        throw SharingError(
            QStringLiteral("SharingContact: \"%1\" must be a boolean").arg(QLatin1String(key)));
    }
    return it->get<bool>();
}

} // namespace

// Keeps absence and emptiness apart: nullopt becomes null, an empty text becomes "".
nlohmann::ordered_json jsonText(const std::optional<QString>& value)
{
    return value ? OJson(value->toStdString()) : OJson(nullptr);
}

nlohmann::ordered_json jsonInteger(const std::optional<qint64>& value)
{
    return value ? OJson(*value) : OJson(nullptr);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool SharedItem::isExpired() const
{
    return isExpiredAt(nowMs());
}

// Absent optionals are written as null rather than left out, so the form has the same keys for
// every share.
nlohmann::ordered_json SharedItem::toJson() const
{
    OJson out = OJson::object();
    out["shareId"] = shareId.toStdString();
    out["itemId"] = itemId.toStdString();
    out["ownerContactId"] = jsonText(ownerContactId);
    out["recipientContactId"] = jsonText(recipientContactId);
    out["accessLevel"] = accessLevel.toStdString();
    out["expiresAt"] = jsonInteger(expiresAt);
    out["sharedAt"] = sharedAt;
    out["lastSyncedAt"] = jsonInteger(lastSyncedAt);
    out["isRevoked"] = isRevoked;
    out["originDeviceId"] = jsonText(originDeviceId);
    out["ownerEmail"] = jsonText(ownerEmail);
    out["recipientEmail"] = jsonText(recipientEmail);
    out["recipientUserIdHash"] = jsonText(recipientUserIdHash);
    out["ownerUserIdHash"] = jsonText(ownerUserIdHash);
    out["sharingSetupUpdatedAt"] = jsonInteger(sharingSetupUpdatedAt);
    out["lastUpdatedByDeviceId"] = jsonText(lastUpdatedByDeviceId);
    out["lastUpdatedAt"] = jsonInteger(lastUpdatedAt);
    out["gatewayOwnDeviceId"] = jsonText(gatewayOwnDeviceId);
    return out;
}

nlohmann::ordered_json SharingContact::toJson() const
{
    OJson out = OJson::object();
    out["contactId"] = contactId.toStdString();
    out["contactName"] = contactName.toStdString();
    out["publicKey"] = publicKey.toStdString();
    out["userIdHash"] = userIdHash.toStdString();
    out["contactEmail"] = jsonText(contactEmail);
    out["pairedAt"] = pairedAt;
    out["lastSeenAt"] = jsonInteger(lastSeenAt);
    out["isActive"] = isActive;
    out["autoSync"] = autoSync;
    out["isGateway"] = isGateway;
    out["gatewayDeviceId"] = jsonText(gatewayDeviceId);
    // Unlike the optional fields above, these two keys are left out when absent instead of being
    // written as null.
    if (vaultTitle) {
        out["vaultTitle"] = vaultTitle->toStdString();
    }
    if (heldByDeviceId) {
        out["heldByDeviceId"] = heldByDeviceId->toStdString();
    }
    return out;
}

// For a keyed contact the given holder replaces the stored one: stored "A" and given "B" yields
// "B". A contact without a key keeps its stored holder, whatever is given. If a keyed contact gets
// no holder, the value toJson() wrote, if there is one, stays.
nlohmann::ordered_json SharingContact::toJsonForSiblings(const std::optional<QString>& holderDeviceId) const
{
    OJson out = toJson();
    const std::optional<QString> holder = hasKey() ? holderDeviceId : heldByDeviceId;
    if (holder) {
        out["heldByDeviceId"] = holder->toStdString();
    }
    return out;
}

SharingContact SharingContact::fromJson(const nlohmann::json& map)
{
    if (!map.is_object()) {
        throw SharingError(QStringLiteral("SharingContact: not a JSON object"));
    }
    SharingContact contact;
    contact.contactId = requiredText(map, "contactId");
    contact.contactName = requiredText(map, "contactName");
    contact.publicKey = requiredText(map, "publicKey");
    contact.userIdHash = requiredText(map, "userIdHash");
    const auto paired = optionalInteger(map, "pairedAt");
    // optionalInteger already refuses wrong types; this catches the absent and null cases it lets
    // through, since pairedAt is mandatory.
    if (!paired) {
        throw SharingError(QStringLiteral("SharingContact: \"pairedAt\" must be an integer"));
    }
    contact.pairedAt = *paired;
    contact.contactEmail = optionalText(map, "contactEmail");
    contact.gatewayDeviceId = optionalText(map, "gatewayDeviceId");
    contact.vaultTitle = optionalText(map, "vaultTitle");
    contact.heldByDeviceId = optionalText(map, "heldByDeviceId");
    contact.lastSeenAt = optionalInteger(map, "lastSeenAt");
    contact.isActive = optionalFlag(map, "isActive");
    contact.isGateway = optionalFlag(map, "isGateway");
    contact.autoSync = true; // the queue form never decides automatic sync
    return contact;
}

// Passing nullopt clears the gateway device; it does not mean "leave unchanged".
SharingContact SharingContact::copyWith(const std::optional<QString>& newGatewayDeviceId) const
{
    SharingContact copy = *this;
    copy.gatewayDeviceId = newGatewayDeviceId;
    return copy;
}

} // namespace quorvan::sharing
