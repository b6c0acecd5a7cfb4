// Writes that reach the vault without passing through its store (as a sync run's or a peer's)
// reload the lists once they are announced on the vault's feed, and only then.

#include "foundation/runtime/vault_change_notifier.h"
#include "services/app/session_state_service.h"
#include "shell/home/home_fixture.h"
#include "support/test_env.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/tasks/tasks_fixture.h"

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
    writeUnannounced(QStringLiteral("Pulled in"), QStringLiteral("note"));
    database->changes().announceTables({QStringLiteral("allowed_devices")});
    db::AppDatabase otherVault(database->filePath() + QStringLiteral(".other"));
    otherVault.changes().announceTables({QStringLiteral("items")});
    // Past the point where a reload would have started: nothing started.
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(vm.items().size(), 1);
    database->changes().announceTables({QStringLiteral("change_log"), QStringLiteral("items")});
    EXPECT_TRUE(waitUntil([&] { return vm.items().size() == 2; }));
}

// An import writes notes, task lists and codes the other sections have not heard of; its notice
// reloads each of them, and a notice about another vault reloads none.
TEST_F(HomeVaultChanges, NotesTasksAndCodesReloadWhenAnnounced)
{
    SessionStateService session(settingsStore);
    NotesViewModel notes(*items, *auth, *settingsStore, session, noShares);
    OtpViewModel otp(*items, *auth, *settingsStore, session);
    FakeTaskSharing taskShares;
    TasksViewModel tasks(*items, *auth, session, taskShares);
    ASSERT_TRUE(waitUntil([&] {
        return notes.hasLoaded() && !notes.isLoading() && otp.hasLoaded() && !otp.isLoading() &&
               !tasks.isLoading();
    }));
    awaitTask(tasks.idle());

    writeUnannounced(
        QStringLiteral("Imported note"), QStringLiteral("note"),
        {{QStringLiteral("notes"), QStringLiteral(R"([{"insert":"hello\n"}])"), QStringLiteral("notes")}});
    writeUnannounced(
        QStringLiteral("Imported login"), QStringLiteral("password"),
        {{QStringLiteral("totp"),
          QStringLiteral(R"({"secret":"JBSWY3DPEHPK3PXP","digits":6,"period":30,"algorithm":"SHA1"})"),
          QStringLiteral("otp")}});
    writeUnannounced(QStringLiteral("Imported list"), QStringLiteral("task_list"));
    db::AppDatabase otherVault(database->filePath() + QStringLiteral(".other"));
    otherVault.changes().announceTables({QStringLiteral("items")});
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_TRUE(notes.allEntries().isEmpty());
    EXPECT_TRUE(otp.entries().isEmpty());
    EXPECT_TRUE(tasks.taskLists().isEmpty());

    database->changes().announceTables({QStringLiteral("items")});
    EXPECT_TRUE(waitUntil([&] { return notes.allEntries().size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return otp.entries().size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return tasks.taskLists().size() == 1; }));
    awaitTask(tasks.idle());
}

// A load a newer one takes over ends quietly for whoever awaits it; the newer one shows the list.
TEST_F(HomeVaultChanges, ACodesLoadANewerOneTakesOverEndsQuietly)
{
    SessionStateService session(settingsStore);
    OtpViewModel otp(*items, *auth, *settingsStore, session);
    ASSERT_TRUE(waitUntil([&] { return otp.hasLoaded() && !otp.isLoading(); }));
    writeUnannounced(
        QStringLiteral("Imported login"), QStringLiteral("password"),
        {{QStringLiteral("totp"),
          QStringLiteral(R"({"secret":"JBSWY3DPEHPK3PXP","digits":6,"period":30,"algorithm":"SHA1"})"),
          QStringLiteral("otp")}});
    auto first = otp.loadOtpEntries();
    auto newer = otp.loadOtpEntries();
    EXPECT_NO_THROW(awaitTask(std::move(first)));
    awaitTask(std::move(newer));
    EXPECT_FALSE(otp.isLoading());
    EXPECT_EQ(otp.entries().size(), 1);
}

} // namespace
} // namespace quorvan::test
