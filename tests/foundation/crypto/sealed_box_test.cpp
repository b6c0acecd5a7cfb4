/*
 * Exercises authenticated sealing at two levels: direct calls on sealed_box, then the same work
 * sent through CryptoService and WorkerService, whose futures are awaited for a result or a
 * rethrown exception. The direct tests pin the box layout and its binding to key and associated
 * data. The worker tests build a WorkerService of their own, so no thread or queue is shared
 * between them, and read isStarted to see when its thread begins and ends. Several of them open a
 * box made on the worker with sealed_box directly, which ties the two levels together.
 */
#include "crypto_test_util.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "support/await_task.h"

#include <QCoro/QCoroFuture>

#include <QtConcurrent>

using namespace quorvan;
using namespace quorvan::test;

namespace {

const QByteArray kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Golden box: "quorvan" sealed with the fixed nonce 0x0c0d..., aad "item", cross-checked with an
// independent AES-GCM implementation.
const QByteArray kGoldenNonce = hex("0c0d0e0f1011121314151617");
// The hex reads as 12 nonce bytes, 7 ciphertext bytes and 16 tag bytes, 35 in all. The nonce
// therefore travels at the front of the box, and open needs only the key and the associated data.
const char* kGoldenBox = "0c0d0e0f1011121314151617e98b06aa091792e81ae5053bf50c0c7c2cfa9bb9074eff";

} // namespace

TEST(SealedBox, EmptyPlaintextGivesShortestBox)
{
    const QByteArray box = sealed_box::seal({}, kKey);
    // The fixed cost is 12 bytes of nonce plus 16 of tag, and the ciphertext is as long as the
    // plaintext: 0 + 28 = 28 here, 100 + 28 = 128 below.
    EXPECT_EQ(box.size(), 28);
    EXPECT_EQ(sealed_box::open(box, kKey), QByteArray());
    EXPECT_EQ(sealed_box::seal(QByteArray(100, 'x'), kKey).size(), 128);
}

TEST(SealedBox, GoldenValueWithFixedNonce)
{
    const QByteArray box = sealed_box::sealWithNonceForTesting("quorvan", kKey, "item", kGoldenNonce);
    EXPECT_EQ(toHex(box), kGoldenBox);
    EXPECT_EQ(sealed_box::open(box, kKey, "item"), QByteArray("quorvan"));
}

TEST(SealedBox, AssociatedDataMustMatch)
{
    const QByteArray plain("secret");
    // Leaving the associated data out and passing an empty array must mean the same, so each of
    // these two lines omits it on one side and passes it empty on the other.
    EXPECT_EQ(sealed_box::open(sealed_box::seal(plain, kKey), kKey, QByteArray()), plain);
    EXPECT_EQ(sealed_box::open(sealed_box::seal(plain, kKey, QByteArray()), kKey), plain);
    EXPECT_THROW(sealed_box::open(sealed_box::seal(plain, kKey, "aad"), kKey), CryptoError);
    EXPECT_THROW(sealed_box::open(sealed_box::seal(plain, kKey), kKey, "x"), CryptoError);
}

TEST(SealedBox, FreshNonceEverySealing)
{
    const QByteArray a = sealed_box::seal("same", kKey);
    const QByteArray b = sealed_box::seal("same", kKey);
    // Same text, same key, yet different boxes: the nonce must be new for each sealing, because
    // AES-GCM loses its guarantees when a nonce repeats under one key.
    EXPECT_NE(a, b);
    EXPECT_EQ(sealed_box::open(a, kKey), sealed_box::open(b, kKey));
}

TEST(SealedBox, EveryFlippedBitFails)
{
    const QByteArray box = sealed_box::seal("twelve bytes", kKey, "ad");
    // The 12 byte text gives a 40 byte box, so the loops try 320 single-bit changes across nonce,
    // ciphertext and tag. Each pass starts from a fresh copy, so exactly one bit differs.
    for (qsizetype i = 0; i < box.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray changed = box;
            changed[i] = char(changed[i] ^ (1 << bit));
            EXPECT_THROW(sealed_box::open(changed, kKey, "ad"), CryptoError) << i << ":" << bit;
        }
    }
    QByteArray otherKey = kKey;
    otherKey[0] = char(otherKey[0] ^ 1);
    EXPECT_THROW(sealed_box::open(box, otherKey, "ad"), CryptoError);
}

struct BrokenBox {
    const char* name;
    QByteArray box;
    QByteArray key;
    QString message;
};

// GoogleTest finds this by argument lookup and prints the row's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const BrokenBox& c, std::ostream* os)
{
    *os << c.name;
}

class SealedBoxBrokenInput : public ::testing::TestWithParam<BrokenBox> {};

TEST_P(SealedBoxBrokenInput, RefusedWithItsError)
{
    const BrokenBox& c = GetParam();
    // Comparing the message as well as the type shows which check refused the input, since size,
    // key and authentication failures share CryptoError.
    EXPECT_THROW_MESSAGE(sealed_box::open(c.box, c.key), CryptoError, c.message);
}

// 27 and 28 bytes sit on either side of the size limit: the first is refused for its length, the
// second gets as far as the tag check. The truncated box still has 30 bytes, so it too must fail
// on authentication and not on size. The two key rows carry a properly sealed box, which leaves
// the key length as the only fault.
INSTANTIATE_TEST_SUITE_P(
    Table, SealedBoxBrokenInput,
    ::testing::Values(BrokenBox{"empty", QByteArray(), kKey, "Sealed box is shorter than 28 bytes"},
                      BrokenBox{"27bytes", QByteArray(27, 'a'), kKey, "Sealed box is shorter than 28 bytes"},
                      BrokenBox{"28zeros", QByteArray(28, '\0'), kKey, "AES-GCM authentication failed"},
                      BrokenBox{"truncated", sealed_box::seal("abc", kKey).chopped(1), kKey,
                                "AES-GCM authentication failed"},
                      BrokenBox{"appended", sealed_box::seal("abc", kKey) + 'x', kKey,
                                "AES-GCM authentication failed"},
                      BrokenBox{"key16", sealed_box::seal("abc", kKey), kKey.left(16),
                                "AES-256-GCM key must be 32 bytes, got 16"},
                      BrokenBox{"key33", sealed_box::seal("abc", kKey), kKey + 'x',
                                "AES-256-GCM key must be 32 bytes, got 33"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CryptoService, SealsAndOpensOnTheWorker)
{
    WorkerService worker;
    CryptoService crypto(worker);
    const SecretKeyPtr key = SecretKey::fromBytes(CryptoService::generateKey());
    const QByteArray box = await(crypto.encrypt("payload", *key, "aad"));
    EXPECT_EQ(box.size(), 7 + 28);
    EXPECT_EQ(await(crypto.decrypt(box, *key, "aad")), QByteArray("payload"));
    // The associated data is left out here, so the right key alone must not be enough to open the
    // box.
    EXPECT_THROW(await(crypto.decrypt(box, *key)), CryptoError);
    EXPECT_THROW(await(crypto.decrypt(box.left(27), *key)), CryptoError);
}

TEST(CryptoService, ShortKeyFailsOnTheWorker)
{
    const SecretKeyPtr key = SecretKey::fromBytes(QByteArray(16, 'k'));
    WorkerService worker;
    // fromBytes accepts 16 bytes, so the length is refused only once the key is used to encrypt.
    // The temporary CryptoService lives to the end of the full expression, which includes the
    // await.
    EXPECT_THROW_MESSAGE(await(CryptoService(worker).encrypt("x", *key)), CryptoError,
                         "AES-256-GCM key must be 32 bytes, got 16");
}

TEST(CryptoService, DestroyedKeyFailsBeforeSending)
{
    WorkerService worker;
    CryptoService crypto(worker);
    const SecretKeyPtr key = SecretKey::fromBytes(CryptoService::generateKey());
    key->destroy();
    EXPECT_TRUE(key->isDestroyed());
    // There is no await: the exception has to come out of the call itself. The worker still not
    // being started, checked below, shows that no request reached it.
    EXPECT_THROW(crypto.encrypt("x", *key), KeyDestroyedError);
    EXPECT_THROW(key->bytes(), KeyDestroyedError);
    EXPECT_FALSE(worker.isStarted());
}

TEST(CryptoService, RandomValues)
{
    EXPECT_EQ(CryptoService::generateKey().size(), 32);
    EXPECT_NE(CryptoService::generateKey(), CryptoService::generateKey());
    // The default salt is 16 bytes. An explicit size may be anything tried here from 0 up to 32,
    // and 33 is the first one refused.
    EXPECT_EQ(CryptoService::generateSalt().size(), 16);
    EXPECT_EQ(CryptoService::generateSalt(0).size(), 0);
    EXPECT_EQ(CryptoService::generateSalt(32).size(), 32);
    EXPECT_THROW(CryptoService::generateSalt(33), CryptoArgumentError);
}

TEST(WorkerService, StartsOnceForConcurrentFirstRequests)
{
    WorkerService worker;
    EXPECT_FALSE(worker.isStarted());
    const QByteArray key(32, 'k');
    // Two threads race to send the first request.
    auto first = QtConcurrent::run([&] { return await(worker.encrypt("a", key, {})); });
    auto second = QtConcurrent::run([&] { return await(worker.encrypt("b", key, {})); });
    // result() blocks until its thread is done. Both lambdas hold worker and key by reference, so
    // both must finish before this scope ends and before the count is read.
    EXPECT_EQ(sealed_box::open(first.result(), key), QByteArray("a"));
    EXPECT_EQ(sealed_box::open(second.result(), key), QByteArray("b"));
    EXPECT_TRUE(worker.isStarted());
    EXPECT_EQ(worker.requestCount(), 2u);
}

TEST(WorkerService, FailureIsIsolatedAndOrderKept)
{
    WorkerService worker;
    const QByteArray key(32, 'k');
    const QByteArray box = sealed_box::seal("ok", key);
    QList<QFuture<QByteArray>> futures;
    // All four requests are sent before any is awaited, with failing ones (a wrong key, then a 3
    // byte key) placed ahead of good ones. A failure must stay in its own future and leave the
    // worker able to serve the next request.
    futures << worker.decrypt(box, QByteArray(32, 'w'), {}) << worker.decrypt(box, key, {})
            << worker.encrypt("x", QByteArray(3, 'k'), {}) << worker.decrypt(box, key, {});
    EXPECT_THROW(await(futures[0]), CryptoError);
    EXPECT_EQ(await(futures[1]), QByteArray("ok"));
    EXPECT_THROW(await(futures[2]), CryptoError);
    EXPECT_EQ(await(futures[3]), QByteArray("ok"));
}

TEST(WorkerService, HashesSearchTokens)
{
    WorkerService worker;
    const QStringList tokens = await(worker.hashTokens("Bob", QByteArray(32, 's')));
    // "Bob" is lower-cased and gives the prefixes "b", "bo" and "bob", hence three tokens.
    EXPECT_EQ(tokens.size(), 3);
    EXPECT_THROW_MESSAGE(await(worker.hashTokens("Bob", {})), CryptoArgumentError,
                         "A search key is required to hash tokens");
}

TEST(WorkerService, DestroyingTheServiceCancelsQueuedRequests)
{
    QFuture<KdfV2Keys> running;
    QFuture<QByteArray> queued;
    {
        WorkerService worker;
        running = worker.deriveV2Keys(QStringLiteral("pw"), QStringLiteral("e"), QByteArray(32, 's'));
        // The key derivation goes first to keep the worker busy while these pile up behind it.
        // Each pass overwrites the future, so only the last of the 50 is examined, the one with
        // the most work ahead of it.
        for (int i = 0; i < 50; ++i) {
            queued = worker.encrypt("x", QByteArray(32, 'k'), {});
        }
    }
    // A request in progress completes; those still queued fail with TaskCancelled, none is left
    // hanging (the service is gone, so all have ended without a wait).
    EXPECT_TRUE(running.isFinished());
    EXPECT_TRUE(queued.isFinished());
    // Timing decides whether a request ran or was dropped, so both outcomes are accepted; what may
    // not happen is a finished future with neither a result nor a cancellation.
    EXPECT_TRUE(queued.isCanceled() || queued.resultCount() == 1);
    EXPECT_TRUE(running.isCanceled() || running.resultCount() == 1);
    if (queued.resultCount() == 0) {
        EXPECT_THROW(queued.waitForFinished(), TaskCancelled);
    }
}

TEST(WorkerService, ATaskAwaitingADroppedRequestEndsCancelled)
{
    // A request still queued when its service goes must end its awaiting task quietly, not
    // resume it over a result that was never set.
    QFuture<QByteArray> queued;
    {
        WorkerService worker;
        // Only the time this takes matters, so its future is discarded.
        static_cast<void>(
            worker.deriveV2Keys(QStringLiteral("pw"), QStringLiteral("e"), QByteArray(32, 's')));
        queued = worker.encrypt("x", QByteArray(32, 'k'), {});
    }
    // The future is a by-value parameter and so is kept in the coroutine's own frame; the lambda
    // captures nothing that the suspended task could outlive.
    auto awaiting = [](QFuture<QByteArray> f) -> QCoro::Task<QByteArray> { co_return co_await f; };
    EXPECT_THROW(awaitTask(awaiting(queued)), TaskCancelled);
}

TEST(WorkerService, ShutdownJoinsTheThreadAndALaterRequestStartsAgain)
{
    WorkerService worker;
    const QByteArray key(32, 'k');
    EXPECT_EQ(sealed_box::open(await(worker.encrypt("a", key, {})), key), QByteArray("a"));
    worker.shutdown();
    EXPECT_FALSE(worker.isStarted());
    // A second shutdown, with no thread running, must do no harm. The encrypt after it then has to
    // bring up a new thread on the same object.
    worker.shutdown();
    EXPECT_EQ(sealed_box::open(await(worker.encrypt("b", key, {})), key), QByteArray("b"));
    EXPECT_TRUE(worker.isStarted());
}
