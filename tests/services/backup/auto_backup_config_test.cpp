/*
 * Checks the stored form of the automatic backup settings and the rules for when a backup is due.
 * Settings are built up from a starting value, written as JSON and read back; some odd values fall
 * back to a default and others are refused. The due rules depend on the frequency, whether
 * anything changed, three past times and the present, all passed in, so fixed times do and no
 * clock is needed.
 */
#include "services/backup/auto_backup_config.h"
#include "services/backup/backup_errors.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using namespace auto_backup;
using F = AutoBackupFrequency;

TEST(AutoBackupConfig, RoundTripAndReadingRules)
{
    AutoBackupConfig c = AutoBackupConfig::firstUse();
    c.setId = QStringLiteral("0123456789abcdef");
    // The 123 ms matter: a time stored in whole seconds would not compare equal after the round
    // trip.
    c = c.withSuccess(QDateTime::fromMSecsSinceEpoch(1700000000123), QStringLiteral("a.quorvan.zip"), 42,
                      QStringLiteral("token"))
            .withFailure(QDateTime::fromMSecsSinceEpoch(1700000001000), QStringLiteral("failed"),
                         QStringLiteral("disk"));
    c.frequency = F::weekly;
    EXPECT_EQ(AutoBackupConfig::fromJson(c.toJson()), c);

    EXPECT_EQ(
        AutoBackupConfig::off().toJson(),
        QStringLiteral(
            R"({"enabled":false,"appStorage":false,"folderPath":null,"bookmark":null,"folderLabel":null,)"
            R"("frequency":"on_change","setId":null,"lastSuccessAt":null,"lastFileName":null,)"
            R"("lastFolderSize":null,"lastStateToken":null,"lastFailureAt":null,"lastError":null,)"
            R"("lastErrorDetail":null})"));
    // A frequency not accepted from storage falls back to on-change, while a value of the wrong
    // type, below, is an error.
    EXPECT_EQ(AutoBackupConfig::fromJson(QStringLiteral(R"({"frequency":"test_1m"})")).frequency,
              F::onChange);
    EXPECT_EQ(AutoBackupConfig::fromJson(QStringLiteral(R"({"frequency":"hourly"})")).frequency, F::onChange);
    EXPECT_FALSE(AutoBackupConfig::fromJson(QStringLiteral(R"({"enabled":null})")).enabled);
    for (const char* bad : {R"({"enabled":"yes"})", R"({"lastSuccessAt":1.5})", "[]", "nonsense"}) {
        EXPECT_THROW(AutoBackupConfig::fromJson(QString::fromLatin1(bad)), BackupError) << bad;
    }
    // A new folder starts without the results of the old place but keeps the set id.
    const AutoBackupConfig moved =
        c.withFolder(QStringLiteral("/media/usb"), std::nullopt, QStringLiteral("USB"));
    EXPECT_FALSE(moved.appStorage);
    EXPECT_FALSE(moved.lastSuccessAt || moved.lastFailureAt || moved.lastError || moved.lastFolderSize);
    EXPECT_EQ(moved.setId, c.setId);
    EXPECT_TRUE(moved.withAppStorage().appStorage);
    EXPECT_FALSE(moved.withAppStorage().folderPath);
}

TEST(AutoBackupFrequency, DueTimes)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1700000000000);
    auto ago = [&](int s) { return std::optional<QDateTime>(now.addSecs(-s)); };
    const std::optional<QDateTime> none;
    struct Case {
        const char* name;
        F frequency;
        bool dirty;
        std::optional<QDateTime> change, failure, success;
        bool due;
    };
    // The three times are last change, last failure and last success. On-change waits 60 s after a
    // change and 300 s after a failure; daily skips the quiet period.
    const Case cases[] = {
        {"clean never due", F::onChange, false, none, none, none, false},
        {"failure 299 s blocks", F::onChange, true, none, ago(299), none, false},
        {"failure 300 s passes", F::onChange, true, none, ago(300), none, true},
        {"success 10 min blocks", F::onChange, true, ago(3600), none, ago(600), false},
        {"daily success 23 h blocks", F::daily, true, ago(1), none, ago(23 * 3600), false},
        {"quiet period waits", F::onChange, true, ago(59), none, none, false},
        {"quiet period over", F::onChange, true, ago(60), none, none, true},
        {"daily due at once", F::daily, true, ago(1), none, none, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isDue(c.frequency, c.dirty, c.change, c.failure, c.success, now), c.due) << c.name;
    }
    // The latest of three waits decides: the quiet minute ends in 30 s, the retry wait in 200 s,
    // and the 900 s gap after a success in 300 s.
    EXPECT_EQ(nextDue(F::onChange, true, ago(30), ago(100), ago(600)), now.addSecs(300));
    EXPECT_FALSE(nextDue(F::daily, false, ago(1), none, none));
    // Empty too when a backup is due already, not just when nothing changed.
    EXPECT_FALSE(nextDue(F::daily, true, ago(1), none, none));
    EXPECT_EQ(retention(F::testEveryMinute).keepLatest, 3);
    EXPECT_EQ(retention(F::weekly).keepLatest, 5);
}

} // namespace
} // namespace quorvan
