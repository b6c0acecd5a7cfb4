/*
 * Draws the local sync page and runs the actions started from it. rebuild() reads the view model
 * and the optional people source and makes the whole body anew: either the prompt to enable sync,
 * or a pinned device header above scrolling sections of devices and people. Change signals call it
 * again, so what must outlast a rebuild, such as expanded sections, help flags and the busy flag,
 * is kept in members. Clicks start coroutines in m_tasks, which consult a task guard after a wait
 * before they touch the screen again. Sheets about one peer refill themselves from the same
 * signals.
 */
#include "widgets/sync/local_sync_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "services/app/device_info_service.h"
#include "services/sharing/invite_service.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/kit/app_switch.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/split_action_button.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/sync/sync_messages.h"
#include "widgets/sync/sync_peer_views.h"
#include "widgets/sync/sync_people_source.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// Both widths are unscaled and go through scaledPx before they are compared. Below the first,
// devices and people are stacked instead of standing side by side; below the second, the enable
// prompt puts its button under the text.
constexpr int kNarrowWidth = 600;
constexpr int kPromptRowWidth = 500;
// A vault with this title counts as untitled: shownVaultTitle() returns nothing for it. The match
// is exact and case-sensitive, made after trimming.
const QString kDefaultVaultTitle = QStringLiteral("My Vault");

// Returns a rule instead of a fixed colour: it takes the theme as its argument, so the same label
// can ask again when the theme is another one.
ThemeColor muted()
{
    return [](const AppTheme& t) { return t.scheme.onSurfaceVariant; };
}

// Text in the chosen colour, stepped to read on the page.
ThemeColor primaryText()
{
    return [](const AppTheme& t) { return t.primaryText; };
}

QFrame* card()
{
    auto* frame = new QFrame;
    frame->setProperty("houseRole", QStringLiteral("card"));
    return frame;
}

// The icon takes its colour from the variant because it sits on the button's own fill: onPrimary
// on a filled button, primary on the others. The rule captures the variant by value, as it can be
// called after this function has returned.
QPushButton* button(const QString& label, const QString& variant, const QString& name,
                    const QString& icon = {})
{
    auto* b = new QPushButton(label);
    b->setObjectName(name);
    b->setProperty("variant", variant);
    if (!icon.isEmpty()) {
        b->setIcon(materialIcon(icon, [variant](const AppTheme& t) {
            return variant == QLatin1String("filled") ? t.scheme.onPrimary : t.scheme.primary;
        }));
    }
    return b;
}

// A finished tile with the three values it is sorted by. Devices, contacts and people held by
// another device come from different records; this common form lets one sort handle them.
struct PeerEntry {
    SyncPeerHealth health;
    std::optional<qint64> lastActive;
    QString name;
    QWidget* tile;
};

// Hands sortSyncPeers an accessor for each sort value and keeps just the tiles, in the order it
// returns. In the people section, contacts and people held by another device go through one call,
// so they end up mixed by the sort and not in two groups.
QList<QWidget*> sortedTiles(const std::vector<PeerEntry>& entries)
{
    QList<QWidget*> tiles;
    for (const PeerEntry& e : sortSyncPeers(
             entries, [](const PeerEntry& e) { return e.health; },
             [](const PeerEntry& e) { return e.lastActive; }, [](const PeerEntry& e) { return e.name; })) {
        tiles << e.tile;
    }
    return tiles;
}

// The bridge of a person held by another own device: the most recently paired keyless contact.
std::optional<db::SharingContact> bridgeOf(const syncui::SharingUser& person)
{
    std::optional<db::SharingContact> bridge;
    for (const db::SharingContact& c : person.contacts) {
        // The comparison is strict, so among contacts paired at the same moment the first in the
        // list stays. With pairedAt values of 100, 300 and 300 the second contact is returned. A
        // person without contacts gives nullopt, which the callers have to handle.
        if (!bridge || c.pairedAt > bridge->pairedAt) {
            bridge = c;
        }
    }
    return bridge;
}

// What one peer's sheet offers: sync, automatic sync, full sync, re-pair and removal. An action that
// closes the sheet does so before it starts its work.
struct PeerSheetSpec {
    // online decides which description a row shows, ready whether sync and full sync can be
    // pressed. They differ while the peer is already syncing: online is then true and ready false,
    // so the rows keep their normal text but get no callback.
    bool online = false;
    bool ready = false;
    bool autoSync = false;
    // These are views of the localization keys and own no text, so they may only be set from
    // strings that outlive the spec, as the key constants do.
    std::string_view syncDesc, autoSyncDesc, fullSyncDesc, removeTitle, removeDesc;
    QString removeIcon;
    std::function<void()> sync, fullSync, rePair, remove;
    std::function<void(bool)> setAutoSync;
};

QList<QWidget*> peerSheetActions(const AppLocalizations& l, QPointer<SyncPeerSheet> sheet,
                                 const PeerSheetSpec& p)
{
    // Wraps an action so that the sheet goes first. The sheet is held by a QPointer: if it has
    // already been destroyed, closing is skipped and the work still runs. The work is copied into
    // the closure because the spec it comes from is a local of the caller and is gone by the time
    // of the click.
    auto closing = [sheet](std::function<void()> work) -> std::function<void()> {
        return [sheet, work] {
            if (sheet) {
                closeRoute(sheet);
            }
            work();
        };
    };
    const QString offline = l.text(key::localSyncNeedsOnline);
    // Copied out of the spec for the same reason: the callbacks below run long after the reference
    // p has ended.
    const bool autoSync = p.autoSync;
    const auto setAuto = p.setAutoSync;
    // An empty function stands for an action that is not available now. Re-pairing needs only a
    // reachable peer, so it stays available during a sync, while automatic sync and removal work
    // offline too. The automatic sync row has two ways in: pressing the row passes the opposite of
    // the value read when the sheet was filled, and the switch calls the setter itself. Neither
    // closes the sheet.
    return {
        new SyncPeerSheetAction(QStringLiteral("sync"), l.text(key::syncNow),
                                p.online ? l.text(p.syncDesc) : offline,
                                p.ready ? closing(p.sync) : std::function<void()>()),
        new SyncPeerSheetAction(
            QStringLiteral("autorenew"), l.text(key::autoSync), l.text(p.autoSyncDesc),
            [setAuto, autoSync] { setAuto(!autoSync); }, false, new AppSwitch(autoSync, setAuto)),
        new SyncPeerSheetAction(QStringLiteral("sync_alt"), l.text(key::fullSync),
                                p.online ? l.text(p.fullSyncDesc) : offline,
                                p.ready ? closing(p.fullSync) : std::function<void()>()),
        new SyncPeerSheetAction(QStringLiteral("link"), l.text(key::rePair),
                                p.online ? l.text(key::localSyncRePairDesc) : offline,
                                p.online ? closing(p.rePair) : std::function<void()>()),
        syncDivider(),
        new SyncPeerSheetAction(p.removeIcon, l.text(p.removeTitle), l.text(p.removeDesc), closing(p.remove),
                                true),
    };
}

} // namespace

// Sets up the fixed frame and the signal connections once; everything below the optional title bar
// belongs to rebuild(). The people source may be null, and then the page works with devices alone.
LocalSyncScreen::LocalSyncScreen(LocalSyncScreenServices services, LocalSyncScreenOptions options,
                                 QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_options(options)
{
    setObjectName(QStringLiteral("localSyncScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // An embedded screen gets no title bar of its own. The outer layout then holds nothing but the
    // body that rebuild() swaps.
    if (!m_options.embedded) {
        auto* bar = new QWidget;
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(16, 8, 16, 8);
        row->addWidget(
            new ThemedLabel(AppLocalizations::of(this).text(key::localSync), TextRole::titleLarge));
        column->addWidget(bar);
    }
    connect(m_s.sync, &LocalSyncViewModel::changed, this, &LocalSyncScreen::rebuild);
    if (m_s.people) {
        connect(m_s.people, &syncui::SyncPeopleSource::changed, this, &LocalSyncScreen::rebuild);
        // The signal only starts the coroutine. Repeated signals are sorted out inside
        // promptGatewayConflict(), which lets one prompt be open at a time.
        connect(m_s.people, &syncui::SyncPeopleSource::gatewayConflict, this,
                [this](const QList<db::SharingContact>& contacts) {
                    m_tasks.start(promptGatewayConflict(contacts), "gateway conflict");
                });
    }
    auto* refresh = new QShortcut(QKeySequence::Refresh, this);
    connect(refresh, &QShortcut::activated, this, [this] { m_tasks.start(refreshAll(), "refreshing"); });
    rebuild();
    // Put off to the next turn of the event loop, so that loading and dialogs start after the
    // constructor has returned and the caller has had the chance to place and show the screen. If
    // both start options are set, pairing for sharing wins and the device pairing is not opened.
    QTimer::singleShot(0, this, [this] {
        if (m_s.people) {
            m_tasks.start(m_s.people->loadContacts(), "loading the people");
        }
        if (m_options.openSharingPairingOnStart) {
            PairingDialogOptions o;
            o.pairingType = QStringLiteral("sharing");
            o.liveSharingDevices = true;
            openPairing(o);
        } else if (m_options.openPairingOnStart) {
            openPairing({});
        }
    });
}

// Rebuilds only when the width crosses the narrow limit, not on each step of a drag. If
// scaledPx(600) gives 600, going from 640 to 599 rebuilds once, and going on from 599 to 580 does
// nothing, because rebuild() has recorded the new state in m_lastNarrow.
void LocalSyncScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if ((width() < scaledPx(kNarrowWidth)) != m_lastNarrow) {
        rebuild();
    }
}

// The page's own flag is needed beside the two sources: syncAll() works through devices and then
// people, and between the two neither source has to report a sync. With m_syncingAll the header
// stays busy over the whole run.
bool LocalSyncScreen::isBusy() const
{
    return m_syncingAll || m_s.sync->syncStatus() == syncui::SyncStatus::syncing ||
           (m_s.people && m_s.people->isSyncing());
}

// The title comes from a host callback that may be unset. An unset callback, a blank title and the
// default title all give nullopt, and the header then shows the device name in the large style
// instead.
std::optional<QString> LocalSyncScreen::shownVaultTitle() const
{
    const QString title = m_s.vaultTitle ? m_s.vaultTitle().trimmed() : QString();
    if (title.isEmpty() || title == kDefaultVaultTitle) {
        return std::nullopt;
    }
    return title;
}

void LocalSyncScreen::showMessage(const QString& text)
{
    AppSnackBar::show(this, text);
}

void LocalSyncScreen::openPairing(PairingDialogOptions options)
{
    // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
    // copied into the coroutine's frame, whereas captures would live in the lambda object, which
    // is destroyed at the end of this statement while the dialog is still open.
    m_tasks.start(
        [](LocalSyncScreen* screen, SyncScreenServices s, PairingDialogOptions o) -> QCoro::Task<void> {
            co_await PairingDialog::show(screen, s, std::move(o));
        }(this, m_s, std::move(options)),
        "pairing");
}

// ---------------------------------------------------------------- frame

void LocalSyncScreen::rebuild()
{
    // Read before the body is deleted, since the scroll area is part of it. The value is put back
    // at the end, so that a change signal does not throw the user back to the top of the list.
    const int scroll = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    // The old body goes at once, with all its tiles and labels. No pointer to a widget inside it
    // may be used past this line, and a deleted child also leaves the outer layout by itself, so
    // the new body takes its place.
    delete m_body;
    // Recorded before the early return below, so resizeEvent() compares against the right state
    // while the enable prompt is shown as well.
    m_lastNarrow = width() < scaledPx(kNarrowWidth);
    if (!m_s.sync->isEnabled()) {
        m_body = enablePrompt();
        layout()->addWidget(m_body);
        m_body->setVisible(true); // shown now, not a turn of the event loop later
        return;
    }
    const bool narrow = m_lastNarrow;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* header = thisDeviceHeader(narrow);
    // The narrow header is taller because the sync-all block gets a row of its own under the
    // device. A vault title adds another line, hence the extra 12: narrow with a title gives 136 +
    // 12 = 148, wide without one gives 84. syncHeaderExtent() turns this base into the extent,
    // which is then scaled and rounded.
    const int base = narrow ? 136 : 84;
    header->setMinimumHeight(
        int(std::lround(scaledPx(1) * syncHeaderExtent(base + (shownVaultTitle() ? 12 : 0)))));
    column->addWidget(header); // stays pinned above the scrolling sections

    auto* content = new QWidget;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(16, 0, 16, 24);
    list->setSpacing(0);
    // A dismissal outweighs both reasons to show the card. Once closed, it stays away even if the
    // network still looks blocked, until openNetworkHelp() clears the flag.
    const bool helpShown =
        (m_s.sync->networkLikelyBlocked() || m_networkHelpRequested) && !m_networkHelpDismissed;
    list->addSpacing(12);
    if (narrow) {
        list->addWidget(devicesSection());
        list->addSpacing(16);
        list->addWidget(peopleSection());
    } else {
        auto* columns = new QHBoxLayout;
        columns->setSpacing(16);
        // Equal stretch gives both columns half the width. The top alignment keeps a short section
        // at its own height beside a long one, so their headers start on the same line.
        columns->addWidget(devicesSection(), 1, Qt::AlignTop);
        columns->addWidget(peopleSection(), 1, Qt::AlignTop);
        list->addLayout(columns);
    }
    // Under the sections: the card coming and going moves nothing the pointer may be on (Add
    // device, Add person).
    if (helpShown) {
        list->addSpacing(16);
        list->addWidget(networkHelpCard());
    }
    list->addStretch(1);
    auto* area = new QScrollArea;
    area->setObjectName(QStringLiteral("localSyncList"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(content);
    // These two calls have to follow setWidget(), because QScrollArea turns on the background fill
    // of the widget it is given. Set earlier, the first would be undone.
    content->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    column->addWidget(area, 1);
    m_scroll = area;
    m_body = body;
    layout()->addWidget(body);
    body->setVisible(true);
    // Headers are placed again when the user scrolls and also when the range changes, which
    // happens when the content or the viewport gets another height without any scrolling.
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &LocalSyncScreen::pinSectionHeaders);
    connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, &LocalSyncScreen::pinSectionHeaders);
    // The new scroll bar has no useful range until the content has been laid out, and setValue()
    // clamps to the range, so restoring the position now would end at 0. With the area as the
    // timer's context the call is dropped if another rebuild deletes the area first, which is why
    // the plain pointer can be captured.
    QTimer::singleShot(0, area, [this, area, scroll] {
        area->verticalScrollBar()->setValue(scroll);
        pinSectionHeaders();
    });
}

// Tells each section how far its top has moved above the visible area. A section whose top lies at
// -40 in viewport coordinates gets 40, so its header can be moved down by that much; one that
// starts at 25 gets -25, meaning it has not reached the edge yet.
void LocalSyncScreen::pinSectionHeaders()
{
    if (!m_scroll || !m_scroll->widget()) {
        return;
    }
    QWidget* viewport = m_scroll->viewport();
    // The search is recursive, so it finds the sections whether they are stacked or placed side by
    // side.
    const auto sections = m_scroll->widget()->findChildren<SyncPeerSection*>();
    for (SyncPeerSection* section : sections) {
        section->pinHeader(-section->mapTo(viewport, QPoint(0, 0)).y());
    }
}

QWidget* LocalSyncScreen::enablePrompt()
{
    const auto l = AppLocalizations::of(this);
    auto* holder = new QWidget;
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(16, 16, 16, 16);
    QFrame* frame = card();
    frame->setObjectName(QStringLiteral("enablePrompt"));
    // The 32 taken off are the holder's left and right margins of 16 each, so the test is about
    // the width the card really gets. Without scaling, a screen 531 wide leaves 499 and stacks the
    // button, while 532 leaves exactly 500 and keeps it in the row. The stacked button also uses
    // the shorter label.
    const bool stacked = width() - scaledPx(32) < scaledPx(kPromptRowWidth);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    auto* icon = new IconLabel(QStringLiteral("laptop"), 28);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->addWidget(new ThemedLabel(l.text(key::thisDevice), TextRole::titleMedium));
    auto* description = new ThemedLabel(l.text(key::localSyncDescription), TextRole::bodySmall, muted());
    description->setWordWrap(true);
    texts->addWidget(description);
    row->addLayout(texts, 1);
    QPushButton* enable =
        button(l.text(stacked ? key::enable : key::enableLocalSync), QStringLiteral("filled"),
               QStringLiteral("local-sync-enable"), QStringLiteral("sync"));
    // Nothing is redrawn here. The page leaves the prompt when the view model emits changed and
    // rebuild() then finds sync enabled.
    connect(enable, &QPushButton::clicked, this,
            [this] { m_tasks.start(m_s.sync->enableLocalSync(), "enabling local sync"); });
    column->addLayout(row);
    if (stacked) {
        column->addWidget(enable);
    } else {
        row->addWidget(enable, 0, Qt::AlignVCenter);
    }
    outer->addWidget(frame);
    outer->addStretch(1);
    return holder;
}

// Being busy comes before the server state, so a running sync is shown even when the server has
// stopped. A device name is preferred over a contact name, and if neither source can name its
// partner the general text is used.
QWidget* LocalSyncScreen::statusRow()
{
    const auto l = AppLocalizations::of(this);
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QString text;
    ThemeColor color = primaryText();
    if (isBusy()) {
        auto* ring = new BusySpinner(12, 2);
        ring->setColor(currentTheme().scheme.primary);
        layout->addWidget(ring);
        std::optional<QString> with = m_s.sync->syncingWithDeviceName();
        if (!with && m_s.people) {
            with = m_s.people->syncingWithContactName();
        }
        text = with ? l.format(key::syncingWith, *with) : l.text(key::syncing);
    } else if (m_s.sync->isServerRunning()) {
        text = l.text(key::serverRunning);
    } else {
        text = l.text(key::serverStopped);
        // Some schemes have no valid outline colour; the text colour of the surface stands in for
        // it then, so the line does not disappear.
        color = [](const AppTheme& t) {
            return t.scheme.outline.isValid() ? t.scheme.outline : t.scheme.onSurface;
        };
    }
    auto* label = new ThemedLabel(text, TextRole::bodySmall, color);
    label->setObjectName(QStringLiteral("thisDeviceStatus"));
    // With the Ignored policy the text's own width no longer counts in the layout. A long partner
    // name is then limited by the row and cannot force the header wider than the page.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(label, 1);
    return row;
}

// Builds the pinned block: the device square, the names, the status line and the sync-all block.
// The block is placed at the right of the row on a wide page and below it on a narrow one, and it
// is created in just one of the two places, as m_syncAll can point to only one button.
QWidget* LocalSyncScreen::thisDeviceHeader(bool narrow)
{
    const auto l = AppLocalizations::of(this);
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("thisDeviceHeader"));
    header->setProperty("houseRole", QStringLiteral("surface"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* square = new QFrame;
    square->setObjectName(QStringLiteral("deviceSquare"));
    setScaledFixedSize(square, 48, 48);
    // The selector names the object, so the fill and the rounded corners apply to the square alone
    // and are not passed on to the icon label inside it.
    styleWithTheme(square, [](const AppTheme& t) {
        return QStringLiteral("#deviceSquare{background:%1;border-radius:%2px;}")
            .arg(t.scheme.primaryContainer.name())
            .arg(currentAppearance().cornerRadius());
    });
    auto* squareLayout = new QVBoxLayout(square);
    squareLayout->setContentsMargins(0, 0, 0, 0);
    auto* laptop = new IconLabel(QStringLiteral("laptop"), 26);
    laptop->setColorRule([](const AppTheme& t) { return t.scheme.onPrimaryContainer; });
    squareLayout->addWidget(laptop, 0, Qt::AlignCenter);
    row->addWidget(square, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    QToolButton* edit = iconToolButton(QStringLiteral("edit"), l.text(key::editAppTitle), 16);
    edit->setObjectName(QStringLiteral("editDeviceName"));
    // The host callback is tested at the click, not here, so the button is present even without
    // one and pressing it then has no effect.
    connect(edit, &QToolButton::clicked, this, [this] {
        if (m_s.editVaultTitle) {
            m_tasks.start(m_s.editVaultTitle(this), "editing the device name");
        }
    });
    const QString deviceName = m_s.sync->localDeviceName().value_or(l.text(key::thisDevice));
    const auto vaultTitle = shownVaultTitle();
    auto* deviceLine = new QHBoxLayout;
    deviceLine->setSpacing(6);
    // The larger style goes to whichever name leads. With the vault title \"Home\" on a device
    // named \"Laptop\", \"Home\" is large with the edit button beside it, and \"Laptop\" follows
    // below in muted body text. Without a vault title \"Laptop\" itself is large and has the
    // button.
    auto* nameLabel = new ThemedLabel(deviceName, vaultTitle ? TextRole::bodyMedium : TextRole::titleLarge,
                                      vaultTitle ? muted() : ThemeColor());
    nameLabel->setObjectName(QStringLiteral("thisDeviceName"));
    if (vaultTitle) {
        auto* titleLine = new QHBoxLayout;
        auto* titleLabel = new ThemedLabel(*vaultTitle, TextRole::titleLarge);
        titleLabel->setObjectName(QStringLiteral("thisDeviceVaultTitle"));
        titleLine->addWidget(titleLabel);
        titleLine->addWidget(edit);
        titleLine->addStretch(1);
        texts->addLayout(titleLine);
        deviceLine->addWidget(nameLabel);
    } else {
        deviceLine->addWidget(nameLabel);
        deviceLine->addWidget(edit);
    }
    // The code is optional; without one the chip is left out and the line holds only the name and
    // perhaps the button.
    if (const auto code = m_s.sync->localShortCode()) {
        deviceLine->addWidget(new DeviceCodeChip(*code));
    }
    deviceLine->addStretch(1);
    texts->addLayout(deviceLine);
    texts->addSpacing(2);
    texts->addWidget(statusRow());
    row->addLayout(texts, 1);
    if (!narrow) {
        row->addSpacing(12);
        row->addWidget(syncAllBlock(false), 0, Qt::AlignVCenter);
    }
    column->addLayout(row);
    if (narrow) {
        column->addWidget(syncAllBlock(true));
    }
    return header;
}

// Shows the sync-all button with its menu, and the counts of devices and people. The stacked form
// puts the two in one row across the page, the other form puts the counts under the button at the
// right edge.
QWidget* LocalSyncScreen::syncAllBlock(bool stacked)
{
    const auto l = AppLocalizations::of(this);
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("syncAllBlock"));
    auto* split = new SplitActionButton(
        l.text(key::localSyncSyncAll), QStringLiteral("sync"),
        [this] { m_tasks.start(syncAll(), "syncing all"); },
        [l] {
            return std::vector<SplitMenuEntry>{{QStringLiteral("sync_disabled"),
                                                l.text(key::disableLocalSync), QStringLiteral("disable"),
                                                true}};
        },
        [this](const QVariant& value) {
            if (value.toString() == QLatin1String("disable")) {
                m_tasks.start(confirmDisable(), "disabling local sync");
            } else if (value.toString() == QLatin1String("help")) {
                openNetworkHelp();
            }
        },
        currentAppearance().cornerRadius(), l.text(key::localSyncSyncAllTooltip),
        l.text(key::lockLogoutMoreOptions));
    // Contacts are people this device can reach itself; the second number is people whose
    // connection another own device holds. They are counted apart because only the first kind can
    // be synced from here.
    const int contacts = m_s.people ? int(m_s.people->contacts().size()) : 0;
    const int siblings = m_s.people ? int(m_s.people->siblingManagedShareUsers().size()) : 0;
    const int devices = int(m_s.sync->pairedDevices().size());
    // Only the main part is disabled, so the menu with its entry to turn sync off can still be
    // opened during a sync or with no peers. People held by another device do not enable the
    // button, as syncAll() does not reach them: with 0 devices, 0 contacts and 2 such people the
    // line counts 2 people while the button is off.
    split->mainPart()->setEnabled((devices > 0 || contacts > 0) && !isBusy());
    m_syncAll = split;
    auto* counts = new ThemedLabel(l.format(key::localSyncDeviceCount, devices) + syncLineSeparator() +
                                       l.format(key::localSyncPersonCount, contacts + siblings),
                                   TextRole::bodySmall, muted());
    counts->setObjectName(QStringLiteral("syncCounts"));
    if (stacked) {
        auto* row = new QHBoxLayout(block);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        // In the row the counts give way to the button: their width is ignored by the layout and
        // they take what is left.
        counts->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(counts, 1);
        row->addWidget(split);
    } else {
        auto* col = new QVBoxLayout(block);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(4);
        col->addWidget(split, 0, Qt::AlignRight);
        col->addWidget(counts, 0, Qt::AlignRight);
    }
    return block;
}

QWidget* LocalSyncScreen::networkHelpCard()
{
    const auto l = AppLocalizations::of(this);
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("networkHelpCard"));
    styleWithTheme(frame, [](const AppTheme& t) {
        // Falls back to the plain surface colour in schemes that do not define the raised one.
        const QColor fill =
            t.scheme.surfaceContainerHighest.isValid() ? t.scheme.surfaceContainerHighest : t.scheme.surface;
        return QStringLiteral("#networkHelpCard{background:%1;border-radius:%2px;}")
            .arg(fill.name())
            .arg(currentAppearance().cornerRadius());
    });
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 12, 12, 12);
    auto* top = new QHBoxLayout;
    auto* wifi = new IconLabel(QStringLiteral("wifi_off"), 22);
    wifi->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    top->addWidget(wifi);
    top->addWidget(new ThemedLabel(l.text(key::localSyncNetworkBlockedTitle), TextRole::titleSmall, {}, 600),
                   1);
    QToolButton* close = iconToolButton(QStringLiteral("close"), l.text(key::dismiss), 18);
    close->setObjectName(QStringLiteral("networkHelpClose"));
    connect(close, &QToolButton::clicked, this, [this] {
        m_networkHelpDismissed = true;
        rebuild();
    });
    top->addWidget(close);
    column->addLayout(top);
    auto* body = new ThemedLabel(l.text(key::localSyncNetworkBlockedBody), TextRole::bodySmall, muted());
    body->setObjectName(QStringLiteral("networkHelpBody"));
    body->setWordWrap(true);
    column->addWidget(body);
    // The port is named only while the server listens: it is picked from a range at each start.
    // It goes in as text, in ASCII digits, since the user types it into a firewall tool.
    const std::optional<int> port = m_s.sync->serverPort();
    const QString firewallStep =
        port ? l.format(key::localSyncNetworkBlockedFirewallStep, QString::number(*port))
             : l.text(key::localSyncNetworkBlockedFirewallStepNoPort);
    // No button: this desktop has no settings address a firewall or network panel answers to.
    for (const auto& [icon, name, text] :
         {std::tuple{QStringLiteral("shield"), QStringLiteral("networkHelpFirewallStep"), firewallStep},
          std::tuple{QStringLiteral("lan"), QStringLiteral("networkHelpNetworkStep"),
                     l.text(key::localSyncNetworkBlockedNetworkStep)}}) {
        // Each pass makes one row out of a tuple of icon, object name and text. The icon is
        // aligned to the top so that it stays beside the first line when the text wraps.
        auto* step = new QHBoxLayout;
        auto* glyph = new IconLabel(icon, 18);
        glyph->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
        step->addWidget(glyph, 0, Qt::AlignTop);
        auto* label = new ThemedLabel(text, TextRole::bodySmall);
        label->setObjectName(name);
        label->setWordWrap(true);
        step->addWidget(label, 1);
        column->addLayout(step);
    }
    return frame;
}

// Both flags are needed. The request shows the card when the network does not look blocked, and
// clearing the dismissal brings it back after the user has closed it earlier.
void LocalSyncScreen::openNetworkHelp()
{
    m_networkHelpRequested = true;
    m_networkHelpDismissed = false;
    rebuild();
}

// ---------------------------------------------------------------- sync all, refresh, disable

QCoro::Task<void> LocalSyncScreen::syncAll()
{
    // Syncs the devices first and the people after them. The flag is set and the page rebuilt
    // before the first wait, so the button is disabled and the spinner visible from the start.
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    m_syncingAll = true;
    rebuild();
    try {
        co_await m_s.sync->syncWithAllDevices();
        alive.check();
        // The contacts are looked at after the device sync, so the list is the one that holds at
        // this point and not the one from before the wait. With no contacts there is no share
        // message at all, instead of one about 0 of 0.
        if (m_s.people && !m_s.people->contacts().isEmpty()) {
            const syncui::ShareSyncTally tally = co_await m_s.people->syncWithAllContacts();
            alive.check();
            showMessage(shareUpdateMessage(l, tally.delivered, tally.total));
        }
    } catch (const std::exception&) {
        // The check comes first here too, because the screen may have gone while the sync was
        // waiting. After it the flag has to be cleared before the exception is passed on: left
        // set, it would make isBusy() true for good and keep the button disabled.
        alive.check();
        m_syncingAll = false;
        rebuild();
        throw;
    }
    m_syncingAll = false;
    rebuild();
}

QCoro::Task<void> LocalSyncScreen::refreshAll()
{
    // The keyboard refresh does the same two syncs as syncAll() but leaves m_syncingAll alone and
    // shows no result message. Progress is seen only through what the two sources report.
    const auto alive = m_tasks.guard();
    co_await m_s.sync->syncWithAllDevices();
    alive.check();
    if (m_s.people) {
        co_await m_s.people->syncWithAllContacts();
    }
}

QCoro::Task<void> LocalSyncScreen::confirmDisable()
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    auto* text = new ThemedLabel(l.text(key::disableLocalSyncConfirm), TextRole::bodyMedium);
    text->setWordWrap(true);
    auto* cancel = dialogButton(l.text(key::cancel), false);
    cancel->setObjectName(QStringLiteral("disableCancel"));
    auto* confirm = dialogButton(l.text(key::disableLocalSync), true);
    confirm->setObjectName(QStringLiteral("disableConfirm"));
    confirm->setProperty("variant", QStringLiteral("filled"));
    const RouteResult answer =
        co_await AppDialog::show(this, l.text(key::disableLocalSync), text, {cancel, confirm});
    alive.check();
    // The answer is empty when the dialog closes without a button, and that counts as cancel. Only
    // the confirm button carries true.
    if (answer && answer->toBool()) {
        co_await m_s.sync->disableLocalSync();
    }
}

// ---------------------------------------------------------------- devices

QWidget* LocalSyncScreen::devicesSection()
{
    const auto l = AppLocalizations::of(this);
    LocalSyncViewModel& vm = *m_s.sync;
    // Taken once before the loop, so all tiles are judged by the same set of failures.
    const auto failures = vm.syncFailures();
    std::vector<PeerEntry> entries;
    for (const db::AllowedDevice& d : vm.pairedDevices()) {
        // Copied because the callbacks of the tile run later, when the loop's record no longer
        // exists. They carry the id alone and look the device up again when they run.
        const QString id = d.deviceId;
        const bool online = vm.isDeviceOnline(id);
        // Only a failure that calls for pairing again marks the tile. Any other reason leaves it
        // with its plain online or offline state.
        const bool rePair =
            failures.contains(id) && failures.value(id).reason == syncui::SyncFailureReason::rePairNeeded;
        auto* tile = new SyncDeviceTile(
            d, online, vm.isDeviceSyncing(id), vm.appVersionOf(id), rePair,
            [this, id] { m_tasks.start(syncWithDevice(id, false), "syncing a device"); },
            [this, id] { rePairDevice(id); }, [this, id] { showDeviceSheet(id); });
        // The need to pair again outranks the connection: a device that is online but has to be
        // paired again is listed as needing attention. The sheet of the device and contactHealth()
        // follow the same rule.
        const SyncPeerHealth health =
            rePair ? SyncPeerHealth::attention : (online ? SyncPeerHealth::online : SyncPeerHealth::offline);
        entries.push_back({health, d.lastSyncAt, d.vaultTitle.value_or(d.deviceName), tile});
    }
    auto* section = new SyncPeerSection(
        l.text(key::myDevices), QStringLiteral("add"), l.text(key::localSyncAddDevice),
        [this] { openPairing({}); }, sortedTiles(entries), l.text(key::localSyncNoDevices), m_devicesExpanded,
        [this](bool expanded) {
            m_devicesExpanded = expanded;
            // rebuild() deletes the section that is calling this function, so it is left to the
            // next turn of the event loop, when the call has returned. The state is stored first,
            // as the new section reads it from the member.
            QTimer::singleShot(0, this, &LocalSyncScreen::rebuild);
        });
    section->setObjectName(QStringLiteral("devicesSection"));
    return section;
}

// The id is taken by value because the coroutine outlives the call that starts it; a reference
// could point to a string that is gone after the first wait.
QCoro::Task<void> LocalSyncScreen::syncWithDevice(QString deviceId, bool fullSync)
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    // The tile can be older than the connection, so the state is asked for again at the click. An
    // offline device gets a message at once and no attempt is made.
    if (!m_s.sync->isDeviceOnline(deviceId)) {
        showMessage(l.text(key::deviceOffline));
        co_return;
    }
    try {
        const sync::SyncResult result = fullSync ? co_await m_s.sync->fullSyncWithDevice(deviceId)
                                                 : co_await m_s.sync->syncWithDevice(deviceId);
        alive.check();
        showMessage(syncResultMessage(l, result));
    } catch (const std::exception& e) {
        // The guard is checked before the message, as it needs the living screen. The error ends
        // here as a message and is not passed on to the task scope.
        alive.check();
        showMessage(l.format(key::syncFailedDetails, userMessage(e, l)));
    }
}

// Pairing again needs the device as it is discovered on the network now, not the stored record. If
// discovery does not know it, the user is told that it is offline and no dialog opens.
void LocalSyncScreen::rePairDevice(const QString& deviceId)
{
    const auto device = m_s.sync->getDiscoveredDevice(deviceId);
    if (!device) {
        showMessage(AppLocalizations::of(this).text(key::deviceOffline));
        return;
    }
    PairingDialogOptions o;
    o.preSelectedDevice = device;
    openPairing(o);
}

void LocalSyncScreen::showDeviceSheet(const QString& deviceId)
{
    auto* sheet = new SyncPeerSheet;
    sheet->setObjectName(QStringLiteral("deviceSheet"));
    QPointer<SyncPeerSheet> guard(sheet);
    // Fills the sheet from the current state and runs again on each change while the sheet is
    // open. It captures the id and not the record, since a captured record would keep showing the
    // values from when the sheet was opened.
    auto fill = [this, guard, deviceId] {
        if (!guard) {
            return;
        }
        const auto l = AppLocalizations::of(this);
        LocalSyncViewModel& vm = *m_s.sync;
        std::optional<db::AllowedDevice> device;
        for (const db::AllowedDevice& d : vm.pairedDevices()) {
            if (d.deviceId == deviceId) {
                device = d;
            }
        }
        // The device can be removed while its sheet is open. There is nothing left to describe
        // then, so the sheet gets no header and no actions, and none of the old callbacks remain.
        if (!device) {
            guard->setContent(nullptr, {});
            return;
        }
        const bool online = vm.isDeviceOnline(deviceId);
        // Leaves out the case of a running sync: a device that is online and syncing keeps its
        // descriptions, but sync and full sync cannot be started a second time from here.
        const bool ready = online && !vm.isDeviceSyncing(deviceId);
        const auto failures = vm.syncFailures();
        const bool rePair = failures.contains(deviceId) &&
                            failures.value(deviceId).reason == syncui::SyncFailureReason::rePairNeeded;
        SyncPeerSummaryData header =
            SyncDeviceTile::summaryOf(*device, online, vm.appVersionOf(deviceId), rePair);
        header.titleStyle = TextRole::titleMedium;
        // The name is copied into the removal callback below, so the question can still name the
        // device once the sheet has closed.
        const QString name = device->vaultTitle.value_or(device->deviceName);
        PeerSheetSpec spec;
        spec.online = online;
        spec.ready = ready;
        spec.autoSync = device->autoSync;
        spec.syncDesc = key::localSyncSyncNowDesc;
        spec.autoSyncDesc = key::localSyncAutoSyncDeviceDesc;
        spec.fullSyncDesc = key::localSyncFullSyncDeviceDesc;
        spec.removeIcon = QStringLiteral("delete_outline");
        spec.removeTitle = key::removeDevice;
        spec.removeDesc = key::localSyncRemoveDeviceDesc;
        spec.sync = [this, deviceId] { m_tasks.start(syncWithDevice(deviceId, false), "syncing a device"); };
        spec.fullSync = [this, deviceId] {
            m_tasks.start(syncWithDevice(deviceId, true), "syncing a device in full");
        };
        spec.rePair = [this, deviceId] { rePairDevice(deviceId); };
        spec.remove = [this, deviceId, name] {
            m_tasks.start(confirmRemoveDevice(deviceId, name), "removing a device");
        };
        spec.setAutoSync = [this, deviceId](bool on) {
            m_tasks.start(m_s.sync->setAutoSync(deviceId, on), "switching automatic sync");
        };
        const QList<QWidget*> actions = peerSheetActions(l, guard, spec);
        guard->setContent(new SyncPeerSummary(header), actions);
    };
    // Filled once by hand, as the signal reports only later changes. The connection has the sheet
    // as its context and ends with it, so fill does not run for a sheet that has been destroyed.
    fill();
    connect(m_s.sync, &LocalSyncViewModel::changed, sheet, fill);
    m_tasks.start(SyncPeerSheet::show(this, sheet), "showing a device");
}

// Offers two kinds of removal, each explained in the dialog, and passes the choice to
// removeDevice() as a flag: true for everywhere, false for disconnecting this device only.
QCoro::Task<void> LocalSyncScreen::confirmRemoveDevice(QString deviceId, QString name)
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* question = new ThemedLabel(l.format(key::removeDeviceChoice, name), TextRole::bodyMedium);
    question->setWordWrap(true);
    column->addWidget(question);
    for (const auto& [title, hint] :
         {std::pair{key::disconnectDeviceAction, key::disconnectDeviceHint},
          std::pair{key::removeDeviceEverywhereAction, key::removeDeviceEverywhereHint}}) {
        column->addWidget(new ThemedLabel(l.text(title), TextRole::titleSmall));
        auto* hintLabel = new ThemedLabel(l.text(hint), TextRole::bodySmall, muted());
        hintLabel->setWordWrap(true);
        column->addWidget(hintLabel);
    }
    // Cancel carries an invalid value because false is already taken by the disconnect button.
    // With three answers, true and false alone would not be enough.
    auto* cancel = dialogButton(l.text(key::cancel), QVariant());
    cancel->setObjectName(QStringLiteral("removeCancel"));
    auto* everywhere = dialogButton(l.text(key::removeDeviceEverywhereAction), true, ButtonTone::destructive);
    everywhere->setObjectName(QStringLiteral("removeEverywhere"));
    auto* disconnect = dialogButton(l.text(key::disconnectDeviceAction), false);
    disconnect->setObjectName(QStringLiteral("removeDisconnect"));
    disconnect->setProperty("variant", QStringLiteral("filled"));
    const RouteResult answer =
        co_await AppDialog::show(this, l.text(key::removeDevice), content, {cancel, everywhere, disconnect});
    alive.check();
    // Validity has to be tested before toBool(), which gives false for an invalid value too:
    // without this test, cancelling would disconnect the device. An empty answer, from a dialog
    // closed without a button, ends here as well.
    if (!answer || !answer->isValid()) {
        co_return;
    }
    co_await m_s.sync->removeDevice(deviceId, answer->toBool());
}

// ---------------------------------------------------------------- people

namespace {

// Whether the contact must be paired again is asked first, so such a contact needs attention even
// while it is online.
SyncPeerHealth contactHealth(const db::SharingContact& c, const syncui::SyncPeopleSource& people)
{
    if (people.contactNeedsRePair(c.contactId)) {
        return SyncPeerHealth::attention;
    }
    return people.isContactOnline(c.contactId) ? SyncPeerHealth::online : SyncPeerHealth::offline;
}

SyncPeerSummaryData contactSummary(const db::SharingContact& c, const syncui::SyncPeopleSource& people,
                                   const AppLocalizations& l)
{
    SyncPeerSummaryData s;
    s.icon = QStringLiteral("person");
    const SharingContactLabels labels(c);
    s.title = labels.displayTitle();
    s.subtitle = labels.deviceLine();
    s.health = contactHealth(c, people);
    // When pairing again is needed, that message replaces the whole line. Otherwise the line is
    // joined from the parts that apply: the connection is always there, the last sync only if a
    // time is known, and automatic sync only when it is off, the case worth pointing out.
    if (s.health == SyncPeerHealth::attention) {
        s.statusLine = l.text(key::syncStatusDeviceRePairNeeded);
    } else {
        QStringList parts{l.text(people.isContactOnline(c.contactId) ? key::online : key::offline)};
        if (c.lastSeenAt) {
            parts << l.format(key::lastSynced, formatSyncRelative(*c.lastSeenAt, l));
        }
        if (!c.autoSync) {
            parts << l.text(key::localSyncAutoSyncOff);
        }
        s.statusLine = parts.join(syncLineSeparator());
    }
    s.shortCode = deviceShortCode(c.contactId);
    s.appVersion = people.appVersionOf(c.contactId);
    return s;
}

// Describes a person through the contact that another own device holds. The title comes from the
// person, while the device name, code, version and connection state come from the bridge.
SyncPeerSummaryData siblingSummary(const syncui::SharingUser& person, const db::SharingContact& bridge,
                                   const syncui::SyncPeopleSource& people, const AppLocalizations& l)
{
    SyncPeerSummaryData s;
    s.icon = QStringLiteral("person");
    s.title = person.displayLabel();
    s.subtitle = bridge.contactName;
    s.shortCode = deviceShortCode(bridge.contactId);
    s.appVersion = people.appVersionOf(bridge.contactId);
    const bool online = people.isContactOnline(bridge.contactId);
    s.health = online ? SyncPeerHealth::online : SyncPeerHealth::offline;
    // If no label is found for the holding device, the line says in general words that the share
    // runs through another device.
    const auto holder = people.ownDeviceLabel(bridge.heldByDeviceId.value_or(QString()));
    s.statusLine = l.text(online ? key::online : key::offline) + syncLineSeparator() +
                   (holder ? l.format(key::shareConnectedVia, *holder) : l.text(key::sharedViaOtherDevice));
    return s;
}

} // namespace

// Lists contacts of this device together with people connected through another one. Without a
// people source the section is still built, with its empty text and the button to add someone.
QWidget* LocalSyncScreen::peopleSection()
{
    const auto l = AppLocalizations::of(this);
    std::vector<PeerEntry> entries;
    if (m_s.people) {
        syncui::SyncPeopleSource& people = *m_s.people;
        for (const db::SharingContact& c : people.contacts()) {
            const QString id = c.contactId;
            const bool online = people.isContactOnline(id);
            // The banner appears whenever pairing again is needed, but its button works only while
            // the contact is online, because rePairSharingContact() needs a discovered device.
            // Offline it gets an empty function.
            std::optional<RePairBannerData> banner;
            if (people.contactNeedsRePair(id)) {
                banner =
                    RePairBannerData{l.text(key::sharingContactRePairNeeded), l.text(key::rePair),
                                     online ? std::function<void()>([this, id] { rePairSharingContact(id); })
                                            : std::function<void()>()};
            }
            auto* tile = new SyncPeerTile(
                contactSummary(c, people, l), people.isContactSyncing(id),
                online ? std::function<void()>(
                             [this, id] { m_tasks.start(syncContact(id, false), "syncing shares"); })
                       : std::function<void()>(),
                [this, id] { showContactSheet(id); }, banner);
            tile->setObjectName(QStringLiteral("contact-") + id);
            // This name is used for sorting only; the title on the tile comes from
            // contactSummary(). An email that is present but blank is passed over in favour of the
            // contact's name.
            const QString name =
                c.contactEmail && !c.contactEmail->isEmpty() ? *c.contactEmail : c.contactName;
            entries.push_back({contactHealth(c, people), c.lastSeenAt, name, tile});
        }
        for (const syncui::SharingUser& person : people.siblingManagedShareUsers()) {
            // A person without a contact has no device to describe and nothing to connect through,
            // so no tile is made.
            const auto bridge = bridgeOf(person);
            if (!bridge) {
                continue;
            }
            const QString hash = person.userIdHash;
            const SyncPeerSummaryData summary = siblingSummary(person, *bridge, people, l);
            // No sync callback is given, since this device does not hold the connection. Pressing
            // the tile opens a sheet that finds the person again by the hash.
            auto* tile = new SyncPeerTile(summary, false, {}, [this, hash] { showSiblingUserSheet(hash); });
            tile->setObjectName(QStringLiteral("person-") + hash);
            entries.push_back({summary.health, bridge->lastSeenAt, person.displayLabel(), tile});
        }
    }
    auto* section = new SyncPeerSection(
        l.text(key::sharedWithUsers), QStringLiteral("person_add"), l.text(key::localSyncAddPerson),
        [this] { showAddPersonSheet(); }, sortedTiles(entries), l.text(key::localSyncNoPeople),
        m_peopleExpanded,
        [this](bool expanded) {
            m_peopleExpanded = expanded;
            QTimer::singleShot(0, this, &LocalSyncScreen::rebuild);
        });
    section->setObjectName(QStringLiteral("peopleSection"));
    return section;
}

// Either sends every shared item again or does the ordinary sync; both return the same tally, so
// one message serves for the two. m_s.people must be set, which holds for the callers here: the
// tiles and the sheet exist only with a people source. Errors are not caught and go to the task
// scope.
QCoro::Task<void> LocalSyncScreen::syncContact(QString contactId, bool everything)
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    const syncui::ShareSyncTally tally = everything
                                             ? co_await m_s.people->pushAllSharedItemsToContact(contactId)
                                             : co_await m_s.people->syncWithContact(contactId);
    alive.check();
    showMessage(shareUpdateMessage(l, tally.delivered, tally.total));
}

// The counterpart of rePairDevice() for a person: it sets the sharing type, so that the dialog
// does not pair the other side as one of the user's own devices.
void LocalSyncScreen::rePairSharingContact(const QString& contactId)
{
    const auto device = m_s.people ? m_s.people->getDiscoveredSharingDevice(contactId) : std::nullopt;
    if (!device) {
        showMessage(AppLocalizations::of(this).text(key::deviceOffline));
        return;
    }
    PairingDialogOptions o;
    o.preSelectedDevice = device;
    o.pairingType = QStringLiteral("sharing");
    o.liveSharingDevices = true;
    openPairing(o);
}

void LocalSyncScreen::showContactSheet(const QString& contactId)
{
    // Works like showDeviceSheet(), with the people source in place of the view model. The source
    // is tested once here, and fill can then use it without a test.
    if (!m_s.people) {
        return;
    }
    auto* sheet = new SyncPeerSheet;
    sheet->setObjectName(QStringLiteral("contactSheet"));
    QPointer<SyncPeerSheet> guard(sheet);
    auto fill = [this, guard, contactId] {
        if (!guard) {
            return;
        }
        const auto l = AppLocalizations::of(this);
        syncui::SyncPeopleSource& people = *m_s.people;
        std::optional<db::SharingContact> contact;
        for (const db::SharingContact& c : people.contacts()) {
            if (c.contactId == contactId) {
                contact = c;
            }
        }
        // The contact may have been removed since the last fill; the sheet is emptied so that its
        // actions cannot be used on an id that is no longer listed.
        if (!contact) {
            guard->setContent(nullptr, {});
            return;
        }
        const bool online = people.isContactOnline(contactId);
        const bool ready = online && !people.isContactSyncing(contactId);
        SyncPeerSummaryData header = contactSummary(*contact, people, l);
        header.titleStyle = TextRole::titleMedium;
        const QString name = contact->contactName;
        PeerSheetSpec spec;
        spec.online = online;
        spec.ready = ready;
        spec.autoSync = contact->autoSync;
        spec.syncDesc = key::localSyncSyncNowDesc;
        spec.autoSyncDesc = key::localSyncAutoSyncPersonDesc;
        spec.fullSyncDesc = key::localSyncFullSyncPersonDesc;
        spec.removeIcon = QStringLiteral("person_remove");
        spec.removeTitle = key::removeSharingContact;
        spec.removeDesc = key::localSyncRemovePersonDesc;
        spec.sync = [this, contactId] { m_tasks.start(syncContact(contactId, false), "syncing shares"); };
        spec.fullSync = [this, contactId] {
            m_tasks.start(syncContact(contactId, true), "resending shares");
        };
        spec.rePair = [this, contactId] { rePairSharingContact(contactId); };
        spec.remove = [this, contactId, name] {
            // The false says that the id is that of one contact and not of a whole person.
            m_tasks.start(confirmRemoveSharingContact(contactId, name, false), "removing a contact");
        };
        spec.setAutoSync = [this, contactId](bool on) {
            m_tasks.start(m_s.people->setContactAutoSync(contactId, on), "switching automatic share sync");
        };
        const QList<QWidget*> actions = peerSheetActions(l, guard, spec);
        guard->setContent(new SyncPeerSummary(header), actions);
    };
    fill();
    connect(m_s.people, &syncui::SyncPeopleSource::changed, sheet, fill);
    m_tasks.start(SyncPeerSheet::show(this, sheet), "showing a contact");
}

void LocalSyncScreen::showSiblingUserSheet(const QString& userIdHash)
{
    if (!m_s.people) {
        return;
    }
    auto* sheet = new SyncPeerSheet;
    sheet->setObjectName(QStringLiteral("siblingSheet"));
    QPointer<SyncPeerSheet> guard(sheet);
    // The person is looked up by hash and the bridge chosen again at each fill, because the
    // contacts behind a person can change while the sheet is open. A missing person and a person
    // without contacts are treated alike.
    auto fill = [this, guard, userIdHash] {
        if (!guard) {
            return;
        }
        const auto l = AppLocalizations::of(this);
        syncui::SyncPeopleSource& people = *m_s.people;
        std::optional<syncui::SharingUser> person;
        for (const syncui::SharingUser& u : people.siblingManagedShareUsers()) {
            if (u.userIdHash == userIdHash) {
                person = u;
            }
        }
        const auto bridge = person ? bridgeOf(*person) : std::nullopt;
        if (!bridge) {
            guard->setContent(nullptr, {});
            return;
        }
        const bool online = people.isContactOnline(bridge->contactId);
        SyncPeerSummaryData header = siblingSummary(*person, *bridge, people, l);
        header.titleStyle = TextRole::titleMedium;
        const QString label = person->displayLabel();
        // These actions are not taken from peerSheetActions(): sync, automatic sync and pairing
        // again belong to the device that holds the connection. What can be done here is to move
        // the connection, which needs the contact online, or to remove the person, which does not.
        QList<QWidget*> actions{
            new SyncPeerSheetAction(
                QStringLiteral("swap_horiz"), l.text(key::switchSharingToThisDevice),
                online ? l.text(key::localSyncSwitchSharingDesc) : l.text(key::localSyncNeedsOnline),
                online ? std::function<void()>([this, guard, userIdHash] {
                    if (guard) {
                        closeRoute(guard);
                    }
                    m_tasks.start(confirmSwitchConnection(userIdHash), "moving a connection");
                })
                       : std::function<void()>()),
            syncDivider(),
            new SyncPeerSheetAction(
                QStringLiteral("link_off"), l.text(key::removeSharingContact),
                l.text(key::localSyncRemovePersonDesc),
                [this, guard, userIdHash, label] {
                    if (guard) {
                        closeRoute(guard);
                    }
                    // With true, the id passed on is the person's hash, and removal goes to
                    // removeUser() instead of removeContact().
                    m_tasks.start(confirmRemoveSharingContact(userIdHash, label, true), "removing a person");
                },
                true),
        };
        guard->setContent(new SyncPeerSummary(header), actions);
    };
    fill();
    connect(m_s.people, &syncui::SyncPeopleSource::changed, sheet, fill);
    m_tasks.start(SyncPeerSheet::show(this, sheet), "showing a person");
}

// The meaning of id depends on wholeUser: the hash of a person when true, the id of a single
// contact when false. The two must be passed as a matching pair, since both are plain strings and
// the compiler cannot tell them apart.
QCoro::Task<void> LocalSyncScreen::confirmRemoveSharingContact(QString id, QString name, bool wholeUser)
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    auto* text = new ThemedLabel(l.format(key::removeSharingContactConfirm, name), TextRole::bodyMedium);
    text->setWordWrap(true);
    auto* cancel = dialogButton(l.text(key::cancel), false);
    auto* remove = dialogButton(l.text(key::remove), true, ButtonTone::destructive);
    remove->setObjectName(QStringLiteral("removeContactConfirm"));
    const RouteResult answer =
        co_await AppDialog::show(this, l.text(key::removeSharingContact), text, {cancel, remove});
    alive.check();
    if (!answer || !answer->toBool()) {
        co_return;
    }
    if (wholeUser) {
        co_await m_s.people->removeUser(id);
    } else {
        co_await m_s.people->removeContact(id);
    }
}

// Two of the user's devices each hold a connection to one person: the user keeps one. One prompt
// at a time; events that arrive while it is open are dropped (the next own-device sync reports the
// conflict again while it lasts).
QCoro::Task<void> LocalSyncScreen::promptGatewayConflict(QList<db::SharingContact> contacts)
{
    // These tests come before the flag is set, so a call that is turned away leaves the flag of
    // the open prompt alone. With fewer than two contacts there is nothing to choose between.
    if (m_gatewayPromptOpen || contacts.size() < 2 || !m_s.people) {
        co_return;
    }
    // Set before the first wait, as a second signal can arrive while the dialog is open. Each way
    // out after this line has to clear it while the screen exists, or no later conflict would be
    // shown.
    m_gatewayPromptOpen = true;
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    QString person = contacts.first().contactName;
    // The person is named by the first contact that has an email, whichever place it has in the
    // list. If the first contact has none and the second does, the second's is used; if none has
    // one, the name of the first contact stays.
    for (const db::SharingContact& c : contacts) {
        if (c.contactEmail && !c.contactEmail->isEmpty()) {
            person = *c.contactEmail;
            break;
        }
    }
    auto* text = new ThemedLabel(l.format(key::gatewayConflictMessage, person), TextRole::bodyMedium);
    text->setWordWrap(true);
    QList<QWidget*> keep;
    for (const db::SharingContact& c : contacts) {
        // Each button carries the id of the contact to keep, so the dialog's answer can be passed
        // on directly.
        auto* button = dialogButton(l.format(key::gatewayConflictKeep, c.contactName), c.contactId);
        button->setObjectName(QStringLiteral("gatewayKeep"));
        keep.append(button);
    }
    try {
        const RouteResult chosen =
            co_await AppDialog::show(this, l.text(key::gatewayConflictTitle), text, keep, false);
        alive.check();
        if (chosen && !chosen->toString().isEmpty()) {
            co_await m_s.people->resolveGatewayConflict(chosen->toString());
            alive.check();
        }
    } catch (...) {
        // The flag is a member, so it is written only while the screen is alive. ownerAlive() is
        // asked instead of check() to keep the way to the rethrow below open, which passes on the
        // original exception.
        if (alive.ownerAlive()) {
            m_gatewayPromptOpen = false;
        }
        throw;
    }
    m_gatewayPromptOpen = false;
}

QCoro::Task<void> LocalSyncScreen::confirmSwitchConnection(QString userIdHash)
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    std::optional<syncui::SharingUser> person;
    for (const syncui::SharingUser& u : m_s.people->siblingManagedShareUsers()) {
        if (u.userIdHash == userIdHash) {
            person = u;
        }
    }
    const auto bridge = person ? bridgeOf(*person) : std::nullopt;
    // Each step depends on the one before: no person means no bridge, and no bridge means no
    // device. One test of the last value therefore covers all three, and past it person is known
    // to be set.
    const auto device = bridge ? m_s.people->getDiscoveredSharingDevice(bridge->contactId) : std::nullopt;
    if (!device) {
        showMessage(l.text(key::switchSharingNeedsOnline));
        co_return;
    }
    auto* text =
        new ThemedLabel(l.format(key::switchSharingMessage, person->displayLabel()), TextRole::bodyMedium);
    text->setWordWrap(true);
    auto* cancel = dialogButton(l.text(key::cancel), false);
    auto* use = dialogButton(l.text(key::switchSharingToThisDevice), true);
    use->setProperty("variant", QStringLiteral("filled"));
    const RouteResult answer =
        co_await AppDialog::show(this, l.text(key::switchSharingTitle), text, {cancel, use});
    alive.check();
    if (answer && answer->toBool()) {
        PairingDialogOptions o;
        o.pairingType = QStringLiteral("sharing");
        o.preSelectedDevice = device;
        // Tells the dialog that this pairing moves an existing connection. That is the one
        // difference from pairing this person's device again, apart from the live device list.
        o.bridgeMove = true;
        co_await PairingDialog::show(this, m_s, o);
    }
}

// Opens pairing for someone new. Contacts already connected to this device are excluded from the
// choice; to pair one of them again, rePairSharingContact() is used, which excludes nobody.
void LocalSyncScreen::openSetupSharing()
{
    PairingDialogOptions o;
    o.pairingType = QStringLiteral("sharing");
    o.liveSharingDevices = true;
    if (m_s.people) {
        for (const db::SharingContact& c : m_s.people->contacts()) {
            o.excludeDeviceIds.insert(c.contactId);
        }
    }
    openPairing(o);
}

void LocalSyncScreen::showAddPersonSheet()
{
    // Unlike the sheets about a peer, this one is filled once and not tied to a change signal, so
    // a change arriving while the user types does not replace the field.
    const auto l = AppLocalizations::of(this);
    auto* sheet = new SyncPeerSheet;
    sheet->setObjectName(QStringLiteral("addPersonSheet"));
    QPointer<SyncPeerSheet> guard(sheet);
    auto* header = new ThemedLabel(l.text(key::localSyncAddPerson), TextRole::titleMedium);
    auto* invite = new QWidget;
    auto* column = new QVBoxLayout(invite);
    column->setContentsMargins(16, 12, 16, 8);
    column->setSpacing(6);
    column->addWidget(new ThemedLabel(l.text(key::inviteByEmail), TextRole::titleSmall));
    auto* description = new ThemedLabel(l.text(key::inviteByEmailDesc), TextRole::bodySmall, muted());
    description->setWordWrap(true);
    column->addWidget(description);
    auto* row = new QHBoxLayout;
    auto* field = new QLineEdit(m_inviteEmail);
    field->setObjectName(QStringLiteral("inviteEmail"));
    field->setPlaceholderText(l.text(key::emailAddress));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    // The text is kept on the screen with each keystroke, because the field is destroyed with its
    // sheet. Closing the sheet halfway and opening it again brings the typed address back.
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { m_inviteEmail = text; });
    connect(field, &QLineEdit::returnPressed, this, &LocalSyncScreen::sendInvite);
    // Remembered so that sendInvite() can close the sheet through the field; the return key and
    // the button both end up there.
    m_inviteField = field;
    row->addWidget(field, 1);
    QToolButton* send = iconToolButton(QStringLiteral("send"), l.text(key::sendInvite), 22);
    send->setObjectName(QStringLiteral("sendInvite"));
    connect(send, &QToolButton::clicked, this, &LocalSyncScreen::sendInvite);
    row->addWidget(send);
    column->addLayout(row);
    sheet->setContent(
        header, {new SyncPeerSheetAction(QStringLiteral("wifi_tethering"), l.text(key::localSyncPairNearby),
                                         l.text(key::setupSharingDesc),
                                         [this, guard] {
                                             if (guard) {
                                                 closeRoute(guard);
                                             }
                                             openSetupSharing();
                                         }),
                 syncDivider(), invite});
    m_tasks.start(SyncPeerSheet::show(this, sheet), "adding a person");
}

void LocalSyncScreen::sendInvite()
{
    // trimmed() returns a string of its own, so clearing m_inviteEmail below does not touch the
    // address being sent. An input of spaces counts as empty and leaves the sheet open.
    const QString address = m_inviteEmail.trimmed();
    if (address.isEmpty()) {
        return;
    }
    if (m_inviteField) {
        closeRoute(m_inviteField);
    }
    m_inviteEmail.clear();
    const auto l = AppLocalizations::of(this);
    sharing::InviteService::LinkOpener opener = m_s.openLink;
    // A false result means that the invitation could not be opened. The message is shown on the
    // screen, since the sheet has been closed by then.
    if (!sharing::InviteService::sendInvite(address, l, opener)) {
        AppSnackBar::showError(this, l.text(key::couldNotLaunchEmail));
    }
}

} // namespace quorvan
