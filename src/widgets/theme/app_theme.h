#pragma once

#include <initializer_list>

#include "viewmodels/appearance.h"
#include "widgets/fonts/text_style.h"
#include "widgets/theme/color_scheme.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRgb>
#include <QString>

namespace quorvan {

// One complete theme of the window: the colour roles, the fixed colours of the house
// components, the corner radius and the text theme.
struct AppTheme {
    bool dark = false;
    double radius = 0.0;
    ColorScheme scheme;
    // The primary colour as text, links and text buttons: the seed where it reads at 4.5:1 on
    // every surface of the theme, else the nearest tone of its hue that does. Fills keep the seed.
    QColor primaryText;
    QColor windowBackground;
    QColor cardColor;
    QColor inputFill;
    QColor inputLabel;
    QColor hintColor;
    QColor popupBackground;
    QColor popupOutline;
    QColor popupText;
    QColor menuHover;
    QColor iconColor;
    double raisedShadowAlpha = 0.15;
    double textButtonShadowAlpha = 0.1;
    int iconSize = 26;
    TextTheme textTheme;
    // Interface scale applied to every text size.
    double textScale = 1.0;

    QFont font(TextRole role) const;
    QColor textColor(TextRole role) const;

    // The theme as one palette for the Fusion style.
    QPalette toPalette() const;
    // The house components' look, generated from this theme.
    QString styleSheet() const;
};

// The colour of a label drawn on `fill`: black or white, whichever reads better, so that a label on
// any filled colour of any preset reads at 4.5:1 at least (no opaque colour gives less with one
// of the two). A translucent fill is taken as laid over `below`.
QColor labelOn(const QColor& fill, const QColor& below = QColor(Qt::white));

// The primary colour for an icon drawn on any of `fills` (an item type's glyph): the colour
// itself where it stands out at 3:1, else the nearest tone of its hue that does, as a light
// preset colour (green, light blue) on white or a dark one on a dark card needs.
QColor primaryIconOn(const AppTheme& theme, std::initializer_list<QColor> fills);

// The base text theme shared by both themes; "Raleway" until the application font replaces it.
TextTheme baseTextTheme(bool dark);

AppTheme getLightTheme(QRgb primary, double radius);
AppTheme getDarkTheme(QRgb primary, double radius);

} // namespace quorvan
