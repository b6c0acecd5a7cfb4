/*
 * Checks how SharingBookkeeping turns share, contact and item changes into change_log rows,
 * notices on the vault's change feed and calls to its two sync hooks. The fixture counts hook
 * calls and collects notices, so a test can compare what was written with what was announced. A
 * second group covers InviteService, which builds a mailto link and hands it to an opener
 * callback. No mail program is involved there, since the tests pass lambdas as openers.
 */
#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/sharing/invite_service.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_fixture.h"

#include <QSignalSpy>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

class SharingBookkeepingTest : public SharingDbTest {
  protected:
    void SetUp() override
    {
        // The base set-up has to run first, because it creates the database, change log, device
        // identity and contact store that the bookkeeping is built from.
        SharingDbTest::SetUp();
        // The hooks are positional: the first counts local changes, the second counts requests to
        // sync shared changes at once.
        books = std::make_unique<SharingBookkeeping>(
            *database, *changeLog, *device, *contacts,
            SharingSyncHooks{[this] { ++localChanges; }, [this] { ++sharedSyncs; }});
        QObject::connect(&database->changes(), &VaultChangeNotifier::changed, &heard,
                         [this](const VaultChange& change) { notices << change; });
    }
    void TearDown() override
    {
        heard.disconnect();
        // The bookkeeping was built over the contact store and database that the base tear-down
        // destroys, so it goes before them.
        books.reset();
        SharingDbTest::TearDown();
    }
    // Returns the newest payload of one operation type, going by the highest sequence. Without
    // such a row the result is JSON null, which lets tests tell "never logged" apart from "logged
    // with empty fields".
    nlohmann::json lastPayload(const QString& opType)
    {
        const auto rows =
            query("SELECT payload FROM change_log WHERE op_type = ? ORDER BY sequence DESC", {opType});
        if (rows.empty()) {
            return nullptr;
        }
        return nlohmann::json::parse(rows.front().at(0).toBytes().toStdString());
    }

    std::unique_ptr<SharingBookkeeping> books;
    int localChanges = 0;
    int sharedSyncs = 0;
    // What the vault's feed told the views, in order.
    QObject heard;
    QList<VaultChange> notices;
};

TEST_F(SharingBookkeepingTest, ShareChangeGoesToTheLogWithItsJson)
{
    SharedItem s;
    s.shareId = "s1";
    s.itemId = "i1";
    s.recipientContactId = QStringLiteral("bob");
    s.accessLevel = "read";
    s.sharedAt = 3;
    run(books->recordShareChange(s, kShareUpsert));
    const auto payload = lastPayload(kShareUpsert);
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload.at("shareId"), "s1");
    // Pins the number of keys in the payload: a field added to or dropped from the logged share
    // fails here until the count is changed on purpose.
    EXPECT_EQ(payload.size(), 18u);
    // SQL yields 1 for a true comparison, so this checks that the row's own item_id column is
    // filled, not just the JSON.
    EXPECT_EQ(integer("SELECT item_id = 'i1' FROM change_log WHERE op_type = 'share_upsert'"), 1);
    EXPECT_EQ(localChanges, 1);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.front().kinds, VaultChangeKinds(VaultChangeKind::shares));
    EXPECT_EQ(notices.front().itemIds, QStringList{"i1"});
}

TEST_F(SharingBookkeepingTest, TouchRaisesVersionOfDeletedItemsTooAndSkipsMissingOnes)
{
    addItem("gone", 1000, true);
    run(books->touchSharedItem("gone"));
    EXPECT_EQ(integer("SELECT version FROM items WHERE id = 'gone'"), 2);
    EXPECT_EQ(integer("SELECT last_edited_by_device_id = 'device-a' FROM items WHERE id = 'gone'"), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM change_log WHERE item_id = 'gone'"), 1);
    run(books->touchSharedItem("never"));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM change_log WHERE item_id = 'never'"), 0);
    ASSERT_EQ(notices.size(), 1); // the touch of the missing item told nobody
    // Tests a single flag rather than equality, so the notice may carry further kinds beside
    // items.
    EXPECT_TRUE(notices.front().kinds.testFlag(VaultChangeKind::items));
    EXPECT_EQ(notices.front().itemIds, QStringList{"gone"});
}

TEST_F(SharingBookkeepingTest, TouchWhoseLogEntryFailsLeavesTheItemAsItWas)
{
    addItem("kept", 1000, false);
    // The trigger makes each insert into change_log abort, so the touch cannot finish. The item
    // row must then still have version 1 and no editing device, which shows that row update and
    // log entry stand or fall together.
    exec(QStringLiteral(
        "CREATE TRIGGER refuse_log BEFORE INSERT ON change_log BEGIN SELECT RAISE(ABORT, 'no room'); END"));
    EXPECT_ANY_THROW(run(books->touchSharedItem("kept")));
    EXPECT_EQ(integer("SELECT version FROM items WHERE id = 'kept'"), 1);
    EXPECT_EQ(integer("SELECT last_edited_by_device_id IS NULL FROM items WHERE id = 'kept'"), 1);
    EXPECT_TRUE(notices.isEmpty());
}

TEST_F(SharingBookkeepingTest, ContactOperationsHideTheKeyAndSkipKeylessUpserts)
{
    const SharingContact keyless = contact("shadow", "h", QString());
    // A contact without a public key leaves no upsert in the log, yet the local-change hook still
    // runs once.
    run(books->recordContactChange(keyless, kContactUpsert));
    EXPECT_TRUE(lastPayload(kContactUpsert).is_null());
    EXPECT_EQ(localChanges, 1);
    EXPECT_TRUE(notices.isEmpty()); // nothing written here: the contact store announced its own write
    // The missing key only holds back upserts: a demotion of the same keyless contact is logged
    // and announced.
    run(books->recordContactChange(keyless, kContactDemote));
    EXPECT_FALSE(lastPayload(kContactDemote).is_null());
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.front().kinds, VaultChangeKinds(VaultChangeKind::shares));

    run(books->recordContactChange(contact("bob", "h", "SECRET-KEY"), kContactRevoke, true));
    const auto payload = lastPayload(kContactRevoke);
    EXPECT_EQ(payload.at("publicKey"), "");
    EXPECT_EQ(payload.at("heldByDeviceId"), "device-a");
    EXPECT_EQ(payload.at("removedByUser"), true);
    run(books->recordContactChange(contact("bob", "h", "SECRET-KEY"), kContactUpsert));
    // Without the removal flag the key is left out entirely, not written as false.
    EXPECT_FALSE(lastPayload(kContactUpsert).contains("removedByUser"));
}

TEST_F(SharingBookkeepingTest, SeenContactGetsItsTime)
{
    addContact(contact("bob"));
    // Clears whatever adding the contact announced, so that the counts below belong to the touches
    // alone.
    notices.clear();
    run(books->touchSharingContact("bob", 4242));
    EXPECT_EQ(integer("SELECT last_seen_at FROM sharing_contacts WHERE contact_id = 'bob'"), 4242);
    // The contacts screen shows when a contact was last seen: the time reaches it from the feed.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.front().kinds, VaultChangeKinds(VaultChangeKind::shares));
    run(books->touchSharingContact("bob", 4243)); // within a second: nothing written, nobody told
    EXPECT_EQ(notices.size(), 1);
    books->syncSharedChangeNow();
    // A count of exactly 1 also shows that neither touch above called this hook.
    EXPECT_EQ(sharedSyncs, 1);
}

struct LinkCase {
    const char* name;
    QString email;
    QByteArray encoded;
};

class InviteLinkEncoding : public ::testing::TestWithParam<LinkCase> {};

TEST_P(InviteLinkEncoding, EncodesTheAddressAsAUriComponent)
{
    const QUrl link = InviteService::inviteLink(GetParam().email, "Hi there", "a\nb & c");
    // Subject and body are the same for each case and test the encoding too: a space becomes %20
    // rather than a plus sign, the line break %0A and the ampersand %26, which would otherwise
    // start a new mailto field.
    EXPECT_EQ(link.toEncoded(), "mailto:" + GetParam().encoded + "?subject=Hi%20there&body=a%0Ab%20%26%20c");
}

// The plus and at signs are escaped, while the marks in the Unreserved row pass through unchanged.
// Non-ASCII text is escaped per UTF-8 byte, so ö becomes the two escapes %C3%B6.
INSTANTIATE_TEST_SUITE_P(
    Table, InviteLinkEncoding,
    ::testing::Values(LinkCase{"Plain", "first.last-x_y@example.org", "first.last-x_y%40example.org"},
                      LinkCase{"Plus", "a+tag@x.org", "a%2Btag%40x.org"},
                      LinkCase{"Unreserved", "!~*'()", "!~*'()"},
                      LinkCase{"Unicode", QString::fromUtf8("jö@x.de"), "j%C3%B6%40x.de"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InviteService, EmptyAddressOpensNothingAndFailureIsReported)
{
    const AppLocalizations en = AppLocalizations::forLanguage(QStringLiteral("en"));
    int opened = 0;
    // This opener would report success, so the false result can only come from the empty address,
    // and the count proves the opener was not called.
    EXPECT_FALSE(InviteService::sendInvite(QString(), en, [&](const QUrl&) { return ++opened > 0; }));
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(InviteService::sendInvite("a@b.c", en, [](const QUrl&) { return false; }));
    QUrl seen;
    EXPECT_TRUE(InviteService::sendInvite("a@b.c", en, [&](const QUrl& url) {
        seen = url;
        return true;
    }));
    EXPECT_TRUE(seen.toEncoded().contains("subject=Join%20me%20on%20Quorvan"));
    EXPECT_TRUE(seen.toEncoded().contains("Learn%20more%3A%20https%3A%2F%2Fquorvan.app"));
}

TEST(InviteService, UsesTheInterfaceLanguage)
{
    const AppLocalizations de = AppLocalizations::forLanguage(QStringLiteral("de"));
    const QUrl link = InviteService::inviteLink("a@b.c", de);
    // The expected subject is taken from the translation itself, so rewording it does not break
    // the test. The check below then makes sure that German did not just fall back to the English
    // text.
    EXPECT_TRUE(link.toEncoded().contains(InviteService::encodeComponent(de.text("inviteSubject"))));
    EXPECT_NE(de.text("inviteSubject"), "Join me on Quorvan");
}

} // namespace
