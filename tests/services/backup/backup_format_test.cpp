/*
 * Checks the helpers that name, list and parse backup archives, and the rule that rebuilds the
 * change log on a restore. No vault is opened: inputs are literal strings and JSON, and only the
 * test for free names touches the disk. The BackupFormat tests cover names, cached listings and
 * progress values. The BackupTables tests follow the data further, from the JSON text of an
 * archive member through parseMember to typed rows, and from those rows to the restored log.
 */
#include "services/backup/backup_errors.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_tables.h"
#include "services/backup/backup_writer.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace quorvan::backup {
namespace {

TEST(BackupFormat, FileSafeEmailKeepsOnlyNameCharacters)
{
    EXPECT_EQ(fileSafeEmail(QStringLiteral("a.b-c_d@x.org")), QStringLiteral("a.b-c_d@x.org"));
    // Each refused character becomes one underscore, so the + and the space give two.
    EXPECT_EQ(fileSafeEmail(QStringLiteral("me+tag @x.org")), QStringLiteral("me_tag_@x.org"));
    // Dots may stay because the slashes do not: the result is a single path component and cannot
    // climb out of a folder.
    EXPECT_EQ(fileSafeEmail(QStringLiteral("../evil/é")), QStringLiteral(".._evil__"));
}

TEST(BackupFormat, ArchiveNamesParseBack)
{
    const auto parsed =
        parseArchiveName(QStringLiteral("/x/Quorvan_backup_a@b.c_2024-03-01_10-20-30_2.quorvan.zip"));
    ASSERT_TRUE(parsed.matched);
    EXPECT_EQ(parsed.email, QStringLiteral("a@b.c"));
    ASSERT_TRUE(parsed.createdAt);
    EXPECT_EQ(parsed.createdAt->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
              QStringLiteral("2024-03-01 10:20:30"));
    EXPECT_FALSE(parseArchiveName(QStringLiteral("holiday.quorvan.zip")).matched);
    // The leading ._ rules the file out despite its ending. The next check shows that for other
    // names the ending is enough, whereas parseArchiveName needs the whole pattern.
    EXPECT_FALSE(isArchiveName(QStringLiteral("/x/._Quorvan_backup_a_2024-03-01_10-20-30.quorvan.zip")));
    EXPECT_TRUE(isArchiveName(QStringLiteral("/x/anything.quorvan.zip")));
}

TEST(BackupFormat, NextFreeNameSkipsTakenAndPartialNames)
{
    const QString dir = test::freshDir(QStringLiteral("names"));
    const QString base = QStringLiteral("Quorvan_backup_a_2024-03-01_10-20-30");
    EXPECT_EQ(QFileInfo(chooseArchivePath(dir, base)).fileName(), base + QStringLiteral(".quorvan.zip"));
    // The temporary QFile closes at the end of the statement and leaves an empty file. A partial
    // file alone takes the name, so that a new write cannot collide with one under way; counting
    // then starts at 2.
    QFile(QDir(dir).filePath(base + QStringLiteral(".quorvan.zip.partial"))).open(QIODevice::WriteOnly);
    EXPECT_EQ(QFileInfo(chooseArchivePath(dir, base)).fileName(), base + QStringLiteral("_2.quorvan.zip"));
    QFile(QDir(dir).filePath(base + QStringLiteral("_2.quorvan.zip"))).open(QIODevice::WriteOnly);
    EXPECT_EQ(QFileInfo(chooseArchivePath(dir, base)).fileName(), base + QStringLiteral("_3.quorvan.zip"));
    // The ZIP library's own temporary copy of an interrupted write takes its name too.
    QFile(QDir(dir).filePath(base + QStringLiteral("_3.quorvan.zip.partial.a1B2c3")))
        .open(QIODevice::WriteOnly);
    EXPECT_EQ(QFileInfo(chooseArchivePath(dir, base)).fileName(), base + QStringLiteral("_4.quorvan.zip"));
}

TEST(BackupFormat, PartialNamesAreTheWriterAndTheZipLibraryLeftovers)
{
    // The ZIP library's form adds a dot and six random characters after .partial.
    for (const char* partial : {"x.quorvan.zip.partial", "x.quorvan.zip.partial.Ab3dE9", "abc.enc.partial"}) {
        EXPECT_TRUE(isPartialName(QString::fromLatin1(partial))) << partial;
    }
    // Near misses: a finished archive, a tail of three characters instead of six, an ending after
    // .partial that is not a random tail, and the bare word without a dot.
    for (const char* other : {"x.quorvan.zip", "x.quorvan.zip.partial.Ab3", "x.partial.keep", "partial"}) {
        EXPECT_FALSE(isPartialName(QString::fromLatin1(other))) << other;
    }
}

TEST(BackupFormat, BlobNamesMustNameAnAttachment)
{
    // Two forms pass: an id followed by .enc, or by .thumb.enc for a thumbnail.
    for (const char* good : {"0b7e2c1e-1f7a-4c7e-9a51-2d4e5f6a7b8c.enc", "abc_DEF-1.thumb.enc"}) {
        EXPECT_TRUE(isValidBlobName(QString::fromLatin1(good))) << good;
    }
    // A blob name is used as a file name, so separators, spaces, an empty id and stray dots are
    // refused.
    for (const char* bad :
         {"../x.enc", "a/b.enc", "x.txt", ".enc", "a.thumb.enc/", "a b.enc", "a..enc", ""}) {
        EXPECT_FALSE(isValidBlobName(QString::fromLatin1(bad))) << bad;
    }
}

TEST(BackupFormat, SetIdAndNewerSchema)
{
    BackupInfo info;
    info.filePath = QStringLiteral("/f/Quorvan Backup/a/0123456789abcdef/x.quorvan.zip");
    // The id is the name of the folder that holds the archive, if that is sixteen lowercase hex
    // digits. Uppercase digits or an ordinary folder name give no id.
    EXPECT_EQ(info.setId(), QStringLiteral("0123456789abcdef"));
    info.filePath = QStringLiteral("/f/0123456789ABCDEF/x.quorvan.zip");
    EXPECT_FALSE(info.setId());
    info.filePath = QStringLiteral("/docs/Quorvan/backups/x.quorvan.zip");
    EXPECT_FALSE(info.setId());
    // An archive whose schema version was not set does not ask for a newer app. The limit lies
    // between 27 and 28, so both numbers below have to move when the supported schema does.
    EXPECT_FALSE(info.needsNewerApp());
    info.schemaVersion = 27;
    EXPECT_FALSE(info.needsNewerApp());
    info.schemaVersion = 28;
    EXPECT_TRUE(info.needsNewerApp());
}

TEST(BackupFormat, ListingCacheRoundTrip)
{
    BackupInfo info;
    info.filePath = QStringLiteral("/f/a.quorvan.zip");
    info.fileName = QStringLiteral("a.quorvan.zip");
    // The odd 123 milliseconds would be lost if the listing stored whole seconds.
    info.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000123);
    info.fileSize = 10;
    info.backupVersion = QStringLiteral("1.2");
    info.fileCount = 2;
    info.origin = BackupOrigin{QStringLiteral("dev"), QStringLiteral("Laptop"), QStringLiteral("Family")};
    info.keep = true;
    // Pins the number of keys, so that a field added to or dropped from the cached form is noticed
    // here.
    EXPECT_EQ(info.toJson().size(), 14u);
    // The folder flag appears both set and clear, and the unavailable flag is set because its
    // default is false: a flag lost on the way would show.
    BackupListing listing{{{info, true}, {info.copyWith(false), false}}, true};
    EXPECT_EQ(BackupListing::fromJsonText(listing.toJsonText()), listing);
    EXPECT_THROW(BackupListing::fromJsonText(QStringLiteral("{\"entries\": 3}")), BackupError);
    // What an older listing may lack takes its default; a time that is no whole number, or an
    // entry without its location flag, leaves the whole listing aside.
    const BackupListing sparse = BackupListing::fromJsonText(QStringLiteral(
        R"({"entries":[{"info":{"filePath":"/b/x.quorvan.zip","fileName":"x.quorvan.zip","createdAt":5,)"
        R"("fileSize":10},"folder":false}]})"));
    // Stops the test here if the entry is missing, since the lines below index into the list.
    ASSERT_EQ(sparse.entries.size(), 1);
    EXPECT_EQ(sparse.entries[0].info.email, QString());
    EXPECT_EQ(sparse.entries[0].info.itemCount, 0);
    EXPECT_EQ(sparse.entries[0].info.backupVersion, QStringLiteral("unknown"));
    EXPECT_FALSE(sparse.entries[0].info.keep);
    EXPECT_FALSE(sparse.folderUnavailable);
    EXPECT_THROW(BackupListing::fromJsonText(QStringLiteral(
                     R"({"entries":[{"info":{"filePath":"/b/x.quorvan.zip","fileName":"x.quorvan.zip",)"
                     R"("createdAt":5.5,"fileSize":10},"folder":false}]})")),
                 BackupError);
    EXPECT_THROW(BackupListing::fromJsonText(QStringLiteral(
                     R"({"entries":[{"info":{"filePath":"/b/x.quorvan.zip","fileName":"x.quorvan.zip",)"
                     R"("createdAt":5,"fileSize":10}}]})")),
                 BackupError);
    EXPECT_THROW(BackupListing::fromJsonText(QStringLiteral("not json")), BackupError);
}

TEST(BackupFormat, OriginNeedsIdAndName)
{
    // An empty id counts as missing, just like the absent name in the next case.
    EXPECT_FALSE(
        BackupOrigin::fromJson(nlohmann::ordered_json::parse(R"({"device_id":"","device_name":"x"})")));
    EXPECT_FALSE(BackupOrigin::fromJson(nlohmann::ordered_json::parse(R"({"device_id":"d"})")));
    const auto o = BackupOrigin::fromJson(
        nlohmann::ordered_json::parse(R"({"device_id":"d","device_name":"n","app_title":""})"));
    ASSERT_TRUE(o);
    // An empty title is read as no title and does not spoil the origin.
    EXPECT_FALSE(o->appTitle);
}

TEST(BackupFormat, SearchIndexProgress)
{
    // The value matches a start at 0.4 with the remaining 0.6 shared out by count: 0.4 + 0.6 * 50
    // / 200 = 0.55.
    EXPECT_DOUBLE_EQ(searchIndexProgress(50, 200), 0.55);
    EXPECT_EQ(searchIndexProgressText(50, 200), QStringLiteral("Rebuilding search index (50/200)"));
    // With nothing to index the result must be the start value; dividing 0 by 0 would give no
    // number.
    EXPECT_DOUBLE_EQ(searchIndexProgress(0, 0), 0.4);
}

TEST(BackupTables, RowsFallBackOrFailByKey)
{
    const auto links = parseMember(QStringLiteral("links.json"),
                                   R"([{"id":"l","from_id":"a","to_id":"b","role":"r","created_at":5}])");
    ASSERT_EQ(links.rows.size(), 1u);
    // The row has no size, and that column falls back to 0.
    EXPECT_EQ(cell(links, links.rows[0], QStringLiteral("size")).toInt(), 0);
    const auto tasks =
        parseMember(QStringLiteral("task_indices.json"), R"([{"item_id":"t","last_modified":1}])");
    EXPECT_FALSE(cell(tasks, tasks.rows[0], QStringLiteral("is_completed")).toBool());
    // An empty member means no rows and is not an error.
    EXPECT_TRUE(parseMember(QStringLiteral("note_indices.json"), "").rows.empty());

    struct Bad {
        const char* member;
        const char* json;
    };
    // In turn: a link without created_at, which has no fallback; a version given as text; a blob
    // that is not base64; a file id that is a path; an object where an array belongs; and an array
    // element that is not an object.
    for (const Bad& bad :
         {Bad{"links.json", R"([{"id":"l","from_id":"a","to_id":"b","role":"r"}])"},
          Bad{"items.json", R"([{"id":"i","type":"note","encrypted_blob":"AA==","version":"1",
                                               "last_modified":1,"tombstone":false}])"},
          Bad{"items.json", R"([{"id":"i","type":"note","encrypted_blob":"%%","version":1,
                                               "last_modified":1,"tombstone":false}])"},
          Bad{"vault_files.json", R"([{"id":"../../etc/x","item_id":"i","encrypted_name":"AA==",
                               "encrypted_mime_type":"AA==","size_bytes":1,"cipher_size":1,"checksum":"c",
                               "dek_wrapped":"AA==","created_at":1,"last_modified":1}])"},
          Bad{"app_settings.json", R"({"key":"a"})"}, Bad{"app_settings.json", R"([5])"}}) {
        // Prints the JSON on failure, since the cases share this one line.
        EXPECT_THROW(parseMember(QString::fromLatin1(bad.member), bad.json), BackupError) << bad.json;
    }
}

TEST(BackupTables, TheRestoredLogIsTheArchivesWithCollisionsReattributed)
{
    const QString me = QStringLiteral("me");
    // Archive rows out of timestamp order; equal timestamps must keep their archive order.
    const auto archive = parseMember(QStringLiteral("change_log.json"), R"([
        {"op_id":"own-1","item_id":"i","op_type":"update","timestamp":10,"device_id":"me","sequence":1},
        {"op_id":"x3","item_id":"i","op_type":"update","timestamp":30,"device_id":"peer","sequence":3},
        {"op_id":"x1","item_id":"i","op_type":"create","timestamp":20,"device_id":"peer","sequence":3},
        {"op_id":"x0","item_id":"i","op_type":"create","timestamp":20,"device_id":"peer"},
        {"op_id":"own-1","item_id":"i","op_type":"update","timestamp":21,"device_id":"me","sequence":1},
        {"op_id":"m9","item_id":"i","op_type":"update","timestamp":25,"device_id":"me","sequence":9},
        {"op_id":"m2","item_id":"i","op_type":"update","timestamp":5,"device_id":"me","sequence":2}])");
    // Numbers the new ids in the order they are drawn, so the expected list can name them.
    int drawn = 0;
    // The 7 is the highest sequence this device has given. Its own rows up to 7 keep their
    // numbers, as m2 and own-1 do, and rows that have to be renumbered start at 8.
    const auto restored =
        restoredChangeLog(archive, me, 7, [&] { return QStringLiteral("new-%1").arg(++drawn); });
    QStringList got;
    for (const auto& row : restored) {
        // One string holds id, device and sequence, so a single list comparison also checks the
        // order.
        got << row.opId + QLatin1Char('@') + row.deviceId + QLatin1Char(':') + QString::number(row.sequence);
    }
    // Seven rows go in and six come out: the own-1 at 21 repeats an id already taken at 10 and is
    // dropped. Each renumbered row also gets a new id and this device as its owner. That m9 ends
    // up with 9 again is chance: x0 took 8 just before it.
    EXPECT_EQ(got, QStringList({QStringLiteral("m2@me:2"), QStringLiteral("own-1@me:1"),
                                // x1 (t=20) keeps peer:3; x0 (t=20, no sequence) becomes ours,
                                // above the highest number this device ever gave
                                QStringLiteral("x1@peer:3"), QStringLiteral("new-1@me:8"),
                                // m9 (t=25): a sequence of this device it never gave -> renumbered
                                QStringLiteral("new-2@me:9"),
                                // x3 (t=30): peer:3 already taken by x1
                                QStringLiteral("new-3@me:10")}));
}

} // namespace
} // namespace quorvan::backup
