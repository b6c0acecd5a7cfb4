/*
 * Builds the backup status panel on a real AutoBackupManager with a fake clock, then checks its
 * labels, its buttons and the order of its callbacks. The fixture brings up the settings store
 * before the manager that uses it and takes them down in reverse. The test ends by rendering the
 * panel in light and dark themes to PNG files.
 */
#include "services/backup/backup_fixture.h"
#include "services/backup/fake_backup_clock.h"

#include "services/backup/auto_backup_manager.h"
#include "shell/catalogue_setup.h"
#include "store/repositories/settings_store.h"
#include "widgets/home/status_panels.h"
#include "widgets/kit/panel_button.h"
#include "widgets/theme/theme_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>

namespace quorvan::test {
namespace {

// Disabled buttons get a suffix, so one list comparison covers text, order and enabled state.
QStringList buttons(QWidget* panel)
{
    QStringList out;
    for (QPushButton* b : panel->findChildren<QPushButton*>()) {
        out << b->text() + (b->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
    }
    return out;
}

QStringList texts(QWidget* panel)
{
    QStringList out;
    for (QLabel* l : panel->findChildren<QLabel*>()) {
        if (!l->text().isEmpty()) {
            out << l->text();
        }
    }
    return out;
}

class BackupStatusPanelTest : public BackupTest {
  protected:
    void SetUp() override
    {
        // The base set-up must run first, because the lines below use the objects reached through
        // a.
        BackupTest::SetUp();
        useCatalogue(QStringLiteral("en"));
        store = std::make_unique<SettingsStore>(*a->database);
        awaitTask(store->ready());
        manager = std::make_unique<AutoBackupManager>(
            *a->auth, *a->backups, *a->database, *store,
            std::make_unique<FakeBackupClock>(QDateTime::currentDateTime()));
        awaitTask(manager->ready());
    }
    void TearDown() override
    {
        // The manager was given a reference to the store, so it goes first. The flush then
        // finishes while the store and the base fixture's database still exist.
        manager.reset();
        awaitTask(store->flush());
        store.reset();
        BackupTest::TearDown();
    }
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AutoBackupManager> manager;
};

TEST_F(BackupStatusPanelTest, ALocatedBackupShowsItsRowsBackUpNowAndTheWayToBackups)
{
    QStringList opened;
    if (!manager->config().hasLocation()) {
        awaitTask(manager->useAppStorage());
    }
    // Waits out any backup in progress, so the panel is built from an idle manager.
    ASSERT_TRUE(waitUntil([&] { return !manager->isRunning(); }));
    BackupStatusPanel panel(*manager, {[&](QWidget*) { opened << QStringLiteral("backups"); },
                                       [&] { opened << QStringLiteral("close"); }});
    const QStringList shown = texts(&panel);
    EXPECT_TRUE(shown.contains(QStringLiteral("Last successful backup")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Backup location")));
    EXPECT_FALSE(panel.findChild<QLabel*>(QStringLiteral("backupPanelIntro")));
    EXPECT_EQ(buttons(&panel), (QStringList{QStringLiteral("Back Up Now"), QStringLiteral("Backups")}));
    panel.findChild<QPushButton*>(QStringLiteral("backup-panel-open-backups"))->click();
    // Both callbacks append to the same list, which makes the order visible: close must run before
    // the backups page opens.
    EXPECT_EQ(opened, (QStringList{QStringLiteral("close"), QStringLiteral("backups")})) << "closed first";

    // Based on the executable's directory, so the output does not depend on the working directory.
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/backups");
    QDir().mkpath(dir);
    for (const bool dark : {false, true}) {
        Appearance look;
        look.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(look);
        ThemeManager::instance().apply();
        PopoverCard card(new BackupStatusPanel(*manager, {}), 0, 12.0);
        card.show();
        // Lets pending layout and paint events run before the card is grabbed.
        QCoreApplication::processEvents();
        ASSERT_TRUE(card.grab().toImage().save(
            dir + QStringLiteral("/status_panel_backup_%1.png")
                      .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))));
    }
    // The theme manager is shared by the whole process, so defaults are restored to keep the dark
    // theme out of later tests.
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

} // namespace
} // namespace quorvan::test
