// The sync server's cost per request: the four RSA operations every authenticated request and
// its sealed reply need (verify and decrypt the request, sign and encrypt the reply), and one
// whole "/sync/ack" through the gate, the package guard and the database.

#include "bench_support.h"

#include "database/db/app_database.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/worker/crypto_service.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_pairing_service.h"
#include "store/logic/device_identity.h"
#include "store/repositories/settings_store.h"
#include "support/device_crypto.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace quorvan;
using namespace quorvan::sync;

namespace {

// Two measurements stand side by side: the bare RSA operations on prepared inputs, and a complete
// request handed to SyncServer::handle in memory. The second builds a server over a fresh
// database, gives it its keys and registers one client, and only then sends requests sealed with
// that client's key. Comparing the two shows how much of a served request is RSA. main sets g_dir
// first, since the server's database lies in that folder.
QTemporaryDir* g_dir = nullptr;

// Turns a future into a task that bench::runTask can run. The future is taken by value, so it
// lives in the coroutine's frame for as long as the await lasts.
template <class T> QCoro::Task<T> awaited(QFuture<T> f)
{
    co_return co_await f;
}

void BM_RsaPerRequest(benchmark::State& state)
{
    const RsaKeyService rsa;
    const RsaKeyPair server = rsa.generateKeyPair();
    const RsaKeyPair client = rsa.generateKeyPair();
    const QByteArray signedBytes(400, 's');
    const QString sessionKey = QStringLiteral("c2Vzc2lvbi1rZXktb2YtMzItYnl0ZXMtLS0tLS0tLS0=");
    // The client's half of the work, signing the request and wrapping its session key, is done
    // once here and stays out of the times.
    const QString requestSignature = rsa.signPss(signedBytes, client.privateKey);
    const QString wrappedKey = rsa.encrypt(sessionKey, server.publicKey);
    for (auto _ : state) {
        // Spans the four steps below, which are also timed one by one. The best of each may come
        // from different iterations, so the four need not add up to the best of the whole.
        bench::StepTimer t{"RSA per request (4 operations)"};
        {
            bench::StepTimer v{"  verify request signature"};
            benchmark::DoNotOptimize(rsa.verifyPss(signedBytes, requestSignature, client.publicKey));
        }
        {
            bench::StepTimer d{"  decrypt request session key"};
            benchmark::DoNotOptimize(rsa.decrypt(wrappedKey, server.privateKey));
        }
        {
            bench::StepTimer s{"  sign reply"};
            benchmark::DoNotOptimize(rsa.signPss(signedBytes, server.privateKey));
        }
        {
            bench::StepTimer e{"  encrypt reply session key"};
            benchmark::DoNotOptimize(rsa.encrypt(sessionKey, client.publicKey));
        }
    }
}

void BM_AckThroughTheServer(benchmark::State& state)
{
    const quorvan::test::DeviceCrypto device;
    const RsaKeyService& rsa = device.rsa;
    const RsaKeyPair serverKeys = rsa.generateKeyPair();
    const RsaKeyPair sharingKeys = rsa.generateKeyPair();
    const RsaKeyPair client = rsa.generateKeyPair();
    // The database and the services are declared before the server that is built on them, and so
    // are destroyed after it.
    db::AppDatabase database(g_dir->filePath(QStringLiteral("server.sqlite")));
    bench::runTask(awaited(database.warmUp()));
    SyncCryptoService crypto(device.packages);
    StaticDeviceIdentity identity(QStringLiteral("server"), QStringLiteral("Server"));
    SyncPairingService pairing(rsa);
    AllowedDevicesRegistry devices(database);
    ContactBookOverDatabase contacts(database);
    NoSyncServerFiles files;
    SettingsStore settings(database);
    SyncServer server(
        SyncServerAccount{[] { return true; },
                          []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }},
        crypto, database, settings, identity, pairing, devices, contacts, files);
    // Has to come before the first request: the server needs its private key to open a request and
    // to sign the reply.
    server.setKeys(serverKeys.privateKey, serverKeys.publicKey, sharingKeys.privateKey);
    db::AllowedDevice peer;
    // The id has to equal the X-Device-Id header and the sender id used in sealing below, and the
    // public key has to belong to the private key that signs the requests.
    peer.deviceId = QStringLiteral("client");
    peer.deviceName = QStringLiteral("Client");
    peer.publicKey = client.publicKey;
    peer.pairedAt = 1;
    peer.autoSync = true;
    bench::runTask(devices.addDevice(peer));
    qint64 n = 0;
    for (auto _ : state) {
        SyncRequest request;
        request.route = QStringLiteral("/sync/ack");
        request.setHeader("X-Device-Id", "client");
        // Sealed before the step timer starts, so the printed time is the server's alone; the
        // framework's own time includes this client work. The counter gives each request a new
        // timestamp, from 1 upwards.
        request.body = bench::runTask(crypto.encryptForDevice(
                                          Payload{{"timestamp", ++n}}, PackagePurpose::request(request.route),
                                          "server", serverKeys.publicKey, "client", client.privateKey))
                           .toJsonText();
        bench::StepTimer t{"/sync/ack served (gate, guard, db, sealed reply)"};
        // The reply is checked by its status and not opened, so the client's verifying and
        // decrypting are not in the time.
        const SyncReply reply = bench::runTask(server.handle(std::move(request)));
        if (reply.status != 200) {
            state.SkipWithError("ack refused");
            // SkipWithError only marks the run as failed and does not leave the loop; break does,
            // and still reaches the close below.
            break;
        }
    }
    bench::runTask(awaited(database.close()));
}

} // namespace

// With a fixed count the framework does not call the function again to find one, so the keys and
// the server are set up once.
BENCHMARK(BM_RsaPerRequest)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(50));
BENCHMARK(BM_AckThroughTheServer)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(50));

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis(52, 8);
    quorvan::bench::endProgram();
    return 0;
}
