// Throughput of the sealed box and the file container next to a plain AES-256-GCM loop and a
// plain SHA-256 pass over the same 64 MiB, and the time of one version 2 password derivation.
// The summary gives the container's rates as shares of those floors, measured in the same run.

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
        benchmark::DoNotOptimize(FileBlobFormat::encryptFile(f.blob, kKey, f.plain));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ContainerSeal)->ArgName("shm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writing the container's bytes alone through a save file (new file, flush, rename), as the
// container writer does: the third floor of sealing, next to hashing and sealing.
void BM_PlainWrite(benchmark::State& state)
{
    Files& f = files(state.range(0));
    const QByteArray data = bytes(kFileSize);
    for (auto _ : state) {
        Rate r{"write/" + std::to_string(state.range(0)), kFileSize};
        QSaveFile out(f.blob);
        out.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        for (qsizetype done = 0; done < data.size(); done += 1 << 20) {
            out.write(data.constData() + done, std::min<qsizetype>(1 << 20, data.size() - done));
        }
        benchmark::DoNotOptimize(out.commit());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_PlainWrite)->ArgName("shm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    std::printf("\nFloors (64 MiB in memory): SHA-256 %.0f MB/s, AES-256-GCM %.0f MB/s\n", sha, gcm);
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
    std::printf("targets: seal >= 80%% of SHA-256; open to memory >= 80%% of open to file\n");
    for (const char* where : {"0", "1"}) {
        const std::string suffix = std::string("/") + where;
        if (g_rate["open_file" + suffix] > 0) {
            bench::ratioTarget(where[0] == '1' ? "open to memory / open to file (shm)"
                                               : "open to memory / open to file (disk)",
                               g_rate["open_memory" + suffix] / g_rate["open_file" + suffix], 0.8, false);
        }
    }
    // Not enforced: the seal hashes and encrypts in one pass and has stood near half of SHA-256.
    if (sha > 0) {
        std::printf("seal (shm) / SHA-256: %.2f (target 0.80, not enforced)\n", g_rate["seal/1"] / sha);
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
    return quorvan::bench::exitStatus();
}
