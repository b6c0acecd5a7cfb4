/*
 * Drives the house widgets one by one with simulated clicks, keys and direct calls, then checks
 * their state and what they report through callbacks. Widgets that open panels live in a `Window`,
 * which supplies a navigator and a page; simpler ones stand alone. Theme, interface language and
 * the remembered side panels are shared by the process, so a test sets what it depends on, and
 * those that change the theme or language put the default back at the end.
 */
#include "support/case_name.h"
#include "support/test_env.h"
#include "widgets/account/two_fa_setup_dialog.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/app_scroll_button.h"
#include "widgets/kit/app_title.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/panel_button.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/kit/split_action_button.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan {
namespace {

// A shown top-level widget with a navigator and one empty page. The members are initialised in the
// order written, so `root` has to stay above `nav`, which is built from it. The width is a
// parameter because panels choose their form by it.
struct Window {
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    Navigator* nav = new Navigator(root.get());
    QWidget* page = new QWidget;

    explicit Window(int width = 900)
    {
        root->resize(width, 700);
        nav->push(page);
        // The page is already visible when a test adds widgets to it, and Qt keeps such late
        // children hidden until they are shown, hence the explicit show() calls in the tests.
        root->show();
    }
};

// The colour of the glyph's opaque pixels.
QColor glyphColour(const QLabel& label)
{
    const QImage image = label.pixmap().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() == 255) {
                return image.pixelColor(x, y);
            }
        }
    }
    return {};
}

TEST(IconLabel, WithoutAColourOfItsOwnFollowsTheThemeAndWithOneKeepsIt)
{
    Appearance light;
    light.themeMode = ThemeMode::light;
    ThemeManager::instance().setAppearance(light);
    QWidget host;
    auto* plain = new IconLabel(QStringLiteral("chevron_right"), 20, &host);
    auto* coloured = new IconLabel(QStringLiteral("chevron_right"), 20, &host);
    coloured->setColor(QColor(0x12, 0x34, 0x56));
    // The expected colour is read from the host's palette and not written down, so the test holds
    // for whatever text colour the theme gives.
    const QColor lightText = host.palette().color(QPalette::WindowText);
    EXPECT_EQ(glyphColour(*plain).rgb(), lightText.rgb());

    Appearance dark = light;
    dark.themeMode = ThemeMode::dark;
    ThemeManager::instance().setAppearance(dark);
    QCoreApplication::processEvents();
    const QColor darkText = host.palette().color(QPalette::WindowText);
    // Guards the checks below: if both themes had the same text colour, an icon that ignored the
    // change would still pass.
    ASSERT_NE(darkText.rgb(), lightText.rgb());
    EXPECT_EQ(glyphColour(*plain).rgb(), darkText.rgb());
    EXPECT_EQ(glyphColour(*coloured).rgb(), QColor(0x12, 0x34, 0x56).rgb());
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST(PrimaryButton, LoadingIgnoresPresses)
{
    int pressed = 0;
    PrimaryButton b("Continue", [&] { ++pressed; });
    b.show();
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    // Loading disables the button and blanks its text, so the second click leaves the count at 1.
    b.setLoading(true);
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    EXPECT_FALSE(b.isEnabled());
    EXPECT_TRUE(b.text().isEmpty());
    // An empty callback leaves the button disabled from the start.
    PrimaryButton disabled("No action", {});
    EXPECT_FALSE(disabled.isEnabled());
}

// Enter presses the focused call to action on a screen too, not only in a dialog, so that a form
// filled with the keyboard is sent with the keyboard.
TEST(PrimaryButton, EnterPressesTheFocusedButton)
{
    int pressed = 0;
    Window window;
    auto* column = new QVBoxLayout(window.page);
    auto* button = new PrimaryButton("Create Account", [&] { ++pressed; });
    column->addWidget(button);
    // Shown at once and not left to the layout, because the button needs to be visible before it
    // can take the focus.
    button->show();
    button->setFocus(Qt::TabFocusReason);
    // Qt tells the main Return key from the Enter key of the number pad; one press of each makes
    // the count 2.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(button, key);
    }
    EXPECT_EQ(pressed, 2);
    button->setLoading(true);
    QTest::keyClick(button, Qt::Key_Return);
    EXPECT_EQ(pressed, 2);
}

// Each case pairs a window width with whether a sheet is expected; 600 is the last width with a
// sheet and 601 the first with a popover.
class PanelButtonWidth : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(PanelButtonWidth, SheetWhenNarrowPopoverWhenWide)
{
    const auto [width, sheet] = GetParam();
    Window w(width);
    auto* button = new PanelButton(
        "Info", "<b>not markup</b>",
        [](std::function<void()> close) {
            auto* b = new QPushButton("close");
            QObject::connect(b, &QPushButton::clicked, close);
            return b;
        },
        "info_outline", w.page);
    button->show();
    // Qt would render markup in a tooltip, so the text has to arrive escaped to show its angle
    // brackets literally.
    EXPECT_TRUE(button->toolTip().contains("&lt;b&gt;"));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_NE(button->openPanel(), nullptr);
    EXPECT_EQ(button->isSheet(), sheet);
    EXPECT_EQ(qobject_cast<BottomSheetRoute*>(button->openPanel()) != nullptr, sheet);
    // A second click on the same button closes the open panel. The next click opens it again, so
    // that closing from inside can be tested too.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(w.nav->openRouteCount(), 0);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button->openPanel()->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(w.nav->openRouteCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Edges, PanelButtonWidth,
                         ::testing::Values(std::make_pair(600, true), std::make_pair(601, false)),
                         [](const auto& info) { return quorvan::test::caseName(info.param.first); });

TEST(SplitActionButton, MenuChoiceOrNothing)
{
    std::vector<QVariant> chosen;
    int main = 0;
    SplitActionButton b(
        "Share", "share", [&] { ++main; },
        [] {
            return std::vector<SplitMenuEntry>{{"edit", "Rename", 1}, {"delete", "Delete", 2, true}};
        },
        [&](const QVariant& v) { chosen.push_back(v); }, 8, {}, "More");
    b.show();
    QTest::mouseClick(b.mainPart(), Qt::LeftButton);
    EXPECT_EQ(main, 1);
    QTest::mouseClick(b.arrowPart(), Qt::LeftButton);
    ASSERT_NE(b.openMenu(), nullptr);
    // Closing the menu without a choice must report nothing, so `chosen` is still empty when the
    // menu is opened again.
    b.openMenu()->close();
    EXPECT_TRUE(chosen.empty());
    QTest::mouseClick(b.arrowPart(), Qt::LeftButton);
    // Index 1 is the Delete entry, whose value is 2; that value, not the index or the label,
    // reaches the callback.
    b.openMenu()->actions().at(1)->trigger();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].toInt(), 2);
}

// At the end of a narrow window the menu moves back in instead of hanging over the edge.
TEST(SplitActionButton, MenuAtTheWindowsEndOpensInsideIt)
{
    QWidget window;
    window.resize(320, 400);
    auto* b = new SplitActionButton(
        "Share", "share", [] {},
        [] {
            return std::vector<SplitMenuEntry>{{"edit", "Rename this item", 1},
                                               {"delete", "Delete forever", 2}};
        },
        [](const QVariant&) {}, 8, {}, "More", false, &window);
    window.show();
    // Positions on the screen are compared below, so the window has to be on it first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Puts the button's right edge on the window's right edge, where a menu wider than the space
    // left would hang over.
    b->move(window.width() - b->sizeHint().width(), 40);
    QTest::mouseClick(b->arrowPart(), Qt::LeftButton);
    QMenu* menu = b->openMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
    // A menu is a top-level window with its geometry in screen coordinates, so the window's area
    // is mapped to the screen before comparing.
    const QRect inside(window.mapToGlobal(QPoint(0, 0)), window.size());
    EXPECT_TRUE(inside.contains(menu->geometry()))
        << "menu at " << menu->geometry().x() << " wide " << menu->width() << " in " << inside.width();
    menu->close();
}

TEST(AppScrollButton, WithoutActionIsDisabled)
{
    // The factory returns a bare pointer and no parent is given here, so the test owns the button.
    std::unique_ptr<AppScrollButton> left(AppScrollButton::left({}));
    EXPECT_FALSE(left->isEnabled());
    EXPECT_EQ(left->glyph(), "chevron_left");
    std::unique_ptr<AppScrollButton> right(AppScrollButton::right([] {}));
    EXPECT_TRUE(right->isEnabled());
}

TEST(SearchField, OwnerTextAndClearButton)
{
    QStringList changes;
    SearchField f("", "Search");
    QObject::connect(&f, &SearchField::changed, [&](const QString& s) { changes << s; });
    f.show();
    EXPECT_FALSE(f.clearAction()->isVisible());
    // Each key reports the text so far, so two keys give two changes. The clear action appears
    // with the first text.
    QTest::keyClicks(&f, "ab");
    EXPECT_EQ(changes, (QStringList{"a", "ab"}));
    EXPECT_TRUE(f.clearAction()->isVisible());
    f.setOwnerText(""); // same as before: typing is kept
    EXPECT_EQ(f.text(), "ab");
    f.setOwnerText("ab");
    f.setOwnerText(""); // the owner cleared its filters
    EXPECT_EQ(f.text(), "");
    QTest::keyClicks(&f, "x");
    // Drops what typing reported, so that the list afterwards holds just the single empty text
    // sent by the clear action.
    changes.clear();
    f.clearAction()->trigger();
    EXPECT_EQ(changes, QStringList{""});
    EXPECT_EQ(f.text(), "");
}

TEST(AppDropdown, ChoosingReportsTheValue)
{
    QVariant got;
    AppDropdown d(
        QVariant("b"), {{"a", "Alpha", ""}, {"b", "Beta", "star"}}, [&](const QVariant& v) { got = v; },
        "Caption");
    EXPECT_EQ(d.value().toString(), "b");
    // Emitting the signal stands in for a user's choice of the first entry; the callback gets the
    // value "a" and not the index.
    d.combo()->activated(0);
    EXPECT_EQ(got.toString(), "a");
    // A value missing from the entries selects nothing and does not fall back to the first entry.
    d.setValue("zzz");
    EXPECT_EQ(d.combo()->currentIndex(), -1);
    QColor rest = AppDropdown::restingBorderColor(currentTheme());
    EXPECT_NEAR(rest.alphaF(), 0.45, 0.01);
}

TEST(AppCheckbox, ScaledSizeAndDisabledState)
{
    Appearance a;
    a.appScale = 1.25;
    a.borderStyle = "rounded";
    a.borderRadius = 10;
    // Set before the box is built and measured: the nominal side of 18 times the scale of 1.25
    // gives 22.5.
    ThemeManager::instance().setAppearance(a);
    bool wish = false;
    AppCheckbox box(
        false, [&](bool v) { wish = v; }, 18);
    EXPECT_DOUBLE_EQ(box.boxSide(), 22.5);
    EXPECT_DOUBLE_EQ(box.cornerRadius(), 3.0);
    box.show();
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_TRUE(wish);
    // Without a callback the box cannot be changed, yet it still shows its checked state.
    AppCheckbox disabled(true, {}, 18);
    EXPECT_FALSE(disabled.isEnabled());
    EXPECT_TRUE(disabled.isChecked());
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST(StepProgressIndicator, StatesAndDigits)
{
    // Steps count from 0, so with index 1 current, step 0 is completed, step 1 is reached but not
    // completed, and step 2 is neither. Labels count from 1: step 1 reads "2".
    StepProgressIndicator s(3, 1);
    EXPECT_TRUE(s.isCompleted(0));
    EXPECT_TRUE(s.isReached(1));
    EXPECT_FALSE(s.isCompleted(1));
    EXPECT_FALSE(s.isReached(2));
    EXPECT_TRUE(s.barIsPrimary(1));
    EXPECT_FALSE(s.barIsPrimary(2));
    EXPECT_EQ(s.stepLabel(1), "2");
    // A current index past the last step is accepted and shows the whole row as done.
    StepProgressIndicator beyond(3, 5);
    EXPECT_TRUE(beyond.isCompleted(2));
    EXPECT_TRUE(beyond.barIsPrimary(2));
    // The existing indicator follows the language without being rebuilt: step 2 reads 3 in
    // Bengali, then in Marathi digits.
    setUiLanguage("bn");
    EXPECT_EQ(s.stepLabel(2), QString::fromUtf8("৩"));
    setUiLanguage("mr");
    EXPECT_EQ(s.stepLabel(2), QString::fromUtf8("३"));
    // The language is global, so it is put back for the tests that follow.
    setUiLanguage("en");
}

TEST(Labels, VersionLabelAndEnvironmentLine)
{
    AppVersionLabel none("");
    // An empty version takes no room in a layout, with its maximum width down to 0.
    EXPECT_EQ(none.maximumWidth(), 0);
    EXPECT_TRUE(none.isHidden());
    AppVersionLabel some("1.2.3");
    EXPECT_EQ(some.text(), "v1.2.3");
    EXPECT_EQ(some.textFormat(), Qt::PlainText);
    // Has to be set before the widget is built and read. The line starts hidden and its text
    // arrives later, hence the wait; unlike the version label, it adds no "v".
    QCoreApplication::setApplicationVersion("9.8.7");
    EnvironmentInfoWidget env;
    EXPECT_TRUE(env.isHidden());
    ASSERT_TRUE(test::waitUntil([&] { return !env.versionText().isEmpty(); }));
    EXPECT_EQ(env.text(), "9.8.7");
    AppTitle title("A rather long title that will not fit");
    // Shown first because Qt holds back resize events of a hidden widget, and the title is
    // shortened to its new width. 80 pixels leave room for a part ending in an ellipsis.
    title.show();
    title.resize(80, 30);
    EXPECT_TRUE(title.text().endsWith(QChar(0x2026)));
}

TEST(ActionBottomBar, BadgesAndWidths)
{
    // No count and a count of 0 both give no badge, and from 100 on the text stays at "99+", so it
    // keeps to three characters.
    EXPECT_EQ(badgeText(std::nullopt), "");
    EXPECT_EQ(badgeText(0), "");
    EXPECT_EQ(badgeText(99), "99");
    EXPECT_EQ(badgeText(100), "99+");
    // The panel gets wider with the space available, though not in step with it: from 900 to 1200
    // it gains just 20 pixels.
    EXPECT_EQ(SidePanelLayout::widthFor(500), 300);
    EXPECT_EQ(SidePanelLayout::widthFor(900), 360);
    EXPECT_EQ(SidePanelLayout::widthFor(1200), 380);
    int pressed = 0;
    // The second action has no callback and so is disabled, while the first one carries its count
    // of 3 as a badge.
    ActionBottomBar bar(
        {{"edit", "Edit", [&] { ++pressed; }, 3, false}, {"delete", "Delete", {}, std::nullopt, true}});
    ASSERT_EQ(bar.buttonViews().size(), 2);
    EXPECT_EQ(bar.buttonViews()[0]->badge(), "3");
    EXPECT_FALSE(bar.buttonViews()[1]->isEnabled());
    bar.show();
    QTest::mouseClick(bar.buttonViews()[0], Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
}

TEST(SidePanelLayout, CollapsiblePanelRemembersPerKey)
{
    // The open state is kept per key in a map shared by all layouts, so it is emptied first; an
    // entry left by another test could open the panel at once.
    SidePanelLayout::openByKey().clear();
    SidePanelLayout::Options o;
    o.collapsible = true;
    o.persistKey = "item_detail";
    o.indicators = {{"attach_file", "Files", 2, "", "files", {}},
                    {"share", "Sharing", std::nullopt, "", "", {}}};
    auto* files = new SidePanelSection("files", new QLabel("files"));
    Window w(1000);
    auto* layout = new SidePanelLayout(new QLabel("body"), files, o, w.page);
    layout->resize(1000, 600);
    layout->show();
    EXPECT_TRUE(layout->isCollapsed());
    EXPECT_EQ(layout->panelWidth(), 64);
    // The arrow points the way the panel will move: left to come in while collapsed, right to go
    // out once open.
    EXPECT_FALSE(layout->handlePointsRight()); // collapsed at the end side
    QTest::mouseClick(layout->handle(), Qt::LeftButton);
    EXPECT_FALSE(layout->isCollapsed());
    EXPECT_EQ(layout->panelWidth(), 380);
    EXPECT_TRUE(layout->handlePointsRight());
    EXPECT_TRUE(SidePanelLayout::openByKey().value("item_detail"));
    // A second layout with the same key starts open, because the click above stored that state.
    auto* again = new SidePanelLayout(new QLabel("body"), new QLabel("p"), o, w.page);
    EXPECT_FALSE(again->isCollapsed());
    // With an empty key nothing is looked up, so the panel starts collapsed although "item_detail"
    // is stored as open.
    o.persistKey.clear();
    auto* fresh = new SidePanelLayout(new QLabel("body"), new QLabel("p"), o, w.page);
    EXPECT_TRUE(fresh->isCollapsed());
    layout->setOpen(false);
    // Opening with a key points to the section built with the name "files". The mark is temporary
    // and clears itself after a while, which the wait below checks.
    layout->setOpen(true, "files");
    EXPECT_EQ(layout->focusKey(), "files");
    ASSERT_TRUE(test::waitUntil([&] { return layout->focusKey().isEmpty(); }));
}

TEST(PopupMenu, DestructiveColourKeepsContrast)
{
    const QColor label(0x05, 0x05, 0x05);
    // Against white the base red is mixed 45 percent of the way towards the near-black label.
    const QColor onWhite = PopupMenuColors::popupMenuDestructiveColor(Qt::white, label);
    EXPECT_NE(onWhite.rgba(), kDestructiveBaseColor);
    // The same mix by hand. Red: 0.898 moves 45 percent towards 0.0196 and gives about 0.503, or
    // 128 of 255. The checks allow a difference of 1 for rounding to whole channel values.
    const QColor expected =
        QColor::fromRgbF(0.898 + (0.0196 - 0.898) * 0.45, 0.2235 + (0.0196 - 0.2235) * 0.45,
                         0.2078 + (0.0196 - 0.2078) * 0.45);
    EXPECT_NEAR(onWhite.red(), expected.red(), 1);
    EXPECT_NEAR(onWhite.green(), expected.green(), 1);
    // On black the base colour already stands out, so it comes back unmixed.
    EXPECT_EQ(PopupMenuColors::popupMenuDestructiveColor(Qt::black, Qt::white).rgba(), kDestructiveBaseColor);
    QMenu menu;
    QAction* a =
        buildPopupMenuItem(&menu, "delete", "Delete", 5, PopupMenuColors::popupMenuDestructiveColor());
    // The entry's value travels in the action's data, where the code handling the choice can read
    // it.
    EXPECT_EQ(a->data().toInt(), 5);
    EXPECT_TRUE(a->isEnabled());
}

// The two-factor secret under "Or enter manually" shows whole: every wrapped line fits inside the
// padding the house style gives text boxes.
TEST(Kit, TwoFactorSecretShowsEveryLine)
{
    ThemeManager::instance().setAppearance(Appearance{});
    // The padding around the text belongs to the house style, so the style has to be in force
    // before the view is measured.
    ThemeManager::instance().apply();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* secret = new SecretTextView(QStringLiteral("OQHXAGJZMGFDMHMQR46JWV7TKWX5NXXL"));
    column->addWidget(secret);
    column->addStretch(1);
    // The same view is squeezed and then widened, so its height has to follow a changing number of
    // wrapped lines in both directions.
    for (const int width : {220, 400}) {
        window.resize(width, 300);
        window.show();
        QCoreApplication::processEvents();
        // Waits because the height may settle after the layout. The line count must be above 0, or
        // a text not yet laid out would pass with a needed height of 0. For example, three lines
        // spaced 17 pixels apart need at least 51.
        ASSERT_TRUE(test::waitUntil([&] {
            const QTextLayout* layout = secret->document()->firstBlock().layout();
            return layout && layout->lineCount() > 0 &&
                   secret->viewport()->height() >= layout->lineCount() * secret->fontMetrics().lineSpacing();
        })) << width;
    }
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

// Which of red and blue dominates the drawn pixels of an icon.
int redMinusBluePixels(const QIcon& icon)
{
    const QImage img = icon.pixmap(24, 24).toImage();
    int score = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.alpha() > 128) {
                score += c.red() > c.blue() ? 1 : -1;
            }
        }
    }
    return score;
}

TEST(Icons, ThemedGlyphsFollowTheTheme)
{
    // Built once, before either colour is set. The colour is given as a function of the theme, so
    // the same icon has to be drawn anew after each change and cannot reuse an earlier picture.
    const QIcon icon = materialIcon("check", [](const AppTheme& t) { return t.scheme.primary; });
    Appearance a;
    // Red is 0xE5 against 0x35 for blue, so the score should be positive; the second colour, with
    // 0x1E against 0xE0, turns it negative.
    a.primaryColor = 0xFFE53935;
    ThemeManager::instance().setAppearance(a);
    EXPECT_GT(redMinusBluePixels(icon), 0);
    a.primaryColor = 0xFF1E40E0;
    ThemeManager::instance().setAppearance(a);
    EXPECT_LT(redMinusBluePixels(icon), 0);
    ThemeManager::instance().setAppearance(Appearance{});
    EXPECT_FALSE(iconGlyph("lock_outline").isEmpty());
    // Two names may lead to one glyph, while an unknown name gives an empty text that callers can
    // test for.
    EXPECT_EQ(iconGlyph("palette_outlined"), iconGlyph("palette"));
    EXPECT_TRUE(iconGlyph("no_such_glyph").isEmpty());
}

} // namespace
} // namespace quorvan
