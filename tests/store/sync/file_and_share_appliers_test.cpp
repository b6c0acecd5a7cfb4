/*
 * Checks how changes from other devices are applied to files, shares and contacts. File changes
 * run through a whole batch, which also records them in change_log, so these tests look at both
 * the vault_files row and the log. Share and contact changes go straight to their appliers inside
 * a transaction, without the log. Throughout, timestamps decide whether an incoming change may
 * replace what is held, and removals leave a trace so that older copies do not bring the entry
 * back.
 */
#include "store/sync/file_op_applier.h"
#include "store/sync/remote_change_applier.h"
#include "store/sync/share_contact_appliers.h"
#include "store/sync/sync_data_error.h"

#include "store/sync/sync_db_fixture.h"

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

// Builds a change for item i. Passing no file makes an operation without a body, as a device sends
// it when it holds just the number.
SyncChange fileChange(const QString& opId, const QString& opType, qint64 ts, std::optional<Json> file,
                      const QString& source = "x", qint64 seq = 1)
{
    SyncChange c;
    c.opId = opId;
    c.itemId = QStringLiteral("i");
    c.opType = opType;
    c.timestamp = ts;
    c.sourceDeviceId = source;
    c.sequence = seq;
    c.file = std::move(file);
    return c;
}

// A complete payload for file-1. Names, type and key are Base64 text because JSON holds no raw
// bytes. Tests vary the time, which decides between versions, the checksum, which stands for the
// content, and the name.
Json filePayload(qint64 lastModified, const char* checksum = "c1", const char* name = "bmFtZQ==")
{
    return Json{{"id", "file-1"},        {"itemId", "i"},
                {"encryptedName", name}, {"encryptedMimeType", "bWltZQ=="},
                {"sizeBytes", 10},       {"cipherSize", 50},
                {"checksum", checksum},  {"dekWrapped", "ZGVr"},
                {"hasThumbnail", false}, {"sortOrder", 0},
                {"createdAt", 1},        {"lastModified", lastModified},
                {"tombstone", false},    {"lastEditedByDeviceId", "x"}};
}

class FileApplierTest : public SyncDbTest {
  protected:
    void SetUp() override
    {
        SyncDbTest::SetUp();
        // The item has to exist, because applying a file change recounts its file_count.
        addItem("i", 1);
    }
    BatchOutcome apply(const QList<SyncChange>& changes)
    {
        return quorvan::test::awaitTask(RemoteChangeApplier(*database).applyBatch(changes, "own"));
    }
    // The column name is joined into the SQL, since a name cannot be bound as a parameter; pass
    // literals here.
    qint64 column(const char* name)
    {
        return integer(QStringLiteral("SELECT ") + QLatin1String(name) +
                       QStringLiteral(" FROM vault_files WHERE id = 'file-1'"));
    }
};

TEST_F(FileApplierTest, NewUpsertWaitsForItsBlobAndRecounts)
{
    apply({fileChange("a", "file_upsert", 10, filePayload(10))});
    // The change brings just the description of the file, so its blob counts as absent until it
    // arrives separately.
    EXPECT_EQ(column("blob_available"), 0);
    EXPECT_EQ(column("tombstone"), 0);
    // The payload names no blob format, so this is the value a row gets without one.
    EXPECT_EQ(column("blob_format"), 1);
    EXPECT_EQ(integer("SELECT file_count FROM items WHERE id = 'i'"), 1);
    // The log keeps the body as it was received, so it can be passed on unchanged.
    EXPECT_EQ(text("SELECT CAST(payload AS TEXT) FROM change_log WHERE op_id = 'a'"),
              QString::fromStdString(filePayload(10).dump()));
}

TEST_F(FileApplierTest, BlobStaysAvailableOnlyForTheSameChecksum)
{
    apply({fileChange("a", "file_upsert", 10, filePayload(10))});
    // Plays the arrival of the blob, which the applier itself does not bring about.
    exec("UPDATE vault_files SET blob_available = 1");
    // Newer, with another name but the same checksum: the content is unchanged and the blob at
    // hand still fits.
    apply({fileChange("b", "file_upsert", 20, filePayload(20, "c1", "bmV3"), "x", 2)});
    EXPECT_EQ(column("blob_available"), 1);
    // A new checksum means other content, so the blob at hand no longer belongs to the row.
    apply({fileChange("c", "file_upsert", 30, filePayload(30, "c2"), "x", 3)});
    EXPECT_EQ(column("blob_available"), 0);
}

TEST_F(FileApplierTest, DeletionsTombstone)
{
    // The file was not known here and the deletion names just the ids. A row is made all the same,
    // with an empty name, to hold the tombstone.
    Json unknown{{"id", "file-1"}, {"itemId", "i"}};
    apply({fileChange("a", "file_delete", 10, unknown)});
    EXPECT_EQ(column("tombstone"), 1);
    EXPECT_EQ(column("blob_available"), 0);
    EXPECT_EQ(integer("SELECT length(encrypted_name) FROM vault_files"), 0);
    EXPECT_EQ(integer("SELECT file_count FROM items WHERE id = 'i'"), 0);

    // Removing the row lets the second way of deleting start from a live file again.
    exec("DELETE FROM vault_files");
    apply({fileChange("b", "file_upsert", 20, filePayload(20), "x", 2)});
    Json tomb = filePayload(30);
    // An upsert that carries a tombstone has the same effect as a file_delete.
    tomb["tombstone"] = true;
    apply({fileChange("c", "file_upsert", 30, tomb, "x", 3)});
    EXPECT_EQ(column("tombstone"), 1);
    EXPECT_EQ(integer("SELECT file_count FROM items WHERE id = 'i'"), 0);
}

TEST_F(FileApplierTest, OlderOperationIsRecordedButLeavesTheRow)
{
    apply({fileChange("a", "file_upsert", 20, filePayload(20))});
    // Time 10 loses to 20, so the row keeps checksum c1. The operation is logged nonetheless, or
    // the sequence of y would show a gap.
    apply({fileChange("b", "file_upsert", 10, filePayload(10, "c9"), "y", 1)});
    EXPECT_EQ(text("SELECT checksum FROM vault_files"), "c1");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM change_log WHERE op_id = 'b'"), 1);
}

TEST_F(FileApplierTest, MissingLastModifiedUsesTheOperationTime)
{
    // The 0 does not matter, as the key is erased next; the row then has to take the 77 of the
    // operation.
    Json p = filePayload(0);
    p.erase("lastModified");
    apply({fileChange("a", "file_upsert", 77, p)});
    EXPECT_EQ(column("last_modified"), 77);
}

// Covers both directions: an operation without a body must not wipe a stored one, and a stored
// entry without a body is completed when the body comes.
TEST_F(FileApplierTest, HoleKeepsItsStoredPayloadAndIsFilledLater)
{
    addLog("a", "x", 1, "file_upsert", "i", QByteArray("{\"id\":\"kept\"}"));
    // The database is handed over as a parameter and not captured, because captures live in the
    // lambda object and not in the coroutine's frame.
    quorvan::test::awaitTask([](db::AppDatabase& database) -> QCoro::Task<> {
        co_await database.transaction([](db::Connection& c) {
            FileOpApplier::recordRemoteFileOp(c, fileChange("a", "file_upsert", 10, std::nullopt));
        });
    }(*database));
    EXPECT_EQ(text("SELECT CAST(payload AS TEXT) FROM change_log WHERE op_id = 'a'"), R"({"id":"kept"})");

    // The log already knows operation h but lacks its body. The same operation arriving with one
    // must therefore be applied and not dismissed as a duplicate.
    addLog("h", "x", 2, "file_upsert", "i");
    apply({fileChange("h", "file_upsert", 10, filePayload(10), "x", 2)});
    EXPECT_EQ(text("SELECT checksum FROM vault_files"), "c1");
    EXPECT_EQ(integer("SELECT payload IS NULL FROM change_log WHERE op_id = 'h'"), 0);
}

TEST_F(FileApplierTest, UnsafeFileIdsAndMistypedValuesFailTheBatch)
{
    // An id with path parts, an empty one and one of 65 characters are each refused. Reusing
    // operation a in every round works because a failed batch leaves no log entry behind.
    for (const Json& id : {Json("../../etc/passwd"), Json(""), Json(std::string(65, 'a'))}) {
        Json p = filePayload(10);
        p["id"] = id;
        EXPECT_THROW(apply({fileChange("a", "file_upsert", 10, p)}), SyncDataError);
    }
    Json p = filePayload(10);
    // Text where a number belongs fails the whole batch; no default is put in its place.
    p["sizeBytes"] = "ten";
    EXPECT_THROW(apply({fileChange("a", "file_upsert", 10, p)}), SyncDataError);
    // Undecodable Base64 under the byte keys gives empty bytes instead.
    p = filePayload(10);
    p["dekWrapped"] = "***";
    apply({fileChange("a", "file_upsert", 10, p)});
    EXPECT_EQ(integer("SELECT length(dek_wrapped) FROM vault_files"), 0);
    // Four attempts failed and one succeeded, so a single entry shows that the failed ones were
    // undone completely.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM change_log"), 1);
}

// ---------------------------------------------------------------- shares and contacts

class ShareContactTest : public SyncDbTest {
  protected:
    template <class Fn> auto onWorker(Fn fn) { return awaitFuture(database->transaction(std::move(fn))); }
    // Calls the applier directly, past the batch and its log, which is why one operation id can
    // serve for all changes. The operation type decides which of the two bodies is filled and
    // which applier runs.
    void change(const QString& opType, qint64 ts, const Json& body)
    {
        SyncChange c;
        c.opId = QStringLiteral("op");
        c.opType = opType;
        c.timestamp = ts;
        c.sourceDeviceId = QStringLiteral("x");
        (SyncChange::isShareOpType(opType) ? c.share : c.contact) = body;
        onWorker([c](db::Connection& con) {
            if (c.isShareOp()) {
                ShareApplier::applyRemoteShareChange(con, c);
            } else {
                ContactApplier::applyRemoteContactChange(con, c);
            }
            return 0;
        });
    }
    // An empty owner is stored as null, which marks a share given out by this user; a set owner
    // marks a received one.
    void addShare(const QString& id, const QString& owner, const QString& recipientHash, qint64 setupAt,
                  const QString& ownerHash = QString())
    {
        exec("INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at, "
             "is_revoked, "
             "recipient_user_id_hash, owner_user_id_hash, sharing_setup_updated_at) VALUES (?, 'i', ?, "
             "'read', 1, 0, ?, ?, ?)",
             {id, owner.isEmpty() ? db::SqlValue() : db::SqlValue(owner), recipientHash, ownerHash, setupAt});
    }
    // An empty key makes a shadow contact, one known here without the means to reach it.
    void addContact(const QString& id, const QString& key, const QString& person, qint64 pairedAt,
                    bool active = true)
    {
        exec("INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, paired_at, "
             "is_active, "
             "auto_sync, is_gateway) VALUES (?, 'n', ?, ?, ?, ?, 1, 0)",
             {id, key, person, pairedAt, active});
    }
};

TEST_F(ShareContactTest, RevokeOfAnOwnShareMarksEveryMatchingRow)
{
    addItem("i", 1);
    addShare("s1", {}, "h", 1);
    addShare("s2", {}, "h", 2);
    // Share id s9 is held nowhere, yet both rows are revoked, because item and recipient match.
    // They take the operation's time, 50, as their new setup time.
    change("share_revoke", 50, Json{{"shareId", "s9"}, {"itemId", "i"}, {"recipientUserIdHash", "h"}});
    EXPECT_EQ(
        integer("SELECT COUNT(*) FROM shared_items WHERE is_revoked = 1 AND sharing_setup_updated_at = 50"),
        2);
    // Here the share id is known but the recipient differs from the row's. One row is then deleted
    // and not marked, which leaves one of the two.
    change("share_revoke", 60, Json{{"shareId", "s1"}, {"itemId", "i"}, {"recipientUserIdHash", "other"}});
    EXPECT_EQ(integer("SELECT COUNT(*) FROM shared_items"), 1);
}

// Checks that a received share gives way to an equally old or newer setup, and that one owner
// keeps one share per item.
TEST_F(ShareContactTest, UpsertsRespectTheNewestSetupAndOneSharePerOwner)
{
    addItem("i", 1);
    addShare("r1", "c1", "", 10, "ownerA");
    addShare("r2", "c2", "", 10, "ownerB");
    const Json older{
        {"shareId", "r3"},       {"itemId", "i"}, {"ownerContactId", "c1"},    {"ownerUserIdHash", "ownerA"},
        {"accessLevel", "read"}, {"sharedAt", 1}, {"sharingSetupUpdatedAt", 9}};
    // Setup time 9 is older than the 10 of r1 from the same owner, so nothing is stored.
    change("share_upsert", 1, older);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM shared_items WHERE share_id = 'r3'"), 0);
    Json same = older;
    // An equal setup time is enough: r3 takes the place of r1, while r2 stays because it comes
    // from another owner.
    same["sharingSetupUpdatedAt"] = 10;
    change("share_upsert", 1, same);
    EXPECT_EQ(
        text("SELECT group_concat(share_id) FROM (SELECT share_id FROM shared_items ORDER BY share_id)"),
        "r2,r3");
    Json mistyped = same;
    mistyped["sharedAt"] = "yesterday";
    EXPECT_THROW(change("share_upsert", 1, mistyped), SyncDataError);
}

TEST_F(ShareContactTest, ReconciledListSkipsRevokedAndEqualRows)
{
    addItem("i", 1);
    const Json share{{"shareId", "s1"},
                     {"itemId", "i"},
                     {"recipientUserIdHash", "h"},
                     {"accessLevel", "read"},
                     {"sharedAt", 1}};
    Json revoked = share;
    revoked["shareId"] = "s2";
    revoked["isRevoked"] = true;
    // The result names the items whose shares changed. The live share is new and reports its item.
    const QStringList first = onWorker([=](db::Connection& c) {
        return ShareApplier::applyReconciledShares(c, {share, revoked});
    });
    EXPECT_EQ(first, QStringList{"i"});
    // The same share again matches the stored row, so no item is reported as changed.
    const QStringList again =
        onWorker([=](db::Connection& c) { return ShareApplier::applyReconciledShares(c, {share}); });
    EXPECT_TRUE(again.isEmpty());
}

// Another own device may still hold a live copy of a share this one removed: only a copy set
// up after the removal brings it back, by operation or by share list.
TEST_F(ShareContactTest, ARemovedShareOutweighsOlderCopies)
{
    addItem("i", 1);
    addShare("s1", {}, "h", 10);
    // Deleting the row alone would let any old copy back in; the removal is therefore remembered
    // with its time, 50.
    onWorker([](db::Connection& c) {
        c.execute(QStringLiteral("DELETE FROM shared_items WHERE share_id = 's1'"));
        ShareApplier::rememberRemovedShare(c, QStringLiteral("s1"), 50);
        return 0;
    });
    // Share s2 was not held here at all, but its revocation at 70 has to be remembered just the
    // same.
    change("share_revoke", 70, Json{{"shareId", "s2"}, {"itemId", "i"}, {"ownerContactId", "c"}});
    const Json live{{"shareId", "s1"},       {"itemId", "i"}, {"recipientUserIdHash", "h"},
                    {"accessLevel", "read"}, {"sharedAt", 1}, {"sharingSetupUpdatedAt", 10}};
    Json unstamped = live;
    unstamped.erase("sharingSetupUpdatedAt");
    Json received = live;
    received["shareId"] = "s2";
    received["ownerContactId"] = "c";
    received["sharingSetupUpdatedAt"] = 70;
    // Three copies that must lose: one set up at 10 against a removal at 50, one without a setup
    // time, and one set up at exactly 70, the time of its removal.
    for (const Json& stale : {live, unstamped, received}) {
        EXPECT_TRUE(onWorker([stale](db::Connection& c) {
                        return ShareApplier::applyReconciledShares(c, {stale});
                    }).isEmpty())
            << stale.dump();
        // The operation's own time of 80 is later than both removals and still does not help,
        // since the setup time decides.
        change("share_upsert", 80, stale);
        EXPECT_EQ(integer("SELECT COUNT(*) FROM shared_items"), 0) << stale.dump();
    }
    Json renewed = live;
    // One past the removal at 50 is enough to bring the share back.
    renewed["sharingSetupUpdatedAt"] = 51;
    EXPECT_EQ(
        onWorker([renewed](db::Connection& c) { return ShareApplier::applyReconciledShares(c, {renewed}); }),
        QStringList{"i"});
}

// A contact with a key leaves a teardown to be done with its gateway; one without a key can simply
// go.
TEST_F(ShareContactTest, ContactRevokeOwesATeardownOnceForAKeyedContact)
{
    addContact("k", "PEM", "p", 5);
    addContact("s", "", "q", 5);
    const Json byUser{{"contactId", "k"}, {"removedByUser", true}};
    change("contact_revoke", 10, byUser);
    // The second revocation finds k already noted, so the list does not hold it twice.
    change("contact_revoke", 11, byUser);
    EXPECT_EQ(text(R"(SELECT "value" FROM app_settings WHERE "key" = 'sharing_owed_gateway_teardowns')"),
              R"(["k"])");
    // The keyed contact's row stays, in contrast to s below, which has no key and is deleted at
    // once.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sharing_contacts WHERE contact_id = 'k'"), 1);
    change("contact_revoke", 10, Json{{"contactId", "s"}, {"removedByUser", true}});
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sharing_contacts WHERE contact_id = 's'"), 0);
    // Demoting k with time 1 must not take its key away.
    change("contact_demote", 1, Json{{"contactId", "k"}});
    EXPECT_EQ(text("SELECT public_key FROM sharing_contacts WHERE contact_id = 'k'"), "PEM");
    // A setting that cannot be parsed reads as an empty list and not as an error.
    exec(R"(UPDATE app_settings SET "value" = 'not json' WHERE "key" = 'sharing_owed_gateway_teardowns')");
    EXPECT_TRUE(
        onWorker([](db::Connection& c) { return ContactApplier::readOwedGatewayTeardowns(c); }).isEmpty());
}

TEST_F(ShareContactTest, ShadowContacts)
{
    addContact("keyed", "PEM", "held-here", 5);
    // This person is already held here through a keyed contact, so the shadow is not added, even
    // though its pairing time of 9 is later than 5.
    change("contact_upsert", 1, Json{{"contactId", "new"}, {"userIdHash", "held-here"}, {"pairedAt", 9}});
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sharing_contacts"), 1);

    // Neither a keyless contact nor an inactive one with a key holds its place: the newer shadow s
    // replaces both for person p, and keyed stays because it belongs to someone else.
    addContact("old-shadow", "", "p", 5);
    addContact("old-inactive", "K", "p", 4, false);
    change("contact_upsert", 1,
           Json{{"contactId", "s"},
                {"userIdHash", "p"},
                {"pairedAt", 9},
                {"vaultTitle", std::string(60, 'v')},
                {"heldByDeviceId", "dev"}});
    EXPECT_EQ(text("SELECT group_concat(contact_id) FROM (SELECT contact_id FROM sharing_contacts ORDER BY "
                   "contact_id)"),
              "keyed,s");
    // A title of 60 characters is cut to 50 on arrival.
    EXPECT_EQ(text("SELECT vault_title FROM sharing_contacts WHERE contact_id = 's'"), QString(50, 'v'));
    EXPECT_EQ(text("SELECT held_by_device_id FROM sharing_contacts WHERE contact_id = 's'"), "dev");
}

} // namespace
