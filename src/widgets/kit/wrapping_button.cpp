#include "widgets/kit/wrapping_button.h"

#include <QEvent>
#include <QStyle>
#include <QStyleOptionButton>

namespace quorvan {

namespace {

// What a text takes on screen: "&&" draws one ampersand, a lone "&" marks a mnemonic.
int advance(const QFontMetrics& metrics, QString text)
{
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return metrics.horizontalAdvance(text);
}

} // namespace

WrappingButton::WrappingButton(const QIcon& icon, const QString& text, QWidget* parent)
    : QPushButton(icon, text, parent), m_fullText(text)
{
    // A button's policy keeps it at its one-line width; this one may shrink to its longest word.
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize WrappingButton::sizeFor(const QString& text) const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = text;
    QSize contents = fontMetrics().size(Qt::TextShowMnemonic, text.isEmpty() ? QStringLiteral(" ") : text);
    if (!icon().isNull()) {
        contents.rwidth() += iconSize().width() + 4;
        contents.setHeight(std::max(contents.height(), iconSize().height()));
    }
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, this);
}

QString WrappingButton::brokenFor(int width) const
{
    const QFontMetrics metrics = fontMetrics();
    // The room the text has: the button's width less what its style and icon take.
    const int chrome = sizeFor(QString()).width() - metrics.horizontalAdvance(QLatin1Char(' '));
    const int room = width - chrome;
    if (room <= 0 || advance(metrics, m_fullText) <= room) {
        return m_fullText;
    }
    const QStringList words = m_fullText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList lines;
    QString line;
    for (const QString& word : words) {
        const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (!line.isEmpty() && advance(metrics, longer) > room) {
            lines << line;
            line = word;
        } else {
            line = longer;
        }
    }
    if (!line.isEmpty()) {
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QSize WrappingButton::sizeHint() const
{
    // One line wide; as tall as the lines of the present width, which a button's fixed height
    // takes from here.
    return {sizeFor(m_fullText).width(), sizeFor(text()).height()};
}

QSize WrappingButton::minimumSizeHint() const
{
    QString longest;
    int widest = -1;
    for (const QString& word : m_fullText.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (const int w = advance(fontMetrics(), word); w > widest) {
            widest = w;
            longest = word;
        }
    }
    const QSize one = sizeFor(longest);
    return {one.width(), sizeFor(m_fullText).height()};
}

int WrappingButton::heightForWidth(int width) const
{
    return sizeFor(brokenFor(width)).height();
}

void WrappingButton::rebreak()
{
    const QString broken = brokenFor(width());
    if (broken != text()) {
        setText(broken);
        // Read out, and found, by its words, not by where the width broke them.
        setAccessibleName(broken == m_fullText
                              ? QString()
                              : QString(m_fullText).replace(QLatin1String("&&"), QLatin1String("&")));
    }
}

void WrappingButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    rebreak();
}

void WrappingButton::changeEvent(QEvent* event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        rebreak();
        updateGeometry();
    }
}

} // namespace quorvan
