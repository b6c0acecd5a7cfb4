// Two application roots side by side, as two windows of one process: what one window asks its
// settings screen to show stays with that window.

#include "shell/sharing_flows/instances.h"

#include "shell/catalogue_setup.h"
#include "shell/settings_section.h"
#include "widgets/settings/settings_screen.h"

#include <memory>

namespace quorvan::test {
namespace {

constexpr int kSettingsSection = 5;

// The settings screen the root's main interface builds for its settings section.
std::unique_ptr<SettingsScreen> settingsScreenOf(Instance& root)
{
    return std::unique_ptr<SettingsScreen>(
        qobject_cast<SettingsScreen*>(root.hooks().sectionView(kSettingsSection, true)));
}

TEST(SettingsRequests, ARequestReachesOnlyTheSettingsScreensOfItsOwnWindow)
{
    useCatalogue(QStringLiteral("en"));
    sync::InMemoryDiscoveryBus bus;
    Instance first(QStringLiteral("requests-a"), bus, {21740, 21742});
    Instance second(QStringLiteral("requests-b"), bus, {21743, 21745});
    for (Instance* root : {&first, &second}) {
        root->open();
        installSettingsSection(root->registry(), root->hooks());
    }

    // A request made while no settings screen is shown waits for the next one of its window.
    first.registry().settingsRequests().publish({QStringLiteral("update"), QStringLiteral("Check"), false});
    const auto other = settingsScreenOf(second);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->tileId().has_value());
    const auto own = settingsScreenOf(first);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->tileId(), QStringLiteral("update"));

    // Requests to a shown screen, and the navigation entry's return to the full list.
    second.registry().settingsRequests().publish({QStringLiteral("version"), std::nullopt, false});
    EXPECT_EQ(other->tileId(), QStringLiteral("version"));
    EXPECT_EQ(own->tileId(), QStringLiteral("update"));
    first.hooks().resetSettingsRequest();
    EXPECT_FALSE(own->tileId().has_value());
    EXPECT_EQ(other->tileId(), QStringLiteral("version"));
}

} // namespace
} // namespace quorvan::test
