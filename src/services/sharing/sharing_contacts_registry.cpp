#include "services/sharing/sharing_contacts_registry.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "services/sharing/sharing_log.h"

namespace quorvan::sharing {

namespace {
const QString kTableOrder = QStringLiteral("paired_at, contact_id");
}

SharingContactsRegistry::SharingContactsRegistry(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::select(QString where, db::SqlArgs args)
{
    QList<SharingContact> out;
    for (const auto& row : co_await m_database.sharingContacts().select(where, args, kTableOrder)) {
        out.append(SharingContact(row));
    }
    co_return out;
}

QCoro::Task<std::optional<SharingContact>> SharingContactsRegistry::getContact(QString contactId)
{
    const auto row =
        co_await m_database.sharingContacts().selectOne(QStringLiteral("contact_id = ?"), {contactId});
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContacts()
{
    co_return co_await select(QStringLiteral("is_active = 1"), {});
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContactsForReconcile()
{
    co_return co_await getActiveContacts();
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContactsForUserId(QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return QList<SharingContact>{};
    }
    co_return co_await select(QStringLiteral("is_active = 1 AND user_id_hash = ?"), {userIdHash});
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getOtherActiveContactsForUser(QString contactId,
                                                                                          QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return QList<SharingContact>{};
    }
    co_return co_await select(QStringLiteral("is_active = 1 AND user_id_hash = ? AND contact_id <> ?"),
                              {userIdHash, contactId});
}

QCoro::Task<std::optional<SharingContact>>
SharingContactsRegistry::getActiveGatewayForUser(QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return std::nullopt;
    }
    db::AppDatabase* database = &m_database;
    const auto row = co_await onDb(m_database, [database, userIdHash](db::Connection& c) {
        return database->sharingContacts().gatewayOf(c, userIdHash);
    });
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getShadowContacts()
{
    co_return co_await select(QStringLiteral("public_key = ''"), {});
}

QCoro::Task<QSet<QString>> SharingContactsRegistry::getRealContactUserHashes()
{
    QSet<QString> out;
    for (const auto& c : co_await select(QStringLiteral("is_active = 1 AND public_key <> ''"), {})) {
        out.insert(c.userIdHash);
    }
    co_return out;
}

QCoro::Task<QSet<QString>> SharingContactsRegistry::getRealBridgeUserHashes()
{
    QSet<QString> out = co_await getRealContactUserHashes();
    out.remove(QString());
    co_return out;
}

QCoro::Task<QMap<QString, QList<SharingContact>>> SharingContactsRegistry::getGatewayConflicts()
{
    QMap<QString, QList<SharingContact>> groups;
    for (const auto& c :
         co_await select(QStringLiteral("is_active = 1 AND is_gateway = 1 AND public_key <> ''"), {})) {
        groups[c.userIdHash].append(c);
    }
    for (auto it = groups.begin(); it != groups.end();) {
        it = it->size() < 2 ? groups.erase(it) : std::next(it);
    }
    co_return groups;
}

QCoro::Task<void> SharingContactsRegistry::addContact(SharingContact contact)
{
    // An upsert rather than a replace: the holder of the connection is the change applier's to set.
    co_await m_database.execute(
        QStringLiteral(
            "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
            "contact_email, "
            "paired_at, last_seen_at, is_active, auto_sync, is_gateway, gateway_device_id, vault_title) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(contact_id) DO UPDATE SET "
            "contact_name = excluded.contact_name, public_key = excluded.public_key, "
            "user_id_hash = excluded.user_id_hash, contact_email = excluded.contact_email, "
            "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at, "
            "is_active = excluded.is_active, auto_sync = excluded.auto_sync, is_gateway = "
            "excluded.is_gateway, "
            "gateway_device_id = excluded.gateway_device_id, vault_title = excluded.vault_title"),
        {contact.contactId, contact.contactName, contact.publicKey, contact.userIdHash, contact.contactEmail,
         contact.pairedAt, contact.lastSeenAt, contact.isActive, contact.autoSync, contact.isGateway,
         contact.gatewayDeviceId, contact.vaultTitle});
}

QCoro::Task<void> SharingContactsRegistry::setGateway(QString contactId,
                                                      std::optional<QString> gatewayDeviceId, bool isGateway)
{
    co_await m_database.execute(
        QStringLiteral(
            "UPDATE sharing_contacts SET is_gateway = ?, gateway_device_id = ? WHERE contact_id = ?"),
        {isGateway, gatewayDeviceId, contactId});
}

QCoro::Task<void> SharingContactsRegistry::setAutoSync(QString contactId, bool enabled)
{
    co_await m_database.execute(
        QStringLiteral("UPDATE sharing_contacts SET auto_sync = ? WHERE contact_id = ?"),
        {enabled, contactId});
}

QCoro::Task<void> SharingContactsRegistry::setVaultTitle(QString contactId, std::optional<QString> title)
{
    co_await m_database.execute(
        QStringLiteral("UPDATE sharing_contacts SET vault_title = ? WHERE contact_id = ?"),
        {title, contactId});
}

QCoro::Task<void> SharingContactsRegistry::updateLastSeen(QString contactId, qint64 time)
{
    co_await m_database.execute(
        QStringLiteral("UPDATE sharing_contacts SET last_seen_at = ? WHERE contact_id = ?"),
        {time, contactId});
}

QCoro::Task<void> SharingContactsRegistry::removeContact(QString contactId, QString reason)
{
    const auto before = co_await getContact(contactId);
    qCDebug(lcSharing).noquote() << "SharingContacts: removeContact(" + contactId + ", \"" + reason + "\") " +
                                        (before ? QStringLiteral("isActive=") +
                                                      (before->isActive ? QStringLiteral("true")
                                                                        : QStringLiteral("false"))
                                                : QStringLiteral("absent"));
    co_await m_database.execute(
        QStringLiteral("UPDATE sharing_contacts SET is_active = 0 WHERE contact_id = ?"), {contactId});
}

QCoro::Task<void> SharingContactsRegistry::removeShadowsForUser(QString userIdHash, QString keepContactId)
{
    if (userIdHash.isEmpty()) {
        co_return;
    }
    co_await m_database.execute(
        QStringLiteral(
            "DELETE FROM sharing_contacts WHERE user_id_hash = ? AND public_key = '' AND contact_id <> ?"),
        {userIdHash, keepContactId});
}

QCoro::Task<void> SharingContactsRegistry::deleteContacts(QStringList contactIds)
{
    if (contactIds.isEmpty()) {
        co_return;
    }
    db::SqlArgs args;
    QStringList marks;
    for (const auto& id : contactIds) {
        args.emplace_back(id);
        marks << QStringLiteral("?");
    }
    co_await m_database.execute(
        QStringLiteral("DELETE FROM sharing_contacts WHERE contact_id IN (%1)").arg(marks.join(u',')), args);
}

QCoro::Task<void> SharingContactsRegistry::clearAllContacts()
{
    co_await m_database.execute(QStringLiteral("DELETE FROM sharing_contacts"));
}

} // namespace quorvan::sharing
