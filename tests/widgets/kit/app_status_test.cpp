/*
 * Checks the status lines for sync and backup and the relative times. Each test fills a plain
 * source struct or picks an age, passes the fixed kNow as the current time, and compares text,
 * tone or busy flag, so results do not depend on the clock. The summaries take no language
 * argument, which is why the fixture selects the English catalogue before each test; the relative
 * time tests pass their localizations themselves.
 */
#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/app_status.h"
#include "widgets/kit/format_utils.h"

#include "shell/catalogue_setup.h"
#include <QRegularExpression>

namespace quorvan {
namespace {

constexpr qint64 kNow = 1'700'000'000'000;
constexpr qint64 kMinute = 60'000;

class AppStatusTest : public ::testing::Test {
  protected:
    void SetUp() override { useCatalogue(QStringLiteral("en")); }
};

TEST_F(AppStatusTest, SyncRulesInOrder)
{
    // One source is changed step by step, and each step removes the condition that won before, so
    // the order of the steps is the order of precedence: off, syncing, re-pairing, no devices,
    // never synced, synced.
    SyncStatusSource s;
    s.anySyncing = true;
    s.anyRePairNeeded = true;
    EXPECT_EQ(syncStatusSummary(s, kNow).text, QStringLiteral("Sync off"));
    s.enabled = true;
    const auto syncing = syncStatusSummary(s, kNow);
    EXPECT_EQ(syncing.tone, StatusTone::active);
    EXPECT_TRUE(syncing.busy);
    s.anySyncing = false;
    EXPECT_EQ(syncStatusSummary(s, kNow).tone, StatusTone::problem);
    s.anyRePairNeeded = false;
    EXPECT_EQ(syncStatusSummary(s, kNow).text, QStringLiteral("No devices paired"));
    s.pairedDevices = {{QStringLiteral("a"), std::nullopt, true}};
    EXPECT_EQ(syncStatusSummary(s, kNow).text, QStringLiteral("Not synced yet"));
    // The line takes its 5 minutes from "a", not the 90 of "b"; "c" has never synced but still
    // counts among the 3.
    s.pairedDevices = {{QStringLiteral("a"), kNow - 5 * kMinute, true},
                       {QStringLiteral("b"), kNow - 90 * kMinute, false},
                       {QStringLiteral("c"), std::nullopt, false}};
    EXPECT_EQ(syncStatusSummary(s, kNow).text, QStringLiteral("Synced 5m ago \u00B7 1 of 3 online"));
}

TEST_F(AppStatusTest, BackupLines)
{
    BackupStatusSource b;
    // Even an upToDate status reads as pending while no success time is set.
    b.status = AutoBackupStatus::upToDate;
    EXPECT_EQ(backupStatusSummary(b, kNow).text, QStringLiteral("Backup pending"));
    b.lastSuccessAt = kNow - 3 * 60 * kMinute;
    EXPECT_EQ(backupStatusSummary(b, kNow).text, QStringLiteral("Backed up 3h ago"));
    // The success time stays set from here on, so these tones come from the status alone.
    b.status = AutoBackupStatus::failed;
    EXPECT_EQ(backupStatusSummary(b, kNow).tone, StatusTone::problem);
    b.status = AutoBackupStatus::waitingForLocation;
    EXPECT_EQ(backupStatusSummary(b, kNow).tone, StatusTone::attention);
    b.status = AutoBackupStatus::running;
    EXPECT_TRUE(backupStatusSummary(b, kNow).busy);
}

TEST_F(AppStatusTest, RelativeTimesInEnglishChooseTheirFormByCount)
{
    const auto l = AppLocalizations::english();
    const std::vector<std::pair<qint64, QString>> cases{
        {30'000, QStringLiteral("just now")},
        {5 * kMinute, QStringLiteral("5m ago")},
        {3 * 60 * kMinute, QStringLiteral("3h ago")},
        {24 * 60 * kMinute, QStringLiteral("1 day ago")},
        {2 * 24 * 60 * kMinute, QStringLiteral("2 days ago")}};
    for (const auto& [ago, text] : cases) {
        EXPECT_EQ(formatSyncRelative(kNow - ago, l, kNow), text);
    }
}

// Every language: each magnitude reads differently, and the count is written in the language's own
// digits and nowhere in others (the status bar and the sync screens share this one text).
TEST_F(AppStatusTest, RelativeTimesInEveryLanguageUseItsDigits)
{
    for (const QString& code : AppLocalizations::supportedLocales()) {
        const auto l = AppLocalizations::forLanguage(code);
        const FormatContext format{code};
        const QString five = FormatUtils::localizeDigits(format, QStringLiteral("5"));
        QStringList seen;
        for (const qint64 ago :
             {qint64(30'000), 5 * kMinute, 5 * 60 * kMinute, 5 * 24 * 60 * kMinute, 24 * 60 * kMinute}) {
            const QString text = formatSyncRelative(kNow - ago, l, kNow);
            EXPECT_FALSE(text.isEmpty()) << code.toStdString();
            // Compares whole strings, so "5m ago" and "5h ago" would count as different.
            EXPECT_FALSE(seen.contains(text)) << code.toStdString() << " " << text.toStdString();
            seen << text;
            // Only 5 minutes and 5 hours fall in this range; 30 seconds and the day values are not
            // checked for the digit.
            if (ago >= kMinute && ago < 24 * 60 * kMinute) {
                EXPECT_TRUE(text.contains(five)) << code.toStdString() << " " << text.toStdString();
            }
            // Where the language's own five is "5", ASCII digits are the right ones and the check
            // does not apply.
            if (five != QStringLiteral("5")) {
                EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[0-9]"))))
                    << code.toStdString() << " " << text.toStdString();
            }
        }
    }
}

} // namespace
} // namespace quorvan
