/*
 * Edits and shows notes stored as Quill Delta JSON or plain text, working on a QTextDocument.
 * Toolbar presses and key chords both end in apply(), which changes a copy of the text cursor
 * through QuillFormatting, puts it back in the text area and then refreshes the buttons from the
 * format found there. Opening a note must finish by resetting the undo history, the modified flag
 * and the known revision, because delta() and the changed() signal depend on them. The read-only
 * view loads notes the same way but sizes itself to its text and opens links itself. Both use one
 * highlighter for the look of headings and code.
 */
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/kit/popup_menu.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/utils/quill_document.h"
#include "foundation/utils/quill_formatting.h"
#include "foundation/utils/quill_utils.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QResizeEvent>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace quorvan {

Q_LOGGING_CATEGORY(lcRichText, "quorvan.richtext")

namespace key = l10n::key;

namespace {

// Shows headings and inline code the way the note will read, without writing anything into
// the document (highlighter formats never reach the stored Delta).
class NoteLookHighlighter : public QSyntaxHighlighter {
  public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

  protected:
    // Runs per block and works in two passes: heading size over the whole line first, then a
    // background on inline code. The order matters because the second pass builds on the format
    // the first one left.
    void highlightBlock(const QString& text) override
    {
        // The heading level and the character formats come from the document itself, so a change
        // of either shows up at the next highlighting without any state kept here.
        const QTextBlock block = currentBlock();
        const int level = block.blockFormat().headingLevel();
        if (level > 0) {
            static const double scale[] = {2.0, 1.5, 1.17};
            const QFont base = document()->defaultFont();
            // pointSizeF() is -1 for a font set in pixels, so 10 points stand in as the base then.
            const double points = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
            QTextCharFormat f;
            // Levels beyond 3 share the last factor, which also keeps the index inside the array.
            // With a 10 point base, level 1 gives 20 points, level 2 gives 15, and levels 3 to 6
            // give 11.7.
            f.setFontPointSize(points * scale[std::min(level, 3) - 1]);
            f.setFontWeight(QFont::Bold);
            setFormat(0, static_cast<int>(text.size()), f);
        }
        const QColor codeBackground = currentTheme().scheme.surfaceContainerHighest;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (QuillFormatting::inlineValue(fragment.charFormat(), QStringLiteral("code")).toBool() &&
                !fragment.charFormat().hasProperty(QTextFormat::BackgroundBrush)) {
                // setFormat() replaces what was set for the range, so the format already there is
                // read first; otherwise code inside a heading would lose its size and weight.
                // Fragment positions count from the start of the document and highlighter
                // positions from the start of the block: a fragment at 120 in a block starting at
                // 100 is at 20. Code with a background of its own never gets here and keeps it.
                QTextCharFormat f = format(fragment.position() - block.position());
                f.setBackground(codeBackground);
                setFormat(fragment.position() - block.position(), fragment.length(), f);
            }
        }
    }
};

// An attribute counts as set unless it is missing or explicitly false; a text value such as
// "center" is on.
bool isOn(const QVariant& v)
{
    return !v.isNull() && v != QVariant(false);
}

} // namespace

RichTextEdit::RichTextEdit(QWidget* parent) : QTextEdit(parent)
{
    setAcceptRichText(true);
    // Leaves Tab to keyPressEvent, which decides between indenting a list line and moving the
    // focus.
    setTabChangesFocus(false);
    // Without tracking, move events arrive only while a button is held, and mouseMoveEvent could
    // not change the pointer or show a link's address on hover.
    viewport()->setMouseTracking(true);
}

// Uses the platform's standard key bindings instead of fixed key codes. Both event() and
// keyPressEvent() ask here, so a chord claimed from the window's shortcuts is also one that gets
// handled.
std::optional<RichTextButton> RichTextEdit::formatForKey(const QKeyEvent* event)
{
    if (event->matches(QKeySequence::Bold)) {
        return RichTextButton::bold;
    }
    if (event->matches(QKeySequence::Italic)) {
        return RichTextButton::italic;
    }
    if (event->matches(QKeySequence::Underline)) {
        return RichTextButton::underline;
    }
    return std::nullopt;
}

bool RichTextEdit::event(QEvent* event)
{
    // While the user writes, these chords format the text, before any window shortcut that
    // shares them (Ctrl+B also backs up from the main window).
    if (event->type() == QEvent::ShortcutOverride && !isReadOnly() &&
        formatForKey(static_cast<QKeyEvent*>(event))) {
        // Accepting the override tells Qt to deliver the chord as an ordinary key press, which
        // then reaches keyPressEvent. A read-only text does not claim it, so the window's shortcut
        // still runs.
        event->accept();
        return true;
    }
    return QTextEdit::event(event);
}

void RichTextEdit::keyPressEvent(QKeyEvent* event)
{
    if (const auto which = formatForKey(event); which && !isReadOnly()) {
        // The text area changes nothing itself; the editor answers the signal with apply(), so a
        // chord and a toolbar press take the same path.
        Q_EMIT formatKeyPressed(*which);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
        // Tab moves on to the next control, as in every other field; in a list it indents the
        // line, and Ctrl+Tab is the way out.
        const bool back = event->key() == Qt::Key_Backtab || event->modifiers().testFlag(Qt::ShiftModifier);
        // Qt usually reports Shift+Tab as Key_Backtab, but Tab with the Shift modifier is accepted
        // too. Control skips the list branch below, whichever direction is asked for.
        const bool control = event->modifiers().testFlag(Qt::ControlModifier);
        QTextCursor cursor = textCursor();
        if (!control && !isReadOnly() &&
            !QuillFormatting::lineValue(cursor.block(), QStringLiteral("list")).isNull()) {
            // Moves the line one level in or out. The cursor is a copy, so it has to be set back
            // on the widget.
            QuillFormatting::shiftIndent(cursor, back ? -1 : 1);
            setTextCursor(cursor);
        } else {
            // Calls the base class on purpose: QTextEdit's own version refuses to move the focus
            // while the text is editable and Tab is not set to change focus.
            QFrame::focusNextPrevChild(!back);
        }
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

QMenu* RichTextEdit::buildContextMenu(const QPoint& pos)
{
    // Qt hands over a new menu that the caller must free. The plain text entry is added just for
    // an editable text, since it writes into the document.
    QMenu* menu = createStandardContextMenu(pos);
    if (!isReadOnly()) {
        menu->addSeparator();
        QAction* paste = menu->addAction(AppLocalizations::of(this).text(key::pasteAsPlainText));
        paste->setObjectName(QStringLiteral("pasteAsPlainText"));
        connect(paste, &QAction::triggered, this, &RichTextEdit::pastePlainTextRequested);
    }
    return menu;
}

void RichTextEdit::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = buildContextMenu(event->pos());
    // The menu belongs to this method after buildContextMenu, and closing it is what frees it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    popupInsideWindow(menu, event->globalPos(), this);
}

void RichTextEdit::mouseReleaseEvent(QMouseEvent* event)
{
    const QString href = anchorAt(event->pos());
    // Ctrl is required while editing so that a plain click can still place the cursor inside a
    // link.
    const bool wantsLink = isReadOnly() || (event->modifiers() & Qt::ControlModifier);
    // A release that ends a selection over a link is not a click on it, so the selection test
    // keeps a drag from opening the address.
    if (!href.isEmpty() && wantsLink && event->button() == Qt::LeftButton && !textCursor().hasSelection()) {
        Q_EMIT linkClicked(href);
        event->accept();
        return;
    }
    QTextEdit::mouseReleaseEvent(event);
}

void RichTextEdit::mouseMoveEvent(QMouseEvent* event)
{
    const QString href = anchorAt(event->pos());
    // The hand appears under the same condition that lets mouseReleaseEvent follow a link:
    // read-only, or Ctrl held. Away from links the pointer is an arrow when read-only and a text
    // beam when editing.
    viewport()->setCursor(href.isEmpty() ? (isReadOnly() ? Qt::ArrowCursor : Qt::IBeamCursor)
                          : isReadOnly() || (event->modifiers() & Qt::ControlModifier)
                              ? Qt::PointingHandCursor
                              : Qt::IBeamCursor);
    if (!href.isEmpty()) {
        // The address as plain text, so a crafted link cannot render markup in the tooltip.
        const QString tip =
            isReadOnly() ? href.toHtmlEscaped()
                         : href.toHtmlEscaped() + QStringLiteral("<br>") +
                               AppLocalizations::of(this).text(key::richTextOpenLinkHint).toHtmlEscaped();
        QToolTip::showText(event->globalPosition().toPoint(), tip, this);
    }
    QTextEdit::mouseMoveEvent(event);
}

// The child widgets are created without a parent and get one when they are added to the layout.
// The highlighter and the signal connections come after that, and the closing updateToolbarState()
// gives the buttons their first state.
RichTextEditor::RichTextEditor(QWidget* parent)
    : QWidget(parent), m_toolbar(new RichTextToolbar), m_searchBar(new QWidget), m_searchField(new QLineEdit),
      m_searchStatus(new QLabel), m_edit(new RichTextEdit)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolbar);

    const AppLocalizations l = AppLocalizations::of(this);
    auto* searchRow = new QHBoxLayout(m_searchBar);
    searchRow->setContentsMargins(8, 4, 8, 4);
    m_searchField->setObjectName(QStringLiteral("richTextSearchField"));
    m_searchField->setPlaceholderText(l.text(key::richTextSearch));
    m_searchField->setClearButtonEnabled(true);
    auto* close = new QToolButton;
    close->setIcon(
        materialIcon(QStringLiteral("close"), [](const AppTheme& t) { return t.scheme.onSurface; }));
    close->setAutoRaise(true);
    m_searchStatus->setTextFormat(Qt::PlainText);
    searchRow->addWidget(m_searchField, 1);
    searchRow->addWidget(m_searchStatus);
    searchRow->addWidget(close);
    m_searchBar->hide();
    layout->addWidget(m_searchBar);
    connect(m_searchField, &QLineEdit::returnPressed, this, &RichTextEditor::findNext);
    // A "no matches" message belongs to the text searched for, so it goes as soon as that text
    // changes.
    connect(m_searchField, &QLineEdit::textChanged, this, [this] { m_searchStatus->clear(); });
    connect(close, &QToolButton::clicked, this, [this] {
        m_searchBar->hide();
        m_edit->setFocus();
    });

    m_edit->setObjectName(QStringLiteral("richTextEdit"));
    layout->addWidget(m_edit, 1);
    // The document becomes the highlighter's parent and frees it.
    m_highlighter = new NoteLookHighlighter(m_edit->document());

    // The default picker turns the invalid colour that a cancelled dialog returns into nullopt,
    // which pickColour takes as no change.
    m_colorPicker = [this](const QColor& current) -> std::optional<QColor> {
        const QColor c = QColorDialog::getColor(current, this);
        return c.isValid() ? std::optional<QColor>(c) : std::nullopt;
    };
    m_linkPrompt = [this](const QString& current) -> std::optional<QString> {
        bool ok = false;
        const AppLocalizations l = AppLocalizations::of(this);
        const QString url = QInputDialog::getText(this, l.text(key::richTextLink), l.text(key::labelUrl),
                                                  QLineEdit::Normal, current, &ok);
        // The flag separates Cancel from an emptied field: Cancel gives nullopt and changes
        // nothing, while an empty text asks editLink to remove the link.
        return ok ? std::optional<QString>(url) : std::nullopt;
    };
    m_linkOpener = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    connect(m_toolbar, &RichTextToolbar::triggered, this, &RichTextEditor::apply);
    connect(m_toolbar, &RichTextToolbar::expandedChanged, this, [this](bool expanded) {
        // Changing the size of the toolbar builds new buttons. It remembers their checked states,
        // but whether undo and redo are enabled has to be set again from the document.
        updateToolbarState();
        Q_EMIT toolbarExpandedChanged(expanded);
    });
    connect(m_edit, &RichTextEdit::pastePlainTextRequested, this, &RichTextEditor::pastePlainText);
    connect(m_edit, &RichTextEdit::linkClicked, this, &RichTextEditor::openLink);
    // The lambda supplies the default value argument, which a direct connection to apply() could
    // not do.
    connect(m_edit, &RichTextEdit::formatKeyPressed, this, [this](RichTextButton which) { apply(which); });
    connect(m_edit, &QTextEdit::cursorPositionChanged, this, &RichTextEditor::updateToolbarState);
    connect(m_edit, &QTextEdit::currentCharFormatChanged, this, &RichTextEditor::updateToolbarState);
    // Restyling lines also reports a change of contents; only a new revision is an edit.
    connect(m_edit->document(), &QTextDocument::contentsChanged, this, [this] {
        // The stored revision tells an edit from a mere repaint of formats, and m_opening keeps
        // the loading of a note from being announced as a change by the user.
        const int revision = m_edit->document()->revision();
        if (revision != m_revision && !m_opening) {
            m_revision = revision;
            Q_EMIT changed();
        }
    });
    connect(m_edit->document(), &QTextDocument::undoAvailable, this, &RichTextEditor::updateToolbarState);
    connect(m_edit->document(), &QTextDocument::redoAvailable, this, &RichTextEditor::updateToolbarState);
    updateToolbarState();
}

QTextDocument* RichTextEditor::document() const
{
    return m_edit->document();
}

// Loads a note as a fresh starting point. changed() is held back from the first step until the new
// revision is recorded, and the undo history and modified flag are reset after the last change to
// the document, so that the note counts as untouched.
void RichTextEditor::setDelta(const QString& stored)
{
    QTextDocument* doc = m_edit->document();
    m_opening = true;
    // Blank text gives an empty document, yet m_opened still receives the original, so a note of
    // two spaces comes back as two spaces.
    if (stored.trimmed().isEmpty()) {
        doc->clear();
    } else {
        try {
            QuillDocument::load(
                *doc, QuillUtils::isQuillFormat(stored) ? stored : QuillUtils::plainTextToQuillDelta(stored));
        } catch (const QuillDocumentError&) {
            // Not a Delta after all: shown as the plain text it is.
            QuillDocument::load(*doc, QuillUtils::plainTextToQuillDelta(stored));
        }
    }
    QuillFormatting::relist(*doc);
    m_highlighter->rehighlight();
    // Without this, the first undo could take the user back past the opening, into the previous
    // note or an empty text.
    doc->clearUndoRedoStacks();
    doc->setModified(false);
    // Kept word for word for delta(). A plain note "Buy milk" that is not edited is returned as
    // "Buy milk" and not converted to a Delta.
    m_opened = stored;
    m_revision = doc->revision();
    m_opening = false;
    m_edit->moveCursor(QTextCursor::Start);
    m_edit->viewport()->update();
    updateToolbarState();
}

QString RichTextEditor::delta() const
{
    // The modified flag makes the choice, so setDelta must clear it after loading; otherwise
    // merely opening a note would rewrite its stored form.
    return isModified() ? QuillDocument::toDelta(*m_edit->document()) : m_opened;
}

bool RichTextEditor::isModified() const
{
    return m_edit->document()->isModified();
}

void RichTextEditor::setReadOnly(bool readOnly)
{
    // apply() checks this flag as well, because hiding the toolbar does not stop calls that come
    // from elsewhere.
    m_readOnly = readOnly;
    m_edit->setReadOnly(readOnly);
    // Must follow setReadOnly(), which picks interaction flags of its own. The browser flags keep
    // selecting and link handling available in a text that cannot be edited.
    m_edit->setTextInteractionFlags(readOnly ? Qt::TextBrowserInteraction : Qt::TextEditorInteraction);
    m_toolbar->setVisible(!readOnly);
}

void RichTextEditor::setPlaceholderText(const QString& text)
{
    m_edit->setPlaceholderText(text);
}

void RichTextEditor::setColorPicker(std::function<std::optional<QColor>(const QColor&)> picker)
{
    // Must be callable, as pickColour invokes it without a check; nullopt means the choice was
    // cancelled.
    m_colorPicker = std::move(picker);
}

void RichTextEditor::setLinkPrompt(std::function<std::optional<QString>(const QString&)> prompt)
{
    // Must be callable. Returning nullopt leaves the link alone, and returning an empty text
    // removes it.
    m_linkPrompt = std::move(prompt);
}

void RichTextEditor::setLinkOpener(std::function<void(const QUrl&)> opener)
{
    // Must be callable. It receives addresses that openLink has already accepted, so the check on
    // the link's kind does not need repeating in it.
    m_linkOpener = std::move(opener);
}

// The value matters for font size and heading, where a null one removes the attribute; the other
// entries work out their own. Cases that break share the ending that puts the cursor back and
// refreshes the buttons, while those that return have already dealt with cursor and focus in their
// own way.
void RichTextEditor::apply(RichTextButton which, const QVariant& value)
{
    if (m_readOnly) {
        return;
    }
    using B = RichTextButton;
    QTextCursor cursor = m_edit->textCursor();
    const QTextCharFormat current = m_edit->currentCharFormat();
    const QTextBlock block = cursor.block();
    // The state at the cursor decides for the whole selection: if the cursor's format is bold,
    // bold comes off everywhere, otherwise it goes on everywhere. A null value removes the
    // attribute. Comparing with the wanted value instead of testing for any value matters for
    // "script": pressing superscript on "sub" gives "super", and pressing it again clears it.
    const auto toggleInline = [&](const char* name, const QVariant& on) {
        const QVariant now = QuillFormatting::inlineValue(current, QLatin1String(name));
        QuillFormatting::setInline(cursor, QLatin1String(name), now == on ? QVariant() : on);
    };
    // The same rule for whole lines, judged by the block that holds the cursor. Pressing the
    // bullet button on an "ordered" line turns it into "bullet"; on a "bullet" line it ends the
    // list.
    const auto toggleLine = [&](const char* name, const QVariant& on) {
        const QVariant now = QuillFormatting::lineValue(block, QLatin1String(name));
        QuillFormatting::setLine(cursor, QLatin1String(name), now == on ? QVariant() : on);
    };
    switch (which) {
    case B::undo:
        // QTextEdit places the cursor itself after an undo, so the copy taken above must not be
        // put back over it.
        m_edit->undo();
        return;
    case B::redo:
        m_edit->redo();
        return;
    case B::fontSize:
        QuillFormatting::setInline(cursor, QStringLiteral("size"), value);
        break;
    case B::bold:
        toggleInline("bold", true);
        break;
    case B::italic:
        toggleInline("italic", true);
        break;
    case B::underline:
        toggleInline("underline", true);
        break;
    case B::strike:
        toggleInline("strike", true);
        break;
    case B::inlineCode:
        toggleInline("code", true);
        break;
    case B::subscript:
        toggleInline("script", QStringLiteral("sub"));
        break;
    case B::superscript:
        toggleInline("script", QStringLiteral("super"));
        break;
    case B::textColor:
        pickColour(QStringLiteral("color"));
        return;
    case B::backgroundColor:
        pickColour(QStringLiteral("background"));
        return;
    case B::clearFormat:
        QuillFormatting::clearFormatting(cursor);
        break;
    case B::alignLeft:
        // Left is how a line reads without the attribute.
        QuillFormatting::setLine(cursor, QStringLiteral("align"), QVariant());
        break;
    case B::alignCenter:
        toggleLine("align", QStringLiteral("center"));
        break;
    case B::alignRight:
        toggleLine("align", QStringLiteral("right"));
        break;
    case B::justify:
        toggleLine("align", QStringLiteral("justify"));
        break;
    case B::heading:
        QuillFormatting::setLine(cursor, QStringLiteral("header"), value);
        break;
    case B::numberedList:
        toggleLine("list", QStringLiteral("ordered"));
        break;
    case B::bulletList:
        toggleLine("list", QStringLiteral("bullet"));
        break;
    case B::checklist: {
        // A checklist line has two possible values, so the plain toggle does not fit: on a
        // "checked" line it would compare with "unchecked", find a difference and untick the line
        // instead of ending the list.
        const QString now = QuillFormatting::lineValue(block, QStringLiteral("list")).toString();
        const bool isCheck = now == QLatin1String("checked") || now == QLatin1String("unchecked");
        QuillFormatting::setLine(cursor, QStringLiteral("list"),
                                 isCheck ? QVariant() : QVariant(QStringLiteral("unchecked")));
        break;
    }
    case B::quote:
        toggleLine("blockquote", true);
        break;
    case B::indentIncrease:
        QuillFormatting::shiftIndent(cursor, 1);
        break;
    case B::indentDecrease:
        QuillFormatting::shiftIndent(cursor, -1);
        break;
    case B::link:
        editLink();
        return;
    case B::search:
        showSearch();
        return;
    }
    // The formatting was done through a copy, so the widget has to take it back to show the
    // resulting selection and typing format.
    m_edit->setTextCursor(cursor);
    m_edit->setFocus();
    updateToolbarState();
}

void RichTextEditor::pickColour(const QString& attribute)
{
    const QVariant now = QuillFormatting::inlineValue(m_edit->currentCharFormat(), attribute);
    // With no colour set the picker starts from black, which is a suggestion and not a value that
    // gets written unless it is chosen.
    const std::optional<QColor> chosen =
        m_colorPicker(now.isNull() ? QColor(Qt::black) : QColor(now.toString()));
    if (!chosen || !chosen->isValid()) {
        return;
    }
    // The cursor is fetched after the picker returns, so the colour goes to the selection as it
    // stands then. name() writes the form "#rrggbb", for example "#ff0000" for pure red, without
    // transparency.
    QTextCursor cursor = m_edit->textCursor();
    QuillFormatting::setInline(cursor, attribute, chosen->name());
    m_edit->setTextCursor(cursor);
    updateToolbarState();
}

// Sets, changes or removes a link, depending on the answer and the selection. An entered address
// is applied to the selection, or inserted as new text if there is none; an empty answer removes
// the link from what is selected.
void RichTextEditor::editLink()
{
    QTextCursor cursor = m_edit->textCursor();
    const QString current =
        QuillFormatting::inlineValue(m_edit->currentCharFormat(), QStringLiteral("link")).toString();
    if (!cursor.hasSelection() && !current.isEmpty()) {
        // The whole link under the cursor is what changes.
        QTextBlock block = cursor.block();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            // contains() leaves out the position just behind the fragment, so a cursor at the end
            // of a link needs the second test. A fragment at 5 with length 4 covers 5 to 8, and a
            // cursor at 9 still counts as in the link.
            if (f.contains(cursor.position()) || f.position() + f.length() == cursor.position()) {
                if (f.charFormat().anchorHref() == current) {
                    // Anchor at the start, position at the end: the local cursor now selects the
                    // fragment, and the branches below treat it like a selection made by the user.
                    cursor.setPosition(f.position());
                    cursor.setPosition(f.position() + f.length(), QTextCursor::KeepAnchor);
                    break;
                }
            }
        }
    }
    const std::optional<QString> entered = m_linkPrompt(current);
    if (!entered) {
        return;
    }
    const QString url = entered->trimmed();
    if (url.isEmpty()) {
        // With neither a selection nor a link under the cursor, an empty answer has nothing to act
        // on.
        if (cursor.hasSelection()) {
            QuillFormatting::setInline(cursor, QStringLiteral("link"), QVariant());
        }
    } else if (!cursor.hasSelection()) {
        // Nothing selected: the address goes in as its own linked text.
        cursor.beginEditBlock();
        const int start = cursor.position();
        // Inserting and linking sit in one edit block, so a single undo removes both. Inserting
        // moves the cursor to the end; going back to the remembered start while keeping the anchor
        // selects just the address.
        cursor.insertText(url);
        cursor.setPosition(start, QTextCursor::KeepAnchor);
        QuillFormatting::setInline(cursor, QStringLiteral("link"), url);
        cursor.endEditBlock();
        // Typing on after the address writes plain text again.
        cursor.setPosition(start + static_cast<int>(url.size()));
        QuillFormatting::setInline(cursor, QStringLiteral("link"), QVariant());
    } else {
        QuillFormatting::setInline(cursor, QStringLiteral("link"), url);
    }
    m_edit->setTextCursor(cursor);
    updateToolbarState();
}

void RichTextEditor::openLink(const QString& href)
{
    // The single gate for links clicked in the editor: a refused address never reaches the opener,
    // and the log line leaves the address out.
    if (!QuillDocument::isOpenableLink(href)) {
        qCDebug(lcRichText) << "RichTextEditor: not opening a link of another scheme";
        return;
    }
    m_linkOpener(QUrl(href.trimmed()));
}

void RichTextEditor::showSearch()
{
    m_searchBar->show();
    // Needed although textChanged also clears the message: setting the same text again sends no
    // such signal.
    m_searchStatus->clear();
    const QTextCursor cursor = m_edit->textCursor();
    // selectedText() marks a paragraph break with U+2029, and the search field holds one line, so
    // a selection across paragraphs leaves the earlier search text in place.
    if (cursor.hasSelection() && !cursor.selectedText().contains(QChar::ParagraphSeparator)) {
        m_searchField->setText(cursor.selectedText());
    }
    m_searchField->setFocus();
    m_searchField->selectAll();
}

// Each Enter goes to the next match. The search starts behind the current selection, and since a
// match found becomes the selection, repeated calls move forward through the text.
void RichTextEditor::findNext()
{
    const QString needle = m_searchField->text();
    if (needle.isEmpty()) {
        return;
    }
    QTextDocument* doc = m_edit->document();
    QTextCursor found = doc->find(needle, m_edit->textCursor());
    if (found.isNull()) {
        // If there is a single match and it is already selected, the wrapped search finds it
        // again, so "no matches" appears just when the text is nowhere in the document.
        found = doc->find(needle, 0); // wrap around to the start
    }
    if (found.isNull()) {
        m_searchStatus->setText(AppLocalizations::of(this).text(key::richTextNoMatches));
        return;
    }
    m_searchStatus->clear();
    m_edit->setTextCursor(found);
}

// Works in two steps: the clipboard is read and normalised at once, inside the try block, and the
// text goes in on a later pass of the event loop. Empty, failed and hidden cases report
// pasteFinished(0), so a listener can tell that nothing was inserted.
void RichTextEditor::pastePlainText()
{
    QString text;
    try {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        text = data && data->hasText() ? data->text() : QString();
        if (text.isEmpty()) {
            qCDebug(lcRichText) << "RichTextEditor: paste as plain text: the clipboard is empty";
            Q_EMIT pasteFinished(0);
            return;
        }
        text = QuillDocument::normalisePastedText(text);
    } catch (const std::exception& e) {
        qCDebug(lcRichText) << "RichTextEditor: error pasting plain text: " << e.what();
        const AppLocalizations l = AppLocalizations::of(this);
        AppSnackBar::showError(this, l.format(key::failedToPaste, userMessage(e, l)));
        Q_EMIT pasteFinished(0);
        return;
    }
    m_edit->setFocus();
    // After the next event pass, as the selection may still be settling; the context object
    // drops the call when the editor is gone.
    QTimer::singleShot(0, this, [this, text] {
        // The editor may have been hidden between the request and this call; then nothing is
        // inserted.
        if (!isVisible()) {
            Q_EMIT pasteFinished(0);
            return;
        }
        // The selection is read here and not before the timer, so the paste lands where the cursor
        // is now. characterCount() includes the final paragraph mark: an empty document counts 1.
        const QTextCursor selection = m_edit->textCursor();
        const QuillDocument::PasteRange range = QuillDocument::pasteRange(
            m_edit->document()->characterCount(), selection.anchor(), selection.position());
        qCDebug(lcRichText).noquote() << "RichTextEditor: paste as plain text: inserting " << text.size()
                                      << " chars at index " << range.position;
        QTextCursor c(m_edit->document());
        c.setPosition(range.position);
        // Selecting the replaced stretch first makes insertText() remove it in the same step. For
        // position 5, 3 characters replaced and 4 pasted, the selection runs from 5 to 8 and the
        // cursor ends at 9.
        c.setPosition(range.position + range.replaced, QTextCursor::KeepAnchor);
        c.insertText(text);
        c.setPosition(range.position + static_cast<int>(text.size()));
        m_edit->setTextCursor(c);
        Q_EMIT pasteFinished(static_cast<int>(text.size()));
    });
}

// Derives the button states from the cursor's format and block, keeping none of its own. It can
// run often, as cursor moves, format changes and undo signals all lead here. It cannot set off
// another apply(), because the toolbar reports clicks and not changes of the checked state.
void RichTextEditor::updateToolbarState()
{
    using B = RichTextButton;
    const QTextCharFormat f = m_edit->currentCharFormat();
    const QTextBlock block = m_edit->textCursor().block();
    const auto inlineIs = [&](const char* name, const QVariant& on) {
        return QuillFormatting::inlineValue(f, QLatin1String(name)) == on;
    };
    const auto lineIs = [&](const char* name, const QVariant& on) {
        return QuillFormatting::lineValue(block, QLatin1String(name)) == on;
    };
    m_toolbar->setChecked(B::bold, inlineIs("bold", true));
    m_toolbar->setChecked(B::italic, inlineIs("italic", true));
    m_toolbar->setChecked(B::underline, inlineIs("underline", true));
    m_toolbar->setChecked(B::strike, inlineIs("strike", true));
    m_toolbar->setChecked(B::inlineCode, inlineIs("code", true));
    m_toolbar->setChecked(B::subscript, inlineIs("script", QStringLiteral("sub")));
    m_toolbar->setChecked(B::superscript, inlineIs("script", QStringLiteral("super")));
    const QVariant align = QuillFormatting::lineValue(block, QStringLiteral("align"));
    // Left alignment is stored as no attribute, so its button is on when none of the others has a
    // value to show.
    m_toolbar->setChecked(B::alignLeft, !isOn(align));
    m_toolbar->setChecked(B::alignCenter, align == QStringLiteral("center"));
    m_toolbar->setChecked(B::alignRight, align == QStringLiteral("right"));
    m_toolbar->setChecked(B::justify, align == QStringLiteral("justify"));
    m_toolbar->setChecked(B::numberedList, lineIs("list", QStringLiteral("ordered")));
    m_toolbar->setChecked(B::bulletList, lineIs("list", QStringLiteral("bullet")));
    m_toolbar->setChecked(B::checklist, lineIs("list", QStringLiteral("checked")) ||
                                            lineIs("list", QStringLiteral("unchecked")));
    m_toolbar->setChecked(B::quote, lineIs("blockquote", true));
    // The compact toolbar has no undo or redo button, so the pointer can be null.
    if (QToolButton* undo = m_toolbar->button(B::undo)) {
        undo->setEnabled(m_edit->document()->isUndoAvailable());
    }
    if (QToolButton* redo = m_toolbar->button(B::redo)) {
        redo->setEnabled(m_edit->document()->isRedoAvailable());
    }
}

} // namespace quorvan

namespace quorvan {

// Builds the whole view once from the stored text. A negative maxChars shows the note in full;
// from 0 upwards the text is cut before it is loaded, so the height follows from the shortened
// note.
RichTextReadView::RichTextReadView(const QString& stored, int maxChars, bool passClicks, QWidget* parent)
    : QTextEdit(parent)
{
    setObjectName(QStringLiteral("richTextReadView"));
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
    // Text, not an input: none of the inputs' fill and inner space, so the height fits the text.
    setStyleSheet(QStringLiteral("QTextEdit{background:transparent;border:none;padding:0px;}"));
    setFocusPolicy(Qt::NoFocus);
    // The margin would count towards the document's height and set the text off from its
    // surroundings.
    document()->setDocumentMargin(0);
    QTextDocument* doc = document();
    const QString shown = maxChars >= 0 ? QuillUtils::truncatedDelta(stored, maxChars) : stored;
    try {
        QuillDocument::load(
            *doc, QuillUtils::isQuillFormat(shown) ? shown : QuillUtils::plainTextToQuillDelta(shown));
    } catch (const QuillDocumentError&) {
        // Text that looked like a Delta but could not be read is shown as it stands, already cut
        // to length.
        QuillDocument::load(*doc, QuillUtils::plainTextToQuillDelta(shown));
    }
    QuillFormatting::relist(*doc);
    (new NoteLookHighlighter(doc))->rehighlight();
    if (passClicks) {
        // The attribute lets the pointer events pass to the widget below, so in this mode neither
        // links nor tapped() react to clicks.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setTextInteractionFlags(Qt::NoTextInteraction);
    } else {
        setTextInteractionFlags(Qt::TextBrowserInteraction);
    }
    m_linkOpener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

// Lays the document out at the given width and measures it. Though const, this changes the
// document's text width, so the width is compared first to spare a new layout. The height is
// rounded up with 2 pixels to spare: 50.3 becomes 53.
int RichTextReadView::heightForWidth(int width) const
{
    QTextDocument* doc = document();
    if (doc->textWidth() != width) {
        doc->setTextWidth(width);
    }
    return static_cast<int>(std::ceil(doc->size().height())) + 2;
}

QSize RichTextReadView::sizeHint() const
{
    // At 120 pixels wide the hint is still worked out for 200, so a narrow view does not ask for
    // the height of text wrapped into a thin strip.
    const int width = std::max(this->width(), 200);
    return {width, heightForWidth(width)};
}

QSize RichTextReadView::minimumSizeHint() const
{
    return {40, heightForWidth(std::max(width(), 40))};
}

void RichTextReadView::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    const int wanted = heightForWidth(viewport()->width());
    // Setting the height causes another resize event. At the same width that one wants the height
    // already set, so the comparison ends the chain.
    if (wanted != height()) {
        setFixedHeight(wanted);
    }
}

void RichTextReadView::mouseReleaseEvent(QMouseEvent* event)
{
    const QString href = anchorAt(event->pos());
    // A left click on a link ends here whether or not the address may be opened, so a refused link
    // does not count as a tap either.
    if (!href.isEmpty() && event->button() == Qt::LeftButton && !textCursor().hasSelection()) {
        event->accept();
        if (QuillDocument::isOpenableLink(href)) {
            m_linkOpener(QUrl(href.trimmed()));
        } else {
            qCDebug(lcRichText) << "RichTextReadView: not opening a link of another scheme";
        }
        return;
    }
    QTextEdit::mouseReleaseEvent(event);
    // The base class handles the release first, so the selection is up to date when it is tested.
    if (event->button() == Qt::LeftButton && !textCursor().hasSelection()) {
        Q_EMIT tapped();
    }
}

} // namespace quorvan
