/*
 * Reads and writes the sharing_contacts table from coroutines, either with jobs sent to the
 * database worker through onTable or with the table's own awaitable calls. Reads turn the database
 * rows into the sharing layer's SharingContact before giving them out. Writes are awaited and then
 * announced on the vault's change feed, so a write that throws announces nothing. The coroutines
 * take the task scope's guard before their first await and check it after each one, because the
 * registry may be gone by the time the database answers.
 */
#include "services/sharing/sharing_contacts_registry.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/sharing/sharing_log.h"

namespace quorvan::sharing {

namespace {

// Rows keep the order in which the table gave them; no rows give an empty list.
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

// The announcement names the table, not the contact, so a listener learns that some row changed
// but not which. Call it only after the write has been awaited, or a view could read the old rows
// again.
void SharingContactsRegistry::announceContacts() const
{
    m_database.changes().announceTables({QStringLiteral("sharing_contacts")});
}

// The table's address is taken on the calling side, so the lambda carries no this pointer and the
// worker does not reach through the registry. Jobs capture their arguments by value because they
// run apart from the frame that made them. The return type is deduced from the body, so this
// definition has to stay above the methods that call it.
template <class F> auto SharingContactsRegistry::onTable(F job)
{
    return onDb(m_database, [table = &m_database.sharingContacts(), job = std::move(job)](db::Connection& c) {
        return job(*table, c);
    });
}

// Shared body of the look-ups whose table query needs nothing but a connection: the caller names
// the query by member pointer, and it is called on the worker. Queries with further arguments use
// onTable directly.
QCoro::Task<QList<SharingContact>>
SharingContactsRegistry::list(QList<db::SharingContact> (db::SharingContactsTable::*read)(db::Connection&)
                                  const)
{
    const auto alive = m_tasks.guard();
    const auto rows = co_await onTable(
        [read](const db::SharingContactsTable& t, db::Connection& c) { return (t.*read)(c); });
    alive.check();
    co_return records(rows);
}

// An unknown id is not an error but gives nullopt, which removeContact relies on for its log line.
QCoro::Task<std::optional<SharingContact>> SharingContactsRegistry::getContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    const auto row = co_await onTable([contactId](const db::SharingContactsTable& t, db::Connection& c) {
        return t.contact(c, contactId);
    });
    alive.check();
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContacts()
{
    return list(&db::SharingContactsTable::active);
}

// Gives exactly the set of getActiveContacts, so a change to that query changes this one too.
// Neither is a coroutine: both hand on the task of list, which holds the guard.
QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContactsForReconcile()
{
    return getActiveContacts();
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContactsForUserId(QString userIdHash)
{
    const auto alive = m_tasks.guard();
    if (userIdHash.isEmpty()) {
        co_return QList<SharingContact>{};
    }
    const auto rows = co_await onTable([userIdHash](const db::SharingContactsTable& t, db::Connection& c) {
        return t.activeOfUser(c, userIdHash);
    });
    alive.check();
    co_return records(rows);
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getOtherActiveContactsForUser(QString contactId,
                                                                                          QString userIdHash)
{
    const auto alive = m_tasks.guard();
    if (userIdHash.isEmpty()) {
        co_return QList<SharingContact>{};
    }
    const auto rows =
        co_await onTable([userIdHash, contactId](const db::SharingContactsTable& t, db::Connection& c) {
            // The table takes the hash first and the contact id second, the reverse of this
            // method's parameters. Both are QString, so a mix-up would still compile.
            return t.otherActiveOfUser(c, userIdHash, contactId);
        });
    alive.check();
    co_return records(rows);
}

QCoro::Task<std::optional<SharingContact>>
SharingContactsRegistry::getActiveGatewayForUser(QString userIdHash)
{
    const auto alive = m_tasks.guard();
    if (userIdHash.isEmpty()) {
        co_return std::nullopt;
    }
    const auto row = co_await onTable([userIdHash](const db::SharingContactsTable& t, db::Connection& c) {
        return t.gatewayOf(c, userIdHash);
    });
    alive.check();
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getShadowContacts()
{
    return list(&db::SharingContactsTable::keyless);
}

QCoro::Task<QSet<QString>> SharingContactsRegistry::getRealContactUserHashes()
{
    const auto alive = m_tasks.guard();
    const auto keyed = co_await list(&db::SharingContactsTable::activeWithKey);
    alive.check();
    QSet<QString> out;
    for (const auto& c : keyed) {
        // The set counts a person with several keyed devices once: contacts with the hashes a, a
        // and b give {a, b}.
        out.insert(c.userIdHash);
    }
    co_return out;
}

QCoro::Task<QSet<QString>> SharingContactsRegistry::getRealBridgeUserHashes()
{
    const auto alive = m_tasks.guard();
    QSet<QString> out = co_await getRealContactUserHashes();
    alive.check();
    // Qt compares and hashes a null QString like an empty one, so this drops the entry whichever
    // of the two was stored.
    out.remove(QString());
    co_return out;
}

QCoro::Task<QMap<QString, QList<SharingContact>>> SharingContactsRegistry::getGatewayConflicts()
{
    const auto alive = m_tasks.guard();
    const auto gateways = co_await list(&db::SharingContactsTable::activeGatewaysWithKey);
    alive.check();
    QMap<QString, QList<SharingContact>> groups;
    for (const auto& c : gateways) {
        groups[c.userIdHash].append(c);
    }
    for (auto it = groups.begin(); it != groups.end();) {
        // erase gives the iterator after the removed entry, so the loop header has no increment;
        // stepping an erased iterator would be invalid. If person a has one gateway and person b
        // two, a is dropped and only b's list of two remains.
        it = it->size() < 2 ? groups.erase(it) : std::next(it);
    }
    co_return groups;
}

QCoro::Task<void> SharingContactsRegistry::addContact(SharingContact contact)
{
    const auto alive = m_tasks.guard();
    co_await onTable([contact](const db::SharingContactsTable& t, db::Connection& c) { t.save(c, contact); });
    alive.check();
    announceContacts();
}

// What the table call returns is not looked at, so the contacts are announced even when no row
// matched the id.
QCoro::Task<void> SharingContactsRegistry::setGateway(QString contactId,
                                                      std::optional<QString> gatewayDeviceId, bool isGateway)
{
    const auto alive = m_tasks.guard();
    co_await onTable(
        [contactId, gatewayDeviceId, isGateway](const db::SharingContactsTable& t, db::Connection& c) {
            return t.setGateway(c, contactId, gatewayDeviceId, isGateway);
        });
    alive.check();
    announceContacts();
}

QCoro::Task<void> SharingContactsRegistry::setAutoSync(QString contactId, bool enabled)
{
    const auto alive = m_tasks.guard();
    co_await onTable([contactId, enabled](const db::SharingContactsTable& t, db::Connection& c) {
        return t.setAutoSync(c, contactId, enabled);
    });
    alive.check();
    announceContacts();
}

QCoro::Task<void> SharingContactsRegistry::setVaultTitle(QString contactId, std::optional<QString> title)
{
    const auto alive = m_tasks.guard();
    // This table call is awaitable itself and takes no connection, so it does not go through
    // onTable; the check and the announcement follow as in the other writes.
    co_await m_database.sharingContacts().setVaultTitle(contactId, title);
    alive.check();
    announceContacts();
}

// Writes and announces on each call. Spacing out a run of calls for one contact is up to the
// caller, as SharingBookkeeping::touchSharingContact does.
QCoro::Task<void> SharingContactsRegistry::updateLastSeen(QString contactId, qint64 time)
{
    const auto alive = m_tasks.guard();
    co_await onTable([contactId, time](const db::SharingContactsTable& t, db::Connection& c) {
        return t.setLastSeen(c, contactId, time);
    });
    alive.check();
    announceContacts();
}

// The reason is only logged, not stored. The first read serves the log line alone: a contact that
// is absent or already inactive is still passed to deactivate. Read and write are separate jobs,
// so the logged state may have changed by the time of the write.
QCoro::Task<void> SharingContactsRegistry::removeContact(QString contactId, QString reason)
{
    const auto alive = m_tasks.guard();
    const auto before = co_await getContact(contactId);
    alive.check();
    qCDebug(lcSharing).noquote() << "SharingContacts: removeContact(" + contactId + ", \"" + reason + "\") " +
                                        (before ? QStringLiteral("isActive=") +
                                                      (before->isActive ? QStringLiteral("true")
                                                                        : QStringLiteral("false"))
                                                : QStringLiteral("absent"));
    co_await onTable([contactId](const db::SharingContactsTable& t, db::Connection& c) {
        return t.deactivate(c, contactId);
    });
    alive.check();
    announceContacts();
}

QCoro::Task<void> SharingContactsRegistry::removeShadowsForUser(QString userIdHash, QString keepContactId)
{
    const auto alive = m_tasks.guard();
    // Leaving here skips the announcement as well, since nothing was written.
    if (userIdHash.isEmpty()) {
        co_return;
    }
    co_await onTable([userIdHash, keepContactId](const db::SharingContactsTable& t, db::Connection& c) {
        return t.removeKeylessOfUser(c, userIdHash, keepContactId);
    });
    alive.check();
    announceContacts();
}

QCoro::Task<void> SharingContactsRegistry::deleteContacts(QStringList contactIds)
{
    const auto alive = m_tasks.guard();
    // An empty list ends without a database job and without waking the views.
    if (contactIds.isEmpty()) {
        co_return;
    }
    co_await onTable([contactIds](const db::SharingContactsTable& t, db::Connection& c) {
        return t.removeContacts(c, contactIds);
    });
    alive.check();
    announceContacts();
}

QCoro::Task<void> SharingContactsRegistry::clearAllContacts()
{
    const auto alive = m_tasks.guard();
    co_await m_database.sharingContacts().remove();
    alive.check();
    announceContacts();
}

} // namespace quorvan::sharing
