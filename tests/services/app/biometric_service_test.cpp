/*
 * Checks that the biometric service keeps its enabled flag, in the settings, in step with the
 * password it holds in a secure store kept in memory. Built without a prompt, the service reports
 * itself unavailable; CountingPrompt plays a platform that approves after a short wait. That wait
 * leaves time for a second request to join or for the service to be destroyed. initialize() runs
 * before other calls, because it turns the stored state into isEnabled().
 */
#include "custody_fixture.h"

#include "foundation/runtime/secure_store.h"
#include "services/app/biometric_service.h"

#include <QCoro/QCoroTimer>

#include <functional>
#include <string_view>

using namespace quorvan;
using namespace std::chrono_literals;

namespace {

// Approves each request after 20 ms and counts through the test's own integer. The service owns
// the prompt, so the count has to live outside it and outlast it.
class CountingPrompt : public BiometricPrompt {
  public:
    int* prompts;
    explicit CountingPrompt(int* counter) : prompts(counter) {}
    bool isAvailable() const override { return true; }
    std::vector<Kind> availableKinds() const override { return {Kind::fingerprint}; }
    QCoro::Task<bool> authenticate(QString) override
    {
        // Counted before the wait, so a prompt that is still open is already included.
        ++*prompts;
        co_await QCoro::sleepFor(20ms);
        co_return true;
    }
};

// Puts the result where the test can poll it, so two requests can be in flight at once. A QCoro
// task starts running when it is called, not when it is awaited.
QCoro::Task<> fetchInto(BiometricService* service, std::optional<QString>* out)
{
    *out = co_await service->getStoredPassword(QStringLiteral("r"));
}

class BiometricServiceTest : public test::CustodyFixture {
  protected:
    InMemorySecureStore store;
};

TEST_F(BiometricServiceTest, UnavailableHereAndEnableWritesNothing)
{
    BiometricService service(settings, &store);
    test::awaitTask(service.initialize());
    EXPECT_TRUE(service.isReady());
    EXPECT_FALSE(service.isAvailable());
    EXPECT_EQ(service.biometricTypeDescription(), QStringLiteral("Not available"));
    EXPECT_EQ(service.kind(), BiometricKind::generic);
    EXPECT_FALSE(test::awaitTask(service.enable(QStringLiteral("pw"), QStringLiteral("why"))));
    EXPECT_TRUE(store.snapshot().isEmpty());
    // The setting is absent, not stored as "false": a failed enable() leaves neither a password
    // nor a flag.
    EXPECT_FALSE(setting(QStringLiteral("biometric_enabled")));
}

TEST_F(BiometricServiceTest, StoredStateDecidesEnabled)
{
    setSetting(QStringLiteral("biometric_enabled"), QStringLiteral("true"));
    {
        // The flag says enabled but no password is stored, so initialize() turns it off and writes
        // that back. The block ends this service before the next one is built on the same store.
        BiometricService service(settings, &store);
        test::awaitTask(service.initialize());
        EXPECT_FALSE(service.isEnabled());
        EXPECT_EQ(setting(QStringLiteral("biometric_enabled")), QStringLiteral("false"));
    }
    setSetting(QStringLiteral("biometric_enabled"), QStringLiteral("true"));
    // With both the flag and the password present the service counts as enabled, even though no
    // prompt is available to release the password.
    test::awaitTask(store.write(QStringLiteral("biometric_stored_password"), QStringLiteral("pw")));
    BiometricService service(settings, &store);
    test::awaitTask(service.initialize());
    EXPECT_TRUE(service.isEnabled());
    EXPECT_TRUE(test::awaitTask(service.hasStoredPassword()));
    EXPECT_FALSE(test::awaitTask(service.getStoredPassword(QStringLiteral("why"))))
        << "no prompt can succeed on this platform";
}

TEST_F(BiometricServiceTest, ConcurrentRequestsShareOnePrompt)
{
    int prompts = 0;
    BiometricService service(settings, &store, std::make_unique<CountingPrompt>(&prompts));
    test::awaitTask(service.initialize());
    ASSERT_TRUE(test::awaitTask(service.enable(QStringLiteral("secret"), QStringLiteral("why"))));
    // Drops whatever enable() counted, so that only the two reads below are measured.
    prompts = 0;

    std::optional<QString> first;
    std::optional<QString> second;
    auto a = fetchInto(&service, &first);
    // The first request is already waiting in its 20 ms prompt when this one starts, so it has to
    // share that answer.
    auto b = fetchInto(&service, &second);
    ASSERT_TRUE(test::waitUntil([&] { return first && second; }));
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(*first, QStringLiteral("secret"));
    EXPECT_EQ(*second, QStringLiteral("secret"));

    test::awaitTask(service.disable());
    EXPECT_FALSE(service.isEnabled());
    test::awaitTask(service.updateStoredPassword(QStringLiteral("new")));
    // Also shows that disable() removed the password stored earlier.
    EXPECT_TRUE(store.snapshot().isEmpty()) << "update while disabled must write nothing";
}

TEST_F(BiometricServiceTest, OperationsStopWhenTheServiceIsDestroyedWhileTheyWait)
{
    using Operation = std::function<QCoro::Task<>(BiometricService&)>;
    // Each operation is wrapped as a task without a result, so one loop can start it, destroy the
    // service and finish it.
    const std::vector<std::pair<const char*, Operation>> operations{
        {"initialize", [](BiometricService& b) -> QCoro::Task<> { co_await b.initialize(); }},
        {"enable",
         [](BiometricService& b) -> QCoro::Task<> {
             co_await b.enable(QStringLiteral("pw"), QStringLiteral("r"));
         }},
        {"disable", [](BiometricService& b) -> QCoro::Task<> { co_await b.disable(); }},
        {"password",
         [](BiometricService& b) -> QCoro::Task<> { co_await b.getStoredPassword(QStringLiteral("r")); }},
        {"password asked while another request prompts",
         [](BiometricService& b) -> QCoro::Task<> {
             // Starts the request that opens the prompt and leaves it pending; the next line asks
             // again while that prompt is open.
             auto prompting = b.getStoredPassword(QStringLiteral("r"));
             co_await b.getStoredPassword(QStringLiteral("r"));
             co_await prompting;
         }},
    };
    for (const auto& [name, operation] : operations) {
        // Seeded anew in each round, since operations such as disable() change the stored state.
        setSetting(QStringLiteral("biometric_enabled"), QStringLiteral("true"));
        test::awaitTask(store.write(QStringLiteral("biometric_stored_password"), QStringLiteral("pw")));
        int prompts = 0;
        test::DestroyedMidway<BiometricService> holder;
        BiometricService& service =
            holder.build(settings, &store, std::make_unique<CountingPrompt>(&prompts));
        if (std::string_view(name) != "initialize") {
            test::awaitTask(service.initialize());
            ASSERT_TRUE(service.isEnabled()) << name;
        }
        QCoro::Task<> task = operation(service);
        // The operation has run up to its first wait. Destroying the service here means that
        // whatever resumes later finds only marked storage.
        holder.destroy();
        test::finishIgnoringErrors(std::move(task));
        EXPECT_TRUE(holder.untouched()) << name;
    }
}

} // namespace
