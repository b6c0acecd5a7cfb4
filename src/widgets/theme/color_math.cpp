/*
 * Does the colour arithmetic of the theme: packed 8-bit colours are widened to double channels,
 * blended or shifted there, and rounded back to bytes at the end. The contrast decisions rest on
 * relative luminance, which the black-or-white choice, the clamping and the tone search share. The
 * functions keep no state, so they can be called in any order.
 */
#include "widgets/theme/color_math.h"

#include "widgets/theme/tonal_palette.h"

#include <algorithm>
#include <cmath>

namespace quorvan {

namespace {

double linearise(double c)
{
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Rounds before clamping, so 0.5 becomes 127.5 and then 128, and a channel outside [0, 1] ends at
// 0 or 255 instead of wrapping inside the packed colour.
int toByte(double v)
{
    return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255);
}

const ColorF kWhite{1.0, 1.0, 1.0, 1.0};
const ColorF kBlack{1.0, 0.0, 0.0, 0.0};

} // namespace

ColorF ColorF::fromArgb(QRgb argb)
{
    return {qAlpha(argb) / 255.0, qRed(argb) / 255.0, qGreen(argb) / 255.0, qBlue(argb) / 255.0};
}

ColorF ColorF::fromQColor(const QColor& c)
{
    return {c.alphaF(), c.redF(), c.greenF(), c.blueF()};
}

QRgb ColorF::toArgb() const
{
    return qRgba(toByte(r), toByte(g), toByte(b), toByte(a));
}

double relativeLuminance(const ColorF& c)
{
    return 0.2126 * linearise(c.r) + 0.7152 * linearise(c.g) + 0.0722 * linearise(c.b);
}

double contrastRatio(double luminanceA, double luminanceB)
{
    const double hi = std::max(luminanceA, luminanceB);
    const double lo = std::min(luminanceA, luminanceB);
    return (hi + 0.05) / (lo + 0.05);
}

ColorF lerpColor(const ColorF& from, const ColorF& to, double t)
{
    return {from.a + (to.a - from.a) * t, from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t,
            from.b + (to.b - from.b) * t};
}

ColorF compositeOver(const ColorF& top, const ColorF& bottom)
{
    const double a = top.a + bottom.a * (1.0 - top.a);
    // Two fully transparent layers have no colour to weigh, and the channels below are divided by
    // this alpha.
    if (a <= 0.0) {
        return {0.0, 0.0, 0.0, 0.0};
    }
    auto channel = [&](double t, double b) { return (t * top.a + b * bottom.a * (1.0 - top.a)) / a; };
    return {a, channel(top.r, bottom.r), channel(top.g, bottom.g), channel(top.b, bottom.b)};
}

QRgb contrastingTextColor(QRgb colour)
{
    return relativeLuminance(colour) > 0.5 ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
}

QRgb bestContrastOn(QRgb colour)
{
    // The two ratios meet near luminance 0.179, well below 0.5: at 0.3 black gives 7 and white 3,
    // so black wins although the colour is rather dark.
    const double l = relativeLuminance(colour);
    const double onBlack = (l + 0.05) / 0.05;
    const double onWhite = 1.05 / (l + 0.05);
    return onBlack >= onWhite ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
}

ColorF clampLuminance(ColorF colour, double maximum, double minimum)
{
    // A step closes 6 % of the remaining distance, so white is approached but not reached; the
    // count ends the loop when the minimum cannot be met.
    for (int i = 0; i < 60 && relativeLuminance(colour) < minimum; ++i) {
        colour = lerpColor(colour, kWhite, 0.06);
    }
    for (int i = 0; i < 60 && relativeLuminance(colour) > maximum; ++i) {
        colour = lerpColor(colour, kBlack, 0.06);
    }
    return colour;
}

QRgb tintedChipBackground(QRgb colour, bool dark)
{
    const ColorF c = ColorF::fromArgb(colour);
    if (dark) {
        return clampLuminance(lerpColor(ColorF::fromArgb(0xFF5C6270), c, 0.65), 0.30, 0.14).toArgb();
    }
    return clampLuminance(lerpColor(kWhite, c, 0.65), 0.74, 0.16).toArgb();
}

QRgb popupMenuHoverColor(QRgb background, QRgb accent)
{
    ColorF tint = ColorF::fromArgb(accent);
    tint.a = 0.12;
    const ColorF bg = ColorF::fromArgb(background);
    const ColorF mixed = compositeOver(tint, bg);
    return lerpColor(mixed, relativeLuminance(bg) > 0.5 ? kBlack : kWhite, 0.05).toArgb();
}

QRgb readableOn(QRgb colour, std::initializer_list<QRgb> backgrounds, double minimum)
{
    double darkest = 1.0;
    double lightest = 0.0;
    for (const QRgb b : backgrounds) {
        darkest = std::min(darkest, relativeLuminance(b));
        lightest = std::max(lightest, relativeLuminance(b));
    }
    const auto reads = [&](QRgb c) {
        const double l = relativeLuminance(c);
        return contrastRatio(l, darkest) >= minimum && contrastRatio(l, lightest) >= minimum;
    };
    if (reads(colour)) {
        return colour;
    }
    // White contrasts more than black below about 0.179, so the search heads for the end of the
    // scale with more room.
    const bool lighten = lightest < 0.18;
    const Hct hct = Hct::fromArgb(colour);
    // Hue and chroma stay fixed while the tone moves by one, so the first hit is the nearest step
    // in that direction.
    for (double tone = hct.tone; tone >= 0.0 && tone <= 100.0; tone += lighten ? 1.0 : -1.0) {
        if (const QRgb c = hctToArgb(hct.hue, hct.chroma, tone); reads(c)) {
            return c;
        }
    }
    return lighten ? 0xFFFFFFFF : 0xFF000000;
}

} // namespace quorvan
