/*
 * Runs the SPAKE2 password-authenticated key exchange on P-256. start() draws a random scalar and
 * passes it to startWithScalarForTesting(), which computes the share to send. finish() checks the
 * peer's share, removes its blinding, and hashes a transcript from which the two confirmation keys
 * are derived. Spake2Keys then makes and checks MACs over that transcript. The MACs agree only if
 * both sides used the same identities, w and associated data with opposite roles. The curve
 * constants are built once and then only read.
 */
#include "foundation/crypto/spake2.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"

#include <openssl/obj_mac.h>

#include <QtEndian>

namespace quorvan {

namespace {

// RFC 9382 fixed points for P-256, compressed SEC1.
const char kPointM[] = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
// Role a blinds its share with M and role b with N, so finish() has to take off the other role's
// point.
const char kPointN[] = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";
constexpr int kScalarLength = 32;
// One prefix byte 0x04 and two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr int kPointLength = 65;

// p and b serve the curve equation in readPoint(), and order bounds the random scalar. The curve's
// a is not kept, because readPoint() writes it out as the -3u term.
struct Curve {
    ossl::EcGroup group;
    ossl::Bn p;
    ossl::Bn b;
    ossl::Bn order;
    ossl::EcPoint m;
    ossl::EcPoint n;
};

// Also takes the compressed form, which the two constants need. Peer input goes through the
// stricter readPoint() instead.
ossl::EcPoint pointFromOctets(const EC_GROUP* group, const QByteArray& bytes, BN_CTX* ctx)
{
    ossl::EcPoint point(ossl::checked(EC_POINT_new(group), "EC_POINT_new"));
    ossl::check(EC_POINT_oct2point(group, point.get(),
                                   reinterpret_cast<const unsigned char*>(bytes.constData()),
                                   std::size_t(bytes.size()), ctx),
                "EC_POINT_oct2point");
    return point;
}

const Curve& curve()
{
    // A function-local static is initialised once even when several threads arrive together. If
    // the lambda throws, the next call tries again.
    static const Curve instance = [] {
        Curve c;
        c.group.reset(
            ossl::checked(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "EC_GROUP_new_by_curve_name"));
        c.p = ossl::newBn();
        c.b = ossl::newBn();
        c.order = ossl::newBn();
        ossl::Bn a = ossl::newBn();
        ossl::BnCtx ctx = ossl::newBnCtx();
        ossl::check(EC_GROUP_get_curve(c.group.get(), c.p.get(), a.get(), c.b.get(), ctx.get()),
                    "EC_GROUP_get_curve");
        ossl::check(EC_GROUP_get_order(c.group.get(), c.order.get(), ctx.get()), "EC_GROUP_get_order");
        c.m = pointFromOctets(c.group.get(), QByteArray::fromHex(kPointM), ctx.get());
        c.n = pointFromOctets(c.group.get(), QByteArray::fromHex(kPointN), ctx.get());
        return c;
    }();
    return instance;
}

QByteArray encodePoint(const EC_POINT* point, BN_CTX* ctx)
{
    QByteArray out(kPointLength, Qt::Uninitialized);
    const std::size_t n = EC_POINT_point2oct(curve().group.get(), point, POINT_CONVERSION_UNCOMPRESSED,
                                             reinterpret_cast<unsigned char*>(out.data()), kPointLength, ctx);
    // The point at infinity encodes as a single byte, so it fails here rather than leaving most of
    // the buffer uninitialised.
    if (n != std::size_t(kPointLength)) {
        ossl::throwLastError("EC_POINT_point2oct");
    }
    return out;
}

// Accepts one form only: 65 bytes starting with 0x04, both coordinates below p, and the curve
// equation satisfied. Infinity has no such form. P-256 has cofactor 1, so a point on the curve is
// already in the right group and needs no further subgroup check.
ossl::EcPoint readPoint(const QByteArray& bytes, BN_CTX* ctx)
{
    const Curve& c = curve();
    if (bytes.size() != kPointLength || bytes[0] != '\x04') {
        throw Spake2Exception(QStringLiteral("not an uncompressed P-256 point"));
    }
    const ossl::Bn u = ossl::bnFromBytes(bytes.mid(1, 32));
    const ossl::Bn v = ossl::bnFromBytes(bytes.mid(33, 32));
    // The equation below works mod p and would accept u + p as readily as u, so this bound leaves
    // each point a single encoding.
    if (BN_cmp(u.get(), c.p.get()) >= 0 || BN_cmp(v.get(), c.p.get()) >= 0) {
        throw Spake2Exception(QStringLiteral("coordinate out of range"));
    }
    // v^2 = u^3 - 3u + b (mod p)
    ossl::Bn lhs = ossl::newBn();
    ossl::Bn rhs = ossl::newBn();
    ossl::Bn t = ossl::newBn();
    ossl::Bn three = ossl::newBn();
    ossl::check(BN_set_word(three.get(), 3), "BN_set_word");
    ossl::check(BN_mod_sqr(lhs.get(), v.get(), c.p.get(), ctx), "BN_mod_sqr");
    // t holds u squared until rhs has the cube, and is then reused for 3u.
    ossl::check(BN_mod_sqr(t.get(), u.get(), c.p.get(), ctx), "BN_mod_sqr");
    ossl::check(BN_mod_mul(rhs.get(), t.get(), u.get(), c.p.get(), ctx), "BN_mod_mul");
    ossl::check(BN_mod_mul(t.get(), three.get(), u.get(), c.p.get(), ctx), "BN_mod_mul");
    ossl::check(BN_mod_sub(rhs.get(), rhs.get(), t.get(), c.p.get(), ctx), "BN_mod_sub");
    ossl::check(BN_mod_add(rhs.get(), rhs.get(), c.b.get(), c.p.get(), ctx), "BN_mod_add");
    if (BN_cmp(lhs.get(), rhs.get()) != 0) {
        throw Spake2Exception(QStringLiteral("point is not on the curve"));
    }
    ossl::EcPoint point(ossl::checked(EC_POINT_new(c.group.get()), "EC_POINT_new"));
    ossl::check(EC_POINT_set_affine_coordinates(c.group.get(), point.get(), u.get(), v.get(), ctx),
                "EC_POINT_set_affine_coordinates");
    return point;
}

// The length prefix keeps field borders in the hash: without it, "ab" then "c" would give the same
// bytes as "a" then "bc". A 65-byte share is preceded by 41 00 00 00 00 00 00 00.
void appendWithLength(QByteArray& out, const QByteArray& part)
{
    char length[8];
    qToLittleEndian(quint64(part.size()), length);
    out.append(length, 8);
    out.append(part);
}

// Pads on the left, so a 30-byte value gains two leading zeros and keeps its big-endian value. The
// fixed width matters for w, which enters the transcript with its length: both sides get the same
// bytes even if one passed it without leading zeros.
QByteArray toScalarBytes(const QByteArray& bytes)
{
    if (bytes.size() > kScalarLength) {
        throw CryptoArgumentError(QStringLiteral("scalar"), QStringLiteral("must be at most 32 bytes"));
    }
    return QByteArray(kScalarLength - bytes.size(), '\0') + bytes;
}

} // namespace

struct Spake2::Party {
    Spake2Role role = Spake2Role::a;
    QByteArray identityA;
    QByteArray identityB;
    QByteArray w;      // 32 bytes
    QByteArray scalar; // 32 bytes
    QByteArray share;

    // Covers each way a party ends, including an exception while its share is still being
    // computed.
    ~Party()
    {
        secureWipe(w);
        secureWipe(scalar);
    }
};

// The state moves with the pointer, so role(), share() and finish() must not be called on a
// moved-from object: they dereference m_party unchecked.
Spake2::Spake2(std::unique_ptr<Party> party) : m_party(std::move(party)) {}
Spake2::Spake2(Spake2&&) noexcept = default;
Spake2& Spake2::operator=(Spake2&&) noexcept = default;
Spake2::~Spake2() = default;

Spake2 Spake2::start(const QByteArray& identityA, const QByteArray& identityB, Spake2Role role,
                     const QByteArray& w)
{
    const Curve& c = curve();
    // Draws again for zero or a value not below the order, which keeps the scalar uniform over 1
    // to order - 1. Reducing mod the order would favour small values. The order is so close to
    // 2^256 that a second draw is very rare.
    for (;;) {
        QByteArray candidate = ossl::randomBytes(kScalarLength);
        const ossl::SecretBn x = ossl::secretBnFromBytes(candidate);
        if (!BN_is_zero(x.get()) && BN_cmp(x.get(), c.order.get()) < 0) {
            Spake2 party = startWithScalarForTesting(identityA, identityB, role, w, candidate);
            secureWipe(candidate);
            return party;
        }
        secureWipe(candidate);
    }
}

// Checks only the lengths of w and scalar; the range of the scalar is the caller's duty, which
// start() meets.
Spake2 Spake2::startWithScalarForTesting(const QByteArray& identityA, const QByteArray& identityB,
                                         Spake2Role role, const QByteArray& w, const QByteArray& scalar)
{
    const Curve& c = curve();
    auto party = std::make_unique<Party>();
    party->role = role;
    party->identityA = identityA;
    party->identityB = identityB;
    party->w = toScalarBytes(w);
    party->scalar = toScalarBytes(scalar);
    ossl::BnCtx ctx = ossl::newBnCtx();
    const ossl::SecretBn wn = ossl::secretBnFromBytes(party->w);
    const ossl::SecretBn xn = ossl::secretBnFromBytes(party->scalar);
    ossl::EcPoint point(ossl::checked(EC_POINT_new(c.group.get()), "EC_POINT_new"));
    // x·G + w·M (role a) or y·G + w·N (role b)
    ossl::check(EC_POINT_mul(c.group.get(), point.get(), xn.get(),
                             role == Spake2Role::a ? c.m.get() : c.n.get(), wn.get(), ctx.get()),
                "EC_POINT_mul");
    party->share = encodePoint(point.get(), ctx.get());
    return Spake2(std::move(party));
}

Spake2Role Spake2::role() const
{
    return m_party->role;
}

QByteArray Spake2::share() const
{
    return m_party->share;
}

Spake2Keys Spake2::finish(const QByteArray& peerShare, const QByteArray& associatedData) const
{
    const Curve& c = curve();
    const Party& me = *m_party;
    ossl::BnCtx ctx = ossl::newBnCtx();
    // Validated before either secret is loaded, so an off-curve point never gets multiplied by the
    // scalar.
    const ossl::EcPoint peer = readPoint(peerShare, ctx.get());

    // K = own scalar · (peer share − w · peer's fixed point)
    const ossl::SecretBn wn = ossl::secretBnFromBytes(me.w);
    const ossl::SecretBn xn = ossl::secretBnFromBytes(me.scalar);
    // For role a the peer share is y·G + w·N. Taking off w·N leaves y·G, and multiplying by x
    // gives xy·G. Role b takes w·M off x·G + w·M and multiplies by y, reaching the same point. A
    // different w on one side leaves a remainder, so the points differ.
    ossl::EcPoint blind(ossl::checked(EC_POINT_new(c.group.get()), "EC_POINT_new"));
    ossl::check(EC_POINT_mul(c.group.get(), blind.get(), nullptr,
                             me.role == Spake2Role::a ? c.n.get() : c.m.get(), wn.get(), ctx.get()),
                "EC_POINT_mul");
    // Subtraction is done as negate and add.
    ossl::check(EC_POINT_invert(c.group.get(), blind.get(), ctx.get()), "EC_POINT_invert");
    ossl::EcPoint sum(ossl::checked(EC_POINT_new(c.group.get()), "EC_POINT_new"));
    ossl::check(EC_POINT_add(c.group.get(), sum.get(), peer.get(), blind.get(), ctx.get()), "EC_POINT_add");
    ossl::EcPoint k(ossl::checked(EC_POINT_new(c.group.get()), "EC_POINT_new"));
    ossl::check(EC_POINT_mul(c.group.get(), k.get(), nullptr, sum.get(), xn.get(), ctx.get()),
                "EC_POINT_mul");
    // Happens when the peer share is exactly w times its fixed point: the sum is then infinity,
    // and K would no longer depend on our scalar.
    if (EC_POINT_is_at_infinity(c.group.get(), k.get())) {
        throw Spake2Exception(QStringLiteral("degenerate shared point"));
    }
    QByteArray kBytes = encodePoint(k.get(), ctx.get());

    // Ordered by role, not by own and peer, so that both sides hash identical bytes.
    const QByteArray& shareA = me.role == Spake2Role::a ? me.share : peerShare;
    const QByteArray& shareB = me.role == Spake2Role::a ? peerShare : me.share;
    Spake2Keys keys;
    // The field order is part of the protocol; changing it on one side makes every confirmation
    // fail.
    appendWithLength(keys.transcript, me.identityA);
    appendWithLength(keys.transcript, me.identityB);
    appendWithLength(keys.transcript, shareA);
    appendWithLength(keys.transcript, shareB);
    appendWithLength(keys.transcript, kBytes);
    appendWithLength(keys.transcript, me.w);
    secureWipe(kBytes);

    QByteArray hash = ossl::sha256(keys.transcript);
    // Bytes 16 to 31 of the hash are the key for HKDF. Its 32 output bytes split into kcA (first
    // 16) and kcB (last 16).
    QByteArray ka = hash.mid(16);
    QByteArray confirmation = ossl::hkdfSha256(ka, {}, QByteArray("ConfirmationKeys") + associatedData, 32);
    keys.kcA = confirmation.left(16);
    keys.kcB = confirmation.mid(16);
    secureWipe(hash);
    secureWipe(ka);
    secureWipe(confirmation);
    return keys;
}

// Reduces a long input to a scalar from 0 to order - 1. At least 40 bytes means 320 bits, 64 more
// than the order has, which makes the bias of the reduction negligible.
QByteArray Spake2::scalarFromBytes(const QByteArray& bytes)
{
    if (bytes.size() < 40) {
        throw CryptoArgumentError(QString(), QStringLiteral("need at least 40 bytes, got ") +
                                                 QString::number(bytes.size()));
    }
    ossl::BnCtx ctx = ossl::newBnCtx();
    const ossl::SecretBn value = ossl::secretBnFromBytes(bytes);
    ossl::SecretBn reduced = ossl::newSecretBn();
    ossl::check(BN_nnmod(reduced.get(), value.get(), curve().order.get(), ctx.get()), "BN_nnmod");
    return ossl::bnToPadded(reduced.get(), kScalarLength);
}

// The salt comes last here but second in the ossl call, so the arguments are reordered.
QByteArray Spake2::hkdfSha256(const QByteArray& ikm, const QByteArray& info, int length,
                              const QByteArray& salt)
{
    return ossl::hkdfSha256(ikm, salt, info, length);
}

QByteArray Spake2::hmacSha256(const QByteArray& key, const QByteArray& message)
{
    return ossl::hmacSha256(key, message);
}

bool Spake2::constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    return ossl::constantTimeEquals(a, b);
}

// Returns the same 65 bytes it was given or throws, since readPoint() admits just one encoding per
// point.
QByteArray Spake2::decodePoint(const QByteArray& bytes)
{
    ossl::BnCtx ctx = ossl::newBnCtx();
    return encodePoint(readPoint(bytes, ctx.get()).get(), ctx.get());
}

QByteArray Spake2Keys::confirmationA() const
{
    return ossl::hmacSha256(kcA, transcript);
}

QByteArray Spake2Keys::confirmationB() const
{
    return ossl::hmacSha256(kcB, transcript);
}

// Recomputes the MAC from our own transcript, so a match shows that the other side reached the
// same K and w.
bool Spake2Keys::verifyA(const QByteArray& mac) const
{
    return ossl::constantTimeEquals(confirmationA(), mac);
}

bool Spake2Keys::verifyB(const QByteArray& mac) const
{
    return ossl::constantTimeEquals(confirmationB(), mac);
}

} // namespace quorvan
