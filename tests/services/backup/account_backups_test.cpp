#include "services/backup/account_backups.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// The account's folder of automatic backups is a link to a folder elsewhere: the link goes, what
// it points at stays. With nothing of anyone left, the emptied folders go too.
TEST(AccountBackups, ALinkInTheAccountsPlaceGoesWithoutBeingFollowed)
{
    const QString root = freshDir(QStringLiteral("account-backups"));
    const QString folder = root + QStringLiteral("/Quorvan/backups");
    touch(root + QStringLiteral("/elsewhere/0123456789abcdef/a.quorvan.zip"));
    QDir().mkpath(folder + QStringLiteral("/Quorvan Backup"));
    const QString link = folder + QStringLiteral("/Quorvan Backup/ann@example.org");
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/elsewhere"), link));

    EXPECT_EQ(accountBackupPaths(folder, QStringLiteral("Ann@Example.org")), QStringList{link});
    EXPECT_TRUE(removeAccountBackups(folder, QStringLiteral("ann@example.org")));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/elsewhere/0123456789abcdef/a.quorvan.zip")));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/Quorvan")));
}

// Without an e-mail nothing is the account's; a missing folder is no failure.
TEST(AccountBackups, NamesNothingWithoutAnEmailOrAFolder)
{
    const QString folder = freshDir(QStringLiteral("account-backups-none"));
    touch(folder + QStringLiteral("/Quorvan Backup/unknown/0123456789abcdef/a.quorvan.zip"));
    EXPECT_TRUE(accountBackupPaths(folder, QString()).isEmpty());
    EXPECT_TRUE(removeAccountBackups(folder, QStringLiteral(" ")));
    EXPECT_TRUE(
        QFileInfo::exists(folder + QStringLiteral("/Quorvan Backup/unknown/0123456789abcdef/a.quorvan.zip")));
    EXPECT_TRUE(removeAccountBackups(folder + QStringLiteral("/missing"), QStringLiteral("ann@example.org")));
}

} // namespace
} // namespace quorvan::test
