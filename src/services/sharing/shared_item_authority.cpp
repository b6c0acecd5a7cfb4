/*
 * Decides from the share rows of an item what a contact may change, supply or fetch. Incoming
 * items go through classifyIncomingSharedItem, incoming files through liveGrantFrom, and blob
 * requests through mayServe, which alone reads the database. They all match people with isPerson
 * and ignore expired or otherwise ended shares when looking for a grant. The callers of the first
 * two pass in the shares of one item and the time to judge them by.
 */
#include "services/sharing/shared_item_authority.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"

namespace quorvan::sharing {

namespace {

bool recipientIs(const SharedItem& share, const SharingContact& contact)
{
    return SharedFileAccess::isPerson(share.recipientUserIdHash, share.recipientContactId, contact);
}

bool ownerIs(const SharedItem& share, const SharingContact& contact)
{
    return SharedFileAccess::isPerson(share.ownerUserIdHash, share.ownerContactId, contact);
}

bool editableGrantTo(const QList<SharedItem>& shares, const SharingContact& sender, qint64 now)
{
    // All four conditions must hold for the same row: a live view-only share and an expired
    // editable one do not add up to a grant.
    return std::any_of(shares.begin(), shares.end(), [&](const SharedItem& s) {
        return s.isOwn() && s.isLiveAt(now) && s.isEditable() && recipientIs(s, sender);
    });
}

} // namespace

SharedItemAuthority classifyIncomingSharedItem(const std::optional<QString>& ownerHash, bool itemLive,
                                               const std::optional<QString>& ownHash,
                                               const SharingContact& sender, const QList<SharedItem>& shares,
                                               qint64 nowMs)
{
    // A missing hash becomes an empty string, and the tests below never treat empty as a match.
    const QString incoming = ownerHash.value_or(QString());
    const QString own = ownHash.value_or(QString());
    const auto editOrReject = [&] {
        return editableGrantTo(shares, sender, nowMs) ? SharedItemAuthority::recipientEdit
                                                      : SharedItemAuthority::reject;
    };
    // Comes first so that naming this user as owner can never lead to ownerUpdate. If the sender
    // holds no live editable share, the answer is reject, even when the item is unknown here.
    if (!own.isEmpty() && own == incoming) {
        return editOrReject(); // claims to be this user's item
    }
    // Ended own shares count here too: they still show whose item it is, while editableGrantTo
    // asks for a live one.
    if (std::any_of(shares.begin(), shares.end(), [](const SharedItem& s) { return s.isOwn(); })) {
        return editOrReject(); // this user shared it: nobody else owns it
    }
    // Refuses only when both hashes are known and differ. If either is missing, the decision falls
    // to the tests below.
    if (!incoming.isEmpty() && !sender.userIdHash.isEmpty() && incoming != sender.userIdHash) {
        return SharedItemAuthority::reject; // the owner named is not the sender
    }
    if (itemLive) {
        // An item held here changes only through a live share that the sender's person gave.
        const bool fromSender = std::any_of(shares.begin(), shares.end(), [&](const SharedItem& s) {
            return s.isReceived() && s.isLiveAt(nowMs) && ownerIs(s, sender);
        });
        return fromSender ? SharedItemAuthority::ownerUpdate : SharedItemAuthority::reject;
    }
    // No live item is held here that the update could overwrite, so the sender is taken to speak
    // for the owner.
    return SharedItemAuthority::ownerUpdate;
}

bool SharedFileAccess::isPerson(const std::optional<QString>& hash, const std::optional<QString>& contactId,
                                const SharingContact& contact)
{
    // The hash outranks the contact id. A share with hash "h1" and contact id "c1" does not match
    // contact c1 if that one has hash "h2" or none, but matches contact c2 with hash "h1", so
    // every device of the person counts.
    if (hasText(hash)) {
        return !contact.userIdHash.isEmpty() && contact.userIdHash == *hash;
    }
    return contactId && *contactId == contact.contactId;
}

bool SharedFileAccess::mayApplyFilesFrom(const QList<SharedItem>& shares, const SharingContact& contact,
                                         qint64 nowMs)
{
    return liveGrantFrom(shares, contact, nowMs).has_value();
}

std::optional<SharedFileAccess::Grant>
SharedFileAccess::liveGrantFrom(const QList<SharedItem>& shares, const SharingContact& contact, qint64 nowMs)
{
    std::optional<qint64> owner;
    std::optional<qint64> edit;
    for (const auto& s : shares) {
        if (!s.isLiveAt(nowMs)) {
            continue;
        }
        if (s.isReceived() && ownerIs(s, contact)) {
            // Keeps the newest sharedAt; value_or lets the first matching row compare with itself,
            // so no start value is needed.
            owner = std::max(owner.value_or(s.sharedAt), s.sharedAt);
        } else if (s.isOwn() && s.isEditable() && recipientIs(s, contact)) {
            edit = std::max(edit.value_or(s.sharedAt), s.sharedAt);
        }
    }
    // An owner's grant wins even when it is older. Received shares from 100 and 300 beside an own
    // editable one from 500 give {300, true}.
    if (owner) {
        return Grant{*owner, true};
    }
    if (edit) {
        return Grant{*edit, false};
    }
    return std::nullopt;
}

QCoro::Task<bool> SharedFileAccess::mayServe(db::AppDatabase& database, SharingContact contact,
                                             QString fileId)
{
    db::AppDatabase* db = &database;
    const auto shares = co_await onDb(database, [db, fileId](db::Connection& c) {
        QList<SharedItem> out;
        const auto item = db->vaultFiles().itemOfAvailableFile(c, fileId);
        if (!item) {
            // No value means that the file is not available here, unlike an empty list, which
            // means that its item has no shares. Both end in false.
            return std::optional<QList<SharedItem>>();
        }
        for (const auto& row : db->sharedItems().select(c, QStringLiteral("item_id = ?"), {*item})) {
            out.append(SharedItem(row));
        }
        return std::optional<QList<SharedItem>>(out);
    });
    if (!shares) {
        co_return false;
    }
    const qint64 now = nowMs();
    co_return std::any_of(shares->begin(), shares->end(), [&](const SharedItem& s) {
        if (!s.isLiveAt(now)) {
            return false; // a share whose expiry is now is over here as everywhere
        }
        // Editability is not asked for: a recipient who may only view still needs the file's
        // contents.
        return s.isOwn() ? recipientIs(s, contact) : ownerIs(s, contact);
    });
}

} // namespace quorvan::sharing
