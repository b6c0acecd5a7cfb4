#pragma once

// Reading grabbed widgets: how far colours lie apart and where the drawn marks of a picture are.

#include <QColor>
#include <QImage>
#include <QList>
#include <QPair>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace quorvan::test {

// The largest difference of one colour channel.
inline int colourDistance(const QColor& a, const QColor& b)
{
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The first and last column of each run of columns that hold a pixel more than `threshold` away
// from `background`; runs are split by at least `gap` clear columns.
inline QList<QPair<int, int>> inkColumnRuns(const QImage& image, const QColor& background, int threshold = 40,
                                            int gap = 3)
{
    QList<QPair<int, int>> runs;
    int clear = gap;
    for (int x = 0; x < image.width(); ++x) {
        bool ink = false;
        for (int y = 0; y < image.height() && !ink; ++y) {
            ink = colourDistance(image.pixelColor(x, y), background) > threshold;
        }
        if (ink && clear >= gap) {
            runs.append({x, x});
        } else if (ink) {
            runs.last().second = x;
        }
        clear = ink ? 0 : clear + 1;
    }
    return runs;
}

// The rows the marks between two columns take, and the pixel there furthest from the background.
struct InkSpan {
    int top = -1;
    int bottom = -1;
    QColor strongest;
};

inline InkSpan inkSpan(const QImage& image, int left, int right, const QColor& background, int threshold = 40)
{
    InkSpan span;
    span.strongest = background;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = left; x <= right; ++x) {
            const QColor c = image.pixelColor(x, y);
            const int d = colourDistance(c, background);
            if (d > threshold) {
                span.top = span.top < 0 ? y : span.top;
                span.bottom = y;
            }
            if (d > colourDistance(span.strongest, background)) {
                span.strongest = c;
            }
        }
    }
    return span;
}

// Checks a grabbed menu button whose drawn marks run icon, words, arrow from left to right: the
// arrow is a small triangle in `arrowColour`, centred on the button's height, clear of the text
// before it and of the button's edge.
inline void expectArrowAfterText(const QImage& button, const QColor& background, const QColor& arrowColour)
{
    const auto runs = inkColumnRuns(button, background);
    ASSERT_GE(runs.size(), 3);
    const auto [left, right] = runs.last();
    const InkSpan arrow = inkSpan(button, left, right, background);
    EXPECT_LE(right - left, 14);
    EXPECT_LE(arrow.bottom - arrow.top, 8);
    EXPECT_LE(std::abs((arrow.top + arrow.bottom) - (button.height() - 1)), 3)
        << arrow.top << "-" << arrow.bottom;
    EXPECT_GE(left - runs.at(runs.size() - 2).second, 4);
    EXPECT_LE(right, button.width() - 4);
    EXPECT_LE(colourDistance(arrow.strongest, arrowColour), 48) << arrow.strongest.name().toStdString();
}

} // namespace quorvan::test
