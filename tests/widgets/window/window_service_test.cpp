/*
 * Drives WindowService with a real window and a vault's settings through its whole life: placing
 * at start, saving after moves, and closing. The tests set a display provider where placement
 * matters, call ensureShown(), then await restoreWindowState(), which applies the stored window_x,
 * window_y, window_width and window_height or falls back to first-launch placement. Moves
 * afterwards start a delayed save, and closing saves and then destroys the window. The last table
 * covers the size thresholds in DeviceUtils, which need no window.
 */
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/stored_settings.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "widgets/kit/device_utils.h"
#include "widgets/window/window_service.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QMainWindow>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// Both public constructors open a vault and hand it to the private one, so the members are set up
// in one place. The order of the members matters: settings refers into the vault, and service
// takes window and settings.
struct Fixture {
    Fixture() : Fixture(test::TestVault::build().named(QStringLiteral("window")).open()) {}
    // Rows as a vault holds them, read by the store before the window shows, as at a start.
    explicit Fixture(const QHash<QString, QString>& rows) : Fixture(openWith(rows))
    {
        test::awaitTask(settings.ready());
    }
    // The service may already have destroyed the window during a close. The QPointer is then null,
    // and deleting null does nothing.
    ~Fixture() { delete window.data(); }

    // A missing row reads as an empty string, so a comparison with an expected bound fails instead
    // of reading an empty optional.
    QString stored(const QString& key)
    {
        return test::storedSetting(settings, vault->database(), key).value_or(QString());
    }

    std::unique_ptr<test::TestVault> vault;
    SettingsStore& settings{vault->settings()};
    QPointer<QMainWindow> window = new QMainWindow;
    WindowService service{window, settings};

  private:
    // Sets a short save delay for tests that do not choose their own.
    explicit Fixture(std::unique_ptr<test::TestVault> opened) : vault(std::move(opened))
    {
        service.setSaveDelay(30);
    }
    // Static because it runs in the initialiser of a delegating constructor, before any member
    // exists. The rows go in before the vault opens.
    static std::unique_ptr<test::TestVault> openWith(const QHash<QString, QString>& rows)
    {
        auto build = test::TestVault::build().named(QStringLiteral("window"));
        for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
            build.storedSetting(it.key(), it.value());
        }
        return build.open();
    }
};

// The bounds are left empty for maximised cases, where the test does not compare them.
struct FirstLaunchCase {
    QSize visible;
    QPoint origin;
    bool maximised;
    QRect bounds;
};

class FirstLaunch : public ::testing::TestWithParam<FirstLaunchCase> {};

TEST_P(FirstLaunch, BoundsFromThePrimaryDisplay)
{
    const FirstLaunchCase c = GetParam();
    Fixture f;
    // Replaces the real screen, so the outcome does not depend on the machine. The lambda holds
    // its own copy of the case.
    f.service.setDisplayProvider([c] { return DisplayArea{c.visible, c.visible, c.origin}; });
    f.service.ensureShown();
    quorvan::test::awaitTask(f.service.restoreWindowState());
    EXPECT_TRUE(f.service.isListening());
    EXPECT_EQ(f.window->isMaximized(), c.maximised);
    if (!c.maximised) {
        EXPECT_EQ(f.window->size(), c.bounds.size());
        EXPECT_EQ(f.window->pos(), c.bounds.topLeft());
    }
    // Placing a window for the first time is not a change by the user, so nothing has been written
    // when the restore ends.
    EXPECT_EQ(f.settings.writeJobs(), 0);
}

// A display wider than 16:9 gets a centred 16:9 window of full height: for 2560x1080 the width is
// 1080 * 16 / 9 = 1920 and x is (2560 - 1920) / 2 = 320. At 3440x1440 the margin is (3440 - 2560)
// / 2 = 440, added to the display's origin of 100. Displays at 16:9 or narrower are maximised.
INSTANTIATE_TEST_SUITE_P(
    Displays, FirstLaunch,
    ::testing::Values(FirstLaunchCase{{1920, 1080}, {0, 0}, true, {}},
                      FirstLaunchCase{{2560, 1080}, {0, 0}, false, {320, 0, 1920, 1080}},
                      FirstLaunchCase{{3440, 1440}, {100, 20}, false, {100 + 440, 20, 2560, 1440}},
                      FirstLaunchCase{{1280, 1024}, {0, 0}, true, {}}),
    [](const auto& info) {
        return quorvan::test::caseName(
            QStringLiteral("%1x%2").arg(info.param.visible.width()).arg(info.param.visible.height()));
    });

// The size and pos fields count for restored cases alone. An empty pos means that the window must
// stay where it was before the restore.
struct RestoreCase {
    QHash<QString, QString> stored;
    bool firstLaunch;
    QSize size;
    std::optional<QPoint> pos;
};

class RestoreBounds : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreBounds, SavedOrFirstLaunch)
{
    const RestoreCase c = GetParam();
    Fixture f(c.stored);
    // This display is exactly 16:9, so first-launch placement shows itself as a maximised window,
    // and the test can tell the two paths apart by that.
    f.service.setDisplayProvider([] { return DisplayArea{{1920, 1080}, {1920, 1080}, QPoint(0, 0)}; });
    // A recognisable position set beforehand; finding it again proves that the restore left the
    // position alone.
    f.window->move(33, 44);
    f.service.ensureShown();
    quorvan::test::awaitTask(f.service.restoreWindowState());
    EXPECT_EQ(f.window->isMaximized(), c.firstLaunch);
    if (!c.firstLaunch) {
        EXPECT_EQ(f.window->size(), c.size);
        EXPECT_EQ(f.window->pos(), c.pos.value_or(QPoint(33, 44)));
    }
}

// The size is required and the position is optional. In the second case y is missing, so x is
// ignored too, while the size still applies with 1066.5 rounded to 1067. In the third case the
// width cannot be read, so the good position is dropped as well and first-launch placement
// follows.
INSTANTIATE_TEST_SUITE_P(
    Stored, RestoreBounds,
    ::testing::Values(
        RestoreCase{{{"window_x", "10.0"},
                     {"window_y", "-8.0"},
                     {"window_width", "1280.0"},
                     {"window_height", "720.0"}},
                    false,
                    {1280, 720},
                    QPoint(10, -8)},
        RestoreCase{{{"window_x", "10.0"}, {"window_width", "1066.5"}, {"window_height", "700"}},
                    false,
                    {1067, 700},
                    std::nullopt},
        RestoreCase{
            {{"window_x", "10.0"}, {"window_y", "10.0"}, {"window_width", "abc"}, {"window_height", "700"}},
            true,
            {},
            std::nullopt},
        RestoreCase{{}, true, {}, std::nullopt},
        // Bounds from a display that is gone are applied unchanged.
        RestoreCase{{{"window_x", "5000.0"},
                     {"window_y", "3000.0"},
                     {"window_width", "800.0"},
                     {"window_height", "600.0"}},
                    false,
                    {800, 600},
                    QPoint(5000, 3000)}),
    [](const auto& info) {
        // Several cases share a prefix, so the index keeps their names apart.
        return quorvan::test::caseName(info.param.firstLaunch ? "first_launch" : "saved", info.index);
    });

TEST(WindowService, BoundTextForm)
{
    // Whole numbers are stored with a trailing ".0". Text that is no number and a missing row both
    // parse to an empty optional, which the restore can treat alike.
    EXPECT_EQ(WindowService::formatBound(1280), "1280.0");
    EXPECT_EQ(WindowService::formatBound(-8), "-8.0");
    EXPECT_EQ(WindowService::formatBound(1066.5), "1066.5");
    EXPECT_EQ(WindowService::parseBound(QString("1066.5")), 1066.5);
    EXPECT_FALSE(WindowService::parseBound(QString("abc")));
    EXPECT_FALSE(WindowService::parseBound(std::nullopt));
}

TEST(WindowService, BurstOfMovesSavesOnceAfterTheLast)
{
    Fixture f(
        {{"window_x", "0.0"}, {"window_y", "0.0"}, {"window_width", "800.0"}, {"window_height", "600.0"}});
    // A delay no slow machine outlasts between two moves: the save waits until it is ended below.
    f.service.setSaveDelay(600'000);
    f.service.ensureShown();
    quorvan::test::awaitTask(f.service.restoreWindowState());
    QSignalSpy saved(&f.service, &WindowService::boundsSaved);
    // Counted after the restore, so the difference below covers just the burst.
    const int before = f.settings.writeJobs();
    // The restore's own moves and the burst restart one timer.
    for (int i = 1; i <= 10; ++i) {
        f.window->move(10 * i, 5 * i);
        // Delivers the events of this move before the next one, so the service sees a series of
        // moves and not just the final position.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_EQ(saved.count(), 0) << "nothing is written while the moves go on";
    // The delay ends: a running timer starts again with the new interval.
    f.service.setSaveDelay(0);
    // Waits for at least one save, and the exact count is checked after more events have run, so
    // that a second save would show up.
    ASSERT_TRUE(test::waitUntil([&] { return saved.count() >= 1; }));
    // Past any second timer the burst could have started: more rounds of the loop.
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_EQ(saved.count(), 1);
    // The four bounds in one write.
    EXPECT_EQ(f.settings.writeJobs() - before, 1);
    // The tenth move went to 10 * 10 and 5 * 10, so 100 and 50 show that the last position was
    // saved and not an earlier one.
    EXPECT_EQ(f.stored("window_x"), "100.0");
    EXPECT_EQ(f.stored("window_y"), "50.0");
    EXPECT_EQ(f.stored("window_width"), "800.0");
}

TEST(WindowService, CloseTwiceSavesOnceAndDestroysOnce)
{
    Fixture f(
        {{"window_x", "1.0"}, {"window_y", "2.0"}, {"window_width", "640.0"}, {"window_height", "480.0"}});
    f.service.ensureShown();
    quorvan::test::awaitTask(f.service.restoreWindowState());
    // Lets events left over from the restore pass before the spies and the job count start.
    QCoreApplication::processEvents();
    QSignalSpy destroyed(&f.service, &WindowService::windowDestroyed);
    QSignalSpy saved(&f.service, &WindowService::boundsSaved);
    const int before = f.settings.writeJobs();
    // The service refuses the close event, so close() returns false, and it destroys the window
    // later once saving is done. The second call arrives while that is still under way and must
    // not start another save.
    EXPECT_FALSE(f.window->close());
    EXPECT_FALSE(f.window->close());
    ASSERT_TRUE(test::waitUntil([&] { return f.window.isNull(); }));
    EXPECT_EQ(destroyed.count(), 1);
    EXPECT_EQ(saved.count(), 1);
    // The four bounds in one write.
    EXPECT_EQ(f.settings.writeJobs() - before, 1);
    EXPECT_TRUE(f.service.isClosing());
}

TEST(WindowService, CloseBeforeRestoreQuitsWithoutSaving)
{
    Fixture f;
    f.service.ensureShown();
    // Before the restore the window does not yet have its stored bounds, and saving now would
    // replace them with a default placement. The window must still go away.
    f.window->close();
    ASSERT_TRUE(test::waitUntil([&] { return f.window.isNull(); }));
    EXPECT_EQ(f.settings.writeJobs(), 0);
}

struct SizeCase {
    QSize size;
    bool desktop;
    bool singlePane;
    bool wideButShort;
};

class WindowSizeTests : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WindowSizeTests, Thresholds)
{
    const SizeCase c = GetParam();
    EXPECT_EQ(DeviceUtils::isDesktopSized(c.size), c.desktop);
    EXPECT_EQ(DeviceUtils::isSinglePane(c.size), c.singlePane);
    EXPECT_EQ(DeviceUtils::isWideButShort(c.size), c.wideButShort);
}

// Pairs around each limit: desktop size starts above a width of 900, and a single pane ends at
// 600. Wide but short takes a width of at least 640 together with a height below 480, so 640x480
// fails on height and 639x300 on width.
INSTANTIATE_TEST_SUITE_P(
    Edges, WindowSizeTests,
    ::testing::Values(SizeCase{{900, 800}, false, false, false}, SizeCase{{901, 800}, true, false, false},
                      SizeCase{{600, 800}, false, true, false}, SizeCase{{601, 800}, false, false, false},
                      SizeCase{{640, 480}, false, false, false}, SizeCase{{640, 479}, false, false, true},
                      SizeCase{{639, 300}, false, false, false}),
    [](const auto& info) {
        return quorvan::test::caseName(
            QStringLiteral("%1x%2").arg(info.param.size.width()).arg(info.param.size.height()));
    });

} // namespace
} // namespace quorvan
