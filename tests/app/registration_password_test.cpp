// The master password typed into the registration form stays in memory only while a step of the
// flow still asks for it: a refused registration, the setup that ends the flow, a lock in the
// middle of it and a plain sign-in leave nothing of it behind. The application as main() builds
// it, against the local account service.
#include "local_account_service.h"
#include "services/app/auth_service.h"
#include "services/app/registration_orchestrator.h"
#include "shell/quorvan_root.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "widgets/account/registration_screen.h"
#include "widgets/account/root_home_screen.h"

#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::AppFixture;

class RegistrationPassword : public ::testing::Test {
  protected:
    RegistrationOrchestrator& orchestrator() const
    {
        auto* home = qobject_cast<RootHomeScreen*>(app.stack().homeScreen());
        EXPECT_TRUE(home);
        return *home->orchestrator();
    }
    bool holdsPassword() const { return orchestrator().password().has_value(); }

    // The registration form filled in as the user does and "Create account" pressed.
    void submitRegistration()
    {
        QWidget* form = app.waitFor(QStringLiteral("registrationScreen"), nullptr, 20000);
        ASSERT_TRUE(form);
        for (const char* name : {"registerEmail", "registerPassword", "registerConfirm"}) {
            auto* field = app.waitFor<QLineEdit>(QString::fromLatin1(name), form);
            ASSERT_TRUE(field);
            field->clear();
            app.type(field,
                     QLatin1String(name) == QLatin1String("registerEmail") ? app.email() : app.password());
        }
        auto* screen = qobject_cast<RegistrationScreen*>(form);
        ASSERT_TRUE(screen);
        if (!m_consented) {
            app.click(app.waitFor(QStringLiteral("consentCheckbox"), form));
            m_consented = true;
        }
        QWidget* create = app.waitFor(QStringLiteral("createAccountButton"), form);
        ASSERT_TRUE(create);
        ASSERT_TRUE(app.waitUntil([&] { return create->isEnabled(); }));
        app.click(create);
    }

    AppFixture app;
    bool m_consented = false;
};

TEST_F(RegistrationPassword, ARefusedRegistrationAndTheFinishedSetupLeaveNoPassword)
{
    ASSERT_NO_FATAL_FAILURE(app.boot());
    app.accounts().injectReply(QStringLiteral("/api/v1/auth/register"),
                               {500, R"({"code":"INTERNAL_SERVER_ERROR","message":"Internal error"})", {}});
    ASSERT_NO_FATAL_FAILURE(submitRegistration());
    EXPECT_TRUE(app.waitFor(QStringLiteral("registrationErrorText"), nullptr, 20000));
    EXPECT_FALSE(holdsPassword());

    ASSERT_NO_FATAL_FAILURE(submitRegistration());
    ASSERT_TRUE(app.waitFor(QStringLiteral("emailVerificationScreen"), nullptr, 20000));
    // The step reads the address it was sent to before its button asks the service.
    auto* sentTo = app.waitFor<QLabel>(QStringLiteral("verificationLinkMessage"));
    ASSERT_TRUE(sentTo);
    ASSERT_TRUE(app.waitUntil([&] { return sentTo->text().contains(app.email()); }));
    app.accounts().markEmailVerified(app.email());
    QWidget* verified = app.waitFor(QStringLiteral("verifiedEmailButton"));
    ASSERT_TRUE(verified);
    ASSERT_TRUE(app.waitUntil([&] { return verified->isEnabled(); }));
    app.click(verified);
    ASSERT_TRUE(app.waitFor(QStringLiteral("setupWizard"), nullptr, 20000));
    // This computer offers no biometric unlock, so no step of the setup asks for the password.
    EXPECT_TRUE(app.waitUntil([&] { return !holdsPassword(); }));
}

TEST_F(RegistrationPassword, ALockWhileTheAddressWaitsForVerificationLeavesNoPassword)
{
    ASSERT_NO_FATAL_FAILURE(app.boot());
    ASSERT_NO_FATAL_FAILURE(submitRegistration());
    ASSERT_TRUE(app.waitFor(QStringLiteral("emailVerificationScreen"), nullptr, 20000));
    // The automatic lock comes while the user reads the mail.
    app.registry().authService().lock();
    EXPECT_TRUE(app.waitUntil([&] { return !holdsPassword(); }));
}

TEST_F(RegistrationPassword, ASignInWithNothingLeftToSetUpKeepsNoPassword)
{
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    EXPECT_FALSE(holdsPassword());
}

} // namespace
} // namespace quorvan
