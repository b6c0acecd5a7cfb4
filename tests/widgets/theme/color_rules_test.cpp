/*
 * Pins the colour rules to worked numbers: black or white text on a fill, chip backgrounds, the
 * popup menu hover and alpha compositing. Expected values are rebuilt from the small helpers,
 * lerpColor, clampLuminance and compositeOver, then compared with the finished colour functions,
 * so a changed blend weight or luminance limit must be changed here too. The tests share no state.
 */
#include "support/case_name.h"
#include "widgets/theme/color_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvan {
namespace {

// A grey whose luminance is close to the wanted value.
QRgb greyWithLuminance(double l)
{
    // Inverts the sRGB curve; a grey's luminance equals its linear channel value. Expects l from 0
    // to 1: 0.18 gives v = 118 and 0.17 gives 115.
    const double c = l <= 0.03928 / 12.92 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    const int v = static_cast<int>(std::lround(c * 255.0));
    return qRgb(v, v, v);
}

TEST(ColorRules, ContrastingTextColor)
{
    EXPECT_EQ(contrastingTextColor(0xFFFFFFFF), qRgb(0, 0, 0));
    EXPECT_EQ(contrastingTextColor(0xFFFFEB3B), qRgb(0, 0, 0));
    // This red has luminance of about 0.19, where black has the higher contrast ratio, yet white
    // is expected: contrastingTextColor is not interchangeable with bestContrastOn.
    EXPECT_EQ(contrastingTextColor(0xFFE33241), qRgb(255, 255, 255));
    EXPECT_EQ(contrastingTextColor(0xFF000000), qRgb(255, 255, 255));
}

TEST(ColorRules, BestContrastCrossesNearPoint179)
{
    // Both ratios are equal where (L + 0.05)² = 1.05 × 0.05, at L ≈ 0.179, so these greys sit just
    // either side.
    EXPECT_EQ(bestContrastOn(greyWithLuminance(0.18)), qRgb(0, 0, 0));
    EXPECT_EQ(bestContrastOn(greyWithLuminance(0.17)), qRgb(255, 255, 255));
}

TEST(ColorRules, DarkChipOfBlackIsLightenedInSevenSteps)
{
    const ColorF mix = lerpColor(ColorF::fromArgb(0xFF5C6270), ColorF::fromArgb(0xFF000000), 0.65);
    EXPECT_NEAR(relativeLuminance(mix), 0.016, 0.001);
    // The limits are passed maximum first. Each step closes 6% of the gap to white; six steps
    // reach only about 0.135, below 0.14, so a seventh is needed.
    const ColorF out = clampLuminance(mix, 0.30, 0.14);
    const double keep = std::pow(0.94, 7);
    EXPECT_NEAR(out.r, 1.0 - (1.0 - mix.r) * keep, 1e-9);
    EXPECT_NEAR(out.b, 1.0 - (1.0 - mix.b) * keep, 1e-9);
    EXPECT_NEAR(relativeLuminance(out), 0.161, 0.001);
}

TEST(ColorRules, LightChipOfWhiteIsDarkenedInThreeSteps)
{
    const ColorF out = clampLuminance(
        lerpColor(ColorF::fromArgb(0xFFFFFFFF), ColorF::fromArgb(0xFFFFFFFF), 0.65), 0.74, 0.16);
    // Two steps leave luminance near 0.755, still above 0.74; the third scales the channels to
    // 0.94³ ≈ 0.8306.
    EXPECT_NEAR(out.r, std::pow(0.94, 3), 1e-9);
    EXPECT_NEAR(out.g, 0.8306, 1e-4);
    EXPECT_NEAR(relativeLuminance(out), 0.657, 0.001);
    EXPECT_EQ(tintedChipBackground(0xFFFFFFFF, false), out.toArgb());
}

struct ChipCase {
    QRgb colour;
    bool dark;
    double mixLuminance;
    double resultLuminance;
};

class ChipTint : public ::testing::TestWithParam<ChipCase> {};

TEST_P(ChipTint, StaysInsideItsBand)
{
    const ChipCase c = GetParam();
    const ColorF base = c.dark ? ColorF::fromArgb(0xFF5C6270) : ColorF::fromArgb(0xFFFFFFFF);
    const ColorF mix = lerpColor(base, ColorF::fromArgb(c.colour), 0.65);
    EXPECT_NEAR(relativeLuminance(mix), c.mixLuminance, 0.002);
    const ColorF out = c.dark ? clampLuminance(mix, 0.30, 0.14) : clampLuminance(mix, 0.74, 0.16);
    // Mixes already within the limits come back unchanged; 0.136 lies below 0.14 and is lifted to
    // 0.163.
    EXPECT_NEAR(relativeLuminance(out), c.resultLuminance, 0.002);
    EXPECT_EQ(tintedChipBackground(c.colour, c.dark), out.toArgb());
}

INSTANTIATE_TEST_SUITE_P(PartExamples, ChipTint,
                         ::testing::Values(ChipCase{0xFFE33241, false, 0.335, 0.335},
                                           ChipCase{0xFFE33241, true, 0.143, 0.143},
                                           ChipCase{0xFF546E7A, true, 0.136, 0.163}),
                         [](const auto& info) {
                             // The red appears in both themes, so the suffix keeps the test names
                             // unique, as GoogleTest requires.
                             return quorvan::test::caseName(QString::number(info.param.colour, 16),
                                                            info.param.dark ? "dark" : "light");
                         });

TEST(ColorRules, MenuHoverDarkensOnLightAndLightensOnDark)
{
    const QRgb accent = 0xFFE33241;
    ColorF tint = ColorF::fromArgb(accent);
    tint.a = 0.12;
    const ColorF onWhite = compositeOver(tint, ColorF::fromArgb(0xFFFFFFFF));
    // The 5% shift follows the 12% accent tint; swapping the two gives another colour.
    const ColorF expectWhite = lerpColor(onWhite, ColorF::fromArgb(0xFF000000), 0.05);
    EXPECT_EQ(popupMenuHoverColor(0xFFFFFFFF, accent), expectWhite.toArgb());

    const ColorF onDark = compositeOver(tint, ColorF::fromArgb(0xFF30333A));
    const ColorF expectDark = lerpColor(onDark, ColorF::fromArgb(0xFFFFFFFF), 0.05);
    EXPECT_EQ(popupMenuHoverColor(0xFF30333A, accent), expectDark.toArgb());
    EXPECT_LT(relativeLuminance(popupMenuHoverColor(0xFFFFFFFF, accent)), relativeLuminance(onWhite));
    EXPECT_GT(relativeLuminance(popupMenuHoverColor(0xFF30333A, accent)), relativeLuminance(onDark));
}

TEST(ColorRules, CompositeOfOpaqueTopIsTop)
{
    // White underneath would show up in the result if any of it leaked through.
    const ColorF top = ColorF::fromArgb(0xFF112233);
    EXPECT_EQ(compositeOver(top, ColorF::fromArgb(0xFFFFFFFF)).toArgb(), 0xFF112233u);
}

} // namespace
} // namespace quorvan
