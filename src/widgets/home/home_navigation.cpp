/*
 * Draws and drives the navigation in two shapes, a fixed rail and a drawer. Both report a chosen
 * section number through a navigate signal and leave the switching to whoever listens. In the
 * rail, state flows one way: setters store their values and call relayout(), which picks the
 * compact or full form, pushes state into the entries and then positions them. Entries paint
 * themselves from that state and the current theme. The drawer builds its rows once, from the
 * index and counts given to its constructor. Both shapes share the badge texts, the brand mark and
 * the section numbers 0 to 6.
 */
#include "widgets/home/home_navigation.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/app_version.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quorvan {

namespace {

// Takes the colour by value, so the theme colour passed in keeps its own opacity. The opacity runs
// from 0 to 1.
QColor alpha(QColor c, double a)
{
    c.setAlphaF(float(a));
    return c;
}

QColor contrastOn(const QColor& c)
{
    return QColor::fromRgba(bestContrastOn(c.rgba()));
}

// The brand mark: a padlock on the primary colour.
class BrandMark : public QWidget {
  public:
    explicit BrandMark(QWidget* parent = nullptr) : QWidget(parent) {}
    // Corner radius in pixels. The rail overwrites it on each relayout, while the drawer's mark
    // keeps this default.
    double radius = 8;

  protected:
    // The mark is the largest centred square that fits, so an oblong widget leaves its long ends
    // unpainted. The glyph takes 60 percent of the side, cut to whole pixels: a side of 72 gives
    // 43, a side of 40 gives 24.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTheme& t = currentTheme();
        const int side = std::min(width(), height());
        const QRectF r((width() - side) / 2.0, (height() - side) / 2.0, side, side);
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, t.scheme.primary);
        g.setColorAt(1, t.scheme.tertiary);
        p.fillPath(path, g);
        const int glyph = int(side * 0.6);
        p.drawPixmap(QRect(int(r.center().x()) - glyph / 2, int(r.center().y()) - glyph / 2, glyph, glyph),
                     materialIcon(QStringLiteral("lock"), t.scheme.onPrimary, glyph).pixmap(glyph, glyph));
    }
};

} // namespace

// Negative counts are treated like zero. The painter takes an empty string to mean that no badge
// is drawn, so no other text may stand for zero. 9999 is the last count shown exactly.
QString railBadgeText(int count)
{
    if (count <= 0) {
        return {};
    }
    return FormatUtils::localizeDigits(count >= 10000 ? QStringLiteral("9999+") : QString::number(count));
}

// Same scheme with a lower cap, as this text shares a small button with its icon: 99 is still
// exact, 100 is capped.
QString iconBadgeText(int count)
{
    if (count <= 0) {
        return {};
    }
    return FormatUtils::localizeDigits(count >= 100 ? QStringLiteral("99+") : QString::number(count));
}

// ---------------------------------------------------------------- rail entry

NavRailItem::NavRailItem(const QString& icon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_label(label)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    setAttribute(Qt::WA_Hover);
}

// m_compact has to be stored before sizeHint() is called, because the hint is read from it. The
// closing update() repaints entries whose size stays the same but whose selection, badge or radius
// changed.
void NavRailItem::setState(bool selected, bool compact, bool dimmed, int badge, double radius)
{
    m_selected = selected;
    m_compact = compact;
    m_dimmed = dimmed;
    m_badge = badge;
    m_radius = radius;
    // The compact form paints no label, so the tooltip carries the name there. The full form
    // clears it again.
    setToolTip(compact ? plainToolTip(m_label) : QString());
    resizeTo(sizeHint());
    update();
}

void NavRailItem::resizeTo(const QSize& size)
{
    // Once an animation object exists, its end value is the size the entry is heading for.
    // Comparing with that goal, and not with the size of the moment, keeps repeated relayouts
    // during a blend from restarting it.
    const QSize target = m_resize ? m_resize->endValue().toSize() : this->size();
    if (target == size) {
        return;
    }
    // With motion off, or for an entry that is not on screen, the size is set at once. Deleting
    // the animation ends any run in progress and makes the next comparison fall back to the real
    // size.
    if (!motion::enabled() || !isVisible() || width() == 0) {
        delete m_resize;
        m_resize = nullptr;
        setFixedSize(size);
        return;
    }
    if (!m_resize) {
        m_resize = new QVariantAnimation(this);
        m_resize->setDuration(150);
        m_resize->setEasingCurve(QEasingCurve::InOutCubic);
        connect(m_resize, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& v) { setFixedSize(v.toSize()); });
    }
    // Starting from the size reached so far keeps a reversal smooth: an entry shrinking from 80 to
    // 56 high that is turned back at 68 grows again from 68 and does not jump.
    m_resize->stop();
    m_resize->setStartValue(this->size());
    m_resize->setEndValue(size);
    m_resize->start();
}

// The pointer m_spin is itself the on/off state. Calls that repeat the current value do nothing,
// so relayout() can pass the sync flag every time without jolting the turn. The loop count of -1
// keeps it running until the animation is deleted.
void NavRailItem::setSpinning(bool spinning)
{
    if (spinning && !m_spin) {
        m_spin = new QVariantAnimation(this);
        m_spin->setStartValue(0.0);
        m_spin->setEndValue(360.0);
        m_spin->setDuration(1000);
        m_spin->setLoopCount(-1);
        connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            m_angle = v.toDouble();
            update();
        });
        m_spin->start();
    } else if (!spinning && m_spin) {
        delete m_spin;
        m_spin = nullptr;
        m_angle = 0; // rest upright
        update();
    }
}

// Gives the final size of the current form, even during a blend. The rail positions entries by
// this value, so they do not shift again when the blend ends.
QSize NavRailItem::sizeHint() const
{
    return m_compact ? QSize(scaledPx(56), scaledPx(56)) : QSize(scaledPx(96), scaledPx(80));
}

void NavRailItem::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void NavRailItem::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void NavRailItem::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppTheme& t = currentTheme();
    const QColor primary = t.scheme.primary;
    const QColor muted = t.scheme.onSurfaceVariant;
    QColor background = Qt::transparent;
    QColor foreground;
    bool bold = false;
    if (m_emphasis >= 0) { // the tools button
        const QColor contrast = contrastOn(primary);
        // Hovering the idle tools button counts as an emphasis of 0.1, which gives the same tint
        // as a hovered ordinary entry. At full emphasis hovering changes nothing.
        const double e = m_hovered && m_emphasis < 1 ? 0.1 : m_emphasis;
        background = alpha(primary, e);
        // Each channel moves from the muted colour towards the contrast colour by the same share
        // as the background's opacity. At 0 the glyph is plain muted, at 1 it is the full contrast
        // colour.
        foreground = QColor::fromRgbF(muted.redF() + (contrast.redF() - muted.redF()) * float(e),
                                      muted.greenF() + (contrast.greenF() - muted.greenF()) * float(e),
                                      muted.blueF() + (contrast.blueF() - muted.blueF()) * float(e));
        bold = m_emphasis >= 1;
    } else if (m_selected) {
        // While a tool is active the selected entry drops to 35 percent of the primary colour.
        // That background is too faint for the contrast colour, so the foreground switches to the
        // ordinary surface text colour.
        background = alpha(primary, m_dimmed ? 0.35 : 1.0);
        foreground = m_dimmed ? t.scheme.onSurface : contrastOn(primary);
        bold = true;
    } else {
        background = m_hovered ? alpha(primary, 0.1) : QColor(Qt::transparent);
        foreground = muted;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.fillPath(path, background);
    // The theme's own icon colour applies to unselected ordinary entries, and only where it is
    // valid. On a filled background the glyph has to follow the foreground to stay readable.
    const QColor iconColor = (m_selected || m_emphasis >= 0) ? foreground
                             : t.iconColor.isValid()         ? t.iconColor
                                                             : muted;
    const int icon = scaledPx(24);
    const QRect iconRect(width() / 2 - icon / 2, scaledPx(16), icon, icon);
    // Moving the origin to the glyph's centre and back makes the rotation turn the glyph in place.
    // The save and restore pair keeps the rotation away from the label and badge drawn afterwards.
    p.save();
    p.translate(iconRect.center());
    p.rotate(m_angle);
    p.translate(-iconRect.center());
    p.drawPixmap(iconRect, materialIcon(m_icon, iconColor, icon).pixmap(icon, icon));
    p.restore();
    if (!m_compact) {
        QFont f = t.font(TextRole::labelMedium);
        f.setPixelSize(scaledPx(12));
        f.setWeight(bold ? QFont::Bold : QFont::Normal);
        p.setPen(m_selected || m_emphasis >= 0 ? foreground : muted);
        const QRect line(2, iconRect.bottom() + scaledPx(6), width() - 4, scaledPx(18));
        // At scale 1 the full entry is 96 wide, which leaves 92 for the label. A label that fits
        // stays on one line at 12 pixels.
        if (QFontMetrics(f).horizontalAdvance(m_label) <= line.width()) {
            p.setFont(f);
            p.drawText(line, Qt::AlignCenter, m_label);
        } else {
            // A label too long for one line wraps into the room below the icon ("Lokale
            // Synchronisierung"), a little smaller where a word alone is wider than the entry.
            const QRect room(2, iconRect.bottom() + scaledPx(3), width() - 4,
                             height() - iconRect.bottom() - scaledPx(4));
            const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
            // Each round measures the current size and steps down by one pixel if the text is too
            // wide or too high. At scale 1 the sizes 12, 11 and 10 are measured in the loop, and 9
            // is what remains if none of them fits.
            for (int px = scaledPx(12); px > scaledPx(9); --px) {
                const QRect need = QFontMetrics(f).boundingRect(room, flags, m_label);
                if (need.width() <= room.width() && need.height() <= room.height()) {
                    break;
                }
                f.setPixelSize(px - 1);
            }
            const QFontMetrics fm(f);
            // The height is measured again because the last size set by the loop has not been
            // measured yet.
            if (fm.boundingRect(room, flags, m_label).height() <= room.height()) {
                p.setFont(f);
                p.drawText(room, flags, m_label);
            } else {
                // Where even the smallest wrapped text is too high, the label goes back to one
                // line at the normal size and is elided.
                f.setPixelSize(scaledPx(12));
                p.setFont(f);
                p.drawText(line, Qt::AlignCenter,
                           elidedInOwnDirection(QFontMetrics(f), m_label, line.width(), p.layoutDirection()));
            }
        }
    }
    const QString badge = railBadgeText(m_badge);
    if (!badge.isEmpty()) {
        QFont f = t.font(TextRole::labelSmall);
        f.setPixelSize(scaledPx(10));
        f.setBold(true);
        const int h = scaledPx(16);
        // The width never drops below the height, so a single digit gives a circle and longer
        // texts stretch it into a pill.
        const int w = std::max(h, QFontMetrics(f).horizontalAdvance(badge) + scaledPx(8));
        const QRect r(iconRect.right() - scaledPx(6), iconRect.top() - scaledPx(6), w, h);
        QPainterPath pill;
        pill.addRoundedRect(QRectF(r), h / 2.0, h / 2.0);
        const QColor chip = railBadgeBackground(t);
        // On a selected entry the chip is left transparent and the count is drawn straight on the
        // entry's own background, in its foreground colour.
        p.fillPath(pill, m_selected ? QColor(Qt::transparent) : chip);
        p.setFont(f);
        p.setPen(m_selected ? foreground : contrastOn(chip));
        p.drawText(r, Qt::AlignCenter, badge);
    }
}

QColor railSelectedForeground(const AppTheme& theme)
{
    return contrastOn(theme.scheme.primary);
}

QColor railBadgeBackground(const AppTheme& theme)
{
    return QColor::fromRgba(tintedChipBackground(theme.scheme.primary.rgba(), theme.dark));
}

// ---------------------------------------------------------------- rail

NavigationRail::NavigationRail(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("navigationRail"));
    const AppLocalizations l10n = AppLocalizations::of(parent);
    using namespace l10n::key;
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The column is not resized by the scroll area, because relayout() works out its height itself
    // and lets it grow past the viewport.
    m_scroll->setWidgetResizable(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_column = new QWidget;
    m_column->setObjectName(QStringLiteral("railColumn"));
    m_scroll->setWidget(m_column);
    QWidget* column = m_column;
    // The order of the add() calls is the order on the rail, while the section number is the
    // identity sent with navigate(). The two differ: section 6 stands before section 5, and
    // section 4 is placed at the foot by relayout().
    auto add = [&](int section, const char* icon, const QString& label) {
        auto* item = new NavRailItem(QString::fromLatin1(icon), label, column);
        connect(item, &QAbstractButton::clicked, this, [this, section] { Q_EMIT navigate(section); });
        m_entries.append({section, item});
    };
    m_logo = new BrandMark(column);
    add(0, "home", l10n.text(home));
    add(1, "note", l10n.text(notes));
    add(2, "check_circle_outline", l10n.text(tasks));
    add(3, "security", l10n.text(otpCodes));
    add(6, "sync", l10n.text(localSync));
    add(5, "settings", l10n.text(settings));
    m_tools = new NavRailItem(QStringLiteral("build"), l10n.text(tools), column);
    m_tools->setObjectName(QStringLiteral("railTools"));
    // A value of 0 instead of the default -1 switches this button to the tools branch of
    // paintEvent(). It stays out of m_entries, as it opens a menu and has no section number.
    m_tools->m_emphasis = 0;
    connect(m_tools, &QAbstractButton::clicked, this, [this] { Q_EMIT toolsRequested(m_tools); });
    add(4, "support_agent", l10n.text(support));
    // Has to come after the support entry is added, since relayout() uses entry(4) without a null
    // test.
    relayout();
}

void NavigationRail::setLockButton(QWidget* button)
{
    // The rail owns the control, so a replaced one is deleted. Passing null removes it and frees
    // its space in the next layout.
    delete m_lock;
    m_lock = button;
    if (m_lock) {
        m_lock->setParent(m_column);
        // Changing the parent of a widget hides it, so it has to be shown again.
        m_lock->show();
    }
    relayout();
}

NavRailItem* NavigationRail::entry(int section) const
{
    for (const auto& [s, item] : m_entries) {
        if (s == section) {
            return item;
        }
    }
    return nullptr;
}

void NavigationRail::setState(int navigationIndex, const RailCounts& counts, double radius)
{
    m_index = navigationIndex;
    m_counts = counts;
    m_radius = radius;
    relayout();
}

void NavigationRail::setToolsActive(bool active)
{
    m_toolsActive = active;
    relayout();
}

void NavigationRail::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void NavigationRail::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), currentTheme().scheme.surface);
}

// Works in a fixed order: form and width, logo, entry states, entry positions from the top, then
// the bottom group upwards. States come before positions because the size hints depend on the
// compact flag.
void NavigationRail::relayout()
{
    const int lockHeight = m_lock ? m_lock->sizeHint().height() + 4 : 0;
    // What the rail needs from top to foot: logo, six entries and the tools, then support and
    // the lock. The full form only where all of it fits at the current scale.
    const auto needed = [&](bool compact) {
        // At scale 1 without a lock control the full form needs 12 + 72 + 12 + 7 * 84 + 8 + 84 + 8
        // = 784 pixels. The compact form needs 568 by the same sum.
        const int item = scaledPx(compact ? 56 : 80) + 4;
        return 12 + scaledPx(compact ? 48 : 72) + 12 + 7 * item + 8 + item + lockHeight + 8;
    };
    m_compact = height() < scaledPx(720) || needed(false) > height();
    const int width = scaledPx(m_compact ? 72 : 112);
    // Setting the width can resize the rail and so bring control back here through resizeEvent().
    // The width follows from the height alone, so the nested pass asks for the same value and the
    // chain ends.
    setFixedWidth(width);
    const int selectedIndex = (m_index >= 1 && m_index <= 6) ? m_index : 0;
    int y = 12;
    const int logo = scaledPx(m_compact ? 48 : 72);
    // The cast relies on the constructor having created m_logo as a BrandMark.
    static_cast<BrandMark*>(m_logo)->radius = m_radius;
    m_logo->setGeometry((width - logo) / 2, y, logo, logo);
    y += logo + 12;
    // Centres an item and advances the running position by its height plus a gap of 4. Going down,
    // the position is the next top edge; going up, it is a bottom edge, so the height comes off
    // before the move.
    auto place = [&](QWidget* item, int& at, bool down) {
        const QSize s = item->sizeHint();
        if (down) {
            item->move((width - s.width()) / 2, at);
            at += s.height() + 4;
        } else {
            at -= s.height();
            item->move((width - s.width()) / 2, at);
            at -= 4;
        }
    };
    const auto badgeFor = [this](int section) {
        switch (section) {
        case 0:
            return m_counts.items;
        case 1:
            return m_counts.notes;
        case 2:
            return m_counts.tasks;
        case 3:
            return m_counts.otpCodes;
        case 6:
            return m_counts.onlineDevices;
        default:
            return 0;
        }
    };
    for (const auto& [section, item] : m_entries) {
        // An active tool dims the selected entry instead of deselecting it, so the current section
        // stays recognisable behind the tools button.
        item->setState(section == selectedIndex, m_compact, m_toolsActive, badgeFor(section), m_radius);
        if (section == 6) {
            item->setSpinning(m_counts.syncing);
        }
    }
    m_tools->m_emphasis = m_toolsActive ? 1.0 : 0.0;
    m_tools->setState(false, m_compact, false, 0, m_radius);
    for (const auto& [section, item] : m_entries) {
        if (section != 4) {
            place(item, y, true);
        }
    }
    place(m_tools, y, true);
    // The bottom group keeps to the foot of the rail while there is room; with less room than
    // the entries need the column grows past the rail and scrolls, so nothing overlaps.
    const int bottomGroup = entry(4)->sizeHint().height() + lockHeight + 8;
    // At scale 1, compact, 500 high and without a lock, the entries end at y = 492 and the bottom
    // group takes 56 + 8. The column becomes 492 + 8 + 64 = 564 high and scrolls by 64.
    const int columnHeight = std::max(height(), y + 8 + bottomGroup);
    m_scroll->setGeometry(0, 0, width, height());
    m_column->resize(width, columnHeight);
    int bottom = columnHeight - 8;
    if (m_lock) {
        // place() only moves an item, so the lock control needs its size set here. It is placed
        // before support, which therefore ends up above it.
        m_lock->resize(m_lock->sizeHint());
        place(m_lock, bottom, false);
    }
    place(entry(4), bottom, false);
}

// ---------------------------------------------------------------- drawer

AppDrawer::AppDrawer(int navigationIndex, const RailCounts& counts, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("appDrawer"));
    const AppLocalizations l10n = AppLocalizations::of(parent);
    const AppTheme& t = currentTheme();
    using namespace l10n::key;
    // The drawer's content scrolls and is at least as high as the drawer, so its last row sits
    // at the bottom when there is room.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("drawerBody"));
    scroll->setWidget(body);
    outer->addWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("drawerHeader"));
    // The names are written with their alpha channel, since the plain colour name would drop the
    // opacity and flatten the gradient.
    header->setStyleSheet(
        QStringLiteral("#drawerHeader{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 %1,stop:1 %2);}")
            .arg(alpha(t.scheme.primary, 0.8).name(QColor::HexArgb),
                 alpha(t.scheme.primary, 0.9).name(QColor::HexArgb)));
    auto* h = new QVBoxLayout(header);
    h->setContentsMargins(16, 20, 16, 16);
    auto* mark = new BrandMark;
    setScaledFixedSize(mark, 40, 40);
    h->addWidget(mark);
    // The labels take the colour that reads on the band where it is lightest.
    auto onBand = [](double a) {
        return [a](const AppTheme& th) {
            return alpha(labelOn(alpha(th.scheme.primary, 0.8), th.scheme.surface), a);
        };
    };
    h->addWidget(new ThemedLabel(l10n.text(appTitle), TextRole::titleLarge, onBand(1), 700));
    h->addWidget(new ThemedLabel(l10n.text(appSlogan), TextRole::bodyMedium, onBand(0.9)));
    h->addWidget(new ThemedLabel(appVersionText(), TextRole::labelSmall, onBand(1)));
    column->addWidget(header);
    const int current = (navigationIndex >= 1 && navigationIndex <= 6) ? navigationIndex : 0;
    // Builds one full-width row and appends it to the column. In the style text the inner colours
    // are filled in before the outer arguments, because a leftover placeholder inside the inserted
    // text would be taken by the next outer argument.
    auto entry = [&](int section, const char* icon, const QString& title, int count) {
        auto* b =
            new QPushButton(materialIcon(QString::fromLatin1(icon),
                                         current == section ? t.scheme.primary : t.scheme.onSurfaceVariant),
                            title + (count > 0 ? QStringLiteral("   ") + railBadgeText(count) : QString()));
        b->setObjectName(section == 0 ? QStringLiteral("drawer-home") : QString());
        b->setFlat(true);
        setScaledIconSize(b, 22);
        // Only the current entry takes the primary colour; the others read as plain text.
        b->setStyleSheet(
            QStringLiteral("QPushButton{text-align:left;padding:12px 16px;border:none;border-radius:0;"
                           "font-size:%1px;%2}QPushButton:hover{background:%3;}")
                .arg(qRound(16 * t.textScale))
                .arg(current == section
                         ? QStringLiteral("background:%1;color:%2;font-weight:600;")
                               .arg(alpha(t.scheme.primary, 0.15).name(QColor::HexArgb), t.primaryText.name())
                         : QStringLiteral("background:transparent;color:%1;").arg(t.scheme.onSurface.name()))
                .arg(alpha(t.scheme.onSurface, 0.08).name(QColor::HexArgb)));
        connect(b, &QPushButton::clicked, this, [this, section] { Q_EMIT navigate(section); });
        column->addWidget(b);
    };
    entry(0, "home", l10n.text(home), counts.items);
    entry(1, "note", l10n.text(notes), counts.notes);
    entry(2, "check_circle_outline", l10n.text(tasks), counts.tasks);
    entry(3, "security", l10n.text(otpCodes), counts.otpCodes);
    column->addStretch(1);
    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    column->addWidget(rule);
    auto* bottom = new QHBoxLayout;
    // Sections 4 to 6 are small buttons in the bottom row. The text style is switched on only with
    // a positive count, so the other buttons stay icon only.
    auto iconButton = [&](int section, const char* icon, const QString& tip, int badge) {
        auto* b = new QToolButton;
        b->setAutoRaise(true);
        b->setIcon(
            materialIcon(QString::fromLatin1(icon), current == section ? t.scheme.primary : t.iconColor));
        setScaledIconSize(b, 24);
        b->setMinimumSize(48, 48);
        b->setToolTip(plainToolTip(tip));
        if (badge > 0) {
            b->setText(iconBadgeText(badge));
            b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        }
        connect(b, &QToolButton::clicked, this, [this, section] { Q_EMIT navigate(section); });
        bottom->addWidget(b, 1, Qt::AlignCenter);
    };
    iconButton(6, "sync", l10n.text(localSync), counts.onlineDevices);
    iconButton(5, "settings", l10n.text(settings), 0);
    iconButton(4, "support_agent", l10n.text(support), 0);
    m_bottom = bottom;
    column->addLayout(bottom);
    column->addSpacing(8);
}

// Appends to the row the constructor filled, so the control lands after support. The layout gives
// it its parent.
void AppDrawer::setLockButton(QWidget* button)
{
    m_bottom->addWidget(button, 1, Qt::AlignCenter);
}

void AppDrawer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), currentTheme().scheme.surfaceContainerLow);
}

} // namespace quorvan
