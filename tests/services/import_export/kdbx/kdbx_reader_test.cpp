/*
 * Opens complete KDBX fixtures and checks both what comes out and how damage is reported. Bytes
 * and credentials go into the reader, which returns a payload; the entry parser reads that
 * payload's document, and the parse result is turned into items with ids supplied by the caller.
 * The same expectations run over version 3 and version 4 fixtures with different ciphers, key
 * derivations and credentials. The error tests take a good fixture, change or cut a few bytes at a
 * known place, and compare the resulting exception text.
 */
#include "services/import_export/kdbx/kdbx_entry_parser.h"
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_reader.h"
#include "services/import_export/kdbx/kdbx_test_support.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::kdbxErrorOf;
using test::kdbxFixture;

// The umlauts are deliberate test material: the fixtures open only if the password is encoded to
// the right bytes before hashing.
const QString kPassword = QStringLiteral("Pässwörd 3");

// A fixture and what unlocks it. A null key file name means the fixture uses none, and a false
// password flag means the password stays unset, not empty.
struct FixtureCase {
    const char* file;
    bool password;
    const char* keyFile;
};

// The password argument has an effect only for fixtures that use one. For a fixture opened by key
// file alone, passing a wrong password here would still give working credentials.
KdbxCredentials credentialsFor(const FixtureCase& c, const QString& password = kPassword)
{
    KdbxCredentials credentials;
    if (c.password) {
        credentials.password = password;
    }
    if (c.keyFile != nullptr) {
        credentials.keyFile = kdbxFixture(QString::fromLatin1(c.keyFile));
    }
    return credentials;
}

// "key=value|key=value" of an item's fields, in order.
std::string fieldsOf(const ParsedItem& item)
{
    std::string out;
    for (const auto& f : item.fields) {
        // Each field is written as key(type)=value with a bar between fields, so one string
        // comparison covers order, types and values together.
        out += (out.empty() ? "" : "|") + f["key"].get<std::string>() + "(" + f["type"].get<std::string>() +
               ")=" + f["value"].get<std::string>();
    }
    return out;
}

class KdbxFixtures : public ::testing::TestWithParam<FixtureCase> {};

// Every fixture must yield the same six items. Protected values share one running keystream, so
// values in skipped entries still have to be decrypted in document order; leaving one out would
// garble those after it.
TEST_P(KdbxFixtures, OpensAndYieldsEveryLiveEntryWithAlignedProtectedValues)
{
    const QByteArray bytes = kdbxFixture(QString::fromLatin1(GetParam().file));
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(KdbxReader::looksLikeKdbx(bytes));
    KdbxPayload payload = KdbxReader::read(bytes, credentialsFor(GetParam()));
    const KdbxParseResult result = KdbxEntryParser().parse(payload, QStringLiteral("Untitled"));
    int n = 0;
    // The counter is raised before it is used, so the first item becomes id-1.
    const QList<ParsedItem> items = result.toItems([&n] { return QStringLiteral("id-%1").arg(++n); });

    ASSERT_EQ(items.size(), 6);
    // Skipped content is counted so that it can be reported instead of vanishing silently.
    EXPECT_EQ(result.skippedRecycled, 1);
    EXPECT_EQ(result.skippedAttachments, 1);
    EXPECT_EQ(result.skippedHistory, 2);
    const auto& mail = items[0];
    EXPECT_EQ(mail.id, QStringLiteral("id-1"));
    EXPECT_EQ(mail.name, QStringLiteral("Mail"));
    EXPECT_EQ(mail.type, QStringLiteral("password"));
    EXPECT_EQ(fieldsOf(mail), "website(text)=https://mail.example.org|username(text)=anna@example.org|"
                              "password(password)=pw-mail|notes(notes)=line one\nline two");
    EXPECT_EQ(items[1].name, QStringLiteral("Bänk ünicode 🔐"));
    EXPECT_EQ(fieldsOf(items[1]),
              "username(text)=jörg|password(password)=pässwörd-🔑|"
              "totp(otp)={\"secret\":\"JBFHX9CSUMMI2IFV\",\"digits\":6,\"period\":30,\"algorithm\":\"SHA1\"}|"
              "pin(text)=4321|recoveryCodes(text)=a b c|"
              "totpSettings(text)=30;6");
    // 8 + 52 = 60 characters are kept before the dots, so a longer name is shortened to 63 in
    // total.
    EXPECT_EQ(items[2].name, QStringLiteral("https://") + QString(52, QLatin1Char('x')) + "...");
    // The fallback name handed to the parser above, used for an entry that has nothing but a
    // password.
    EXPECT_EQ(items[3].name, QStringLiteral("Untitled"));
    EXPECT_EQ(fieldsOf(items[3]), "password(password)=only-secret");
    EXPECT_EQ(items[4].name, QStringLiteral("Only title"));
    // An entry with only a title is still kept, and its blank fields are left out instead of being
    // stored empty.
    EXPECT_TRUE(items[4].fields.isEmpty());
    // The last protected values of the document: every skipped one before them moved the stream.
    EXPECT_EQ(fieldsOf(items[5]),
              "password(password)=pw-last|totp(otp)={\"secret\":\"GEZDGNBVGY3TQOJQ\",\"accountName\":\"x\","
              "\"digits\":6,\"period\":30,\"algorithm\":\"SHA1\"}");
    // The order stored in a field matches its position in the list, counted from 0.
    EXPECT_EQ(items[5].fields[1]["order"], 1);
}

TEST_P(KdbxFixtures, WrongPasswordIsWrongCredentials)
{
    const QByteArray bytes = kdbxFixture(QString::fromLatin1(GetParam().file));
    KdbxCredentials wrong = credentialsFor(GetParam(), QStringLiteral("not it"));
    // A fixture without a password ignores the wrong one passed above, so the key file has to be
    // replaced to make the credentials wrong.
    if (!GetParam().password) {
        wrong.keyFile = QByteArray("another key file");
    }
    EXPECT_EQ(kdbxErrorOf<KdbxWrongCredentialsException>([&] { KdbxReader::read(bytes, wrong); }),
              "KdbxWrongCredentialsException");
}

INSTANTIATE_TEST_SUITE_P(Files, KdbxFixtures,
                         ::testing::Values(FixtureCase{"v3_aes_kdf.kdbx", true, nullptr},
                                           FixtureCase{"v3_keyfile_only.kdbx", false, "keyfile.bin"},
                                           FixtureCase{"v4_argon2d_aes.kdbx", true, nullptr},
                                           FixtureCase{"v4_argon2id_chacha.kdbx", true, "keyfile.keyx"},
                                           FixtureCase{"v4_aes_kdf_salsa.kdbx", true, nullptr}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             // GoogleTest does not allow dots in case names, so the extension is
                             // cut off: v3_aes_kdf.kdbx becomes v3_aes_kdf.
                             return name.substr(0, name.find('.'));
                         });

// Fits the fixtures that need no key file, which are the ones the damage tests use, so a failure
// there comes from the changed bytes and not from the credentials.
KdbxCredentials password()
{
    return KdbxCredentials{kPassword, std::nullopt};
}

// Opens and reads the whole document: damage inside the document's blocks shows while it is read.
std::string formatErrorOf(const QByteArray& bytes)
{
    return kdbxErrorOf<KdbxFormatException>([&] {
        KdbxPayload payload = KdbxReader::read(bytes, password());
        KdbxEntryParser().parse(payload, QStringLiteral("Untitled"));
    });
}

TEST(KdbxReaderErrors, HeaderChecksRunFirst)
{
    // Input shorter than a signature makes the reader throw, while the quick format check simply
    // answers false.
    EXPECT_EQ(formatErrorOf("abc"), "unexpected end of file: wanted 4 bytes at 0, 3 left");
    EXPECT_FALSE(KdbxReader::looksLikeKdbx("abc"));
    EXPECT_EQ(formatErrorOf("12345678 and more"), "not a KDBX file");
    EXPECT_FALSE(KdbxReader::looksLikeKdbx("12345678 and more"));
    const QByteArray signature = kdbxLeBytes(0x9AA2D903, 4) + kdbxLeBytes(0xB54BFB67, 4);
    // The version is one little-endian number with the major part in the upper 16 bits: 0x00020001
    // is 2.1.
    EXPECT_EQ(kdbxErrorOf<KdbxUnsupportedException>(
                  [&] { KdbxReader::read(signature + kdbxLeBytes(0x00020001, 4), password()); }),
              "unsupported KDBX version 2.1");
    // Version 3 header fields have a 1-byte id and a 2-byte length. These bytes are id 0, length 4
    // and four data bytes, so the header ends before any cipher was named.
    EXPECT_EQ(formatErrorOf(signature + kdbxLeBytes(0x00030001, 4) + QByteArray::fromHex("00040000000000")),
              "header names no cipher");
    // Version 4 widens the field length to 4 bytes, so ffffffff reads as -1.
    EXPECT_EQ(formatErrorOf(signature + kdbxLeBytes(0x00040000, 4) + QByteArray::fromHex("02ffffffff")),
              "negative header field length");
}

TEST(KdbxReaderErrors, Version4DamageIsToldApartFromWrongCredentials)
{
    const QByteArray good = kdbxFixture("v4_argon2d_aes.kdbx");
    QByteArray header = good;
    // A changed seed would also change the derived keys and look like a wrong password. The header
    // checksum needs no key and has to be compared first to tell the two apart.
    header[20] = char(header[20] ^ 1); // inside the master seed
    EXPECT_EQ(formatErrorOf(header), "header checksum does not match");

    // The search pattern is the closing header field: id 0, a 4-byte length of 4 and four data
    // bytes, 9 bytes in all. The sum is therefore the first offset behind the header.
    const qsizetype headerEnd = good.indexOf(QByteArray::fromHex("00040000000d0a0d0a")) + 9;
    QByteArray block = good;
    // Behind the header come a 32-byte checksum and a 32-byte HMAC, then the first block with a
    // 32-byte HMAC and a 4-byte size. 64 + 36 + 10 thus lands on data byte 10 of that block.
    block[headerEnd + 64 + 36 + 10] = char(block[headerEnd + 64 + 36 + 10] ^ 1);
    EXPECT_EQ(formatErrorOf(block), "block authentication failed: the file is damaged or truncated");
    const std::string cut = formatErrorOf(good.left(good.size() - 50));
    // Only the start of the message is compared, because the byte counts after it depend on the
    // fixture's size.
    EXPECT_EQ(cut.rfind("unexpected end of file: wanted ", 0), 0u) << cut;
}

TEST(KdbxReaderErrors, Version3DamageAndUnsupportedFeatures)
{
    const QByteArray good = kdbxFixture("v3_aes_kdf.kdbx");
    QByteArray middle = good;
    // Flipping one ciphertext bit in CBC mode garbles its whole 16-byte block and one bit of the
    // next. Which check notices first depends on where that falls, so the test only demands some
    // error.
    middle[good.size() - 400] = char(middle[good.size() - 400] ^ 1);
    EXPECT_NE(formatErrorOf(middle), "no error");
    // Cutting 5 bytes leaves a ciphertext that is no multiple of 16, which is reported as wrong
    // credentials.
    EXPECT_EQ(kdbxErrorOf<KdbxWrongCredentialsException>(
                  [&] { KdbxReader::read(good.left(good.size() - 5), password()); }),
              "KdbxWrongCredentialsException");

    QByteArray twofish = good;
    // Both cipher ids are 16 bytes long, so the swap leaves every later offset in the header
    // unchanged.
    twofish.replace(good.indexOf(KdbxCipher::aes256()), 16, KdbxCipher::twofish());
    EXPECT_EQ(kdbxErrorOf<KdbxUnsupportedException>([&] { KdbxReader::read(twofish, password()); }),
              "this database uses the Twofish cipher, which is not supported");

    QByteArray compression = good;
    // Field id 3, a 2-byte length of 4 and the little-endian value 1. Offset 3 in this pattern is
    // the low byte of the value, so writing 2 there selects an unknown algorithm.
    const qsizetype at = good.indexOf(QByteArray::fromHex("03040001000000"));
    // A failed search gives -1, and the write below would then hit the file signature instead.
    ASSERT_GT(at, 0);
    compression[at + 3] = 2;
    EXPECT_EQ(kdbxErrorOf<KdbxUnsupportedException>([&] { KdbxReader::read(compression, password()); }),
              "unsupported compression algorithm 2");
}

TEST(KdbxReader, CancelStopsBeforeTheBodyIsRead)
{
    // The flag is set before the call, and the exception has to come from the reader itself since
    // no parser runs here.
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(
        kdbxErrorOf<KdbxCancelledException>([&] {
            KdbxReader::read(kdbxFixture("v4_argon2d_aes.kdbx"), password(), KdbxWorkControl{&cancelled, {}});
        }),
        "KdbxCancelledException");
}

// The XML is already complete when the damaged bytes come up, so reading must continue to the end
// of the stream after the last element or the damage would go unnoticed.
TEST(KdbxReaderErrors, DamageBehindTheDocumentsLastElementIsStillFound)
{
    const QByteArray good = kdbxFixture("v3_aes_kdf.kdbx");
    QByteArray tail = good;
    tail[good.size() - 20] = char(tail[good.size() - 20] ^ 1); // the terminating block
    EXPECT_NE(formatErrorOf(tail), "no error");
    // The control case: the untouched fixture really gives this text, which is what makes the
    // inequality checks on damaged copies meaningful.
    EXPECT_EQ(formatErrorOf(good), "no error");
}

} // namespace
} // namespace quorvan
