#include "crypto_test_util.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/der.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/rsa_key_service.h"

#include <QProcess>

using namespace quorvan;
using namespace quorvan::test;

namespace {

class RsaKeyServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_pair = new RsaKeyPair(RsaKeyService().generateKeyPair());
        s_other = new RsaKeyPair(RsaKeyService().generateKeyPair());
    }
    static void TearDownTestSuite()
    {
        delete s_pair;
        delete s_other;
    }
    void SetUp() override
    {
        m_dir =
            freshDir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }

    QString path(const QString& name) const { return m_dir + QLatin1Char('/') + name; }

    // Runs the openssl command line; returns its exit code.
    static int openssl(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments);
        if (!process.waitForFinished(30000)) {
            return -1;
        }
        if (process.exitCode() != 0) {
            std::cerr << process.readAllStandardError().toStdString();
        }
        return process.exitCode();
    }

    static QStringList pssOptions()
    {
        return {"-pkeyopt", "digest:sha256",      "-pkeyopt", "rsa_padding_mode:pss",
                "-pkeyopt", "rsa_pss_saltlen:32", "-pkeyopt", "rsa_mgf1_md:sha256"};
    }
    static QStringList oaepOptions()
    {
        return {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                "-pkeyopt", "rsa_mgf1_md:sha256"};
    }

    static RsaKeyPair* s_pair;
    static RsaKeyPair* s_other;
    RsaKeyService rsa;
    QString m_dir;
};

RsaKeyPair* RsaKeyServiceTest::s_pair = nullptr;
RsaKeyPair* RsaKeyServiceTest::s_other = nullptr;

QByteArray pemDer(const QString& pem)
{
    QString body;
    for (const QString& line : pem.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("-----"))) {
            body += line;
        }
    }
    return base64::decode(body);
}

QString pem(const char* label, const QByteArray& der)
{
    return QStringLiteral("-----BEGIN %1-----\n%2\n-----END %1-----")
        .arg(QLatin1String(label), base64::encode(der));
}

} // namespace

TEST_F(RsaKeyServiceTest, PemLayoutAndPkcs1Members)
{
    const QStringList lines = s_pair->privateKey.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.first(), QStringLiteral("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_EQ(lines.last(), QStringLiteral("-----END RSA PRIVATE KEY-----"));
    for (qsizetype i = 1; i < lines.size() - 2; ++i) {
        EXPECT_EQ(lines[i].size(), 64);
    }
    EXPECT_TRUE(s_pair->publicKey.startsWith(QStringLiteral("-----BEGIN PUBLIC KEY-----\n")));
    EXPECT_TRUE(s_pair->publicKey.endsWith(QStringLiteral("\n-----END PUBLIC KEY-----")));

    const QList<der::Element> members = der::readMembers(der::readSingle(pemDer(s_pair->privateKey)).content);
    ASSERT_EQ(members.size(), 9);
    EXPECT_EQ(der::integerMagnitude(members[0]), QByteArray(1, '\0'));
    EXPECT_EQ(der::integerMagnitude(members[2]), hex("010001"));
    EXPECT_EQ(der::integerMagnitude(members[1]).size(), 256);
    EXPECT_EQ(pemDer(s_pair->publicKey).mid(4, 15), hex("300d06092a864886f70d0101010500"));
}

TEST_F(RsaKeyServiceTest, PublicKeyFromPrivateKeyIsTheSameText)
{
    EXPECT_EQ(rsa.publicKeyFromPrivateKeyPem(s_pair->privateKey), s_pair->publicKey);
}

TEST_F(RsaKeyServiceTest, OtherLayoutsReadAlike)
{
    const QString oneLine = pem("PUBLIC KEY", pemDer(s_pair->publicKey));
    QString blankLines = s_pair->publicKey;
    blankLines.replace(QLatin1Char('\n'), QStringLiteral("\n  \n"));
    EXPECT_TRUE(rsa.samePublicKey(oneLine, s_pair->publicKey));
    EXPECT_TRUE(rsa.samePublicKey(blankLines, s_pair->publicKey));
    EXPECT_FALSE(rsa.samePublicKey(s_other->publicKey, s_pair->publicKey));
    EXPECT_FALSE(rsa.samePublicKey(QStringLiteral("not a key"), s_pair->publicKey));
    QString crlf = s_pair->publicKey;
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    EXPECT_FALSE(rsa.samePublicKey(crlf, s_pair->publicKey));
    EXPECT_THROW(rsa.encrypt(QStringLiteral("x"), crlf), CryptoFormatError);
}

TEST_F(RsaKeyServiceTest, PssSignaturesVerifyOnlyUnchanged)
{
    const QByteArray message("challenge bytes");
    const QString a = rsa.signPss(message, s_pair->privateKey);
    const QString b = rsa.signPss(message, s_pair->privateKey);
    EXPECT_NE(a, b);
    EXPECT_EQ(base64::decode(a).size(), 256);
    EXPECT_TRUE(rsa.verifyPss(message, a, s_pair->publicKey));
    EXPECT_TRUE(rsa.verifyPss(message, b, s_pair->publicKey));
    EXPECT_FALSE(rsa.verifyPss("challenge byteS", a, s_pair->publicKey));
    QByteArray changed = base64::decode(a);
    changed[100] = char(changed[100] ^ 1);
    EXPECT_FALSE(rsa.verifyPss(message, base64::encode(changed), s_pair->publicKey));
    EXPECT_FALSE(rsa.verifyPss(message, base64::encode(changed.left(255)), s_pair->publicKey));
    EXPECT_FALSE(rsa.verifyPss(message, QStringLiteral("***"), s_pair->publicKey));
    EXPECT_FALSE(rsa.verifyPss(message, a, s_other->publicKey));
    EXPECT_FALSE(rsa.verifyPss(message, a, QStringLiteral("garbage")));
}

TEST_F(RsaKeyServiceTest, OaepRoundTripAndLimit)
{
    const QString a = rsa.encrypt(QStringLiteral("key ü"), s_pair->publicKey);
    const QString b = rsa.encrypt(QStringLiteral("key ü"), s_pair->publicKey);
    EXPECT_NE(a, b);
    EXPECT_EQ(base64::decode(a).size(), 256);
    EXPECT_EQ(rsa.decrypt(a, s_pair->privateKey), QStringLiteral("key ü"));
    EXPECT_EQ(rsa.decrypt(b, s_pair->privateKey), QStringLiteral("key ü"));
    EXPECT_EQ(rsa.decrypt(rsa.encrypt(QString(190, QLatin1Char('x')), s_pair->publicKey), s_pair->privateKey)
                  .size(),
              190);
    EXPECT_THROW(rsa.encrypt(QString(191, QLatin1Char('x')), s_pair->publicKey), CryptoError);
    EXPECT_THROW(rsa.decrypt(a, s_other->privateKey), CryptoError);
    QByteArray changed = base64::decode(a);
    changed[7] = char(changed[7] ^ 1);
    EXPECT_THROW(rsa.decrypt(base64::encode(changed), s_pair->privateKey), CryptoError);
}

TEST_F(RsaKeyServiceTest, InteroperatesWithOpensslCommandLine)
{
    writeFile(path("priv.pem"), s_pair->privateKey.toUtf8());
    writeFile(path("pub.pem"), s_pair->publicKey.toUtf8());
    const QByteArray message("interop message");
    writeFile(path("digest"), ossl::sha256(message));

    // Our signature, verified by openssl.
    writeFile(path("sig"), base64::decode(rsa.signPss(message, s_pair->privateKey)));
    EXPECT_EQ(openssl(QStringList{"pkeyutl", "-verify", "-pubin", "-inkey", path("pub.pem"), "-in",
                                  path("digest"), "-sigfile", path("sig")} +
                      pssOptions()),
              0);
    // openssl's signature, verified here.
    ASSERT_EQ(openssl(QStringList{"pkeyutl", "-sign", "-inkey", path("priv.pem"), "-in", path("digest"),
                                  "-out", path("sig2")} +
                      pssOptions()),
              0);
    EXPECT_TRUE(rsa.verifyPss(message, base64::encode(readFile(path("sig2"))), s_pair->publicKey));

    // Our ciphertext, decrypted by openssl.
    writeFile(path("ct"), base64::decode(rsa.encrypt(QStringLiteral("secret ü"), s_pair->publicKey)));
    ASSERT_EQ(openssl(QStringList{"pkeyutl", "-decrypt", "-inkey", path("priv.pem"), "-in", path("ct"),
                                  "-out", path("pt")} +
                      oaepOptions()),
              0);
    EXPECT_EQ(readFile(path("pt")), QStringLiteral("secret ü").toUtf8());
    // openssl's ciphertext, decrypted here.
    writeFile(path("pt2"), "from openssl");
    ASSERT_EQ(openssl(QStringList{"pkeyutl", "-encrypt", "-pubin", "-inkey", path("pub.pem"), "-in",
                                  path("pt2"), "-out", path("ct2")} +
                      oaepOptions()),
              0);
    EXPECT_EQ(rsa.decrypt(base64::encode(readFile(path("ct2"))), s_pair->privateKey),
              QStringLiteral("from openssl"));
}

TEST_F(RsaKeyServiceTest, ReadsKeysMadeByOpensslButNotPkcs8)
{
    ASSERT_EQ(
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path("p8.pem")}),
        0);
    ASSERT_EQ(openssl({"rsa", "-in", path("p8.pem"), "-traditional", "-out", path("p1.pem")}), 0);
    ASSERT_EQ(openssl({"pkey", "-in", path("p8.pem"), "-pubout", "-out", path("pub.pem")}), 0);
    const QString pkcs1 = QString::fromUtf8(readFile(path("p1.pem")));
    const QString pkcs8 = QString::fromUtf8(readFile(path("p8.pem")));
    const QString pub = QString::fromUtf8(readFile(path("pub.pem")));
    EXPECT_TRUE(rsa.samePublicKey(rsa.publicKeyFromPrivateKeyPem(pkcs1), pub));
    EXPECT_TRUE(rsa.verifyPss("m", rsa.signPss("m", pkcs1), pub));
    EXPECT_THROW_MESSAGE(rsa.signPss("m", pkcs8), CryptoFormatError,
                         "Invalid PKCS#1 private key: expected 9 members");
}

struct BrokenPem {
    const char* name;
    std::function<QString(const RsaKeyPair&)> text;
    bool asPrivate;
    QString message;
};
void PrintTo(const BrokenPem& c, std::ostream* os)
{
    *os << c.name;
}

class RsaBrokenPem : public RsaKeyServiceTest, public ::testing::WithParamInterface<BrokenPem> {};

TEST_P(RsaBrokenPem, RefusedWithItsError)
{
    const QString text = GetParam().text(*s_pair);
    if (GetParam().asPrivate) {
        EXPECT_THROW_MESSAGE(rsa.signPss("m", text), CryptoFormatError, GetParam().message);
        // Deriving the public key reads only n and e, so it does not check the primes.
        if (std::string(GetParam().name) != "wrongPrime") {
            EXPECT_THROW_MESSAGE(rsa.publicKeyFromPrivateKeyPem(text), CryptoFormatError, GetParam().message);
        }
    } else {
        EXPECT_THROW_MESSAGE(rsa.encrypt(QStringLiteral("m"), text), CryptoFormatError, GetParam().message);
        EXPECT_FALSE(rsa.verifyPss("m", rsa.signPss("m", s_pair->privateKey), text));
        EXPECT_FALSE(rsa.samePublicKey(text, text));
    }
}

namespace {
QByteArray privDer(const RsaKeyPair& p)
{
    return pemDer(p.privateKey);
}
QByteArray pubDer(const RsaKeyPair& p)
{
    return pemDer(p.publicKey);
}
// The private key with member i replaced.
QString privWithMember(const RsaKeyPair& p, int index, const QByteArray& encoded)
{
    QList<der::Element> members = der::readMembers(der::readSingle(privDer(p)).content);
    QList<QByteArray> out;
    for (int i = 0; i < members.size(); ++i) {
        out.append(i == index ? encoded : der::tlv(members[i].tag, members[i].content));
    }
    return pem("RSA PRIVATE KEY", der::sequence(out));
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, RsaBrokenPem,
    ::testing::Values(
        BrokenPem{"empty", [](const RsaKeyPair&) { return QString(); }, true, "PEM text has no body"},
        BrokenPem{"onlyBoundaries",
                  [](const RsaKeyPair&) {
                      return QStringLiteral("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----");
                  },
                  false, "PEM text has no body"},
        BrokenPem{"notBase64", [](const RsaKeyPair&) { return QStringLiteral("abc!"); }, false,
                  "Invalid Base64: character outside the alphabet at 3"},
        BrokenPem{"tooLong", [](const RsaKeyPair&) { return QString(70000, QLatin1Char('A')); }, true,
                  "PEM text is too long"},
        BrokenPem{"truncatedPrivate",
                  [](const RsaKeyPair& p) { return pem("RSA PRIVATE KEY", privDer(p).chopped(1)); }, true,
                  "Invalid DER: truncated content"},
        BrokenPem{"appendedPrivate",
                  [](const RsaKeyPair& p) { return pem("RSA PRIVATE KEY", privDer(p) + '\0'); }, true,
                  "Invalid DER: trailing bytes"},
        BrokenPem{"truncatedPublic",
                  [](const RsaKeyPair& p) { return pem("PUBLIC KEY", pubDer(p).left(40)); }, false,
                  "Invalid DER: truncated content"},
        BrokenPem{"indefiniteLength", [](const RsaKeyPair&) { return pem("PUBLIC KEY", hex("3080020100")); },
                  false, "Invalid DER: indefinite length"},
        BrokenPem{"hugeLength", [](const RsaKeyPair&) { return pem("PUBLIC KEY", hex("3084ffffffff00")); },
                  false, "Invalid DER: length too large"},
        BrokenPem{"notSequence", [](const RsaKeyPair&) { return pem("PUBLIC KEY", hex("020101")); }, false,
                  "Invalid SubjectPublicKeyInfo: not a SEQUENCE"},
        BrokenPem{
            "emptyBitString",
            [](const RsaKeyPair&) {
                return pem("PUBLIC KEY", der::sequence({hex("300d06092a864886f70d0101010500"), hex("0300")}));
            },
            false, "Invalid SubjectPublicKeyInfo: subjectPublicKey is null or empty"},
        BrokenPem{"noBitString",
                  [](const RsaKeyPair&) { return pem("PUBLIC KEY", der::sequence({hex("0500")})); }, false,
                  "Invalid SubjectPublicKeyInfo: subjectPublicKey is null or empty"},
        BrokenPem{"privateAsPublic", [](const RsaKeyPair& p) { return p.privateKey; }, false,
                  "Invalid SubjectPublicKeyInfo: subjectPublicKey is null or empty"},
        BrokenPem{"publicAsPrivate", [](const RsaKeyPair& p) { return p.publicKey; }, true,
                  "Invalid PKCS#1 private key: expected 9 members"},
        BrokenPem{"eightMembers",
                  [](const RsaKeyPair& p) {
                      QList<QByteArray> out;
                      for (const auto& m : der::readMembers(der::readSingle(privDer(p)).content).mid(0, 8)) {
                          out.append(der::tlv(m.tag, m.content));
                      }
                      return pem("RSA PRIVATE KEY", der::sequence(out));
                  },
                  true, "Invalid PKCS#1 private key: expected 9 members"},
        BrokenPem{"memberNotInteger", [](const RsaKeyPair& p) { return privWithMember(p, 4, hex("0500")); },
                  true, "Invalid PKCS#1 private key: expected INTEGER members"},
        BrokenPem{"negativeInteger", [](const RsaKeyPair& p) { return privWithMember(p, 3, hex("0201ff")); },
                  true, "Invalid DER: negative INTEGER"},
        BrokenPem{"emptyInteger", [](const RsaKeyPair& p) { return privWithMember(p, 3, hex("0200")); }, true,
                  "Invalid DER: expected an INTEGER"},
        BrokenPem{"evenModulus",
                  [](const RsaKeyPair& p) { return privWithMember(p, 1, der::integer(hex("0100"))); }, true,
                  "Invalid RSA modulus"},
        BrokenPem{"wrongPrime",
                  [](const RsaKeyPair& p) { return privWithMember(p, 4, der::integer(hex("05"))); }, true,
                  "Invalid RSA private key: modulus is not p * q"}),
    [](const auto& info) { return std::string(info.param.name); });
