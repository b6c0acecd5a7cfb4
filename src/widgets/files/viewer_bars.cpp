/*
 * Builds the pieces of a file viewer's chrome: small factories make buttons, separators and
 * readouts, and the control bar sets such widgets in one row on a rounded surface. The factories
 * return widgets without a parent, so the caller owns them until a layout or parent takes them.
 * The surface reads the theme at each paint, while the text button's icon and the separator take
 * their colours once, when built. Both panels stack an icon and labels in a column and pass it
 * through the same scrolling wrapper. Emptying a layout is kept separate, so a holder can clear
 * its old content before adding a rebuilt one.
 */
#include "widgets/files/viewer_bars.h"

#include "foundation/l10n/l10n_keys.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/file_dialogs_parts.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

namespace quorvan {

namespace k = l10n::key;

ViewerBarSurface::ViewerBarSurface(QWidget* child, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(0);
    if (child) {
        layout->addWidget(child);
    }
    // Nothing is filled behind the surface, so what lies beneath shows at the rounded corners and
    // through the slightly transparent fill.
    setAttribute(Qt::WA_TranslucentBackground);
    // A repaint is enough on a theme change, because paintEvent looks up colours and radius
    // afresh.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
}

// Adds to the row without removing what is there, so a second call puts another widget beside the
// first.
void ViewerBarSurface::setChild(QWidget* child)
{
    layout()->addWidget(child);
}

double ViewerBarSurface::cornerRadius()
{
    const Appearance& a = currentAppearance();
    return a.borderStyle == QLatin1String("flat") ? 0.0 : a.borderRadius;
}

void ViewerBarSurface::paintEvent(QPaintEvent*)
{
    const ColorScheme& c = currentTheme().scheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = c.surfaceContainerHigh.isValid() ? c.surfaceContainerHigh : c.surface;
    fill.setAlphaF(0.94);
    // A one-pixel pen straddles its path. Inset by half a pixel, the outline of a 100-pixel-wide
    // bar runs from 0.5 to 99.5 and its stroke covers exactly 0 to 100, with no edge cut off.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = cornerRadius();
    p.setPen(QPen(c.outlineVariant, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
}

QToolButton* viewerBarButton(const QString& icon, const QString& tooltip, std::function<void()> action,
                             const QString& objectName)
{
    QToolButton* b = iconToolButton(icon, tooltip, 22, false);
    b->setObjectName(objectName);
    b->setAccessibleName(tooltip);
    b->setEnabled(bool(action));
    // An empty std::function throws when called, so the click is connected only when there is an
    // action.
    if (action) {
        QObject::connect(b, &QToolButton::clicked, b, [action] { action(); });
    }
    return b;
}

QPushButton* viewerBarTextButton(const QString& icon, const QString& label, std::function<void()> action,
                                 const QString& objectName)
{
    auto* b = new QPushButton(label);
    b->setObjectName(objectName);
    b->setProperty("variant", "text");
    b->setIcon(materialIcon(icon, currentTheme().scheme.primary, 20));
    b->setFlat(true);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    b->setEnabled(bool(action));
    if (action) {
        QObject::connect(b, &QPushButton::clicked, b, [action] { action(); });
    }
    return b;
}

QWidget* viewerBarSeparator()
{
    auto* w = new QWidget;
    w->setFixedSize(12, 24);
    auto* line = new QWidget(w);
    // The line has no layout and is placed by hand in the 12 by 24 box: x 5 leaves 5 pixels to its
    // left and 6 to its right, and y 2 with height 20 leaves 2 above and below.
    line->setGeometry(5, 2, 1, 20);
    line->setStyleSheet(QStringLiteral("background:%1;").arg(currentTheme().scheme.outlineVariant.name()));
    return w;
}

QLabel* viewerBarReadout(const QString& text, int width, const QString& objectName)
{
    auto* l = new ThemedLabel(QString(), TextRole::labelLarge);
    l->setObjectName(objectName);
    l->setFixedWidth(width);
    l->setAlignment(Qt::AlignCenter);
    // Eliding measures with the label's own font, so the label has to exist before its text can be
    // set. The tooltip keeps the full text for when the end is cut.
    l->setText(l->fontMetrics().elidedText(text, Qt::ElideRight, width));
    l->setToolTip(text);
    return l;
}

ViewerControlBar::ViewerControlBar(const QList<QWidget*>& children, QWidget* parent)
    : ViewerBarSurface(nullptr, parent)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QWidget* c : children) {
        layout->addWidget(c);
    }
    setChild(row);
    // Maximum lets the bar shrink below its size hint but not stretch past it, so it hugs its
    // buttons.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

namespace {

// The equal stretches centre a short child vertically; a child taller than the viewport scrolls
// instead. This relies on the resizable setting, which makes the inner widget fill the viewport.
QWidget* scrollableCentered(int spacing, QWidget* child)
{
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(spacing, spacing, spacing, spacing);
    column->addStretch(1);
    column->addWidget(child, 0, Qt::AlignHCenter);
    column->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget turns this fill on, so it must be switched off after that call.
    inner->setAutoFillBackground(false);
    return scroll;
}

ThemeColor faded(double alpha)
{
    // Returns a rule rather than a colour, so the faded tone is worked out from whichever theme is
    // passed in.
    return [alpha](const AppTheme& t) {
        QColor c = t.scheme.onSurface;
        c.setAlphaF(alpha);
        return c;
    };
}

} // namespace

QWidget* fileMessagePanel(const QString& icon, const QString& title, const QString& body)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("fileMessagePanel"));
    auto* column = new QVBoxLayout(box);
    column->setSpacing(0);
    auto* glyph = new IconLabel(icon, 56);
    QColor iconColor = currentTheme().scheme.onSurface;
    iconColor.setAlphaF(0.4);
    glyph->setColor(iconColor);
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* t = new ThemedLabel(title, TextRole::titleMedium);
    t->setObjectName(QStringLiteral("fileMessageTitle"));
    t->setAlignment(Qt::AlignCenter);
    t->setWordWrap(true);
    column->addWidget(t);
    column->addSpacing(8);
    auto* b = new ThemedLabel(body, TextRole::bodyMedium, faded(0.6));
    b->setObjectName(QStringLiteral("fileMessageBody"));
    b->setAlignment(Qt::AlignCenter);
    b->setWordWrap(true);
    column->addWidget(b);
    return scrollableCentered(32, box);
}

void clearLayout(QLayout* layout)
{
    // takeAt(0) hands over ownership of the item and gives null once the layout is empty, which
    // ends the loop.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, so a widget may be cleared from within its own
            // signal; hiding it first keeps it from showing beside its replacement.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

QString fileKindIcon(FileKind kind)
{
    // With no default case, compilers can warn when a new kind is not handled here.
    switch (kind) {
    case FileKind::image:
        return QStringLiteral("image");
    case FileKind::pdf:
        return QStringLiteral("picture_as_pdf");
    case FileKind::other:
        break;
    }
    return QStringLiteral("description");
}

QWidget* fileUnsupportedPanel(const VaultFile& file)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("fileUnsupportedPanel"));
    auto* column = new QVBoxLayout(box);
    column->setSpacing(0);
    auto* glyph = new IconLabel(fileKindIcon(file.kind()), 64);
    glyph->setObjectName(QStringLiteral("fileKindIcon"));
    glyph->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* size =
        new ThemedLabel(FileActions::formatSize(file.sizeBytes) + QStringLiteral(" · ") + file.mimeType,
                        TextRole::labelLarge, faded(0.6), 400);
    size->setObjectName(QStringLiteral("fileSizeLine"));
    size->setAlignment(Qt::AlignCenter);
    column->addWidget(size);
    // A file that does have a viewer can also be shown in this panel, and then gets only the icon
    // and size line.
    if (file.viewerKind() == FileViewerKind::none) {
        column->addSpacing(12);
        auto* note = new ThemedLabel(uiTextOf(k::filesNoPreviewNote), TextRole::labelLarge, faded(0.5), 400);
        note->setObjectName(QStringLiteral("fileNoPreviewNote"));
        note->setAlignment(Qt::AlignCenter);
        note->setWordWrap(true);
        column->addWidget(note);
    }
    return scrollableCentered(24, box);
}

} // namespace quorvan
