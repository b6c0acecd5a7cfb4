/*
 * Runs the table queries of the database layer against a database on disk and checks what they
 * return and what they leave behind. The tests write rows in closures that receive a connection,
 * then query through the same database object or count rows with raw SQL on the file's path.
 * Change log, version vectors, settings and peer knowledge meet in the sequence tests, where one
 * source can outrank or reset another. Steps within a test build on the rows left by earlier ones,
 * so their order matters.
 */
#include "database/db/table_copy.h"
#include "database/models/own_sequence.h"
#include "db_test_support.h"
#include "store/records/change_log_service.h"

using namespace quorvan::db;
using namespace quorvan::db::test;

namespace {

// googletest constructs a new fixture object for every test, so each test asks for its own path
// and opens its own AppDatabase.
class QueriesTest : public ::testing::Test {
  protected:
    // Blocks until the closure has run and hands back its result. The wait is what allows the
    // tests to capture their locals by reference: those outlive the call. The auto return type
    // yields a value, not a reference into the closure.
    template <class Fn> auto on(Fn fn) { return await(db.run(std::move(fn))); }

    // The tombstone flag is not among the arguments of ItemsCompanion::insert, so it is set on the
    // companion before the row is written.
    void item(Connection& c, const QString& id, bool tombstone = false)
    {
        ItemsCompanion row = ItemsCompanion::insert(id, "note", "blob", 1, 1);
        row.tombstone = tombstone;
        db.items().insert(c, row);
    }

    // Writes a log row directly, with a sequence chosen by the test, so gaps and duplicates can be
    // built that ChangeLogService::append would not number that way. Replace mode lets a colliding
    // row take the place of the old one instead of throwing. The timestamp is fixed at 1, which
    // sets these rows apart from those the service writes with 100.
    void log(Connection& c, const QString& op, const QString& device, qint64 sequence,
             const QString& type = "update", Nullable<QByteArray> payload = std::nullopt)
    {
        db.changeLog().insertRow(c, ChangeLogData{op, "item", type, payload, 1, device, sequence},
                                 InsertMode::Replace);
    }

    // Must stay declared before db: members are initialized in declaration order, and db is
    // constructed from path.
    QString path = freshDbPath();
    AppDatabase db{path};
};

} // namespace

// Keys match by exact spelling including case, and a stored empty string stays distinct from a
// missing row.
TEST_F(QueriesTest, SettingsByExactKey)
{
    on([&](Connection& c) {
        const AppSettingsTable& s = db.appSettings();
        s.save(c, "theme_mode", "dark");
        s.save(c, "theme_mode", "light");
        s.save(c, "empty", "");
        s.save(c, "auto_backup.config", "{}");
        // Deleting a key that has no row must pass quietly; an exception here would fail the test.
        s.deleteKey(c, "never-saved");
    });
    // The second save of the same key has to overwrite the first, so one row remains and it holds
    // "light".
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM app_settings WHERE key = 'theme_mode'"), 1);
    EXPECT_EQ(await(db.appSettings().read("theme_mode")), std::optional<QString>("light"));
    EXPECT_EQ(await(db.appSettings().read("Theme_Mode")), std::nullopt);
    // An empty value reads back as a present empty string, and turns into nullopt after the row
    // itself is deleted.
    EXPECT_EQ(await(db.appSettings().read("empty")), std::optional<QString>(""));
    await(db.appSettings().deleteKey("empty"));
    EXPECT_EQ(await(db.appSettings().read("empty")), std::nullopt);
    // A flag counts as set by its row, whatever the value.
    EXPECT_TRUE(on([&](Connection& c) {
        db.appSettings().save(c, "search_index_rebuild_pending", "0");
        const bool set = db.appSettings().isSet(c, "search_index_rebuild_pending");
        db.appSettings().deleteKey(c, "search_index_rebuild_pending");
        return set && !db.appSettings().isSet(c, "search_index_rebuild_pending");
    }));
}

// New local operations must not reuse a number, even when the log and the vector disagree about
// the last one given.
TEST_F(QueriesTest, LocalOperationsNumberFromTheLargerOfLogAndVector)
{
    using quorvan::ChangeLogService;
    // The service writes the assigned sequence numbers into the list it is given. The lambda
    // therefore takes its own copy, lets the service number it and returns it, so the tests can
    // read the numbers.
    const auto append = [&](Connection& c, QList<quorvan::ChangeOperation> ops) {
        ChangeLogService::append(c, "me", ops, 100);
        return ops;
    };
    // With an empty log and no vector entry, numbering starts at 1.
    EXPECT_EQ(on([&](Connection& c) {
                  return append(c, {ChangeLogService::newOperation("item", "update", std::nullopt)});
              })
                  .at(0)
                  .sequence,
              1);
    // The log now ends at 7 and the vector says 10. Taking the log alone would give 8 next, a
    // number the vector already covers; the larger source gives 11.
    on([&](Connection& c) {
        log(c, "seven", "me", 7);
        db.versionVectors().setEntry(c, "me", 10);
    });
    // A batch takes consecutive numbers above both and stores the last in the vector.
    const auto batch = on([&](Connection& c) {
        return append(c, {ChangeLogService::newOperation("item", "update", std::nullopt),
                          ChangeLogService::newOperation("item", "update", QByteArray("sealed"))});
    });
    EXPECT_EQ(batch.at(0).sequence, 11);
    EXPECT_EQ(batch.at(1).sequence, 12);
    EXPECT_EQ(on([&](Connection& c) { return db.versionVectors().entry(c, "me"); }), 12);
    // The newest operation is the one with the highest sequence, here 12, and not the row "seven".
    // Its timestamp is the 100 passed to append, and its payload comes back byte for byte.
    const auto newest = on([&](Connection& c) { return db.changeLog().newestOf(c, "me"); });
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->opId, batch.at(1).opId);
    EXPECT_EQ(newest->timestamp, 100);
    EXPECT_EQ(newest->payload, std::optional<QByteArray>("sealed"));
}

// The highest own number ever given is the largest of the log's newest own operation, the own
// entry and the count kept beside the log, whichever of them holds it; other origins count not.
TEST_F(QueriesTest, HighestOwnSequenceIsTheLargestOfLogEntryAndCount)
{
    // Asked again after each step below. The steps add up, and each lifts a different source above
    // the others: 7 from the log, 9 from the entry, 12 from the count, then 20 from the log again.
    const auto highest = [&] {
        return on([&](Connection& c) { return quorvan::highestOwnSequence(c, "me"); });
    };
    EXPECT_EQ(highest(), 0);
    // The foreign operation has the higher number, 40, so a query that forgot to filter by device
    // would return 40 instead of 7.
    on([&](Connection& c) {
        log(c, "other", "them", 40);
        log(c, "seven", "me", 7);
    });
    EXPECT_EQ(highest(), 7);
    on([&](Connection& c) { db.versionVectors().setEntry(c, "me", 9); });
    EXPECT_EQ(highest(), 9);
    // The count is stored as text in the settings and has to be compared as a number: as text, "9"
    // would sort after "12".
    on([&](Connection& c) { db.appSettings().save(c, "sync_highest_own_sequence", "12"); });
    EXPECT_EQ(highest(), 12);
    on([&](Connection& c) { log(c, "twenty", "me", 20); });
    EXPECT_EQ(highest(), 20);
}

// The numbers of the own stream the log lacks below its newest own operation become vacant ones,
// once; the own entry then reaches the newest. A stream without a gap, or without own operations,
// gets none.
TEST_F(QueriesTest, OwnNumbersTheLogLacksBecomeVacant)
{
    using quorvan::ChangeLogService;
    // The own stream holds 1, 2, 5 and 7, so 3, 4 and 6 are missing.
    on([&](Connection& c) {
        for (qint64 s : {1, 2, 5, 7}) {
            log(c, QStringLiteral("me%1").arg(s), "me", s);
        }
        log(c, "theirs", "peer", 1);
        // A stream the log holds only above a gap from its first number on.
        for (qint64 s : {3, 4}) {
            log(c, QStringLiteral("late%1").arg(s), "late", s);
        }
        // Sets the entries from the log before the gaps are filled: "me" stops at 2, the end of
        // its unbroken run, and "late" stays at 0 because its number 1 is missing.
        db.versionVectors().recomputeAll(c);
    });
    const auto fill = [&](const QString& device) {
        return on([&](Connection& c) { return ChangeLogService::fillOwnGaps(c, device, 100); });
    };
    EXPECT_EQ(fill("me"), 3);
    // A vacant row has an empty item id and no payload, and carries the timestamp passed to
    // fillOwnGaps.
    EXPECT_EQ(rawInt(path,
                     "SELECT COUNT(*) FROM change_log WHERE device_id = 'me' AND op_type = 'vacant' AND "
                     "item_id = '' AND payload IS NULL AND timestamp = 100 AND sequence IN (3, 4, 6)"),
              3);
    // With 3, 4 and 6 in place the run 1 to 7 is unbroken, so the entry moves from 2 to 7.
    EXPECT_EQ(on([&](Connection& c) { return db.versionVectors().entry(c, "me"); }), 7);
    // A second call finds nothing missing, so filling can be repeated without adding rows.
    EXPECT_EQ(fill("me"), 0);
    // The missing numbers 1 and 2 lie before the first row of this stream, so a search between
    // existing rows alone would overlook them.
    EXPECT_EQ(fill("late"), 2);
    EXPECT_EQ(on([&](Connection& c) { return db.versionVectors().entry(c, "late"); }), 4);
    EXPECT_EQ(fill("peer"), 0);
    EXPECT_EQ(fill("nobody"), 0);
}

// The run counts from the origin's first number: rows held only above a gap (the ones below
// still to come) leave the entry at 0, also where an earlier count had stored more.
TEST_F(QueriesTest, RecomputeContiguousStopsAtTheFirstGap)
{
    // The counter n runs on through both loops so that every row gets its own operation id; with
    // log() replacing on collision, a reused id could drop an earlier row.
    on([&](Connection& c) {
        int n = 0;
        // Number 2 occurs twice under different operation ids. The duplicate must neither break
        // the run nor lengthen it: 1, 2, 2, 3 ends at 3, and 5 lies beyond the gap.
        for (qint64 s : {1, 2, 2, 3, 5}) {
            log(c, QStringLiteral("o%1").arg(n++), "origin", s);
        }
        for (qint64 s : {4, 5, 5, 6, 8}) {
            log(c, QStringLiteral("o%1").arg(n++), "above", s);
        }
        log(c, "x", "other", 1);
        // Stores an entry that the log does not support, since 1 to 3 are missing; the recompute
        // has to take it back to 0.
        db.versionVectors().setEntry(c, "above", 6);
    });
    const auto recompute = [&](const QString& origin) {
        return on([&](Connection& c) { return db.versionVectors().recomputeContiguous(c, origin); });
    };
    EXPECT_EQ(recompute("origin"), 3);
    EXPECT_EQ(recompute("above"), 0);
    EXPECT_EQ(recompute("nobody"), 0);
    // From the stored end on, once the gap closes.
    on([&](Connection& c) { log(c, "o-four", "origin", 4); });
    // The stored end is 3. With 4 added, the run goes on through the 5 that was already there.
    EXPECT_EQ(recompute("origin"), 5);
    on([&](Connection& c) { db.versionVectors().recomputeAll(c); });
    // "nobody" has no log rows; its entry of 0 was stored by the recompute call above and survives
    // recomputeAll. "other" was never recomputed by name and gets its entry from recomputeAll.
    EXPECT_EQ(on([&](Connection& c) { return db.versionVectors().localVector(c); }),
              (QMap<QString, qint64>{{"above", 0}, {"nobody", 0}, {"origin", 5}, {"other", 1}}));
}

// Reports by origin the file operations that lack their payload. A payload that is present but
// names no file, or cannot be parsed, does not put its origin in the result.
TEST_F(QueriesTest, FileOperationHoles)
{
    on([&](Connection& c) {
        // Origin A mixes the cases: a1 names an existing file, a2 has no payload at all, and a3
        // has one made of the four characters "null", which is not the same as an SQL NULL.
        log(c, "a1", "A", 1, "file_upsert", QByteArray(R"({"id":"f1"})"));
        log(c, "a2", "A", 2, "file_upsert", std::nullopt);
        log(c, "a3", "A", 3, "file_delete", QByteArray("null"));
        log(c, "b1", "B", 4, "file_delete", QByteArray(R"({"noid":1})")); // names no attachment
        log(c, "b2", "B", 5, "update", std::nullopt);                     // not a file operation
        log(c, "b3", "B", 6, "file_upsert", QByteArray("not json"));
        // Two files exist: f1 is named by the payload of a1, f2 by none of the operations above.
        for (const char* id : {"f1", "f2"}) {
            db.vaultFiles().insert(
                c, VaultFilesCompanion::insert(id, "item", "n", "m", 1, 1, "sum", "dek", 1, 1));
        }
    });
    // Origin B stays out of the result although it has file operations, because each of them
    // carries a payload.
    EXPECT_EQ(on([&](Connection& c) { return db.changeLog().fileOperationHoles(c); }),
              (QMap<QString, qint64>{{"A", 2}}));
}

TEST_F(QueriesTest, PeerVectorsAndClearAll)
{
    on([&](Connection& c) {
        log(c, "op", "A", 1);
        db.versionVectors().setEntry(c, "A", 1);
        // Raw SQL puts in JSON of unexpected shape: an array where an object belongs, a whole
        // number written as 2.0, and a string in place of a number.
        c.execute("INSERT INTO peer_knowledge VALUES ('p', '[]', 1), ('q', '{\"A\": 3, \"B\": 2.0, \"C\": "
                  "\"x\"}', 1)");
    });
    const auto vectors = on([&](Connection& c) { return db.peerKnowledge().allPeerVectors(c); });
    // Unusable content costs as little as possible: the array yields an empty vector, while in the
    // object "C" is dropped and its neighbours stay, with 2.0 read as 2.
    EXPECT_TRUE(vectors.value("p").isEmpty());
    EXPECT_EQ(vectors.value("q"), (QMap<QString, qint64>{{"A", 3}, {"B", 2}}));
    on([&](Connection& c) { db.changeLog().clearAll(c); });
    // Clearing through the change log also empties the two tables that describe how far the log
    // reaches. Each of the three had a row before, so a count of 0 proves the deletion.
    for (const char* table : {"change_log", "version_vectors", "peer_knowledge"}) {
        EXPECT_EQ(rawInt(path, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)), 0) << table;
    }
}

// The table's key is the pair of file and peer, so the schema would permit several rows for a
// file. Keeping one row per file is the work of recordProgress, not of a constraint.
TEST_F(QueriesTest, FileTransferProgressKeepsOneRowPerFile)
{
    // Reads the table anew on every call, so each expectation sees the state after the latest
    // write.
    auto rows = [&] { return await(db.fileTransfers().select({}, {}, "peer_device_id")); };
    on([&](Connection& c) {
        db.fileTransfers().recordProgress(c, "f", "p1", "sum", 10, 100, 1);
        db.fileTransfers().recordProgress(c, "f", "p1", "sum", 20, 100, 2);
    });
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows()[0].bytesReceived, 20);
    // A report from another peer replaces the row of p1, even though its 5 bytes are fewer than
    // the 20 already recorded.
    on([&](Connection& c) { db.fileTransfers().recordProgress(c, "f", "p2", "sum", 5, 100, 3); });
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows()[0].peerDeviceId, "p2");
    EXPECT_EQ(on([&](Connection& c) { return db.fileTransfers().resumable(c, "f", "sum")->bytesReceived; }),
              5);
    // A transfer can be resumed for the same checksum; with a different one, the bytes received so
    // far are not offered.
    EXPECT_FALSE(
        on([&](Connection& c) { return db.fileTransfers().resumable(c, "f", "other").has_value(); }));
    EXPECT_EQ(on([&](Connection& c) { return db.fileTransfers().filesFrom(c, "p2"); }), QStringList{"f"});
    // The key is the pair: the same pair twice is refused.
    EXPECT_THROW(await(db.fileTransfers().insert(FileTransfersCompanion::insert("f", "p2", "s", 1, 1))),
                 DatabaseException);
    // Returns the number of rows removed. The 1 also confirms that the refused insert left no
    // second row.
    EXPECT_EQ(on([&](Connection& c) { return db.fileTransfers().discard(c, "f"); }), 1);
}

TEST_F(QueriesTest, VaultFilesOfAnItem)
{
    on([&](Connection& c) {
        // The item row has to exist before recountFiles runs, since the count is stored in that
        // row.
        item(c, "item");
        auto file = [&](const char* id, qint64 order, qint64 created, bool tombstone, bool available) {
            VaultFilesCompanion row =
                VaultFilesCompanion::insert(id, "item", "n", "m", 1, 1, "s", "d", created, 1);
            row.sortOrder = order;
            row.tombstone = tombstone;
            row.blobAvailable = available;
            db.vaultFiles().insert(c, row);
        };
        // Two live files share sort order 1, and the tombstoned one has the highest order, 7. The
        // blob is missing for "a" and "dead".
        file("b", 1, 5, false, true);
        file("a", 1, 4, false, false);
        file("dead", 7, 1, true, false);
        // fileCount is a stored value, so the recount has to follow the inserts.
        db.items().recountFiles(c, "item");
    });
    EXPECT_EQ(on([&](Connection& c) { return db.vaultFiles().countLive(c, "item"); }), 2);
    EXPECT_EQ(on([&](Connection& c) { return db.items().selectOne(c, "id = ?", {"item"})->fileCount; }), 2);
    // Tombstoned files count here: the highest order is 7, held by "dead", so the next is 8.
    // Looking at live files alone would give 2. Without any file the order starts at 0.
    EXPECT_EQ(on([&](Connection& c) { return db.vaultFiles().nextSortOrder(c, "item"); }), 8);
    EXPECT_EQ(on([&](Connection& c) { return db.vaultFiles().nextSortOrder(c, "empty"); }), 0);
    // Both "a" and "dead" lack their blob, but a tombstoned file is not awaited, which leaves one.
    EXPECT_EQ(on([&](Connection& c) { return db.vaultFiles().pendingIncoming(c).size(); }), 1);
}

// A match is the pair of item and field, and all tokens must occur in the same pair.
TEST_F(QueriesTest, SearchIntersectsTheMatchesOfEveryToken)
{
    on([&](Connection& c) {
        // "i1" has h1 and h2 in the null field but just h1 in "notes", and "i2" has h2 alone, so
        // the search for both finds a single pair.
        db.searchIndex().insertTokens(c, "i1", std::nullopt, {"h1", "h2"});
        db.searchIndex().insertTokens(c, "i1", QStringLiteral("notes"), {"h1"});
        db.searchIndex().insertTokens(c, "i2", std::nullopt, {"h2"});
    });
    // An empty token list finds nothing, rather than everything.
    EXPECT_TRUE(on([&](Connection& c) { return db.searchIndex().search(c, {}); }).isEmpty());
    EXPECT_EQ(on([&](Connection& c) {
                  return db.searchIndex().search(c, {"h1", "h2"});
              }),
              (QList<SearchMatch>{{"i1", std::nullopt}}));
    EXPECT_EQ(on([&](Connection& c) {
                  return db.searchIndex().search(c, {"h1", "missing", "h2"});
              }).size(),
              0);
    // The null field is a field of its own here, not a wildcard: its two rows go and the one in
    // "notes" stays. In SQL, a comparison with = NULL matches no row, so this case needs IS.
    EXPECT_EQ(on([&](Connection& c) { return db.searchIndex().clearField(c, "i1", std::nullopt); }), 2);
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM search_index WHERE item_id = 'i1'"), 1);
}

// The removals run one after another on the same rows, so each expected number depends on what the
// earlier calls left.
TEST_F(QueriesTest, NoteAndTaskRowsOfAnItem)
{
    on([&](Connection& c) {
        item(c, "live");
        item(c, "dead", true);
        item(c, "other");
        db.noteIndices().insert(c, NoteIndicesCompanion::insert("live", "a", 1));
        db.noteIndices().insert(c, NoteIndicesCompanion::insert("dead", "a", 1));
        db.noteIndices().insert(c, NoteIndicesCompanion::insert("other", "a", 1));
        auto task = [&](const char* itemId, Nullable<QString> field, Nullable<QString> list) {
            TaskIndicesCompanion row = TaskIndicesCompanion::insert(itemId, 1);
            row.listId = list;
            row.fieldKey = field;
            db.taskIndices().insert(c, row);
        };
        task("live", QStringLiteral("t1"), QStringLiteral("live"));
        task("live", QStringLiteral("t2"), QStringLiteral("live"));
        task("live", std::nullopt, std::nullopt);       // standalone: not embedded
        task("live", QStringLiteral(""), std::nullopt); // an empty key is no embedded task either
        task("dead", QStringLiteral("t1"), std::nullopt);
        task("other", std::nullopt, QStringLiteral("live")); // in the list "live"
    });
    // Removes t1 and t2, the rows of "live" with a non-empty field key.
    EXPECT_EQ(on([&](Connection& c) { return db.taskIndices().removeEmbedded(c, "live"); }), 2);
    // The raw delete leaves the note row and the task row of "dead" behind, and the purges then
    // remove one each: 1 + 1 = 2.
    on([&](Connection& c) { c.execute("DELETE FROM items WHERE id = 'dead'"); });
    EXPECT_EQ(on([&](Connection& c) {
                  return db.noteIndices().purgeOrphans(c) + db.taskIndices().purgeOrphans(c);
              }),
              2);
    // An item's rows and the rows of tasks in it as a list.
    EXPECT_EQ(on([&](Connection& c) { return db.taskIndices().removeOfItemOrList(c, "live"); }), 3);
    EXPECT_EQ(on([&](Connection& c) { return db.noteIndices().removeOfItem(c, "live"); }), 1);
    // The last three tasks were the two of "live" without a usable key and the one of "other" that
    // has "live" as its list. The note of "other" is untouched by all of this.
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM task_indices"), 0);
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM note_indices"), 1);
}

TEST_F(QueriesTest, DevicesContactsAndLinks)
{
    on([&](Connection& c) {
        db.allowedDevices().insert(c, AllowedDevicesCompanion::insert("active", "n", "k1", 1));
        AllowedDevicesCompanion off = AllowedDevicesCompanion::insert("off", "n", "k2", 2);
        off.isActive = false;
        db.allowedDevices().insert(c, off);
        AllowedDevicesCompanion retired = AllowedDevicesCompanion::insert("retired", "n", "k3", 3);
        db.allowedDevices().insert(c, retired);
        // This device is still in allowed_devices and active by the column's default; the entry in
        // retired_devices is all that sets it apart from "active".
        db.retiredDevices().insert(c, RetiredDevicesCompanion::insert("retired", 1));
        db.syncMetadata().recordExchange(c, "off", 1);
        auto contact = [&](const char* id, Nullable<qint64> seen, const char* key, bool gateway) {
            SharingContactsCompanion row = SharingContactsCompanion::insert(id, "n", key, "person", 1);
            row.lastSeenAt = seen;
            row.isGateway = gateway;
            db.sharingContacts().insert(c, row);
        };
        // All four contacts belong to "person". "keyless" and "plain" were seen last, but one has
        // an empty key and the other is no gateway, so the choice is between 10 and 20 and falls
        // on "new".
        contact("old", 10, "k", true);
        contact("new", 20, "k", true);
        contact("keyless", 30, "", true);
        contact("plain", 40, "k", false);
        item(c, "a");
        // No item "b" exists, so l1 is dangling. l2 links "a" to itself and must be counted once
        // when the links of "a" are removed.
        db.links().insert(c, LinksCompanion::insert("l1", "a", "b", "related_to", 1));
        db.links().insert(c, LinksCompanion::insert("l2", "a", "a", "related_to", 2));
    });
    // Of two devices with the active flag one is listed, and of three in total two are: the
    // retired one is left out either way.
    EXPECT_EQ(on([&](Connection& c) { return db.allowedDevices().devices(c, true).size(); }), 1);
    EXPECT_EQ(on([&](Connection& c) { return db.allowedDevices().devices(c, false).size(); }), 2);
    EXPECT_EQ(on([&](Connection& c) { return db.sharingContacts().gatewayOf(c, "person")->contactId; }),
              "new");
    EXPECT_EQ(on([&](Connection& c) { return db.links().purgeDangling(c); }), 1);
    EXPECT_EQ(on([&](Connection& c) { return db.links().removeOfItem(c, "a"); }), 1);
    on([&](Connection& c) { db.allowedDevices().forgetPeerUnpairs(c, "active"); });
    // One of the three device rows is gone, and with it the only sync_metadata row, the one
    // recorded for "off".
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM allowed_devices"), 2);
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM sync_metadata"), 0);
}

TEST_F(QueriesTest, CopiedRowsNameOnlyCopyableTablesAndTheirColumns)
{
    on([&](Connection& c) {
        copyRowsIn(c, "links", {"id", "from_id", "to_id", "role", "created_at"},
                   {{"l1", "a", "b", "ref", 5}});
    });
    // Values come back in the order of the requested columns, so index 1 is the role.
    const ResultSet out = on([&](Connection& c) { return copyRowsOut(c, "links", {"id", "role"}); });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().at(1).toText(), "ref");

    // Names that could come from a file: never spliced into a statement, refused before it runs.
    struct Refused {
        QString table;
        QStringList columns;
    };
    // The cases are a table outside the schema, a schema table that may not be copied, names that
    // carry SQL, and an unknown column of a permitted table.
    for (const Refused& r :
         {Refused{"sqlite_master", {"name"}}, Refused{"peer_knowledge", {"peer_device_id"}},
          Refused{"links\" ; DROP TABLE items; --", {"id"}},
          Refused{"links", {"id\") VALUES ('x'); DROP TABLE items; --"}},
          Refused{"links", {"no_such_column"}}}) {
        // Every case names one column and the row has one value, so a mismatch in width cannot be
        // the reason for the exception.
        EXPECT_THROW(on([&](Connection& c) { copyRowsIn(c, r.table, r.columns, {{"x"}}); }),
                     DatabaseException)
            << r.table.toStdString() << " " << r.columns.join(',').toStdString();
        EXPECT_THROW(on([&](Connection& c) { return copyRowsOut(c, r.table, r.columns); }),
                     DatabaseException);
    }
    // The items table still exists and links still has its single row, so none of the refused
    // names took effect.
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'items'"), 1);
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM links"), 1);
}
