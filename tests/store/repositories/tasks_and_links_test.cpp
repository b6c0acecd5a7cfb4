/*
 * Checks tasks and links between items through their services, then reads the tables with SQL to
 * see what was written. A task is either standalone, with a task_indices row whose field_key is
 * null, or embedded as a field of an item's encrypted payload and mirrored in a row that carries
 * the field's key. Whether an operation counted as an edit shows in three places: the item's
 * version, its last editing device and the change_log. The link tests run their own LinkService on
 * the fixture's database and change log, and look for the same traces on both ends of a link.
 */
#include "item_store_fixture.h"

#include "database/models/item_store_error.h"
#include "store/logic/task_field_edits.h"
#include "store/records/link_service.h"

#include <QSignalSpy>

using namespace quorvan;
using namespace quorvan::test;
using Json = nlohmann::ordered_json;

class TasksTest : public ItemStoreTest {
  protected:
    // Needs an existing standalone row for the id, since the first result is taken unchecked.
    // Callers read by position: 0 is status, 1 is_completed, 2 completed_at.
    db::QueryRow standaloneRow(const QString& id)
    {
        return query("SELECT status, is_completed, completed_at FROM task_indices WHERE item_id = ? AND "
                     "field_key IS NULL",
                     {id})
            .at(0);
    }
    QString task(const QString& name, std::optional<qint64> due = std::nullopt,
                 std::optional<QString> list = std::nullopt)
    {
        return await(items->createTask(key, name, fields({}), list, due));
    }
};

// Walks one task through toggles and status changes to pin down how status, is_completed and
// completed_at move together, and where they do not.
TEST_F(TasksTest, StandaloneCompletionAndStatus)
{
    const QString id = task("T");
    // Gives 1 when this device was the last editor of the item, otherwise 0.
    const auto editedHere = [&] {
        return count("SELECT COUNT(*) FROM items WHERE id = ? AND last_edited_by_device_id = 'device-a'",
                     {id});
    };
    // Handing the item to device-b first gives the check its meaning; device-a could otherwise
    // still be there from the creation.
    exec("UPDATE items SET last_edited_by_device_id = 'device-b'");
    await(items->updateTaskStatus(id, QString("in_progress")));
    EXPECT_EQ(editedHere(), 1);
    exec("UPDATE items SET last_edited_by_device_id = 'device-b'");
    await(items->toggleTaskComplete(id, true));
    EXPECT_EQ(editedHere(), 1);
    auto row = standaloneRow(id);
    EXPECT_EQ(row.at(0).toText(), "done");
    EXPECT_EQ(row.at(1).toInt(), 1);
    EXPECT_FALSE(row.at(2).isNull());
    await(items->toggleTaskComplete(id, false));
    row = standaloneRow(id);
    EXPECT_EQ(row.at(0).toText(), "todo");
    EXPECT_TRUE(row.at(2).isNull());

    await(items->updateTaskStatus(id, QString("in_progress")));
    await(items->toggleTaskComplete(id, false));
    EXPECT_EQ(standaloneRow(id).at(0).toText(), "in_progress");
    // Reaching done through the status marks the task completed but leaves completed_at null,
    // unlike the toggle above, which sets it.
    await(items->updateTaskStatus(id, QString("done")));
    row = standaloneRow(id);
    EXPECT_EQ(row.at(1).toInt(), 1);
    EXPECT_TRUE(row.at(2).isNull());
    // Clearing the status leaves the completed flag as it was, so the row ends with a null status
    // and is_completed 1.
    await(items->updateTaskStatus(id, std::nullopt));
    row = standaloneRow(id);
    EXPECT_TRUE(row.at(0).isNull());
    EXPECT_EQ(row.at(1).toInt(), 1);
    // Toggles and status changes mark the item as edited here, yet none of them logs an item
    // update.
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE item_id = ? AND op_type = 'update'", {id}), 0);
}

TEST_F(TasksTest, UpdateTaskWithNameReseals)
{
    const QString id = task("Old");
    const qint64 stamp = count("SELECT content_modified_at FROM items WHERE id = ?", {id});
    // Without a name just the index row changes: the due date becomes 5 and no item update is
    // logged.
    await(items->updateTask(id, key, std::nullopt, 5, std::nullopt, QString("todo"), std::nullopt));
    EXPECT_EQ(count("SELECT due_date FROM task_indices WHERE item_id = ?", {id}), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE item_id = ? AND op_type = 'update'", {id}), 0);
    exec("UPDATE items SET last_edited_by_device_id = 'device-b'");
    // A new name lives in the encrypted item, so this call has to write the item too and logs one
    // update.
    await(items->updateTask(id, key, QString("New"), 5, std::nullopt, QString("done"), std::nullopt));
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM items WHERE id = ? AND last_edited_by_device_id = 'device-a'", {id}), 1);
    EXPECT_GT(count("SELECT content_modified_at FROM items WHERE id = ?", {id}), stamp);
    // The rename leaves the version at 1, while an embedded field edit or a new link raises it.
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {id}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE item_id = ? AND op_type = 'update'", {id}), 1);
    EXPECT_EQ(await(items->getItem(id, key))->itemName, QString("New"));
    // The done status passed along with the rename also sets the completed flag.
    EXPECT_EQ(standaloneRow(id).at(1).toInt(), 1);
}

TEST_F(TasksTest, UpdateOfADeletedTaskIsRefusedAndWritesNothing)
{
    const QString id = task("Gone");
    await(items->deleteItem(id));
    // Counted after the deletion, so its own log entries belong to the baseline and any further
    // entry would come from the refused update.
    const qint64 changes = count("SELECT COUNT(*) FROM change_log WHERE item_id = ?", {id});
    EXPECT_THROW(await(items->updateTask(id, key, QString("Still here"), 5, std::nullopt, QString("todo"),
                                         std::nullopt)),
                 ItemDeletedError);
    EXPECT_EQ(count("SELECT tombstone FROM items WHERE id = ?", {id}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE item_id = ?", {id}), changes);
}

// An item someone shares with the user view-only can be removed from this vault, but not changed;
// a task filed in such a list is part of it and stays.
TEST_F(TasksTest, AnItemReceivedViewOnlyCanBeDeletedButATaskOfSuchAListCannot)
{
    const QString list = create("Groceries", fields({}), "task_list");
    const QString milk = task("Milk", std::nullopt, list);
    const QString bank = create("Bank", fields({field("user", "text", "ann")}));
    // An owner contact together with read access makes an item a view-only one from someone else.
    // Milk gets no such row; what protects it is its list.
    for (const QString& id : {list, bank}) {
        exec("INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at) "
             "VALUES (?, ?, 'ann-phone', 'read', 1)",
             {QString(QStringLiteral("share-") + id), id});
    }

    EXPECT_THROW(await(items->updateItem(bank, key, QString("Mine now"), fields({}))),
                 ReceivedReadOnlyItemError);
    // Tried while the list is still live, because the refusal comes from the list and not from the
    // task itself.
    EXPECT_THROW(await(items->deleteItem(milk)), ReceivedReadOnlyItemError);
    EXPECT_EQ(count("SELECT tombstone FROM items WHERE id = ?", {milk}), 0);
    await(items->deleteItem(bank));
    await(items->deleteItem(list));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id IN (?, ?) AND tombstone = 1", {bank, list}), 2);
    // The shares are the owner's: deleting the copy leaves them as they were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM shared_items WHERE is_revoked = 0"), 2);
}

// Edits task fields inside an item's payload, one at a time and in bulk, and checks that payload,
// index row and version follow.
TEST_F(TasksTest, EmbeddedFieldEdit)
{
    // One field holds bare text and the other a JSON object, the two stored forms an edit has to
    // cope with.
    const QString id = create("List",
                              fields({field("t", "task", "plain text"),
                                      field("u", "task", Json{{"text", "u"}, {"reminderTime", 9}})}),
                              "task_list");
    EmbeddedTaskFieldEdit edit;
    edit.isCompleted = true;
    edit.dueDate = 77;
    // An unknown field key fails the call. The version of 2 expected further down also shows that
    // this attempt wrote nothing.
    EXPECT_THROW(await(items->updateEmbeddedTaskField("x", key, id, edit)), ItemStoreError);
    await(items->updateEmbeddedTaskField("u", key, id, edit));
    const auto item = await(items->getItem(id, key));
    // Two layers of JSON: the payload is an array of fields, and the value of a task field is
    // itself a string that has to be parsed again.
    const Json payload = Json::parse(await(items->decryptPayload(*item, key)).toStdString());
    const Json value = Json::parse(payload[1]["value"].get<std::string>());
    // The edit set isCompleted alone; the matching status is filled in by the edit.
    EXPECT_EQ(value["status"], "done");
    EXPECT_EQ(value["isCompleted"], true);
    EXPECT_EQ(value["dueDate"], 77);
    // Members left unset in the edit keep what is stored, so the reminder of 9 survives.
    EXPECT_EQ(value["reminderTime"], 9);
    EXPECT_EQ(item->version, 2);
    const auto row = query("SELECT status, is_completed, due_date, completed_at FROM task_indices "
                           "WHERE item_id = ? AND field_key = 'u'",
                           {id});
    // One row for the field means the edit updated or replaced its index entry and did not add a
    // second.
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.at(0).at(0).toText(), "done");
    EXPECT_EQ(row.at(0).at(2).toInt(), 77);

    EmbeddedTaskFieldEdit clear;
    // An unset reminder time means leave it alone, so taking the reminder away needs a flag of its
    // own.
    clear.clearReminderTime = true;
    clear.text = QString("renamed");
    // Field t was bare text until now; the edit turns it into a JSON object with the new text.
    await(items->updateEmbeddedTaskField("t", key, id, clear));
    await(items->updateEmbeddedTaskField("u", key, id, clear));
    const Json after =
        Json::parse(await(items->decryptPayload(*await(items->getItem(id, key)), key)).toStdString());
    EXPECT_EQ(Json::parse(after[0]["value"].get<std::string>())["text"], "renamed");
    EXPECT_FALSE(Json::parse(after[1]["value"].get<std::string>()).contains("reminderTime"));

    QHash<QString, EmbeddedTaskUpdate> none;
    // In the bulk call an unknown key is skipped without an error, and with nothing else to change
    // the item is not written: the version stays at 4, from 2 plus the two edits above.
    none.insert("missing", {true, std::nullopt});
    await(items->updateEmbeddedTaskFields(key, id, none));
    EXPECT_EQ(await(items->getItem(id, key))->version, 4);
    QHash<QString, EmbeddedTaskUpdate> updates;
    updates.insert("u", {false, std::nullopt});
    await(items->updateEmbeddedTaskFields(key, id, updates));
    EXPECT_EQ(query("SELECT status FROM task_indices WHERE item_id = ? AND field_key = 'u'", {id})
                  .at(0)
                  .at(0)
                  .toText(),
              "todo");
}

// Sets up three standalone tasks and one embedded one around today's local day bounds, then checks
// filters, statistics and the overview of lists.
TEST_F(TasksTest, QueriesAndStats)
{
    // A single clock reading feeds both the due dates and the queries, so a run across midnight
    // cannot put them on different days.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate today = now.date();
    const qint64 todayStart = QDateTime(today, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    const qint64 lateToday = QDateTime(today, QTime(23, 59, 59, 500), Qt::LocalTime).toMSecsSinceEpoch();
    const qint64 tomorrow = QDateTime(today.addDays(1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    // Status and completed flag of this embedded task contradict each other on purpose of the
    // setup: in_progress, yet completed.
    const QString list =
        create("Groceries",
               fields({field("e", "task",
                             Json{{"text", "milk"}, {"status", "in_progress"}, {"isCompleted", true}})}),
               "task_list");
    const QString a = task("Buy bread", todayStart, list);
    const QString b = task("Late", lateToday, list);
    const QString c = task("Tomorrow", tomorrow);
    await(items->toggleTaskComplete(a, true));
    // A second row for the same embedded task: only the earlier listing counts.
    exec("INSERT INTO task_indices (item_id, is_completed, due_date, list_id, last_modified, field_key) "
         "VALUES (?, 0, 1, ?, 1, 'e')",
         {list, list});

    // An embedded task is written as item id, colon and field key, a standalone one as its bare
    // id, so one string list can check both.
    auto ids = [](const QList<TaskEntry>& entries) {
        QStringList out;
        for (const auto& e : entries) {
            out.append(e.id + (e.fieldKey ? ":" + *e.fieldKey : QString()));
        }
        return out;
    };
    EXPECT_EQ(ids(await(items->getTasks(key, {}))), (QStringList{list + ":e", a, b, c}));
    // Task a is due at midnight sharp and comes back although it is done. Task b, due half a
    // second before the next midnight, is in neither this result nor the next one.
    EXPECT_EQ(ids(await(items->getTasks(key, TaskQuery{std::nullopt, std::nullopt, true, false, now}))),
              QStringList{a});
    EXPECT_EQ(ids(await(items->getTasks(key, TaskQuery{std::nullopt, std::nullopt, false, true, now}))),
              QStringList{c});
    // List and text filter apply together, and the text may match within the name: bread finds Buy
    // bread.
    EXPECT_EQ(ids(await(items->getTasks(key, TaskQuery{list, QString("bread"), false, false, {}}))),
              QStringList{a});
    EXPECT_TRUE(await(items->getTasks(key, TaskQuery{list, QString("zzz"), false, false, {}})).isEmpty());
    const auto entries =
        await(items->getTasks(key, TaskQuery{std::nullopt, QString("bread"), false, false, {}}));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().name, QString("Buy bread"));

    const auto stats = await(items->getTaskListStats());
    // The 3 stands for e, a and b; the doubled row of e adds no fourth.
    EXPECT_EQ(stats.value(list), (TaskListStats{3, 1}));
    // Statistics are kept by list, and c was filed in none, so it leaves no entry.
    EXPECT_FALSE(stats.contains(c));
    const auto standalone = await(items->getStandaloneTaskData());
    // Tasks a, b and c; the embedded one is no standalone task.
    EXPECT_EQ(standalone.size(), 3);
    EXPECT_EQ(standalone.value(a).status, QString("done"));

    // A note that holds a task field counts as a task list too, so it joins the list of type
    // task_list.
    const QString note = create("Shopping note", fields({field("t", "task", Json{{"text", "x"}})}), "note");
    const auto lists = await(items->getTaskLists(key));
    ASSERT_EQ(lists.size(), 2);
    EXPECT_EQ(lists[0].id, list);
    EXPECT_EQ(lists[1].id, note);
    await(items->deleteItem(list));
    EXPECT_EQ(await(items->getTaskLists(key)).size(), 1);
}

TEST_F(TasksTest, ImportTaskIndicesKeepsStatus)
{
    const QString id = task("T");
    await(items->updateTaskStatus(id, QString("in_progress")));
    // The call passes no status, so in_progress has to be carried over from the existing row, even
    // though the task is imported as completed. The numbers all differ so that swapped arguments
    // would show; the 3 must end up as the completion time.
    await(items->importTaskIndices(id, std::nullopt, QString("l"), true, 1, 2, 3, 4));
    const auto rows = await(items->getAllTaskIndices());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().status, QString("in_progress"));
    EXPECT_EQ(rows.first().listId, QString("l"));
    EXPECT_EQ(rows.first().completedAt, 3);
    // Item id and field key together identify a row: the same item with key f gets a second row
    // and leaves the first alone.
    await(items->importTaskIndices(id, QString("f"), std::nullopt, false, {}, {}, {}, 5));
    EXPECT_EQ(await(items->getAllTaskIndices()).size(), 2);
}

// Checks which note fields are listed and how the search text is matched against them.
TEST_F(TasksTest, NoteEntries)
{
    // One field stores its note as a JSON list of inserts, the other as bare text; both must yield
    // an entry.
    const QString a = create(
        "Diary",
        fields({field("n1", "notes", R"([{"insert":"walked the dog\n"}])"), field("n2", "notes", "met bob")}),
        "note");
    const QString empty = create("Empty", fields({field("n", "notes", R"([{"insert":"\n"}])")}), "note");
    create("Login", fields({field("notes", "notes", "  ")}), "password");
    // A blank note is still a note; a blank notes field of another item is not.
    const auto all = await(items->getNoteEntries(key, ""));
    // Two entries from the diary and one from the blank note; the blank notes field of the login
    // gives none.
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.itemId == empty; }), 1);
    await(items->reindexItems({empty}, key));
    EXPECT_EQ(await(items->getNoteEntries(key, "")).size(), 3) << "re-indexing keeps the blank note";
    // A lone space is a search without words and finds nothing, whereas the empty text lists all
    // notes.
    EXPECT_TRUE(await(items->getNoteEntries(key, " ")).isEmpty());
    // The words may stand in any order and match the start of a longer word: dog walk finds walked
    // the dog.
    const auto found = await(items->getNoteEntries(key, "dog walk"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().fieldKey, "n1");
    EXPECT_EQ(found.first().itemName, QString("Diary"));
    EXPECT_EQ(found.first().itemId, a);
    // The word diary occurs in the item's name alone, so this shows that the words have to be
    // found in the note's text.
    EXPECT_TRUE(await(items->getNoteEntries(key, "diary dog")).isEmpty());
}

class LinksTest : public ItemStoreTest {};

TEST_F(LinksTest, AddAndRemoveTouchBothItems)
{
    LinkService links(*database, *changeLog);
    QSignalSpy spy(&links, &LinkService::changed);
    const QString a = create("A", fields({}));
    const QString b = create("B", fields({}));
    // Kept to show that a link raises the version but leaves the time of the last content change
    // alone.
    const qint64 stamp = count("SELECT content_modified_at FROM items WHERE id = ?", {a});
    exec("UPDATE items SET last_edited_by_device_id = 'device-b'");
    await(links.addLink(a, "related_to", b));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE last_edited_by_device_id = 'device-a'"), 2)
        << "a link is an edit of both ends here";
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {a}), 2);
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {b}), 2);
    EXPECT_EQ(count("SELECT content_modified_at FROM items WHERE id = ?", {a}), stamp);
    // A link logs one update without payload for each end, so one link between two items makes two
    // entries.
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE op_type = 'update' AND payload IS NULL"), 2);
    const auto forward = await(links.getForwardLinks(a));
    ASSERT_EQ(forward.size(), 1);
    EXPECT_EQ(forward.first().size, 82);
    // An item linked to itself is both ends at once and is touched once, which brings the count
    // from 2 to 3.
    await(links.addLink(a, "related_to", a));
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE op_type = 'update' AND payload IS NULL"), 3);
    // The target has no item, yet the link is stored: a to b, a to a and a to nobody make three.
    await(links.addLink(a, "related_to", "nobody"));
    EXPECT_EQ(await(links.getAllLinks()).size(), 3);
    await(links.removeLink(forward.first().id));
    EXPECT_TRUE(await(links.getReverseLinks(b)).isEmpty());
    await(links.removeLink("missing"));
    // Three additions and two removals: removing an unknown id is announced as well.
    EXPECT_EQ(spy.count(), 5);
}

// Adds several links in one call and checks that they succeed or fail as a unit.
TEST_F(LinksTest, SeveralLinksLandTogetherAndTouchEachEndOnce)
{
    LinkService links(*database, *changeLog);
    QSignalSpy spy(&links, &LinkService::changed);
    const QString copy = create("Copy", fields({}));
    const QString bank = create("Bank", fields({}));
    const QString work = create("Work", fields({}));
    // A baseline, so that the creations above do not count in the comparison below.
    const qint64 updates = count("SELECT COUNT(*) FROM change_log WHERE op_type = 'update'");
    // Both links are those of work. The helper puts the copy in its place, so work to bank becomes
    // copy to bank, and bank to work becomes bank to copy.
    await(links.addLinks(
        linksOfCopy(copy, {Link{"f", work, bank, "related"}}, {Link{"r", bank, work, "related"}})));
    const auto forward = await(links.getForwardLinks(copy));
    const auto reverse = await(links.getReverseLinks(copy));
    ASSERT_EQ(forward.size(), 1);
    ASSERT_EQ(reverse.size(), 1);
    EXPECT_EQ(forward.first().toId, bank);
    EXPECT_EQ(reverse.first().fromId, bank);
    // Links added in one call share one creation time.
    EXPECT_EQ(forward.first().createdAt, reverse.first().createdAt);
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {copy}), 2) << "two links, one touch";
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {bank}), 2);
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {work}), 1) << "the source is no end";
    // Four link ends but two items, copy and bank, hence two log entries.
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE op_type = 'update'") - updates, 2);
    EXPECT_EQ(spy.count(), 1);

    // A link that cannot be written takes the others with it: none of them is ever seen alone.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON links WHEN NEW.to_id = 'refused' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The first link is valid and stands before the refused one, so its insert has to be undone
    // when the second fails.
    EXPECT_ANY_THROW(
        await(links.addLinks({Link{{}, work, bank, "related"}, Link{{}, work, "refused", "related"}})));
    EXPECT_TRUE(await(links.getForwardLinks(work)).isEmpty());
    // The version changes belong to the same unit, so work stays at 1 and bank at the 2 it had
    // before.
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {work}), 1);
    EXPECT_EQ(count("SELECT version FROM items WHERE id = ?", {bank}), 2);

    await(links.addLinks({}));
    EXPECT_EQ(spy.count(), 1) << "no links, no change";
}
