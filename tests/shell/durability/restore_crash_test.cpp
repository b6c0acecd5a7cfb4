/*
 * Kills a vault restore partway and checks that the next start finds either the old vault or the
 * restored one, with no mixture of the two. Writer processes fill the vault, back it up and change
 * it further; two reads then give the reference states, before and after one complete restore.
 * Each later round puts the kept files back, runs a restore that stops at a named step or is
 * killed after a drawn delay, and compares what a start reads with those references. The backups
 * stay in the vault folder throughout, so every round has the same source to restore from.
 */
#include "shell/durability/durability_fixture.h"

#include "database/models/setting_keys.h"
#include "foundation/crypto/kdf.h"
#include "store/files/attachment_store_swap.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/vault_files_repository.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>

namespace quorvan::test {
namespace {

// What a start finds of a vault: its rows, its change log and the bytes of every attachment.
struct VaultState {
    QStringList items;
    QStringList log;
    QStringList files;

    // The lists compare in order, which works because the queries that fill them sort by id.
    bool operator==(const VaultState& other) const
    {
        return items == other.items && log == other.log && files == other.files;
    }
};

QStringList rowsOf(const db::ResultSet& rows)
{
    QStringList out;
    for (const auto& row : rows) {
        QStringList cells;
        for (int i = 0; i < row.columnNames().size(); ++i) {
            cells.append(row.at(i).toText());
        }
        out.append(cells.join(u'|'));
    }
    return out;
}

// Fails on the first entry that cannot be copied. QFile::copy never overwrites, so the target must
// not already hold files of the same names.
bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to)) {
        return false;
    }
    // Without the Hidden flag, dot files would be left out of the copy with no error.
    for (const QFileInfo& entry :
         QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = to + u'/' + entry.fileName();
        if (entry.isDir() ? !copyTree(entry.absoluteFilePath(), target)
                          : !QFile::copy(entry.absoluteFilePath(), target)) {
            return false;
        }
    }
    return true;
}

class RestoreCrashTest : public VaultFolderTest {
  protected:
    // Names handed to the writer as its stopping point. The first two come before the commit, the
    // other four at or after it.
    static constexpr const char* kSteps[] = {"before-transaction", "in-transaction", "committed",
                                             "moved-aside",        "put-in-place",   "old-removed"};

    RestoreCrashTest() : VaultFolderTest("restore-crash") {}

    // Blocks until the writer exits. With stopAt set, the process has to end there of its own
    // accord: it is killed from here only if the wait runs out, by the destructor of
    // WriterProcess.
    QStringList run(quint32 seed, int operations, const QString& kind, const QString& stopAt = QString())
    {
        WriterProcess writer(*layout, folder, seed, operations, kind, stopAt);
        EXPECT_TRUE(waitUntil([&] { return writer.finished(); }, 120000));
        return writer.lines();
    }

    // The vault's own files (database, secrets, application data), not the backups beside them.
    QStringList vaultEntries() const
    {
        // The wildcard also takes in SQLite's side files, such as vault.sqlite-wal. A database
        // paired with another state's log would not be the state that was kept.
        QStringList names = QDir(folder).entryList({QStringLiteral("vault.sqlite*")}, QDir::Files);
        names << QStringLiteral("secure-store.json") << QStringLiteral("data");
        return names;
    }
    // Call this with the vault closed, as it is once startAndRead() has returned; copying an open
    // database could catch it halfway through a write.
    void keepVault()
    {
        kept = freshDir(QStringLiteral("restore-crash-kept"));
        for (const QString& name : vaultEntries()) {
            const QFileInfo entry(folder + u'/' + name);
            ASSERT_TRUE(entry.isDir() ? copyTree(entry.absoluteFilePath(), kept + u'/' + name)
                                      : QFile::copy(entry.absoluteFilePath(), kept + u'/' + name));
        }
    }
    // Deletes before copying, because QFile::copy refuses an existing target and because a side
    // file missing from the kept copy would otherwise survive into the next round.
    void putBackVault()
    {
        for (const QString& name : vaultEntries()) {
            const QFileInfo entry(folder + u'/' + name);
            ASSERT_TRUE(entry.isDir() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                      : QFile::remove(entry.absoluteFilePath()));
        }
        for (const QFileInfo& entry : QDir(kept).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            const QString target = folder + u'/' + entry.fileName();
            ASSERT_TRUE(entry.isDir() ? copyTree(entry.absoluteFilePath(), target)
                                      : QFile::copy(entry.absoluteFilePath(), target));
        }
    }

    // Starts as the application does (what a restore left is finished or undone, the start-up
    // sweep runs) and reads the vault; checks that nothing of a restore is left over.
    VaultState startAndRead()
    {
        OpenVault vault(*layout);
        vault.signIn();
        VaultState state;
        // The encrypted columns are compared as stored, in hex, so even the same content encrypted
        // anew would count as a difference.
        state.items = rowsOf(vault.query(QStringLiteral("SELECT id, tombstone, version, last_modified, "
                                                        "hex(encrypted_name), hex(encrypted_blob) FROM items "
                                                        "ORDER BY id")));
        state.log = rowsOf(vault.query(QStringLiteral(
            "SELECT op_id, device_id, sequence, op_type, item_id FROM change_log ORDER BY op_id")));
        const SecretKeyPtr key = vault.key();
        QSet<QString> live;
        // A live attachment gives a line like "f1|i1|0|1|" followed by the SHA-256 of its bytes; a
        // tombstoned one ends at the last bar and is not expected in the store.
        for (const auto& row : vault.query(QStringLiteral(
                 "SELECT id, item_id, tombstone, blob_available FROM vault_files ORDER BY id"))) {
            QString line = row.at(0).toText() + u'|' + row.at(1).toText() + u'|' + row.at(2).toText() + u'|' +
                           row.at(3).toText() + u'|';
            if (row.at(2).toInt() == 0) {
                live.insert(row.at(0).toText());
                try {
                    const QByteArray bytes = awaitTask(
                        vault.registry().vaultFilesRepository().readFileBytes(row.at(0).toText(), key));
                    line += QString::fromLatin1(
                        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
                } catch (const std::exception& e) {
                    // Records the failure and goes on, so the remaining attachments are still
                    // checked.
                    ADD_FAILURE() << "an attachment cannot be read: " << e.what();
                    line += QStringLiteral("unreadable");
                }
            }
            state.files.append(line);
        }
        SecureFileStorage& storage = vault.registry().secureFileStorage();
        // Equality works both ways: a blob without a live row is a leftover, and a live row
        // without a blob is a loss. It relies on signIn() having waited for the sweep.
        EXPECT_EQ(storage.listBlobIds(), live);
        const AttachmentStoreSwap swap(storage.rootPath());
        EXPECT_FALSE(QFileInfo::exists(swap.stagingDir())) << "the staged store outlived the start";
        EXPECT_FALSE(QFileInfo::exists(swap.replacedDir())) << "the old store outlived the start";
        EXPECT_EQ(vault.scalar(QStringLiteral("SELECT COUNT(*) FROM app_settings WHERE key = ?"),
                               {setting::restoreStoreSwapOwed.name()}),
                  0);
        return state;
    }

    QString kept;
};

// A restore killed at any of its steps, or at a moment drawn at random, leaves after the next
// start the vault wholly as it was or wholly as restored: rows, change log and every attachment's
// bytes, each attachment readable, nothing of the restore left beside the store.
TEST_F(RestoreCrashTest, AKilledRestoreLeavesTheOldVaultOrTheRestoredOneWhole)
{
    // A backup, then changes to the vault's items and attachments after it.
    run(1, 8, QStringLiteral("create"));
    run(2, 10, QStringLiteral("attach"));
    ASSERT_TRUE(run(3, 1, QStringLiteral("backup")).join(u'\n').contains(QStringLiteral("ack backup")));
    // Changes made after the backup, so that the old and the restored vault differ.
    run(4, 6, QStringLiteral("attach"));
    run(5, 3, QStringLiteral("detach"));
    run(6, 2, QStringLiteral("delete"));
    run(7, 3, QStringLiteral("update"));
    const VaultState old = startAndRead();
    keepVault();

    // How long a restore runs, from its start to its answer.
    QElapsedTimer clock;
    qint64 restoreMs = 0;
    QStringList whole;
    {
        WriterProcess writer(*layout, folder, 8, 1, QStringLiteral("restore"));
        writer.onLine = [&clock, &restoreMs](const QString& line) {
            // Timing starts at this line rather than at process launch, so the writer's own
            // start-up does not stretch the range the random delays are drawn from.
            if (line.startsWith(QStringLiteral("begin restore"))) {
                clock.start();
            } else if (line.startsWith(QStringLiteral("ack restore"))) {
                restoreMs = clock.elapsed();
            }
        };
        EXPECT_TRUE(waitUntil([&] { return writer.finished(); }, 120000));
        whole = writer.lines();
    }
    ASSERT_TRUE(whole.join(u'\n').contains(QStringLiteral("ack restore"))) << whole.join(u'\n').toStdString();
    const VaultState restored = startAndRead();
    // Were the two states equal, the comparisons below could not tell an undone restore from a
    // finished one.
    ASSERT_FALSE(restored == old);
    ASSERT_FALSE(restored.files.isEmpty());

    for (const char* step : kSteps) {
        SCOPED_TRACE(step);
        putBackVault();
        const QStringList lines = run(9, 1, QStringLiteral("restore"), QString::fromLatin1(step));
        // Proves the restore got as far as the step; a writer that failed earlier would leave the
        // old vault and could pass for an undone restore.
        ASSERT_TRUE(lines.contains(QStringLiteral("at ") + QString::fromLatin1(step)))
            << lines.join(u'\n').toStdString();
        EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("ack restore")));
        // The commit decides the outcome: a stop at "in-transaction" must give the old vault,
        // while "moved-aside" must give the restored one, as the next start finishes the swap. The
        // string_view makes this compare text, not pointers.
        const bool committed =
            std::string_view(step) != "before-transaction" && std::string_view(step) != "in-transaction";
        const VaultState found = startAndRead();
        EXPECT_TRUE(found == (committed ? restored : old));
    }

    // At random moments of the restore, from its start to a little beyond its answer.
    QRandomGenerator random(20261228);
    int asOld = 0;
    int asRestored = 0;
    const int kKills = 20;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        putBackVault();
        // The bound is exclusive: a restore of 400 ms gives bounded(501), so delays of 0 to 500
        // ms. Those beyond 400 ms tend to fall after the answer.
        const int delayMs = int(random.bounded(quint32(restoreMs + restoreMs / 4 + 1)));
        WriterProcess writer(*layout, folder, quint32(10 + kill), 1, QStringLiteral("restore"));
        // Declared after the writer so that it is destroyed first and cannot fire into a writer
        // that is gone. If the writer has already exited, the kill does nothing.
        QTimer killer;
        killer.setSingleShot(true);
        QObject::connect(&killer, &QTimer::timeout, [&writer] { writer.kill(); });
        writer.onLine = [&killer, delayMs](const QString& line) {
            if (line.startsWith(QStringLiteral("begin restore"))) {
                killer.start(delayMs);
            }
        };
        EXPECT_TRUE(waitUntil([&] { return writer.finished(); }, 120000));
        const VaultState found = startAndRead();
        // Where the kill fell relative to the commit is unknown here, so either whole state is
        // accepted.
        EXPECT_TRUE(found == old || found == restored);
        asOld += found == old ? 1 : 0;
        asRestored += found == restored ? 1 : 0;
    }
    // The split depends on the machine's timing, so it is reported and not asserted.
    RecordProperty("killedAtRandomAsOld", asOld);
    RecordProperty("killedAtRandomAsRestored", asRestored);
    std::printf("random kills over %lld ms: %d ended old, %d ended restored, of %d\n", (long long)restoreMs,
                asOld, asRestored, kKills);
}

} // namespace
} // namespace quorvan::test
