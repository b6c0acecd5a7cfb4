#pragma once

#include <QColor>
#include <QRgb>

namespace quorvan {

// The colour roles of the window, generated from one seed colour.
struct ColorScheme {
    bool dark = false;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceDim, surfaceBright;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface, inversePrimary;
    QColor shadow, scrim;
};

// Tonal palettes of the seed's hue (tonal-spot variant: primary chroma 36, secondary 16,
// tertiary 24 at hue + 60, neutrals 6 and 8, error at hue 25 chroma 84), read at the
// standard tones for the brightness.
ColorScheme colorSchemeFromSeed(QRgb seed, bool dark);

} // namespace quorvan
