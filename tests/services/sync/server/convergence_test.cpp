// Two application cores in one process, each with its own database, keys, blob store and sync
// server listening on loopback, reaching each other through the HTTP transport.

#include "services/sync/http_sync_transport.h"
#include "services/sync/server/sync_server.h"
#include "store/sync_engine/sync_engine_fixture.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;
using quorvan::test::awaitTask;

namespace {

// A core of the engine's tests, its own sync server listening on loopback.
struct ServedCore {
    std::unique_ptr<SyncTestCore> core;

    void open(const QString& dir, const QString& id, int keyIndex, SyncTransport& transport)
    {
        core = std::make_unique<SyncTestCore>(dir, id, keyIndex, transport);
        core->server.setListenAddress(QHostAddress::LocalHost);
        core->server.setPortRange(0, 0);
        awaitTask(core->start(core->server.start()));
    }
    void close()
    {
        core->server.stop();
        awaitFuture(core->database.close());
    }
};

class HttpConvergenceTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const QString root = quorvan::test::freshDir(QStringLiteral("sync-http"));
        a.open(root + QStringLiteral("/a"), QStringLiteral("device-a"), 0, transport);
        b.open(root + QStringLiteral("/b"), QStringLiteral("device-b"), 1, transport);
        awaitTask(SyncTestCore::pair(*a.core, *b.core));
    }
    void TearDown() override
    {
        QTest::qWait(100); // acknowledgements land after a run has returned
        b.close();
        a.close();
    }
    SyncResult run(ServedCore& from, ServedCore& to)
    {
        return awaitTask(from.core->engine.sync(to.core->asAllowed(), to.core->endpoint));
    }
    static std::string state(ServedCore& c) { return TwoCoresTest::dump(*c.core); }

    HttpSyncTransport transport;
    ServedCore a;
    ServedCore b;
};

TEST_F(HttpConvergenceTest, AWholeRunConvergesWithAttachmentsThenEditsInEachDirection)
{
    TwoCoresTest::writeItem(*a.core, "login-1", 1000);
    TwoCoresTest::writeItem(*a.core, "note-1", 1100, "note");
    TwoCoresTest::writeItem(*a.core, "gone", 1200);
    TwoCoresTest::deleteItem(*a.core, "gone", 1300);
    const QByteArray blob = patternBlob(600'000);
    const QString checksum = TwoCoresTest::attach(*a.core, "file-1", "login-1", blob, 1400);
    TwoCoresTest::writeItem(*b.core, "from-b", 1500);

    const SyncResult first = run(a, b);
    ASSERT_TRUE(first.success) << first.errors.join("; ").toStdString();
    EXPECT_GT(first.pushed, 0);
    EXPECT_EQ(first.pulled, 1);
    // The blob follows in checked chunks from a's server.
    EXPECT_TRUE(
        awaitTask(b.core->engine.fetchFileBlob(checksum, "file-1", a.core->asAllowed(), a.core->endpoint)));
    QFile received(b.core->storage.blobPath("file-1"));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), blob);
    EXPECT_EQ(state(a), state(b));

    // Concurrent edits and a delete, then a run in each direction.
    TwoCoresTest::writeItem(*a.core, "login-1", 5000, "login", "edited on a");
    TwoCoresTest::writeItem(*b.core, "login-1", 6000, "login", "edited on b");
    TwoCoresTest::deleteItem(*b.core, "note-1", 6100);
    TwoCoresTest::writeItem(*a.core, "late-a", 6200);
    ASSERT_TRUE(run(b, a).success);
    ASSERT_TRUE(run(a, b).success);
    EXPECT_EQ(state(a), state(b));
    EXPECT_EQ(TwoCoresTest::integer(*a.core, "SELECT tombstone FROM items WHERE id = 'note-1'"), 1);
    EXPECT_EQ(TwoCoresTest::query(*a.core, "SELECT encrypted_blob FROM items WHERE id = 'login-1'")
                  .front()
                  .at(0)
                  .toBytes(),
              QByteArray("edited on b"));
}

TEST_F(HttpConvergenceTest, ARunAgainstADeviceThatNoLongerKnowsThisOneIsRefused)
{
    awaitTask(b.core->devices.removeDevice("device-a", "test"));
    const SyncResult result = run(a, b);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.removedByPeer);
}

} // namespace
