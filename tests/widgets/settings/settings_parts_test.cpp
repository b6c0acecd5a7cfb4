/*
 * Covers the building blocks of the settings pages without opening a vault: label texts, the
 * colour picker, the number field, the group card and the data behind the charts. Pure functions
 * are called with boundary values, while widgets are created on the stack and driven by clicks,
 * keys or resizing. The catalogue is shared by the whole process, so a test that compares texts
 * selects English first, and the one that switches to Hindi switches back.
 */
#include "foundation/l10n/app_localizations.h"
#include "shell/catalogue_setup.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/picture_checks.h"
#include "support/scoped_time_zone.h"
#include "support/test_env.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/settings/app_charts.h"
#include "widgets/settings/color_picker_dialog.h"
#include "widgets/settings/settings_form_parts.h"
#include "widgets/settings/settings_labels.h"
#include "widgets/theme/theme_manager.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

// Also called for its effect alone, by tests that build widgets and have no use for the returned
// object.
AppLocalizations english()
{
    useCatalogue(QStringLiteral("en"));
    return AppLocalizations::current();
}

// One row of the label table: `make` calls the function under test, `expected` is UTF-8, and
// `name` becomes part of the test's name.
struct LabelCase {
    const char* name;
    std::function<QString(const AppLocalizations&)> make;
    const char* expected;
};

class SettingsLabelTable : public ::testing::TestWithParam<LabelCase> {};

TEST_P(SettingsLabelTable, ReadsAsWritten)
{
    const AppLocalizations l = english();
    EXPECT_EQ(GetParam().make(l), QString::fromUtf8(GetParam().expected));
}

using namespace SettingsLabels;

// The rows sit at the edges of each rule. A negative lock time reads as Never, like a clipboard
// time of 0. Clipboard times turn to minutes from 60 seconds and drop the rest, so 90 gives 1
// minute and 120 gives 2, while the lock keeps 60 minutes as minutes. An unknown view mode falls
// back to List, and an unknown language shows its code. A zone of two parts is split at the slash
// and its underscores become spaces; one of three parts stays as stored.
INSTANTIATE_TEST_SUITE_P(
    Labels, SettingsLabelTable,
    ::testing::Values(
        LabelCase{"lockNever", [](const AppLocalizations& l) { return autoLockDescription(l, -3); }, "Never"},
        LabelCase{"lockOne", [](const AppLocalizations& l) { return autoLockDescription(l, 1); },
                  "After 1 minute of inactivity"},
        LabelCase{"lockHour", [](const AppLocalizations& l) { return autoLockDescription(l, 60); },
                  "After 60 minutes of inactivity"},
        LabelCase{"clip59", [](const AppLocalizations& l) { return clipboardClearLabel(l, 59); },
                  "After 59 seconds"},
        LabelCase{"clip90", [](const AppLocalizations& l) { return clipboardClearLabel(l, 90); },
                  "After 1 minute"},
        LabelCase{"clip120", [](const AppLocalizations& l) { return clipboardClearLabel(l, 120); },
                  "After 2 minutes"},
        LabelCase{"clipOff", [](const AppLocalizations& l) { return clipboardClearLabel(l, 0); }, "Never"},
        LabelCase{"task5", [](const AppLocalizations& l) { return taskViewModeName(l, 5); }, "List"},
        LabelCase{"task1", [](const AppLocalizations& l) { return taskViewModeName(l, 1); }, "Kanban"},
        LabelCase{"fontPlain", [](const AppLocalizations& l) { return formattedFontName(l, "Nunito"); },
                  "Nunito"},
        LabelCase{"fontOther", [](const AppLocalizations& l) { return formattedFontName(l, "Comic"); },
                  "Comic"},
        LabelCase{"langPt", [](const AppLocalizations& l) { return languageName(l, "pt"); },
                  "Português (Portuguese)"},
        LabelCase{"langEn", [](const AppLocalizations& l) { return languageName(l, "en"); }, "English"},
        LabelCase{"langSv", [](const AppLocalizations& l) { return languageName(l, "sv"); }, "sv"},
        LabelCase{"langSystem", [](const AppLocalizations& l) { return languageName(l, "system"); },
                  "System Default"},
        LabelCase{"zoneUtc", [](const AppLocalizations& l) { return localizedTimeZone(l, "UTC"); }, "UTC"},
        LabelCase{
            "zoneThree",
            [](const AppLocalizations& l) { return localizedTimeZone(l, "America/Argentina/Buenos_Aires"); },
            "America/Argentina/Buenos_Aires"},
        LabelCase{"zoneUnknownCity",
                  [](const AppLocalizations& l) { return localizedTimeZone(l, "Asia/Ho_Chi_Minh"); },
                  "Asia / Ho Chi Minh"},
        LabelCase{"zoneKnown",
                  [](const AppLocalizations& l) { return localizedTimeZone(l, "America/New_York"); },
                  "America / New York"},
        LabelCase{"zoneOtherContinent",
                  [](const AppLocalizations& l) { return localizedTimeZone(l, "Mars/Base_One"); },
                  "Mars / Base One"},
        LabelCase{"scale", [](const AppLocalizations&) { return scaleLabel(1.1); }, "110%"},
        LabelCase{"isoPattern",
                  [](const AppLocalizations&) {
                      // Month and day are padded to two digits, and the time of day leaves no
                      // trace as the pattern has no field for it.
                      return datePatternLabel("yyyy-MM-dd", QDateTime(QDate(2024, 3, 5), QTime(9, 7)), "en");
                  },
                  "2024-03-05"}),
    [](const auto& info) { return test::caseName(info.param.name); });

TEST(SettingsLabelLists, HaveTheirFullLength)
{
    // The zones and languages are counted again through the open dialogs in the screen tests, so a
    // new entry changes the numbers in both places. The dialog cases there also choose by index,
    // so inserting an entry early in a list shifts them.
    EXPECT_EQ(timeZoneOptions().size(), 69);
    EXPECT_EQ(currencyOptions().size(), 40u);
    EXPECT_EQ(currencyOptions().back().first, QStringLiteral("BDT"));
    EXPECT_EQ(dateFormatOptions().size(), 10);
    EXPECT_EQ(languageOptions().size(), 18);
    // The lambda switches the catalogue and takes the Hindi object in one step; English returns at
    // the end of the test.
    const AppLocalizations hi = [] {
        useCatalogue(QStringLiteral("hi"));
        return AppLocalizations::current();
    }();
    // Continents and cities follow the interface language; the language names do not.
    EXPECT_NE(localizedTimeZone(hi, QStringLiteral("America/New_York")),
              QStringLiteral("America / New York"));
    EXPECT_EQ(languageName(hi, QStringLiteral("de")), QStringLiteral("Deutsch (German)"));
    useCatalogue(QStringLiteral("en"));
}

// ---------------------------------------------------------------- colours

TEST(ColourSwatches, CheckMarkContrastsWithTheColour)
{
    // The values are 0xAARRGGBB with full alpha. The answer picks the colour of the check mark:
    // white on a dark swatch, black on a light one.
    EXPECT_FALSE(isDarkColour(0xFFFFEB3B)); // yellow: black mark
    EXPECT_TRUE(isDarkColour(0xFF3949AB));  // indigo: white mark
}

TEST(ColorPicker, PaletteSelectionFollowsTheColourExactly)
{
    english();
    ColorPickerDialog dialog(QColor(0xFF2196F3));
    EXPECT_EQ(ColorPickerDialog::materialColors().size(), 19);
    // The index counts along materialColors(), where red is 0 and blue is 5; -1 means that no
    // palette colour equals the current one.
    EXPECT_EQ(dialog.selectedSwatch(), 5); // blue
    dialog.setSelectedColor(QColor(0xFFF44336));
    EXPECT_EQ(dialog.selectedSwatch(), 0);
    // Moving the hue leaves no swatch selected unless the colour matches one exactly.
    dialog.colourArea()->pickAt(QPoint(200, 240 + 12 + 10));
    // The point picked has y = 262: past the 240 pixels of the colour area and a gap of 12, then
    // 10 into the hue strip.
    EXPECT_EQ(dialog.selectedSwatch(), -1);
    EXPECT_NE(dialog.selectedColor().rgba(), 0xFFF44336u);
    // This corner has no saturation and full brightness, so it gives white whatever hue was picked
    // before.
    dialog.colourArea()->pickAt(QPoint(0, 0)); // white corner of the area
    EXPECT_EQ(dialog.selectedColor().rgba(), 0xFFFFFFFFu);
}

// The chosen palette square stands out in either theme: the edge of its ring against the dialog's
// body and the inside of the ring against the colour itself, at 3:1 each, for every colour.
TEST(ColorPicker, TheChosenSquaresRingShowsOnTheBodyAndOnItsColour)
{
    english();
    ColorPickerDialog dialog(QColor(ColorPickerDialog::materialColors().front()));
    inChosenColoursOfBothThemes(
        [] {},
        [&] {
            // Read inside the callback because the body colour changes with the theme.
            const double body = relativeLuminance(HeaderDialog::bodyColor().rgba());
            for (const QRgb colour : ColorPickerDialog::materialColors()) {
                // Selecting comes before the grab, since only the chosen square draws the ring
                // that is measured.
                dialog.setSelectedColor(QColor::fromRgba(colour));
                const int chosen = dialog.selectedSwatch();
                ASSERT_GE(chosen, 0);
                const auto squares = dialog.findChildren<QAbstractButton*>(QStringLiteral("paletteSwatch"));
                const QImage drawn = squares.at(chosen)->grab().toImage();
                // Contrast between one drawn pixel and a given luminance. At row 24, x = 1 lies on
                // the outer edge of the ring and x = 4 on its inner edge.
                const auto ratio = [&](QPoint at, double against) {
                    return contrastRatio(relativeLuminance(drawn.pixel(at)), against);
                };
                SCOPED_TRACE(QColor::fromRgba(colour).name().toStdString());
                EXPECT_GE(ratio({1, 24}, body), 3.0) << "edge of the ring on the body";
                EXPECT_GE(ratio({4, 24}, relativeLuminance(colour)), 3.0)
                    << "inside of the ring on the colour";
            }
        });
}

// ---------------------------------------------------------------- form parts

TEST(NumberSettingField, ClampsSubmitsAndSteps)
{
    english();
    QList<int> calls;
    // Starts at 0 in a range of 0 to 10, so there is nothing below to step down to.
    NumberSettingField field(
        0, 0, 10, [&](int v) { calls << v; }, QStringLiteral("Rows"), QStringLiteral("Skip"));
    field.show();
    EXPECT_FALSE(field.minusButton()->isEnabled());
    EXPECT_TRUE(field.plusButton()->isEnabled());
    // 25 is cut to the upper bound and reported as 10. The field itself goes back to 0, because a
    // typed value counts only after the owner has confirmed it with setValue.
    field.field()->setText(QStringLiteral("25"));
    QTest::keyClick(field.field(), Qt::Key_Return);
    EXPECT_EQ(calls, QList<int>{10});
    EXPECT_EQ(field.field()->text(), QStringLiteral("0")); // the owner's answer comes by setValue
    field.setValue(10);
    EXPECT_EQ(field.field()->text(), QStringLiteral("10"));
    EXPECT_FALSE(field.plusButton()->isEnabled());
    calls.clear();
    // At the upper bound the button is disabled, and Qt ignores click() on a disabled button.
    field.plusButton()->click();
    EXPECT_TRUE(calls.isEmpty());
    // A step reports 10 - 1 = 9 and shows it at once, unlike a typed value, which waits for the
    // owner.
    field.minusButton()->click();
    EXPECT_EQ(calls, QList<int>{9});
    EXPECT_EQ(field.field()->text(), QStringLiteral("9"));
    calls.clear();
    // A number too large for an int is rejected, not cut to the bound: nothing is reported, and
    // the text returns to 10, the last value given by setValue, since the step to 9 was never
    // confirmed.
    field.field()->setText(QStringLiteral("99999999999999999999999"));
    QTest::keyClick(field.field(), Qt::Key_Return);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(field.field()->text(), QStringLiteral("10"));
    // Empty text is submitted as 0, which is also the lower bound here.
    field.field()->setText(QString());
    QTest::keyClick(field.field(), Qt::Key_Return);
    EXPECT_EQ(calls, QList<int>{0});
}

TEST(SettingsGroupCard, SideBySideFrom600InnerPixels)
{
    english();
    auto* child = new QWidget;
    child->setMinimumHeight(40);
    auto* footer = new QWidget;
    footer->setMinimumHeight(20);
    SettingsGroupCard card(QStringLiteral("Title"), QStringLiteral("About"), child, footer);
    // The card has a margin of 16 on either side, so a width of 631 leaves 599 inside, one pixel
    // short of the wide layout, and 632 leaves exactly 600.
    card.resize(599 + 32, 300);
    card.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(card.isWide());
    EXPECT_EQ(footer->x(), 16);
    card.resize(600 + 32, 300);
    QCoreApplication::processEvents();
    EXPECT_TRUE(card.isWide());
    // In the wide layout child and footer share a column that starts 264 pixels after the margin,
    // at x = 280. In the narrow one the footer stands at the margin itself.
    EXPECT_EQ(child->x(), 16 + 264);
    EXPECT_EQ(footer->x(), 16 + 264);
}

// ---------------------------------------------------------------- charts

TEST(PieChartData, FiveSlicesThenARemainder)
{
    english();
    QList<std::pair<QString, int>> five{{"a", 5}, {"b", 4}, {"c", 3}, {"d", 2}, {"e", 1}};
    EXPECT_EQ(pieSlicesFor(five, "Others").size(), 5);
    // The added entries are out of order on purpose: g comes last but outranks e, which shows that
    // slices are chosen by count and not by position.
    auto six = five;
    six.append({"f", 1});
    six.append({"g", 2});
    const auto slices = pieSlicesFor(six, "Others");
    ASSERT_EQ(slices.size(), 6);
    EXPECT_EQ(slices.last().label, QStringLiteral("Others"));
    EXPECT_EQ(slices.last().count, 2); // e and f (1 + 1); g with 2 is among the five largest
    // Titles are shares of the total with one decimal. Three equal parts give 33.3% each, and the
    // missing tenth is not handed to any of them.
    const auto one = pieSlicesFor({{"x", 7}}, "Others");
    EXPECT_EQ(one.first().title, QStringLiteral("100.0%"));
    for (const auto& s : pieSlicesFor({{"x", 1}, {"y", 1}, {"z", 1}}, "Others")) {
        EXPECT_EQ(s.title, QStringLiteral("33.3%"));
    }
}

TEST(BarChartData, ThirtyCalendarDaysEndingToday)
{
    const QDate today(2024, 4, 10);
    // An entry from 40 days ago falls outside the window, which leaves thirty days of zero. The
    // axis still ends at 1, so an empty chart has a height to scale by.
    const auto old = barDaysFor({{today.addDays(-40), 3}}, today);
    ASSERT_EQ(old.size(), 30);
    EXPECT_EQ(barAxisTop(old), 1);
    // The window holds today and the 29 days before it, here 12 March to 10 April. With 4 as the
    // largest count the axis ends at 5, one above the tallest bar.
    const auto days = barDaysFor({{today, 2}, {today.addDays(-29), 4}}, today);
    EXPECT_EQ(days.last(), std::make_pair(today, 2));
    EXPECT_EQ(days.first(), std::make_pair(today.addDays(-29), 4));
    EXPECT_EQ(barAxisTop(days), 5);
}

TEST(BarChartData, ASummerTimeChangeSkipsNoDay)
{
    // On 31 March 2024 Berlin has a day of 23 hours. Going back 24 hours from midnight on 1 April
    // lands at 23:00 on 30 March, so counting in hours would miss the 31st; stepping by calendar
    // date does not.
    ScopedTimeZone zone("Europe/Berlin");
    const QDate today(2024, 4, 10); // 31 March 2024 lies inside the window
    const auto days = barDaysFor({}, today);
    for (int i = 1; i < days.size(); ++i) {
        EXPECT_EQ(days[i - 1].first.daysTo(days[i].first), 1);
    }
    EXPECT_TRUE(
        std::any_of(days.begin(), days.end(), [](const auto& d) { return d.first == QDate(2024, 3, 31); }));
}

TEST(Charts, EmptyDataShowsTheFixedNotice)
{
    english();
    AppPieChart pie({}, QStringLiteral("Others"));
    AppBarChart bars({});
    EXPECT_EQ(pie.findChild<QLabel*>("chartNoData")->text(), QStringLiteral("No data available"));
    EXPECT_EQ(bars.findChild<QLabel*>("chartNoData")->text(), QStringLiteral("No data available"));
    // One entry is enough to replace the notice with a chart of thirty bars, today's last.
    AppBarChart some({{QDate::currentDate(), 3}});
    const QStringList labels = some.bottomLabels();
    // There is a label for each bar, but many are blank to save room: the first shows its day of
    // the month, the second is empty.
    ASSERT_EQ(labels.size(), 30);
    EXPECT_EQ(labels[0], QString::number(QDate::currentDate().addDays(-29).day()));
    EXPECT_TRUE(labels[1].isEmpty());
    EXPECT_FALSE(labels[25].isEmpty());
    EXPECT_EQ(some.days().last().second, 3);
}

} // namespace
} // namespace quorvan::test
