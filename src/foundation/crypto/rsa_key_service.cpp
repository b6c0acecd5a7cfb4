/*
 * Turns RSA keys from PEM text into OpenSSL key objects and back, and uses them for OAEP
 * encryption and PSS signatures. Each call that takes a key parses its PEM afresh: the text is
 * stripped to Base64, decoded, split into DER members and rebuilt as an EVP_PKEY through a
 * parameter builder, so no key is kept between calls. Before decrypting or signing, a private key
 * also passes arithmetic checks on its primes and exponent. Generation runs the other way, from an
 * OpenSSL key through its numbers to DER and PEM. Unreadable input throws, except in verification
 * and key comparison, which answer false.
 */
#include "foundation/crypto/rsa_key_service.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/der.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace quorvan {

namespace {

using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Counted in QString characters over the whole PEM text, markers and line breaks included; pemBody
// checks it before splitting or decoding.
constexpr qsizetype kMaxPemLength = 64 * 1024;
// Largest modulus read from PEM, well above the 2048 bits generated here; it bounds the cost of
// the arithmetic on a key that comes from outside.
constexpr int kMaxModulusBits = 16384;
// The labels are only written. Reading drops marker lines without comparing them, so the DER
// structure alone decides whether a text is usable as one kind of key or the other.
const QString kPrivateLabel = QStringLiteral("RSA PRIVATE KEY");
const QString kPublicLabel = QStringLiteral("PUBLIC KEY");
// Holds the content of the algorithm SEQUENCE without its header, which publicKeyDer adds.
const QByteArray kRsaAlgorithmId = QByteArray::fromHex("06092a864886f70d0101010500");

// An owned modulus and exponent; n has passed checkedModulus, while e is taken as read.
struct PublicNumbers {
    ossl::Bn n;
    ossl::Bn e;
};

// Wraps the Base64 at 64 characters, so a body of 100 characters becomes lines of 64 and 36. No
// line break follows the END marker.
QString toPem(const QString& label, const QByteArray& der)
{
    const QString body = base64::encode(der);
    QString pem = QStringLiteral("-----BEGIN ") + label + QStringLiteral("-----\n");
    for (qsizetype i = 0; i < body.size(); i += 64) {
        pem += body.mid(i, 64) + QLatin1Char('\n');
    }
    pem += QStringLiteral("-----END ") + label + QStringLiteral("-----");
    return pem;
}

QByteArray pemBody(const QString& pem)
{
    // The limit comes first so that an oversized text is refused before it is split and copied.
    if (pem.size() > kMaxPemLength) {
        throw CryptoFormatError(QStringLiteral("PEM text is too long"));
    }
    QString joined;
    for (const QString& line : pem.split(QLatin1Char('\n'))) {
        // Text on a marker line is lost whole, so a PEM squeezed onto one line ends up with no
        // body and is refused below.
        if (line.startsWith(QLatin1String("-----")) || line.trimmed().isEmpty()) {
            continue;
        }
        joined += line;
    }
    if (joined.isEmpty()) {
        throw CryptoFormatError(QStringLiteral("PEM text has no body"));
    }
    return base64::decode(joined);
}

// Runs a clean-up when the scope ends, also by an exception.
template <typename F> struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <typename F> ScopeExit(F) -> ScopeExit<F>;

// Returns the members of the one outer SEQUENCE. Both intermediate buffers are wiped on the way
// out, also by an exception, because they may hold a private key; wiping the returned members is
// left to the caller. The name in what only serves the error text.
QList<der::Element> topSequence(const QString& pem, const char* what)
{
    QByteArray body = pemBody(pem);
    WipeOnExit wipe(body);
    der::Element top = der::readSingle(body);
    WipeOnExit wipeTop(top.content);
    if (top.tag != der::Sequence) {
        throw CryptoFormatError(QStringLiteral("Invalid %1: not a SEQUENCE").arg(QString::fromLatin1(what)));
    }
    return der::readMembers(top.content);
}

// Refuses an even modulus, which also covers zero, since a product of two odd primes is odd. Both
// public and private keys pass through here.
ossl::Bn checkedModulus(const QByteArray& magnitude)
{
    ossl::Bn n = ossl::bnFromBytes(magnitude);
    if (BN_num_bits(n.get()) > kMaxModulusBits || BN_is_odd(n.get()) == 0) {
        throw CryptoFormatError(QStringLiteral("Invalid RSA modulus"));
    }
    return n;
}

// PKCS#1: version, n, e, d, p, q, dP, dQ, qInv, all INTEGERs.
QList<QByteArray> privateKeySequence(const QString& pem)
{
    QList<der::Element> members = topSequence(pem, "PKCS#1 private key");
    // Declared before the checks so that the members are wiped whether they pass or throw.
    ScopeExit wipeMembers{[&members] {
        for (der::Element& m : members) {
            secureWipe(m.content);
        }
    }};
    if (members.size() != 9) {
        throw CryptoFormatError(QStringLiteral("Invalid PKCS#1 private key: expected 9 members"));
    }
    // Positions follow the PKCS#1 order: 0 version, 1 n, 2 e, 3 d, 4 p, 5 q, 6 dP, 7 dQ, 8 qInv.
    // Callers index by these numbers and must wipe the list themselves.
    QList<QByteArray> values;
    for (const der::Element& m : members) {
        if (m.tag != der::Integer) {
            throw CryptoFormatError(QStringLiteral("Invalid PKCS#1 private key: expected INTEGER members"));
        }
        values.append(der::integerMagnitude(m));
    }
    return values;
}

PublicNumbers parsePublicKey(const QString& pem)
{
    const QList<der::Element> members = topSequence(pem, "SubjectPublicKeyInfo");
    // The size test guarantees at least one byte after the leading count of unused bits, so the
    // inner read has something to parse.
    if (members.size() < 2 || members[1].tag != der::BitString || members[1].content.size() < 2) {
        throw CryptoFormatError(
            QStringLiteral("Invalid SubjectPublicKeyInfo: subjectPublicKey is null or empty"));
    }
    // The first content byte of a BIT STRING is its count of unused bits, not data; the nested RSA
    // key starts after it.
    const der::Element inner = der::readSingle(members[1].content.mid(1));
    const QList<der::Element> numbers =
        inner.tag == der::Sequence ? der::readMembers(inner.content) : QList<der::Element>();
    if (numbers.size() != 2) {
        throw CryptoFormatError(QStringLiteral("Invalid RSA public key: expected modulus and exponent"));
    }
    return PublicNumbers{checkedModulus(der::integerMagnitude(numbers[0])),
                         ossl::bnFromBytes(der::integerMagnitude(numbers[1]))};
}

// Nests the two INTEGERs in a SEQUENCE, puts that into a BIT STRING and places it after the
// algorithm identifier. This is the shape parsePublicKey unpacks, so the two must change together.
QByteArray publicKeyDer(const BIGNUM* n, const BIGNUM* e)
{
    const QByteArray rsaKey =
        der::sequence({der::integer(ossl::bnToBytes(n)), der::integer(ossl::bnToBytes(e))});
    return der::sequence({der::tlv(der::Sequence, kRsaAlgorithmId), der::bitString(rsaKey)});
}

// The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so callers must
// keep their BIGNUMs alive until this returns. The selection says whether the parameters form a
// public key or a whole pair.
ossl::PKey pkeyFromParams(OSSL_PARAM_BLD* bld, int selection)
{
    Params params(ossl::checked(OSSL_PARAM_BLD_to_param(bld), "OSSL_PARAM_BLD_to_param"));
    ossl::PKeyCtx ctx(ossl::checked(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), "EVP_PKEY_CTX_new"));
    ossl::check(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
    EVP_PKEY* raw = nullptr;
    ossl::check(EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()), "EVP_PKEY_fromdata");
    // EVP_PKEY_fromdata allocated the key because raw was null; ownership passes to the returned
    // pointer.
    return ossl::PKey(raw);
}

ossl::PKey publicKey(const QString& pem)
{
    const PublicNumbers numbers = parsePublicKey(pem);
    ParamBld bld(ossl::checked(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, numbers.n.get()), "RSA n");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, numbers.e.get()), "RSA e");
    return pkeyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// The private key from n, d, p and q; the public exponent and the CRT values are recomputed,
// so only a consistent key is accepted.
ossl::PKey privateKey(const QString& pem)
{
    QList<QByteArray> v = privateKeySequence(pem);
    // The byte copies are wiped on every exit; the BIGNUMs made from them are separate and clear
    // themselves through SecretBn.
    ScopeExit wipeValues{[&v] {
        for (QByteArray& value : v) {
            secureWipe(value);
        }
    }};
    ossl::BnCtx bnCtx = ossl::newBnCtx();
    const ossl::Bn n = checkedModulus(v[1]);
    const ossl::SecretBn d = ossl::secretBnFromBytes(v[3]);
    const ossl::SecretBn p = ossl::secretBnFromBytes(v[4]);
    const ossl::SecretBn q = ossl::secretBnFromBytes(v[5]);
    ossl::SecretBn product = ossl::newSecretBn();
    ossl::check(BN_mul(product.get(), p.get(), q.get(), bnCtx.get()), "BN_mul");
    // Factors of 1 are refused although 1 * n equals n: p - 1 would be zero, and so would the
    // modulus lambda used for the inverse below.
    if (BN_cmp(product.get(), n.get()) != 0 || BN_cmp(p.get(), BN_value_one()) <= 0 ||
        BN_cmp(q.get(), BN_value_one()) <= 0) {
        throw CryptoFormatError(QStringLiteral("Invalid RSA private key: modulus is not p * q"));
    }
    ossl::SecretBn p1 = ossl::newSecretBn();
    ossl::SecretBn q1 = ossl::newSecretBn();
    ossl::check(BN_sub(p1.get(), p.get(), BN_value_one()), "BN_sub");
    ossl::check(BN_sub(q1.get(), q.get(), BN_value_one()), "BN_sub");
    // e = d^-1 mod lcm(p - 1, q - 1), which holds whichever of lcm or phi d was made with.
    ossl::SecretBn gcd = ossl::newSecretBn();
    ossl::SecretBn phi = ossl::newSecretBn();
    ossl::SecretBn lambda = ossl::newSecretBn();
    // lcm is computed as (p - 1)(q - 1) / gcd. With p = 11 and q = 17 the gcd of 10 and 16 is 2,
    // phi is 160 and lambda is 80. For e = 3, d may be 27 (from lambda) or 107 (from phi); both
    // invert to 3 modulo 80, whereas 27 modulo 160 would give 83.
    ossl::check(BN_gcd(gcd.get(), p1.get(), q1.get(), bnCtx.get()), "BN_gcd");
    ossl::check(BN_mul(phi.get(), p1.get(), q1.get(), bnCtx.get()), "BN_mul");
    ossl::check(BN_div(lambda.get(), nullptr, phi.get(), gcd.get(), bnCtx.get()), "BN_div");
    // A null result means d shares a factor with lambda, so no public exponent can belong to it.
    ossl::Bn e(BN_mod_inverse(nullptr, d.get(), lambda.get(), bnCtx.get()));
    if (!e) {
        throw CryptoFormatError(QStringLiteral("Invalid RSA private key: exponent is not invertible"));
    }
    ossl::SecretBn dp = ossl::newSecretBn();
    ossl::SecretBn dq = ossl::newSecretBn();
    // Reducing d gives the same CRT exponents for either form of d: in the example above 27 and
    // 107 both leave 7 modulo 10 and 11 modulo 16.
    ossl::check(BN_mod(dp.get(), d.get(), p1.get(), bnCtx.get()), "BN_mod");
    ossl::check(BN_mod(dq.get(), d.get(), q1.get(), bnCtx.get()), "BN_mod");
    ossl::SecretBn qinv(BN_mod_inverse(nullptr, q.get(), p.get(), bnCtx.get()));
    if (!qinv) {
        throw CryptoFormatError(QStringLiteral("Invalid RSA private key: q is not invertible mod p"));
    }
    ParamBld bld(ossl::checked(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "RSA n");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "RSA e");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()), "RSA d");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()), "RSA p");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()), "RSA q");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()), "RSA dP");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()), "RSA dQ");
    ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()), "RSA qInv");
    return pkeyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
}

// Passing a null BIGNUM makes OpenSSL allocate one, which the caller then owns. The returned type
// does not clear its memory, so secret values have to be moved into a SecretBn.
ossl::Bn getBn(EVP_PKEY* key, const char* name)
{
    BIGNUM* raw = nullptr;
    ossl::check(EVP_PKEY_get_bn_param(key, name, &raw), "EVP_PKEY_get_bn_param");
    return ossl::Bn(raw);
}

// Call it after the encrypt or decrypt init, which starts the operation these settings belong to.
// Encryption and decryption share it because both digests must match on the two sides; OpenSSL's
// own OAEP default is SHA-1.
void setOaep(EVP_PKEY_CTX* ctx)
{
    ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), "OAEP padding");
    ossl::check(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, ossl::sha256()), "OAEP md");
    ossl::check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, ossl::sha256()), "OAEP mgf1");
}

// Shared by signing and verifying. The salt length is fixed at 32 bytes, the size of a SHA-256
// digest, so a signature made with another salt length does not verify.
void setPss(EVP_PKEY_CTX* ctx)
{
    ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), "PSS padding");
    ossl::check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, ossl::sha256()), "PSS mgf1");
    ossl::check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32), "PSS salt length");
}

const unsigned char* u(const QByteArray& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}

// The library's size query followed by the real call.
template <typename Call> QByteArray sizedOutput(Call call, const char* what)
{
    // With a null buffer the call only reports an upper bound. The second call stores the real
    // length, which for OAEP decryption is smaller than the bound, hence the final resize.
    std::size_t length = 0;
    ossl::check(call(nullptr, &length), what);
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    ossl::check(call(reinterpret_cast<unsigned char*>(out.data()), &length), what);
    out.resize(qsizetype(length));
    return out;
}

} // namespace

RsaKeyPair RsaKeyService::generateKeyPair() const
{
    // The bit count is read as size_t from a variable argument list, so the cast is required; a
    // plain int could be read with the wrong width.
    ossl::PKey key(
        ossl::checked(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(kModulusBits)), "RSA keygen"));
    const ossl::Bn n = getBn(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const ossl::Bn e = getBn(key.get(), OSSL_PKEY_PARAM_RSA_E);
    // Releasing the number into a SecretBn changes only how it is freed: the same memory is now
    // overwritten first.
    ossl::SecretBn d(getBn(key.get(), OSSL_PKEY_PARAM_RSA_D).release());
    ossl::SecretBn p(getBn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1).release());
    ossl::SecretBn q(getBn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2).release());
    ossl::BnCtx bnCtx = ossl::newBnCtx();
    ossl::SecretBn p1 = ossl::newSecretBn();
    ossl::SecretBn q1 = ossl::newSecretBn();
    ossl::SecretBn dp = ossl::newSecretBn();
    ossl::SecretBn dq = ossl::newSecretBn();
    ossl::check(BN_sub(p1.get(), p.get(), BN_value_one()), "BN_sub");
    ossl::check(BN_sub(q1.get(), q.get(), BN_value_one()), "BN_sub");
    ossl::check(BN_mod(dp.get(), d.get(), p1.get(), bnCtx.get()), "BN_mod");
    ossl::check(BN_mod(dq.get(), d.get(), q1.get(), bnCtx.get()), "BN_mod");
    ossl::SecretBn qinv(
        ossl::checked(BN_mod_inverse(nullptr, q.get(), p.get(), bnCtx.get()), "BN_mod_inverse"));

    // The version comes first, with value 0 for a key of two primes. The order of the loop below
    // must match the positions privateKeySequence hands out.
    QList<QByteArray> members{der::integer(QByteArray(1, '\0'))};
    for (const BIGNUM* value :
         {static_cast<const BIGNUM*>(n.get()), static_cast<const BIGNUM*>(e.get()),
          static_cast<const BIGNUM*>(d.get()), static_cast<const BIGNUM*>(p.get()),
          static_cast<const BIGNUM*>(q.get()), static_cast<const BIGNUM*>(dp.get()),
          static_cast<const BIGNUM*>(dq.get()), static_cast<const BIGNUM*>(qinv.get())}) {
        members.append(der::integer(ossl::bnToBytes(value)));
    }
    QByteArray privateDer = der::sequence(members);
    RsaKeyPair pair{toPem(kPublicLabel, publicKeyDer(n.get(), e.get())), toPem(kPrivateLabel, privateDer)};
    // The PEM text is complete by now, so the DER copies of the private numbers can be wiped.
    for (QByteArray& m : members) {
        secureWipe(m);
    }
    secureWipe(privateDer);
    return pair;
}

QString RsaKeyService::encrypt(const QString& text, const QString& publicKeyPem) const
{
    const QByteArray plain = text.toUtf8();
    // The limit counts UTF-8 bytes, not characters: 95 letters of two bytes each fit, 96 do not.
    // It is the room OAEP leaves in a 2048-bit block, 256 - 2 * 32 - 2 = 190, and it applies to
    // larger keys as well.
    if (plain.size() > kMaxOaepInput) {
        throw CryptoError(QStringLiteral("Text is too long for RSA-OAEP (at most 190 bytes)"));
    }
    ossl::PKey key = publicKey(publicKeyPem);
    ossl::PKeyCtx ctx(
        ossl::checked(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "EVP_PKEY_CTX_new"));
    ossl::check(EVP_PKEY_encrypt_init(ctx.get()), "EVP_PKEY_encrypt_init");
    setOaep(ctx.get());
    return base64::encode(sizedOutput(
        [&](unsigned char* out, std::size_t* length) {
            return EVP_PKEY_encrypt(ctx.get(), out, length, u(plain), std::size_t(plain.size()));
        },
        "RSA-OAEP"));
}

QString RsaKeyService::decrypt(const QString& base64Ciphertext, const QString& privateKeyPem) const
{
    const QByteArray cipher = base64::decode(base64Ciphertext);
    ossl::PKey key = privateKey(privateKeyPem);
    ossl::PKeyCtx ctx(
        ossl::checked(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "EVP_PKEY_CTX_new"));
    ossl::check(EVP_PKEY_decrypt_init(ctx.get()), "EVP_PKEY_decrypt_init");
    setOaep(ctx.get());
    QByteArray plain = sizedOutput(
        [&](unsigned char* out, std::size_t* length) {
            return EVP_PKEY_decrypt(ctx.get(), out, length, u(cipher), std::size_t(cipher.size()));
        },
        "RSA-OAEP decryption failed");
    // Wiped after the text has been decoded from it, also when the bytes are not valid UTF-8 and
    // decoding throws.
    WipeOnExit wipe(plain);
    return decodeUtf8Strict(plain, "Decrypted text");
}

QString RsaKeyService::signPss(const QByteArray& message, const QString& privateKeyPem) const
{
    return signPssParts({message}, privateKeyPem);
}

bool RsaKeyService::verifyPss(const QByteArray& message, const QString& base64Signature,
                              const QString& publicKeyPem) const
{
    return verifyPssParts({message}, base64Signature, publicKeyPem);
}

QString RsaKeyService::signPssParts(const QList<QByteArrayView>& parts, const QString& privateKeyPem) const
{
    ossl::PKey key = privateKey(privateKeyPem);
    ossl::MdCtx md(ossl::checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    // Filled in by the init call and owned by md, so it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    ossl::check(EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr),
                "EVP_DigestSignInit");
    setPss(pctx);
    // Part boundaries leave no trace in the hash: "ab" and "c" sign the same as "abc" in one
    // piece. That is why signPss can pass its message as a single part.
    for (const QByteArrayView part : parts) {
        ossl::check(EVP_DigestSignUpdate(md.get(), part.data(), std::size_t(part.size())),
                    "EVP_DigestSignUpdate");
    }
    return base64::encode(sizedOutput(
        [&](unsigned char* out, std::size_t* length) { return EVP_DigestSignFinal(md.get(), out, length); },
        "RSA-PSS"));
}

bool RsaKeyService::verifyPssParts(const QList<QByteArrayView>& parts, const QString& base64Signature,
                                   const QString& publicKeyPem) const
{
    try {
        const QByteArray signature = base64::decode(base64Signature);
        ossl::PKey key = publicKey(publicKeyPem);
        // A PSS signature is exactly as long as the modulus, 256 bytes for 2048 bits; other
        // lengths are turned down before hashing.
        if (signature.size() != EVP_PKEY_get_size(key.get())) {
            return false;
        }
        ossl::MdCtx md(ossl::checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
        EVP_PKEY_CTX* pctx = nullptr;
        ossl::check(EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr),
                    "EVP_DigestVerifyInit");
        setPss(pctx);
        for (const QByteArrayView part : parts) {
            ossl::check(EVP_DigestVerifyUpdate(md.get(), part.data(), std::size_t(part.size())),
                        "EVP_DigestVerifyUpdate");
        }
        const int ok = EVP_DigestVerifyFinal(md.get(), u(signature), std::size_t(signature.size()));
        // A mismatch may leave errors queued in the library. They are dropped so that a later
        // throwLastError, which reports the first queued error, does not show this one.
        ERR_clear_error();
        // Zero means a mismatch and negative values an error; both count as not verified.
        return ok == 1;
    } catch (const std::exception&) {
        return false;
    }
}

bool RsaKeyService::samePublicKey(const QString& a, const QString& b) const
{
    try {
        // Numbers are compared rather than text, so different line wrapping of the same key does
        // not matter. Two identical but unreadable texts still compare as false.
        const PublicNumbers x = parsePublicKey(a);
        const PublicNumbers y = parsePublicKey(b);
        return BN_cmp(x.n.get(), y.n.get()) == 0 && BN_cmp(x.e.get(), y.e.get()) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

QString RsaKeyService::publicKeyFromPrivateKeyPem(const QString& privateKeyPem) const
{
    // Takes n and e as stored, unlike privateKey, which recomputes e from d. The other values are
    // only read to check the structure and are then wiped.
    QList<QByteArray> v = privateKeySequence(privateKeyPem);
    const ossl::Bn n = checkedModulus(v[1]);
    const ossl::Bn e = ossl::bnFromBytes(v[2]);
    for (QByteArray& value : v) {
        secureWipe(value);
    }
    return toPem(kPublicLabel, publicKeyDer(n.get(), e.get()));
}

} // namespace quorvan
