#pragma once

#include <QColor>
#include <QRgb>

#include <initializer_list>

namespace quorvan {

// A colour with real-valued channels in [0, 1]. The colour rules of the theme chain several
// interpolations; keeping doubles until the end avoids drifting by rounding at each step.
struct ColorF {
    double a = 1.0;
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;

    static ColorF fromArgb(QRgb argb);
    static ColorF fromQColor(const QColor& c);
    // Each channel times 255, rounded.
    QRgb toArgb() const;
    QColor toQColor() const { return QColor::fromRgba(toArgb()); }
};

// WCAG 2.0 relative luminance; alpha is ignored.
double relativeLuminance(const ColorF& c);
inline double relativeLuminance(QRgb argb)
{
    return relativeLuminance(ColorF::fromArgb(argb));
}

// (lighter + 0.05) / (darker + 0.05).
double contrastRatio(double luminanceA, double luminanceB);

// Moves every channel, alpha included, from `from` toward `to` by t.
ColorF lerpColor(const ColorF& from, const ColorF& to, double t);

// Standard source-over compositing of `top` over `bottom`.
ColorF compositeOver(const ColorF& top, const ColorF& bottom);

// Black when the luminance is above 0.5, else white.
QRgb contrastingTextColor(QRgb colour);
// Black or white, whichever contrasts more with the colour; a tie gives black.
QRgb bestContrastOn(QRgb colour);

// Lightens toward white while below `minimum`, then darkens toward black while above
// `maximum`, 6 % per step and at most 60 steps per direction.
ColorF clampLuminance(ColorF colour, double maximum, double minimum);

// Background of selected navigation icons and badges, tinted with the primary colour.
QRgb tintedChipBackground(QRgb colour, bool dark);

// Hover colour of menu entries on the given menu background.
QRgb popupMenuHoverColor(QRgb background, QRgb accent);

// The colour itself when it reaches `minimum` contrast on every background, else the nearest
// tone of its hue and chroma that does: lighter on dark backgrounds, darker on light ones.
QRgb readableOn(QRgb colour, std::initializer_list<QRgb> backgrounds, double minimum);

} // namespace quorvan
