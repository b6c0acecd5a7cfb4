/*
 * Follows a secret from copy() to its removal from the application's clipboard, by delay, lock or
 * sign-out, and checks that text copied later by the user is spared. The Guard helper makes a
 * "second" last 1 ms, so a delay of 30 passes in 30 ms. Lock and sign-in are plain flags that the
 * guard reads through probes, and a test changes a flag before it calls onAuthChanged(). The
 * remaining tests load the delay from the vault and write it back.
 */
#include "services/app/clipboard_guard.h"
#include "services/app/device_privacy_platform.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

QString clip()
{
    return QGuiApplication::clipboard()->text();
}

// The guard under the test's own lock and sign-in state, over the vault's settings.
struct Guard {
    // `storedDelay`: the delay as the vault holds it before the store reads it.
    explicit Guard(const std::optional<QString>& storedDelay = std::nullopt) : vault(openVault(storedDelay))
    {
        guard.setMillisecondsPerSecond(1);
        // The clipboard is shared by the whole process, so text left by an earlier test would
        // otherwise carry over.
        QGuiApplication::clipboard()->clear();
    }

    static std::unique_ptr<test::TestVault> openVault(const std::optional<QString>& storedDelay)
    {
        auto build = test::TestVault::build().named(QStringLiteral("clipboard"));
        if (storedDelay) {
            build.storedSetting(QStringLiteral("clipboard_clear_seconds"), *storedDelay);
        }
        return build.open();
    }

    // Members are built in this order and destroyed in reverse. The guard comes last because it
    // uses the settings, the platform and, through its probes, both flags.
    std::unique_ptr<test::TestVault> vault;
    SettingsStore& settings{vault->settings()};
    DevicePrivacyPlatform platform;
    bool locked = false;
    bool authenticated = true;
    ClipboardGuard guard{
        settings, platform,
        ClipboardGuard::AuthProbe{[this] { return locked; }, [this] { return authenticated; }}};
};

TEST(ClipboardGuard, ClearsAfterTheDelay)
{
    Guard g;
    // The delay is set before the copy, so the clear for this text is scheduled with it.
    quorvan::test::awaitTask(g.guard.setClearAfterSeconds(30));
    quorvan::test::awaitTask(g.guard.copy("s3cret"));
    EXPECT_EQ(clip(), "s3cret");
    EXPECT_TRUE(g.guard.isArmed());
    EXPECT_TRUE(g.guard.hasPendingClear());
    ASSERT_TRUE(test::waitUntil([&] { return clip().isEmpty(); }));
    EXPECT_FALSE(g.guard.isArmed());
    EXPECT_FALSE(g.platform.holdsFingerprint());
}

TEST(ClipboardGuard, LeavesTextTheUserCopiedSince)
{
    Guard g;
    quorvan::test::awaitTask(g.guard.setClearAfterSeconds(20));
    quorvan::test::awaitTask(g.guard.copy("s3cret"));
    QGuiApplication::clipboard()->setText("mine");
    // When the 20 ms are over the guard disarms and drops its fingerprint, but leaves the
    // clipboard alone because the text is no longer its own.
    ASSERT_TRUE(test::waitUntil([&] { return !g.guard.isArmed(); }));
    EXPECT_EQ(clip(), "mine");
    EXPECT_FALSE(g.platform.holdsFingerprint());
}

TEST(ClipboardGuard, SecondCopyRestartsAgainstTheNewText)
{
    Guard g;
    quorvan::test::awaitTask(g.guard.setClearAfterSeconds(200));
    quorvan::test::awaitTask(g.guard.copy("A"));
    // "A" was due after 200 ms, "B" after 30. The guard must compare against "B" when it clears; a
    // check still made against "A" would leave "B" in place.
    quorvan::test::awaitTask(g.guard.setClearAfterSeconds(30));
    quorvan::test::awaitTask(g.guard.copy("B"));
    ASSERT_TRUE(test::waitUntil([&] { return !g.guard.isArmed(); }));
    EXPECT_TRUE(clip().isEmpty());
}

TEST(ClipboardGuard, ZeroSecondsNeverClearsByTimeButLockStillClears)
{
    Guard g;
    quorvan::test::awaitTask(g.guard.setClearAfterSeconds(0));
    quorvan::test::awaitTask(g.guard.copy("s3cret"));
    EXPECT_FALSE(g.guard.hasPendingClear());
    // Gives a clear that was scheduled for at once the chance to run before the text is checked.
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_EQ(clip(), "s3cret");
    // The flag alone does nothing. The guard reads it when onAuthChanged() is called, so it has to
    // be set first.
    g.locked = true;
    g.guard.onAuthChanged();
    ASSERT_TRUE(test::waitUntil([&] { return clip().isEmpty(); }));
}

TEST(ClipboardGuard, SignOutClearsAndCancelsTheTimer)
{
    Guard g;
    // 60000 is a full minute even on the short scale, so the clear seen below comes from signing
    // out and not from the timer.
    quorvan::test::awaitTask(g.guard.setClearAfterSeconds(60000));
    quorvan::test::awaitTask(g.guard.copy("s3cret"));
    g.authenticated = false;
    g.guard.onAuthChanged();
    ASSERT_TRUE(test::waitUntil([&] { return clip().isEmpty(); }));
    EXPECT_FALSE(g.guard.hasPendingClear());
    EXPECT_FALSE(g.guard.isArmed());
}

class StoredDelay : public ::testing::TestWithParam<std::pair<std::optional<QString>, int>> {};

// A missing value, "abc" and "-5" fall back to 60, while "0" is kept because it means no clear by
// time.
TEST_P(StoredDelay, LoadsOnlyNonNegativeNumbers)
{
    const auto [stored, expected] = GetParam();
    Guard g(stored);
    QSignalSpy changed(&g.guard, &ClipboardGuard::changed);
    quorvan::test::awaitTask(g.guard.load());
    EXPECT_EQ(g.guard.clearAfterSeconds(), expected);
    // One signal is expected from load() in each case, including those that end with the default.
    EXPECT_EQ(changed.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Values, StoredDelay,
                         ::testing::Values(std::make_pair(std::optional<QString>{}, 60),
                                           std::make_pair(std::optional<QString>{"abc"}, 60),
                                           std::make_pair(std::optional<QString>{"-5"}, 60),
                                           std::make_pair(std::optional<QString>{"0"}, 0),
                                           std::make_pair(std::optional<QString>{"120"}, 120)),
                         [](const auto& info) { return quorvan::test::caseName(info.param.first); });

TEST(ClipboardGuard, SettingTheDelayStoresIt)
{
    Guard g;
    quorvan::test::awaitTask(g.guard.setClearAfterSeconds(300));
    // Read from the database itself, not from the guard, so the value is known to have been
    // written.
    EXPECT_EQ(g.vault->database().appSettings().read(QStringLiteral("clipboard_clear_seconds")).result(),
              QStringLiteral("300"));
    // Pins the exact fingerprint of a fixed text, so a change in how it is computed shows here.
    EXPECT_EQ(DevicePrivacyPlatform::fingerprint("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace quorvan
