#pragma once

#include <QHash>
#include <QList>
#include <QVariant>
#include <QWidget>

class QHBoxLayout;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

enum class RichTextButton {
    undo,
    redo,
    fontSize,
    bold,
    italic,
    underline,
    strike,
    inlineCode,
    subscript,
    superscript,
    textColor,
    backgroundColor,
    clearFormat,
    alignLeft,
    alignCenter,
    alignRight,
    justify,
    heading,
    numberedList,
    bulletList,
    checklist,
    quote,
    indentIncrease,
    indentDecrease,
    link,
    search,
};

// The formatting bar above a rich-text editor: a compact set on one sideways-scrolling line,
// or the full set wrapped into centred lines; a chevron switches between them.
class RichTextToolbar : public QWidget {
    Q_OBJECT
  public:
    explicit RichTextToolbar(QWidget* parent = nullptr);

    // The buttons of each set in their groups (an empty group takes no place).
    static QList<QList<RichTextButton>> groups(bool expanded);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    // Whether the expand/collapse chevron is offered (a side panel always shows the full set).
    void setChevronShown(bool shown);

    // The button shown for an entry; null when the current set does not hold it.
    QToolButton* button(RichTextButton which) const { return m_buttons.value(which); }
    QToolButton* chevron() const { return m_chevron; }

    // Shows a toggle's state (bold on under the cursor, and so on).
    void setChecked(RichTextButton which, bool checked);

  Q_SIGNALS:
    // A button was pressed; for the font size and heading menus, `value` is the entry
    // chosen (null for the entry that clears it).
    void triggered(RichTextButton which, const QVariant& value);
    void expandedChanged(bool expanded);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild();
    QToolButton* makeButton(RichTextButton which);
    void updateScrollMarks();

    bool m_expanded = false;
    bool m_chevronShown = true;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_content = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_leftMark = nullptr;
    QWidget* m_rightMark = nullptr;
    QToolButton* m_chevron = nullptr;
    QHash<RichTextButton, QToolButton*> m_buttons;
    QHash<RichTextButton, bool> m_checked;
};

} // namespace quorvan
