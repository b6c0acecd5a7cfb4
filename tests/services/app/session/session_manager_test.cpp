/*
 * Drives the session manager through registration, sign-in, renewal, password change, recovery,
 * deletion and sign-out, and checks what ends up in memory, in storage and on the wire. The tests
 * usually run against the fixture's in-process account service, where a failure is staged by
 * injecting a reply or moving the clock, followed by a look at the recorded requests. Where a
 * reply has to arrive late, a small holding server takes the service's place and keeps one request
 * open while the test signs out. The registration orchestrator, recovery key checker and e-mail
 * verification prompt are tested here too.
 */
#include "session_fixture.h"

#include "foundation/crypto/wrapped_data_key.h"
#include "services/app/email_verification_prompt.h"
#include "services/app/recovery_key_checker.h"
#include "services/app/registration_orchestrator.h"
#include "support/case_name.h"
#include "support/database_hold.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace quorvan;
using namespace quorvan::test;

namespace {

// The parameter chooses the key derivation: false registers with version 1, true with version 2.
class SessionFlowTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionFlowTest, RegisterSignInRestoreAndLogout)
{
    const bool v2 = GetParam();
    registerAccount(v2);
    EXPECT_EQ(session->kdfVersion(), v2 ? 2 : 1);
    EXPECT_FALSE(session->emailVerified());
    ASSERT_TRUE(session->verificationDeadline());
    EXPECT_GT(clockNow.secsTo(*session->verificationDeadline()), 3600);
    EXPECT_EQ(setting(QStringLiteral("user_email")), kIdentity);
    EXPECT_EQ(setting(QStringLiteral("remote_user_id")), session->userId());

    // The registration body carries the trimmed, lower-cased e-mail and the version members
    // only for version 2.
    const auto requests = service->requests();
    // The search runs over a local copy of the request list, so both iterators belong to the same
    // container. Matching on the end of the path leaves the API prefix out of the test.
    const auto reg = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.path.endsWith(QStringLiteral("/auth/register"));
    });
    ASSERT_NE(reg, requests.end());
    const ApiJson body = ApiJson::parse(reg->body.toStdString());
    EXPECT_EQ(body["email"], kIdentity.toStdString());
    // A version 1 registration leaves the member out altogether instead of sending the value 1.
    EXPECT_EQ(body.contains("kdf_version"), v2);
    if (v2) {
        // In version 2 the salt sent to the service is the very one stored inside the wrapped data
        // key, so the two must stay equal.
        const auto wrapped = WrappedDataKey::parse(*run(auth->getEncryptedDataKeyBase64()));
        EXPECT_EQ(QString::fromStdString(body["salt"].get<std::string>()),
                  QString::fromLatin1(wrapped->salt().toBase64()));
    }

    // A restart restores the stored session without a request.
    service->clearRequests();
    auto restarted = makeSessionManager();
    run(restarted->initialize());
    EXPECT_TRUE(restarted->hasRemoteSession());
    EXPECT_EQ(restarted->userId(), session->userId());
    EXPECT_EQ(restarted->verificationDeadline(), session->verificationDeadline());
    EXPECT_TRUE(service->requests().isEmpty());
    restarted.reset();
    // The fixture's own manager is replaced as well, so the sign-in below starts from a restored
    // session and not from the state left by registration.
    session = makeSessionManager();
    run(session->initialize());

    // A sign-in with surrounding blanks and capitals reaches the same account.
    const auto login = run(session->loginRemote(QStringLiteral("  ANN@example.org "), kPassword));
    EXPECT_TRUE(login.sessionToken);
    EXPECT_EQ(session->kdfVersion(), v2 ? 2 : 1);

    run(session->logoutRemote());
    EXPECT_FALSE(session->hasRemoteSession());
    // Sign-out has to drop the token in two places, the storage and the client. One left in
    // storage would bring the session back at the next start, and one left in the client would
    // still go out with requests.
    EXPECT_FALSE(run(tokens->getSessionToken()));
    EXPECT_FALSE(client->sessionToken);
    EXPECT_EQ(requestCount(QStringLiteral("/auth/logout")), 1);
}

INSTANTIATE_TEST_SUITE_P(KdfVersions, SessionFlowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "v2" : "v1"; });

// A sign-in whose session is still being written when its manager goes (the account's stack torn
// down with the sign-in under way) ends there, without reaching for the manager it had.
TEST_F(SessionTest, ASignInWhoseSavingOutlivesTheManagerEndsWithoutTouchingIt)
{
    registerAccount(false);
    // A foreign id is planted so that the moment the sign-in saves the real one can be seen from
    // outside.
    run(settings->save(setting::remoteUserId, QStringLiteral("someone-else")));
    auto manager = makeSessionManager();
    // The vault database held by a job of its own: the sign-in's writes of settings wait behind it.
    DatabaseHold held(*database);
    bool ended = false;
    // The lambda captures nothing and takes what it needs as parameters. Captures would live in
    // the temporary closure, which is gone after this statement, while parameters are kept in the
    // coroutine's own frame.
    auto signIn = [](SessionManager& session, bool& done) -> QCoro::Task<void> {
        try {
            // The sign-in may finish or throw once its manager is gone. Both are accepted here,
            // because the test only asks that the coroutine comes to an end.
            co_await session.loginRemote(kEmail, kPassword);
        } catch (...) {
        }
        done = true;
    }(*manager, ended);
    // The account's id is cached as it is saved; its write then waits for the database.
    ASSERT_TRUE(waitUntil(
        [&] { return settings->get(setting::remoteUserId) != QLatin1String("someone-else"); }, 30000));
    // The order matters: the manager goes while the write is still held, and only then is the
    // database released, so the sign-in resumes with no manager left.
    manager.reset();
    held.release();
    EXPECT_TRUE(waitUntil([&] { return ended; }));
}

TEST_F(SessionTest, SecondFactorSignInStoresSessionAndNeverAnEmptyEmail)
{
    registerAccount(false);
    service->markEmailVerified(kEmail);
    const QByteArray secret = enableSecondFactor();
    run(session->logoutRemote());
    // Registration already stored the address. Erasing it means that a value found after the
    // second step was written by that sign-in.
    test::eraseSetting(*settings, QStringLiteral("user_email"));

    const auto first = run(session->loginRemote(kEmail, kPassword));
    // The password alone gives a pre-authentication token and no session, so neither the manager
    // nor the storage may report one yet.
    ASSERT_TRUE(first.twoFaRequired);
    ASSERT_TRUE(first.preAuthToken);
    EXPECT_FALSE(session->hasRemoteSession());
    EXPECT_FALSE(run(tokens->getSessionToken()));
    // Being asked for a second factor is still an answer, so the service counts as reachable.
    EXPECT_TRUE(session->isServerReachable());

    const auto second = run(session->verify2FALogin(totpNow(secret), *first.preAuthToken));
    EXPECT_TRUE(second.sessionToken);
    EXPECT_TRUE(session->hasRemoteSession());
    EXPECT_EQ(setting(QStringLiteral("user_email")), kIdentity);
    // The second-factor flag is read after the account details have been fetched again.
    EXPECT_TRUE(run(session->refreshAccountDetails()));
    EXPECT_TRUE(session->twoFaEnabled());

    // A step-up for a second-factor account wants the code, and sends it trimmed.
    service->clearRequests();
    // The missing code is noticed before the verify request goes out, which the count of 0 below
    // confirms.
    EXPECT_THROW(run(session->stepUp(QStringLiteral("recovery_key"), kPassword)), StepUpTwoFaRequired);
    EXPECT_EQ(requestCount(QStringLiteral("/auth/step-up/verify")), 0);
    EXPECT_TRUE(
        run(session->stepUp(QStringLiteral("recovery_key"), kPassword, u' ' + totpNow(secret) + u' ')));
    // The step-up ends with its verify request, so the last recorded body is the one that carries
    // the code. It must equal the code without the blanks put around it above.
    const ApiJson verify = ApiJson::parse(service->requests().constLast().body.toStdString());
    EXPECT_EQ(verify["totp_code"], totpNow(secret).toStdString());
}

TEST_F(SessionTest, ConcurrentRefreshesShareOneRequest)
{
    registerAccount(false);
    service->clearRequests();
    // A QCoro task starts running when it is called, up to its first wait. The second and third
    // calls therefore find the first renewal under way and join it.
    auto a = session->refreshSession();
    auto b = session->refreshSession();
    auto c = session->refreshSession();
    EXPECT_TRUE(run(std::move(a)));
    EXPECT_TRUE(run(std::move(b)));
    EXPECT_TRUE(run(std::move(c)));
    EXPECT_EQ(requestCount(QStringLiteral("/auth/refresh")), 1);
    // Sharing lasts only as long as the renewal does. A call made after it has finished sends a
    // request of its own, which takes the count from 1 to 2.
    EXPECT_TRUE(run(session->refreshSession()));
    EXPECT_EQ(requestCount(QStringLiteral("/auth/refresh")), 2);
    // The client and the storage must hold the same token after a renewal, or a restart would go
    // on with an outdated one.
    EXPECT_EQ(client->sessionToken, run(tokens->getSessionToken()));
}

TEST_F(SessionTest, ConcurrentRefreshesShareOneFailure)
{
    registerAccount(false);
    service->clearRequests();
    // An injected reply answers one request. If the two calls did not share, the second would
    // reach the real handler and succeed, and the assertion on its failure would catch that.
    service->injectReply(QStringLiteral("/api/v1/auth/refresh"),
                         {500, R"({"code":"INTERNAL_SERVER_ERROR","message":"down","details":[]})", {}});
    auto a = session->refreshSession();
    auto b = session->refreshSession();
    const auto first = apiFailure(std::move(a));
    const auto second = apiFailure(std::move(b));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code(), QStringLiteral("INTERNAL_SERVER_ERROR"));
    EXPECT_EQ(requestCount(QStringLiteral("/auth/refresh")), 1);
    // A 500 says nothing about the token, so the service is marked unreachable while the session
    // is kept.
    EXPECT_FALSE(session->isServerReachable());
    EXPECT_TRUE(session->hasRemoteSession());
}

TEST_F(SessionTest, UpgradeToVersion2ThenRefuseVersion1)
{
    registerAccount(false);
    EXPECT_TRUE(run(session->isKdfV2Enabled()));
    // The result tells whether an upgrade took place: true for this first call, false for the
    // repeated one below.
    EXPECT_TRUE(run(session->afterSignIn(kPassword)));
    EXPECT_EQ(session->kdfVersion(), 2);
    // The upgrade covers both sides, so the locally wrapped data key has to move to version 2
    // along with the account.
    EXPECT_EQ(run(auth->localDataKeyVersion()), 2);
    EXPECT_FALSE(run(session->afterSignIn(kPassword))); // nothing more to do

    // The upgraded account signs in and steps up with version 2.
    run(session->logoutRemote());
    run(session->loginRemote(kEmail, kPassword));
    EXPECT_EQ(session->kdfVersion(), 2);
    EXPECT_TRUE(run(session->stepUp(QStringLiteral("recovery_key"), kPassword)));

    // An answer that announces version 1 gets no proof from this device.
    service->clearRequests();
    // The reply has a salt, a server value and a login id but no version member, which stands for
    // version 1. This device already knows the account as version 2 and must stop before it sends
    // a proof.
    ApiJson start = {{"salt", QByteArray(32, 'a').toBase64().toStdString()},
                     {"B", QByteArray(256, 'b').toBase64().toStdString()},
                     {"login_session_id", "x"}};
    service->injectReply(QStringLiteral("/api/v1/auth/srp/login/start"),
                         {200, QByteArray::fromStdString(start.dump()), {}});
    const auto refused = apiFailure(session->loginRemote(kEmail, kPassword));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), QStringLiteral("KDF_UNSUPPORTED"));
    EXPECT_EQ(requestCount(QStringLiteral("/auth/srp/login/verify")), 0);
}

TEST_F(SessionTest, PasswordChangeAndRefusedChangeKeepsTheOldKey)
{
    registerAccount(false);
    const QString newPassword = QStringLiteral("battery staple");
    // The wrapped key is kept as text so that a refused change can be shown to have left it
    // exactly as it was.
    const QString before = *run(auth->getEncryptedDataKeyBase64());

    // Refused by the service: the local vault still opens with the old password.
    service->injectReply(QStringLiteral("/api/v1/auth/change-password"),
                         {500, R"({"code":"INTERNAL_SERVER_ERROR","message":"boom","details":[]})", {}});
    auto token = run(session->stepUp(QStringLiteral("change_password"), kPassword));
    // The service refuses after the step-up has succeeded, so this covers a failure late in the
    // change, where a local key replaced too early would lock the user out of the vault.
    const auto refused = apiFailure(session->changeMasterPassword(kPassword, newPassword, false, token));
    ASSERT_TRUE(refused);
    EXPECT_EQ(run(auth->getEncryptedDataKeyBase64()), before);
    EXPECT_TRUE(run(auth->verifyPassword(kPassword)));

    // The second attempt gets a step-up token of its own and does not reuse the one spent on the
    // refused change.
    token = run(session->stepUp(QStringLiteral("change_password"), kPassword));
    EXPECT_TRUE(run(session->changeMasterPassword(kPassword, newPassword, false, token)));
    EXPECT_TRUE(session->hasRemoteSession());
    // A change made on this device must not be announced as one made elsewhere.
    EXPECT_FALSE(session->passwordChangedRemotely());
    EXPECT_TRUE(run(session->refreshAccountDetails())); // the replacement session is in use
    EXPECT_TRUE(run(auth->verifyPassword(newPassword)));
    run(session->logoutRemote());
    // A sign-in from scratch shows that the service accepts the new password too, not just the
    // local vault.
    EXPECT_TRUE(run(session->loginRemote(kEmail, newPassword)).sessionToken);
}

TEST_F(SessionTest, RecoveryUploadCheckAndKeyPairRecovery)
{
    registerAccount(false);
    service->markEmailVerified(kEmail);
    RegistrationOrchestrator orchestrator(*session, vault->registry().cryptoService(), auth->recoveryKeys(),
                                          vault->registry().rsaKeyService());
    // The account exists already, so this orchestrator needs only the data key and no credentials
    // to make and upload recovery material.
    run(orchestrator.setDataKeyFromAuth(auth->dataKey(), *run(auth->getEncryptedDataKeyBase64())));
    run(orchestrator.generateRecoveryArtifacts({}));
    EXPECT_FALSE(orchestrator.error());
    ASSERT_TRUE(orchestrator.recoveryKey());
    ASSERT_TRUE(run(orchestrator.saveRecoveryKeyToServer({})));

    // The checker asks for the session state through a function at the time of a check. That is
    // why the same checker can give another answer after the sign-out further down.
    RecoveryKeyChecker checker(
        *settings, *api, [this] { return session->hasRemoteSession(); }, auth->recoveryKeys());
    auto result = run(checker.check(*orchestrator.recoveryKey()));
    EXPECT_EQ(result.isCorrect, true);
    EXPECT_EQ(result.source, RecoveryCheckSource::server);
    // A freshly generated key is well formed but belongs to nobody. It is compared with the
    // service's copy and rejected as wrong, unlike the malformed text below, which fails on its
    // format.
    result = run(checker.check(RecoveryKeyService::generateRecoveryKey()));
    EXPECT_EQ(result.isCorrect, false);
    EXPECT_EQ(result.serverCreatedAt, orchestrator.recoveryKeyCreatedAt());
    EXPECT_EQ(run(checker.check(QStringLiteral("not a key"))).failure, RecoveryCheckFailure::invalidFormat);

    // The key pair made at registration comes back from the service and is stored here.
    EXPECT_FALSE(run(auth->getPpkPublicKey()));
    run(session->recoverPPK());
    EXPECT_TRUE(run(auth->getPpkPublicKey()));
    EXPECT_TRUE(run(auth->getPpkPrivateKey()));

    run(session->logoutRemote());
    // This key was confirmed earlier. With no session the checker cannot ask the service, and it
    // reports that instead of calling the key wrong.
    EXPECT_EQ(run(checker.check(*orchestrator.recoveryKey())).failure,
              RecoveryCheckFailure::unavailableOffline);
    EXPECT_THROW(run(session->recoverPPK()), AccountKeyPairError);
}

// The parameter is the error code with which the service ends the session.
class EndedSessionTest : public SessionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndedSessionTest, ServiceEndsTheSession)
{
    const QString code = QString::fromLatin1(GetParam());
    registerAccount(false);
    QSignalSpy changed(session.get(), &SessionManager::changed);
    service->endSessions(kEmail, code);
    // The manager learns of the end only from the reply to its next request, so one is sent here.
    // The code reaches the caller as an exception as well as changing the manager's state.
    const auto error = apiFailure(session->refreshAccountDetails());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), code);
    EXPECT_FALSE(session->hasRemoteSession());
    // The code decides what the user is told. PASSWORD_CHANGED asks for the new password and sets
    // no sign-out notice, while SESSION_REVOKED does the reverse.
    EXPECT_EQ(session->passwordUpdateNeeded(), code == QLatin1String("PASSWORD_CHANGED"));
    // The demand is written to storage too, so it is not lost when the manager goes.
    EXPECT_EQ(run(tokens->getPasswordUpdateNeeded()), code == QLatin1String("PASSWORD_CHANGED"));
    EXPECT_EQ(session->hasSecuritySignOutNotice(), code == QLatin1String("SESSION_REVOKED"));
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(run(tokens->getSessionToken())); // the stored session stays until sign-out
}

INSTANTIATE_TEST_SUITE_P(Codes, EndedSessionTest, ::testing::Values("PASSWORD_CHANGED", "SESSION_REVOKED"),
                         [](const auto& info) { return quorvan::test::caseName(info.param); });

TEST_F(SessionTest, StaleTokenEndsTheSessionWithoutARequest)
{
    registerAccount(false);
    // Two hours take the clock past the end of the token. There is nothing left to renew, so the
    // session ends locally.
    advance(2 * 3600);
    service->clearRequests();
    EXPECT_FALSE(run(session->checkAndRefreshSession()));
    EXPECT_FALSE(session->hasRemoteSession());
    EXPECT_TRUE(service->requests().isEmpty());
}

TEST_F(SessionTest, RenewalNearTheEndAndRejectedRenewal)
{
    registerAccount(false);
    // After 3300 seconds the token is still valid but close enough to its end for the check to
    // renew it.
    advance(3600 - 300);
    service->clearRequests();
    EXPECT_TRUE(run(session->checkAndRefreshSession()));
    EXPECT_EQ(requestCount(QStringLiteral("/auth/refresh")), 1);
    service->injectReply(QStringLiteral("/api/v1/auth/refresh"),
                         {401, R"({"code":"SESSION_EXPIRED","message":"Session expired","details":[]})", {}});
    // A 401 on renewal is a final answer: the call returns false and the session ends. A server
    // error, by contrast, is thrown to the caller and leaves the session in place.
    EXPECT_FALSE(run(session->refreshSession()));
    EXPECT_FALSE(session->hasRemoteSession());
}

TEST_F(SessionTest, UpgradeRequiredAndRateLimit)
{
    registerAccount(false);
    // Retry-After is given as 7 and has to come out of the exception as seven seconds.
    service->injectReply(
        QStringLiteral("/api/v1/auth/user/details"),
        {429, R"({"code":"RATE_LIMITED","message":"slow down","details":[]})", {{"Retry-After", "7"}}});
    auto error = apiFailure(session->refreshAccountDetails());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isRateLimited());
    EXPECT_EQ(error->retryAfter(), std::chrono::seconds(7));
    // A rate limit is an answer from a working service, so neither the reachability nor the
    // session may suffer from it.
    EXPECT_TRUE(session->isServerReachable());
    EXPECT_TRUE(session->hasRemoteSession());

    service->setMinimumVersion(QStringLiteral("99.0.0"));
    error = apiFailure(session->loginRemote(kEmail, kPassword));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("UPGRADE_REQUIRED"));
    // The report comes through the callback that the fixture gave to the client, and one refused
    // sign-in may produce only one.
    ASSERT_EQ(upgradeReports.size(), 1);
    EXPECT_EQ(upgradeReports.first(), QStringLiteral("99.0.0"));
}

// The service refusing a password asks for the new one only when this device's own key still
// opens with it (changed elsewhere); a mistyped one, which this device refuses too, asks nothing.
TEST_F(SessionTest, RefusedSignInDemandsPasswordUpdateOnlyForThePasswordThisDeviceKnows)
{
    registerAccount(false);
    // The service and the local vault both reject this password, so it is taken for a typing
    // error.
    const auto typo = apiFailure(session->loginRemote(kEmail, QStringLiteral("wrong")));
    ASSERT_TRUE(typo);
    EXPECT_EQ(typo->code(), QStringLiteral("UNAUTHORIZED"));
    EXPECT_FALSE(session->passwordUpdateNeeded());
    // The comparison is with "true" because the entry may be absent as well as "false" at this
    // point.
    EXPECT_NE(store.snapshot().value(QStringLiteral("api_password_update_needed")), QStringLiteral("true"));

    // The password is right, but the verify step is made to refuse it. To this device that looks
    // the same as a password changed elsewhere: its own key opens and the service says no.
    service->injectReply(QStringLiteral("/api/v1/auth/srp/login/verify"),
                         {401, R"({"code":"UNAUTHORIZED","message":"Invalid credentials"})", {}});
    const auto error = apiFailure(session->loginRemote(kEmail, kPassword));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("UNAUTHORIZED"));
    EXPECT_TRUE(session->passwordUpdateNeeded());
    EXPECT_EQ(store.snapshot().value(QStringLiteral("api_password_update_needed")), QStringLiteral("true"));
    run(session->clear());
    EXPECT_FALSE(session->passwordUpdateNeeded());
    // Clearing writes "false" over the stored flag, so a restart does not bring the demand back.
    EXPECT_EQ(store.snapshot().value(QStringLiteral("api_password_update_needed")), QStringLiteral("false"));
}

TEST_F(SessionTest, DeletionWithMailedCode)
{
    registerAccount(false);
    const auto token = run(session->stepUp(QStringLiteral("delete_account"), kPassword));
    run(session->initiateDeleteAccount(token));
    const auto code = service->lastMailCode(kEmail, QStringLiteral("delete-account"));
    ASSERT_TRUE(code);
    // The wrong code has to differ from the mailed one. It is 000000, unless that is what was
    // mailed, in which case 111111 is used.
    const QString wrong =
        *code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    const auto wrongCode = apiFailure(session->verifyDeleteAccount(wrong));
    ASSERT_TRUE(wrongCode);
    EXPECT_EQ(wrongCode->code(), QStringLiteral("INVALID_CODE"));
    // One wrong attempt does not use up the mailed code.
    EXPECT_TRUE(run(session->verifyDeleteAccount(*code)));
    run(session->clear());
    const auto error = apiFailure(session->loginRemote(kEmail, kPassword));
    ASSERT_TRUE(error);
    // The deleted account is told apart from a wrong password, although the same credentials
    // worked before.
    EXPECT_TRUE(error->isAccountDeleted());
}

TEST_F(SessionTest, ConnectivityCheck)
{
    // No public name resolution and no answer from the service either.
    hosts.offline = true;
    // The injected 503 is used up by the first check. The second one gets the service's real
    // answer, which is why the result changes although the resolver is still offline.
    service->injectReply(QStringLiteral("/api/v1/auth/kdf-policy"),
                         {503, R"({"code":"SERVER_UNREACHABLE","message":"down","details":[]})", {}});
    EXPECT_EQ(run(session->checkConnectivity()), ConnectivityStatus::apiUnreachable);
    // Without public name resolution the service's own answer decides: it is reachable.
    EXPECT_EQ(run(session->checkConnectivity()), ConnectivityStatus::connected);
    EXPECT_EQ(requestCount(QStringLiteral("/auth/kdf-policy")), 2);
    hosts.offline = false;
    EXPECT_EQ(run(session->checkConnectivity()), ConnectivityStatus::connected);
    // With name resolution working and nobody signed in, the check sends nothing to the service,
    // so the total stays at the 2 requests made before.
    EXPECT_EQ(service->requests().size(), 2);
    registerAccount(false);
    service->injectReply(QStringLiteral("/api/v1/auth/user/details"),
                         {503, R"({"code":"SERVER_UNREACHABLE","message":"down","details":[]})", {}});
    // With a session the check also asks for the account details, so a failure there is enough to
    // report the service as unreachable.
    EXPECT_EQ(run(session->checkConnectivity()), ConnectivityStatus::apiUnreachable);
    EXPECT_FALSE(session->isServerReachable());
    EXPECT_EQ(run(session->checkConnectivity()), ConnectivityStatus::connected);
    EXPECT_TRUE(session->isServerReachable());
    EXPECT_EQ(toString(ConnectivityStatus::apiUnreachable),
              QStringLiteral("ConnectivityStatus.apiUnreachable"));
}

// The account's key pair is made once, by the registration that gives it to the service; the
// set-up after it keeps that pair, and a set-up without a registration makes none.
TEST_F(SessionTest, RegistrationOrchestratorMakesTheKeyPairItRegisters)
{
    // The steps of registerAccount are written out here because the test looks into the
    // orchestrator between them.
    ASSERT_TRUE(run(auth->registerVault(kEmail, kPassword, false)));
    RegistrationOrchestrator orchestrator(*session, vault->registry().cryptoService(), auth->recoveryKeys(),
                                          vault->registry().rsaKeyService());
    orchestrator.setCredentials(kEmail, kPassword);
    const QString wrapped = *run(auth->getEncryptedDataKeyBase64());
    run(orchestrator.setDataKeyFromAuth(auth->dataKey(), wrapped));
    EXPECT_FALSE(orchestrator.ppkPair());
    ASSERT_TRUE(run(orchestrator.registerWithApi({})));
    ASSERT_TRUE(orchestrator.ppkPair());
    // The pair is copied, since later calls on the orchestrator may replace or drop the one it
    // holds.
    const PpkPair made = *orchestrator.ppkPair();
    EXPECT_TRUE(orchestrator.ppkPairRegistered());
    service->markEmailVerified(kEmail);
    // The service must give back the public key that was made here, which shows that the
    // registration sent this pair and no other.
    EXPECT_EQ(run(session->fetchUserPPK()).publicKey, made.publicKey);

    // The set-up that follows the registration hands in the same key again.
    run(orchestrator.setDataKeyFromAuth(auth->dataKey(), wrapped));
    // Making the recovery material must not create a second pair. The service already holds the
    // first, and a new one would no longer match it.
    run(orchestrator.generateRecoveryArtifacts({}));
    EXPECT_FALSE(orchestrator.error());
    EXPECT_TRUE(orchestrator.recoveryKey());
    ASSERT_TRUE(orchestrator.ppkPair());
    EXPECT_EQ(orchestrator.ppkPair()->publicKey, made.publicKey);
    EXPECT_EQ(orchestrator.ppkPair()->privateKey, made.privateKey);
    EXPECT_TRUE(orchestrator.ppkPairRegistered());

    // Another data key: the pair sealed under the old one is gone, and the recovery material
    // needs none.
    run(orchestrator.setDataKeyFromAuth(SecretKey::fromBytes(CryptoService::generateKey()), wrapped));
    EXPECT_FALSE(orchestrator.ppkPair());
    EXPECT_FALSE(orchestrator.ppkPairRegistered());
    run(orchestrator.generateRecoveryArtifacts({}));
    EXPECT_FALSE(orchestrator.error());
    EXPECT_TRUE(orchestrator.encryptedRecoveryKey());
    EXPECT_FALSE(orchestrator.ppkPair());
}

TEST_F(SessionTest, RegistrationOrchestratorErrors)
{
    RegistrationOrchestrator orchestrator(*session, vault->registry().cryptoService(), auth->recoveryKeys(),
                                          vault->registry().rsaKeyService());
    // Nothing has been set up yet, so the calls below must fail on their own checks, before any
    // request; the empty request list at the end of this part proves it.
    EXPECT_FALSE(run(orchestrator.registerWithApi({})));
    EXPECT_EQ(orchestrator.error(), QStringLiteral("Registration artifacts not ready"));
    run(orchestrator.generateRecoveryArtifacts({}));
    EXPECT_EQ(orchestrator.error(), QStringLiteral("Registration not initialized"));
    // This lookup translates one key and returns an empty text for others. Getting "X" as the
    // error shows both which key was asked for and that the translated text is used.
    EXPECT_FALSE(run(orchestrator.saveRecoveryKeyToServer([](const QString& key, const auto&) {
        return key == QLatin1String("recoveryKeyNotGenerated") ? QStringLiteral("X") : QString();
    })));
    EXPECT_EQ(orchestrator.error(), QStringLiteral("X"));
    EXPECT_TRUE(service->requests().isEmpty());

    // An existing account is told apart.
    registerAccount(false);
    // The vault is registered again locally, while the service still has the account from the call
    // above and must refuse the same address.
    ASSERT_TRUE(run(auth->registerVault(kEmail, kPassword, false)));
    orchestrator.setCredentials(kEmail, kPassword);
    run(orchestrator.setDataKeyFromAuth(auth->dataKey(), *run(auth->getEncryptedDataKeyBase64())));
    EXPECT_FALSE(run(orchestrator.registerWithApi({})));
    EXPECT_TRUE(orchestrator.accountExists() || orchestrator.error());
}

} // namespace

namespace {

TEST_F(SessionTest, ServiceKeyIsStoredOnlyWhereNoLocalVaultExists)
{
    registerAccount(false);
    const QString local = *run(auth->getEncryptedDataKeyBase64());
    // A local key exists, so the service's copy is not taken, and the stored text must stay the
    // same to the letter.
    EXPECT_EQ(run(session->prepareLocalDataKey(kPassword)), RemoteDataKeyOutcome::keptLocal);
    EXPECT_EQ(run(auth->getEncryptedDataKeyBase64()), local);

    // A new device: the service's copy is stored once the password opens it.
    run(auth->clearCredentials());
    // The password is tried on the service's copy before anything is stored. A wrong one throws
    // and leaves the device without a key, as the next line checks.
    EXPECT_THROW(run(session->prepareLocalDataKey(QStringLiteral("wrong"))), std::exception);
    EXPECT_FALSE(run(auth->getEncryptedDataKeyBase64()));
    EXPECT_EQ(run(session->prepareLocalDataKey(kPassword)), RemoteDataKeyOutcome::storedRemote);
    // The local login takes only a password, so the address is put back into the settings before
    // it is called.
    run(auth->saveUserEmail(kIdentity));
    EXPECT_TRUE(run(auth->login(kPassword)));
}

} // namespace

namespace {

TEST_F(SessionTest, OneEndedSessionIsHandledOnce)
{
    registerAccount(false);
    service->endSessions(kEmail, QStringLiteral("SESSION_REVOKED"));
    EXPECT_TRUE(apiFailure(session->refreshAccountDetails()));
    ASSERT_TRUE(session->hasSecuritySignOutNotice());
    // With the first notice cleared, a second handling of the same end would show itself by
    // setting it again.
    session->clearSecuritySignOutNotice();
    // The same ended token again (the client dropped it, storage still has it).
    client->sessionToken = run(tokens->getSessionToken());
    // The call goes to the API service directly, past the manager. It still fails, but the manager
    // must recognise the ended token and stay quiet.
    EXPECT_TRUE(apiFailure(api->getUserDetails()));
    EXPECT_FALSE(session->hasSecuritySignOutNotice());
    // A new sign-in whose session ends again is handled again.
    run(session->loginRemote(kEmail, kPassword));
    service->endSessions(kEmail, QStringLiteral("SESSION_REVOKED"));
    EXPECT_TRUE(apiFailure(session->refreshAccountDetails()));
    EXPECT_TRUE(session->hasSecuritySignOutNotice());
}

TEST(EmailVerificationPromptTest, OnlyTheInstalledHandlerIsRemoved)
{
    EmailVerificationPrompt prompt;
    prompt.request(); // nobody attached: nothing happens
    int calls = 0;
    // The two handlers add different amounts, so the total tells which one ran and how often: 10
    // means the second ran once and the first did not.
    auto first = std::make_shared<std::function<void()>>([&calls] { ++calls; });
    auto second = std::make_shared<std::function<void()>>([&calls] { calls += 10; });
    prompt.install(first);
    prompt.install(second);
    // The first handler was already replaced by the second, so removing it must leave the second
    // installed.
    prompt.remove(first);
    prompt.request();
    EXPECT_EQ(calls, 10);
    prompt.remove(second);
    prompt.request();
    EXPECT_EQ(calls, 10);

    // A handler that removes itself while it runs finishes its run.
    auto selfRemoving = std::make_shared<std::function<void()>>();
    *selfRemoving = [&prompt, &calls, weak = std::weak_ptr<std::function<void()>>(selfRemoving)] {
        // The removal gives up the prompt's reference while the handler is running. The request
        // must hold one of its own for the duration, or the closure would be destroyed before the
        // next line uses its captures. The closure itself holds only a weak pointer, as a shared
        // one would keep it alive for good.
        prompt.remove(weak.lock());
        calls += 100;
    };
    prompt.install(selfRemoving);
    selfRemoving.reset(); // the prompt holds the only reference now
    prompt.request();
    // The earlier 10 plus 100 from the self-removing handler shows that it ran on after its own
    // removal.
    EXPECT_EQ(calls, 110);
    EXPECT_FALSE(prompt.hasHandler());
}

// Holds the request to one path until told to answer it; answers everything else with "ok".
class HoldingServer : public QTcpServer {
  public:
    // The held path is compared with the end of the path in the request line, so the API prefix
    // can be left out.
    explicit HoldingServer(QByteArray heldPath = "/auth/refresh") : m_heldPath(std::move(heldPath))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                // The socket is also the context of the connection, so the handler goes away with
                // the socket it captures.
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    QByteArray& buffer = m_buffers[s];
                    buffer += s->readAll();
                    // A request can arrive in several pieces. They are gathered per socket until
                    // the blank line that ends the headers has come.
                    if (!buffer.contains("\r\n\r\n")) {
                        return;
                    }
                    // Only the first line is searched, and the added blank makes the path match at
                    // its end. For "/auth/refresh" the line "POST /api/v1/auth/refresh HTTP/1.1"
                    // is held, while a longer path with the same beginning is answered at once.
                    const bool hold =
                        buffer.left(buffer.indexOf("\r\n")).contains(QByteArray(m_heldPath + ' '));
                    buffer.clear();
                    if (hold) {
                        // Keeping the socket is the signal that the request has arrived. The tests
                        // wait for it to become non-null and later write their reply to it.
                        held = s;
                    } else {
                        answer(s, R"({"status":"ok"})");
                    }
                });
            }
        });
        // No port is named, so the system picks a free one, and the origin is built from the port
        // actually in use.
        listen(QHostAddress::LocalHost);
    }
    QUrl origin() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(serverPort())); }
    static void answer(QTcpSocket* s, const QByteArray& body)
    {
        s->write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // Qt closes the connection only after the data waiting in the socket has been written, so
        // the reply is not cut short.
        s->disconnectFromHost();
    }
    // The guarded pointer turns null if the socket is deleted.
    QPointer<QTcpSocket> held;

  private:
    QByteArray m_heldPath;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

// A session manager whose requests go to a holding server.
struct HeldStack {
    // The client and API service are the stack's own, while token storage, vault and the other
    // collaborators are shared with the fixture. A test can therefore check the fixture's storage
    // after the manager has acted.
    HeldStack(QByteArray heldPath, TokenStorage& tokens, SessionManager::Collaborators base,
              SessionManager::Clock clock)
        : server(std::move(heldPath)), client(base.sessionEnded, tokens, {}, options(server)), api(client),
          manager(withClient(base, client, api), std::move(clock))
    {
        // A session as a restart finds it.
        run(tokens.saveSession(QStringLiteral("old-token"), QStringLiteral("user-1")));
        run(manager.initialize());
    }
    static ApiClientOptions options(const HoldingServer& s)
    {
        ApiClientOptions o;
        o.origin = s.origin();
        return o;
    }
    static SessionManager::Collaborators withClient(SessionManager::Collaborators c, ApiClient& client,
                                                    AuthApiService& api)
    {
        // The values are matched by position, so they must stay in the same order as in the
        // fixture's collaborators().
        return {c.tokens, client,   api,   c.srp,          c.device,
                c.auth,   c.crypto, c.rsa, c.sessionEnded, c.hostLookup};
    }
    // The order of these members matters: the client needs the server's origin, the API service
    // needs the client, and the manager needs both. They are destroyed in reverse, so the manager
    // goes first.
    HoldingServer server;
    ApiClient client;
    AuthApiService api;
    SessionManager manager;
};

TEST_F(SessionTest, RenewalAnsweredAfterSignOutStoresNothing)
{
    HeldStack held("/auth/refresh", *tokens, collaborators(), clock);
    SessionManager& manager = held.manager;
    ASSERT_TRUE(manager.hasRemoteSession());

    auto renewal = manager.refreshSession();
    // The event loop must run for the request to reach the server. Waiting until it is held makes
    // sure that the sign-out below falls between request and reply.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !held.server.held.isNull(); }, 5000));
    // The sign-out's own request has another path and is answered at once, so it can finish while
    // the renewal is still open.
    run(manager.logoutRemote());
    // The late reply is a valid renewal with a new token and an hour to live. Only the sign-out in
    // between is a reason not to store it.
    HoldingServer::answer(held.server.held, R"({"session_token":"new-token","expires_in":3600})");
    EXPECT_FALSE(run(std::move(renewal)));

    EXPECT_FALSE(manager.hasRemoteSession());
    EXPECT_FALSE(run(tokens->getSessionToken()));
    EXPECT_FALSE(run(tokens->getUserId()));
    EXPECT_FALSE(held.client.sessionToken);
    // A new manager over the same storage is the final check, since a token saved by the late
    // reply would be restored here.
    auto restarted = makeSessionManager();
    run(restarted->initialize());
    EXPECT_FALSE(restarted->hasRemoteSession());
}

TEST_F(SessionTest, AccountDetailsAnsweredAfterSignOutStoreNothing)
{
    HeldStack held("/auth/user/details", *tokens, collaborators(), clock);
    SessionManager& manager = held.manager;
    ASSERT_TRUE(manager.hasRemoteSession());

    auto details = manager.refreshAccountDetails();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !held.server.held.isNull(); }, 5000));
    run(manager.logoutRemote());
    // The reply carries the id of the user who was signed in, so it cannot be turned down as
    // belonging to another account. Its second-factor flag is true and its change time is set, so
    // either value would show up below if it were applied.
    HoldingServer::answer(held.server.held,
                          R"({"id":"user-1","email":"ann@example.org","email_verified":false,)"
                          R"("two_fa_enabled":true,"password_changed_at":"2020-01-01T00:00:00Z",)"
                          R"("created_at":"2020-01-01T00:00:00Z"})");
    EXPECT_FALSE(run(std::move(details)));

    EXPECT_FALSE(manager.twoFaEnabled());
    EXPECT_FALSE(manager.passwordChangedAt());
    // The storage is checked apart from the manager's fields, because values saved there would
    // come back with the next start.
    EXPECT_FALSE(run(tokens->getEmailVerified()));
    EXPECT_FALSE(run(tokens->getTwoFaEnabled()));
    EXPECT_FALSE(run(tokens->getPasswordChangedAt()));
}

} // namespace
