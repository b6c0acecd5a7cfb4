#include "shell/durability/durability_fixture.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/kdf.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_destination.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_service.h"
#include "services/import_export/export_service.h"
#include "services/import_export/import_export_error.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"
#include "viewmodels/error_messages.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <sys/mount.h>
#include <unistd.h>

namespace quorvan::test {
namespace {

using vault_writer::Layout;

// A vault on a small file system of its own, filled to the last byte. Mounting needs root: the
// test skips elsewhere.
class DiskFullTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mountPoint = freshDir(QStringLiteral("small-disk"));
        if (::geteuid() != 0 || ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0,
                                        "size=8m,mode=0700") != 0) {
            GTEST_SKIP() << "mounting a small file system needs root";
        }
        mounted = true;
        setKdfCostsForTesting(vault_writer::kKdfCosts);
        layout = std::make_unique<Layout>(mountPoint + QStringLiteral("/vault"));
        QDir().mkpath(mountPoint + QStringLiteral("/vault"));
        previousDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", layout->dataHome().toUtf8());
    }
    void TearDown() override
    {
        if (mounted) {
            qputenv("XDG_DATA_HOME", previousDataHome);
            setKdfCostsForTesting({});
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
        }
    }

    QString source(const QString& name, int bytes)
    {
        // Outside the small disk: only the vault's own writes meet the full disk.
        const QString path = freshDir(QStringLiteral("source")) + u'/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'a'));
        return path;
    }

    // Takes every free byte of the small disk.
    void fill()
    {
        QFile filler(mountPoint + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(64 * 1024, 'f');
        while (filler.write(block) == block.size()) {
        }
        while (filler.write(block.left(512)) > 0) {
        }
    }
    void release() { QFile::remove(mountPoint + QStringLiteral("/filler")); }

    QString mountPoint;
    bool mounted = false;
    std::unique_ptr<Layout> layout;
    QByteArray previousDataHome;
};

// Every write of the vault on a full disk either fails with an error or is done in full; once
// space is back, the vault holds everything that was done and nothing half written, and the
// user reads that the disk is full where a file could not be written.
TEST_F(DiskFullTest, WritesOnAFullDiskFailCleanlyAndTheVaultStaysWhole)
{
    const AppLocalizations l = AppLocalizations::english();
    QString kept;
    QString keptFile;
    QString doomed;
    QSet<QString> done;
    {
        OpenVault vault(*layout);
        vault.create();
        const SecretKeyPtr key = vault.key();
        ItemsRepository& items = vault.registry().itemsRepository();
        VaultFilesRepository& files = vault.registry().vaultFilesRepository();
        kept = awaitTask(items.createItem(key, QStringLiteral("Kept"), "[]", QStringLiteral("note")));
        doomed = awaitTask(items.createItem(key, QStringLiteral("Doomed"), "[]", QStringLiteral("note")));
        keptFile = awaitTask(files.addFile(kept, QStringLiteral("text/plain"), QStringLiteral("a.txt"),
                                           source(QStringLiteral("a.txt"), 64 * 1024), key))
                       .id;
        awaitTask(files.addFile(doomed, QStringLiteral("text/plain"), QStringLiteral("b.txt"),
                                source(QStringLiteral("b.txt"), 64 * 1024), key));
        fill();

        // Each operation: the text the user would read when it fails, or none when it succeeded.
        struct Outcome {
            bool failed = false;
            QString shown;
            bool diskFull = false;
        };
        const auto attempt = [&](auto task) {
            Outcome o;
            try {
                awaitTask(std::move(task));
            } catch (const std::exception& e) {
                o.failed = true;
                o.shown = userMessage(e, l);
                o.diskFull = dynamic_cast<const CryptoDiskFullError*>(&e) != nullptr ||
                             dynamic_cast<const ImportExportDiskFullError*>(&e) != nullptr;
                EXPECT_FALSE(QString::fromUtf8(e.what()).contains(QStringLiteral("Unknown error")))
                    << e.what();
            }
            return o;
        };
        QDir().mkpath(layout->exports());
        const Outcome attach =
            attempt(files.addFile(kept, QStringLiteral("text/plain"), QStringLiteral("c.txt"),
                                  source(QStringLiteral("c.txt"), 512 * 1024), key));
        ASSERT_TRUE(attach.failed) << "half a megabyte fitted on a full disk";
        EXPECT_TRUE(attach.diskFull);
        EXPECT_EQ(attach.shown, l.text(l10n::key::diskFull));

        const Outcome exported = attempt(vault.registry().exportService().exportVaultToFile(
            layout->exports() + QStringLiteral("/export.zip")));
        ASSERT_TRUE(exported.failed);
        EXPECT_TRUE(exported.diskFull);
        EXPECT_EQ(exported.shown, l.text(l10n::key::diskFull));

        DirectoryBackupDestination backups(layout->backupParent(), vault_writer::backupSetNames());
        const Outcome backedUp = attempt(backups.write(vault.registry().backupService()));
        ASSERT_TRUE(backedUp.failed);
        EXPECT_EQ(backedUp.shown, l.text(l10n::key::diskFull));
        // "Back up now" into the application's own storage, on the same disk, tells it as well.
        AutoBackupManager& automatic = vault.registry().autoBackupManager();
        awaitTask(automatic.ready());
        EXPECT_EQ(awaitTask(automatic.backUpNow()), AutoBackupResult::failed);
        ASSERT_TRUE(automatic.lastFailure());
        EXPECT_EQ(userMessage(automatic.lastFailure(), l), l.text(l10n::key::diskFull));

        // An item change either fits in what the database file holds already or is told as a full disk.
        const auto change = [&](const QString& what, auto task) {
            const Outcome o = attempt(std::move(task));
            if (!o.failed) {
                done.insert(what);
            } else {
                EXPECT_EQ(o.shown, l.text(l10n::key::diskFull)) << what.toStdString();
            }
        };
        change(QStringLiteral("rename"), items.updateItem(kept, key, QStringLiteral("Kept renamed"), "[]"));
        change(QStringLiteral("delete"), items.deleteItem(doomed));
        change(QStringLiteral("create"),
               items.createItem(key, QStringLiteral("Late"), "[]", QStringLiteral("note")));
        // A change that needs new pages of the database file: two megabytes of a password field
        // (never tokenised for search), random so that nothing shrinks it.
        QByteArray noise(1024 * 1024, Qt::Uninitialized);
        QRandomGenerator(61).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
        change(QStringLiteral("large"),
               items.createItem(key, QStringLiteral("Large"),
                                R"([{"key":"password","label":"password","value":")" + noise.toHex() +
                                    R"(","type":"password"}])",
                                QStringLiteral("login")));
        EXPECT_FALSE(done.contains(QStringLiteral("large"))) << "a quarter megabyte fitted on a full disk";

        // Nothing of the failed export reached the chosen folder.
        EXPECT_EQ(QDir(layout->exports()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
        release();
    }

    OpenVault vault(*layout);
    vault.signIn();
    const SecretKeyPtr key = vault.key();
    ItemsRepository& items = vault.registry().itemsRepository();
    EXPECT_EQ(vault.query(QStringLiteral("PRAGMA integrity_check")).at(0).at(0).toText(),
              QStringLiteral("ok"));
    const auto item = awaitTask(items.getItem(kept, key));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemName, done.contains(QStringLiteral("rename")) ? QStringLiteral("Kept renamed")
                                                                      : QStringLiteral("Kept"));
    EXPECT_EQ(awaitTask(vault.registry().vaultFilesRepository().readFileBytes(keptFile, key)),
              QByteArray(64 * 1024, 'a'));
    const bool doomedGone =
        vault.scalar(QStringLiteral("SELECT tombstone FROM items WHERE id = ?"), {doomed}) != 0;
    EXPECT_EQ(doomedGone, done.contains(QStringLiteral("delete")));
    EXPECT_EQ(
        vault.scalar(QStringLiteral("SELECT COUNT(*) FROM vault_files WHERE item_id = ? AND tombstone = 0"),
                     {doomed}),
        doomedGone ? 0 : 1);
    // Only live attachments have blobs, and no part file is left.
    QSet<QString> liveIds;
    for (const auto& row : vault.query(QStringLiteral("SELECT id FROM vault_files WHERE tombstone = 0"))) {
        liveIds.insert(row.at(0).toText());
    }
    SecureFileStorage& storage = vault.registry().secureFileStorage();
    EXPECT_EQ(storage.listBlobIds(), liveIds);
    EXPECT_EQ(QDir(storage.root() + QStringLiteral("/tmp")).entryList(QDir::Files | QDir::Hidden),
              QStringList());
    EXPECT_EQ(
        QDir(storage.exportStagingDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());

    // With space again, the same writes go through.
    awaitTask(vault.registry().exportService().exportVaultToFile(layout->exports() +
                                                                 QStringLiteral("/export.zip")));
    DirectoryBackupDestination backups(layout->backupParent(), vault_writer::backupSetNames());
    awaitTask(backups.write(vault.registry().backupService()));
    awaitTask(backups.prune(vault.registry().backupService(),
                            [](const QList<backup::BackupInfo>&) { return QList<backup::BackupInfo>(); }));
    for (const QString& dir :
         QStringList{layout->backupSet(), layout->backupSet() + QStringLiteral("/blobs")}) {
        for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
            EXPECT_FALSE(backup::isPartialName(name)) << name.toStdString();
        }
    }
    EXPECT_EQ(QDir(layout->exports()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("export.zip")});
}

} // namespace
} // namespace quorvan::test
