/*
 * Covers how a device gets its identity and how that identity is shown to the user.
 * DeviceInfoService keeps the id, the previous id and the name in a secure store;
 * DeviceLabelResolver turns ids into readable labels from a set of sources; DeviceLabels joins the
 * two and signals when names change. The stores and device lists are in-memory doubles, some of
 * which delay their answers so that the order of asynchronous steps can be tested.
 */
#include "foundation/crypto/kdf.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/device_info_service.h"
#include "services/app/device_label_resolver.h"
#include "services/app/device_labels.h"
#include "support/await_task.h"
#include "support/device_label_doubles.h"
#include "support/test_env.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QUuid>

namespace quorvan {
namespace {

using test::awaitTask;

// Counts reads and yields between read and write, so overlapping first reads really overlap.
class SlowStore : public InMemorySecureStore {
  public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        ++reads;
        // The value is fetched before the pause, so a second reader that starts during it also
        // sees an empty store. A service that simply read and then wrote would make two ids.
        auto value = co_await InMemorySecureStore::read(key);
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return value;
    }
    int reads = 0;
};

TEST(DeviceInfoServiceTest, FirstReadMakesTheIdOnceEvenWhenReadsOverlap)
{
    SlowStore store;
    DeviceInfoService service(store);
    // Both tasks are started before either is awaited; awaiting the first here would remove the
    // overlap.
    auto first = service.getDeviceId();
    auto second = service.getDeviceId();
    const QString a = awaitTask(std::move(first));
    const QString b = awaitTask(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(QUuid::fromString(a).isNull());
    EXPECT_EQ(store.snapshot().value(QStringLiteral("device_id")), a);
    EXPECT_EQ(awaitTask(service.getDeviceId()), a);
    // A new service over the same store has nothing in memory, so an equal id proves that it was
    // stored.
    EXPECT_EQ(awaitTask(DeviceInfoService(store).getDeviceId()), a);
}

TEST(DeviceInfoServiceTest, RegenerateKeepsThePreviousIdOnlyWhenThereWasOne)
{
    InMemorySecureStore store;
    DeviceInfoService service(store);
    // With an empty store there is no id to set aside, so no previous one is written. The second
    // call moves `fresh` there.
    const QString fresh = awaitTask(service.regenerateDeviceId());
    EXPECT_FALSE(store.snapshot().contains(QStringLiteral("previous_device_id")));
    const QString next = awaitTask(service.regenerateDeviceId());
    EXPECT_NE(fresh, next);
    EXPECT_EQ(awaitTask(service.getPreviousDeviceId()), fresh);
    EXPECT_EQ(awaitTask(service.getDeviceId()), next);
    awaitTask(service.clearPreviousDeviceId());
    EXPECT_EQ(awaitTask(service.getPreviousDeviceId()), std::nullopt);
}

TEST(DeviceInfoServiceTest, NameDefaultsToLinuxDeviceAndStoreFailuresReachTheCaller)
{
    InMemorySecureStore store;
    DeviceInfoService service(store);
    EXPECT_EQ(awaitTask(service.getDeviceName()), QStringLiteral("Linux Device"));
    // Written behind the service's back: the default returned above must not have been kept as the
    // name, or "Desk" would not show up.
    awaitTask(store.write(QStringLiteral("device_name"), QStringLiteral("Desk")));
    EXPECT_EQ(awaitTask(service.getDeviceName()), QStringLiteral("Desk"));
    EXPECT_EQ(service.label(), QStringLiteral("Desk"));
    store.setFailing(true);
    // This service has not read its id yet, so the call has to go to the store. The failure must
    // come through and not be taken for a missing id, which would give the device a new identity.
    EXPECT_THROW(awaitTask(service.getDeviceId()), SecureStoreError);
}

TEST(DeviceShortCodeTest, Examples)
{
    EXPECT_EQ(deviceShortCode(QString()), QStringLiteral("----"));
    // BA78 is the start of the SHA-256 digest of "abc" in upper-case hex. An empty id gets dashes
    // instead of a digest.
    EXPECT_EQ(deviceShortCode(QStringLiteral("abc")), QStringLiteral("BA78"));
}

TEST(NormalizeEmailTest, TrimsAndLowerCases)
{
    EXPECT_EQ(normalizeEmail(QStringLiteral(" Ann.Lee@Example.ORG ")), QStringLiteral("ann.lee@example.org"));
}

class DeviceLabelResolverTest : public ::testing::Test {
  protected:
    // The id p1 is both a paired device and a contact, so the tests can see which source wins. c2
    // is a contact with an empty email.
    DeviceLabelSources sources()
    {
        DeviceLabelSources s;
        s.thisDeviceName = QStringLiteral("Linux Device");
        s.thisDeviceId = QStringLiteral("abc");
        s.pairedDevices = [] {
            return QList<DeviceLabelSources::PairedDevice>{{QStringLiteral("p1"), QStringLiteral("Laptop")}};
        };
        s.contactById = [](const QString& id) -> std::optional<DeviceLabelSources::Contact> {
            if (id == QLatin1String("p1") || id == QLatin1String("c1")) {
                return DeviceLabelSources::Contact{QStringLiteral("Ann"), QStringLiteral("ann@example.org")};
            }
            if (id == QLatin1String("c2")) {
                return DeviceLabelSources::Contact{QStringLiteral("Bob"), QString()};
            }
            return std::nullopt;
        };
        return s;
    }
};

TEST_F(DeviceLabelResolverTest, Labels)
{
    const DeviceLabelResolver r(sources());
    EXPECT_EQ(r.label(QStringLiteral("abc")), QStringLiteral("Linux Device \u00B7 BA78"));
    // Pairing goes before contacts: p1 is "Laptop", not "Ann". An id no source knows, like zz, is
    // shown as its bare short code without a separator.
    EXPECT_EQ(r.label(QStringLiteral("p1")),
              QStringLiteral("Laptop \u00B7 ") + deviceShortCode(QStringLiteral("p1")));
    EXPECT_EQ(r.label(QStringLiteral("c1")),
              QStringLiteral("Ann \u00B7 ") + deviceShortCode(QStringLiteral("c1")));
    EXPECT_EQ(r.label(QStringLiteral("zz")), deviceShortCode(QStringLiteral("zz")));
    EXPECT_EQ(r.nameFor(QString()), std::nullopt);
}

TEST_F(DeviceLabelResolverTest, ContactEmailOnlyForContactsThatAreNotOwnDevices)
{
    const DeviceLabelResolver r(sources());
    // The contact lookup does hold an address for p1, but being paired makes it the user's own
    // device. For c2 the empty address comes back as no value, not as an empty string.
    EXPECT_EQ(r.contactEmailFor(QStringLiteral("p1")), std::nullopt);
    EXPECT_EQ(r.contactEmailFor(QStringLiteral("abc")), std::nullopt);
    EXPECT_EQ(r.contactEmailFor(std::nullopt), std::nullopt);
    EXPECT_EQ(r.contactEmailFor(QStringLiteral("c2")), std::nullopt);
    EXPECT_EQ(r.contactEmailFor(QStringLiteral("c1")), QStringLiteral("ann@example.org"));
}

// The labels name this device once its identity has answered, however late, and tell their
// views each time what they name changed.
TEST(DeviceLabelsTest, NameThisDeviceOnceItsIdentityAnswersAndTellWhenNamesChange)
{
    test::HeldSecureStore store;
    DeviceInfoService device(store);
    auto listed = std::make_unique<test::ListedDevices>();
    // Taken before the move, since `listed` is null afterwards. The reference is good only as long
    // as `labels` keeps the object alive.
    test::ListedDevices& others = *listed;
    DeviceLabels labels(device, std::move(listed));
    QSignalSpy changes(&labels, &DeviceLabels::changed);
    EXPECT_FALSE(labels.knowsThisDevice());

    store.release();
    ASSERT_TRUE(test::waitUntil([&] { return labels.knowsThisDevice(); }));
    EXPECT_EQ(changes.count(), 1);
    const QString id = test::awaitTask(device.getDeviceId());
    EXPECT_EQ(labels.resolver().label(id), QStringLiteral("Linux Device \u00B7 ") + deviceShortCode(id));

    others.paired << DeviceLabelSources::PairedDevice{QStringLiteral("laptop"), QStringLiteral("Laptop")};
    // Changing the list sends nothing by itself, so the signal is emitted by hand. The count is
    // checked without waiting, so `labels` has to pass it on within the emit.
    Q_EMIT others.changed();
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(labels.resolver().nameFor(QStringLiteral("laptop")), QStringLiteral("Laptop"));

    // A new id (local sync's wipe) is this device from then on; the old one is no longer.
    const QString renewed = test::awaitTask(device.regenerateDeviceId());
    // The new id may reach the labels after the regenerate task has finished, hence the polling.
    // The count of 3 allows one signal for the whole renewal.
    ASSERT_TRUE(test::waitUntil([&] { return labels.resolver().nameFor(renewed).has_value(); }));
    EXPECT_EQ(changes.count(), 3);
    EXPECT_EQ(labels.resolver().nameFor(id), std::nullopt);
}

} // namespace
} // namespace quorvan
