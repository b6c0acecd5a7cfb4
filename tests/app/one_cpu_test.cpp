// The application on a machine with a single CPU: this program runs each test limited to one
// (tests/support/one_cpu.sh), which gives every thread pool one thread. scripts/one_cpu_stress.sh
// runs this walk again and again beside a load on that CPU, by hand.
#include "foundation/l10n/l10n_keys.h"
#include "foundation/utils/thread_pools.h"
#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "viewmodels/home_view_model.h"
#include "widgets/backups/backup_location_flows.h"

#include <QThread>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

// Signs in, opens every section and an item, and backs up, with the same results as on many
// CPUs, only slower.
TEST(OneCpu, SignsInOpensEverySectionAndAnItemAndBacksUp)
{
    // What this walk proves rests on the pools having no thread to spare.
    EXPECT_EQ(jobPool().maxThreadCount(), QThread::idealThreadCount());
    EXPECT_EQ(fanOutPool().maxThreadCount(), QThread::idealThreadCount());
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    ServiceRegistry& r = app.registry();
    const SecretKeyPtr key = r.authService().dataKey();
    awaitTask(r.itemsRepository().createItem(
        key, QStringLiteral("Mail"),
        R"([{"key":"username","label":"","value":"ana@example.com","type":"text"},)"
        R"({"key":"totpSecret","label":"","value":"JBSWY3DPEHPK3PXP","type":"otp"}])",
        QStringLiteral("password")));
    awaitTask(r.homeViewModel().refresh());
    ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("note"), QStringLiteral("Shopping")));

    struct Section {
        int index;
        const char* screen;
    };
    for (const Section& section :
         {Section{1, "notesScreen"}, Section{2, "tasksScreen"}, Section{3, "otpScreen"},
          Section{6, "localSyncScreen"}, Section{5, "settingsScreen"}}) {
        SCOPED_TRACE(section.screen);
        r.homeViewModel().setNavigationIndex(section.index);
        EXPECT_TRUE(app.waitFor(QString::fromLatin1(section.screen)));
    }
    r.homeViewModel().setNavigationIndex(0);
    app.clickItem(QStringLiteral("Mail"));
    QWidget* page = app.waitFor(QStringLiteral("itemDetailScreen"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(
        app.waitUntil([&] { return !page->findChildren<QWidget*>(QStringLiteral("detailRow")).isEmpty(); }));

    app.chooseMenuEntry(text(k::backupNow));
    auto* dialog = app.waitFor<FolderBackupDialog>(QStringLiteral("folderBackupDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(app.waitUntil([&] { return dialog->result().has_value(); }, 120'000));
    EXPECT_EQ(dialog->result(), AutoBackupResult::success);
}

} // namespace
} // namespace quorvan
