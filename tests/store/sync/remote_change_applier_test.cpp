/*
 * Builds sync changes by hand, applies them as batches to a test database and checks the rows,
 * change log and version vectors that result. Three tables of cases drive most of the rules: how
 * an arriving change is weighed against the local row, how a full sync settles operations already
 * held, and how vacant numbers give way. Each case prepares local rows first, applies its change,
 * then reads the database back, so the expectations rest on stored state as well as on the
 * returned outcome. The single tests after the tables cover what needs several changes or several
 * batches, such as echoes, sequence gaps, collisions and batches that must leave nothing behind.
 */
#include "store/sync/remote_change_applier.h"
#include "store/sync/sync_data_error.h"

#include "store/sync/sync_db_fixture.h"
#include "support/case_name.h"

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

// Passed to the applier as this device's id. A change whose source equals it is treated as one of
// this device's own operations coming back, with the extra sequence check that entails.
const QString kOwn = QStringLiteral("own");

// Builds a change with a full item body. The operation and its body share one time and one device,
// so a test that needs them to disagree must edit the body afterwards. Without a stamp the body
// carries a null contentModifiedAt, which the cases call unbound. A tombstone body is chosen
// separately from the operation type, so a removal can also carry a live body.
SyncChange itemChange(const QString& opId, const QString& opType, qint64 ts, const QString& source,
                      qint64 seq, std::optional<qint64> stamp, bool bodyTombstone = false,
                      const QString& itemId = "i")
{
    SyncChange c;
    c.opId = opId;
    c.itemId = itemId;
    c.opType = opType;
    c.timestamp = ts;
    c.sourceDeviceId = source;
    c.sequence = seq;
    c.item = Json{{"id", itemId.toStdString()},
                  {"type", "login"},
                  {"encryptedName", nullptr},
                  {"encryptedBlob", "AAEC"},
                  {"version", 2},
                  {"lastModified", ts},
                  {"tombstone", bodyTombstone},
                  {"size", 3},
                  {"lastEditedByDeviceId", source.toStdString()},
                  {"lastEditedByLabel", nullptr},
                  {"contentModifiedAt", stamp ? Json(*stamp) : Json(nullptr)}};
    c.links = QList<Json>();
    return c;
}

// Builds a deletion without an item body. With nothing to store, it can mark a row that exists but
// cannot leave a tombstone for an unknown item; for that, use itemChange with op::remove and a
// tombstone body.
SyncChange deleteChange(const QString& opId, qint64 ts, const QString& source, qint64 seq)
{
    SyncChange c;
    c.opId = opId;
    c.itemId = QStringLiteral("i");
    c.opType = op::remove;
    c.timestamp = ts;
    c.sourceDeviceId = source;
    c.sequence = seq;
    return c;
}

class ApplierTest : public SyncDbTest {
  protected:
    // Makes a new applier for each batch, so whatever a later batch knows of an earlier one comes
    // from the database. The mode for held operations stays at its default, under which a held
    // operation changes no row.
    BatchOutcome apply(const QList<SyncChange>& changes)
    {
        return quorvan::test::awaitTask(RemoteChangeApplier(*database).applyBatch(changes, kOwn));
    }
    // The same as apply, but in the mode where an operation already in the log may still bring its
    // row up to date.
    BatchOutcome settle(const QList<SyncChange>& changes)
    {
        return quorvan::test::awaitTask(RemoteChangeApplier(*database).applyBatch(
            changes, kOwn, RemoteChangeApplier::HeldOperations::settleRows));
    }
    // The table name is joined into the text because SQL cannot bind an identifier as a parameter;
    // pass table names written in the test.
    qint64 rows(const QString& table) { return integer(QStringLiteral("SELECT COUNT(*) FROM ") + table); }
};

// How the outcome must report item "i": in the applied set, in the kept set, or in neither, as for
// a bodiless deletion of an item this device does not have.
enum class Counted { applied, kept, neither };

struct BatchCase {
    const char* name;
    std::function<void(ApplierTest&)> setUp; // local rows
    SyncChange change;
    Counted counted;
    qint64 lastModifiedAfter; // of item "i", -1 when absent
    // Not read when lastModifiedAfter is -1, since there is then no row to look at.
    bool tombstoneAfter;
};

class ApplierBatchTable : public ApplierTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(ApplierBatchTable, DecidesAndRecords)
{
    const BatchCase& c = GetParam();
    c.setUp(*this);
    const BatchOutcome out = apply({c.change});
    EXPECT_EQ(out.appliedItemIds.contains("i"), c.counted == Counted::applied);
    EXPECT_EQ(out.keptItemIds.contains("i"), c.counted == Counted::kept);
    EXPECT_EQ(integer("SELECT last_modified FROM items WHERE id = 'i'"), c.lastModifiedAfter);
    if (c.lastModifiedAfter >= 0) {
        EXPECT_EQ(integer("SELECT tombstone FROM items WHERE id = 'i'"), c.tombstoneAfter ? 1 : 0);
    }
    // The comparison gives 1 only when a log row exists and its payload is null. This proves that
    // a change which lost to the local row is recorded too, as its number must count for the
    // origin.
    EXPECT_EQ(integer("SELECT payload IS NULL FROM change_log WHERE op_id = ?", {c.change.opId}), 1);
}

// The returned function runs later, from within the test, so it captures the arguments by value;
// captured references would dangle by then.
const auto live = [](qint64 t, std::optional<qint64> stamp = std::nullopt, QString editor = "own") {
    return [=](ApplierTest& f) { f.addItem("i", t, false, stamp, editor); };
};
// A live row last edited by "x" at `t`, whose edit is x's operation `sequence` on it.
const auto editedByX = [](qint64 t, qint64 sequence) {
    return [=](ApplierTest& f) {
        f.addItem("i", t, false, t, QStringLiteral("x"));
        f.addLog("e", "x", sequence);
    };
};
const auto nothing = [](ApplierTest&) {};

// A bound body is compared by stamp first when both sides have one: stamp 200 at time 40 beats
// stamp 100 at time 50. Equal stamps, or no local stamp, leave it to the time, and at equal times
// the greater editor id wins. Tombstones go by time, so stamp 900 at time 40 loses to 50. A
// deletion by the row's last editor also wins when its number follows that edit: 4 after 3 wins at
// time 40 against 50, while 4 before 5 falls back to the times.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplierBatchTable,
    ::testing::Values(BatchCase{"later_deletion_over_older_one_taken",
                                [](ApplierTest& f) { f.addItem("i", 10, true); },
                                deleteChange("d", 20, "x", 1), Counted::applied, 20, true},
                      BatchCase{"earlier_deletion_over_later_one_kept",
                                [](ApplierTest& f) { f.addItem("i", 30, true); },
                                deleteChange("d", 20, "x", 1), Counted::kept, 30, true},
                      BatchCase{"newer_stamp_older_time_accepted", live(50, 100),
                                itemChange("u", "update", 40, "x", 1, 200), Counted::applied, 40, false},
                      BatchCase{"older_stamp_newer_time_kept", live(50, 300),
                                itemChange("u", "update", 60, "x", 1, 200), Counted::kept, 50, false},
                      BatchCase{"equal_stamps_newer_time_accepted", live(50, 200),
                                itemChange("u", "update", 60, "x", 1, 200), Counted::applied, 60, false},
                      BatchCase{"delete_by_last_editor_wins", live(50, {}, "x"),
                                deleteChange("d", 40, "x", 1), Counted::applied, 40, true},
                      // The editor's numbers say which of its operations came last, not their arrival.
                      BatchCase{"delete_by_last_editor_after_its_edit_wins", editedByX(50, 3),
                                deleteChange("d", 40, "x", 4), Counted::applied, 40, true},
                      BatchCase{"delete_by_last_editor_before_its_edit_kept", editedByX(50, 5),
                                deleteChange("d", 40, "x", 4), Counted::kept, 50, false},
                      BatchCase{"delete_by_last_editor_before_an_older_edit_taken", editedByX(30, 5),
                                deleteChange("d", 40, "x", 4), Counted::applied, 40, true},
                      BatchCase{"delete_same_time_other_device", live(50), deleteChange("d", 50, "x", 1),
                                Counted::applied, 50, true},
                      BatchCase{"tie_editor_greater_kept", live(50, {}, "b"),
                                itemChange("u", "update", 50, "a", 1, 1), Counted::kept, 50, false},
                      BatchCase{"tombstone_body_ignores_stamp", live(50, 100),
                                itemChange("u", "update", 40, "x", 1, 900, true), Counted::kept, 50, false},
                      BatchCase{"unbound_create_refused", nothing, itemChange("u", "create", 40, "x", 1, {}),
                                Counted::kept, -1, false},
                      BatchCase{"delete_of_unknown_item", nothing, deleteChange("d", 40, "x", 1),
                                Counted::neither, -1, false},
                      BatchCase{"deletion_of_unknown_item_leaves_its_tombstone", nothing,
                                itemChange("d", op::remove, 40, "x", 1, 5, true), Counted::applied, 40, true},
                      BatchCase{"create_of_new_item", nothing, itemChange("u", "create", 40, "x", 1, 7),
                                Counted::applied, 40, false}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

// Operations held here already in a full sync the user started: where the sender's row differs
// from the one here, the later state is taken; the change log stays as it was.
struct SettleCase {
    const char* name;
    std::function<void(ApplierTest&)> setUp; // local rows; the operation "h" is held
    // The test logs this change's id, source and sequence before applying it, which is what makes
    // it a held operation.
    SyncChange change;
    bool taken;
    qint64 lastModifiedAfter; // of item "i", -1 when absent
    bool tombstoneAfter;
};

class ApplierSettleTable : public ApplierTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(ApplierSettleTable, TakesOnlyTheLaterState)
{
    const SettleCase& c = GetParam();
    c.setUp(*this);
    // Logged after the local rows are set up and before the batch. Without this entry the change
    // would count as a new arrival and the table would test the ordinary path.
    addLog(c.change.opId, c.change.sourceDeviceId, c.change.sequence);
    // Counted with the held entry included, so the later comparison shows that settling neither
    // adds nor removes a log row.
    const qint64 logRows = rows("change_log");
    const BatchOutcome out = settle({c.change});
    EXPECT_EQ(out.appliedItemIds.contains("i"), c.taken);
    EXPECT_EQ(integer("SELECT last_modified FROM items WHERE id = 'i'"), c.lastModifiedAfter);
    if (c.lastModifiedAfter >= 0) {
        EXPECT_EQ(integer("SELECT tombstone FROM items WHERE id = 'i'"), c.tombstoneAfter ? 1 : 0);
    }
    EXPECT_EQ(rows("change_log"), logRows);
    // The entry keeps the time addLog gave it. The changes in the table have times from 40 to 100,
    // so a log row rewritten from the change would show here.
    EXPECT_EQ(integer("SELECT timestamp FROM change_log WHERE op_id = ?", {c.change.opId}), 1000);
    // addLog writes no vector row, so zero means that settling did not touch the vectors either.
    EXPECT_EQ(rows("version_vectors"), 0);
}

// The same order of stamp, then time, holds here, but the deleting editor's numbers give no
// advantage: x's tombstone at 40 loses to x's live row at 50. At equal times a tombstone beats a
// live row (40 against 40), while an identical live state is left alone. An unbound body is left
// even when later, as with 40 against 20. Changes from this device itself are settled too, which
// is how a row it lost is restored.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplierSettleTable,
    ::testing::Values(
        SettleCase{"later_row_taken", live(30, 100), itemChange("h", "update", 40, "x", 1, 200), true, 40,
                   false},
        SettleCase{"smaller_stamp_left", live(40, 900), itemChange("h", "update", 50, "x", 1, 300), false, 40,
                   false},
        // The stamp decides before the time, as it does for an operation that arrives.
        SettleCase{"greater_stamp_of_an_earlier_time_taken", live(100, 50),
                   itemChange("h", "update", 60, "x", 1, 60), true, 60, false},
        SettleCase{"smaller_stamp_of_a_later_time_left", live(60, 60),
                   itemChange("h", "update", 100, "x", 1, 50), false, 60, false},
        // Rows carry no order of their editor's operations: its tombstone counts by the times.
        SettleCase{"earlier_tombstone_of_the_same_editor_left", live(50, 5, "x"),
                   itemChange("h", op::remove, 40, "x", 3, 5, true), false, 50, false},
        SettleCase{"same_state_left", live(40, 200, "x"), itemChange("h", "update", 40, "x", 1, 200), false,
                   40, false},
        SettleCase{"missing_row_taken", nothing, itemChange("h", "create", 40, kOwn, 1, 7), true, 40, false},
        SettleCase{"later_tombstone_over_live_row_taken", live(20, 5, kOwn),
                   itemChange("h", op::remove, 40, kOwn, 3, 5, true), true, 40, true},
        SettleCase{"earlier_tombstone_left", live(50, 5, kOwn),
                   itemChange("h", op::remove, 40, kOwn, 3, 5, true), false, 50, false},
        SettleCase{"tombstone_of_the_same_moment_taken", live(40, 5, kOwn),
                   itemChange("h", op::remove, 40, kOwn, 3, 5, true), true, 40, true},
        SettleCase{"later_live_row_over_tombstone_taken", [](ApplierTest& f) { f.addItem("i", 30, true, 5); },
                   itemChange("h", "update", 40, "x", 1, 5), true, 40, false},
        SettleCase{"unbound_body_left", live(20, 5), itemChange("h", "update", 40, "x", 1, {}), false, 20,
                   false}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

// The change would win by both measures, stamp 200 over 100 and time 40 over 30. The row stays at
// 30 because "h" is already in the log and this is not the settling mode.
TEST_F(ApplierTest, AHeldOperationOutsideTheUsersFullSyncChangesNothing)
{
    addItem("i", 30, false, 100);
    addLog("h", "x", 1);
    EXPECT_TRUE(apply({itemChange("h", "update", 40, "x", 1, 200)}).appliedItemIds.isEmpty());
    EXPECT_EQ(integer("SELECT last_modified FROM items WHERE id = 'i'"), 30);
}

// This device's own operations that its log no longer holds (it went back to a backup) come back
// from another device and are applied by the rule as any device's; the entry of its own origin
// follows the log. An echo of one it holds is passed over; one above the highest number it ever
// gave is refused.
TEST_F(ApplierTest, OwnOperationsTheLogNoLongerHoldsAreAppliedByTheRule)
{
    addLog("mine-1", kOwn, 1, "create");
    // The highest number this device ever gave is 3 although its log ends at 1, the state after
    // going back to a backup. Numbers 2 and 3 may therefore return, and 4 cannot be its own.
    exec("INSERT INTO app_settings (key, value) VALUES ('sync_highest_own_sequence', '3')");
    addItem("i", 20, false, 5, kOwn);
    EXPECT_THROW(apply({itemChange("never", "update", 90, kOwn, 4, 99)}), SyncDataError);
    // mine-2 is not in the log and wins with stamp 9 over 5. mine-1 is held, so its older body is
    // passed over even though it comes later in the batch.
    const BatchOutcome out = apply(
        {itemChange("mine-2", "update", 40, kOwn, 2, 9), itemChange("mine-1", "update", 10, kOwn, 1, 1)});
    EXPECT_TRUE(out.appliedItemIds.contains("i"));
    EXPECT_EQ(integer("SELECT last_modified FROM items WHERE id = 'i'"), 40);
    // Two rows, mine-1 and mine-2: the refused operation left no entry.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM change_log WHERE device_id = ?", {kOwn}), 2);
    // The log now holds 1 and 2 without a gap, so the entry is 2, not the 3 kept in the settings.
    EXPECT_EQ(integer("SELECT last_sequence_seen FROM version_vectors WHERE device_id = ?", {kOwn}), 2);
    // An own deletion that reached another device deletes the restored row.
    apply({itemChange("mine-3", op::remove, 50, kOwn, 3, 9, true)});
    EXPECT_EQ(integer("SELECT tombstone FROM items WHERE id = 'i'"), 1);
}

// The counterpart of the table's tie_editor_greater_kept: both times are 50, and the incoming
// editor "b" is greater than the local "a", so the change is taken.
TEST_F(ApplierTest, TieWithSmallerEditorIdIsAccepted)
{
    addItem("i", 50, false, std::nullopt, QStringLiteral("a"));
    SyncChange c = itemChange("u", "update", 50, "b", 1, std::nullopt);
    c.item->at("contentModifiedAt") = 1; // bound, and no local stamp to compare
    EXPECT_TRUE(apply({c}).appliedItemIds.contains("i"));
}

TEST_F(ApplierTest, BodyCarriesLinksAndIndexRows)
{
    addItem("i", 10);
    addItem("j", 10);
    exec(
        "INSERT INTO links (id, from_id, to_id, role, created_at, size) VALUES ('old', 'i', 'j', 'r', 1, 0)");
    // The local row has no stamp, so the change is accepted by time, 20 over 10, and its stamp 5
    // is then stored in the row.
    SyncChange c = itemChange("u", "update", 20, "x", 1, 5);
    // The changed item is the link's target here, not its source. A link belongs to the body when
    // either end is the item; one that touches it at neither end is refused.
    c.links =
        QList<Json>{Json{{"id", "l2"}, {"fromId", "j"}, {"toId", "i"}, {"role", "parent"}, {"createdAt", 3}}};
    c.taskIndex = Json{{"itemId", "i"}, {"isCompleted", true}, {"dueDate", 9}, {"lastModified", 20}};
    c.noteIndex = Json{{"itemId", "i"}, {"fieldKey", "notes"}, {"lastModified", 20}};
    apply({c});
    EXPECT_EQ(rows("links"), 2); // the link the body no longer lists stays
    EXPECT_EQ(integer("SELECT due_date FROM task_indices WHERE item_id = 'i'"), 9);
    EXPECT_EQ(text("SELECT field_key FROM note_indices WHERE item_id = 'i'"), "notes");
    EXPECT_EQ(integer("SELECT content_modified_at FROM items WHERE id = 'i'"), 5);
}

// Two different ids under one origin and number are a collision. It is reported in the outcome
// instead of thrown, and the valid change ahead of it in the batch is dropped with it: no item
// "k", and only the log row held before.
TEST_F(ApplierTest, CollisionAppliesNothingOfTheBatch)
{
    addLog("held", "X", 7);
    const BatchOutcome out = apply({itemChange("fine", "create", 40, "X", 6, 1, false, "k"),
                                    itemChange("other", "update", 40, "X", 7, 1)});
    EXPECT_EQ(out.collidingOpId, "other");
    EXPECT_EQ(rows("items"), 0);
    EXPECT_EQ(rows("change_log"), 1);
    // The same op id under the same sequence is no collision.
    EXPECT_FALSE(apply({deleteChange("held", 40, "X", 7)}).collidingOpId);
}

TEST_F(ApplierTest, AFailingOperationLeavesNothingOfTheBatch)
{
    // The bad change comes second, after one that is valid by itself. If changes were committed
    // one at a time, "k" and its log row would remain.
    SyncChange bad = itemChange("bad", "update", 40, "x", 2, 1);
    // Strict Base64 comes in groups of four characters, padded where needed; these three are
    // refused.
    bad.item->at("encryptedBlob") = "AAE"; // not strict Base64
    EXPECT_THROW(apply({itemChange("good", "create", 40, "x", 1, 1, false, "k"), bad}), QuorvanError);
    EXPECT_EQ(rows("items"), 0);
    EXPECT_EQ(rows("change_log"), 0);
    EXPECT_EQ(rows("version_vectors"), 0);
}

// The batch brings X's numbers 1, 2 and 4. The entry stops at 2, because recording 4 would claim
// that 3 had been received.
TEST_F(ApplierTest, VectorIsTheContiguousEndAfterTheBatch)
{
    apply({itemChange("a", "create", 40, "X", 1, 1, false, "k1"),
           itemChange("b", "create", 40, "X", 2, 1, false, "k2"),
           itemChange("c", "create", 40, "X", 4, 1, false, "k3")});
    EXPECT_EQ(integer("SELECT last_sequence_seen FROM version_vectors WHERE device_id = 'X'"), 2);
}

TEST_F(ApplierTest, AnEchoedOldDeleteDoesNotUndoANewerEdit)
{
    addItem("i", 10, false, 1, QStringLiteral("x"));
    // Row and deletion are both x's, and 20 is later than 10, so the row becomes a tombstone. The
    // edit by y at 30 then brings it back to life.
    apply({deleteChange("d", 20, "x", 1)});
    apply({itemChange("u", "update", 30, "y", 1, 2)});
    EXPECT_EQ(integer("SELECT tombstone FROM items WHERE id = 'i'"), 0);
    // The deletion is in the log from its first arrival, so its second one is passed over and the
    // item is reported as not applied.
    const BatchOutcome echoed = apply({deleteChange("d", 20, "x", 1)});
    EXPECT_TRUE(echoed.appliedItemIds.isEmpty());
    EXPECT_EQ(integer("SELECT tombstone FROM items WHERE id = 'i'"), 0);
    EXPECT_EQ(integer("SELECT last_modified FROM items WHERE id = 'i'"), 30);
}

// A deletion that carries the deleting device's tombstone leaves the same row on every device
// that takes it, whichever earlier deletion or edit the device held.
TEST_F(ApplierTest, AnAcceptedDeletionTakesTheDeletingSidesTombstone)
{
    SyncChange deletion = itemChange("d", op::remove, 30, "x", 1, 7, true);
    deletion.item->at("encryptedBlob") = "CQgH";
    // Joining with a null gives null in SQL, so each column read here must have a value; this is
    // why the rows below are added with a stamp.
    const QString row = QStringLiteral("SELECT last_modified || '|' || tombstone || '|' || "
                                       "hex(encrypted_blob) || '|' || content_modified_at "
                                       "|| '|' || last_edited_by_device_id FROM items WHERE id = 'i'");
    for (const bool heldDeleted : {false, true}) {
        exec(QStringLiteral("DELETE FROM items"));
        // The log must be emptied as well as the items. Otherwise "d" would still be held in the
        // second round and passed over.
        exec(QStringLiteral("DELETE FROM change_log"));
        addItem("i", 20, heldDeleted, 5, QStringLiteral("y"));
        EXPECT_TRUE(apply({deletion}).appliedItemIds.contains("i"));
        // Blob, stamp 7 and editor x all come from the deletion's body. Nothing of y's row
        // remains, whether it was live or already deleted.
        EXPECT_EQ(text(row), "30|1|090807|7|x") << heldDeleted;
    }
    // A deletion whose body is no tombstone (the sender's row changed since) only marks the row.
    exec(QStringLiteral("DELETE FROM items"));
    exec(QStringLiteral("DELETE FROM change_log"));
    addItem("i", 20, false, 5, QStringLiteral("y"));
    apply({itemChange("d", op::remove, 30, "x", 1, 9, false)});
    // Time and tombstone mark are the deletion's, but blob, stamp 5 and editor y are still the
    // local ones. A live body's content is not stored under a deletion.
    EXPECT_EQ(text(row), "30|1|00|5|y");
}

// Each change names item "i" while one part of it belongs elsewhere: the body's id, the index
// row's item, both ends of a link, or the file's item. Accepting one would let a change write to
// an item other than the one it names.
TEST_F(ApplierTest, InconsistentOrImpossibleOperationsAreRefused)
{
    SyncChange otherBody = itemChange("u", "create", 40, "x", 1, 1);
    otherBody.item->at("id") = "elsewhere";
    SyncChange otherIndex = itemChange("u", "create", 40, "x", 1, 1);
    otherIndex.taskIndex = Json{{"itemId", "elsewhere"}, {"lastModified", 1}};
    SyncChange strayLink = itemChange("u", "create", 40, "x", 1, 1);
    strayLink.links =
        QList<Json>{Json{{"id", "l"}, {"fromId", "p"}, {"toId", "q"}, {"role", "r"}, {"createdAt", 1}}};
    SyncChange otherFileItem = deleteChange("f", 40, "x", 1);
    otherFileItem.opType = op::fileDelete;
    otherFileItem.file = Json{{"id", "file1"}, {"itemId", "elsewhere"}};
    for (const SyncChange& c : {otherBody, otherIndex, strayLink, otherFileItem}) {
        EXPECT_THROW(apply({c}), SyncDataError) << c.opId.toStdString();
    }
    EXPECT_EQ(rows("items"), 0);
    EXPECT_EQ(rows("change_log"), 0);
    // An own operation this device holds is an echo, passed over.
    addLog("mine", kOwn, 1);
    EXPECT_NO_THROW(apply({itemChange("mine", "update", 40, kOwn, 1, 1)}));
}

// A vacant number names no item and carries no body, so the item id that deleteChange sets is
// cleared.
SyncChange vacantChange(const QString& opId, const QString& source, qint64 seq)
{
    SyncChange c = deleteChange(opId, 5, source, seq);
    c.opType = op::vacant;
    c.itemId.clear();
    return c;
}

struct VacantCase {
    const char* name;
    std::function<void(ApplierTest&)> setUp; // local rows; "X" holds 1 and 3 besides
    SyncChange change;
    // Written as op id, type, item id and payload, joined by spaces. An empty item id therefore
    // shows as two spaces in a row.
    QString heldAtTwo;        // op id and type held for X's number 2 afterwards
    qint64 lastModifiedAfter; // of item "i", -1 when absent
};

class ApplierVacantTable : public ApplierTest, public ::testing::WithParamInterface<VacantCase> {};

// A vacant number carries nothing and gives way to the operation that holds it, wherever either
// comes first; it never collides. Either way the origin's count goes on past it.
TEST_P(ApplierVacantTable, GivesWayAndNeverCollides)
{
    const VacantCase& c = GetParam();
    // With 1 and 3 held, number 2 is the gap under test: X's entry can reach 3 only when something
    // is held at 2.
    addLog("x1", "X", 1, "update", "other");
    addLog("x3", "X", 3, "update", "other");
    c.setUp(*this);
    // addLog leaves the vectors alone, so they are computed from the log here. Where the case
    // already holds number 2, the change may be passed over, and the expected entry of 3 has to be
    // there beforehand.
    awaitFuture(
        database->transaction([](db::Connection& t) { db::VersionVectorsTable(nullptr).recomputeAll(t); }));
    // Both modes run in turn on the same database. The second pass therefore meets what the first
    // one stored, and must neither collide with it nor change it.
    for (const auto held :
         {RemoteChangeApplier::HeldOperations::skip, RemoteChangeApplier::HeldOperations::settleRows}) {
        const BatchOutcome out =
            quorvan::test::awaitTask(RemoteChangeApplier(*database).applyBatch({c.change}, kOwn, held));
        EXPECT_FALSE(out.collidingOpId);
    }
    EXPECT_EQ(text("SELECT op_id || ' ' || op_type || ' ' || item_id || ' ' || IFNULL(payload, 'null') FROM "
                   "change_log WHERE device_id = 'X' AND sequence = 2"),
              c.heldAtTwo);
    // An operation that takes over the number must replace the vacant entry, not stand beside it.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM change_log WHERE device_id = 'X' AND sequence = 2"), 1);
    EXPECT_EQ(integer("SELECT last_modified FROM items WHERE id = 'i'"), c.lastModifiedAfter);
    EXPECT_EQ(integer("SELECT last_sequence_seen FROM version_vectors WHERE device_id = 'X'"), 3);
}

// A vacant operation that wrongly carries an item id, an item body and a share. The log must keep
// none of it, and no item row may appear.
SyncChange vacantWithABody()
{
    SyncChange c = itemChange("v", op::vacant, 40, "X", 2, 7);
    c.share = Json{{"itemId", "i"}};
    return c;
}

// In the first three cases the vacant change arrives: it fills an empty number, or yields to "r",
// whether it comes under that id or another. In the last two a real create meets a vacant entry.
// Sharing the id "c" with that entry does not make it an echo: it is applied, and the item appears
// with time 40.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplierVacantTable,
    ::testing::Values(
        VacantCase{"vacant_number_is_kept_bare", nothing, vacantWithABody(), "v vacant  null", -1},
        VacantCase{"vacant_under_a_held_id_is_passed_over", [](ApplierTest& f) { f.addLog("r", "X", 2); },
                   vacantChange("r", "X", 2), "r update i null", -1},
        VacantCase{"vacant_under_a_held_number_is_passed_over", [](ApplierTest& f) { f.addLog("r", "X", 2); },
                   vacantChange("v", "X", 2), "r update i null", -1},
        VacantCase{"operation_takes_the_place_of_a_vacant_number",
                   [](ApplierTest& f) { f.addLog("v", "X", 2, op::vacant, ""); },
                   itemChange("c", "create", 40, "X", 2, 7), "c create i null", 40},
        VacantCase{"operation_whose_id_is_held_vacant_is_applied",
                   [](ApplierTest& f) { f.addLog("c", "X", 2, op::vacant, ""); },
                   itemChange("c", "create", 40, "X", 2, 7), "c create i null", 40}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

// What an earlier version does with a vacant operation, which it does not know: an operation of
// a kind this version does not know, naming no item, is kept in the log as an item operation
// without a body; it changes no row and the origin's count goes on past it.
TEST_F(ApplierTest, AnOperationOfAnUnknownKindIsKeptAndChangesNoRow)
{
    addItem("i", 10);
    addLog("x1", "X", 1);
    addLog("x3", "X", 3);
    SyncChange later = vacantChange("k", "X", 2);
    // Only the type is replaced, so the change still has no item id and no body, as a vacant one
    // would.
    later.opType = QStringLiteral("from_a_later_version");
    const BatchOutcome out = apply({later});
    // The item is in neither set: with no item named, there is nothing to apply or to keep.
    EXPECT_TRUE(out.appliedItemIds.isEmpty());
    EXPECT_TRUE(out.keptItemIds.isEmpty());
    EXPECT_EQ(text("SELECT op_type || ' ' || item_id FROM change_log WHERE op_id = 'k'"),
              "from_a_later_version ");
    EXPECT_EQ(integer("SELECT last_modified FROM items WHERE id = 'i'"), 10);
    // X held 1 and 3, and the unknown operation fills 2, so the unbroken run now ends at 3.
    EXPECT_EQ(integer("SELECT last_sequence_seen FROM version_vectors WHERE device_id = 'X'"), 3);
}

} // namespace
