/*
 * Checks that text on the navigation rail stays readable whichever preset colour and brightness
 * are in use. The preset table is expanded into light and dark cases, and each case builds its
 * theme afresh. The rail's colours are then compared with the colour helpers' answers and held to
 * a contrast of 4.5.
 */
#include "shell/shell_actions.h"
#include "support/case_name.h"
#include "widgets/home/home_navigation.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/color_math.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

double contrast(const QColor& a, const QColor& b)
{
    return contrastRatio(relativeLuminance(a.rgba()), relativeLuminance(b.rgba()));
}

struct PresetCase {
    QRgb colour;
    bool dark;
};

// Runs while the suite's parameters are generated, before a theme exists, so a case carries the
// plain colour and the theme is built in the test body.
std::vector<PresetCase> everyPresetInBothThemes()
{
    std::vector<PresetCase> cases;
    for (const auto& [key, colour] : appColourPresets()) {
        cases.push_back({colour, false});
        cases.push_back({colour, true});
    }
    return cases;
}

class NavigationColours : public ::testing::TestWithParam<PresetCase> {};

// The selected rail entry is drawn on the primary colour, its badges on the tinted chip: both
// read at the contrast of body text for every colour the appearance offers.
TEST_P(NavigationColours, SelectionAndBadgesReadWell)
{
    const PresetCase c = GetParam();
    const AppTheme theme = c.dark ? getDarkTheme(c.colour, 8) : getLightTheme(c.colour, 8);
    const QColor selected = railSelectedForeground(theme);
    EXPECT_EQ(selected.rgba(), bestContrastOn(theme.scheme.primary.rgba()));
    EXPECT_GE(contrast(selected, theme.scheme.primary), 4.5);
    const QColor badge = railBadgeBackground(theme);
    EXPECT_EQ(badge.rgba(), tintedChipBackground(theme.scheme.primary.rgba(), c.dark));
    EXPECT_GE(contrast(QColor::fromRgba(bestContrastOn(badge.rgba())), badge), 4.5);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, NavigationColours, ::testing::ValuesIn(everyPresetInBothThemes()), [](const auto& info) {
        // The mask drops the alpha byte: 0xFF00AB12 in the dark theme gives "00ab12_dark".
        // GoogleTest needs unique names within a suite, so two presets differing in alpha alone
        // would clash.
        return test::caseName(QStringLiteral("%1_%2")
                                  .arg(info.param.colour & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                                  .arg(info.param.dark ? QStringLiteral("dark") : QStringLiteral("light")));
    });

} // namespace
} // namespace quorvan
