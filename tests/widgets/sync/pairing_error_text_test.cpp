/*
 * Checks which localized text a failed pairing shows. A parameterized test wraps each failure
 * reason in an exception, once flagged as sharing and once as syncing, and compares the result
 * with the expected text key. Two plain tests cover what the table leaves out: the message that
 * carries a device name, and exceptions that are no pairing failure at all.
 */
#include "foundation/l10n/app_localizations.h"
#include "viewmodels/local_sync_backend.h"
#include "widgets/sync/sync_messages.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace key = l10n::key;
using R = syncui::PairingFailureReason;

// One row of the table. The sharing key belongs to a failure built with true, the sync key to one
// built with false. The name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct ErrorTextCase {
    const char* name;
    R reason;
    std::string_view sharingKey;
    std::string_view syncKey;
};

class PairingErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(PairingErrorTextTest, EachReasonHasItsTextForBothPairingTypes)
{
    const auto l = AppLocalizations::english();
    const ErrorTextCase& c = GetParam();
    // Both calls below pass a dialog type opposite to the exception's flag. For selfDevice, a
    // choice by dialog type would return pairSelfDevice where shareSelfDevice is expected, and the
    // test would fail.
    const auto sharing = std::make_exception_ptr(syncui::PairingFailure(c.reason, true));
    const auto syncing = std::make_exception_ptr(syncui::PairingFailure(c.reason, false));
    // The exception's own flag decides, not the dialog's type.
    EXPECT_EQ(pairingErrorText(l, sharing, false), l.text(c.sharingKey));
    EXPECT_EQ(pairingErrorText(l, syncing, true), l.text(c.syncKey));
}

// Rows with the same key twice, such as codeExpired, state that the wording does not depend on the
// pairing type. wouldDoubleBridge has its own test because its message takes an argument.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PairingErrorTextTest,
    ::testing::Values(
        ErrorTextCase{"selfDevice", R::selfDevice, key::shareSelfDevice, key::pairSelfDevice},
        ErrorTextCase{"unreachable", R::unreachable, key::shareDeviceUnreachable, key::pairDeviceUnreachable},
        ErrorTextCase{"wrongDevice", R::wrongDevice, key::shareWrongDevice, key::pairWrongDevice},
        ErrorTextCase{"sameUser", R::sameUser, key::shareSameUser, key::shareSameUser},
        ErrorTextCase{"differentUser", R::differentUser, key::pairDifferentUser, key::pairDifferentUser},
        ErrorTextCase{"alreadyConnected", R::alreadyConnected, key::alreadyConnectedOtherGroup,
                      key::alreadyConnectedOtherGroup},
        ErrorTextCase{"codeExpired", R::codeExpired, key::pairingCodeExpired, key::pairingCodeExpired},
        ErrorTextCase{"invalidCode", R::invalidCode, key::invalidPairingCode, key::invalidPairingCode},
        ErrorTextCase{"wrongEnvironment", R::wrongEnvironment, key::pairWrongEnvironment,
                      key::pairWrongEnvironment},
        ErrorTextCase{"notVerified", R::notVerified, key::pairNotVerified, key::pairNotVerified},
        ErrorTextCase{"pairingBusy", R::pairingBusy, key::pairingBusy, key::pairingBusy}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PairingErrorText, DoubleBridgeNamesTheDeviceOrFallsBack)
{
    const auto l = AppLocalizations::english();
    EXPECT_EQ(
        pairingFailureText(l, syncui::PairingFailure(R::wouldDoubleBridge, false, QStringLiteral("Desk"))),
        l.format(key::wouldDoubleBridgeMessage, QStringLiteral("Desk")));
    // Without a device name the fallback text is put into the same message, so no gap is left
    // where the name belongs.
    EXPECT_EQ(pairingFailureText(l, syncui::PairingFailure(R::wouldDoubleBridge, false)),
              l.format(key::wouldDoubleBridgeMessage, l.text(key::shareAnotherDeviceFallback)));
}

TEST(PairingErrorText, OtherFailuresFollowTheDialogsType)
{
    const auto l = AppLocalizations::english();
    // A plain runtime_error carries no sharing flag, so here the dialog's type decides. Its own
    // message, "socket closed", is not part of either expected text.
    const auto other = std::make_exception_ptr(std::runtime_error("socket closed"));
    EXPECT_EQ(pairingErrorText(l, other, true), l.text(key::shareDeviceUnreachable));
    EXPECT_EQ(pairingErrorText(l, other, false), l.text(key::pairingFailedMessage));
}

} // namespace
} // namespace quorvan
