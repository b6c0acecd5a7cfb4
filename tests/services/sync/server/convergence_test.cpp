// Two application cores in one process, each with its own database, keys, blob store and sync
// server listening on loopback, reaching each other through the HTTP transport.

#include "database/models/item_store_error.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/sync/http_sync_transport.h"
#include "services/sync/server/sync_server.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/sync_engine/sync_engine_fixture.h"
#include "support/case_name.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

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
        // An acknowledgement still on its way fails quietly at the close, as when a device shuts down
        // right after a sync: nothing here waits for it.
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

// Two devices whose rows differ under one content stamp, each deleting the item in the same
// millisecond: both must end with the same tombstone, not each with its own.
TEST_F(HttpConvergenceTest, TwoDeletionsOfOneMomentOverDifferentContentEndAlike)
{
    TwoCoresTest::writeItem(*a.core, "x", 1000, "login", "written on a");
    TwoCoresTest::writeItem(*b.core, "x", 1000, "login", "written on b");
    TwoCoresTest::deleteItem(*a.core, "x", 2000);
    TwoCoresTest::deleteItem(*b.core, "x", 2000);
    ASSERT_TRUE(run(a, b).success);
    ASSERT_TRUE(run(b, a).success);
    EXPECT_EQ(state(a), state(b));
}

// Strangers on six other addresses hold every place the server has, each head naming the
// paired device: most with their heads unfinished, some declaring a full page whose body
// trickles. The paired device's runs still go through, before its first package proved it and
// after.
TEST_F(HttpConvergenceTest, APairedPeerKeepsSyncingWhileStrangersHoldConnectionsAndBodiesNamingIt)
{
    const QByteArray named = "POST /sync/push HTTP/1.1\r\nHost: x\r\nX-Device-Id: device-a\r\n";
    const QByteArray page =
        named + "Content-Length: " + QByteArray::number(SyncAuthGate::kAuthenticatedBodyLimit) + "\r\n\r\n{";
    std::vector<std::unique_ptr<QTcpSocket>> strangers;
    const auto open = [&](const QString& from, const QByteArray& bytes) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(from));
        QTcpSocket* raw = socket.get();
        QObject::connect(raw, &QTcpSocket::connected, raw, [raw, bytes] { raw->write(bytes); });
        socket->connectToHost(QHostAddress::LocalHost, quint16(b.core->endpoint.port));
        strangers.push_back(std::move(socket));
    };
    const auto flood = [&] {
        for (int i = 0; i < 160; ++i) {
            open(QStringLiteral("127.0.0.%1").arg(2 + i % 4), named);
        }
        for (int i = 0; i < 8; ++i) {
            open(QStringLiteral("127.0.0.%1").arg(6 + i % 2), page);
        }
        ASSERT_TRUE(quorvan::test::waitUntil(
            [&] {
                return std::all_of(strangers.begin(), strangers.end(), [](const auto& s) {
                    return s->state() == QAbstractSocket::ConnectedState ||
                           s->state() == QAbstractSocket::UnconnectedState;
                });
            },
            20'000));
        ASSERT_TRUE(quorvan::test::runPendingEvents(20));
    };
    flood();
    EXPECT_GE(b.core->server.openConnections(), 100);
    TwoCoresTest::writeItem(*a.core, "first", 1000);
    ASSERT_TRUE(run(a, b).success);
    EXPECT_TRUE(
        b.core->server.gate().isProvenSender(QStringLiteral("127.0.0.1"), QStringLiteral("device-a")));
    EXPECT_FALSE(
        b.core->server.gate().isProvenSender(QStringLiteral("127.0.0.2"), QStringLiteral("device-a")));

    flood();
    for (const auto& s : strangers) {
        s->write("x");
    }
    TwoCoresTest::writeItem(*a.core, "second", 2000, "login", QByteArray(200'000, 'p'));
    ASSERT_TRUE(run(a, b).success);
    EXPECT_EQ(state(a), state(b));
}

// Three devices of one vault, each a core with its own sync server on loopback and the item
// store over its database; they meet pair by pair, as partitions and sleeping laptops let them.
class ThreeDevicesTest : public ::testing::Test {
  protected:
    struct Device {
        ServedCore served;
        std::unique_ptr<ChangeLogService> changeLog;
        std::unique_ptr<SearchIndexService> search;
        std::unique_ptr<ItemsRepository> items;
        SyncTestCore& core() { return *served.core; }
    };

    void SetUp() override
    {
        QByteArray bytes(32, 'v'); // one vault: every device holds the same data key
        key = SecretKey::wipeAndTake(bytes);
        const QString root = quorvan::test::freshDir(QStringLiteral("sync-three"));
        for (int i = 0; i < 3; ++i) {
            Device& d = devices[i];
            const QString id = QStringLiteral("device-") + QChar(QLatin1Char(char('a' + i)));
            d.served.open(root + QLatin1Char('/') + id, id, i, transport);
            SyncTestCore& c = d.core();
            CryptoService& crypto = c.vault->registry().cryptoService();
            d.changeLog = std::make_unique<ChangeLogService>(c.database, crypto, c.deviceInfo);
            d.search =
                std::make_unique<SearchIndexService>(c.database, crypto.worker(), [this] { return key; });
            d.items = std::make_unique<ItemsRepository>(c.database, crypto, *d.search, *d.changeLog);
        }
        for (int i = 0; i < 3; ++i) {
            for (int j = i + 1; j < 3; ++j) {
                awaitTask(SyncTestCore::pair(devices[i].core(), devices[j].core()));
            }
        }
    }
    void TearDown() override
    {
        // An acknowledgement still on its way fails quietly at the close, as when a device shuts down
        // right after a sync: nothing here waits for it.
        for (int i = 2; i >= 0; --i) {
            devices[i].items.reset();
            devices[i].search.reset();
            devices[i].changeLog.reset();
            devices[i].served.close();
        }
    }

    // Device `from` runs a sync with device `to`: it pushes what `to` lacks, then pulls.
    void meet(int from, int to)
    {
        const SyncResult r = awaitTask(
            devices[from].core().engine.sync(devices[to].core().asAllowed(), devices[to].core().endpoint));
        ASSERT_TRUE(r.success) << from << "->" << to << ": " << r.errors.join("; ").toStdString();
    }
    // Every pair meets, twice round.
    void heal()
    {
        for (int round = 0; round < 2; ++round) {
            meet(0, 1);
            meet(1, 2);
            meet(2, 0);
        }
    }
    void expectIdentical()
    {
        const std::string first = TwoCoresTest::dump(devices[0].core());
        EXPECT_EQ(TwoCoresTest::dump(devices[1].core()), first);
        EXPECT_EQ(TwoCoresTest::dump(devices[2].core()), first);
    }
    qint64 cell(int device, const char* column, const QString& itemId)
    {
        return TwoCoresTest::integer(
            devices[device].core(),
            QStringLiteral("SELECT %1 FROM items WHERE id = ?").arg(QLatin1String(column)), {itemId});
    }
    // Waits (on the clock, not for a fixed time) until this device's clock is past `time`.
    static void passTime(qint64 time)
    {
        ASSERT_TRUE(quorvan::test::waitUntil([time] { return QDateTime::currentMSecsSinceEpoch() > time; }));
    }

    HttpSyncTransport transport;
    SecretKeyPtr key;
    std::array<Device, 3> devices;
};

// One device deletes the item, a second edits it later, a third deletes it later still, all
// apart; then they meet in the order given and heal. Every device must end with the latest
// deletion, whichever device meets which first.
struct DoubleDeleteCase {
    const char* name;
    int firstDeleter, editor, secondDeleter;
    std::vector<std::pair<int, int>> meetings;
    friend void PrintTo(const DoubleDeleteCase& c, std::ostream* os) { *os << c.name; }
};

class DoubleDelete : public ThreeDevicesTest, public ::testing::WithParamInterface<DoubleDeleteCase> {};

TEST_P(DoubleDelete, EveryDeviceEndsWithTheLatestDeletion)
{
    const DoubleDeleteCase& c = GetParam();
    TwoCoresTest::writeItem(devices[0].core(), "x", 1000, "login", "original");
    meet(0, 1);
    meet(0, 2);
    expectIdentical();

    TwoCoresTest::deleteItem(devices[c.firstDeleter].core(), "x", 10'000);
    TwoCoresTest::writeItem(devices[c.editor].core(), "x", 20'000, "login", "edited between");
    TwoCoresTest::deleteItem(devices[c.secondDeleter].core(), "x", 30'000);
    for (const auto& [from, to] : c.meetings) {
        meet(from, to);
    }
    heal();
    expectIdentical();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cell(i, "tombstone", "x"), 1) << i;
        EXPECT_EQ(cell(i, "last_modified", "x"), 30'000) << i;
    }
}

// a = 0, b = 1, c = 2.
INSTANTIATE_TEST_SUITE_P(
    Orders, DoubleDelete,
    ::testing::Values(
        // The sequence as reported: b and c (both deleted) meet first, then a brings its edit to b.
        DoubleDeleteCase{"deleters_meet_then_editor_meets_first_deleter", 1, 0, 2, {{1, 2}, {0, 1}}},
        DoubleDeleteCase{"same_meetings_started_from_the_other_side", 1, 0, 2, {{2, 1}, {1, 0}}},
        // Mirror: the device the editor meets holds the later deletion itself.
        DoubleDeleteCase{"deleters_swapped", 2, 0, 1, {{1, 2}, {0, 1}}},
        DoubleDeleteCase{"editor_meets_first_deleter_before_the_deleters_meet", 1, 0, 2, {{0, 1}, {1, 2}}},
        DoubleDeleteCase{"editor_meets_second_deleter_first", 1, 0, 2, {{0, 2}, {0, 1}}},
        DoubleDeleteCase{"first_deleter_relays_the_edit", 1, 0, 2, {{0, 1}, {2, 1}, {1, 0}}}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

// An editor left open on device a while device b deletes the item: the save weighs against the
// deletion by time, as the same edit arriving from a peer would, whether the deletion reached a
// before the save or after it; every device ends with the same vault.
struct StaleEditorCase {
    const char* name;
    bool deletionArrivesFirst;
    bool deletionIsLater; // b's clock runs ahead: its deletion is later than a's save
    friend void PrintTo(const StaleEditorCase& c, std::ostream* os) { *os << c.name; }
};

class StaleEditor : public ThreeDevicesTest, public ::testing::WithParamInterface<StaleEditorCase> {};

TEST_P(StaleEditor, TheLaterOfSaveAndDeletionStandsEverywhere)
{
    const StaleEditorCase& c = GetParam();
    ItemsRepository& a = *devices[0].items;
    const QString id = awaitTask(a.createItem(key, QStringLiteral("Bank"), "{\"user\":\"old\"}", "login"));
    meet(0, 1);
    meet(0, 2);

    if (c.deletionIsLater) {
        TwoCoresTest::deleteItem(devices[1].core(), id, QDateTime::currentMSecsSinceEpoch() + 3'600'000);
    } else {
        awaitTask(devices[1].items->deleteItem(id));
        passTime(cell(1, "last_modified", id));
    }
    if (c.deletionArrivesFirst) {
        meet(1, 0);
        ASSERT_EQ(cell(0, "tombstone", id), 1);
    }
    const QByteArray edited = "{\"user\":\"new\"}";
    if (c.deletionArrivesFirst && c.deletionIsLater) {
        EXPECT_THROW(awaitTask(a.updateItem(id, key, QStringLiteral("Bank"), edited)), ItemDeletedError);
    } else {
        EXPECT_EQ(awaitTask(a.updateItem(id, key, QStringLiteral("Bank"), edited)),
                  c.deletionArrivesFirst ? ItemUpdate::restored : ItemUpdate::saved);
    }
    heal();
    expectIdentical();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cell(i, "tombstone", id), c.deletionIsLater ? 1 : 0) << i;
    }
    if (!c.deletionIsLater) {
        // The restored item opens on a device that only ever saw it through sync.
        ItemsRepository& other = *devices[2].items;
        const auto item = awaitTask(other.getItem(id, key));
        ASSERT_TRUE(item);
        EXPECT_EQ(awaitTask(other.decryptPayload(*item, key)), edited);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, StaleEditor,
                         ::testing::Values(StaleEditorCase{"deletion_arrives_first_save_later", true, false},
                                           StaleEditorCase{"save_first_deletion_arrives_after", false, false},
                                           StaleEditorCase{"deletion_arrives_first_and_is_later", true, true},
                                           StaleEditorCase{"save_first_deletion_later", false, true}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.name); });

} // namespace
