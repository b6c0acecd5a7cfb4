// KDBX import at 10k entries, for a version 3.1 (AES-KDF, AES, Salsa20) and a version 4 (Argon2d,
// AES, ChaCha20) database: key derivation timed apart from reading and parsing, then the import
// into a real vault; with the peak memory of reading and parsing (after the key derivation,
// whose memory the file's parameters choose) against the file size.

#include "bench_support.h"
#include "plain_model.h"

#include "foundation/crypto/kdf.h"
#include "services/import_export/kdbx/kdbx_entry_parser.h"
#include "services/import_export/kdbx/kdbx_header.h"
#include "services/import_export/kdbx/kdbx_kdf_engine.h"
#include "services/import_export/kdbx/kdbx_reader.h"
#include "services/import_export/kdbx/kdbx_test_support.h"
#include "services/import_export/vault_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <malloc.h>

using namespace quorvan;

namespace {

// The generated documents and the checks after parsing and importing all use this one count, so
// they agree whatever size is chosen.
const int kEntries = quorvan::bench::size(10000, 200);
// Points at a local of main and is set before the benchmarks run; the vaults and plain databases
// of the import go there.
QTemporaryDir* g_dir = nullptr;
const QString kPassword = QStringLiteral("bench password");

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUORVAN_BENCH_NO_HEAP_COUNT
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define QUORVAN_BENCH_NO_HEAP_COUNT
#endif

// Bytes held on the heap now and at most since the last resetHeapPeak(), counted by the
// allocation functions below. Unlike the resident size, the count falls when memory is freed,
// so every iteration and both versions are measured alike within one process.
// Counted only while reading and parsing: every thread's allocations bump the same two counters,
// and the import's worker threads, all counting at once, would spend much of their time fighting
// over them.
std::atomic<long long> g_heapLive{0};
std::atomic<long long> g_heapPeak{0};
// Off by default, so the allocations of start-up and of the other benchmarks leave both counters
// alone.
std::atomic<bool> g_heapCounting{false};

// Runs inside malloc, so it must not allocate. It counts the usable size of the block, which can
// be larger than the size asked for, because noteFreed() can only learn that same figure.
[[maybe_unused]] void noteAllocated(void* p)
{
    if (p == nullptr || !g_heapCounting.load(std::memory_order_relaxed)) {
        return;
    }
    const long long now =
        g_heapLive.fetch_add((long long)(malloc_usable_size(p))) + (long long)(malloc_usable_size(p));
    long long peak = g_heapPeak.load();
    // A failed exchange loads the current peak, so the loop ends once this value is stored or
    // another thread's larger one is found. With now at 500 and a peak of 400 that another thread
    // raises to 600, the exchange fails, peak becomes 600 and the loop stops.
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
    }
}

// Must run before the block is released, as its size is read from it. A block allocated while
// counting was off and freed while it is on subtracts bytes that were never added, so the live
// count may fall below zero; only differences between two readings mean something.
[[maybe_unused]] void noteFreed(void* p)
{
    if (p != nullptr && g_heapCounting.load(std::memory_order_relaxed)) {
        g_heapLive.fetch_sub((long long)(malloc_usable_size(p)));
    }
}

// Sanitizers bring their own allocator, so under them the replacements at the end are left out and
// the counters stay at zero.
bool heapCounted()
{
#ifdef QUORVAN_BENCH_NO_HEAP_COUNT
    return false;
#else
    return true;
#endif
}

void resetHeapPeak()
{
    g_heapPeak = g_heapLive.load();
}

// Finds a line such as "VmRSS:   1234 kB", cuts off the field name and gives 1234. The field is
// passed with its colon. A missing field or an unreadable file gives 0.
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

// Builds one group with kEntries entries. The stream moves on with each password, so it has to be
// a fresh one, and a reader must decrypt the protected values in document order.
QByteArray documentFor(KdbxProtectedStream& stream)
{
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeePassFile><Meta><Generator>bench</Generator>"
        "</Meta><Root><Group><UUID>AQEBAQEBAQEBAQEBAQEBAQ==</UUID><Name>Root</Name>";
    for (int i = 0; i < kEntries; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Both stream ciphers XOR with a key stream, so decrypting plain text encrypts it. Entry 2
        // gets the password "pw-15838".
        const QByteArray password = stream.decrypt("pw-" + QByteArray::number(i * 7919)).toBase64();
        // All 16 bytes of the UUID hold the low byte of i, so entry 256 has the same UUID as entry
        // 0; the count check after parsing expects such entries to stay separate.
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

// One header field: id, little-endian length, data. The length takes 2 bytes in version 3 and 4 in
// version 4, so a 4-byte value with id 3 starts 03 04 00 or 03 04 00 00 00. Version 4 uses the
// same form for its inner header.
QByteArray field(int major, quint8 id, const QByteArray& data)
{
    return QByteArray(1, char(id)) + kdbxLeBytes(quint64(data.size()), major == 3 ? 2 : 4) + data;
}

// One entry of the version 4 parameter dictionary: type, name and value, the last two each after a
// 4-byte length. The zero byte that ends the dictionary is added by the caller.
QByteArray vdictEntry(quint8 type, const QByteArray& name, const QByteArray& value)
{
    return QByteArray(1, char(type)) + kdbxLeBytes(quint64(name.size()), 4) + name +
           kdbxLeBytes(quint64(value.size()), 4) + value;
}

QByteArray signature(quint32 version)
{
    return kdbxLeBytes(kKdbxSignature1, 4) + kdbxLeBytes(kKdbxSignature2, 4) + kdbxLeBytes(version, 4);
}

// The header repeats what the code below encrypts with: 6000 rounds, the seeds, the IV, stream 2
// and its key. A value changed in one place only gives a file that cannot be opened.
QByteArray writeVersion3()
{
    const QByteArray master(32, '\x01'), seed(32, '\x02'), iv(16, '\x03'), streamKey(32, '\x04'),
        start(32, '\x05');
    const QByteArray header = signature(0x00030001) + field(3, 2, KdbxCipher::aes256()) +
                              field(3, 3, kdbxLeBytes(1, 4)) + field(3, 4, master) + field(3, 5, seed) +
                              field(3, 6, kdbxLeBytes(6000, 8)) + field(3, 7, iv) + field(3, 8, streamKey) +
                              field(3, 9, start) + field(3, 10, kdbxLeBytes(2, 4)) + field(3, 0, "\r\n\r\n");
    auto stream = KdbxProtectedStream::create(2, streamKey);
    // The order is compress, split into hashed blocks, then encrypt, so in version 3 the block
    // hashes lie inside the encryption.
    const QByteArray body = test::hashedBlocks(test::gzipOf(documentFor(*stream)), 1 << 20);
    const QByteArray composite = KdbxCredentials{kPassword, std::nullopt}.compositeKey();
    const QByteArray key =
        KdbxCrypto::encryptionKey(master, KdbxKdfEngine::transformAesKdf(composite, seed, 6000));
    // The start bytes also stand in header field 9; a reader compares the two after decrypting to
    // recognise a wrong key.
    return header + test::aesCbcEncrypt(key, iv, start + body);
}

QByteArray writeVersion4()
{
    const QByteArray master(32, '\x11'), salt(32, '\x12'), iv(16, '\x13'), streamKey(64, '\x14');
    // Argon2d with 2 iterations, 8 << 20 = 8,388,608 bytes (8 MiB) of memory and 2 lanes. The type
    // byte fixes the width of a number: 0x04 goes with 4 bytes, 0x05 with 8.
    const QByteArray params = kdbxLeBytes(0x0100, 2) + vdictEntry(0x42, "$UUID", KdbxKdf::argon2d()) +
                              vdictEntry(0x42, "S", salt) + vdictEntry(0x05, "I", kdbxLeBytes(2, 8)) +
                              vdictEntry(0x05, "M", kdbxLeBytes(8 << 20, 8)) +
                              vdictEntry(0x04, "P", kdbxLeBytes(2, 4)) +
                              vdictEntry(0x04, "V", kdbxLeBytes(0x13, 4)) + QByteArray(1, '\0');
    const QByteArray header = signature(0x00040000) + field(4, 2, KdbxCipher::aes256()) +
                              field(4, 3, kdbxLeBytes(1, 4)) + field(4, 4, master) + field(4, 7, iv) +
                              field(4, 11, params) + field(4, 0, "\r\n\r\n");
    const QByteArray composite = KdbxCredentials{kPassword, std::nullopt}.compositeKey();
    // Derived from the same bytes that go into the header, so the file and its key cannot disagree
    // about the parameters.
    const QByteArray transformed = KdbxKdfEngine::transform(composite, KdbxVariantDictionary::parse(params));
    const QByteArray base = KdbxCrypto::hmacBaseKey(master, transformed);
    auto stream = KdbxProtectedStream::create(3, streamKey);
    // Unlike version 3, the stream number and key are not in the outer header: they are compressed
    // and encrypted together with the document.
    const QByteArray inner = field(4, 1, kdbxLeBytes(3, 4)) + field(4, 2, streamKey) + field(4, 0, {});
    const QByteArray content = test::gzipOf(inner + documentFor(*stream));
    const QByteArray encrypted =
        test::aesCbcEncrypt(KdbxCrypto::encryptionKey(master, transformed), iv, content);
    // The plain hash shows a damaged header without any key; the HMAC after it also needs the
    // right password. Its block number is the largest 64-bit value, which keeps it apart from the
    // data blocks, and those are authenticated after encryption.
    return header + KdbxCrypto::sha256Of(header) +
           KdbxCrypto::hmacSha256(KdbxCrypto::blockHmacKey(base, ~quint64(0)), header) +
           test::hmacBlocks(encrypted, base, 1 << 20);
}

// The first call builds both files, including a key derivation for each, and later calls give the
// same objects. The benchmarks call it before their loops, so this work is neither timed nor
// counted.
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

// Left by the last iteration of BM_ReadAndParse for BM_ImportIntoVault; empty when a filter leaves
// out the reading.
std::vector<ParsedItem> g_items;
double g_plainMillis = 0;

void BM_ReadAndParse(benchmark::State& state)
{
    const int major = int(state.range(0));
    const QByteArray& file = databaseFile(major);
    KdbxByteReader reader(file);
    const QByteArray composite = KdbxCredentials{kPassword, std::nullopt}.compositeKey();
    const QByteArray key = KdbxKdfEngine::transform(composite, KdbxHeader::parse(reader).kdfParameters);
    long peakRss = 0;
    long long peakHeap = 0;
    long long resultHeap = 0;
    double convertMs = 0;
    // Switched on only now, when the file and the derived key already exist, so neither adds to
    // the peak.
    g_heapCounting = true;
    for (auto _ : state) {
        resetPeak();
        const long rssBefore = statusKb("VmRSS:");
        resetHeapPeak();
        const long long heapBefore = g_heapLive.load();
        KdbxParseResult result;
        {
            bench::StepTimer parse{"v" + std::to_string(major) + " read and parse (key derived before)"};
            // The payload lives only in this block, while the result outlives it.
            KdbxPayload payload = KdbxReader::open(file, key);
            result = KdbxEntryParser().parse(payload, QStringLiteral("Untitled"));
        }
        peakHeap = std::max(peakHeap, g_heapPeak.load() - heapBefore);
        // The payload is gone by now, so the rest above heapBefore is what the result holds.
        // Starting from 10 MB, a peak of 30 MB and 14 MB now give 20 MB for the peak and 4 MB for
        // the result.
        resultHeap = g_heapLive.load() - heapBefore;
        // Both figures are in kB, hence the factor 1024 below: a rise of 6,000 kB for a file of
        // 2,048,000 bytes gives 3.0.
        peakRss = std::max(peakRss, statusKb("VmHWM:") - rssBefore);
        if (result.entries.size() != kEntries) {
            state.SkipWithError("entries missing");
        }
        const auto start = std::chrono::steady_clock::now();
        const QList<ParsedItem> items = result.toItems();
        // Shows the last iteration only, whereas the peaks keep the largest one.
        convertMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        g_items.assign(items.begin(), items.end());
    }
    g_heapCounting = false;
    state.counters["file_kb"] = double(file.size()) / 1024.0;
    // The resident size only counts on the first iteration of a process (freed memory stays
    // resident and is reused): run one version per process for it.
    state.counters["rss_peak_x_file"] = double(peakRss) * 1024.0 / double(file.size());
    if (heapCounted()) {
        state.counters["heap_peak_kb"] = double(peakHeap) / 1024.0;
        state.counters["heap_peak_x_file"] = double(peakHeap) / double(file.size());
        state.counters["heap_result_kb"] = double(resultHeap) / 1024.0;
    }
    state.counters["to_records_ms"] = convertMs;
}

void BM_ImportIntoVault(benchmark::State& state)
{
    const QList<ParsedItem> items(g_items.begin(), g_items.end());
    static int count = 0;
    for (auto _ : state) {
        // Each iteration gets a new, numbered vault; in a used one the import would meet the items
        // of the run before.
        auto vault =
            std::make_unique<test::ExportVault>(g_dir->filePath(QStringLiteral("vault%1").arg(++count)));
        ImportResult result;
        {
            bench::StepTimer timer{"import 10k entries into vault"};
            result = bench::runTask(vault->importer->importItems(items, {}, {}, {}, ImportOptions{}));
        }
        if (result.imported != kEntries) {
            state.SkipWithError("import incomplete");
        }
        // Waited for outside the timed step, before PlainModel opens the vault's file through a
        // connection of its own.
        bench::runTask(bench::awaited(vault->database->settled()));
        const bench::PlainModel plain(vault->database->filePath());
        g_plainMillis = plain.writeInto(g_dir->filePath(QStringLiteral("plain%1.sqlite").arg(count)));
    }
    state.counters["plain_ms"] = g_plainMillis;
}

BENCHMARK(BM_KeyDerivation)
    ->Arg(3)
    ->Arg(4)
    ->Iterations(quorvan::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndParse)
    ->Arg(3)
    ->Arg(4)
    ->Iterations(quorvan::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);
// Has to stay behind BM_ReadAndParse, as benchmarks run in the order of registration and this one
// imports g_items.
BENCHMARK(BM_ImportIntoVault)->Iterations(quorvan::bench::iterations(1))->Unit(benchmark::kMillisecond);

} // namespace

#ifndef QUORVAN_BENCH_NO_HEAP_COUNT
extern "C" {
// glibc's own entry points. The replacements call them directly because a lookup with dlsym may
// itself allocate and come back here.
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size)
{
    void* p = __libc_malloc(size);
    noteAllocated(p);
    return p;
}

void free(void* p)
{
    noteFreed(p);
    __libc_free(p);
}

void* calloc(size_t count, size_t size)
{
    void* p = __libc_calloc(count, size);
    noteAllocated(p);
    return p;
}

// The old size is read first, since p may no longer be valid after the call. Growing a block from
// 104 to 168 usable bytes subtracts 104 and adds 168.
void* realloc(void* p, size_t size)
{
    const long long before = p != nullptr ? (long long)(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, size);
    // Null for a size other than 0 is a failure that leaves the old block alive, so the count must
    // not change. Null for size 0 means the block was freed.
    if (q != nullptr || size == 0) {
        if (g_heapCounting.load(std::memory_order_relaxed)) {
            g_heapLive.fetch_sub(before);
        }
        noteAllocated(q);
    }
    return q;
}

void* memalign(size_t alignment, size_t size)
{
    void* p = __libc_memalign(alignment, size);
    noteAllocated(p);
    return p;
}

// Goes through memalign(), which does the counting, so the block is counted once; posix_memalign()
// does the same.
void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    void* p = memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
}
#endif

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    // Set before any benchmark creates a vault. The KDBX databases take their costs from their own
    // headers.
    setKdfCostsForTesting({1000, 64, 1});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\nKDBX import at %d entries (best iteration, ms); the key is derived before reading and parsing\n",
        kEntries);
    for (const auto& [step, ms] : bench::bestMillis()) {
        std::printf("  %-50s %8.1f\n", step.c_str(), ms);
    }
    // The name must match the StepTimer in BM_ImportIntoVault exactly, or its time is not found.
    bench::PlainModel::print("KDBX import 10k", bench::bestMillis()["import 10k entries into vault"],
                             g_plainMillis);
    quorvan::bench::endProgram();
    return 0;
}
