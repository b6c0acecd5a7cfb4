// Everyday actions on the real window, through the application as main() builds it: each one
// once brought the window down.
#include "database/models/item_store_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/session_manager.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_repository.h"
#include "services/sharing/sharing_services.h"
#include "shell/app_bootstrap.h"
#include "shell/quorvan_root.h"
#include "store/records/link_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/editor/edit_item_screen.h"
#include "widgets/editor/field_editors.h"
#include "widgets/home/home_navigation.h"
#include "widgets/kit/search_field.h"
#include "widgets/reminders/reminders_button.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCalendarWidget>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

// A small file the scripted dialog picks.
QString fileToAttach()
{
    const QString path = test::freshDir(QStringLiteral("pick")) + QStringLiteral("/receipt.txt");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("paid in full\n");
    return path;
}

int storedFileCount(AppFixture& app, const QString& itemId)
{
    ServiceRegistry& r = app.registry();
    return int(awaitTask(r.vaultFilesRepository().getFilesForItem(itemId, r.authService().dataKey())).size());
}

// Marks the item as one Alice shared with this user to view only, as a received share does.
void receiveViewOnly(AppFixture& app, const QString& itemId)
{
    sharing::SharingServices& sharing = app.registry().sharingServices();
    sharing::SharingContact alice;
    alice.contactId = QStringLiteral("alice-phone");
    alice.contactName = QStringLiteral("Alice's phone");
    alice.publicKey = QStringLiteral("pk");
    alice.userIdHash = QStringLiteral("alice");
    alice.pairedAt = 1;
    test::awaitTask(sharing.contacts().addContact(alice));
    test::awaitTask(sharing.repository().receiveSharedItem({.shareId = QStringLiteral("s1"),
                                                            .itemId = itemId,
                                                            .ownerContactId = alice.contactId,
                                                            .accessLevel = QStringLiteral("read"),
                                                            .sharedAt = 1,
                                                            .originDeviceId = QStringLiteral("this")}));
    // The share store announced the share: a pane already showing the item reloads from the feed.
}

class WindowFlows : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(app.signIn()); }
    AppFixture app;
};

TEST_F(WindowFlows, AddFileOnAnItemAttachesThePickedFile)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.clickItem(QStringLiteral("Bank"));
    app.dialogs().toOpen = {fileToAttach()};
    app.click(app.waitForButton(text(k::filesAdd)));
    const auto item = app.storedItem(QStringLiteral("Bank"));
    ASSERT_TRUE(item);
    EXPECT_TRUE(app.waitUntil([&] { return storedFileCount(app, item->id) == 1; }));
    EXPECT_EQ(app.dialogs().opens, 1);
}

// A button that has just shown is of no size until the layout places it a turn of the event loop
// later, as the bottom bar's are when the first item lands. The window tests click as a user
// does, on what the window shows: the button takes the click once it is placed.
TEST(WindowClicks, AButtonTheLayoutHasNotPlacedYetTakesTheClickOnceItIs)
{
    AppFixture app;
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* add = new QPushButton(text(k::addItem), &window);
    add->setGeometry(0, 0, 104, 0);
    add->show();
    column->addWidget(add);
    int clicks = 0;
    QObject::connect(add, &QPushButton::clicked, [&clicks] { ++clicks; });
    app.click(add);
    EXPECT_EQ(clicks, 1);
}

// Locked while typing a search and unlocked with the keyboard: the keys go back to the search
// field, not to the first control of the window.
// The grid fills each row with as many cards as its width holds, at a narrow, a short and a wide
// window, with and without a scroll bar: no room for one more card is left empty at a row's end.
TEST_F(WindowFlows, TheGridFillsItsRowsAtEveryWidth)
{
    for (const char* name : {"Ann", "Bea", "Cid", "Dot", "Eve"}) {
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QString::fromLatin1(name)));
    }
    auto* grid = app.waitFor<QListView>(QStringLiteral("home_grid"));
    ASSERT_TRUE(grid);
    ASSERT_TRUE(app.waitUntil([&] { return grid->model()->rowCount() == 5 && grid->isVisible(); }));
    for (const QSize size : {QSize(480, 860), QSize(800, 440), QSize(1400, 860), QSize(1100, 720)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        app.resize(size.width(), size.height());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const int firstRow = grid->visualRect(grid->model()->index(0, 0)).top();
        int perRow = 0;
        while (perRow < 5 && grid->visualRect(grid->model()->index(perRow, 0)).top() == firstRow) {
            ++perRow;
        }
        const int cell = grid->gridSize().width();
        if (perRow < 5) {
            EXPECT_LT(grid->viewport()->width() - perRow * cell, cell)
                << perRow << " cards of " << cell << " in " << grid->viewport()->width();
        }
        EXPECT_LE(perRow * cell, grid->viewport()->width());
    }
}

TEST_F(WindowFlows, AfterAnUnlockTheKeysGoBackToTheFieldThatHadThem)
{
    app.addItem(QStringLiteral("note"), QStringLiteral("Ideas"));
    app.window().activateWindow();
    QApplication::setActiveWindow(&app.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    auto* search = app.waitFor<QLineEdit>(QStringLiteral("searchField"));
    ASSERT_TRUE(search);
    app.type(search, QStringLiteral("Id"));
    ASSERT_TRUE(search->hasFocus());

    app.chooseMenuEntry(text(k::statusBarLock));
    auto* password = app.waitFor<QLineEdit>(QStringLiteral("lockPassword"));
    ASSERT_TRUE(password);
    app.type(password, app.password());
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("lockScreen")) == nullptr; }, 20000));

    EXPECT_EQ(QApplication::focusWidget(), search)
        << "the keys are with "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "nothing");
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("eas"));
    EXPECT_EQ(search->text(), QStringLiteral("Ideas"));
}

// The inactivity timer locks the vault with whatever was open: the lock screen's field takes
// the keys as it does after the lock entry, so the password is typed at once.
TEST_F(WindowFlows, AfterTheAutomaticLockThePasswordFieldHasTheKeys)
{
    constexpr int settingsSection = 5;
    app.addItem(QStringLiteral("note"), QStringLiteral("Ideas"));
    app.resize(1100, 720);
    app.window().activateWindow();
    QApplication::setActiveWindow(&app.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    AutoLockService& autoLock = app.registry().autoLockService();
    autoLock.setMinuteLengthMs(20);
    struct Case {
        const char* open;
        std::function<void()> opens;
        bool byTheLockEntry = false;
    };
    const QList<Case> cases{
        {"nothing", [] {}, true},
        {"nothing", [] {}},
        {"the theme dialog",
         [&] {
             app.registry().homeViewModel().setNavigationIndex(settingsSection);
             app.click(app.waitFor(QStringLiteral("settingsTile_theme")));
             ASSERT_TRUE(app.waitFor(QStringLiteral("settingsDialogOption")));
         }},
        {"a menu of the menu bar",
         [&] {
             QMenu* menu = app.window().menuBar()->actions().constFirst()->menu();
             ASSERT_TRUE(menu);
             menu->popup(app.window().mapToGlobal(QPoint(100, 100)));
             ASSERT_TRUE(app.waitUntil([menu] { return menu->isVisible(); }));
         }},
        {"a modal window, as a file dialog is",
         [&] {
             auto* dialog = new QDialog(&app.window());
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             new QLineEdit(dialog);
             dialog->open();
             ASSERT_TRUE(
                 app.waitUntil([dialog] { return dialog->isAncestorOf(QApplication::focusWidget()); }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.open) + (c.byTheLockEntry ? " open, the lock entry" : " open, the timer"));
        app.registry().homeViewModel().setNavigationIndex(0);
        ASSERT_NO_FATAL_FAILURE(c.opens());
        if (c.byTheLockEntry) {
            app.chooseMenuEntry(text(k::statusBarLock));
        } else {
            autoLock.updateTimeout(1);
        }
        ASSERT_TRUE(app.waitUntil([&] { return app.registry().authService().isLocked(); }));
        autoLock.updateTimeout(0);
        auto* password = app.waitFor<QLineEdit>(QStringLiteral("lockPassword"));
        ASSERT_TRUE(password);
        EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == password; }))
            << "the keys are with "
            << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName())
                                            : "nothing");
        ASSERT_TRUE(QApplication::focusWidget());
        QTest::keyClicks(QApplication::focusWidget(), app.password());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("lockScreen")) == nullptr; }, 20000));
        EXPECT_FALSE(app.registry().authService().isLocked());
    }
}

// A day of ordinary use in one window: an item of each main kind added and opened, one edited,
// the vault locked and unlocked, the window narrowed to a phone's width and back.
TEST_F(WindowFlows, EverydayUseKeepsTheWindowUp)
{
    const QList<std::pair<QString, QString>> kinds{{QStringLiteral("password"), QStringLiteral("Bank")},
                                                   {QStringLiteral("note"), QStringLiteral("Ideas")},
                                                   {QStringLiteral("task_list"), QStringLiteral("Chores")},
                                                   {QStringLiteral("otp"), QStringLiteral("Mail code")}};
    for (const auto& [type, name] : kinds) {
        SCOPED_TRACE(type.toStdString());
        ASSERT_NO_FATAL_FAILURE(app.addItem(type, name));
        app.clickItem(name);
        EXPECT_TRUE(app.waitFor(QStringLiteral("detailPane")));
    }
    EXPECT_EQ(app.storedItems().size(), kinds.size());

    // Edited from its pane: the new name is stored.
    app.clickItem(QStringLiteral("Bank"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    app.click(app.waitFor(QStringLiteral("editButton"), pane));
    auto* name = app.waitFor<QLineEdit>(QStringLiteral("edit-item-name"));
    ASSERT_TRUE(name);
    name->clear();
    app.type(name, QStringLiteral("Savings bank"));
    app.click(app.waitFor(QStringLiteral("editItemSave")));
    EXPECT_TRUE(app.waitUntil([&] {
        for (const VaultItem& item : app.storedItems()) {
            if (item.displayName() == QStringLiteral("Savings bank")) {
                return true;
            }
        }
        return false;
    }));

    app.chooseMenuEntry(text(k::statusBarLock));
    auto* password = app.waitFor<QLineEdit>(QStringLiteral("lockPassword"));
    ASSERT_TRUE(password);
    app.type(password, app.password());
    app.click(app.waitFor(QStringLiteral("unlockButton")));
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("lockScreen")) == nullptr; }, 20000));

    app.resize(400, 800);
    app.clickItem(QStringLiteral("Ideas"));
    QWidget* page = app.waitFor(QStringLiteral("itemDetailScreen"));
    ASSERT_TRUE(page);
    app.click(app.waitFor(QStringLiteral("backButton"), page));
    app.resize(1100, 720);
    app.clickItem(QStringLiteral("Chores"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("detailPane")));
}

// The choice on the open bottom sheet whose text starts with `label`.
void chooseInSheet(const AppFixture& app, const QString& label)
{
    QWidget* sheet = app.waitFor(QStringLiteral("fileChoiceSheet"));
    ASSERT_TRUE(sheet);
    for (QAbstractButton* choice : sheet->findChildren<QAbstractButton*>()) {
        if (choice->isVisible() && choice->text().startsWith(label)) {
            app.click(choice);
            return;
        }
    }
    FAIL() << "no choice " << label.toStdString();
}

// The home screen's paperclip: files picked first, then a new item for them.
TEST_F(WindowFlows, HomePaperclipAttachesThePickedFileToANewItem)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.dialogs().toOpen = {fileToAttach()};
    app.click(app.waitForButton(text(k::filesAttachForItemTooltip)));
    ASSERT_NO_FATAL_FAILURE(chooseInSheet(app, text(k::filesSourceDocuments)));
    ASSERT_TRUE(app.waitUntil([&] { return app.dialogs().opens == 1; }));
    ASSERT_NO_FATAL_FAILURE(chooseInSheet(app, text(k::filesAttachNewItem)));
    ASSERT_NO_FATAL_FAILURE(app.chooseItemType(QStringLiteral("password")));
    app.type(app.waitFor(QStringLiteral("edit-item-name")), QStringLiteral("Receipts"));
    app.click(app.waitFor(QStringLiteral("editItemSave")));
    std::optional<VaultItem> receipts;
    ASSERT_TRUE(app.waitUntil([&] {
        for (const VaultItem& item : app.storedItems()) {
            if (item.displayName() == QStringLiteral("Receipts")) {
                receipts = item;
            }
        }
        return receipts.has_value();
    }));
    EXPECT_TRUE(app.waitUntil([&] { return storedFileCount(app, receipts->id) == 1; }));
}

// The paperclip again, this time onto an item that already exists, chosen in the item picker.
// The item picker offers the user's items, not those received to view only.
TEST_F(WindowFlows, HomePaperclipAttachesThePickedFileToAnExistingItem)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.addItem(QStringLiteral("note"), QStringLiteral("Alice's recipe"));
    const auto received = app.storedItem(QStringLiteral("Alice's recipe"));
    ASSERT_TRUE(received);
    receiveViewOnly(app, received->id);
    app.dialogs().toOpen = {fileToAttach()};
    app.click(app.waitForButton(text(k::filesAttachForItemTooltip)));
    ASSERT_NO_FATAL_FAILURE(chooseInSheet(app, text(k::filesSourceDocuments)));
    ASSERT_TRUE(app.waitUntil([&] { return app.dialogs().opens == 1; }));
    ASSERT_NO_FATAL_FAILURE(chooseInSheet(app, text(k::filesAttachExistingItem)));
    QWidget* picker = app.waitFor(QStringLiteral("linkSelectionScreen"));
    ASSERT_TRUE(picker);
    QListView* list = nullptr;
    QModelIndex row;
    ASSERT_TRUE(app.waitUntil([&] {
        for (QListView* view : picker->findChildren<QListView*>()) {
            if (view->isVisible() && view->model() != nullptr) {
                const QModelIndexList hits = view->model()->match(
                    view->model()->index(0, 0), Qt::DisplayRole, QStringLiteral("Bank"), 1, Qt::MatchExactly);
                if (!hits.isEmpty()) {
                    EXPECT_TRUE(view->model()
                                    ->match(view->model()->index(0, 0), Qt::DisplayRole,
                                            QStringLiteral("Alice's recipe"), 1, Qt::MatchExactly)
                                    .isEmpty());
                    list = view;
                    row = hits.first();
                    return true;
                }
            }
        }
        return false;
    }));
    const QPoint at = list->visualRect(row).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    const auto bank = app.storedItem(QStringLiteral("Bank"));
    ASSERT_TRUE(bank);
    EXPECT_TRUE(app.waitUntil([&] { return storedFileCount(app, bank->id) == 1; }));
}

TEST_F(WindowFlows, DuplicateFromTheItemPaneStoresTheCopy)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.clickItem(QStringLiteral("Bank"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    app.click(app.waitFor(QStringLiteral("duplicateButton"), pane));
    app.click(app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("duplicationDialog"))));
    EXPECT_TRUE(app.waitUntil([&] { return app.storedItems().size() == 2; }));
    // The pane and the list stay usable after the copy is announced.
    EXPECT_TRUE(app.waitUntil([&] { return app.registry().homeViewModel().items().size() == 2; }));
    app.clickItem(QStringLiteral("Bank"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("itemDetailScreen"), pane));
}

TEST_F(WindowFlows, DeleteFromTheItemPaneRemovesTheItem)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.clickItem(QStringLiteral("Bank"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    app.click(app.waitFor(QStringLiteral("deleteButton"), pane));
    app.click(
        app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("confirmationDialog"))));
    EXPECT_TRUE(app.waitUntil([&] { return app.storedItems().isEmpty(); }));
    EXPECT_TRUE(app.waitUntil([&] { return app.registry().homeViewModel().items().isEmpty(); }));
}

// A delete from the full-size view goes back to the list with nothing selected: no other item
// comes up under the pointer that was on the trash icon.
TEST_F(WindowFlows, DeleteFromTheFullSizeViewGoesBackToTheList)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.addItem(QStringLiteral("password"), QStringLiteral("Mail"));
    app.clickItem(QStringLiteral("Bank"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    app.click(app.waitFor(QStringLiteral("expandButton"), pane));
    ASSERT_TRUE(app.waitFor(QStringLiteral("collapseButton"), pane));
    app.click(app.waitFor(QStringLiteral("deleteButton"), pane));
    app.click(
        app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("confirmationDialog"))));
    HomeViewModel& home = app.registry().homeViewModel();
    ASSERT_TRUE(app.waitUntil([&] { return home.items().size() == 1; }));
    // The list shows again, loaded anew since the delete; the selection stays clear.
    EXPECT_TRUE(app.waitUntil([&] {
        return app.find(QStringLiteral("home_grid")) != nullptr ||
               app.find(QStringLiteral("home_list")) != nullptr;
    }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(home.selectedItemId().has_value());
    EXPECT_FALSE(app.find(QStringLiteral("collapseButton")));
    EXPECT_FALSE(app.find(QStringLiteral("deleteButton"), pane));
    EXPECT_EQ(app.storedItems().size(), 1);
}

// A new item saved from "Add item" is what the pane shows next, not the item chosen before.
TEST_F(WindowFlows, ANewItemShowsInThePaneOnceSaved)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.clickItem(QStringLiteral("Bank"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    auto titleShown = [&](const QString& name) {
        return app.waitUntil([&] {
            auto* title = app.find<QLabel>(QStringLiteral("detailTitle"), pane);
            return title && title->text() == name;
        });
    };
    ASSERT_TRUE(titleShown(QStringLiteral("Bank")));
    app.addItem(QStringLiteral("note"), QStringLiteral("PIN letter"));
    EXPECT_TRUE(titleShown(QStringLiteral("PIN letter")));
    EXPECT_EQ(app.registry().homeViewModel().selectedItemId(),
              app.storedItem(QStringLiteral("PIN letter"))->id);
}

// The pane's own buttons that replace the pane: a related item opened from it, and the pane
// expanded over the list and collapsed again. Each time the pane that was clicked makes way for a
// new one and the window stays up.
TEST_F(WindowFlows, ThePaneGivesWayToTheItemItOpens)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.addItem(QStringLiteral("note"), QStringLiteral("PIN letter"));
    const QString bank = app.storedItem(QStringLiteral("Bank"))->id;
    const QString letter = app.storedItem(QStringLiteral("PIN letter"))->id;
    awaitTask(app.registry().linkService().addLink(bank, QStringLiteral("related"), letter));
    app.clickItem(QStringLiteral("Bank"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));

    auto* related = app.waitFor<QListView>(QStringLiteral("itemCollection"), pane);
    ASSERT_TRUE(related);
    ASSERT_TRUE(app.waitUntil([&] { return related->model() && related->model()->rowCount() == 1; }));
    const QPoint at = related->visualRect(related->model()->index(0, 0)).center();
    QTest::mousePress(related->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(related->viewport(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(app.waitUntil([&] { return app.registry().homeViewModel().selectedItemId() == letter; }));
    auto titleShown = [&](const QString& name) {
        return app.waitUntil([&] {
            auto* title = app.find<QLabel>(QStringLiteral("detailTitle"), pane);
            return title && title->text() == name;
        });
    };
    EXPECT_TRUE(titleShown(QStringLiteral("PIN letter")));

    app.click(app.waitFor(QStringLiteral("expandButton"), pane));
    app.click(app.waitFor(QStringLiteral("collapseButton"), pane));
    EXPECT_TRUE(app.waitFor(QStringLiteral("expandButton"), pane));
    EXPECT_TRUE(titleShown(QStringLiteral("PIN letter")));
}

// The badge the navigation rail shows for `section` ("" for none).
QString railBadge(const AppFixture& app, int section)
{
    auto* rail = app.home() ? app.home()->findChild<NavigationRail*>() : nullptr;
    return rail && rail->entry(section) ? rail->entry(section)->badgeText() : QStringLiteral("?");
}

int bellCount(const AppFixture& app)
{
    auto* bell = app.find<RemindersButton>(QStringLiteral("remindersButton"));
    return bell ? bell->count() : -1;
}

// Items saved from the items list reach the notes and tasks sections and the reminders bell,
// and a delete from the item pane leaves them, without anything asking them to reload.
TEST_F(WindowFlows, ASaveInOneSectionShowsInTheOthers)
{
    constexpr int kNotes = 1;
    constexpr int kTasks = 2;
    EXPECT_TRUE(
        app.waitUntil([&] { return railBadge(app, kNotes).isEmpty() && railBadge(app, kTasks).isEmpty(); }));

    app.addItem(QStringLiteral("note"), QStringLiteral("Ideas"));
    app.addItem(QStringLiteral("task_list"), QStringLiteral("Chores"));
    EXPECT_TRUE(app.waitUntil([&] { return railBadge(app, kNotes) == QStringLiteral("1"); }));
    TasksViewModel& tasks = app.registry().tasksViewModel();
    ASSERT_TRUE(app.waitUntil([&] { return tasks.taskLists().size() == 1; }));

    // A task due tomorrow added in the tasks section rings the bell and counts in the rail.
    const int bellBefore = bellCount(app);
    const qint64 tomorrow = QDateTime::currentDateTime().addDays(1).toMSecsSinceEpoch();
    test::awaitTask(tasks.addTask(QStringLiteral("Water the plants"), tomorrow, std::nullopt,
                                  tasks.taskLists().first().id, QStringLiteral("Title")));
    EXPECT_TRUE(app.waitUntil([&] { return bellCount(app) > bellBefore; }));
    EXPECT_TRUE(app.waitUntil([&] { return railBadge(app, kTasks) == QStringLiteral("1"); }));

    // Deleted from the item pane: the notes section lets it go.
    app.clickItem(QStringLiteral("Ideas"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    app.click(app.waitFor(QStringLiteral("deleteButton"), pane));
    app.click(
        app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("confirmationDialog"))));
    EXPECT_TRUE(app.waitUntil([&] { return railBadge(app, kNotes).isEmpty(); }));
    EXPECT_EQ(railBadge(app, kTasks), QStringLiteral("1"));
}

// The status bar's count is the list's: deletes that reach the vault without the window (a
// peer's, applied by sync) change both with no click in the window, also one the type filter
// hides from the list.
TEST_F(WindowFlows, TheStatusBarCountFollowsTheVaultLikeTheList)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.addItem(QStringLiteral("password"), QStringLiteral("Mail"));
    app.addItem(QStringLiteral("note"), QStringLiteral("Ideas"));
    auto* count = app.waitFor<QAbstractButton>(QStringLiteral("statusItemCount"));
    ASSERT_TRUE(count);
    HomeViewModel& home = app.registry().homeViewModel();
    const auto counted = [&](int n) {
        return app.waitUntil(
            [&] { return count->text() == AppLocalizations::current().format(k::backupSummaryItems, n); });
    };
    EXPECT_TRUE(counted(3)) << qPrintable(count->text());
    ItemsRepository& items = app.registry().itemsRepository();

    awaitTask(items.deleteItem(app.storedItem(QStringLiteral("Mail"))->id));
    EXPECT_TRUE(app.waitUntil([&] { return home.filteredItems().size() == 2; }));
    EXPECT_TRUE(counted(2)) << qPrintable(count->text());

    awaitTask(home.setFilterType(QStringLiteral("password")));
    ASSERT_TRUE(app.waitUntil([&] { return home.filteredItems().size() == 1; }));
    awaitTask(items.deleteItem(app.storedItem(QStringLiteral("Ideas"))->id));
    EXPECT_TRUE(counted(1)) << qPrintable(count->text());
    EXPECT_EQ(home.filteredItems().size(), 1);
}

// "Clear Filters" under an empty filtered list turns every filter off, the "Has files" chip too
// when no item has files (the chip then shows no more), and the list shows every item again.
TEST_F(WindowFlows, ClearFiltersOnAnEmptyListTurnsEveryChipOff)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    HomeViewModel& home = app.registry().homeViewModel();
    awaitTask(home.setHasFilesFilter(true));
    awaitTask(home.setFilterType(QStringLiteral("password")));
    ASSERT_TRUE(app.waitUntil([&] { return home.filteredItems().isEmpty(); }));
    EXPECT_TRUE(app.waitFor(QStringLiteral("hasFilesFilterChip")));
    app.click(app.waitFor(QStringLiteral("clearFilters")));
    EXPECT_TRUE(app.waitUntil([&] { return home.filteredItems().size() == 1; }));
    EXPECT_FALSE(home.hasFilesOnly());
    EXPECT_FALSE(home.showSharedOnly());
    EXPECT_FALSE(home.filterType());
    EXPECT_TRUE(home.searchQuery().isEmpty());
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("hasFilesFilterChip")) == nullptr; }));
    EXPECT_FALSE(app.registry().settingsStore().get(setting::homeFilterHasFiles));
}

// The date picker by keyboard: a new date field opens it, an arrow highlights the next day and
// Enter picks it; the keys are then on the date field again, where Enter opens the picker once
// more and Escape puts it away.
TEST_F(WindowFlows, TheDatePickerTakesEnterOnTheDayAndGivesTheKeysBackToTheField)
{
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    app.click(app.waitFor(QStringLiteral("empty-vault-add-first-item")));
    ASSERT_NO_FATAL_FAILURE(app.chooseItemType(QStringLiteral("note")));
    auto* screen = app.waitFor<EditItemScreen>(QStringLiteral("editItemScreen"));
    ASSERT_TRUE(screen);
    // The field menu's "Date", which opens the picker at once.
    screen->form()->addField(FieldType::date);
    auto* calendar = app.waitFor<QCalendarWidget>(QStringLiteral("datePickerCalendar"));
    ASSERT_TRUE(calendar);
    ASSERT_TRUE(app.waitUntil([&] {
        QWidget* focused = QApplication::focusWidget();
        return focused && (focused == calendar || calendar->isAncestorOf(focused));
    }));
    const QDate next = calendar->selectedDate().addDays(1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    ASSERT_EQ(calendar->selectedDate(), next);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("datePickerCalendar")) == nullptr; }));
    const QString shown = formatFieldInstant(QDateTime(next, QTime(0, 0)), true, false);
    QWidget* field = nullptr;
    EXPECT_TRUE(app.waitUntil([&] {
        field = app.find(QStringLiteral("fieldDateEditor"), screen);
        auto* text = field ? app.find<QLabel>(QStringLiteral("dateTimeText"), field) : nullptr;
        return text && text->text() == shown && QApplication::focusWidget() == field;
    })) << "the keys are with "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "nothing");
    ASSERT_TRUE(field);

    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(app.waitFor(QStringLiteral("datePickerCalendar")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("datePickerCalendar")) == nullptr; }));
    EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == field; }));
}

// An item someone shares with the user view-only: its pane offers no edit, share or duplicate, and
// the store refuses a change that reaches it anyway; deleting it removes the user's own copy.
TEST_F(WindowFlows, AnItemReceivedViewOnlyCannotBeEditedButCanBeDeletedWithItsShare)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    const auto item = app.storedItem(QStringLiteral("Bank"));
    ASSERT_TRUE(item);
    receiveViewOnly(app, item->id);

    app.clickItem(QStringLiteral("Bank"));
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    EXPECT_TRUE(app.waitUntil([&] {
        return app.find(QStringLiteral("copyAllButton"), pane) &&
               app.find(QStringLiteral("deleteButton"), pane) &&
               !app.find(QStringLiteral("editButton"), pane) &&
               !app.find(QStringLiteral("duplicateButton"), pane);
    }));
    EXPECT_FALSE(app.button(text(k::share)));
    EXPECT_TRUE(app.button(text(k::relatedItem)));
    ServiceRegistry& r = app.registry();
    EXPECT_THROW(test::awaitTask(r.itemsRepository().updateItem(
                     item->id, r.authService().dataKey(), QStringLiteral("Mine now"), app.payloadOf(*item))),
                 ReceivedReadOnlyItemError);
    EXPECT_TRUE(app.storedItem(QStringLiteral("Bank")));

    app.click(app.find(QStringLiteral("deleteButton"), pane));
    app.click(
        app.waitFor(QStringLiteral("confirmButton"), app.waitFor(QStringLiteral("confirmationDialog"))));
    EXPECT_TRUE(app.waitUntil([&] { return app.storedItems().isEmpty(); }));
    EXPECT_TRUE(app.waitUntil([&] { return app.registry().homeViewModel().items().isEmpty(); }));
    // The share is given up with it, or the owner's next edit would bring the item back; the
    // owner could not be reached from here, and the user is told so. The decline stays owed.
    EXPECT_TRUE(app.waitUntil([&] {
        const QWidget* bar = app.find(QStringLiteral("snackBar"));
        const auto* message = bar ? app.find<QLabel>(QStringLiteral("snackMessage"), bar) : nullptr;
        return message && message->text() == text(k::shareRemovedOffline);
    }));
    const auto left =
        test::awaitTask(app.registry().sharingServices().repository().getSharesForItem(item->id));
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left.front().isDeclined());
}

// The shortest flow here: the window closes while the key-derivation work that follows a sign-in
// is still running, which once brought the process down.
TEST_F(WindowFlows, ShareOnAnItemOpensTheShareSheet)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.clickItem(QStringLiteral("Bank"));
    app.click(app.waitForButton(text(k::share)));
    QWidget* sheet = app.waitFor(QStringLiteral("shareBottomSheet"));
    ASSERT_TRUE(sheet);
    app.click(app.waitFor(QStringLiteral("closeSheet"), sheet));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("shareBottomSheet")) == nullptr; }));
}

// In a phone-sized window an item opens on a page of its own.
TEST_F(WindowFlows, ItemOpensOnItsOwnPageInANarrowWindow)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    app.resize(400, 800);
    app.clickItem(QStringLiteral("Bank"));
    QWidget* page = app.waitFor(QStringLiteral("itemDetailScreen"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(app.waitFor(QStringLiteral("backButton"), page));
}

// "Mail code", an item with a code, opened from the codes screen on a page of its own; the page.
QWidget* openFromTheCodesScreen(AppFixture& app)
{
    app.storeCodeItem(QStringLiteral("Mail code"));
    app.registry().homeViewModel().setNavigationIndex(3);
    QWidget* codes = app.waitFor(QStringLiteral("otpScreen"));
    QWidget* entry = nullptr;
    app.waitUntil([&] {
        entry = codes ? app.find(QStringLiteral("otpCard"), codes) : nullptr;
        return entry || (codes && (entry = app.find(QStringLiteral("otpTile"), codes)));
    });
    if (!entry) {
        ADD_FAILURE() << "no code on the codes screen";
        return nullptr;
    }
    app.click(entry);
    return app.waitFor(QStringLiteral("itemDetailScreen"));
}

// An item opened from the codes screen and edited there: the editor opens above the item's page,
// and after the save the page shows the new name.
TEST_F(WindowFlows, EditingAnItemOpenedFromTheCodesScreenShowsTheEditorOnTop)
{
    QWidget* page = openFromTheCodesScreen(app);
    ASSERT_TRUE(page);
    app.click(app.waitFor(QStringLiteral("editButton"), page));
    QWidget* editor = app.waitFor(QStringLiteral("editItemScreen"));
    auto* name = app.waitFor<QLineEdit>(QStringLiteral("edit-item-name"), editor);
    ASSERT_TRUE(editor && name);
    // What the window shows where the name field is belongs to the editor, not to the page.
    const QPoint at = name->mapTo(&app.window(), name->rect().center());
    QWidget* shown = app.window().childAt(at);
    EXPECT_TRUE(shown && (shown == name || name->isAncestorOf(shown)))
        << "covered by " << (shown ? qPrintable(shown->objectName()) : "nothing");
    name->clear();
    app.type(name, QStringLiteral("Work mail code"));
    app.click(app.waitFor(QStringLiteral("editItemSave"), editor));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("editItemScreen")) == nullptr; }));
    EXPECT_TRUE(app.waitUntil([&] {
        auto* title =
            app.find<QLabel>(QStringLiteral("detailTitle"), app.find(QStringLiteral("itemDetailScreen")));
        return title && title->text() == QStringLiteral("Work mail code");
    }));
}

// The menus over an item opened from the codes screen on a page of its own: the commands that
// need nothing of the page under it run there as they do over the list, locking too; one that
// changes the main page's section shows disabled until the page closes; none runs under a
// dialog that waits for its answer. Back on the main interface, Backup > Backups opens the
// backups.
TEST_F(WindowFlows, MenuCommandsOverAnItemOpenedFromTheCodesScreen)
{
    QWidget* page = openFromTheCodesScreen(app);
    ASSERT_TRUE(page);

    auto enabledWhenShown = [&](std::string_view key) {
        const QString label = text(key);
        QAction* action = app.menuEntry(label);
        EXPECT_TRUE(action) << label.toStdString();
        QMenu* menu = nullptr;
        for (QObject* holder : action ? action->associatedObjects() : QObjectList()) {
            menu = menu ? menu : qobject_cast<QMenu*>(holder);
        }
        EXPECT_TRUE(menu);
        if (!menu) {
            return false;
        }
        menu->popup(app.window().mapToGlobal(QPoint(20, 20)));
        EXPECT_TRUE(app.waitUntil([&] { return menu->isVisible(); }));
        const bool enabled = action->isEnabled();
        menu->hide();
        return enabled;
    };
    for (const std::string_view key :
         {k::backupNow, k::backups, k::addItem, k::csvImport, k::csvExport, k::logout, k::statusBarLock}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(enabledWhenShown(key));
    }
    EXPECT_FALSE(enabledWhenShown(k::notes));

    app.chooseMenuEntry(text(k::addItem));
    QWidget* types = app.waitFor(QStringLiteral("itemTypeList"));
    ASSERT_TRUE(types);
    EXPECT_FALSE(enabledWhenShown(k::backups));
    EXPECT_TRUE(enabledWhenShown(k::statusBarLock));
    QTest::keyClick(types, Qt::Key_Escape);
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("itemTypeList")) == nullptr; }));
    EXPECT_TRUE(enabledWhenShown(k::backups));

    app.click(app.waitFor(QStringLiteral("backButton"), page));
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("itemDetailScreen")) == nullptr; }));
    EXPECT_TRUE(enabledWhenShown(k::notes));
    app.chooseMenuEntry(text(k::backups));
    EXPECT_TRUE(app.waitFor(QStringLiteral("backupsScreen")));
}

// Holds an object's deferred deletion back, as a nested event loop running at the time does.
class HeldDeletion : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::DeferredDelete; }
};

// A restore rebuilds the root over the new vault file, and the old root goes by deferred
// deletion, which may run only after the new root has shown its frame. The new root's menus keep
// their commands once the old root is gone.
TEST_F(WindowFlows, MenusKeepTheirCommandsWhenTheOldRootGoesAfterTheNewOneShows)
{
    QPointer<QWidget> oldRoot = app.bootstrap().root();
    // The sign-in's follow-up work ends first: the old root's services are taken down by hand here.
    const SessionManager& oldSession = app.registry().sessionManager();
    ASSERT_TRUE(app.waitUntil([&] { return !oldSession.hasRunningWork(); }, 60'000));
    HeldDeletion held;
    oldRoot->installEventFilter(&held);
    awaitTask(RestartWidget::restartApp(&app.stack()));
    ASSERT_TRUE(app.waitUntil([&] { return app.bootstrap().root() && app.bootstrap().root()->rootStack(); }));
    ASSERT_FALSE(oldRoot.isNull());
    delete oldRoot.data();

    ASSERT_NO_FATAL_FAILURE(app.logIn());
    app.chooseMenuEntry(text(k::statusBarLock));
    EXPECT_TRUE(app.waitUntil([&] { return app.registry().authService().isLocked(); }));
}

// A search typed before quitting comes back with the next start while the app remembers
// searches; turned off, the remembered one is forgotten and later ones are not kept.
TEST(SearchAcrossStarts, ASearchTypedBeforeQuittingReturnsOnlyWhileRemembered)
{
    for (const bool remember : {true, false}) {
        SCOPED_TRACE(remember ? "remembering" : "not remembering");
        AppFixture app;
        ASSERT_NO_FATAL_FAILURE(app.signIn());
        app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
        app.addItem(QStringLiteral("note"), QStringLiteral("Diary"));
        auto* search = app.waitFor<SearchField>(QStringLiteral("searchField"), app.home());
        ASSERT_TRUE(search);
        const auto shows = [&](qsizetype count) {
            return app.waitUntil([&] {
                const HomeViewModel& vm = app.registry().homeViewModel();
                return !vm.isLoading() && vm.filteredItems().size() == count;
            });
        };
        app.type(search, QStringLiteral("Bank"));
        ASSERT_TRUE(shows(1));
        if (!remember) {
            awaitTask(app.registry().settingsViewModel().setPersistSettings(false));
            search->clear();
            app.type(search, QStringLiteral("Diary"));
            ASSERT_TRUE(shows(1));
        }
        awaitTask(app.registry().settingsStore().flush());

        ASSERT_NO_FATAL_FAILURE(app.restart());
        ASSERT_NO_FATAL_FAILURE(app.logIn());
        auto* fresh = app.waitFor<SearchField>(QStringLiteral("searchField"), app.home());
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->text(), remember ? QStringLiteral("Bank") : QString());
        EXPECT_TRUE(shows(remember ? 1 : 2)) << app.registry().homeViewModel().filteredItems().size();
    }
}

} // namespace
} // namespace quorvan
