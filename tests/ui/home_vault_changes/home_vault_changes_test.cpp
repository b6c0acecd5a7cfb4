// In a program of its own: the notice is process-wide, and view models that other home tests
// leave behind must not hear it.

#include "core/utils/vault_change_notifier.h"
#include "ui/home/home_fixture.h"

#include <QTest>

namespace quorvan::test {
namespace {

using HomeVaultChanges = HomeFixture;

TEST_F(HomeVaultChanges, ItemsWrittenElsewhereReloadTheListWhenAnnounced)
{
    addItem(QStringLiteral("Here"), QStringLiteral("note"));
    HomeViewModel& vm = makeViewModel();
    waitUntil([&] { return !vm.isInitializing() && !vm.isLoading(); });
    ASSERT_EQ(vm.items().size(), 1);

    // Written without this view model hearing of it, as a sync run or a peer's push would.
    addItem(QStringLiteral("Pulled in"), QStringLiteral("note"));
    VaultChangeNotifier::instance().announce(database->filePath(), {QStringLiteral("allowed_devices")});
    VaultChangeNotifier::instance().announce(database->filePath() + QStringLiteral(".other"),
                                             {QStringLiteral("items")});
    QTest::qWait(50);
    EXPECT_EQ(vm.items().size(), 1);
    VaultChangeNotifier::instance().announce(database->filePath(),
                                             {QStringLiteral("change_log"), QStringLiteral("items")});
    EXPECT_TRUE(waitUntil([&] { return vm.items().size() == 2; }));
}

} // namespace
} // namespace quorvan::test
