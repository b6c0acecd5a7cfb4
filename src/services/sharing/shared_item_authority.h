#pragma once

#include "services/sharing/sharing_records.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan::db {
class AppDatabase;
}

namespace quorvan::sharing {

// What a contact's share or update may do to an item here.
enum class SharedItemAuthority {
    ownerUpdate,   // the sender speaks for the owner: content and terms are taken
    recipientEdit, // the item is this user's and goes to the sender editable: content only
    reject,        // the sender has no say over the item here
};

// Decides a sender's authority over an item from the shares of the item on this device. Pure.
// `ownerHash` is the hash the object names as owner; `itemLive` whether this device holds the
// item and it is not deleted; `ownHash` this user's hash.
SharedItemAuthority classifyIncomingSharedItem(const std::optional<QString>& ownerHash, bool itemLive,
                                               const std::optional<QString>& ownHash,
                                               const SharingContact& sender, const QList<SharedItem>& shares,
                                               qint64 nowMs);

// When a share's person is a contact's: a share naming a hash matches only the contact's equal
// hash; without a hash the contact ids decide.
struct SharedFileAccess {
    static bool isPerson(const std::optional<QString>& hash, const std::optional<QString>& contactId,
                         const SharingContact& contact);
    // Files of an item are taken from the owner's person, or from a person the item goes to editable.
    static bool mayApplyFilesFrom(const QList<SharedItem>& shares, const SharingContact& contact,
                                  qint64 nowMs);
    struct Grant {
        qint64 grantedAt = 0;
        bool fromOwner = false;
        bool operator==(const Grant&) const = default;
    };
    static std::optional<Grant> liveGrantFrom(const QList<SharedItem>& shares, const SharingContact& contact,
                                              qint64 nowMs);
    // Whether the contact may fetch a file's blob from this device: the file is here and its item
    // is shared live with the contact's person, in either direction.
    static QCoro::Task<bool> mayServe(db::AppDatabase& database, SharingContact contact, QString fileId);
};

} // namespace quorvan::sharing
