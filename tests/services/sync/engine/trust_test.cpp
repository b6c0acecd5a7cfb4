/*
 * Tests the pieces that decide which devices a vault syncs with: the device's own key pairs and
 * the list of peers holding its sync key, the signed attestations tying a device and key to an
 * account, and the registries of allowed and retired devices. Each fixture swaps slow or outside
 * parts for controllable ones: numbered keys, an in-memory secure store, a settable clock and a
 * verifier that reads its answer from the text. Attestation times drive the registry cases,
 * because merges weigh them against retirement and switch-off times. Expected values therefore
 * depend on exact, often adjacent, millisecond numbers.
 */
#include "database/db/app_database.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"
#include "services/sync/sync_key_rotation.h"
#include "store/repositories/settings_store.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/vault_identity.h"

#include "store/sync/sync_db_fixture.h"
#include "support/await_task.h"
#include "support/device_crypto.h"

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;
using quorvan::test::awaitTask;

namespace {

using DbTest = quorvan::sync::test::SyncDbTest;
using quorvan::sync::test::awaitFuture;

// ---------------------------------------------------------------- key rotation

class KeyRotationTest : public DbTest {
  protected:
    void SetUp() override
    {
        // The base fixture must run first, since the settings store is built on the database it
        // opens.
        DbTest::SetUp();
        settings = std::make_unique<SettingsStore>(*database);
        rotation = std::make_unique<SyncKeyRotation>(*settings, store, [this] {
            // Pairs are numbered in the order they are asked for, so "pub-2" in a test means the
            // second pair made, and `made` shows whether a call created keys at all.
            ++made;
            return RsaKeyPair{QStringLiteral("pub-%1").arg(made), QStringLiteral("priv-%1").arg(made)};
        });
    }
    std::optional<QString> entry(const QString& key) { return awaitTask(store.read(key)); }
    std::optional<QString> holdersSetting()
    {
        // What the database holds.
        awaitTask(settings->flush());
        return database->appSettings().read(setting::localSyncKeyHolders.name()).result();
    }

    // Members are destroyed in reverse order, so `rotation` goes before the `settings` and `store`
    // it was built over. Keep that order when adding members.
    InMemorySecureStore store;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SyncKeyRotation> rotation;
    int made = 0;
};

TEST_F(KeyRotationTest, SplitTurnsAnOlderSinglePairIntoTwoRoles)
{
    awaitTask(store.write(SyncKeyRotation::kSyncPrivateKey, "old-priv"));
    awaitTask(store.write(SyncKeyRotation::kSyncPublicKey, "old-pub"));
    // A leftover public half without its private half does not count as a sharing pair: the split
    // must overwrite it with "old-pub".
    awaitTask(store.write(SyncKeyRotation::kSharingPublicKey, "stale"));
    awaitTask(rotation->markHolder("p"));
    // The old pair moves to the sharing role and a fresh pair takes the sync role. Since "p" was
    // marked as holding the old sync key, the holder list has to be emptied too. A second call
    // finds two different pairs and makes nothing, so `made` stays at 1.
    EXPECT_TRUE(awaitTask(rotation->splitKeys()));
    EXPECT_EQ(entry(SyncKeyRotation::kSharingPrivateKey), "old-priv");
    EXPECT_EQ(entry(SyncKeyRotation::kSharingPublicKey), "old-pub");
    EXPECT_EQ(entry(SyncKeyRotation::kSyncPublicKey), "pub-1");
    EXPECT_FALSE(awaitTask(rotation->holdsSyncKey("p")));
    EXPECT_FALSE(awaitTask(rotation->splitKeys()));
    EXPECT_EQ(made, 1);
}

TEST_F(KeyRotationTest, SplitWithoutASyncPairChangesNothing)
{
    EXPECT_FALSE(awaitTask(rotation->splitKeys()));
    EXPECT_TRUE(store.snapshot().isEmpty());
    // Makes the sharing pair first and the sync pair second, hence pub-1 and pub-2. With the roles
    // already apart, splitting must report false.
    awaitTask(rotation->generateKeys());
    EXPECT_EQ(entry(SyncKeyRotation::kSharingPublicKey), "pub-1");
    EXPECT_EQ(entry(SyncKeyRotation::kSyncPublicKey), "pub-2");
    EXPECT_FALSE(awaitTask(rotation->splitKeys())); // the two pairs differ
    awaitTask(rotation->deleteKeys());
    EXPECT_TRUE(store.snapshot().isEmpty());
}

TEST_F(KeyRotationTest, HoldersAreSortedAndOnlyWrittenOnChange)
{
    awaitTask(rotation->markHolder("zed"));
    awaitTask(rotation->markHolder("abe"));
    EXPECT_EQ(holdersSetting(), R"(["abe","zed"])");
    // A marker put in behind the rotation's back: a rewrite of the list would replace it. Marking
    // "abe" again leaves it alone, which also shows that the rotation works from its remembered
    // list and does not read the setting anew each time.
    awaitTask(settings->save(setting::localSyncKeyHolders, QStringLiteral("untouched")));
    awaitTask(rotation->markHolder("abe"));
    awaitTask(rotation->forgetHolder("nobody"));
    EXPECT_EQ(holdersSetting(), "untouched");
    awaitTask(rotation->clear());
    EXPECT_FALSE(holdersSetting());

    // A new instance has nothing remembered and must read the setting. Text that does not parse as
    // an array counts as an empty list, not an error. No key maker is supplied, as only the holder
    // list is consulted.
    SyncKeyRotation fresh(*settings, store, {});
    awaitTask(settings->save(setting::localSyncKeyHolders, QStringLiteral("{not an array")));
    EXPECT_FALSE(awaitTask(fresh.holdsSyncKey("abe")));
}

// ---------------------------------------------------------------- attestation

class FakeAccountKey : public VaultAccountKey {
  public:
    // The key's own work is stood in for below; the crypto service is only its wiring.
    explicit FakeAccountKey(CryptoService& crypto) : VaultAccountKey([] { return nullptr; }, crypto) {}
    QCoro::Task<std::optional<QString>> userEmail() override
    {
        const auto e = email;
        co_return e;
    }
    QCoro::Task<std::optional<QString>> identity() override
    {
        // Gives a value that depends on the key while unlocked and nothing while locked. It only
        // has to be stable for one account key.
        const auto id = unlocked
                            ? std::optional<QString>(QStringLiteral("sealed-") + pair().privateKey.left(80))
                            : std::optional<QString>();
        co_return id;
    }
    QCoro::Task<std::optional<QString>> storedPublicKey() override
    {
        const QString k = pair().publicKey;
        co_return k;
    }
    // The action runs only while unlocked and receives the key for the length of the call; when
    // locked the result is empty and the action is never called.
    QCoro::Task<std::optional<QString>>
    withPrivateKey(std::function<std::optional<QString>(const QString&)> action) override
    {
        co_return unlocked ? action(pair().privateKey) : std::nullopt;
    }
    // One pair for the whole run, since RSA generation is slow. `signedFor` uses the same pair, so
    // what the tests sign by hand counts as signed by this account.
    static const RsaKeyPair& pair()
    {
        static const RsaKeyPair p = RsaKeyService().generateKeyPair();
        return p;
    }
    std::optional<QString> email = QStringLiteral("me@example.com");
    bool unlocked = true;
};

class AttestationTest : public ::testing::Test {
  protected:
    qint64 now = 1'700'000'000'000;
    quorvan::test::DeviceCrypto crypto;
    // `account` and `service` take references to members declared above them, so `crypto` and
    // `store` must stay ahead of them. The service reads `now` through a lambda, which lets a test
    // move the clock after construction.
    FakeAccountKey account{crypto.crypto};
    InMemorySecureStore store;
    DeviceAttestationService service{account, crypto.rsa, store, [this] { return now; }};
    const QString key = QStringLiteral("-----BEGIN PUBLIC KEY-----\nAAAA\nBBBB\n-----END PUBLIC KEY-----\n");

    // Signs exactly the values it then writes into the record, so the signature is valid whatever
    // is passed in. A refusal in the table below is then due to the value itself, such as a
    // foreign user hash, and not to a broken signature.
    QString signedFor(qint64 attestedAt, const QString& id, const QString& k, const QString& hash)
    {
        const QString sig = crypto.rsa.signPss(DeviceAttestation::signedBytes(attestedAt, id, k, hash),
                                               FakeAccountKey::pair().privateKey);
        return DeviceAttestation{id, k, hash, attestedAt, sig}.encode();
    }
    bool verifies(const QString& text, const QString& id = "dev", const QString& k = QString())
    {
        return awaitTask(service.verify(text, id, k.isEmpty() ? key : k)).has_value();
    }
};

TEST_F(AttestationTest, Table)
{
    const QString me = hashUserId("me@example.com");
    EXPECT_TRUE(verifies(signedFor(now, "dev", key, me)));
    // Later checks use the cached account key: it must survive being handed out.
    EXPECT_TRUE(verifies(signedFor(now, "dev", key, me)));
    // The presented key has spaces where the signed one has line breaks. White space is dropped
    // before keys are compared, so the same key in another layout still matches.
    EXPECT_TRUE(verifies(signedFor(now, "dev", key, me), "dev", QString(key).replace("\n", " ")));
    EXPECT_FALSE(verifies(signedFor(now, "dev", key, me), "other"));
    EXPECT_FALSE(verifies(signedFor(now, "dev", key, me), "dev", key + "CCCC"));
    EXPECT_FALSE(verifies(signedFor(now, "dev", key, hashUserId("someone@else.org"))));
    // A record may be dated up to 60000 ms ahead of the local clock, the bound included, to allow
    // for clocks that disagree; one millisecond more is refused.
    EXPECT_TRUE(verifies(signedFor(now + 60'000, "dev", key, me)));
    EXPECT_FALSE(verifies(signedFor(now + 60'001, "dev", key, me))); // dated in the future
    QString tampered = signedFor(now, "dev", key, me);
    // Changes the date in the encoded text from 1700000000000 to 1699999999999 and leaves the
    // signature alone. The date itself would be acceptable, so only the signature check can catch
    // this.
    tampered.replace(QString::number(now), QString::number(now - 1));
    EXPECT_FALSE(verifies(tampered));
    EXPECT_FALSE(verifies(
        R"({"v":2,"deviceId":"dev","syncPublicKey":"k","userIdHash":"h","attestedAt":1,"signature":"s"})"));
    EXPECT_FALSE(DeviceAttestation::decode(
        QStringLiteral(R"({"v":1,"deviceId":"d","syncPublicKey":"k","userIdHash":"h","signature":"s"})")));
    // Without an account email there is no user hash to compare with, so even a record that passed
    // before is refused.
    account.email.reset();
    EXPECT_FALSE(verifies(signedFor(now, "dev", key, me)));
}

TEST(AttestationVectors, SignedBytesAndTextForm)
{
    // What gets signed is a JSON array with a fixed label first and the time last, and the key has
    // all white space removed, including the blanks inside its BEGIN and END lines. Changing the
    // order or the stripping would invalidate every attestation already issued.
    EXPECT_EQ(
        DeviceAttestation::signedBytes(42, "dev",
                                       "-----BEGIN PUBLIC KEY-----\nAB CD\n-----END PUBLIC KEY-----\n", "h"),
        R"(["quorvan-device-attestation-v1",1,"dev","-----BEGINPUBLICKEY-----ABCD-----ENDPUBLICKEY-----","h",42])");
    EXPECT_EQ(
        (DeviceAttestation{"d", "k", "h", 7, "s"}.encode()),
        R"({"v":1,"deviceId":"d","syncPublicKey":"k","userIdHash":"h","attestedAt":7,"signature":"s"})");
}

TEST_F(AttestationTest, SelfAttestationIsReusedUntilAPairing)
{
    const auto first = awaitTask(service.selfAttestation("dev", key));
    ASSERT_TRUE(first);
    // Before a pairing has been noted the attestation is dated 0, not with the current clock.
    EXPECT_EQ(DeviceAttestation::decode(first)->attestedAt, 0);
    // PSS normally mixes a random salt into each signature, so identical text points to the kept
    // attestation being returned and not a new one being signed.
    EXPECT_EQ(awaitTask(service.selfAttestation("dev", key)), first);
    now += 5000;
    // Noting a pairing at the moved clock makes the next attestation carry that time,
    // 1700000005000, in place of 0.
    awaitTask(service.notePaired());
    const auto second = awaitTask(service.selfAttestation("dev", key));
    EXPECT_EQ(DeviceAttestation::decode(second)->attestedAt, now);
    EXPECT_TRUE(verifies(*second));
    account.email.reset();
    // A kept attestation is not handed out once the account email is gone.
    EXPECT_FALSE(awaitTask(service.selfAttestation("dev", key)));
    awaitTask(service.clear());
    EXPECT_TRUE(store.snapshot().isEmpty());
}

// ---------------------------------------------------------------- registries

// Attestation "at:<ms>" is valid for any device and key; anything else is not.
class TableVerifier : public AttestationVerifier {
  public:
    // The text and ids are taken by value because a coroutine may run after its caller's
    // temporaries are gone; its frame then owns copies.
    QCoro::Task<std::optional<DeviceAttestation>> verify(std::optional<QString> text, QString deviceId,
                                                         QString publicKey) override
    {
        if (!text || !text->startsWith("at:")) {
            co_return std::nullopt;
        }
        // Skips the three characters of "at:", so "at:500" yields 500. The device id and key are
        // echoed back, which means a test controls only the time and the validity.
        co_return DeviceAttestation{deviceId, publicKey, "h", text->mid(3).toLongLong(), "s"};
    }
};

db::AllowedDevice device(const QString& id, const QString& key, qint64 pairedAt,
                         std::optional<QString> attestation = {})
{
    db::AllowedDevice d;
    d.deviceId = id;
    d.deviceName = "name-" + id;
    d.publicKey = key;
    d.pairedAt = pairedAt;
    // Set to false on purpose: a device adopted from a roster must end up with auto-sync on, and
    // this shows that the value does not come from the incoming row.
    d.autoSync = false;
    d.attestation = attestation;
    return d;
}

class RegistryTest : public DbTest {
  protected:
    void SetUp() override
    {
        DbTest::SetUp();
        // The two callbacks collect ids in the order they are reported: the first for devices
        // adopted in a merge, the second for devices switched off by a peer's retirement. The
        // clock is the fixture's `now`.
        registry = std::make_unique<AllowedDevicesRegistry>(
            *database, [this](const QStringList& ids) { adopted += ids; },
            [this](const QStringList& ids) { switchedOff += ids; }, [this] { return now; });
    }
    QStringList merge(const QList<db::AllowedDevice>& remote)
    {
        return awaitTask(registry->mergeDeviceList(remote, verifier, "self"));
    }
    bool active(const QString& id)
    {
        // False both for a switched-off device and for one that is not in the table, so a test
        // that cares about the difference must fetch the row itself.
        const auto d = awaitTask(registry->getDevice(id));
        return d && d->isActive;
    }
    qint64 now = 10'000;
    TableVerifier verifier;
    std::unique_ptr<AllowedDevicesRegistry> registry;
    QStringList adopted, switchedOff;
};

TEST_F(RegistryTest, RosterMergeAdoptsOnlyAttestedNewDevices)
{
    db::AllowedDevice titled = device("new", "K1", 5, "at:5");
    titled.vaultTitle = "Home";
    db::AllowedDevice inactive = device("off", "K2", 5, "at:5");
    inactive.isActive = false;
    // Each refused row lacks one thing: "self" is the local device, "bare" has no attestation,
    // "nokey" has an empty public key and "off" is inactive. Only "new" passes all the conditions.
    EXPECT_EQ(merge({device("self", "K0", 1, "at:1"), device("bare", "K3", 5), device("nokey", "", 5, "at:5"),
                     inactive, titled}),
              QStringList{"new"});
    EXPECT_EQ(adopted, QStringList{"new"});
    const auto d = awaitTask(registry->getDevice("new"));
    EXPECT_TRUE(d->autoSync);
    EXPECT_EQ(d->vaultTitle, "Home");
    EXPECT_FALSE(awaitTask(registry->getDevice("self")));
}

TEST_F(RegistryTest, RetiredDeviceComesBackOnlyWhenAttestedAfterTheRetirement)
{
    awaitTask(registry->retired().retire("r", RetiredDeviceRecord::handoff, "user-initiated removal", 100));
    // The attestation must be strictly later than the retirement: retired at 100, a proof from 100
    // is not enough and one from 101 is. Coming back also removes the retirement record.
    EXPECT_TRUE(merge({device("r", "K", 1, "at:100")}).isEmpty());
    EXPECT_EQ(merge({device("r", "K", 1, "at:101")}), QStringList{"r"});
    EXPECT_FALSE(awaitTask(registry->retired().isRetired("r")));
    // The last argument names the successor. A device that was superseded does not return through
    // a roster, however late its attestation.
    awaitTask(
        registry->retired().retire("s", RetiredDeviceRecord::handoff, "wipe-supersede", 100, QString("t")));
    EXPECT_TRUE(merge({device("s", "K9", 1, "at:999")}).isEmpty());
}

TEST_F(RegistryTest, SwitchedOffRowsAndPeerSwitchOffs)
{
    awaitTask(registry->addDevice(device("d", "K", 1, "at:1")));
    db::AllowedDevice off = device("d", "K", 1, "at:1");
    off.isActive = false;
    // An inactive row in a peer's roster does not switch off a device that is active here; only
    // the retired list can do that.
    EXPECT_TRUE(merge({off}).isEmpty());
    EXPECT_TRUE(active("d"));
    awaitTask(registry->removeDevice("d", "test"));
    now = 20'000;
    // Removing a device that is already off keeps the first switch-off time, 10000 and not 20000.
    // Moving it forward would raise the bar for the attestation that brings the device back, here
    // 10001.
    awaitTask(registry->removeDevice("d", "again"));
    EXPECT_EQ(awaitTask(registry->getDevice("d"))->deactivatedAt, 10'000);
    EXPECT_TRUE(merge({device("d", "K", 1, "at:10000")}).isEmpty());
    EXPECT_EQ(merge({device("d", "K", 1, "at:10001")}), QStringList{"d"});
    EXPECT_TRUE(active("d"));
    // An attestation vouches for one particular key, so replacing the key has to drop it.
    awaitTask(registry->updatePublicKey("d", "K2"));
    EXPECT_FALSE(awaitTask(registry->getDevice("d"))->attestation);
}

TEST_F(RegistryTest, RetiredListMerge)
{
    awaitTask(registry->addDevice(device("bare", "K1", 1)));
    awaitTask(registry->addDevice(device("late", "K2", 1, "at:500")));
    awaitTask(registry->addDevice(device("early", "K3", 1, "at:50")));
    awaitFuture(
        database->execute("INSERT INTO version_vectors (device_id, last_sequence_seen) VALUES ('early', 3)"));
    const auto removal = [](const QString& id, qint64 at,
                            const QString& confidence = RetiredDeviceRecord::handoff) {
        return RetiredDeviceRecord{id, std::nullopt, at, confidence,
                                   QStringLiteral("user-initiated removal")};
    };
    // A retirement dated 100 acts only on "early", whose attestation from 50 is older. "late" was
    // attested at 500, after the removal; "bare" has no attestation to weigh against it; and a
    // peer cannot retire the local device. Switching off also clears the device's version vector
    // rows.
    const QStringList off = awaitTask(registry->mergeRemoteRetired(
        {removal("bare", 100), removal("late", 100), removal("early", 100), removal("self", 100)}, verifier,
        "self"));
    EXPECT_EQ(off, QStringList{"early"});
    EXPECT_EQ(switchedOff, QStringList{"early"});
    EXPECT_FALSE(active("early"));
    EXPECT_TRUE(active("bare"));
    EXPECT_TRUE(active("late"));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM version_vectors WHERE device_id = 'early'"), 0);
    EXPECT_FALSE(awaitTask(registry->retired().isRetired("self")));

    // Confidence: gc never overwrites handoff; handoff overwrites gc and keeps the local reason.
    RetiredDevicesRegistry& retired = registry->retired();
    awaitTask(retired.retire("g", RetiredDeviceRecord::gc, "unreachable-gc", 5));
    awaitTask(retired.mergeRemote(
        {RetiredDeviceRecord{"g", std::nullopt, 7, RetiredDeviceRecord::handoff, std::nullopt}}, {}, {},
        "self"));
    const auto g = awaitTask(retired.retiredMap()).value("g");
    EXPECT_EQ(g.confidence, RetiredDeviceRecord::handoff);
    EXPECT_EQ(g.reason, "unreachable-gc");
    // A weaker gc record arriving later changes nothing, so the retirement time stays at 7 from
    // the handoff and does not become 9.
    awaitTask(retired.mergeRemote({removal("g", 9, RetiredDeviceRecord::gc)}, {}, {}, "self"));
    EXPECT_EQ(awaitTask(retired.retiredMap()).value("g").retiredAt, 7);
}

TEST_F(RegistryTest, SupersessionOfAnActiveDeviceNeedsANewerAttestationOfItsSuccessor)
{
    awaitTask(registry->addDevice(device("old", "K1", 1, "at:50")));
    awaitTask(registry->addDevice(device("new", "K2", 1, "at:40")));
    const RetiredDeviceRecord superseded{"old", QString("new"), 100, RetiredDeviceRecord::handoff,
                                         QString("wipe-supersede")};
    // The successor's attestation from 40 is older than the 50 of the device it claims to replace,
    // so the supersession is ignored. Once the successor is attested at 60, the same record
    // switches the old device off.
    EXPECT_TRUE(awaitTask(registry->mergeRemoteRetired({superseded}, verifier, "self")).isEmpty());
    awaitTask(registry->acceptAttestation("new", QString("at:60"), verifier));
    EXPECT_EQ(awaitTask(registry->mergeRemoteRetired({superseded}, verifier, "self")), QStringList{"old"});
}

TEST_F(RegistryTest, AttestationOnlyMovesForward)
{
    awaitTask(registry->addDevice(device("d", "K", 1, "at:50")));
    // With 50 on record, an older proof, an unreadable one and one for an unknown device all
    // return false; only a newer valid proof replaces what is stored.
    EXPECT_FALSE(awaitTask(registry->acceptAttestation("d", QString("at:40"), verifier)));
    EXPECT_FALSE(awaitTask(registry->acceptAttestation("d", QString("bogus"), verifier)));
    EXPECT_FALSE(awaitTask(registry->acceptAttestation("missing", QString("at:60"), verifier)));
    EXPECT_TRUE(awaitTask(registry->acceptAttestation("d", QString("at:60"), verifier)));
}

TEST_F(RegistryTest, CollapseKeepsTheNewestPairingPerKey)
{
    awaitTask(registry->addDevice(device("a", "K", 5)));
    awaitTask(registry->addDevice(device("b", "K", 5)));
    awaitTask(registry->addDevice(device("c", "K", 3)));
    awaitTask(registry->addDevice(device("x", "L", 3)));
    // Devices "a", "b" and "c" share key "K". The pairing from 3 loses to those from 5, and of the
    // two that tie at 5 exactly one, "b", is kept. "x" has a key of its own and is untouched. The
    // result is sorted because its order is not part of the expectation.
    QStringList removed = awaitTask(registry->collapseDuplicateKeyDevices());
    removed.sort();
    EXPECT_EQ(removed, (QStringList{"a", "c"}));
    EXPECT_TRUE(active("b"));
    EXPECT_TRUE(active("x"));
}

TEST_F(RegistryTest, GarbageCollectionCountsFromPairingWhenNeverSynced)
{
    // Thirty days in milliseconds. The clock is set to three such months so that dates one and two
    // months back stay positive.
    const qint64 month = 2'592'000'000;
    now = 3 * month;
    RetiredDevicesRegistry& retired = registry->retired();
    // "stale" was last synced exactly one month ago, so the limit is inclusive. Devices that never
    // synced are judged by their pairing date, and "unknown", which has neither date, is
    // collected. "live" is exempt through the fourth argument although its last sync is 0. The
    // result keeps the order of the input.
    const QStringList gone = awaitTask(
        retired.garbageCollect({"fresh", "stale", "neverSyncedNew", "neverSyncedOld", "unknown", "live"},
                               month, {{"fresh", now - 5}, {"stale", now - month}, {"live", 0}}, {"live"},
                               {{"neverSyncedNew", now - 10}, {"neverSyncedOld", now - 2 * month}}));
    EXPECT_EQ(gone, (QStringList{"stale", "neverSyncedOld", "unknown"}));
    EXPECT_EQ(awaitTask(retired.retiredMap()).value("stale").reason, "unreachable-gc");
    awaitTask(retired.retire("w", "handoff", RetiredDevicesRegistry::kWipeRepaired));
    // Picks retirements by their reason: "w" is returned, while the ones just collected as
    // "unreachable-gc" are not.
    EXPECT_EQ(awaitTask(retired.purgeEmailSweepRetirements()), QStringList{"w"});
}

TEST_F(RegistryTest, RosterAndRecordJson)
{
    Json entry = rosterEntryToJson(device("d", "K", 5, "at:1"));
    EXPECT_EQ(entry.dump(),
              R"({"deviceId":"d","deviceName":"name-d","publicKey":"K","pairedAt":5,"lastSyncAt":null,)"
              R"("autoSync":false,"isActive":true,"userEmail":null,"attestation":"at:1"})");
    // One blank and 60 letters come back as 50 letters, so the title is trimmed before it is cut;
    // cutting first would leave 49.
    entry["vaultTitle"] = std::string(" ") + std::string(60, 't');
    EXPECT_EQ(rosterEntryFromJson(entry).vaultTitle, QString(50, 't'));
    entry.erase("pairedAt");
    EXPECT_THROW(rosterEntryFromJson(entry), SyncDataError);
    // A fractional time is cut to 5, and a record without a confidence counts as a handoff. The
    // retired id has no default, so leaving it out is an error.
    EXPECT_EQ(RetiredDeviceRecord::fromJson(Json::parse(R"({"retiredId":"r","retiredAt":5.7})")),
              (RetiredDeviceRecord{"r", std::nullopt, 5, RetiredDeviceRecord::handoff, std::nullopt}));
    EXPECT_THROW(RetiredDeviceRecord::fromJson(Json::parse(R"({"retiredAt":5})")), SyncDataError);
}

} // namespace
