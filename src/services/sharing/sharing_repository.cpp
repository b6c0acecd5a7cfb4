/*
 * Stores and queries the shares between this user and other people, in both directions, and
 * repairs their identities. Reads and single-row edits go as jobs through onTable to the database,
 * and multi-step writes run inside one transaction. An empty ownerContactId marks an own share and
 * a filled one a received share, and many decisions here rest on that. Writers that should be seen
 * announce the shared_items table after their job has finished. The functions that take a
 * connection are for callers already inside a job or transaction; they announce nothing
 * themselves.
 */
#include "services/sharing/sharing_repository.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/sharing/shared_item_authority.h"
#include "store/sync/share_contact_appliers.h"
#include "store/sync/vault_identity.h"

#include <QUuid>

namespace quorvan::sharing {

namespace {

QList<SharedItem> records(const QList<db::SharedItem>& rows)
{
    QList<SharedItem> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.append(SharedItem(row));
    }
    return out;
}

QString newShareId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

// m_clock starts as nowMs, and the methods here read time through it once per call, so rows
// written or judged together are measured against one instant.
SharingRepository::SharingRepository(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database), m_clock(&nowMs)
{
}

// The wrapping lambda owns the job, because the work may run after this call has returned. Its
// call operator is const, so a job written as a mutable lambda does not compile here.
template <class F> auto SharingRepository::onTable(F job)
{
    return onDb(m_database, [table = &m_database.sharedItems(), job = std::move(job)](db::Connection& c) {
        return job(*table, c);
    });
}

template <class F> QCoro::Task<QList<SharedItem>> SharingRepository::list(F read)
{
    co_return records(co_await onTable(std::move(read)));
}

// The time is read when the job is built, not per row, so a share cannot expire halfway through
// the selection.
QCoro::Task<QList<SharedItem>> SharingRepository::selectLive()
{
    return list(
        [now = m_clock()](const db::SharedItemsTable& t, db::Connection& c) { return t.live(c, now); });
}

// The parameters are taken by value so that they live in the coroutine's own frame. That is what
// lets the setters below fill a local companion and return this task without awaiting it.
QCoro::Task<void> SharingRepository::change(QString shareId, db::SharedItemsCompanion changes, Shown shown)
{
    co_await onTable([shareId, changes](const db::SharedItemsTable& t, db::Connection& c) {
        return t.change(c, shareId, changes);
    });
    // Reached only after the job succeeded: an exception leaves through the co_await and nothing
    // is announced.
    if (shown == Shown::yes) {
        announceShares();
    }
}

VaultChangeNotifier& SharingRepository::changes() const
{
    return m_database.changes();
}

void SharingRepository::announceShares() const
{
    m_database.changes().announceTables({QStringLiteral("shared_items")});
}

// ---------------------------------------------------------------- reads

QCoro::Task<std::optional<SharedItem>> SharingRepository::getShare(QString shareId)
{
    const auto row = co_await onTable(
        [shareId](const db::SharedItemsTable& t, db::Connection& c) { return t.share(c, shareId); });
    co_return row ? std::optional<SharedItem>(SharedItem(*row)) : std::nullopt;
}

QCoro::Task<QList<SharedItem>> SharingRepository::getSharesForItem(QString itemId)
{
    return list([itemId](const db::SharedItemsTable& t, db::Connection& c) { return t.ofItem(c, itemId); });
}

QCoro::Task<QList<SharedItem>> SharingRepository::getSharedWithMe()
{
    return list([](const db::SharedItemsTable& t, db::Connection& c) { return t.received(c); });
}

QCoro::Task<QList<SharedItem>> SharingRepository::getSharedByMe()
{
    return list([](const db::SharedItemsTable& t, db::Connection& c) { return t.own(c); });
}

QCoro::Task<QSet<QString>> SharingRepository::getSharedItemIds()
{
    QSet<QString> ids;
    for (const auto& share : co_await selectLive()) {
        ids.insert(share.itemId);
    }
    co_return ids;
}

// Merges the live shares of an item into one direction. An item with one own and one received
// share goes from outgoing to both, and a third share leaves it at both, since either direction
// differs from that value.
QCoro::Task<QHash<QString, ShareDirection>> SharingRepository::getSharedItemDirections()
{
    QHash<QString, ShareDirection> directions;
    for (const auto& share : co_await selectLive()) {
        const ShareDirection direction = share.isOwn() ? ShareDirection::outgoing : ShareDirection::incoming;
        const auto it = directions.find(share.itemId);
        if (it == directions.end()) {
            directions.insert(share.itemId, direction);
        } else if (*it != direction) {
            *it = ShareDirection::both;
        }
    }
    co_return directions;
}

QCoro::Task<QHash<QString, QString>> SharingRepository::getSharedItemOrigins()
{
    QHash<QString, QString> origins;
    for (const auto& share : co_await selectLive()) {
        if (share.originDeviceId) {
            // insert replaces an earlier entry, so with several live shares of one item the last
            // one in the table's order gives the origin. Items whose shares name no origin are
            // missing from the result.
            origins.insert(share.itemId, *share.originDeviceId);
        }
    }
    co_return origins;
}

QCoro::Task<QSet<QString>> SharingRepository::getReadOnlyReceivedItemIds()
{
    const QStringList ids =
        co_await onTable([now = m_clock()](const db::SharedItemsTable& t, db::Connection& c) {
            return t.readOnlyReceivedItemIds(c, now);
        });
    co_return QSet<QString>(ids.cbegin(), ids.cend());
}

QCoro::Task<QList<SharedItem>> SharingRepository::getOwnerSharesForRecipient(QString contactId)
{
    return list(
        [contactId](const db::SharedItemsTable& t, db::Connection& c) { return t.ownTo(c, contactId); });
}

QCoro::Task<QList<SharedItem>> SharingRepository::getReceivedSharesFromOwner(QString contactId)
{
    return list([contactId](const db::SharedItemsTable& t, db::Connection& c) {
        return t.receivedFrom(c, contactId);
    });
}

QCoro::Task<QList<SharedItem>> SharingRepository::getReceivedSharesForOwnerIdentity(QString contactId,
                                                                                    QString userIdHash)
{
    return list([contactId, userIdHash](const db::SharedItemsTable& t, db::Connection& c) {
        return t.receivedFromIdentity(c, contactId, userIdHash);
    });
}

QCoro::Task<QList<SharedItem>>
SharingRepository::getReceivedEditableSharesForOwnerIdentity(QString contactId, QString userIdHash)
{
    return list([contactId, userIdHash](const db::SharedItemsTable& t, db::Connection& c) {
        return t.editableReceivedFromIdentity(c, contactId, userIdHash);
    });
}

QCoro::Task<QList<SharedItem>>
SharingRepository::getActiveSharesForRecipientIdentity(QString contactId, std::optional<QString> userIdHash)
{
    // An absent hash is handed to the table as an empty text, so the query has one parameter type
    // for both cases.
    return list(
        [contactId, hash = userIdHash.value_or(QString())](const db::SharedItemsTable& t, db::Connection& c) {
            return t.activeOwnToIdentity(c, contactId, hash);
        });
}

QCoro::Task<QList<SharedItem>> SharingRepository::getActiveSharesForReconcile()
{
    return selectLive();
}

QCoro::Task<QList<SharedItem>> SharingRepository::getPendingRevokedSharesForUser(QString userIdHash)
{
    // An empty hash identifies nobody, so the query is skipped. This early co_return makes the
    // method a coroutine, which is why the list below is awaited and not simply returned.
    if (userIdHash.isEmpty()) {
        co_return QList<SharedItem>{};
    }
    co_return co_await list([userIdHash](const db::SharedItemsTable& t, db::Connection& c) {
        return t.revokedOwnToUser(c, userIdHash);
    });
}

QCoro::Task<QList<SharedItem>> SharingRepository::getPendingRevokedSharesForContact(QString contactId)
{
    return list([contactId](const db::SharedItemsTable& t, db::Connection& c) {
        return t.revokedOwnToContact(c, contactId);
    });
}

// Filters the received shares of that owner down to those given up here. Expiry plays no part: a
// declined share that has also run out is still listed.
QCoro::Task<QList<SharedItem>> SharingRepository::getDeclinedSharesFromOwnerIdentity(QString contactId,
                                                                                     QString userIdHash)
{
    QList<SharedItem> declined;
    for (const auto& share : co_await getReceivedSharesForOwnerIdentity(contactId, userIdHash)) {
        if (share.isDeclined()) {
            declined.append(share);
        }
    }
    co_return declined;
}

// Runs the whole check as one job on one connection. The share is captured by value because the
// job may outlive this call's arguments.
QCoro::Task<GivenUpShare> SharingRepository::givenUp(IncomingShare incoming)
{
    db::AppDatabase* database = &m_database;
    co_return co_await onDb(
        m_database, [database, incoming](db::Connection& c) { return givenUpIn(*database, c, incoming); });
}

// Decides whether an arriving share was already given up here, and which share ids its sender must
// still be told about. It looks first at a row with the same id, then at the record of removed
// shares, and last at other shares of the same item from the same owner. The first two end the
// check when they match. A result can be refused with nothing owed, as when the item was deleted
// but its share is not yet marked declined.
GivenUpShare SharingRepository::givenUpIn(db::AppDatabase& database, db::Connection& c,
                                          const IncomingShare& incoming)
{
    // Without a known sender this is false, so no decline is owed on a guess about who sent the
    // copy.
    const auto fromOwner = [&](const SharedItem& share) {
        return incoming.sender &&
               SharedFileAccess::isPerson(share.ownerUserIdHash, share.ownerContactId, *incoming.sender);
    };
    const auto deletedHere = [&](const QString& itemId) { return database.items().isDeleted(c, itemId); };
    GivenUpShare verdict;
    // A stored row settles the verdict whatever it says; an own share, or a received one still in
    // use, leaves with the verdict untouched.
    if (const auto row = shareIn(database, c, incoming.shareId)) {
        if (row->isDeclined()) {
            verdict.refused = true;
            // A declined share is refused whoever delivers it, but the decline is told only to the
            // person who owns the stored row.
            if (fromOwner(*row)) {
                verdict.owed.append(row->shareId);
            }
        } else if (row->isReceived() && deletedHere(row->itemId)) {
            // Every other way a received share ends drops its row before its item: the user
            // deleted it, and the decline that follows tells the owner.
            verdict.refused = true;
        }
        return verdict;
    }
    // The removal check takes the share in JSON form. Without a setup time the key is left out, so
    // the check sees that it is unknown instead of seeing a zero.
    nlohmann::json copy{{"shareId", incoming.shareId.toStdString()}};
    if (incoming.sharingSetupUpdatedAt) {
        copy["sharingSetupUpdatedAt"] = *incoming.sharingSetupUpdatedAt;
    }
    if (sync::ShareApplier::isOutweighedByRemoval(c, copy)) {
        // Ended here already: a late copy from a device of the owner's person that has not heard
        // of the end yet, which is told.
        verdict.refused = true;
        if (incoming.sender) {
            verdict.owed.append(incoming.shareId);
        }
        return verdict;
    }
    // The last check is about a whole item under a new share id. It needs the item and the sender,
    // because it compares both with the stored rows.
    if (!incoming.wholeItem || !incoming.itemId || !incoming.sender) {
        return verdict;
    }
    const bool deleted = deletedHere(*incoming.itemId);
    // Example: S1 of this item was declined and the same owner now sends S2. The loop owes S1, the
    // step after it adds S2, and the result is refused with S1 and S2 owed. If S1 is received but
    // not declined and the item is deleted, the share is refused and nothing is owed.
    for (const auto& row : database.sharedItems().ofItem(c, *incoming.itemId)) {
        const SharedItem share(row);
        if (!share.isReceived() || !fromOwner(share)) {
            continue;
        }
        if (share.isDeclined()) {
            verdict.owed.append(share.shareId);
        } else if (deleted) {
            verdict.refused = true;
        }
    }
    // The new id joins once, after the loop, however many earlier declines were found, so the
    // owner's person hears that this share is declined as well.
    if (!verdict.owed.isEmpty()) {
        verdict.refused = true;
        verdict.owed.append(incoming.shareId);
    }
    return verdict;
}

// ---------------------------------------------------------------- writes

QCoro::Task<QList<SharedItem>> SharingRepository::shareItems(ShareItemsRequest request)
{
    // Creates or renews one share per item for a single recipient. Read before the transaction,
    // the time is the same for the whole list. Items received from others are skipped, so the
    // result can be shorter than the request.
    const qint64 now = m_clock();
    db::AppDatabase* database = &m_database;
    // One transaction for the whole list: a failure leaves no half-shared list behind, and a
    // thousand items cost one commit instead of thousands.
    QList<SharedItem> shared = co_await inTransaction(m_database, [database, request,
                                                                   now](db::Connection& c) {
        const auto& table = database->sharedItems();
        const QString hash = request.recipientUserIdHash.value_or(QString());
        QList<SharedItem> made;
        for (const QString& itemId : request.itemIds) {
            if (table.isReceivedItem(c, itemId)) {
                continue; // received from somebody else: not this user's to share
            }
            // Sharing again with the same recipient renews the earlier share instead of adding a
            // second one. Id and sharedAt are kept: first shared at 1000 and renewed at 5000 gives
            // sharedAt 1000 and setup time 5000.
            const std::optional<db::SharedItem> earlier =
                table.latestOwnOfItem(c, itemId, request.recipientContactId, hash);
            // A value in the request wins, otherwise the earlier share's value is carried over, so
            // a renewal that leaves out the e-mail does not lose it. Access level and expiry do
            // not go through this: they come from the request alone.
            auto pick = [&](const std::optional<QString>& given, auto field) -> std::optional<QString> {
                if (given) {
                    return given;
                }
                return earlier ? (*earlier).*field : std::nullopt;
            };
            SharedItem share;
            share.shareId = earlier ? earlier->shareId : newShareId();
            share.itemId = itemId;
            share.recipientContactId = request.recipientContactId;
            share.accessLevel = request.accessLevel;
            share.expiresAt = request.expiresAt;
            share.sharedAt = earlier ? earlier->sharedAt : now;
            share.isRevoked = false;
            share.originDeviceId = request.deviceId;
            share.lastUpdatedByDeviceId = request.deviceId;
            share.sharingSetupUpdatedAt = now;
            share.lastUpdatedAt = now;
            share.recipientEmail = pick(request.recipientEmail, &db::SharedItem::recipientEmail);
            share.recipientUserIdHash =
                pick(request.recipientUserIdHash, &db::SharedItem::recipientUserIdHash);
            share.gatewayOwnDeviceId = pick(request.gatewayOwnDeviceId, &db::SharedItem::gatewayOwnDeviceId);
            // Drops this item's other own shares to the same person, which may sit under another
            // of their contacts. The id about to be written is passed along so that its row is
            // spared. An empty hash would not name a person, hence the test.
            if (!hash.isEmpty()) {
                table.removeOtherOwnToUser(c, itemId, hash, share.shareId);
            }
            db::SharedItemsCompanion row =
                db::SharedItemsCompanion::insert(share.shareId, itemId, share.accessLevel, share.sharedAt);
            // The empty owner is what makes the row an own share for isOwn() and the queries by
            // direction.
            row.ownerContactId = db::Nullable<QString>();
            row.recipientContactId = share.recipientContactId;
            row.expiresAt = share.expiresAt;
            row.isRevoked = false;
            row.originDeviceId = share.originDeviceId;
            row.recipientEmail = share.recipientEmail;
            row.recipientUserIdHash = share.recipientUserIdHash;
            row.sharingSetupUpdatedAt = share.sharingSetupUpdatedAt;
            row.lastUpdatedByDeviceId = share.lastUpdatedByDeviceId;
            row.lastUpdatedAt = share.lastUpdatedAt;
            row.gatewayOwnDeviceId = share.gatewayOwnDeviceId;
            table.insertOnConflictUpdate(c, row); // last synced time and owner fields keep their values
            // The returned record is built from the request, not read back, so its lastSyncedAt is
            // empty even where the stored row keeps one.
            made.append(share);
        }
        return made;
    });
    // Announced after the transaction has ended, so listeners that reload find the committed rows.
    announceShares();
    co_return shared;
}

// Reads on the caller's connection and therefore sees changes its open transaction has made;
// getShare is the counterpart for callers outside a job.
std::optional<SharedItem> SharingRepository::shareIn(db::AppDatabase& database, db::Connection& c,
                                                     const QString& shareId)
{
    const auto row = database.sharedItems().share(c, shareId);
    return row ? std::optional<SharedItem>(SharedItem(*row)) : std::nullopt;
}

// Stores a share from another person after completing the owner's identity. It removes duplicates
// and then writes, so it belongs in a transaction, and the caller announces the change. A share
// that was declined becomes live again when stored here, so givenUpIn has to be asked beforehand.
std::optional<SharedItem> SharingRepository::storeReceived(db::AppDatabase& database, db::Connection& c,
                                                           const ReceivedShare& share)
{
    const auto contact = database.sharingContacts().contact(c, share.ownerContactId);
    std::optional<QString> email = share.ownerEmail;
    if (!email && contact) {
        email = contact->contactEmail;
    }
    // The owner's hash comes from the first source that has one: the share itself, the stored
    // contact, then the e-mail address. An empty text counts as missing at each step.
    std::optional<QString> hash = hasText(share.ownerUserIdHash) ? share.ownerUserIdHash : std::nullopt;
    if (!hash && contact && !contact->userIdHash.isEmpty()) {
        hash = contact->userIdHash;
    }
    if (!hash && email && !email->trimmed().isEmpty()) {
        hash = sync::hashUserId(*email);
    }
    // One item keeps one received share per owner. With a hash the duplicates are found across all
    // contacts of that person; without one only those under the same contact can be recognised.
    if (hash) {
        database.sharedItems().removeOtherReceivedFromUser(c, share.itemId, *hash, share.shareId);
    } else {
        database.sharedItems().removeOtherReceivedFromContact(c, share.itemId, share.ownerContactId,
                                                              share.shareId);
    }
    db::SharedItemsCompanion row =
        db::SharedItemsCompanion::insert(share.shareId, share.itemId, share.accessLevel, share.sharedAt);
    row.ownerContactId = db::Nullable<QString>(share.ownerContactId);
    row.recipientContactId = db::Nullable<QString>();
    row.expiresAt = share.expiresAt;
    row.isRevoked = false;
    row.originDeviceId = db::Nullable<QString>(share.originDeviceId);
    row.ownerEmail = email;
    row.ownerUserIdHash = hash;
    // An absent setup time falls back to sharedAt, the same rule setupTime() applies when reading.
    row.sharingSetupUpdatedAt = db::Nullable<qint64>(share.sharingSetupUpdatedAt.value_or(share.sharedAt));
    row.lastUpdatedByDeviceId = share.lastUpdatedByDeviceId;
    row.lastUpdatedAt = share.lastUpdatedAt;
    database.sharedItems().insertOnConflictUpdate(c, row);
    // Read back because the stored row may hold columns not set here, such as the last synced
    // time.
    return shareIn(database, c, share.shareId);
}

// For use inside a caller's transaction: returns the row as it stands after the change, or nullopt
// if no share has this id. updateGatewayOwnDeviceId does the same edit as a job of its own.
std::optional<SharedItem> SharingRepository::setGatewayOwnDevice(db::AppDatabase& database, db::Connection& c,
                                                                 const QString& shareId,
                                                                 const std::optional<QString>& deviceId)
{
    db::SharedItemsCompanion changes;
    changes.gatewayOwnDeviceId = deviceId;
    database.sharedItems().change(c, shareId, changes);
    return shareIn(database, c, shareId);
}

// The removal of duplicates and the write must succeed or fail together, hence the transaction.
QCoro::Task<void> SharingRepository::receiveSharedItem(ReceivedShare share)
{
    db::AppDatabase* database = &m_database;
    co_await inTransaction(m_database,
                           [database, share](db::Connection& c) { storeReceived(*database, c, share); });
    announceShares();
}

// Marks the row and keeps it. A revoked own share can then be found as pending for its recipient,
// and a revoked received share counts as declined. The new setup time lets the revocation be told
// from older terms.
QCoro::Task<void> SharingRepository::revokeShare(QString shareId)
{
    db::SharedItemsCompanion changes;
    changes.isRevoked = true;
    changes.sharingSetupUpdatedAt = db::Nullable<qint64>(m_clock());
    return change(shareId, changes);
}

QCoro::Task<void> SharingRepository::deleteShare(QString shareId)
{
    // A share is deleted only once it ended; the other own devices' copies must not revive it.
    co_await onTable([shareId, now = m_clock()](const db::SharedItemsTable& t, db::Connection& c) {
        t.removeShare(c, shareId);
        // Leaves the mark that givenUpIn consults through isOutweighedByRemoval. Without it a late
        // copy of the share would look like a new one.
        sync::ShareApplier::rememberRemovedShare(c, shareId, now);
    });
    announceShares();
}

QCoro::Task<void> SharingRepository::updateLastSynced(QString shareId, qint64 time)
{
    db::SharedItemsCompanion changes;
    changes.lastSyncedAt = db::Nullable<qint64>(time);
    // Bookkeeping only: Shown::no keeps listeners from reloading after each sync.
    return change(shareId, changes, Shown::no);
}

// Records a change of the shared content. The setup time stays as it is, because the terms of the
// share did not change.
QCoro::Task<void> SharingRepository::setLastUpdated(QString shareId, qint64 time, QString deviceId)
{
    db::SharedItemsCompanion changes;
    changes.lastUpdatedAt = db::Nullable<qint64>(time);
    changes.lastUpdatedByDeviceId = db::Nullable<QString>(deviceId);
    return change(shareId, changes);
}

QCoro::Task<void> SharingRepository::updateAccessLevel(QString shareId, QString accessLevel)
{
    db::SharedItemsCompanion changes;
    changes.accessLevel = accessLevel;
    // The access level is one of the terms, so changing it moves the setup time too.
    changes.sharingSetupUpdatedAt = db::Nullable<qint64>(m_clock());
    return change(shareId, changes);
}

QCoro::Task<void> SharingRepository::updateExpiry(QString shareId, std::optional<qint64> expiresAt)
{
    db::SharedItemsCompanion changes;
    changes.expiresAt = expiresAt;
    changes.sharingSetupUpdatedAt = db::Nullable<qint64>(m_clock());
    return change(shareId, changes);
}

// Sets the access level on an own share and leaves one row for that recipient and item. The
// returned share can carry another id than the one passed in, so callers should go on with the
// result.
QCoro::Task<SharedItem> SharingRepository::applyOwnerAccessLevel(SharedItem share, QString accessLevel)
{
    const qint64 now = m_clock();
    db::AppDatabase* database = &m_database;
    SharedItem applied =
        co_await inTransaction(m_database, [database, share, accessLevel, now](db::Connection& c) {
            const auto& table = database->sharedItems();
            QList<db::SharedItem> candidates;
            // With a hash, every own share of the item to that person is a candidate; without one,
            // only the row with the given id.
            if (hasText(share.recipientUserIdHash)) {
                candidates = table.ownOfItemToUser(c, share.itemId, *share.recipientUserIdHash);
            } else if (auto row = table.share(c, share.shareId)) {
                candidates.append(*row);
            }
            if (candidates.isEmpty()) {
                return share;
            }
            // The first candidate in the table's order survives. With S1, S2 and S3 found, S2 and
            // S3 are removed and S1 gets the new level.
            const QString kept = candidates.front().shareId;
            for (qsizetype i = 1; i < candidates.size(); ++i) {
                table.removeShare(c, candidates[i].shareId);
            }
            db::SharedItemsCompanion changes;
            changes.accessLevel = accessLevel;
            changes.sharingSetupUpdatedAt = db::Nullable<qint64>(now);
            table.change(c, kept, changes);
            const auto row = table.share(c, kept);
            return row ? SharedItem(*row) : share;
        });
    announceShares();
    co_return applied;
}

QCoro::Task<void> SharingRepository::clearAllShares()
{
    co_await m_database.sharedItems().remove();
    announceShares();
}

// ---------------------------------------------------------------- identity repair

QCoro::Task<int> SharingRepository::collapseDuplicateShares()
{
    // Keeps one share for each item, direction and person, and returns how many rows were removed.
    const QList<SharedItem> rows =
        co_await list([](const db::SharedItemsTable& t, db::Connection& c) { return t.all(c); });
    // Group: item, direction and the counterpart's hash (else e-mail; the two never mix).
    QHash<QString, QList<SharedItem>> groups;
    for (const auto& row : rows) {
        const auto hash = row.counterpartHash();
        const auto email = row.isOwn() ? row.recipientEmail : row.ownerEmail;
        QString identity;
        if (hasText(hash)) {
            identity = QStringLiteral("h:") + *hash;
        } else if (hasText(email)) {
            identity = QStringLiteral("e:") + *email;
        } else {
            // A row without hash and e-mail cannot be matched to a person, so it is left alone.
            continue;
        }
        // The unit separator keeps the parts from running together, and the "h:" and "e:" prefixes
        // keep a hash from matching an e-mail. Direction is part of the key because an own and a
        // received share of one item are not duplicates.
        groups[row.itemId + QLatin1Char('\x1f') + (row.isOwn() ? QStringLiteral("o") : QStringLiteral("r")) +
               QLatin1Char('\x1f') + identity]
            .append(row);
    }
    QStringList doomed;
    for (auto& group : groups) {
        if (group.size() < 2) {
            continue;
        }
        // The newest terms come first and win. With setup times 100, 100 and 90 and sharedAt 50,
        // 80 and 95, the second row stays and the other two go.
        std::stable_sort(group.begin(), group.end(), [](const SharedItem& a, const SharedItem& b) {
            if (a.setupTime() != b.setupTime()) {
                return a.setupTime() > b.setupTime();
            }
            return a.sharedAt > b.sharedAt; // rows came by share id, so ties keep one stable choice
        });
        for (qsizetype i = 1; i < group.size(); ++i) {
            doomed << group[i].shareId;
        }
    }
    if (doomed.isEmpty()) {
        co_return 0;
    }
    co_await onTable(
        [doomed](const db::SharedItemsTable& t, db::Connection& c) { return t.removeShares(c, doomed); });
    announceShares();
    co_return int(doomed.size());
}

// Moves the shares of one contact to another, as recipient and as owner, without leaving both
// contacts' shares of an item side by side.
QCoro::Task<void> SharingRepository::migrateContactShares(QString oldContactId, QString newContactId)
{
    db::AppDatabase* database = &m_database;
    co_await inTransaction(m_database, [database, oldContactId, newContactId](db::Connection& c) {
        const auto& table = database->sharedItems();
        using Party = db::SharedItemsTable::Party;
        for (const Party party : {Party::recipient, Party::owner}) {
            const auto sources = table.withParty(c, party, oldContactId);
            if (!sources.isEmpty()) {
                // The new contact's shares by item, so that each share about to move can be
                // checked for a clash.
                QHash<QString, db::SharedItem> targets;
                for (const auto& target : table.withParty(c, party, newContactId)) {
                    targets.insert(target.itemId, target);
                }
                for (const auto& source : sources) {
                    const auto it = targets.constFind(source.itemId);
                    if (it == targets.cend()) {
                        continue;
                    }
                    // The later sharedAt wins. Old contact at 100 against new at 200 removes the
                    // old contact's row; 300 against 200 removes the new contact's row. On a tie
                    // the moving share stays.
                    const QString older = source.sharedAt < it->sharedAt ? source.shareId : it->shareId;
                    table.removeShare(c, older);
                }
            }
            // Must follow the removals: once both contacts' rows carry the same id, the two sides
            // can no longer be told apart.
            table.reassignParty(c, party, oldContactId, newContactId);
        }
    });
    announceShares();
}

// Passes on the table's count and announces nothing, so a caller that wants views refreshed has to
// do it.
QCoro::Task<int> SharingRepository::healNullOwnerUserIdHash(QString ownerContactId,
                                                            std::optional<QString> ownerEmail,
                                                            QString userIdHash)
{
    co_return co_await onTable(
        [ownerContactId, ownerEmail, userIdHash](const db::SharedItemsTable& t, db::Connection& c) {
            return t.fillMissingOwnerHash(c, ownerContactId, ownerEmail, userIdHash);
        });
}

QCoro::Task<QList<SharedItem>> SharingRepository::getReceivedSharesMissingOwnerIdentity()
{
    return list(
        [](const db::SharedItemsTable& t, db::Connection& c) { return t.receivedWithoutOwnerHash(c); });
}

// Repairs identity only: the setup time is not touched, so the repair does not pass for newer
// terms.
QCoro::Task<void> SharingRepository::updateOwnerUserIdHash(QString shareId, std::optional<QString> hash)
{
    db::SharedItemsCompanion changes;
    changes.ownerUserIdHash = hash;
    return change(shareId, changes);
}

QCoro::Task<void> SharingRepository::updateGatewayOwnDeviceId(QString shareId,
                                                              std::optional<QString> deviceId)
{
    db::SharedItemsCompanion changes;
    changes.gatewayOwnDeviceId = deviceId;
    return change(shareId, changes, Shown::no);
}

// The new contact comes first and the share id second. Both are plain texts, so swapped arguments
// would compile.
QCoro::Task<void> SharingRepository::reassignReceivedShareOwner(QString newOwnerContactId, QString shareId)
{
    db::SharedItemsCompanion changes;
    changes.ownerContactId = db::Nullable<QString>(newOwnerContactId);
    return change(shareId, changes);
}

// The own-share mirror of the method above, with the same argument order. Only the contact link
// changes; the stored recipient hash and e-mail stay.
QCoro::Task<void> SharingRepository::reassignOwnerShareRecipient(QString newRecipientContactId,
                                                                 QString shareId)
{
    db::SharedItemsCompanion changes;
    changes.recipientContactId = db::Nullable<QString>(newRecipientContactId);
    return change(shareId, changes);
}

QCoro::Task<int> SharingRepository::deleteReceivedSharesOwnedBy(QString userIdHash)
{
    const int deleted = co_await onTable([userIdHash](const db::SharedItemsTable& t, db::Connection& c) {
        return t.removeReceivedFromUser(c, userIdHash);
    });
    // Announces only when rows went, so a call that finds nothing causes no reload.
    if (deleted > 0) {
        announceShares();
    }
    co_return deleted;
}

// Deletes the shares with the given people and returns the items that had been received from them,
// so the caller can deal with those items.
QCoro::Task<QSet<QString>> SharingRepository::dropSharesWithPeopleLocally(QSet<QString> contactIds,
                                                                          QSet<QString> userIdHashes)
{
    // With nobody named there is nothing to drop, and neither a transaction nor an announcement is
    // needed.
    if (contactIds.isEmpty() && userIdHashes.isEmpty()) {
        co_return QSet<QString>{};
    }
    const QStringList ids(contactIds.cbegin(), contactIds.cend());
    const QStringList hashes(userIdHashes.cbegin(), userIdHashes.cend());
    // The look-up and the delete in one transaction: a share stored between them is either both
    // reported and gone or neither.
    const QList<db::SharedItem> received = co_await inTransaction(
        m_database, [table = &m_database.sharedItems(), ids, hashes](db::Connection& c) {
            // The look-up has to come first, since the rows can no longer be found after the
            // delete.
            QList<db::SharedItem> found = table->receivedFromPeople(c, ids, hashes);
            table->removeWithPeople(c, ids, hashes);
            return found;
        });
    announceShares();
    // A set, because several received shares may name the same item.
    QSet<QString> itemIds;
    for (const auto& share : received) {
        itemIds.insert(share.itemId);
    }
    co_return itemIds;
}

} // namespace quorvan::sharing
