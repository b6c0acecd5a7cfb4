/*
 * Writes share and contact records received from another device into shared_items and
 * sharing_contacts, using the connection the caller passes in. Records arrive either as a single
 * logged change or as a reconciled list, and both ways go through the same checks before they
 * reach the same upserts. A share has to beat the newest setup time held for the same item and
 * person, and also any remembered removal of its id. A contact is written as a shadow, a row with
 * an empty public key, and must not displace an active contact that has a key. Removed share ids
 * and owed gateway teardowns are kept as JSON in the app settings, so later calls can consult
 * them.
 */
#include "store/sync/share_contact_appliers.h"

#include "database/db/sqlite_connection.h"
#include "database/db/tables.h"
#include "database/models/setting_keys.h"
#include "store/sync/json_fields.h"
#include "store/sync/vault_identity.h"

namespace quorvan::sync {

namespace {

using fields::flag;
using fields::integer;
using fields::text;

bool itemExists(db::Connection& c, const QString& itemId)
{
    return c.queryValue(QStringLiteral("SELECT 1 FROM items WHERE id = ?"), {itemId}).has_value();
}

bool nonEmpty(const std::optional<QString>& v)
{
    // An absent value and an empty string both count as missing, so an empty hash is not used to
    // match rows.
    return v && !v->isEmpty();
}

db::SqlValue sqlOf(const std::optional<QString>& v)
{
    // An absent field becomes a default SqlValue, the same value applyReconciledShares uses for a
    // NULL column, so the two compare as equal there.
    return v ? db::SqlValue(*v) : db::SqlValue();
}
db::SqlValue sqlOf(const std::optional<qint64>& v)
{
    return v ? db::SqlValue(*v) : db::SqlValue();
}

// Enough for every share a user ends between two syncs of a device that was away for long.
constexpr std::size_t kRemovedSharesKept = 500;

// Maps share id to removal time. A missing or empty setting, or JSON that is not an object, reads
// as an empty map.
nlohmann::json readRemovedShares(db::Connection& c)
{
    const auto v = db::AppSettingsTable(nullptr).read(c, setting::sharingRemovedShares.name());
    if (!v || v->isEmpty()) {
        return nlohmann::json::object();
    }
    auto json = parseJsonInput<nlohmann::json>(v->toUtf8());
    return json.is_object() ? json : nlohmann::json::object();
}

} // namespace

// Keeps the latest removal time per share id, so operations that arrive out of order cannot move
// it back: with 2000 stored, 1500 is ignored and 3000 replaces it.
void ShareApplier::rememberRemovedShare(db::Connection& c, const QString& shareId, qint64 removedAt)
{
    nlohmann::json removed = readRemovedShares(c);
    const std::string key = shareId.toStdString();
    const auto known = removed.find(key);
    // An entry that is not an integer does not count as known and is overwritten below.
    if (known != removed.end() && known->is_number_integer() && known->get<qint64>() >= removedAt) {
        return;
    }
    removed[key] = removedAt;
    // Runs after the insert, so the new entry competes too: if it is the oldest of 501, it is the
    // one dropped. A loop rather than a single erase also shrinks a stored map that is far over
    // the limit.
    while (removed.size() > kRemovedSharesKept) {
        auto oldest = removed.begin();
        for (auto it = removed.begin(); it != removed.end(); ++it) {
            // An entry without an integer time goes before any dated one. Once such an entry is
            // picked, the check on oldest stops a dated one from replacing it and keeps get from
            // being called on a value of another type.
            if (!it->is_number_integer() ||
                (oldest->is_number_integer() && it->get<qint64>() < oldest->get<qint64>())) {
                oldest = it;
            }
        }
        removed.erase(oldest);
    }
    db::AppSettingsTable(nullptr).save(c, setting::sharingRemovedShares.name(),
                                       QString::fromStdString(removed.dump()));
}

// Tells whether a remembered removal of this share id beats the incoming setup. The removal wins a
// tie: with a removal at 2000, a setup time of 2000 is refused and 2001 passes.
bool ShareApplier::isOutweighedByRemoval(db::Connection& c, const Json& share)
{
    const auto shareId = text(share, "shareId");
    if (!shareId) {
        return false;
    }
    const nlohmann::json removed = readRemovedShares(c);
    const auto it = removed.find(shareId->toStdString());
    if (it == removed.end() || !it->is_number_integer()) {
        return false;
    }
    // A share without a setup time cannot prove it is newer than the removal, so it loses.
    const auto setupAt = integer(share, "sharingSetupUpdatedAt");
    return !setupAt || *setupAt <= it->get<qint64>();
}

// The hash of the other person in the share. An ownerContactId marks a share received from
// someone, so the owner is the other side; without it the share is our own and the recipient is.
std::optional<QString> ShareApplier::counterpartHash(const Json& share)
{
    return fields::find(share, "ownerContactId") ? text(share, "ownerUserIdHash")
                                                 : text(share, "recipientUserIdHash");
}

// Compares by item, person and direction rather than by share id, so a setup replaced under a new
// share id is still recognised as old. Without a setup time, an item id or a person's hash there
// is nothing to compare, and the share counts as not stale.
bool ShareApplier::isStaleSharingSetup(db::Connection& c, const Json& share)
{
    const auto incoming = integer(share, "sharingSetupUpdatedAt");
    if (!incoming) {
        return false;
    }
    const auto person = counterpartHash(share);
    const auto itemId = text(share, "itemId");
    if (!nonEmpty(person) || !itemId) {
        return false;
    }
    // Received and own shares are looked up apart, because the same person may be owner in one row
    // and recipient in another for the same item.
    const bool received = fields::find(share, "ownerContactId") != nullptr;
    const QString sql =
        received ? QStringLiteral("SELECT sharing_setup_updated_at FROM shared_items WHERE item_id = ? AND "
                                  "owner_contact_id IS NOT NULL AND owner_user_id_hash = ? "
                                  "ORDER BY sharing_setup_updated_at DESC LIMIT 1")
                 : QStringLiteral("SELECT sharing_setup_updated_at FROM shared_items WHERE item_id = ? AND "
                                  "owner_contact_id IS NULL AND recipient_user_id_hash = ? "
                                  "ORDER BY sharing_setup_updated_at DESC LIMIT 1");
    const auto newest = c.queryValue(sql, {*itemId, *person});
    // Only a strictly older setup is stale: against a local 3000, 2999 is refused while 3000 is
    // applied again. If the matching rows have no setup time, the incoming share passes.
    return newest && !newest->isNull() && *incoming < newest->toInt();
}

// Does no staleness or removal check; callers must have done both. On a conflict all columns
// except the key are overwritten, so an optional field missing from the record clears the local
// value instead of keeping it. The bound values must stay in the order of the column list.
void ShareApplier::upsertShareRow(db::Connection& c, const QString& itemId, const Json& share,
                                  const QString& shareId)
{
    const QString accessLevel = fields::requiredText(share, "accessLevel");
    const qint64 sharedAt = fields::requiredInteger(share, "sharedAt");
    c.execute(
        QStringLiteral("INSERT INTO shared_items (share_id, item_id, owner_contact_id, recipient_contact_id, "
                       "access_level, "
                       "expires_at, shared_at, last_synced_at, is_revoked, origin_device_id, owner_email, "
                       "recipient_email, "
                       "recipient_user_id_hash, owner_user_id_hash, sharing_setup_updated_at, "
                       "last_updated_by_device_id, "
                       "last_updated_at, gateway_own_device_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                       "ON CONFLICT(share_id) DO UPDATE SET item_id = excluded.item_id, "
                       "owner_contact_id = excluded.owner_contact_id, recipient_contact_id = "
                       "excluded.recipient_contact_id, "
                       "access_level = excluded.access_level, expires_at = excluded.expires_at, "
                       "shared_at = excluded.shared_at, last_synced_at = excluded.last_synced_at, "
                       "is_revoked = excluded.is_revoked, origin_device_id = excluded.origin_device_id, "
                       "owner_email = excluded.owner_email, recipient_email = excluded.recipient_email, "
                       "recipient_user_id_hash = excluded.recipient_user_id_hash, "
                       "owner_user_id_hash = excluded.owner_user_id_hash, "
                       "sharing_setup_updated_at = excluded.sharing_setup_updated_at, "
                       "last_updated_by_device_id = excluded.last_updated_by_device_id, "
                       "last_updated_at = excluded.last_updated_at, gateway_own_device_id = "
                       "excluded.gateway_own_device_id"),
        {shareId, itemId, sqlOf(text(share, "ownerContactId")), sqlOf(text(share, "recipientContactId")),
         accessLevel, sqlOf(integer(share, "expiresAt")), sharedAt, sqlOf(integer(share, "lastSyncedAt")),
         flag(share, "isRevoked").value_or(false), sqlOf(text(share, "originDeviceId")),
         sqlOf(text(share, "ownerEmail")), sqlOf(text(share, "recipientEmail")),
         sqlOf(text(share, "recipientUserIdHash")), sqlOf(text(share, "ownerUserIdHash")),
         sqlOf(integer(share, "sharingSetupUpdatedAt")), sqlOf(text(share, "lastUpdatedByDeviceId")),
         sqlOf(integer(share, "lastUpdatedAt")), sqlOf(text(share, "gatewayOwnDeviceId"))});
}

// Leaves one received row per item and owner by deleting those with other share ids before the
// upsert. Callers must run isStaleSharingSetup first, since it reads the very rows deleted here.
void ShareApplier::upsertReceivedShare(db::Connection& c, const QString& itemId, const Json& share,
                                       const QString& shareId)
{
    const auto owner = text(share, "ownerUserIdHash");
    if (nonEmpty(owner)) {
        c.execute(
            QStringLiteral("DELETE FROM shared_items WHERE item_id = ? AND owner_contact_id IS NOT NULL AND "
                           "share_id <> ? AND owner_user_id_hash = ?"),
            {itemId, shareId, *owner});
    } else {
        // With no owner hash the rows cannot be told apart by person, so all other received rows
        // of the item go. Own shares have a NULL owner_contact_id and are not touched.
        c.execute(
            QStringLiteral("DELETE FROM shared_items WHERE item_id = ? AND owner_contact_id IS NOT NULL AND "
                           "share_id <> ?"),
            {itemId, shareId});
    }
    upsertShareRow(c, itemId, share, shareId);
}

// Applies one logged share operation. A change without a share body, share id or item id is passed
// over without an error.
void ShareApplier::applyRemoteShareChange(db::Connection& c, const SyncChange& change)
{
    if (!change.share) {
        return;
    }
    const Json& share = *change.share;
    const auto shareId = text(share, "shareId");
    const auto itemId = text(share, "itemId");
    if (!shareId || !itemId) {
        return;
    }
    // Handled before the item check below, so a revocation takes effect even when the item is not
    // held here.
    if (change.opType == op::shareRevoke) {
        const bool own = fields::find(share, "ownerContactId") == nullptr;
        const auto recipientHash = text(share, "recipientUserIdHash");
        // An own share with a known recipient is marked as revoked, not deleted. The change's
        // timestamp becomes its setup time, so isStaleSharingSetup can refuse older setups for the
        // same recipient hash: after a revocation at 5000, a setup from 4000 does not bring the
        // share back.
        if (own && (nonEmpty(recipientHash) || nonEmpty(text(share, "recipientContactId")))) {
            const QString match = nonEmpty(recipientHash) ? QStringLiteral("recipient_user_id_hash = ?")
                                                          : QStringLiteral("share_id = ?");
            // Matching by recipient hash revokes all own rows of the item for that person,
            // whatever their share ids. The share id is used only when the hash is missing.
            const QString key = nonEmpty(recipientHash) ? *recipientHash : *shareId;
            const int marked = c.execute(
                QStringLiteral("UPDATE shared_items SET is_revoked = 1, sharing_setup_updated_at = ? "
                               "WHERE item_id = ? AND owner_contact_id IS NULL AND ") +
                    match,
                {change.timestamp, *itemId, key});
            // If no row was marked, control falls through to the delete, so that the removal is
            // still remembered.
            if (marked > 0) {
                return;
            }
        }
        c.execute(QStringLiteral("DELETE FROM shared_items WHERE share_id = ?"), {*shareId});
        // Recorded even when the delete found no row. A share whose setup is no newer than this
        // revocation but which arrives after it is then refused by isOutweighedByRemoval.
        rememberRemovedShare(c, *shareId, change.timestamp);
        return;
    }
    if (!itemExists(c, *itemId) || isStaleSharingSetup(c, share) || isOutweighedByRemoval(c, share)) {
        return;
    }
    if (fields::find(share, "ownerContactId")) {
        upsertReceivedShare(c, *itemId, share, *shareId);
    } else {
        upsertShareRow(c, *itemId, share, *shareId);
    }
}

// Returns the item id of each share written. An id can appear more than once when several shares
// of one item were written.
QStringList ShareApplier::applyReconciledShares(db::Connection& c, const QList<Json>& shares)
{
    QStringList written;
    for (const Json& share : shares) {
        if (!share.is_object()) {
            continue;
        }
        const auto shareId = text(share, "shareId");
        const auto itemId = text(share, "itemId");
        // Revoked records are skipped, so this path does not carry revocations; those come through
        // applyRemoteShareChange.
        if (!shareId || !itemId || flag(share, "isRevoked").value_or(false) || !itemExists(c, *itemId)) {
            continue;
        }
        const db::ResultSet local = c.query(
            QStringLiteral(
                "SELECT item_id, owner_contact_id, recipient_contact_id, access_level, expires_at, "
                "is_revoked, owner_email, recipient_email, recipient_user_id_hash, owner_user_id_hash, "
                "sharing_setup_updated_at, last_updated_by_device_id, last_updated_at, "
                "gateway_own_device_id FROM shared_items WHERE share_id = ?"),
            {*shareId});
        // An identical row is left alone, so its item is not reported as written. The comparison
        // omits shared_at, last_synced_at and origin_device_id: a difference in only those does
        // not cause a write.
        if (!local.empty()) {
            const db::QueryRow& r = local.front();
            const auto sameText = [&](int col, const char* key) {
                return sqlOf(text(share, key)) ==
                       (r.at(col).isNull() ? db::SqlValue() : db::SqlValue(r.at(col).toText()));
            };
            const auto sameInt = [&](int col, const char* key) {
                return sqlOf(integer(share, key)) ==
                       (r.at(col).isNull() ? db::SqlValue() : db::SqlValue(r.at(col).toInt()));
            };
            // The incoming share is known to be unrevoked here, so a locally revoked row counts as
            // different. It then depends on the two checks below whether the share becomes active
            // again.
            const bool equal =
                r.at(0).toText() == *itemId && sameText(1, "ownerContactId") &&
                sameText(2, "recipientContactId") && sameText(3, "accessLevel") && sameInt(4, "expiresAt") &&
                r.at(5).toBool() == flag(share, "isRevoked").value_or(false) && sameText(6, "ownerEmail") &&
                sameText(7, "recipientEmail") && sameText(8, "recipientUserIdHash") &&
                sameText(9, "ownerUserIdHash") && sameInt(10, "sharingSetupUpdatedAt") &&
                sameText(11, "lastUpdatedByDeviceId") && sameInt(12, "lastUpdatedAt") &&
                sameText(13, "gatewayOwnDeviceId");
            if (equal) {
                continue;
            }
        }
        if (isStaleSharingSetup(c, share) || isOutweighedByRemoval(c, share)) {
            continue;
        }
        if (fields::find(share, "ownerContactId")) {
            upsertReceivedShare(c, *itemId, share, *shareId);
        } else {
            upsertShareRow(c, *itemId, share, *shareId);
        }
        written.append(*itemId);
    }
    return written;
}

// ---------------------------------------------------------------- contacts

void ContactApplier::applyRemoteContactChange(db::Connection& c, const SyncChange& change)
{
    if (!change.contact) {
        return;
    }
    const Json& contact = *change.contact;
    const auto contactId = text(contact, "contactId");
    if (!contactId) {
        return;
    }
    if (change.opType == op::contactDemote || change.opType == op::contactRevoke) {
        const db::ResultSet local =
            c.query(QStringLiteral(
                        "SELECT paired_at, is_active, public_key FROM sharing_contacts WHERE contact_id = ?"),
                    {*contactId});
        // A removal from before the current pairing concerns an earlier one and is ignored: with
        // paired_at 3000, a change from 2000 does nothing, while one from 3000 applies.
        if (!local.empty() && change.timestamp < local.front().at(0).toInt()) {
            return;
        }
        if (change.opType == op::contactDemote) {
            if (local.empty()) {
                return;
            }
            // Clearing the key turns the contact into a shadow but keeps the row, so its name and
            // pairing time remain.
            c.execute(QStringLiteral("UPDATE sharing_contacts SET public_key = '', is_gateway = 0, "
                                     "gateway_device_id = ? WHERE contact_id = ?"),
                      {sqlOf(text(contact, "gatewayDeviceId")), *contactId});
            return;
        }
        // An active contact that still has its key is not deleted when the user removed it on
        // another device. Its id is put on the owed teardown list and the row stays as it is. A
        // shadow, an inactive contact or a removal without this flag goes straight to the delete.
        if (flag(contact, "removedByUser").value_or(false) && !local.empty() &&
            local.front().at(1).toBool() && !local.front().at(2).toText().isEmpty()) {
            oweGatewayTeardown(c, *contactId);
            return;
        }
        c.execute(QStringLiteral("DELETE FROM sharing_contacts WHERE contact_id = ?"), {*contactId});
        return;
    }
    // Any other operation type is treated as an upsert.
    upsertShadowContact(c, contact);
}

bool ContactApplier::applyReconciledContacts(db::Connection& c, const QList<Json>& contacts)
{
    bool wrote = false;
    for (const Json& contact : contacts) {
        if (contact.is_object() && flag(contact, "isActive").value_or(true)) {
            // The call must stay on the left of the ||. With wrote first, short-circuiting would
            // skip all contacts after the first one written.
            wrote = upsertShadowContact(c, contact) || wrote;
        }
    }
    return wrote;
}

// Inserts or refreshes a shadow contact and returns true only if it wrote. The checks run from the
// row with the same id to other rows of the same person, and the write comes after all of them.
bool ContactApplier::upsertShadowContact(db::Connection& c, const Json& contact)
{
    const auto contactId = text(contact, "contactId");
    if (!contactId) {
        return false;
    }
    // A missing pairing time counts as 0, so such a record loses to another active shadow of the
    // same person with a positive time.
    const qint64 pairedAt = integer(contact, "pairedAt").value_or(0);
    const QString name = text(contact, "contactName").value_or(QString());
    const QString person = text(contact, "userIdHash").value_or(QString());
    const auto email = text(contact, "contactEmail");
    const auto lastSeenAt = integer(contact, "lastSeenAt");
    const bool active = flag(contact, "isActive").value_or(true);
    const bool autoSync = flag(contact, "autoSync").value_or(true);
    const auto gatewayDevice = text(contact, "gatewayDeviceId");
    const auto* titleValue = fields::find(contact, "vaultTitle");
    const auto title = titleValue ? boundedVaultTitle(*titleValue) : std::nullopt;
    auto holder = text(contact, "heldByDeviceId");

    const db::ResultSet local = c.query(
        QStringLiteral("SELECT public_key, is_active, paired_at, contact_name, user_id_hash, contact_email, "
                       "is_gateway, gateway_device_id, vault_title, held_by_device_id FROM sharing_contacts "
                       "WHERE contact_id = ?"),
        {*contactId});
    const bool localShadow = !local.empty() && local.front().at(0).toText().isEmpty();
    // A row with a key gives way only if it is inactive and was paired earlier. An inactive row
    // from 1000 yields to a record from 2000 but not to one from 1000; an active row does not
    // yield at all.
    if (!local.empty() && !localShadow &&
        !(!local.front().at(1).toBool() && local.front().at(2).toInt() < pairedAt)) {
        return false;
    }
    if (!person.isEmpty()) {
        // The person may be held under another contact id. An active row with a key there makes a
        // shadow redundant.
        if (c.queryValue(
                QStringLiteral("SELECT 1 FROM sharing_contacts WHERE user_id_hash = ? AND is_active = 1 "
                               "AND public_key <> ''"),
                {person})) {
            return false;
        }
        // Among shadows of one person the later pairing wins. The comparison is strict, so an
        // equal time does not block the write.
        if (c.queryValue(
                QStringLiteral("SELECT 1 FROM sharing_contacts WHERE user_id_hash = ? AND is_active = 1 "
                               "AND public_key = '' AND contact_id <> ? AND paired_at > ?"),
                {person, *contactId, pairedAt})) {
            return false;
        }
    }
    // A record that names no holder keeps the one known here. This has to happen before the
    // comparison below, or the missing holder would look like a change and the write would erase
    // it.
    if (!holder && localShadow && !local.front().at(9).isNull()) {
        holder = local.front().at(9).toText();
    }
    if (localShadow) {
        const db::QueryRow& r = local.front();
        const auto nullableText = [](const db::SqlValue& v) {
            return v.isNull() ? std::optional<QString>() : std::optional<QString>(v.toText());
        };
        // Skips the write when nothing compared has changed. paired_at, last_seen_at and auto_sync
        // are left out, so a new value in only those is not stored. A local is_gateway forces a
        // write, because the upsert resets it to 0.
        if (r.at(3).toText() == name && r.at(4).toText() == person && nullableText(r.at(5)) == email &&
            r.at(1).toBool() == active && !r.at(6).toBool() && nullableText(r.at(7)) == gatewayDevice &&
            nullableText(r.at(8)) == title && nullableText(r.at(9)) == holder) {
            return false;
        }
    }
    // The empty public key is a literal in both the insert and the update, so the result is a
    // shadow even when it replaces an inactive row that had a key.
    c.execute(
        QStringLiteral(
            "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
            "contact_email, paired_at, last_seen_at, is_active, auto_sync, is_gateway, gateway_device_id, "
            "vault_title, held_by_device_id) VALUES (?,?,'',?,?,?,?,?,?,0,?,?,?) "
            "ON CONFLICT(contact_id) DO UPDATE SET contact_name = excluded.contact_name, public_key = '', "
            "user_id_hash = excluded.user_id_hash, contact_email = excluded.contact_email, "
            "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at, "
            "is_active = excluded.is_active, auto_sync = excluded.auto_sync, is_gateway = 0, "
            "gateway_device_id = excluded.gateway_device_id, vault_title = excluded.vault_title, "
            "held_by_device_id = excluded.held_by_device_id"),
        {*contactId, name, person, sqlOf(email), pairedAt, sqlOf(lastSeenAt), active, autoSync,
         sqlOf(gatewayDevice), sqlOf(title), sqlOf(holder)});
    // Clears out the person's older rows under other ids, limited to shadows and inactive
    // contacts. With pairedAt 2000, a shadow from 1500 is deleted, while one from 2000 stays
    // beside the new row.
    if (!person.isEmpty()) {
        c.execute(
            QStringLiteral("DELETE FROM sharing_contacts WHERE user_id_hash = ? AND contact_id <> ? AND "
                           "paired_at < ? AND (public_key = '' OR is_active = 0)"),
            {person, *contactId, pairedAt});
    }
    return true;
}

// A missing or empty setting, or JSON that is not an array, gives an empty list; entries that are
// not strings are dropped.
QStringList ContactApplier::readOwedGatewayTeardowns(db::Connection& c)
{
    const auto v = db::AppSettingsTable(nullptr).read(c, setting::sharingOwedGatewayTeardowns.name());
    if (!v || v->isEmpty()) {
        return {};
    }
    const auto json = parseJsonInput<nlohmann::json>(v->toUtf8());
    QStringList out;
    if (json.is_array()) {
        for (const auto& e : json) {
            if (e.is_string()) {
                out.append(QString::fromStdString(e.get<std::string>()));
            }
        }
    }
    return out;
}

// Replaces the whole stored list, so callers must pass what they read plus or minus their own
// change.
void ContactApplier::writeOwedGatewayTeardowns(db::Connection& c, const QStringList& list)
{
    nlohmann::json array = nlohmann::json::array();
    for (const QString& id : list) {
        array.push_back(id.toStdString());
    }
    db::AppSettingsTable(nullptr).save(c, setting::sharingOwedGatewayTeardowns.name(),
                                       QString::fromStdString(array.dump()));
}

void ContactApplier::oweGatewayTeardown(db::Connection& c, const QString& contactId)
{
    QStringList list = readOwedGatewayTeardowns(c);
    // Keeps each id in the list once, which is why clearOwedGatewayTeardown can remove a single
    // match. A repeated removal writes nothing.
    if (!list.contains(contactId)) {
        list.append(contactId);
        writeOwedGatewayTeardowns(c, list);
    }
}

void ContactApplier::clearOwedGatewayTeardown(db::Connection& c, const QString& contactId)
{
    QStringList list = readOwedGatewayTeardowns(c);
    // removeOne returns false for an id that is not owed, and the setting is then left unwritten.
    if (list.removeOne(contactId)) {
        writeOwedGatewayTeardowns(c, list);
    }
}

} // namespace quorvan::sync
