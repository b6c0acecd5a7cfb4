/*
 * Maps rows of the sharing_contacts table to SharingContact values and back. Plain look-ups go
 * through the table object, while the gateway look-up runs as a job on the database worker. An
 * absent row becomes nullopt, not an error.
 */
#include "core/sharing/sharing_contacts_registry.h"

#include "data/db/app_database.h"
#include "data/repositories/db_access.h"

namespace quorvan::sharing {

SharingContactsRegistry::SharingContactsRegistry(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
}

QCoro::Task<std::optional<SharingContact>> SharingContactsRegistry::getContact(QString contactId)
{
    const auto row =
        co_await m_database.sharingContacts().selectOne(QStringLiteral("contact_id = ?"), {contactId});
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<QList<SharingContact>> SharingContactsRegistry::getActiveContacts()
{
    QList<SharingContact> out;
    // The contact_id tie-break keeps the order stable for contacts with the same paired_at.
    for (const auto& row : co_await m_database.sharingContacts().select(
             QStringLiteral("is_active = 1"), {}, QStringLiteral("paired_at, contact_id"))) {
        out.append(SharingContact(row));
    }
    co_return out;
}

QCoro::Task<std::optional<SharingContact>>
SharingContactsRegistry::getActiveGatewayForUser(QString userIdHash)
{
    // Without this check an empty hash would be searched for like a real one and could match rows
    // that hold an empty hash.
    if (userIdHash.isEmpty()) {
        co_return std::nullopt;
    }
    // The job runs on the database worker and captures this plain pointer, so the database must
    // outlive the job.
    db::AppDatabase* database = &m_database;
    const auto row = co_await onDb(m_database, [database, userIdHash](db::Connection& c) {
        return database->sharingContacts().gatewayOf(c, userIdHash);
    });
    co_return row ? std::optional<SharingContact>(SharingContact(*row)) : std::nullopt;
}

QCoro::Task<void> SharingContactsRegistry::addContact(SharingContact contact)
{
    // Replace mode supersedes a colliding row instead of failing. Nothing is merged from the old
    // row, so the caller has to pass the complete contact.
    co_await m_database.sharingContacts().insert(
        db::SharingContactsCompanion{
            .contactId = contact.contactId,
            .contactName = contact.contactName,
            .publicKey = contact.publicKey,
            .userIdHash = contact.userIdHash,
            .contactEmail = contact.contactEmail,
            .pairedAt = contact.pairedAt,
            .lastSeenAt = contact.lastSeenAt,
            .isActive = contact.isActive,
            .autoSync = contact.autoSync,
            .isGateway = contact.isGateway,
            .gatewayDeviceId = contact.gatewayDeviceId,
            .vaultTitle = contact.vaultTitle,
            .heldByDeviceId = contact.heldByDeviceId,
        },
        db::InsertMode::Replace);
}

QCoro::Task<void> SharingContactsRegistry::updateLastSeen(QString contactId, qint64 time)
{
    // An unknown contact id updates no row and raises no error.
    co_await m_database.execute(
        QStringLiteral("UPDATE sharing_contacts SET last_seen_at = ? WHERE contact_id = ?"),
        {time, contactId});
}

} // namespace quorvan::sharing
