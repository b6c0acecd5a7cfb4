// The sync core's hot paths: applying one 200-operation batch, selecting a page from a change log
// of 100,000 rows, and sealing a 4 MiB page into its text and reading and opening it, next to the
// floor of each, measured in the same run: the steps the format requires (the envelopes' JSON,
// the Base64 of the ciphertext, AES-256-GCM, the RSA signature and the session key's RSA step),
// each alone and by the fastest means in the build.
// Targets: batch under 100 ms; page under 20 ms; seal and open each within 2x of its floor.

#include "bench_support.h"

#include "database/db/app_database.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/background_threads.h"
#include "foundation/worker/crypto_service.h"
#include "services/sync/sync_crypto_service.h"
#include "store/sync/changelog_selector.h"
#include "store/sync/remote_change_applier.h"
#include "support/device_crypto.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace quorvan;
using namespace quorvan::sync;

namespace {

QTemporaryDir* g_dir = nullptr;
int g_dbCount = 0;

template <class T> QCoro::Task<T> awaited(QFuture<T> f)
{
    co_return co_await f;
}

std::unique_ptr<db::AppDatabase> freshDatabase()
{
    auto database =
        std::make_unique<db::AppDatabase>(g_dir->filePath(QStringLiteral("db%1.sqlite").arg(++g_dbCount)));
    bench::runTask(awaited(database->warmUp()));
    return database;
}

QList<SyncChange> batch(int round)
{
    QList<SyncChange> changes;
    for (int i = 0; i < 200; ++i) {
        SyncChange c;
        c.opId = QStringLiteral("op-%1-%2").arg(round).arg(i);
        c.itemId = QStringLiteral("item-%1").arg(i % 150);
        c.opType = op::update;
        c.timestamp = 1000 + round * 1000 + i;
        c.sourceDeviceId = QStringLiteral("peer");
        c.sequence = round * 200 + i + 1;
        c.item = Json{{"id", c.itemId.toStdString()},
                      {"type", "note"},
                      {"encryptedName", "bmFtZQ=="},
                      {"encryptedBlob", QByteArray(600, 'b').toBase64().toStdString()},
                      {"version", 1},
                      {"lastModified", c.timestamp},
                      {"tombstone", false},
                      {"size", 600},
                      {"lastEditedByDeviceId", "peer"},
                      {"lastEditedByLabel", nullptr},
                      {"contentModifiedAt", c.timestamp}};
        c.links = QList<Json>();
        c.taskIndex =
            Json{{"itemId", c.itemId.toStdString()}, {"isCompleted", false}, {"lastModified", c.timestamp}};
        changes.append(c);
    }
    return changes;
}

void BM_ApplyBatch200(benchmark::State& state)
{
    auto database = freshDatabase();
    RemoteChangeApplier applier(*database);
    int round = 0;
    for (auto _ : state) {
        const QList<SyncChange> changes = batch(round++);
        bench::StepTimer t{"apply 200-op batch"};
        benchmark::DoNotOptimize(bench::runTask(applier.applyBatch(changes, QStringLiteral("own"))));
    }
}

void BM_SelectPageOf100k(benchmark::State& state)
{
    auto database = freshDatabase();
    bench::runTask(awaited(database->transaction([](db::Connection& c) {
        for (int i = 0; i < 1000; ++i) {
            c.execute(QStringLiteral(
                          "INSERT INTO items (id, type, encrypted_blob, version, last_modified, tombstone, "
                          "size, file_count) VALUES (?, 'note', ?, 1, 1, 0, 0, 0)"),
                      {QStringLiteral("item-%1").arg(i), QByteArray(400, 'x')});
        }
        for (int i = 0; i < quorvan::bench::size(100'000, 5'000); ++i) {
            c.execute(QStringLiteral(
                          "INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, "
                          "sequence) VALUES (?, ?, 'update', ?, 1, ?, ?)"),
                      {QStringLiteral("op-%1").arg(i), QStringLiteral("item-%1").arg(i % 1000),
                       QByteArray(300, 'p'), QStringLiteral("origin-%1").arg(i % 4), qint64(i / 4 + 1)});
        }
    })));
    ChangelogSelector selector(*database);
    // A peer halfway through every origin: the page starts in the middle of the log.
    const VersionVector peer(
        {{"origin-0", 12'500}, {"origin-1", 12'500}, {"origin-2", 12'500}, {"origin-3", 12'500}});
    for (auto _ : state) {
        bench::StepTimer t{"select page (200) of 100k"};
        benchmark::DoNotOptimize(bench::runTask(selector.select(peer, 200)));
    }
}

// The steps a page's format requires, each alone and by the fastest means in the build: the floor
// of sealing and of opening it. Each is timed a few times per round, so that its best is its
// least cost.
constexpr int kFloorRepeats = 3;
const char* const kSealFloor = "floor/seal: ";
const char* const kOpenFloor = "floor/open: ";
const std::vector<std::string> kFloorParts = {"session key (random, RSA-OAEP)", "JSON of the envelopes",
                                              "AES-256-GCM", "Base64 of the ciphertext", "RSA-PSS signature"};

template <class Step> void floorStep(const char* floor, const std::string& part, Step step)
{
    for (int i = 0; i < kFloorRepeats; ++i) {
        bench::StepTimer t{floor + part};
        step();
    }
}

const unsigned char* u(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

void BM_SealOpen4MiB(benchmark::State& state)
{
    const quorvan::test::DeviceCrypto device;
    const RsaKeyService& rsa = device.rsa;
    static const RsaKeyPair sender = rsa.generateKeyPair();
    static const RsaKeyPair recipient = rsa.generateKeyPair();
    const SyncCryptoService& service = device.packages;
    // A page near the size budget: its bulk, one Base64 text, is nearly all of its 4 MiB.
    Payload payload = Payload::object();
    payload["changes"] =
        QByteArray(quorvan::bench::size(3 * 1024 * 1024, 256 * 1024), 'c').toBase64().toStdString();
    const QString purpose = PackagePurpose::request(QStringLiteral("/sync/push"));

    // What the floor's steps work on: the payload's text, sealed and Base64-encoded, and the
    // envelopes around it, as a page sealed here has them.
    const std::string plain = payload.dump();
    const SealedPackage sample = bench::runTask(
        service.sealForDevice(payload, purpose, "b", recipient.publicKey, "a", sender.privateKey));
    const SyncPackage& envelope = sample.package;
    const QByteArray box = base64::decode(envelope.ciphertext);
    const QByteArray key = CryptoService::generateKey();
    const unsigned char nonce[12] = {1};
    SyncPackage emptied = envelope;
    emptied.ciphertext.clear();
    const QByteArray packageFrame = emptied.toJsonText();
    const Payload payloadFrame = {{"changes", ""}};
    const std::string payloadFrameText = payloadFrame.dump();
    const QList<QByteArray> signedParts = envelope.signedParts(purpose);
    const QList<QByteArrayView> signedViews(signedParts.begin(), signedParts.end());
    std::string work(plain.size(), '\0');
    QByteArray encoded(base64::encodedSize(box.size()), Qt::Uninitialized);
    unsigned char tag[16];

    for (auto _ : state) {
        floorStep(kSealFloor, kFloorParts[0], [&] {
            QByteArray sessionKey = CryptoService::generateKey();
            benchmark::DoNotOptimize(rsa.encrypt(base64::encode(sessionKey), recipient.publicKey));
        });
        floorStep(kSealFloor, kFloorParts[1], [&] {
            benchmark::DoNotOptimize(payloadFrame.dump());
            benchmark::DoNotOptimize(emptied.toJsonText());
        });
        floorStep(kSealFloor, kFloorParts[2], [&] {
            gcm::encrypt(u(key.constData()), nonce, nullptr, 0, u(plain.data()), plain.size(),
                         reinterpret_cast<unsigned char*>(work.data()), tag);
        });
        // Qt's encoder and the project's: the faster of the two is the floor's.
        floorStep(kSealFloor, "Base64 of the ciphertext (project)",
                  [&] { base64::encodeInto(box, encoded.data()); });
        floorStep(kSealFloor, "Base64 of the ciphertext (Qt)",
                  [&] { benchmark::DoNotOptimize(box.toBase64()); });
        floorStep(kSealFloor, kFloorParts[4],
                  [&] { benchmark::DoNotOptimize(rsa.signPssParts(signedViews, sender.privateKey)); });

        floorStep(kOpenFloor, kFloorParts[0], [&] {
            QByteArray sessionKey =
                base64::decode(rsa.decrypt(envelope.encryptedSessionKey, recipient.privateKey));
            benchmark::DoNotOptimize(sessionKey);
        });
        floorStep(kOpenFloor, kFloorParts[1], [&] {
            benchmark::DoNotOptimize(nlohmann::json::parse(packageFrame.begin(), packageFrame.end()));
            benchmark::DoNotOptimize(Payload::parse(payloadFrameText));
        });
        floorStep(kOpenFloor, kFloorParts[2], [&] {
            benchmark::DoNotOptimize(gcm::decrypt(u(key.constData()), nonce, nullptr, 0, u(box.constData()),
                                                  std::size_t(box.size()),
                                                  reinterpret_cast<unsigned char*>(work.data()), tag));
        });
        floorStep(kOpenFloor, "Base64 of the ciphertext (project)",
                  [&] { benchmark::DoNotOptimize(base64::decodeView(envelope.ciphertext)); });
        floorStep(kOpenFloor, "Base64 of the ciphertext (Qt)",
                  [&] { benchmark::DoNotOptimize(QByteArray::fromBase64(envelope.ciphertext)); });
        floorStep(kOpenFloor, kFloorParts[4], [&] {
            benchmark::DoNotOptimize(rsa.verifyPssParts(signedViews, envelope.signature, sender.publicKey));
        });

        // The page as it travels: sealed into its text, and read from it and opened.
        Payload sent = payload;
        SealedPackage sealed;
        {
            bench::StepTimer t{"seal 4 MiB page"};
            sealed = bench::runTask(service.sealForDevice(std::move(sent), purpose, "b", recipient.publicKey,
                                                          "a", sender.privateKey));
        }
        Payload opened;
        {
            bench::StepTimer t{"open 4 MiB page"};
            SyncPackage read = bench::runTask(service.readPackage(sealed.text));
            opened = bench::runTask(service.openPackage("b", std::nullopt, "a", std::move(read), purpose,
                                                        sender.publicKey, recipient.privateKey));
        }
        if (opened != payload) {
            state.SkipWithError("the page opened to another payload");
        }
    }
    // The floor's Base64 step: the faster encoder and decoder of this run.
    auto& best = bench::bestMillis();
    for (const char* floor : {kSealFloor, kOpenFloor}) {
        const std::string base = std::string(floor) + kFloorParts[3];
        best[base] = std::min(best[base + " (project)"], best[base + " (Qt)"]);
    }
}

} // namespace

BENCHMARK(BM_ApplyBatch200)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(10));
BENCHMARK(BM_SelectPageOf100k)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(20));
BENCHMARK(BM_SealOpen4MiB)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(10));

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis(48, 8);
    std::printf("targets: apply < 100 ms; select < 20 ms; seal and open each within 2x of its floor (the "
                "steps the page's format requires, each by the fastest means in the build)\n");
    // The pooled threads end while OpenSSL is still set up, so each frees its own random state.
    stopBackgroundThreads();
    auto& best = bench::bestMillis();
    const double sealFloor = bench::printFloor("sealing a 4 MiB page", kSealFloor, kFloorParts);
    const double openFloor = bench::printFloor("opening a 4 MiB page", kOpenFloor, kFloorParts);
    if (best.count("seal 4 MiB page") && best.count("open 4 MiB page")) {
        bench::floorCheck("seal 4 MiB page", best["seal 4 MiB page"], sealFloor);
        bench::floorCheck("open 4 MiB page", best["open 4 MiB page"], openFloor);
        bench::ratioTarget("seal / its floor", best["seal 4 MiB page"] / sealFloor, 2.0);
        bench::ratioTarget("open / its floor", best["open 4 MiB page"] / openFloor, 2.0);
    }
    return bench::exitStatus();
}
