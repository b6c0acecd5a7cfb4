/*
 * Runs small end-to-end checks of settings, encryption, key derivation, vault registration and
 * onboarding on the fixture's services. Coroutines run to completion through awaitTask, so each
 * step has finished before the next expectation reads its result.
 */
#include "custody_fixture.h"
#include <QCoro/QCoroFuture>
using namespace quorvan;
namespace {
class Probe : public test::CustodyFixture {};
TEST_F(Probe, Settings)
{
    test::awaitTask(settings->saveSetting(QStringLiteral("a"), QStringLiteral("b")));
    EXPECT_EQ(test::awaitTask(settings->getSetting(QStringLiteral("a"))), QStringLiteral("b"));
}
TEST_F(Probe, Crypto)
{
    auto key = SecretKey::fromBytes(CryptoService::generateKey());
    // The key comes in as a parameter rather than a capture, so the coroutine's own frame holds
    // the pointer.
    auto box = test::awaitTask([](SecretKeyPtr k) -> QCoro::Task<QByteArray> { co_return co_await CryptoService::instance().encrypt("x", *k); }(key));
    // The plaintext is one byte, so the box carries 28 bytes besides it.
    EXPECT_EQ(box.size(), 29);
    auto kek = test::awaitTask([]() -> QCoro::Task<SecretKeyPtr> { co_return co_await CryptoService::instance().deriveKey("pw", QByteArray(16, 'a')); }());
    EXPECT_EQ(kek->size(), 32u);
}
}
namespace {
TEST_F(Probe, Wrap)
{
    auto r = test::awaitTask(auth->wrapDataKeyForPassword(CryptoService::generateKey(), "pw", "", false));
    EXPECT_TRUE(r.wrapped);
}
TEST_F(Probe, Register)
{
    EXPECT_TRUE(test::awaitTask(auth->registerVault("a@b.c", "pw")));
}
}
#include <QCoro/QCoroTimer>
namespace {
TEST_F(Probe, Sleep)
{
    test::awaitTask([]() -> QCoro::Task<> { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }());
}
TEST_F(Probe, SaveChar)
{
    test::awaitTask(auth->saveUserEmail("x@y"));
    test::awaitTask(auth->completeOnboarding());
    EXPECT_TRUE(test::awaitTask(auth->hasCompletedOnboarding()));
}
}
