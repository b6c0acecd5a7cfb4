/*
 * Drives the navigation kit as a user would, with real clicks and keys, and checks pages, dialogs,
 * sheets, popovers, snack bars and the keyboard focus around them. Showing a route gives back a
 * coroutine task that has already run up to the point where the route is open; the test then acts
 * on the top route and awaits the task for its result. A result is an optional value, and an empty
 * one means the route was dismissed. Snack bar tests shorten the host's clock instead of waiting
 * out real durations. Tests that change the shared ThemeManager put it back at their end.
 */
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/kit/dialog_result.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/retire_view.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan {
namespace {

// An 800 x 600 window with a Navigator and one page, so the page stack starts at depth 1. The
// members are initialised in the order they are declared, and nav needs root to exist already.
// Destroying root takes the Navigator, its child, along.
struct Window {
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    Navigator* nav = new Navigator(root.get());
    QWidget* home = new QLabel("home");

    Window()
    {
        root->resize(800, 600);
        nav->push(home);
        root->show();
    }
};

// Runs `act` once the route is on screen, then waits for the dialog's result.
template <typename T> T answer(QCoro::Task<T> task, std::function<void()> act)
{
    // The task is an argument, so its route is already open here. The zero timer holds act back
    // until the event loop runs, which happens while the result is being awaited.
    QTimer::singleShot(0, act);
    return quorvan::test::awaitTask(std::move(task));
}

// Looks only inside the topmost route, so a widget of the same name on a page beneath is not
// picked up. Gives null when no route is open or the name is not found there.
template <typename W> W* findIn(Navigator* nav, const QString& name)
{
    return nav->topRoute() ? nav->topRoute()->findChild<W*>(name) : nullptr;
}

TEST(Navigation, PageStackPushPopReplaceFirst)
{
    Window w;
    PageStack* pages = w.nav->pages();
    // QPointers turn null when their widget is deleted, which lets the end of the test prove that
    // pages taken off the stack are destroyed and not just hidden.
    QPointer<QWidget> a = new QLabel("a");
    QPointer<QWidget> b = new QLabel("b");
    w.nav->push(a);
    w.nav->push(b);
    EXPECT_EQ(pages->depth(), 3);
    EXPECT_EQ(pages->top(), b);
    EXPECT_TRUE(w.nav->pop());
    EXPECT_EQ(pages->top(), a);
    QPointer<QWidget> c = new QLabel("c");
    w.nav->replace(c);
    // Home, a and b made three; the pop left home and a, and the replacement put c in the place of
    // a, so the depth stays at 2.
    EXPECT_EQ(pages->depth(), 2);
    EXPECT_EQ(pages->top(), c);
    w.nav->popToFirst();
    EXPECT_EQ(pages->top(), w.home);
    // The first page cannot be popped, so the stack never runs empty; the false return says so.
    EXPECT_FALSE(w.nav->pop());
    // Removed pages wait for a deferred delete, which this flushes at once instead of relying on a
    // return to the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(a.isNull() && b.isNull() && c.isNull());
}

TEST(Navigation, TopmostOnlyWithoutRoutes)
{
    Window w;
    // A widget inside the page is asked about, not the page itself, so isTopmost has to work out
    // which page the widget belongs to.
    auto* inner = new QLabel("inner", w.home);
    EXPECT_TRUE(w.nav->isTopmost(inner));
    auto* page = new QLabel("page");
    w.nav->push(page);
    EXPECT_FALSE(w.nav->isTopmost(inner));
    w.nav->pop();
    // Home is the top page again, so it is the open dialog alone that makes isTopmost false here.
    auto task = showDialog(w.home, new QLabel("dialog"));
    EXPECT_FALSE(w.nav->isTopmost(inner));
    w.nav->topRoute()->dismiss();
    EXPECT_FALSE(quorvan::test::awaitTask(std::move(task)).has_value());
    EXPECT_TRUE(w.nav->isTopmost(inner));
    EXPECT_EQ(Navigator::of(inner), w.nav);
}

TEST(HouseDialogs, ConfirmationAnswers)
{
    Window w;
    auto click = [&](const char* name) {
        // The returned callback runs after click has returned, so it copies the name pointer; a
        // reference to the parameter would dangle by then. The window is a local of the test and
        // outlives the callback.
        return [&w, name] { QTest::mouseClick(findIn<QPushButton>(w.nav, name), Qt::LeftButton); };
    };
    EXPECT_EQ(
        answer(ConfirmationDialog::show(w.home, "Purge", "Sure?", "Purge", true), click("confirmButton")),
        std::optional<bool>(true));
    EXPECT_EQ(answer(ConfirmationDialog::show(w.home, "Purge", "Sure?", "Purge"), click("cancelButton")),
              std::optional<bool>(false));
    // Enter presses the button the keys are on.
    auto enter = [&](const char* name) {
        return [&w, name] {
            auto* button = findIn<QPushButton>(w.nav, name);
            // The key goes to the button that has the focus, so the cancel case shows that Enter
            // does not simply confirm whatever is focused.
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, Qt::Key_Return);
        };
    };
    EXPECT_EQ(answer(ConfirmationDialog::show(w.home, "Delete Item", "Sure?", "Delete", true),
                     enter("confirmButton")),
              std::optional<bool>(true));
    EXPECT_EQ(answer(ConfirmationDialog::show(w.home, "Delete Item", "Sure?", "Delete", true),
                     enter("cancelButton")),
              std::optional<bool>(false));
    // Escape and a click on the barrier dismiss without a value.
    EXPECT_EQ(answer(ConfirmationDialog::show(w.home, "t", "m", "ok"),
                     [&] { QTest::keyClick(w.nav->topRoute(), Qt::Key_Escape); }),
              std::nullopt);
    // The point (3, 3) lies in the corner of the route, well away from the dialog's own content,
    // so the click lands on the barrier. An empty result stays distinct from the false that Cancel
    // gives.
    EXPECT_EQ(answer(ConfirmationDialog::show(w.home, "t", "m", "ok"),
                     [&] { QTest::mouseClick(w.nav->topRoute(), Qt::LeftButton, {}, QPoint(3, 3)); }),
              std::nullopt);
    // Each way of answering must also take its route down, or routes would pile up over the page.
    EXPECT_EQ(w.nav->openRouteCount(), 0);
}

TEST(HouseDialogs, AppDialogReturnsTheActionValueAndHonoursBarrier)
{
    Window w;
    // The button carries the value the dialog is to return; pressing it closes the route with that
    // value.
    auto* keep = dialogButton("Keep", QVariant("kept"));
    keep->setObjectName("keep");
    const RouteResult r = answer(AppDialog::show(w.home, "Title", new QLabel("body"), {keep}), [&] {
        QTest::mouseClick(findIn<QPushButton>(w.nav, "keep"), Qt::LeftButton);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->toString(), "kept");

    // The last argument turns off dismissal by the barrier. Escape and a click outside then leave
    // the route open, and only an explicit close ends it, here with 7.
    auto task = AppDialog::show(w.home, "Title", new QLabel("body"), {dialogButton("x", 1)}, false);
    QTest::keyClick(w.nav->topRoute(), Qt::Key_Escape);
    QTest::mouseClick(w.nav->topRoute(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(w.nav->openRouteCount(), 1);
    w.nav->topRoute()->close(7);
    EXPECT_EQ(quorvan::test::awaitTask(std::move(task))->toInt(), 7);
}

TEST(HouseDialogs, ContentPaddingRules)
{
    // QMargins lists left, top, right and bottom, so the two cases differ only in the bottom
    // margin, 24 against 0.
    EXPECT_EQ(AppDialog::defaultContentPadding(false), QMargins(24, 16, 24, 24));
    EXPECT_EQ(AppDialog::defaultContentPadding(true), QMargins(24, 16, 24, 0));
    // With an empty list of actions the content keeps the bottom margin of 24, as no button row
    // follows it.
    AppDialog empty("t", nullptr, new QLabel("c"), {});
    EXPECT_EQ(empty.contentPadding().bottom(), 24);
    // Only the sides give way as the scale grows, so that large text keeps its width. Scales of
    // 1.0 and below leave 24 alone, 2.0 brings the sides to 8, and 3.0 takes them no lower.
    EXPECT_EQ(HeaderDialog::scaledContentPadding(QMargins(24, 24, 24, 24), 1.0), QMargins(24, 24, 24, 24));
    EXPECT_EQ(HeaderDialog::scaledContentPadding(QMargins(24, 24, 24, 24), 0.8), QMargins(24, 24, 24, 24));
    EXPECT_EQ(HeaderDialog::scaledContentPadding(QMargins(24, 24, 24, 24), 2.0), QMargins(8, 24, 8, 24));
    EXPECT_EQ(HeaderDialog::scaledContentPadding(QMargins(24, 24, 24, 24), 3.0), QMargins(8, 24, 8, 24));
    Appearance a;
    a.borderStyle = "flat";
    a.borderRadius = 12;
    // The flat style wins over the radius: 12 is set, yet both dialogs report square corners until
    // the style is rounded.
    EXPECT_EQ(HeaderDialog::shape(a), 0.0);
    EXPECT_EQ(AppDialog::cornerRadius(a), 0.0);
    a.borderStyle = "rounded";
    EXPECT_EQ(HeaderDialog::shape(a), 12.0);
    EXPECT_EQ(AppDialog::cornerRadius(a), 12.0);
}

TEST(HouseDialogs, HeaderColourOnlyChangesTheBand)
{
    HeaderDialog d(new QLabel("t"), QColor(Qt::darkGreen), new QLabel("c"), QMargins(24, 24, 24, 24));
    EXPECT_EQ(d.header()->fillColor(), QColor(Qt::darkGreen));
    // Without a colour of its own the band falls back to the primary colour of the current theme.
    HeaderDialog plain(new QLabel("t"), std::nullopt, new QLabel("c"), QMargins(24, 24, 24, 24));
    EXPECT_EQ(plain.header()->fillColor(), currentTheme().scheme.primary);
}

TEST(Navigation, SheetPopoverAndDrawerReturnValues)
{
    Window w;
    auto* anchor = new QPushButton("anchor", w.home);
    anchor->move(100, 50);
    auto sheet = showBottomSheet(w.home, new QLabel("sheet"));
    // QRect::bottom() is the last row inside the rectangle, so a sheet flush with the foot of a
    // 600 high window ends at 599.
    EXPECT_EQ(w.nav->topRoute()->content()->geometry().bottom(), w.root->height() - 1);
    w.nav->topRoute()->close("s");
    EXPECT_EQ(quorvan::test::awaitTask(std::move(sheet))->toString(), "s");

    auto pop = showPopover(anchor, new QLabel("popover"));
    const QRect g = w.nav->topRoute()->content()->geometry();
    // The popover opens 4 pixels under the anchor. The anchor's position is mapped to the root
    // window first, since its own coordinates are relative to the page.
    EXPECT_EQ(g.top(), anchor->mapTo(w.root.get(), QPoint(0, anchor->height())).y() + 4);
    // Far from the anchor at (100, 50), this click falls outside the popover and dismisses it
    // without a value.
    QTest::mouseClick(w.nav->topRoute(), Qt::LeftButton, {}, QPoint(700, 500));
    EXPECT_FALSE(quorvan::test::awaitTask(std::move(pop)));

    auto drawer = showDrawer(w.home, new QLabel("drawer"));
    EXPECT_EQ(w.nav->topRoute()->content()->geometry().left(), 0);
    w.nav->topRoute()->close(3);
    EXPECT_EQ(quorvan::test::awaitTask(std::move(drawer))->toInt(), 3);
}

// Cards of a set width, wider or narrower than their content would like, anchored near the
// right edge: placed at their own width and inside the window.
TEST(Navigation, PopoverOfASetWidthStaysInsideTheWindow)
{
    for (const int cardWidth : {60, 340}) {
        Window w;
        auto* anchor = new QPushButton("a", w.home);
        // The anchor starts at x = 760 in a window 800 wide. As right() is left + width - 1 and
        // may be at most 792, a card of 340 has to start at 453 or less and one of 60 at 733 or
        // less, so both must move left of the anchor.
        anchor->setGeometry(760, 40, 30, 20);
        auto* card =
            new QLabel(cardWidth > 100 ? "short" : "a text that would like more room than the card has");
        // The width is fixed before the popover is shown, since the placement has to work with it
        // instead of with the width the text would like.
        card->setFixedWidth(cardWidth);
        auto pop = showPopover(anchor, card);
        const QRect g = w.nav->topRoute()->content()->geometry();
        EXPECT_EQ(g.width(), cardWidth);
        EXPECT_LE(g.right(), w.root->width() - 8) << cardWidth;
        EXPECT_GE(g.left(), 8) << cardWidth;
        w.nav->topRoute()->close({});
        quorvan::test::awaitTask(std::move(pop));
    }
}

// Success is told in the primary colour, but never in a red that passes for the error colour
// (the default primary colour is such a red), in either theme.
TEST(SnackBars, SuccessNeverWearsTheErrorColour)
{
    for (const bool dark : {false, true}) {
        for (const QRgb primary :
             {kDefaultPrimaryColor, QRgb(0xFFE53935), QRgb(0xFF1E88E5), QRgb(0xFFFB8C00)}) {
            const AppTheme theme = dark ? getDarkTheme(primary, 8) : getLightTheme(primary, 8);
            const SnackColors success = snackColors(SnackKind::success, theme);
            const SnackColors error = snackColors(SnackKind::error, theme);
            // Hue is an angle, so the distance is taken the shorter way round: hues 350 and 10
            // differ by 340 as numbers, but by 360 - 340 = 20 on the circle, which would be too
            // close.
            const int hueGap = std::abs(success.background.hslHue() - error.background.hslHue());
            EXPECT_GE(std::min(hueGap, 360 - hueGap), 25) << std::hex << primary << " dark " << dark;
            // This blue is far from any red, so it must come through unchanged; replacing every
            // primary colour with a fixed success colour would fail here.
            if (primary == 0xFF1E88E5) {
                EXPECT_EQ(success.background, theme.scheme.primary);
            }
        }
    }
}

// A notice floats above the buttons at the foot of the page instead of covering them.
TEST(SnackBars, FloatAboveTheButtonsAtTheFoot)
{
    Window w;
    auto* add = new QPushButton("Add field", w.home);
    // The button covers rows 544 to 583. A floating bar in its usual place ends at row 583 as
    // well, so without moving up it could cover the button.
    add->setGeometry(300, 600 - 56, 200, 40);
    // A child added after its parent was shown stays hidden until it is shown itself, and a hidden
    // button would not make the bar move.
    add->show();
    AppSnackBar::show(w.home, "saved");
    QWidget* bar = w.nav->snackBars()->current();
    ASSERT_TRUE(bar);
    // Mapped to the root window so that it can be compared with the bar's geometry.
    const QRect button(add->mapTo(w.root.get(), QPoint(0, 0)), add->size());
    EXPECT_FALSE(bar->geometry().intersects(button)) << bar->geometry().y();
    // Where nothing sits at the foot it keeps its place just above the edge.
    add->hide();
    // The bar on screen is closed first, so the next one is placed afresh with the button gone.
    w.nav->snackBars()->closeCurrent();
    AppSnackBar::show(w.home, "saved again");
    // Allows for a bar that comes up only after the event loop has run.
    ASSERT_TRUE(test::waitUntil([&] { return w.nav->snackBars()->current() != nullptr; }));
    EXPECT_EQ(w.nav->snackBars()->current()->geometry().bottom(), 600 - 16 - 1);
}

TEST(SnackBars, ShownOneAfterAnotherInOrder)
{
    Window w;
    SnackBarHost* host = w.nav->snackBars();
    host->setTimeScale(0.005); // 4 s become 20 ms
    QStringList seen;
    QObject::connect(host, &SnackBarHost::shown,
                     [&](QWidget* bar) { seen << bar->findChild<QLabel*>("snackMessage")->text(); });
    AppSnackBar::showError(w.home, "first");
    AppSnackBar::showError(w.home, "second");
    AppSnackBar::show(w.home, "<b>third</b>");
    // The first bar appears within the call itself; the two behind it are pending, and the count
    // leaves out the one on screen.
    EXPECT_EQ(seen, QStringList{"first"});
    EXPECT_EQ(host->pendingCount(), 2);
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (QStringList{"first", "second", "<b>third</b>"}));
    // The markup in the third message has to reach the user as typed, so the label must not
    // interpret it as rich text.
    EXPECT_EQ(host->current()->findChild<QLabel*>("snackMessage")->textFormat(), Qt::PlainText);
    ASSERT_TRUE(test::waitUntil([&] { return host->current() == nullptr; }));
}

// A progress notice queued behind another snack bar and withdrawn when its work ends first is not
// shown later as an empty bar in front of the result.
TEST(SnackBars, ACustomBarWithdrawnWhileWaitingIsLeftOut)
{
    Window w;
    SnackBarHost* host = w.nav->snackBars();
    host->setTimeScale(0.005);
    QList<QWidget*> seen;
    // The widgets are recorded, not their texts, because an empty bar would have no message label
    // to read.
    QObject::connect(host, &SnackBarHost::shown, [&](QWidget* bar) { seen << bar; });
    AppSnackBar::show(w.home, "files added");
    auto* progress = new QLabel("exporting");
    AppSnackBar::showCustom(progress, w.home, std::nullopt, 300000);
    // Deleting the content while it waits is how the caller withdraws the notice; the host must
    // notice that and skip the entry.
    delete progress;
    AppSnackBar::showSuccess(w.home, "export saved");
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 2; }));
    // Had the withdrawn notice been shown, it would be the second bar here and the result would
    // come third.
    EXPECT_EQ(seen.last()->findChild<QLabel*>("snackMessage")->text(), "export saved");
}

// A reminder that waits for the user must not hold back the notices that follow it (an export's
// progress and its result would otherwise never show).
TEST(SnackBars, AStandingBarStepsAsideForOthersAndComesBack)
{
    Window w;
    SnackBarHost* host = w.nav->snackBars();
    host->setTimeScale(0.005);
    QStringList seen;
    QObject::connect(host, &SnackBarHost::shown, [&](QWidget* bar) {
        // The reminder's bar holds a custom label without this object name, so a failed lookup
        // identifies it.
        const auto* label = bar->findChild<QLabel*>("snackMessage");
        seen << (label ? label->text() : QStringLiteral("reminder"));
    });
    AppSnackBar::show(w.home, "first");
    QPointer<QLabel> reminder = new QLabel("set up your kit");
    AppSnackBar::showStanding(reminder, w.home);
    AppSnackBar::show(w.home, "second");
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 3; }));
    // The second message was queued after the reminder but shown before it: a standing bar waits
    // until no ordinary notice is left.
    EXPECT_EQ(seen, (QStringList{"first", "second", "reminder"}));

    AppSnackBar::showError(w.home, "export failed");
    // With the reminder on screen, a new notice takes its place at once, within the call. The
    // single pending entry is the reminder, waiting to return.
    EXPECT_EQ(seen.last(), "export failed");
    EXPECT_EQ(host->pendingCount(), 1);
    // The full sequence is first, second, reminder, export failed, reminder.
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 5; }));
    EXPECT_EQ(seen.last(), "reminder");
    // The same widget must come back, not a copy: it has survived being taken off the screen and
    // is again inside the current bar.
    ASSERT_TRUE(reminder);
    EXPECT_TRUE(host->current()->isAncestorOf(reminder));
    EXPECT_TRUE(reminder->isVisible());

    // It has no end of its own: a bar in another window comes and goes while it stays.
    Window other;
    // The ordinary bar in the other window serves as a clock. Once it has run out on the same
    // shortened scale, a standing bar with a time limit of that kind would have gone too.
    SnackBarHost* witness = other.nav->snackBars();
    witness->setTimeScale(0.005);
    AppSnackBar::show(other.home, "elsewhere");
    ASSERT_TRUE(test::waitUntil([&] { return witness->current() == nullptr; }));
    ASSERT_NE(host->current(), nullptr);
    EXPECT_TRUE(host->current()->isAncestorOf(reminder));
    // Closing it explicitly ends it for good; it does not go back into the queue as it does when
    // another notice displaces it.
    host->closeCurrent();
    EXPECT_EQ(host->current(), nullptr);
    EXPECT_EQ(host->pendingCount(), 0);
}

TEST(SnackBars, CustomWithActionStaysUntilPressed)
{
    Window w;
    SnackBarHost* host = w.nav->snackBars();
    host->setTimeScale(0.005);
    bool undone = false;
    // The action suspends the time limit, so the user cannot lose the chance to undo by being
    // slow.
    AppSnackBar::showCustom(new QLabel("removed"), w.home, SnackAction{"Undo", [&] { undone = true; }});
    // The same bar without an action, shown at the same time in another window, comes and goes.
    Window other;
    SnackBarHost* witness = other.nav->snackBars();
    witness->setTimeScale(0.005);
    AppSnackBar::showCustom(new QLabel("removed"), other.home, std::nullopt);
    ASSERT_NE(witness->current(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return witness->current() == nullptr; }));
    ASSERT_NE(host->current(), nullptr);
    // One press both runs the callback and closes the bar, before the click returns.
    QTest::mouseClick(host->current()->findChild<QPushButton*>("snackAction"), Qt::LeftButton);
    EXPECT_TRUE(undone);
    EXPECT_EQ(host->current(), nullptr);

    // With no action and a duration given, the bar leaves by itself again; scaled by 0.005, the
    // 2000 shrinks to 10.
    AppSnackBar::showCustom(new QLabel("copied"), w.home, std::nullopt, 2000);
    ASSERT_NE(host->current(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return host->current() == nullptr; }));
}

// A notice whose text is a label of the window's own colours is drawn in the bar's foreground:
// in the dark theme no white text on the bar's light colour.
TEST(SnackBars, CustomContentTakesTheBarsForeground)
{
    // Dark mode is set before the window and the label exist, so both are built in the theme under
    // test.
    Appearance dark;
    dark.themeMode = ThemeMode::dark;
    ThemeManager::instance().setAppearance(dark);
    Window w;
    auto* text = new ThemedLabel("Password copied");
    // The long duration keeps the bar up while its picture is taken.
    AppSnackBar::showCustom(text, w.home, std::nullopt, 300000);
    QWidget* bar = w.nav->snackBars()->current();
    ASSERT_TRUE(bar);
    const QColor wanted = snackColors(SnackKind::custom, currentTheme()).foreground;
    const QImage image = bar->grab().toImage();
    int near = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Smoothed letter edges blend with the background, so a pixel counts when its
            // lightness, on a scale of 0 to 255, is within 40 of the wanted colour instead of
            // equal to it.
            near += std::abs(c.lightness() - wanted.lightness()) < 40 ? 1 : 0;
        }
    }
    // More than 20 such pixels are asked for, so that a few stray ones do not pass for text.
    EXPECT_GT(near, 20) << "no text drawn in the bar's foreground";
    w.nav->snackBars()->closeCurrent();
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST(SnackBars, FixedSuccessSpansTheBottomEdge)
{
    Window w;
    SnackBarHost* host = w.nav->snackBars();
    // A fixed bar takes the full width and sits on the last row, whereas the floating one shown
    // afterwards must be narrower and end above it.
    AppSnackBar::showSuccess(w.home, "saved", SnackBehavior::fixed);
    const QRect fixed = host->current()->geometry();
    EXPECT_EQ(fixed.width(), w.root->width());
    EXPECT_EQ(fixed.bottom(), w.root->height() - 1);
    host->closeCurrent();
    AppSnackBar::show(w.home, "floating");
    const QRect floating = host->current()->geometry();
    EXPECT_LT(floating.width(), w.root->width());
    EXPECT_LT(floating.bottom(), w.root->height() - 1);
}

// A bar on screen when the theme switches takes the new theme's colours (the light theme's
// neutral bar would otherwise stay light on a dark window).
TEST(SnackBars, FollowTheThemeWhileShown)
{
    Window w;
    SnackBarHost* host = w.nav->snackBars();
    ThemeManager& themes = ThemeManager::instance();
    // Kept so that the end of the test can restore exactly what was set, not just the defaults.
    const Appearance before = themes.appearance();
    Appearance light = before;
    light.themeMode = ThemeMode::light;
    themes.setAppearance(light);
    AppSnackBar::show(w.home, "Download cancelled");
    // Queued behind the neutral bar; it is examined once that one is closed.
    AppSnackBar::showSuccess(w.home, "Recovery Key saved successfully");
    struct Seen {
        QRgb fill;
        QColor text;
    };
    const auto seen = [&] {
        QWidget* bar = host->current();
        const QImage picture = bar->grab().toImage();
        const auto* label = bar->findChild<QLabel*>("snackMessage");
        // A style sheet's colours reach the label's palette when the widget is polished, so this
        // has to come before the palette is read.
        label->ensurePolished();
        // The sample is taken 4 pixels from the left at half height, beside the text, where only
        // the bar's fill is drawn.
        return Seen{picture.pixel(4, picture.height() / 2), label->palette().color(QPalette::WindowText)};
    };
    // Starting from light, the one bar goes to dark and back, so it has to change colours in both
    // directions without being rebuilt by the test.
    for (const ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        Appearance a = before;
        a.themeMode = mode;
        themes.setAppearance(a);
        // Lets queued style and paint updates run before the bar is looked at.
        QCoreApplication::processEvents();
        const ColorScheme& s = currentTheme().scheme;
        const Seen info = seen();
        EXPECT_EQ(QColor(info.fill), s.surfaceContainerHighest) << int(mode);
        EXPECT_EQ(info.text, s.onSurface) << int(mode);
    }
    host->closeCurrent();
    Appearance dark = before;
    dark.themeMode = ThemeMode::dark;
    themes.setAppearance(dark);
    QCoreApplication::processEvents();
    const Seen success = seen();
    // The success colours of the dark theme (green, as the default primary colour is a red).
    const SnackColors expected = snackColors(SnackKind::success, currentTheme());
    // Guards the checks that follow: if both themes had the same success background, a bar stuck
    // in the light colours could pass.
    EXPECT_NE(expected.background,
              snackColors(SnackKind::success, getLightTheme(kDefaultPrimaryColor, 8)).background);
    EXPECT_EQ(QColor(success.fill), expected.background);
    EXPECT_EQ(success.text, expected.foreground);
    themes.setAppearance(before);
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

TEST(Navigation, DialogDestroyedWithItsWindowResumesItsAwaiterCancelled)
{
    auto w = std::make_unique<Window>();
    bool resumed = false;
    // Starts with a value, so the empty result at the end can come only from the coroutine's
    // assignment.
    RouteResult result = QVariant(1);
    // The lambda captures nothing and takes pointers instead. Its closure is a temporary that is
    // gone once the call expression ends, while the parameters are copied into the coroutine frame
    // and stay valid after it suspends.
    auto caller = [](const QWidget* context, bool* done, RouteResult* out) -> QCoro::Task<> {
        *out = co_await showDialog(context, new QLabel("dialog"));
        *done = true;
    }(w->home, &resumed, &result);
    QCoreApplication::processEvents();
    ASSERT_EQ(w->nav->openRouteCount(), 1);
    // Destroys the window, and with it the open route, while the coroutine is still waiting for an
    // answer.
    w.reset();
    // The resumption may need the event loop. At most 100 rounds of up to 10 ms bound the wait to
    // about a second, so a coroutine that never resumes fails the test instead of hanging it.
    for (int i = 0; i < 100 && !resumed; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(resumed);
    EXPECT_EQ(result, std::nullopt);
}

TEST(Navigation, ModalDialogAwaiterResumesWithItsResultOrRejectedWhenDestroyed)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed with its window" : "finished");
        auto window = std::make_unique<QWidget>();
        auto* dialog = new QDialog(window.get());
        // Neither Accepted (1) nor Rejected (0), so an awaiter that never wrote its answer is
        // noticed in both passes.
        int answer = -1;
        // Started before the dialog opens, so the coroutine is already waiting when accept() or
        // the destruction ends it.
        auto caller = [](QDialog* d, int* out) -> QCoro::Task<> { *out = co_await dialogResult(d); }(dialog,
                                                                                                     &answer);
        dialog->open();
        if (destroy) {
            // The dialog is a child of the window and dies with it without ever finishing; the
            // awaiter must still resume, and as rejected.
            window.reset();
        } else {
            dialog->accept();
        }
        EXPECT_NO_THROW(quorvan::test::awaitTask(std::move(caller), std::chrono::seconds(5)));
        EXPECT_EQ(answer, destroy ? int(QDialog::Rejected) : int(QDialog::Accepted));
    }
}

TEST(Navigation, TabStaysInsideTheOpenDialog)
{
    auto root = std::make_unique<QWidget>();
    auto* nav = new Navigator(root.get());
    auto* page = new QWidget;
    auto* below = new QPushButton("below", page);
    nav->push(page);
    root->resize(600, 400);
    root->show();
    auto* content = new QWidget;
    auto* a = new QPushButton("a", content);
    auto* b = new QPushButton("b", content);
    // No layout places the buttons, so the second is moved down to keep it from lying on top of
    // the first.
    b->move(0, 40);
    auto task = showDialog(page, content);
    a->setFocus();
    QWidget* focused = a;
    for (int i = 0; i < 5; ++i) {
        // Even rounds press Tab and odd ones Backtab, so the focus is moved in both directions;
        // after each key it must be on one of the dialog's two buttons.
        QTest::keyClick(focused, i % 2 ? Qt::Key_Backtab : Qt::Key_Tab);
        // Asks the window for its own focus widget, which works even when the window is not the
        // active one.
        focused = root->focusWidget();
        EXPECT_NE(focused, below);
        EXPECT_TRUE(focused == a || focused == b);
    }
    nav->topRoute()->dismiss();
    quorvan::test::awaitTask(std::move(task));
}

// A shown window whose page holds one field.
struct FieldPage {
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    Navigator* nav = new Navigator(root.get());
    QWidget* page = new QWidget;
    QLineEdit* field = new QLineEdit(page);

    FieldPage()
    {
        nav->push(page);
        root->resize(600, 400);
        root->show();
        root->activateWindow();
    }
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // focus tests have to wait for this before they compare anything.
    bool active() { return QTest::qWaitForWindowActive(root.get()); }
};

TEST(Navigation, AFieldBeneathAnOpenDialogCannotTakeTheFocus)
{
    FieldPage w;
    ASSERT_TRUE(w.active());
    auto* content = new QWidget;
    auto* field = new QLineEdit(content);
    auto task = showDialog(w.page, content);
    EXPECT_EQ(QApplication::focusWidget(), field);
    // As a form does when it focuses its first field from the event loop after opening.
    w.field->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), field);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
    // Typed text is the real proof: none of it may reach the page under the dialog.
    EXPECT_TRUE(w.field->text().isEmpty());
    w.nav->topRoute()->dismiss();
    quorvan::test::awaitTask(std::move(task));
    // The hold on the focus must end with the dialog, or the page could not be typed in any more.
    w.field->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), w.field) << "with the dialog gone the page takes the focus again";
}

// Escape on a dialog: the keys go back to the field that had them, not to a widget of the hidden
// dialog that waits for its deletion.
TEST(Navigation, ClosingTheLastDialogGivesTheFocusBack)
{
    FieldPage w;
    ASSERT_TRUE(w.active());
    w.field->setFocus();
    auto* content = new QWidget;
    new QLineEdit(content);
    // The second field gives the focus another place to go inside the closing dialog, so a mere
    // step along the tab order would not bring it back to the page.
    new QLineEdit(content);
    auto task = showDialog(w.page, content);
    ASSERT_TRUE(content->isAncestorOf(QApplication::focusWidget()));
    w.nav->topRoute()->dismiss();
    quorvan::test::awaitTask(std::move(task));
    EXPECT_EQ(QApplication::focusWidget(), w.field);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
    EXPECT_EQ(w.field->text(), QStringLiteral("abc"));
}

// A screen that chose its field before it showed (its content was ready at once) opens with the
// keys there, not on its first control; and when a widget beneath takes the keys while it is open,
// they go back to that field.
TEST(Navigation, AnOpenDialogKeepsTheFieldItChose)
{
    FieldPage w;
    ASSERT_TRUE(w.active());
    auto* content = new QWidget;
    // Created first, so it comes first in the tab order and would get the focus if the dialog
    // ignored the choice made below.
    auto* back = new QPushButton("back", content);
    auto* text = new QLineEdit(content);
    text->move(0, 40);
    // Nothing is on screen yet, so Qt only remembers the choice inside content; the dialog has to
    // honour it when it opens.
    text->setFocus();
    auto task = showDialog(w.page, content);
    EXPECT_EQ(QApplication::focusWidget(), text);
    w.field->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), text);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
    EXPECT_EQ(text->text(), QStringLiteral("abc"));
    EXPECT_FALSE(back->hasFocus());
    w.nav->topRoute()->dismiss();
    quorvan::test::awaitTask(std::move(task));
}

// A focused button takes Enter as it takes Space, on a page as in a dialog; a check box keeps
// Space for that, and Enter on one in a dialog still runs the dialog's main action.
TEST(Navigation, EnterPressesTheFocusedButtonOnAPageAndInADialog)
{
    FieldPage w;
    ASSERT_TRUE(w.active());
    // Makes one of each kind of button the kit uses, so the same expectations run over all of
    // them. The tool button is given a strong focus policy so that it takes the focus from clicks
    // as well as from Tab.
    const auto buttons = [](QWidget* parent) {
        auto* text = new QPushButton("Keep on This Device", parent);
        text->setProperty("variant", "text");
        auto* tool = new QToolButton(parent);
        tool->setFocusPolicy(Qt::StrongFocus);
        return QList<QAbstractButton*>{new QPushButton("Choose", parent), text, tool,
                                       new PrimaryButton(
                                           "Continue", [] {}, {}, true, parent)};
    };
    const auto presses = [](QAbstractButton* button, Qt::Key key) {
        QSignalSpy clicks(button, &QAbstractButton::clicked);
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, key);
        // Callers expect exactly one click, so a key handled twice, once by the button and once by
        // an outer handler, would also fail.
        return clicks.count();
    };
    for (QAbstractButton* button : buttons(w.page)) {
        SCOPED_TRACE(button->metaObject()->className());
        button->show();
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            EXPECT_EQ(presses(button, key), 1) << "on the page";
        }
    }
    auto* box = new QCheckBox("Remember", w.page);
    box->show();
    // On a page there is no main action to run, so Return on the check box does nothing and leaves
    // it unchecked.
    EXPECT_EQ(presses(box, Qt::Key_Return), 0);
    EXPECT_FALSE(box->isChecked());

    auto* content = new QWidget;
    new QVBoxLayout(content);
    const QList<QAbstractButton*> inDialog = buttons(content);
    auto* main = new QPushButton("Save", content);
    main->setDefault(true);
    auto* check = new QCheckBox("Remember", content);
    // Puts the controls into the layout after they are all created, so that none lies on top of
    // another.
    for (QWidget* control : content->findChildren<QWidget*>()) {
        content->layout()->addWidget(control);
    }
    auto task = showDialog(w.page, content);
    // Counts the main button separately, since Enter on another button must not trigger both.
    QSignalSpy saved(main, &QPushButton::clicked);
    for (QAbstractButton* button : inDialog) {
        SCOPED_TRACE(button->metaObject()->className());
        EXPECT_EQ(presses(button, Qt::Key_Return), 1) << "in a dialog";
    }
    EXPECT_EQ(saved.count(), 0) << "the focused button is pressed, not the main one";
    check->setFocus(Qt::TabFocusReason);
    QTest::keyClick(check, Qt::Key_Return);
    // A check box does not take Enter for itself, so the key goes on to the default button while
    // the box keeps its state.
    EXPECT_EQ(saved.count(), 1);
    EXPECT_FALSE(check->isChecked());
    w.nav->topRoute()->dismiss();
    quorvan::test::awaitTask(std::move(task));
}

// A dialog gives the keys back to the control that opened it: a button that takes no focus from a
// click (an icon button), one the keyboard pressed (with its ring again), and one its flow holds
// disabled until the dialog's answer is taken (as soon as it is enabled again).
TEST(Navigation, AClosedDialogGivesTheKeysBackToItsOpener)
{
    FocusRing::install();
    FieldPage w;
    ASSERT_TRUE(w.active());
    auto* icon = new QToolButton(w.page);
    icon->move(0, 40);
    auto* busy = new QPushButton("Delete", w.page);
    busy->move(0, 80);
    for (QWidget* b : {static_cast<QWidget*>(icon), static_cast<QWidget*>(busy)}) {
        b->show();
    }
    // Held outside the click handlers so that a dialog opened in one can be awaited later; each
    // opening replaces the finished task of the one before.
    std::optional<QCoro::Task<RouteResult>> task;
    const auto open = [&] {
        auto* content = new QWidget;
        new QLineEdit(content);
        task.emplace(showDialog(w.page, content));
    };
    QObject::connect(icon, &QToolButton::clicked, open);
    QObject::connect(busy, &QPushButton::clicked, [&] {
        // Disabling the button before the dialog opens leaves it without the focus, so the opener
        // has to be remembered in some other way than by who has the keys.
        busy->setEnabled(false);
        open();
    });
    const auto close = [&] {
        // Escape goes to the widget with the focus, inside the dialog, as it would from a real
        // keyboard.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        quorvan::test::awaitTask(std::move(*task));
    };

    // The focus starts on the page's field each time, so finding it on the opener afterwards shows
    // that it was moved there on purpose.
    w.field->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(icon, Qt::LeftButton);
    ASSERT_TRUE(task);
    close();
    EXPECT_EQ(QApplication::focusWidget(), icon) << "a click opened it";
    // After a mouse click the keys return without a ring: either no ring exists or it has no
    // target.
    EXPECT_FALSE(FocusRing::of(w.root.get()) && FocusRing::of(w.root.get())->target());

    w.field->setFocus(Qt::MouseFocusReason);
    icon->setFocus(Qt::TabFocusReason);
    QTest::keyClick(icon, Qt::Key_Space);
    close();
    EXPECT_EQ(QApplication::focusWidget(), icon) << "the keyboard opened it";
    ASSERT_TRUE(FocusRing::of(w.root.get()));
    // The ring comes back along with the focus because the keyboard had opened the dialog.
    EXPECT_EQ(FocusRing::of(w.root.get())->target(), icon);

    w.field->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(busy, Qt::LeftButton);
    close();
    // A disabled widget cannot hold the focus, so the return has to wait for the button.
    EXPECT_NE(QApplication::focusWidget(), busy);
    // Enabling the button is enough: the focus arrives within this call, with no further event
    // processing.
    busy->setEnabled(true);
    EXPECT_EQ(QApplication::focusWidget(), busy) << "back once its flow is over";
}

// A view replaced from inside its own click is still there for the rest of that click: out of sight
// and out of its host's layout at once, deleted once the event loop is back.
TEST(Navigation, ARetiredViewOutlivesTheClickThatReplacedIt)
{
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("oldView"));
    auto* button = new QPushButton(QStringLiteral("Replace"), view);
    layout->addWidget(view);
    // The view must really be on screen first, otherwise the later check that it is hidden would
    // prove nothing.
    host.show();
    QPointer<QWidget> watch(view);
    QString seenAfter;
    // The handler runs inside the clicked signal of a button that belongs to the view. Deleting
    // the view outright here would destroy the sender while it is still emitting.
    QObject::connect(button, &QPushButton::clicked, view, [&] {
        retireView(view);
        layout->addWidget(new QWidget);
        seenAfter = view->objectName(); // the view's own code goes on after the call
    });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(seenAfter, QStringLiteral("oldView"));
    // The click is over, yet the view still exists; it has only been hidden and taken out of the
    // layout, which leaves its place to the new widget.
    ASSERT_TRUE(watch);
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(layout->indexOf(view), -1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
    // Null is accepted and does nothing, so a caller with no view yet needs no check of its own.
    retireView(nullptr);
}

} // namespace
} // namespace quorvan
