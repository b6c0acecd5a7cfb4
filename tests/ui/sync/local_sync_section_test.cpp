/*
 * Starts a service registry on a fresh database, installs the sync section into a set of home
 * screen hooks and checks the widgets those hooks return. The sync UI object is looked up by
 * registry and handed to the installation, which has to run before a hook is called.
 */
#include "core/utils/secure_store.h"
#include "data/db/app_database.h"
#include "support/test_env.h"
#include "ui/common/navigation.h"
#include "ui/screens/home_screen.h"
#include "ui/shell/local_sync_section.h"
#include "ui/shell/service_registry.h"
#include "ui/sync/local_sync_screen.h"
#include "ui/sync/sync_status_views.h"

#include <QMenu>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(LocalSyncSection, TheRegistrysManagerFillsTheSyncSectionIndicatorAndStatusLine)
{
    db::AppDatabase database(test::freshDir(QStringLiteral("sync-section")) + QStringLiteral("/db.sqlite"));
    {
        // Leaving this scope destroys the widgets first and then the registry, so both are gone
        // when the database is closed below.
        RegistryEnvironment env;
        env.secureStore = std::make_shared<InMemorySecureStore>();
        env.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9")); // nothing listens there
        ServiceRegistry registry(database, env);
        registry.start();
        HomeScreenHooks hooks;
        LocalSyncUi& ui = localSyncUiOf(registry);
        EXPECT_EQ(&ui, &localSyncUiOf(registry)) << "one per registry";
        installLocalSyncSection(registry, hooks, ui);

        std::unique_ptr<QWidget> section(hooks.sectionView(6, true));
        EXPECT_TRUE(qobject_cast<LocalSyncScreen*>(section.get()));
        EXPECT_EQ(hooks.sectionView(2, true), nullptr) << "other sections are left to their owners";
        std::unique_ptr<QWidget> indicator(hooks.syncIndicator());
        EXPECT_TRUE(qobject_cast<SyncActivityIndicator*>(indicator.get()));
        std::unique_ptr<QWidget> line(hooks.statusBarSync());
        // A null line ends the test here, since the next two checks dereference it.
        ASSERT_TRUE(line);
        EXPECT_EQ(line->objectName(), QStringLiteral("statusSync"));
        EXPECT_FALSE(line->property("text").toString().isEmpty());
    }
    database.close().waitForFinished();
}

} // namespace
} // namespace quorvan
