#pragma once

#include "widgets/rich_text/rich_text_toolbar.h"

#include <QColor>
#include <QString>
#include <QTextEdit>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QSyntaxHighlighter;
class QTextDocument;

namespace quorvan {

// The text area of the rich-text editor: its context menu ends with "Paste as Plain Text",
// and links open on Ctrl+click (on a plain click when read-only).
class RichTextEdit : public QTextEdit {
    Q_OBJECT
  public:
    explicit RichTextEdit(QWidget* parent = nullptr);

    // The context menu the editor shows at a point (the caller owns it).
    QMenu* buildContextMenu(const QPoint& pos);

    // The formatting a key chord asks for (Ctrl+B, Ctrl+I, Ctrl+U), if any.
    static std::optional<RichTextButton> formatForKey(const QKeyEvent* event);

  Q_SIGNALS:
    void pastePlainTextRequested();
    void linkClicked(const QString& href);
    void formatKeyPressed(RichTextButton which);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};

// A rich-text note editor: a formatting toolbar (compact or full set) over a text area that
// reads and writes Quill Delta JSON. Saving a note the user did not touch gives back exactly
// the text it was opened with.
class RichTextEditor : public QWidget {
    Q_OBJECT
  public:
    explicit RichTextEditor(QWidget* parent = nullptr);

    // Opens a stored note: Delta JSON, or plain text from notes written before rich text.
    void setDelta(const QString& stored);
    // The note to store: the opened text when untouched, else the Delta of what is shown.
    QString delta() const;
    bool isModified() const;

    void setReadOnly(bool readOnly);
    void setPlaceholderText(const QString& text);

    void setToolbarExpanded(bool expanded) { m_toolbar->setExpanded(expanded); }
    bool isToolbarExpanded() const { return m_toolbar->isExpanded(); }

    RichTextToolbar* toolbar() const { return m_toolbar; }
    RichTextEdit* textEdit() const { return m_edit; }
    QTextDocument* document() const;

    // Runs a toolbar entry on the selection, as pressing it does.
    void apply(RichTextButton which, const QVariant& value = {});
    // Pastes the clipboard's plain text: one paragraph per line, after the next event pass.
    void pastePlainText();

    // Test seams: the colour and link dialogs; the application uses the house colour picker and link prompt
    // it installs itself.
    void setColorPicker(std::function<std::optional<QColor>(const QColor& current)> picker);
    void setLinkPrompt(std::function<std::optional<QString>(const QString& current)> prompt);
    void setLinkOpener(std::function<void(const QUrl&)> opener);

  Q_SIGNALS:
    void changed();
    void toolbarExpandedChanged(bool expanded);
    // A paste finished: `inserted` characters went in (0 when nothing changed).
    void pasteFinished(int inserted);

  private:
    void updateToolbarState();
    void editLink();
    void pickColour(const QString& attribute);
    void showSearch();
    void findNext();
    void openLink(const QString& href);

    RichTextToolbar* m_toolbar;
    QWidget* m_searchBar;
    QLineEdit* m_searchField;
    QLabel* m_searchStatus;
    RichTextEdit* m_edit;
    QSyntaxHighlighter* m_highlighter = nullptr;
    QString m_opened;
    bool m_readOnly = false;
    int m_revision = 0;
    bool m_opening = false;
    std::function<std::optional<QColor>(const QColor&)> m_colorPicker;
    std::function<std::optional<QString>(const QString&)> m_linkPrompt;
    std::function<void(const QUrl&)> m_linkOpener;
};

// A stored note shown read-only at the height of its text, with no scroll bar of its own, in
// the look of the editor. A note longer than `maxChars` shows its beginning. With
// `passClicks` the view ignores the pointer so a click reaches the row beneath; otherwise a
// click on an http, https or mailto link opens it.
class RichTextReadView : public QTextEdit {
    Q_OBJECT
  public:
    explicit RichTextReadView(const QString& stored, int maxChars = -1, bool passClicks = false,
                              QWidget* parent = nullptr);

    void setLinkOpener(std::function<void(const QUrl&)> opener) { m_linkOpener = std::move(opener); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  Q_SIGNALS:
    // A left click that neither opened a link nor ended a selection.
    void tapped();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::function<void(const QUrl&)> m_linkOpener;
};

} // namespace quorvan
