/*
 * Drives the notes section, the read view and the note editor in a shown window with key presses
 * and clicks, then checks the screens and what was stored. Tests store items through the home
 * fixture, push or open a screen on the window's Navigator and poll with waitUntil, because
 * loading, saving and closing are coroutines that may finish in a later turn of the event loop.
 * The section holds a plain pointer to the view model, so the window has to be destroyed first.
 * The theme is shared by the whole process, and tests that switch it put the default back at their
 * end.
 */
#include "database/models/item_payload.h"
#include "services/app/session_state_service.h"
#include "shell/home/home_fixture.h"
#include "support/deep_json.h"
#include "support/test_env.h"
#include "viewmodels/notes_view_model.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/navigation.h"
#include "widgets/notes/note_card.h"
#include "widgets/notes/note_detail_screen.h"
#include "widgets/notes/note_editor_screen.h"
#include "widgets/notes/notes_screen.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/theme_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

namespace quorvan::test {
namespace {

// Pictures go beside the directory of the test binary: one in build/tests writes to
// build/test-output. mkpath also succeeds when the folder exists, so repeated calls do no harm.
QString outputDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// The Navigator belongs to the window and is a plain pointer here, while session and notes are
// owned by the fixture and have to outlast the window's screens.
class NoteScreensTest : public HomeFixture {
  protected:
    void SetUp() override
    {
        // Comes first, because the settingsStore used on the next line and the items and auth used
        // by the tests are set up by the base fixture.
        HomeFixture::SetUp();
        session = std::make_unique<SessionStateService>(settingsStore);
        window = std::make_unique<QWidget>();
        window->resize(1000, 720);
        nav = new Navigator(window.get());
        page = new QWidget;
        nav->push(page);
        window->show();
        // Typing and grabbing need a window that is really on screen. If it does not appear, the
        // failed ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        // The editors' answers must not reach the variables of a test that has ended.
        tasks.cancel();
        // Screens go before the view model they point to, and the view model before the session it
        // was built on. In another order a screen could reach a destroyed NotesViewModel during
        // its own destruction.
        window.reset();
        notes.reset();
        session.reset();
        HomeFixture::TearDown();
    }

    NoteScreenServices services() { return NoteScreenServices{items, auth}; }

    // Fetches the item anew on each call, so a test does not look at the copy an editor was opened
    // with. The id has to name a stored item, as the answer is dereferenced directly.
    VaultItem item(const QString& id) { return *awaitTask(items->getItem(id, auth->dataKey())); }
    // Tests compare the payload as text and not as parsed JSON, which makes the order of keys and
    // the spacing part of what they check.
    std::string payloadOf(const QString& id)
    {
        return awaitTask(items->decryptPayload(item(id), auth->dataKey())).toStdString();
    }

    // The editor over the window, with the task that waits for its result.
    NoteEditorScreen* openEditor(const QString& id, std::optional<QString> fieldKey,
                                 std::optional<std::optional<bool>>& result)
    {
        // The answer is kept only while the test stands: a route closed by the window's end
        // answers after the test's own variables are gone.
        auto run = [](QWidget* ctx, NoteScreenServices s, VaultItem it, std::optional<QString> key,
                      std::optional<std::optional<bool>>* out, TaskGuard alive) -> QCoro::Task<void> {
            // Everything the coroutine needs comes in as parameters, which are copied into its
            // frame. Captures would live in the lambda `run`, which is gone when openEditor
            // returns, while the editor is still open.
            auto answer = co_await NoteEditorScreen::open(ctx, s, it, key);
            // The outer optional of the result tells whether the editor has answered at all, the
            // inner one is the answer. A test can thus tell an open editor from one that closed
            // with an empty answer.
            if (alive) {
                *out = answer;
            }
        };
        // Started and not awaited: the task ends only when the editor closes, and the test still
        // has to drive that editor.
        tasks.start(run(page, services(), item(id), fieldKey, &result, tasks.guard()));
        NoteEditorScreen* editor = nullptr;
        // findChild takes the first editor it meets, so an earlier one has to be gone before the
        // next is opened. ASSERT works only in functions returning void, so this is EXPECT, and
        // after a timeout the caller gets what the last poll found, which may be null.
        EXPECT_TRUE(waitUntil([&] {
            editor = window->findChild<NoteEditorScreen*>();
            return editor && !editor->isLoading();
        }));
        return editor;
    }

    // The notes section over the vault's notes, once its `count` cards have loaded their previews;
    // null when they do not.
    NotesScreen* showNotes(qsizetype count)
    {
        static FakeSharedItems sharing; // outlives the view model, which the fixture keeps
        notes = std::make_unique<NotesViewModel>(*items, *auth, *settingsStore, *session, sharing);
        auto* section = new NotesScreen(NotesScreenServices{notes.get(), nullptr, services()}, true);
        nav->push(section);
        const bool loaded = waitUntil([&] {
            // The count comes first: a section that has no cards yet has no loading card either
            // and would pass as loaded.
            if (section->cards().size() != count) {
                return false;
            }
            for (NoteCard* c : section->cards()) {
                if (c->isLoading()) {
                    return false;
                }
            }
            return true;
        });
        return loaded ? section : nullptr;
    }

    // Sends key events, so the editor handles the text as it does a user's typing. textCursor()
    // hands out a copy, and moving that copy has no effect until setTextCursor gives it back.
    void typeInto(NoteEditorScreen* editor, const QString& text)
    {
        QTextCursor c = editor->editor()->textEdit()->textCursor();
        c.movePosition(QTextCursor::End);
        editor->editor()->textEdit()->setTextCursor(c);
        QTest::keyClicks(editor->editor()->textEdit(), text);
    }

    std::unique_ptr<SessionStateService> session;
    std::unique_ptr<NotesViewModel> notes;
    std::unique_ptr<QWidget> window;
    Navigator* nav = nullptr;
    QWidget* page = nullptr;
    // Keeps the coroutines that a test starts without awaiting them. Answers are written through
    // pointers to a test's variables only while a guard from this scope still holds.
    TaskScope tasks{QStringLiteral("NoteScreensTest")};
};

// Notes a shared item or an import may hold, nested deeper than any reader takes: their cards and
// their editor show them as the text they are, never as a document, and saving at once stores nothing.
TEST_F(NoteScreensTest, DeepNotesShowAsTheirTextInCardAndEditor)
{
    const QString deep = QString::fromLatin1(deepJson(75000));
    // The first note begins as a proper list of inserts and hides its depth in an attribute; the
    // second is the deep text alone.
    const QStringList stored{QStringLiteral(R"([{"insert":"x","attributes":{"a":)") + deep +
                                 QStringLiteral(R"(}},{"insert":"\n"}])"),
                             deep};
    QStringList ids;
    for (const QString& note : stored) {
        ids << addItem(QStringLiteral("Deep"), QStringLiteral("note"),
                       {{QStringLiteral("notes"), note, QStringLiteral("notes")}});
    }
    NotesScreen* section = showNotes(stored.size());
    ASSERT_TRUE(section);
    for (NoteCard* c : section->cards()) {
        // Read as a document, the first note would show its text, x. A leading bracket shows that
        // the raw text is on the card. The message is cut to 40 characters to keep a failure
        // readable.
        EXPECT_TRUE(c->previewText().startsWith(QLatin1Char('['))) << c->previewText().left(40).toStdString();
    }
    std::optional<std::optional<bool>> result;
    NoteEditorScreen* editor = openEditor(ids.first(), std::nullopt, result);
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->editor()->textEdit()->toPlainText().startsWith(QLatin1Char('[')));
    const std::string before = payloadOf(ids.first());
    awaitTask(editor->saveNote());
    EXPECT_FALSE(editor->hasSaved());
    EXPECT_EQ(payloadOf(ids.first()), before);
}

// A card shows the beginning of a long note and keeps no more of it than a card can show, in
// plain text and in a formatted note alike.
TEST_F(NoteScreensTest, ALongNoteShowsItsBeginningOnItsCard)
{
    // 30006 characters, so a preview shorter than 10000 cannot be the whole note.
    const QString words = QStringLiteral("Start ") + QString(30000, QLatin1Char('w'));
    const QStringList stored{words, QStringLiteral(R"([{"insert":"%1\n"}])").arg(words)};
    for (const QString& note : stored) {
        addItem(QStringLiteral("Long"), QStringLiteral("note"),
                {{QStringLiteral("notes"), note, QStringLiteral("notes")}});
    }
    NotesScreen* section = showNotes(stored.size());
    ASSERT_TRUE(section);
    for (NoteCard* c : section->cards()) {
        EXPECT_TRUE(c->previewText().startsWith(QStringLiteral("Start ww")))
            << c->previewText().left(40).toStdString();
        EXPECT_LT(c->previewText().size(), 10000);
    }
}

// Takes one note through an untouched save, an edit, a save and a reopening. Hello grows to Hello
// world, and bolding its first five characters has to split the text into a bold insert and a
// plain one that carries the closing line break.
TEST_F(NoteScreensTest, EditWithFormattingReopensByteIdentical)
{
    const QString id =
        addItem(QStringLiteral("Diary"), QStringLiteral("note"),
                {{QStringLiteral("notes"), R"([{"insert":"Hello\n"}])", QStringLiteral("notes")}});
    std::optional<std::optional<bool>> result;
    NoteEditorScreen* editor = openEditor(id, std::nullopt, result);
    ASSERT_NE(editor, nullptr);
    // Saving at once says there is nothing to save and stores nothing.
    const std::string before = payloadOf(id);
    awaitTask(editor->saveNote());
    EXPECT_FALSE(editor->hasSaved());
    EXPECT_EQ(payloadOf(id), before);

    typeInto(editor, QStringLiteral(" world"));
    QTextCursor c = editor->editor()->textEdit()->textCursor();
    // KeepAnchor leaves the anchor at 0 while the caret goes to 5, which selects Hello instead of
    // only moving the caret.
    c.setPosition(0);
    c.setPosition(5, QTextCursor::KeepAnchor);
    editor->editor()->textEdit()->setTextCursor(c);
    // Ctrl+B bolds, also where the window has a shortcut of its own on it (backing up).
    int windowShortcut = 0;
    // A window shortcut normally takes its keys before the focused widget gets the key press, so
    // the editor has to claim Ctrl+B for itself. The zero count and the bold insert in the saved
    // text together show that it does.
    auto* backUp = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_B), window.get());
    QObject::connect(backUp, &QShortcut::activated, [&windowShortcut] { ++windowShortcut; });
    QTest::keySequence(editor->editor()->textEdit(), QKeySequence::Bold);
    EXPECT_EQ(windowShortcut, 0);
    // The window owns the shortcut and outlives this body, while the handler refers to the local
    // counter, so the shortcut is removed before the counter ends.
    delete backUp;
    editor->titleField()->setText(QStringLiteral("Dear diary"));
    // Ctrl+S from the text saves, as the save button does.
    QTest::keySequence(editor->editor()->textEdit(), QKeySequence::Save);
    // The keys only start the save. The payload is read once the editor reports that it is done.
    ASSERT_TRUE(waitUntil([&] { return editor->hasSaved(); }));
    const std::string saved = payloadOf(id);
    // The Delta is JSON kept as a string inside JSON, so its quotes carry one backslash and its
    // line break appears as two backslashes and an n. The title is not in the payload: it is
    // stored as the item's name.
    EXPECT_EQ(
        saved,
        R"([{"key":"notes","label":"","type":"notes","value":"[{\"insert\":\"Hello\",\"attributes\":{\"bold\":true}},{\"insert\":\" world\\n\"}]"}])");
    EXPECT_EQ(item(id).itemName, QStringLiteral("Dear diary"));
    awaitTask(editor->leave());
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::optional<bool>(true));

    // Reopened and saved again under a new title: the Delta comes back byte for byte.
    std::optional<std::optional<bool>> again;
    NoteEditorScreen* second = openEditor(id, std::nullopt, again);
    ASSERT_NE(second, nullptr);
    // A save without changes stores nothing, as seen at the start, so the new title gives this one
    // something to store.
    second->titleField()->setText(QStringLiteral("Renamed"));
    awaitTask(second->saveNote());
    EXPECT_EQ(payloadOf(id), saved);
}

TEST_F(NoteScreensTest, WideButShortWindowShowsTheFullToolbarInASidePanel)
{
    const QString id =
        addItem(QStringLiteral("Short"), QStringLiteral("note"),
                {{QStringLiteral("notes"), R"([{"insert":"Hello\n"}])", QStringLiteral("notes")}});
    // Set before the editor opens, so it has to arrive at the side panel from its first layout.
    window->resize(900, 460);
    std::optional<std::optional<bool>> result;
    NoteEditorScreen* editor = openEditor(id, std::nullopt, result);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(waitUntil([editor] { return editor->usesSidePanel(); }));
    // This one pointer serves for both layouts: the toolbar has to move between parents, and one
    // built anew would fail the checks after the window grows.
    RichTextToolbar* toolbar = editor->editor()->toolbar();
    auto* panel = editor->findChild<QWidget*>(QStringLiteral("noteEditorSidePanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isAncestorOf(toolbar));
    EXPECT_FALSE(editor->editor()->isAncestorOf(toolbar));
    EXPECT_TRUE(toolbar->isExpanded());
    EXPECT_FALSE(toolbar->chevron()->isEnabled()) << "no expand or collapse in the panel";
    // Typed while the toolbar is in the panel, so that Hello! further down shows the edit
    // surviving the change of layout.
    typeInto(editor, QStringLiteral("!"));
    window->grab().save(outputDir() + QStringLiteral("/note_editor_side_panel.png"));

    window->resize(1000, 720);
    ASSERT_TRUE(waitUntil([editor] { return !editor->usesSidePanel(); }));
    EXPECT_TRUE(editor->editor()->isAncestorOf(toolbar)) << "the toolbar returns above the text";
    EXPECT_EQ(editor->editor()->textEdit()->toPlainText(), QStringLiteral("Hello!"));
    awaitTask(editor->saveNote());
    EXPECT_TRUE(editor->hasSaved());
    window->resize(1000, 720);
}

// Covers two payload shapes: a bare list of fields without a note, and an object that holds its
// fields beside another member. What the editor does not edit has to come back unchanged and in
// its place.
TEST_F(NoteScreensTest, SavingAppendsANotesFieldAndKeepsOtherMembers)
{
    const QString plain = addItem(QStringLiteral("Bank"), QStringLiteral("password"),
                                  {{QStringLiteral("user"), QStringLiteral("ada")}});
    std::optional<std::optional<bool>> r1;
    // Without a field key the editor works on the field named notes. This item has none, so saving
    // adds one after the user field.
    NoteEditorScreen* editor = openEditor(plain, std::nullopt, r1);
    typeInto(editor, QStringLiteral("pin hint"));
    awaitTask(editor->saveNote());
    // The order of keys is checked too: the untouched field keeps type before value, while the
    // added one has value before type.
    EXPECT_EQ(
        payloadOf(plain),
        R"([{"key":"user","label":"","type":"text","value":"ada"},{"key":"notes","label":"Notes","value":"[{\"insert\":\"pin hint\\n\"}]","type":"notes"}])");
    awaitTask(editor->leave());
    ASSERT_TRUE(waitUntil([&] { return r1.has_value(); }));

    // Created directly, because this payload is an object, while the items made by addItem hold a
    // bare list of fields.
    const QString list = awaitTask(items->createItem(
        auth->dataKey(), QStringLiteral("List"),
        QByteArray(
            R"({"fields":[{"key":"memo","label":"Memo","value":"old","type":"multiline"}],"statuses":[]})"),
        QStringLiteral("task_list")));
    std::optional<std::optional<bool>> r2;
    NoteEditorScreen* second = openEditor(list, QStringLiteral("memo"), r2);
    // Plain text opens as it is. Typing er makes it older, and saving turns the value into a Delta
    // and the type from multiline into notes, while the key, the label and the empty statuses list
    // stay.
    EXPECT_EQ(second->editor()->document()->toPlainText(), QStringLiteral("old"));
    typeInto(second, QStringLiteral("er"));
    awaitTask(second->saveNote());
    EXPECT_EQ(
        payloadOf(list),
        R"({"fields":[{"key":"memo","label":"Memo","value":"[{\"insert\":\"older\\n\"}]","type":"notes"}],"statuses":[]})");
}

TEST_F(NoteScreensTest, LeavingWithChangesAsksAndLeavingWhileSavingKeepsTheNote)
{
    const QString id = addItem(QStringLiteral("Draft"), QStringLiteral("note"),
                               {{QStringLiteral("notes"), R"([{"insert":"x\n"}])", QStringLiteral("notes")}});
    std::optional<std::optional<bool>> result;
    NoteEditorScreen* editor = openEditor(id, std::nullopt, result);
    typeInto(editor, QStringLiteral("y"));
    // Not awaited, since leave() waits for the answer to its question and the click that gives it
    // comes further down.
    tasks.start(editor->leave());
    ConfirmationDialog* ask = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (ask = window->findChild<ConfirmationDialog*>()) != nullptr; }));
    // The dialog may be deleted once it closes. QPointer then turns null, where the plain pointer
    // would dangle in the wait below.
    const QPointer<ConfirmationDialog> asked = ask;
    QTest::mouseClick(ask->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    // The answer is in once the question has gone; the editor stays.
    ASSERT_TRUE(waitUntil([&] { return !asked || !asked->isVisible(); }));
    // Gives leave() a turn to act on the answer. Without it, an editor that closed by mistake
    // might not have reported yet and the next check would pass.
    ASSERT_TRUE(test::runPendingEvents());
    EXPECT_FALSE(result.has_value());
    // A save still running when leaving: the result says saved, nothing is asked.
    tasks.start(editor->saveNote());
    // The started save has already run up to its first wait, so leave() meets it halfway.
    EXPECT_TRUE(editor->isSaving());
    awaitTask(editor->leave());
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::optional<bool>(true));
    // Polled, because the answer may arrive before the stored note can be read back with its new
    // text.
    EXPECT_TRUE(waitUntil([&] { return payloadOf(id).find("xy") != std::string::npos; }));
}

TEST_F(NoteScreensTest, AddingThenCancellingLeavesNoItem)
{
    notes = std::make_unique<NotesViewModel>(*items, *auth, *settingsStore, *session, noShares);
    NotesScreenServices s{notes.get(), nullptr, services()};
    auto* section = new NotesScreen(s, true);
    nav->push(section);
    // The item is created before the editor opens on it. The vault is otherwise empty, so the
    // count is 1 while the editor is open and has to fall to 0 after it is left unchanged.
    tasks.start(section->createAndEditNote());
    NoteEditorScreen* editor = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        editor = window->findChild<NoteEditorScreen*>();
        return editor && !editor->isLoading();
    }));
    EXPECT_EQ(awaitTask(items->getAllItems(auth->dataKey())).size(), 1);
    awaitTask(editor->leave());
    EXPECT_TRUE(waitUntil([&] { return awaitTask(items->getAllItems(auth->dataKey())).isEmpty(); }));
}

TEST_F(NoteScreensTest, ReadViewRemovesTheNoteAndKeepsTheItem)
{
    const QString id =
        addItem(QStringLiteral("Solo"), QStringLiteral("note"),
                {{QStringLiteral("notes"), R"([{"insert":"only\n"}])", QStringLiteral("notes")}});
    std::optional<std::optional<bool>> result;
    auto run = [](QWidget* ctx, NoteScreenServices s, VaultItem it, std::optional<std::optional<bool>>* out,
                  TaskGuard alive) -> QCoro::Task<void> {
        // Works as in openEditor: parameters instead of captures, and the guard is asked before
        // the result is written.
        auto answer = co_await NoteDetailScreen::open(ctx, s, it, QStringLiteral("notes"));
        if (alive) {
            *out = answer;
        }
    };
    tasks.start(run(page, services(), item(id), &result, tasks.guard()));
    NoteDetailScreen* view = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        view = window->findChild<NoteDetailScreen*>();
        return view && !view->isLoading();
    }));
    EXPECT_EQ(view->titleText(), QStringLiteral("Solo"));
    // The line break that closes the Delta ends the paragraph and is no text of its own, so it
    // does not show here.
    EXPECT_EQ(view->viewer()->document()->toPlainText(), QStringLiteral("only"));
    // isVisibleTo asks whether the button would show if the view did, so the check does not depend
    // on the view being on screen.
    EXPECT_TRUE(view->editButton()->isVisibleTo(view));
    tasks.start(view->deleteNote());
    ConfirmationDialog* ask = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (ask = window->findChild<ConfirmationDialog*>()) != nullptr; }));
    QTest::mouseClick(ask->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::optional<bool>(true));
    // Only the field is gone: payloadOf has to find the item to decrypt its now empty list.
    EXPECT_EQ(payloadOf(id), "[]");
}

TEST_F(NoteScreensTest, ReceivedReadOnlyNotesOfferNoEditOrDelete)
{
    const QString id =
        addItem(QStringLiteral("Theirs"), QStringLiteral("note"),
                {{QStringLiteral("notes"), R"([{"insert":"ro\n"}])", QStringLiteral("notes")}});
    // The read view is told by its last argument that the note is read-only, while the section
    // below learns it from the shared items, so the two are checked separately.
    auto* view = new NoteDetailScreen(services(), item(id), QStringLiteral("notes"), true);
    nav->push(view);
    ASSERT_TRUE(waitUntil([&] { return !view->isLoading(); }));
    EXPECT_FALSE(view->editButton()->isVisibleTo(view));
    EXPECT_FALSE(view->deleteButton()->isVisibleTo(view));
    noShares.readOnly = {id};
    notes = std::make_unique<NotesViewModel>(*items, *auth, *settingsStore, *session, noShares);
    NotesScreenServices s{notes.get(), nullptr, services()};
    auto* section = new NotesScreen(s, true);
    nav->push(section);
    ASSERT_TRUE(waitUntil([&] { return section->cards().size() == 1; }));
    EXPECT_TRUE(section->cards().first()->editRect().isEmpty());
}

// Switches the theme of the whole application, with rounded borders in both modes. It draws
// nothing: callers grab the window themselves and set a default Appearance at their end, so that
// later tests do not inherit the theme.
void shootSection(NoteScreensTest* t, bool dark, bool grid, const QString& file)
{
    Q_UNUSED(t);
    Appearance a;
    a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    a.borderStyle = QStringLiteral("rounded");
    ThemeManager::instance().setAppearance(a);
    Q_UNUSED(grid);
    Q_UNUSED(file);
}

TEST_F(NoteScreensTest, SectionShowsCardsAndRowsInLightAndDark)
{
    addItem(
        QStringLiteral("Groceries"), QStringLiteral("note"),
        {{QStringLiteral("notes"),
          R"([{"insert":"Milk"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"Bread"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"Apples and a very long line that wraps around the card for the fade"},{"insert":"\n","attributes":{"list":"bullet"}}])",
          QStringLiteral("notes")}});
    const QString ideas = addItem(
        QStringLiteral("Ideas"), QStringLiteral("note"),
        {{QStringLiteral("notes"),
          R"([{"insert":"Big idea","attributes":{"bold":true}},{"insert":"\nSomething "},{"insert":"red","attributes":{"color":"#e60000"}},{"insert":" to try.\n"}])",
          QStringLiteral("notes")}});
    // The multi-line field is enough to bring a password item into the section, which makes it one
    // of the four cards.
    const QString bank = addItem(QStringLiteral("Bank"), QStringLiteral("password"),
                                 {{QStringLiteral("memo"), R"([{"insert":"Kept in a multi-line field\n"}])",
                                   QStringLiteral("multiline")}});
    addItem(QString(), QStringLiteral("note"),
            {{QStringLiteral("notes"), R"([{"insert":"nameless\n"}])", QStringLiteral("notes")}});
    // Shared notes carry the direction badge after their name.
    static FakeSharedItems sharing; // outlives the view model, which the fixture keeps
    // The static object keeps its entries when the test is repeated in one process, so ids of an
    // earlier run are dropped first.
    sharing.directions.clear();
    sharing.directions.insert(ideas, ShareDirection::outgoing);
    sharing.directions.insert(bank, ShareDirection::both);
    notes = std::make_unique<NotesViewModel>(*items, *auth, *settingsStore, *session, sharing);
    NotesScreenServices s{notes.get(), nullptr, services()};
    auto* section = new NotesScreen(s, true);
    nav->push(section);
    // The result is left aside because the assertion below makes the same check and also prints
    // the names of the entries found.
    waitUntil([&] { return section->cards().size() == 4; });
    ASSERT_EQ(section->cards().size(), 4) << [&] {
        std::string s;
        for (const auto& e : notes->allEntries())
            s += e.itemName.value_or("-").toStdString() + ",";
        return s;
    }();
    EXPECT_EQ(section->columns(), NotesScreen::columnsFor(1000, true));
    EXPECT_EQ(NotesScreen::columnsFor(1000, false), 4);
    EXPECT_EQ(NotesScreen::columnsFor(600, false), 1);
    ASSERT_TRUE(waitUntil([&] {
        for (NoteCard* c : section->cards()) {
            if (c->isLoading()) {
                return false;
            }
        }
        return true;
    }));
    QStringList names;
    for (NoteCard* c : section->cards()) {
        names << c->nameText();
    }
    EXPECT_TRUE(names.contains(QStringLiteral("Untitled")));
    for (NoteCard* c : section->cards()) {
        if (c->nameText() == QStringLiteral("Bank")) {
            EXPECT_EQ(c->previewText(), QStringLiteral("Kept in a multi-line field"));
        }
    }
    const QString dir = outputDir();
    for (bool dark : {false, true}) {
        shootSection(this, dark, true, QString());
        // Lets restyling and repainting queued by the switch run before the picture is taken.
        ASSERT_TRUE(test::runPendingEvents());
        ASSERT_TRUE(window->grab().toImage().save(
            dir + (dark ? "/notes-section-dark.png" : "/notes-section-light.png")));
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

TEST_F(NoteScreensTest, CardsFitTheListAfterTheWindowNarrows)
{
    // A title without spaces offers no place to wrap and would push its card past the list if the
    // card took its width from the text.
    addItem(QStringLiteral("A_long_title_without_any_spaces_that_would_like_a_wide_card_2026"),
            QStringLiteral("note"),
            {{QStringLiteral("notes"), R"([{"insert":"Some text that goes on for a while\n"}])",
              QStringLiteral("notes")}});
    notes = std::make_unique<NotesViewModel>(*items, *auth, *settingsStore, *session, noShares);
    NotesScreenServices s{notes.get(), nullptr, services()};
    auto* section = new NotesScreen(s, false);
    nav->push(section);
    ASSERT_TRUE(waitUntil([&] { return section->cards().size() == 1; }));
    // Narrow, wide, then narrower than before, so the cards have to shrink again after growing.
    for (const int width : {480, 1000, 360}) {
        // Resized while hidden, as when the window narrows to one pane and the page comes back.
        section->hide();
        window->resize(width, 720);
        ASSERT_TRUE(test::runPendingEvents());
        section->show();
        ASSERT_TRUE(test::runPendingEvents());
        auto* viewport = section->findChild<QScrollArea*>(QStringLiteral("notesScroll"))->viewport();
        ASSERT_EQ(section->cards().size(), 1);
        NoteCard* card = section->cards().first();
        // The right edge of the card in the viewport's coordinates: in a viewport 480 wide it may
        // reach 464 at most.
        EXPECT_LE(card->mapTo(viewport, QPoint(card->width(), 0)).x(), viewport->width() - 16) << width;
        EXPECT_LE(section->width(), width) << width;
    }
}

// The colour at the top middle of a chip, clear of its rounded corners and its text.
QColor chipFill(QWidget* chip)
{
    // grab() renders the chip at the time of the call, so the colour does not wait for a repaint
    // on screen. A chip 100 wide is read at x 50, y 1.
    return chip->grab().toImage().pixelColor(chip->width() / 2, 1);
}

TEST_F(NoteScreensTest, SharedItemsChipFollowsAThemeSwitchWhileShown)
{
    const QString shared =
        addItem(QStringLiteral("Shared note"), QStringLiteral("note"),
                {{QStringLiteral("notes"), R"([{"insert":"ours\n"}])", QStringLiteral("notes")}});
    addItem(QStringLiteral("Own note"), QStringLiteral("note"),
            {{QStringLiteral("notes"), R"([{"insert":"mine\n"}])", QStringLiteral("notes")}});
    static FakeSharedItems sharing; // outlives the view model, which the fixture keeps
    sharing.directions.clear();
    sharing.directions.insert(shared, ShareDirection::outgoing);
    // Light before the section is built, so that the later switch meets a chip already on screen.
    shootSection(this, false, true, QString());
    notes = std::make_unique<NotesViewModel>(*items, *auth, *settingsStore, *session, sharing);
    NotesScreenServices s{notes.get(), nullptr, services()};
    auto* section = new NotesScreen(s, true);
    nav->push(section);
    ASSERT_TRUE(waitUntil([&] { return section->cards().size() == 2; }));
    auto* chip = section->findChild<QPushButton*>(QStringLiteral("toggleFilterChip"));
    ASSERT_NE(chip, nullptr);
    const QColor lightFill = currentTheme().scheme.surfaceContainerHigh;
    EXPECT_EQ(chipFill(chip), lightFill);

    // The same chip, still on screen, takes the dark colours.
    shootSection(this, true, true, QString());
    const AppTheme dark = currentTheme();
    // If both themes shared this colour, the next check would pass without the chip having
    // changed.
    ASSERT_NE(dark.scheme.surfaceContainerHigh, lightFill);
    EXPECT_TRUE(waitUntil([&] { return chipFill(chip) == dark.scheme.surfaceContainerHigh; }));

    // Switched on, the active chip shows in the container colour of the theme in effect.
    QTest::mouseClick(chip, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return section->cards().size() == 1; }));
    auto* active = section->findChild<ActiveFilterChip*>();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(chipFill(active), dark.scheme.primaryContainer);
    const QString dir = outputDir();
    for (int width : {420, 1000}) {
        window->resize(width, 560);
        // The first pass finds the dark theme already in effect; the other three switch it under
        // the shown chip.
        for (bool isDark : {true, false}) {
            shootSection(this, isDark, true, QString());
            EXPECT_TRUE(waitUntil([&] { return chipFill(active) == currentTheme().scheme.primaryContainer; }))
                << width << isDark;
            ASSERT_TRUE(test::runPendingEvents());
            // In the window 1000 wide, a chip stretched across the row would go well past this
            // bound.
            EXPECT_LT(active->width(), 240) << "as wide as its label";
            ASSERT_TRUE(window->grab().toImage().save(
                dir +
                QStringLiteral("/notes-shared-filter-%1-%2.png").arg(isDark ? "dark" : "light").arg(width)));
        }
    }
    ThemeManager::instance().setAppearance(Appearance{});
}

} // namespace
} // namespace quorvan::test
