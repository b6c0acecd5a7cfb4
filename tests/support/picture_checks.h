#pragma once

// Checks of a grabbed screen beyond writing the picture out: that something is drawn, and drawn
// in the theme in effect.

#include "support/pixels.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QColor>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <initializer_list>

#include <gtest/gtest.h>

namespace quorvan::test {

// The colour most pixels along the picture's edges have (its top and bottom 8 rows, its first and
// last column): the screen's own background, where the middle may hold a picture or a document.
inline QColor dominantColour(const QImage& picture)
{
    constexpr int kBand = 8;
    QHash<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y) {
        const bool edgeRow = y < kBand || y >= picture.height() - kBand;
        for (int x = 0; x < picture.width(); x += edgeRow ? 1 : std::max(1, picture.width() - 1)) {
            ++counts[picture.pixel(x, y) | 0xff000000u];
        }
    }
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            best = it.key();
            most = it.value();
        }
    }
    return QColor::fromRgb(best);
}

// How far `seen` lies from `background`, or from `background` dimmed by the theme's scrim (as
// behind an open dialog) at whatever strength fits `seen` best.
inline int distanceFromBackground(const QColor& seen, const QColor& background, const QColor& scrim)
{
    const double d[] = {double(seen.red() - background.red()), double(seen.green() - background.green()),
                        double(seen.blue() - background.blue())};
    const double s[] = {double(scrim.red() - background.red()), double(scrim.green() - background.green()),
                        double(scrim.blue() - background.blue())};
    const double norm = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
    const double strength =
        norm > 0 ? std::clamp((d[0] * s[0] + d[1] * s[1] + d[2] * s[2]) / norm, 0.0, 0.8) : 0;
    const QColor dimmed =
        QColor::fromRgbF(float(background.redF() + (scrim.redF() - background.redF()) * strength),
                         float(background.greenF() + (scrim.greenF() - background.greenF()) * strength),
                         float(background.blueF() + (scrim.blueF() - background.blueF()) * strength));
    return std::min(colourDistance(seen, background), colourDistance(seen, dimmed));
}

// Checks a grab of `widget` taken in the theme in effect: the picture is as large as the widget,
// its main colour is one of the theme's background colours (window, cards, popups, surfaces),
// plain or dimmed behind a dialog, so a screen left in the other theme's colours fails here, and
// something stands out from it.
inline void expectDrawnInTheme(const QWidget& widget, const QImage& picture)
{
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.deviceIndependentSize().toSize(), widget.size());
    const AppTheme& theme = currentTheme();
    const ColorScheme& s = theme.scheme;
    const QColor main = dominantColour(picture);
    int nearest = 255;
    for (const QColor& background :
         {theme.windowBackground, theme.cardColor, theme.popupBackground, theme.inputFill, s.surface,
          s.surfaceDim, s.surfaceBright, s.surfaceContainerLowest, s.surfaceContainerLow, s.surfaceContainer,
          s.surfaceContainerHigh, s.surfaceContainerHighest}) {
        nearest = std::min(nearest, distanceFromBackground(main, background, s.scrim));
    }
    EXPECT_LE(nearest, 6) << "main colour " << main.name().toStdString() << " is no background of the "
                          << (theme.dark ? "dark" : "light") << " theme";
    EXPECT_FALSE(inkColumnRuns(picture, main).isEmpty()) << "nothing drawn on the background";
}

// Runs `check` under a dark, a bright and a middle chosen colour in both themes, each set and
// applied first; `settle` lets the screens follow. The theme's default is set again after.
inline void inChosenColoursOfBothThemes(const std::function<void()>& settle,
                                        const std::function<void()>& check)
{
    for (const QRgb seed : {0xFF795548u, 0xFFE53935u, 0xFF3F51B5u}) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(seed, 8, 16).arg(dark ? "dark" : "light").toStdString());
            Appearance appearance;
            appearance.primaryColor = seed;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            ThemeManager::instance().apply();
            settle();
            check();
        }
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

// Text drawn in the chosen colour takes the theme's readable step of it: 4.5:1 on the page.
inline void expectInTheReadablePrimary(const QWidget* text)
{
    const QColor drawn = text->palette().color(QPalette::WindowText);
    EXPECT_EQ(drawn, currentTheme().primaryText);
    EXPECT_GE(contrastRatio(relativeLuminance(drawn.rgba()),
                            relativeLuminance(currentTheme().windowBackground.rgba())),
              4.5);
}

// Visible fields, buttons and wrapped labels given less height than they need: the layout
// squeezed them into each other where the page should scroll.
inline QStringList squashedWidgets(const QWidget* root)
{
    QStringList squashed;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible()) {
            continue;
        }
        int needed = 0;
        if (const auto* label = qobject_cast<const QLabel*>(w)) {
            if (!label->wordWrap() || label->text().isEmpty()) {
                continue;
            }
            needed = label->heightForWidth(label->width());
        } else if ((qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractButton*>(w)) &&
                   !qobject_cast<const QLineEdit*>(w->parentWidget())) {
            // What a layout keeps at the least: the minimum set, else the hint.
            needed = w->minimumHeight() > 0 ? w->minimumHeight() : w->minimumSizeHint().height();
        } else {
            continue;
        }
        if (w->height() < needed) {
            squashed << QStringLiteral("%1 %2 %3 < %4")
                            .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                            .arg(w->height())
                            .arg(needed);
        }
    }
    return squashed;
}

// Visible one-line labels shorter than their font's line: their text is cut off at the top or
// the bottom.
inline QStringList cutLabels(const QWidget* window)
{
    QStringList cut;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->wordWrap() || label->text().isEmpty() ||
            label->text().contains(u'\n') || label->textFormat() == Qt::RichText ||
            !label->pixmap().isNull()) {
            continue;
        }
        if (label->contentsRect().height() < QFontMetrics(label->font()).height()) {
            cut << label->objectName() + u'=' + label->text() + u' ' +
                       QString::number(label->contentsRect().height()) + u'<' +
                       QString::number(QFontMetrics(label->font()).height());
        }
    }
    return cut;
}

} // namespace quorvan::test
