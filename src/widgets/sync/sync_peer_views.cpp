/*
 * Builds the widgets that present sync peers: status badge, summary, list tile, titled section,
 * bottom sheet and the identity block of a pairing. A device record becomes summary data, which
 * the tile passes to its summary and the summary to its badge, so health reaches both icon and
 * status colour from one value. Tiles and sections take their content in the constructor, while
 * the sheet can swap its body later. Clicks leave through std::function callbacks, which may
 * destroy the very widget that called them. Colours are mostly passed as functions of the theme.
 */
#include "widgets/sync/sync_peer_views.h"

#include "foundation/l10n/app_localizations.h"
#include "services/app/device_info_service.h"
#include "widgets/kit/app_switch.h"
#include "widgets/kit/app_title.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// Up to six tiles are all shown without a toggle. A seventh collapses the list to five, so a
// collapsed section hides at least two tiles.
constexpr int kCollapsedTiles = 5;
constexpr int kMaxTilesWithoutToggle = 6;

// Captures only the health and looks the colour up in the theme it is given, so the result is not
// tied to the theme in effect now.
ThemeColor healthColor(SyncPeerHealth health)
{
    return [health](const AppTheme& t) { return syncPeerHealthColor(t, health); };
}

ThemeColor outlineColor()
{
    return
        [](const AppTheme& t) { return t.scheme.outline.isValid() ? t.scheme.outline : t.scheme.onSurface; };
}

ThemeColor mutedColor()
{
    return [](const AppTheme& t) { return t.scheme.onSurfaceVariant; };
}

// A tool button used purely as a picture: mouse events pass through it to the widget underneath,
// so a click on the icon counts as a click on the row, and it takes no keyboard focus. It has no
// parent until a layout adopts it.
QWidget* iconWidget(const QString& name, int size, ThemeColor color)
{
    auto* button = new QToolButton;
    button->setIcon(materialIcon(name, std::move(color)));
    setScaledIconSize(button, size);
    button->setAutoRaise(true);
    button->setAttribute(Qt::WA_TransparentForMouseEvents);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral("QToolButton{border:none;padding:0;background:transparent;}"));
    return button;
}

// The layout starts without margins; callers that need some set them on the returned layout.
QHBoxLayout* row(QWidget* host, int spacing)
{
    auto* layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

} // namespace

// The line is returned without a parent, so the caller has to put it into a layout or delete it.
QWidget* syncDivider()
{
    auto* line = new QFrame;
    line->setFixedHeight(1);
    styleWithTheme(line, [](const AppTheme& t) {
        return QStringLiteral("background:%1;border:none;").arg(t.scheme.outlineVariant.name());
    });
    return line;
}

// ---------------------------------------------------------------- SyncStatusBadge

SyncStatusBadge::SyncStatusBadge(const QString& icon, SyncPeerHealth health, QWidget* parent)
    : QWidget(parent), m_icon(icon), m_health(health)
{
    setScaledFixedSize(this, 36, 36);
    repaintOnThemeChange(this);
}

QSize SyncStatusBadge::sizeHint() const
{
    return {scaledPx(36), scaledPx(36)};
}

void SyncStatusBadge::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At scale 1 the 28 px icon sits in the 36 px square with (36 - 28) / 2 = 4 px on each side.
    const int iconSize = scaledPx(28);
    const QRect iconRect((width() - iconSize) / 2, (height() - iconSize) / 2, iconSize, iconSize);
    materialIcon(m_icon, syncPeerHealthColor(t, m_health), iconSize).paint(&p, iconRect);

    const double dot = scaledPx(12);
    // The dot overlaps the bottom right corner of the icon. At scale 1 it starts at 36 - 12 - 1 =
    // 23 and ends at 35; the spare pixel holds the outer half of the 2 px pen below.
    const QRectF dotRect(width() - dot - 1, height() - dot - 1, dot, dot);
    // These are the values for online, which keeps an empty mark and shows a plain dot; the two
    // branches below override them for the other states.
    QColor fill = t.scheme.primary;
    QString mark;
    QColor markColor;
    if (m_health == SyncPeerHealth::offline) {
        fill =
            t.scheme.surfaceContainerHighest.isValid() ? t.scheme.surfaceContainerHighest : t.scheme.surface;
        mark = QStringLiteral("close");
        markColor = t.scheme.outline;
    } else if (m_health == SyncPeerHealth::attention) {
        fill = t.scheme.error;
        mark = QStringLiteral("priority_high");
        markColor = t.scheme.onError;
    }
    // A ring in the surface colour separates the dot from the icon it covers.
    p.setPen(QPen(t.scheme.surface, 2));
    p.setBrush(fill);
    p.drawEllipse(dotRect);
    if (!mark.isEmpty()) {
        // Two pixels are taken off each side, so a 12 px dot leaves an 8 px mark.
        const QRect markRect = dotRect.adjusted(2, 2, -2, -2).toRect();
        materialIcon(mark, markColor, markRect.width()).paint(&p, markRect);
    }
}

// ---------------------------------------------------------------- SyncPeerSummary

SyncPeerSummary::SyncPeerSummary(SyncPeerSummaryData data, QWidget* parent)
    : QWidget(parent), m_data(std::move(data))
{
    auto* layout = row(this, 12);
    layout->addWidget(new SyncStatusBadge(m_data.icon, m_data.health), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    layout->addLayout(column, 1);

    auto* title = new ThemedLabel(m_data.title, m_data.titleStyle.value_or(TextRole::bodyLarge));
    title->setObjectName(QStringLiteral("peerTitle"));
    title->setMinimumWidth(1);
    // The Ignored policy keeps a long title from widening the row: the title gets whatever width
    // is left instead of demanding its full text width. Subtitle and status do the same.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* chip = new DeviceCodeChip(m_data.shortCode);
    if (m_data.appVersion) {
        m_version = new AppVersionLabel(*m_data.appVersion);
    }
    auto* second = new QHBoxLayout;
    second->setSpacing(6);
    // With a subtitle the title has a line to itself and the subtitle shares the next with the
    // chip and version. Without one the title moves into that shared line, so no empty line
    // remains.
    if (m_data.subtitle) {
        column->addWidget(title);
        auto* subtitle = new ThemedLabel(*m_data.subtitle, TextRole::bodySmall, outlineColor());
        subtitle->setObjectName(QStringLiteral("peerSubtitle"));
        subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        second->addWidget(subtitle, 1);
    } else {
        second->addWidget(title, 1);
    }
    second->addWidget(chip);
    if (m_version) {
        second->addWidget(m_version);
    }
    column->addLayout(second);

    auto* status = new ThemedLabel(m_data.statusLine, TextRole::bodySmall, healthColor(m_data.health));
    status->setObjectName(QStringLiteral("peerStatus"));
    status->setWordWrap(m_data.rowForm);
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    if (m_data.rowForm) {
        // Caps the wrapped status at two lines: a line spacing of 16 px gives 2 * 16 + 2 = 34 px.
        status->setMaximumHeight(2 * status->fontMetrics().lineSpacing() + 2);
    }
    column->addWidget(status);
}

void SyncPeerSummary::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A row-form summary drops the version label when it gets narrow.
    if (m_version && m_data.rowForm) {
        // At scale 1 a width of 240 still shows the label and 239 hides it. Widening the row
        // brings another resize event, which shows it again.
        m_version->setVisible(width() >= scaledPx(240));
    }
}

// ---------------------------------------------------------------- RePairBanner

RePairBanner::RePairBanner(const QString& message, const QString& buttonLabel, std::function<void()> action,
                           QWidget* parent)
    : QFrame(parent)
{
    // The style sheet below selects by this name, so the two must stay equal; the selector also
    // keeps fill and radius away from the labels and button inside.
    setObjectName(QStringLiteral("rePairBanner"));
    styleWithTheme(this, [](const AppTheme& t) {
        const QColor fill = t.scheme.errorContainer.isValid() ? t.scheme.errorContainer : t.scheme.error;
        return QStringLiteral("#rePairBanner{background:%1;border-radius:%2px;}")
            .arg(fill.name())
            .arg(currentAppearance().cornerRadius());
    });
    auto* layout = row(this, 8);
    layout->setContentsMargins(10, 8, 10, 8);
    // Falls back from onErrorContainer to onError just as the fill falls back from errorContainer
    // to error. A theme that sets neither container colour thus still gets a matching pair.
    const ThemeColor onContainer = [](const AppTheme& t) {
        return t.scheme.onErrorContainer.isValid() ? t.scheme.onErrorContainer : t.scheme.onError;
    };
    layout->addWidget(iconWidget(QStringLiteral("warning"), 18, onContainer), 0, Qt::AlignTop);
    auto* text = new ThemedLabel(message, TextRole::bodySmall, onContainer);
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    // Without an action the banner is a message only. An empty std::function must not be
    // connected, since calling it throws std::bad_function_call.
    if (action) {
        m_button = new QPushButton(buttonLabel);
        m_button->setProperty("variant", QStringLiteral("tonal"));
        connect(m_button, &QPushButton::clicked, this, [action] { action(); });
        layout->addWidget(m_button, 0, Qt::AlignVCenter);
    }
}

// ---------------------------------------------------------------- SyncPeerTile

SyncPeerTile::SyncPeerTile(const SyncPeerSummaryData& summary, bool syncing, std::function<void()> syncAction,
                           std::function<void()> tapAction, std::optional<RePairBannerData> banner,
                           QWidget* parent)
    : QFrame(parent), m_tap(std::move(tapAction))
{
    // The tile is one column: a top line with summary, sync control and chevron, then the banner
    // if there is one. An empty tapAction leaves it without the hand cursor and without a reaction
    // to clicks.
    setProperty("houseRole", QStringLiteral("card"));
    if (m_tap) {
        setCursor(Qt::PointingHandCursor);
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 8, 10);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(4);
    m_summary = new SyncPeerSummary(summary.asRow());
    top->addWidget(m_summary, 1);
    const auto l = AppLocalizations::of(this);
    // A running sync wins over the action: the spinner takes the button's place, so a second sync
    // cannot be started from this tile meanwhile. With neither, the place stays empty.
    if (syncing) {
        auto* spinner = new BusySpinner(18, 2);
        spinner->setObjectName(QStringLiteral("tileProgress"));
        m_progress = spinner;
        top->addWidget(spinner, 0, Qt::AlignVCenter);
    } else if (syncAction) {
        QToolButton* sync = iconToolButton(QStringLiteral("sync"), l.text(key::syncNow), 20);
        sync->setObjectName(QStringLiteral("tileSync"));
        connect(sync, &QToolButton::clicked, this, [syncAction] { syncAction(); });
        m_syncButton = sync;
        top->addWidget(sync, 0, Qt::AlignVCenter);
    }
    top->addWidget(iconWidget(onwardChevron(layoutDirection()), 20, mutedColor()), 0, Qt::AlignVCenter);
    column->addLayout(top);
    if (banner) {
        m_banner = new RePairBanner(banner->message, banner->buttonLabel, banner->action);
        column->addWidget(m_banner);
    }
}

// Without a tap action the press stays unaccepted and goes on to the parent widget.
void SyncPeerTile::mousePressEvent(QMouseEvent* event)
{
    // Taking the press makes the release come here, also when it began on a label inside.
    event->setAccepted(bool(m_tap));
}

void SyncPeerTile::mouseReleaseEvent(QMouseEvent* event)
{
    // Letting go outside the tile cancels the tap, as with an ordinary button, and other mouse
    // buttons go to the base class.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_tap) {
        auto tap = m_tap; // the tap may rebuild the list holding this tile
        tap();
        // The tile may no longer exist at this point, so nothing after the call may use its
        // members or the base class.
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

// Called while the constructor's base-class arguments are being built, so it may rely on its
// parameters only, not on the state of a tile.
SyncPeerSummaryData SyncDeviceTile::summaryOf(const db::AllowedDevice& device, bool online,
                                              const std::optional<QString>& appVersion, bool needsRePair)
{
    SyncPeerSummaryData s;
    s.icon = QStringLiteral("devices");
    // The vault title leads when there is one and the device name becomes the subtitle. Otherwise
    // the device name is the title and no subtitle is set, so the name appears once.
    s.title = device.vaultTitle.value_or(device.deviceName);
    if (device.vaultTitle) {
        s.subtitle = device.deviceName;
    }
    s.shortCode = deviceShortCode(device.deviceId);
    s.appVersion = appVersion;
    // Re-pairing outranks the connection state, as it does in syncDeviceStatusLine(), so badge and
    // text agree: an online device that needs re-pairing shows attention.
    s.health =
        needsRePair ? SyncPeerHealth::attention : (online ? SyncPeerHealth::online : SyncPeerHealth::offline);
    s.statusLine = syncDeviceStatusLine(AppLocalizations::current(), device, online, needsRePair);
    return s;
}

namespace {

// The banner needs both conditions. An offline device that needs re-pairing still gets the
// attention badge and status text, but no button.
std::optional<RePairBannerData> deviceBanner(bool online, bool needsRePair,
                                             std::function<void()> rePairAction)
{
    if (!online || !needsRePair) {
        return std::nullopt;
    }
    const auto l = AppLocalizations::current();
    return RePairBannerData{l.text(key::syncStatusFailureRePair), l.text(key::syncStatusRePair),
                            std::move(rePairAction)};
}

} // namespace

// Being offline drops the sync action, which leaves the tile without a sync button, and rules out
// the banner as well. The syncing flag is passed on unchanged, so a spinner can still appear for
// an offline device.
SyncDeviceTile::SyncDeviceTile(const db::AllowedDevice& device, bool online, bool syncing,
                               const std::optional<QString>& appVersion, bool needsRePair,
                               std::function<void()> syncAction, std::function<void()> rePairAction,
                               std::function<void()> tapAction, QWidget* parent)
    : SyncPeerTile(summaryOf(device, online, appVersion, needsRePair), syncing,
                   online ? std::move(syncAction) : std::function<void()>(), std::move(tapAction),
                   deviceBanner(online, needsRePair, std::move(rePairAction)), parent)
{
    // The device id in the object name tells the tiles of one list apart in a findChild() lookup.
    setObjectName(QStringLiteral("device-") + device.deviceId);
}

// ---------------------------------------------------------------- SyncPeerSection

namespace {

// The section's header, on the page background so that rows scrolling under it stay hidden; a
// hairline below it while rows lie under it.
class SyncSectionHeader : public QWidget {
  public:
    SyncSectionHeader() { repaintOnThemeChange(this); }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& t = currentTheme();
        QPainter p(this);
        p.fillRect(rect(), t.windowBackground);
        // pinHeader() sets this dynamic property. While it is unset it reads as false, so a new
        // header has no line.
        if (property("overlapping").toBool()) {
            p.setPen(QPen(t.scheme.outlineVariant, 1));
            p.drawLine(0, height() - 1, width(), height() - 1);
        }
    }
};

} // namespace

// Keeps the header in view while its section scrolls: scrolledPast is how far the section's top
// has moved above the visible area. The header is moved by hand, outside the layout, so a later
// layout pass returns it to its slot until this is called again.
void SyncPeerSection::pinHeader(int scrolledPast)
{
    const int top = layout()->contentsMargins().top();
    // The header may not leave the section. With a height of 400, no top margin and a 52 px header
    // the room is 348, so scrolledPast 500 gives offset 348 and -20 gives 0. A section shorter
    // than its header gives room 0.
    const int room = std::max(0, height() - top - m_header->height());
    const int offset = std::clamp(scrolledPast, 0, room);
    m_header->move(m_header->x(), top + offset);
    // Tiles are added after the header and therefore stack above it; without raising, they would
    // be drawn over the pinned header.
    m_header->raise();
    // Repaints only when the state flips, not on every scroll step.
    if (m_header->property("overlapping").toBool() != (offset > 0)) {
        m_header->setProperty("overlapping", offset > 0);
        m_header->update();
    }
}

bool SyncPeerSection::headerOverlapsContent() const
{
    return m_header->property("overlapping").toBool();
}

// Takes over the tiles. The column holds the header first, then either the empty text or the tiles
// with an optional toggle.
SyncPeerSection::SyncPeerSection(const QString& title, const QString& actionIcon, const QString& actionLabel,
                                 std::function<void()> action, const QList<QWidget*>& tiles,
                                 const QString& emptyText, bool expanded,
                                 std::function<void(bool)> onExpansionChanged, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    m_header = new SyncSectionHeader;
    m_header->setObjectName(QStringLiteral("sectionHeader"));
    // The height follows both the interface scale and the text scale. With scaledPx(1) equal to 1
    // and a text scale of 1.5, 67.6 rounds to 68.
    m_header->setFixedHeight(int(std::lround(scaledPx(1) * syncHeaderExtent(52))));
    auto* head = row(m_header, 8);
    auto* titleLabel = new ThemedLabel(title, TextRole::titleMedium, {}, 600);
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    head->addWidget(titleLabel);
    if (!tiles.isEmpty()) {
        auto* count = new ThemedLabel(QString::number(tiles.size()), TextRole::titleSmall, outlineColor());
        count->setObjectName(QStringLiteral("sectionCount"));
        head->addWidget(count);
    }
    head->addStretch(1);
    m_action = new QPushButton(
        materialIcon(actionIcon, [](const AppTheme& t) { return t.scheme.onSecondaryContainer; }),
        actionLabel);
    m_action->setObjectName(QStringLiteral("sectionAction"));
    m_action->setProperty("variant", QStringLiteral("tonal"));
    // The button is present even for an empty list, and a click without an action does nothing.
    connect(m_action, &QPushButton::clicked, this, [action] {
        if (action) {
            action();
        }
    });
    head->addWidget(m_action);
    column->addWidget(m_header);

    if (tiles.isEmpty()) {
        auto* empty = new ThemedLabel(emptyText, TextRole::bodyMedium, mutedColor());
        empty->setObjectName(QStringLiteral("sectionEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setWordWrap(true);
        empty->setContentsMargins(16, 16, 16, 16);
        column->addWidget(empty);
        // An empty section has nothing to fold, so construction ends before the tile and toggle
        // code.
        return;
    }
    const bool collapsible = tiles.size() > kMaxTilesWithoutToggle;
    // Nine tiles give 5 when collapsed and 9 when expanded; six give 6 either way, because
    // expanded matters only above the limit.
    m_shown = (collapsible && !expanded) ? kCollapsedTiles : int(tiles.size());
    for (int i = 0; i < tiles.size(); ++i) {
        if (i < m_shown) {
            column->addWidget(tiles[i]);
        } else {
            // Tiles past the limit are destroyed, not hidden, so the caller must not keep using
            // pointers from the list it passed in.
            delete tiles[i];
        }
    }
    if (collapsible) {
        const auto l = AppLocalizations::of(this);
        m_toggle = new QPushButton(
            materialIcon(expanded ? QStringLiteral("expand_less") : QStringLiteral("expand_more"),
                         [](const AppTheme& t) { return t.scheme.primary; }),
            expanded ? l.text(key::showLessText) : l.format(key::localSyncShowAll, int(tiles.size())));
        m_toggle->setObjectName(QStringLiteral("sectionToggle"));
        m_toggle->setProperty("variant", QStringLiteral("text"));
        // The click only reports the wanted state. The hidden tiles no longer exist, so the owner
        // has to build a new section with the new expanded value and a full set of tiles.
        connect(m_toggle, &QPushButton::clicked, this, [onExpansionChanged, expanded] {
            if (onExpansionChanged) {
                onExpansionChanged(!expanded);
            }
        });
        column->addWidget(m_toggle, 0, Qt::AlignHCenter);
    }
}

// ---------------------------------------------------------------- SyncPeerSheetAction

SyncPeerSheetAction::SyncPeerSheetAction(const QString& icon, const QString& title, const QString& subtitle,
                                         std::function<void()> onTap, bool destructive,
                                         AppSwitch* trailingSwitch, QWidget* parent)
    : QFrame(parent), m_title(title), m_onTap(std::move(onTap)), m_switch(trailingSwitch)
{
    setObjectName(QStringLiteral("sheetAction"));
    // A row with only a switch must stay enabled too, because disabling a widget in Qt also
    // disables its children. With neither action nor switch the row is greyed out.
    const bool enabled = bool(m_onTap) || m_switch;
    setEnabled(enabled);
    if (enabled) {
        setCursor(Qt::PointingHandCursor);
    }
    auto* layout = row(this, 16);
    layout->setContentsMargins(16, 8, 16, 8);
    const ThemeColor titleColor =
        destructive ? ThemeColor([](const AppTheme& t) { return t.scheme.error; }) : ThemeColor();
    // The error colour on the icon is kept for destructive rows that can be used; a disabled one
    // gets the muted icon.
    const ThemeColor iconColor = (destructive && enabled) ? titleColor : ThemeColor(mutedColor());
    layout->addWidget(iconWidget(icon, 24, iconColor));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = new ThemedLabel(title, TextRole::bodyLarge, titleColor);
    titleLabel->setObjectName(QStringLiteral("actionTitle"));
    auto* subtitleLabel = new ThemedLabel(subtitle, TextRole::bodySmall, mutedColor());
    subtitleLabel->setObjectName(QStringLiteral("actionSubtitle"));
    subtitleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    layout->addLayout(texts, 1);
    if (m_switch) {
        // Adding the switch to the layout makes this row its parent, so it is destroyed together
        // with the row.
        layout->addWidget(m_switch, 0, Qt::AlignVCenter);
    }
}

// The enabled check sits here, so a direct call obeys it just like a mouse click.
void SyncPeerSheetAction::trigger()
{
    if (!isEnabled()) {
        return;
    }
    if (m_onTap) {
        auto tap = m_onTap; // the tap may close the sheet holding this row
        tap();
    }
}

void SyncPeerSheetAction::mousePressEvent(QMouseEvent* event)
{
    event->setAccepted(isEnabled());
}

void SyncPeerSheetAction::mouseReleaseEvent(QMouseEvent* event)
{
    // As on the tiles, a release outside the row cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        trigger();
        // Leaves at once, because the callback may have destroyed the row.
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------- SyncPeerSheet

SyncPeerSheet::SyncPeerSheet(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("syncPeerSheet"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 8, 0, 16);
    m_column->setSpacing(0);
    // As wide as the sheet it sits in (the route bounds that), so its dividers run edge to edge.
}

// Replaces everything the sheet shows and takes ownership of header and actions. Can be called
// before the sheet is on screen or while it is open.
void SyncPeerSheet::setContent(QWidget* header, const QList<QWidget*>& actions)
{
    // Deletes the previous header and rows along with the body, so each call needs newly created
    // widgets, and pointers obtained from actions() earlier become invalid.
    delete m_body;
    m_body = new QWidget;
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The divider belongs to the header: without one the rows start at the top.
    if (header) {
        auto* holder = new QWidget;
        auto* pad = new QVBoxLayout(holder);
        pad->setContentsMargins(16, 8, 16, 12);
        pad->addWidget(header);
        column->addWidget(holder);
        column->addWidget(syncDivider());
    }
    for (QWidget* action : actions) {
        column->addWidget(action);
    }
    m_column->addWidget(m_body);
    // Layouts skip hidden widgets, and a new child is hidden until shown, so this has to come
    // before adjustSize() for the body to count in the size.
    m_body->show();
    adjustSize();
    // There is no enclosing route while the sheet is not yet placed in one; if there is, it has to
    // fit itself to the new height.
    if (OverlayRoute* route = OverlayRoute::enclosing(this)) {
        route->relayout();
    }
}

// Searches the whole body, so action rows nested in the header are found as well, while widgets of
// other types passed as actions are left out. Empty before the first setContent().
QList<SyncPeerSheetAction*> SyncPeerSheet::actions() const
{
    return m_body ? m_body->findChildren<SyncPeerSheetAction*>() : QList<SyncPeerSheetAction*>{};
}

// Finishes when the bottom sheet's task does and yields no value; what the user picked arrives
// through the callbacks of the rows.
QCoro::Task<void> SyncPeerSheet::show(const QWidget* context, SyncPeerSheet* sheet)
{
    co_await showBottomSheet(context, sheet);
}

// ---------------------------------------------------------------- PairingPeerIdentity

PairingPeerIdentity::PairingPeerIdentity(const QString& deviceId, const QString& deviceName,
                                         const std::optional<QString>& email,
                                         const std::optional<QString>& vaultTitle, QWidget* parent)
    : QWidget(parent)
{
    // Up to three centred lines: e-mail, vault title, then device name with its code chip. Only
    // the last is unconditional, so a peer without account details is still identified.
    setObjectName(QStringLiteral("pairingPeerIdentity"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // An empty address is treated like a missing one, which avoids a blank line at the top.
    if (email && !email->isEmpty()) {
        auto* mail =
            new ThemedLabel(*email, TextRole::bodyMedium, [](const AppTheme& t) { return t.primaryText; });
        mail->setObjectName(QStringLiteral("identityEmail"));
        mail->setAlignment(Qt::AlignCenter);
        column->addWidget(mail);
    }
    if (vaultTitle) {
        auto* title = new ThemedLabel(*vaultTitle, TextRole::titleMedium);
        title->setObjectName(QStringLiteral("identityVaultTitle"));
        title->setAlignment(Qt::AlignCenter);
        column->addWidget(title);
    }
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    // Equal stretches on both sides centre the name and chip as one group.
    line->addStretch(1);
    auto* name = new ThemedLabel(deviceName, TextRole::bodySmall, mutedColor());
    name->setObjectName(QStringLiteral("identityDeviceName"));
    line->addWidget(name);
    line->addWidget(new DeviceCodeChip(deviceShortCode(deviceId)));
    line->addStretch(1);
    column->addLayout(line);
}

} // namespace quorvan
