// The "Updated by" line of an item in the application as main() builds it.

#include "services/app/device_info_service.h"
#include "support/app_fixture.h"
#include "support/await_task.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

QString updatedText(const AppFixture& app)
{
    const auto* label = app.find<QLabel>(QStringLiteral("updatedText"));
    return label ? label->text() : QString();
}

// An item this device saved names this device, by its name and code, and still does once the
// application has started again over the same vault.
TEST(ItemUpdatedBy, NamesThisDeviceAlsoAfterTheApplicationStartsAgain)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QStringLiteral("Bank")));
    const QString deviceId = awaitTask(app.registry().deviceInfoService().getDeviceId());
    const QString byThisDevice =
        QStringLiteral("Updated by ") + QString::fromLatin1(DeviceInfoService::kDefaultDeviceName) +
        QStringLiteral(" \u00B7 ") + deviceShortCode(deviceId) + QStringLiteral(" \u00B7 ");
    app.clickItem(QStringLiteral("Bank"));
    EXPECT_TRUE(app.waitUntil([&] { return updatedText(app).startsWith(byThisDevice); }))
        << updatedText(app).toStdString();

    ASSERT_NO_FATAL_FAILURE(app.restart());
    ASSERT_NO_FATAL_FAILURE(app.logIn());
    EXPECT_EQ(awaitTask(app.registry().deviceInfoService().getDeviceId()), deviceId);
    app.clickItem(QStringLiteral("Bank"));
    EXPECT_TRUE(app.waitUntil([&] { return updatedText(app).startsWith(byThisDevice); }))
        << updatedText(app).toStdString();
}

} // namespace
} // namespace quorvan::test
