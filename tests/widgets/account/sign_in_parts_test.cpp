/*
 * Checks the pure functions behind the account screens: email and password validation, countdown
 * text, setup step selection and recovery key grouping. No widget is built; each test passes
 * values in and compares the result. The validators return an optional error message, so an empty
 * optional means the input was accepted.
 */
#include "foundation/l10n/app_localizations.h"
#include "support/case_name.h"
#include "widgets/account/email_verification_screen.h"
#include "widgets/account/registration_screen.h"
#include "widgets/account/root_home_screen.h"
#include "widgets/account/setup/recovery_kit_step.h"
#include "widgets/account/setup/setup_wizard_screen.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

struct EmailCase {
    const char* text;
    bool valid;
};

class EmailValidation : public ::testing::TestWithParam<EmailCase> {};

TEST_P(EmailValidation, FollowsTheAddressPattern)
{
    const auto error = validateEmail(QString::fromUtf8(GetParam().text), AppLocalizations::english());
    EXPECT_EQ(!error.has_value(), GetParam().valid) << GetParam().text;
}

// The cases bracket each limit: a last label of one letter (o) or five (organ) fails, while two
// (or) and four (info) pass. Surrounding spaces count as errors, so the validator must not trim.
// The trailing newline matters because a Perl-style $ anchor can match just before it.
INSTANTIATE_TEST_SUITE_P(
    Addresses, EmailValidation,
    ::testing::Values(EmailCase{"ann@example.o", false}, EmailCase{"ann@example.or", true},
                      EmailCase{"ann@example.org", true}, EmailCase{"ann@example.info", true},
                      EmailCase{"ann@example.organ", false}, EmailCase{"ann+x@example.org", false},
                      EmailCase{" ann@example.org", false}, EmailCase{"ann@example.org ", false},
                      EmailCase{"ann@example.org\n", false}, EmailCase{"a.n-n_1@mail.example.org", true},
                      EmailCase{"", false}),
    [](const auto& info) { return quorvan::test::caseName(info.param.text, info.index); });

TEST(RegistrationValidation, PasswordNeedsEightCharacters)
{
    const auto l = AppLocalizations::english();
    // Empty input has its own message, distinct from the one for too few characters.
    EXPECT_EQ(validateNewPassword(QString(), l), QStringLiteral("Password is required"));
    EXPECT_EQ(validateNewPassword(QStringLiteral("1234567"), l),
              QStringLiteral("Password must be at least 8 characters"));
    EXPECT_FALSE(validateNewPassword(QStringLiteral("12345678"), l));
}

TEST(EmailVerificationCountdown, FormatsTheRemainingTime)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // Whole seconds convert implicitly to milliseconds. Fractions are dropped, so 61500 ms gives
    // 1:01; negative time stops at 0:00, and 30 hours does not roll over into days.
    const std::pair<milliseconds, const char*> cases[] = {
        {seconds(59 * 60 + 59), "59:59"}, {seconds(5), "0:05"},   {seconds(3600), "1:00:00"},
        {seconds(30 * 3600), "30:00:00"}, {seconds(-10), "0:00"}, {milliseconds(61500), "1:01"},
    };
    for (const auto& [remaining, text] : cases) {
        EXPECT_EQ(EmailVerificationScreen::formatRemaining(remaining), QString::fromUtf8(text));
    }
}

TEST(SetupSteps, ListAndStartFollowTheFlags)
{
    using S = SetupStep;
    // The first flag adds the biometric step and the second the recovery key step; done stays
    // last.
    EXPECT_EQ(setupStepsFor(false, true), (std::vector<S>{S::recoveryKey, S::backupLocation, S::done}));
    EXPECT_EQ(setupStepsFor(false, false), (std::vector<S>{S::backupLocation, S::done}));
    EXPECT_EQ(setupStepsFor(true, true),
              (std::vector<S>{S::recoveryKey, S::backupLocation, S::biometric, S::done}));
    // Passing true skips a leading recoveryKey step, so the start is index 1, backupLocation.
    // Without that step in the list the start stays at 0.
    EXPECT_EQ(initialSetupStepIndex(setupStepsFor(false, true), true), 1);
    EXPECT_EQ(initialSetupStepIndex(setupStepsFor(false, true), false), 0);
    EXPECT_EQ(initialSetupStepIndex(setupStepsFor(false, false), true), 0);
}

TEST(RecoveryKitStepText, GroupsTheKeyInFours)
{
    // 32 characters give eight groups with no trailing dash; six leave a short last group.
    EXPECT_EQ(groupRecoveryKey(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")),
              QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"));
    EXPECT_EQ(groupRecoveryKey(QStringLiteral("ABCDEF")), QStringLiteral("ABCD-EF"));
    EXPECT_EQ(toString(RegistrationStep::remoteLogin), QStringLiteral("_RegistrationStep.remoteLogin"));
}

} // namespace
} // namespace quorvan
