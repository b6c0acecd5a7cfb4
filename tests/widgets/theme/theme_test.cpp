/*
 * Checks the colours, palette and style sheet derived from a seed colour, both as values and as
 * pixels of drawn widgets. The Theme tests build an AppTheme directly with getLightTheme and
 * getDarkTheme, or call the Hct and TonalPalette code. The ThemeManager tests share one
 * application-wide instance: they set an Appearance, then read the result from currentTheme(), the
 * application's palette and style sheet, or a grabbed picture. Each of them ends by setting a
 * default Appearance, so that its colours do not leak into the next test.
 */
#include "widgets/theme/app_theme.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/theme_manager.h"
#include "widgets/theme/tonal_palette.h"

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// The seed must come back untouched as the primary colour, while surfaces, window background and
// popup colours are fixed values for each brightness. Colours are compared as whole ARGB values,
// so a change in opacity fails as well.
TEST(Theme, OverriddenRolesAndFixedColours)
{
    const AppTheme light = getLightTheme(0xFFE33241, 8);
    EXPECT_FALSE(light.dark);
    EXPECT_EQ(light.scheme.primary.rgba(), 0xFFE33241u);
    // White on this red reads at 4.2:1 only: its labels are black, which reads at 5:1.
    EXPECT_EQ(light.scheme.onPrimary.rgba(), 0xFF000000u);
    // A darker seed takes white labels, so the label colour depends on the seed and is not fixed
    // for the theme.
    EXPECT_EQ(getLightTheme(0xFF3949AB, 8).scheme.onPrimary.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(light.scheme.surface.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(light.scheme.onSurface.rgba(), 0xFF050505u);
    EXPECT_EQ(light.scheme.surfaceContainerHigh.rgba(), 0xFFF2F3F7u);
    EXPECT_EQ(light.windowBackground.rgba(), 0xFFF6F6F9u);
    EXPECT_EQ(light.popupOutline.rgba(), 0xFFDADDE3u);
    // The hover colour is worked out from a background and the seed: white in the light theme, the
    // popup background in the dark one.
    EXPECT_EQ(light.menuHover.rgba(), popupMenuHoverColor(0xFFFFFFFF, 0xFFE33241));

    const AppTheme dark = getDarkTheme(0xFFFFEB3B, 8);
    EXPECT_TRUE(dark.dark);
    EXPECT_EQ(dark.scheme.primary.rgba(), 0xFFFFEB3Bu);
    EXPECT_EQ(dark.scheme.onPrimary.rgba(), 0xFF000000u);
    EXPECT_EQ(dark.scheme.surface.rgba(), 0xFF1A1C20u);
    EXPECT_EQ(dark.scheme.surfaceContainerHigh.rgba(), 0xFF2A2D33u);
    EXPECT_EQ(dark.windowBackground.rgba(), 0xFF111214u);
    EXPECT_EQ(dark.popupBackground.rgba(), 0xFF30333Au);
    EXPECT_EQ(dark.menuHover.rgba(), popupMenuHoverColor(0xFF30333A, 0xFFFFEB3B));
}

// Body and title texts take the strong colour of their theme, the small roles a muted one.
TEST(Theme, TextThemeColoursPerBrightness)
{
    const AppTheme light = getLightTheme(kDefaultPrimaryColor, 8);
    const AppTheme dark = getDarkTheme(kDefaultPrimaryColor, 8);
    EXPECT_EQ(light.textColor(TextRole::bodyMedium).rgba(), 0xFF050505u);
    EXPECT_EQ(light.textColor(TextRole::bodySmall).rgba(), 0xFF7B848Eu);
    EXPECT_EQ(dark.textColor(TextRole::titleLarge).rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(dark.textColor(TextRole::labelSmall).rgba(), 0xFF9BA3B0u);
    // Size and weight are dereferenced without a check, so the theme has to set both for this
    // role.
    EXPECT_EQ(*styleOf(light.textTheme, TextRole::headlineSmall).size, 24);
    EXPECT_EQ(*styleOf(light.textTheme, TextRole::headlineSmall).weight, 600);
}

// Unlike the primary colour, which is the seed itself, these roles take a fixed tone (0 is black,
// 100 is white) whatever the tone of the seed. The tolerance of one tone leaves room for rounding
// to 8-bit channels.
TEST(Theme, GeneratedRolesFollowTheSeedHue)
{
    const Hct seed = Hct::fromArgb(0xFF546E7A);
    const AppTheme light = getLightTheme(0xFF546E7A, 8);
    const Hct container = Hct::fromArgb(light.scheme.primaryContainer.rgba());
    EXPECT_NEAR(container.tone, 90.0, 1.0);
    // A plain difference is enough here, since the hue of this blue-grey lies far from the wrap
    // between 360 and 0.
    EXPECT_NEAR(container.hue, seed.hue, 6.0);
    EXPECT_NEAR(Hct::fromArgb(light.scheme.error.rgba()).tone, 40.0, 1.0);
    const AppTheme dark = getDarkTheme(0xFF546E7A, 8);
    EXPECT_NEAR(Hct::fromArgb(dark.scheme.onPrimaryContainer.rgba()).tone, 90.0, 1.0);
    EXPECT_NEAR(Hct::fromArgb(dark.scheme.surfaceContainerHighest.rgba()).tone, 22.0, 1.0);
}

// The inputs are themselves sRGB colours, so their hue, chroma and tone can be shown exactly and
// the way back needs no loss of chroma. Three steps in each channel allow for rounding.
TEST(Theme, HctRoundTripsInGamutColours)
{
    for (QRgb c : {0xFFE33241u, 0xFF546E7Au, 0xFF3F51B5u, 0xFF4CAF50u}) {
        const Hct h = Hct::fromArgb(c);
        const QRgb back = hctToArgb(h.hue, h.chroma, h.tone);
        EXPECT_NEAR(qRed(back), qRed(c), 3);
        EXPECT_NEAR(qGreen(back), qGreen(c), 3);
        EXPECT_NEAR(qBlue(back), qBlue(c), 3);
    }
}

// The standard tonal palette of pure blue, tone by tone, as every implementation of the
// colour utilities gives it.
TEST(Theme, TonalPaletteMatchesTheStandardValuesExactly)
{
    const Hct blue = Hct::fromArgb(0xFF0000FF);
    // Only hue and chroma go into the palette; the tone of the blue is dropped, as each entry is
    // asked for by its own tone. Tones 100 and 0 are therefore plain white and black.
    const TonalPalette palette(blue.hue, blue.chroma);
    const std::vector<std::pair<int, QRgb>> expected{{100, 0xFFFFFFFF}, {95, 0xFFF1EFFF}, {90, 0xFFE0E0FF},
                                                     {80, 0xFFBEC2FF},  {70, 0xFF9DA3FF}, {60, 0xFF7C84FF},
                                                     {50, 0xFF5A64FF},  {40, 0xFF343DFF}, {30, 0xFF0000EF},
                                                     {20, 0xFF0001AC},  {10, 0xFF00006E}, {0, 0xFF000000}};
    for (const auto& [tone, argb] : expected) {
        EXPECT_EQ(palette.tone(tone), argb) << "tone " << tone;
    }
}

// Whatever is asked, the answer keeps the tone, never exceeds the chroma and keeps the hue
// wherever the colour has enough chroma to carry one.
TEST(Theme, SolvedColoursKeepToneHueAndChroma)
{
    // Twelve hues from 15 to 345, eleven chromas and seven tones make 924 requests, many of them
    // for colours the screen cannot show.
    for (int hue = 15; hue < 360; hue += 30) {
        for (int chroma = 0; chroma <= 100; chroma += 10) {
            for (int tone = 20; tone <= 80; tone += 10) {
                const Hct got = Hct::fromArgb(hctToArgb(hue, chroma, tone));
                EXPECT_NEAR(got.tone, tone, 0.5) << hue << "/" << chroma << "/" << tone;
                // Only an upper bound: where sRGB has no colour that strong at this tone, the
                // chroma is lowered and the tone is kept. The 2.5 covers rounding to 8-bit
                // channels.
                EXPECT_LE(got.chroma, chroma + 2.5) << hue << "/" << chroma << "/" << tone;
                // A nearly grey colour has no steady hue, as one step in a channel can swing it
                // widely, so hue is left unchecked there.
                if (chroma > 0 && got.chroma > 2.5) {
                    // The remainder takes the short way round the circle: a hue of 1 against 345
                    // differs by -344, which becomes 16.
                    const double delta = std::abs(std::remainder(got.hue - hue, 360.0));
                    EXPECT_LE(delta, 4.0) << hue << "/" << chroma << "/" << tone;
                }
            }
        }
    }
}

TEST(Theme, RadiusZeroGivesSquareCorners)
{
    const QString flat = getLightTheme(kDefaultPrimaryColor, 0).styleSheet();
    // Matches any radius other than zero in front of the 16px padding; the rule must be there with
    // 0px or not at all.
    EXPECT_FALSE(
        flat.contains(QRegularExpression(QStringLiteral("border-radius: [1-9]\\d*px; padding: 16px"))));
    EXPECT_TRUE(flat.contains(QStringLiteral("border-radius: 0px")));
    const QString rounded = getLightTheme(kDefaultPrimaryColor, 12).styleSheet();
    // The match is literal, so the order and spacing of these two properties in the style sheet
    // matter to this test.
    EXPECT_TRUE(rounded.contains(QStringLiteral("border-radius: 12px; padding: 16px")));
}

TEST(Theme, PaletteQueries)
{
    const AppTheme dark = getDarkTheme(0xFF546E7A, 8);
    const QPalette p = dark.toPalette();
    EXPECT_EQ(p.color(QPalette::Window), dark.windowBackground);
    // The same value as the dark theme's surface, so entry fields and lists sit on that colour and
    // not on the window background.
    EXPECT_EQ(p.color(QPalette::Base), QColor::fromRgba(0xFF1A1C20));
    // The selection is filled with the seed itself, not with a lighter or darker tone of it.
    EXPECT_EQ(p.color(QPalette::Highlight), QColor::fromRgba(0xFF546E7A));
    EXPECT_EQ(p.color(QPalette::HighlightedText), QColor::fromRgba(0xFFFFFFFF));
    // The muted grey that the dark theme also gives its small labels.
    EXPECT_EQ(p.color(QPalette::PlaceholderText), QColor::fromRgba(0xFF9BA3B0));
    EXPECT_EQ(p.color(QPalette::Text), QColor(Qt::white));
}

TEST(ThemeManager, AppliesOnePaletteAndStyleSheetToTheApplication)
{
    ThemeManager& tm = ThemeManager::instance();
    Appearance a;
    a.themeMode = ThemeMode::dark;
    a.primaryColor = 0xFF3F51B5;
    a.borderStyle = QStringLiteral("rounded");
    a.borderRadius = 12;
    // The application's palette and style sheet are read straight after this call, with no event
    // handling in between, so setAppearance has to update them before it returns.
    tm.setAppearance(a);
    EXPECT_TRUE(tm.isDark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor::fromRgba(0xFF111214));
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("border-radius: 12px")));

    a.themeMode = ThemeMode::system;
    // In system mode the probe answers whether the desktop is dark. It is set before the
    // appearance, so the result does not depend on the machine the test runs on.
    tm.setSystemDarkProbe([] { return false; });
    tm.setAppearance(a);
    EXPECT_FALSE(tm.isDark());
    a.borderStyle = QStringLiteral("flat");
    tm.setAppearance(a);
    // The radius of 12 is still stored in the appearance; the flat style alone brings the theme's
    // corners to zero.
    EXPECT_DOUBLE_EQ(tm.theme().radius, 0.0);
    EXPECT_DOUBLE_EQ(a.roundedOnlyRadius(), 0.0);
    a.borderStyle = QStringLiteral("other");
    // A style that is neither "rounded" nor "flat" keeps the stored 12 as its corner radius, while
    // roundedOnlyRadius gives it zero. Both are asked of the appearance itself, without going
    // through the manager.
    EXPECT_DOUBLE_EQ(a.cornerRadius(), 12.0);
    EXPECT_DOUBLE_EQ(a.roundedOnlyRadius(), 0.0);
    tm.setAppearance(Appearance{});
}

// The text of a disabled date or number field is drawn in the disabled colour, like every other
// text field's, in both themes.
TEST(ThemeManager, DisabledDateAndNumberFieldsLookDisabled)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    for (const bool dark : {false, true}) {
        Appearance a;
        a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(a);
        // Taken after setAppearance, so that it is the theme of this turn of the loop.
        const AppTheme& t = currentTheme();
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* on = new QDateEdit(QDate(2026, 12, 17));
        on->setCalendarPopup(true);
        auto* off = new QDateEdit(QDate(2026, 12, 17));
        off->setCalendarPopup(true);
        off->setEnabled(false);
        auto* number = new QSpinBox;
        number->setValue(42);
        number->setEnabled(false);
        // Adding the fields to the layout makes them children of `host`, which deletes them at the
        // end of each turn.
        column->addWidget(on);
        column->addWidget(off);
        column->addWidget(number);
        host.resize(320, 240);
        host.show();
        // Lets the pending layout and paint events run, so that the fields have their final size
        // and style when they are grabbed.
        QCoreApplication::processEvents();
        host.grab().save(dir + QStringLiteral("/theme-date-fields-%1.png").arg(dark ? "dark" : "light"));
        // The darkest (light theme) or lightest (dark theme) pixel of the text is the text colour.
        const auto textColour = [&](QWidget* field) {
            const QImage image = field->grab().toImage();
            // Starting from the fill means that a field with no visible text returns the fill
            // itself, a distance of zero.
            QColor best = t.inputFill;
            for (int y = 0; y < image.height(); ++y) {
                // Only the left half is searched: the text begins there, while the drop-down and
                // step buttons on the right have marks of their own that could win.
                for (int x = 0; x < image.width() / 2; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (dark ? c.lightness() > best.lightness() : c.lightness() < best.lightness()) {
                        best = c;
                    }
                }
            }
            return best;
        };
        // How far the enabled text stands out from its fill. Disabled text must stay under two
        // thirds of that: with a distance of 150 it has to be below 100. Were the enabled text not
        // drawn at all, the limit would be zero and both checks would fail.
        const int full = std::abs(textColour(on).lightness() - t.inputFill.lightness());
        EXPECT_LT(std::abs(textColour(off).lightness() - t.inputFill.lightness()), full * 2 / 3) << dark;
        EXPECT_LT(std::abs(textColour(number).lightness() - t.inputFill.lightness()), full * 2 / 3) << dark;
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

// The default colour and the presets of the colour choice.
constexpr QRgb kPresets[] = {
    0xFFE33241, 0xFFF44336, 0xFFE91E63, 0xFF9C27B0, 0xFF673AB7, 0xFF3F51B5, 0xFF2196F3,
    0xFF03A9F4, 0xFF00BCD4, 0xFF009688, 0xFF4CAF50, 0xFF8BC34A, 0xFFCDDC39, 0xFFFFEB3B,
    0xFFFFC107, 0xFFFF9800, 0xFFFF5722, 0xFF795548, 0xFF9E9E9E, 0xFF607D8B,
};

// The ratio runs from 1 for equal colours to 21 for black on white.
double contrastOf(const QColor& a, const QColor& b)
{
    return contrastRatio(relativeLuminance(a.rgba()), relativeLuminance(b.rgba()));
}

// Text in the primary colour reads at 4.5:1 on every surface of either theme, in the seed's own
// hue; fills (filled buttons, switches, the selection) keep the seed itself.
TEST(Theme, PrimaryTextReadsOnEverySurfaceWhileFillsKeepTheSeed)
{
    for (const QRgb seed : kPresets) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(seed, 8, 16).arg(dark ? "dark" : "light").toStdString());
            const AppTheme t = dark ? getDarkTheme(seed, 8) : getLightTheme(seed, 8);
            EXPECT_EQ(t.scheme.primary.rgba(), seed);
            // Stays true only if the seed reaches 4.5:1 on all five surfaces; a single miss means
            // the text needs another tone.
            bool seedReads = true;
            for (const QColor& surface : {t.windowBackground, t.cardColor, t.scheme.surfaceContainerLow,
                                          t.scheme.surfaceContainerHigh, t.popupBackground}) {
                EXPECT_GE(contrastOf(t.primaryText, surface), 4.5) << surface.name().toStdString();
                seedReads = seedReads && contrastOf(QColor::fromRgba(seed), surface) >= 4.5;
            }
            if (seedReads) {
                // A seed that already reads everywhere must be used as it is, and the checks on
                // the shifted tone do not apply to it.
                EXPECT_EQ(t.primaryText.rgba(), seed);
                continue;
            }
            // Only as far from the seed as needed: lighter on dark, darker on light, same hue.
            const Hct from = Hct::fromArgb(seed);
            const Hct to = Hct::fromArgb(t.primaryText.rgba());
            // In the dark theme the tone must have risen; in the light one it must not have.
            EXPECT_EQ(to.tone > from.tone, dark);
            // Greys such as 0xFF9E9E9E have no meaningful hue to keep, so the turn is measured
            // only when both colours carry some chroma.
            if (from.chroma > 10 && to.chroma > 10) {
                const double turn = std::abs(std::remainder(to.hue - from.hue, 360.0));
                EXPECT_LT(turn, 12.0);
            }
            // The text colour moved 1.5 tones back towards the seed: from tone 62 to 60.5 in a
            // dark theme, from 40 to 41.5 in a light one.
            const QColor oneStepBack =
                QColor::fromRgba(hctToArgb(to.hue, to.chroma, to.tone + (dark ? -1.5 : 1.5)));
            // No ratio exceeds 21, so the first surface always replaces it.
            double worst = 21.0;
            for (const QColor& surface : {t.windowBackground, t.cardColor, t.scheme.surfaceContainerLow,
                                          t.scheme.surfaceContainerHigh, t.popupBackground}) {
                worst = std::min(worst, contrastOf(oneStepBack, surface));
            }
            // One step back, the hardest surface must be at or near the limit, which shows that
            // the shift was no larger than needed. The 0.1 above 4.5 allows for the rounding of
            // colours and tones.
            EXPECT_LT(worst, 4.6);
        }
    }
    // The brown of the issue on dark, and the default red there, were both under 4.5:1.
    EXPECT_NE(getDarkTheme(0xFF795548, 8).primaryText.rgba(), 0xFF795548u);
    EXPECT_NE(getDarkTheme(0xFFE33241, 8).primaryText.rgba(), 0xFFE33241u);
    // On the light surfaces the same brown reads well enough and stays the seed.
    EXPECT_EQ(getLightTheme(0xFF795548, 8).primaryText.rgba(), 0xFF795548u);
}

// Drawn: the label of a plain and of a text button and a link take the readable tone on brown
// in the dark theme, and the filled button keeps brown with a contrasting label.
TEST(ThemeManager, PrimaryTextIsDrawnReadableAndFilledButtonsKeepTheSeed)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    for (const bool dark : {false, true}) {
        Appearance a;
        a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        a.primaryColor = 0xFF795548;
        ThemeManager::instance().setAppearance(a);
        const AppTheme& t = currentTheme();
        QWidget host;
        // The host paints the window background itself; the text button and the link are measured
        // against it.
        host.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&host);
        auto* plain = new QPushButton(QStringLiteral("Export"));
        auto* text = new QPushButton(QStringLiteral("Recover your Account"));
        // The style sheet selects on this property. It is set before the widget is first shown, so
        // the right rule applies when the widget is styled; a later change would need the style
        // applied again.
        text->setProperty("variant", QStringLiteral("text"));
        auto* filled = new QPushButton(QStringLiteral("Sign In"));
        filled->setProperty("variant", QStringLiteral("filled"));
        auto* link = new QLabel(QStringLiteral("<a href=\"https://example.com\">Terms of use</a>"));
        for (QWidget* w : std::initializer_list<QWidget*>{plain, text, filled, link}) {
            column->addWidget(w);
        }
        host.resize(320, 260);
        host.show();
        QCoreApplication::processEvents();
        host.grab().save(dir +
                         QStringLiteral("/theme-brown-primary-text-%1.png").arg(dark ? "dark" : "light"));
        // The pixel of a widget furthest in colour from the background it is drawn on.
        const QImage shot = host.grab().toImage();
        const auto ink = [&shot](QWidget* w, const QColor& background) {
            const QImage image = shot.copy(w->geometry());
            // If nothing is drawn the background itself comes back, and the comparison with the
            // text colour fails.
            QColor best = background;
            const auto distance = [](const QColor& x, const QColor& y) {
                // The sum of the channel differences: (255, 0, 0) and (250, 10, 0) are 15 apart.
                // Smoothed letter edges are blends of ink and background and so lie nearer to the
                // background than the full ink, which is why exact equality can be asked below.
                return std::abs(x.red() - y.red()) + std::abs(x.green() - y.green()) +
                       std::abs(x.blue() - y.blue());
            };
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (distance(image.pixelColor(x, y), background) > distance(best, background)) {
                        best = image.pixelColor(x, y);
                    }
                }
            }
            return best;
        };
        // The plain button has a fill of its own, so its label is measured against that and not
        // against the window.
        EXPECT_EQ(ink(plain, t.scheme.surfaceContainerLow), t.primaryText) << dark;
        EXPECT_EQ(ink(text, t.windowBackground), t.primaryText) << dark;
        EXPECT_EQ(ink(link, t.windowBackground), t.primaryText) << dark;
        EXPECT_GE(contrastOf(ink(text, t.windowBackground), t.windowBackground), 4.5) << dark;
        const QImage filledShot = filled->grab().toImage();
        // Three pixels below the top edge at mid-width lies the fill, above the label and away
        // from the rounded corners.
        EXPECT_EQ(filledShot.pixelColor(filledShot.width() / 2, 3), t.scheme.primary) << dark;
        EXPECT_EQ(t.scheme.primary.rgba(), 0xFF795548u);
        EXPECT_GE(contrastOf(t.scheme.onPrimary, t.scheme.primary), 4.5) << dark;
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

} // namespace
} // namespace quorvan
