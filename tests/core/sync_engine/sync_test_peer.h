/*
 * Lets two sync engines talk inside one process. A request reaches handle, which finds the sender
 * among the core's allowed devices, opens the package with the core's keys, has answer work on the
 * core's real database and files, and seals the result back to the sender. Each core must be
 * started, so that its id, database and keys are in place, and paired with the other, or its
 * requests are refused with 403.
 */
#pragma once

// One application core for sync tests and benchmarks: its own database file, attachment store,
// secure store, device id and key pairs, a SyncEngine, and a small own-device route handler that
// answers the engine's requests in process (sealed replies, the same appliers as a real server).
// Not the application's server: no freshness, replay or gate checks beyond opening the package.

#include "core/crypto/crypto_service.h"
#include "core/crypto/rsa_key_service.h"
#include "core/files/secure_file_storage.h"
#include "core/services/device_info_service.h"
#include "core/sync/device_registries.h"
#include "core/sync/in_process_sync_transport.h"
#include "core/sync/sync_crypto_service.h"
#include "core/sync/sync_engine.h"
#include "core/sync/sync_wire.h"
#include "core/utils/secure_store.h"
#include "core/utils/vault_change_notifier.h"
#include "data/db/app_database.h"
#include "data/sync/changelog_selector.h"
#include "data/sync/remote_change_applier.h"
#include "data/sync/version_vector_service.h"

#include <QDir>
#include <QFile>

#include <QCoro/QCoroFuture>

#include <memory>

namespace quorvan::sync::test {

// One instance serves every core, so whatever belongs to a device, its id and its keys, has to be
// passed in with each call.
inline SyncCryptoService& sharedSyncCrypto()
{
    static SyncCryptoService crypto(CryptoService::instance(), RsaKeyService::instance());
    return crypto;
}

// Key pairs are slow to make; cores take theirs from a small pool.
inline const RsaKeyPair& pooledKeyPair(int index)
{
    // The vector may move its elements when it grows, so a returned reference holds only until a
    // call with a higher index; SyncTestCore copies the pairs into its own members.
    static std::vector<RsaKeyPair> pool;
    while (int(pool.size()) <= index) {
        pool.push_back(RsaKeyService::instance().generateKeyPair());
    }
    return pool[size_t(index)];
}

// Turns a QFuture into a task that a coroutine can co_await. The future is taken by value and so
// lives in the coroutine frame until it resolves.
template <class T> QCoro::Task<T> awaitedFuture(QFuture<T> future)
{
    co_return co_await future;
}

class SyncTestCore;

// Answers the own-device routes for one core.
class SyncTestRoutes : public SyncRequestHandler {
  public:
    // Runs while the core is still being constructed, so it only stores the reference and must not
    // use the core yet.
    explicit SyncTestRoutes(SyncTestCore& core) : m_core(core) {}
    QCoro::Task<SyncReply> handle(SyncRequest request) override;
    // Every route this handler answered, in order.
    QStringList seenRoutes;
    // The vault title the roster reply announces.
    std::optional<QString> vaultTitle;

  private:
    QCoro::Task<Payload> answer(const QString& route, const QString& senderId, const Payload& payload);
    SyncTestCore& m_core;
};

class SyncTestCore {
  public:
    // Each core takes two neighbouring pairs from the pool: keyIndex 0 uses 0 and 1, keyIndex 1
    // uses 2 and 3. Cores that are to have different keys need different indices, while equal
    // indices share the same pairs.
    SyncTestCore(const QString& dir, const QString& deviceId, int keyIndex, SyncTransport& transport)
        : directory(dir), database(dir + QStringLiteral("/db.sqlite")),
          storage(dir + QStringLiteral("/support"), dir + QStringLiteral("/tmp")), deviceInfo(secureStore),
          devices(database), syncKeys(pooledKeyPair(keyIndex * 2)),
          sharingKeys(pooledKeyPair(keyIndex * 2 + 1)),
          engine(sharedSyncCrypto(), database, deviceInfo, storage, devices, transport), routes(*this),
          id(deviceId)
    {
        QDir().mkpath(dir + QStringLiteral("/support"));
        QDir().mkpath(dir + QStringLiteral("/tmp"));
    }

    // Call this before the core sends or answers anything. The device id is stored first, so that
    // DeviceInfoService can find the chosen id in the secure store, and the database is open
    // before the engine receives its keys and port.
    QCoro::Task<void> start(int port)
    {
        co_await secureStore.write(QString::fromLatin1(DeviceInfoService::kDeviceIdKey), id);
        co_await awaitedFuture(database.warmUp());
        endpoint = SyncEndpoint{QStringLiteral("127.0.0.1"), port};
        engine.setKeys(SyncEngineKeys{syncKeys.privateKey, syncKeys.publicKey, sharingKeys.privateKey});
        engine.setOwnPort(port);
    }

    // Pairs both ways: each core holds the other as an allowed device with its sync key.
    static QCoro::Task<void> pair(SyncTestCore& a, SyncTestCore& b)
    {
        co_await a.devices.addDevice(b.asAllowed());
        co_await b.devices.addDevice(a.asAllowed());
    }

    // Describes this core as the other side stores it. Only the public sync key goes in; handle
    // later uses it both to check the sender's package and to seal the reply.
    db::AllowedDevice asAllowed() const
    {
        db::AllowedDevice d;
        d.deviceId = id;
        d.deviceName = QStringLiteral("Device ") + id;
        d.publicKey = syncKeys.publicKey;
        d.pairedAt = 1000;
        d.autoSync = true;
        d.isActive = true;
        return d;
    }

    QString directory;
    // Members are built in the order they stand here. The secure store must stay above deviceInfo,
    // the database above devices, and all that the engine's constructor receives above the engine.
    InMemorySecureStore secureStore;
    db::AppDatabase database;
    SecureFileStorage storage;
    DeviceInfoService deviceInfo;
    AllowedDevicesRegistry devices;
    RsaKeyPair syncKeys;
    RsaKeyPair sharingKeys;
    SyncEngine engine;
    SyncTestRoutes routes;
    QString id;
    SyncEndpoint endpoint;
};

inline QCoro::Task<SyncReply> SyncTestRoutes::handle(SyncRequest request)
{
    // Noted before any check, so a request that ends in 403, 400 or 401 is listed as well.
    seenRoutes << request.route;
    // A missing header becomes an empty id, which is then looked up like any other.
    const QString senderId = QString::fromUtf8(request.header(wire::header::deviceId).value_or(QByteArray()));
    const auto sender = co_await m_core.devices.getDevice(senderId);
    if (!sender) {
        co_return SyncReply::error(403, QStringLiteral("Device not authorized"));
    }
    // Parsing without exceptions yields a discarded value for bad JSON. That is not an object, so
    // bad JSON and a bare array or number both end in the 400 below.
    auto body = nlohmann::ordered_json::parse(request.body.toStdString(), nullptr, false);
    if (!body.is_object()) {
        co_return SyncReply::error(400, QStringLiteral("Malformed request"));
    }
    // Two body shapes arrive here: the package itself as the whole object, or an object that holds
    // it under "package", perhaps with a previousKeySignature beside it. The countersignature is
    // read only from the second shape.
    const bool control = body.contains("package");
    const SyncPackage package = SyncPackage::fromJson(control ? body.at("package") : body);
    std::optional<QString> countersignature;
    if (control && body.contains("previousKeySignature")) {
        countersignature = QString::fromStdString(body.at("previousKeySignature").get<std::string>());
    }
    const QString ownPrivate = m_core.syncKeys.privateKey;
    Payload payload;
    try {
        // The purpose is derived from the request's route, so a package sealed for one route is
        // not opened as another. Only PackageAuthException becomes a 401; other exceptions pass on
        // to whoever awaits the handler.
        const auto opened = co_await sharedSyncCrypto().openPackageWithFallback(
            m_core.id, senderId, m_core.sharingKeys.privateKey, package, ownPrivate,
            PackagePurpose::request(request.route), sender->publicKey, countersignature);
        payload = opened.payload;
    } catch (const PackageAuthException&) {
        co_return SyncReply::error(401, QStringLiteral("invalid_signature"));
    }
    const Payload reply = co_await answer(request.route, senderId, payload);
    // The reply is sealed under the response purpose of the same route and carries the request's
    // id, which ties it to the question it answers.
    const SyncPackage sealed = co_await sharedSyncCrypto().encryptForDevice(
        reply, PackagePurpose::response(request.route), senderId, sender->publicKey, m_core.id, ownPrivate,
        package.requestId);
    co_return SyncReply{200, sealed.toJsonText()};
}

inline QCoro::Task<Payload> SyncTestRoutes::answer(const QString& route, const QString& senderId,
                                                   const Payload& payload)
{
    // Negotiation changes nothing here: it only reports which changes this core has already seen,
    // as a version vector in text form.
    if (route == wire::route::negotiate) {
        const VersionVector own = co_await VersionVectorService(m_core.database).localVector();
        wire::SyncNegotiationResponse r;
        r.versionVectorJson = own.toText();
        co_return r.toJson();
    }
    if (route == wire::route::push) {
        const QList<SyncChange> changes = changesFromJson(payload.at("changes"));
        // The changes go through the same applier as real sync. Ids it applied return as "applied"
        // and ids whose local version it kept return as "conflicts".
        const BatchOutcome outcome =
            co_await RemoteChangeApplier(m_core.database).applyBatch(changes, m_core.id);
        VaultChangeNotifier::instance().announce({QStringLiteral("items")});
        Json applied = Json::array();
        Json conflicts = Json::array();
        for (const QString& id : outcome.appliedItemIds) {
            applied.push_back(id.toStdString());
        }
        for (const QString& id : outcome.keptItemIds) {
            conflicts.push_back(id.toStdString());
        }
        co_return Payload{{"applied", applied}, {"conflicts", conflicts}};
    }
    if (route == wire::route::pull) {
        // The caller's vector says what it already has; the selector returns at most one page
        // beyond it, and hasMore tells the caller to ask again.
        const auto after =
            VersionVector::fromText(QString::fromStdString(payload.at("afterVector").get<std::string>()));
        const ChangelogPage page =
            co_await ChangelogSelector(m_core.database).select(after, payload.at("limit").get<int>());
        Json changes = Json::array();
        for (const SyncChange& change : page.changes) {
            changes.push_back(change.toJson());
        }
        co_return Payload{{"changes", changes}, {"hasMore", page.hasMore}};
    }
    if (route == wire::route::devices) {
        Json devices = Json::array();
        for (const auto& d : co_await m_core.devices.getAllDevicesForSync()) {
            devices.push_back(rosterEntryToJson(d));
        }
        // The title is left out altogether when unset, so a test can tell a peer that sends no
        // title from one that sends an empty one.
        Payload reply{{"devices", devices}, {"retired", Json::array()}};
        if (vaultTitle) {
            reply["vaultTitle"] = vaultTitle->toStdString();
        }
        co_return reply;
    }
    if (route == wire::route::reconcileShares) {
        co_return Payload{{"shares", Json::array()}, {"contacts", Json::array()}};
    }
    if (route == wire::route::fileChunk) {
        const QString fileId = QString::fromStdString(payload.at("fileId").get<std::string>());
        wire::FileChunkReply r{fileId, co_await m_core.engine.fileTransfers().canServe(fileId), {}, {}, {},
                               {}};
        // Without an offset the caller only asks whether the file can be served, and the size,
        // checksum and data stay empty.
        if (r.canServe && payload.contains("offset")) {
            const qint64 offset = payload.at("offset").get<qint64>();
            const auto row =
                co_await m_core.database.vaultFiles().selectOne(QStringLiteral("id = ?"), {fileId});
            r.offset = offset;
            r.totalSize = row->cipherSize;
            r.checksum = row->checksum;
            r.data = co_await m_core.engine.fileTransfers().readChunk(fileId, offset);
        }
        co_return r.toJson();
    }
    // A route not matched above gets an empty object, which handle still seals and sends with
    // status 200.
    Q_UNUSED(senderId);
    co_return Payload::object();
}

} // namespace quorvan::sync::test
