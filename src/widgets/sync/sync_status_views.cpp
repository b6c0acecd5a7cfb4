/*
 * Shows the state of syncing in two widgets that both follow the changed signal of
 * LocalSyncViewModel. The status dialog does not update its widgets one by one: each change
 * rebuilds its whole content from the view model and, if there is one, the people source, then
 * swaps it in. Its buttons start coroutines in the dialog's task scope, which retry a device sync
 * or close the dialog and open pairing. The activity indicator reacts only when the syncing state
 * flips, and then drives an endless rotation and an opacity fade.
 */
#include "widgets/sync/sync_status_views.h"

#include "foundation/l10n/app_localizations.h"
#include "services/app/device_info_service.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/sync/sync_peer_views.h"
#include "widgets/sync/sync_people_source.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

namespace key = l10n::key;

namespace {

// Filled by rebuild() and read once by peerRow(). A contact row leaves syncing, failure and rePair
// at their defaults, so it gets neither spinner nor button.
struct PeerRow {
    QString name;
    QString shortCode;
    QString icon;
    bool online = false;
    bool syncing = false;
    QString subtitle;
    std::optional<syncui::SyncFailure> failure;
    std::function<void()> rePair;
};

// One row of the status dialog: badge, name with short code, subtitle, progress or re-pair.
QWidget* peerRow(const PeerRow& r)
{
    // A failure outranks being online: a reachable device whose last sync failed shows attention.
    // The same value colours the badge and the subtitle, so the two agree.
    const SyncPeerHealth health =
        r.failure ? SyncPeerHealth::attention : (r.online ? SyncPeerHealth::online : SyncPeerHealth::offline);
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("statusRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(10);
    layout->addWidget(new SyncStatusBadge(r.icon, health));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    auto* name = new ThemedLabel(r.name, TextRole::bodyLarge);
    // Ignored drops the label's width hint, so a long name cannot widen the row; the stretch of 1
    // gives it what the code chip leaves over.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(name, 1);
    top->addWidget(new DeviceCodeChip(r.shortCode));
    texts->addLayout(top);
    auto* subtitle = new ThemedLabel(r.subtitle, TextRole::bodySmall,
                                     [health](const AppTheme& t) { return syncPeerHealthColor(t, health); });
    subtitle->setObjectName(QStringLiteral("statusRowSubtitle"));
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    // The spinner takes the button's place, so a re-pairing cannot be started from a row that is
    // syncing. The button also needs a non-empty rePair, because calling an empty std::function
    // throws.
    if (r.syncing) {
        layout->addWidget(new BusySpinner(16, 2));
    } else if (r.failure && r.failure->reason == syncui::SyncFailureReason::rePairNeeded && r.rePair) {
        auto* button = new QPushButton(AppLocalizations::current().text(key::syncStatusRePair));
        button->setObjectName(QStringLiteral("rowRePair"));
        button->setProperty("variant", QStringLiteral("tonal"));
        // Copied because r refers to a local of the caller that is gone by the time of a click.
        auto action = r.rePair;
        QObject::connect(button, &QPushButton::clicked, button, [action] { action(); });
        layout->addWidget(button);
    }
    return row;
}

QWidget* heading(const QString& text)
{
    auto* label = new ThemedLabel(
        text, TextRole::titleSmall, [](const AppTheme& t) { return t.primaryText; }, 600);
    return label;
}

} // namespace

// ---------------------------------------------------------------- SyncStatusDialog

SyncStatusDialog::SyncStatusDialog(SyncScreenServices services, QWidget* parent)
    : QWidget(parent), m_s(services)
{
    setObjectName(QStringLiteral("syncStatusDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Device and people changes both lead to the same full rebuild. The people source is optional
    // and is tested for null before use.
    connect(m_s.sync, &LocalSyncViewModel::changed, this, &SyncStatusDialog::rebuild);
    if (m_s.people) {
        connect(m_s.people, &syncui::SyncPeopleSource::changed, this, &SyncStatusDialog::rebuild);
    }
    rebuild();
}

QCoro::Task<void> SyncStatusDialog::show(const QWidget* context, SyncScreenServices services)
{
    co_await showDialog(context, new SyncStatusDialog(services), true);
}

QWidget* SyncStatusDialog::failureCard(const syncui::SyncFailure& failure)
{
    const auto l = AppLocalizations::of(this);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("failureCard"));
    // The selector must match the object name set above; it also keeps the fill and radius off the
    // labels inside the card. A theme without a valid errorContainer falls back to its error
    // colour.
    styleWithTheme(card, [](const AppTheme& t) {
        const QColor fill = t.scheme.errorContainer.isValid() ? t.scheme.errorContainer : t.scheme.error;
        return QStringLiteral("#failureCard{background:%1;border-radius:%2px;}")
            .arg(fill.name())
            .arg(currentAppearance().cornerRadius());
    });
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 10);
    auto* texts = new QVBoxLayout;
    const ThemeColor onContainer = [](const AppTheme& t) { return t.scheme.onErrorContainer; };
    auto* title = new ThemedLabel(l.format(key::syncStatusFailedWith, failure.deviceName),
                                  TextRole::bodyMedium, onContainer, 600);
    title->setWordWrap(true);
    // This one flag picks the reason text, the button label and the action, so the three cannot
    // disagree.
    const bool rePairNeeded = failure.reason == syncui::SyncFailureReason::rePairNeeded;
    auto* reason =
        new ThemedLabel(l.text(rePairNeeded ? key::syncStatusFailureRePair : key::syncStatusFailureOther),
                        TextRole::bodySmall, onContainer);
    reason->setObjectName(QStringLiteral("failureReason"));
    reason->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(reason);
    layout->addLayout(texts, 1);
    auto* button = new QPushButton(l.text(rePairNeeded ? key::syncStatusRePair : key::syncStatusRetry));
    button->setObjectName(QStringLiteral("failureAction"));
    button->setProperty("variant", QStringLiteral("tonal"));
    // The failure is captured by value, since the caller's copy ends with its block in rebuild(),
    // long before a click.
    connect(button, &QPushButton::clicked, this, [this, failure, rePairNeeded] {
        if (rePairNeeded) {
            m_tasks.start(rePair(), "re-pairing");
        } else {
            m_tasks.start(retry(failure), "retrying a sync");
        }
    });
    layout->addWidget(button, 0, Qt::AlignVCenter);
    return card;
}

// Takes the failure by value because the coroutine reads it after the caller has returned. An
// offline device gets only a snack bar, and the dialog stays open.
QCoro::Task<void> SyncStatusDialog::retry(syncui::SyncFailure failure)
{
    // Taken before the co_await and checked right after it, ahead of any further use of this,
    // because the dialog can be closed while the sync runs.
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    if (!m_s.sync->isDeviceOnline(failure.deviceId)) {
        AppSnackBar::show(this, l.text(key::deviceOffline));
        co_return;
    }
    // The snack bar goes to the window, which outlives this dialog.
    QPointer<QWidget> window = Navigator::of(this) ? Navigator::of(this)->host() : nullptr;
    const sync::SyncResult result = co_await m_s.sync->fullSyncWithDevice(failure.deviceId);
    alive.check();
    // Only success closes the dialog. After a failure it stays open, and what the model then
    // reports reaches it through rebuild().
    if (result.success) {
        closeRoute(this);
        if (window) {
            AppSnackBar::show(window, l.text(key::syncStatusTitleComplete));
        }
    }
}

QCoro::Task<void> SyncStatusDialog::rePair()
{
    // The window and the services are copied to locals before closeRoute(), so nothing after that
    // call reads a member of the closing dialog. Without a window, no pairing dialog opens.
    QPointer<QWidget> window = Navigator::of(this) ? Navigator::of(this)->host() : nullptr;
    const SyncScreenServices services = m_s;
    closeRoute(this);
    if (window) {
        co_await PairingDialog::show(window, services);
    }
}

// Reads the state afresh, builds a title row and a content column, and replaces the previous
// dialog with the new one at the end. It runs from the constructor and on each changed signal.
void SyncStatusDialog::rebuild()
{
    const auto l = AppLocalizations::of(this);
    LocalSyncViewModel& vm = *m_s.sync;
    const QList<db::AllowedDevice> devices = vm.pairedDevices();
    const QList<db::SharingContact> contacts =
        m_s.people ? m_s.people->contacts() : QList<db::SharingContact>{};
    // Syncing covers devices and people, whereas failed below looks at the device view model only.
    // Both can be true at once.
    const bool syncing =
        vm.syncStatus() == syncui::SyncStatus::syncing || (m_s.people && m_s.people->isSyncing());
    const bool failed = vm.syncStatus() == syncui::SyncStatus::error;
    const bool hasConnections = !devices.isEmpty() || !contacts.isEmpty();

    auto* titleRow = new QWidget;
    auto* titleLayout = new QHBoxLayout(titleRow);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(8);
    const AppTheme& t = currentTheme();
    QString icon = QStringLiteral("check_circle");
    QColor iconColor = t.scheme.primary;
    m_title = l.text(key::syncStatusTitleComplete);
    // Syncing wins over failed in the title. With a device error while people are syncing, the
    // title shows the sync icon, yet the failure card below still appears because it tests failed
    // alone.
    if (syncing) {
        icon = QStringLiteral("sync");
        m_title = l.text(key::syncStatusTitle);
    } else if (failed) {
        icon = QStringLiteral("sync_problem");
        iconColor = t.scheme.error;
        m_title = l.text(key::syncStatusTitleError);
    }
    auto* glyph = new IconLabel(icon, 24);
    glyph->setColor(iconColor);
    titleLayout->addWidget(glyph);
    auto* titleText = new ThemedLabel(m_title, TextRole::titleLarge);
    titleText->setObjectName(QStringLiteral("statusTitle"));
    titleLayout->addWidget(titleText, 1);

    auto* content = new QWidget;
    // The fixed width gives the wrapping labels a definite line length, so their height can be
    // worked out.
    content->setFixedWidth(scaledPx(360));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (failed) {
        // An error status without a recorded failure changes the title but adds no card.
        if (const auto failure = vm.lastSyncFailure()) {
            column->addWidget(failureCard(*failure));
        }
    }
    auto muted = [](const QString& text, const QString& name) {
        auto* label = new ThemedLabel(text, TextRole::bodyMedium,
                                      [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        label->setObjectName(name);
        label->setWordWrap(true);
        return label;
    };
    // Not exclusive with the parts below: known devices and contacts are still listed while local
    // sync is off.
    if (!vm.isEnabled()) {
        column->addWidget(muted(l.text(key::syncStatusLocalSyncDisabled), QStringLiteral("statusSyncOff")));
    }
    if (!hasConnections) {
        auto* none = muted(l.text(key::syncStatusNoConnections), QStringLiteral("statusNoConnections"));
        none->setAlignment(Qt::AlignCenter);
        column->addWidget(none);
    }
    const QHash<QString, syncui::SyncFailure> failures = vm.syncFailures();
    const auto syncingName = vm.syncingWithDeviceName();
    if (!devices.isEmpty()) {
        column->addWidget(heading(l.text(key::syncStatusSyncDevices)));
        for (const db::AllowedDevice& d : devices) {
            PeerRow r;
            r.name = d.vaultTitle.value_or(d.deviceName);
            r.shortCode = deviceShortCode(d.deviceId);
            r.icon = QStringLiteral("devices");
            r.online = vm.isDeviceOnline(d.deviceId);
            // Compared with deviceName and not with r.name, which may hold the vault title
            // instead.
            r.syncing = syncingName && *syncingName == d.deviceName;
            if (failures.contains(d.deviceId)) {
                r.failure = failures.value(d.deviceId);
            }
            // The first match decides the subtitle: failure, online, never synced, then last
            // synced. An offline device with an earlier sync shows that relative time, the
            // separator and the offline text; one without shows the offline text alone.
            if (r.failure) {
                r.subtitle =
                    r.failure->reason == syncui::SyncFailureReason::rePairNeeded
                        ? l.text(key::syncStatusDeviceRePairNeeded)
                        : l.format(key::syncStatusDeviceFailedAt, formatSyncRelative(r.failure->failedAt, l));
                if (r.failure->reason == syncui::SyncFailureReason::rePairNeeded) {
                    // Set for this reason only. Other failures leave it empty, so their row has no
                    // button and just tells when the sync failed.
                    r.rePair = [this] { m_tasks.start(rePair(), "re-pairing"); };
                }
            } else if (r.online) {
                r.subtitle = l.text(key::online);
            } else if (!d.lastSyncAt) {
                r.subtitle = l.text(key::offline);
            } else {
                r.subtitle = l.format(key::lastSynced, formatSyncRelative(*d.lastSyncAt, l)) +
                             syncLineSeparator() + l.text(key::offline);
            }
            QWidget* row = peerRow(r);
            // Replaces the general name given by peerRow(), so that a device row can be found by
            // its id; contact rows keep the general one.
            row->setObjectName(QStringLiteral("statusDevice-") + d.deviceId);
            column->addWidget(row);
        }
    }
    if (!contacts.isEmpty()) {
        if (!devices.isEmpty()) {
            column->addSpacing(8);
        }
        column->addWidget(heading(l.text(key::syncStatusSharingContacts)));
        for (const db::SharingContact& c : contacts) {
            PeerRow r;
            r.name = c.contactName;
            r.shortCode = deviceShortCode(c.contactId);
            r.icon = QStringLiteral("person_outline");
            // Needs no null test: contacts is non-empty only when m_s.people is set.
            r.online = m_s.people->isContactOnline(c.contactId);
            // A contact without an e-mail shows its name on both lines.
            r.subtitle = c.contactEmail.value_or(c.contactName);
            column->addWidget(peerRow(r));
        }
    }
    auto* done = new QPushButton(l.text(key::done));
    done->setObjectName(QStringLiteral("statusDone"));
    done->setProperty("variant", QStringLiteral("filled"));
    connect(done, &QPushButton::clicked, this, [this] { closeRoute(this); });

    auto* dialog = new AppDialog(QString(), titleRow, content, {done}, std::nullopt, true);
    dialog->setCornerRadius(currentAppearance().cornerRadius());
    // On the first call m_dialog is null and delete does nothing. Later it destroys the previous
    // dialog with its rows and buttons, so the layout holds one dialog at a time.
    delete m_dialog;
    m_dialog = dialog;
    layout()->addWidget(dialog);
    // Layouts skip hidden widgets, and a child added to a visible parent is not shown at once, so
    // this must come before adjustSize().
    dialog->setVisible(true);
    adjustSize();
    // The content may have changed height, so the route has to place it again. During the
    // constructor's call there may be no enclosing route yet.
    if (OverlayRoute* route = OverlayRoute::enclosing(this)) {
        route->relayout();
    }
}

// ---------------------------------------------------------------- SyncActivityIndicator

SyncActivityIndicator::SyncActivityIndicator(LocalSyncViewModel* sync, int iconSize, QWidget* parent)
    : QWidget(parent), m_sync(sync), m_iconSize(iconSize)
{
    setObjectName(QStringLiteral("syncActivityIndicator"));
    // Leaves 8 units on each side and 4 above and below: an icon size of 18 gives 34 by 26 before
    // scaling. The size is the same when idle, so neighbours do not shift.
    setScaledFixedSize(this, iconSize + 16, iconSize + 8);
    setToolTip(plainToolTip(AppLocalizations::of(this).text(key::syncing)));
    m_rotation.setStartValue(0.0);
    m_rotation.setEndValue(360.0);
    m_rotation.setDuration(1000);
    // Minus one loops until stop(), at one full turn per 1000 ms.
    m_rotation.setLoopCount(-1);
    connect(&m_rotation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_angle = v.toDouble();
        QWidget::update();
    });
    // Starts fully transparent, which hides the icon but keeps its place in the layout. The first
    // setSyncing(true) raises the opacity.
    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(0.0);
    setGraphicsEffect(m_opacity);
    m_fade = new QPropertyAnimation(m_opacity, "opacity", this);
    m_fade->setDuration(200);
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    if (m_sync) {
        connect(m_sync, &LocalSyncViewModel::changed, this, [this] {
            // The model's signal also fires for other changes; passing on only a flip keeps the
            // fade from restarting each time. m_sync is a QPointer and turns null if the model is
            // destroyed.
            if (m_sync && m_sync->isAnySyncing() != m_syncing) {
                setSyncing(m_sync->isAnySyncing());
            }
        });
        // Picks up a sync that was already running before the connection was made.
        if (m_sync->isAnySyncing()) {
            setSyncing(true);
        }
    }
    repaintOnThemeChange(this);
}

bool SyncActivityIndicator::isTurning() const
{
    return m_rotation.state() == QAbstractAnimation::Running;
}

void SyncActivityIndicator::setSyncing(bool syncing)
{
    m_syncing = syncing;
    // While idle, mouse events pass through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents, !syncing);
    if (syncing) {
        if (m_rotation.state() != QAbstractAnimation::Running) {
            m_rotation.start();
        }
    } else {
        m_rotation.stop();
        m_angle = 0;
    }
    // The running fade is stopped first and the new one starts from the opacity reached so far,
    // which avoids a jump: a sync that begins at 0.4 fades from 0.4 to 1.0. With motion off, the
    // target is set directly.
    m_fade->stop();
    const double target = syncing ? 1.0 : 0.0;
    if (motion::enabled()) {
        m_fade->setStartValue(m_opacity->opacity());
        m_fade->setEndValue(target);
        m_fade->start();
    } else {
        m_opacity->setOpacity(target);
    }
    QWidget::update();
}

void SyncActivityIndicator::paintEvent(QPaintEvent*)
{
    if (!m_syncing) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int size = scaledPx(m_iconSize);
    // Moves the origin to the widget's centre so that the icon turns about its own middle. The
    // rectangle is centred on that origin too: a size of 18 gives -9, -9, 18, 18.
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(-m_angle); // the sync arrows turn anticlockwise
    materialIcon(QStringLiteral("sync"), currentTheme().scheme.primary, size)
        .paint(&p, QRect(-size / 2, -size / 2, size, size));
}

} // namespace quorvan
