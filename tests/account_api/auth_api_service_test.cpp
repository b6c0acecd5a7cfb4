/*
 * Drives the account API client against a local account service in the same process, through
 * sign-in, step-up, two-factor, password change, recovery, deletion and expiry. Each test starts
 * from the fixture's fresh client stack, completes SRP exchanges through the API, and then checks
 * the decoded reply, the error it failed with, or the request the service recorded. The client's
 * session token is the shared state: enrolment, disabling two-factor and a password change reply
 * with a replacement, which the test must adopt before going on. Codes that would arrive by mail
 * are read back from the service object.
 */
#include "api_test_support.h"

#include <QDateTime>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

using namespace quorvan;
using namespace quorvan::test;

namespace {

const QString kEmail = QStringLiteral("ann@example.org");
const QString kPassword = QStringLiteral("correct horse");

class AuthApiTest : public AccountServiceTest {
  protected:
    // At least one request must have been recorded, since constLast() needs a non-empty list. The
    // result is a copy, so later requests do not alter it.
    LocalAccountService::RecordedRequest lastRequest() { return service->requests().constLast(); }
    ApiJson lastBody()
    {
        const QByteArray body = lastRequest().body;
        // Parsing empty text would throw, so a request without a body gives a null JSON value
        // instead.
        return body.isEmpty() ? ApiJson() : ApiJson::parse(body.toStdString());
    }
    void adopt(const StatusResponse& reply)
    {
        // A failed ASSERT returns from this helper only: the client keeps its old token and the
        // calling test carries on.
        ASSERT_TRUE(reply.sessionToken);
        client->sessionToken = reply.sessionToken;
    }
};

TEST_F(AuthApiTest, SignInAndSessionEndpoints)
{
    const auto login = registerAndSignIn();
    ASSERT_TRUE(login.sessionToken && login.userId);
    EXPECT_FALSE(login.twoFaEnabled || login.twoFaRequired);
    EXPECT_EQ(login.emailVerified, false);
    // A missing lifetime becomes 0 and so fails the check as well.
    EXPECT_GT(login.verificationExpiresIn.value_or(0), 0);
    const auto expiry = run(tokens->getTokenExpiry());
    ASSERT_TRUE(expiry);
    // The expiry comes from token storage, not from the reply. The 5 seconds allow for the time
    // between issuing the token and this check.
    EXPECT_NEAR(double(QDateTime::currentDateTime().secsTo(*expiry)), 3600.0, 5.0);

    const auto details = run(api->getUserDetails());
    EXPECT_EQ(details.id, *login.userId);
    EXPECT_EQ(details.email, kEmail);
    EXPECT_EQ(run(api->getUserEncryptedDataKey()).encryptedDataKey, QStringLiteral("wrapped-key"));
    EXPECT_EQ(run(api->getUserPPK()).privateKey, QStringLiteral("sealed-private"));
    // Registration stored no recovery key, so this is an ordinary "not found" and not a session
    // failure.
    EXPECT_TRUE(failure(api->getUserEncryptedRecoveryKey())->isNotFound());

    const auto refreshed = run(api->refreshToken());
    EXPECT_EQ(refreshed.expiresIn, 3600);
    EXPECT_TRUE(TokenStorage::decodeJwtExpiry(refreshed.sessionToken).has_value());
    EXPECT_TRUE(lastRequest().body.isEmpty());

    EXPECT_TRUE(run(api->logout()).isOk());
    EXPECT_EQ(failure(api->getUserDetails())->code(), QStringLiteral("UNAUTHORIZED"));
}

TEST_F(AuthApiTest, WrongPasswordAndUnknownAccountAreInvalidCredentials)
{
    registerAndSignIn();
    // A wrong password and an unknown address must give the same code, message and status.
    // loginStart has to succeed for the unknown address too, with a salt and B to compute a proof
    // from; the refusal comes only at loginVerify.
    for (const auto& [email, password] : {std::pair{kEmail, QStringLiteral("wrong")},
                                          std::pair{QStringLiteral("nobody@example.org"), kPassword}}) {
        TestSrpClient srp;
        const auto start =
            run(api->loginStart({email, srp.start(), QStringLiteral("d"), QStringLiteral("n")}));
        const auto e = failure(
            api->loginVerify({email, srp.prove(email, password, start.salt, start.b), start.loginSessionId}));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), QStringLiteral("UNAUTHORIZED"));
        EXPECT_EQ(e->message(), QStringLiteral("Invalid credentials"));
        EXPECT_EQ(e->statusCode(), 401);
    }
}

TEST_F(AuthApiTest, RepeatedWrongPasswordsAreRateLimited)
{
    registerAndSignIn();
    // Attempts 0 to 4 each get through loginStart and are refused at loginVerify. The sixth
    // exchange is then stopped at loginStart with 429, before any proof is sent, so even the right
    // password could not be tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TestSrpClient srp;
        const auto start =
            run(api->loginStart({kEmail, srp.start(), QStringLiteral("d"), QStringLiteral("n")}));
        const QString m1 = srp.prove(kEmail, QStringLiteral("wrong"), start.salt, start.b);
        EXPECT_EQ(failure(api->loginVerify({kEmail, m1, start.loginSessionId}))->code(),
                  QStringLiteral("UNAUTHORIZED"));
    }
    TestSrpClient srp;
    const auto e = failure(api->loginStart({kEmail, srp.start(), QStringLiteral("d"), QStringLiteral("n")}));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isRateLimited());
    EXPECT_EQ(e->statusCode(), 429);
    EXPECT_EQ(e->retryAfter(), std::chrono::seconds(60));
}

TEST_F(AuthApiTest, StepUpTokenTravelsOnlyWhenGiven)
{
    registerAndSignIn();
    KdfUpgradeRequest upgrade{QStringLiteral("c2FsdA=="), QStringLiteral("dmVyaWZpZXI="),
                              QStringLiteral("v2-key")};
    // A refused request is recorded too, so the next two lines can show that the header was
    // absent, not empty, and that the body was sent in full.
    EXPECT_TRUE(failure(api->kdfUpgrade(upgrade, std::nullopt))->isStepUpRequired());
    EXPECT_FALSE(lastRequest().header("X-Step-Up-Token"));
    EXPECT_EQ(lastBody(), upgrade.toJson());

    const QString token = stepUp(QStringLiteral("kdf_upgrade"));
    EXPECT_TRUE(run(api->kdfUpgrade(upgrade, token)).isOk());
    EXPECT_EQ(lastRequest().header("X-Step-Up-Token"), token.toUtf8());
    // Single use.
    EXPECT_TRUE(failure(api->kdfUpgrade(upgrade, token))->isStepUpRequired());

    // The client passes on a token it cannot judge, and the service answers an unknown one just as
    // it answers a missing one.
    EXPECT_TRUE(failure(api->deleteUser(QStringLiteral("bogus")))->isStepUpRequired());
    EXPECT_EQ(lastRequest().header("X-Step-Up-Token"), "bogus");
    EXPECT_TRUE(lastRequest().body.isEmpty());
    EXPECT_TRUE(failure(api->disable2FA(std::nullopt))->isStepUpRequired());
    EXPECT_TRUE(lastRequest().body.isEmpty());
    EXPECT_FALSE(lastRequest().header("X-Step-Up-Token"));

    TestSrpClient srp;
    const auto start = run(api->stepUpStart({srp.start(), QStringLiteral("change_password")}));
    // The version and parameters are read after the upgrade accepted above, whose request was
    // built here without naming any parameters.
    EXPECT_EQ(start.kdfVersion, 2);
    EXPECT_EQ(start.kdfParams, KdfParams::v2Default());
    // The step-up session is real and only the proof is wrong, so the error is "failed" and not
    // "required".
    EXPECT_TRUE(
        failure(api->stepUpVerify({start.stepUpSessionId, QStringLiteral("AAAA")}))->isStepUpFailed());
}

TEST_F(AuthApiTest, TwoFactorEnrolmentAndSignIn)
{
    registerAndSignIn();
    // The step-up token is obtained first, so the unverified address is what stops the setup. The
    // setup after markEmailVerified() fetches a token of its own, as each is good for one use.
    EXPECT_EQ(failure(api->setup2FA(stepUp(QStringLiteral("two_fa_setup"))))->code(),
              QStringLiteral("EMAIL_NOT_VERIFIED"));
    service->markEmailVerified(kEmail);
    const auto setup = run(api->setup2FA(stepUp(QStringLiteral("two_fa_setup"))));
    EXPECT_TRUE(setup.totpUri.startsWith(QStringLiteral("otpauth://totp/")));
    // The trailing letter means this can never equal a real code, which a wrong guess of six
    // digits could do by chance.
    EXPECT_EQ(failure(api->verify2FA({QStringLiteral("000000x")}))->code(), QStringLiteral("INVALID_CODE"));
    // Enrolment ends the session it was made from, so the calls below need the token from this
    // reply.
    adopt(run(api->verify2FA({currentTotp()})));
    // This holds for an explicit null and for an absent field alike, because operator[] on a
    // mutable JSON object adds a missing key as null.
    EXPECT_TRUE(lastBody()["trust_duration"].is_null());

    // With two-factor on, a correct password yields only a pre-auth token; the session token comes
    // from loginVerify2FA.
    const auto pending = signIn(kEmail, kPassword);
    EXPECT_TRUE(pending.twoFaRequired);
    ASSERT_TRUE(pending.preAuthToken);
    EXPECT_FALSE(pending.sessionToken);
    EXPECT_EQ(failure(api->loginVerify2FA(QStringLiteral("999999x"), *pending.preAuthToken))->code(),
              QStringLiteral("TWO_FA_CODE_INVALID"));
    // Comparing the whole text shows that an unset trust duration is left out of the body and that
    // the pre-auth token is not in it.
    EXPECT_EQ(lastBody().dump(), R"({"code":"999999x"})");
    const auto done = run(api->loginVerify2FA(currentTotp(), *pending.preAuthToken, QStringLiteral("30d")));
    EXPECT_TRUE(done.sessionToken && done.twoFaEnabled && !done.twoFaRequired);
    EXPECT_EQ(lastRequest().header("X-Pre-Auth-Token"), pending.preAuthToken->toUtf8());
    EXPECT_EQ(lastBody()["trust_duration"], "30d");
    EXPECT_FALSE(lastBody().contains("pre_auth_token"));

    // The trusted device signs in without the second factor.
    EXPECT_FALSE(signIn(kEmail, kPassword).twoFaRequired);
    // The inner stepUp() now needs a TOTP code as well. It must succeed first, so that the error
    // comes from setup2FA itself.
    EXPECT_EQ(
        failure(api->setup2FA(stepUp(QStringLiteral("two_fa_setup"), kPassword, currentTotp())))->code(),
        QStringLiteral("TWO_FA_ALREADY_ENABLED"));
    adopt(run(api->disable2FA(stepUp(QStringLiteral("two_fa_disable"), kPassword, currentTotp()))));
}

TEST_F(AuthApiTest, ChangePasswordEndsOtherSessions)
{
    registerAndSignIn();
    // Copied now, because adopt() overwrites the client's token with the one from the reply.
    const QString oldToken = *client->sessionToken;
    const auto [salt, verifier] = TestSrpClient::registration(kEmail, QStringLiteral("new password"));
    const auto reply = run(api->changePassword({salt, verifier, QStringLiteral("rewrapped")},
                                               stepUp(QStringLiteral("change_password"))));
    adopt(reply);
    EXPECT_EQ(run(api->getUserEncryptedDataKey()).encryptedDataKey, QStringLiteral("rewrapped"));
    // Going back to the earlier token shows that it is refused with the password change as the
    // reason, which a client can tell from a plain UNAUTHORIZED.
    client->sessionToken = oldToken;
    EXPECT_TRUE(failure(api->getUserDetails())->isPasswordChanged());
    EXPECT_TRUE(signIn(kEmail, QStringLiteral("new password")).sessionToken.has_value());
}

TEST_F(AuthApiTest, RecoveryWithSignedChallenge)
{
    // The recovery proof is checked against the registered public key, so this account needs a
    // real key pair and registers by hand instead of through registerAndSignIn().
    TestRsaKey rsa;
    const auto [salt, verifier] = TestSrpClient::registration(kEmail, kPassword);
    RegisterRequest reg{kEmail,
                        salt,
                        verifier,
                        QStringLiteral("d"),
                        QStringLiteral("n"),
                        {rsa.publicPem(), QStringLiteral("sealed-private")},
                        QStringLiteral("k")};
    run(api->registerAccount(reg));
    signIn(kEmail, kPassword);
    const QString sessionBefore = *client->sessionToken;
    // Storing the first recovery key needs no step-up token; replacing it, as the next call tries
    // to, does.
    EXPECT_TRUE(run(api->updateRecoveryKey(
                        {QStringLiteral("YmxvYg=="), QStringLiteral("2026-12-16T10:00:00Z")}, std::nullopt))
                    .isOk());
    EXPECT_TRUE(
        failure(api->updateRecoveryKey({QStringLiteral("YmxvYg=="), QStringLiteral("x")}, std::nullopt))
            ->isStepUpRequired());
    EXPECT_EQ(run(api->getUserEncryptedRecoveryKey()).recoveryKeyCreatedAt,
              QStringLiteral("2026-12-16T10:00:00Z"));

    const auto started = run(api->recoveryStart({kEmail, QStringLiteral("d2"), QStringLiteral("n2")}));
    // A wrong code leaves the exchange open: the same recovery token is accepted below with the
    // right code.
    EXPECT_EQ(failure(api->recoveryVerify(kEmail, {QStringLiteral("nope"), started.recoveryToken}))->code(),
              QStringLiteral("RECOVERY_CODE_INVALID"));
    const QString code = *service->lastMailCode(kEmail, QStringLiteral("recovery"));
    // The request names another address on purpose. The address given as the first argument must
    // win, as the recorded body shows.
    const auto verified =
        run(api->recoveryVerify(kEmail, {code, started.recoveryToken, QStringLiteral("other@example.org")}));
    EXPECT_EQ(lastBody()["email"], kEmail.toStdString());
    EXPECT_EQ(verified.encryptedRecoveryKey, QStringLiteral("YmxvYg=="));
    EXPECT_EQ(verified.encryptedPrivateKey, QStringLiteral("sealed-private"));
    ASSERT_TRUE(verified.recoveryChallenge);
    // A verified exchange is used up, so repeating the same code and token is reported as expired.
    EXPECT_TRUE(failure(api->recoveryVerify(kEmail, {code, started.recoveryToken}))->isRecoveryExpired());

    const auto [newSalt, newVerifier] = TestSrpClient::registration(kEmail, QStringLiteral("recovered"));
    // All three completion attempts use this one request and its completion token, so a missing or
    // failed proof must not use the token up.
    RecoveryCompleteRequest complete{verified.recoveryCompletionToken, newSalt, newVerifier,
                                     QStringLiteral("k2")};
    EXPECT_EQ(failure(api->recoveryComplete(complete))->code(), QStringLiteral("RECOVERY_PROOF_REQUIRED"));
    // The key, label and address are right and only the challenge differs, so the refusal shows
    // that the challenge is covered by the signature.
    complete.recoveryProof =
        rsa.signPss("quorvan-recovery-proof-v1\n" + kEmail.toUtf8() + "\nwrong challenge");
    EXPECT_EQ(failure(api->recoveryComplete(complete))->code(), QStringLiteral("RECOVERY_PROOF_FAILED"));
    // The signed text is the label, the address and the issued challenge, joined by single
    // newlines. The signature only holds if both sides build the same bytes.
    complete.recoveryProof = rsa.signPss("quorvan-recovery-proof-v1\n" + kEmail.toUtf8() + '\n' +
                                         verified.recoveryChallenge->toUtf8());
    EXPECT_TRUE(run(api->recoveryComplete(complete)).isOk());

    client->sessionToken = sessionBefore;
    EXPECT_TRUE(failure(api->getUserDetails())->isPasswordChanged());
    // This counts reports over the whole test, so the refused codes and proofs above must not have
    // added one; only the session ended by the recovery does.
    EXPECT_EQ(endedReports.size(), 1);
    EXPECT_TRUE(signIn(kEmail, QStringLiteral("recovered")).sessionToken.has_value());
}

TEST_F(AuthApiTest, DeleteAccountInTwoSteps)
{
    registerAndSignIn();
    EXPECT_TRUE(run(api->deleteUser(stepUp(QStringLiteral("delete_account")))).isOk());
    // The first step only mails a code and the account still exists. A wrong code does not cancel
    // the deletion, since the mailed one is accepted below.
    EXPECT_EQ(failure(api->verifyDeleteUser({QStringLiteral("nope")}))->code(),
              QStringLiteral("INVALID_CODE"));
    const auto code = service->lastMailCode(kEmail, QStringLiteral("delete-account"));
    ASSERT_TRUE(code);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{8}$")).match(*code).hasMatch())
        << code->toStdString();
    EXPECT_TRUE(run(api->verifyDeleteUser({*service->lastMailCode(kEmail, QStringLiteral("delete-account"))}))
                    .isOk());
    EXPECT_FALSE(service->hasAccount(kEmail));
    TestSrpClient srp;
    // A deleted account is refused at loginStart with its own error, whereas an address that was
    // never registered gets through that step.
    EXPECT_TRUE(failure(api->loginStart({kEmail, srp.start(), QStringLiteral("d"), QStringLiteral("n")}))
                    ->isAccountDeleted());
}

TEST_F(AuthApiTest, InjectedReplyAfterHandlingStillCarriesTheRequestOut)
{
    registerAndSignIn();
    // The reply is tied to the delete path, so the step-up requests made in the same expression
    // are not affected. Its status is 200, which leaves the unreadable body as the cause of the
    // failure.
    service->injectReply(QStringLiteral("/api/v1/auth/user/delete"), {200, "not json", {}, true});
    EXPECT_THROW(run(api->deleteUser(stepUp(QStringLiteral("delete_account")))), ApiFormatError);
    // The service acted all the same: the code went out.
    EXPECT_TRUE(service->lastMailCode(kEmail, QStringLiteral("delete-account")));
}

TEST_F(AuthApiTest, ValidationAndVerificationMail)
{
    const auto [salt, verifier] = TestSrpClient::registration(kEmail, kPassword);
    RegisterRequest reg{kEmail,
                        salt,
                        verifier,
                        QStringLiteral("d"),
                        QStringLiteral("n"),
                        {QStringLiteral("p"), QStringLiteral("q")},
                        QStringLiteral("k"),
                        2,
                        KdfParams{QStringLiteral("argon2id"), 1024, 2, 1}};
    const auto e = failure(api->registerAccount(reg));
    EXPECT_TRUE(e->isValidationError());
    EXPECT_EQ(e->statusCode(), 400);
    // Only the parameters change between the two attempts, so they caused the refusal. That the
    // same address can now register shows the refused attempt left no account behind.
    reg.kdfParams = KdfParams::v2Default();
    EXPECT_FALSE(run(api->registerAccount(reg)).userId.isEmpty());
    EXPECT_TRUE(run(api->kdfPolicy()).v2Enabled);
    const auto first = service->lastMailCode(kEmail, QStringLiteral("verify-email"));
    EXPECT_TRUE(run(api->resendVerificationEmail(kEmail)).isOk());
    EXPECT_EQ(lastBody().dump(), R"({"email":"ann@example.org"})");
    EXPECT_TRUE(first && service->lastMailCode(kEmail, QStringLiteral("verify-email")));
}

TEST_F(AuthApiTest, ExpiredTokenIsSessionExpired)
{
    QDateTime now = QDateTime::currentDateTimeUtc();
    LocalAccountService::Options options;
    // The clock reads the local variable by reference, so assigning to it later moves the
    // service's time without waiting.
    options.clock = [&now] { return now; };
    options.tokenLifetime = std::chrono::seconds(60);
    startStack(options, {});
    registerAndSignIn();
    // The clock stood still during sign-in, so 61 seconds puts a token with a 60-second lifetime
    // one second past its end.
    now = now.addSecs(61);
    const auto e = failure(api->getUserDetails());
    EXPECT_TRUE(e->isSessionExpired());
    // Plain expiry is not reported as an ended session, unlike the password change in the recovery
    // test, which gives one report.
    EXPECT_TRUE(endedReports.isEmpty());
}

} // namespace
