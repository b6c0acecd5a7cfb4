/*
 * Exercises the sealing, signing, opening and text form of sync packages, both against stored
 * golden vectors and against packages made on the spot. Most cases go through `seal` and `open`,
 * which fix the device ids and golden keys, so a test names only what it varies. Sealing encrypts
 * the payload to the recipient's public key and signs the envelope with the sender's private key;
 * opening checks the envelope and signature under the same purpose before it decrypts. Key pairs,
 * the golden JSON and the crypto service are built once on first use and shared, so tests must
 * treat them as read-only.
 */
#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/crypto_service.h"
#include "services/sync/sync_crypto_service.h"

#include "services/sync/engine/golden_package.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/device_crypto.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <functional>

using namespace quorvan;
using namespace quorvan::sync;
using quorvan::test::awaitTask;

namespace {

const nlohmann::json& golden()
{
    // Parsed on the first call and kept until the program ends, so the references handed out stay
    // valid. A case that wants to change a field must copy the object first, as the tests with an
    // erased or replaced key do.
    static const nlohmann::json j = nlohmann::json::parse(kGoldenPackageJson);
    return j;
}

QString text(const nlohmann::json& j, const char* key)
{
    // Both `at` and `get` throw when the key is absent or its value is not a string, so a damaged
    // vector fails at once instead of yielding an empty key or id.
    return QString::fromStdString(j.at(key).get<std::string>());
}

// Key pairs are slow to make: the two golden pairs plus one made here serve every case.
struct Keys {
    // These four must come from the golden JSON and not be generated: the golden package was
    // signed and encrypted with the matching halves and opens with no others.
    QString senderPublic = text(golden(), "senderPublicKey");
    QString senderPrivate = text(golden(), "senderPrivateKey");
    QString recipientPublic = text(golden(), "recipientPublicKey");
    QString recipientPrivate = text(golden(), "recipientPrivateKey");
    // A pair unrelated to the golden ones. Later cases use it in turn as the wrong recipient key,
    // the sender's new signing key and the recipient's previous key.
    RsaKeyPair other = RsaKeyService().generateKeyPair();
};
const Keys& keys()
{
    static const Keys k;
    return k;
}

// The package sealing alone, over crypto of its own (it sends its crypto worker nothing, so that
// thread never starts).
const SyncCryptoService& service()
{
    // Static because the function returns a reference to a member of it; a local object would
    // leave callers with a dangling reference.
    static const quorvan::test::DeviceCrypto device;
    return device.packages;
}

const QString kSender = QStringLiteral("device-sender");
const QString kRecipient = QStringLiteral("device-recipient");
// Default purpose of both `seal` and `open`. The purpose is part of the signed bytes, so the two
// helpers must agree on it or each plain round trip would end in a signature failure.
const QString kPush = PackagePurpose::request(QStringLiteral("/sync/push"));

// Passing `std::nullopt` as the request id makes the service choose one; leaving the argument out
// gives the fixed "req-1", which the tamper table relies on for its matching and mismatching ids.
SyncPackage seal(const Payload& payload, const QString& purpose = kPush,
                 std::optional<QString> requestId = QStringLiteral("req-1"))
{
    return awaitTask(service().encryptForDevice(payload, purpose, kRecipient, keys().recipientPublic, kSender,
                                                keys().senderPrivate, requestId));
}

// With no expected request id the package's own id is not compared with anything, so packages with
// a generated id open too. Note the argument order of `openPackage`: expected id before sender,
// and the recipient's private key last.
Payload open(const SyncPackage& p, const QString& purpose = kPush,
             std::optional<QString> expectedRequestId = std::nullopt)
{
    return awaitTask(service().openPackage(kRecipient, expectedRequestId, kSender, p, purpose,
                                           keys().senderPublic, keys().recipientPrivate));
}

// Turns the outcome into a string so that one comparison covers refusal and success. Only
// PackageAuthException is translated; another kind of exception passes through and fails the test,
// so a decryption error cannot pass for a refusal reason.
QString authReason(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const PackageAuthException& e) {
        return e.reason();
    }
    return QStringLiteral("(accepted)");
}

} // namespace

TEST(SyncPackageFormat, SignedBytesMatchTheIndependentVector)
{
    const SyncPackage fixed = SyncPackage::fromJson(golden().at("fixedPackage"));
    const QString purpose = text(golden(), "purpose");
    const QByteArray bytes = fixed.signedBytes(purpose);
    // Only the digest of the signed bytes is stored in the vector, so a mismatch here tells that
    // something moved but not what; the prefix check that follows narrows it down.
    EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString(),
              golden().at("fixedSignedBytesSha256").get<std::string>());
    // The bytes open with a four-byte big-endian length and then the label: 0x17 is 23, the length
    // of "quorvan-sync-package-v1", which makes 27 in all. The explicit 27 is needed because the
    // literal starts with zero bytes, where a length found by scanning would stop.
    EXPECT_EQ(bytes.left(4 + 23), QByteArray("\0\0\0\x17quorvan-sync-package-v1", 27));
    EXPECT_EQ(fixed.signedBytes(PackagePurpose::request(QStringLiteral("sync/negotiate"))), bytes);
    // The signature field is left out of what is signed. Otherwise the sender could not compute a
    // signature and then store it in the same package.
    EXPECT_EQ(fixed.withSignature(QStringLiteral("x")).signedBytes(purpose), bytes);
}

TEST(SyncPackageFormat, JsonFormKeepsKeyOrderAndRoundTrips)
{
    const SyncPackage fixed = SyncPackage::fromJson(golden().at("fixedPackage"));
    // Compared as raw text because the order of keys is part of the expectation; comparing parsed
    // objects would let a reordering through.
    EXPECT_EQ(
        fixed.toJsonText().toStdString(),
        R"({"senderDeviceId":"device-sender","recipientDeviceId":"device-recipient","encryptedSessionKey":"RVNL",)"
        R"("nonce":"Tk9OQ0U=","ciphertext":"Q1Q=","mac":"TUFD","timestamp":1765000000123,)"
        R"("requestId":"cmVxdWVzdC1pZC0wMDAwMQ==","alg":"rsa-pss-sha256","keyVersion":1,"signature":""})");
    EXPECT_EQ(SyncPackage::fromJsonText(fixed.toJsonText()), fixed);
}

TEST(SyncPackageFormat, OpensAPackageSealedByAnIndependentImplementation)
{
    const SyncPackage p = SyncPackage::fromJson(golden().at("package"));
    const Payload payload =
        awaitTask(service().openPackage(kRecipient, p.requestId, kSender, p, text(golden(), "purpose"),
                                        keys().senderPublic, keys().recipientPrivate));
    // The payload is dumped and parsed again so that both sides are plain `nlohmann::json` values,
    // which compare by content whatever order the keys were written in.
    EXPECT_EQ(nlohmann::json::parse(payload.dump()), golden().at("payload"));
}

TEST(SyncPackageFormat, ReadingDefaultsAndTypeErrors)
{
    // Three fields are lenient: an absent request id reads as empty, an absent key version as 0
    // and a null signature as empty. Reading therefore succeeds on an unsigned envelope, and it is
    // left to opening to refuse it.
    nlohmann::json j = golden().at("fixedPackage");
    j.erase("requestId");
    j.erase("keyVersion");
    j["signature"] = nullptr;
    const SyncPackage p = SyncPackage::fromJson(j);
    EXPECT_TRUE(p.requestId.isEmpty());
    EXPECT_EQ(p.keyVersion, 0);
    EXPECT_TRUE(p.signature.isEmpty());

    // The other fields tried here are strict. A timestamp must be a whole JSON number, so the same
    // digits in quotes and 1.5 are both refused, and a null nonce is an error although a null
    // signature is not.
    for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"timestamp", "1765000000123"}, {"nonce", nullptr}, {"mac", 5}, {"timestamp", 1.5}}) {
        nlohmann::json bad = golden().at("fixedPackage");
        bad[key] = value;
        EXPECT_THROW(SyncPackage::fromJson(bad), SyncFormatError) << key;
    }
    nlohmann::json missing = golden().at("fixedPackage");
    missing.erase("senderDeviceId");
    EXPECT_THROW(SyncPackage::fromJson(missing), SyncFormatError);
    EXPECT_THROW(SyncPackage::fromJsonText("[1]"), SyncFormatError);
    EXPECT_THROW(SyncPackage::fromJsonText(QByteArray(SyncPackage::kMaxJsonBytes + 1, ' ')), SyncFormatError);
}

// A long ciphertext is taken out past the JSON parser whatever space surrounds the envelope's
// tokens; one that cannot be taken out (an escape in it) is refused unread past the short bound.
TEST(SyncPackageFormat, LongCiphertextIsReadPastTheParserOrRefused)
{
    // Twice the bound for handing a whole text to the parser, so this ciphertext can only be
    // accepted by the path that lifts it out of the text.
    const std::string ciphertext(2 * SyncPackage::kMaxWholeJsonBytes, 'A');
    // Splices the value into already dumped text instead of assigning it to the JSON object, so a
    // backslash in it reaches the reader as a raw JSON escape. The indent of 2 puts a space after
    // each colon and line breaks between fields, which the search string has to match.
    const auto envelope = [](const std::string& value) {
        nlohmann::json j = golden().at("fixedPackage");
        j["ciphertext"] = "";
        std::string text = j.dump(2);
        const std::string empty = R"("ciphertext": "")";
        const auto at = text.find(empty);
        return QByteArray::fromStdString(text.replace(at, empty.size(), R"("ciphertext": ")" + value + '"'));
    };
    const QByteArray whole = envelope(ciphertext);
    const SyncPackage read = SyncPackage::fromJsonText(whole);
    EXPECT_EQ(read.ciphertext, QByteArray::fromStdString(ciphertext));
    EXPECT_EQ(read.senderDeviceId, text(golden().at("fixedPackage"), "senderDeviceId"));
    // Read where it stands in the text, not copied; a change to it leaves the text as it was.
    const qsizetype at = read.ciphertext.constData() - whole.constData();
    // The offset of the ciphertext's data within the input buffer. A copy would live at an
    // unrelated address, and the two bounds place the view wholly inside `whole`, which must stay
    // alive and unmodified for the comparison to mean anything.
    EXPECT_GT(at, 0);
    EXPECT_LE(at + read.ciphertext.size(), whole.size());
    SyncPackage changed = read;
    // Writing through the non-const index makes `changed` take a buffer of its own; the checks
    // below confirm that neither the input text nor `read`, which shared the data, sees the 'B'.
    changed.ciphertext[0] = 'B';
    EXPECT_EQ(whole.at(at), 'A');
    EXPECT_EQ(read.ciphertext.at(0), 'A');
    EXPECT_EQ(changed.ciphertext.left(2), "BA");
    EXPECT_THROW(SyncPackage::fromJsonText(envelope("\\/" + ciphertext)), SyncFormatError);
    // The same escape in a short text goes through the JSON parser, which turns `\/` into a plain
    // slash, giving "/Q1Q=". The refusal above is thus about length and escape together, not about
    // the escape alone.
    const SyncPackage shortOne = SyncPackage::fromJsonText(envelope("\\/Q1Q="));
    EXPECT_EQ(shortOne.ciphertext, QByteArray("/Q1Q="));
}

TEST(SyncPackageSeal, RoundTripsAndEachSealingIsFresh)
{
    const Payload payload = {{"a", 1}, {"b", {true, nullptr}}};
    // No request id is given, so each sealing must make its own. Two packages of the same payload
    // and purpose then have to differ in id, wrapped session key, nonce, ciphertext and signature;
    // a repeated key and nonce pair would break GCM's secrecy.
    const SyncPackage first = seal(payload, kPush, std::nullopt);
    const SyncPackage second = seal(payload, kPush, std::nullopt);
    EXPECT_EQ(open(first).dump(), payload.dump());
    EXPECT_EQ(first.alg, QStringLiteral("rsa-pss-sha256"));
    EXPECT_EQ(first.keyVersion, 1);
    EXPECT_EQ(first.requestId.size(), 24);
    EXPECT_NE(first.requestId, second.requestId);
    EXPECT_NE(first.encryptedSessionKey, second.encryptedSessionKey);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_NE(first.signature, second.signature);
    EXPECT_EQ(open(seal(Payload::object())).dump(), "{}");
    // Key order and white space of the envelope are not signed.
    const nlohmann::json reordered = nlohmann::json::parse(first.toJsonText().toStdString());
    // Plain `nlohmann::json` keeps object keys sorted, so parsing and dumping is enough to change
    // the order, and the indent adds the white space. The signature still holds because it covers
    // the field values, not the envelope's text.
    EXPECT_EQ(open(SyncPackage::fromJsonText(QByteArray::fromStdString(reordered.dump(2)))).dump(),
              payload.dump());
}

TEST(SyncPackageSeal, TheSealedTextIsThePackagesOwnText)
{
    // The text is put together around the ciphertext and the signature; it must read back as the
    // same package, for a chunk-sized body as for an empty one.
    for (const Payload& payload : {Payload::object(), Payload{{"data", std::string(400'000, 'q')}}}) {
        // `sealForDevice` returns the package along with its finished text. The two are built
        // separately, so both directions are compared: package to text, and text back to package.
        const SealedPackage sealed = awaitTask(service().sealForDevice(
            payload, kPush, kRecipient, keys().recipientPublic, kSender, keys().senderPrivate, std::nullopt));
        EXPECT_EQ(sealed.text, sealed.package.toJsonText());
        EXPECT_EQ(SyncPackage::fromJsonText(sealed.text), sealed.package);
        EXPECT_EQ(open(SyncPackage::fromJsonText(sealed.text)).dump(), payload.dump());
    }
}

TEST(SyncPackageSeal, BytesTravelAsTheBase64OfThePayloadsLastField)
{
    QByteArray chunk(262'144, Qt::Uninitialized);
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        // A repeatable scatter of byte values without a random source: index 1 gives 2654435761 >>
        // 13 = 324027, whose low byte is 187, and index 2 gives 119. The chunk's 262144 bytes
        // leave one over after division by 3, so its Base64 ends in "==".
        chunk[i] = char(i * 2654435761U >> 13);
    }
    const Payload fields{{"fileId", "f1"}, {"canServe", true}};
    Payload whole = fields;
    // Added after the other fields so that it is dumped last, which is where OutgoingPayload
    // places its raw bytes. If the position or name differed, the text comparison below would fail
    // although the content was the same.
    whole["data"] = chunk.toBase64().toStdString();
    const SealedPackage sealed = awaitTask(
        service().sealForDevice(OutgoingPayload(fields, chunk), kPush, kRecipient, keys().recipientPublic,
                                kSender, keys().senderPrivate, std::nullopt));
    EXPECT_EQ(sealed.text, sealed.package.toJsonText());
    EXPECT_EQ(OutgoingPayload(fields, chunk).text(), whole.dump());
    EXPECT_EQ(open(SyncPackage::fromJsonText(sealed.text)).dump(), whole.dump());
}

// A page as the last version sealed and read it: every text written and read by the JSON library
// alone, the Base64 by Qt's.
QByteArray sealTheOldWay(const Payload& payload)
{
    const RsaKeyService rsa;
    const QByteArray key = CryptoService::generateKey();
    const QByteArray nonce = CryptoService::generateSalt(12);
    const std::string plain = payload.dump();
    // GCM ciphertext has exactly the length of its plaintext, so the box needs no room for
    // padding; the 16-byte tag is kept apart and travels in the `mac` field.
    QByteArray box(qsizetype(plain.size()), Qt::Uninitialized);
    QByteArray tag(16, Qt::Uninitialized);
    const auto u = [](const char* p) { return reinterpret_cast<const unsigned char*>(p); };
    // No additional data is passed to GCM, so the tag covers the ciphertext alone. The sender,
    // recipient, timestamp and other envelope fields are bound by the signature instead.
    gcm::encrypt(u(key.constData()), u(nonce.constData()), nullptr, 0, u(plain.data()), plain.size(),
                 reinterpret_cast<unsigned char*>(box.data()), reinterpret_cast<unsigned char*>(tag.data()));
    SyncPackage p;
    p.senderDeviceId = kSender;
    p.recipientDeviceId = kRecipient;
    // What RSA encrypts is the Base64 text of the session key, not its raw bytes; `openTheOldWay`
    // undoes the two steps in the opposite order.
    p.encryptedSessionKey = rsa.encrypt(QString::fromLatin1(key.toBase64()), keys().recipientPublic);
    p.nonce = QString::fromLatin1(nonce.toBase64());
    p.ciphertext = box.toBase64();
    p.mac = QString::fromLatin1(tag.toBase64());
    p.timestamp = 1765000000123;
    p.requestId = QStringLiteral("req-old");
    p.alg = QString::fromLatin1(SyncPackage::kAlgorithm);
    p.keyVersion = 1;
    // Must come after every other field is filled in, since the signature is taken over their
    // values; setting one later would make the package fail with "bad_signature".
    p.signature = rsa.signPss(p.signedBytes(kPush), keys().senderPrivate);
    return QByteArray::fromStdString(p.toJson().dump());
}

// The payload's text as the last version read it from a page's text.
std::string openTheOldWay(const QByteArray& text)
{
    const RsaKeyService rsa;
    const SyncPackage p = SyncPackage::fromJson(nlohmann::json::parse(text.toStdString()));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. A failure is recorded and the decryption still runs.
    EXPECT_TRUE(rsa.verifyPss(p.signedBytes(kPush), p.signature, keys().senderPublic));
    const QByteArray key =
        QByteArray::fromBase64(rsa.decrypt(p.encryptedSessionKey, keys().recipientPrivate).toLatin1());
    const QByteArray nonce = QByteArray::fromBase64(p.nonce.toLatin1());
    const QByteArray tag = QByteArray::fromBase64(p.mac.toLatin1());
    const QByteArray box = QByteArray::fromBase64(p.ciphertext);
    std::string plain(std::size_t(box.size()), '\0');
    const auto u = [](const char* p) { return reinterpret_cast<const unsigned char*>(p); };
    EXPECT_TRUE(gcm::decrypt(u(key.constData()), u(nonce.constData()), nullptr, 0, u(box.constData()),
                             std::size_t(box.size()), reinterpret_cast<unsigned char*>(plain.data()),
                             u(tag.constData())));
    return plain;
}

// Pages sealed by this version and by the last read the same on either side, and this version's
// texts are the library's own byte for byte: the page's bulk, written and read past the library,
// changes nothing on the wire.
TEST(SyncPackageSeal, APageSealedEitherWayOpensEitherWay)
{
    QByteArray bytes(600'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i * 2654435761U >> 13);
    }
    const std::string bulk = bytes.toBase64().toStdString();
    // Four shapes of page: the bulk alone, the bulk after fields with quotes and a non-ASCII
    // letter, a bulk ending in a backslash that JSON must escape and so is not pure Base64, and a
    // "changes" that is an array. The last two keep the handling of ordinary values honest. The
    // 600000 bytes give 800000 Base64 characters without padding.
    for (const Payload& page :
         {Payload{{"changes", bulk}},
          Payload{{"hasMore", true}, {"note", "a \"quoted\" \u00e9"}, {"changes", bulk}},
          Payload{{"changes", bulk + "\\"}}, Payload{{"changes", {1, 2}}}}) {
        const SyncPackage read = awaitTask(service().readPackage(sealTheOldWay(page)));
        EXPECT_EQ(awaitTask(service().openPackage(kRecipient, QStringLiteral("req-old"), kSender, read, kPush,
                                                  keys().senderPublic, keys().recipientPrivate)),
                  page);

        const SealedPackage sealed = awaitTask(service().sealForDevice(
            page, kPush, kRecipient, keys().recipientPublic, kSender, keys().senderPrivate, std::nullopt));
        EXPECT_EQ(sealed.text, QByteArray::fromStdString(sealed.package.toJson().dump()));
        EXPECT_EQ(openTheOldWay(sealed.text), page.dump());
    }
}

// One row of the table: `change` alters an already sealed package, and the later fields alter what
// the opener expects. The defaults describe a call that succeeds, so a row lists only its
// deviation. Nothing is signed again after `change`.
struct TamperCase {
    const char* name;
    const char* reason;
    std::function<void(SyncPackage&)> change;
    QString purpose = kPush;
    QString expectedSender = kSender;
    QString localId = kRecipient;
    bool emptySenderKey = false;
    std::optional<QString> expectedRequestId = std::nullopt;
};

class SyncPackageTamper : public ::testing::TestWithParam<TamperCase> {};

// Rows with two faults pin the order of checks. A wrong sender and recipient together report the
// sender; a cleared request id reports "no_request_id" although the signature no longer fits
// either; a changed timestamp with a wrong expected id reports "bad_signature".
TEST_P(SyncPackageTamper, RefusesWithTheFirstFailingReason)
{
    const TamperCase& c = GetParam();
    SyncPackage p = seal({{"x", 1}});
    c.change(p);
    EXPECT_EQ(authReason([&] {
                  awaitTask(service().openPackage(
                      c.localId, c.expectedRequestId, c.expectedSender, p, c.purpose,
                      c.emptySenderKey ? QString() : keys().senderPublic, keys().recipientPrivate));
              }),
              QString::fromLatin1(c.reason));
}

// Leaves the package as sealed, for rows where only the caller's expectations are wrong.
const auto same = [](SyncPackage&) {};
// The MAC row swaps 'A' and 'B' so that the first character changes whatever it was. The last row
// is the control: it must be accepted, and its purpose, written without the leading slash, must
// equal the one used for sealing.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncPackageTamper,
    ::testing::Values(
        TamperCase{"other_sender", "sender_mismatch", same, kPush, QStringLiteral("device-x")},
        TamperCase{"other_recipient", "recipient_mismatch", same, kPush, kSender, QStringLiteral("device-x")},
        TamperCase{"sender_checked_before_recipient", "sender_mismatch",
                   [](SyncPackage& p) { p.recipientDeviceId = QStringLiteral("x"); }, kPush,
                   QStringLiteral("y")},
        TamperCase{"other_alg", "unsigned", [](SyncPackage& p) { p.alg = QStringLiteral("rsa-pkcs1"); }},
        TamperCase{"no_signature", "unsigned", [](SyncPackage& p) { p.signature.clear(); }},
        TamperCase{"no_sender_key", "no_sender_key", same, kPush, kSender, kRecipient, true},
        TamperCase{"no_request_id", "no_request_id", [](SyncPackage& p) { p.requestId.clear(); }},
        TamperCase{"changed_mac_char", "bad_signature",
                   [](SyncPackage& p) { p.mac[0] = p.mac[0] == QLatin1Char('A') ? 'B' : 'A'; }},
        TamperCase{"changed_timestamp", "bad_signature", [](SyncPackage& p) { ++p.timestamp; }},
        TamperCase{"key_version_zero", "bad_signature", [](SyncPackage& p) { p.keyVersion = 0; }},
        TamperCase{"changed_request_id", "bad_signature",
                   [](SyncPackage& p) { p.requestId = QStringLiteral("r"); }},
        TamperCase{"response_purpose", "bad_signature", same,
                   PackagePurpose::response(QStringLiteral("/sync/push"))},
        TamperCase{"other_route", "bad_signature", same,
                   PackagePurpose::request(QStringLiteral("/sync/pull"))},
        TamperCase{"other_request_id", "request_mismatch", same, kPush, kSender, kRecipient, false,
                   QStringLiteral("req-2")},
        TamperCase{"signature_before_request_id", "bad_signature", [](SyncPackage& p) { ++p.timestamp; },
                   kPush, kSender, kRecipient, false, QStringLiteral("req-2")},
        TamperCase{"untouched", "(accepted)", same, PackagePurpose::request(QStringLiteral("sync/push")),
                   kSender, kRecipient, false, QStringLiteral("req-1")}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

// The envelope and signature are genuine here, so the failure comes only when the session key is
// unwrapped. Callers can thus tell a key problem from a refused sender, and the empty last handler
// is the expected way out.
TEST(SyncPackageOpen, AWrongKeyIsNotAnAuthenticationFailure)
{
    const SyncPackage p = seal({{"x", 1}});
    try {
        awaitTask(service().openPackage(kRecipient, std::nullopt, kSender, p, kPush, keys().senderPublic,
                                        keys().other.privateKey));
        FAIL() << "opened with the wrong key";
    } catch (const PackageAuthException&) {
        FAIL() << "reported as an authentication failure";
    } catch (const QuorvanError&) {
    }
}

TEST(SyncPackageOpen, CountersignatureWithThePreviousKeyStandsInForTheSignature)
{
    // The sender signs with its new key (other) and countersigns with the previous one on record.
    const SyncPackage p = awaitTask(service().encryptForDevice(
        {{"k", "v"}}, kPush, kRecipient, keys().recipientPublic, kSender, keys().other.privateKey));
    const QString counter = service().countersign(p, kPush, keys().senderPrivate);
    EXPECT_TRUE(service().verifyCountersignature(p, kPush, counter, keys().senderPublic));
    // An absent countersignature or an absent key yields false and not an exception, and a
    // countersignature made for a request does not hold for the response on the same route.
    EXPECT_FALSE(service().verifyCountersignature(p, kPush, QString(), keys().senderPublic));
    EXPECT_FALSE(service().verifyCountersignature(p, kPush, counter, QString()));
    EXPECT_FALSE(service().verifyCountersignature(p, PackagePurpose::response(QStringLiteral("/sync/push")),
                                                  counter, keys().senderPublic));
    const OpenedPackage opened = awaitTask(service().openPackageWithFallback(
        kRecipient, kSender, std::nullopt, p, keys().recipientPrivate, kPush, keys().senderPublic, counter));
    EXPECT_EQ(opened.payload.dump(), R"({"k":"v"})");
    // `usedFallback` speaks of the recipient's decryption key alone. Here the current private key
    // opened the package, so it stays false even though the countersignature took the place of the
    // signature.
    EXPECT_FALSE(opened.usedFallback);
    EXPECT_EQ(authReason([&] {
                  awaitTask(service().openPackageWithFallback(kRecipient, kSender, std::nullopt, p,
                                                              keys().recipientPrivate, kPush,
                                                              keys().senderPublic));
              }),
              QStringLiteral("bad_signature"));
}

TEST(SyncPackageOpen, PreviousPrivateKeyOpensAPackageSealedToTheOldKey)
{
    // Sealed to the recipient's previous public key (other); the recipient's own key is now recipientPrivate.
    const SyncPackage p = awaitTask(service().encryptForDevice(
        {{"old", true}}, kPush, kRecipient, keys().other.publicKey, kSender, keys().senderPrivate));
    // The third argument is the recipient's previous private key, the fifth its current one. The
    // current key cannot unwrap this session key, so the previous one is used and `usedFallback`
    // reports it; without a previous key the CryptoError reaches the caller.
    const OpenedPackage opened =
        awaitTask(service().openPackageWithFallback(kRecipient, kSender, keys().other.privateKey, p,
                                                    keys().recipientPrivate, kPush, keys().senderPublic));
    EXPECT_TRUE(opened.usedFallback);
    EXPECT_EQ(opened.payload.dump(), R"({"old":true})");
    EXPECT_THROW(
        awaitTask(service().openPackageWithFallback(kRecipient, kSender, std::nullopt, p,
                                                    keys().recipientPrivate, kPush, keys().senderPublic)),
        CryptoError);
}

TEST(SyncPackageFormat, ControlFormCarriesTheCountersignature)
{
    ControlForm form{SyncPackage::fromJson(golden().at("fixedPackage")), QStringLiteral("c2ln"),
                     std::nullopt};
    const ControlForm back = ControlForm::fromJsonText(QByteArray::fromStdString(form.toJson().dump()));
    EXPECT_EQ(back.package, form.package);
    EXPECT_EQ(back.previousKeySignature, form.previousKeySignature);
    EXPECT_FALSE(back.syncPublicKey);
    // The inner package goes through type checks too: a number where an object belongs is a format
    // error.
    EXPECT_THROW(ControlForm::fromJsonText(R"({"package":1})"), SyncFormatError);
}
