// KDBX import at 10k entries, for a version 3.1 (AES-KDF, AES, Salsa20) and a version 4 (Argon2d,
// AES, ChaCha20) database: key derivation timed apart from reading and parsing, then the import
// into a real vault; with the peak memory of the read against the file size.

#include "bench_support.h"

#include "core/crypto/kdf.h"
#include "core/import_export/kdbx/kdbx_entry_parser.h"
#include "core/import_export/kdbx/kdbx_header.h"
#include "core/import_export/kdbx/kdbx_kdf_engine.h"
#include "core/import_export/kdbx/kdbx_reader.h"
#include "core/import_export/kdbx/kdbx_test_support.h"
#include "core/import_export/vault_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace quorvan;

namespace {

constexpr int kEntries = 10000;
QTemporaryDir* g_dir = nullptr;
const QString kPassword = QStringLiteral("bench password");

long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLong();
        }
    }
    return 0;
}

// Lets the peak resident size start again from the current one.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
    }
}

QByteArray documentFor(KdbxProtectedStream& stream)
{
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeePassFile><Meta><Generator>bench</Generator>"
        "</Meta><Root><Group><UUID>AQEBAQEBAQEBAQEBAQEBAQ==</UUID><Name>Root</Name>";
    for (int i = 0; i < kEntries; ++i) {
        const QByteArray n = QByteArray::number(i);
        const QByteArray password = stream.decrypt("pw-" + QByteArray::number(i * 7919)).toBase64();
        xml += "<Entry><UUID>" + QByteArray(16, char(i)).toBase64() + "</UUID><Times><LastModificationTime>" +
               "2024-01-01T00:00:00Z</LastModificationTime></Times><String><Key>Title</Key><Value>Site " + n +
               "</Value></String><String><Key>UserName</Key><Value>user" + n +
               "@example.com</Value></String><String><Key>Password</Key><Value Protected=\"True\">" +
               password + "</Value></String><String><Key>URL</Key><Value>https://s" + n +
               ".example.com/login</Value></String><String><Key>Notes</Key><Value>note " + n +
               "</Value></String></Entry>";
    }
    return xml + "</Group></Root></KeePassFile>";
}

QByteArray field(int major, quint8 id, const QByteArray& data)
{
    return QByteArray(1, char(id)) + kdbxLeBytes(quint64(data.size()), major == 3 ? 2 : 4) + data;
}

QByteArray vdictEntry(quint8 type, const QByteArray& name, const QByteArray& value)
{
    return QByteArray(1, char(type)) + kdbxLeBytes(quint64(name.size()), 4) + name +
           kdbxLeBytes(quint64(value.size()), 4) + value;
}

QByteArray signature(quint32 version)
{
    return kdbxLeBytes(kKdbxSignature1, 4) + kdbxLeBytes(kKdbxSignature2, 4) + kdbxLeBytes(version, 4);
}

QByteArray writeVersion3()
{
    const QByteArray master(32, '\x01'), seed(32, '\x02'), iv(16, '\x03'), streamKey(32, '\x04'),
        start(32, '\x05');
    const QByteArray header = signature(0x00030001) + field(3, 2, KdbxCipher::aes256()) +
                              field(3, 3, kdbxLeBytes(1, 4)) + field(3, 4, master) + field(3, 5, seed) +
                              field(3, 6, kdbxLeBytes(6000, 8)) + field(3, 7, iv) + field(3, 8, streamKey) +
                              field(3, 9, start) + field(3, 10, kdbxLeBytes(2, 4)) + field(3, 0, "\r\n\r\n");
    auto stream = KdbxProtectedStream::create(2, streamKey);
    const QByteArray body = test::hashedBlocks(test::gzipOf(documentFor(*stream)), 1 << 20);
    const QByteArray composite = KdbxCredentials{kPassword, std::nullopt}.compositeKey();
    const QByteArray key =
        KdbxCrypto::encryptionKey(master, KdbxKdfEngine::transformAesKdf(composite, seed, 6000));
    return header + test::aesCbcEncrypt(key, iv, start + body);
}

QByteArray writeVersion4()
{
    const QByteArray master(32, '\x11'), salt(32, '\x12'), iv(16, '\x13'), streamKey(64, '\x14');
    const QByteArray params = kdbxLeBytes(0x0100, 2) + vdictEntry(0x42, "$UUID", KdbxKdf::argon2d()) +
                              vdictEntry(0x42, "S", salt) + vdictEntry(0x05, "I", kdbxLeBytes(2, 8)) +
                              vdictEntry(0x05, "M", kdbxLeBytes(8 << 20, 8)) +
                              vdictEntry(0x04, "P", kdbxLeBytes(2, 4)) +
                              vdictEntry(0x04, "V", kdbxLeBytes(0x13, 4)) + QByteArray(1, '\0');
    const QByteArray header = signature(0x00040000) + field(4, 2, KdbxCipher::aes256()) +
                              field(4, 3, kdbxLeBytes(1, 4)) + field(4, 4, master) + field(4, 7, iv) +
                              field(4, 11, params) + field(4, 0, "\r\n\r\n");
    const QByteArray composite = KdbxCredentials{kPassword, std::nullopt}.compositeKey();
    const QByteArray transformed = KdbxKdfEngine::transform(composite, KdbxVariantDictionary::parse(params));
    const QByteArray base = KdbxCrypto::hmacBaseKey(master, transformed);
    auto stream = KdbxProtectedStream::create(3, streamKey);
    const QByteArray inner = field(4, 1, kdbxLeBytes(3, 4)) + field(4, 2, streamKey) + field(4, 0, {});
    const QByteArray content = test::gzipOf(inner + documentFor(*stream));
    const QByteArray encrypted =
        test::aesCbcEncrypt(KdbxCrypto::encryptionKey(master, transformed), iv, content);
    return header + KdbxCrypto::sha256Of(header) +
           KdbxCrypto::hmacSha256(KdbxCrypto::blockHmacKey(base, ~quint64(0)), header) +
           test::hmacBlocks(encrypted, base, 1 << 20);
}

const QByteArray& databaseFile(int major)
{
    static const QByteArray v3 = writeVersion3();
    static const QByteArray v4 = writeVersion4();
    return major == 3 ? v3 : v4;
}

void BM_KeyDerivation(benchmark::State& state)
{
    const int major = int(state.range(0));
    KdbxByteReader reader(databaseFile(major));
    const KdbxHeader header = KdbxHeader::parse(reader);
    const QByteArray composite = KdbxCredentials{kPassword, std::nullopt}.compositeKey();
    for (auto _ : state) {
        bench::StepTimer timer{"v" + std::to_string(major) + " key derivation"};
        benchmark::DoNotOptimize(KdbxKdfEngine::transform(composite, header.kdfParameters));
    }
}

std::vector<ParsedItem> g_items;

void BM_ReadAndParse(benchmark::State& state)
{
    const int major = int(state.range(0));
    const QByteArray& file = databaseFile(major);
    KdbxByteReader reader(file);
    const QByteArray composite = KdbxCredentials{kPassword, std::nullopt}.compositeKey();
    const QByteArray kdfTime = KdbxKdfEngine::transform(composite, KdbxHeader::parse(reader).kdfParameters);
    benchmark::DoNotOptimize(kdfTime);
    long peakOverFile = 0;
    for (auto _ : state) {
        resetPeak();
        const long before = statusKb("VmRSS:");
        bench::StepTimer total{"v" + std::to_string(major) + " read and parse (with key derivation)"};
        KdbxPayload payload = KdbxReader::read(file, KdbxCredentials{kPassword, std::nullopt});
        const KdbxParseResult result = KdbxEntryParser().parse(payload, QStringLiteral("Untitled"));
        peakOverFile = std::max(peakOverFile, statusKb("VmHWM:") - before);
        if (result.items.size() != kEntries) {
            state.SkipWithError("entries missing");
        }
        g_items.assign(result.items.begin(), result.items.end());
    }
    state.counters["file_kb"] = double(file.size()) / 1024.0;
    state.counters["peak_over_start_kb"] = double(peakOverFile);
    state.counters["peak_x_file"] = double(peakOverFile) * 1024.0 / double(file.size());
}

void BM_ImportIntoVault(benchmark::State& state)
{
    const QList<ParsedItem> items(g_items.begin(), g_items.end());
    static int count = 0;
    for (auto _ : state) {
        auto vault =
            std::make_unique<test::ExportVault>(g_dir->filePath(QStringLiteral("vault%1").arg(++count)));
        bench::StepTimer timer{"import 10k entries into vault"};
        const ImportResult result =
            bench::runTask(vault->importer->importItems(items, {}, {}, {}, ImportOptions{}));
        if (result.imported != kEntries) {
            state.SkipWithError("import incomplete");
        }
    }
}

BENCHMARK(BM_KeyDerivation)->Arg(3)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndParse)->Arg(3)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportIntoVault)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    setKdfCostsForTesting({1000, 64, 1});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\nKDBX import at %d entries (best iteration, ms); parsing = read and parse minus key derivation\n",
        kEntries);
    for (const auto& [step, ms] : bench::bestMillis()) {
        std::printf("  %-50s %8.1f\n", step.c_str(), ms);
    }
    return 0;
}
