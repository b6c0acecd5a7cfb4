/*
 * Keeps the interface language in one process-wide slot and settles how a text reads where its own
 * direction and the interface's differ. paragraphDirection makes that choice, and the placeholder
 * and ellipsis helpers turn its answer into an invisible direction mark. Painting goes by the
 * first strong letter alone.
 */
#include "widgets/fonts/ui_text.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextOption>

namespace quorvan {

namespace {

QString& languageSlot()
{
    static QString language = QStringLiteral("en");
    return language;
}

} // namespace

QString uiLanguage()
{
    return languageSlot();
}

void setUiLanguage(const QString& languageCode)
{
    // An empty code falls back to English, so readers never get an empty language.
    languageSlot() = languageCode.isEmpty() ? QStringLiteral("en") : languageCode;
}

Qt::LayoutDirection paragraphDirection(QStringView text, Qt::LayoutDirection interfaceDirection)
{
    const Qt::LayoutDirection own = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    if (own == Qt::RightToLeft || interfaceDirection != Qt::RightToLeft) {
        return own;
    }
    // Walks whole code points, since a letter outside the basic plane is two UTF-16 units and
    // neither half has the letter's direction.
    for (const char32_t c : text.toUcs4()) {
        const QChar::Direction d = QChar::direction(c);
        if (d == QChar::DirR || d == QChar::DirAL) {
            return Qt::RightToLeft;
        }
    }
    return Qt::LeftToRight;
}

QString shownInDirection(const QString& text, Qt::LayoutDirection interfaceDirection)
{
    if (!text.isRightToLeft() && paragraphDirection(text, interfaceDirection) == Qt::RightToLeft) {
        return QChar(0x200F) + text;
    }
    return text;
}

QString elidedInOwnDirection(const QFontMetrics& metrics, const QString& text, int width,
                             Qt::LayoutDirection interfaceDirection)
{
    const QString cut = metrics.elidedText(text, Qt::ElideRight, width);
    if (cut == text) {
        return cut;
    }
    const bool rightToLeft = paragraphDirection(text, interfaceDirection) == Qt::RightToLeft;
    return cut + QChar(rightToLeft ? 0x200F : 0x200E);
}

void drawInOwnDirection(QPainter& painter, const QRect& rect, int flags, const QString& text)
{
    const Qt::LayoutDirection placed = painter.layoutDirection();
    Qt::Alignment align = Qt::Alignment(flags) & Qt::AlignVertical_Mask;
    const Qt::Alignment across = Qt::Alignment(flags) & Qt::AlignHorizontal_Mask;
    // Left and right mean leading and trailing in a right-to-left painter unless AlignAbsolute is
    // set, so AlignLeft ends up at the right edge there.
    const bool mirrored = placed == Qt::RightToLeft && !(across & Qt::AlignAbsolute);
    if (across & Qt::AlignHCenter) {
        align |= Qt::AlignHCenter;
    } else if (across & Qt::AlignRight) {
        align |= mirrored ? Qt::AlignLeft : Qt::AlignRight;
    } else {
        align |= mirrored ? Qt::AlignRight : Qt::AlignLeft;
    }
    // The sides are already resolved; without AlignAbsolute, Qt would mirror them again for a
    // right-to-left text.
    QTextOption option(align | Qt::AlignAbsolute);
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    painter.drawText(QRectF(rect), text, option);
}

} // namespace quorvan
