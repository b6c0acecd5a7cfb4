#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_key_service.h"
#include "services/sync/sync_pairing_service.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;

namespace {

struct Clock {
    qint64 now = 1'000'000;
    std::function<qint64()> fn()
    {
        return [this] { return now; };
    }
};

PairingIdentity identity(const char* id, const char* title = "")
{
    return PairingIdentity{
        id, QStringLiteral("name-") + id, QStringLiteral("KEY-") + id, "a@example.com", "", title};
}

class PairingTest : public ::testing::Test {
  protected:
    Clock clock;
    RsaKeyService rsa;
    SyncPairingService initiator{rsa, clock.fn()};
    SyncPairingService responder{rsa, clock.fn()};
    PairingIdentity a = identity("dev-a");
    PairingIdentity b = identity("dev-b");

    // The responder's answer to a share with the code typed; the confirmation travels in Base64.
    std::pair<QString, QString> respond(const QString& code, const QString& share, const PairingIdentity& as,
                                        const QString& type = "sync", bool bridge = false)
    {
        const ResponderKeys keys = responder.respondToInitiator(bridge, code, a, share, type, as);
        return {keys.share, base64::encode(keys.keys.confirmationB())};
    }
};

TEST_F(PairingTest, CodeIsSixDigitsAndExpiresAtItsInstant)
{
    for (int i = 0; i < 50; ++i) {
        const QString code = initiator.generatePairingCode();
        ASSERT_EQ(code.size(), 6);
        ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](QChar c) { return c.isDigit(); }));
    }
    EXPECT_TRUE(initiator.isCodeValid());
    EXPECT_EQ(initiator.codeTimeRemaining(), std::chrono::milliseconds(300'000));
    clock.now += 299'999;
    EXPECT_TRUE(initiator.isCodeValid());
    clock.now += 1;
    EXPECT_FALSE(initiator.isCodeValid());
    EXPECT_FALSE(initiator.codeTimeRemaining());
    EXPECT_THROW(SyncPairingService(rsa).startInitiatorExchange(false, a, "sync", "dev-b"),
                 PairingStateError);
}

TEST_F(PairingTest, MatchingCodesConfirmBothSidesAndRepeatsGetTheSameAnswer)
{
    const QString code = initiator.generatePairingCode();
    const QString share = initiator.startInitiatorExchange(false, a, "sync", "dev-b");
    const ResponderKeys keys = responder.respondToInitiator(false, code, a, share, "sync", b);
    const PairingConfirmResult result =
        initiator.confirmResponder(base64::encode(keys.keys.confirmationB()), "sync", b, keys.share);
    ASSERT_EQ(result.outcome, PairingConfirmOutcome::confirmed);
    EXPECT_TRUE(keys.keys.verifyA(base64::decode(*result.initiatorConfirmation)));
    initiator.completeExchange(keys.share, *result.initiatorConfirmation);
    EXPECT_FALSE(initiator.activeCode());
    clock.now += 119'999;
    EXPECT_EQ(initiator.repeatedConfirmation(keys.share), result.initiatorConfirmation);
    EXPECT_FALSE(initiator.repeatedConfirmation("other"));
    clock.now += 1;
    EXPECT_FALSE(initiator.repeatedConfirmation(keys.share));
    EXPECT_EQ(
        initiator.confirmResponder(base64::encode(keys.keys.confirmationB()), "sync", b, keys.share).outcome,
        PairingConfirmOutcome::expired);
}

TEST_F(PairingTest, TwoWrongCodesGetFreshSharesAndTheThirdEndsTheCode)
{
    const QString code = initiator.generatePairingCode();
    QString share = initiator.startInitiatorExchange(false, a, "sync", "dev-b");
    const QString wrong = code == "000000" ? "111111" : "000000";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto [rShare, confirmation] = respond(wrong, share, b);
        const PairingConfirmResult r = initiator.confirmResponder(confirmation, "sync", b, rShare);
        ASSERT_EQ(r.outcome, PairingConfirmOutcome::wrongCode);
        ASSERT_TRUE(r.renewedShare);
        EXPECT_NE(*r.renewedShare, share);
        share = *r.renewedShare;
    }
    const auto [rShare, confirmation] = respond(wrong, share, b);
    const PairingConfirmResult third = initiator.confirmResponder(confirmation, "sync", b, rShare);
    EXPECT_EQ(third.outcome, PairingConfirmOutcome::wrongCode);
    EXPECT_FALSE(third.renewedShare);
    EXPECT_FALSE(initiator.isCodeValid());
    EXPECT_EQ(initiator.confirmResponder(confirmation, "sync", b, rShare).outcome,
              PairingConfirmOutcome::expired);
}

TEST_F(PairingTest, AnyBoundDifferenceFailsAndCountsAsATry)
{
    const QString code = initiator.generatePairingCode();
    const QString share = initiator.startInitiatorExchange(true, a, "sharing", "dev-b");
    // The responder saw another vault title for the initiator than the initiator binds.
    PairingIdentity seenA = a;
    seenA.vaultTitle = "Other";
    const ResponderKeys keys = responder.respondToInitiator(true, code, seenA, share, "sharing", b);
    const PairingConfirmResult first =
        initiator.confirmResponder(base64::encode(keys.keys.confirmationB()), "sharing", b, keys.share);
    ASSERT_EQ(first.outcome, PairingConfirmOutcome::wrongCode);
    // The bridge-move flag differs.
    const auto [s2, c2] = respond(code, *first.renewedShare, b, "sharing", false);
    EXPECT_EQ(initiator.confirmResponder(c2, "sharing", b, s2).outcome, PairingConfirmOutcome::wrongCode);
    EXPECT_TRUE(initiator.isCodeValid()); // two of the three tries used
    EXPECT_TRUE(initiator.isExchangeWith("dev-b"));
}

TEST_F(PairingTest, OtherDeviceOrTypeIsNotATry)
{
    const QString code = initiator.generatePairingCode();
    const QString share = initiator.startInitiatorExchange(false, a, "sync", "dev-b");
    const PairingIdentity c = identity("dev-c");
    EXPECT_EQ(initiator.confirmResponder("", "sync", c, "").outcome, PairingConfirmOutcome::wrongDevice);
    EXPECT_EQ(initiator.confirmResponder("", "sharing", b, "").outcome, PairingConfirmOutcome::wrongDevice);
    EXPECT_FALSE(initiator.isExchangeWith("dev-b")); // a sync exchange
    // Garbage share and confirmation count as a wrong try, never an error.
    EXPECT_EQ(initiator.confirmResponder("***", "sync", b, "not base64").outcome,
              PairingConfirmOutcome::wrongCode);
    const auto [s, conf] = respond(code, share, b);
    Q_UNUSED(s);
    EXPECT_TRUE(initiator.isCodeValid());
    EXPECT_THROW(
        responder.respondToInitiator(false, code, a, base64::encode(QByteArray(65, '\x04')), "sync", b),
        QuorvanError);
}

} // namespace

namespace {

// Independent vectors (Python 'cryptography'): the labels and byte layouts every device must share.
TEST(PairingVectors, TranscriptAndPasswordScalar)
{
    const PairingIdentity a{"dev-a", "name-a", "KEY-a", "a@example.com", "", "Home"};
    const PairingIdentity b{"dev-b", "name-b", "KEY-b", "a@example.com", "", ""};
    EXPECT_EQ(QCryptographicHash::hash(SyncPairingService::transcript("sync", true, a, b),
                                       QCryptographicHash::Sha256)
                  .toHex(),
              "27a6d6d7936b0fd5af3b221190e93dea7d3df07be93e8d31e48865c12e42ccce");
    EXPECT_EQ(SyncPairingService::passwordScalar("012345", "dev-a", "dev-b").toHex(),
              "97aaaf53ca0be7e3893ada5124ff21ecc1f04fc895636843d2cf93f78ec97630");
}

} // namespace
