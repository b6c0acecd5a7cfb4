#pragma once

#include "fakes/in_memory_discovery_bus.h"
#include "fakes/in_memory_lan.h"
#include "services/local_sync/local_sync_networks.h"
#include "services/local_sync/local_sync_stack.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <array>
#include <exception>

namespace quorvan::sync::test {

using quorvan::test::awaitTask;

// Managers of one vault (the same data key) on a pretend network: an in-memory LAN, an
// in-memory DNS-SD bus and one virtual clock that moves about ten times faster than real time
// while a test waits.
class ManagerStacksTest : public ::testing::Test {
  public:
    struct Node {
        QString id;
        QString host;
        std::unique_ptr<InMemoryLocalSyncNetwork> network;
        std::unique_ptr<InMemoryDiscoveryBackend> discovery;
        std::unique_ptr<LocalSyncStack> stack;
        LocalSyncManager& m() const { return *stack->manager; }
    };

    void SetUp() override
    {
        root = quorvan::test::freshDir(QStringLiteral("sync-manager"));
        nodes.reserve(8);
    }
    void TearDown() override
    {
        for (auto& n : nodes) {
            if (n.stack && n.stack->manager) {
                n.stack->manager->dispose();
            }
        }
        // What the disposals queued runs before the databases close.
        EXPECT_TRUE(quorvan::test::runPendingEvents());
        for (auto& n : nodes) {
            if (n.stack) {
                awaitTask(closeDatabase(n.stack->database));
            }
        }
        // As the application's shutdown does: work handed to the thread pool (sealing, index
        // planning) ends and its answers go out while the stacks that wait for them still stand.
        QThreadPool::globalInstance()->waitForDone(10'000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        nodes.clear();
        // Runs the managers left asleep (retry back-offs) were waiting on: with their owners gone
        // they end at their next check instead of staying suspended on a clock nobody moves.
        for (int i = 0; i < 100 && clock.pending() > 0; ++i) {
            clock.advance(60'000);
        }
    }

    static QCoro::Task<void> closeDatabase(db::AppDatabase& database) { co_await database.close(); }

    Node& addNode(const QString& id, std::optional<QByteArray> key = std::nullopt, bool withSharing = false)
    {
        const int index = int(nodes.size());
        Node n;
        n.id = id;
        n.host = QStringLiteral("10.0.0.%1").arg(index + 1);
        n.network = std::make_unique<InMemoryLocalSyncNetwork>(lan, n.host);
        n.discovery = bus.backend(n.host);
        LocalSyncStackOptions options;
        options.directory = root + QLatin1Char('/') + id;
        options.deviceName = QStringLiteral("Device ") + id;
        options.withSharing = withSharing;
        n.stack = std::make_unique<LocalSyncStack>(options, *n.network, *n.discovery, clock);
        QByteArray bytes = key.value_or(vaultKey);
        n.stack->dataKey = SecretKey::wipeAndTake(bytes);
        awaitTask(n.stack->start(id));
        nodes.push_back(std::move(n));
        return nodes.back();
    }

    // Runs the event loop and moves the virtual clock until pred holds.
    bool waitFor(const std::function<bool()>& pred, qint64 virtualMs = 120'000, qint64 step = 20)
    {
        QElapsedTimer real;
        real.start();
        qint64 spent = 0;
        while (!pred()) {
            if (spent >= virtualMs || real.elapsed() > 90'000) {
                return false;
            }
            // A short real-time slice for the work under way, left early once pred holds; what was
            // given up with deleteLater() goes, as in the application's loop.
            const bool held = quorvan::test::waitUntil(pred, 2);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (held || pred()) {
                return true;
            }
            clock.advance(step);
            spent += step;
        }
        return true;
    }

    // Drives a task to its end while the virtual clock moves.
    template <class T> T drive(QCoro::Task<T> task)
    {
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
        auto runner = [](QCoro::Task<T> t, std::optional<T>& r, std::exception_ptr& e,
                         bool& d) -> QCoro::Task<void> {
            try {
                r = co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
            }
            d = true;
        }(std::move(task), result, error, done);
        if (!waitFor([&] { return done; }, 600'000, 5)) {
            throw std::runtime_error("task did not end");
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
    void driveVoid(QCoro::Task<void> task)
    {
        drive([](QCoro::Task<void> t) -> QCoro::Task<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)));
    }

    void enableAll()
    {
        for (auto& n : nodes) {
            driveVoid(n.m().enableLocalSync());
        }
        for (auto& n : nodes) {
            ASSERT_TRUE(waitFor([&] { return n.m().isServerRunning(); }));
        }
    }

    // a starts a pairing with b, b types the code.
    void pair(Node& a, Node& b)
    {
        ASSERT_TRUE(waitFor([&] {
            for (const auto& d : a.m().unpairedNearbyDevices()) {
                if (d.deviceId == b.id) {
                    return true;
                }
            }
            return false;
        })) << "not offered for pairing: "
            << b.id.toStdString();
        DiscoveredDevice target;
        for (const auto& d : a.m().unpairedNearbyDevices()) {
            if (d.deviceId == b.id) {
                target = d;
            }
        }
        const QString code = drive(a.m().initiatePairing(target, false, QStringLiteral("sync")));
        ASSERT_TRUE(waitFor([&] { return b.m().incomingPairRequest().has_value(); }));
        EXPECT_TRUE(drive(b.m().confirmIncomingPairing(code)));
        ASSERT_TRUE(waitFor([&] { return a.m().isDeviceOnline(b.id) && b.m().isDeviceOnline(a.id); }));
    }

    static QString sql(Node& n, const QString& query, const db::SqlArgs& args = {})
    {
        const auto rows =
            awaitTask([](db::AppDatabase& d, QString q, db::SqlArgs a) -> QCoro::Task<db::ResultSet> {
                co_return co_await d.query(q, a);
            }(n.stack->database, query, args));
        QStringList out;
        for (const auto& row : rows) {
            QStringList cells;
            for (int i = 0; i < int(row.columnNames().size()); ++i) {
                cells << (row.at(i).isNull() ? QStringLiteral("NULL") : row.at(i).toText());
            }
            out << cells.join(QLatin1Char('|'));
        }
        return out.join(QLatin1Char('\n'));
    }

    // Everything that must be equal on every device of the vault once they have converged.
    static QString canonicalDump(Node& n)
    {
        QStringList parts;
        parts << sql(
            n, QStringLiteral("SELECT id, type, hex(encrypted_name), hex(encrypted_blob), last_modified, "
                              "tombstone FROM items ORDER BY id"));
        parts << sql(n, QStringLiteral("SELECT id, from_id, to_id, role FROM links ORDER BY id"));
        parts << sql(n, QStringLiteral("SELECT item_id, list_id, status FROM task_indices ORDER BY item_id"));
        parts << sql(
            n, QStringLiteral("SELECT item_id, field_key FROM note_indices ORDER BY item_id, field_key"));
        parts << sql(
            n, QStringLiteral("SELECT id, item_id, checksum, blob_available, tombstone FROM vault_files "
                              "ORDER BY id"));
        parts << sql(
            n, QStringLiteral("SELECT share_id, item_id, access_level FROM shared_items ORDER BY share_id"));
        parts << sql(n, QStringLiteral("SELECT op_id, device_id, sequence FROM change_log ORDER BY op_id"));
        parts << sql(n, QStringLiteral(
                            "SELECT device_id, last_sequence_seen FROM version_vectors ORDER BY device_id"));
        return parts.join(QStringLiteral("\n--\n"));
    }

    bool converged()
    {
        const QString first = canonicalDump(nodes.front());
        for (auto& n : nodes) {
            if (canonicalDump(n) != first) {
                return false;
            }
        }
        return true;
    }

    QString createItem(Node& n, const QString& name)
    {
        return drive(n.stack->items.createItem(n.stack->dataKey, name,
                                               QByteArray("{\"secret\":\"") + name.toUtf8() + "\"}",
                                               QStringLiteral("login")));
    }
    void updateItem(Node& n, const QString& id, const QString& name)
    {
        drive(n.stack->items.updateItem(id, n.stack->dataKey, name,
                                        QByteArray("{\"v\":\"") + name.toUtf8() + "\"}"));
    }
    void deleteItem(Node& n, const QString& id) { driveVoid(n.stack->items.deleteItem(id)); }

    void partition(Node& a, Node& b, bool cut)
    {
        lan.setLinkDown(a.host, b.host, cut);
        bus.setVisible(a.host, b.host, !cut);
    }

    QString root;
    QByteArray vaultKey = QByteArray(32, 'v');
    VirtualSyncTimers clock;
    InMemoryLan lan;
    InMemoryDiscoveryBus bus;
    std::vector<Node> nodes;
};

} // namespace quorvan::sync::test
