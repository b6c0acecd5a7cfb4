/*
 * Drives the SRP client through whole logins against a small server built here directly on OpenSSL
 * big numbers, so a proof is accepted only when both ends agree on hashing, padding and encoding.
 * A typical test makes a verifier, builds the server from it, calls startLogin() for A, hands B to
 * generateClientProof(), and carries M1 to the server and M2 back to verifyServerProof(). The
 * client holds state between these calls, so their order matters, and the salt has to be set
 * before the proof unless x is passed in. Other tests cover the group, email case, refused server
 * values and calls made too early.
 */
#include "crypto_test_util.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/srp_client_service.h"

#include <openssl/rand.h>
#include <openssl/srp.h>

using namespace quorvan;
using namespace quorvan::test;

namespace {

// The server side of SRP-6a, written apart from the client: v = g^x, B = k·v + g^b,
// S = (A · v^u)^b, M1 = H(PAD(A) | PAD(B) | PAD(S)), M2 = H(PAD(A) | M1 | PAD(S)).
class TestServer {
  public:
    // sentOffsetByN: the server sends B + N, which the client must hash as received.
    explicit TestServer(const QString& verifierBase64, bool sentOffsetByN = false)
    {
        // The length is given as a literal, so modulus() has to supply 256 big-endian bytes, the
        // size of a 2048-bit N.
        N.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(SrpClientService::modulus().constData()),
                          256, nullptr));
        g.reset(BN_new());
        BN_set_word(g.get(), 2);
        v = bn(base64::decode(verifierBase64));
        b.reset(BN_new());
        BN_rand(b.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        // g is hashed at full width: 2 goes in as 255 zero bytes followed by 0x02.
        const ossl::Bn k = bn(H(padded(N.get()) + padded(g.get())));
        ossl::Bn kv(BN_new());
        ossl::Bn gb(BN_new());
        B.reset(BN_new());
        BN_mod_mul(kv.get(), k.get(), v.get(), N.get(), ctx.get());
        BN_mod_exp(gb.get(), g.get(), b.get(), N.get(), ctx.get());
        BN_mod_add(B.get(), kv.get(), gb.get(), N.get(), ctx.get());
        // Added after the reduction, so B stays above N. S is unchanged because the extra N
        // vanishes modulo N, but u, M1 and M2 hash the larger number.
        if (sentOffsetByN) {
            BN_add(B.get(), B.get(), N.get());
        }
    }

    // Leading zero bytes are dropped on the wire, so the client has to pad B again before hashing
    // it.
    QString publicValue() const { return base64::encode(minimal(B.get())); }

    // Checks the client's M1 for A; returns M2, or nothing when M1 is wrong.
    std::optional<QString> verify(const QString& aBase64, const QString& m1Base64)
    {
        // Works with the b and B chosen in the constructor, so A must belong to a login that was
        // given this server's publicValue().
        const ossl::Bn A = bn(base64::decode(aBase64));
        const ossl::Bn u = bn(H(padded(A.get()) + padded(B.get())));
        ossl::Bn vu(BN_new());
        ossl::Bn base(BN_new());
        ossl::Bn S(BN_new());
        BN_mod_exp(vu.get(), v.get(), u.get(), N.get(), ctx.get());
        BN_mod_mul(base.get(), A.get(), vu.get(), N.get(), ctx.get());
        BN_mod_exp(S.get(), base.get(), b.get(), N.get(), ctx.get()); // B mod N is the same either way
        const QByteArray m1 = H(padded(A.get()) + padded(B.get()) + padded(S.get()));
        // The encoded strings are compared, so the client must use the same Base64 form as well as
        // the same digest.
        if (base64::encode(m1) != m1Base64) {
            return std::nullopt;
        }
        return base64::encode(H(padded(A.get()) + m1 + padded(S.get())));
    }

  private:
    static QByteArray H(const QByteArray& data) { return ossl::sha256(data); }
    static ossl::Bn bn(const QByteArray& bytes)
    {
        return ossl::Bn(
            BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), nullptr));
    }
    // Big-endian bytes without leading zeros; zero itself gives an empty array.
    static QByteArray minimal(const BIGNUM* n)
    {
        QByteArray out(BN_num_bytes(n), '\0');
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
        return out;
    }
    static QByteArray padded(const BIGNUM* n)
    {
        // BN_bn2binpad() fails when the number does not fit the width, so B + N, which can need
        // 257 bytes, has to leave before it.
        if (BN_num_bytes(n) > 256) {
            return minimal(n); // a longer value is hashed unchanged
        }
        QByteArray out(256, '\0');
        BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 256);
        return out;
    }

    // Scratch space for the modular arithmetic, created before the constructor body runs and
    // reused by verify().
    ossl::BnCtx ctx{BN_CTX_new()};
    ossl::Bn N, g, v, b, B;
};

// Fixes the client's random values.
class FixedSrp : public SrpClientService {
  public:
    // While this is empty the real generator is used, so a test can register with a random salt
    // and fix the bytes afterwards.
    QByteArray fixed;

  protected:
    QByteArray randomBytes(int count) override
    {
        // left() returns the whole array when it is shorter than count, so the bytes set must
        // cover the largest request.
        return fixed.isEmpty() ? SrpClientService::randomBytes(count) : fixed.left(count);
    }
};

} // namespace

TEST(SrpClientService, GroupIsRfc5054Group2048)
{
    // The library's own copy of the group; its SRP module is deprecated but still shipped.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const SRP_gN* gN = SRP_get_default_gN("2048");
#pragma GCC diagnostic pop
    ASSERT_NE(gN, nullptr);
    // Sized by the library's own number, so the comparison also catches a modulus() of another
    // length.
    QByteArray expected(BN_num_bytes(gN->N), '\0');
    BN_bn2bin(gN->N, reinterpret_cast<unsigned char*>(expected.data()));
    EXPECT_EQ(SrpClientService::modulus(), expected);
    EXPECT_TRUE(BN_is_word(gN->g, 2));
}

TEST(SrpClientService, Version1ExchangeAgainstServer)
{
    SrpClientService client;
    const SrpRegistrationCredentials reg = client.generateRegistrationCredentials(
        QStringLiteral("User@Example.com"), QStringLiteral("correct horse"));
    EXPECT_EQ(base64::decode(reg.salt).size(), 32);
    TestServer server(reg.verifier);

    client.reset();
    // The address differs in case from the one registered, so the proof matches only if both calls
    // fold it alike.
    const QString A = client.startLogin(QStringLiteral("USER@example.com"), QStringLiteral("correct horse"));
    client.updateSalt(reg.salt);
    const QString m1 = client.generateClientProof(server.publicValue());
    EXPECT_EQ(base64::decode(m1).size(), 32);
    const std::optional<QString> m2 = server.verify(A, m1);
    ASSERT_TRUE(m2.has_value());
    EXPECT_TRUE(client.verifyServerProof(*m2));

    // Flips the lowest bit of the last of the 32 bytes. The first 31 bytes stay correct, so the
    // shortened proof below can fail on its length alone.
    QByteArray off = base64::decode(*m2);
    off[31] = char(off[31] ^ 1);
    EXPECT_FALSE(client.verifyServerProof(base64::encode(off)));
    EXPECT_FALSE(client.verifyServerProof(base64::encode(off.left(31))));
}

TEST(SrpClientService, WrongPasswordIsRejectedByTheServer)
{
    SrpClientService client;
    const SrpRegistrationCredentials reg =
        client.generateRegistrationCredentials(QStringLiteral("a@b"), QStringLiteral("pw"));
    TestServer server(reg.verifier);
    client.reset();
    // One letter differs in case: unlike the email, the password must count exactly as typed.
    const QString A = client.startLogin(QStringLiteral("a@b"), QStringLiteral("pW"));
    client.updateSalt(reg.salt);
    EXPECT_FALSE(server.verify(A, client.generateClientProof(server.publicValue())).has_value());
}

TEST(SrpClientService, Version2ExchangeWithXNeedsNoSalt)
{
    SrpClientService client;
    const QByteArray x = hex("5ae3f0a1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f50617283940a1b2c3");
    TestServer server(client.verifierFromX(x));
    // No updateSalt() follows and the password is a dummy; x, given to the proof call, takes the
    // place of both.
    const QString A = client.startLogin(QStringLiteral("a@b"), QStringLiteral("ignored"));
    const QString m1 = client.generateClientProof(server.publicValue(), x);
    const std::optional<QString> m2 = server.verify(A, m1);
    ASSERT_TRUE(m2.has_value());
    EXPECT_TRUE(client.verifyServerProof(*m2));
}

TEST(SrpClientService, EmailCaseGivesSameVerifier)
{
    FixedSrp client;
    // With the same 32 salt bytes in each registration, a difference between verifiers can come
    // only from the email.
    client.fixed = QByteArray(32, '\x42');
    const auto a =
        client.generateRegistrationCredentials(QStringLiteral("Me@Mail.org"), QStringLiteral("pw"));
    const auto b =
        client.generateRegistrationCredentials(QStringLiteral("me@mail.org"), QStringLiteral("pw"));
    EXPECT_EQ(a.salt, b.salt);
    EXPECT_EQ(a.verifier, b.verifier);
    // A leading space changes the verifier, so the address is not trimmed.
    const auto c =
        client.generateRegistrationCredentials(QStringLiteral(" me@mail.org"), QStringLiteral("pw"));
    EXPECT_NE(a.verifier, c.verifier);
}

TEST(SrpClientService, ShortAIsSentMinimalAndHashedPadded)
{
    FixedSrp client;
    const SrpRegistrationCredentials reg =
        client.generateRegistrationCredentials(QStringLiteral("a@b"), QStringLiteral("pw"));
    TestServer server(reg.verifier);
    // Find a private value whose A has a leading zero byte (about one in 256).
    QString A;
    for (int i = 1; i < 5000; ++i) {
        // A 32-byte digest repeated 8 times gives 256 bytes. Each i gives the same bytes in every
        // run, so the search ends at the same place each time.
        client.fixed = ossl::sha256(QByteArray::number(i)).repeated(8);
        A = client.startLogin(QStringLiteral("a@b"), QStringLiteral("pw"));
        if (base64::decode(A).size() < 256) {
            break;
        }
    }
    // Also fails when the loop ran out, leaving 256 bytes, or when A lost two bytes.
    ASSERT_EQ(base64::decode(A).size(), 255);
    client.updateSalt(reg.salt);
    const std::optional<QString> m2 = server.verify(A, client.generateClientProof(server.publicValue()));
    ASSERT_TRUE(m2.has_value());
    EXPECT_TRUE(client.verifyServerProof(*m2));
}

TEST(SrpClientService, ServerValueMultipleOfNIsRefused)
{
    SrpClientService client;
    client.startLogin(QStringLiteral("a@b"), QStringLiteral("pw"));
    // The check works on B modulo N: N and 0 both reduce to 0 and are refused, while N + 1 reduces
    // to 1 and still yields a 32-byte proof.
    const ossl::Bn n = ossl::bnFromBytes(SrpClientService::modulus());
    ossl::Bn n1 = ossl::newBn();
    BN_add(n1.get(), n.get(), BN_value_one());
    EXPECT_THROW_MESSAGE(client.generateClientProof(base64::encode(SrpClientService::modulus())),
                         CryptoStateError, "Invalid server public value B");
    EXPECT_THROW_MESSAGE(client.generateClientProof(base64::encode(QByteArray(1, '\0'))), CryptoStateError,
                         "Invalid server public value B");
    EXPECT_EQ(base64::decode(client.generateClientProof(base64::encode(ossl::bnToBytes(n1.get())))).size(),
              32);
    EXPECT_THROW(client.generateClientProof(QStringLiteral("not base64")), CryptoFormatError);
}

TEST(SrpClientService, ServerValueIsHashedAsReceived)
{
    SrpClientService client;
    const QByteArray x = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    // The verifier comes from x, and the flag makes the server send B + N. A client that reduced B
    // before hashing would get another M1 and be turned down.
    TestServer server(client.verifierFromX(x), true);
    const QString A = client.startLogin(QStringLiteral("a@b"), QStringLiteral("pw"));
    const std::optional<QString> m2 = server.verify(A, client.generateClientProof(server.publicValue(), x));
    ASSERT_TRUE(m2.has_value());
    EXPECT_TRUE(client.verifyServerProof(*m2));
}

TEST(SrpClientService, OutOfOrderCallsFail)
{
    SrpClientService client;
    EXPECT_THROW_MESSAGE(client.generateClientProof(QStringLiteral("Ag==")), CryptoStateError,
                         "Must call startLogin() before generateClientProof()");
    EXPECT_THROW_MESSAGE(client.verifyServerProof(QStringLiteral("Ag==")), CryptoStateError,
                         "Must call generateClientProof() before verifyServerProof()");
    client.startLogin(QStringLiteral("a@b"), QStringLiteral("pw"));
    // "Ag==" is the single byte 0x02, a B that is not 0 modulo N, so a proof is made even without
    // a salt.
    client.generateClientProof(QStringLiteral("Ag=="));
    // A proof that does not match is an ordinary result; the exception is kept for calls out of
    // order.
    EXPECT_NO_THROW(client.verifyServerProof(QStringLiteral("Ag==")));
    client.reset();
    EXPECT_THROW_MESSAGE(client.verifyServerProof(QStringLiteral("Ag==")), CryptoStateError,
                         "Must call generateClientProof() before verifyServerProof()");
    EXPECT_THROW(client.updateSalt(QStringLiteral("%%%")), CryptoFormatError);
}
