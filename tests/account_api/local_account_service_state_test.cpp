/*
 * Tests that the local account service carries accounts, sessions, codes and lockouts over a
 * restart through its state file, and that it refuses a file it cannot use without altering it.
 * The fixture rebuilds the whole client stack on the same file and signing key, while the test
 * holds on to tokens and codes from before. Other tests stop the service, put damaged bytes in the
 * file and start it again, in process or as a separate program.
 */
#include "account_state.h"
#include "api_test_support.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>

using namespace quorvan;
using namespace quorvan::test;
using account_service::AccountStateError;

namespace {

const QString kEmail = QStringLiteral("ann@example.org");
const QString kPassword = QStringLiteral("correct horse");

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed when the function returns, so a service started afterwards reads the complete
// bytes.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A service on a state file, stopped and started again on the same file and signing key the way
// the run script does between two starts of the application.
class AccountServiceStateTest : public AccountServiceTest {
  protected:
    void SetUp() override
    {
        // The path must be set before startStack(), because options() copies it into the service's
        // options.
        folder = freshDir(QStringLiteral("account-state"));
        path = folder + QStringLiteral("/account-service-state.json");
        startStack(options(), {});
    }

    LocalAccountService::Options options() const
    {
        LocalAccountService::Options o;
        o.stateFile = path;
        // The key has to be the same at every start, or session tokens signed before a restart
        // would no longer verify after it.
        o.signingKey = QByteArray(32, 'k');
        return o;
    }

    void stop()
    {
        // The layers go from the outside in, the API first and the service last. All three
        // pointers are null afterwards, so no call may be made until startStack() has run again.
        api.reset();
        client.reset();
        service.reset();
    }

    // The client keeps the session token it held, as the application keeps it in the keyring.
    void restart()
    {
        // Copied before stop() destroys the client that holds it, then given to the new client.
        const auto token = client->sessionToken;
        stop();
        startStack(options(), {});
        client->sessionToken = token;
    }

    QString folder;
    QString path;
};

TEST_F(AccountServiceStateTest, AccountSessionsCodesAndSecondFactorOutliveRestarts)
{
    registerAndSignIn(kEmail, kPassword);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask keeps the permission bits: 0600 means read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QString mailed = *service->lastMailCode(kEmail, QStringLiteral("verify-email"));
    // The client tells a password changed elsewhere by this text, so it must come back exactly.
    const QString changedAt = run(api->getUserDetails()).passwordChangedAt;

    restart();
    // The code mailed before the restart still verifies; the session from before still works.
    EXPECT_EQ(openVerificationLink(kEmail, mailed), 200);
    const auto verified = run(api->getUserDetails());
    EXPECT_TRUE(verified.emailVerified);
    EXPECT_EQ(verified.passwordChangedAt, changedAt);
    run(api->setup2FA(stepUp(QStringLiteral("two_fa_setup"))));
    // This is the token that enrolment replaces; it is kept to show after the next restart that
    // its session is still revoked.
    const QString revoked = *client->sessionToken;
    client->sessionToken = run(api->verify2FA({currentTotp()})).sessionToken;
    ASSERT_TRUE(client->sessionToken);

    restart();
    const auto details = run(api->getUserDetails());
    EXPECT_TRUE(details.twoFaEnabled);
    EXPECT_EQ(run(api->getUserEncryptedDataKey()).encryptedDataKey, QStringLiteral("wrapped-key"));
    const auto pending = signIn(kEmail, kPassword);
    EXPECT_TRUE(pending.twoFaRequired);
    ASSERT_TRUE(pending.preAuthToken);
    EXPECT_TRUE(run(api->loginVerify2FA(currentTotp(), *pending.preAuthToken)).sessionToken);
    // What enrolment ended stays ended.
    client->sessionToken = revoked;
    EXPECT_TRUE(failure(api->getUserDetails())->isSessionRevoked());
}

TEST_F(AccountServiceStateTest, OpenRecoveryAndSignInLockoutOutliveRestarts)
{
    registerAndSignIn(kEmail, kPassword);
    const QString recoveryKey = QStringLiteral("YmxvYg==");
    run(api->updateRecoveryKey({recoveryKey, QStringLiteral("2026-12-16T10:00:00Z")}, std::nullopt));
    const auto started = run(api->recoveryStart({kEmail, QStringLiteral("d2"), QStringLiteral("n2")}));
    const QString code = *service->lastMailCode(kEmail, QStringLiteral("recovery"));
    // A refused proof makes the client drop its session token; the session itself stays.
    const QString session = *client->sessionToken;
    // The limit is taken from the default options, which options() leaves as they are, so the loop
    // uses up exactly the allowed failures.
    for (int i = 0; i < LocalAccountService::Options{}.maxFailedSignIns; ++i) {
        TestSrpClient srp;
        const auto start =
            run(api->loginStart({kEmail, srp.start(), QStringLiteral("d"), QStringLiteral("n")}));
        const QString m1 = srp.prove(kEmail, QStringLiteral("wrong"), start.salt, start.b);
        EXPECT_TRUE(failure(api->loginVerify({kEmail, m1, start.loginSessionId}))->isUnauthorized());
    }
    client->sessionToken = session;

    restart();
    EXPECT_EQ(run(api->recoveryVerify(kEmail, {code, started.recoveryToken})).encryptedRecoveryKey,
              recoveryKey);
    EXPECT_EQ(run(api->getUserEncryptedRecoveryKey()).recoveryKeyCreatedAt,
              QStringLiteral("2026-12-16T10:00:00Z"));
    // No sign-in has failed since the restart, so this refusal can only come from failures counted
    // before it.
    TestSrpClient srp;
    EXPECT_TRUE(failure(api->loginStart({kEmail, srp.start(), QStringLiteral("d"), QStringLiteral("n")}))
                    ->isRateLimited());
}

TEST_F(AccountServiceStateTest, DamagedOrUnreadableFileIsRefusedAndLeftAsItWas)
{
    registerAndSignIn(kEmail, kPassword);
    const QByteArray good = contents(path);
    // Every call parses the intact bytes anew, so each case below differs from a good file by a
    // single change.
    const auto edited = [&good](const std::function<void(nlohmann::json&)>& edit) {
        auto json = nlohmann::json::parse(good.toStdString());
        edit(json);
        return QByteArray::fromStdString(json.dump());
    };
    // Returns a reference into the given document, so edits reach it directly. The registration
    // above ensures there is an account to find.
    const auto firstAccount = [](nlohmann::json& j) -> nlohmann::json& {
        return j["accounts"].begin().value();
    };
    // The service must be gone before the file is overwritten, so that it cannot write its own
    // state over the damaged bytes.
    stop();

    // The cases go from files that do not parse, through a wrong top level or format number, to
    // single bad fields in otherwise valid JSON.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty", QByteArray()},
        {"cut short", good.left(good.size() / 2)},
        {"not an object", QByteArray("[]")},
        {"newer format", edited([](auto& j) { j["format"] = 2; })},
        {"verifier missing", edited([&](auto& j) { firstAccount(j).erase("verifier"); })},
        {"time not a time", edited([&](auto& j) { firstAccount(j)["created_at"] = "yesterday"; })},
        {"secret not Base64", edited([&](auto& j) { firstAccount(j)["totp_secret"] = "@@"; })},
        {"session not an object", edited([](auto& j) { j["sessions"].begin().value() = 5; })},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        writeFile(path, bytes);
        try {
            LocalAccountService refused(options());
            ADD_FAILURE() << "the damaged file was taken";
        } catch (const AccountStateError& e) {
            // The message has to name the file but must not quote what it holds; "wrapped-key" is
            // the data key stored at registration.
            EXPECT_TRUE(e.message().contains(path));
            EXPECT_FALSE(e.message().contains(QStringLiteral("wrapped-key")));
        }
        EXPECT_EQ(contents(path), bytes);
    }

    // A folder where the file should be cannot be read; a missing folder cannot take the file.
    const QStringList unusable = {folder + QStringLiteral("/a-folder"),
                                  folder + QStringLiteral("/none/state.json")};
    // Only the first path is created, as a folder. The parent folder "none" of the second stays
    // missing.
    QDir().mkpath(unusable.front());
    for (const QString& stateFile : unusable) {
        SCOPED_TRACE(stateFile.toStdString());
        LocalAccountService::Options o = options();
        o.stateFile = stateFile;
        EXPECT_THROW(LocalAccountService{o}, AccountStateError);
    }
}

TEST_F(AccountServiceStateTest, ProgramRefusesDamagedFileWithExitCodeOne)
{
    stop();
    const QByteArray damaged = R"({"format": 1, "accounts": {)";
    writeFile(path, damaged);
    QProcess program;
    program.start(QStringLiteral(QUORVAN_ACCOUNT_SERVICE_PROGRAM),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state-file"), path});
    // A program that took the file and began serving would not exit, and would fail here after 10
    // seconds.
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("is damaged"));
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    EXPECT_EQ(contents(path), damaged);
}

TEST_F(AccountServiceStateTest, ChangeThatCannotBeWrittenIsNotAnsweredAsDone)
{
    registerAndSignIn(kEmail, kPassword);
    // The running service still has its data in memory, but has nowhere left to write a change.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // Reading changes nothing, so it needs no write.
    EXPECT_EQ(run(api->getUserDetails()).email, kEmail);
    // Signing out changes the sessions, so it must be saved before it is confirmed; when that
    // fails, the client gets a server error instead of success.
    EXPECT_TRUE(failure(api->logout())->isServerError());
}

} // namespace
