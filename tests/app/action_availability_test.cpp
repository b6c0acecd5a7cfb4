// Commands whose availability follows a service of the running application, and the selection
// bar's export, through the application as main() builds it.
#include "fakes/in_memory_discovery_bus.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/import_export/import_service.h"
#include "services/local_sync/local_sync_manager.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "viewmodels/home_view_model.h"
#include "widgets/menus/app_actions.h"
#include "widgets/menus/command_palette.h"
#include "widgets/sync/sync_status_views.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

bool entryEnabled(const AppFixture& app, const QString& label)
{
    QAction* entry = app.menuEntry(label);
    return entry && entry->isEnabled();
}

template <class W> W* shownAnywhere()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (W* w : top->findChildren<W*>()) {
            if (w->isVisible()) {
                return w;
            }
        }
    }
    return nullptr;
}

// The ids the command palette opened by Ctrl+K offers, then the palette closed again.
QStringList paletteIds(const AppFixture& app)
{
    // A command given twice within a moment counts once (a double click, a key bounce); the
    // test opens the palette again sooner than a hand could.
    AppActionRunner::reset();
    QTest::keyClick(app.home(), Qt::Key_K, Qt::ControlModifier);
    CommandPalette* palette = nullptr;
    if (!app.waitUntil([&] { return (palette = shownAnywhere<CommandPalette>()) != nullptr; })) {
        ADD_FAILURE() << "Ctrl+K opened no command palette";
        return {};
    }
    QStringList ids;
    for (const AppAction& action : palette->matches()) {
        ids << action.id;
    }
    QTest::keyClick(palette, Qt::Key_Escape);
    app.waitUntil([] { return shownAnywhere<CommandPalette>() == nullptr; });
    return ids;
}

// "Sync" is there while local sync is on: in the Tools menu, in the command palette and on
// Ctrl+Shift+S, all at once when local sync is switched on or off, without a new sign-in.
TEST(ActionAvailability, SyncFollowsLocalSyncBeingSwitchedOnAndOff)
{
    sync::InMemoryDiscoveryBus bus;
    AppFixture app;
    app.useLocalSync(std::shared_ptr<sync::SyncDiscoveryBackend>(bus.backend(QStringLiteral("127.0.0.1"))),
                     {21871, 21873});
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    const QString sync = text(k::syncNow);
    ASSERT_TRUE(app.waitUntil([&] { return app.menuEntry(sync) != nullptr; }));
    EXPECT_FALSE(entryEnabled(app, sync));
    EXPECT_FALSE(paletteIds(app).contains(QStringLiteral("sync_now")));
    QApplication::setActiveWindow(&app.window());
    QTest::keyClick(app.home(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    QCoreApplication::processEvents();
    EXPECT_FALSE(shownAnywhere<SyncStatusDialog>());

    sync::LocalSyncManager& localSync = app.registry().localSyncManager();
    awaitTask(localSync.enableLocalSync());
    EXPECT_TRUE(app.waitUntil([&] { return entryEnabled(app, sync); }));
    EXPECT_TRUE(paletteIds(app).contains(QStringLiteral("sync_now")));
    QApplication::setActiveWindow(&app.window());
    QTest::keyClick(app.home(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(app.waitUntil([] { return shownAnywhere<SyncStatusDialog>() != nullptr; }));
    if (auto* dialog = shownAnywhere<SyncStatusDialog>()) {
        QTest::keyClick(dialog, Qt::Key_Escape);
        app.waitUntil([] { return shownAnywhere<SyncStatusDialog>() == nullptr; });
    }

    awaitTask(localSync.disableLocalSync());
    EXPECT_TRUE(app.waitUntil([&] { return !entryEnabled(app, sync); }));
    EXPECT_FALSE(paletteIds(app).contains(QStringLiteral("sync_now")));
}

// Two of three items selected, "Export to CSV" on the selection bar: after the warning and the
// file dialog the archive holds those two items and nothing else.
TEST(ActionAvailability, TheSelectionBarExportsTheSelectedItemsOnly)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    HomeViewModel& home = app.registry().homeViewModel();
    for (const char* name : {"Bank", "Mail", "Gym"}) {
        const auto before = home.items().size();
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QString::fromLatin1(name)));
        // The list shows it before the next "Add item" (the empty vault's button goes with the first).
        ASSERT_TRUE(app.waitUntil([&] { return home.items().size() == before + 1; }));
    }
    QStringList chosen;
    for (const char* name : {"Bank", "Gym"}) {
        const auto item = app.storedItem(QString::fromLatin1(name));
        ASSERT_TRUE(item);
        chosen << item->id;
        home.toggleItemSelection(item->id);
    }

    const QString archive = test::freshDir(QStringLiteral("selection-export")) + QStringLiteral("/two.zip");
    app.dialogs().saveTo = archive;
    QAbstractButton* exportButton = app.waitForButton(text(k::exportToCsv));
    ASSERT_TRUE(exportButton);
    app.click(exportButton);
    app.click(app.waitFor(QStringLiteral("exportButton")));
    // Written under a temporary name and renamed when complete.
    ASSERT_TRUE(app.waitUntil([&] { return QFileInfo::exists(archive); }, 30000));
    const ImportFile file = ImportService::openImportFile(archive);
    ASSERT_TRUE(file.archive);
    const VaultParseResult parsed = ImportService::parseVaultNow(file.archive, {});
    QStringList exported;
    for (const ParsedItem& item : parsed.items) {
        exported << item.id;
    }
    exported.sort();
    chosen.sort();
    EXPECT_EQ(exported, chosen);
}

} // namespace
} // namespace quorvan
