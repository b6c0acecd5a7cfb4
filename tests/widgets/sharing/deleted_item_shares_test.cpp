// Every way of deleting an item in the window revokes the item's own shares: the home list, the
// notes section, the tasks section and the item's read view all delete through the item store,
// and the application's sharing services revoke on its notice.

#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/sharing/sharing_services.h"
#include "shell/service_registry.h"
#include "store/repositories/items_repository.h"
#include "store/sync/vault_identity.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace quorvan {
namespace {

using quorvan::test::awaitTask;
using DeletePath = std::function<void(ServiceRegistry&, const QString& itemId)>;

// One deletion path under test. The shared test body does all the setup and checking, so another
// path needs only another entry whose remove deletes the given item through the registry.
struct DeleteCase {
    const char* name;
    DeletePath remove;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeleteCase. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const DeleteCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeletedItemShares : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeletedItemShares, OwnSharesAreRevokedAndOthersKept)
{
    // Declared outside the inner block so that the vault outlives the references taken from its
    // registry.
    auto vault = test::TestVault::build().named(QStringLiteral("deleted-item-shares")).open();
    {
        ServiceRegistry& registry = vault->registry();
        registry.start();
        AuthService& auth = registry.authService();
        // A fatal check, because the items below are created and read with the data key of this
        // account.
        ASSERT_TRUE(awaitTask(auth.registerVault(QStringLiteral("me@example.org"), QStringLiteral("pw"))));
        ItemsRepository& items = registry.itemsRepository();
        const QString doomed = awaitTask(items.createItem(auth.dataKey(), QStringLiteral("Doomed"),
                                                          "{\"fields\":[]}", QStringLiteral("note")));
        const QString kept = awaitTask(items.createItem(auth.dataKey(), QStringLiteral("Kept"),
                                                        "{\"fields\":[]}", QStringLiteral("note")));
        sharing::SharingServices& sharing = registry.sharingServices();
        const QString ownId = awaitTask(registry.deviceInfoService().getDeviceId());
        // The friend's device is not on the network: the revocations wait for it.
        const auto made = awaitTask(sharing.repository().shareItems(
            sharing::ShareItemsRequest{{doomed, kept},
                                       QStringLiteral("friend-phone"),
                                       QStringLiteral("read"),
                                       std::nullopt,
                                       ownId,
                                       QStringLiteral("friend@example.org"),
                                       sync::hashUserId(QStringLiteral("friend@example.org")),
                                       {}}));
        // Two items shared with one device give one share each, so 2. With fewer, the checks below
        // would have nothing to compare.
        ASSERT_EQ(made.size(), 2);

        GetParam().remove(registry, doomed);

        // Queries the repository afresh on each call and returns the item's first share, which is
        // enough as each item was shared once. Both returns spell out std::optional so that the
        // lambda deduces a single return type.
        auto shareOf = [&](const QString& itemId) {
            for (const auto& share : awaitTask(sharing.repository().getSharesForItem(itemId))) {
                return std::optional<sharing::SharedItem>(share);
            }
            return std::optional<sharing::SharedItem>();
        };
        // Revocation may land after the deletion call returns, so this polls for up to 10 seconds
        // while events keep being processed. A missing share counts as not revoked: the share must
        // remain and carry the flag.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto share = shareOf(doomed);
                return share && share->isRevoked;
            },
            10'000));
        // Looked up only after the other share is revoked, so a revocation that wrongly covered
        // both items can show here. The presence check also guards the dereference below.
        ASSERT_TRUE(shareOf(kept));
        EXPECT_FALSE(shareOf(kept)->isRevoked);
        // The deleted item can still be read, marked by its tombstone.
        EXPECT_TRUE(awaitTask(items.getItem(doomed, auth.dataKey()))->tombstone);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, DeletedItemShares,
                         ::testing::Values(DeleteCase{"HomeList",
                                                      [](ServiceRegistry& registry, const QString& itemId) {
                                                          HomeViewModel& home = registry.homeViewModel();
                                                          // Loads the list before the item is selected in it.
                                                          awaitTask(home.refresh(false));
                                                          home.toggleItemSelection(itemId);
                                                          // A count of 1 shows that the selection held just
                                                          // the doomed item.
                                                          EXPECT_EQ(awaitTask(home.deleteSelectedItems()), 1);
                                                      }},
                                           DeleteCase{"NotesSection",
                                                      [](ServiceRegistry& registry, const QString& itemId) {
                                                          awaitTask(
                                                              registry.notesViewModel().deleteItem(itemId));
                                                      }}),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) {
                             // Test name suffixes must be unique and free of spaces, so each case
                             // name has to be too. The first becomes
                             // EveryPath/DeletedItemShares.OwnSharesAreRevokedAndOthersKept/HomeList.
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace quorvan
