/*
 * Runs both sides of a SPAKE2 exchange on P-256 in one process. Each party is started with a role
 * and a common scalar, hands over its share, and turns the other's share into keys with finish;
 * the confirmations are then checked crosswise. Published vectors fix the secret scalars to get
 * exact bytes, other tests use start and compare the two sides, and a table feeds in malformed
 * shares. The parties are const and finish leaves them unchanged, so one party can be finished
 * several times.
 */
#include "crypto_test_util.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/spake2.h"
#include "support/case_name.h"

using namespace quorvan;
using namespace quorvan::test;

namespace {

// One row of inputs and expected results, as hex apart from the identities. Both parties get w,
// role a gets x and role b gets y; the other fields are compared with what the exchange produces.
// The second row leaves idA empty, so an absent identity is covered as well.
struct Rfc9382Vector {
    const char* idA;
    const char* idB;
    const char* w;
    const char* x;
    const char* pA;
    const char* y;
    const char* pB;
    const char* ke;
    const char* cA;
    const char* cB;
};
void PrintTo(const Rfc9382Vector& v, std::ostream* os)
{
    *os << "A='" << v.idA << "' B='" << v.idB << "'";
}

// RFC 9382, appendix B (P-256, SHA-256, HKDF, HMAC; no associated data).
const Rfc9382Vector kVectors[] = {
    {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be"
     "662766e1eeb41"
     "16988ede5f912c",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8ed6e4a1155"
     "cf8f1543ceca5"
     "28afb591a1e0b7",
     "0e0672dc86f8e45565d338b0540abe69", "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498834078262c"
     "aa5b441ecfa9d"
     "4a9485720e918a",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d0501862970c64565560cb5"
     "671f696048050"
     "ca66ca5f8cc7fc",
     "642f05c473c2cd79909f9a841e2f30a7", "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
};

class Spake2Rfc9382 : public ::testing::TestWithParam<Rfc9382Vector> {};

// Going through scalarFromBytes brings the 40 bytes down to a 32 byte scalar below the group
// order.
const QByteArray kW = Spake2::scalarFromBytes(QByteArray(40, '\x5a'));
const QByteArray kIdA("initiator-device");
const QByteArray kIdB("responder-device");

} // namespace

TEST_P(Spake2Rfc9382, MatchesPublishedVector)
{
    const Rfc9382Vector& v = GetParam();
    const Spake2 a = Spake2::startWithScalarForTesting(v.idA, v.idB, Spake2Role::a, hex(v.w), hex(v.x));
    // Both sides pass the identities in the same order; only the role and the secret scalar
    // differ. Swapping them on one side would give the two a different transcript.
    const Spake2 b = Spake2::startWithScalarForTesting(v.idA, v.idB, Spake2Role::b, hex(v.w), hex(v.y));
    EXPECT_EQ(toHex(a.share()), v.pA);
    EXPECT_EQ(toHex(b.share()), v.pB);
    const Spake2Keys ka = a.finish(b.share(), {});
    const Spake2Keys kb = b.finish(a.share(), {});
    EXPECT_EQ(ka.transcript, kb.transcript);
    // The expected value is the first half, 16 of 32 bytes, of the SHA-256 of the transcript.
    EXPECT_EQ(toHex(ossl::sha256(ka.transcript).left(16)), v.ke);
    EXPECT_EQ(toHex(ka.confirmationA()), v.cA);
    EXPECT_EQ(toHex(kb.confirmationB()), v.cB);
    EXPECT_TRUE(ka.verifyB(kb.confirmationB()));
    EXPECT_TRUE(kb.verifyA(ka.confirmationA()));
}

INSTANTIATE_TEST_SUITE_P(AppendixB, Spake2Rfc9382, ::testing::ValuesIn(kVectors), [](const auto& info) {
    return quorvan::test::caseName(info.param.idA, info.param.idB, info.index);
});

TEST(Spake2, PairingExchangeWithConfirmation)
{
    const QByteArray aad("pairing-context");
    const Spake2 initiator = Spake2::start(kIdA, kIdB, Spake2Role::a, kW);
    const Spake2 responder = Spake2::start(kIdA, kIdB, Spake2Role::b, kW);
    const Spake2Keys rk = responder.finish(initiator.share(), aad);
    const Spake2Keys ik = initiator.finish(responder.share(), aad);
    EXPECT_EQ(ik.transcript, rk.transcript);
    EXPECT_EQ(ik.kcA, rk.kcA);
    EXPECT_EQ(ik.kcB, rk.kcB);
    EXPECT_EQ(ik.kcA.size(), 16);
    EXPECT_TRUE(ik.verifyB(rk.confirmationB()));
    EXPECT_TRUE(rk.verifyA(ik.confirmationA()));
    // The two confirmations are not interchangeable: the one for A must fail where B's is
    // expected, even though both sides hold the same keys. A confirmation cut from 32 to 31 bytes
    // fails too.
    EXPECT_FALSE(ik.verifyB(rk.confirmationA()));
    EXPECT_FALSE(ik.verifyB(rk.confirmationB().left(31)));
    // The same party finishes again alike.
    EXPECT_EQ(initiator.finish(responder.share(), aad).transcript, ik.transcript);
}

TEST(Spake2, DifferentCodeOrContextDoesNotConfirm)
{
    const Spake2 initiator = Spake2::start(kIdA, kIdB, Spake2Role::a, kW);
    const Spake2 wrongCode =
        Spake2::start(kIdA, kIdB, Spake2Role::b, Spake2::scalarFromBytes(QByteArray(40, '\x5b')));
    // finish does not throw for a different code, since the share is still a valid point. The
    // mismatch shows only in the transcripts and the failed confirmation, so a caller has to
    // verify before relying on the keys.
    const Spake2Keys a1 = initiator.finish(wrongCode.share(), "ctx");
    const Spake2Keys b1 = wrongCode.finish(initiator.share(), "ctx");
    EXPECT_NE(a1.transcript, b1.transcript);
    EXPECT_FALSE(a1.verifyB(b1.confirmationB()));

    const Spake2 responder = Spake2::start(kIdA, kIdB, Spake2Role::b, kW);
    const Spake2Keys a2 = initiator.finish(responder.share(), "ctx-1");
    const Spake2Keys b2 = responder.finish(initiator.share(), "ctx-2");
    // The context is not part of the transcript, so this stays equal, yet it does affect the
    // confirmations. Equal transcripts alone therefore do not prove that both sides agree on the
    // context.
    EXPECT_EQ(a2.transcript, b2.transcript);
    EXPECT_FALSE(a2.verifyB(b2.confirmationB()));
    EXPECT_FALSE(b2.verifyA(a2.confirmationA()));
}

struct BadShare {
    const char* name;
    // A function rather than fixed bytes, because most rows damage a real share, and that exists
    // only once the test has started its responder.
    std::function<QByteArray(const QByteArray& valid)> share;
    QString message;
};
void PrintTo(const BadShare& c, std::ostream* os)
{
    *os << c.name;
}
class Spake2BrokenShare : public ::testing::TestWithParam<BadShare> {};

TEST_P(Spake2BrokenShare, RefusedWithItsMessage)
{
    const Spake2 initiator = Spake2::start(kIdA, kIdB, Spake2Role::a, kW);
    const Spake2 responder = Spake2::start(kIdA, kIdB, Spake2Role::b, kW);
    const QByteArray bad = GetParam().share(responder.share());
    try {
        initiator.finish(bad, {});
        // Reached only if finish accepted the share. A plain try block is used because both the
        // message and the toString form are checked on the same exception.
        ADD_FAILURE() << "no exception";
    } catch (const Spake2Exception& e) {
        EXPECT_EQ(e.message(), GetParam().message);
        EXPECT_EQ(e.toString(), QStringLiteral("Spake2Exception: ") + GetParam().message);
    }
    // The degenerate share is a proper point on the curve, so decoding has no reason to refuse it;
    // the fault appears only when finish combines it with the party's own scalar.
    if (GetParam().message != QLatin1String("degenerate shared point")) {
        EXPECT_THROW(Spake2::decodePoint(bad), Spake2Exception);
    }
    // The party is unchanged and still completes with the real share.
    EXPECT_TRUE(initiator.finish(responder.share(), {})
                    .verifyB(responder.finish(initiator.share(), {}).confirmationB()));
}

namespace {
// Coordinates must be below this field prime, so the prime itself is the smallest value out of
// range.
const QByteArray kP256Prime = hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
// w·N for kW: the share that cancels to the point at infinity for a role a party.
QByteArray blindOnly()
{
    // A role b share is w·N plus its secret scalar times the base point. With that scalar zero
    // only w·N is left, which is exactly what role a subtracts.
    return Spake2::startWithScalarForTesting(kIdA, kIdB, Spake2Role::b, kW, QByteArray(32, '\0')).share();
}
} // namespace

// A valid share is 65 bytes: the prefix 04, then two 32 byte coordinates at offsets 1 and 33. The
// rows go from wrong length or prefix, to a coordinate out of range, to a point off the curve, to
// the degenerate point, so each one passes the checks before the one it is meant to hit.
INSTANTIATE_TEST_SUITE_P(
    Table, Spake2BrokenShare,
    ::testing::Values(
        BadShare{"empty", [](const QByteArray&) -> QByteArray { return QByteArray(); },
                 "not an uncompressed P-256 point"},
        BadShare{"compressed33",
                 [](const QByteArray& s) -> QByteArray { return QByteArray(1, '\x02') + s.mid(1, 32); },
                 "not an uncompressed P-256 point"},
        BadShare{"prefix02",
                 [](const QByteArray& s) -> QByteArray { return QByteArray(1, '\x02') + s.mid(1); },
                 "not an uncompressed P-256 point"},
        BadShare{"truncated", [](const QByteArray& s) -> QByteArray { return s.chopped(1); },
                 "not an uncompressed P-256 point"},
        BadShare{"appended", [](const QByteArray& s) -> QByteArray { return s + '\0'; },
                 "not an uncompressed P-256 point"},
        BadShare{
            "firstIsP",
            [](const QByteArray& s) -> QByteArray { return QByteArray(1, '\x04') + kP256Prime + s.mid(33); },
            "coordinate out of range"},
        BadShare{"secondAllOnes",
                 [](const QByteArray& s) -> QByteArray { return s.left(33) + QByteArray(32, '\xff'); },
                 "coordinate out of range"},
        BadShare{"changedByte",
                 [](const QByteArray& s) -> QByteArray {
                     QByteArray c = s;
                     // Offset 40 lies in the second coordinate. A given first coordinate fits at
                     // most two second ones, so flipping a bit here leaves the curve but for a
                     // negligible chance.
                     c[40] = char(c[40] ^ 1);
                     return c;
                 },
                 "point is not on the curve"},
        BadShare{"zeros",
                 [](const QByteArray&) -> QByteArray { return QByteArray(1, '\x04') + QByteArray(64, '\0'); },
                 "point is not on the curve"},
        BadShare{"blindOnly", [](const QByteArray&) -> QByteArray { return blindOnly(); },
                 "degenerate shared point"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Spake2, ScalarFromBytes)
{
    EXPECT_THROW_MESSAGE(Spake2::scalarFromBytes(QByteArray(39, 'x')), CryptoArgumentError,
                         "need at least 40 bytes, got 39");
    // Forty bytes of ff are far above the group order, so the result can pass the comparison below
    // only if it was really reduced.
    const QByteArray s = Spake2::scalarFromBytes(QByteArray(40, '\xff'));
    EXPECT_EQ(s.size(), 32);
    // Below the group order.
    EXPECT_LT(s.toHex(), QByteArray("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"));
}

TEST(Spake2, HelperPrimitives)
{
    // These are the inputs and output of test case 3 in RFC 5869, with no salt or info. 42 bytes
    // is more than one 32 byte SHA-256 block, so the expansion has to run a second round and cut
    // it to 10 bytes.
    EXPECT_EQ(toHex(Spake2::hkdfSha256(QByteArray(22, '\x0b'), {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    EXPECT_EQ(Spake2::hmacSha256("k", "m").size(), 32);
    EXPECT_TRUE(Spake2::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(Spake2::constantTimeEquals("abc", "abd"));
    // Different lengths compare as unequal instead of raising an error.
    EXPECT_FALSE(Spake2::constantTimeEquals("abc", "ab"));
}
