/*
 * Draws one note as a single widget, either a card with a footer or a list row, and loads its
 * preview text on demand. The first show, or a changed entry, starts loadPreview(), which fetches
 * the text through a hook, builds a shortened document and asks for a repaint. Painting renders
 * that document into a cached image and afterwards copies the image, so code that changes the text
 * or its colour has to clear the cache. Painting, clicks and tooltips share the same rectangle
 * methods, which keeps the painted buttons and their hit areas together.
 */
#include "widgets/notes/note_card.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/utils/quill_document.h"
#include "foundation/utils/quill_formatting.h"
#include "foundation/utils/quill_utils.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/sharing/share_direction_indicator.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>

namespace quorvan {

namespace key = l10n::key;

namespace {

constexpr int kCardHeight = 240;
constexpr int kFooterHeight = 60;
constexpr int kRowHeight = 104;
constexpr int kButton = 32;
// A card shows a few lines of its note, so its preview keeps no more of it than this: a long note
// (a book pasted in, one long unbroken line) would otherwise be laid out whole, on the window's
// thread, whenever the card is drawn at a new size.
constexpr int kPreviewCharacters = 2000;

// Where a preview of `text` ends: at most kPreviewCharacters, never between the two halves of a
// surrogate pair.
qsizetype previewEnd(const QString& text)
{
    if (text.size() <= kPreviewCharacters) {
        return text.size();
    }
    // A text of 5000 characters is cut at 2000, or at 1999 when the character at index 1999 is the
    // first half of a pair.
    return text.at(kPreviewCharacters - 1).isHighSurrogate() ? kPreviewCharacters - 1 : kPreviewCharacters;
}

QFont noteNameFont()
{
    QFont f = currentTheme().font(TextRole::bodyLarge);
    f.setBold(true);
    return f;
}

int nameHeight()
{
    return QFontMetrics(noteNameFont()).height();
}

int dateHeight()
{
    return QFontMetrics(currentTheme().font(TextRole::bodySmall)).height();
}

// The card's band under the preview holds the name above the date; a script with a taller line
// than Latin (Nastaliq) makes it taller instead of drawing one over the other.
int footerHeight()
{
    // The 20 is the 10 pixels paintEvent() leaves above the name and below the date. A name of 30
    // and a date of 16 give a band of 66.
    return std::max(kFooterHeight, nameHeight() + dateHeight() + 20);
}

// Where the row's preview starts: under the name.
int rowPreviewTop()
{
    return std::max(34, 8 + nameHeight() + 2);
}

int rowHeight()
{
    // Adds up the row from the top: where the preview starts, its 40 pixels, a gap of 4, the date
    // and 8 below it. A start of 34 and a date of 16 make 102, so the minimum of 104 applies. The
    // 40 must match previewRect().
    return std::max(kRowHeight, rowPreviewTop() + 40 + 4 + dateHeight() + 8);
}

// `ltr`, a place in `card` laid out left to right, where a right-to-left layout puts it.
QRect inDirection(const QWidget* card, const QRect& ltr)
{
    return QStyle::visualRect(card->layoutDirection(), card->rect(), ltr);
}

int cardHeight()
{
    return kCardHeight - kFooterHeight + footerHeight();
}

} // namespace

NoteCard::NoteCard(const NoteEntry& entry, NoteCardHooks hooks, Style style, int position, QWidget* parent)
    : QWidget(parent), m_entry(entry), m_hooks(std::move(hooks)), m_style(style), m_position(position)
{
    setObjectName(style == Style::card ? QStringLiteral("noteCard") : QStringLiteral("noteTile"));
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
    setFixedHeight(heightFor(style));
    // The cached image holds the old theme's text colour, and its size need not change with the
    // theme, so it is dropped here. The height depends on the theme's fonts.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        m_previewCache = QImage();
        setFixedHeight(heightFor(m_style));
        update();
    });
}

// Defined here because the header only forward-declares QTextDocument, and destroying the
// unique_ptr to it needs the full type.
NoteCard::~NoteCard() = default;

QSize NoteCard::sizeHint() const
{
    return QSize(280, heightFor(m_style));
}

int NoteCard::heightFor(Style style)
{
    return style == Style::card ? cardHeight() : rowHeight();
}

void NoteCard::setEntry(const NoteEntry& entry)
{
    // Has to be worked out before m_entry is overwritten. An entry with the same stamp is still
    // stored and repainted.
    const bool same = entry.itemId == m_entry.itemId && entry.fieldKey == m_entry.fieldKey &&
                      entry.lastModified == m_entry.lastModified;
    m_entry = entry;
    if (!same) {
        // A hidden card only clears the flag and loads at its next show event. m_loading is left
        // alone, so a preview already loaded stays on view until the new one arrives.
        m_loadStarted = false;
        if (isVisible()) {
            m_loadStarted = true;
            m_tasks.start(loadPreview(), "load the preview");
        }
    }
    update();
}

QString NoteCard::previewText() const
{
    return m_preview ? m_preview->toPlainText() : QString();
}

QString NoteCard::nameText() const
{
    return m_entry.itemName && !m_entry.itemName->isEmpty() ? *m_entry.itemName
                                                            : AppLocalizations::of(this).text(key::untitled);
}

bool NoteCard::isTinted() const
{
    return m_style == Style::row && m_position % 2 == 0;
}

void NoteCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_loadStarted) {
        m_loadStarted = true;
        m_tasks.start(loadPreview(), "load the preview");
    }
}

QCoro::Task<void> NoteCard::loadPreview()
{
    if (!m_hooks.loadContent) {
        co_return;
    }
    // While the hook runs, the card may be destroyed or given another entry, so no member is
    // touched after the await until alive has been tested.
    const auto alive = m_tasks.renew("preview");
    const std::optional<QString> content = co_await m_hooks.loadContent(m_entry);
    if (!alive) {
        co_return;
    }
    if (content) {
        // Built apart and moved into m_preview only when complete, so an exception halfway cannot
        // leave a half-loaded document there.
        auto doc = std::make_unique<QTextDocument>();
        doc->setDocumentMargin(0);
        doc->setDefaultFont(currentTheme().font(TextRole::bodyMedium));
        try {
            if (QuillUtils::isQuillFormat(*content)) {
                QuillDocument::load(*doc, *content);
                QuillFormatting::relist(*doc);
                // A Delta is structured and cannot be cut as a string, so it is loaded whole and
                // its tail removed. The raw text has one character for each document position,
                // which lets the cut index serve as a cursor position.
                const QString text = doc->toRawText();
                const qsizetype end = previewEnd(text);
                if (end < text.size()) {
                    QTextCursor rest(doc.get());
                    rest.setPosition(int(end));
                    rest.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
                    rest.removeSelectedText();
                }
            } else {
                doc->setPlainText(content->left(previewEnd(*content)));
            }
            m_preview = std::move(doc);
            // paintPreview() compares only sizes, so without this the old note's image would go on
            // being drawn.
            m_previewCache = QImage();
        } catch (const std::exception&) {
            // Keeps the preview loaded before, if any.
        }
    }
    // Also reached when the content was missing or threw while loading, so the loading sign ends
    // in those cases too.
    m_loading = false;
    update();
    Q_EMIT previewLoaded();
}

// A row has no band: its whole area stands in for the footer, which centres the buttons on the
// row's height.
QRect NoteCard::footerRect() const
{
    const int footer = footerHeight();
    return m_style == Style::card ? QRect(0, height() - footer, width(), footer) : rect();
}

QRect NoteCard::previewRect() const
{
    if (m_style == Style::card) {
        return QRect(12, 12, width() - 24, height() - footerHeight() - 16);
    }
    // The left side takes 72 and the right side 80 with buttons or 16 without, so a row 400 wide
    // has 248 for its text, or 312 when read-only.
    const int left = 16 + 40 + 16;
    const int right = (m_hooks.readOnly ? 0 : 2 * kButton) + 16;
    return inDirection(this, QRect(left, rowPreviewTop(), width() - left - right, 40));
}

QRect NoteCard::editRect() const
{
    // An empty rectangle contains no point, so clicks and tooltips on a read-only card pass the
    // buttons by.
    if (m_hooks.readOnly) {
        return {};
    }
    const QRect f = footerRect();
    // At a width of 280, f.right() is 279: edit covers x 207 to 238 and delete 239 to 270, side by
    // side without overlap, before any mirroring.
    return inDirection(this,
                       QRect(f.right() - 2 * kButton - 8, f.center().y() - kButton / 2, kButton, kButton));
}

QRect NoteCard::deleteRect() const
{
    if (m_hooks.readOnly) {
        return {};
    }
    const QRect f = footerRect();
    return inDirection(this, QRect(f.right() - kButton - 8, f.center().y() - kButton / 2, kButton, kButton));
}

void NoteCard::paintPreview(QPainter& p, const QRect& area, double opaqueUntil)
{
    if (!m_preview || area.width() <= 0 || area.height() <= 0) {
        return;
    }
    const qreal dpr = devicePixelRatioF();
    // Renders again only when the size in device pixels differs: an area of 256 by 164 at a ratio
    // of 2 needs an image of 512 by 328. New text or colours do not show in this test, so the code
    // that changes them clears the cache.
    if (m_previewCache.size() != area.size() * dpr) {
        QImage image(area.size() * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter ip(&image);
        ip.setRenderHint(QPainter::Antialiasing);
        m_preview->setTextWidth(area.width());
        QPalette palette;
        palette.setColor(QPalette::Text, currentTheme().scheme.onSurface);
        QAbstractTextDocumentLayout::PaintContext ctx;
        ctx.palette = palette;
        ctx.clip = QRectF(0, 0, area.width(), area.height());
        ip.setClipRect(ctx.clip);
        m_preview->documentLayout()->draw(&ip, ctx);
        // Faded out towards the bottom.
        QLinearGradient fade(0, 0, 0, area.height());
        fade.setColorAt(0, Qt::black);
        fade.setColorAt(opaqueUntil, Qt::black);
        fade.setColorAt(1, Qt::transparent);
        // DestinationIn keeps the drawn text and multiplies it by the gradient's alpha; the black
        // itself does not show. At 0.7 and a height of 164, fading starts near 115.
        ip.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        ip.fillRect(QRect(QPoint(0, 0), area.size()), fade);
        m_previewCache = image;
    }
    p.drawImage(area.topLeft(), m_previewCache);
}

void NoteCard::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = currentTheme();
    const AppLocalizations l = AppLocalizations::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = currentAppearance().cornerRadius();
    const QColor onSurface = theme.scheme.onSurface;
    const QFont nameFont = noteNameFont();
    const QFont dateFont = theme.font(TextRole::bodySmall);
    const QString date = FormatUtils::formatDateTime(FormatContext::current(),
                                                     QDateTime::fromMSecsSinceEpoch(m_entry.lastModified));
    const QString typeIcon = getIconForItemType(canonicalItemType(m_entry.itemType));

    // Puts the name at the top of the box and the date at its bottom. The caller passes a box that
    // is already mirrored.
    const auto drawNameAndDate = [&](const QRect& box, int shareSize) {
        p.setFont(nameFont);
        p.setPen(onSurface);
        const QSize badge = m_hooks.shareDirection
                                ? ShareDirectionIndicator::badgeSize(*m_hooks.shareDirection, shareSize)
                                : QSize();
        // The badge and its gap are taken off before the name is shortened, so a long name cannot
        // push the badge out: 160 with a badge of 16 leaves 140.
        int nameRoom = box.width() - (m_hooks.shareDirection ? badge.width() + 4 : 0);
        const QString name =
            elidedInOwnDirection(QFontMetrics(nameFont), nameText(), nameRoom, p.layoutDirection());
        const QRect nameRect(isRightToLeft() ? box.right() + 1 - nameRoom : box.left(), box.top(), nameRoom,
                             QFontMetrics(nameFont).height());
        p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, name);
        if (m_hooks.shareDirection) {
            // After the name: to its left in a right-to-left layout, where the name stands right.
            const int advance = QFontMetrics(nameFont).horizontalAdvance(name);
            const int x =
                isRightToLeft() ? box.right() - advance - 4 - badge.width() : box.left() + advance + 4;
            ShareDirectionIndicator::paintBadge(
                &p, QRect(QPoint(x, nameRect.center().y() - badge.height() / 2), badge),
                *m_hooks.shareDirection, shareSize);
        }
        p.setFont(dateFont);
        QColor dim = onSurface;
        dim.setAlphaF(0.7);
        p.setPen(dim);
        p.drawText(QRect(box.left(), box.bottom() - QFontMetrics(dateFont).height(), box.width(),
                         QFontMetrics(dateFont).height()),
                   Qt::AlignLeft | Qt::AlignVCenter, date);
    };
    const auto drawButtons = [&](bool filled) {
        if (m_hooks.readOnly) {
            return;
        }
        const QColor c = theme.scheme.onSurfaceVariant;
        materialIcon(filled ? QStringLiteral("edit") : QStringLiteral("edit_outlined"), c, 20)
            .paint(&p, editRect().adjusted(6, 6, -6, -6));
        materialIcon(filled ? QStringLiteral("delete") : QStringLiteral("delete_outline"), c, 20)
            .paint(&p, deleteRect().adjusted(6, 6, -6, -6));
    };

    if (m_style == Style::card) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        p.fillPath(shape, theme.cardColor);
        // The clip keeps the band and the preview inside the rounded corners. restore() lifts it
        // before the outline, whose outer half it would cut off.
        p.save();
        p.setClipPath(shape);
        const QRect footer = footerRect();
        QColor band = theme.scheme.surfaceContainerHighest;
        band.setAlphaF(0.5);
        p.fillRect(footer, band);
        if (m_loading) {
            QPen ring(theme.scheme.primary, 2);
            p.setPen(ring);
            const QRect r(previewRect().center() - QPoint(10, 10), QSize(20, 20));
            // Angles count in sixteenths of a degree: from twelve o'clock clockwise through three
            // quarters of the circle.
            p.drawArc(r, 90 * 16, -270 * 16);
        } else {
            paintPreview(p, previewRect(), 0.7);
        }
        materialIcon(typeIcon, theme.scheme.primary, 18)
            .paint(&p, inDirection(this, QRect(12, footer.center().y() - 9, 18, 18)));
        const int textLeft = 12 + 18 + 10;
        // Leaves 4 pixels before the edit button: at a width of 280 the text covers x 40 to 202
        // and the button starts at 207.
        const int textRight = m_hooks.readOnly ? footer.right() - 12 : footer.right() - 2 * kButton - 8 - 4;
        drawNameAndDate(
            inDirection(this, QRect(textLeft, footer.top() + 10, textRight - textLeft, footer.height() - 20)),
            14);
        drawButtons(false);
        p.restore();
        QPen outline(theme.scheme.outlineVariant, 1);
        p.setPen(outline);
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
        return;
    }

    if (isTinted()) {
        QColor tint = theme.scheme.surfaceContainerHighest;
        tint.setAlphaF(0.3);
        p.fillRect(rect(), tint);
    }
    const QRect iconBox = inDirection(this, QRect(16, (height() - 40) / 2, 40, 40));
    materialIcon(typeIcon, theme.scheme.primary, 24).paint(&p, iconBox.adjusted(8, 8, -8, -8));
    const QRect preview = previewRect();
    p.setFont(nameFont);
    p.setPen(onSurface);
    const QRect titleBox(preview.left(), 8, preview.width(), QFontMetrics(nameFont).height());
    // The box reaches from 8 below the top to 8 above the bottom, which puts the name above the
    // preview and the date below it. previewRect() has already mirrored its left edge.
    drawNameAndDate(QRect(titleBox.left(), titleBox.top(), titleBox.width(), height() - 16), 16);
    if (m_loading) {
        p.setFont(theme.font(TextRole::bodySmall));
        p.setPen(onSurface);
        p.drawText(preview, Qt::AlignLeft | Qt::AlignTop, l.text(key::loading));
    } else {
        paintPreview(p, preview, 0.5);
    }
    drawButtons(true);
}

void NoteCard::mouseReleaseEvent(QMouseEvent* event)
{
    // Qt sends the release to the widget that was pressed even when the pointer has left it; such
    // a release does not count as a click.
    if (event->button() != Qt::LeftButton || !rect().contains(event->pos())) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // The buttons lie inside the tap area, so they are tested first. A button without a hook
    // swallows the click instead of passing it to onTap.
    if (editRect().contains(event->pos())) {
        if (m_hooks.onEdit) {
            m_hooks.onEdit();
        }
    } else if (deleteRect().contains(event->pos())) {
        if (m_hooks.onDelete) {
            m_hooks.onDelete();
        }
    } else if (m_hooks.onTap) {
        m_hooks.onTap();
    }
}

void NoteCard::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_hooks.readOnly) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    stylePopupMenu(menu);
    QAction* edit = buildPopupMenuItem(menu, QStringLiteral("edit"), l.text(key::editNote), 0);
    QAction* remove = buildPopupMenuItem(menu, QStringLiteral("delete"), l.text(key::deleteNote), 1,
                                         PopupMenuColors::popupMenuDestructiveColor());
    connect(edit, &QAction::triggered, this, [this] {
        if (m_hooks.onEdit) {
            m_hooks.onEdit();
        }
    });
    connect(remove, &QAction::triggered, this, [this] {
        if (m_hooks.onDelete) {
            m_hooks.onDelete();
        }
    });
    popupInsideWindow(menu, event->globalPos(), this);
}

bool NoteCard::event(QEvent* event)
{
    // The buttons are painted, not widgets, so they cannot carry tooltips of their own and the
    // text is chosen by position.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const AppLocalizations l = AppLocalizations::of(this);
        if (editRect().contains(help->pos())) {
            QToolTip::showText(help->globalPos(), l.text(key::editNote), this);
        } else if (deleteRect().contains(help->pos())) {
            QToolTip::showText(help->globalPos(), l.text(key::deleteNote), this);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QWidget::event(event);
}

} // namespace quorvan
