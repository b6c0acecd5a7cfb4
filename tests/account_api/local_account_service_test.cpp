/*
 * Exercises the local account service from both sides: its SRP group directly through OpenSSL, and
 * its answers as the API client receives them. The fixture's cases send requests through `api` or
 * `client`, while the mailed code is read straight from `service`. The last case needs no service
 * and checks the in-memory secure store alone.
 */
#include "api_test_support.h"

#include "srp_server.h"

#include <openssl/bn.h>

using namespace quorvan;
using namespace quorvan::test;

namespace {

namespace srp = account_service::srp;

TEST(LocalAccountServiceSrp, GroupIsThe2048BitSafePrime)
{
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    EXPECT_EQ(BN_num_bytes(srp::prime()), 256);
    EXPECT_EQ(BN_check_prime(srp::prime(), ctx.get(), nullptr), 1);
    // The prime p is odd, so shifting out its low bit gives exactly (p - 1) / 2. When that is
    // prime as well, p is a safe prime.
    srp::Bn half(BN_dup(srp::prime()));
    BN_rshift1(half.get(), half.get());
    EXPECT_EQ(BN_check_prime(half.get(), ctx.get(), nullptr), 1);
    EXPECT_TRUE(BN_is_word(srp::generator(), 2));
}

TEST_F(AccountServiceTest, RefusesClientValueThatIsZeroModuloThePrime)
{
    // Two encodings of A with A mod p = 0. SRP's server secret is a power of a product containing
    // A, so it would be 0 whatever the password.
    for (const QByteArray& a : {QByteArray(1, '\0'), srp::toBytes(srp::prime())}) {
        const auto e =
            failure(api->loginStart({QStringLiteral("ann@example.org"), QString::fromLatin1(a.toBase64()),
                                     QStringLiteral("d"), QStringLiteral("n")}));
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->isValidationError());
    }
}

TEST_F(AccountServiceTest, ErrorBodiesCarryCodeMessageAndDetails)
{
    const auto e = failure(client->post(QStringLiteral("/auth/register"), ApiJson::parse(R"({"email":5})")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QStringLiteral("VALIDATION_ERROR"));
    EXPECT_EQ(e->details(), QStringList{QStringLiteral("Member \"email\" is not text")});
    EXPECT_EQ(failure(client->get(QStringLiteral("/auth/nothing")))->code(), QStringLiteral("NOT_FOUND"));
}

TEST_F(AccountServiceTest, MailedVerificationLinkVerifiesTheAddress)
{
    registerAndSignIn();
    const QString email = QStringLiteral("ann@example.org");
    // A refused code must not use up the mailed one, which still gets 200 below.
    EXPECT_EQ(openVerificationLink(email, QStringLiteral("000000x")), 400);
    EXPECT_FALSE(run(api->getUserDetails()).emailVerified);
    EXPECT_EQ(openVerificationLink(email, *service->lastMailCode(email, QStringLiteral("verify-email"))),
              200);
    EXPECT_TRUE(run(api->getUserDetails()).emailVerified);
}

TEST(InMemorySecureStore, ReadWriteRemoveContains)
{
    InMemorySecureStore store;
    EXPECT_FALSE(run(store.read(QStringLiteral("k"))).has_value());
    run(store.write(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(run(store.read(QStringLiteral("k"))), QStringLiteral("v"));
    EXPECT_TRUE(run(store.contains(QStringLiteral("k"))));
    run(store.remove(QStringLiteral("k")));
    // Removing an absent key must not throw.
    run(store.remove(QStringLiteral("k")));
    EXPECT_FALSE(run(store.contains(QStringLiteral("k"))));
}

} // namespace
