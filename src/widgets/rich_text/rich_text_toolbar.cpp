/*
 * Builds the formatting toolbar, either as one scrollable row with a few buttons or as the full
 * set above a chevron. Switching between them discards the content widget and creates its buttons
 * anew, so the checked states live in a map that outlasts the buttons. A press sends triggered()
 * with the entry and, for menu choices, a value; the toolbar changes no text and waits for
 * setChecked() to tell it the resulting state. The arrows beside the compact row follow its hidden
 * scroll bar.
 */
#include "widgets/rich_text/rich_text_toolbar.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/app_scroll_button.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// Height of the compact row and of the dividers; a button of 36 leaves 3 pixels above and below
// it.
constexpr int kLineHeight = 42;
constexpr int kButtonSize = 36;

// The icon name also forms the button's object name, and the tooltip is a localisation key, not a
// text to show.
struct ButtonInfo {
    const char* icon;
    std::string_view tooltip;
    bool checkable;
};

// Entries that describe a state at the cursor are checkable; one-off actions and those that open a
// menu, dialog or search are not. The return after the switch is reached just for a value that
// none of the cases names.
ButtonInfo infoOf(RichTextButton b)
{
    using B = RichTextButton;
    switch (b) {
    case B::undo:
        return {"undo", key::richTextUndo, false};
    case B::redo:
        return {"redo", key::richTextRedo, false};
    case B::fontSize:
        return {"format_size", key::richTextFontSize, false};
    case B::bold:
        return {"format_bold", key::richTextBold, true};
    case B::italic:
        return {"format_italic", key::richTextItalic, true};
    case B::underline:
        return {"format_underlined", key::richTextUnderline, true};
    case B::strike:
        return {"format_strikethrough", key::richTextStrike, true};
    case B::inlineCode:
        return {"code", key::richTextInlineCode, true};
    case B::subscript:
        return {"subscript", key::richTextSubscript, true};
    case B::superscript:
        return {"superscript", key::richTextSuperscript, true};
    case B::textColor:
        return {"format_color_text", key::richTextColor, false};
    case B::backgroundColor:
        return {"format_color_fill", key::richTextBackground, false};
    case B::clearFormat:
        return {"format_clear", key::richTextClearFormat, false};
    case B::alignLeft:
        return {"format_align_left", key::richTextAlignLeft, true};
    case B::alignCenter:
        return {"format_align_center", key::richTextAlignCenter, true};
    case B::alignRight:
        return {"format_align_right", key::richTextAlignRight, true};
    case B::justify:
        return {"format_align_justify", key::richTextJustify, true};
    case B::heading:
        return {"title", key::richTextHeading, false};
    case B::numberedList:
        return {"format_list_numbered", key::richTextNumberedList, true};
    case B::bulletList:
        return {"format_list_bulleted", key::richTextBulletList, true};
    case B::checklist:
        return {"checklist", key::richTextChecklist, true};
    case B::quote:
        return {"format_quote", key::richTextQuote, true};
    case B::indentIncrease:
        return {"format_indent_increase", key::richTextIndentIncrease, false};
    case B::indentDecrease:
        return {"format_indent_decrease", key::richTextIndentDecrease, false};
    case B::link:
        return {"link", key::richTextLink, false};
    case B::search:
        return {"search", key::richTextSearch, false};
    }
    return {"", key::richTextBold, false};
}

QColor iconColour(const AppTheme& t)
{
    return t.scheme.onSurface;
}

QFrame* divider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFixedSize(1, kLineHeight);
    line->setObjectName(QStringLiteral("richTextDivider"));
    return line;
}

// The entries of the font size and heading menus: label key and the value written.
QList<QPair<std::string_view, QVariant>> menuEntries(RichTextButton b)
{
    // A null value, as in the last entry, tells the editor to remove the attribute.
    if (b == RichTextButton::fontSize) {
        return {{key::richTextSizeSmall, QStringLiteral("small")},
                {key::richTextSizeLarge, QStringLiteral("large")},
                {key::richTextSizeHuge, QStringLiteral("huge")},
                {key::richTextSizeClear, QVariant()}};
    }
    // Anything but the font size gets the heading entries, so a further button with a menu needs a
    // branch of its own here.
    return {{key::richTextHeading1, 1},
            {key::richTextHeading2, 2},
            {key::richTextHeading3, 3},
            {key::richTextNormal, QVariant()}};
}

} // namespace

// Both sets have six groups, and empty ones take no space: the compact set shows two groups of 3
// and 2 buttons with one divider between them, the full set 26 buttons with five dividers.
QList<QList<RichTextButton>> RichTextToolbar::groups(bool expanded)
{
    using B = RichTextButton;
    if (!expanded) {
        return {{B::bold, B::italic, B::textColor}, {}, {}, {B::numberedList, B::bulletList}, {}, {}};
    }
    return {{B::undo, B::redo, B::fontSize, B::bold, B::italic, B::underline, B::strike, B::inlineCode,
             B::subscript, B::superscript, B::textColor, B::backgroundColor, B::clearFormat},
            {B::alignLeft, B::alignCenter, B::alignRight, B::justify},
            {B::heading},
            {B::numberedList, B::bulletList, B::checklist},
            {B::quote, B::indentIncrease, B::indentDecrease},
            {B::link, B::search}};
}

RichTextToolbar::RichTextToolbar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("richTextToolbar"));
    // A subclass of QWidget paints the background from its style sheet only with this attribute
    // set.
    setAttribute(Qt::WA_StyledBackground);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(4, 0, 4, 0);
    m_layout->setSpacing(0);
    // Runs once now and again at each theme change, as the colours are written into the style
    // sheet as fixed values.
    const auto restyle = [this] {
        const AppTheme& t = currentTheme();
        const QColor bar =
            t.scheme.surfaceContainerHigh.isValid() ? t.scheme.surfaceContainerHigh : t.scheme.surface;
        // The hover rule comes after the checked one and is equally specific, so a checked button
        // under the pointer shows the hover colour. That colour is written with its alpha part,
        // which the short form would drop.
        setStyleSheet(
            QStringLiteral("#richTextToolbar { background: %1; }"
                           "QFrame#richTextDivider { color: %2; }"
                           "QToolButton { border: none; background: transparent; border-radius: 4px; }"
                           "QToolButton:checked { background: %3; }"
                           "QToolButton:hover { background: %4; }")
                .arg(bar.name(), t.scheme.outlineVariant.name(), t.scheme.secondaryContainer.name(),
                     t.menuHover.name(QColor::HexArgb)));
    };
    restyle();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, restyle);
    rebuild();
}

void RichTextToolbar::setExpanded(bool expanded)
{
    // Returning early keeps an unchanged state from rebuilding the buttons or sending the signal
    // again.
    if (expanded == m_expanded) {
        return;
    }
    m_expanded = expanded;
    // Rebuilding comes before the signal, so a listener that sets button states reaches the new
    // buttons and not the old ones.
    rebuild();
    Q_EMIT expandedChanged(expanded);
}

void RichTextToolbar::setChecked(RichTextButton which, bool checked)
{
    // Remembered even when the button is not on show: underline set while the bar is compact
    // appears checked once makeButton() creates its button in the full set.
    m_checked[which] = checked;
    if (QToolButton* b = m_buttons.value(which); b && b->isCheckable()) {
        b->setChecked(checked);
    }
}

QToolButton* RichTextToolbar::makeButton(RichTextButton which)
{
    const ButtonInfo info = infoOf(which);
    auto* b = new QToolButton;
    b->setObjectName(QStringLiteral("richText_%1").arg(QLatin1String(info.icon)));
    b->setIcon(materialIcon(QString::fromLatin1(info.icon), iconColour));
    b->setIconSize(QSize(20, 20));
    b->setFixedSize(kButtonSize, kButtonSize);
    b->setToolTip(AppLocalizations::of(this).text(info.tooltip));
    b->setCheckable(info.checkable);
    // Restores the remembered state; an entry never set reads as unchecked.
    b->setChecked(m_checked.value(which));
    b->setFocusPolicy(Qt::NoFocus); // the editor keeps its selection while a button is pressed
    if (which == RichTextButton::fontSize || which == RichTextButton::heading) {
        // The button owns its menu, so both go together at the next rebuild.
        auto* menu = new QMenu(b);
        const AppLocalizations l = AppLocalizations::of(this);
        for (const auto& [label, value] : menuEntries(which)) {
            QAction* a = menu->addAction(l.text(label));
            // The value is copied into the lambda, because the list of entries is a temporary that
            // ends with the loop, long before a choice is made.
            connect(a, &QAction::triggered, this,
                    [this, which, value = value] { Q_EMIT triggered(which, value); });
        }
        b->setMenu(menu);
        // A press opens the menu at once, so these two buttons need no clicked handler; their
        // choices send triggered() with a value.
        b->setPopupMode(QToolButton::InstantPopup);
        b->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    } else {
        // A checkable button flips itself on click; the editor sets the state it really has.
        connect(b, &QToolButton::clicked, this, [this, which, b] {
            // Undoes Qt's own flip before the signal goes out. If the editor then applies the
            // format it calls setChecked() with the new state; if it does nothing, the button
            // still shows the truth.
            b->setChecked(m_checked.value(which));
            Q_EMIT triggered(which, QVariant());
        });
    }
    m_buttons.insert(which, b);
    return b;
}

// Replaces the whole content for the current expanded and chevron settings. The new buttons are
// made first as one flat list with dividers, which the full set puts in a flow layout and the
// compact one in a scrolled line.
void RichTextToolbar::rebuild()
{
    if (m_content) {
        // Deletion has to wait for the event loop, since this can run from a click on the chevron,
        // which is a child of the content being removed. Hiding it takes it off the screen
        // meanwhile.
        m_content->deleteLater();
        m_content->hide();
    }
    m_buttons.clear();
    // A null scroll area marks the full set and stops updateScrollMarks() from touching arrows
    // that belong to discarded content.
    m_scroll = nullptr;
    m_content = new QWidget(this);
    m_layout->addWidget(m_content);
    const AppLocalizations l = AppLocalizations::of(this);

    m_chevron = new QToolButton;
    m_chevron->setObjectName(QStringLiteral("richTextChevron"));
    m_chevron->setIcon(
        materialIcon(m_expanded ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), iconColour));
    m_chevron->setFixedSize(kButtonSize, kButtonSize);
    m_chevron->setFocusPolicy(Qt::NoFocus);
    m_chevron->setToolTip(l.text(m_expanded ? key::collapse : key::expand));
    connect(m_chevron, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
    if (!m_chevronShown) {
        // The chevron is still created and laid out when it is not wanted; with no size and
        // disabled, it lets both layouts below be built without a special case.
        m_chevron->setFixedSize(0, 0);
        m_chevron->setEnabled(false);
    }

    QList<QWidget*> items;
    for (const QList<RichTextButton>& group : groups(m_expanded)) {
        if (group.isEmpty()) {
            continue;
        }
        // Testing the list built so far puts dividers between groups and none before the first,
        // even when the groups in between are empty.
        if (!items.isEmpty()) {
            items.append(divider());
        }
        for (RichTextButton b : group) {
            items.append(makeButton(b));
        }
    }

    if (m_expanded) {
        auto* column = new QVBoxLayout(m_content);
        column->setContentsMargins(0, 4, 0, 0);
        column->setSpacing(0);
        // Created without a parent because addLayout() below hands it to the column.
        auto* flow = new FlowLayout(nullptr, 4);
        for (QWidget* w : items) {
            flow->addWidget(w);
        }
        column->addLayout(flow);
        auto* trailing = new QHBoxLayout;
        trailing->addStretch();
        trailing->addWidget(m_chevron);
        column->addLayout(trailing);
        return;
    }

    auto* row = new QHBoxLayout(m_content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The bar is hidden but still keeps the position and range, which the arrows read and move.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFixedHeight(kLineHeight);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* line = new QWidget;
    auto* lineLayout = new QHBoxLayout(line);
    lineLayout->setContentsMargins(0, 0, 0, 0);
    lineLayout->setSpacing(4);
    for (QWidget* w : items) {
        lineLayout->addWidget(w);
    }
    lineLayout->addStretch();
    m_scroll->setWidget(line);
    QScrollBar* bar = m_scroll->horizontalScrollBar();
    // One press moves two button widths, 72 pixels; the scroll bar limits the result to its range,
    // so steps near an end are shorter.
    const auto step = [bar](int sign) { bar->setValue(bar->value() + sign * kButtonSize * 2); };
    m_leftMark = AppScrollButton::left([step] { step(-1); });
    m_rightMark = AppScrollButton::right([step] { step(1); });
    // Connected after both arrows exist, because the slot uses them unchecked. The range signal
    // matters as well as the value: a wider bar can make the arrows unnecessary without any
    // scrolling.
    connect(bar, &QScrollBar::valueChanged, this, &RichTextToolbar::updateScrollMarks);
    connect(bar, &QScrollBar::rangeChanged, this, &RichTextToolbar::updateScrollMarks);
    row->addWidget(m_leftMark);
    row->addWidget(m_scroll, 1);
    row->addWidget(m_rightMark);
    row->addWidget(divider());
    row->addWidget(m_chevron);
    updateScrollMarks();
}

void RichTextToolbar::setChevronShown(bool shown)
{
    if (m_chevronShown != shown) {
        m_chevronShown = shown;
        rebuild();
    }
}

// An arrow shows while there is something left to scroll to on its side. With a range of 0 to 100,
// position 0 shows the right one alone, 40 shows both and 100 the left one alone; if everything
// fits, the range is empty and both are hidden.
void RichTextToolbar::updateScrollMarks()
{
    if (!m_scroll) {
        return;
    }
    const QScrollBar* bar = m_scroll->horizontalScrollBar();
    m_leftMark->setVisible(bar->value() > bar->minimum());
    m_rightMark->setVisible(bar->value() < bar->maximum());
}

void RichTextToolbar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateScrollMarks();
}

} // namespace quorvan
