/*
 * Puts several complete devices into one process so that sharing flows can run between them
 * without sockets. Each SharingCore opens its own vault, builds the sharing services over it and
 * registers under a port in a shared LoopbackNetwork. LoopbackTransport looks up the target port
 * there, opens the request with the receiving core's key, passes it to that core's manager and
 * returns an encrypted reply. NetworkPresence reads the same table to tell a core who is nearby.
 * The network must outlive its cores, and a core can vanish while a request is suspended, so the
 * transport looks it up again after awaiting.
 */
#pragma once

#include "foundation/worker/worker_service.h"
#include "services/sharing/contact_share_sync.h"
#include "services/sharing/share_revocation.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_manager.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "services/sharing/sharing_sender.h"
#include "services/sharing/stub_peer.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/sync/vault_identity.h"

#include "database/db/app_database.h"
#include "services/app/device_info_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "support/await_task.h"
#include "support/test_vault.h"

#include <QCoro/QCoroFuture>
#include <QScopeGuard>

#include <QHash>

#include <memory>

namespace quorvan::sharing::test {

// Declared ahead because the network stores pointers to cores. The transport and presence
// functions that look inside a core are therefore defined below the full class.
class SharingCore;

// Also used by the benchmarks, which have no test runner: only header-only helpers here.
template <class T> T finish(QCoro::Task<T> task)
{
    return quorvan::test::awaitTask(std::move(task), std::chrono::minutes(10));
}
// Takes the future by value so that the coroutine frame owns it while suspended. The finish
// overload below uses this to wait for futures the same way as for tasks.
template <class T> QCoro::Task<T> awaitedFuture(QFuture<T> future)
{
    co_return co_await future;
}
template <class T> T finish(QFuture<T> future)
{
    return finish(awaitedFuture(std::move(future)));
}

// Connects cores in one process the way their sync servers would: a request to a core's port is
// opened with that core's key, checked against the sender's known key, handed to its sharing
// manager, and answered with its signed reply (or the locked error).
class LoopbackNetwork {
  public:
    // Keyed by port. The pointers do not own: a core inserts itself at the end of its constructor
    // and removes itself at the start of its destructor.
    QHash<int, SharingCore*> cores;
    QSet<QString> offline; // device ids that do not answer
    // Counts posts only, including those refused because the target is missing or offline; the get
    // requests are not counted.
    int requests = 0;
    // Requests still being answered: a test that ends while one is under way tears down the cores
    // under a push that still awaits the receiving core.
    int inFlight = 0;
};

class LoopbackTransport : public SharingRequestTransport {
  public:
    explicit LoopbackTransport(LoopbackNetwork& network) : m_net(network) {}
    QCoro::Task<SharingHttpReply> post(SharingTarget target, QString path, HttpHeaders headers,
                                       QByteArray body) override;
    QCoro::Task<SharingHttpReply> get(SharingTarget target, QString pathAndQuery, int timeoutMs) override;

  private:
    // A core closing down leaves the network first; a request it was answering ends like a
    // dropped connection instead of touching what the core already tore down.
    bool reachable(int port, const SharingCore* core) const { return m_net.cores.value(port) == core; }
    // Has no HTTP status, like the refused connection, because the peer gave no answer at all.
    static SharingHttpReply gone()
    {
        return SharingHttpReply{std::nullopt, {}, QStringLiteral("connection reset")};
    }

    LoopbackNetwork& m_net;
};

class NetworkPresence : public SharingPresence {
  public:
    // Follows the core's port, which changes when a real server starts listening.
    NetworkPresence(LoopbackNetwork& network, const int& ownPort) : m_net(network), m_port(ownPort) {}
    QList<NearbySharingDevice> currentSharingDevices() const override;
    int ownServerPort() const override { return m_port; }
    bool isLegacyPeer(const QString&) const override { return false; }

  private:
    LoopbackNetwork& m_net;
    // A reference to the core's port member, so a move to another port is seen here without
    // telling the presence.
    const int& m_port;
};

// One person's device: its own vault file, keys, stores and sharing flows.
class SharingCore {
  public:
    // Requests go through `transport` when given (real HTTP), else in memory over the network.
    SharingCore(LoopbackNetwork& network, const QString& folder, QString deviceId, QString email,
                RsaKeyPair keys, int port, std::unique_ptr<SharingRequestTransport> transport = nullptr)
        : deviceId(std::move(deviceId)), email(std::move(email)), keys(std::move(keys)), port(port),
          network(network)
    {
        // The vault side as the registry builds it; the sharing side over the test's network, which
        // the registry does not take.
        vault = quorvan::test::TestVault::build()
                    .inFolder(folder)
                    .device(this->deviceId, QStringLiteral("Device"))
                    .registered(this->email)
                    .open();
        // The key is shared, while the raw pointers below point at objects that belong to the
        // vault. They are valid only as long as the vault is, which is why the destructor resets
        // the vault last.
        key = vault->key();
        database = &vault->database();
        identity = &vault->registry().deviceInfoService();
        changeLog = &vault->changeLog();
        search = &vault->search();
        items = &vault->items();
        shares = std::make_unique<SharingRepository>(*database);
        contacts = std::make_unique<SharingContactsRegistry>(*database);
        books = std::make_unique<SharingBookkeeping>(*database, *changeLog, *identity, *contacts,
                                                     SharingSyncHooks{});
        // The constructor parameter hides the member of the same name, so the member needs this->
        // here and in the engine's construction below, where the parameter may already have been
        // moved from.
        this->transport = transport ? std::move(transport) : std::make_unique<LoopbackTransport>(network);
        // Must be the member and not the parameter: the presence keeps a reference, which would
        // dangle once the constructor returns.
        presence = std::make_unique<NetworkPresence>(network, this->port);
        packages = std::make_unique<sync::SyncCryptoService>(vault->registry().cryptoService(),
                                                             vault->registry().rsaKeyService());
        engine = std::make_unique<SharingEngine>(vault->registry().cryptoService(), *packages, *identity,
                                                 *this->transport);
        // The keys parameter was moved into the member by the initializer list, so the key has to
        // be read from the member.
        engine->setSharingPrivateKey(this->keys.privateKey);
        // The lambdas at the end are asked on use, so setting `locked` during a test takes effect
        // at once: the sharing side then gets a null vault key.
        SharingContext ctx{*database,
                           *shares,
                           *contacts,
                           *books,
                           *engine,
                           *this->transport,
                           *items,
                           *identity,
                           *presence,
                           [this] { return locked ? SecretKeyPtr() : key; },
                           [this] { return std::optional<QString>(this->email); }};
        reach = std::make_unique<SharingReach>(ctx);
        // The observer reports send outcomes to the reach, so it is attached only after the reach
        // exists.
        engine->setOutcomeObserver(
            [this](const QString& id, ShareSendOutcome o) { reach->noteSharingOutcome(id, o); });
        sender = std::make_unique<SharingSender>(ctx, *reach);
        revocation = std::make_unique<ShareRevocation>(ctx, *reach);
        manager = std::make_unique<SharingManager>(ctx, *reach, *sender, *revocation);
        sync = std::make_unique<ContactShareSync>(ctx, *reach, *sender);
        // Joining the network comes last, because from here on other cores can send requests to
        // this port and need every service in place.
        network.cores.insert(port, this);
    }
    ~SharingCore()
    {
        // Leaving the network comes first. A request that this core was answering finds the port
        // empty when it resumes and ends as a dropped connection. The services then go in reverse
        // order of construction, users before what they use.
        network.cores.remove(port);
        sync.reset();
        manager.reset();
        revocation.reset();
        sender.reset();
        reach.reset();
        engine.reset();
        books.reset();
        contacts.reset();
        shares.reset();
        vault.reset();
    }

    // A real server's port is known only once it listens.
    void moveToPort(int newPort)
    {
        network.cores.remove(port);
        port = newPort;
        network.cores.insert(port, this);
    }

    QString hash() const { return sync::hashUserId(email); }
    // Uses the device id as the contact id. The transport depends on this, as it looks up the
    // sender among the receiver's contacts by the device id in the package.
    SharingContact asContact() const
    {
        SharingContact c;
        c.contactId = deviceId;
        c.contactName = deviceId;
        c.publicKey = keys.publicKey;
        c.userIdHash = hash();
        c.contactEmail = email;
        c.pairedAt = 1;
        return c;
    }
    // Pairs one way only: this core learns about the other. For requests in both directions each
    // side has to call it. If only A pairs with B, a post from A to B gets 403, because B does not
    // know A.
    void pairWith(SharingCore& other) { finish(contacts->addContact(other.asContact())); }
    QString createItem(const QString& name, const QByteArray& payload)
    {
        return finish(items->createItem(key, name, payload, QStringLiteral("login")));
    }
    std::optional<VaultItem> item(const QString& id) { return finish(items->getItem(id, key)); }
    // The item must exist, as the lookup result is dereferenced without a check.
    QByteArray payloadOf(const QString& id) { return finish(items->decryptPayload(*item(id), key)); }
    // Records the shares in this core's repository directly, without going through the sender. The
    // recipient's id, email and hash come from the other core, and no expiry is the default.
    QList<SharedItem> shareWith(SharingCore& other, const QStringList& itemIds, const QString& access,
                                std::optional<qint64> expiry = std::nullopt)
    {
        ShareItemsRequest r{itemIds, other.deviceId, access, expiry, deviceId, other.email, other.hash(), {}};
        return finish(shares->shareItems(r));
    }

    QString deviceId;
    QString email;
    RsaKeyPair keys;
    int port;
    bool locked = false;
    LoopbackNetwork& network;
    std::unique_ptr<quorvan::test::TestVault> vault;
    SecretKeyPtr key;
    db::AppDatabase* database;
    DeviceIdentity* identity;
    ChangeLogService* changeLog;
    SearchIndexService* search;
    ItemsRepository* items;
    std::unique_ptr<SharingRepository> shares;
    std::unique_ptr<SharingContactsRegistry> contacts;
    std::unique_ptr<SharingBookkeeping> books;
    std::unique_ptr<SharingRequestTransport> transport;
    std::unique_ptr<NetworkPresence> presence;
    std::unique_ptr<sync::SyncCryptoService> packages;
    std::unique_ptr<SharingEngine> engine;
    std::unique_ptr<SharingReach> reach;
    std::unique_ptr<SharingSender> sender;
    std::unique_ptr<ShareRevocation> revocation;
    std::unique_ptr<SharingManager> manager;
    std::unique_ptr<ContactShareSync> sync;
};

// Lists the cores that are on the network and not marked offline, except the one on the own port.
// With cores on ports 1, 2 and 3 and the third offline, the first sees only port 2.
inline QList<NearbySharingDevice> NetworkPresence::currentSharingDevices() const
{
    QList<NearbySharingDevice> out;
    for (auto it = m_net.cores.cbegin(); it != m_net.cores.cend(); ++it) {
        if (it.key() != m_port && !m_net.offline.contains((*it)->deviceId)) {
            out.append({(*it)->deviceId, QStringLiteral("127.0.0.1"), it.key()});
        }
    }
    return out;
}

inline QCoro::Task<SharingHttpReply> LoopbackTransport::get(SharingTarget target, QString pathAndQuery, int)
{
    SharingCore* core = m_net.cores.value(target.port);
    if (!core || m_net.offline.contains(core->deviceId)) {
        co_return SharingHttpReply{std::nullopt, {}, QStringLiteral("connection refused")};
    }
    // Answers the identity probe: the request ends in the device id the caller expects at this
    // port. Another device there still gives 200, but with match false, so callers must read the
    // body and not just the status.
    const bool match = pathAndQuery.endsWith(QStringLiteral("expect=") + core->deviceId);
    co_return SharingHttpReply{
        200, match ? QByteArray("{\"match\":true}") : QByteArray("{\"match\":false}"), {}};
}

// Plays the receiving server. The raw core pointer is held across suspensions, during which a test
// may destroy that core, so each await that is followed by more use of the core has a reachable
// check right after it.
inline QCoro::Task<SharingHttpReply> LoopbackTransport::post(SharingTarget target, QString path, HttpHeaders,
                                                             QByteArray body)
{
    ++m_net.requests;
    ++m_net.inFlight;
    // Runs on every way out, including exceptions. It captures the network's address rather than
    // the transport, so the count is still lowered correctly if the transport is gone by then.
    const auto answered = qScopeGuard([net = &m_net] { --net->inFlight; });
    SharingCore* core = m_net.cores.value(target.port);
    if (!core || m_net.offline.contains(core->deviceId)) {
        co_return SharingHttpReply{std::nullopt, {}, QStringLiteral("connection refused")};
    }
    const auto package = sync::SyncPackage::fromJsonText(body);
    // The server knows the sender only as one of its active contacts.
    const auto sender = co_await core->contacts->getContact(package.senderDeviceId);
    if (!reachable(target.port, core)) {
        co_return gone();
    }
    // An inactive contact is treated just like an unknown one, before any attempt to open the
    // package.
    if (!sender || !sender->isActive) {
        co_return SharingHttpReply{403, QByteArray("{\"error\":\"unknown_contact\"}"), {}};
    }
    nlohmann::json object;
    try {
        // The purpose is derived from the path, so a package made for one route is not accepted on
        // another. Any failure to open it, whatever the cause, becomes the same 401 answer.
        object = co_await core->packages->openPackage(
            core->deviceId, package.requestId, package.senderDeviceId, package,
            sync::PackagePurpose::request(path), sender->publicKey, core->keys.privateKey);
    } catch (const std::exception&) {
        co_return SharingHttpReply{401, QByteArray("{\"error\":\"invalid_signature\"}"), {}};
    }
    if (!reachable(target.port, core)) {
        co_return gone();
    }
    // A ping does not go through the manager's receive and its locked status, so a locked core
    // still answers it with a normal reply.
    if (path == kRoutePing) {
        core->manager->onPing(package.senderDeviceId, false);
    } else {
        const auto status = co_await core->manager->receive(path, package.senderDeviceId, object);
        if (!reachable(target.port, core)) {
            co_return gone();
        }
        // Only the locked status changes the answer. Every other result, refusals included, gets
        // the ordinary reply, so a 200 tells the sender that the request arrived, not what the
        // receiver did with it.
        if (status == ShareInboxStatus::locked) {
            co_return SharingHttpReply{503, QByteArray("{\"error\":\"vault_locked\"}"), {}};
        }
    }
    // The reply carries the id of the request, which ties it to this one post. No reachable check
    // follows, since the core is not used after this await.
    const auto reply = co_await core->packages->encryptForDevice(
        nlohmann::ordered_json{{"ok", true}}, sync::PackagePurpose::response(path), package.senderDeviceId,
        sender->publicKey, core->deviceId, core->keys.privateKey, package.requestId);
    co_return SharingHttpReply{200, reply.toJsonText(), {}};
}

} // namespace quorvan::sharing::test
