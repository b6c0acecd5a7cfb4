#include "support/port_lease.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace quorvan::sync::test {
namespace {

// The ports every driver listens in; drivers of one test share them.
constexpr std::pair<int, int> kDriverPorts{21150, 21169};

// One driver process with its own XDG folders, answering one line per command.
class DriverProcess {
  public:
    // Without a namespace the driver runs here and is told its peers' addresses; inside one it
    // finds them through the DNS-SD daemon on the given system bus.
    DriverProcess(const QString& id, const QString& root, const QString& netns = {},
                  const QString& systemBus = {})
        : id(id)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString dir = root + QLatin1Char('/') + id + QLatin1Char('/') + QString::fromLatin1(var);
            QDir().mkpath(dir);
            env.insert(QString::fromLatin1(var), dir);
        }
        QStringList args{id, QString::number(kDriverPorts.first), QString::number(kDriverPorts.second)};
        QString program = QStringLiteral(QUORVAN_SYNC_DRIVER);
        if (!netns.isEmpty()) {
            env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
            args = QStringList{QStringLiteral("netns"), QStringLiteral("exec"), netns, program} + args +
                   QStringList{QStringLiteral("--dns-sd")};
            program = QStringLiteral("ip");
        }
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, args);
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
    // Outlives the driver listening on them.
    quorvan::test::PortLease ports{kDriverPorts.first, kDriverPorts.second};
    QProcess process;
    int port = 0;
};

TEST(LocalSyncProcesses, ThreeInstancesOnLoopbackPairEditAndConverge)
{
    const QString root = quorvan::test::freshDir(QStringLiteral("sync-processes"));
    // Device ids of this run alone: presence looks a paired device up across the port range by
    // its id, and a second run of this test on the machine (another checkout's suite) has its
    // drivers answer in the same range, where a shared id took the other run's device for one's own.
    const QString run = QUuid::createUuid().toString(QUuid::Id128).left(8);
    std::vector<std::unique_ptr<DriverProcess>> drivers;
    for (const char* id : {"proc-a", "proc-b", "proc-c"}) {
        drivers.push_back(
            std::make_unique<DriverProcess>(QString::fromLatin1(id) + QLatin1Char('-') + run, root));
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
        EXPECT_EQ(b.ask("confirm " + code.mid(5), "paired").toStdString(), "paired " + a.id.toStdString());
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
            // Each answers once its syncs have ended.
            for (auto& d : drivers) {
                d->ask("syncall", "ok");
            }
        }
        return false;
    };
    bool equal = converge();
    EXPECT_TRUE(equal);
    EXPECT_EQ(drivers[1]->ask("update " + ids[0] + " edited on b", "ok").toStdString(), "ok");
    EXPECT_EQ(drivers[2]->ask("delete " + ids[4], "ok").toStdString(), "ok");
    equal = converge();
    QStringList state;
    for (auto& d : drivers) {
        state << d->ask("paired", "paired");
    }
    EXPECT_TRUE(equal) << state.join(QStringLiteral("; ")).toStdString();
}

// Whether a connection to `port` on this machine was accepted and is open.
bool connectionOpenTo(int port)
{
    QFile tcp(QStringLiteral("/proc/net/tcp"));
    if (!tcp.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : tcp.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl, local address, remote address, state (01: established)
        if (fields.size() > 3 && fields[1].endsWith(local) && fields[3] == "01") {
            return true;
        }
    }
    return false;
}

// A driver quits while its sync waits for a peer that took the connection and never answers
// (stopped), and once more with its input closed at the same time as the quit, which ends it in
// the middle of the quit: each ends at once and cleanly, the request that was still waiting
// cancelled while the driver still stood.
TEST(LocalSyncProcesses, QuitsCleanlyWhileASyncWaitsForAnAnswer)
{
    const QString root = quorvan::test::freshDir(QStringLiteral("sync-quit"));
    const QString run = QUuid::createUuid().toString(QUuid::Id128).left(8);
    for (const bool inputClosed : {false, true}) {
        SCOPED_TRACE(inputClosed ? "input closed with the quit" : "quit alone");
        const QString suffix = QLatin1Char('-') + run + (inputClosed ? QStringLiteral("-c") : QString());
        DriverProcess a(QStringLiteral("quit-a") + suffix, root);
        DriverProcess b(QStringLiteral("quit-b") + suffix, root);
        for (DriverProcess* d : {&a, &b}) {
            ASSERT_TRUE(d->process.waitForStarted(10'000));
            ASSERT_EQ(d->ask("start", "started"), "started");
            const QString port = d->ask("enable", "port");
            ASSERT_TRUE(port.startsWith("port ")) << port.toStdString();
            d->port = port.mid(5).toInt();
        }
        const QString code = a.ask(QStringLiteral("initiate 127.0.0.1 %1 %2").arg(b.port).arg(b.id), "code");
        ASSERT_TRUE(code.startsWith("code ")) << code.toStdString();
        ASSERT_EQ(b.ask("confirm " + code.mid(5), "paired").toStdString(), "paired " + a.id.toStdString());
        ASSERT_TRUE(a.ask("create waiting item", "item").startsWith("item "));
        ASSERT_EQ(a.ask("syncall", "ok"), "ok");

        // The system still takes connections for the stopped peer; nothing answers them.
        ASSERT_EQ(::kill(pid_t(b.process.processId()), SIGSTOP), 0);
        ASSERT_EQ(a.ask("syncnow", "ok"), "ok");
        QElapsedTimer waited;
        waited.start();
        while (!connectionOpenTo(b.port) && waited.elapsed() < 30'000) {
            QTest::qWait(20);
        }
        const bool waiting = connectionOpenTo(b.port);
        a.process.write("quit\n");
        if (inputClosed) {
            a.process.closeWriteChannel();
        }
        const bool ended = a.process.waitForFinished(30'000);
        ::kill(pid_t(b.process.processId()), SIGCONT);
        ASSERT_TRUE(waiting) << "the sync never reached the stopped peer";
        ASSERT_TRUE(ended);
        // With its input gone the driver ends without finishing the quit's own steps.
        if (!inputClosed) {
            EXPECT_TRUE(QString::fromUtf8(a.process.readAllStandardOutput()).contains(QLatin1String("bye")));
        }
        EXPECT_EQ(a.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(a.process.exitCode(), 0);
    }
}

// Runs `ip` with the arguments; the exit code and what it printed.
std::pair<int, QString> runIp(const QStringList& args)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), args);
    if (!ip.waitForFinished(10'000)) {
        ip.kill();
        ip.waitForFinished(2'000);
        return {-1, QStringLiteral("timed out")};
    }
    return {ip.exitStatus() == QProcess::NormalExit ? ip.exitCode() : -1,
            QString::fromUtf8(ip.readAll()).trimmed()};
}

// A network namespace of its own with only the loopback interface up, a private system bus and
// an avahi daemon on it, all inside the namespace. Everything it started is stopped and the
// namespace removed when it goes, also after a failed assertion.
class PrivateDnsSd {
  public:
    static constexpr const char* kPrefix = "quorvan-dnssd-";

    explicit PrivateDnsSd(const QString& dir) : m_dir(dir)
    {
        removeAbandoned();
        m_name = QString::fromLatin1(kPrefix) + QString::number(QCoreApplication::applicationPid());
        runIp({QStringLiteral("netns"), QStringLiteral("del"), m_name});
        const auto [added, why] = runIp({QStringLiteral("netns"), QStringLiteral("add"), m_name});
        if (added != 0) {
            m_unavailable = QStringLiteral("ip netns add failed: ") + why;
            return;
        }
        m_created = true;
        runIp({QStringLiteral("netns"), QStringLiteral("exec"), m_name, QStringLiteral("ip"),
               QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});
    }
    ~PrivateDnsSd()
    {
        for (QProcess* p : {&m_avahi, &m_bus}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5'000)) {
                    p->kill();
                    p->waitForFinished(2'000);
                }
            }
        }
        if (m_created) {
            runIp({QStringLiteral("netns"), QStringLiteral("del"), m_name});
        }
    }

    // Why this machine cannot give the test a namespace, or empty.
    const QString& unavailable() const { return m_unavailable; }
    const QString& name() const { return m_name; }
    QString busAddress() const
    {
        return QStringLiteral("unix:path=") + m_dir + QStringLiteral("/system_bus");
    }

    // Starts the bus and the daemon and waits until the daemon serves; the failure, or empty.
    QString start()
    {
        const QString busConfig = m_dir + QStringLiteral("/bus.conf");
        if (!write(busConfig,
                   QStringLiteral(
                       R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)")
                       .arg(busAddress()))) {
            return QStringLiteral("cannot write ") + busConfig;
        }
        // Loopback only, IPv4 only: the two instances see each other and nothing else.
        const QString avahiConfig = m_dir + QStringLiteral("/avahi-daemon.conf");
        if (!write(avahiConfig, QStringLiteral("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                               "enable-dbus=yes\nratelimit-interval-usec=1000000\n"
                                               "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
                                               "[publish]\npublish-hinfo=no\npublish-workstation=no\n"))) {
            return QStringLiteral("cannot write ") + avahiConfig;
        }
        // The daemons die with this process, also when it is killed before its clean-up runs.
        for (QProcess* p : {&m_bus, &m_avahi}) {
            p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        }
        m_bus.setProcessChannelMode(QProcess::MergedChannels);
        m_bus.start(QStringLiteral("ip"),
                    {QStringLiteral("netns"), QStringLiteral("exec"), m_name, QStringLiteral("dbus-daemon"),
                     QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                     QStringLiteral("--config-file=") + busConfig});
        if (!waitForOutput(m_bus, "unix:path=")) {
            return QStringLiteral("the private system bus did not start: ") + m_busOutput;
        }
        // Its own /run, so that a daemon of the machine (its pid file, its socket) is left alone.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress());
        m_avahi.setProcessEnvironment(env);
        m_avahi.setProcessChannelMode(QProcess::MergedChannels);
        m_avahi.start(
            QStringLiteral("ip"),
            {QStringLiteral("netns"), QStringLiteral("exec"), m_name, QStringLiteral("unshare"),
             QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon "
                            "--no-drop-root --no-chroot --no-rlimits --no-proc-title -f \"$0\""),
             avahiConfig});
        if (!waitForOutput(m_avahi, "Server startup complete")) {
            return QStringLiteral("avahi-daemon did not start: ") + m_avahiOutput;
        }
        return {};
    }

  private:
    static bool write(const QString& path, const QString& text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
    }

    bool waitForOutput(QProcess& process, const char* marker)
    {
        QString& seen = &process == &m_bus ? m_busOutput : m_avahiOutput;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20'000) {
            seen += QString::fromUtf8(process.readAll());
            if (seen.contains(QLatin1String(marker))) {
                return true;
            }
            if (process.state() == QProcess::NotRunning) {
                seen += QString::fromUtf8(process.readAll());
                return false;
            }
            process.waitForReadyRead(100);
        }
        return false;
    }

    // Namespaces an earlier run of this test left when it was killed: their process is gone.
    static void removeAbandoned()
    {
        const auto [rc, list] = runIp({QStringLiteral("netns"), QStringLiteral("list")});
        if (rc != 0) {
            return;
        }
        for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString name = line.section(QLatin1Char(' '), 0, 0);
            if (!name.startsWith(QLatin1String(kPrefix))) {
                continue;
            }
            const QString pid = name.mid(int(qstrlen(kPrefix)));
            if (!QFileInfo::exists(QStringLiteral("/proc/") + pid)) {
                runIp({QStringLiteral("netns"), QStringLiteral("del"), name});
            }
        }
    }

    QString m_dir;
    QString m_name;
    QString m_unavailable;
    bool m_created = false;
    QProcess m_bus;
    QProcess m_avahi;
    QString m_busOutput;
    QString m_avahiOutput;
};

// Two instances inside a network namespace of their own, with a real avahi daemon and nothing
// faked between them: each announces itself, finds the other through DNS-SD, they pair by code
// with the address discovery gave, and then sync.
TEST(LocalSyncProcesses, RealDiscoveryInAPrivateNetworkNamespace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a network namespace";
    }
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        GTEST_SKIP() << "no ip command (iproute2) to make a network namespace";
    }
    for (const char* tool : {"avahi-daemon", "dbus-daemon", "unshare"}) {
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool),
                                                    {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                     QStringLiteral("/sbin"), QStringLiteral("/bin")})
                         .isEmpty())
            << tool << " is missing: scripts/setup.sh installs it";
    }
    const QString root = quorvan::test::freshDir(QStringLiteral("dns-sd"));
    PrivateDnsSd dnsSd(root);
    if (!dnsSd.unavailable().isEmpty()) {
        GTEST_SKIP() << dnsSd.unavailable().toStdString();
    }
    const QString failure = dnsSd.start();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();

    std::vector<std::unique_ptr<DriverProcess>> drivers;
    for (const char* id : {"dns-sd-a", "dns-sd-b"}) {
        drivers.push_back(
            std::make_unique<DriverProcess>(QString::fromLatin1(id), root, dnsSd.name(), dnsSd.busAddress()));
        ASSERT_TRUE(drivers.back()->process.waitForStarted(10'000));
        ASSERT_EQ(drivers.back()->ask("start", "started"), "started");
        const QString port = drivers.back()->ask("enable", "port");
        ASSERT_TRUE(port.startsWith("port ")) << port.toStdString();
    }
    DriverProcess& a = *drivers[0];
    DriverProcess& b = *drivers[1];
    // Each finds the other, at the address and port the daemon resolved.
    const QString seenByA = a.ask("nearby", "nearby", 90'000);
    ASSERT_TRUE(seenByA.startsWith("nearby dns-sd-b 127.0.0.1 ")) << seenByA.toStdString();
    const QString seenByB = b.ask("nearby", "nearby", 90'000);
    ASSERT_TRUE(seenByB.startsWith("nearby dns-sd-a 127.0.0.1 ")) << seenByB.toStdString();

    const QString code = a.ask("pairnearby dns-sd-b", "code");
    ASSERT_TRUE(code.startsWith("code ")) << code.toStdString();
    ASSERT_EQ(b.ask("confirm " + code.mid(5), "paired"), "paired dns-sd-a");

    const QString item = a.ask("create found by dns-sd", "item");
    ASSERT_TRUE(item.startsWith("item ")) << item.toStdString();
    QElapsedTimer timer;
    timer.start();
    bool equal = false;
    while (!equal && timer.elapsed() < 60'000) {
        a.ask("syncall", "ok");
        const QString dumpA = a.ask("dump", "dump");
        equal = dumpA.startsWith("dump ") && dumpA == b.ask("dump", "dump");
    }
    EXPECT_TRUE(equal) << "the pair found by DNS-SD never converged";
}

} // namespace
} // namespace quorvan::sync::test
