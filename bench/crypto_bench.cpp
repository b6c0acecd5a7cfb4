// Throughput of the sealed box and the file container next to a plain AES-256-GCM loop, and
// the time of one version 2 password derivation.

#include "core/crypto/file_blob_format.h"
#include "core/crypto/kdf.h"
#include "core/crypto/sealed_box.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

using namespace quorvan;

namespace {

const QByteArray kKey(32, '\x42');
constexpr qsizetype kBoxSize = 1024;
constexpr qsizetype kFileSize = 64 * 1024 * 1024;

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
        plainGcm(ctx, reinterpret_cast<const unsigned char*>(in.constData()), std::size_t(size), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_PlainGcm)->Arg(kBoxSize)->Arg(kFileSize)->Unit(benchmark::kMicrosecond);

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
        benchmark::DoNotOptimize(FileBlobFormat::encryptFile(f.blob, kKey, f.plain));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ContainerSeal)->ArgName("shm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContainerOpenToFile(benchmark::State& state)
{
    Files& f = files(state.range(0));
    FileBlobFormat::encryptFile(f.blob, kKey, f.plain);
    for (auto _ : state) {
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
BENCHMARK(BM_Argon2idVersion2Derivation)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
