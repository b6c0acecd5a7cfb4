/*
 * Turns one seed colour into the full set of light or dark colour roles. Of the seed it uses just
 * the hue: palettes of fixed chroma are built around it, and a role is a palette read at one of
 * two tones picked by the brightness flag. Seeds of equal hue therefore give equal schemes,
 * however pale or dark they are.
 */
#include "widgets/theme/color_scheme.h"

#include "widgets/theme/tonal_palette.h"

namespace quorvan {

ColorScheme colorSchemeFromSeed(QRgb seed, bool dark)
{
    const Hct hct = Hct::fromArgb(seed);
    const TonalPalette p(hct.hue, 36.0);
    const TonalPalette s(hct.hue, 16.0);
    // Keeps the shifted hue below 360: a seed hue of 330 gives 30, not 390.
    const TonalPalette t(hct.hue + 60.0 >= 360.0 ? hct.hue - 300.0 : hct.hue + 60.0, 24.0);
    const TonalPalette n(hct.hue, 6.0);
    const TonalPalette nv(hct.hue, 8.0);
    const TonalPalette e(25.0, 84.0);
    auto c = [](const TonalPalette& pal, double tone) { return QColor::fromRgba(pal.tone(tone)); };

    ColorScheme cs;
    cs.dark = dark;
    // Light and dark tones of each role; {light, dark}.
    auto pick = [dark](double light, double darkTone) { return dark ? darkTone : light; };
    // A fill and the colour drawn on it are 60 tones apart, 40 with 100 in light and 80 with 20 in
    // dark, so change them as a pair.
    cs.primary = c(p, pick(40, 80));
    cs.onPrimary = c(p, pick(100, 20));
    cs.primaryContainer = c(p, pick(90, 30));
    cs.onPrimaryContainer = c(p, pick(10, 90));
    cs.secondary = c(s, pick(40, 80));
    cs.onSecondary = c(s, pick(100, 20));
    cs.secondaryContainer = c(s, pick(90, 30));
    cs.onSecondaryContainer = c(s, pick(10, 90));
    cs.tertiary = c(t, pick(40, 80));
    cs.onTertiary = c(t, pick(100, 20));
    cs.tertiaryContainer = c(t, pick(90, 30));
    cs.onTertiaryContainer = c(t, pick(10, 90));
    cs.error = c(e, pick(40, 80));
    cs.onError = c(e, pick(100, 20));
    cs.errorContainer = c(e, pick(90, 30));
    cs.onErrorContainer = c(e, pick(10, 90));
    cs.surface = c(n, pick(98, 6));
    cs.onSurface = c(n, pick(10, 90));
    cs.onSurfaceVariant = c(nv, pick(30, 80));
    cs.surfaceDim = c(n, pick(87, 6));
    cs.surfaceBright = c(n, pick(98, 24));
    // With rising rank the containers darken from 100 to 90 in light but lighten from 4 to 22 in
    // dark.
    cs.surfaceContainerLowest = c(n, pick(100, 4));
    cs.surfaceContainerLow = c(n, pick(96, 10));
    cs.surfaceContainer = c(n, pick(94, 12));
    cs.surfaceContainerHigh = c(n, pick(92, 17));
    cs.surfaceContainerHighest = c(n, pick(90, 22));
    cs.outline = c(nv, pick(50, 60));
    cs.outlineVariant = c(nv, pick(80, 30));
    cs.inverseSurface = c(n, pick(20, 90));
    cs.onInverseSurface = c(n, pick(95, 20));
    cs.inversePrimary = c(p, pick(80, 40));
    cs.shadow = QColor(0, 0, 0);
    cs.scrim = QColor(0, 0, 0);
    return cs;
}

} // namespace quorvan
