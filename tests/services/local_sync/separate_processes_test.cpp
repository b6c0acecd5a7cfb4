#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::sync::test {
namespace {

// One driver process with its own XDG folders, answering one line per command.
class DriverProcess {
  public:
    DriverProcess(const QString& id, const QString& root) : id(id)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString dir = root + QLatin1Char('/') + id + QLatin1Char('/') + QString::fromLatin1(var);
            QDir().mkpath(dir);
            env.insert(QString::fromLatin1(var), dir);
        }
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(QUORVAN_SYNC_DRIVER),
                      {id, QStringLiteral("41150"), QStringLiteral("41169")});
    }
    ~DriverProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.write("quit\n");
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(2000);
            }
        }
    }

    // Sends a command and gives the first answer line that starts with `expect` (or "error").
    QString ask(const QString& command, const QString& expect, int timeoutMs = 60'000)
    {
        process.write(command.toUtf8() + '\n');
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith(expect) || line.startsWith(QLatin1String("error"))) {
                    return line;
                }
            }
            process.waitForReadyRead(100);
        }
        return QStringLiteral("timeout");
    }

    QString id;
    QProcess process;
    int port = 0;
};

TEST(LocalSyncProcesses, ThreeInstancesOnLoopbackPairEditAndConverge)
{
    const QString root = quorvan::test::freshDir(QStringLiteral("sync-processes"));
    std::vector<std::unique_ptr<DriverProcess>> drivers;
    for (const char* id : {"proc-a", "proc-b", "proc-c"}) {
        drivers.push_back(std::make_unique<DriverProcess>(QString::fromLatin1(id), root));
        ASSERT_TRUE(drivers.back()->process.waitForStarted(10'000));
        ASSERT_EQ(drivers.back()->ask("start", "started"), "started");
        const QString port = drivers.back()->ask("enable", "port");
        ASSERT_TRUE(port.startsWith("port ")) << port.toStdString();
        drivers.back()->port = port.mid(5).toInt();
        ASSERT_GT(drivers.back()->port, 0);
    }
    auto pair = [](DriverProcess& a, DriverProcess& b) {
        const QString code = a.ask(QStringLiteral("initiate 127.0.0.1 %1 %2").arg(b.port).arg(b.id), "code");
        ASSERT_TRUE(code.startsWith("code ")) << code.toStdString();
        EXPECT_EQ(b.ask("confirm " + code.mid(5), "paired"), "paired " + a.id);
    };
    pair(*drivers[0], *drivers[1]);
    pair(*drivers[0], *drivers[2]);
    pair(*drivers[1], *drivers[2]);

    QStringList ids;
    for (auto& d : drivers) {
        for (int i = 0; i < 3; ++i) {
            const QString item = d->ask(QStringLiteral("create %1 item %2").arg(d->id).arg(i), "item");
            ASSERT_TRUE(item.startsWith("item ")) << item.toStdString();
            ids << item.mid(5);
        }
    }
    // Every instance asks its paired devices for a sync until all three hold the same vault.
    auto converge = [&drivers]() {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 90'000) {
            QStringList dumps;
            for (auto& d : drivers) {
                dumps << d->ask("dump", "dump");
            }
            if (dumps[0].startsWith("dump ") && dumps[0] == dumps[1] && dumps[1] == dumps[2]) {
                return true;
            }
            for (auto& d : drivers) {
                d->ask("syncnow", "ok");
            }
            QTest::qWait(1500);
        }
        return false;
    };
    bool equal = converge();
    EXPECT_TRUE(equal);
    EXPECT_EQ(drivers[1]->ask("update " + ids[0] + " edited on b", "ok"), "ok");
    EXPECT_EQ(drivers[2]->ask("delete " + ids[4], "ok"), "ok");
    equal = converge();
    QStringList state;
    for (auto& d : drivers) {
        state << d->ask("paired", "paired");
    }
    EXPECT_TRUE(equal) << state.join(QStringLiteral("; ")).toStdString();
}

TEST(LocalSyncProcesses, RealDiscoveryInAPrivateNetworkNamespace)
{
    GTEST_SKIP() << "needs network namespaces and a running avahi-daemon; this machine offers neither "
                    "(no systemd, no CAP_NET_ADMIN), so discovery reports itself off and the instances "
                    "above reach each other through known addresses";
}

} // namespace
} // namespace quorvan::sync::test
