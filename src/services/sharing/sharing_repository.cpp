#include "services/sharing/sharing_repository.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "store/sync/vault_identity.h"

#include <QUuid>

namespace quorvan::sharing {

namespace {

const QString kOwn = QStringLiteral("owner_contact_id IS NULL");
const QString kReceived = QStringLiteral("owner_contact_id IS NOT NULL");
const QString kLive = QStringLiteral("is_revoked = 0 AND (expires_at IS NULL OR expires_at > ?)");

QList<SharedItem> records(const QList<db::SharedItem>& rows)
{
    QList<SharedItem> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.append(SharedItem(row));
    }
    return out;
}

db::SqlValue nullable(const std::optional<QString>& value)
{
    return value ? db::SqlValue(*value) : db::SqlValue();
}

db::SqlValue nullable(const std::optional<qint64>& value)
{
    return value ? db::SqlValue(*value) : db::SqlValue();
}

QString newShareId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// `(?, ?, ?)` for a list of n bound values.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i) {
        marks << QStringLiteral("?");
    }
    return QLatin1Char('(') + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace

SharingRepository::SharingRepository(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database), m_clock(&nowMs)
{
}

QCoro::Task<QList<SharedItem>> SharingRepository::select(QString where, db::SqlArgs args, QString orderBy)
{
    db::AppDatabase* database = &m_database;
    co_return co_await onDb(m_database, [database, where, args, orderBy](db::Connection& c) {
        return records(database->sharedItems().select(c, where, args, orderBy));
    });
}

QCoro::Task<QList<SharedItem>> SharingRepository::selectLive()
{
    return select(kLive, {m_clock()}, QStringLiteral("shared_at, share_id"));
}

QCoro::Task<void> SharingRepository::setColumns(QString shareId, QString assignments, db::SqlArgs args,
                                                Shown shown)
{
    args.push_back(shareId);
    co_await m_database.execute(QStringLiteral("UPDATE shared_items SET ") + assignments +
                                    QStringLiteral(" WHERE share_id = ?"),
                                args);
    if (shown == Shown::yes) {
        announceShares();
    }
}

void SharingRepository::announceShares() const
{
    VaultChangeNotifier::instance().announceTables(m_database.filePath(), {QStringLiteral("shared_items")});
}

// ---------------------------------------------------------------- reads

QCoro::Task<std::optional<SharedItem>> SharingRepository::getShare(QString shareId)
{
    const auto rows = co_await select(QStringLiteral("share_id = ?"), {shareId});
    co_return rows.isEmpty() ? std::nullopt : std::optional<SharedItem>(rows.front());
}

QCoro::Task<QList<SharedItem>> SharingRepository::getSharesForItem(QString itemId)
{
    return select(QStringLiteral("item_id = ?"), {itemId}, QStringLiteral("shared_at, share_id"));
}

QCoro::Task<QList<SharedItem>> SharingRepository::getSharedWithMe()
{
    return select(QStringLiteral("recipient_contact_id IS NULL"), {});
}

QCoro::Task<QList<SharedItem>> SharingRepository::getSharedByMe()
{
    return select(kOwn, {});
}

QCoro::Task<QSet<QString>> SharingRepository::getSharedItemIds()
{
    QSet<QString> ids;
    for (const auto& share : co_await selectLive()) {
        ids.insert(share.itemId);
    }
    co_return ids;
}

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
            origins.insert(share.itemId, *share.originDeviceId);
        }
    }
    co_return origins;
}

QCoro::Task<QSet<QString>> SharingRepository::getReadOnlyReceivedItemIds()
{
    db::AppDatabase* database = &m_database;
    const qint64 now = m_clock();
    const QStringList ids = co_await onDb(m_database, [database, now](db::Connection& c) {
        return database->sharedItems().readOnlyReceivedItemIds(c, now);
    });
    co_return QSet<QString>(ids.cbegin(), ids.cend());
}

QCoro::Task<QList<SharedItem>> SharingRepository::getOwnerSharesForRecipient(QString contactId)
{
    return select(QStringLiteral("recipient_contact_id = ? AND ") + kOwn, {contactId});
}

QCoro::Task<QList<SharedItem>> SharingRepository::getReceivedSharesFromOwner(QString contactId)
{
    return select(QStringLiteral("owner_contact_id = ? AND recipient_contact_id IS NULL"), {contactId});
}

QCoro::Task<QList<SharedItem>> SharingRepository::getReceivedSharesForOwnerIdentity(QString contactId,
                                                                                    QString userIdHash)
{
    return select(QStringLiteral("(owner_contact_id = ? OR (? <> '' AND owner_user_id_hash = ?)) "
                                 "AND recipient_contact_id IS NULL"),
                  {contactId, userIdHash, userIdHash});
}

QCoro::Task<QList<SharedItem>>
SharingRepository::getReceivedEditableSharesForOwnerIdentity(QString contactId, QString userIdHash)
{
    return select(
        QStringLiteral("(owner_contact_id = ? OR (? <> '' AND owner_user_id_hash = ?)) "
                       "AND recipient_contact_id IS NULL AND access_level <> 'read' AND is_revoked = 0"),
        {contactId, userIdHash, userIdHash});
}

QCoro::Task<QList<SharedItem>>
SharingRepository::getActiveSharesForRecipientIdentity(QString contactId, std::optional<QString> userIdHash)
{
    const QString hash = userIdHash.value_or(QString());
    return select(
        QStringLiteral("(recipient_contact_id = ? OR (? <> '' AND recipient_user_id_hash = ?)) AND ") + kOwn +
            QStringLiteral(" AND is_revoked = 0"),
        {contactId, hash, hash}, QStringLiteral("shared_at, share_id"));
}

QCoro::Task<QList<SharedItem>> SharingRepository::getActiveSharesForReconcile()
{
    return selectLive();
}

QCoro::Task<QList<SharedItem>> SharingRepository::getPendingRevokedSharesForUser(QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return QList<SharedItem>{};
    }
    co_return co_await select(QStringLiteral("recipient_user_id_hash = ? AND ") + kOwn +
                                  QStringLiteral(" AND is_revoked = 1"),
                              {userIdHash});
}

QCoro::Task<QList<SharedItem>> SharingRepository::getPendingRevokedSharesForContact(QString contactId)
{
    return select(QStringLiteral("recipient_contact_id = ? AND ") + kOwn +
                      QStringLiteral(" AND is_revoked = 1"),
                  {contactId});
}

// ---------------------------------------------------------------- writes

QCoro::Task<QList<SharedItem>> SharingRepository::shareItems(ShareItemsRequest request)
{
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
            if (c.queryValue(QStringLiteral("SELECT 1 FROM shared_items WHERE item_id = ? AND "
                                            "owner_contact_id IS NOT NULL LIMIT 1"),
                             {itemId})) {
                continue; // received from somebody else: not this user's to share
            }
            const std::optional<db::SharedItem> earlier =
                hash.isEmpty()
                    ? table.selectOne(c,
                                      QStringLiteral("item_id = ? AND recipient_contact_id = ? AND ") + kOwn,
                                      {itemId, request.recipientContactId}, QStringLiteral("shared_at DESC"))
                    : table.selectOne(
                          c, QStringLiteral("item_id = ? AND recipient_user_id_hash = ? AND ") + kOwn,
                          {itemId, hash}, QStringLiteral("shared_at DESC, share_id"));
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
            if (!hash.isEmpty()) {
                c.execute(QStringLiteral(
                              "DELETE FROM shared_items WHERE item_id = ? AND recipient_user_id_hash = ? "
                              "AND owner_contact_id IS NULL AND share_id <> ?"),
                          {itemId, hash, share.shareId});
            }
            db::SharedItemsCompanion row =
                db::SharedItemsCompanion::insert(share.shareId, itemId, share.accessLevel, share.sharedAt);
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
            made.append(share);
        }
        return made;
    });
    announceShares();
    co_return shared;
}

std::optional<SharedItem> SharingRepository::shareIn(db::AppDatabase& database, db::Connection& c,
                                                     const QString& shareId)
{
    const auto row = database.sharedItems().selectOne(c, QStringLiteral("share_id = ?"), {shareId});
    return row ? std::optional<SharedItem>(SharedItem(*row)) : std::nullopt;
}

std::optional<SharedItem> SharingRepository::storeReceived(db::AppDatabase& database, db::Connection& c,
                                                           const ReceivedShare& share)
{
    const auto contact =
        database.sharingContacts().selectOne(c, QStringLiteral("contact_id = ?"), {share.ownerContactId});
    std::optional<QString> email = share.ownerEmail;
    if (!email && contact) {
        email = contact->contactEmail;
    }
    std::optional<QString> hash = hasText(share.ownerUserIdHash) ? share.ownerUserIdHash : std::nullopt;
    if (!hash && contact && !contact->userIdHash.isEmpty()) {
        hash = contact->userIdHash;
    }
    if (!hash && email && !email->trimmed().isEmpty()) {
        hash = sync::hashUserId(*email);
    }
    if (hash) {
        c.execute(
            QStringLiteral("DELETE FROM shared_items WHERE item_id = ? AND owner_contact_id IS NOT NULL "
                           "AND owner_user_id_hash = ? AND share_id <> ?"),
            {share.itemId, *hash, share.shareId});
    } else {
        c.execute(QStringLiteral("DELETE FROM shared_items WHERE item_id = ? AND owner_contact_id = ? "
                                 "AND share_id <> ?"),
                  {share.itemId, share.ownerContactId, share.shareId});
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
    row.sharingSetupUpdatedAt = db::Nullable<qint64>(share.sharingSetupUpdatedAt.value_or(share.sharedAt));
    row.lastUpdatedByDeviceId = share.lastUpdatedByDeviceId;
    row.lastUpdatedAt = share.lastUpdatedAt;
    database.sharedItems().insertOnConflictUpdate(c, row);
    return shareIn(database, c, share.shareId);
}

std::optional<SharedItem> SharingRepository::setGatewayOwnDevice(db::AppDatabase& database, db::Connection& c,
                                                                 const QString& shareId,
                                                                 const std::optional<QString>& deviceId)
{
    c.execute(QStringLiteral("UPDATE shared_items SET gateway_own_device_id = ? WHERE share_id = ?"),
              {nullable(deviceId), shareId});
    return shareIn(database, c, shareId);
}

QCoro::Task<void> SharingRepository::receiveSharedItem(ReceivedShare share)
{
    db::AppDatabase* database = &m_database;
    co_await inTransaction(m_database,
                           [database, share](db::Connection& c) { storeReceived(*database, c, share); });
    announceShares();
}

QCoro::Task<void> SharingRepository::revokeShare(QString shareId)
{
    return setColumns(shareId, QStringLiteral("is_revoked = 1, sharing_setup_updated_at = ?"), {m_clock()});
}

QCoro::Task<void> SharingRepository::deleteShare(QString shareId)
{
    co_await m_database.execute(QStringLiteral("DELETE FROM shared_items WHERE share_id = ?"), {shareId});
    announceShares();
}

QCoro::Task<void> SharingRepository::updateLastSynced(QString shareId, qint64 time)
{
    return setColumns(shareId, QStringLiteral("last_synced_at = ?"), {time}, Shown::no);
}

QCoro::Task<void> SharingRepository::setLastUpdated(QString shareId, qint64 time, QString deviceId)
{
    return setColumns(shareId, QStringLiteral("last_updated_at = ?, last_updated_by_device_id = ?"),
                      {time, deviceId});
}

QCoro::Task<void> SharingRepository::updateAccessLevel(QString shareId, QString accessLevel)
{
    return setColumns(shareId, QStringLiteral("access_level = ?, sharing_setup_updated_at = ?"),
                      {accessLevel, m_clock()});
}

QCoro::Task<void> SharingRepository::updateExpiry(QString shareId, std::optional<qint64> expiresAt)
{
    return setColumns(shareId, QStringLiteral("expires_at = ?, sharing_setup_updated_at = ?"),
                      {nullable(expiresAt), m_clock()});
}

QCoro::Task<SharedItem> SharingRepository::applyOwnerAccessLevel(SharedItem share, QString accessLevel)
{
    const qint64 now = m_clock();
    db::AppDatabase* database = &m_database;
    SharedItem applied = co_await inTransaction(m_database, [database, share, accessLevel,
                                                             now](db::Connection& c) {
        const auto& table = database->sharedItems();
        const QList<db::SharedItem> candidates =
            hasText(share.recipientUserIdHash)
                ? table.select(c, QStringLiteral("item_id = ? AND recipient_user_id_hash = ? AND ") + kOwn,
                               {share.itemId, *share.recipientUserIdHash},
                               QStringLiteral("shared_at DESC, share_id"))
                : table.select(c, QStringLiteral("share_id = ?"), {share.shareId});
        if (candidates.isEmpty()) {
            return share;
        }
        const QString kept = candidates.front().shareId;
        for (qsizetype i = 1; i < candidates.size(); ++i) {
            c.execute(QStringLiteral("DELETE FROM shared_items WHERE share_id = ?"), {candidates[i].shareId});
        }
        c.execute(QStringLiteral("UPDATE shared_items SET access_level = ?, sharing_setup_updated_at = ? "
                                 "WHERE share_id = ?"),
                  {accessLevel, now, kept});
        const auto row = table.selectOne(c, QStringLiteral("share_id = ?"), {kept});
        return row ? SharedItem(*row) : share;
    });
    announceShares();
    co_return applied;
}

QCoro::Task<void> SharingRepository::clearAllShares()
{
    co_await m_database.execute(QStringLiteral("DELETE FROM shared_items"), {});
    announceShares();
}

// ---------------------------------------------------------------- identity repair

QCoro::Task<int> SharingRepository::collapseDuplicateShares()
{
    const QList<SharedItem> rows = co_await select(QString(), {}, QStringLiteral("share_id"));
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
            continue;
        }
        groups[row.itemId + QLatin1Char('\x1f') + (row.isOwn() ? QStringLiteral("o") : QStringLiteral("r")) +
               QLatin1Char('\x1f') + identity]
            .append(row);
    }
    QStringList doomed;
    for (auto& group : groups) {
        if (group.size() < 2) {
            continue;
        }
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
    db::SqlArgs args(doomed.begin(), doomed.end());
    co_await m_database.execute(
        QStringLiteral("DELETE FROM shared_items WHERE share_id IN ") + placeholders(doomed.size()), args);
    announceShares();
    co_return int(doomed.size());
}

QCoro::Task<void> SharingRepository::migrateContactShares(QString oldContactId, QString newContactId)
{
    db::AppDatabase* database = &m_database;
    co_await inTransaction(m_database, [database, oldContactId, newContactId](db::Connection& c) {
        const auto& table = database->sharedItems();
        for (const QString& column :
             {QStringLiteral("recipient_contact_id"), QStringLiteral("owner_contact_id")}) {
            const QString where = column + QStringLiteral(" = ?");
            const auto sources = table.select(c, where, {oldContactId}, QStringLiteral("rowid"));
            if (!sources.isEmpty()) {
                QHash<QString, db::SharedItem> targets;
                for (const auto& target : table.select(c, where, {newContactId}, QStringLiteral("rowid"))) {
                    targets.insert(target.itemId, target);
                }
                for (const auto& source : sources) {
                    const auto it = targets.constFind(source.itemId);
                    if (it == targets.cend()) {
                        continue;
                    }
                    const QString older = source.sharedAt < it->sharedAt ? source.shareId : it->shareId;
                    c.execute(QStringLiteral("DELETE FROM shared_items WHERE share_id = ?"), {older});
                }
            }
            c.execute(QStringLiteral("UPDATE shared_items SET ") + column + QStringLiteral(" = ? WHERE ") +
                          where,
                      {newContactId, oldContactId});
        }
    });
    announceShares();
}

QCoro::Task<int> SharingRepository::healNullOwnerUserIdHash(QString ownerContactId,
                                                            std::optional<QString> ownerEmail,
                                                            QString userIdHash)
{
    const bool byEmail = ownerEmail && !ownerEmail->trimmed().isEmpty();
    co_return co_await m_database.execute(
        QStringLiteral(
            "UPDATE shared_items SET owner_user_id_hash = ? WHERE owner_contact_id IS NOT NULL AND "
            "(owner_user_id_hash IS NULL OR owner_user_id_hash = '') AND "
            "(owner_contact_id = ? OR (? AND owner_email = ?))"),
        {userIdHash, ownerContactId, qint64(byEmail ? 1 : 0),
         byEmail ? db::SqlValue(*ownerEmail) : db::SqlValue()});
}

QCoro::Task<QList<SharedItem>> SharingRepository::getReceivedSharesMissingOwnerIdentity()
{
    return select(kReceived + QStringLiteral(" AND (owner_user_id_hash IS NULL OR owner_user_id_hash = '')"),
                  {});
}

QCoro::Task<void> SharingRepository::updateOwnerUserIdHash(QString shareId, std::optional<QString> hash)
{
    return setColumns(shareId, QStringLiteral("owner_user_id_hash = ?"), {nullable(hash)});
}

QCoro::Task<void> SharingRepository::updateGatewayOwnDeviceId(QString shareId,
                                                              std::optional<QString> deviceId)
{
    return setColumns(shareId, QStringLiteral("gateway_own_device_id = ?"), {nullable(deviceId)}, Shown::no);
}

QCoro::Task<void> SharingRepository::reassignReceivedShareOwner(QString newOwnerContactId, QString shareId)
{
    return setColumns(shareId, QStringLiteral("owner_contact_id = ?"), {newOwnerContactId});
}

QCoro::Task<void> SharingRepository::reassignOwnerShareRecipient(QString newRecipientContactId,
                                                                 QString shareId)
{
    return setColumns(shareId, QStringLiteral("recipient_contact_id = ?"), {newRecipientContactId});
}

QCoro::Task<int> SharingRepository::deleteReceivedSharesOwnedBy(QString userIdHash)
{
    const int deleted = co_await m_database.execute(
        QStringLiteral(
            "DELETE FROM shared_items WHERE recipient_contact_id IS NULL AND owner_contact_id IS NOT NULL "
            "AND owner_user_id_hash = ?"),
        {userIdHash});
    if (deleted > 0) {
        announceShares();
    }
    co_return deleted;
}

QCoro::Task<QSet<QString>> SharingRepository::dropSharesWithPeopleLocally(QSet<QString> contactIds,
                                                                          QSet<QString> userIdHashes)
{
    if (contactIds.isEmpty() && userIdHashes.isEmpty()) {
        co_return QSet<QString>{};
    }
    db::SqlArgs ids(contactIds.begin(), contactIds.end());
    db::SqlArgs hashes(userIdHashes.begin(), userIdHashes.end());
    // An empty IN () is not SQL; a set that names nobody matches nothing.
    const QString inIds = ids.empty() ? QStringLiteral("(NULL)") : placeholders(qsizetype(ids.size()));
    const QString inHashes =
        hashes.empty() ? QStringLiteral("(NULL)") : placeholders(qsizetype(hashes.size()));
    db::SqlArgs both = ids;
    both.insert(both.end(), hashes.begin(), hashes.end());
    const auto received = co_await select(
        QStringLiteral("recipient_contact_id IS NULL AND owner_contact_id IS NOT NULL "
                       "AND (owner_contact_id IN ") +
            inIds + QStringLiteral(" OR owner_user_id_hash IN ") + inHashes + QStringLiteral(")"),
        both);
    db::SqlArgs all = both;
    all.insert(all.end(), both.begin(), both.end());
    co_await m_database.execute(
        QStringLiteral("DELETE FROM shared_items WHERE (recipient_contact_id IS NULL AND "
                       "owner_contact_id IS NOT NULL AND (owner_contact_id IN ") +
            inIds + QStringLiteral(" OR owner_user_id_hash IN ") + inHashes +
            QStringLiteral(")) OR recipient_contact_id IN ") + inIds +
            QStringLiteral(" OR recipient_user_id_hash IN ") + inHashes,
        all);
    announceShares();
    QSet<QString> itemIds;
    for (const auto& share : received) {
        itemIds.insert(share.itemId);
    }
    co_return itemIds;
}

} // namespace quorvan::sharing
