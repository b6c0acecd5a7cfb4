#include "store/files/attachment_store_swap.h"

#include "database/db/app_database.h"
#include "database/models/setting_keys.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvan {
namespace {

using Store = QMap<QString, QByteArray>; // file name -> bytes

void writeStore(const QString& dir, const Store& files)
{
    ASSERT_TRUE(QDir().mkpath(dir));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile file(dir + u'/' + it.key());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(it.value());
    }
}

Store readStore(const QString& dir)
{
    Store files;
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(dir + u'/' + name);
        if (file.open(QIODevice::ReadOnly)) {
            files.insert(name, file.readAll());
        }
    }
    return files;
}

const Store kOld{{QStringLiteral("a.enc"), "old a"}, {QStringLiteral("b.enc"), "old b"}};
const Store kRestored{{QStringLiteral("a.enc"), "restored a"},
                      {QStringLiteral("c.enc"), "restored c"},
                      {QStringLiteral("c.thumb.enc"), "restored c thumbnail"}};

// What a dead process may have left on the disk, with or without the record of an owed swap.
struct LeftCase {
    const char* name;
    bool owed;
    bool root;                 // the old store at the root
    bool staged;               // the restored store staged (whole, when owed)
    bool replaced;             // the old store moved aside (part of it, when the root holds a store)
    bool rootEmpty = false;    // an empty root made again while the old store was aside
    bool rootRestored = false; // the restored store already at the root
};

class AttachmentStoreSwapTest : public ::testing::TestWithParam<LeftCase> {
  protected:
    void TearDown() override { database.close().waitForFinished(); }

    bool owed()
    {
        auto read = database.appSettings().read(setting::restoreStoreSwapOwed.name());
        read.waitForFinished();
        return read.result().has_value();
    }

    QString dir = test::freshDir(QStringLiteral("swap"));
    db::AppDatabase database{dir + QStringLiteral("/db.sqlite")};
    AttachmentStoreSwap swap{dir + QStringLiteral("/vault_files")};
};

// Whatever point between its steps a restore's process died at, the next start leaves the store
// wholly restored when the swap was owed and wholly old when it was not, with nothing of the
// restore left beside it; a second start changes nothing.
TEST_P(AttachmentStoreSwapTest, TheNextStartLeavesOneWholeStore)
{
    const LeftCase& left = GetParam();
    if (left.root) {
        writeStore(swap.root(), kOld);
    }
    if (left.rootEmpty) {
        ASSERT_TRUE(QDir().mkpath(swap.root()));
    }
    if (left.rootRestored) {
        writeStore(swap.root(), kRestored);
    }
    if (left.staged) {
        writeStore(swap.stagingDir(), left.owed ? kRestored : Store{{QStringLiteral("a.enc"), "half"}});
    }
    if (left.replaced) {
        writeStore(swap.replacedDir(), left.root ? Store{{QStringLiteral("b.enc"), "stale"}} : kOld);
    }
    if (left.owed) {
        database.appSettings()
            .save(setting::restoreStoreSwapOwed.name(), QStringLiteral("true"))
            .waitForFinished();
    }

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        swap.finishInterrupted(database).waitForFinished();
        EXPECT_EQ(readStore(swap.root()), left.owed ? kRestored : kOld);
        EXPECT_FALSE(QFileInfo::exists(swap.stagingDir()));
        EXPECT_FALSE(QFileInfo::exists(swap.replacedDir()));
        EXPECT_FALSE(owed());
        if (left.owed) {
            // The store put in place is the owner's alone, as the one it replaced.
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(swap.root()).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, mode_t(0700));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Left, AttachmentStoreSwapTest,
                         ::testing::Values(
                             // Owed: the rows are restored.
                             LeftCase{"CommittedBeforeTheSwap", true, true, true, false},
                             LeftCase{"CommittedWithAStaleOldStoreBeside", true, true, true, true},
                             LeftCase{"OldStoreMovedAside", true, false, true, true},
                             LeftCase{"OldStoreAsideAndAnEmptyRootMade", true, false, true, true, true},
                             LeftCase{"RestoredStoreInPlace", true, false, false, true, false, true},
                             LeftCase{"OldStoreRemoved", true, false, false, false, false, true},
                             // Not owed: the transaction never committed.
                             LeftCase{"StagingKilledHalfWay", false, true, true, false},
                             LeftCase{"StagingAndAStaleOldStore", false, true, true, true},
                             LeftCase{"NothingOfARestore", false, true, false, false}),
                         [](const ::testing::TestParamInfo<LeftCase>& info) {
                             return std::string(info.param.name);
                         });

// The swap a restore makes itself puts the staged store in place and removes the old one, an empty
// staging folder giving an empty store.
TEST(AttachmentStoreSwap, PutsTheStagedStoreInPlace)
{
    const QString dir = test::freshDir(QStringLiteral("swap-now"));
    const AttachmentStoreSwap swap(dir + QStringLiteral("/vault_files"));
    writeStore(swap.root(), kOld);
    swap.makeStagingDir();
    writeStore(swap.stagingDir(), kRestored);
    QList<AttachmentStoreSwap::Step> steps;
    swap.perform([&steps](AttachmentStoreSwap::Step step) { steps.append(step); });
    EXPECT_EQ(steps, (QList<AttachmentStoreSwap::Step>{AttachmentStoreSwap::Step::movedAside,
                                                       AttachmentStoreSwap::Step::putInPlace,
                                                       AttachmentStoreSwap::Step::oldRemoved}));
    EXPECT_EQ(readStore(swap.root()), kRestored);
    EXPECT_FALSE(QFileInfo::exists(swap.stagingDir()));
    EXPECT_FALSE(QFileInfo::exists(swap.replacedDir()));

    swap.makeStagingDir();
    swap.perform();
    EXPECT_EQ(readStore(swap.root()), Store());
    EXPECT_TRUE(QFileInfo(swap.root()).isDir());
}

} // namespace
} // namespace quorvan
