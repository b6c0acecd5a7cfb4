#include "widgets/kit/themed_label.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"

#include "widgets/theme/theme_manager.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace quorvan {

ThemedLabel::ThemedLabel(const QString& text, TextRole role, ThemeColor color, std::optional<int> weight,
                         QWidget* parent)
    : QLabel(parent), m_role(role), m_color(std::move(color)), m_weight(weight)
{
    setTextFormat(Qt::PlainText);
    setText(text);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &ThemedLabel::refresh);
    refresh();
}

void ThemedLabel::setRole(TextRole role)
{
    m_role = role;
    refresh();
}

void ThemedLabel::setColorRule(ThemeColor color)
{
    m_color = std::move(color);
    refresh();
}

void ThemedLabel::setWeight(std::optional<int> weight)
{
    m_weight = weight;
    refresh();
}

void ThemedLabel::setPixelSize(std::optional<double> size)
{
    m_size = size;
    refresh();
}

void ThemedLabel::setOpacity(double opacity)
{
    m_opacity = opacity;
    refresh();
}

void ThemedLabel::refresh()
{
    const AppTheme& t = currentTheme();
    TextStyle style = styleOf(t.textTheme, m_role);
    if (m_weight) {
        style.weight = m_weight;
    }
    if (m_size) {
        style.size = m_size;
    }
    setFont(style.toFont(t.textScale));
    // Room above and below for letters that reach outside the line (Nastaliq), on top of the
    // margins the label was given.
    int room = glyphOverflow(font());
    if (room > 0 && !text().isEmpty()) {
        // a word of its own may reach further than the sample the font was measured by
        const QFontMetrics fm(font());
        const QRect ink = fm.tightBoundingRect(text());
        room = std::max({room, -ink.top() - fm.ascent() + 1, ink.bottom() + 2 - fm.descent()});
    }
    // and at the line's start and end, where the letters lean past the advance the line is
    // laid out by
    const int side = inkOverhang(font(), text());
    if (room != m_glyphRoom || side != m_glyphSide) {
        m_glyphRoom = room;
        m_glyphSide = side;
        applyMargins();
    }
    QColor c = m_color ? m_color(t) : t.textColor(m_role);
    c.setAlphaF(static_cast<float>(c.alphaF() * m_opacity));
    QPalette p = palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    setPalette(p);
}

void ThemedLabel::applyMargins()
{
    m_applyingMargins = true;
    setContentsMargins(m_ownMargins + QMargins(m_glyphSide, m_glyphRoom, m_glyphSide, m_glyphRoom));
    m_applyingMargins = false;
}

bool ThemedLabel::event(QEvent* event)
{
    const bool handled = QLabel::event(event);
    // An owner that sets the label's margins after it was made (a heading's space above) would
    // take the glyphs' room away and cut tall letters off: the room is added to what it set.
    if (event->type() == QEvent::ContentsRectChange && !m_applyingMargins) {
        m_ownMargins = contentsMargins();
        if (m_glyphRoom > 0 || m_glyphSide > 0) {
            applyMargins();
        }
    }
    return handled;
}

int fittingPointSize(QFont font, const QString& text, int width, int largest, int smallest)
{
    int size = largest;
    font.setPointSize(size);
    while (size > smallest && QFontMetrics(font).horizontalAdvance(text) > width) {
        font.setPointSize(--size);
    }
    return size;
}

QString breakableLongRuns(const QString& text, int longestRun)
{
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    const auto flush = [&](qsizetype end) {
        // No more characters than code units: a short run needs no count.
        if (end - start <= longestRun) {
            out += QStringView(text).mid(start, end - start);
            return;
        }
        const QString run = text.mid(start, end - start);
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, run);
        QList<qsizetype> bounds;
        for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
            bounds << at;
        }
        if (bounds.size() <= longestRun) {
            out += run;
            return;
        }
        qsizetype from = 0;
        for (const qsizetype at : bounds) {
            if (from > 0) {
                out += QChar(0x200B);
            }
            out += QStringView(run).mid(from, at - from);
            from = at;
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isSpace()) {
            flush(i);
            out += text.at(i);
            start = i + 1;
        }
    }
    flush(text.size());
    return out;
}

QString plainToolTip(const QString& text)
{
    if (text.isEmpty()) {
        return text;
    }
    // A tooltip is rich text, whose paragraphs take the direction of their first letter unless
    // they name one.
    const bool rtl = paragraphDirection(text, QGuiApplication::layoutDirection()) == Qt::RightToLeft;
    return QStringLiteral("<p%1 style='white-space:pre-wrap'>%2</p>")
        .arg(rtl ? QStringLiteral(" dir='rtl'") : QString(), text.toHtmlEscaped());
}

void setFieldHint(QLineEdit* field, const QString& hint)
{
    field->setPlaceholderText(shownInDirection(hint, field->layoutDirection()));
}

QSize ElidedLine::minimumSizeHint() const
{
    return {0, ThemedLabel::minimumSizeHint().height()};
}

QSize ElidedLine::sizeHint() const
{
    QSize hint = ThemedLabel::sizeHint();
    if (!m_roomFor.isEmpty()) {
        // with the ink that leans past the advance, as the label's own margins give its text
        const QFontMetrics fm(font());
        const int room = fm.horizontalAdvance(m_roomFor) + 2 * inkOverhang(font(), m_roomFor);
        const QMargins m = contentsMargins();
        hint.setWidth(std::max(hint.width(), room + m.left() + m.right() + 2 * margin()));
    }
    return hint;
}

void ElidedLine::setRoomFor(const QString& widest)
{
    m_roomFor = widest;
    updateGeometry();
}

void ElidedLine::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QRect r = contentsRect();
    p.drawText(r, Qt::AlignVCenter | Qt::AlignLeading,
               elidedInOwnDirection(fontMetrics(), text(), r.width(), layoutDirection()));
}

QScrollArea* transparentScrollArea(QWidget* content)
{
    auto* scroll = new QScrollArea;
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    return scroll;
}

void styleWithTheme(QWidget* view, std::function<QString(const AppTheme&)> sheet)
{
    view->setStyleSheet(sheet(currentTheme()));
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, view,
                     [view, sheet = std::move(sheet)] { view->setStyleSheet(sheet(currentTheme())); });
}

void repaintOnThemeChange(QWidget* view)
{
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, view,
                     [view] { view->update(); });
}

} // namespace quorvan
