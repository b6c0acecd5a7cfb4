/*
 * Gives the sharing tests a real vault database with a SharingRepository and a
 * SharingContactsRegistry over it. SetUp opens the vault through the base class and then builds
 * the stores, and TearDown undoes this in reverse, so derived fixtures must call the base SetUp
 * first and the base TearDown last. Helpers write raw share rows and contacts to start from, and
 * the repository's clock follows a member that tests can change.
 */
#pragma once

#include "services/app/device_info_service.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_repository.h"
#include "store/records/change_log_service.h"

#include "store/sync/sync_db_fixture.h"

#include <memory>

namespace quorvan::sharing::test {

using sync::test::awaitFuture;

// Blocks the test until the coroutine has finished and hands back its result; an exception from
// the task reaches the caller, which tests of failing writes depend on.
template <class T> T run(QCoro::Task<T> task)
{
    return quorvan::test::awaitTask(std::move(task));
}

inline constexpr qint64 kNow = 1'700'000'000'000;

// A real vault file with the share and contact stores over it, "now" pinned.
class SharingDbTest : public sync::test::SyncDbTest {
  public:
    // A raw row: own when `owner` is empty, received otherwise.
    struct Row {
        QString shareId;
        QString itemId = QStringLiteral("i1");
        QString owner;
        QString recipient;
        QString access = QStringLiteral("edit");
        // Left unset, this is stored as NULL, which is different from an expiry of 0.
        std::optional<qint64> expiresAt;
        qint64 sharedAt = 100;
        bool revoked = false;
        QString recipientHash;
        QString ownerHash;
        QString recipientEmail;
        QString ownerEmail;
        std::optional<qint64> setupAt;
        QString origin;
    };

  protected:
    void SetUp() override
    {
        SyncDbTest::SetUp();
        shares = std::make_unique<SharingRepository>(*database);
        // The lambda reads the member on each call, so a test can move time by assigning `now`
        // without setting the clock again.
        shares->setClock([this] { return now; });
        contacts = std::make_unique<SharingContactsRegistry>(*database);
        device = &vault->registry().deviceInfoService();
        changeLog = &vault->changeLog();
    }
    void TearDown() override
    {
        // The stores work on the vault's database, so they go before the base class closes it.
        contacts.reset();
        shares.reset();
        SyncDbTest::TearDown();
    }

    // Inserts directly with SQL, past the repository, so tests can create rows in whatever state
    // they need. Empty strings become NULL. A recipient is stored only when the owner is empty:
    // with owner "bob" and recipient "eve", the recipient column is NULL. The values must stay in
    // the order of the fourteen columns.
    void addShare(const Row& r)
    {
        auto opt = [](const QString& s) { return s.isEmpty() ? db::SqlValue() : db::SqlValue(s); };
        exec(QStringLiteral(
                 "INSERT INTO shared_items (share_id, item_id, owner_contact_id, recipient_contact_id, "
                 "access_level, expires_at, shared_at, is_revoked, recipient_user_id_hash, "
                 "owner_user_id_hash, recipient_email, owner_email, sharing_setup_updated_at, "
                 "origin_device_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
             {r.shareId, r.itemId, opt(r.owner), r.owner.isEmpty() ? opt(r.recipient) : db::SqlValue(),
              r.access, r.expiresAt ? db::SqlValue(*r.expiresAt) : db::SqlValue(), r.sharedAt, r.revoked,
              opt(r.recipientHash), opt(r.ownerHash), opt(r.recipientEmail), opt(r.ownerEmail),
              r.setupAt ? db::SqlValue(*r.setupAt) : db::SqlValue(), opt(r.origin)});
    }
    // Sorted by id and not by insertion, so expected lists must be in that order too. Revoked and
    // expired rows are included.
    QStringList shareIds()
    {
        QStringList ids;
        for (const auto& row : query(QStringLiteral("SELECT share_id FROM shared_items ORDER BY share_id"))) {
            ids << row.at(0).toText();
        }
        return ids;
    }
    // The default key is only a placeholder text, enough for stores that do not encrypt. Pass an
    // empty key for a keyless contact.
    SharingContact contact(const QString& id, const QString& hash = QString(), const QString& key = "pk",
                           std::optional<QString> email = std::nullopt)
    {
        SharingContact c;
        c.contactId = id;
        c.contactName = id + QStringLiteral(" device");
        c.publicKey = key;
        c.userIdHash = hash;
        c.contactEmail = email;
        c.pairedAt = 1;
        return c;
    }
    void addContact(const SharingContact& c) { run(contacts->addContact(c)); }

    qint64 now = kNow;
    std::unique_ptr<SharingRepository> shares;
    std::unique_ptr<SharingContactsRegistry> contacts;
    // Both pointers are borrowed from the vault and are usable only between SetUp and TearDown.
    DeviceIdentity* device = nullptr;
    ChangeLogService* changeLog = nullptr;
};

} // namespace quorvan::sharing::test
