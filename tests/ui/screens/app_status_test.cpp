/*
 * Checks how sync and backup state becomes a status text, a tone and a busy flag. The clock is
 * passed in as a fixed value, so relative times come out the same on every run. Each test fills
 * one source struct step by step, and an expectation depends on the fields set above it.
 */
#include "ui/common/app_status.h"
#include "ui/shell/catalogue_setup.h"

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
    // enabled is still at its default here, so "Sync off" wins although both other flags are set.
    // Each later step removes the state that won, letting the next rule show.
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
    // The newer of the two known times wins, 5 minutes against 90, and the device without one
    // still counts in the total: 1 of 3.
    s.pairedDevices = {{QStringLiteral("a"), kNow - 5 * kMinute, true},
                       {QStringLiteral("b"), kNow - 90 * kMinute, false},
                       {QStringLiteral("c"), std::nullopt, false}};
    EXPECT_EQ(syncStatusSummary(s, kNow).text, QStringLiteral("Synced 5m ago \u00B7 1 of 3 online"));
}

TEST_F(AppStatusTest, BackupLines)
{
    BackupStatusSource b;
    b.status = AutoBackupStatus::upToDate;
    // With no lastSuccessAt, even upToDate reads as pending.
    EXPECT_EQ(backupStatusSummary(b, kNow).text, QStringLiteral("Backup pending"));
    b.lastSuccessAt = kNow - 3 * 60 * kMinute;
    EXPECT_EQ(backupStatusSummary(b, kNow).text, QStringLiteral("Backed up 3h ago"));
    b.status = AutoBackupStatus::failed;
    EXPECT_EQ(backupStatusSummary(b, kNow).tone, StatusTone::problem);
    b.status = AutoBackupStatus::waitingForLocation;
    EXPECT_EQ(backupStatusSummary(b, kNow).tone, StatusTone::attention);
    b.status = AutoBackupStatus::running;
    EXPECT_TRUE(backupStatusSummary(b, kNow).busy);
    EXPECT_EQ(formatSyncRelative(kNow - 30'000, kNow), QStringLiteral("just now"));
    EXPECT_EQ(formatSyncRelative(kNow - 2 * 24 * 60 * kMinute, kNow), QStringLiteral("2 days ago"));
}

} // namespace
} // namespace quorvan
