/*
 * Computes the client half of an SRP-6a login, and the salt and verifier for a registration, with
 * OpenSSL big numbers. startLogin() puts a secret exponent and its public value into State,
 * updateSalt() replaces the initial salt, and generateClientProof() combines them with the
 * server's value into the shared secret and the first proof. verifyServerProof() then recomputes
 * the server's answer from what that step stored. The two proof steps throw when values they need
 * are absent. Registration shares the hashing and exponentiation helpers but leaves State alone.
 */
#include "foundation/crypto/srp_client_service.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/secret_text.h"

namespace quorvan {

namespace {

// RFC 5054, appendix A, 2048-bit group.
const char kModulusHex[] = "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8"
                           "193E0757767A13DD52312AB4B03310D"
                           "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B85"
                           "5F97993EC975EEAA80D740ADBF4FF74"
                           "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5"
                           "B9D32E688F87748544523B524B0D57D"
                           "5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82"
                           "A5698F3A8D0C38271AE35F8E9DBFBB6"
                           "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
// 2048 bits / 8 = 256 bytes: the width numbers are padded to before hashing, and also the number
// of random bytes drawn for a.
constexpr int kPadLength = 256;

struct Group {
    ossl::Bn n;
    ossl::Bn g;
    ossl::Bn k;
    QByteArray nBytes;
};

const Group& group()
{
    // Built on the first call, once even with several threads. If a step throws, nothing is kept
    // and the next call tries again.
    static const Group instance = [] {
        Group gr;
        gr.nBytes = QByteArray::fromHex(kModulusHex);
        gr.n = ossl::bnFromBytes(gr.nBytes);
        gr.g = ossl::newBn();
        ossl::check(BN_set_word(gr.g.get(), 2), "BN_set_word");
        // g is hashed at full width, as 255 zero bytes and then 02, so the input is 512 bytes.
        // Hashing the single byte 02 would give another k, and no proof would match.
        gr.k = ossl::bnFromBytes(ossl::sha256(gr.nBytes + ossl::bnToPadded(gr.g.get(), kPadLength)));
        return gr;
    }();
    return instance;
}

QByteArray pad(const BIGNUM* v)
{
    return ossl::bnToPadded(v, kPadLength);
}

// x = H(salt | H(identity ":" password)). Callers pass the identity already lower-cased; a
// spelling that differs between registration and login would give another x and fail the login.
// The joined text holds the password in clear, so it is wiped once hashed.
QByteArray computeX(const QByteArray& salt, const QString& identity, const QString& password)
{
    QByteArray inner = identity.toUtf8() + ':' + password.toUtf8();
    const QByteArray innerHash = ossl::sha256(inner);
    secureWipe(inner);
    return ossl::sha256(salt + innerHash);
}

ossl::Bn modExpG(const BIGNUM* exponent, BN_CTX* ctx)
{
    ossl::Bn out = ossl::newBn();
    ossl::check(BN_mod_exp(out.get(), group().g.get(), exponent, group().n.get(), ctx), "BN_mod_exp");
    return out;
}

} // namespace

// Values of one exchange in two halves: what startLogin() and updateSalt() supply, and what
// generateClientProof() derives. A belongs to the first half, yet verifyServerProof() hashes it
// too, so it has to stay until the server's proof is checked.
struct SrpClientService::State {
    ossl::SecretBn a;
    ossl::Bn A;
    ossl::Bn B;
    ossl::SecretBn S;
    QByteArray m1;
    QByteArray salt;
    std::optional<QString> identity;
    std::optional<QString> password;

    void forgetLogin()
    {
        a.reset();
        A.reset();
        secureWipe(salt);
        identity.reset();
        secureWipe(password);
    }
    void forgetProof()
    {
        B.reset();
        S.reset();
        secureWipe(m1);
    }
};

SrpClientService::SrpClientService() : m_state(std::make_unique<State>()) {}

// Defined here because State is incomplete in the header, and std::unique_ptr needs the full type
// to delete it.
SrpClientService::~SrpClientService()
{
    reset();
}

QByteArray SrpClientService::modulus()
{
    return group().nBytes;
}

QByteArray SrpClientService::randomBytes(int count)
{
    return ossl::randomBytes(count);
}

void SrpClientService::reset()
{
    m_state->forgetLogin();
    m_state->forgetProof();
}

QString SrpClientService::startLogin(const QString& email, const QString& password)
{
    State& s = *m_state;
    s.forgetLogin();
    s.identity = email.toLower();
    // Copies the characters instead of sharing the caller's buffer, so the later wipe works on
    // memory that belongs to this object.
    s.password = QString(password.constData(), password.size());
    s.salt = QByteArray(32, '\0');
    QByteArray aBytes = randomBytes(kPadLength);
    s.a = ossl::secretBnFromBytes(aBytes);
    secureWipe(aBytes);
    ossl::BnCtx ctx = ossl::newBnCtx();
    s.A = modExpG(s.a.get(), ctx.get());
    return base64::encode(ossl::bnToBytes(s.A.get()));
}

void SrpClientService::updateSalt(const QString& saltBase64)
{
    m_state->salt = base64::decode(saltBase64);
}

QString SrpClientService::generateClientProof(const QString& serverPublicBase64,
                                              const std::optional<QByteArray>& x)
{
    State& s = *m_state;
    if (!s.a || !s.A || (!x && (s.salt.isNull() || !s.identity || !s.password))) {
        throw CryptoStateError(QStringLiteral("Must call startLogin() before generateClientProof()"));
    }
    const Group& gr = group();
    ossl::BnCtx ctx = ossl::newBnCtx();
    ossl::Bn B = ossl::bnFromBytes(base64::decode(serverPublicBase64));
    ossl::Bn reduced = ossl::newBn();
    // 0, N and 2N all leave the remainder 0 and are refused, as SRP requires. The reduced value
    // feeds only the base below; the hashes take B as it was sent.
    ossl::check(BN_nnmod(reduced.get(), B.get(), gr.n.get(), ctx.get()), "BN_nnmod");
    if (BN_is_zero(reduced.get())) {
        throw CryptoStateError(QStringLiteral("Invalid server public value B"));
    }
    s.B = std::move(B);

    QByteArray xBytes = x ? *x : computeX(s.salt, *s.identity, *s.password);
    ossl::SecretBn xn = ossl::secretBnFromBytes(xBytes);
    secureWipe(xBytes);
    const ossl::Bn u = ossl::bnFromBytes(ossl::sha256(pad(s.A.get()) + pad(s.B.get())));

    // base = (B - k * (g^x mod N)) mod N, brought into 0..N-1.
    const ossl::Bn gx = modExpG(xn.get(), ctx.get());
    ossl::SecretBn kgx = ossl::newSecretBn();
    ossl::check(BN_mod_mul(kgx.get(), gr.k.get(), gx.get(), gr.n.get(), ctx.get()), "BN_mod_mul");
    ossl::SecretBn base = ossl::newSecretBn();
    // A negative difference wraps round: with N = 23, 3 - 10 = -7 becomes 16.
    ossl::check(BN_mod_sub(base.get(), reduced.get(), kgx.get(), gr.n.get(), ctx.get()), "BN_mod_sub");
    // exponent = a + u * x, not reduced.
    ossl::SecretBn exponent = ossl::newSecretBn();
    // Reducing the sum modulo N would change S, because powers repeat with the order of the base
    // and not with N. With a 32-byte x, u * x has at most 512 bits, next to up to 2048 for a.
    ossl::check(BN_mul(exponent.get(), u.get(), xn.get(), ctx.get()), "BN_mul");
    ossl::check(BN_add(exponent.get(), exponent.get(), s.a.get()), "BN_add");
    ossl::SecretBn S = ossl::newSecretBn();
    ossl::check(BN_mod_exp(S.get(), base.get(), exponent.get(), gr.n.get(), ctx.get()), "BN_mod_exp");
    s.S = std::move(S);
    s.m1 = ossl::sha256(pad(s.A.get()) + pad(s.B.get()) + pad(s.S.get()));
    return base64::encode(s.m1);
}

bool SrpClientService::verifyServerProof(const QString& serverProofBase64) const
{
    const State& s = *m_state;
    if (!s.A || !s.S || s.m1.isEmpty()) {
        throw CryptoStateError(QStringLiteral("Must call generateClientProof() before verifyServerProof()"));
    }
    // Needs the same A, M1 and S as the client's proof, so a match shows that the server reached
    // the same secret.
    QByteArray expected = ossl::sha256(pad(s.A.get()) + s.m1 + pad(s.S.get()));
    const bool ok = ossl::constantTimeEquals(expected, base64::decode(serverProofBase64));
    secureWipe(expected);
    return ok;
}

QString SrpClientService::verifierFromX(const QByteArray& x) const
{
    ossl::BnCtx ctx = ossl::newBnCtx();
    const ossl::SecretBn xn = ossl::secretBnFromBytes(x);
    return base64::encode(ossl::bnToBytes(modExpG(xn.get(), ctx.get()).get()));
}

// Lower-cases the e-mail exactly as startLogin() does, so that both arrive at the same x. It can
// run during a login without disturbing it.
SrpRegistrationCredentials SrpClientService::generateRegistrationCredentials(const QString& email,
                                                                             const QString& password)
{
    const QByteArray salt = randomBytes(32);
    QByteArray x = computeX(salt, email.toLower(), password);
    const QString verifier = verifierFromX(x);
    secureWipe(x);
    return SrpRegistrationCredentials{base64::encode(salt), verifier};
}

} // namespace quorvan
