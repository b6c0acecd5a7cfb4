/*
 * Shows read-only plain text that wraps even inside a word and reports the height its wrapped
 * lines need. heightForWidth() lays the text out in a document of its own, and sizeHint() picks a
 * natural width and asks it for the matching height. refresh() applies the theme's font and
 * colours, at construction and on each theme change. Whenever the font or the width changes,
 * updateGeometry() makes the layout ask for the sizes again.
 */
#include "widgets/kit/wrap_anywhere_text.h"

#include "widgets/theme/theme_manager.h"

#include <QResizeEvent>
#include <QTextDocument>

#include <cmath>

namespace quorvan {

namespace {

QTextOption wrapAnywhere()
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

WrapAnywhereText::WrapAnywhereText(const QString& text, TextRole role, ThemeColor color, QWidget* parent)
    : QTextEdit(parent), m_role(role), m_color(std::move(color))
{
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    // With no scroll bars, the text is fully visible only if the widget gets the height
    // heightForWidth() reports.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setContentsMargins(0, 0, 0, 0);
    viewport()->setAutoFillBackground(false);
    // The scratch documents in heightForWidth() and sizeHint() use margin 0 as well; a different
    // value here would make the measured height wrong.
    document()->setDocumentMargin(0);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setPlainText(text);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &WrapAnywhereText::refresh);
    refresh();
}

int WrapAnywhereText::heightForWidth(int width) const
{
    // A scratch document measures a trial width without laying out the shown text again. Font,
    // margin and wrap mode must match the widget's.
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font());
    doc.setDefaultTextOption(wrapAnywhere());
    doc.setPlainText(toPlainText());
    // QTextDocument takes a width of -1 as no wrapping, hence the floor of 1.
    doc.setTextWidth(std::max(1, width));
    // Rounded up so a fraction of a pixel does not cut the last line; empty text still gets one
    // line's height.
    return std::max(fontMetrics().height(), static_cast<int>(std::ceil(doc.size().height())));
}

QSize WrapAnywhereText::sizeHint() const
{
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font());
    doc.setPlainText(toPlainText());
    // Like a wrapping label: no wider than about 80 characters on its own.
    const int width =
        std::min(static_cast<int>(std::ceil(doc.idealWidth())) + 1, fontMetrics().averageCharWidth() * 80);
    return {width, heightForWidth(width)};
}

QSize WrapAnywhereText::minimumSizeHint() const
{
    // A few characters wide: the text wraps rather than widening what holds it.
    return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

void WrapAnywhereText::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // Wrapping depends on the width alone. Reacting to height too would answer the layout's own
    // adjustment with another request.
    if (event->size().width() != event->oldSize().width()) {
        updateGeometry();
    }
}

void WrapAnywhereText::refresh()
{
    const AppTheme& t = currentTheme();
    setFont(t.font(m_role));
    const QColor c = m_color ? m_color(t) : t.textColor(m_role);
    // The house text inputs' fill, frame and padding do not belong to read-only text.
    setStyleSheet(QStringLiteral("QTextEdit{background:transparent;border:none;padding:0;color:%1;"
                                 "selection-background-color:%2;selection-color:%3;}")
                      .arg(c.name(QColor::HexArgb), t.scheme.primary.name(), t.scheme.onPrimary.name()));
    QPalette p = palette();
    p.setColor(QPalette::Text, c);
    setPalette(p);
    updateGeometry();
}

} // namespace quorvan
