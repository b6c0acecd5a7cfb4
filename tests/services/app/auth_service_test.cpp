/*
 * Tests the service that holds the vault's data key through registration, lock, unlock, password
 * change, logout and clearing. The key is shared by pointer and lent out through withDataKey, so
 * the central question is when it may be destroyed: a lock refuses new loans, runs its hooks,
 * drops the service's pointer and destroys the key after the last loan, while logout only lets go
 * of it. The lock call returns before that work is done, which is why tests poll with waitUntil
 * after it. The other tests cover which failed attempts count towards throttling and which
 * settings survive.
 */
#include "custody_fixture.h"

#include "foundation/crypto/wrapped_data_key.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>

#include <functional>

using namespace quorvan;
using namespace std::chrono_literals;

namespace {

class AuthServiceTest : public test::CustodyFixture {};

// A loan that stays open until release() is called.
struct HeldLoan {
    bool started = false;
    // Set by the test; the loan looks at it every 2 ms, so it ends shortly after and not at once.
    bool release = false;
    bool finished = false;
    // A second holder of the key that outlasts the loan. It lets a test ask whether the key was
    // destroyed, but it also keeps the object alive until it is reset.
    SecretKeyPtr seen;

    // The coroutine works on this object through its captured pointer, so the object must stay in
    // place until finished is true.
    QCoro::Task<> run(AuthService& auth)
    {
        co_await auth.withDataKey([this](SecretKeyPtr key) -> QCoro::Task<> {
            started = true;
            seen = key;
            while (!release) {
                co_await QCoro::sleepFor(2ms);
            }
            seen->bytes(); // the key must still be readable at the end of its loan
        });
        // Reached only when withDataKey itself has returned, not just when the loan's body has
        // ended.
        finished = true;
    }
};

TEST_F(AuthServiceTest, RegisterLockUnlockAndChangePassword)
{
    ASSERT_TRUE(
        test::awaitTask(auth->registerVault(QStringLiteral("Ann@Example.com"), QStringLiteral("old pass"))));
    EXPECT_TRUE(auth->isAuthenticated());
    // The data key's bytes must stay the same to the end of the test: changing the password only
    // changes how the key is wrapped, otherwise data encrypted with it would become unreadable.
    const QByteArray original = auth->dataKey()->bytes();
    EXPECT_EQ(test::awaitTask(auth->localDataKeyVersion()), 1);

    bool hookRan = false;
    // The hook runs before the key is dropped, yet a new loan is already refused at that point. It
    // uses EXPECT because the ASSERT macros contain a plain return, which a coroutine can't have.
    auth->addBeforeKeyDropHook([&]() -> QCoro::Task<> {
        EXPECT_THROW(test::awaitTask(auth->withDataKey([](SecretKeyPtr) -> QCoro::Task<> { co_return; })),
                     VaultLockedException);
        hookRan = true;
        co_return;
    });
    // Keeps the object alive after the service has dropped it, so that its destroyed state can
    // still be read.
    SecretKeyPtr before = auth->dataKey();
    auth->lock();
    EXPECT_TRUE(auth->isLocked());
    // The locked state shows at once, but the key goes only after the hooks have run, so this has
    // to wait.
    ASSERT_TRUE(test::waitUntil([&] { return !auth->dataKey(); }));
    EXPECT_TRUE(hookRan);
    EXPECT_TRUE(before->isDestroyed());

    EXPECT_FALSE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("wrong"))));
    ASSERT_TRUE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("old pass"))));
    EXPECT_FALSE(auth->isLocked());
    EXPECT_EQ(auth->dataKey()->bytes(), original);
    EXPECT_FALSE(setting(QStringLiteral("unlock_failed_attempts"))) << "a success forgets the failure";

    EXPECT_FALSE(
        test::awaitTask(auth->changePassword(QStringLiteral("nope"), QStringLiteral("new pass"), false)));
    EXPECT_FALSE(setting(QStringLiteral("unlock_failed_attempts")))
        << "the old-password check is not counted";
    ASSERT_TRUE(
        test::awaitTask(auth->changePassword(QStringLiteral("old pass"), QStringLiteral("new pass"), true)));
    EXPECT_EQ(test::awaitTask(auth->localDataKeyVersion()), 2);

    auth->lock();
    ASSERT_TRUE(test::waitUntil([&] { return !auth->dataKey(); }));
    EXPECT_FALSE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("old pass"))));
    ASSERT_TRUE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("new pass"))));
    EXPECT_EQ(auth->dataKey()->bytes(), original);
}

TEST_F(AuthServiceTest, LockWaitsForRunningLoansBeforeDestroyingTheKey)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    HeldLoan first;
    HeldLoan second;
    auto t1 = first.run(*auth);
    auto t2 = second.run(*auth);
    ASSERT_TRUE(test::waitUntil([&] { return first.started && second.started; }));
    // Both loans hold the same key, and each is counted separately.
    EXPECT_EQ(auth->loanCount(), 2);

    auth->lock();
    // The service gives up its pointer without waiting for the loans; only the destruction waits.
    // Wiping the key here would take it from work that is halfway through.
    ASSERT_TRUE(test::waitUntil([&] { return !auth->dataKey(); }));
    EXPECT_FALSE(first.seen->isDestroyed()) << "destroyed while loans still run";

    first.release = true;
    ASSERT_TRUE(test::waitUntil([&] { return first.finished; }));
    EXPECT_FALSE(second.seen->isDestroyed());
    second.release = true;
    ASSERT_TRUE(test::waitUntil([&] { return second.finished; }));
    // The end of the second loan is what allows the destruction. Looking at the key through the
    // first loan's pointer is enough, as both point to the same object.
    ASSERT_TRUE(test::waitUntil([&] { return first.seen->isDestroyed(); }));
    EXPECT_EQ(auth->loanCount(), 0);
}

TEST_F(AuthServiceTest, FailingLoanStillEndsAndUnlockDuringHooksWins)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception travels through the task instead of being thrown by the call itself.
    EXPECT_THROW(test::awaitTask(auth->withDataKey([](SecretKeyPtr) -> QCoro::Task<int> {
                     throw std::runtime_error("boom");
                     co_return 1;
                 })),
                 std::runtime_error);
    // A loan left counted after an exception would make a later lock wait for it forever.
    EXPECT_EQ(auth->loanCount(), 0);

    bool releaseHook = false;
    bool hookEnded = false;
    auth->addBeforeKeyDropHook([&]() -> QCoro::Task<> {
        while (!releaseHook) {
            co_await QCoro::sleepFor(2ms);
        }
        hookEnded = true;
    });
    SecretKeyPtr old = auth->dataKey();
    auth->lock();
    // Unlocks while the hook still holds up the lock, so the lock's run goes on when a new key is
    // already in place. It must destroy the old key and leave the new one and the unlocked state
    // alone.
    ASSERT_TRUE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("pw"))));
    releaseHook = true;
    ASSERT_TRUE(test::waitUntil([&] { return old->isDestroyed(); }));
    // The lock's own run ends too, so no task is left suspended when the test ends.
    ASSERT_TRUE(test::waitUntil([&] { return hookEnded; }));
    EXPECT_FALSE(auth->isLocked());
    ASSERT_TRUE(auth->dataKey());
    EXPECT_FALSE(auth->dataKey()->isDestroyed());
}

TEST_F(AuthServiceTest, LogoutReleasesTheKeyWithoutDestroyingALoanedOne)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    HeldLoan loan;
    auto task = loan.run(*auth);
    ASSERT_TRUE(test::waitUntil([&] { return loan.started; }));
    // Watches the object without keeping it alive, which a further shared pointer would do.
    std::weak_ptr<SecretKey> watch = loan.seen;

    test::awaitTask(auth->logout());
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(auth->dataKey());
    // Unlike a lock, logout doesn't destroy the key once the loans end: its bytes go with the last
    // holder.
    EXPECT_FALSE(loan.seen->isDestroyed());
    loan.release = true;
    ASSERT_TRUE(test::waitUntil([&] { return loan.finished; }));
    // The test's own pointer has to go first. If the object is gone after that, neither the
    // service nor the ended loan has kept a copy.
    loan.seen.reset();
    EXPECT_TRUE(watch.expired()) << "the key object outlived its last holder";
}

TEST_F(AuthServiceTest, LockWhileSignedOutOrLockedChangesNothing)
{
    // No vault has been registered in this test, so there is nothing to lock: the state stays as
    // it was and no signal is sent.
    QSignalSpy spy(auth, &AuthService::changed);
    auth->lock();
    EXPECT_FALSE(auth->isLocked());
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(AuthServiceTest, DamagedStoredKeyIsRefusedWithoutCounting)
{
    // Text that isn't base64, a "v2" value with unusable parts, and valid base64 that holds only
    // 17 bytes. None of them says anything about the password, so the result is an exception
    // instead of false, and no failed attempt is stored.
    for (const QString& damaged : {QStringLiteral("not base64 !!"), QStringLiteral("v2$argon2id$m=1$x$y"),
                                   QString::fromLatin1(QByteArray(17, 'a').toBase64())}) {
        setSetting(QStringLiteral("encrypted_data_key"), damaged);
        EXPECT_THROW(test::awaitTask(auth->unlockWithPassword(QStringLiteral("pw"))),
                     VaultKeyUnusableException)
            << damaged.toStdString();
        EXPECT_FALSE(setting(QStringLiteral("unlock_failed_attempts")));
    }
}

TEST_F(AuthServiceTest, VersionTwoKeyWithoutEmailIsNotCounted)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"), true)));
    // A key registered in this form can't be opened without the stored email. That is a fault of
    // the stored state and not a wrong password, so it must not bring the user closer to
    // throttling.
    test::eraseSetting(*settings, QStringLiteral("user_email"));
    auth->lock();
    EXPECT_THROW(test::awaitTask(auth->unlockWithPassword(QStringLiteral("pw"))), AuthStateError);
    EXPECT_FALSE(setting(QStringLiteral("unlock_failed_attempts")));
}

TEST_F(AuthServiceTest, OperationsStopWhenTheServiceIsDestroyedWhileTheyWait)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    // Kept because some of the operations, such as clearing the credentials, change the stored
    // key; it is written back after each round so that the next one starts from the same vault.
    const QString wrapped = *setting(QStringLiteral("encrypted_data_key"));
    using Operation = std::function<QCoro::Task<>(AuthService&)>;
    const std::vector<std::pair<const char*, Operation>> operations{
        {"unlock",
         [](AuthService& a) -> QCoro::Task<> { co_await a.unlockWithPassword(QStringLiteral("pw")); }},
        {"verify", [](AuthService& a) -> QCoro::Task<> { co_await a.verifyPassword(QStringLiteral("bad")); }},
        {"wrong", [](AuthService& a) -> QCoro::Task<> { co_await a.recordWrongPassword(); }},
        {"adopt",
         [wrapped](AuthService& a) -> QCoro::Task<> {
             co_await a.adoptEncryptedDataKey(wrapped, QStringLiteral("pw"));
         }},
        {"kit", [](AuthService& a) -> QCoro::Task<> { co_await a.hasSavedRecoveryKit(); }},
        {"remove kit", [](AuthService& a) -> QCoro::Task<> { co_await a.removeRecoveryKey(); }},
        {"remote kit",
         [](AuthService& a) -> QCoro::Task<> {
             co_await a.saveRemoteRecoveryKitIfValid(QStringLiteral("2024-01-01T00:00:00Z"),
                                                     QStringLiteral("abc"));
         }},
        {"reconcile",
         [](AuthService& a) -> QCoro::Task<> {
             co_await a.reconcileRecoveryKitFromServer(QStringLiteral("2024-02-01T00:00:00Z"), true);
         }},
        {"reconcile none",
         [](AuthService& a) -> QCoro::Task<> { co_await a.reconcileRecoveryKitFromServer({}, false); }},
        {"consent", [](AuthService& a) -> QCoro::Task<> { co_await a.saveConsent(true); }},
        {"clear", [](AuthService& a) -> QCoro::Task<> { co_await a.clearCredentials(); }},
    };
    // The operations are used by reference: a task may still read what its lambda captured, so the
    // lambda in the list has to outlive it.
    for (const auto& [name, operation] : operations) {
        test::DestroyedMidway<AuthService> holder;
        QCoro::Task<> task = operation(holder.build(settings, &vault->registry().cryptoService()));
        // The order matters: the operation has been started and is waiting when its service goes,
        // and it is then run to its end without one. Errors are ignored because only what the
        // holder reports afterwards is under test.
        holder.destroy();
        test::finishIgnoringErrors(std::move(task));
        EXPECT_TRUE(holder.untouched()) << name;
        setSetting(QStringLiteral("encrypted_data_key"), wrapped);
    }
}

TEST_F(AuthServiceTest, FifthWrongPasswordThrottles)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    auth->lock();
    // Four wrong passwords simply give false; the fifth is the one that throws.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("bad"))));
    }
    try {
        test::awaitTask(auth->unlockWithPassword(QStringLiteral("bad")));
        FAIL() << "fifth attempt not throttled";
    } catch (const UnlockThrottledException& error) {
        // The wait is 30 seconds, but some time has passed by the time it is read, so anything
        // above 29 is accepted.
        EXPECT_GT(error.retryAfter(), 29s);
        EXPECT_LE(error.retryAfter(), 30s);
    }
    // During the wait even the right password is refused, and the count stays at 5, so refused
    // attempts don't add to it.
    EXPECT_THROW(test::awaitTask(auth->unlockWithPassword(QStringLiteral("pw"))), UnlockThrottledException);
    EXPECT_EQ(setting(QStringLiteral("unlock_failed_attempts")), QStringLiteral("5"));
}

TEST_F(AuthServiceTest, AdoptOnlyAKeyThatHoldsTheSameDataKey)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    const QString mine = *setting(QStringLiteral("encrypted_data_key"));
    // Another data key under the same password: it opens without trouble but would leave the
    // existing data unreadable, so it must be refused and the stored value kept.
    const auto other = test::awaitTask(
        auth->wrapDataKeyForPassword(CryptoService::generateKey(), QStringLiteral("pw"), QString(), false));
    EXPECT_FALSE(test::awaitTask(auth->adoptEncryptedDataKey(other.wrapped->encode(), QStringLiteral("pw"))));
    EXPECT_EQ(setting(QStringLiteral("encrypted_data_key")), mine);

    // The vault's own data key under another password. It matches the key in memory, so the new
    // wrapping replaces the stored one exactly as it was encoded.
    const auto same = test::awaitTask(
        auth->wrapDataKeyForPassword(auth->dataKey()->bytes(), QStringLiteral("pw2"), QString(), false));
    EXPECT_TRUE(test::awaitTask(auth->adoptEncryptedDataKey(same.wrapped->encode(), QStringLiteral("pw2"))));
    EXPECT_EQ(setting(QStringLiteral("encrypted_data_key")), same.wrapped->encode());

    auth->lock();
    ASSERT_TRUE(test::waitUntil([&] { return !auth->dataKey(); }));
    // The value wraps the right key, but while locked there is no key in memory to compare it
    // with, so it is refused.
    EXPECT_FALSE(test::awaitTask(auth->adoptEncryptedDataKey(mine, QStringLiteral("pw"))));
}

TEST_F(AuthServiceTest, ClearingKeepsWhatEachOperationMustKeep)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    test::awaitTask(auth->saveRemoteUserId(QStringLiteral("u1")));
    test::awaitTask(auth->saveConsent(true));
    EXPECT_EQ(setting(QStringLiteral("terms_accepted")), QStringLiteral("true"));
    EXPECT_EQ(setting(QStringLiteral("analytics_allowed")), QStringLiteral("false"));
    setSetting(QStringLiteral("auto_lock_timeout"), QStringLiteral("10"));

    // Clearing starts from a locked vault to show that it also ends the locked state. The key and
    // the lock timeout go, while the remote user id and the accepted terms stay.
    auth->lock();
    test::awaitTask(auth->clearAllAuthData());
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(auth->isLocked());
    EXPECT_FALSE(setting(QStringLiteral("encrypted_data_key")));
    EXPECT_FALSE(setting(QStringLiteral("auto_lock_timeout")));
    EXPECT_EQ(setting(QStringLiteral("remote_user_id")), QStringLiteral("u1"));
    EXPECT_EQ(setting(QStringLiteral("terms_accepted")), QStringLiteral("true"));

    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    test::awaitTask(auth->saveRemoteUserId(QStringLiteral("u1")));
    // Goes further than the call above for the account: here the remote user id is removed as
    // well, along with the email.
    test::awaitTask(auth->clearCredentials());
    EXPECT_FALSE(setting(QStringLiteral("remote_user_id")));
    EXPECT_FALSE(setting(QStringLiteral("user_email")));
}

TEST_F(AuthServiceTest, LoginWithoutLocalVaultReturnsFalseUncounted)
{
    EXPECT_FALSE(test::awaitTask(auth->login(QStringLiteral("pw"))));
    EXPECT_FALSE(setting(QStringLiteral("unlock_failed_attempts")));
    EXPECT_TRUE(test::awaitTask(auth->isFirstLaunch()));
}

} // namespace

namespace {

// Records every wiped key buffer's bytes.
struct WipeRecorder {
    std::vector<QByteArray> wiped;
    WipeRecorder()
    {
        // The observer is shared by the process and holds a pointer to this object, so there
        // should be only one recorder at a time and it must not be copied or moved.
        SecretKey::setWipeObserverForTesting([this](const unsigned char* data, std::size_t size) {
            // Copies the bytes during the call, as the buffer may be gone afterwards.
            wiped.emplace_back(reinterpret_cast<const char*>(data), qsizetype(size));
        });
    }
    ~WipeRecorder() { SecretKey::setWipeObserverForTesting({}); }
    bool sawZeroedKey() const
    {
        // Looks for a buffer of key size, 32 bytes, in which every byte is zero; a buffer reported
        // with anything left in it doesn't match.
        return std::any_of(wiped.begin(), wiped.end(),
                           [](const QByteArray& b) { return b.size() == 32 && b.count('\0') == 32; });
    }
};

TEST_F(AuthServiceTest, KeyBytesAreZeroedAfterLockAndAfterLogout)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    {
        // The scope ends this recorder before the second one is made. Its destructor clears the
        // observer, and the zeroed key seen here can't be mistaken for the one that logout has to
        // produce.
        WipeRecorder recorder;
        auth->lock();
        ASSERT_TRUE(test::waitUntil([&] { return recorder.sawZeroedKey(); }));
    }
    ASSERT_TRUE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("pw"))));
    // Made only after the unlock, so that buffers wiped during the unlock don't count for logout.
    WipeRecorder recorder;
    test::awaitTask(auth->logout());
    EXPECT_TRUE(recorder.sawZeroedKey()) << "the released key was not wiped with its last holder";
}

} // namespace
