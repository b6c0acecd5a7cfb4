/*
 * Checks that widget sizes, style metrics and style sheet lengths follow the app scale, and that
 * page slides and theme blends clean up after themselves. Scale and theme both go through the one
 * ThemeManager instance, which outlives each test, so the tests that change it set it back at
 * their end. Motion is likewise a global switch, turned on just for the tests that need it.
 */
#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QStyle>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/case_name.h"
#include "widgets/home/desktop_status_bar.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

using namespace quorvan;

namespace {

// Turns motion on for one scope, and off again even when an ASSERT leaves the test early. The
// destructor switches it off rather than restoring an earlier state. Declared first in a test, it
// is destroyed last, after the widgets that animate.
struct MotionOn {
    MotionOn() { motion::setEnabled(true); }
    ~MotionOn() { motion::setEnabled(false); }
};

// Builds on a default Appearance, so the other settings go back to their defaults along with the
// change of scale.
void setScale(double scale)
{
    Appearance a;
    a.appScale = scale;
    ThemeManager::instance().setAppearance(a);
}

} // namespace

TEST(AppScale, FixedSizesAndIconsFollowTheScaleWhileTheWidgetLives)
{
    setScale(1.0);
    QToolButton* button = iconToolButton(QStringLiteral("search"), QString(), 24);
    DesktopStatusBar bar({});
    EXPECT_EQ(button->iconSize(), QSize(24, 24));
    EXPECT_EQ(bar.height(), 28);
    // The icon's base of 24 becomes 24 * 1.5 = 36 and the bar's 28 becomes 42. Equal minimum and
    // maximum heights show that the bar's height is still fixed.
    setScale(1.5);
    EXPECT_EQ(button->iconSize(), QSize(36, 36));
    EXPECT_EQ(bar.minimumHeight(), 42);
    EXPECT_EQ(bar.maximumHeight(), 42);
    // A later base size replaces the first; it does not stack a second scaling on top.
    setScaledIconSize(button, 20);
    EXPECT_EQ(button->iconSize(), QSize(30, 30));
    setScale(1.0);
    EXPECT_EQ(button->iconSize(), QSize(20, 20));
    EXPECT_EQ(bar.maximumHeight(), 28);
    // No parent owns the button, so the test deletes it; a later scale change must not reach the
    // dead widget.
    delete button;
    setScale(1.2); // nothing left to call back into
    setScale(1.0);
}

TEST(AppScale, StyleIconMetricsFollowTheScale)
{
    setScale(1.0);
    // Measured at scale 1.0 because the style's own size can differ by platform. The scaled size
    // is rounded: a base of 15 would give 22.5 and then 23.
    const int base = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
    setScale(1.5);
    EXPECT_EQ(QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize), std::lround(base * 1.5));
    setScale(1.0);
}

struct SheetCase {
    const char* name;
    const char* sheet;
    double scale;
    const char* expected;
};

class StyleSheetLengths : public ::testing::TestWithParam<SheetCase> {};

TEST_P(StyleSheetLengths, ScalesSpacingButNotHairlines)
{
    EXPECT_EQ(scaleStyleSheetLengths(QString::fromUtf8(GetParam().sheet), GetParam().scale),
              QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StyleSheetLengths,
    ::testing::Values(SheetCase{"padding", "QPushButton { padding: 10px 24px; }", 1.5,
                                "QPushButton { padding: 15px 36px; }"},
                      SheetCase{"borderKept", "QComboBox { border: 1px solid #fff; padding: 8px 12px; }", 2.0,
                                "QComboBox { border: 1px solid #fff; padding: 16px 24px; }"},
                      SheetCase{"radiusKept", "QFrame { border-radius: 8px; min-height: 24px; }", 1.5,
                                "QFrame { border-radius: 8px; min-height: 36px; }"},
                      SheetCase{"hairlineKept", "QScrollBar { width: 10px; margin: 2px; }", 1.5,
                                "QScrollBar { width: 15px; margin: 2px; }"},
                      SheetCase{"unitScale", "QMenu { padding: 4px 0; }", 1.0, "QMenu { padding: 4px 0; }"},
                      SheetCase{"badScale", "QMenu { padding: 4px 0; }",
                                std::numeric_limits<double>::quiet_NaN(), "QMenu { padding: 4px 0; }"}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

TEST(Motion, SlideEndsOnTheNewPageAndLeavesNothingBehind)
{
    MotionOn on;
    QStackedWidget stack;
    stack.addWidget(new QLabel(QStringLiteral("one")));
    stack.addWidget(new QLabel(QStringLiteral("two")));
    stack.resize(300, 200);
    stack.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&stack));
    motion::slideToPage(&stack, 1, 300);
    // The page is current at once (focus and tests see it); only the picture moves.
    EXPECT_EQ(stack.currentIndex(), 1);
    // Two pages plus one temporary widget that carries the moving picture. Only direct children
    // count, so nothing nested in a page adds to the sum.
    EXPECT_EQ(stack.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(stack.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 2,
                              2000);
}

TEST(Motion, ThemeChangeBlendsFromAPictureOfTheOldLook)
{
    MotionOn on;
    QWidget window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Appearance a;
    // A known light start makes the later switch to dark a real change of look.
    a.themeMode = ThemeMode::light;
    ThemeManager::instance().setAppearance(a);
    // The window has no labels of its own, so each QLabel found in it is a cover.
    const auto covers = [&] { return window.findChildren<QLabel*>().size(); };
    ASSERT_EQ(covers(), 0);
    a.themeMode = ThemeMode::dark;
    ThemeManager::instance().setAppearance(a);
    EXPECT_EQ(covers(), 1);
    QLabel* cover = window.findChild<QLabel*>();
    EXPECT_TRUE(cover->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(cover->geometry(), window.rect());
    QTRY_COMPARE_WITH_TIMEOUT(covers(), 0, 2000);
    ThemeManager::instance().setAppearance(Appearance{});
}
