// The program itself, started as a user starts it and ended from outside as the desktop session
// ends it: it closes through its window and leaves with exit code 0.
#include "local_account_service.h"
#include "support/test_env.h"

#include <QDirIterator>
#include <QProcess>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

bool holdsAFile(const QString& folder)
{
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext();
}

TEST(ProgramQuit, ClosingFromOutsideEndsWithExitCodeZero)
{
    LocalAccountService accounts;
    ASSERT_NE(accounts.listen(), 0);
    const QString home = test::freshDir(QStringLiteral("program"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No desktop session: nothing of the user's own keyring or folders is touched.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char* folder : {"DATA", "CONFIG", "CACHE", "STATE"}) {
        const QString path = home + QLatin1Char('/') + QString::fromLatin1(folder).toLower();
        QDir().mkpath(path);
        environment.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(folder)), path);
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(QUORVAN_PROGRAM),
                  {QStringLiteral("--account-service"), accounts.origin().toString(),
                   QStringLiteral("--update-feed"), accounts.updateFeedUrl().toString()});
    ASSERT_TRUE(program.waitForStarted(10000));
    // Start-up has opened the vault database once it is in the data folder.
    ASSERT_TRUE(test::waitUntil([&] { return holdsAFile(home + QStringLiteral("/data")); }, 30000));

    program.terminate();
    ASSERT_TRUE(test::waitUntil([&] { return program.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "the program crashed";
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
} // namespace quorvan
