// Throughput of the sealed box and the file container next to a plain AES-256-GCM loop and a
// plain SHA-256 pass over the same 64 MiB, and the time of one version 2 password derivation.
// The summary gives the container's rates as shares of those, measured in the same run. The
// container's sealing runs its stages (reading, AES-256-GCM, SHA-256, writing) on threads of their
// own, so its wall time depends on the cores the machine spares; its floor is in processor time:
// the same stages over the same 1 MiB chunks, each alone on one thread, which no pipeline of them
// can undercut.
// Targets: sealing's processor time within 2x of its floor; open to memory >= 80% of open to file.

#include "bench_support.h"

#include "foundation/crypto/file_blob_format.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/sealed_box.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace quorvan;

namespace {

std::map<std::string, double> g_rate; // best MB/s of each step

// Times one iteration and keeps the best rate of the step over `bytes`.
struct Rate {
    std::string name;
    qsizetype bytes;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Rate()
    {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double mbs = double(bytes) / 1e6 / s;
        auto [it, fresh] = g_rate.emplace(name, mbs);
        if (!fresh && mbs > it->second) {
            it->second = mbs;
        }
    }
};

std::map<std::string, double> g_cpuMs;                  // least processor time (all threads) of each step
std::map<std::string, std::vector<double>> g_cpuPasses; // every pass's processor time of each step

double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Keeps the least processor time the process spent, on every thread, while it lived.
struct CpuTime {
    std::string name;
    double start = processCpuMs();
    ~CpuTime()
    {
        const double ms = processCpuMs() - start;
        g_cpuPasses[name].push_back(ms);
        auto [it, fresh] = g_cpuMs.emplace(name, ms);
        if (!fresh && ms < it->second) {
            it->second = ms;
        }
    }
};

const QByteArray kKey(32, '\x42');
constexpr qsizetype kBoxSize = 1024;
const qsizetype kFileSize = quorvan::bench::size(64 * 1024 * 1024, 4 * 1024 * 1024);

QByteArray bytes(qsizetype size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        b[i] = char(i * 31 + 7);
    }
    return b;
}

// One GCM encryption of the whole buffer with a fresh nonce, reusing one context: the floor
// that the formats are measured against.
void plainGcm(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t length, unsigned char* out)
{
    static const unsigned char nonce[12] = {1};
    unsigned char tag[16];
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                       reinterpret_cast<const unsigned char*>(kKey.constData()), nonce);
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t done = 0; done < length; done += kPiece) {
        const std::size_t piece = std::min(kPiece, length - done);
        EVP_EncryptUpdate(ctx, out + done, &n, in + done, int(piece));
    }
    EVP_EncryptFinal_ex(ctx, out + length, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
}

void BM_PlainGcm(benchmark::State& state)
{
    const qsizetype size = qsizetype(state.range(0));
    const QByteArray in = bytes(size);
    std::vector<unsigned char> out(std::size_t(size) + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        Rate r{"gcm/" + std::to_string(size), size};
        plainGcm(ctx, reinterpret_cast<const unsigned char*>(in.constData()), std::size_t(size), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_PlainGcm)->Arg(kBoxSize)->Arg(kFileSize)->Unit(benchmark::kMicrosecond);

// SHA-256 alone over 64 MiB in memory: the floor of sealing, which hashes every container byte.
void BM_PlainSha256(benchmark::State& state)
{
    const QByteArray in = bytes(kFileSize);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        Rate r{"sha256", kFileSize};
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, in.constData(), std::size_t(in.size()));
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_PlainSha256)->Unit(benchmark::kMillisecond);

void BM_SealBox(benchmark::State& state)
{
    const QByteArray plain = bytes(kBoxSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sealed_box::seal(plain, kKey));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBoxSize);
}
BENCHMARK(BM_SealBox)->Unit(benchmark::kMicrosecond);

void BM_OpenBox(benchmark::State& state)
{
    const QByteArray box = sealed_box::seal(bytes(kBoxSize), kKey);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sealed_box::open(box, kKey));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBoxSize);
}
BENCHMARK(BM_OpenBox)->Unit(benchmark::kMicrosecond);

// The 64 MiB source, its container and the output, on the temporary folder's disk or in memory
// (/dev/shm), to tell the format's own cost from the file system's.
struct Files {
    explicit Files(const QString& base) : dir(base + QStringLiteral("/quorvan-bench-XXXXXX"))
    {
        QFile file(plain);
        file.open(QIODevice::WriteOnly);
        file.write(bytes(kFileSize));
    }
    QTemporaryDir dir;
    QString plain = dir.filePath(QStringLiteral("plain"));
    QString blob = dir.filePath(QStringLiteral("blob"));
    QString out = dir.filePath(QStringLiteral("out"));
};

Files& files(int64_t inMemory)
{
    static Files disk(QDir::tempPath());
    static Files memory(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                  : QDir::tempPath());
    return inMemory ? memory : disk;
}

void BM_ContainerSeal(benchmark::State& state)
{
    Files& f = files(state.range(0));
    for (auto _ : state) {
        Rate r{"seal/" + std::to_string(state.range(0)), kFileSize};
        CpuTime cpu{"seal/" + std::to_string(state.range(0))};
        benchmark::DoNotOptimize(FileBlobFormat::encryptFile(f.blob, kKey, f.plain));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ContainerSeal)->ArgName("shm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes `data` as the container writer writes its chunks: through a save file (new file, flush,
// rename) in 1 MiB pieces, each handed to the disk at once.
void writeAsTheContainer(const QString& path, QByteArrayView data)
{
    QSaveFile out(path);
    out.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    for (qsizetype done = 0; done < data.size(); done += 1 << 20) {
        const qsizetype n = std::min<qsizetype>(1 << 20, data.size() - done);
        out.write(data.data() + done, n);
        ::sync_file_range(out.handle(), done, n, SYNC_FILE_RANGE_WRITE);
    }
    benchmark::DoNotOptimize(out.commit());
}

// Writing the container's bytes alone, as the container writer does: the least time sealing can
// take to write them.
void BM_PlainWrite(benchmark::State& state)
{
    Files& f = files(state.range(0));
    const QByteArray data = bytes(kFileSize);
    for (auto _ : state) {
        Rate r{"write/" + std::to_string(state.range(0)), kFileSize};
        writeAsTheContainer(f.blob, data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_PlainWrite)->ArgName("shm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of sealing in processor time: each of its stages alone on this thread over the same
// 1 MiB chunks, the source read from its file, the container's bytes written to a file.
const std::vector<std::string> kSealStages = {"read", "AES-256-GCM", "SHA-256", "write"};

void BM_ContainerSealFloor(benchmark::State& state)
{
    Files& f = files(state.range(0));
    const std::string where = "/" + std::to_string(state.range(0));
    constexpr qsizetype kChunk = 1 << 20;
    std::vector<unsigned char> chunk(std::size_t(kChunk) + 16);
    const QByteArray container = bytes(kFileSize + kFileSize / kChunk * 16 + 25);
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    // Each stage a few times a round, so that its least cost is what the floor holds: a floor
    // taken high by a disturbed pass would be beaten by a sealing that was not disturbed.
    for (auto _ : state) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            CpuTime cpu{"floor/read" + where};
            QFile source(f.plain);
            source.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            for (qsizetype done = 0; done < kFileSize; done += kChunk) {
                benchmark::DoNotOptimize(source.read(reinterpret_cast<char*>(chunk.data()), kChunk));
            }
        }
        for (int repeat = 0; repeat < 3; ++repeat) {
            CpuTime cpu{"floor/AES-256-GCM" + where};
            for (qsizetype done = 0; done < kFileSize; done += kChunk) {
                plainGcm(gcm, chunk.data(), std::size_t(kChunk), chunk.data());
            }
        }
        for (int repeat = 0; repeat < 3; ++repeat) {
            CpuTime cpu{"floor/SHA-256" + where};
            unsigned char digest[32];
            unsigned int length = 0;
            EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
            for (qsizetype done = 0; done < container.size(); done += kChunk + 16) {
                EVP_DigestUpdate(sha, container.constData() + done,
                                 std::size_t(std::min<qsizetype>(kChunk + 16, container.size() - done)));
            }
            EVP_DigestFinal_ex(sha, digest, &length);
            benchmark::DoNotOptimize(digest);
        }
        for (int repeat = 0; repeat < 3; ++repeat) {
            CpuTime cpu{"floor/write" + where};
            writeAsTheContainer(f.blob, container);
        }
    }
    EVP_MD_CTX_free(sha);
    EVP_CIPHER_CTX_free(gcm);
}
BENCHMARK(BM_ContainerSealFloor)
    ->ArgName("shm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ContainerOpenToFile(benchmark::State& state)
{
    Files& f = files(state.range(0));
    FileBlobFormat::encryptFile(f.blob, kKey, f.plain);
    for (auto _ : state) {
        Rate r{"open_file/" + std::to_string(state.range(0)), kFileSize};
        FileBlobFormat::decryptFile(f.out, kKey, f.blob);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ContainerOpenToFile)
    ->ArgName("shm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ContainerOpenToMemory(benchmark::State& state)
{
    Files& f = files(state.range(0));
    FileBlobFormat::encryptFile(f.blob, kKey, f.plain);
    for (auto _ : state) {
        Rate r{"open_memory/" + std::to_string(state.range(0)), kFileSize};
        benchmark::DoNotOptimize(FileBlobFormat::decryptFile(std::nullopt, kKey, f.blob));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ContainerOpenToMemory)
    ->ArgName("shm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Argon2idVersion2Derivation(benchmark::State& state)
{
    const QByteArray salt(32, '\x07');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            KdfV2::derive(QStringLiteral("correct horse battery"), QStringLiteral("me@x.org"), salt));
    }
}
BENCHMARK(BM_Argon2idVersion2Derivation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5));

void printSummary()
{
    const double sha = g_rate["sha256"];
    const double gcm = g_rate["gcm/" + std::to_string(kFileSize)];
    std::printf("\nAlone (64 MiB in memory): SHA-256 %.0f MB/s, AES-256-GCM %.0f MB/s\n", sha, gcm);
    std::printf("Save-file write alone: disk %.0f MB/s, shm %.0f MB/s\n", g_rate["write/0"],
                g_rate["write/1"]);
    std::printf("%-22s %10s %10s %10s %10s %12s\n", "container (64 MiB)", "MB/s", "of SHA", "of GCM",
                "of write", "of to-file");
    for (const char* where : {"0", "1"}) {
        const std::string suffix = std::string("/") + where;
        const double toFile = g_rate["open_file" + suffix];
        const double write = g_rate["write" + suffix];
        for (const char* step : {"seal", "open_file", "open_memory"}) {
            const double rate = g_rate[step + suffix];
            std::printf("%-22s %10.0f %9.0f%% %9.0f%% %9.0f%% %11.0f%%\n",
                        (std::string(step) + (where[0] == '1' ? " (shm)" : " (disk)")).c_str(), rate,
                        sha > 0 ? 100 * rate / sha : 0.0, gcm > 0 ? 100 * rate / gcm : 0.0,
                        write > 0 ? 100 * rate / write : 0.0, toFile > 0 ? 100 * rate / toFile : 0.0);
        }
    }
    std::printf("targets: sealing's processor time within 2x of its floor's; open to memory >= 80%% of "
                "open to file\n");
    for (const char* where : {"0", "1"}) {
        const std::string suffix = std::string("/") + where;
        const char* place = where[0] == '1' ? "shm" : "disk";
        // The floor's parts, each the least processor time of its stage alone.
        double floorMs = 0;
        double medianFloorMs = 0; // the same sum over each stage's median pass
        bool measured = true;
        std::string parts;
        for (const std::string& stage : kSealStages) {
            const auto it = g_cpuMs.find("floor/" + stage + suffix);
            if (it == g_cpuMs.end()) {
                measured = false;
                continue;
            }
            floorMs += it->second;
            std::vector<double> passes = g_cpuPasses["floor/" + stage + suffix];
            std::nth_element(passes.begin(), passes.begin() + passes.size() / 2, passes.end());
            medianFloorMs += passes[passes.size() / 2];
            char figure[64];
            std::snprintf(figure, sizeof figure, "%s%s %.2f", parts.empty() ? "" : " + ", stage.c_str(),
                          it->second);
            parts += figure;
        }
        const auto seal = g_cpuMs.find("seal" + suffix);
        if (measured && seal != g_cpuMs.end()) {
            std::printf("floor of sealing (%s), processor ms: %s = %.2f; sealing %.2f\n", place,
                        parts.c_str(), floorMs, seal->second);
            const std::string what = std::string("sealing's processor time (") + place + ")";
            // Processor time is not the same for the same work: a loaded machine's shared caches
            // and clocks make each pass of a stage cost more or less. The floor's own passes show by
            // how much in this run, and a sealing that much under the least of them is still not
            // under what the stages cost.
            const double noise = floorMs > 0 ? (medianFloorMs - floorMs) / medianFloorMs : 0.0;
            bench::floorCheck(what.c_str(), seal->second, floorMs, noise);
            bench::ratioTarget((what + " / its floor's").c_str(), seal->second / floorMs, 2.0);
        }
        if (g_rate["open_file" + suffix] > 0) {
            bench::ratioTarget(where[0] == '1' ? "open to memory / open to file (shm)"
                                               : "open to memory / open to file (disk)",
                               g_rate["open_memory" + suffix] / g_rate["open_file" + suffix], 0.8, false);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    quorvan::bench::endProgram();
    return quorvan::bench::exitStatus();
}
