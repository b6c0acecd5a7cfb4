/*
 * Checks the steps that turn user credentials into key material for a KDBX database, and the
 * stream ciphers that hide its protected values. Credentials are hashed into a 32-byte composite
 * key, which the KDF engine then stretches using parameters carried in a variant dictionary. The
 * dictionary is tested both as a parser of bytes and as the input of the engine. Expected results
 * come either from fixed vectors or from a second calculation spelled out in the test. Failures
 * are compared by exception type and by message text, so rewording a message breaks these tests.
 */
#include "services/import_export/kdbx/kdbx_credentials.h"
#include "services/import_export/kdbx/kdbx_crypto.h"
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_kdf_engine.h"
#include "services/import_export/kdbx/kdbx_protected_stream.h"
#include "services/import_export/kdbx/kdbx_test_support.h"
#include "services/import_export/kdbx/kdbx_variant_dictionary.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::kdbxErrorOf;

// Expected values use the same SHA-256 helper as the library, so the tests built on it pin how
// inputs are combined, not the hash itself.
QByteArray sha(const QByteArray& b)
{
    return KdbxCrypto::sha256Of(b);
}

// The composite key is the hash of the joined component hashes, password first and key file
// second. With a single component the result is therefore hashed twice, never once. Swapping the
// order or skipping the outer hash would lock users out of existing databases.
TEST(KdbxCredentials, PasswordKeyFileAndBothDiffer)
{
    // 21 bytes of plain text match none of the special key file forms, so the component is simply
    // the hash of the content.
    const QByteArray file = "some key file content";
    const QByteArray pw = KdbxCredentials{QStringLiteral("pw"), std::nullopt}.compositeKey();
    const QByteArray kf = KdbxCredentials{std::nullopt, file}.compositeKey();
    const QByteArray both = KdbxCredentials{QStringLiteral("pw"), file}.compositeKey();
    EXPECT_EQ(pw, sha(sha("pw")));
    EXPECT_EQ(kf, sha(sha(file)));
    EXPECT_EQ(both, sha(sha("pw") + sha(file)));
    // An empty password counts as no password, so adding one to a key file must not change the
    // key.
    EXPECT_EQ((KdbxCredentials{QString(), file}.compositeKey()), kf);
    // Spaces around a password are part of it and must not be trimmed.
    EXPECT_EQ((KdbxCredentials{QStringLiteral(" pw "), std::nullopt}.compositeKey()), sha(sha(" pw ")));
    // With the empty password discarded nothing is left to hash, and that is an error instead of a
    // key made from nothing.
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>([] {
                  KdbxCredentials{QString(), std::nullopt}.compositeKey();
              }),
              "no password or key file supplied");
    // An empty key file, unlike an empty password, still counts as a component: its empty content
    // is hashed.
    EXPECT_EQ((KdbxCredentials{std::nullopt, QByteArray()}.compositeKey()), sha(sha(QByteArray())));
}

// One row of the key file table: the file's raw bytes and the component expected from them. The
// name becomes part of the GoogleTest case name, so it must be unique in the table and use only
// letters, digits and underscores.
struct KeyFileCase {
    const char* name;
    QByteArray file;
    QByteArray component;
};

class KdbxKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KdbxKeyFile, ComponentFollowsTheFileKind)
{
    // Compared as hex so that a mismatch prints readable text instead of raw bytes.
    EXPECT_EQ(KdbxCredentials::keyFileHash(GetParam().file).toHex(), GetParam().component.toHex());
}

// The same 32 bytes appear below in raw, hex and base64 form. This constant must stay above the
// hex one, because globals in one source file are initialised in order of definition and the hex
// text is computed from it.
const QByteArray k32 =
    QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QByteArray hex64 = k32.toHex();
QByteArray xmlKey(const QByteArray& data, const char* tag = "Data")
{
    // The Hash attribute holds a dummy value, yet the cases built here expect the decoded data, so
    // the attribute must not influence the result.
    return QByteArray("<?xml version=\"1.0\"?><KeyFile><Key><") + tag + " Hash=\"x\">" + data + "</" + tag +
           "></Key></KeyFile>";
}

// A recognised form yields the 32 bytes it encodes, and anything else falls back to the hash of
// the whole file. The near misses matter most: 64 hex digits plus a newline make 65 bytes and are
// hashed, as is a text whose 64th character is not a hex digit. In the spaced XML case the pieces
// hold 8 + 30 + 26 = 64 digits, so whitespace has to be dropped before decoding. Padding an XML
// key with 65537 spaces makes it too big to be treated as XML.
INSTANTIATE_TEST_SUITE_P(
    Table, KdbxKeyFile,
    ::testing::Values(KeyFileCase{"raw_32_bytes", QByteArray(32, 'A'), QByteArray(32, 'A')},
                      KeyFileCase{"hex_64", hex64, k32},
                      KeyFileCase{"hex_64_with_newline", hex64 + "\n", sha(hex64 + "\n")},
                      KeyFileCase{"hex_64_one_bad_char", hex64.left(63) + "g", sha(hex64.left(63) + "g")},
                      KeyFileCase{"xml_base64", xmlKey(k32.toBase64()), k32},
                      KeyFileCase{"xml_hex_spaced",
                                  xmlKey(hex64.left(8) + " " + hex64.mid(8, 30) + "\n\t" + hex64.mid(38)),
                                  k32},
                      KeyFileCase{"xml_data_tag_any_case", xmlKey(k32.toBase64(), "DATA"), k32},
                      KeyFileCase{"xml_without_data", "<KeyFile><Key></Key></KeyFile>",
                                  sha("<KeyFile><Key></Key></KeyFile>")},
                      KeyFileCase{"keyfile_test_is_case_sensitive",
                                  "<keyfile><Data>" + k32.toBase64() + "</Data>",
                                  sha("<keyfile><Data>" + k32.toBase64() + "</Data>")},
                      KeyFileCase{"xml_too_big", xmlKey(k32.toBase64()) + QByteArray(65537, ' '),
                                  sha(xmlKey(k32.toBase64()) + QByteArray(65537, ' '))},
                      KeyFileCase{"empty", QByteArray(), sha(QByteArray())}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds one serialised entry: a type byte, the name length as 4 little-endian bytes, the name,
// the value length in the same form, then the value.
QByteArray entry(quint8 type, const QByteArray& name, const QByteArray& value)
{
    return QByteArray(1, char(type)) + kdbxLeBytes(quint64(name.size()), 4) + name +
           kdbxLeBytes(quint64(value.size()), 4) + value;
}

// Version 0x0101 is accepted while 0x0200 is refused in the next test, so a different minor byte
// alone is no obstacle. The zero type byte ends the dictionary, and whatever follows it is not
// parsed.
TEST(KdbxVariantDictionary, ReadsEveryTypeAndLaterEntriesReplace)
{
    const QByteArray bytes = kdbxLeBytes(0x0101, 2) + entry(0x04, "R", kdbxLeBytes(7, 4)) +
                             entry(0x05, "M", kdbxLeBytes(quint64(1) << 40, 8)) + entry(0x08, "B", "\x01") +
                             entry(0x0C, "N", kdbxLeBytes(0xFFFFFFFF, 4)) + entry(0x18, "T", "t\xC3\xA9xt") +
                             entry(0x42, "S", "salt") + entry(0x04, "R", kdbxLeBytes(9, 4)) +
                             QByteArray(1, '\0') + "ignored";
    const KdbxVariantDictionary d = KdbxVariantDictionary::parse(bytes);
    // R is stored twice, first as 7 and then as 9, and the later entry wins.
    EXPECT_EQ(d.integer("R"), 9);
    EXPECT_EQ(d.integer("M"), qint64(1) << 40);
    // Type 0x0C is signed, so four 0xFF bytes read as -1 and not as 4294967295.
    EXPECT_EQ(d.integer("N"), -1);
    EXPECT_EQ(d.bytes("S"), QByteArray("salt"));
    // Getters do not convert between types: a boolean is no integer, a string is no byte array,
    // and a byte array is no integer. Asking for the wrong type gives an empty result, not an
    // exception.
    EXPECT_FALSE(d.integer("B"));
    EXPECT_FALSE(d.bytes("T"));
    EXPECT_FALSE(d.integer("S"));
}

TEST(KdbxVariantDictionary, BadInputIsReportedByKind)
{
    EXPECT_EQ(kdbxErrorOf<KdbxUnsupportedException>(
                  [] { KdbxVariantDictionary::parse(kdbxLeBytes(0x0200, 2) + QByteArray(1, '\0')); }),
              "unsupported variant dictionary version 0x200");
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>(
                  [] { KdbxVariantDictionary::parse(kdbxLeBytes(0x0100, 2) + entry(0x04, "R", "abc")); }),
              "\"R\" has 3 bytes, expected 4");
    // The length 0xFFFFFFFF is read as a signed -1 and must be refused before it is used as a read
    // size.
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>([] {
                  KdbxVariantDictionary::parse(kdbxLeBytes(0x0100, 2) + QByteArray(1, 4) +
                                               kdbxLeBytes(0xFFFFFFFF, 4));
              }),
              "negative name length");
    // The end marker is missing here. The version takes 2 bytes and the entry 1 + 4 + 1 + 4 + 4 =
    // 14, so the parser looks for the next type byte at offset 16 and finds the data used up.
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>([] {
                  KdbxVariantDictionary::parse(kdbxLeBytes(0x0100, 2) + entry(0x04, "R", kdbxLeBytes(1, 4)));
              }),
              "unexpected end of file: wanted 1 bytes at 16, 0 left");
}

// Argon2 parameters with a fixed 32-byte salt. Memory is given in bytes, so 64 * 1024 means 64
// KiB. No version entry is set.
KdbxVariantDictionary argon(const QByteArray& uuid, qint64 iterations, qint64 memory, qint64 lanes)
{
    KdbxVariantDictionary d;
    d.set("$UUID", uuid);
    d.set("S", QByteArray(32, '\x02'));
    d.set("I", iterations);
    d.set("M", memory);
    d.set("P", lanes);
    return d;
}

TEST(KdbxKdf, AesKdfWithZeroRoundsIsTheHashOfTheKey)
{
    const QByteArray composite(32, '\x09');
    EXPECT_EQ(KdbxKdfEngine::transformAesKdf(composite, QByteArray(32, '\x01'), 0), sha(composite));
    // Two rounds: each half encrypted on its own under the seed, twice.
    const QByteArray seed(32, '\x01');
    // A single CBC block under a zero IV equals plain AES of that block, and with padding off each
    // 16-byte half stays 16 bytes long. That lets the CBC helper stand in for the raw block
    // cipher.
    QByteArray expected = composite;
    for (int round = 0; round < 2; ++round) {
        expected = test::aesCbcEncrypt(seed, QByteArray(16, '\0'), expected.left(16), false) +
                   test::aesCbcEncrypt(seed, QByteArray(16, '\0'), expected.mid(16), false);
    }
    EXPECT_EQ(KdbxKdfEngine::transformAesKdf(composite, seed, 2), sha(expected));
}

TEST(KdbxKdf, Argon2MatchesTheReferenceOutputs)
{
    // Outputs of the reference Argon2 (argon2-cffi) for these inputs, version 0x13, 32 bytes.
    const QByteArray composite(32, '\x01');
    EXPECT_EQ(KdbxKdfEngine::transform(composite, argon(KdbxKdf::argon2d(), 2, 64 * 1024, 2)).toHex(),
              QByteArray("0c5ba585a788d041aee0762708ba60abe6cb1bcf130e1275fd8d2bf80f53578b"));
    EXPECT_EQ(KdbxKdfEngine::transform(composite, argon(KdbxKdf::argon2id(), 2, 64 * 1024, 2)).toHex(),
              QByteArray("04580cd2e65ed60c5214adeaee271881c431ae10607c72d4ad5755bcb9eae5ef"));
}

// Values that make no sense are format errors, while well-formed values that ask for too much are
// unsupported. The distinction tells a user whether the database is broken or just too demanding.
TEST(KdbxKdf, ParametersAreCheckedAndBounded)
{
    const QByteArray key(32, '\x01');
    // Takes the dictionary by value, so a test can go on changing its own copy between calls.
    auto format = [&](KdbxVariantDictionary d) {
        return kdbxErrorOf<KdbxFormatException>([&] { KdbxKdfEngine::transform(key, d); });
    };
    // One value is moved out of range per call so that the message can be tied to it; 8191 is one
    // byte below the memory size used in the next two calls.
    EXPECT_EQ(format(argon(KdbxKdf::argon2d(), 2, 8191, 1)), "Argon2 memory parameter out of range");
    EXPECT_EQ(format(argon(KdbxKdf::argon2d(), 0, 8192, 1)), "Argon2 iteration count out of range");
    EXPECT_EQ(format(argon(KdbxKdf::argon2d(), 1, 8192, 65)), "Argon2 parallelism out of range");
    KdbxVariantDictionary bytesAsI = argon(KdbxKdf::argon2id(), 1, 8192, 1);
    // The entry exists but holds bytes, so reading it as an integer finds nothing and it counts as
    // missing.
    bytesAsI.set("I", QByteArray("1"));
    EXPECT_EQ(format(bytesAsI), "Argon2 parameters incomplete");
    EXPECT_EQ(format(KdbxVariantDictionary()), "KDF parameters carry no $UUID");
    // This dictionary is filled step by step and reused further down: without R it is incomplete,
    // with -1 it is out of range, and later it gets a count above the limit. The order of these
    // statements matters.
    KdbxVariantDictionary aes;
    aes.set("$UUID", KdbxKdf::aesKdf());
    aes.set("S", QByteArray(32, '\0'));
    EXPECT_EQ(format(aes), "AES-KDF parameters incomplete");
    aes.set("R", qint64(-1));
    EXPECT_EQ(format(aes), "AES-KDF round count out of range");
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>(
                  [] { KdbxKdfEngine::transformAesKdf(QByteArray(31, '\0'), QByteArray(32, '\0'), 1); }),
              "composite key must be 32 bytes");
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>(
                  [] { KdbxKdfEngine::transformAesKdf(QByteArray(32, '\0'), QByteArray(16, '\0'), 1); }),
              "AES-KDF seed must be 32 bytes");

    // Beyond what this computer allows: refused before any work, as unsupported.
    aes.set("R", KdbxKdfEngine::kMaxAesKdfRounds + 1);
    // The limit is 1000000000 rounds, so one more is refused. Only part of the message is matched,
    // which leaves its remaining wording free.
    EXPECT_NE(kdbxErrorOf<KdbxUnsupportedException>([&] {
                  KdbxKdfEngine::transform(key, aes);
              }).find("AES-KDF with 1000000001 rounds"),
              std::string::npos);
    // 4 * 1024 * 1024 KiB is 4 GiB, the amount requested below. On a computer whose limit is that
    // high the request would not be refused but actually run, so the check is skipped there.
    if (KdbxKdfEngine::maxArgon2MemoryKiB() < 4 * 1024 * 1024) {
        EXPECT_NE(kdbxErrorOf<KdbxUnsupportedException>([&] {
                      KdbxKdfEngine::transform(key, argon(KdbxKdf::argon2d(), 1, qint64(4) << 30, 1));
                  }).find("Argon2 asks for 4096 MiB"),
                  std::string::npos);
    }
    KdbxVariantDictionary other;
    other.set("$UUID", QByteArray(16, '\xAB'));
    EXPECT_EQ(kdbxErrorOf<KdbxUnsupportedException>([&] { KdbxKdfEngine::transform(key, other); }),
              "unsupported key derivation function abababababababababababababababab");
}

// The progress callback itself sets the cancel flag, which makes the moment of cancelling
// repeatable without a second thread. The flag is passed by address and has to outlive the call.
TEST(KdbxKdf, AesKdfStopsWhenCancelledAndReportsProgress)
{
    std::atomic<bool> cancelled{false};
    // Starts at -1 so that a final 0 proves the callback ran.
    int last = -1;
    KdbxWorkControl control{&cancelled, [&](int p) {
                                last = p;
                                cancelled = true;
                            }};
    EXPECT_EQ(kdbxErrorOf<KdbxCancelledException>([&] {
                  KdbxKdfEngine::transformAesKdf(QByteArray(32, '\0'), QByteArray(32, '\0'), 10'000'000,
                                                 control);
              }),
              "KdbxCancelledException");
    EXPECT_EQ(last, 0); // one batch of rounds ran, then the cancel was seen
}

TEST(KdbxSalsa20, MatchesThePublishedVector)
{
    // eSTREAM Salsa20/20, 256-bit key, set 1 vector 0: key 80 00 .. 00, IV 0.
    KdbxSalsa20 salsa(QByteArray(1, '\x80') + QByteArray(31, '\0'), QByteArray(8, '\0'));
    // Applying the cipher to zero bytes leaves the bare keystream in the buffer, which is what the
    // vector lists.
    QByteArray stream(64, '\0');
    salsa.apply(stream.data(), stream.size());
    EXPECT_EQ(
        stream.toHex().toUpper(),
        QByteArray("E3BE8FDD8BECA2E3EA8EF9475B29A6E7003951E1097A5C38D23B7A5FAD9F6844B22C97559E2723C7CBBD3FE4F"
                   "C8D9A0744652A83E72A9C461876AF4D7EF1A117"));
}

TEST(KdbxSalsa20, KeystreamRunsOnAcrossCallsAndBlocks)
{
    // Bytes 0-15 and 128-143 of the keystream for key 00 01 .. 1f and the format's nonce,
    // taken from an independent implementation (pycryptodome).
    const QByteArray key =
        QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    KdbxSalsa20 salsa(key, QByteArray::fromHex("E830094B97205D2A"));
    // Salsa20 works in 64-byte blocks. The first call stops after 5 bytes, so the second must
    // continue inside block 0 and then cross into later blocks. Bytes 0-15 span the seam between
    // the calls, and byte 128 is the first of block 2, which also checks the block counter.
    QByteArray a(5, '\0');
    QByteArray b(195, '\0');
    salsa.apply(a.data(), a.size());
    salsa.apply(b.data(), b.size());
    const QByteArray all = a + b;
    EXPECT_EQ(all.left(16).toHex(), QByteArray("58538c4e383a24951f6f5a9c814a5fa7"));
    EXPECT_EQ(all.mid(128, 16).toHex(), QByteArray("dfd395a66def9dd075945827f1e633cf"));
}

TEST(KdbxProtectedStreams, IdsChooseTheCipher)
{
    // Id 0 means no protection, so the input comes back unchanged and an empty key is accepted.
    EXPECT_EQ(KdbxProtectedStream::create(0, {})->decrypt("same"), QByteArray("same"));
    EXPECT_EQ(kdbxErrorOf<KdbxUnsupportedException>([] { KdbxProtectedStream::create(1, "k"); }),
              "this database protects its values with the obsolete ARC4 variant, which is not supported");
    EXPECT_EQ(kdbxErrorOf<KdbxUnsupportedException>([] { KdbxProtectedStream::create(9, "k"); }),
              "unsupported inner stream cipher 9");
    // ChaCha20 keyed from SHA-512 of the stream key: continuing calls equal one long call.
    auto one = KdbxProtectedStream::create(3, "stream key");
    auto two = KdbxProtectedStream::create(3, "stream key");
    // Zero input exposes the keystream, so its first 16 bytes pin how key and nonce are derived
    // from the stream key.
    const QByteArray whole = one->decrypt(QByteArray(100, '\0'));
    EXPECT_EQ(whole.left(16).toHex(), QByteArray("59e49f6308cc596de0b8101b4ee6345d"));
    EXPECT_EQ(two->decrypt(QByteArray(30, '\0')) + two->decrypt(QByteArray(70, '\0')), whole);
}

} // namespace
} // namespace quorvan
