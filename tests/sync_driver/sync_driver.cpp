// A test-only command-line driver: one application core with local sync over real HTTP on
// 127.0.0.1, steered line by line on standard input. The multi-process test starts several.
//
//   enable                          -> "port <n>"
//   initiate <host> <port> <id>     -> "code <six digits>"
//   confirm <code>                  -> "paired <initiator id>" (waits for the request)
//   create <name> | update <id> <name> | delete <id>  -> "item <id>" / "ok"
//   syncnow                         -> "ok" (queues a sync with every reachable paired device)
//   syncall                         -> "ok" (once a sync with every online paired device has ended)
//   nearby                          -> "nearby <id> <host> <port>" (waits for an unpaired own device)
//   pairnearby <id>                 -> "code <six digits>" (pairs with that discovered device)
//   dump                            -> "dump <sha-256 of the canonical vault dump>"
//   quit
//
// With "--dns-sd" after the ports the driver finds its peers through the avahi daemon on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS) instead of being told their addresses.

#include "foundation/worker/background_threads.h"
#include "services/local_sync/avahi_discovery_backend.h"
#include "services/local_sync/local_sync_networks.h"
#include "services/local_sync/local_sync_stack.h"
#include "support/port_lease.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iostream>

#include <unistd.h>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

void reply(const QString& line)
{
    std::cout << line.toStdString() << std::endl;
}

QCoro::Task<QString> canonicalHash(db::AppDatabase& database)
{
    QStringList parts;
    for (const char* q :
         {"SELECT id, type, hex(encrypted_name), hex(encrypted_blob), last_modified, tombstone FROM "
          "items ORDER BY id",
          "SELECT item_id, list_id, status FROM task_indices ORDER BY item_id",
          "SELECT op_id, device_id, sequence FROM change_log ORDER BY op_id"}) {
        const db::ResultSet rows = co_await database.query(QString::fromLatin1(q));
        for (const auto& row : rows) {
            QStringList cells;
            for (int i = 0; i < int(row.columnNames().size()); ++i) {
                cells << (row.at(i).isNull() ? QStringLiteral("NULL") : row.at(i).toText());
            }
            parts << cells.join(QLatin1Char('|'));
        }
        parts << QStringLiteral("--");
    }
    co_return QString::fromLatin1(
        QCryptographicHash::hash(parts.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha256).toHex());
}

QByteArray payload(const QString& text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("note"), text}}).toJson(QJsonDocument::Compact);
}

class Driver : public QObject {
  public:
    Driver(const QString& id, int firstPort, int lastPort, bool dnsSd)
        : network(QHostAddress(QHostAddress::LocalHost)), id(id)
    {
        if (dnsSd) {
            discovery = std::make_unique<AvahiDiscoveryBackend>();
        } else {
            discovery = std::make_unique<NoDiscoveryBackend>();
        }
        LocalSyncStackOptions options;
        options.directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        options.deviceName = QStringLiteral("Driver ") + id;
        options.firstPort = firstPort;
        options.lastPort = lastPort;
        stack = std::make_unique<LocalSyncStack>(options, network, *discovery, timers);
        QByteArray key(32, 'd'); // every driver opens the same vault
        stack->dataKey = SecretKey::wipeAndTake(key);
    }
    ~Driver() { settle(); }

    // Ends local sync and every request to a peer still in flight while the stack stands: a run
    // waiting for an answer resumes cancelled now, not from the network's end after its manager
    // and database are gone.
    void settle()
    {
        stack->manager->dispose();
        network.cancelAll();
    }

    QCoro::Task<void> run(QString line)
    {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty()) {
            co_return;
        }
        const QString command = words.front();
        try {
            LocalSyncManager& m = *stack->manager;
            if (command == QLatin1String("start")) {
                co_await stack->start(id);
                reply(QStringLiteral("started"));
            } else if (command == QLatin1String("enable")) {
                co_await m.enableLocalSync();
                co_await m.ensureRunning();
                reply(QStringLiteral("port %1").arg(m.serverPort().value_or(0)));
            } else if (command == QLatin1String("initiate") && words.size() == 4) {
                DiscoveredDevice target;
                target.host = words[1];
                target.port = words[2].toInt();
                target.deviceId = words[3];
                reply(QStringLiteral("code ") +
                      co_await m.initiatePairing(target, false, QStringLiteral("sync")));
            } else if (command == QLatin1String("nearby")) {
                while (m.unpairedNearbyDevices().isEmpty()) {
                    co_await timers.sleep(50);
                }
                const DiscoveredDevice found = m.unpairedNearbyDevices().first();
                reply(QStringLiteral("nearby %1 %2 %3").arg(found.deviceId, found.host).arg(found.port));
            } else if (command == QLatin1String("pairnearby") && words.size() == 2) {
                std::optional<DiscoveredDevice> target;
                for (const DiscoveredDevice& d : m.unpairedNearbyDevices()) {
                    if (d.deviceId == words[1]) {
                        target = d;
                    }
                }
                if (!target) {
                    reply(QStringLiteral("error not discovered"));
                    co_return;
                }
                reply(QStringLiteral("code ") +
                      co_await m.initiatePairing(*target, false, QStringLiteral("sync")));
            } else if (command == QLatin1String("confirm") && words.size() == 2) {
                while (!m.incomingPairRequest()) {
                    co_await timers.sleep(20);
                }
                const QString from = m.incomingPairRequest()->deviceId;
                const bool ok = co_await m.confirmIncomingPairing(words[1]);
                reply(ok ? QStringLiteral("paired ") + from : QStringLiteral("error not paired"));
            } else if (command == QLatin1String("create") && words.size() >= 2) {
                const QString name = words.mid(1).join(QLatin1Char(' '));
                reply(QStringLiteral("item ") + co_await stack->items.createItem(stack->dataKey, name,
                                                                                 payload(name),
                                                                                 QStringLiteral("login")));
            } else if (command == QLatin1String("update") && words.size() >= 3) {
                const QString name = words.mid(2).join(QLatin1Char(' '));
                co_await stack->items.updateItem(words[1], stack->dataKey, name, payload(name));
                reply(QStringLiteral("ok"));
            } else if (command == QLatin1String("delete") && words.size() == 2) {
                co_await stack->items.deleteItem(words[1]);
                reply(QStringLiteral("ok"));
            } else if (command == QLatin1String("syncnow")) {
                m.syncOwnDevicesNow();
                reply(QStringLiteral("ok"));
            } else if (command == QLatin1String("syncall")) {
                co_await m.syncWithAllDevices();
                reply(QStringLiteral("ok"));
            } else if (command == QLatin1String("paired")) {
                reply(QStringLiteral("paired %1 online %2")
                          .arg(m.pairedDevices().size())
                          .arg(m.onlineDeviceCount()));
            } else if (command == QLatin1String("dump")) {
                reply(QStringLiteral("dump ") + co_await canonicalHash(stack->database));
            } else if (command == QLatin1String("quit")) {
                settle();
                co_await stack->database.close();
                reply(QStringLiteral("bye"));
                QCoreApplication::quit();
            } else {
                reply(QStringLiteral("error unknown command"));
            }
        } catch (const std::exception& e) {
            reply(QStringLiteral("error ") +
                  QString::fromUtf8(e.what()).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        }
    }

    QtSyncTimers timers;
    HttpLocalSyncNetwork network;
    std::unique_ptr<SyncDiscoveryBackend> discovery;
    QString id;
    std::unique_ptr<LocalSyncStack> stack;
    TaskScope tasks{QStringLiteral("SyncDriver")};
};

} // namespace

// Standard input read on the main loop, a line at a time. No thread of its own: one blocked in a
// read could not be ended, and went on posting to the driver and the application while they
// were being destroyed once the input closed during the quit.
class LineReader : public QObject {
  public:
    LineReader(std::function<void(QString)> onLine, std::function<void()> onEnd)
        : m_onLine(std::move(onLine)), m_onEnd(std::move(onEnd))
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readAvailable(); });
    }

  private:
    void readAvailable()
    {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        if (n <= 0) {
            m_notifier.setEnabled(false);
            m_onEnd();
            return;
        }
        m_pending.append(chunk, qsizetype(n));
        for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
            m_onLine(QString::fromUtf8(m_pending.left(end)));
            m_pending.remove(0, end + 1);
        }
    }

    std::function<void(QString)> m_onLine;
    std::function<void()> m_onEnd;
    QSocketNotifier m_notifier{STDIN_FILENO, QSocketNotifier::Read};
    QByteArray m_pending;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("QuorvanSyncDriver"));
    const QStringList args = app.arguments();
    const bool dnsSd = args.size() == 5 && args[4] == QLatin1String("--dns-sd");
    if (args.size() != 4 && !dnsSd) {
        std::fprintf(stderr, "usage: quorvan_sync_driver <device id> <first port> <last port> [--dns-sd]\n");
        return 2;
    }
    // Whoever starts drivers holds their ports (a test::PortLease); ports that are no test's
    // are refused here too.
    if (const std::string unfit = quorvan::test::unfitTestPorts(args[2].toInt(), args[3].toInt());
        !unfit.empty()) {
        std::fprintf(stderr, "quorvan_sync_driver: %s\n", unfit.c_str());
        return 2;
    }
    int status = 0;
    {
        Driver driver(args[1], args[2].toInt(), args[3].toInt(), dnsSd);
        // Each line is handed to the main loop as it comes, in order.
        LineReader input(
            [&driver](const QString& text) {
                QTimer::singleShot(0, &driver,
                                   [&driver, text] { driver.tasks.start(driver.run(text), "command"); });
            },
            // The test that started us is gone (its end of the pipe closed, also when it was
            // killed): stop too, so no driver outlives its test holding the shared ports.
            [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); });
        status = app.exec();
    }
    // As the application ends: the driver and what its end left queued for deletion first, the
    // process-wide pools after them, so that no pooled thread starts again during the driver's end
    // and outlives OpenSSL's exit-time cleanup.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stopBackgroundThreads();
    return status;
}
