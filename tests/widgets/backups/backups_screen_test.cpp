#include "services/backup/backup_fixture.h"
#include "services/backup/fake_backup_clock.h"
#include "support/picture_checks.h"
#include "support/pixels.h"
#include "support/scripted_file_dialogs.h"

#include "foundation/runtime/signal_wait.h"
#include "services/backup/auto_backup_manager.h"
#include "shell/catalogue_setup.h"
#include "store/repositories/settings_store.h"
#include "widgets/backups/backup_location_flows.h"
#include "widgets/backups/backup_reminder_banner.h"
#include "widgets/backups/backup_restore_dialogs.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/panel_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/wrap_anywhere_text.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>
#include <QtMath>

namespace quorvan::test {
namespace {

using backup::BackupInfo;

// Every visible label text of every window: dialogs and snack bars included.
QStringList shownTexts()
{
    QStringList out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QLabel* label : top->findChildren<QLabel*>()) {
            if (label->isVisible()) {
                out << label->text();
            }
        }
        for (auto* text : top->findChildren<WrapAnywhereText*>()) {
            if (text->isVisible()) {
                out << text->text();
            }
        }
    }
    return out;
}

bool showsText(const QString& text)
{
    const QStringList texts = shownTexts();
    return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(text); });
}

class BackupsScreenTest : public BackupTest {
  protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        fillVault(*a);
        syncStop.profile = a.get();
        store = std::make_unique<SettingsStore>(*a->database);
        awaitTask(store->ready());
        auto owned = std::make_unique<FakeBackupClock>(QDateTime::currentDateTime());
        clock = owned.get();
        manager = std::make_unique<AutoBackupManager>(*a->auth, *a->backups, *a->database, *store,
                                                      std::move(owned));
        awaitTask(manager->ready());
    }
    void TearDown() override
    {
        root.reset();
        manager.reset();
        awaitTask(store->flush());
        store.reset();
        BackupTest::TearDown();
    }

    BackupsScreen* makeScreen()
    {
        BackupsScreenHooks hooks;
        hooks.confirmDelete = [this](QWidget*, QString message) -> QCoro::Task<bool> {
            deleteMessage = message;
            co_return true;
        };
        hooks.restartApp = [this] { restarted = true; };
        hooks.restartDelayMs = 0;
        BackupsServices services{syncStop, dialogs, *a->backups, *manager, *store};
        screen = new BackupsScreen(services, std::move(hooks), std::move(waitBeforeRefresh));
        root->resize(1000, 640);
        nav->push(screen);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        EXPECT_TRUE(waitUntil(
            [this] { return screen->viewModel().isLoaded() && !screen->viewModel().isRefreshing(); }));
        return screen;
    }
    template <class W> W* find(const char* name) { return screen->findChild<W*>(QString::fromLatin1(name)); }
    void refreshNow()
    {
        awaitTask(screen->viewModel().refresh());
        ASSERT_TRUE(waitUntil([this] { return !screen->viewModel().isRefreshing(); }));
    }
    // The index in shown() (and of the tile) of the first backup that matches.
    int indexOf(const std::function<bool(const backup::BackupListingEntry&)>& which)
    {
        const auto rows = screen->viewModel().shown();
        for (int i = 0; i < rows.size(); ++i) {
            if (which(rows.at(i))) {
                return i;
            }
        }
        ADD_FAILURE() << "no such backup";
        return -1;
    }
    // The menu entries of a tile: their values, "(off)" when disabled, "-" for a divider.
    static QStringList entries(QMenu* menu)
    {
        QStringList out;
        for (QAction* a : menu->actions()) {
            out << (a->isSeparator()
                        ? QStringLiteral("-")
                        : a->data().toString() + (a->isEnabled() ? QString() : QStringLiteral("(off)")));
        }
        return out;
    }
    // Chooses the entry `value` of the menu of the tile at `index` and waits for the action.
    void chooseFromMenu(int index, const QString& value)
    {
        ASSERT_GE(index, 0);
        QSignalSpy done(&screen->viewModel(), &BackupsViewModel::operationFinished);
        std::unique_ptr<QMenu> menu(screen->tileMenu(index));
        ASSERT_TRUE(menu);
        const auto actions = menu->actions();
        const auto it = std::find_if(actions.begin(), actions.end(),
                                     [&](QAction* a) { return a->data().toString() == value; });
        ASSERT_NE(it, actions.end()) << value.toStdString();
        (*it)->trigger();
        EXPECT_TRUE(!done.isEmpty() || done.wait(30000)) << value.toStdString();
    }
    void setWidth(int width)
    {
        root->setFixedWidth(width);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Clicks the named button of the confirmation dialog once it shows.
    void answerConfirmation(const QString& buttonName)
    {
        auto* poll = new QTimer(screen);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, buttonName] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                for (auto* dialog : top->findChildren<HeaderDialog*>()) {
                    if (auto* b = dialog->findChild<QPushButton*>(buttonName)) {
                        poll->stop();
                        poll->deleteLater();
                        QTest::mouseClick(b, Qt::LeftButton);
                        return;
                    }
                }
            }
        });
        poll->start(20);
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
                root->grab().save(dir + QStringLiteral("/backups-") + name +
                                  (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
        }
        ThemeManager::instance().setAppearance(Appearance{});
    }
    // A copy of one of this device's archives in another device's set folder.
    QString addOtherDeviceSet(const BackupInfo& from)
    {
        const QString other =
            QFileInfo(QFileInfo(from.filePath).path()).path() + QStringLiteral("/0123456789abcdef");
        QDir().mkpath(other);
        const QString path = other + QStringLiteral("/") + from.fileName;
        EXPECT_TRUE(QFile::copy(from.filePath, path));
        return path;
    }

    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AutoBackupManager> manager;
    FakeBackupClock* clock = nullptr;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    Navigator* nav = new Navigator(root.get());
    BackupsScreen* screen = nullptr;
    ScriptedFileDialogs dialogs;
    std::optional<QCoro::Task<>> waitBeforeRefresh;
    QString deleteMessage;
    bool restarted = false;
    // Notes whether the restore had begun when the screen stopped local sync.
    struct RecordingSyncStop : sync::LocalSyncStop {
        QCoro::Task<void> stopLocalSync() override
        {
            ++stops;
            restoreRunningAtStop = profile->backups->restoreInProgress();
            co_return;
        }
        Profile* profile = nullptr;
        int stops = 0;
        bool restoreRunningAtStop = false;
    } syncStop;
};

TEST_F(BackupsScreenTest, ListsByDeviceFiltersPinsAndDeletes)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    const auto own = awaitTask(manager->listBackups());
    ASSERT_TRUE(own && own->size() == 1);
    addOtherDeviceSet(own->first());
    awaitTask(a->backups->createBackup(a->backups->localBackupsDir())); // made by hand
    makeScreen();

    EXPECT_EQ(find<QLabel>("statusTitle")->text(), QStringLiteral("Backup is up to date"));
    EXPECT_EQ(screen->viewModel().shown().size(), 3);
    EXPECT_TRUE(find<QWidget>("onDeviceWarning")->isVisible());
    auto* filter = find<QComboBox>("deviceFilter");
    ASSERT_TRUE(filter->isVisible());
    ASSERT_EQ(filter->count(), 3);
    EXPECT_EQ(filter->itemText(0), QStringLiteral("All devices"));
    EXPECT_EQ(filter->itemText(1), QStringLiteral("This device"));
    EXPECT_TRUE(
        filter->itemText(2).endsWith(QStringLiteral("(") + QStringLiteral("0123") + QStringLiteral(")")) ||
        filter->itemText(2).contains(QStringLiteral("(")))
        << filter->itemText(2).toStdString();
    shoot(QStringLiteral("listed"));
    // The house drop-down under its caption, no wider than 360.
    auto* dropdown = find<AppDropdown>("deviceFilterRow");
    ASSERT_TRUE(dropdown);
    EXPECT_LE(dropdown->width(), 360);
    EXPECT_TRUE(showsText(QStringLiteral("Show backups from")));
    // Chosen from the keyboard: this device's backups, the automatic and the hand-made one.
    filter->setFocus();
    QTest::keyClick(filter, Qt::Key_Down);
    EXPECT_EQ(screen->viewModel().deviceFilter(), *manager->config().setId);
    EXPECT_EQ(screen->viewModel().shown().size(), 2);
    EXPECT_EQ(find<QComboBox>("deviceFilter")->currentIndex(), 1);

    // Another device's set: its backups only, and no local section.
    screen->viewModel().setDeviceFilter(QStringLiteral("0123456789abcdef"));
    ASSERT_EQ(screen->viewModel().shown().size(), 1);
    EXPECT_TRUE(screen->viewModel().shown().first().fromFolder);
    EXPECT_EQ(store->value(QStringLiteral("auto_backup.backups_device_filter")),
              QStringLiteral("0123456789abcdef"));
    EXPECT_EQ(
        screen->viewModel().deletionNote(0),
        QStringLiteral("Another device made this backup. Its attached files stay in the folder until that "
                       "device backs up again."));
    screen->viewModel().setDeviceFilter(QStringLiteral("*"));
    EXPECT_EQ(screen->viewModel().shown().size(), 3);

    // Pin this device's newest: delete is disabled until it is unpinned.
    const QString ownSet = *manager->config().setId;
    const auto isOwn = [&](const backup::BackupListingEntry& e) {
        return e.fromFolder && e.info.setId() == ownSet;
    };
    chooseFromMenu(indexOf(isOwn), QStringLiteral("keep"));
    ASSERT_TRUE(waitUntil([&] {
        const auto rows = screen->viewModel().shown();
        return std::any_of(rows.begin(), rows.end(), [&](const auto& e) { return isOwn(e) && e.info.keep; });
    }));
    ASSERT_TRUE(waitUntil([&] { return !screen->viewModel().isRefreshing(); }));
    EXPECT_TRUE(screen->tiles().at(indexOf(isOwn))->findChild<QWidget*>("backupTileKept"));
    std::unique_ptr<QMenu> pinned(screen->tileMenu(indexOf(isOwn)));
    EXPECT_EQ(entries(pinned.get()), (QStringList{"keep", "delete(off)"}));
    chooseFromMenu(indexOf(isOwn), QStringLiteral("keep"));
    ASSERT_TRUE(waitUntil([&] {
        const auto rows = screen->viewModel().shown();
        return std::any_of(rows.begin(), rows.end(), [&](const auto& e) { return isOwn(e) && !e.info.keep; });
    }));
    ASSERT_TRUE(waitUntil([&] { return !screen->viewModel().isRefreshing(); }));
    chooseFromMenu(indexOf(isOwn), QStringLiteral("delete"));
    EXPECT_EQ(deleteMessage,
              QStringLiteral("This backup file will be permanently removed. It is the newest backup "
                             "from this device."));
    ASSERT_TRUE(waitUntil([&] { return screen->viewModel().shown().size() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Backup deleted")); }));
    // The cache holds what was shown last.
    const auto cached = backup::BackupListing::fromJsonText(
        *store->value(QStringLiteral("auto_backup.backups_screen_cache")));
    EXPECT_EQ(cached.entries.size(), 2);
}

// Deleting this device's newest backup: the status names the newest one left and no longer says
// the vault is backed up; with none left it names none and the list says so.
TEST_F(BackupsScreenTest, AfterADeleteTheStatusNamesOnlyABackupStillThere)
{
    ASSERT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    ASSERT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    makeScreen();
    ASSERT_EQ(screen->viewModel().shown().size(), 2);
    EXPECT_EQ(find<QLabel>("statusTitle")->text(), QStringLiteral("Backup is up to date"));
    const BackupInfo older = screen->viewModel().shown().at(1).info;
    struct Case {
        const char* deleted;
        QString times;
        bool empty;
    };
    const QList<Case> cases{
        {"the newest",
         QStringLiteral("Last backup ") +
             FormatUtils::formatDateTime(FormatContext::current(), older.createdAt),
         false},
        {"the only one left", QStringLiteral("Last backup Never"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deleted);
        chooseFromMenu(0, QStringLiteral("delete"));
        ASSERT_TRUE(waitUntil([&] { return !screen->viewModel().isRefreshing(); }));
        EXPECT_EQ(find<QLabel>("statusTitle")->text(),
                  QStringLiteral("Recent changes will be backed up soon"));
        EXPECT_TRUE(find<QLabel>("statusTimes")->text().startsWith(c.times))
            << find<QLabel>("statusTimes")->text().toStdString();
        // A widget added to a shown layout appears on the next pass of the event loop.
        EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("No backups yet")) == c.empty; }));
    }
}

// With automatic backup off the reminder goes by the last backup time alone: deleting the newest
// backup made by hand moves it to the newest one left, and deleting the last one clears it.
TEST_F(BackupsScreenTest, DeletingTheNewestBackupMovesTheLastBackupTimeToTheNewestLeft)
{
    manager->disable();
    ASSERT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    ASSERT_TRUE(manager->lastBackupAt().has_value());
    const QDateTime older = *manager->lastBackupAt();
    // Archives are named to the second.
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentDateTime() > older.addSecs(1); }));
    ASSERT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    const QDateTime newer = *manager->lastBackupAt();
    ASSERT_LT(older, newer);
    ASSERT_TRUE(
        waitUntil([&] { return store->find(setting::autoBackupLastBackupAt) == newer.toMSecsSinceEpoch(); }));
    makeScreen();
    ASSERT_EQ(screen->viewModel().shown().size(), 2);
    struct Case {
        const char* deleted;
        std::optional<qint64> left;
    };
    const QList<Case> cases{{"the newest", older.toMSecsSinceEpoch()}, {"the only one left", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deleted);
        chooseFromMenu(0, QStringLiteral("delete"));
        ASSERT_TRUE(waitUntil([&] { return !screen->viewModel().isRefreshing(); }));
        EXPECT_EQ(store->find(setting::autoBackupLastBackupAt), c.left);
        EXPECT_EQ(manager->lastBackupAt().has_value(), c.left.has_value());
        if (c.left) {
            EXPECT_EQ(manager->lastBackupAt()->toMSecsSinceEpoch(), *c.left);
        }
    }
}

TEST_F(BackupsScreenTest, TilesOfferRestoreAndDownloadOnTheTileOrInTheMenuWhenNarrow)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    makeScreen();
    QCoreApplication::processEvents();
    ASSERT_EQ(screen->viewModel().shown().size(), 1);
    ASSERT_EQ(screen->tiles().size(), 1);
    BackupTile* tile = screen->tiles().first();
    auto* restoreButton = tile->findChild<QPushButton*>("backupTileRestore");
    auto* downloadButton = tile->findChild<QPushButton*>("backupTileDownload");
    EXPECT_TRUE(restoreButton->isVisible());
    EXPECT_TRUE(downloadButton->isVisible());
    EXPECT_TRUE(tile->findChild<QWidget*>("backupTileDetails")->isVisible());
    EXPECT_EQ(tile->findChild<QLabel*>("backupTileDevice")->text(), QStringLiteral("This device"));

    // Exactly 600 wide: the buttons sit on the tile and are absent from the menu.
    setWidth(600);
    EXPECT_TRUE(restoreButton->isVisible());
    std::unique_ptr<QMenu> menu(screen->tileMenu(0));
    EXPECT_EQ(entries(menu.get()), (QStringList{"keep", "delete"}));

    // Narrower: restore and download lead the menu, then a divider.
    setWidth(599);
    tile = screen->tiles().first();
    EXPECT_FALSE(tile->findChild<QPushButton*>("backupTileRestore")->isVisible());
    EXPECT_FALSE(tile->findChild<QPushButton*>("backupTileDownload")->isVisible());
    menu.reset(screen->tileMenu(0));
    EXPECT_EQ(entries(menu.get()), (QStringList{"restore", "download", "-", "keep", "delete"}));
    menu.reset();

    // The menu button opens the menu from the keyboard too.
    auto* menuButton = tile->findChild<QToolButton*>("backupTileMenuButton");
    EXPECT_EQ(menuButton->toolTip().contains(QStringLiteral("Show menu")), true);
    auto* details = tile->findChild<QWidget*>("backupTileDetails");
    details->setFocus(Qt::TabFocusReason);
    QTest::keyClick(details, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), menuButton) << "Tab leads from the details to the menu";
    QTest::keyClick(menuButton, Qt::Key_Space);
    QMenu* open = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (open = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    EXPECT_EQ(open->objectName(), QStringLiteral("backupTileMenu"));
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    EXPECT_TRUE(open->grab().save(dir + QStringLiteral("/backups-tile-menu.png")));
    open->close();
    // The menu key (a keyboard context menu) opens the same menu.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), menuButton->mapToGlobal(QPoint()));
    QApplication::sendEvent(menuButton, &key);
    ASSERT_TRUE(waitUntil([&] { return (open = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    EXPECT_EQ(open->objectName(), QStringLiteral("backupTileMenu"));
    open->close();

    // Pinning through the menu: afterwards Delete is offered disabled, and the tile shows a lock.
    chooseFromMenu(0, QStringLiteral("keep"));
    ASSERT_TRUE(waitUntil([&] {
        return !screen->viewModel().shown().isEmpty() && screen->viewModel().shown().first().info.keep;
    }));
    ASSERT_TRUE(waitUntil([&] { return !screen->viewModel().isRefreshing(); }));
    menu.reset(screen->tileMenu(0));
    EXPECT_EQ(entries(menu.get()), (QStringList{"restore", "download", "-", "keep", "delete(off)"}));
    chooseFromMenu(0, QStringLiteral("keep"));
    ASSERT_TRUE(waitUntil([&] {
        return !screen->viewModel().shown().isEmpty() && !screen->viewModel().shown().first().info.keep;
    }));
    ASSERT_TRUE(waitUntil([&] { return !screen->viewModel().isRefreshing(); }));
    chooseFromMenu(0, QStringLiteral("delete"));
    ASSERT_TRUE(waitUntil([&] { return screen->viewModel().shown().isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("No backups yet")); }));
}

TEST_F(BackupsScreenTest, DetailsListTheBackupAndItsNotes)
{
    BackupInfo info;
    info.filePath = QStringLiteral("/tmp/b.zip");
    info.fileName = QStringLiteral("b.zip");
    info.createdAt = QDateTime(QDate(2026, 3, 1), QTime(9, 30));
    info.fileSize = 2048;
    info.itemCount = 0;
    info.keep = true;
    BackupDeviceLabel label{QStringLiteral("Laptop"), QStringLiteral("AB12"), false, true, std::nullopt,
                            QStringLiteral("Laptop")};
    auto rows = backup_details::rows(info, label);
    QStringList names;
    for (const auto& row : rows) {
        names << row.first;
    }
    EXPECT_EQ(names, (QStringList{"Date", "Device", "Made with", "Contents", "Size", "File name"}));
    EXPECT_EQ(rows.at(1).second, QStringLiteral("Laptop · AB12")) << "the name once when it is the label";
    EXPECT_EQ(rows.at(2).second, QStringLiteral("Not recorded"));
    EXPECT_EQ(rows.at(3).second, QStringLiteral("0 items"));
    EXPECT_TRUE(backup_details::summaryHtml(info, label).endsWith(QStringLiteral("b.zip</p>")));
    info.fileCount = 0;
    info.email = QStringLiteral("a<b>@example.org");
    info.appVersion = QStringLiteral("1.2.0");
    rows = backup_details::rows(info, label);
    EXPECT_EQ(rows.at(3).second, QStringLiteral("0 items · no files"));
    EXPECT_EQ(rows.at(2).second, QStringLiteral("Quorvan 1.2.0"));
    EXPECT_EQ(rows.at(5), (QPair<QString, QString>{QStringLiteral("Account"), info.email}));
    EXPECT_TRUE(backup_details::summaryHtml(info, label).contains(QStringLiteral("a&lt;b&gt;@example.org")));

    // The panel opens from the tile's details button.
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    makeScreen();
    ASSERT_EQ(screen->tiles().size(), 1);
    auto* details = screen->tiles().first()->findChild<PanelButton*>("backupTileDetails");
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->toolTip().contains(QStringLiteral("<b>File name: </b>")));
    QTest::mouseClick(details, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return details->openPanel() != nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Backup Details")); }));
    EXPECT_TRUE(showsText(screen->viewModel().shown().first().info.fileName));
    shoot(QStringLiteral("details"));
}

TEST_F(BackupsScreenTest, DetailsShowALongFileNameWholeInThePopoverAndTheSheet)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    makeScreen();
    const QString fileName = screen->viewModel().shown().first().info.fileName;
    ASSERT_FALSE(fileName.contains(QLatin1Char(' ')));
    ASSERT_GT(fileName.size(), 40);
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    for (const int width : {420, 1000}) { // a bottom sheet, a popover
        setWidth(width);
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            auto* details = screen->tiles().first()->findChild<PanelButton*>("backupTileDetails");
            ASSERT_TRUE(details);
            QTest::mouseClick(details, Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return details->openPanel() != nullptr; }));
            // The panel lays its text out for its width in the events its showing posted.
            ASSERT_TRUE(runPendingEvents());
            WrapAnywhereText* name = nullptr;
            for (auto* value : details->openPanel()->findChildren<WrapAnywhereText*>()) {
                if (value->text() == fileName) {
                    name = value;
                }
            }
            ASSERT_TRUE(name);
            // Broken over lines, all of them shown and none clipped by what holds the panel.
            const double lines = name->document()->size().height() / name->fontMetrics().lineSpacing();
            EXPECT_GE(lines, 1.9) << width;
            EXPECT_GE(name->height(), qCeil(name->document()->size().height())) << width;
            EXPECT_EQ(name->visibleRegion().boundingRect(), name->rect()) << width;
            EXPECT_EQ(name->palette().color(QPalette::Text).lightness() > 128, dark) << width;
            // Kept off the edges of the window in the sheet too.
            auto* panel = details->openPanel()->findChild<QWidget*>(QStringLiteral("backupDetailsPanel"));
            ASSERT_TRUE(panel);
            const QRect shown(panel->mapTo(root.get(), panel->contentsRect().topLeft()),
                              panel->contentsRect().size());
            EXPECT_GE(shown.left(), 16) << width;
            EXPECT_LE(shown.right(), width - 16) << width;
            EXPECT_TRUE(root->grab().save(dir + QStringLiteral("/backups-details-long-name-%1-%2.png")
                                                    .arg(dark ? "dark" : "light")
                                                    .arg(width)));
            details->openPanel()->dismiss();
            ASSERT_TRUE(QTest::qWaitFor([&] { return details->openPanel() == nullptr; }));
        }
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST_F(BackupsScreenTest, NarrowCardFoldsFromItsWholeHeader)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    makeScreen();
    auto* header = find<QAbstractButton>("backupCardToggle");
    ASSERT_TRUE(header);
    EXPECT_TRUE(find<QWidget>("backupSettingsBlock")->isVisible()) << "wide pages show the settings";
    EXPECT_TRUE(header->toolTip().isEmpty());

    setWidth(700);
    EXPECT_FALSE(screen->isCardExpanded());
    EXPECT_TRUE(header->toolTip().contains(QStringLiteral("Expand")));
    EXPECT_FALSE(find<QWidget>("backupSettingsBlock")->isVisible());
    EXPECT_TRUE(find<QWidget>("collapsedOnDeviceWarning")->isVisible());

    // A click on the status title opens the card: the header is the toggle.
    QTest::mouseClick(find<QLabel>("statusTitle"), Qt::LeftButton);
    EXPECT_TRUE(screen->isCardExpanded());
    EXPECT_TRUE(find<QWidget>("backupSettingsBlock")->isVisible());
    EXPECT_FALSE(find<QWidget>("collapsedOnDeviceWarning")->isVisible());
    EXPECT_TRUE(header->toolTip().contains(QStringLiteral("Collapse")));

    // From the keyboard, with the 200 ms fold running.
    motion::setEnabled(true);
    auto* body = find<QWidget>("backupCardBody");
    const int open = body->height();
    header->setFocus(Qt::TabFocusReason);
    QTest::keyClick(header, Qt::Key_Return);
    EXPECT_FALSE(screen->isCardExpanded());
    // Held mid-fold by the fold's own clock, which a loaded machine's late frames do not move.
    auto* fold = body->findChild<QVariantAnimation*>(QStringLiteral("foldHeightAnimation"),
                                                     Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(fold);
    fold->pause();
    fold->setCurrentTime(fold->duration() / 2);
    EXPECT_LT(body->maximumHeight(), open);
    EXPECT_GT(body->maximumHeight(), 0);
    EXPECT_TRUE(find<QWidget>("backupSettingsBlock")->isVisible()) << "the settings fold away";
    // Then the whole fold from its start: it takes its time, however fast the machine.
    fold->setCurrentTime(0);
    QElapsedTimer clock;
    clock.start();
    fold->resume();
    ASSERT_TRUE(waitUntil([&] { return !find<QWidget>("backupSettingsBlock")->isVisible(); }, 2000));
    EXPECT_GE(clock.elapsed(), 190);
    EXPECT_TRUE(find<QWidget>("collapsedOnDeviceWarning")->isVisible());
    EXPECT_EQ(body->maximumHeight(), QWIDGETSIZE_MAX);
    QTest::keyClick(header, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return body->maximumHeight() == QWIDGETSIZE_MAX; }, 2000));
    motion::setEnabled(false);
    EXPECT_TRUE(screen->isCardExpanded());
    EXPECT_TRUE(find<QWidget>("backupSettingsBlock")->isVisible());
    shoot(QStringLiteral("narrow-open"));
}

TEST_F(BackupsScreenTest, PageShrinksToNarrowWindowsAndLooksRightInBothThemes)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    const auto own = awaitTask(manager->listBackups());
    ASSERT_TRUE(own && own->size() == 1);
    addOtherDeviceSet(own->first());
    makeScreen();
    // A wide page does not hold a window back from a phone's width, nor does a narrow one.
    EXPECT_LE(screen->minimumSizeHint().width(), 360);
    for (const int width : {360, 600, 900, 1280}) {
        setWidth(width);
        EXPECT_LE(screen->minimumSizeHint().width(), 360) << width;
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(root->width(), width);
        EXPECT_LE(screen->width(), width);
        // Nothing sticks out sideways: every tile fits in the list's view.
        auto* main = find<QWidget>("backupMainColumn");
        EXPECT_LE(main->width(), screen->width());
        for (BackupTile* tile : screen->tiles()) {
            EXPECT_LE(tile->mapTo(screen, QPoint(tile->width(), 0)).x(), screen->width()) << width;
        }
        shoot(QStringLiteral("w%1").arg(width));
    }
}

// A tile keeps its date and its device whole at every width: beside the labelled restore and
// download buttons where they leave room for both, else beside their icons alone. German's
// longer labels took the room of the date at the window's usual width.
TEST_F(BackupsScreenTest, TilesKeepTheirDateWholeBesideTheirButtons)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        useCatalogue(QString::fromLatin1(language));
        root = std::make_unique<QWidget>();
        nav = new Navigator(root.get());
        makeScreen();
        for (const int width : {700, 900, 1000, 1100, 1280, 1600}) {
            SCOPED_TRACE(width);
            setWidth(width);
            ASSERT_FALSE(screen->tiles().isEmpty());
            for (BackupTile* tile : screen->tiles()) {
                for (const char* line : {"backupTileDate", "backupTileDevice"}) {
                    auto* label = tile->findChild<QLabel*>(QString::fromLatin1(line));
                    ASSERT_TRUE(label);
                    EXPECT_GE(label->width(), label->sizeHint().width()) << line << " cut short";
                }
                auto* restore = tile->findChild<QPushButton*>(QStringLiteral("backupTileRestore"));
                EXPECT_EQ(restore->text().isEmpty(), restore->toolTip().isEmpty() == false);
            }
        }
        shoot(QStringLiteral("tiles-%1").arg(QLatin1String(language)));
    }
    useCatalogue(QStringLiteral("en"));
}

// The status line is text in the chosen colour: with a dark colour on the dark theme it takes the
// theme's readable step of that colour, not the colour itself, and follows a theme change.
TEST_F(BackupsScreenTest, StatusTitleReadsInTheChosenColourOnBothThemes)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    makeScreen();
    auto* title = find<QLabel>("statusTitle");
    ASSERT_EQ(title->text(), QStringLiteral("Backup is up to date"));
    test::inChosenColoursOfBothThemes([] { QCoreApplication::processEvents(); },
                                      [&] { test::expectInTheReadablePrimary(title); });
}

// The restore menu button draws its arrow after its text, centred on it, not in a corner: at a
// narrow and a wide width, in both themes.
TEST_F(BackupsScreenTest, RestoreMenuArrowSitsCentredAfterTheText)
{
    makeScreen();
    auto* button = find<QToolButton>("restoreMenuButton");
    ASSERT_TRUE(button);
    for (const int width : {360, 1280}) {
        setWidth(width);
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            QCoreApplication::processEvents();
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(width).arg(dark ? "dark" : "light").toStdString());
            const QImage image =
                root->grab(QRect(button->mapTo(root.get(), QPoint(0, 0)), button->size())).toImage();
            expectArrowAfterText(image, image.pixelColor(1, image.height() / 2),
                                 currentTheme().scheme.onSurfaceVariant);
        }
        shoot(QStringLiteral("restore-menu-w%1").arg(width));
    }
}

TEST_F(BackupsScreenTest, RefreshRequestsDuringARefreshMakeOneMorePass)
{
    makeScreen();
    const int before = screen->viewModel().refreshPasses();
    QCoro::Task<void> first = screen->viewModel().refresh();
    ASSERT_TRUE(screen->viewModel().isRefreshing());
    for (int i = 0; i < 3; ++i) {
        awaitTask(screen->viewModel().refresh());
    }
    awaitTask(std::move(first));
    EXPECT_EQ(screen->viewModel().refreshPasses(), before + 2);
}

TEST_F(BackupsScreenTest, RestoreFromFileConfirmsShowsProgressThenRestarts)
{
    const auto info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/elsewhere")));
    const QStringList before = a->dump();
    awaitTask(a->items->deleteItem(login));
    makeScreen();

    // Declined: nothing changes.
    dialogs.toOpen = {info.filePath};
    answerConfirmation(QStringLiteral("cancelButton"));
    awaitTask(screen->viewModel().restoreFromFile());
    EXPECT_NE(a->dump(), before);
    EXPECT_FALSE(restarted);

    QSignalSpy pages(screen->findChild<QStackedWidget*>(), &QStackedWidget::currentChanged);
    answerConfirmation(QStringLiteral("confirmButton"));
    auto* menu = find<QToolButton>("restoreMenuButton")->menu();
    menu->findChild<QAction*>(QStringLiteral("restoreFromFileAction"))->trigger();
    ASSERT_TRUE(waitUntil([this] { return restarted; }));
    ASSERT_GE(pages.size(), 2); // the progress view, then the page again
    EXPECT_EQ(pages.at(0).at(0).toInt(), 1);
    EXPECT_EQ(a->dump(), before);
    // Local sync stopped once, before the restore touched the vault.
    EXPECT_EQ(syncStop.stops, 1);
    EXPECT_FALSE(syncStop.restoreRunningAtStop);
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Backup restored successfully.")); }));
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
    dialogs.toOpen = {bogus};
    answerConfirmation(QStringLiteral("confirmButton"));
    awaitTask(screen->viewModel().restoreFromFile());
    EXPECT_FALSE(restarted);
    EXPECT_FALSE(screen->viewModel().isRestoring());
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Restore failed: ")); }));
    EXPECT_EQ(a->dump(), before);
}

// Without the account's private key this device cannot check who owns the archive: that is a
// failed restore to be fixed by signing in again, not an archive of another user.
TEST_F(BackupsScreenTest, RestoreWithoutTheAccountKeySaysRestoreFailedNotAnotherUser)
{
    const auto info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/elsewhere")));
    a->set(QStringLiteral("ppk_private_key"), QString());
    const QStringList before = a->dump();
    makeScreen();
    dialogs.toOpen = {info.filePath};
    answerConfirmation(QStringLiteral("confirmButton"));
    awaitTask(screen->viewModel().restoreFromFile());
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(waitUntil([&] {
        return showsText(QStringLiteral("Restore failed: Data key not available. Please login again."));
    }));
    EXPECT_FALSE(showsText(QStringLiteral("belongs to another user")));
    EXPECT_EQ(a->dump(), before);
}

TEST_F(BackupsScreenTest, RestoreFromAFolderFindsTheSetsBelowIt)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    const auto found = awaitTask(manager->listBackupsInFolder({a->backups->localBackupsDir(), {}, {}}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), 1);
    // A folder that is itself a set folder.
    const auto direct =
        awaitTask(manager->listBackupsInFolder({QFileInfo(found->first().filePath).path(), {}, {}}));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->size(), 1);
    EXPECT_FALSE(
        awaitTask(manager->listBackupsInFolder({a->dir + QStringLiteral("/missing"), {}, {}})).has_value());
    EXPECT_TRUE(
        awaitTask(manager->listBackupsInFolder({freshDir(QStringLiteral("empty")), {}, {}}))->isEmpty());
}

TEST_F(BackupsScreenTest, BackUpNowDialogReportsTheOutcome)
{
    makeScreen();
    QCoro::Task<std::optional<AutoBackupResult>> shown =
        FolderBackupDialog::show(screen, *manager, [m = manager.get()] { return m->backUpNow(); });
    FolderBackupDialog* dialog = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = screen->window()->findChild<FolderBackupDialog*>()) != nullptr; }));
    // Sized to what it shows and not resizable, so no window manager hangs a resize handle under it.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    const int runningHeight = dialog->height();
    ASSERT_TRUE(waitUntil([&] { return dialog->result().has_value(); }, 60000));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Backup completed")); }));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("This device (Quorvan's own storage)")); }));
    ASSERT_TRUE(runPendingEvents()); // the layout the outcome's texts asked for
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_GT(dialog->height(), runningHeight) << "the outcome's rows and OK fit";
    EXPECT_GE(dialog->height(), dialog->layout()->totalHeightForWidth(dialog->width()));
    dialog->grab().save(QCoreApplication::applicationDirPath() +
                        QStringLiteral("/../test-output/backups-dialog.png"));
    dialog->findChild<QPushButton*>(QStringLiteral("backupDialogOk"))->click();
    EXPECT_EQ(awaitTask(std::move(shown), std::chrono::seconds(5)), AutoBackupResult::success);
}

TEST_F(BackupsScreenTest, ReminderBannerShowsSnoozesAndHidesWhileUnverified)
{
    bool unverified = false;
    bool vaultEmpty = true;
    bool opened = false;
    bool chose = false;
    BackupReminderBannerServices services;
    services.manager = manager.get();
    services.verificationPending = [&] { return unverified; };
    services.vaultEmpty = [&] { return vaultEmpty; };
    services.openBackups = [&](QWidget*) { opened = true; };
    services.chooseFolder = [&](QWidget*, TaskGuard) -> QCoro::Task<bool> {
        chose = true;
        co_return true;
    };
    BackupReminderBanner banner(services);
    banner.resize(600, 120);
    EXPECT_TRUE(banner.isHidden());
    vaultEmpty = false;
    banner.rebuild();
    banner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&banner));

    // Automatic backup into app storage: the on-device reminder leads to choosing a folder.
    auto* text = banner.findChild<QLabel*>(QStringLiteral("backupReminderText"));
    auto* action = banner.findChild<QPushButton*>(QStringLiteral("backupReminderAction"));
    EXPECT_TRUE(text->text().startsWith(QStringLiteral("Your backups are only on this device.")));
    EXPECT_EQ(action->text(), QStringLiteral("Choose Folder"));
    EXPECT_FALSE(action->icon().isNull()) << "the folder icon";
    EXPECT_EQ(banner.findChild<IconLabel*>(QStringLiteral("backupReminderIcon"))->glyphName(),
              QStringLiteral("shield"));
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_TRUE(chose);
    banner.grab().save(QCoreApplication::applicationDirPath() +
                       QStringLiteral("/../test-output/backups-banner.png"));

    // Off and never backed up: set up, which opens the backups screen.
    manager->disable();
    EXPECT_EQ(text->text(), QStringLiteral("Your vault hasn't been backed up yet."));
    EXPECT_EQ(action->text(), QStringLiteral("Set Up Automatic Backup"));
    EXPECT_TRUE(action->icon().isNull());
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_TRUE(opened);

    // Remind Me Later hides it for a week when automatic backup is off.
    QTest::mouseClick(banner.findChild<QPushButton*>(QStringLiteral("backupReminderLater")), Qt::LeftButton);
    EXPECT_TRUE(banner.isHidden());
    clock->advance(std::chrono::hours(24 * 7) - std::chrono::seconds(1));
    banner.rebuild();
    EXPECT_TRUE(banner.isHidden());
    // It comes back by itself once the week is over: its recheck is set for then (the test
    // shortens the wait once the clock has moved on).
    ASSERT_TRUE(banner.recheck().isActive());
    EXPECT_EQ(banner.recheck().interval(), 2000);
    clock->advance(std::chrono::seconds(1));
    banner.recheck().start(0);
    EXPECT_TRUE(test::waitUntil([&] { return !banner.isHidden(); }));

    unverified = true;
    banner.rebuild();
    EXPECT_TRUE(banner.isHidden());
}

// The status block for each state of automatic backup: the title, the times line (no next backup
// while automatic backup is off), and the detail line of a folder that is away, in cloud storage
// or unwritable.
TEST_F(BackupsScreenTest, StatusBlockTellsTheStateWithItsDetailLine)
{
    const QString present = freshDir(QStringLiteral("present"));
    const QString gone = a->dir + QStringLiteral("/gone");
    struct Case {
        const char* name;
        std::function<void(AutoBackupConfig&)> set;
        QString title;
        QString times; // the start of the times line; empty: no times line
        QString detail;
    };
    const QList<Case> cases{
        // Off: the last backup, and no next one.
        {"off",
         [](AutoBackupConfig& c) {
             c.enabled = false;
             c.appStorage = true;
         },
         QStringLiteral("Automatic backup is off"), QStringLiteral("Last backup Never"), QString()},
        {"never backed up",
         [](AutoBackupConfig& c) {
             c.enabled = true;
             c.appStorage = true;
         },
         QStringLiteral("Recent changes will be backed up soon"), QStringLiteral("Last backup Never"),
         QString()},
        {"folder away",
         [&](AutoBackupConfig& c) {
             c.appStorage = false;
             c.folderPath = gone;
             c.lastError = QStringLiteral("unavailable");
         },
         QStringLiteral("Waiting for the backup folder"), QStringLiteral("Last backup Never"),
         QStringLiteral("The backup folder isn't available. If it's on a drive, connect it and Quorvan will "
                        "back up automatically.")},
        {"folder in cloud storage",
         [&](AutoBackupConfig& c) {
             c.appStorage = false;
             c.folderPath = gone;
             c.lastError = QStringLiteral("not_downloaded");
         },
         QStringLiteral("Waiting for the backup folder"), QStringLiteral("Last backup Never"),
         QStringLiteral("Part of the backup folder is in your cloud storage and hasn't downloaded to this "
                        "device.")},
        {"folder unwritable",
         [&](AutoBackupConfig& c) {
             c.appStorage = false;
             c.folderPath = present;
             c.lastError = QStringLiteral("failed");
             c.lastFailureAt = clock->now();
         },
         QStringLiteral("Backup needs attention"), QStringLiteral("Last backup Never"),
         QStringLiteral("Quorvan couldn't write to the backup folder. It will try again shortly.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager reads its configuration as it starts.
        AutoBackupConfig config = manager->config();
        config.enabled = true;
        config.lastSuccessAt.reset();
        config.lastError.reset();
        c.set(config);
        manager.reset();
        store->setText(auto_backup_keys::config, config.toJson());
        auto owned = std::make_unique<FakeBackupClock>(QDateTime::currentDateTime());
        clock = owned.get();
        manager = std::make_unique<AutoBackupManager>(*a->auth, *a->backups, *a->database, *store,
                                                      std::move(owned));
        awaitTask(manager->ready());

        BackupsScreenHooks hooks;
        BackupsScreen page({syncStop, dialogs, *a->backups, *manager, *store}, std::move(hooks));
        const auto label = [&](const char* name) {
            return page.findChild<QLabel*>(QString::fromLatin1(name));
        };
        EXPECT_EQ(label("statusTitle")->text(), c.title);
        EXPECT_EQ(!label("statusTimes")->isHidden(), !c.times.isEmpty());
        EXPECT_TRUE(label("statusTimes")->text().startsWith(c.times))
            << label("statusTimes")->text().toStdString();
        if (!config.enabled) {
            EXPECT_FALSE(label("statusTimes")->text().contains(QStringLiteral(" · Next ")));
        }
        EXPECT_EQ(!label("statusDetail")->isHidden(), !c.detail.isEmpty());
        EXPECT_TRUE(label("statusDetail")->text().startsWith(c.detail))
            << label("statusDetail")->text().toStdString();
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("statusIcon"))->isHidden());
        EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("statusSpinner"))->isHidden());
        EXPECT_TRUE(
            waitUntil([&] { return page.viewModel().isLoaded() && !page.viewModel().isRefreshing(); }));
    }
}

// While a backup runs the status block shows a spinner in place of its icon, whatever the status
// says, and the icon comes back when the run ends.
TEST_F(BackupsScreenTest, StatusBlockSpinsWhileABackupRuns)
{
    makeScreen();
    auto* icon = find<QWidget>("statusIcon");
    auto* spinner = find<QWidget>("statusSpinner");
    bool spunWhileRunning = false;
    bool iconWhileRunning = false;
    // The screen follows the manager first (it connected first), so each notice sees it updated.
    QObject::connect(manager.get(), &AutoBackupManager::changed, screen, [&] {
        if (manager->isRunning()) {
            spunWhileRunning = spunWhileRunning || spinner->isVisible();
            iconWhileRunning = iconWhileRunning || icon->isVisible();
        }
    });
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    EXPECT_TRUE(spunWhileRunning);
    EXPECT_FALSE(iconWhileRunning);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_FALSE(spinner->isVisible());
}

// Opened while some work runs, the page reads its list again once that work ends.
TEST_F(BackupsScreenTest, OpensWithWorkToWaitForAndRefreshesWhenItEnds)
{
    QObject pending;
    // A signal with a private tag is awaited without its arguments (QCoro would bind the tag).
    waitBeforeRefresh = [](QObject* p) -> QCoro::Task<> {
        co_await signalOrDestroyed(p, &QObject::objectNameChanged);
    }(&pending);
    makeScreen();
    const int passes = screen->viewModel().refreshPasses();
    // A backup made meanwhile shows once the work is over.
    awaitTask(a->backups->createBackup(a->backups->localBackupsDir()));
    const int shownBefore = int(screen->viewModel().shown().size());
    pending.setObjectName(QStringLiteral("done"));
    ASSERT_TRUE(waitUntil(
        [&] { return screen->viewModel().refreshPasses() > passes && !screen->viewModel().isRefreshing(); }));
    EXPECT_EQ(screen->viewModel().shown().size(), shownBefore + 1);
}

// The refresh button (and F5) reads the list again; it is there to see, with its tooltip.
TEST_F(BackupsScreenTest, RefreshButtonReadsTheListAgain)
{
    makeScreen();
    auto* button = find<QToolButton>("refreshButton");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(button->toolTip().contains(QStringLiteral("Refresh")));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Refresh"));
    const int shownBefore = int(screen->viewModel().shown().size());
    awaitTask(a->backups->createBackup(a->backups->localBackupsDir()));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return screen->viewModel().shown().size() == shownBefore + 1 && !screen->viewModel().isRefreshing();
    }));
    awaitTask(a->backups->createBackup(a->backups->localBackupsDir()));
    screen->window()->activateWindow();
    QTest::keyClick(screen->window(), Qt::Key_F5);
    EXPECT_TRUE(waitUntil([&] { return screen->viewModel().shown().size() == shownBefore + 2; }));
}

QStringList* g_backupLines = nullptr;

void captureBackupLines(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (g_backupLines && QByteArray(context.category).startsWith("quorvan.backup")) {
        g_backupLines->append(message);
    }
}

// A cache that does not read is left aside with a line that says why; the page then waits for
// the listing.
TEST_F(BackupsScreenTest, UnreadableCacheIsIgnoredWithTheReason)
{
    store->setText(auto_backup_keys::screenCache, QStringLiteral("{\"entries\": 3}"));
    QStringList lines;
    g_backupLines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(captureBackupLines);
    makeScreen();
    qInstallMessageHandler(previous);
    g_backupLines = nullptr;
    EXPECT_TRUE(
        lines.contains(QStringLiteral("BackupListingCache: unreadable, ignoring: \"entries\" is not a list")))
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(screen->viewModel().isLoaded());
}

// Restoring from a folder: the picker lists each backup with its icon, the confirmation warns on
// an error band, and cancelling it restores nothing; the theme switches of the screenshots after
// the search's progress dialog has gone keep the window up. A backup of a newer version is shown
// but cannot be chosen.
TEST_F(BackupsScreenTest, FolderRestorePicksFromTheListAndConfirmsOnAnErrorBand)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    const QStringList before = a->dump();
    makeScreen();
    // The rows of the picker on screen (a closed picker's go with it).
    const auto pickerRows = [this] {
        QList<BackupPickerRow*> shownRows;
        for (BackupPickerRow* r : screen->window()->findChildren<BackupPickerRow*>()) {
            if (r->isVisible()) {
                shownRows.append(r);
            }
        }
        return shownRows;
    };
    dialogs.folder = a->backups->localBackupsDir();
    for (const int width : {400, 800, 1280}) {
        setWidth(width);
        find<QToolButton>("restoreMenuButton")
            ->menu()
            ->findChild<QAction*>(QStringLiteral("restoreFromFolderAction"))
            ->trigger();
        BackupPickerRow* row = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (row = pickerRows().value(0)) != nullptr; }));
        EXPECT_TRUE(row->isEnabled());
        EXPECT_NE(row->findChild<QWidget*>(QStringLiteral("pickerRestoreIcon")), nullptr);
        EXPECT_TRUE(row->subtitle().startsWith(QStringLiteral("This device · ")))
            << row->subtitle().toStdString();
        EXPECT_TRUE(showsText(QStringLiteral("Choose a Backup")));
        ASSERT_TRUE(runPendingEvents()); // the dialog's layout, sized by its route once shown
        shoot(QStringLiteral("picker-%1").arg(width));
        QTest::mouseClick(row, Qt::LeftButton);

        HeaderDialog* confirm = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            return (confirm = screen->window()->findChild<HeaderDialog*>(
                        QStringLiteral("restoreConfirmDialog"))) != nullptr;
        }));
        EXPECT_EQ(confirm->header()->fillColor(), currentTheme().scheme.error);
        EXPECT_EQ(confirm->findChild<QLabel*>(QStringLiteral("restoreConfirmTitle"))->text(),
                  QStringLiteral("Restore Backup?"));
        EXPECT_TRUE(
            showsText(QStringLiteral("If this device syncs with others, their newer changes will sync "
                                     "back after the restore.")));
        ASSERT_TRUE(runPendingEvents());
        shoot(QStringLiteral("confirm-restore-%1").arg(width));
        QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
        QPointer<QWidget> closing(confirm);
        ASSERT_TRUE(waitUntil([&] { return !closing || !closing->isVisible(); }));
    }
    EXPECT_FALSE(screen->viewModel().isRestoring());
    EXPECT_FALSE(restarted);
    EXPECT_EQ(a->dump(), before);

    // The picker on its own: the newer backup shows its warning and note and cannot be chosen.
    BackupInfo newer = screen->viewModel().shown().first().info;
    newer.schemaVersion = 99;
    const BackupInfo current = screen->viewModel().shown().first().info;
    const BackupDeviceLabel label{
        QStringLiteral("Laptop"), QStringLiteral("AB12"), false, true, std::nullopt, std::nullopt};
    QCoro::Task<std::optional<BackupInfo>> picked =
        BackupRestoreDialogs::pickBackup(screen, {{newer, label}, {current, label}});
    QList<BackupPickerRow*> rows;
    ASSERT_TRUE(waitUntil([&] { return (rows = pickerRows()).size() == 2; }));
    EXPECT_FALSE(rows[0]->isEnabled());
    EXPECT_NE(rows[0]->findChild<QWidget*>(QStringLiteral("pickerWarningIcon")), nullptr);
    EXPECT_TRUE(rows[0]->subtitle().contains(QStringLiteral("Laptop (AB12) · ")));
    EXPECT_TRUE(rows[0]->subtitle().contains(QStringLiteral("Needs a newer version of Quorvan")));
    QTest::mouseClick(rows[0], Qt::LeftButton);
    QTest::mouseClick(rows[1], Qt::LeftButton);
    const auto chosen = awaitTask(std::move(picked));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->filePath, current.filePath);
    EXPECT_EQ(chosen->schemaVersion, current.schemaVersion);
}

} // namespace
} // namespace quorvan::test
