// The backups window as the application opens it: its list, the refresh a user sees, and the
// restore flows through the application's own file and folder dialogs.
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_service.h"
#include "store/repositories/items_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "viewmodels/backups_view_model.h"
#include "viewmodels/home_view_model.h"
#include "widgets/backups/backup_location_flows.h"
#include "widgets/backups/backup_restore_dialogs.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/kit/house_dialogs.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

// The visible widgets of type W named `name` in any window.
template <class W> QList<W*> visible(const QString& name)
{
    QList<W*> out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (W* w : top->findChildren<W*>(name)) {
            if (w->isVisible()) {
                out.append(w);
            }
        }
    }
    return out;
}

// The Backups window from the menu, once it lists `listed` backups; none when it does not.
BackupsScreen* openBackupsWindow(const AppFixture& app, int listed)
{
    app.chooseMenuEntry(text(k::backups));
    auto* screen = app.waitFor<BackupsScreen>(QStringLiteral("backupsScreen"));
    const bool lists = screen && app.waitUntil([&] {
        return screen->viewModel().isLoaded() && screen->viewModel().shown().size() == listed;
    });
    return lists ? screen : nullptr;
}

TEST(BackupFlows, TheBackupsWindowRefreshesAndRestoresThroughTheApplicationsDialogs)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    app.addItem(QStringLiteral("note"), QStringLiteral("Shopping"));
    ServiceRegistry& registry = app.registry();
    ASSERT_EQ(awaitTask(registry.autoBackupManager().backUpNow()), AutoBackupResult::success);

    auto* screen = openBackupsWindow(app, 1);
    ASSERT_NE(screen, nullptr);

    // A backup made by hand appears once the user refreshes.
    awaitTask(registry.backupService().createBackup(registry.backupService().localBackupsDir()));
    app.click(app.waitForButton(text(k::refresh)));
    ASSERT_TRUE(app.waitUntil(
        [&] { return screen->viewModel().shown().size() == 2 && !screen->viewModel().isRefreshing(); }));

    // Restore from a folder: the folder comes from the application's dialog; the picker lists
    // the backups found there, and cancelling it restores nothing.
    auto* menu = app.waitFor<QToolButton>(QStringLiteral("restoreMenuButton"))->menu();
    app.dialogs().folder = registry.autoBackupManager().appStorageFolder();
    menu->findChild<QAction*>(QStringLiteral("restoreFromFolderAction"))->trigger();
    ASSERT_TRUE(
        app.waitUntil([] { return !visible<BackupPickerRow>(QStringLiteral("backupPickerRow")).isEmpty(); }));
    EXPECT_TRUE(app.dialogs().openTitles.contains(text(k::backupRestoreChooseFolder)));
    app.click(app.waitForButton(text(k::cancel)));
    ASSERT_TRUE(
        app.waitUntil([] { return visible<BackupPickerRow>(QStringLiteral("backupPickerRow")).isEmpty(); }));

    // Restore from a file: the archive comes from the application's dialog, and the
    // confirmation on its error band is declined.
    const int opens = app.dialogs().opens;
    app.dialogs().toOpen = {screen->viewModel().shown().first().info.filePath};
    menu->findChild<QAction*>(QStringLiteral("restoreFromFileAction"))->trigger();
    ASSERT_TRUE(app.waitUntil(
        [] { return !visible<HeaderDialog>(QStringLiteral("restoreConfirmDialog")).isEmpty(); }));
    EXPECT_EQ(app.dialogs().opens, opens + 1);
    app.click(app.waitForButton(text(k::cancel)));
    ASSERT_TRUE(app.waitUntil(
        [] { return visible<HeaderDialog>(QStringLiteral("restoreConfirmDialog")).isEmpty(); }));
    EXPECT_FALSE(screen->viewModel().isRestoring());
    EXPECT_TRUE(app.storedItem(QStringLiteral("Shopping")).has_value());
    screen->window()->close();
}

// "Back Up Now" from the menu reports in a dialog of the size of what it shows, which Enter
// closes as OK does; the item open beside the list keeps its rows behind it and behind the
// Backups window while a backup runs there.
TEST(BackupFlows, BackUpNowReportsOverTheOpenItemWhichKeepsItsRows)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    ServiceRegistry& r = app.registry();
    awaitTask(r.itemsRepository().createItem(
        r.authService().dataKey(), QStringLiteral("Mail"),
        R"([{"key":"username","label":"","value":"ana@example.com","type":"text"},)"
        R"({"key":"password","label":"","value":"s3cret-pass","type":"password"}])",
        QStringLiteral("password")));
    awaitTask(r.homeViewModel().refresh());
    app.clickItem(QStringLiteral("Mail"));
    const auto rows = [&] {
        QWidget* page = app.find(QStringLiteral("itemDetailScreen"));
        return page ? page->findChildren<QWidget*>(QStringLiteral("detailRow")).size() : 0;
    };
    ASSERT_TRUE(app.waitUntil([&] { return rows() == 2; }));

    app.chooseMenuEntry(text(k::backupNow));
    auto* dialog = app.waitFor<FolderBackupDialog>(QStringLiteral("folderBackupDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(app.waitUntil([&] { return dialog->result().has_value(); }, 60'000));
    EXPECT_EQ(dialog->result(), AutoBackupResult::success);
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_EQ(rows(), 2);
    const QPointer<FolderBackupDialog> shown(dialog);
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(app.waitUntil([&] { return !shown || !shown->isVisible(); }));

    auto* screen = openBackupsWindow(app, 1);
    ASSERT_NE(screen, nullptr);
    app.click(app.waitFor<QPushButton>(QStringLiteral("backUpNowButton"), screen));
    ASSERT_TRUE(app.waitUntil([&] { return screen->viewModel().shown().size() == 2; }, 60'000));
    EXPECT_EQ(rows(), 2);
    screen->window()->close();
}

TEST(BackupFlows, ARestoreTakesTheBackupsWindowAwayWithTheVaultItWasOpenedOver)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    app.addItem(QStringLiteral("note"), QStringLiteral("Shopping"));
    ASSERT_EQ(awaitTask(app.registry().autoBackupManager().backUpNow()), AutoBackupResult::success);
    app.addItem(QStringLiteral("note"), QStringLiteral("After the backup"));
    const ServiceRegistry* before = &app.registry();

    auto* screen = openBackupsWindow(app, 1);
    ASSERT_NE(screen, nullptr);
    app.click(app.waitFor<QPushButton>(QStringLiteral("backupTileRestore"), screen));
    auto* confirm = app.waitFor<HeaderDialog>(QStringLiteral("restoreConfirmDialog"));
    ASSERT_NE(confirm, nullptr);
    app.click(app.waitFor<QPushButton>(QStringLiteral("confirmButton"), confirm));

    // The window rebuilds over the restored vault; the backups window, whose services were the
    // old vault's, goes with the old one instead of staying over the new window.
    ASSERT_TRUE(app.waitUntil([&] { return &app.registry() != before; }, 60'000));
    EXPECT_TRUE(
        app.waitUntil([] { return visible<BackupsScreen>(QStringLiteral("backupsScreen")).isEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(app.logIn());
    QStringList names;
    for (const VaultItem& item : app.storedItems()) {
        names << item.displayName();
    }
    EXPECT_EQ(names, QStringList{QStringLiteral("Shopping")});
}

// After a restore the window shows no notice asking for a restart it made itself, and an item's
// footer still names the device that wrote it.
TEST(BackupFlows, AfterARestoreTheWindowSaysWhatHappenedAndNamesTheDevice)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn());
    app.addItem(QStringLiteral("note"), QStringLiteral("Shopping"));
    auto footer = [&] {
        QString line;
        app.waitUntil([&] {
            auto* label =
                app.find<QLabel>(QStringLiteral("updatedText"), app.find(QStringLiteral("detailPane")));
            line = label ? label->text() : QString();
            return line.startsWith(QStringLiteral("Updated by "));
        });
        return line;
    };
    app.clickItem(QStringLiteral("Shopping"));
    const QString before = footer();
    ASSERT_TRUE(before.startsWith(QStringLiteral("Updated by "))) << before.toStdString();
    ASSERT_EQ(awaitTask(app.registry().autoBackupManager().backUpNow()), AutoBackupResult::success);
    const ServiceRegistry* old = &app.registry();

    app.chooseMenuEntry(text(k::backups));
    auto* screen = app.waitFor<BackupsScreen>(QStringLiteral("backupsScreen"));
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(app.waitUntil(
        [&] { return screen->viewModel().isLoaded() && !screen->viewModel().shown().isEmpty(); }));
    QStringList notices;
    QObject::connect(&screen->viewModel(), &BackupsViewModel::notice, &app.window(),
                     [&](const QString& notice, bool) { notices << notice; });
    app.click(app.waitFor<QPushButton>(QStringLiteral("backupTileRestore"), screen));
    app.click(app.waitFor<QPushButton>(QStringLiteral("confirmButton"),
                                       app.waitFor<HeaderDialog>(QStringLiteral("restoreConfirmDialog"))));
    ASSERT_TRUE(app.waitUntil([&] { return &app.registry() != old; }, 60'000));
    // The window goes back to sign-in by itself: the notice asks for no restart.
    EXPECT_EQ(notices, QStringList{QStringLiteral("Backup restored successfully.")});
    ASSERT_NO_FATAL_FAILURE(app.logIn());
    app.clickItem(QStringLiteral("Shopping"));
    EXPECT_EQ(footer(), before);
}

} // namespace
} // namespace quorvan
