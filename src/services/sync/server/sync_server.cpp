/*
 * Builds the request pipeline and drives it: the HTTP endpoint, or handle() for in-process calls,
 * passes a request to serve(), which checks its size, asks the gate, lets route() pick the handler
 * from one static table and turns exceptions into status codes. The parts share the inputs, the
 * notices and the task scope, and report back through notices that later() turns into queued
 * signals. start() opens the first free port of the range with the address and limits set by then,
 * and stop() closes it.
 */
#include "services/sync/server/sync_server.h"

#include "services/sync/package_thread.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/sync_log.h"

#include <QThreadPool>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvan::sync {

namespace {

// Tells a closed database from other failures by the message text alone, so serve() answers 503
// only while these phrases match the wording of the errors thrown.
bool isUnavailableError(const QString& text)
{
    return text.contains(QLatin1String("connection was closed")) ||
           text.contains(QLatin1String("The database is closed"));
}

} // namespace

// The members are built in the order the header declares them, whatever is written here: m_gate
// has to come before m_guard, which takes its address book. m_tasks is declared last, so the parts
// are handed it before it is constructed and may not use it in their constructors.
SyncServer::SyncServer(SyncServerAccount account, SyncCryptoService& crypto, db::AppDatabase& database,
                       SettingsStore& settings, DeviceIdentity& device, SyncPairingService& pairing,
                       AllowedDevicesRegistry& devices, SyncServerContactBook& contacts,
                       SyncServerFiles& files, QObject* parent)
    : QObject(parent), m_in{.account = std::move(account),
                            .crypto = crypto,
                            .database = database,
                            .settings = settings,
                            .device = device,
                            .pairing = pairing,
                            .devices = devices,
                            .contacts = contacts,
                            .files = files},
      m_memoryReturn(new QTimer(this)), m_gate({m_in, m_notices, m_tasks}),
      m_guard({m_in, m_notices, m_tasks}, m_gate.addresses()),
      m_controlRoutes({m_in, m_notices, m_tasks}, m_guard),
      m_pairingRoutes({m_in, m_notices, m_tasks}, m_guard),
      m_ownDeviceRoutes({m_in, m_notices, m_tasks}, m_guard),
      m_sharingRoutes({m_in, m_notices, m_tasks}, m_guard)
{
    m_notices.pairRequested = later(&SyncServer::pairRequested);
    m_notices.pairCompleted = later(&SyncServer::pairCompleted);
    m_notices.pairCompletedSharing = later(&SyncServer::pairCompletedSharing);
    m_notices.pairRejected = later(&SyncServer::pairRejected);
    m_notices.pairCancelled = later(&SyncServer::pairCancelled);
    m_notices.pairRequestLapsed = later(&SyncServer::pairRequestLapsed);
    m_notices.unpaired = later(&SyncServer::unpaired);
    m_notices.goodbye = later(&SyncServer::goodbye);
    m_notices.hello = later(&SyncServer::hello);
    m_notices.sharingReceived = later(&SyncServer::sharingReceived);
    m_notices.sharingUpdated = later(&SyncServer::sharingUpdated);
    m_notices.sharingRevoked = later(&SyncServer::sharingRevoked);

    m_memoryReturn->setSingleShot(true);
    m_memoryReturn->setInterval(1000);
    connect(m_memoryReturn, &QTimer::timeout, this, [] {
#if defined(__GLIBC__)
        // The allocator keeps what a body of megabytes took (its copies, the parsed package)
        // for later use; a device serves such bodies seldom, so it goes back.
        malloc_trim(0);
#endif
    });
}

SyncServer::~SyncServer()
{
    // m_endpoint is declared before the gate, the parts and m_tasks and would be destroyed after
    // them, though its callbacks use the gate and the tasks; closing it here, first, prevents
    // that.
    stop();
}

template <class... Args> std::function<void(Args...)> SyncServer::later(void (SyncServer::*signal)(Args...))
{
    // The arguments are copied into the queued call, as the handler's own may be gone by the time
    // it runs. With this as the context object, Qt drops the call if the server is destroyed
    // first.
    return [this, signal](Args... args) {
        QTimer::singleShot(0, this, [this, signal, args...] { Q_EMIT(this->*signal)(args...); });
    };
}

void SyncServer::setKeys(QString syncPrivateKey, QString syncPublicKey, QString sharingPrivateKey)
{
    m_in.syncPrivateKey = std::move(syncPrivateKey);
    m_in.syncPublicKey = std::move(syncPublicKey);
    m_in.sharingPrivateKey = std::move(sharingPrivateKey);
}

void SyncServer::setPortRange(int first, int last)
{
    m_firstPort = first;
    // A range given backwards shrinks to its first port: 18450 to 18440 tries 18450 alone.
    m_lastPort = std::max(first, last);
}

int SyncServer::start()
{
    if (m_endpoint) {
        return m_endpoint->port();
    }
    m_gate.start();
    // Its allocator settings hold before the first body arrives.
    packageThread();
    const SyncHeadPolicy policy{[this](const QString& path, const QString& sender, const QString& address) {
                                    return m_gate.bodyLimitFor(path, sender, address);
                                },
                                [this](const QString& address, const QString& sender) {
                                    return m_gate.isProvenSender(address, sender);
                                }};
    // Each port gets an endpoint of its own; one that cannot listen is destroyed at the end of its
    // turn, and m_endpoint is set only on success, so isRunning() stays false when the loop runs
    // out.
    for (int port = m_firstPort; port <= m_lastPort; ++port) {
        auto endpoint = std::make_unique<SyncHttpEndpoint>(
            [this](SyncServerRequest request, SyncHttpReply reply) {
                // The coroutine takes the server, request and reply as parameters because those
                // are kept in its frame; captures would live in the lambda object, which may be
                // gone once the coroutine has suspended.
                m_tasks.start(
                    [](SyncServer* self, SyncServerRequest r, SyncHttpReply out) -> QCoro::Task<> {
                        const auto alive = self->m_tasks.guard();
                        // Measured before the request is moved into serve(), after which r.body
                        // can no longer be relied on.
                        const bool large = r.body.size() > SyncAuthGate::kOpenBodyLimit;
                        const SyncReply answer = co_await self->serve(std::move(r));
                        // The server may have been destroyed while the request was served, so
                        // neither the reply nor self is touched without this check.
                        if (alive) {
                            out.send(answer);
                            if (large) {
                                self->largeBodyServed();
                            }
                        }
                    }(this, std::move(request), std::move(reply)),
                    "request");
            },
            policy, m_connectionLimits);
        if (endpoint->listenOn(m_address, quint16(port))) {
            m_endpoint = std::move(endpoint);
            qCInfo(lcSync) << "SyncServer: started on port" << m_endpoint->port();
            return m_endpoint->port();
        }
    }
    throw SyncServerError(
        QStringLiteral("Could not find an available port in range %1-%2").arg(m_firstPort).arg(m_lastPort));
}

void SyncServer::stop()
{
    if (!m_endpoint) {
        return;
    }
    m_endpoint.reset();
    qCInfo(lcSync) << "SyncServer: stopped";
}

std::optional<int> SyncServer::port() const
{
    return m_endpoint ? std::optional<int>(m_endpoint->port()) : std::nullopt;
}

void SyncServer::largeBodyServed()
{
    // Starting a running timer begins its second anew: large bodies answered at 0 and 600 ms give
    // one trim, at about 1600 ms.
    m_memoryReturn->start();
}

// Splits the route as a URL would be: sync/pull?a=1 becomes the path sync/pull and the query a=1.
// The method is fixed to POST, so a route of the table that takes only GET ends in 405 here once
// the gate admits it.
QCoro::Task<SyncReply> SyncServer::handle(SyncRequest request)
{
    SyncServerRequest r;
    r.method = QByteArrayLiteral("POST");
    const qsizetype query = request.route.indexOf(QLatin1Char('?'));
    r.path = query < 0 ? request.route : request.route.left(query);
    if (query >= 0) {
        r.query = QUrlQuery(request.route.mid(query + 1));
    }
    r.headers = std::move(request.headers);
    r.body = std::move(request.body);
    r.remoteAddress = std::move(request.remoteAddress);
    co_return co_await serve(std::move(r));
}

QCoro::Task<SyncReply> SyncServer::serve(SyncServerRequest request)
{
    const WorkCount::Ticket serving = m_serving.begin();
    SyncServerCall call;
    call.request = std::move(request);
    QString path = call.request.path;
    call.route = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    // Looks at the bytes really received, and is the size check that requests from handle() meet,
    // since no connection judged their head.
    if (call.request.body.size() > SyncAuthGate::bodyLimitFor(call.route)) {
        co_return SyncServerPart::error(413, QStringLiteral("Request body too large"));
    }
    QString malformed;
    try {
        if (auto refusal = co_await m_gate.admit(call)) {
            co_return *refusal;
        }
        co_return co_await route(call);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const SyncFormatError& e) {
        malformed = QString::fromUtf8(e.what());
    } catch (const SyncDataError& e) {
        malformed = QString::fromUtf8(e.what());
    } catch (const nlohmann::json::exception& e) {
        // This type derives from std::exception, so its catch has to stand before the general one,
        // or broken JSON would be answered 500 instead of 400.
        malformed = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        // The caller gets a fixed text whatever was thrown; the exception's own words go to the
        // log only.
        qCWarning(lcSync).noquote() << "SyncServer: error on" << call.route << ":" << text;
        if (isUnavailableError(text)) {
            co_return SyncServerPart::error(503,
                                            QStringLiteral("Server temporarily unavailable - please retry"));
        }
        co_return SyncServerPart::error(500, QStringLiteral("Internal server error"));
    }
    // What the caller sent is not of the shape the route reads: its fault, not the server's.
    qCInfo(lcSync).noquote() << "SyncServer: refused a malformed request on" << call.route << ":"
                             << malformed;
    // A malformed request counts against its address only when the route is not an open one, as
    // devices that have not paired yet call the open ones too.
    if (!SyncAuthGate::isOpenRoute(call.route)) {
        m_gate.addresses().noteFailed(call.request.remoteAddress);
    }
    co_return SyncServerPart::error(400, QStringLiteral("Malformed request"));
}

// Built once, on the first call, and not changed afterwards, so references to its rows stay valid
// while the program runs. Each handler is an instance of by(), a plain function whose part and
// method are fixed at compile time, so the table holds nothing of a particular server.
const QList<SyncServer::Route>& SyncServer::routes()
{
    // Each part handles the routes of its concern; this table is the one place that names them,
    // with who may call each and the largest body each takes.
    using S = SyncServer;
    using C = SyncRouteCeilings;
    constexpr auto open = SyncRouteAccess::open;
    constexpr auto paired = SyncRouteAccess::paired;
    constexpr std::optional<qint64> senders = std::nullopt;
    static const QList<Route> table{
        {"sync/health", nullptr, open, C::kNoticeBytes,
         &S::by<&S::m_controlRoutes, &ControlRoutes::handleHealth>},
        {"pair/initiate", "POST", open, C::kNamedFormBytes,
         &S::by<&S::m_pairingRoutes, &PairingRoutes::handlePairInitiate>},
        {"pair/confirm", "POST", open, C::kNamedFormBytes,
         &S::by<&S::m_pairingRoutes, &PairingRoutes::handlePairConfirm>},
        {"pair/cancel", "POST", open, C::kNoticeBytes,
         &S::by<&S::m_pairingRoutes, &PairingRoutes::handlePairCancel>},
        {"pair/reject", "POST", open, C::kNoticeBytes,
         &S::by<&S::m_pairingRoutes, &PairingRoutes::handlePairReject>},
        {"pair/unpair", "POST", open, C::kNoticeBytes,
         &S::by<&S::m_controlRoutes, &ControlRoutes::handlePairUnpair>},
        {"sync/goodbye", "POST", open, C::kNoticeBytes,
         &S::by<&S::m_controlRoutes, &ControlRoutes::handleGoodbye>},
        {"sync/hello", "POST", paired, C::kNamedFormBytes,
         &S::by<&S::m_controlRoutes, &ControlRoutes::handleHello>},
        {"sync/negotiate", "POST", paired, C::kVectorBytes,
         &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handleNegotiate>},
        {"sync/push", "POST", paired, senders, &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handlePush>},
        {"sync/pull", "POST", paired, C::kVectorBytes,
         &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handlePull>},
        {"sync/devices", "POST", paired, C::kRosterBytes,
         &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handleDevices>},
        {"sync/ack", "POST", paired, C::kNoticeBytes,
         &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handleAck>},
        {"sync/reconcile-shares", "POST", paired, senders,
         &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handleReconcileShares>},
        {"sync/file-chunk", "POST", paired, C::kChunkBytes,
         &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handleFileChunk>},
        {"sync/rekey", "POST", paired, C::kNoticeBytes,
         &S::by<&S::m_ownDeviceRoutes, &OwnDeviceRoutes::handleRekey>},
        {"sharing/send", "POST", paired, senders,
         &S::by<&S::m_sharingRoutes, &SharingRoutes::handleSharingReceive>},
        {"sharing/update", "POST", paired, senders,
         &S::by<&S::m_sharingRoutes, &SharingRoutes::handleSharingUpdate>},
        {"sharing/revoke", "POST", paired, C::kNoticeBytes,
         &S::by<&S::m_sharingRoutes, &SharingRoutes::handleSharingRevoke>},
        {"sharing/ping", "POST", paired, C::kNamedFormBytes,
         &S::by<&S::m_sharingRoutes, &SharingRoutes::handleSharingPing>},
        {"sharing/file-chunk", "POST", paired, C::kNoticeBytes,
         &S::by<&S::m_sharingRoutes, &SharingRoutes::handleSharingFileChunk>},
        {"sharing/bridges", "GET", paired, C::kNoticeBytes,
         &S::by<&S::m_sharingRoutes, &SharingRoutes::handleSharingBridges>},
    };
    return table;
}

QStringList SyncServer::routeNames()
{
    QStringList names;
    for (const Route& r : routes()) {
        names.append(QString::fromLatin1(r.path));
    }
    return names;
}

// Compares the whole name, case included, and expects no leading slash or query: /sync/ack finds
// no row, sync/ack does.
std::optional<SyncRouteRule> SyncServer::ruleOf(const QString& route)
{
    for (const Route& r : routes()) {
        if (route == QLatin1String(r.path)) {
            return SyncRouteRule{r.access, r.ceiling};
        }
    }
    return std::nullopt;
}

QCoro::Task<SyncReply> SyncServer::route(SyncServerCall& call)
{
    for (const Route& r : routes()) {
        if (call.route != QLatin1String(r.path)) {
            continue;
        }
        // The method is looked at once the name has matched, so a known path with the wrong method
        // gets 405 and an unknown one 404. A row with no method, such as sync/health, takes any.
        if (r.method && call.request.method != r.method) {
            co_return SyncServerPart::error(405, QStringLiteral("Method ") +
                                                     QString::fromLatin1(call.request.method) +
                                                     QStringLiteral(" not allowed for /") + call.route);
        }
        co_return co_await r.handler(*this, call);
    }
    co_return SyncServerPart::error(404, QStringLiteral("Unknown endpoint: /") + call.route);
}

} // namespace quorvan::sync
