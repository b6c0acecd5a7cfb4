/*
 * Keeps widget sizes, style sheet lengths and style metrics in step with the application scale.
 * The setScaled functions hand an unscaled base size and a small apply step to keepScaled, which
 * stores the base on the widget as a dynamic property and repeats the step on each themeChanged
 * signal. scaleStyleSheetLengths works on text alone, with a factor its caller passes.
 * AppScaleStyle wraps another style and adjusts what passes through it: metrics, text direction,
 * focus frames, one standard icon and the focus policy of scroll areas.
 */
#include "widgets/theme/app_scale.h"

#include "widgets/fonts/ui_text.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QWidget>

#include <cmath>
#include <functional>

namespace quorvan {

namespace {

// Applies `apply` now and after each theme change. The base value lives in a property named
// after the kind, so a second call for the same kind only swaps the value.
void keepScaled(QWidget* widget, const char* kind, const QVariant& base,
                const std::function<void(QWidget*, const QVariant&)>& apply)
{
    // A dynamic property that was never set reads back as an invalid QVariant, so a valid one
    // means an earlier call has already connected. The test has to come before the property is
    // written, or the first call would never connect.
    const bool connected = widget->property(kind).isValid();
    widget->setProperty(kind, base);
    apply(widget, base);
    if (connected) {
        return;
    }
    // The widget is the context object, so Qt drops the connection when it is destroyed and the
    // captured pointer is not used after that. The property is read when the signal arrives, which
    // is how a base set by a later call takes effect.
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, widget,
                     [widget, kind, apply] { apply(widget, widget->property(kind)); });
}

} // namespace

void setScaledIconSize(QAbstractButton* button, int px)
{
    keepScaled(button, "_quorvanScaledIcon", px, [](QWidget* w, const QVariant& v) {
        // The property keeps the unscaled number; storing the scaled one would compound the scale
        // at each theme change.
        const int side = scaledPx(v.toInt());
        static_cast<QAbstractButton*>(w)->setIconSize(QSize(side, side));
    });
}

void setScaledFixedHeight(QWidget* widget, int px)
{
    keepScaled(widget, "_quorvanScaledHeight", px,
               [](QWidget* w, const QVariant& v) { w->setFixedHeight(scaledPx(v.toInt())); });
}

void setScaledFixedWidth(QWidget* widget, int px)
{
    keepScaled(widget, "_quorvanScaledWidth", px,
               [](QWidget* w, const QVariant& v) { w->setFixedWidth(scaledPx(v.toInt())); });
}

void setScaledFixedSize(QWidget* widget, int width, int height)
{
    // Both sides share one property and are replaced together. Fixed height and fixed width use
    // other properties, so a widget given those as well has several connections, which run in the
    // order they were made.
    keepScaled(widget, "_quorvanScaledSize", QSize(width, height), [](QWidget* w, const QVariant& v) {
        const QSize base = v.toSize();
        w->setFixedSize(scaledPx(base.width()), scaledPx(base.height()));
    });
}

void setScaledMinimumHeight(QWidget* widget, int px)
{
    keepScaled(widget, "_quorvanScaledMinHeight", px,
               [](QWidget* w, const QVariant& v) { w->setMinimumHeight(scaledPx(v.toInt())); });
}

QString scaleStyleSheetLengths(const QString& sheet, double scale)
{
    // A NaN, infinite, zero or negative scale gives the sheet back unchanged, as does 1, where
    // nothing would move.
    if (!std::isfinite(scale) || scale <= 0.0 || scale == 1.0) {
        return sheet;
    }
    // Group 1 takes the property name, an optional suffix such as -left, and the colon; group 2
    // takes the value up to the next semicolon or closing brace. The shorthand border and
    // border-radius are not among the names, so their lengths stay.
    static const QRegularExpression declaration(
        QStringLiteral(R"(((?:padding|margin|width|height|min-height|min-width)(?:-[a-z]+)?\s*:)([^;}]*))"));
    static const QRegularExpression length(QStringLiteral(R"((\d+)px)"));
    QString out;
    out.reserve(sheet.size());
    qsizetype last = 0;
    auto it = declaration.globalMatch(sheet);
    while (it.hasNext()) {
        const auto m = it.next();
        // Copies from the end of the previous value to the start of this one, property name
        // included, so only values are rebuilt.
        out += QStringView(sheet).mid(last, m.capturedStart(2) - last);
        QString value = m.captured(2);
        QString scaled;
        qsizetype at = 0;
        auto lengths = length.globalMatch(value);
        while (lengths.hasNext()) {
            const auto l = lengths.next();
            scaled += QStringView(value).mid(at, l.capturedStart() - at);
            const int px = l.captured(1).toInt();
            // At a scale of 1.5, "2px 15px" becomes "2px 23px": 2 is not above 2 and stays, 15
            // gives 22.5 and lround rounds halves away from zero. A minus sign is outside the
            // match and is copied as text.
            scaled += QString::number(px > 2 ? std::lround(px * scale) : px) + QStringLiteral("px");
            at = l.capturedEnd();
        }
        scaled += QStringView(value).mid(at);
        out += scaled;
        last = m.capturedEnd(2);
    }
    // With no match at all, last is still 0 and this copies the whole sheet.
    out += QStringView(sheet).mid(last);
    return out;
}

// QProxyStyle takes ownership of the base style.
AppScaleStyle::AppScaleStyle(QStyle* base) : QProxyStyle(base) {}

int AppScaleStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    const int value = QProxyStyle::pixelMetric(metric, option, widget);
    switch (metric) {
    case PM_SmallIconSize:
    case PM_LargeIconSize:
    case PM_ToolBarIconSize:
    case PM_ButtonIconSize:
    case PM_TabBarIconSize:
    case PM_ListViewIconSize:
    case PM_IconViewIconSize:
    case PM_MessageBoxIconSize:
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
        return scaledPx(value);
    case PM_ToolBarExtensionExtent:
        // Starts from a fixed 24 instead of the wrapped style's value.
        return scaledPx(24);
    default:
        return value;
    }
}

void AppScaleStyle::drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                                 bool enabled, const QString& text, QPalette::ColorRole textRole) const
{
    QPaintDevice* device = painter ? painter->device() : nullptr;
    // The device type makes the downcast valid. Painting into a pixmap or image skips this block
    // and keeps the flags it came with.
    if (device && device->devType() == QInternal::Widget) {
        const auto* widget = static_cast<const QWidget*>(device);
        const auto* label = qobject_cast<const QLabel*>(widget);
        if (label && (flags & Qt::TextForceLeftToRight) &&
            paragraphDirection(text, label->layoutDirection()) == Qt::RightToLeft) {
            // A plain-text label forces the direction of its text's first letter on the paragraph
            // and mirrors its alignment by it; a text of the interface's script gets the
            // interface's direction and alignment instead. The text itself stays as it is:
            // nothing is added to what the label holds, copies or reports.
            const int aligned = QStyle::visualAlignment(Qt::RightToLeft, label->alignment());
            // The old direction and horizontal bits are cleared first, so that no two of them are
            // set at once; vertical alignment and the other flags pass through. A label aligned
            // left arrives here as aligned right, unless its alignment is absolute.
            flags = (flags & ~(Qt::TextForceLeftToRight | Qt::AlignHorizontal_Mask)) |
                    Qt::TextForceRightToLeft | (aligned & Qt::AlignHorizontal_Mask);
        } else if (!(flags & (Qt::TextForceLeftToRight | Qt::TextForceRightToLeft)) &&
                   painter->layoutDirection() == Qt::LayoutDirectionAuto) {
            // A widget painted through a graphics effect (a shadow, a fade) gets a painter of no
            // direction, which lays the text out by its first letter; it keeps the widget's.
            flags |= widget->layoutDirection() == Qt::RightToLeft ? Qt::TextForceRightToLeft
                                                                  : Qt::TextForceLeftToRight;
        }
    }
    QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, textRole);
}

void AppScaleStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                  const QWidget* widget) const
{
    // With a null widget the cast gives null, so the wrapped style still draws the frame, as it
    // does for widgets that are not buttons.
    if (element == PE_FrameFocusRect && qobject_cast<const QAbstractButton*>(widget)) {
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

QIcon AppScaleStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                                  const QWidget* widget) const
{
    if (icon == SP_ToolBarHorizontalExtensionButton) {
        // Without a widget to ask, the application's layout direction decides which way the
        // chevron points.
        const Qt::LayoutDirection direction =
            widget ? widget->layoutDirection() : QGuiApplication::layoutDirection();
        return materialIcon(onwardChevron(direction), [](const AppTheme& t) { return t.iconColor; });
    }
    return QProxyStyle::standardIcon(icon, option, widget);
}

void AppScaleStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    // Only StrongFocus, the default of a scroll area, is changed; another policy set before
    // polishing is kept. Item views and text edits derive from QAbstractScrollArea, not
    // QScrollArea, so the cast leaves them out.
    if (auto* scroll = qobject_cast<QScrollArea*>(widget);
        scroll && scroll->focusPolicy() == Qt::StrongFocus) {
        scroll->setFocusPolicy(Qt::ClickFocus);
    }
}

} // namespace quorvan
