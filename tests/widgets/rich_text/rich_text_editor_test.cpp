/*
 * Drives the rich text editor and its toolbar with real clicks and key presses and compares the
 * note they leave behind. Most checks compare the stored delta text character by character, so the
 * order of attributes and the split into inserts matter as well as the formatting. The colour
 * picker, the link prompt and the link opener are replaced by lambdas, so no dialog or browser
 * interrupts a test. Pasting reports its end by a signal, which the tests wait for before reading
 * the document. The last test draws a compact and an expanded editor in both themes and saves the
 * pictures.
 */
#include "support/case_name.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using B = RichTextButton;

// Takes the folder relative to the test program and not to the working directory, so pictures land
// in the same place wherever the run is started. Creating a folder that already exists counts as
// success.
QString outputDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// An editor in a window of its own, already on screen when the constructor returns. Clicks and
// cursor rectangles need its real layout.
struct Shown {
    RichTextEditor editor;
    Shown(const QString& delta = QStringLiteral(R"([{"insert":"Hello world\n"}])"))
    {
        editor.resize(640, 360);
        editor.setDelta(delta);
        editor.show();
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&editor));
    }
    // The first position becomes the anchor and the second the cursor, so a larger first value
    // makes a backward selection. Two equal values just place the cursor.
    void select(int from, int to)
    {
        QTextCursor c = editor.textEdit()->textCursor();
        c.setPosition(from);
        c.setPosition(to, QTextCursor::KeepAnchor);
        // textCursor() hands out a copy, so the selection takes effect only when the copy is set
        // back.
        editor.textEdit()->setTextCursor(c);
    }
    // A standard string, which compares directly with the raw literals and prints readably when a
    // check fails.
    std::string delta() const { return editor.delta().toStdString(); }
};

// Collects the buttons the bar has at the moment, in enum order, so expected lists must be written
// in that order too. The walk runs from 0 to the search value: a button added after search would
// be missed.
QList<B> shownButtons(const RichTextToolbar& bar)
{
    QList<B> out;
    for (int i = 0; i <= static_cast<int>(B::search); ++i) {
        if (bar.button(static_cast<B>(i))) {
            out.append(static_cast<B>(i));
        }
    }
    return out;
}

TEST(RichTextToolbar, CompactAndFullSetsHoldTheirButtons)
{
    RichTextToolbar bar;
    bar.resize(900, 200);
    bar.show();
    EXPECT_EQ(shownButtons(bar),
              (QList<B>{B::bold, B::italic, B::textColor, B::numberedList, B::bulletList}));
    EXPECT_EQ(bar.chevron()->toolTip(), QStringLiteral("Expand"));
    // The spy exists before the click, since it records only what is emitted after it is made.
    QSignalSpy expanded(&bar, &RichTextToolbar::expandedChanged);
    QTest::mouseClick(bar.chevron(), Qt::LeftButton);
    EXPECT_EQ(expanded.count(), 1);
    EXPECT_TRUE(bar.isExpanded());
    EXPECT_EQ(shownButtons(bar).size(), 26);
    EXPECT_EQ(bar.chevron()->toolTip(), QStringLiteral("Collapse"));
    EXPECT_EQ(bar.button(B::bold)->toolTip(), QStringLiteral("Bold"));
    QTest::mouseClick(bar.chevron(), Qt::LeftButton);
    EXPECT_FALSE(bar.isExpanded());
    // Collapsing takes the button away from the lookup altogether, so a test must expand the bar
    // before it asks for a button outside the compact set.
    EXPECT_EQ(bar.button(B::undo), nullptr);
}

TEST(RichTextEditor, EachEditorKeepsItsOwnToolbarChoice)
{
    QWidget form;
    auto* column = new QVBoxLayout(&form);
    // No delete is needed: adding the editors to the form's layout makes the form their parent,
    // and it destroys them.
    auto* first = new RichTextEditor;
    auto* second = new RichTextEditor;
    column->addWidget(first);
    column->addWidget(second);
    form.show();
    QTest::mouseClick(first->toolbar()->chevron(), Qt::LeftButton);
    EXPECT_TRUE(first->isToolbarExpanded());
    EXPECT_FALSE(second->isToolbarExpanded());
}

TEST(RichTextEditor, ToolbarButtonsFormatTheSelection)
{
    Shown s;
    // Covers "Hello". The selection survives the click on the button, so the second press works on
    // the same five letters.
    s.select(0, 5);
    QTest::mouseClick(s.editor.toolbar()->button(B::bold), Qt::LeftButton);
    EXPECT_EQ(s.delta(), R"([{"insert":"Hello","attributes":{"bold":true}},{"insert":" world\n"}])");
    EXPECT_TRUE(s.editor.toolbar()->button(B::bold)->isChecked());
    // Pressing it again on bold text takes bold off.
    QTest::mouseClick(s.editor.toolbar()->button(B::bold), Qt::LeftButton);
    EXPECT_EQ(s.delta(), R"([{"insert":"Hello world\n"}])");

    // Stands in for the colour dialog and always answers with the red that the delta writes as
    // #e60000.
    s.editor.setColorPicker([](const QColor&) { return std::optional<QColor>(QColor(0xe6, 0, 0)); });
    s.select(6, 11);
    QTest::mouseClick(s.editor.toolbar()->button(B::textColor), Qt::LeftButton);
    // A list belongs to the paragraph, so its attribute lands on the line break and not on the
    // selected word, unlike the colour.
    QTest::mouseClick(s.editor.toolbar()->button(B::numberedList), Qt::LeftButton);
    EXPECT_EQ(s.delta(), R"([{"insert":"Hello "},{"insert":"world","attributes":{"color":"#e60000"}},)"
                         R"({"insert":"\n","attributes":{"list":"ordered"}}])");
    EXPECT_TRUE(s.editor.toolbar()->button(B::numberedList)->isChecked());

    // The centre and undo buttons used below are not in the compact set, and looking them up in a
    // collapsed bar would give null.
    s.editor.setToolbarExpanded(true);
    s.editor.apply(B::heading, 2);
    // The selection still covers "world", so the size joins the colour there, while heading and
    // alignment go to the line break.
    s.editor.apply(B::fontSize, QStringLiteral("small"));
    s.editor.apply(B::alignCenter);
    EXPECT_EQ(s.delta(),
              R"([{"insert":"Hello "},{"insert":"world","attributes":{"color":"#e60000","size":"small"}},)"
              R"({"insert":"\n","attributes":{"header":2,"align":"center","list":"ordered"}}])");
    EXPECT_TRUE(s.editor.toolbar()->button(B::alignCenter)->isChecked());
    // One press takes back just the last change, the alignment. Heading and size stay, so each
    // apply is an undo step of its own.
    QTest::mouseClick(s.editor.toolbar()->button(B::undo), Qt::LeftButton);
    EXPECT_EQ(s.delta(),
              R"([{"insert":"Hello "},{"insert":"world","attributes":{"color":"#e60000","size":"small"}},)"
              R"({"insert":"\n","attributes":{"header":2,"list":"ordered"}}])");
}

TEST(RichTextEditor, UntouchedNotesSaveExactlyAsOpened)
{
    // The spaces around the operations are the point: deltas written by the editor have none, so
    // they survive only if the opened text itself is handed back.
    const QString odd = QStringLiteral(R"([ {"insert":"a","attributes":{"bold":true}} , {"insert":"\n"} ])");
    Shown s(odd);
    EXPECT_FALSE(s.editor.isModified());
    EXPECT_EQ(s.editor.delta(), odd);
    // A note from before rich text stays plain text until it is edited.
    s.editor.setDelta(QStringLiteral("line one\nline two"));
    EXPECT_EQ(s.editor.document()->toPlainText(), QStringLiteral("line one\nline two"));
    EXPECT_EQ(s.editor.delta(), QStringLiteral("line one\nline two"));
    // Made after the note is set, so the count covers the key press alone.
    QSignalSpy changed(&s.editor, &RichTextEditor::changed);
    // The cursor stands at the start of a newly set note, so the letter goes before "line one".
    // This first edit also turns the plain text into a delta that ends with a line break.
    QTest::keyClick(s.editor.textEdit(), Qt::Key_X);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(s.delta(), R"([{"insert":"xline one\nline two\n"}])");
}

// A row of the paste table: what the clipboard holds, the selection before pasting, and the text
// and cursor after it.
struct PasteCase {
    const char* name;
    QString clipboard;
    int anchor;
    int position;
    QString expected;
    // The place of insertion plus the length inserted: seven characters pasted at 3 leave the
    // cursor at 10.
    int cursorAfter;
};

class PastePlainTextTest : public ::testing::TestWithParam<PasteCase> {};

TEST_P(PastePlainTextTest, InsertsOneParagraphPerLine)
{
    const PasteCase& c = GetParam();
    // With these digits a position is easy to read, as position n stands just before the digit n
    // and 10 is the end.
    Shown s(QStringLiteral(R"([{"insert":"0123456789\n"}])"));
    s.select(c.anchor, c.position);
    QGuiApplication::clipboard()->setText(c.clipboard);
    QSignalSpy finished(&s.editor, &RichTextEditor::pasteFinished);
    s.editor.pastePlainText();
    // The signal may come during the call itself, and wait() notices only later ones, so the count
    // is looked at first. An empty clipboard must send the signal as well.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(2000));
    EXPECT_EQ(s.editor.document()->toPlainText(), c.expected);
    EXPECT_EQ(s.editor.textEdit()->textCursor().position(), c.cursorAfter);
    EXPECT_FALSE(s.editor.textEdit()->textCursor().hasSelection());
}

// The carriage return and the line feed of a pair each make a break, so "a" and "b" end up with an
// empty paragraph between them, while four line feeds shrink to two breaks. Spaces at the ends are
// kept. A selection from 2 to 5 is replaced, but one made backwards from 5 to 2 is not: the X goes
// in at 5 and the ten digits stay.
INSTANTIATE_TEST_SUITE_P(
    Clipboard, PastePlainTextTest,
    ::testing::Values(
        PasteCase{"crlf_and_lone_cr", QStringLiteral("a\r\nb\r\rc"), 10, 10,
                  QStringLiteral("0123456789a\n\nb\n\nc"), 17},
        PasteCase{"four_line_feeds", QStringLiteral("one\n\n\n\ntwo"), 0, 0,
                  QStringLiteral("one\n\ntwo0123456789"), 8},
        PasteCase{"no_line_breaks", QStringLiteral("  x y  "), 3, 3, QStringLiteral("012  x y  3456789"), 10},
        PasteCase{"forward_selection_replaced", QStringLiteral("X"), 2, 5, QStringLiteral("01X56789"), 3},
        PasteCase{"backward_selection_inserts_at_base", QStringLiteral("X"), 5, 2,
                  QStringLiteral("01234X56789"), 6},
        PasteCase{"empty_clipboard_changes_nothing", QString(), 4, 4, QStringLiteral("0123456789"), 4}),
    [](const auto& info) { return test::caseName(info.param.name); });

TEST(RichTextEditor, ContextMenuEndsWithPasteAsPlainText)
{
    Shown s;
    // The caller owns the menu, so a unique_ptr destroys it.
    std::unique_ptr<QMenu> menu(s.editor.textEdit()->buildContextMenu(QPoint(10, 10)));
    ASSERT_FALSE(menu->actions().isEmpty());
    QAction* last = menu->actions().last();
    EXPECT_EQ(last->text(), QStringLiteral("Paste as Plain Text"));
    // Filled after the menu was built, so the action has to read the clipboard when it is
    // triggered.
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    QSignalSpy finished(&s.editor, &RichTextEditor::pasteFinished);
    last->trigger();
    ASSERT_TRUE(finished.count() > 0 || finished.wait(2000));
    // The cursor was at the start, so the length of "pasted" and the position after it are both 6.
    EXPECT_EQ(finished.first().first().toInt(), 6);
    s.editor.setReadOnly(true);
    std::unique_ptr<QMenu> readOnly(s.editor.textEdit()->buildContextMenu(QPoint(10, 10)));
    // Looks at each action and not just the last, since a read-only menu may end differently.
    for (QAction* a : readOnly->actions()) {
        EXPECT_NE(a->text(), QStringLiteral("Paste as Plain Text"));
    }
}

TEST(RichTextEditor, LinksAreSetAndOnlyWebAndMailLinksOpen)
{
    Shown s;
    s.editor.setToolbarExpanded(true);
    s.select(0, 5);
    // The answer has a space on either side; the delta below holds the address without them.
    s.editor.setLinkPrompt(
        [](const QString&) { return std::optional<QString>(QStringLiteral(" https://e.org ")); });
    QTest::mouseClick(s.editor.toolbar()->button(B::link), Qt::LeftButton);
    EXPECT_EQ(s.delta(),
              R"([{"insert":"Hello","attributes":{"link":"https://e.org"}},{"insert":" world\n"}])");

    QList<QUrl> opened;
    s.editor.setLinkOpener([&](const QUrl& url) { opened.append(url); });
    s.select(2, 2);
    // The rectangle is in the viewport's coordinates, so the clicks go to the viewport and hit the
    // inside of the linked word.
    const QRect at = s.editor.textEdit()->cursorRect();
    QTest::mouseClick(s.editor.textEdit()->viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
    EXPECT_TRUE(opened.isEmpty()); // a plain click in the editor places the cursor
    QTest::mouseClick(s.editor.textEdit()->viewport(), Qt::LeftButton, Qt::ControlModifier, at.center());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(QStringLiteral("https://e.org")));

    // A link of another scheme is kept in the note but never opened.
    s.editor.setDelta(
        QStringLiteral(R"([{"insert":"run","attributes":{"link":"file:///etc/passwd"}},{"insert":"\n"}])"));
    s.editor.setReadOnly(true);
    s.select(1, 1);
    QTest::mouseClick(s.editor.textEdit()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      s.editor.textEdit()->cursorRect().center());
    // The one entry is still the web link opened above, so this click added nothing.
    EXPECT_EQ(opened.size(), 1);

    // An empty address takes the link off the selection.
    s.editor.setReadOnly(false);
    s.editor.setDelta(
        QStringLiteral(R"([{"insert":"Hello","attributes":{"link":"https://e.org"}},{"insert":"\n"}])"));
    s.select(0, 5);
    s.editor.setLinkPrompt([](const QString& current) {
        EXPECT_EQ(current, QStringLiteral("https://e.org"));
        // An optional that holds an empty string, which is not the same as an empty optional: it
        // is an answer, and it removes the link.
        return std::optional<QString>(QString());
    });
    s.editor.apply(B::link);
    EXPECT_EQ(s.delta(), R"([{"insert":"Hello\n"}])");
}

// The matches start at 0, 3 and 6. Four presses of Return visit 0, 3, 6 and then 0 again, so the
// first press must not skip the match at the very start.
TEST(RichTextEditor, SearchSelectsTheNextMatchAndWraps)
{
    Shown s(QStringLiteral(R"([{"insert":"ab ab ab\n"}])"));
    s.editor.setToolbarExpanded(true);
    QTest::mouseClick(s.editor.toolbar()->button(B::search), Qt::LeftButton);
    auto* field = s.editor.findChild<QLineEdit*>(QStringLiteral("richTextSearchField"));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isVisible());
    QTest::keyClicks(field, QStringLiteral("ab"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(s.editor.textEdit()->textCursor().selectionStart(), 0);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(s.editor.textEdit()->textCursor().selectionStart(), 3);
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(s.editor.textEdit()->textCursor().selectionStart(), 0);
}

// Draws one window with a compact and an expanded editor and saves it. A failed ASSERT leaves just
// this function, so the caller still goes on to the next theme.
void shoot(bool dark, const QString& file)
{
    Appearance a;
    a.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    ThemeManager::instance().setAppearance(a);
    QWidget window;
    window.resize(720, 560);
    auto* column = new QVBoxLayout(&window);
    auto* compact = new RichTextEditor;
    compact->setDelta(QStringLiteral(
        R"([{"insert":"Groceries"},{"insert":"\n","attributes":{"header":1}},{"insert":"Milk"},)"
        R"({"insert":"\n","attributes":{"list":"bullet"}},{"insert":"Bread"},{"insert":"\n","attributes":{"list":"bullet"}}])"));
    auto* full = new RichTextEditor;
    full->setToolbarExpanded(true);
    // Mixes formats on letters, such as bold, colour, code and a link, with formats on whole
    // paragraphs, such as checked, unchecked and numbered items and a quote.
    full->setDelta(QStringLiteral(
        R"([{"insert":"Bold","attributes":{"bold":true}},{"insert":" and "},{"insert":"red","attributes":{"color":"#e60000"}},)"
        R"({"insert":" and "},{"insert":"code","attributes":{"code":true}},{"insert":" and a "},)"
        R"({"insert":"link","attributes":{"link":"https://e.org"}},{"insert":"\nDone"},)"
        R"({"insert":"\n","attributes":{"list":"checked"}},{"insert":"Open"},{"insert":"\n","attributes":{"list":"unchecked"}},)"
        R"({"insert":"First"},{"insert":"\n","attributes":{"list":"ordered"}},{"insert":"Second"},)"
        R"({"insert":"\n","attributes":{"list":"ordered"}},{"insert":"A quote"},{"insert":"\n","attributes":{"blockquote":true}}])"));
    column->addWidget(compact);
    column->addWidget(full);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Lets outstanding layout and paint work finish, so the picture shows the final state.
    ASSERT_TRUE(test::runPendingEvents());
    const QImage picture = window.grab().toImage();
    test::expectDrawnInTheme(window, picture);
    // Both editors in full, one above the other.
    EXPECT_TRUE(compact->isVisible() && full->isVisible());
    EXPECT_FALSE(compact->geometry().intersects(full->geometry()));
    EXPECT_FALSE(full->toolbar()->visibleRegion().isEmpty());
    ASSERT_TRUE(picture.save(file));
}

TEST(RichTextEditor, Screenshots)
{
    const QString dir = outputDir();
    shoot(false, dir + QStringLiteral("/rich-text-editor-light.png"));
    shoot(true, dir + QStringLiteral("/rich-text-editor-dark.png"));
    // Puts the shared theme manager back to its default look for later tests.
    ThemeManager::instance().setAppearance(Appearance{});
}

} // namespace
} // namespace quorvan
