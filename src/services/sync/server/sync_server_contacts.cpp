/*
 * Answers the server's questions about contacts straight from the sharing contacts table of the
 * application database, which it borrows and does not own. Single lookups and the title update
 * await the table, while the gateway query and the insert hand a lambda to the database. The two
 * reconcile lists stay empty here, so a reconcile reply built on this book lists no shares or
 * contacts.
 */
#include "services/sync/server/sync_server_collaborators.h"

#include "database/db/app_database.h"

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

QCoro::Task<std::optional<db::SharingContact>> ContactBookOverDatabase::getContact(QString contactId)
{
    co_return co_await m_database.sharingContacts().selectOne(QStringLiteral("contact_id = ?"), {contactId});
}

QCoro::Task<void> ContactBookOverDatabase::addContact(db::SharingContact contact)
{
    const auto* table = &m_database.sharingContacts();
    // The lambda captures the table pointer and a copy of the contact, so it holds nothing that
    // belongs to this coroutine's frame.
    co_await m_database.transaction(
        [table, contact](db::Connection& c) { table->insertRow(c, contact, db::InsertMode::Replace); });
}

QCoro::Task<std::optional<db::SharingContact>>
ContactBookOverDatabase::activeGatewayForUser(QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return std::nullopt;
    }
    const auto* table = &m_database.sharingContacts();
    co_return co_await m_database.run(
        [table, userIdHash](db::Connection& c) { return table->gatewayOf(c, userIdHash); });
}

QCoro::Task<QStringList> ContactBookOverDatabase::realBridgeUserHashes()
{
    co_return co_await m_database.sharingContacts().bridgeUserHashes();
}

QCoro::Task<void> ContactBookOverDatabase::setVaultTitle(QString contactId, std::optional<QString> title)
{
    co_await m_database.sharingContacts().setVaultTitle(contactId, title);
}

QCoro::Task<QList<Json>> ContactBookOverDatabase::activeSharesForReconcile()
{
    co_return QList<Json>();
}

QCoro::Task<QList<Json>> ContactBookOverDatabase::activeContactsForReconcile(QString)
{
    co_return QList<Json>();
}

} // namespace quorvan::sync
