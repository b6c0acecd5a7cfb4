/*
 * Exercises export and import end to end on freshly made vaults: a vault is filled, written to a
 * ZIP archive, parsed and imported into the same vault or a second one, and states are compared as
 * plain text. fill() supplies the content, snapshot() reduces a vault to comparable strings, and
 * keepType() decides which type texts the parser accepts. Items, links, task rows and files leave
 * the parser as separate lists that refer to each other by item id, so importItems receives them
 * together. Other tests build archives, CSV text or parsed items by hand to reach failures, size
 * limits, teardown and duplicate detection.
 */
#include "database/item_types/item_type_definitions.h"
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/import_duplicate_detector.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/zip_reader.h"
#include "services/import_export/zip_writer.h"
#include "support/pool_hold.h"
#include "support/test_env.h"
#include "vault_fixture.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>

namespace quorvan {
namespace {

using test::awaitTask;
using test::ExportVault;

// Builds one field in the array form of a payload. The ordered JSON type keeps the keys in
// insertion order, so the same field gives the same text each time it is dumped, and snapshots
// compare payloads as text. The label is derived from the key: "notes" gets "notes label".
nlohmann::ordered_json fieldJson(const char* key, const QString& value, const char* type, int order)
{
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["key"] = key;
    f["label"] = std::string(key) + " label";
    f["value"] = value.toStdString();
    f["type"] = type;
    f["order"] = order;
    return f;
}

// Everything of a vault that an export carries, keyed by item id.
struct Snapshot {
    QMap<QString, QString> items; // id -> name | type | version | modified | payload
    // Each entry is from>to:role. The link's own id is left out, so equality does not depend on
    // which id a link was given.
    QStringList links;
    QStringList taskRows;
    // Each entry is item id, file name and content. The file's own id and times are not part of
    // it.
    QStringList files;
    // Compares member by member and the lists in order, so both sides must have been sorted by
    // snapshot().
    bool operator==(const Snapshot&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both sides with it when a
// comparison fails. It has to stay in the namespace of Snapshot, or the failure shows raw bytes
// instead.
void PrintTo(const Snapshot& s, std::ostream* os)
{
    for (auto it = s.items.begin(); it != s.items.end(); ++it) {
        *os << "\n  " << it.key().toStdString() << " = " << it.value().toStdString();
    }
    // Links, task rows and files each take one line in this order, even when empty, so the
    // position tells which list it is.
    for (const QStringList* list : {&s.links, &s.taskRows, &s.files}) {
        *os << "\n  " << list->join(QStringLiteral("; ")).toStdString();
    }
}

// Decrypts payloads and attachments with the vault's key, so the comparison rests on content and
// not on the stored bytes. The vault must therefore be unlocked.
Snapshot snapshot(ExportVault& v)
{
    Snapshot s;
    for (const VaultItem& item : awaitTask(v.items->getAllItems(v.key()))) {
        const QByteArray payload = awaitTask(v.items->decryptPayload(item, v.key()));
        // Version and modification time are left out: adding a link or a file marks both items
        // changed for sync, so linked items carry newer values after an import (checked below
        // for an item without links or files).
        s.items.insert(item.id, item.itemName.value_or(QString()) + QLatin1Char('|') + item.itemType +
                                    QLatin1Char('|') + QString::fromUtf8(payload));
        for (const VaultFile& file : awaitTask(v.files->getFilesForItem(item.id, v.key()))) {
            s.files.append(item.id + QLatin1Char('|') + file.name + QLatin1Char('|') +
                           QString::fromUtf8(awaitTask(v.files->readFileBytes(file.id, v.key()))));
        }
    }
    for (const Link& link : awaitTask(v.links->getAllLinks())) {
        s.links.append(link.fromId + QLatin1Char('>') + link.toId + QLatin1Char(':') + link.role);
    }
    // Absent texts become "-" and absent times -1, which keeps the parts in place. Unlike for
    // items, the modification time is included: an import has to keep that of a task row.
    for (const TaskIndexRow& row : awaitTask(v.items->getAllTaskIndices())) {
        s.taskRows.append(
            QStringList{row.itemId, row.fieldKey.value_or("-"), row.listId.value_or("-"),
                        row.isCompleted ? "done" : "open", QString::number(row.dueDate.value_or(-1)),
                        QString::number(row.reminderTime.value_or(-1)),
                        QString::number(row.completedAt.value_or(-1)), QString::number(row.lastModified)}
                .join(QLatin1Char('|')));
    }
    // The stores may return rows in another order after an import. Sorting takes that order out of
    // the comparison; the item map is already ordered by id.
    s.links.sort();
    s.taskRows.sort();
    s.files.sort();
    return s;
}

// Returns a known type text unchanged and nullopt for any other, which the parser then reports
// among its unresolved types. A test that expects no unresolved types thereby shows that the
// export wrote type texts the import knows.
ItemTypeResolver keepType()
{
    return [](const QString& text) -> std::optional<QString> {
        if (itemTypeKeys().contains(text) || text == QLatin1String("webLogin") ||
            text == QLatin1String(kTaskType) || text == QLatin1String(kTaskListType)) {
            return text;
        }
        return std::nullopt;
    };
}

// A vault with every item type, awkward values, attachments, links and task rows.
void fill(ExportVault& v)
{
    int n = 0;
    QStringList ids;
    for (const QString& type : itemTypeKeys()) {
        // Task lists and tasks are made further down through their own calls, since a task has to
        // name the list it belongs to.
        if (type == QLatin1String(kTaskListType) || type == QLatin1String(kTaskType)) {
            continue;
        }
        nlohmann::ordered_json payload = nlohmann::ordered_json::array();
        payload.push_back(fieldJson("username", QStringLiteral("user %1").arg(n), "text", 0));
        // A leading equals sign, a comma, quotes, a line break and a trailing space must all come
        // back unchanged.
        payload.push_back(
            fieldJson("password", QStringLiteral("=cmd|' /C calc'!A0, \"quoted\"\r\nline "), "password", 1));
        payload.push_back(fieldJson("notes", QStringLiteral(" spaced ünïcødé ✓ "), "notes", 2));
        // The payload above used n before this increment, so name and content agree: "Item 5 of
        // ..." holds "user 5".
        ids.append(v.addItem(QStringLiteral("Item %1 of %2").arg(n++).arg(type), type, payload));
    }
    // A task list's payload is an object with its fields under "fields", while the other items
    // here use a bare array, so both forms pass through the archive.
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    list["fields"] = nlohmann::ordered_json::array({fieldJson("description", "List", "multiline", 0)});
    const QString listId = awaitTask(
        v.items->createTaskList(v.key(), QStringLiteral("Chores"), QByteArray::fromStdString(list.dump())));
    const QString taskId = awaitTask(
        v.items->createTask(v.key(), QStringLiteral("Sweep"),
                            QByteArray::fromStdString(
                                nlohmann::ordered_json::array({fieldJson("notes", "n", "notes", 0)}).dump()),
                            listId, 1714564800120LL, 1714561200000LL));
    // An item with no fields at all comes back as itself.
    v.addItem(QStringLiteral("Bare"), QStringLiteral("note"), nlohmann::ordered_json::array());
    // Ids are taken by position, so at least three types besides the two task types must exist.
    // Links and attachments stay on the first three items and the task; the round trip test relies
    // on "Item 5" having none.
    awaitTask(v.links->addLink(ids[0], QStringLiteral("related_to"), ids[1]));
    awaitTask(v.links->addLink(taskId, QStringLiteral("blocks"), ids[2]));
    // The two names differ only in a character that some file systems refuse. If the archive
    // turned both into the same member name, one attachment would hide the other.
    v.attach(ids[0], QStringLiteral("a:b.txt"), "first attachment");
    v.attach(ids[0], QStringLiteral("a/b.txt"), "second attachment");
    v.attach(taskId, QStringLiteral("plan.txt"), "plan");
}

// Besides equal content, this checks that a second import of the same archive changes nothing,
// which is what makes repeating an import harmless to the data.
TEST(ExportImport, RoundTripGivesTheSameVault)
{
    ExportVault source(test::freshDir(QStringLiteral("source")));
    fill(source);
    // The folder is new and empty, so the listing below shows exactly what the export left in it.
    const QString target = test::freshDir(QStringLiteral("out")) + QStringLiteral("/vault.zip");
    awaitTask(source.exporter->exportVaultToFile(target));
    // The archive holds decrypted text, so neither the group nor other users may read it. The
    // masked permissions must come out empty.
    EXPECT_EQ(QFileInfo(target).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    // Hidden entries are listed too, so a temporary file left beside the archive would show up.
    EXPECT_EQ(QDir(QFileInfo(target).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("vault.zip")});

    const QByteArray bytes = test::readAll(target);
    EXPECT_EQ(CsvFormatDetector::detect(bytes, QStringLiteral("vault.zip")).source, CsvSource::quorvanExport);
    const VaultParseResult parsed = ImportService::parseVaultNow(bytes, keepType());
    EXPECT_TRUE(parsed.unresolvedTypes.isEmpty()) << parsed.unresolvedTypes.value(0).first.toStdString();
    // Two attachments belong to the first item and one to the task.
    EXPECT_EQ(parsed.files.size(), 3);

    ExportVault copy(test::freshDir(QStringLiteral("copy")));
    int progressCalls = 0;
    ImportOptions options;
    // Progress is reported after single items: done runs 1, 2, 3 and so on, while total stays at
    // the number of parsed items. The lambda captures locals by reference, so the import has to
    // finish within this scope, as awaitTask ensures.
    options.onProgress = [&](int done, int total) {
        ++progressCalls;
        EXPECT_EQ(total, parsed.items.size());
        EXPECT_EQ(done, progressCalls);
    };
    const ImportResult result = awaitTask(
        copy.importer->importItems(parsed.items, parsed.links, parsed.taskIndices, parsed.files, options));
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join('\n').toStdString();
    EXPECT_EQ(result.imported, parsed.items.size());
    EXPECT_EQ(result.filesImported, 3);
    EXPECT_EQ(snapshot(copy), snapshot(source));
    // Gives version and modification time of an item without links or attachments, the two values
    // snapshot() leaves out. The prefix ends in "of ", so "Item 5 of" is not confused with "Item
    // 50 of".
    const auto untouched = [](ExportVault& v) {
        for (const VaultItem& item : awaitTask(v.items->getAllItems(v.key()))) {
            if (item.itemName.value_or(QString()).startsWith(QLatin1String("Item 5 of "))) {
                return QStringLiteral("%1|%2").arg(item.version).arg(item.lastModified);
            }
        }
        return QString();
    };
    // A missing item gives an empty string, and two empty strings would pass the next comparison
    // without proving anything.
    EXPECT_FALSE(untouched(source).isEmpty());
    EXPECT_EQ(untouched(copy), untouched(source));

    // Importing the same archive again skips every item, attachment and link already there.
    const ImportResult again = awaitTask(copy.importer->importItems(
        parsed.items, parsed.links, parsed.taskIndices, parsed.files, ImportOptions{}));
    // With default options an existing id is skipped, not replaced. Items and attachments are
    // counted apart: all parsed items in skipped, the three files in filesSkipped.
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.skipped, parsed.items.size());
    EXPECT_EQ(again.filesSkipped, 3);
    EXPECT_EQ(snapshot(copy), snapshot(source));
}

// Imports an archive back into the vault it came from, so each id in it is already taken and
// default options would skip everything.
TEST(ExportImport, AddAsNewFollowsNewIds)
{
    ExportVault v(test::freshDir(QStringLiteral("asnew")));
    fill(v);
    const QString target = test::freshDir(QStringLiteral("out")) + QStringLiteral("/v.zip");
    awaitTask(v.exporter->exportVaultToFile(target));
    const VaultParseResult parsed = ImportService::parseVaultNow(test::readAll(target), keepType());
    // Taken before the import, because source and destination are the same vault.
    const Snapshot before = snapshot(v);
    ImportOptions options;
    options.addAsNew = true;
    const ImportResult result = awaitTask(
        v.importer->importItems(parsed.items, parsed.links, parsed.taskIndices, parsed.files, options));
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join('\n').toStdString();
    const Snapshot after = snapshot(v);
    // Items are keyed by id, so twice the size means that each added item got an id of its own.
    // Doubled links, task rows and files show that these were added along with the new items and
    // not skipped as already present.
    EXPECT_EQ(after.items.size(), 2 * before.items.size());
    EXPECT_EQ(after.links.size(), 2 * before.links.size());
    EXPECT_EQ(after.taskRows.size(), 2 * before.taskRows.size());
    EXPECT_EQ(after.files.size(), 2 * before.files.size());
}

// An import whose attachment is still being read on the thread pool when the vault's stack goes
// (torn down with the import under way) ends there, without reaching for the stores it had.
TEST(ExportImport, AnImportWhoseAttachmentReadOutlivesTheVaultEndsWithoutTouchingIt)
{
    ExportVault source(test::freshDir(QStringLiteral("outlived-source")));
    const QString id =
        source.addItem(QStringLiteral("Files"), QStringLiteral("note"), nlohmann::ordered_json::array());
    source.attach(id, QStringLiteral("one.txt"), "first attachment");
    source.attach(id, QStringLiteral("two.txt"), "second attachment");
    const QString target = test::freshDir(QStringLiteral("out")) + QStringLiteral("/v.zip");
    awaitTask(source.exporter->exportVaultToFile(target));
    const VaultParseResult parsed = ImportService::parseVaultNow(test::readAll(target), keepType());
    ASSERT_EQ(parsed.files.size(), 2);

    ExportVault copy(test::freshDir(QStringLiteral("outlived-copy")));
    // Once the first file is in, the pool is held: the second one's read, which follows at once
    // (its item's files are known by then), waits in the pool's queue.
    std::optional<test::PoolHold> pool;
    ImportOptions options;
    // Called from inside the running import. Only the first file engages the hold; a later call
    // must not construct it again.
    options.onFileProgress = [&pool](int done, int) {
        if (done == 1) {
            pool.emplace();
        }
    };
    // Declared before the task that writes to it by reference, so it is destroyed after that task.
    // The same holds for the pool hold used by the progress callback.
    bool ended = false;
    // The coroutine takes parameters instead of captures: parameters live in its frame, while
    // captures would vanish with the temporary lambda at the end of this statement. Parsed data
    // and options are passed by value for that reason. The task starts at once and is not awaited,
    // so the test can act while the import is under way.
    auto run = [](ImportService& importer, VaultParseResult result, ImportOptions how,
                  bool& done) -> QCoro::Task<void> {
        // Whether the import returns or throws is left open; only that it ends counts. Without the
        // catch an exception would skip the flag, and the wait at the end would run out.
        try {
            co_await importer.importItems(result.items, result.links, result.taskIndices, result.files, how);
        } catch (...) {
        }
        done = true;
    }(*copy.importer, parsed, options, ended);
    // Must stop the test on failure, because releasing a hold that was never made would
    // dereference an empty optional.
    ASSERT_TRUE(test::waitUntil([&] { return pool.has_value(); }));
    // The order is the point: the stores go first, while the second read is still queued.
    // Releasing the pool then lets that read finish and resume an import whose vault is gone.
    copy.vault.reset();
    pool->release();
    EXPECT_TRUE(test::waitUntil([&] { return ended; }));
}

// Selects A and B but not C. The link from A to C has one end outside the selection and must be
// dropped, while the link from A to B stays.
TEST(ExportImport, SelectedItemsOnly)
{
    ExportVault v(test::freshDir(QStringLiteral("selected")));
    // A plain object without labels, types or order, which the export has to derive from the keys.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["username"] = "u";
    payload["pin"] = "1";
    const QString a = v.addItem(QStringLiteral("A"), QStringLiteral("password"), payload);
    const QString b = v.addItem(QStringLiteral("B"), QStringLiteral("note"), nlohmann::ordered_json::array());
    const QString c = v.addItem(QStringLiteral("C"), QStringLiteral("note"), payload);
    awaitTask(v.links->addLink(a, QStringLiteral("related_to"), b));
    awaitTask(v.links->addLink(a, QStringLiteral("related_to"), c));
    const QString target = test::freshDir(QStringLiteral("out")) + QStringLiteral("/v.zip");
    awaitTask(v.exporter->exportVaultToFile(target, QStringList{a, b}));

    ImportZipReader zip(test::readAll(target));
    // The second argument caps how many bytes a member may give; one mebibyte is ample for these
    // tables.
    const QString items = QString::fromUtf8(zip.read(zip.find(QStringLiteral("items.csv"))->index, 1 << 20));
    const QStringList lines = items.split(QStringLiteral("\r\n"));
    // The header, two records for A and one for B. The text has no line break after its last
    // record, otherwise the split would give a fifth, empty part.
    ASSERT_EQ(lines.size(), 4);
    // Derived from the bare key: "username" gets the label "Username", type text and order 0 as
    // the first key; "pin" becomes "Pin" with type password and order 1. Columns after the order
    // are left open.
    EXPECT_TRUE(lines[1].startsWith(a + QStringLiteral(",A,password,username,Username,u,text,0,")));
    EXPECT_TRUE(lines[2].startsWith(a + QStringLiteral(",A,password,pin,Pin,1,password,1,")));
    // B has no fields: one record without a field key keeps it in the archive.
    EXPECT_TRUE(lines[3].startsWith(b + QStringLiteral(",B,note,,,,text,0,")));
    const QString links = QString::fromUtf8(zip.read(zip.find(QStringLiteral("links.csv"))->index, 1 << 20));
    // One line break separates the header from a single record, so exactly one link was written.
    EXPECT_EQ(links.count(QStringLiteral("\r\n")), 1);
    // Without attachments the manifest is absent altogether, not written with a header only.
    EXPECT_EQ(zip.find(QStringLiteral("files/manifest.csv")), nullptr);
    const auto meta = nlohmann::json::parse(
        zip.read(zip.find(QStringLiteral("metadata.json"))->index, 1 << 20).toStdString());
    EXPECT_EQ(meta["total_items"], 2);
    EXPECT_EQ(meta["total_links"], 1);
    EXPECT_EQ(meta["vault_title"], "My Vault");
    // Fixed by the archive format, whatever version wrote it.
    EXPECT_EQ(meta["app_version"], "0.1.0");
}

TEST(ExportImport, FailedExportLeavesNoPlainFile)
{
    ExportVault v(test::freshDir(QStringLiteral("fail")));
    const QString id = v.addItem(QStringLiteral("A"), QStringLiteral("note"),
                                 nlohmann::ordered_json::array({fieldJson("notes", "x", "notes", 0)}));
    const VaultFile file = v.attach(id, QStringLiteral("gone.txt"), "bytes");
    // The database still lists the attachment but its stored bytes are gone, so the export fails
    // when it comes to read them.
    ASSERT_TRUE(QFile::remove(v.storage->blobPath(file.id)));
    const QString folder = test::freshDir(QStringLiteral("out"));
    // The kind of exception does not matter here, only what remains: neither the target folder,
    // hidden entries included, nor the storage's open folder may hold anything afterwards.
    EXPECT_ANY_THROW(awaitTask(v.exporter->exportVaultToFile(folder + QStringLiteral("/v.zip"))));
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(QDir(v.storage->openDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

    // Locking comes last, since the steps above need the key. A locked vault has to be refused
    // with its own exception and without creating the target.
    v.auth->lock();
    EXPECT_THROW(awaitTask(v.exporter->exportVaultToFile(folder + QStringLiteral("/w.zip"))),
                 VaultLockedException);
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// An archive made before a deletion may still carry the item. Importing it with default options
// must not bring the item back, and its task row must not be written either, or it would refer to
// an item that is not there.
TEST(ExportImport, DeletedIdIsSkippedWithoutTaskRows)
{
    ExportVault v(test::freshDir(QStringLiteral("tomb")));
    const QString id = v.addItem(QStringLiteral("A"), QStringLiteral("note"),
                                 nlohmann::ordered_json::array({fieldJson("notes", "x", "notes", 0)}));
    awaitTask(v.items->deleteItem(id));
    ParsedItem item;
    item.id = id;
    item.name = QStringLiteral("A");
    item.type = QStringLiteral("note");
    ParsedTaskIndex row;
    row.itemId = id;
    row.lastModified = 5;
    const ImportResult result = awaitTask(v.importer->importItems({item}, {}, {row}, {}, ImportOptions{}));
    EXPECT_EQ(result.imported, 0);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_TRUE(awaitTask(v.items->getAllTaskIndices()).isEmpty());
}

// A large import into a small vault goes in without the search lookups and builds them at its
// end; a later import that replaces those items keeps them up to date row by row. Either way
// every item is found, and the file holds its lookup indices afterwards.
TEST(ExportImport, ALargeImportIsFoundBySearchAndLeavesTheLookupIndicesInPlace)
{
    // The existing item shows whether lookups built at the end of the import also cover rows that
    // were there before it.
    ExportVault v(test::freshDir(QStringLiteral("bulk")));
    v.addItem(QStringLiteral("Kestrel"), QStringLiteral("note"),
              nlohmann::ordered_json::array({fieldJson("notes", "already here", "notes", 0)}));
    QList<ParsedItem> items;
    for (int n = 0; n < 1200; ++n) {
        ParsedItem item;
        item.id = QStringLiteral("bulk-%1").arg(n);
        item.name = QStringLiteral("Entry %1").arg(n);
        item.type = QStringLiteral("password");
        item.fields = {fieldJson("website", QStringLiteral("host%1.example").arg(n), "text", 0)};
        items.append(item);
    }
    // Asks the schema table, because a search could succeed without the indices, only more slowly.
    // The result is 2 when both exist. The coroutine gets the database as a parameter, not through
    // a capture.
    const auto lookupIndices = [&] {
        return awaitTask([](db::AppDatabase& database) -> QCoro::Task<qint64> {
            co_return co_await database.run([](db::Connection& c) {
                return c
                    .queryValue(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                                               "AND name IN ('idx_search_index_token_key', "
                                               "'idx_search_index_item_key')"))
                    ->toInt();
            });
        }(*v.database));
    };
    const auto found = [&](const char* query) {
        QStringList ids;
        for (const SearchMatch& match : awaitTask(v.search->search(QString::fromLatin1(query)))) {
            ids.append(match.itemId);
        }
        return ids;
    };

    const ImportResult fresh = awaitTask(v.importer->importItems(items, {}, {}, {}, ImportOptions{}));
    EXPECT_EQ(fresh.imported, 1200);
    EXPECT_EQ(lookupIndices(), 2);
    // The numbers stop at 1199, so no longer host name starts with "host1117" and exactly one
    // match is due even if search accepts prefixes.
    EXPECT_EQ(found("host1117"), QStringList{QStringLiteral("bulk-1117")});
    EXPECT_EQ(found("kestrel").size(), 1);

    // Changes all entries in memory, but only the first three are imported below, so bulk-20 keeps
    // "host20.example" in the vault.
    for (ParsedItem& item : items) {
        item.fields = {fieldJson("website", item.id + QStringLiteral(".renamed"), "text", 0)};
    }
    ImportOptions replace;
    // Without this flag the existing ids would be skipped and nothing would count as imported.
    replace.replaceExisting = true;
    const ImportResult again = awaitTask(v.importer->importItems(items.mid(0, 3), {}, {}, {}, replace));
    EXPECT_EQ(again.imported, 3);
    EXPECT_EQ(lookupIndices(), 2);
    EXPECT_EQ(found("bulk-2.renamed"), QStringList{QStringLiteral("bulk-2")});
    // The old words of a replaced item have to leave the index. The query may still match others
    // such as host20, so only the absence of bulk-2 is checked.
    EXPECT_FALSE(found("host2").contains(QStringLiteral("bulk-2")));
    EXPECT_TRUE(found("host20").contains(QStringLiteral("bulk-20")));
}

// The CSV holds three items in four records. Item 1 spans two: its type comes from the first, and
// "ignored" in the second has no effect. The version "abc" is no number and gives 1; the 9 in the
// second record is not used instead.
TEST(ExportImport, OwnExportCsvAndBadArchives)
{
    const VaultParseResult parsed = ImportService::parseExportCsvNow(
        QStringLiteral(
            "item_id,item_name,item_type,field_key,field_label,field_value,field_order,version\r\n"
            "1,,Mystery,b,B,2,x,abc\r\n1,,ignored,a,A,1,-1,9\r\n2,Two,Mystery,error,Error,oops,0,1\r\n"
            "3,Three,Mystery,,,,,\r\n"),
        keepType());
    ASSERT_EQ(parsed.items.size(), 3);
    EXPECT_FALSE(parsed.items[0].name);
    // "Mystery" is unknown to the resolver, so the item falls back to the password type and is
    // reported below.
    EXPECT_EQ(parsed.items[0].type, QStringLiteral("password"));
    EXPECT_EQ(parsed.items[0].version, 1);
    ASSERT_EQ(parsed.items[0].fields.size(), 2);
    // Fields are ordered by field_order, not by record: -1 puts "a" before "b", whose order "x" is
    // no number.
    EXPECT_EQ(parsed.items[0].fields[0]["key"], "a");
    // A field with the key "error" is dropped even though it has a value; the item itself stays.
    EXPECT_TRUE(parsed.items[1].fields.isEmpty());
    // Counted once for each of the three items, so the caller can tell how many a choice of type
    // affects.
    EXPECT_EQ(parsed.unresolvedTypes, (QList<std::pair<QString, int>>{{QStringLiteral("Mystery"), 3}}));

    // Returns the error's text, or an empty string if parsing succeeds. Other exception types pass
    // through and fail the test.
    const auto message = [](const QByteArray& bytes) {
        try {
            ImportService::parseVaultNow(bytes, {});
        } catch (const ImportExportError& e) {
            return e.message();
        }
        return QString();
    };
    EXPECT_FALSE(message("PK not a zip").isEmpty());
    const QString path = test::freshDir(QStringLiteral("bad")) + QStringLiteral("/a.zip");
    {
        // The writer is closed and gone before the file is read back. The blocks below write to
        // the same path again.
        ExportZipWriter zip(path);
        // The member must be named exactly items.csv; one inside a folder does not count.
        zip.addBytes(QStringLiteral("dir/items.csv"), "item_id,item_type,field_key,field_value\n");
        zip.close();
    }
    EXPECT_EQ(message(test::readAll(path)), QStringLiteral("items.csv not found in archive"));
    {
        ExportZipWriter zip(path);
        // Header names are not trimmed, so " item_type" with its leading space is not the required
        // column.
        zip.addBytes(QStringLiteral("items.csv"), "item_id, item_type, field_key, field_value\n");
        zip.close();
    }
    EXPECT_EQ(message(test::readAll(path)), QStringLiteral("Missing required column: item_type"));
    {
        ExportZipWriter zip(path);
        // The byte 0xFF never occurs in valid UTF-8, so the table must be refused instead of being
        // imported with replacement characters.
        zip.addBytes(QStringLiteral("items.csv"), "item_id,item_type,field_key,field_value\n1,\xff,a,b\n");
        zip.close();
    }
    EXPECT_FALSE(message(test::readAll(path)).isEmpty());
}

TEST(ExportImport, TooLargeMemberIsCaughtWhileReading)
{
    const QString path = test::freshDir(QStringLiteral("big")) + QStringLiteral("/a.zip");
    {
        ExportZipWriter zip(path);
        zip.addBytes(QStringLiteral("m"), QByteArray(1000, 'x'));
        zip.close();
    }
    ImportZipReader reader(test::readAll(path));
    // The limit is inclusive: a member of 1000 bytes passes with 1000 and fails with 999.
    EXPECT_EQ(reader.read(0, 1000).size(), 1000);
    EXPECT_THROW(reader.read(0, 999), ZipMemberTooLargeError);
}

// Attachments are stored whole in an export, so a vault with a few photos makes an archive far
// larger than any file the import holds in memory; it is read member by member and comes back.
// Formats held whole keep their cap.
TEST(ExportImport, ExportLargerThanTheFileCapComesBack)
{
    ExportVault source(test::freshDir(QStringLiteral("large")));
    const QString id = source.addItem(
        QStringLiteral("Photos"), QStringLiteral("note"),
        nlohmann::ordered_json::array({fieldJson("notes", QStringLiteral("summer"), "notes", 0)}));
    // Three files of 22 MiB give 66 MiB. The assertion on the archive size below guards this: if
    // the cap were raised past it, the test would stop instead of passing without reaching its
    // case.
    const qint64 each = 22LL * 1024 * 1024;
    for (int n = 0; n < 3; ++n) {
        // Each file has its own fill letter and starts with its number, "00000001" for the second,
        // so swapped or mixed contents would show. The eight replaced bytes keep the length
        // unchanged.
        QByteArray bytes(each, char('a' + n));
        bytes.replace(0, 8, QByteArray::number(n).rightJustified(8, '0'));
        source.attach(id, QStringLiteral("photo%1.jpg").arg(n), bytes);
    }
    const QString target = test::freshDir(QStringLiteral("large-out")) + QStringLiteral("/vault.zip");
    awaitTask(source.exporter->exportVaultToFile(target));
    ASSERT_GT(QFileInfo(target).size(), CsvFormatDetector::kMaxFileBytes);

    const ImportFile file = ImportService::openImportFile(target);
    // An archive is handed on as an open reader with no bytes loaded, which is how it gets past
    // the cap for files held whole.
    ASSERT_TRUE(file.archive);
    EXPECT_TRUE(file.bytes.isEmpty());
    EXPECT_EQ(ImportService::detect(file, QStringLiteral("vault.zip")).source, CsvSource::quorvanExport);
    const VaultParseResult parsed = awaitTask(source.importer->parseVault(file.archive, keepType()));
    ASSERT_EQ(parsed.files.size(), 3);

    ExportVault copy(test::freshDir(QStringLiteral("large-copy")));
    const ImportResult result = awaitTask(
        copy.importer->importItems(parsed.items, parsed.links, parsed.taskIndices, parsed.files, {}));
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join('\n').toStdString();
    EXPECT_EQ(result.filesImported, 3);
    EXPECT_EQ(snapshot(copy), snapshot(source));

    // A CSV file over the cap is refused before it is read.
    const QString big = test::freshDir(QStringLiteral("large-csv")) + QStringLiteral("/big.csv");
    {
        QFile csv(big);
        ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
        // Extends the file to one byte over the cap without the test having to produce that much
        // data.
        ASSERT_TRUE(csv.resize(CsvFormatDetector::kMaxFileBytes + 1));
    }
    // Written out instead of using EXPECT_THROW because the message shown to the user is compared
    // too.
    try {
        ImportService::openImportFile(big);
        ADD_FAILURE() << "a CSV file over the cap was read";
    } catch (const CsvDetectionException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The selected file is too large to import."));
    }
    // A file that cannot be read has its own exception type, so a caller can tell it from one that
    // is too large.
    EXPECT_THROW(ImportService::openImportFile(big + QStringLiteral(".gone")), ImportFileReadError);
}

TEST(Duplicates, MatchesByNameAndCredentials)
{
    EXPECT_EQ(
        ImportDuplicateDetector::normalizeHost(QStringLiteral("HTTPS://user@WWW.Example.com:8443/path?q=1")),
        QStringLiteral("example.com"));
    ImportDuplicateDetector detector;
    detector.addVaultItem(QStringLiteral("v1"), QStringLiteral("webLogin"), QStringLiteral("My  Bank "), {});
    detector.addVaultItem(QStringLiteral("v2"), QStringLiteral("password"), std::nullopt,
                          {{QStringLiteral("website"), QStringLiteral("example.com")},
                           {QStringLiteral("username"), QStringLiteral("Me")}});
    // A null name leaves the item unnamed, which differs from an empty name. The id "new" is not
    // in the detector, so a match can only come from the name or the credentials.
    const auto parsed = [](const char* name, const char* type, QString website, QString user) {
        ParsedItem item;
        item.id = QStringLiteral("new");
        if (name != nullptr) {
            item.name = QString::fromUtf8(name);
        }
        item.type = QString::fromLatin1(type);
        item.fields = {fieldJson("website", website, "text", 0), fieldJson("username", user, "text", 1)};
        return item;
    };
    // Matches v1 by name: case and extra spaces do not count, and webLogin is treated as the same
    // type as password. The next line shows that a note of the same name is no match.
    EXPECT_TRUE(detector.isDuplicate(parsed(" my bank", "password", {}, {})));
    EXPECT_FALSE(detector.isDuplicate(parsed("my bank", "note", {}, {})));
    // Matches v2 by host and user name although the type differs: the address reduces to
    // example.com and " me " equals "Me". The host alone, with an empty user name, is not enough.
    EXPECT_TRUE(detector.isDuplicate(parsed(nullptr, "note", "https://www.Example.com/login?x=1", " me ")));
    EXPECT_FALSE(detector.isDuplicate(parsed(nullptr, "note", "https://example.com", "")));
    ParsedItem known;
    known.id = QStringLiteral("v2");
    // A known id is a duplicate by itself, whatever the name and fields.
    EXPECT_TRUE(detector.isDuplicate(known));

    ExportVault v(test::freshDir(QStringLiteral("dups")));
    v.addItem(QStringLiteral("Mail"), QStringLiteral("password"),
              nlohmann::ordered_json::array(
                  {fieldJson("website", "mail.example", "text", 0), fieldJson("username", "me", "text", 1)}));
    // Fills the detector from a real vault, so the website and user name have to be found in the
    // decrypted payload. The two checks then match once by credentials under another name, and
    // once by name without credentials.
    const ImportDuplicateDetector built = awaitTask(ImportDuplicateDetector::build(v.key(), *v.items));
    EXPECT_TRUE(built.isDuplicate(parsed("Other", "password", "http://mail.example/", "ME")));
    EXPECT_TRUE(built.isDuplicate(parsed("mail", "password", {}, {})));
}

} // namespace
} // namespace quorvan
