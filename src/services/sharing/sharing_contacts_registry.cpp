#include "services/sharing/sharing_contacts_registry.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "services/sharing/sharing_log.h"

namespace quorvan::sharing {

namespace {

QList<SharingContact> records(const QList<db::SharingContact>& rows)
{
    QList<SharingContact> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.append(SharingContact(row));
    }
    return out;
}

} // namespace

SharingContactsRegistry::SharingContactsRegistry(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
}

template <class F> auto SharingContactsRegistry::onTable(F job)
{
    return onDb(m_database, [table = &m_database.sharingContacts(), job = std::move(job)](db::Connection& c) {
        return job(*table, c);
    });
}

QCoro::Task<QList<SharingContact>>
SharingContactsRegistry::list(QList<db::SharingContact> (db::SharingContactsTable::*read)(db::Connection&)
                                  const)
{
    co_return records(co_await onTable(
        [read](const db::SharingContactsTable& t, db::Connection& c) { return (t.*read)(c); }));
}

QCoro::Task<std::optional<SharingContact>> SharingContactsRegistry::getContact(QString contactId)
{
    const auto row = co_await onTable([contactId](const db::SharingContactsTable& t, db::Connection& c) {
        return t.contact(c, contactId);
    });
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContacts()
{
    return list(&db::SharingContactsTable::active);
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContactsForReconcile()
{
    return getActiveContacts();
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContactsForUserId(QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return QList<SharingContact>{};
    }
    co_return records(co_await onTable([userIdHash](const db::SharingContactsTable& t, db::Connection& c) {
        return t.activeOfUser(c, userIdHash);
    }));
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getOtherActiveContactsForUser(QString contactId,
                                                                                          QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return QList<SharingContact>{};
    }
    co_return records(
        co_await onTable([userIdHash, contactId](const db::SharingContactsTable& t, db::Connection& c) {
            return t.otherActiveOfUser(c, userIdHash, contactId);
        }));
}

QCoro::Task<std::optional<SharingContact>>
SharingContactsRegistry::getActiveGatewayForUser(QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return std::nullopt;
    }
    const auto row = co_await onTable([userIdHash](const db::SharingContactsTable& t, db::Connection& c) {
        return t.gatewayOf(c, userIdHash);
    });
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getShadowContacts()
{
    return list(&db::SharingContactsTable::keyless);
}

QCoro::Task<QSet<QString>> SharingContactsRegistry::getRealContactUserHashes()
{
    QSet<QString> out;
    for (const auto& c : co_await list(&db::SharingContactsTable::activeWithKey)) {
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
    for (const auto& c : co_await list(&db::SharingContactsTable::activeGatewaysWithKey)) {
        groups[c.userIdHash].append(c);
    }
    for (auto it = groups.begin(); it != groups.end();) {
        it = it->size() < 2 ? groups.erase(it) : std::next(it);
    }
    co_return groups;
}

QCoro::Task<void> SharingContactsRegistry::addContact(SharingContact contact)
{
    co_await onTable([contact](const db::SharingContactsTable& t, db::Connection& c) { t.save(c, contact); });
}

QCoro::Task<void> SharingContactsRegistry::setGateway(QString contactId,
                                                      std::optional<QString> gatewayDeviceId, bool isGateway)
{
    co_await onTable(
        [contactId, gatewayDeviceId, isGateway](const db::SharingContactsTable& t, db::Connection& c) {
            return t.setGateway(c, contactId, gatewayDeviceId, isGateway);
        });
}

QCoro::Task<void> SharingContactsRegistry::setAutoSync(QString contactId, bool enabled)
{
    co_await onTable([contactId, enabled](const db::SharingContactsTable& t, db::Connection& c) {
        return t.setAutoSync(c, contactId, enabled);
    });
}

QCoro::Task<void> SharingContactsRegistry::setVaultTitle(QString contactId, std::optional<QString> title)
{
    co_await m_database.sharingContacts().setVaultTitle(contactId, title);
}

QCoro::Task<void> SharingContactsRegistry::updateLastSeen(QString contactId, qint64 time)
{
    co_await onTable([contactId, time](const db::SharingContactsTable& t, db::Connection& c) {
        return t.setLastSeen(c, contactId, time);
    });
}

QCoro::Task<void> SharingContactsRegistry::removeContact(QString contactId, QString reason)
{
    const auto before = co_await getContact(contactId);
    qCDebug(lcSharing).noquote() << "SharingContacts: removeContact(" + contactId + ", \"" + reason + "\") " +
                                        (before ? QStringLiteral("isActive=") +
                                                      (before->isActive ? QStringLiteral("true")
                                                                        : QStringLiteral("false"))
                                                : QStringLiteral("absent"));
    co_await onTable([contactId](const db::SharingContactsTable& t, db::Connection& c) {
        return t.deactivate(c, contactId);
    });
}

QCoro::Task<void> SharingContactsRegistry::removeShadowsForUser(QString userIdHash, QString keepContactId)
{
    if (userIdHash.isEmpty()) {
        co_return;
    }
    co_await onTable([userIdHash, keepContactId](const db::SharingContactsTable& t, db::Connection& c) {
        return t.removeKeylessOfUser(c, userIdHash, keepContactId);
    });
}

QCoro::Task<void> SharingContactsRegistry::deleteContacts(QStringList contactIds)
{
    if (contactIds.isEmpty()) {
        co_return;
    }
    co_await onTable([contactIds](const db::SharingContactsTable& t, db::Connection& c) {
        return t.removeContacts(c, contactIds);
    });
}

QCoro::Task<void> SharingContactsRegistry::clearAllContacts()
{
    co_await m_database.sharingContacts().remove();
}

} // namespace quorvan::sharing
