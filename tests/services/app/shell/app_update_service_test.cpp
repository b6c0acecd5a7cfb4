/*
 * Checks how an update is found and announced: comparing version texts, deciding whether a feed
 * entry beats the installed build, parsing the feed, and reporting a required upgrade. The first
 * two are tables of cases run through parameterised tests, where a new rule means a new row.
 * Parsing and fetching both report trouble as UpdateCheckError, so a caller has one exception type
 * to handle for either step.
 */
#include "services/app/app_update_service.h"
#include "services/app/upgrade_required_notifier.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/deep_json.h"

#include <QSignalSpy>

namespace quorvan {
namespace {

struct VersionCase {
    const char* a;
    const char* b;
    int sign;
};

class CompareVersionsTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareVersionsTest, Order)
{
    const auto& c = GetParam();
    // The result is compared with the sign itself, so compareVersions has to return exactly -1, 0
    // or 1 and not just a negative or positive number.
    EXPECT_EQ(AppUpdateService::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.sign);
}

INSTANTIATE_TEST_SUITE_P(Table, CompareVersionsTest,
                         ::testing::Values(VersionCase{"1.10.0", "1.9", 1}, VersionCase{"1.0", "1.0.0", 0},
                                           VersionCase{"1.2.3-beta", "1.2.0", 0},
                                           VersionCase{"1.2.9", "1.2.10", -1}, VersionCase{"2", "1.99.99", 1},
                                           VersionCase{"-9223372036854775808", "1", -1},
                                           VersionCase{"9223372036854775807", "-1", 1}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, so the dotted versions go through
                             // caseName.
                             return quorvan::test::caseName(info.param.a, "vs", info.param.b);
                         });

struct AvailabilityCase {
    qint64 feedBuild;
    const char* feedVersion;
    qint64 installedBuild;
    const char* installedVersion;
    bool offered;
};

class AvailabilityTest : public ::testing::TestWithParam<AvailabilityCase> {};

TEST_P(AvailabilityTest, Rule)
{
    const auto& c = GetParam();
    CustomUpdateConfig config;
    config.buildNumber = c.feedBuild;
    config.version = QString::fromLatin1(c.feedVersion);
    EXPECT_EQ(AppUpdateService::isCustomUpdateAvailable(config, QString::fromLatin1(c.installedVersion),
                                                        c.installedBuild),
              c.offered);
}

// The build number decides first: 42 over 41 is offered although 1.0.0 is below 2.0.0, and 4 under
// 5 is not offered even as 9.0.0. Versions count only when the builds are equal, and then the
// feed's must be strictly higher: 1.2.10 beats 1.2.9 but ties with 1.2.10.0.
INSTANTIATE_TEST_SUITE_P(Table, AvailabilityTest,
                         ::testing::Values(AvailabilityCase{42, "1.0.0", 41, "2.0.0", true},
                                           AvailabilityCase{5, "1.2.10", 5, "1.2.9", true},
                                           AvailabilityCase{5, "1.2.10", 5, "1.2.10.0", false},
                                           AvailabilityCase{4, "9.0.0", 5, "1.0.0", false}),
                         [](const auto& info) {
                             return quorvan::test::caseName(
                                 "feed", info.param.feedBuild, info.param.feedVersion, "installed",
                                 info.param.installedBuild, info.param.installedVersion);
                         });

TEST(CustomUpdateConfigTest, DefaultsNullsAndWrongTypes)
{
    // An explicit null is treated like a missing key: both fall back to the defaults, here version
    // 1.0.0 and build 1.
    const auto empty = CustomUpdateConfig::fromJson("{\"version\": null}");
    EXPECT_EQ(empty.version, QStringLiteral("1.0.0"));
    EXPECT_EQ(empty.buildNumber, 1);
    EXPECT_FALSE(empty.forceUpdate);
    const auto full = CustomUpdateConfig::fromJson(
        R"({"version":"1.2.0","build_number":7,"release_notes":"x","download_url":"https://d","force_update":true})");
    EXPECT_EQ(full.version, QStringLiteral("1.2.0"));
    EXPECT_EQ(full.buildNumber, 7);
    EXPECT_EQ(full.downloadUrl, QStringLiteral("https://d"));
    EXPECT_TRUE(full.forceUpdate);
    EXPECT_THROW(CustomUpdateConfig::fromJson("[1]"), UpdateCheckError);
    EXPECT_THROW(CustomUpdateConfig::fromJson(quorvan::test::deepJson()), UpdateCheckError);
    // A number sent as text is refused rather than converted or replaced by the default 1.
    EXPECT_THROW(CustomUpdateConfig::fromJson("{\"build_number\":\"7\"}"), UpdateCheckError);
    EXPECT_THROW(CustomUpdateConfig::fromJson("not json"), UpdateCheckError);
}

TEST(UpgradeRequiredNotifierTest, KeepsTheVersionAndNotifiesOnlyOnChange)
{
    UpgradeRequiredNotifier notifier;
    QSignalSpy spy(&notifier, &UpgradeRequiredNotifier::changed);
    notifier.report(QStringLiteral("2.0.0"));
    // A report without a version does not withdraw the earlier one: 2.0.0 stays and no signal is
    // sent, so the count is still 1.
    notifier.report(std::nullopt);
    EXPECT_TRUE(notifier.required());
    EXPECT_EQ(notifier.minVersion(), QStringLiteral("2.0.0"));
    EXPECT_EQ(spy.count(), 1);
    notifier.report(QStringLiteral("2.1.0"));
    EXPECT_EQ(spy.count(), 2);
}

// The feed names what is opened as the download: it is read over TLS, or from this machine. An
// address refused here is refused before any connection.
TEST(AppUpdateServiceTest, ReadsTheFeedOverHttpsOrFromThisMachineOnly)
{
    const std::pair<const char*, const char*> refused[] = {
        {"http://updates.example.org/updater/config-prod.json", "The update feed address must use HTTPS"},
        {"http://10.0.0.1/updater/config-prod.json", "The update feed address must use HTTPS"},
        {"ftp://127.0.0.1/updater/config-prod.json", "The update feed address is not a web address"},
        {"file:///updater/config-prod.json", "The update feed address is not a web address"},
    };
    for (const auto& [address, why] : refused) {
        SCOPED_TRACE(address);
        AppUpdateService updates(nullptr, QUrl(QString::fromLatin1(address)));
        // Caught by hand because the message is compared too, which tells the two reasons for
        // refusal apart.
        try {
            test::awaitTask(updates.fetchConfig());
            ADD_FAILURE() << "read";
        } catch (const UpdateCheckError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(why));
        }
    }
}

} // namespace
} // namespace quorvan
