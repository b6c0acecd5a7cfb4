/*
 * Checks how the recovery key is set up, used and removed, and how the stored recovery kit is
 * brought in line with what the server reports. The kit lives in settings that the tests write and
 * read directly, mainly the encrypted copy of the data key and its creation time. The tests
 * separate a copy that merely exists from one that can serve as a key, because only an empty one
 * may be dropped on the server's word.
 */
#include "custody_fixture.h"

#include "foundation/worker/recovery_key_service.h"

using namespace quorvan;

namespace {

class AuthRecoveryTest : public test::CustodyFixture {};

TEST(AuthRecoveryTimestamp, RealTimestamps)
{
    // The epoch itself and earlier times don't count as real, but one microsecond later does.
    // QDateTime keeps only milliseconds, so judging by it alone would turn that case into the
    // epoch.
    const std::vector<std::pair<std::optional<QString>, bool>> cases{
        {std::nullopt, false},
        {QString(), false},
        {QStringLiteral("no date"), false},
        {QStringLiteral("1970-01-01T00:00:00Z"), false},
        {QStringLiteral("1970-01-01T00:00:00.000001Z"), true},
        {QStringLiteral("1969-12-31T23:59:59Z"), false},
        {QStringLiteral("2026-03-01T10:00:00.123Z"), true},
    };
    for (const auto& [text, real] : cases) {
        EXPECT_EQ(AuthService::isRealRecoveryTimestamp(text), real)
            << text.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST_F(AuthRecoveryTest, SetupOpensWithTheRecoveryKeyAndRemoveClears)
{
    ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    auto& recovery = auth->recoveryKeys();
    const QString recoveryKey = recovery.generateRecoveryKey();
    const auto map = test::awaitTask(auth->setupRecoveryKey(recoveryKey));
    ASSERT_TRUE(map);
    EXPECT_TRUE(test::awaitTask(auth->hasRecoveryKey()));
    EXPECT_TRUE(test::awaitTask(auth->hasSavedRecoveryKit()));
    EXPECT_TRUE(test::awaitTask(auth->getRecoveryKeyCreatedAt()));

    // The key is given in its formatted form and in lower case, not as it was generated, so
    // decryption has to accept both changes.
    const SecretKeyPtr opened = test::awaitTask(recovery.decryptDataKeyWithRecoveryKey(
        map->value(QStringLiteral("encryptedDataKey")).toString(),
        map->value(QStringLiteral("salt")).toString(), recovery.formatRecoveryKey(recoveryKey).toLower()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bytes(), auth->dataKey()->bytes());

    test::awaitTask(auth->removeRecoveryKey());
    EXPECT_FALSE(test::awaitTask(auth->hasRecoveryKey()));
    EXPECT_FALSE(setting(QStringLiteral("recovery_key_salt")));
}

TEST_F(AuthRecoveryTest, EmptyCopyCountsAsSavedKitButNotAsKey)
{
    setSetting(QStringLiteral("encrypted_data_key_recovery"), QString());
    setSetting(QStringLiteral("recovery_key_created_at"), QStringLiteral("2026-01-01T00:00:00.000Z"));
    EXPECT_TRUE(test::awaitTask(auth->hasSavedRecoveryKit()));
    EXPECT_FALSE(test::awaitTask(auth->hasRecoveryKey()));

    // Server and device agree that there is no usable kit, so the empty copy goes, together with
    // its date.
    test::awaitTask(auth->reconcileRecoveryKitFromServer(std::nullopt, false));
    EXPECT_FALSE(setting(QStringLiteral("encrypted_data_key_recovery")));
    EXPECT_FALSE(setting(QStringLiteral("recovery_key_created_at")));
}

TEST_F(AuthRecoveryTest, ServerFlagNeverRemovesALocalCopy)
{
    setSetting(QStringLiteral("encrypted_data_key_recovery"), QStringLiteral("AAAA"));
    setSetting(QStringLiteral("recovery_key_created_at"), QStringLiteral("2026-01-01T00:00:00.000Z"));
    // The same call as for the empty copy, but this one has content and must survive.
    test::awaitTask(auth->reconcileRecoveryKitFromServer(std::nullopt, false));
    EXPECT_EQ(setting(QStringLiteral("encrypted_data_key_recovery")), QStringLiteral("AAAA"));

    test::awaitTask(auth->reconcileRecoveryKitFromServer(QStringLiteral("2026-02-02T00:00:00.000Z"), true));
    EXPECT_EQ(setting(QStringLiteral("recovery_key_created_at")), QStringLiteral("2026-02-02T00:00:00.000Z"));

    // The epoch is not a real timestamp, so this copy is refused; the next call brings a real one
    // and replaces the local copy.
    EXPECT_FALSE(test::awaitTask(
        auth->saveRemoteRecoveryKitIfValid(QStringLiteral("1970-01-01T00:00:00Z"), QStringLiteral("BBBB"))));
    EXPECT_TRUE(test::awaitTask(auth->saveRemoteRecoveryKitIfValid(QStringLiteral("2026-03-03T00:00:00.000Z"),
                                                                   QStringLiteral("BBBB"))));
    EXPECT_EQ(setting(QStringLiteral("encrypted_data_key_recovery")), QStringLiteral("BBBB"));
}

} // namespace
