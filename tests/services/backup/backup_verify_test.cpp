/*
 * Pins down which archives are refused, with which message, and that a refused or failed restore
 * leaves the vault as it was. Some archives are real ones from createBackup that are then cut
 * short or given extra members; others are put together by craft(), whose manifest can be made to
 * disagree with the members. The restore tests take dump() and similar references first and
 * compare them again after the attempt. Each crafted archive is meant to break one rule, so the
 * message tells which check stopped it.
 */
#include "backup_fixture.h"

#include "services/backup/backup_blob_store.h"
#include "services/backup/backup_reader.h"
#include "services/backup/zip_archive.h"

#include <QCryptographicHash>

namespace quorvan::test {
namespace {

using json = nlohmann::ordered_json;

// Adds the means to build archives by hand. The crafted files live under `a->dir`, in a folder
// apart from the backups the service writes.
class BackupVerify : public BackupTest {
  protected:
    // An archive with the given members; a manifest listing `listed` (member -> bytes as listed)
    // and `blobs` is added unless `withManifest` is false.
    QString craft(const QString& name, const QMap<QString, QByteArray>& members, bool withManifest,
                  const QMap<QString, QByteArray>& listed = {}, const QMap<QString, qint64>& blobs = {},
                  const QByteArray& manifestKey = {})
    {
        const QString path = a->dir + QStringLiteral("/crafted/") + name;
        QDir().mkpath(QFileInfo(path).path());
        ZipWriter zip(path);
        for (auto it = members.begin(); it != members.end(); ++it) {
            zip.addBytes(it.key(), it.value());
        }
        if (withManifest) {
            // Size and hash are computed from `listed`, not from the members written above.
            // Passing different bytes in the two maps is how a test makes a damaged archive.
            json entries = json::object();
            for (auto it = listed.begin(); it != listed.end(); ++it) {
                entries[it.key().toStdString()] = {
                    {"size", it.value().size()},
                    {"sha256",
                     QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex().toStdString()}};
            }
            json external = json::object();
            for (auto it = blobs.begin(); it != blobs.end(); ++it) {
                external[it.key().toStdString()] = {{"size", it.value()}};
            }
            const json manifest = {
                {"backup_version", "1.2"}, {"entries", entries}, {"external_blobs", external}};
            // Sealed with the profile's own data key unless another key is passed, which stands
            // for a manifest from a different account. The manifest does not list itself.
            zip.addBytes(QStringLiteral("manifest.enc"),
                         sealed_box::seal(QByteArray::fromStdString(manifest.dump()),
                                          manifestKey.isEmpty() ? a->auth->dataKey()->bytes() : manifestKey));
        }
        // The archive has to be closed before its path is handed out, because the caller reads it
        // at once.
        zip.close();
        return path;
    }
    // Gives the failure message, or an empty string when the archive passes.
    QString verifyFailure(const QString& path) { return failureText(a->backups->verifyBackup(path)); }

    // The smallest metadata the checks accept. Its version matters to the restore, which demands a
    // manifest for it.
    const QByteArray metadata = R"({"backup_version":"1.2"})";
};

TEST_F(BackupVerify, EachCheckHasItsMessage)
{
    const QByteArray items = "sealed items";
    const QString notZip = a->dir + QStringLiteral("/crafted/not.quorvan.zip");
    QDir().mkpath(QFileInfo(notZip).path());
    QFile f(notZip);
    f.open(QIODevice::WriteOnly);
    // Begins with the signature of a ZIP member header, so looking at the first four bytes alone
    // would not be enough to refuse it.
    f.write("PK\x03\x04 this is not a zip at all");
    f.close();
    EXPECT_EQ(verifyFailure(notZip), QStringLiteral("Invalid backup file: not a valid ZIP archive."));

    // The manifest matches the one member exactly, which leaves the absent metadata.json as the
    // only reason to fail.
    EXPECT_EQ(verifyFailure(craft(QStringLiteral("nometa.zip"), {{QStringLiteral("items.json"), items}}, true,
                                  {{QStringLiteral("items.json"), items}})),
              QStringLiteral("Invalid backup: missing metadata"));
    // The manifest is present but sealed under another key, so it cannot be opened and its
    // contents are never compared.
    EXPECT_EQ(
        verifyFailure(craft(QStringLiteral("foreign.zip"), {{QStringLiteral("metadata.json"), metadata}},
                            true, {}, {}, QByteArray(32, 'k'))),
        QStringLiteral("Backup manifest cannot be read. It may be damaged or belong to another account."));
    EXPECT_EQ(
        verifyFailure(craft(QStringLiteral("missing.zip"), {{QStringLiteral("metadata.json"), metadata}},
                            true, {{QStringLiteral("files/abc.enc"), items}})),
        QStringLiteral("Backup is incomplete: files/abc.enc is missing."));
    QByteArray changed = items;
    // Changes one letter and keeps the length at 12 bytes, so only the hash can reveal it.
    changed[0] = 'S';
    EXPECT_EQ(verifyFailure(craft(
                  QStringLiteral("changed.zip"),
                  {{QStringLiteral("metadata.json"), metadata}, {QStringLiteral("items.json"), changed}},
                  true, {{QStringLiteral("items.json"), items}})),
              QStringLiteral("Backup is damaged: items.json does not match its manifest."));
    // Keeps 4 of the 12 bytes, so here the size differs as well; the message is the same as for
    // changed content.
    EXPECT_EQ(verifyFailure(craft(QStringLiteral("short.zip"),
                                  {{QStringLiteral("metadata.json"), metadata},
                                   {QStringLiteral("items.json"), items.left(4)}},
                                  true, {{QStringLiteral("items.json"), items}})),
              QStringLiteral("Backup is damaged: items.json does not match its manifest."));
    // The archive gets a folder of its own, so the blobs folder created beside it further down
    // serves this case alone.
    const QString withBlobs =
        craft(QStringLiteral("blobs/x.zip"), {{QStringLiteral("metadata.json"), metadata}}, true, {},
              {{QStringLiteral("abc.enc"), 3}});
    // Caught by type because a missing blob has its own exception, which failureText would reduce
    // to its text. An exception of another type leaves the test body and fails it.
    try {
        awaitTask(a->backups->verifyBackup(withBlobs));
        ADD_FAILURE() << "missing blob passed";
    } catch (const BackupBlobsMissingException& e) {
        EXPECT_STREQ(e.what(), "Backup is incomplete: stored File abc.enc is missing or damaged.");
    }
    // Blobs are looked up in a blobs folder next to the archive, under the name the manifest
    // gives.
    QDir().mkpath(QFileInfo(withBlobs).path() + QStringLiteral("/blobs"));
    QFile blob(QFileInfo(withBlobs).path() + QStringLiteral("/blobs/abc.enc"));
    blob.open(QIODevice::WriteOnly);
    blob.write("xyz"); // right size, any content: passes
    blob.close();
    EXPECT_EQ(verifyFailure(withBlobs), QString());

    // Older archives without a manifest pass; unlisted members are ignored.
    EXPECT_EQ(verifyFailure(craft(
                  QStringLiteral("old.zip"),
                  {{QStringLiteral("metadata.json"), metadata}, {QStringLiteral("extra"), items}}, false)),
              QString());
    // Passing without a manifest yields an empty result, which lets a caller tell it from an
    // archive whose entries were really compared.
    EXPECT_FALSE(awaitTask(a->backups->verifyBackup(
        craft(QStringLiteral("old2.zip"), {{QStringLiteral("metadata.json"), metadata}}, false))));
}

TEST_F(BackupVerify, TruncatedArchiveIsRefusedBeforeAnythingChanges)
{
    fillVault(*a);
    const auto info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/out")));
    QFile file(info.filePath);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    file.close();
    const QStringList before = a->dump();
    const QStringList storeBefore = a->storeFiles();
    // The first cut loses member data. The second takes only the last 10 bytes, which lie within
    // the end record of a ZIP file (at least 22 bytes), so the members themselves are whole and
    // the archive must still be refused.
    for (const qint64 cut : {bytes.size() / 2, bytes.size() - 10}) {
        // Each round writes from the full bytes held in memory, so the second cut does not build
        // on the first.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes.left(cut));
        file.close();
        EXPECT_FALSE(failureText(a->backups->restoreBackup(info.filePath)).isEmpty()) << cut;
        EXPECT_EQ(a->dump(), before);
        EXPECT_EQ(a->storeFiles(), storeBefore);
    }
}

TEST_F(BackupVerify, ManifestlessCurrentArchiveAndNewerSchemaAreRefused)
{
    fillVault(*a);
    const QStringList before = a->dump();
    // Verification alone lets an archive like this pass, as shown above. The restore is stricter
    // and wants a manifest for this backup version.
    EXPECT_EQ(failureText(a->backups->restoreBackup(
                  craft(QStringLiteral("cut.zip"), {{QStringLiteral("metadata.json"), metadata}}, false))),
              QStringLiteral("Backup is incomplete: manifest.enc is missing."));
    // This archive has no manifest either, yet the newer schema is what gets reported.
    EXPECT_EQ(
        failureText(a->backups->restoreBackup(craft(
            QStringLiteral("newer.zip"),
            {{QStringLiteral("metadata.json"), R"({"backup_version":"1.3","schema_version":28})"}}, false))),
        QStringLiteral("Backup schema 28 is newer than app schema 27"));
    EXPECT_EQ(a->dump(), before);
}

// A failure at any step of the restore leaves the vault, its attachments and its sync rows as
// they were. Failures of the writing steps are injected with a trigger on the step's table.
class RestoreFailure : public BackupVerify, public ::testing::WithParamInterface<const char*> {};

// Runs once per table name in the list below. The trigger lets the restore proceed up to its first
// insert into that table and then fails it.
TEST_P(RestoreFailure, LeavesTheVaultUnchanged)
{
    fillVault(*a);
    const auto info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/out")));
    // Makes the vault differ from the backup, so a restore that was only partly undone would bring
    // the note back and show up in the dump.
    awaitTask(a->items->deleteItem(note));
    // A successful restore clears this time, so finding 99 at the end shows that the clearing was
    // undone too.
    a->exec(QStringLiteral(
        "INSERT INTO allowed_devices (device_id, device_name, public_key, paired_at, last_sync_at) "
        "VALUES ('peer', 'Phone', 'pk', 1, 99)"));
    a->exec(QStringLiteral(
        "INSERT INTO sync_metadata (device_id, last_sync_at, status) VALUES ('peer', 99, 'idle')"));
    const QStringList before =
        a->dump({QStringLiteral("items"), QStringLiteral("links"), QStringLiteral("vault_files"),
                 QStringLiteral("task_indices"), QStringLiteral("note_indices")});
    const QStringList storeBefore = a->storeFiles();
    const qint64 opsBefore = a->scalar(QStringLiteral("SELECT COUNT(*) FROM change_log"));
    const qint64 indexBefore = a->scalar(QStringLiteral("SELECT COUNT(*) FROM search_index"));
    // Created last, as it would also stop the setup's own inserts into the table. RAISE(ABORT)
    // undoes only the failing statement and leaves an open transaction open, so taking back the
    // earlier steps is up to the restore. The table name is pasted in because SQL cannot bind
    // identifiers.
    a->exec(
        QStringLiteral("CREATE TRIGGER inject BEFORE INSERT ON %1 BEGIN SELECT RAISE(ABORT, 'injected'); END")
            .arg(QString::fromLatin1(GetParam())));

    // Looking for the trigger's text proves that the restore got as far as this table and did not
    // fail earlier for another reason.
    EXPECT_EQ(failureText(a->backups->restoreBackup(info.filePath)).contains(QStringLiteral("injected")),
              true);
    a->exec(QStringLiteral("DROP TRIGGER inject"));
    EXPECT_EQ(a->dump({QStringLiteral("items"), QStringLiteral("links"), QStringLiteral("vault_files"),
                       QStringLiteral("task_indices"), QStringLiteral("note_indices")}),
              before);
    EXPECT_EQ(a->storeFiles(), storeBefore);
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM change_log")), opsBefore);
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM search_index")), indexBefore);
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT last_sync_at FROM allowed_devices WHERE device_id = 'peer'")),
              99);
    // No folder with the .restoring suffix may be left beside the file store, or a failed attempt
    // would leave its files behind.
    EXPECT_FALSE(QFileInfo::exists(a->storage->root() + QStringLiteral(".restoring")));
    EXPECT_FALSE(a->backups->restoreInProgress());
}

// A table belongs here only if the restore inserts into it; otherwise the trigger never fires and
// the test fails. The last argument names each test after its table, which works because gtest
// accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryWritingStep, RestoreFailure,
                         ::testing::Values("items", "links", "app_settings", "change_log", "note_indices",
                                           "task_indices", "vault_files", "version_vectors",
                                           "allowed_devices", "sync_metadata", "sharing_contacts",
                                           "shared_items", "search_index"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(BackupVerify, DamagedMemberFailsDecryptionBeforeAnythingChanges)
{
    fillVault(*a);
    const QStringList before = a->dump();
    // A table member sealed under another key but listed correctly in the manifest.
    const QByteArray foreign = sealed_box::seal("[]", QByteArray(32, 'z'));
    // This member opens correctly and holds an empty list. If the restore applied it before trying
    // links.json, the items would be gone and the final dump would differ.
    const QByteArray items = sealed_box::seal("[]", a->auth->dataKey()->bytes());
    const QString path =
        craft(QStringLiteral("foreign-member.zip"),
              {{QStringLiteral("metadata.json"), metadata},
               {QStringLiteral("items.json"), items},
               {QStringLiteral("links.json"), foreign}},
              true, {{QStringLiteral("items.json"), items}, {QStringLiteral("links.json"), foreign}});
    // The manifest matches both members, so verification passes and the failure comes from
    // decrypting.
    EXPECT_EQ(failureText(a->backups->restoreBackup(path)),
              QStringLiteral("Failed to decrypt links.json. Check account credentials."));
    EXPECT_EQ(a->dump(), before);
}

TEST_F(BackupVerify, MembersNamingOtherTablesAreIgnoredByTheRestore)
{
    fillVault(*a);
    const auto info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/out")));
    const QStringList before = a->dump();
    const qint64 sharesBefore = a->scalar(QStringLiteral("SELECT COUNT(*) FROM shared_items"));

    // The real archive plus members named after tables the backup does not carry, one of them
    // shaped to end a statement; each is sealed as a real member would be.
    const QString path = a->dir + QStringLiteral("/crafted/extra-tables.zip");
    QDir().mkpath(QFileInfo(path).path());
    {
        // The inner block ends the lifetime of reader and writer before the restore opens the new
        // file.
        const auto reader = ZipReader::openFile(info.filePath);
        ZipWriter zip(path);
        // Copies each member as it is, the sealed manifest included, so the original entries still
        // verify and the added ones are merely unlisted.
        for (const auto& member : reader->members()) {
            zip.addBytes(member.name, reader->readAll(member, qint64(1) << 30));
        }
        // A plausible row for shared_items, with an id that can be searched for afterwards.
        const QByteArray rows =
            R"([{"share_id":"injected","item_id":"x","access_level":"edit","shared_at":1}])";
        for (const QString& name : {QStringLiteral("shared_items.json"), QStringLiteral("sqlite_master.json"),
                                    QStringLiteral("items\"; DROP TABLE items; --.json")}) {
            zip.addBytes(name, sealed_box::seal(rows, a->auth->dataKey()->bytes()));
        }
        zip.close();
    }
    // The restore must succeed: extra members are passed over, not treated as an error.
    awaitTask(a->backups->restoreBackup(path));
    EXPECT_EQ(a->dump(), before);
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM shared_items")), sharesBefore);
    // The count alone would miss a row that had been swapped for the added one, so the id is
    // looked up as well.
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM shared_items WHERE share_id = 'injected'")), 0);
}

} // namespace
} // namespace quorvan::test
