/*
 * Server half of SRP-6a over a fixed 2048-bit group. A sign-in takes two calls: start() draws a
 * secret and derives the public value to send, then verify() checks the client's proof against
 * that same ServerStart and the same verifier, and returns the server's own proof. Numbers cross
 * the interface as big-endian bytes. Failed big-number operations throw, whereas a wrong proof
 * gives an empty result.
 */
#include "srp_server.h"

#include "account_crypto.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace quorvan::account_service::srp {

namespace {

constexpr char kPrimeHex[] = "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099E"
                             "D8193E0757767A13DD52312AB4B0331"
                             "0DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B9"
                             "3B855F97993EC975EEAA80D740ADBF4FF"
                             "747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B90787174"
                             "61A5B9D32E688F87748544523B524B0D5"
                             "7D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC30"
                             "8D82A5698F3A8D0C38271AE35F8E9DBFB"
                             "B694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
// Width of the prime, 2048 / 8. Client and server must pad hash inputs to the same width or their
// proofs differ.
constexpr int kPrimeBytes = 256;

struct CtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

Bn newBn()
{
    Bn bn(BN_new());
    if (!bn) {
        throw std::runtime_error("BN_new failed");
    }
    return bn;
}

void check(int ok)
{
    if (ok != 1) {
        throw std::runtime_error("Big-number operation failed");
    }
}

std::unique_ptr<BN_CTX, CtxDeleter> newCtx()
{
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    if (!ctx) {
        throw std::runtime_error("BN_CTX_new failed");
    }
    return ctx;
}

} // namespace

const BIGNUM* prime()
{
    // Built once on first use and shared for the life of the process; callers must not free or
    // change it.
    static const BIGNUM* n = [] {
        BIGNUM* v = nullptr;
        BN_hex2bn(&v, kPrimeHex);
        return v;
    }();
    return n;
}

const BIGNUM* generator()
{
    static const BIGNUM* g = [] {
        BIGNUM* v = BN_new();
        BN_set_word(v, 2);
        return v;
    }();
    return g;
}

Bn fromBytes(const QByteArray& bytes)
{
    Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), nullptr));
    if (!bn) {
        throw std::runtime_error("BN_bin2bn failed");
    }
    return bn;
}

QByteArray toBytes(const BIGNUM* value)
{
    const int length = BN_num_bytes(value);
    // Zero has no significant bytes, so it is written as one zero byte instead of an empty array.
    if (length == 0) {
        return QByteArray(1, '\0');
    }
    QByteArray out(length, '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray pad(const BIGNUM* value)
{
    const QByteArray bytes = toBytes(value);
    // Zeros go in front, which keeps the value: the generator 2 becomes 255 zero bytes and then
    // 0x02. A longer value is returned whole, not cut.
    return bytes.size() >= kPrimeBytes ? bytes : QByteArray(kPrimeBytes - bytes.size(), '\0') + bytes;
}

Bn multiplier()
{
    // k = H(N | pad(g)), which the client must compute identically.
    return fromBytes(sha256(toBytes(prime()) + pad(generator())));
}

Bn modExp(const BIGNUM* base, const BIGNUM* exponent)
{
    auto ctx = newCtx();
    Bn out = newBn();
    check(BN_mod_exp(out.get(), base, exponent, prime(), ctx.get()));
    return out;
}

ServerStart start(const QByteArray& verifier)
{
    auto ctx = newCtx();
    const Bn v = fromBytes(verifier);
    const Bn b = fromBytes(randomBytes(kPrimeBytes));
    const Bn gb = modExp(generator(), b.get());
    const Bn k = multiplier();
    Bn kv = newBn();
    check(BN_mod_mul(kv.get(), k.get(), v.get(), prime(), ctx.get()));
    Bn B = newBn();
    // B = (k*v + g^b) mod N. In a toy group with N = 23, b = 5 gives 2^5 mod 23 = 9, and with k*v
    // = 20 B is 29 mod 23 = 6.
    check(BN_mod_add(B.get(), kv.get(), gb.get(), prime(), ctx.get()));
    // The first member is the secret b, which must stay on the server until verify(); only the
    // second goes to the client.
    return {toBytes(b.get()), toBytes(B.get())};
}

std::optional<QByteArray> verify(const QByteArray& clientPublic, const ServerStart& server,
                                 const QByteArray& verifier, const QByteArray& clientProof)
{
    auto ctx = newCtx();
    const Bn A = fromBytes(clientPublic);
    Bn aModN = newBn();
    check(BN_nnmod(aModN.get(), A.get(), prime(), ctx.get()));
    // A multiple of N, zero included, would make S zero whatever the verifier, and the proof would
    // no longer depend on the password.
    if (BN_is_zero(aModN.get())) {
        return std::nullopt;
    }
    const Bn B = fromBytes(server.publicValue);
    const Bn b = fromBytes(server.secret);
    const Bn v = fromBytes(verifier);
    const Bn u = fromBytes(sha256(pad(A.get()) + pad(B.get())));
    const Bn vu = modExp(v.get(), u.get());
    Bn base = newBn();
    check(BN_mod_mul(base.get(), aModN.get(), vu.get(), prime(), ctx.get()));
    // S = (A * v^u)^b mod N, the value the client reaches from its password and its own secret
    // without either being sent.
    const Bn S = modExp(base.get(), b.get());
    QByteArray paddedS = pad(S.get());
    // Hashes A as the client sent it, not reduced mod N, so both sides hash the same bytes.
    const QByteArray expected = sha256(pad(A.get()) + pad(B.get()) + paddedS);
    std::optional<QByteArray> result;
    if (constantTimeEquals(expected, clientProof)) {
        // The server's proof covers the client's proof and S, so the client can tell that the
        // server holds the verifier.
        result = sha256(pad(A.get()) + expected + paddedS);
    }
    // The result is held in a variable rather than returned early, so that a match and a mismatch
    // both reach this wipe.
    OPENSSL_cleanse(paddedS.data(), size_t(paddedS.size()));
    return result;
}

} // namespace quorvan::account_service::srp
