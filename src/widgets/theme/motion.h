#pragma once

#include <QEasingCurve>

#include <functional>

class QScrollBar;
class QStackedWidget;
class QWidget;

namespace quorvan::motion {

// Whether the interface animates. On by default; the test programs switch it off so a picture
// taken right after a change shows the finished state.
bool enabled();
void setEnabled(bool on);

// Fades a freshly shown widget in from transparent.
void fadeIn(QWidget* widget, int durationMs);

// Covers every visible window with a picture of how it looks now and fades that picture out, so
// a theme change blends from the old colours into the new ones. Call it before restyling.
void crossFadeWindows(int durationMs);

// Switches the stack to `index`, the old page sliding out as the new one slides in from the
// reading direction's end, with an ease-in-and-out curve.
void slideToPage(QStackedWidget* stack, int index, int durationMs);

// Scrolls to `value` with an ease-out curve, or the one given; at once while motion is off.
void scrollTo(QScrollBar* bar, int value, int durationMs, QEasingCurve::Type easing = QEasingCurve::OutCubic);

// Changes the widget's height from `from` to `to` pixels with an ease-in-and-out curve, its
// content anchored at the top and cut off at the bottom, then lifts the limit and calls `done`.
// A fold still running on the widget stops where it is. At once while motion is off.
void foldHeight(QWidget* widget, int from, int to, int durationMs, std::function<void()> done = {});

} // namespace quorvan::motion
