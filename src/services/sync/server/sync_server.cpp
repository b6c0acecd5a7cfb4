#include "services/sync/server/sync_server.h"

#include "database/db/database_exception.h"
#include "foundation/utils/json_input.h"
#include "services/sync/device_registries.h"
#include "services/sync/package_thread.h"
#include "services/sync/server/sync_route_ceilings.h"
#include "services/sync/server/sync_server_call.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_key_rotation.h"
#include "store/logic/device_identity.h"
#include "store/repositories/settings_store.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/sync_log.h"

#include <QDateTime>
#include <QThreadPool>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvan::sync {

namespace {

const QStringList& openRoutes()
{
    static const QStringList list{QStringLiteral("sync/health"),   QStringLiteral("sync/goodbye"),
                                  QStringLiteral("pair/initiate"), QStringLiteral("pair/confirm"),
                                  QStringLiteral("pair/cancel"),   QStringLiteral("pair/reject"),
                                  QStringLiteral("pair/unpair")};
    return list;
}

// Runs `read` over a request's body off the main loop: a proven sender's on the package thread,
// anyone else's apart from it, so that forgeries never queue before a proven peer's packages.
template <class F> auto readOffLoop(bool proven, F read)
{
    return proven ? onPackageThread(std::move(read)) : movedOffThread(std::move(read));
}

bool isUnavailableError(const QString& text)
{
    return text.contains(QLatin1String("connection was closed")) ||
           text.contains(QLatin1String("The database is closed"));
}

} // namespace

SyncServer::SyncServer(SyncServerAccount account, SyncCryptoService& crypto, db::AppDatabase& database,
                       SettingsStore& settings, DeviceIdentity& device, SyncPairingService& pairing,
                       AllowedDevicesRegistry& devices, SyncServerContactBook& contacts,
                       SyncServerFiles& files, QObject* parent)
    : QObject(parent), m_account(std::move(account)), m_crypto(crypto), m_database(database),
      m_settings(settings), m_device(device), m_pairing(pairing), m_devices(devices), m_contacts(contacts),
      m_files(files), m_known(database), m_addresses(m_known, [this] { return now(); }),
      m_memoryReturn(new QTimer(this)),
      m_pairingDesk([this] { return now(); },
                    [this](QString id) { emitLater([this, id] { Q_EMIT pairRequestLapsed(id); }); })
{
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
    stop();
}

void SyncServer::setKeys(QString syncPrivateKey, QString syncPublicKey, QString sharingPrivateKey)
{
    m_syncPrivateKey = std::move(syncPrivateKey);
    m_syncPublicKey = std::move(syncPublicKey);
    m_sharingPrivateKey = std::move(sharingPrivateKey);
}

void SyncServer::setClock(std::function<qint64()> clock)
{
    m_clock = clock;
    m_replay = PackageReplayGuard(std::move(clock));
    m_replayRestored = false;
}

qint64 SyncServer::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void SyncServer::setPortRange(int first, int last)
{
    m_firstPort = first;
    m_lastPort = std::max(first, last);
}

int SyncServer::start()
{
    if (m_endpoint) {
        return m_endpoint->port();
    }
    m_known.start();
    // Its allocator settings hold before the first body arrives.
    packageThread();
    const SyncHeadPolicy policy{
        [this](const QString& path, const QString& sender, const QString& address) {
            return bodyLimitFor(path, sender, address);
        },
        [this](const QString& address, const QString& sender) { return isProvenSender(address, sender); }};
    for (int port = m_firstPort; port <= m_lastPort; ++port) {
        auto endpoint = std::make_unique<SyncHttpEndpoint>(
            [this](SyncServerRequest request, SyncHttpReply reply) {
                m_tasks.start(
                    [](SyncServer* self, SyncServerRequest r, SyncHttpReply out) -> QCoro::Task<> {
                        const auto alive = self->m_tasks.guard();
                        const bool large = r.body.size() > kOpenBodyLimit;
                        const SyncReply answer = co_await self->serve(std::move(r));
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

bool SyncServer::isOpenRoute(const QString& route)
{
    return openRoutes().contains(route);
}

qint64 SyncServer::bodyLimitFor(const QString& path)
{
    const QString route = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    return SyncRouteCeilings::cap(route, isOpenRoute(route) ? kOpenBodyLimit : kAuthenticatedBodyLimit);
}

qint64 SyncServer::bodyLimitFor(const QString& path, const QString& sender, const QString& address) const
{
    const QString route = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    if (isOpenRoute(route)) {
        return SyncRouteCeilings::cap(route, kOpenBodyLimit);
    }
    const bool known =
        route.startsWith(QLatin1String("sharing/")) ? m_known.isContact(sender) : m_known.isDevice(sender);
    if (!known || m_addresses.heldBack(address, sender)) {
        return SyncRouteCeilings::cap(route, kOpenBodyLimit);
    }
    return SyncRouteCeilings::cap(route, kAuthenticatedBodyLimit);
}

void SyncServer::largeBodyServed()
{
    m_memoryReturn->start();
}

SyncReply SyncServer::json(int status, const Payload& body)
{
    return {status, QByteArray::fromStdString(body.dump())};
}

SyncReply SyncServer::wrongDevice(const QString& expected, const QString& actual)
{
    return json(409, Payload{{"error", "wrong_device"},
                             {"expected", expected.toStdString()},
                             {"actual", actual.toStdString()}});
}

SyncReply SyncServer::error(int status, const QString& message)
{
    return json(status, Payload{{"error", message.toStdString()}});
}

QCoro::Task<Payload> SyncServer::readJsonBody(const Call& call)
{
    auto read = [body = call.request.body] {
        if (body.trimmed().isEmpty()) {
            return Payload::object();
        }
        auto value = parseJsonInput<Payload>(
            body, JsonLimits(std::size_t(kAuthenticatedBodyLimit), SyncPackage::kMaxFormItems));
        if (!value.is_object()) {
            throw SyncFormatError(QStringLiteral("request body is not a JSON object"));
        }
        return value;
    };
    const auto alive = m_tasks.guard();
    Payload body =
        co_await readOffLoop(isProvenSender(call.request.remoteAddress, call.sender()), std::move(read));
    alive.check();
    co_return body;
}

bool SyncServer::isManual(const Call& call)
{
    return call.request.header("X-Manual-Sync") == QLatin1String("1");
}

void SyncServer::emitLater(std::function<void()> fn)
{
    QTimer::singleShot(0, this, std::move(fn));
}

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
    Call call;
    call.request = std::move(request);
    QString path = call.request.path;
    call.route = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    if (call.request.body.size() > bodyLimitFor(call.route)) {
        co_return error(413, QStringLiteral("Request body too large"));
    }
    QString malformed;
    try {
        co_return co_await pipeline(call);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const SyncFormatError& e) {
        malformed = QString::fromUtf8(e.what());
    } catch (const SyncDataError& e) {
        malformed = QString::fromUtf8(e.what());
    } catch (const nlohmann::json::exception& e) {
        malformed = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        qCWarning(lcSync).noquote() << "SyncServer: error on" << call.route << ":" << text;
        if (isUnavailableError(text)) {
            co_return error(503, QStringLiteral("Server temporarily unavailable - please retry"));
        }
        co_return error(500, QStringLiteral("Internal server error"));
    }
    // What the caller sent is not of the shape the route reads: its fault, not the server's.
    qCInfo(lcSync).noquote() << "SyncServer: refused a malformed request on" << call.route << ":"
                             << malformed;
    if (!isOpenRoute(call.route)) {
        m_addresses.noteFailed(call.request.remoteAddress);
    }
    co_return error(400, QStringLiteral("Malformed request"));
}

QCoro::Task<SyncReply> SyncServer::pipeline(Call& call)
{
    if (auto refusal = co_await authGate(call)) {
        co_return *refusal;
    }
    co_return co_await route(call);
}

const QList<SyncServer::Route>& SyncServer::routes()
{
    static const QList<Route> table{
        {"sync/health", nullptr, &SyncServer::handleHealth},
        {"pair/initiate", "POST", &SyncServer::handlePairInitiate},
        {"pair/confirm", "POST", &SyncServer::handlePairConfirm},
        {"pair/cancel", "POST", &SyncServer::handlePairCancel},
        {"pair/reject", "POST", &SyncServer::handlePairReject},
        {"pair/unpair", "POST", &SyncServer::handlePairUnpair},
        {"sync/goodbye", "POST", &SyncServer::handleGoodbye},
        {"sync/hello", "POST", &SyncServer::handleHello},
        {"sync/negotiate", "POST", &SyncServer::handleNegotiate},
        {"sync/push", "POST", &SyncServer::handlePush},
        {"sync/pull", "POST", &SyncServer::handlePull},
        {"sync/devices", "POST", &SyncServer::handleDevices},
        {"sync/ack", "POST", &SyncServer::handleAck},
        {"sync/reconcile-shares", "POST", &SyncServer::handleReconcileShares},
        {"sync/file-chunk", "POST", &SyncServer::handleFileChunk},
        {"sync/rekey", "POST", &SyncServer::handleRekey},
        {"sharing/send", "POST", &SyncServer::handleSharingReceive},
        {"sharing/update", "POST", &SyncServer::handleSharingUpdate},
        {"sharing/revoke", "POST", &SyncServer::handleSharingRevoke},
        {"sharing/ping", "POST", &SyncServer::handleSharingPing},
        {"sharing/file-chunk", "POST", &SyncServer::handleSharingFileChunk},
        {"sharing/bridges", "GET", &SyncServer::handleSharingBridges},
    };
    return table;
}

QCoro::Task<SyncReply> SyncServer::route(Call& call)
{
    for (const Route& r : routes()) {
        if (call.route != QLatin1String(r.path)) {
            continue;
        }
        if (r.method && call.request.method != r.method) {
            co_return error(405, QStringLiteral("Method ") + QString::fromLatin1(call.request.method) +
                                     QStringLiteral(" not allowed for /") + call.route);
        }
        co_return co_await (this->*r.handler)(call);
    }
    co_return error(404, QStringLiteral("Unknown endpoint: /") + call.route);
}

// ---------------------------------------------------------------- auth gate

QCoro::Task<std::optional<SyncReply>> SyncServer::authGate(Call& call)
{
    if (isOpenRoute(call.route)) {
        co_return std::nullopt;
    }
    if (!m_account.isOpen || !m_account.isOpen()) {
        co_return error(503, QStringLiteral("App is locked or not signed in"));
    }
    const auto sender = call.request.header("X-Device-Id");
    if (!sender) {
        co_return error(400, QStringLiteral("Missing X-Device-Id header"));
    }
    const auto alive = m_tasks.guard();
    call.ownId = co_await m_device.deviceId();
    alive.check();
    if (const auto target = call.request.header("X-Target-Device-Id"); target && *target != call.ownId) {
        co_return wrongDevice(*target, call.ownId);
    }
    // The people this device connects to are told only to its own devices and its contacts.
    const bool bridges = call.route == QLatin1String("sharing/bridges");
    if (call.route.startsWith(QLatin1String("sharing/"))) {
        std::optional<db::SharingContact> contact;
        try {
            contact = co_await m_contacts.getContact(*sender);
        } catch (const std::exception& e) {
            qCWarning(lcSync) << "SyncServer: sync gate: contact read failed:" << e.what();
            co_return error(503, QStringLiteral("Server temporarily unavailable - please retry"));
        }
        alive.check();
        const bool active = contact && contact->isActive;
        if (!active && !bridges) {
            co_return error(403, QStringLiteral("Device not authorized for sharing"));
        }
        if (active) {
            if (m_syncEnabledAt && contact->pairedAt < *m_syncEnabledAt) {
                co_return error(
                    403, QStringLiteral("Sharing contact predates current sync session - re-pair required"));
            }
            m_known.noteContact(*sender);
            call.contact = std::move(contact);
            co_return std::nullopt;
        }
    }
    std::optional<db::AllowedDevice> device;
    try {
        device = co_await m_devices.getDevice(*sender);
    } catch (const std::exception& e) {
        qCWarning(lcSync) << "SyncServer: sync gate: device read failed:" << e.what();
        co_return error(503, QStringLiteral("Server temporarily unavailable - please retry"));
    }
    alive.check();
    if (!device || !device->isActive) {
        qCInfo(lcSync) << "SyncServer: sync gate: refused unpaired or inactive sender" << *sender;
        co_return error(403, QStringLiteral("Device not authorized"));
    }
    if (m_syncEnabledAt && device->pairedAt < *m_syncEnabledAt) {
        co_return error(403, QStringLiteral("Pairing predates current sync session - re-pair required"));
    }
    m_known.noteDevice(*sender);
    call.device = std::move(device);
    co_return std::nullopt;
}

// ---------------------------------------------------------------- package guard

QString SyncServer::ownPrivateKey(const Call& call) const
{
    return call.isSharing() ? m_sharingPrivateKey : m_syncPrivateKey;
}

QString SyncServer::replyKey(const Call& call) const
{
    return call.previousKeyMark ? m_sharingPrivateKey : ownPrivateKey(call);
}

QString SyncServer::callerPublicKey(const Call& call) const
{
    if (call.device) {
        return call.device->publicKey;
    }
    if (call.contact) {
        return call.contact->publicKey;
    }
    return {};
}

QCoro::Task<std::optional<SyncReply>> SyncServer::refuseStaleOrReplayed(const SyncPackage& package)
{
    if (!m_replayRestored) {
        const auto alive = m_tasks.guard();
        co_await m_settings.ready();
        alive.check();
        if (!m_replayRestored) {
            m_replay.restore(m_settings.get(setting::localSyncReplayWindow));
            m_replayRestored = true;
        }
    }
    if (const auto refusal = m_replay.refuseStaleOrReplayed(package)) {
        co_return error(*refusal == PackageReplayGuard::expired ? 400 : 409, *refusal);
    }
    m_settings.set(setting::localSyncReplayWindow, m_replay.saved());
    co_return std::nullopt;
}

QCoro::Task<SyncServer::Opened> SyncServer::decryptOrError(Call& call, SyncPackage package,
                                                           std::optional<QString> senderKey,
                                                           std::optional<QString> countersignature)
{
    const auto alive = m_tasks.guard();
    if (call.ownId.isEmpty()) {
        call.ownId = co_await m_device.deviceId();
        alive.check();
    }
    const QString sender = call.request.header("X-Device-Id").value_or(QString());
    const QString key = senderKey ? *senderKey : callerPublicKey(call);
    const bool sharing = call.isSharing();
    std::optional<QString> fallback;
    if (!sharing && m_rotation && !m_sharingPrivateKey.isEmpty()) {
        fallback = m_sharingPrivateKey;
    }
    OpenedPackage opened;
    bool undecryptable = false;
    try {
        opened = co_await m_crypto.openPackageWithFallback(
            call.ownId, sender, fallback, package, ownPrivateKey(call), PackagePurpose::request(call.route),
            key, countersignature);
    } catch (const PackageAuthException& e) {
        alive.check();
        m_addresses.noteFailed(call.request.remoteAddress);
        co_return Opened{std::nullopt, json(401, Payload{{"error", "invalid_signature"},
                                                         {"reason", e.reason().toStdString()}})};
    } catch (const std::exception&) {
        // Anything else while opening: the session key or the payload did not decrypt.
        undecryptable = true;
    }
    if (undecryptable) {
        alive.check();
        m_addresses.noteFailed(call.request.remoteAddress);
        if (m_hooks.onInboundKeyMismatch) {
            m_hooks.onInboundKeyMismatch(package.senderDeviceId);
        }
        co_return Opened{
            std::nullopt,
            error(400,
                  QStringLiteral("Failed to decrypt package - keys may be out of sync, re-pair required"))};
    }
    alive.check();
    auto refusal = co_await refuseStaleOrReplayed(package);
    alive.check();
    if (refusal) {
        m_addresses.noteFailed(call.request.remoteAddress);
        co_return Opened{std::nullopt, std::move(refusal)};
    }
    call.requestId = package.requestId;
    if (m_rotation && !sharing) {
        if (opened.usedFallback) {
            const bool holder = co_await m_rotation->holdsSyncKey(sender);
            alive.check();
            if (holder) {
                co_await m_rotation->forgetHolder(sender);
                alive.check();
                co_return Opened{std::nullopt, error(409, QStringLiteral("stale_key"))};
            }
            call.previousKeyMark = true;
        } else {
            co_await m_rotation->markHolder(sender);
            alive.check();
        }
    }
    m_addresses.noteProven(call.request.remoteAddress, sender);
    if (m_hooks.onSenderVerified) {
        m_hooks.onSenderVerified(package.senderDeviceId);
    }
    co_return Opened{std::move(opened.payload), std::nullopt};
}

QCoro::Task<SyncServer::Opened> SyncServer::commonOpening(Call& call, Gate gate)
{
    if (gate) {
        if (auto refusal = (this->*gate)(call)) {
            co_return Opened{std::nullopt, std::move(refusal)};
        }
    }
    co_return co_await openBody(call);
}

QCoro::Task<SyncServer::Opened> SyncServer::openBody(Call& call)
{
    // Pushed pages and file chunks are large: their text is read off the main thread.
    const auto alive = m_tasks.guard();
    auto read = [body = call.request.body] {
        if (body.trimmed().isEmpty()) {
            return SyncPackage::fromJson(nlohmann::json::object());
        }
        auto read = SyncPackage::readText(std::string_view(body.constData(), std::size_t(body.size())));
        if (!read) {
            throw SyncFormatError(QStringLiteral("request body is not a JSON object"));
        }
        return std::move(*read);
    };
    SyncPackage package =
        co_await readOffLoop(isProvenSender(call.request.remoteAddress, call.sender()), std::move(read));
    alive.check();
    co_return co_await decryptOrError(call, std::move(package), std::nullopt, std::nullopt);
}

QCoro::Task<SyncServer::Control> SyncServer::openControl(Call& call)
{
    const auto sender = call.request.header("X-Device-Id");
    if (!sender) {
        co_return Control{std::nullopt, std::nullopt,
                          error(400, QStringLiteral("Missing X-Device-Id header"))};
    }
    const auto alive = m_tasks.guard();
    auto device = co_await m_devices.getDevice(*sender);
    alive.check();
    if (!device || !device->isActive) {
        qCInfo(lcSync) << "SyncServer: control notice from a device that is not paired:" << *sender;
        co_return Control{std::nullopt, std::nullopt, json(200, Payload{{"success", true}})};
    }
    Payload body = Payload::object();
    try {
        body = co_await readJsonBody(call);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        body = Payload::object();
    }
    alive.check();
    const auto it = body.find("package");
    if (it == body.end() || !it->is_object()) {
        co_return Control{std::nullopt, std::nullopt,
                          json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}})};
    }
    std::optional<QString> countersignature;
    if (const auto cs = body.find("previousKeySignature"); cs != body.end() && cs->is_string()) {
        countersignature = QString::fromStdString(cs->get<std::string>());
    }
    call.device = device;
    Opened opened =
        co_await decryptOrError(call, SyncPackage::fromJson(*it), device->publicKey, countersignature);
    alive.check();
    if (opened.answer) {
        co_return Control{std::nullopt, std::nullopt, std::move(opened.answer)};
    }
    co_return Control{std::move(device), std::move(opened.payload), std::nullopt};
}

QCoro::Task<SyncReply> SyncServer::sealed(Call& call, OutgoingPayload payload,
                                          std::optional<QString> recipientKey)
{
    const auto alive = m_tasks.guard();
    if (call.ownId.isEmpty()) {
        call.ownId = co_await m_device.deviceId();
        alive.check();
    }
    const QString recipient = call.request.header("X-Device-Id").value_or(QString());
    SealedPackage package = co_await m_crypto.sealForDevice(
        std::move(payload), PackagePurpose::response(call.route), recipient,
        recipientKey ? *recipientKey : callerPublicKey(call), call.ownId, replyKey(call), call.requestId);
    alive.check();
    co_return SyncReply{200, std::move(package.text)};
}

QCoro::Task<SyncReply> SyncServer::signedAck(Call& call, std::optional<QString> recipientKey)
{
    co_return co_await sealed(call, Payload{{"success", true}}, std::move(recipientKey));
}

} // namespace quorvan::sync
