/*
 * Checks the helpers that turn sync state into what the user reads: relative times, device status
 * lines, peer order, header height, contact labels and result messages. Calls that depend on time
 * pass the fixed kNow as "now", so the outcome does not change with the clock. Expected texts are
 * either English literals or are built from the same localization keys the helpers use. The tests
 * share only the constants and the small builders here, and can run in any order.
 */
#include "widgets/sync/sync_peer_health.h"

#include "foundation/l10n/app_localizations.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_package.h"
#include "services/sync/sync_result.h"
#include "widgets/sync/sync_messages.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace key = l10n::key;

// Milliseconds, like the units below. Ages are given as kNow minus a duration, so a case such as
// 59 seconds is exact and cannot slip over a boundary while the test runs.
constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;

// One row of the table below. The age is subtracted from kNow, so a negative value is a time in
// the future.
struct RelativeCase {
    const char* name;
    qint64 ago;
    std::string_view key;
    int count; // -1: no count
};

class SyncRelativeTest : public ::testing::TestWithParam<RelativeCase> {};

// Units are cut off, not rounded: 59 minutes 59 seconds must read as 59 minutes, although it is
// one second short of an hour.
TEST_P(SyncRelativeTest, TruncatesToTheLargestWholeUnit)
{
    const auto l = AppLocalizations::english();
    const RelativeCase& c = GetParam();
    // Texts without a number are fetched with text(), the others with format(), so the table needs
    // only the key and the count.
    const QString expected = c.count < 0 ? l.text(c.key) : l.format(c.key, c.count);
    EXPECT_EQ(formatSyncRelative(kNow - c.ago, l, kNow), expected);
}

// The rows sit on both sides of each change of unit: 59 s and 60 s, 59 min 59 s and 60 min, 23 h
// 59 min and 24 h. The "future" row is five minutes ahead of kNow and must read as just now, not
// as a negative age. The row names become test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, SyncRelativeTest,
    ::testing::Values(RelativeCase{"s59", 59 * kSecond, key::justNow, -1},
                      RelativeCase{"s60", 60 * kSecond, key::minutesAgo, 1},
                      RelativeCase{"m59s59", 59 * kMinute + 59 * kSecond, key::minutesAgo, 59},
                      RelativeCase{"m60", 60 * kMinute, key::hoursAgo, 1},
                      RelativeCase{"h23m59", 23 * kHour + 59 * kMinute, key::hoursAgo, 23},
                      RelativeCase{"h24", 24 * kHour, key::daysAgo, 1},
                      RelativeCase{"future", -5 * kMinute, key::justNow, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Varies only the two stored fields the status line depends on. An empty lastSync stands for a
// device without a recorded sync.
db::AllowedDevice device(std::optional<qint64> lastSync, bool autoSync)
{
    db::AllowedDevice d;
    d.deviceId = QStringLiteral("dev-1");
    d.deviceName = QStringLiteral("Laptop");
    d.lastSyncAt = lastSync;
    d.autoSync = autoSync;
    return d;
}

// The two flags after the device are online and re-pair needed. A part with nothing to report is
// left out: without a last sync and with auto sync on, the line is just "Online".
TEST(SyncDeviceStatusLine, JoinsOnlineStateLastSyncAndAutoSync)
{
    const auto l = AppLocalizations::english();
    EXPECT_EQ(syncDeviceStatusLine(l, device(std::nullopt, true), true, false, kNow),
              QStringLiteral("Online"));
    EXPECT_EQ(syncDeviceStatusLine(l, device(kNow - 5 * kMinute, false), false, false, kNow),
              QStringLiteral("Offline \u00B7 ") + l.format(key::lastSynced, l.format(key::minutesAgo, 5)) +
                  QStringLiteral(" \u00B7 Auto Sync off"));
    // Re-pairing replaces the whole line: this device is online, synced an hour ago and has auto
    // sync off, yet none of that is shown.
    EXPECT_EQ(syncDeviceStatusLine(l, device(kNow - kHour, false), true, true, kNow),
              QStringLiteral("Re-pair needed"));
}

// sortSyncPeers reads its keys through the three functions it is given, so a plain struct is
// enough here.
struct Peer {
    SyncPeerHealth health;
    std::optional<qint64> lastActive;
    QString name;
};

std::vector<QString> sortedNames(const std::vector<Peer>& peers)
{
    const auto sorted = sortSyncPeers(
        peers, [](const Peer& p) { return p.health; }, [](const Peer& p) { return p.lastActive; },
        [](const Peer& p) { return p.name; });
    std::vector<QString> names;
    for (const Peer& p : sorted) {
        names.push_back(p.name);
    }
    return names;
}

// Traces the sort keys in order. Zed has no activity time but needs attention, so it leads. Among
// the offline peers 200 comes before 100, the tie at 100 puts alpha before Beta, which a
// comparison by character code would reverse, and the peer without a time comes last.
TEST(SortSyncPeers, AttentionFirstThenNewestThenCaseInsensitiveName)
{
    const std::vector<Peer> peers{
        {SyncPeerHealth::offline, 100, QStringLiteral("Beta")},
        {SyncPeerHealth::online, kNow - kSecond, QStringLiteral("Online")},
        {SyncPeerHealth::offline, 100, QStringLiteral("alpha")},
        {SyncPeerHealth::offline, std::nullopt, QStringLiteral("Never")},
        {SyncPeerHealth::offline, 200, QStringLiteral("Newer")},
        {SyncPeerHealth::attention, std::nullopt, QStringLiteral("Zed")},
    };
    const std::vector<QString> expected{QStringLiteral("Zed"),   QStringLiteral("Online"),
                                        QStringLiteral("Newer"), QStringLiteral("alpha"),
                                        QStringLiteral("Beta"),  QStringLiteral("Never")};
    EXPECT_EQ(sortedNames(peers), expected);
    EXPECT_EQ(peers.front().name, QStringLiteral("Beta")) << "the input stays unchanged";
}

// The height grows more slowly than the text: at scale 1.5 both bases grow by 1.3, 52 to 67.6 and
// 136 to 176.8. Scales below 1 leave the base height as it is.
TEST(SyncHeaderExtent, GrowsWithLargeTextOnly)
{
    EXPECT_DOUBLE_EQ(syncHeaderExtentForScale(1.5, 52), 67.6);
    EXPECT_DOUBLE_EQ(syncHeaderExtentForScale(1.0, 52), 52);
    EXPECT_DOUBLE_EQ(syncHeaderExtentForScale(0.8, 52), 52);
    EXPECT_NEAR(syncHeaderExtentForScale(1.5, 136), 176.8, 1e-9);
}

// The title takes the first of email, vault title and contact name that is set, and the device
// line joins what is left. With only a contact name nothing is left, so there is no device line at
// all.
TEST(SharingContactLabels, TitleAndDeviceLineFollowEmailAndVaultTitle)
{
    db::SharingContact c;
    c.contactName = QStringLiteral("Ann's phone");
    c.contactEmail = QString();
    EXPECT_EQ(SharingContactLabels(c).displayTitle(), c.contactName);
    EXPECT_EQ(SharingContactLabels(c).deviceLine(), std::nullopt);

    c.vaultTitle = QStringLiteral("Family");
    EXPECT_EQ(SharingContactLabels(c).displayTitle(), QStringLiteral("Family"));
    EXPECT_EQ(SharingContactLabels(c).deviceLine(), c.contactName);

    c.contactEmail = QStringLiteral("ann@example.org");
    EXPECT_EQ(SharingContactLabels(c).displayTitle(), QStringLiteral("ann@example.org"));
    EXPECT_EQ(SharingContactLabels(c).deviceLine(), QStringLiteral("Family \u00B7 Ann's phone"));
}

TEST(SyncMessages, CompleteMessageNamesTheDirectionsThatMoved)
{
    const auto l = AppLocalizations::english();
    EXPECT_EQ(syncCompleteMessage(l, 0, 0), QStringLiteral("Already up to date"));
    EXPECT_EQ(syncCompleteMessage(l, 1, 0), QStringLiteral("Sync complete: 1 item sent"));
    EXPECT_EQ(syncCompleteMessage(l, 0, 2), QStringLiteral("Sync complete: 2 items received"));
    EXPECT_EQ(syncCompleteMessage(l, 2, 5), QStringLiteral("Sync complete: 2 sent, 5 received"));
}

// Flags are added and none is cleared, so each step shows that the new one outranks those before
// it: success, then removed by peer, then re-pairing, then transient, then the plain errors.
TEST(SyncMessages, FailedResultsPickTheFirstMatchingFlag)
{
    const auto l = AppLocalizations::english();
    sync::SyncResult r;
    r.errors = {QStringLiteral("a"), QStringLiteral("b")};
    // The run's English texts are for the log: without a failure to name, the user reads that
    // something went wrong.
    EXPECT_EQ(syncResultMessage(l, r), l.format(key::syncFailedDetails, l.text(key::apiErrorDefault)));
    r.transient = true;
    EXPECT_EQ(syncResultMessage(l, r), l.text(key::cannotSync));
    r.rePairRequired = true;
    EXPECT_EQ(syncResultMessage(l, r), l.text(key::syncKeysMismatch));
    r.removedByPeer = true;
    EXPECT_EQ(syncResultMessage(l, r), l.text(key::syncNotAuthorized));
    // The error texts and the three failure flags are still set here; success alone decides the
    // message.
    r.success = true;
    r.pushed = 3;
    EXPECT_EQ(syncResultMessage(l, r), QStringLiteral("Sync complete: 3 items sent"));
}

// The message is chosen by the type of the stored exception. The text inside the exception and the
// log text handed to failed() must not reach the user.
TEST(SyncMessages, AFailedRunNamesItsFailureInTheUsersLanguage)
{
    struct Case {
        std::exception_ptr failure;
        std::string_view expected;
    };
    const Case cases[] = {
        {std::make_exception_ptr(
             sync::SyncHttpError(409, QStringLiteral("/sync/push"), QStringLiteral("replayed"))),
         key::syncRefusedByPeer},
        {std::make_exception_ptr(sync::SyncFormatError(QStringLiteral("not a JSON object"))),
         key::syncAnswerUnreadable},
        {std::make_exception_ptr(sync::SyncNotReadyError(QStringLiteral("keys not set"))), key::syncNotReady},
    };
    // The expected text comes from the same language object as the message, so the check holds for
    // the translation as well as for English.
    for (const QString& code : {QStringLiteral("en"), QStringLiteral("fr")}) {
        const auto l = AppLocalizations::forLanguage(code);
        for (const Case& c : cases) {
            const sync::SyncResult r =
                sync::SyncResult::failed(c.failure, QStringLiteral("HTTP 409 from /sync/push"));
            const QString shown = syncResultMessage(l, r);
            EXPECT_EQ(shown, l.format(key::syncFailedDetails, l.text(c.expected))) << code.toStdString();
            EXPECT_FALSE(shown.contains(QStringLiteral("HTTP"))) << shown.toStdString();
        }
    }
}

TEST(SyncMessages, ShareUpdateCountsOrSaysNothingToUpdate)
{
    const auto l = AppLocalizations::english();
    EXPECT_EQ(shareUpdateMessage(l, 0, 0), QStringLiteral("No shared items to update"));
    EXPECT_EQ(shareUpdateMessage(l, 2, 3), QStringLiteral("Updated 2 of 3 shared items"));
}

} // namespace
} // namespace quorvan
