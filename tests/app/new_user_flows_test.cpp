// What a new user meets walking the window, through the application as main() builds it: where
// the keys go when a screen opens, that what the user types lands where the focus shows, and that
// a screen left as it was shows what it showed before.

#include "foundation/l10n/app_localizations.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "widgets/notes/note_editor_screen.h"
#include "widgets/rich_text/rich_text_editor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::AppFixture;

// Notes every plain widget that shows as a window of its own: a control shown before it was
// put in its screen, which flashes up beside the main window and takes the keyboard from it.
class StrayWindows : public QObject {
  public:
    StrayWindows() { qApp->installEventFilter(this); }
    QStringList names;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->windowType() == Qt::Window && !qobject_cast<QDialog*>(w) &&
                !qobject_cast<QMainWindow*>(w)) {
                names << QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName();
            }
        }
        return false;
    }
};

class NewUserFlows : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(app.signIn());
        activate();
    }

    void activate()
    {
        app.window().activateWindow();
        QApplication::setActiveWindow(&app.window());
        ASSERT_TRUE(app.waitUntil([&] { return app.window().isActiveWindow(); }));
    }

    static std::string focusName()
    {
        QWidget* focused = QApplication::focusWidget();
        return focused ? QString(QString::fromLatin1(focused->metaObject()->className()) + u' ' +
                                 focused->objectName())
                             .toStdString()
                       : std::string("nothing");
    }

    AppFixture app;
};

// Each section opens inside the main window: none of its controls shows as a window of its own.
TEST_F(NewUserFlows, NoSectionFlashesAWindowOfItsOwn)
{
    StrayWindows stray;
    HomeViewModel& home = app.registry().homeViewModel();
    for (int section = 1; section <= 6; ++section) {
        home.setNavigationIndex(section);
        ASSERT_TRUE(app.waitUntil([&] { return home.navigationIndex() == section; }));
        QCoreApplication::processEvents();
    }
    home.setNavigationIndex(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(stray.names.join(QStringLiteral(", ")).toStdString(), "");
    EXPECT_TRUE(app.window().isActiveWindow());
}

// A new note opens with the keys in its text, also when its content is ready before the editor
// shows and while the list behind it rebuilds its cards for the new note: the first words typed
// are the note's, not lost on the back button.
TEST_F(NewUserFlows, ANewNoteTakesTheKeysInItsText)
{
    test::awaitTask(app.registry().notesViewModel().createEmptyNote(QStringLiteral("Shopping"),
                                                                    AppLocalizations::current()));
    app.registry().homeViewModel().setNavigationIndex(1);
    auto* add = app.waitFor<QPushButton>(QStringLiteral("addNoteButton"));
    ASSERT_TRUE(add);
    ASSERT_TRUE(app.window().isActiveWindow());
    app.click(add);
    NoteEditorScreen* editor = nullptr;
    ASSERT_TRUE(app.waitUntil([&] {
        editor = app.find<NoteEditorScreen>(QStringLiteral("noteEditorScreen"));
        return editor && !editor->isLoading();
    }));
    QTextEdit* text = editor->editor()->textEdit();
    ASSERT_TRUE(app.waitUntil([&] { return app.registry().notesViewModel().allEntries().size() == 2; }));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == text; })) << focusName();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Milk"));
    EXPECT_EQ(text->toPlainText(), QStringLiteral("Milk"));
}

// A new note left without a word: it goes again, and the list shows the notes there were, not a
// spinner that never ends.
TEST_F(NewUserFlows, ANewNoteLeftEmptyLeavesTheListAsItWas)
{
    NotesViewModel& notes = app.registry().notesViewModel();
    test::awaitTask(notes.createEmptyNote(QStringLiteral("Shopping"), AppLocalizations::current()));
    app.registry().homeViewModel().setNavigationIndex(1);
    app.click(app.waitFor<QPushButton>(QStringLiteral("addNoteButton")));
    NoteEditorScreen* editor = nullptr;
    ASSERT_TRUE(app.waitUntil([&] {
        editor = app.find<NoteEditorScreen>(QStringLiteral("noteEditorScreen"));
        return editor && !editor->isLoading();
    }));
    QTest::keyClick(editor->editor()->textEdit(), Qt::Key_Escape);
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("noteEditorScreen")) == nullptr; }));
    ASSERT_TRUE(app.waitUntil([&] { return notes.allEntries().size() == 1; }));
    EXPECT_TRUE(app.waitUntil([&] { return !notes.isLoading(); }));
    EXPECT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("noteCard")) != nullptr; }));
}

} // namespace
} // namespace quorvan
