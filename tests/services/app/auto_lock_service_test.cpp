/*
 * Locks a signed-in vault through an auto-lock service whose clock is set by hand and whose
 * "minute" lasts 40 ms. make() stores a timeout, builds the service over the fixture's auth and
 * settings, and puts the clock and minute length in place before loadSettings() starts the timer.
 * A test then either moves `now` and reports the application active, which checks elapsed time, or
 * runs the event loop until the real timer fires. The last two tests follow the privacy-screen
 * suppression count around a task that fails or that outlives the service.
 */
#include "custody_fixture.h"

#include "services/app/auto_lock_service.h"

#include <QCoro/QCoroSignal>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace quorvan;

namespace {

// Emits changed() when e-mail verification stops being due.
class FakeVerification : public QObject {
    Q_OBJECT
  public:
    bool due = false;
    void setDue(bool value)
    {
        // Stored before the signal, so a listener that reads `due` again during changed() sees the
        // new value.
        due = value;
        Q_EMIT changed();
    }
  Q_SIGNALS:
    void changed();
};

class AutoLockServiceTest : public test::CustodyFixture {
  protected:
    static constexpr qint64 kMinute = 40; // ms per "minute" in these tests
    // Moves only when a test adds to it. The service's timer runs in real time all the same, so a
    // test can reach the timeout by either route.
    qint64 now = 0;

    std::unique_ptr<AutoLockService> make(std::optional<QString> timeout,
                                          FakeVerification* verification = nullptr)
    {
        // Without a timeout the stored value stays as it is, so a test of the missing setting has
        // to erase it first.
        if (timeout) {
            setSetting(QStringLiteral("auto_lock_timeout"), *timeout);
        }
        AutoLockService::VerificationSource source;
        if (verification) {
            // The source keeps a raw pointer, so the verification object must outlive the service;
            // the test that uses one declares it first.
            source = {verification, [verification] { return verification->due; }};
        }
        auto service = std::make_unique<AutoLockService>(auth, settings, source);
        // Minute length and clock come before recordActivity() and loadSettings(), so the first
        // activity is measured on `now` and the timer starts with the short minute.
        service->setMinuteLengthMs(kMinute);
        service->setClock([this] { return now; });
        service->recordActivity();
        test::awaitTask(service->loadSettings());
        return service;
    }

    void signIn()
    {
        ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    }
};

TEST_F(AutoLockServiceTest, TimeoutSettingParsing)
{
    // Missing or unreadable text gives the default of 5. Zero and negative numbers are kept as
    // they are and leave the timer off.
    const std::vector<std::pair<std::optional<QString>, int>> cases{{std::nullopt, 5},
                                                                    {QStringLiteral("10"), 10},
                                                                    {QStringLiteral("abc"), 5},
                                                                    {QStringLiteral("0"), 0},
                                                                    {QStringLiteral("-3"), -3}};
    for (const auto& [stored, expected] : cases) {
        if (!stored) {
            test::eraseSetting(*settings, QStringLiteral("auto_lock_timeout"));
        }
        auto service = make(stored);
        EXPECT_EQ(service->timeoutMinutes(), expected);
        EXPECT_EQ(service->isTimerActive(), expected > 0);
    }
}

TEST_F(AutoLockServiceTest, LocksAfterInactivityAndKeysPostponeIt)
{
    signIn();
    auto service = make(QStringLiteral("1"));
    QWidget target;
    // Three minutes on the service's clock, a key pressed every three quarters of one; the return
    // to the application checks the time since the last activity.
    for (int i = 0; i < 4; ++i) {
        // Each step is 40 * 3 / 4 = 30 ms, below the timeout of 40. The four together make 120,
        // which would lock if the keys did not count.
        now += kMinute * 3 / 4;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCoreApplication::sendEvent(&target, &press);
    }
    service->handleAppLifecycleState(Qt::ApplicationActive);
    EXPECT_FALSE(auth->isLocked()) << "key presses did not count as activity";
    // Left alone, its timer locks.
    EXPECT_TRUE(test::waitUntil([&] { return auth->isLocked(); }, 2000));
}

TEST_F(AutoLockServiceTest, ResumeAfterLongAbsenceLocksAtOnce)
{
    signIn();
    auto service = make(QStringLiteral("5"));
    // Six minutes against a timeout of five. The lock is expected on return from the call, with no
    // event loop run in between.
    now += 6 * kMinute;
    service->handleAppLifecycleState(Qt::ApplicationActive);
    EXPECT_TRUE(auth->isLocked());
}

TEST_F(AutoLockServiceTest, NeverLocksWhileVerificationIsDue)
{
    signIn();
    FakeVerification verification;
    verification.due = true;
    auto service = make(QStringLiteral("1"), &verification);
    EXPECT_TRUE(service->isSuspended());
    now += 10 * kMinute;
    service->handleAppLifecycleState(Qt::ApplicationActive);
    // The service's own timer, started just now for one minute, fires before one of two.
    bool later = false;
    QTimer::singleShot(2 * kMinute, [&later] { later = true; });
    ASSERT_TRUE(test::waitUntil([&] { return later; }));
    EXPECT_FALSE(auth->isLocked());

    verification.setDue(false);
    EXPECT_FALSE(service->isSuspended());
    EXPECT_TRUE(test::waitUntil([&] { return auth->isLocked(); }, 2000));
}

TEST_F(AutoLockServiceTest, UpdateTimeoutStoresAndRestarts)
{
    auto service = make(std::nullopt);
    service->updateTimeout(0);
    EXPECT_FALSE(service->isTimerActive());
    service->updateTimeout(1);
    EXPECT_TRUE(service->isTimerActive());
    // The store write is not awaited here, so the test polls until the value appears.
    EXPECT_TRUE(
        test::waitUntil([&] { return setting(QStringLiteral("auto_lock_timeout")) == QStringLiteral("1"); }));
}

TEST_F(AutoLockServiceTest, SuppressionCountDropsWhenTheTaskFails)
{
    auto service = make(std::nullopt);
    EXPECT_THROW(test::awaitTask(service->withPrivacyScreenSuppressed<int>([&]() -> QCoro::Task<int> {
                     EXPECT_EQ(service->suppressionCount(), 1);
                     throw std::runtime_error("prompt failed");
                     // Not reached, but it makes the lambda a coroutine: the exception is then
                     // kept in the task and thrown where it is awaited, not out of the call
                     // itself.
                     co_return 0;
                 })),
                 std::runtime_error);
    EXPECT_EQ(service->suppressionCount(), 0);
}

TEST_F(AutoLockServiceTest, ServiceGoneBeforeTheSuppressedTaskEndsIsNotTouched)
{
    test::DestroyedMidway<AutoLockService> holder;
    AutoLockService& service = holder.build(auth, settings);
    test::awaitTask(service.loadSettings());
    FakeVerification prompt;
    auto task = service.withPrivacyScreenSuppressed<int>([&]() -> QCoro::Task<int> {
        // Parks the task until changed() is emitted, which leaves room to destroy the service in
        // between.
        co_await qCoro(&prompt, &FakeVerification::changed);
        co_return 7;
    });
    holder.destroy();
    prompt.setDue(true);
    EXPECT_EQ(test::awaitTask(std::move(task)), 7);
    // The task has ended and returned its 7; lowering the count in the destroyed service would
    // have changed the marked bytes.
    EXPECT_TRUE(holder.untouched());
}

} // namespace

#include "auto_lock_service_test.moc"
