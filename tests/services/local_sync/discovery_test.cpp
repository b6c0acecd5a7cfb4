/*
 * Checks how a device announces itself and how others read the announcement. The first tests cover
 * the sealed label: its size limit, its split into numbered parts and its binding to key and
 * device id. Next come the static helpers that choose a name, protocol and host, then two
 * discovery services that find each other over an in-memory bus. The last test follows the
 * remembered peer versions through saving, reloading and clearing.
 */
#include "fakes/in_memory_discovery_bus.h"
#include "foundation/worker/crypto_service.h"
#include "services/local_sync/sync_discovery_service.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QCoro/QCoroFuture>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan::sync::test {
namespace {

using quorvan::test::awaitTask;

// The key is one character repeated 32 times, so separate calls with the same `fill` give ciphers
// that open each other's labels, while another `fill` stands for a foreign vault.
DiscoveryLabelCipher cipher(char fill = 'k')
{
    return DiscoveryLabelCipher::derive(SecretKey(QByteArray(32, fill)));
}

TEST(DiscoveryLabel, OpensOnlyWithTheSameKeyAndDeviceId)
{
    const auto sealed = cipher().seal(DiscoveryLabel{"Laptop", QStringLiteral("Family")}, "device-a");
    EXPECT_EQ(cipher().open(sealed, "device-a"), (DiscoveryLabel{"Laptop", QStringLiteral("Family")}));
    // The device id is bound into the seal: the right key alone does not open a label copied into
    // another device's advert.
    EXPECT_EQ(cipher().open(sealed, "device-b"), std::nullopt);
    EXPECT_EQ(cipher('x').open(sealed, "device-a"), std::nullopt);
}

TEST(DiscoveryLabel, LongTitleIsCutBeforeTheName)
{
    const QString name(100, QLatin1Char('n'));
    const QByteArray json =
        DiscoveryLabelCipher::encode(DiscoveryLabel{name, QString(500, QLatin1Char('t'))});
    // Name and title are plain ASCII, one byte per letter, so the cut can land exactly on the
    // limit. The 100-letter name survives whole and the title takes the entire loss.
    EXPECT_EQ(json.size(), DiscoveryLabelCipher::kMaxJsonBytes);
    EXPECT_TRUE(json.contains(name.toUtf8()));
    const QByteArray nameOnly =
        DiscoveryLabelCipher::encode(DiscoveryLabel{QString(500, QLatin1Char('n')), "t"});
    // A name too long by itself is cut as well, but only once the title has been emptied.
    EXPECT_LE(nameOnly.size(), DiscoveryLabelCipher::kMaxJsonBytes);
    EXPECT_TRUE(nameOnly.contains("\"t\":\"\""));
}

TEST(DiscoveryLabel, FullLabelTravelsInThreePartsAndAGapStopsTheJoin)
{
    const auto sealed = cipher().seal(DiscoveryLabel{QString(500, QLatin1Char('n')), std::nullopt}, "d");
    ASSERT_EQ(sealed.size(), 3);
    // The sealed text is 680 characters long: two full parts of 240 and a rest of 200.
    EXPECT_EQ(sealed.value("n0").size(), 240);
    EXPECT_EQ(sealed.value("n1").size(), 240);
    EXPECT_EQ(sealed.value("n2").size(), 200);
    QMap<QString, QString> gap = sealed;
    gap.remove("n1");
    // Joining counts up from n0 and stops at the first missing part, so n2 is left out although it
    // is present. What remains is a cut-off text, which fails to open instead of giving a partial
    // label.
    EXPECT_EQ(DiscoveryLabelCipher::joinSealed(gap), sealed.value("n0"));
    EXPECT_EQ(cipher().open(gap, "d"), std::nullopt);
}

TEST(SyncDiscovery, InstanceNameTakesEightCharacters)
{
    EXPECT_EQ(SyncDiscoveryService::instanceName("0123456789abcdef"), "Quorvan-01234567");
    // An id shorter than eight characters is used whole, without padding.
    EXPECT_EQ(SyncDiscoveryService::instanceName("abc"), "Quorvan-abc");
}

struct ProtoCase {
    const char* name;
    // nullopt stands for an entry the peer did not announce.
    std::optional<QString> minProto, proto, version;
    // nullopt means the peer is refused; otherwise this is the protocol number reported for it.
    std::optional<int> expected;
};
class PeerProtocol : public ::testing::TestWithParam<ProtoCase> {};
TEST_P(PeerProtocol, AcceptsCompatiblePeers)
{
    const auto& c = GetParam();
    EXPECT_EQ(SyncDiscoveryService::peerProtocol(c.minProto, c.proto, c.version), c.expected);
}
// A peer at 8 that still accepts 7 is taken and reported as 8, while one that demands at least 8
// is refused. Without protocol entries, an app version of 6 is refused, and a peer that says
// nothing counts as 7.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerProtocol,
    ::testing::Values(ProtoCase{"Newer", "7", "8", std::nullopt, 8},
                      ProtoCase{"NewerOnly", "8", "8", std::nullopt, std::nullopt},
                      ProtoCase{"OldVersion", std::nullopt, std::nullopt, "6", std::nullopt},
                      ProtoCase{"NothingSaid", std::nullopt, std::nullopt, std::nullopt, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncDiscovery, ResolvesHostPreferringIPv4)
{
    // An IPv4 address wins wherever it stands in the list. With only IPv6 the host name is
    // preferred, without its trailing dot. The last argument set to true puts the name ahead even
    // of IPv4.
    EXPECT_EQ(SyncDiscoveryService::resolveHost({"fe80::1", "10.0.0.2"}, "box.local.", false), "10.0.0.2");
    EXPECT_EQ(SyncDiscoveryService::resolveHost({"fe80::1"}, "box.local.", false), "box.local");
    EXPECT_EQ(SyncDiscoveryService::resolveHost({"fe80::1"}, "", false), "[fe80::1]");
    EXPECT_EQ(SyncDiscoveryService::resolveHost({}, "", false), std::nullopt);
    EXPECT_EQ(SyncDiscoveryService::resolveHost({"10.0.0.2"}, "box.local.", true), "box.local");
}

// The order of the members matters: the backends come from the bus, and the services hold
// references to the backends, so each must be built after, and destroyed before, what it uses.
class DiscoveryBusTest : public ::testing::Test {
  protected:
    // Stands in for the services' waits and finishes at once, so their delays cost the tests no
    // time.
    QCoro::Task<void> noSleep(qint64) { co_return; }
    InMemoryDiscoveryBus bus;
    std::unique_ptr<InMemoryDiscoveryBackend> a = bus.backend("10.0.0.1");
    std::unique_ptr<InMemoryDiscoveryBackend> b = bus.backend("10.0.0.2");
    // Ids in this set count as the user's own devices, so device-b belongs in the own list and not
    // in the sharing list.
    QSet<QString> own{"device-b"};
    SyncDiscoveryService::OwnDeviceTest test = [this](DiscoveredDevice d) -> QCoro::Task<bool> {
        co_return own.contains(d.deviceId);
    };
    SyncDiscoveryService browsing{*a, test, [this](qint64 ms) { return noSleep(ms); }};
    SyncDiscoveryService advertising{*b, test, [this](qint64 ms) { return noSleep(ms); }};
};

TEST_F(DiscoveryBusTest, SortsFoundDevicesAndDropsLostOnes)
{
    QSignalSpy ownLists(&browsing, &SyncDiscoveryService::devicesChanged);
    QSignalSpy sharingLists(&browsing, &SyncDiscoveryService::sharingDevicesChanged);
    browsing.startBrowsing();
    awaitTask(advertising.startAdvertising(QStringLiteral("1.0"), "device-b", "Linux Device", 18441,
                                           {{"n0", "sealed"}}));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return browsing.currentOwnDevices().size() == 1; }));
    const DiscoveredDevice found = browsing.currentOwnDevices().front();
    EXPECT_EQ(found.host, "10.0.0.2");
    EXPECT_EQ(found.port, 18441);
    EXPECT_EQ(found.protocol, 7);
    EXPECT_EQ(found.appVersion, "1.0");
    EXPECT_EQ(found.labelParts.value("n0"), "sealed");
    EXPECT_TRUE(browsing.currentSharingDevices().isEmpty());
    // Counted before the advert goes away, because losing an own device must not announce the
    // sharing list again.
    const int sharingEmits = sharingLists.count();
    awaitTask(advertising.stopAdvertising());
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return browsing.currentOwnDevices().isEmpty(); }));
    EXPECT_EQ(sharingLists.count(), sharingEmits);
}

TEST_F(DiscoveryBusTest, OwnAdvertIsNotListedAndOtherEnvironmentsAreIgnored)
{
    ResolvedService service;
    service.addresses = {"10.0.0.9"};
    service.port = 1;
    service.txt = {{"deviceId", "x"}, {"deviceName", "X"}, {"env", "dev"}};
    EXPECT_EQ(browsing.deviceFromService(service), std::nullopt);
    service.txt["env"] = "";
    EXPECT_NE(browsing.deviceFromService(service), std::nullopt);
    // Once this service advertises as x itself, the very advert it accepted a moment ago is
    // recognised as its own and dropped.
    awaitTask(browsing.startAdvertising(std::nullopt, "x", "X", 1, {}));
    EXPECT_EQ(browsing.deviceFromService(service), std::nullopt);
}

TEST(PeerAppVersions, KeepsTheHundredLatestAndSavesOnlyChanges)
{
    auto vault = quorvan::test::TestVault::build().named("peer-versions").open();
    SettingsStore& settings = vault->settings();
    PeerAppVersions versions(settings);
    QList<DiscoveredDevice> devices;
    // One device more than is kept: d0, the earliest noted, falls out, and d1 to d100 remain.
    for (int i = 0; i < 101; ++i) {
        DiscoveredDevice d;
        d.deviceId = QStringLiteral("d%1").arg(i);
        d.appVersion = "1.0";
        devices.append(d);
    }
    awaitTask(versions.note(devices));
    EXPECT_EQ(versions.versionOf("d0"), std::nullopt);
    EXPECT_EQ(versions.versionOf("d100"), "1.0");
    // A second object over the same settings starts without the first one's memory, so finding d1
    // proves that note() saved it.
    PeerAppVersions reloaded(settings);
    awaitTask(reloaded.load());
    EXPECT_EQ(reloaded.versionOf("d1"), "1.0");
    awaitTask(versions.clear());
    // Read from the database itself, to show that the stored entry is gone and not just the copy
    // in memory.
    EXPECT_EQ(vault->database().appSettings().read(setting::localSyncPeerAppVersions.name()).result(),
              std::nullopt);
}

} // namespace
} // namespace quorvan::sync::test
