/*
 * Drives the real home screen with mouse and key events, follows an item through type picker,
 * editor and list, and then reads back what was stored. Each test calls show() first, because the
 * window, navigator, home screen and launcher are null until then. Screens open and load
 * asynchronously, so the tests poll for a widget before they use it, and take the navigator's top
 * page as the sign of whether an editor is open.
 */
#include "database/models/item_payload.h"
#include "shell/editor_launcher.h"
#include "shell/home/home_fixture.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/editor/edit_item_screen.h"
#include "widgets/editor/item_type_picker_sheet.h"
#include "widgets/home/home_screen.h"
#include "widgets/kit/navigation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace quorvan;
using namespace quorvan::test;

namespace {

// The main interface with the editor wired in as the application wires it.
class EditorWindowTest : public HomeFixture {
  protected:
    // The window goes first, while the services given to its screens still stand. Deferred deletes
    // are flushed by hand, so that objects waiting on deleteLater() are gone before the base
    // fixture is torn down.
    void TearDown() override
    {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        HomeFixture::TearDown();
    }

    HomeScreen& show()
    {
        HomeViewModel& vm = makeViewModel(&sharing);
        window = std::make_unique<QWidget>();
        window->resize(1280, 800);
        auto* nav = new Navigator(window.get());
        HomeScreenHooks hooks;
        // The home screen needs the hooks to be built, and the launcher needs the finished home
        // screen. The shared slot breaks this circle: it is empty when the hooks are installed and
        // gets the launcher further down, before the window is shown.
        auto slot = std::make_shared<QPointer<EditorLauncher>>();
        EditorLauncher::install(hooks, slot);
        home = new HomeScreen({&vm, items, auth, settingsStore, nullptr, nullptr}, targets, hooks);
        EditItemServices services;
        services.items = items;
        services.auth = auth;
        launcher = new EditorLauncher(services, vm, home, targets);
        *slot = launcher;
        nav->push(home);
        this->nav = nav;
        window->show();
        QCoreApplication::processEvents();
        return *home;
    }

    // Null when the top page is of another type, so the tests wait on !editor() to learn that
    // saving has closed it.
    EditItemScreen* editor() const { return qobject_cast<EditItemScreen*>(nav->pages()->top()); }

    // A failed ASSERT returns from shoot() alone, and the calling test goes on. Pending events run
    // first so that the grab shows the settled layout.
    void shoot(const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/editor");
        QDir().mkpath(dir);
        ASSERT_TRUE(test::runPendingEvents());
        const QImage picture = window->grab().toImage();
        test::expectDrawnInTheme(*window, picture);
        ASSERT_TRUE(picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    FakeSharedItems sharing;
    AppActionTargets targets;
    std::unique_ptr<QWidget> window;
    Navigator* nav = nullptr;
    HomeScreen* home = nullptr;
    EditorLauncher* launcher = nullptr;
};

TEST_F(EditorWindowTest, CreateThenEditAPasswordItemFromTheMainInterface)
{
    show();
    QPushButton* add = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        add = window->findChild<QPushButton*>(QStringLiteral("empty-vault-add-first-item"));
        return add && add->isVisible() && add->isEnabled();
    }));
    QTest::mouseClick(add, Qt::LeftButton);

    // The type picker: search, then choose the password type.
    ItemTypePickerSheet* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        sheet = nav->topRoute() ? nav->topRoute()->findChild<ItemTypePickerSheet*>() : nullptr;
        return sheet != nullptr;
    }));
    QTest::keyClicks(reinterpret_cast<QLineEdit*>(sheet->searchField()), QStringLiteral("login"));
    // indexOf() gives -1 when the search hides the type, so the row is checked before the list is
    // asked for it. The key's position serves as the list row, so both must keep one order.
    const int row = static_cast<int>(sheet->shownKeys().indexOf(QStringLiteral("password")));
    ASSERT_GE(row, 0);
    QListWidget* list = sheet->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    ASSERT_TRUE(waitUntil([&] { return editor() && editor()->form(); }));
    EXPECT_EQ(editor()->title(), QStringLiteral("Create Password"));

    ItemForm* form = editor()->form();
    QTest::keyClicks(form->nameInput(), QStringLiteral("Forum"));
    QTest::mouseClick(form->rowFor(QStringLiteral("password")), Qt::LeftButton, {}, QPoint(10, 10));
    auto* secret = form->rowFor(QStringLiteral("password"))
                       ->findChild<QLineEdit*>(QStringLiteral("passwordEditorInput"));
    ASSERT_NE(secret, nullptr);
    QTest::keyClicks(secret, QStringLiteral("pa55word"));
    shoot(QStringLiteral("window-create"));
    QTest::mouseClick(editor()->saveButton(), Qt::LeftButton);

    // Back on the list, which now shows the item.
    ASSERT_TRUE(
        waitUntil([&] { return !editor() && shownNames() == QStringList{QStringLiteral("Forum")}; }, 10000));
    QListView* view = home->itemsPane()->activeView();
    ASSERT_TRUE(waitUntil([&] { return view->isVisible() && view->model()->rowCount() == 1; }));
    const QPoint tile = view->visualRect(view->model()->index(0, 0)).center();
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, tile);
    ASSERT_TRUE(waitUntil([&] { return editor() && editor()->form(); }));
    EXPECT_EQ(editor()->title(), QStringLiteral("Edit Item"));
    // The first editor has left the top of the stack, so the form must be fetched again from the
    // new screen.
    form = editor()->form();
    // Without the selection, the typed text would be added to "Forum" instead of replacing it.
    form->nameInput()->selectAll();
    QTest::keyClicks(form->nameInput(), QStringLiteral("Forum (old)"));
    QTest::mouseClick(editor()->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] { return !editor() && shownNames() == QStringList{QStringLiteral("Forum (old)")}; }, 10000));
    // Reads the store, not the screen. A single item shows that the second save updated the first
    // instead of adding another, and the password, typed only at creation, must survive an edit
    // that touched just the name.
    const QList<VaultItem> stored = awaitTask(items->getAllItems(auth->dataKey()));
    ASSERT_EQ(stored.size(), 1);
    const ItemPayload payload =
        ItemPayload::fromBytes(awaitTask(items->decryptPayload(stored[0], auth->dataKey())));
    const auto it = std::find_if(payload.fields.begin(), payload.fields.end(),
                                 [](const VaultItemField& f) { return f.key == QLatin1String("password"); });
    ASSERT_NE(it, payload.fields.end());
    EXPECT_EQ(it->value, QStringLiteral("pa55word"));
}

TEST_F(EditorWindowTest, ToolsMenuGeneratorOpensTheEditorWithThePassword)
{
    show();
    // The task stays unfinished while the dialog is up. Awaiting it before the click below would
    // block the test, as nothing else presses the button.
    QCoro::Task<void> run = launcher->generatePassword(home);
    QPushButton* use = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        use = nav->topRoute() ? nav->topRoute()->findChild<QPushButton*>(QStringLiteral("generatorUse"))
                              : nullptr;
        return use != nullptr;
    }));
    shoot(QStringLiteral("window-generator"));
    QTest::mouseClick(use, Qt::LeftButton);
    awaitTask(std::move(run));
    ASSERT_TRUE(waitUntil([&] { return editor() && editor()->form(); }));
    const auto fields = editor()->form()->currentFields();
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [](const VaultItemField& f) { return f.key == QLatin1String("password"); });
    ASSERT_NE(it, fields.end());
    // No generator setting is changed here, so 16 is the length it starts with.
    EXPECT_EQ(it->value.size(), 16);
    EXPECT_TRUE(waitUntil([&] { return editor()->saveButton()->isEnabled(); }));
}

} // namespace
