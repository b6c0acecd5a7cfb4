/*
 * Tests the keychain store against a real gnome-keyring by running this test program a second time
 * inside a private D-Bus session. An environment variable tells the two runs apart: the child does
 * the round trip, and the parent starts it and judges its exit code and output.
 */
#include "api_test_support.h"

#include "services/app/keychain_secure_store.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

using namespace quorvan;
using namespace quorvan::test;

namespace {

constexpr const char* kInsideSession = "QUORVAN_KEYCHAIN_SESSION";

// Runs inside a private D-Bus session with an unlocked gnome-keyring (started by the test
// below); skipped anywhere else.
TEST(KeychainSecureStore, RoundTripInsideSession)
{
    if (qEnvironmentVariableIsEmpty(kInsideSession)) {
        GTEST_SKIP() << "runs only inside its own keyring session";
    }
    KeychainSecureStore store(QStringLiteral("QuorvanTest"));
    run(store.write(QStringLiteral("api_session_token"), QStringLiteral("secret-value")));
    EXPECT_EQ(run(store.read(QStringLiteral("api_session_token"))), QStringLiteral("secret-value"));
    EXPECT_TRUE(run(store.contains(QStringLiteral("api_session_token"))));
    run(store.remove(QStringLiteral("api_session_token")));
    // The second removal must not throw, which shows that removing an absent entry is no error.
    run(store.remove(QStringLiteral("api_session_token")));
    EXPECT_FALSE(run(store.read(QStringLiteral("api_session_token"))).has_value());
}

TEST(KeychainSecureStore, AgainstGnomeKeyring)
{
    if (!qEnvironmentVariableIsEmpty(kInsideSession)) {
        GTEST_SKIP();
    }
    const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (session.isEmpty() || keyring.isEmpty()) {
        GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kInsideSession), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // In the script "$1" is the keyring daemon and "$2" this program; the extra "sh" argument
    // fills "$0". Exit code 3 is kept for a daemon that fails to start, and exec makes the test
    // run's own exit code the one seen here.
    const QString script =
        QStringLiteral("printf test | \"$1\" --unlock --components=secrets >/dev/null 2>&1 || exit 3; "
                       "exec \"$2\" --gtest_filter=KeychainSecureStore.RoundTripInsideSession");
    child.start(session, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                          QStringLiteral("sh"), keyring, QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    if (child.exitCode() == 3) {
        GTEST_SKIP() << "gnome-keyring-daemon did not start";
    }
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped test also exits with 0, so the summary line is needed to prove that the round trip
    // ran.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
