/*
 * Checks the items repository from both sides: tests write through its calls, then compare the raw
 * rows in items, change_log and the index tables with what the repository itself reads back. Some
 * states cannot be reached through the calls used here, such as a foreign stamp, a broken
 * ciphertext or a row sealed the old way, so tests set them up with direct SQL before calling the
 * repository. The later tests cover purging, re-indexing, the binding of older rows, and work
 * still under way when its store is destroyed.
 */
#include "item_store_fixture.h"

#include "database/models/item_store_error.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/item_cipher.h"
#include "support/pool_hold.h"

#include <QSignalSpy>

using namespace quorvan;
using namespace quorvan::test;
using Json = nlohmann::ordered_json;

class ItemsRepositoryTest : public ItemStoreTest {
  protected:
    // The tests address these columns by position: 0 type, 1 version, 2 last_modified, 3
    // content_modified_at, 4 encrypted_name, 5 device, 6 label, 7 tombstone. Adding a column
    // anywhere but at the end shifts their checks. The id must exist, since the first row is taken
    // unasked.
    db::QueryRow itemRow(const QString& id)
    {
        return query("SELECT type, version, last_modified, content_modified_at, encrypted_name, "
                     "last_edited_by_device_id, last_edited_by_label, tombstone FROM items WHERE id = ?",
                     {id})
            .at(0);
    }
    qint64 operations(const QString& id, const QString& kind)
    {
        return count("SELECT COUNT(*) FROM change_log WHERE item_id = ? AND op_type = ?", {id, kind});
    }
    const QByteArray login =
        fields({field("user", "text", "bob@example.com"), field("pw", "password", "hunter2")});
};

TEST_F(ItemsRepositoryTest, CreateStoresCanonicalTypeBoundAndRecorded)
{
    // The spy has to be connected before the create, or the signal it counts would already have
    // passed.
    QSignalSpy spy(changeLog, &ChangeLogService::localChanges);
    const QString id = create("GitHub", login, "webLogin");
    const auto row = itemRow(id);
    // The type given as "webLogin" is stored under its canonical name "password".
    EXPECT_EQ(row.at(0).toText(), "password");
    EXPECT_EQ(row.at(1).toInt(), 1);
    EXPECT_EQ(row.at(2).toInt(), row.at(3).toInt());
    EXPECT_EQ(row.at(5).toText(), "device-a");
    EXPECT_EQ(operations(id, "create"), 1);
    EXPECT_EQ(spy.count(), 1);
    const auto item = await(items->getItem(id, key));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemName, QString("GitHub"));
    EXPECT_EQ(await(items->decryptPayload(*item, key)), login);
    EXPECT_GT(count("SELECT COUNT(*) FROM search_index WHERE item_id = ?", {id}), 0);
}

TEST_F(ItemsRepositoryTest, EmptyNameFallsBackToType)
{
    const QString id = create("", login, "bankAccount");
    // An empty name is stored as NULL rather than as a sealed empty string, so reading it gives no
    // name and the display name is made from the type, "bankAccount" becoming "BankAccount".
    EXPECT_TRUE(itemRow(id).at(4).isNull());
    const auto item = await(items->getItem(id, key));
    EXPECT_FALSE(item->itemName);
    EXPECT_EQ(item->displayName(), "BankAccount");
}

TEST_F(ItemsRepositoryTest, RowCopiedOntoAnotherIdDoesNotOpen)
{
    const QString a = create("A", login);
    const QString b = create("B", fields({}));
    // Blob, name and content stamp are copied together, so the id is what still differs from the
    // row they were sealed for. A failure to open therefore comes from the binding to the id and
    // not from a mismatched stamp.
    exec("UPDATE items SET encrypted_blob = (SELECT encrypted_blob FROM items WHERE id = ?), "
         "encrypted_name = (SELECT encrypted_name FROM items WHERE id = ?), "
         "content_modified_at = (SELECT content_modified_at FROM items WHERE id = ?) WHERE id = ?",
         {a, a, a, b});
    const auto item = await(items->getItem(b, key));
    ASSERT_TRUE(item);
    // A name that does not open reads as missing and the item is still returned, while a payload
    // that does not open throws.
    EXPECT_FALSE(item->itemName);
    EXPECT_THROW(await(items->decryptPayload(*item, key)), ItemStoreError);
    // A wrong key has the same effect on the name as a wrong id: the row is found, but without a
    // name.
    const auto other = SecretKey::fromBytes(CryptoService::generateKey());
    EXPECT_FALSE(await(items->getItem(a, other))->itemName);
}

TEST_F(ItemsRepositoryTest, BadPayloadsAreRefusedAndNothingIsWritten)
{
    // The four payloads fail in different ways: text that is not JSON, a field whose key is a
    // number, "fields" holding an object instead of an array, and JSON that is neither an array
    // nor an object.
    for (const QByteArray& payload : {QByteArray("not json"), QByteArray(R"([{"key":1}])"),
                                      QByteArray(R"({"fields":{}})"), QByteArray("\"text\"")}) {
        EXPECT_THROW(create("X", payload), ItemStoreError) << payload.toStdString();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), 0);
    const QString id = create("X", login);
    // A refused update must leave the old row whole, so both the version and the name are checked
    // afterwards.
    EXPECT_THROW(await(items->updateItem(id, key, QString("Y"), "[1", std::nullopt)), ItemStoreError);
    EXPECT_EQ(itemRow(id).at(1).toInt(), 1);
    EXPECT_EQ(await(items->getItem(id, key))->itemName, QString("X"));
}

TEST_F(ItemsRepositoryTest, UpdateRaisesStampVersionAndRewritesLegacyType)
{
    const QString id = create("Note", fields({}), "note");
    // Puts the row in the state another device with an older type name could have left, so the
    // updates below have a type, a device and a label to replace.
    exec("UPDATE items SET type = 'secureNote', last_edited_by_label = 'someone', last_edited_by_device_id = "
         "'b' "
         "WHERE id = ?",
         {id});
    const qint64 first = itemRow(id).at(3).toInt();
    await(items->updateItem(id, key, QString("Note 2"), login));
    await(items->updateItem(id, key, QString("Note 3"), login));
    const auto row = itemRow(id);
    EXPECT_EQ(row.at(0).toText(), "note");
    // Created at version 1, then raised by one for each of the two updates.
    EXPECT_EQ(row.at(1).toInt(), 3);
    // Two updates can fall within the same millisecond, yet the content stamp has to rise by at
    // least one each time, hence first + 2.
    EXPECT_GE(row.at(3).toInt(), first + 2);
    EXPECT_EQ(row.at(5).toText(), "device-a");
    // A local edit takes over the device id and clears the label of the former editor.
    EXPECT_TRUE(row.at(6).isNull());
    EXPECT_EQ(operations(id, "update"), 2);
    EXPECT_EQ(await(items->getItem(id, key))->itemName, QString("Note 3"));
    // The optional last argument changes the type; the two updates above left it out and kept the
    // item a note.
    await(items->updateItem(id, key, QString("Card"), login, QString("creditCard")));
    EXPECT_EQ(itemRow(id).at(0).toText(), "creditCard");
    EXPECT_EQ(await(items->decryptPayload(*await(items->getItem(id, key)), key)), login);
}

TEST_F(ItemsRepositoryTest, StampAfterFutureStampIsOneHigher)
{
    const QString id = create("Future", login);
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
    // Re-seal under a stamp an hour ahead, as a device with a fast clock would have written it.
    await(items->importItem(id, key, 5, QString("Future"), login, true, "password", 1));
    // Writing the column directly gives the next import a stamp already ahead of the clock.
    exec("UPDATE items SET content_modified_at = ? WHERE id = ?", {future, id});
    await(items->importItem(id, key, 5, QString("Future"), login, true, "password", 1));
    // The clock is an hour behind the stored stamp, so the new stamp is the stored one plus one;
    // the update below adds one more. A stamp taken from the clock alone would go backwards here.
    EXPECT_EQ(itemRow(id).at(3).toInt(), future + 1);
    await(items->updateItem(id, key, QString("Future"), login));
    EXPECT_EQ(itemRow(id).at(3).toInt(), future + 2);
    // last_modified is not drawn along by the content stamp and stays behind the future value.
    EXPECT_LT(itemRow(id).at(2).toInt(), future);
}

TEST_F(ItemsRepositoryTest, UpdateOfMissingItemFailsWithoutRecording)
{
    EXPECT_THROW(await(items->updateItem("missing", key, QString("x"), login)), ItemStoreError);
    // The failed update must not leave an operation behind for an item that has no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), 0);
}

TEST_F(ItemsRepositoryTest, DeleteKeepsCiphertextsAndDropsWhatHangsOnIt)
{
    // The list's own task field gives one row in task_indices and the task created inside the list
    // gives the second, which makes the two counted below.
    const QString list = create("List", fields({field("t", "task", Json{{"text", "a"}})}), "task_list");
    const QString task = await(items->createTask(key, QString("Task"), fields({}), list));
    const QString note = create("Note", fields({field("n", "notes", R"([{"insert":"hi\n"}])")}), "note");
    // The links run in both directions between the note and the list, so none may remain once both
    // are deleted.
    exec("INSERT INTO links (id, from_id, to_id, role, created_at) VALUES ('l1', ?, ?, 'related_to', 1), "
         "('l2', ?, ?, 'related_to', 1)",
         {note, list, list, note});
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_indices"), 2);
    await(items->deleteItem(list));
    await(items->deleteItem(note));
    EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_indices"), 0);
    // Deleting the list also drops the index row of the task filed in it, although the task itself
    // stays a live item, as the end of the test shows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_indices"), 0);
    EXPECT_EQ(operations(list, "delete"), 1);
    // A deleted item can still be read by its id and its payload still opens; it is marked by the
    // tombstone, and getAllItems leaves it out.
    const auto deleted = await(items->getItem(list, key));
    EXPECT_TRUE(deleted->tombstone);
    EXPECT_NO_THROW(await(items->decryptPayload(*deleted, key)));
    const auto all = await(items->getAllItems(key));
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.first().id, task);
}

TEST_F(ItemsRepositoryTest, IndexSkipsOddTaskFieldAndKeepsGoing)
{
    // The field with the numeric status comes first on purpose: a failure that ended the loop
    // would also lose the task and the note after it.
    const QString id = create("List",
                              fields({field("a", "task", Json{{"status", 5}}),
                                      field("b", "task", Json{{"text", "later"}, {"isCompleted", true}}),
                                      field("n", "notes", "plain note")}),
                              "task_list");
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM task_indices WHERE item_id = ? AND field_key = 'b' AND is_completed = 1",
              {id}),
        1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_indices WHERE item_id = ? AND field_key = 'a'", {id}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_indices WHERE item_id = ?", {id}), 1);
}

TEST_F(ItemsRepositoryTest, ImportUnderGivenId)
{
    const QString id = "4a6c8ad4-4a3e-4d36-9a55-0c1b1f5a0d11";
    await(items->importItem(id, key, 1000, QString("Imported"), login, false, "webLogin", 7, QString("dev-x"),
                            QString("x@example.com")));
    auto row = itemRow(id);
    EXPECT_EQ(row.at(0).toText(), "password");
    EXPECT_EQ(row.at(1).toInt(), 7);
    EXPECT_EQ(row.at(2).toInt(), 1000);
    EXPECT_EQ(row.at(6).toText(), "x@example.com");
    // With the overwrite flag false, an import onto a live id changes nothing and records nothing,
    // so version 7 stays and there is still one "create".
    await(items->importItem(id, key, 2000, QString("Other"), fields({}), false, "note", 9));
    EXPECT_EQ(itemRow(id).at(1).toInt(), 7);
    EXPECT_EQ(operations(id, "create"), 1);

    await(items->deleteItem(id));
    // With the flag true the import brings the deleted item back: the tombstone is cleared and
    // version 2 is taken as given although the row had a higher one. It is recorded as a second
    // "create".
    await(items->importItem(id, key, 3000, QString("Back"), fields({}), true, "note", 2, QString("dev-y")));
    row = itemRow(id);
    EXPECT_EQ(row.at(0).toText(), "note");
    EXPECT_EQ(row.at(1).toInt(), 2);
    EXPECT_EQ(row.at(7).toInt(), 0);
    EXPECT_EQ(row.at(5).toText(), "dev-y");
    // No label is passed with this import, so the one from the first import must not survive next
    // to the new device id.
    EXPECT_TRUE(row.at(6).isNull());
    EXPECT_EQ(operations(id, "create"), 2);
    // An import over a live row that names no device keeps the device already stored.
    await(items->importItem(id, key, 3000, QString("Back"), fields({}), true, "note", 3));
    EXPECT_EQ(itemRow(id).at(5).toText(), "dev-y");
    EXPECT_EQ(await(items->getItem(id, key))->itemName, QString("Back"));
}

TEST_F(ItemsRepositoryTest, PurgeDeletedItemsAlsoDropsOrphans)
{
    // These rows point at ids that have no item, so a purge that looked just for tombstones would
    // leave them behind.
    exec("INSERT INTO links (id, from_id, to_id, role, created_at) VALUES ('l', 'ghost', 'ghost2', "
         "'related_to', 1)");
    exec("INSERT INTO task_indices (item_id, is_completed, last_modified) VALUES ('ghost', 0, 1)");
    exec("INSERT INTO note_indices (item_id, field_key, last_modified) VALUES ('ghost', 'n', 1)");
    // The result counts purged items, so it is 0 here even though orphaned rows were removed.
    EXPECT_EQ(await(items->purgeDeletedItems()), 0);
    // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM links") + count("SELECT COUNT(*) FROM task_indices") +
                  count("SELECT COUNT(*) FROM note_indices"),
              0);
    const QString id = create("Gone", login);
    create("Kept", login);
    await(items->deleteItem(id));
    // The tombstoned row is now gone from the table itself, and the live item is untouched.
    EXPECT_EQ(await(items->purgeDeletedItems()), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(ItemsRepositoryTest, PurgeLocally)
{
    const QString id = create("Gone", login);
    const QString kept = create("Kept", login);
    const qint64 logged = count("SELECT COUNT(*) FROM change_log");
    // An empty list is accepted and does nothing, and an id given twice is purged once.
    await(items->purgeItemsLocally({}));
    await(items->purgeItemsLocally({id, id}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE item_id = ?", {id}), 0);
    // A local purge writes no "delete" operation, unlike deleteItem.
    EXPECT_EQ(operations(id, "delete"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id = ?", {kept}), 1);
    // The item's operations keep their numbers as vacant ones and name it no more.
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE item_id = ?", {id}), 0);
    EXPECT_EQ(
        count(
            "SELECT COUNT(*) FROM change_log WHERE op_type = 'vacant' AND item_id = '' AND payload IS NULL"),
        1);
    // The total is unchanged because the item's operation is emptied in place, not removed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), logged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE item_id = ?", {kept}), 1);
}

TEST_F(ItemsRepositoryTest, ReindexOfDeletedItemDropsSearchRowsKeepsTaskRow)
{
    const QString id = await(items->createTask(key, QString("Call Bob"), fields({})));
    // The tombstone is set by SQL because deleteItem would clear index rows itself, leaving
    // nothing for the re-index to show.
    exec("UPDATE items SET tombstone = 1 WHERE id = ?", {id});
    await(items->reindexItems({id}, key));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE item_id = ?", {id}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_indices WHERE item_id = ?", {id}), 1);
}

TEST_F(ItemsRepositoryTest, ReindexOfABatchTreatsEachItemOnItsOwn)
{
    const QString live = create("Alpha", login);
    const QString gone = create("Beta", login);
    const QString broken = create("Gamma", login);
    const QString rowsOf = "SELECT COUNT(*) FROM search_index WHERE item_id = ?";
    const int liveRows = count(rowsOf, {live});
    const int brokenRows = count(rowsOf, {broken});
    ASSERT_GT(liveRows, 0);
    // Removing the rows first makes the later comparison prove that they were rebuilt and not
    // merely left alone.
    exec("DELETE FROM search_index WHERE item_id = ?", {live});
    exec("UPDATE items SET tombstone = 1 WHERE id = ?", {gone});
    // A single zero byte is too short to be a sealed payload, so this item cannot be opened,
    // whereas its live neighbours can.
    exec("UPDATE items SET encrypted_blob = x'00' WHERE id = ?", {broken});
    // The batch mixes a live item, a deleted one, one that does not open and an unknown id; none
    // of them may stop the others from being handled.
    await(items->reindexItems({live, gone, broken, "no-such-item"}, key));
    EXPECT_EQ(count(rowsOf, {live}), liveRows);
    EXPECT_EQ(count(rowsOf, {gone}), 0);
    EXPECT_EQ(count(rowsOf, {broken}), brokenRows) << "an item that does not open keeps the rows it had";
    QSet<QString> found;
    // The search gives a match per field, so the ids are gathered in a set before they are
    // compared; "alph" finds "Alpha" by its beginning.
    for (const SearchMatch& match : await(search->search("alph"))) {
        found.insert(match.itemId);
    }
    EXPECT_EQ(found, QSet<QString>{live});
}

TEST_F(ItemsRepositoryTest, ReindexOfManyItemsRebuildsTheLiveAndDropsTheDeleted)
{
    const QString live = create("Harbour", fields({field("notes", "text", "lighthouse keeper")}));
    const QString other = create("Quay", fields({field("notes", "text", "ferry")}));
    const QString gone = create("Pier", fields({field("notes", "text", "anchor")}));
    const qint64 liveRows = count("SELECT COUNT(*) FROM search_index WHERE item_id = ?", {live});
    exec("DELETE FROM search_index WHERE item_id IN (?, ?)", {live, other});
    exec("UPDATE items SET tombstone = 1 WHERE id = ?", {gone});
    // The live id is given twice, with an unknown and a deleted id between. The row count
    // afterwards must equal the one from before, so the repeat may not write its rows a second
    // time.
    await(items->reindexItems({live, "no-such-item", gone, live, other}, key));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE item_id = ?", {live}), liveRows);
    EXPECT_GT(count("SELECT COUNT(*) FROM search_index WHERE item_id = ?", {other}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_index WHERE item_id = ?", {gone}), 0);
    // The last word may be incomplete: "kee" finds "keeper" in the field that also holds
    // "lighthouse".
    const auto found = await(search->search("lighthouse kee"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().itemId, live);
}

// A re-index still being planned on the thread pool when the vault's stack goes (a sync under way
// while it is torn down) ends there, without reaching for the writer or the database it had.
TEST_F(ItemsRepositoryTest, AReindexThatOutlivesTheStoreEndsWithoutTouchingIt)
{
    const QString id = create("Alpha", login);
    // Every thread of the pool held, so the planning waits in the pool's queue.
    PoolHold pool;
    // A key of the run's own, as a sync holds one: the lock on the way out wipes only the vault's.
    QByteArray bytes = key->bytes();
    const SecretKeyPtr runKey = SecretKey::wipeAndTake(bytes);
    bool ended = false;
    // What the coroutine needs is passed as parameters, not captured: the lambda object is gone
    // after this statement, while the parameters live in the coroutine's frame. The id and key are
    // held by value there; `repository` is a reference that dangles once the vault is reset.
    auto run = [](ItemsRepository& repository, QString itemId, SecretKeyPtr k,
                  bool& done) -> QCoro::Task<void> {
        try {
            co_await repository.reindexItems({itemId}, k);
        } catch (...) {
        }
        // Reached whether the re-index returns or throws, since the test asks that it ends, not
        // how.
        done = true;
    }(*items, id, runKey, ended);
    // The database runs its jobs in order, so the re-index's read has ended once this one has;
    // what it posted on the way hands the planning to the pool.
    query("SELECT 1");
    QCoreApplication::sendPostedEvents();
    // The order matters: the vault goes while the planning still waits, and the pool is released
    // after it, so the planning first gets a thread when the store no longer exists.
    vault.reset();
    pool.release();
    EXPECT_TRUE(waitUntil([&] { return ended; }));
}

TEST_F(ItemsRepositoryTest, LegacyRowsAreResealedOnce)
{
    const QByteArray k = key->bytes();
    // Inserts a row the way it was before binding: sealed with the key alone and with
    // content_modified_at left NULL. Passing no name stores NULL.
    auto insertLegacy = [&](const QString& id, const std::optional<QByteArray>& name) {
        exec("INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, last_modified) "
             "VALUES (?, 'webLogin', ?, ?, 3, 1234)",
             {id, name ? db::SqlValue(sealed_box::seal(*name, k)) : db::SqlValue(),
              sealed_box::seal(login, k)});
    };
    insertLegacy("legacy-1", QByteArray("Old"));
    // The bytes ff fe are not valid UTF-8, so this name decrypts but is not readable text.
    insertLegacy("legacy-2", QByteArray("\xff\xfe"));
    insertLegacy("legacy-3", QByteArray(""));
    // The count is 2 because legacy-1 and legacy-3 are resealed, while legacy-2 is left as it was
    // and keeps its NULL stamp.
    EXPECT_EQ(await(items->bindLegacyItems(key)), 2);
    // The second run reports 0 although legacy-2 is still unbound: a row that cannot be converted
    // is not counted.
    EXPECT_EQ(await(ItemsRepository::bindLegacyRows(*database, key)), 0);
    const auto item = await(items->getItem("legacy-1", key));
    // The missing content stamp is filled from last_modified, 1234, and the version stays 3,
    // because resealing is not an edit.
    EXPECT_EQ(item->contentModifiedAt, 1234);
    EXPECT_EQ(item->version, 3);
    EXPECT_EQ(item->itemName, QString("Old"));
    EXPECT_EQ(await(items->decryptPayload(*item, key)), login);
    EXPECT_TRUE(itemRow("legacy-2").at(3).isNull());
    // A sealed empty name turns into NULL, the same form a newly created item without a name has.
    EXPECT_TRUE(itemRow("legacy-3").at(4).isNull());
}

TEST_F(ItemsRepositoryTest, LegacyBindingAskedTwiceRunsOnceAndEndsForBothWhenTheStoreCloses)
{
    auto insertLegacy = [&](const QString& id) {
        exec("INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, last_modified) "
             "VALUES (?, 'webLogin', NULL, ?, 3, 1234)",
             {id, sealed_box::seal(login, key->bytes())});
    };
    insertLegacy("legacy-1");
    // A QCoro task starts running when it is called, so the second call meets the first one still
    // under way.
    auto first = items->bindLegacyItems(key);
    auto second = items->bindLegacyItems(key);
    // The second task is awaited first, so it has to finish without the test driving the first by
    // name. A separate run of its own would risk finding nothing left and returning 0.
    EXPECT_EQ(await(std::move(second)), 1) << "the waiting caller gets the running binding's count";
    EXPECT_EQ(await(std::move(first)), 1);

    insertLegacy("legacy-2");
    // A store of its own over the same vault, so that it can end while both calls are under way.
    auto closing =
        std::make_unique<ItemsRepository>(*database, vault->registry().cryptoService(), *search, *changeLog);
    auto running = closing->bindLegacyItems(key);
    auto waiting = closing->bindLegacyItems(key);
    // The store is destroyed while the test still holds both tasks, so each must end with an error
    // instead of waiting forever for a result.
    closing.reset();
    EXPECT_THROW(await(std::move(waiting)), ItemStoreError);
    EXPECT_THROW(await(std::move(running)), ItemStoreError);
}
