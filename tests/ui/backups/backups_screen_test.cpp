#include "core/backup/backup_fixture.h"

#include "ui/app_theme/theme_manager.h"
#include "ui/screens/backups_screen.h"

#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace quorvan::test {
namespace {

class BackupsScreenTest : public BackupTest {
  protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        fillVault(*a);
    }

    BackupsScreen* makeScreen()
    {
        BackupsScreenHooks hooks;
        hooks.pickArchive = [this](QWidget*) -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> answer = picked; // co_return would move from the member
            co_return answer;
        };
        hooks.pickSaveTarget = [this](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> answer = saveTo;
            co_return answer;
        };
        hooks.confirmRestore = [this](QWidget*) -> QCoro::Task<bool> {
            ++confirmations;
            const bool answer = confirm;
            co_return answer;
        };
        hooks.confirmDelete = [this](QWidget*) -> QCoro::Task<bool> {
            const bool answer = confirm;
            co_return answer;
        };
        hooks.restartApp = [this] { restarted = true; };
        hooks.restartDelayMs = 0;
        screen = std::make_unique<BackupsScreen>(BackupsScreenServices{a->backups.get()}, std::move(hooks));
        screen->resize(640, 520);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        EXPECT_TRUE(waitUntil([this] { return refreshedOnce(); }));
        return screen.get();
    }
    bool refreshedOnce() { return screen && !screen->isBusy(); }
    template <class W> W* find(const char* name) { return screen->findChild<W*>(QString::fromLatin1(name)); }
    void clickAndWait(const char* button)
    {
        QSignalSpy done(screen.get(), &BackupsScreen::operationFinished);
        QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
        EXPECT_TRUE(!done.isEmpty() || done.wait(30000)) << button;
    }
    void shoot(const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
        QDir().mkpath(dir);
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            QCoreApplication::processEvents();
            EXPECT_TRUE(
                screen->grab().save(dir + QStringLiteral("/backups-") + name +
                                    (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
        }
        ThemeManager::instance().setAppearance(Appearance{});
    }

    std::unique_ptr<BackupsScreen> screen;
    std::optional<QString> picked;
    std::optional<QString> saveTo;
    bool confirm = true;
    int confirmations = 0;
    bool restarted = false;
};

TEST_F(BackupsScreenTest, BackUpPinDeleteAndSave)
{
    makeScreen();
    EXPECT_TRUE(find<QLabel>("backupsEmpty")->isVisible());
    EXPECT_FALSE(find<QPushButton>("restoreButton")->isEnabled());

    clickAndWait("backUpNowButton");
    ASSERT_TRUE(waitUntil([this] { return screen->listed().size() == 1; }));
    QTest::qWait(50);
    EXPECT_EQ(screen->statusText(), QStringLiteral("Backup completed"));
    auto* list = find<QListWidget>("backupList");
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(list->item(0)->text().contains(QStringLiteral("3 items")));
    list->setCurrentRow(0);
    EXPECT_TRUE(find<QPushButton>("deleteButton")->isEnabled());

    QTest::mouseClick(find<QPushButton>("keepButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return !screen->listed().isEmpty() && screen->listed()[0].keep; }));
    EXPECT_TRUE(QFileInfo::exists(screen->listed()[0].filePath + QStringLiteral(".keep")));
    EXPECT_FALSE(find<QPushButton>("deleteButton")->isEnabled());
    shoot(QStringLiteral("listed"));

    saveTo = a->dir + QStringLiteral("/saved.quorvan.zip");
    clickAndWait("saveButton");
    EXPECT_TRUE(QFileInfo::exists(*saveTo));

    QTest::mouseClick(find<QPushButton>("keepButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return !screen->listed().isEmpty() && !screen->listed()[0].keep; }));
    find<QListWidget>("backupList")->setCurrentRow(0);
    clickAndWait("deleteButton");
    EXPECT_TRUE(waitUntil([this] { return screen->listed().isEmpty(); }));
}

TEST_F(BackupsScreenTest, RestoreFromFileAsksThenRestarts)
{
    const auto info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/elsewhere")));
    const QStringList before = a->dump();
    awaitTask(a->items->deleteItem(login));
    makeScreen();

    picked = info.filePath;
    confirm = false;
    QTest::mouseClick(find<QPushButton>("restoreFromFileButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return confirmations == 1; }));
    EXPECT_NE(a->dump(), before);

    confirm = true;
    clickAndWait("restoreFromFileButton");
    EXPECT_TRUE(waitUntil([this] { return restarted; }));
    EXPECT_EQ(a->dump(), before);
    EXPECT_EQ(screen->statusText(), QStringLiteral("Backup restored successfully. Please restart the app."));
    shoot(QStringLiteral("restored"));
}

TEST_F(BackupsScreenTest, FailedRestoreSaysWhyAndChangesNothing)
{
    const QString bogus = a->dir + QStringLiteral("/bogus.quorvan.zip");
    QFile f(bogus);
    f.open(QIODevice::WriteOnly);
    f.write("not a zip");
    f.close();
    const QStringList before = a->dump();
    makeScreen();
    picked = bogus;
    clickAndWait("restoreFromFileButton");
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(screen->statusText().startsWith(QStringLiteral("Restore failed: ")))
        << screen->statusText().toStdString();
    EXPECT_EQ(a->dump(), before);
    EXPECT_TRUE(find<QPushButton>("backUpNowButton")->isEnabled());
}

} // namespace
} // namespace quorvan::test
