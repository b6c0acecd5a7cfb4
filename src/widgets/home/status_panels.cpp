/*
 * Builds the two small panels that show the state of local sync and of automatic backup. Neither
 * panel is updated piece by piece: a changed signal leads to rebuild(), which reads the current
 * state, makes a summary, rows, body views and buttons from it, hands them to a new StatusPanel
 * and lets replacePanel() swap that for the previous one. The outer widget stays in place and
 * holds the weak pointer to the inner panel, the data source and the action callbacks. Click
 * handlers run the close callback before their action, so whatever they need after it is copied
 * out first.
 */
#include "widgets/home/status_panels.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/auto_backup_manager.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/backups/backup_location_flows.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/themed_label.h"
#include "widgets/sync/sync_peer_health.h"
#include "widgets/sync/sync_people_source.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace key = l10n::key;

namespace {

// The 8-pixel dot before a peer: primary when online.
class OnlineDot : public QWidget {
  public:
    // The state is fixed for the life of the dot; a peer that goes online or offline gets a new
    // dot when its panel is rebuilt.
    explicit OnlineDot(bool online) : m_online(online)
    {
        setScaledFixedSize(this, 8, 8);
        repaintOnThemeChange(this);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        // The scheme is read on each paint, so the repaint asked for in the constructor is enough
        // to follow a theme change.
        const ColorScheme& c = currentTheme().scheme;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_online ? c.primary : c.onSurfaceVariant);
        p.drawEllipse(QRectF(rect()));
    }

  private:
    bool m_online;
};

// Puts a freshly built panel in place of the one shown.
void replacePanel(QWidget* host, QPointer<QWidget>& current, QWidget* fresh)
{
    // On the first build there is no panel yet. The QPointer also reads null if the panel was
    // destroyed by other means, so it is not deleted twice.
    if (current) {
        // Out of the tree at once: a button of it may be running its click.
        current->hide();
        // Taking the parent away also removes the widget from the host's layout, so the layout
        // holds one panel again once the fresh one is added.
        current->setParent(nullptr);
        current->deleteLater();
    }
    current = fresh;
    host->layout()->addWidget(fresh);
}

QWidget* sectionHeading(const QString& text)
{
    auto* heading = new ThemedLabel(
        text, TextRole::titleSmall, [](const AppTheme& t) { return t.primaryText; }, 700);
    heading->setContentsMargins(0, 12, 0, 0);
    return heading;
}

// A dot for online or offline, the name over the status line.
QWidget* peerLine(const QString& name, bool online, const QString& status, bool problem)
{
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("statusPeerLine"));
    line->setProperty("online", online);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 8, 0, 0);
    row->setSpacing(8);
    auto* dot = new OnlineDot(online);
    dot->setObjectName(QStringLiteral("statusPeerDot"));
    row->addWidget(dot, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    auto* title = new ThemedLabel(name, TextRole::bodyLarge,
                                  [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); });
    title->setObjectName(QStringLiteral("statusPeerName"));
    // The flag is captured by value because the colour rule can run again for a later theme, long
    // after this function has returned.
    auto* detail = new ThemedLabel(status, TextRole::bodySmall, [problem](const AppTheme& t) {
        return problem ? t.scheme.error : t.scheme.onSurfaceVariant;
    });
    detail->setObjectName(QStringLiteral("statusPeerStatus"));
    detail->setProperty("problem", problem);
    detail->setWordWrap(true);
    column->addWidget(title);
    column->addWidget(detail);
    // The stretch gives the text column all the width the dot leaves, which a long status line
    // needs in order to wrap.
    row->addLayout(column, 1);
    return line;
}

QPushButton* filledButton(const QString& label, const QString& icon)
{
    auto* b = new QPushButton(label);
    b->setProperty("variant", QStringLiteral("filled"));
    b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onPrimary; }));
    setScaledIconSize(b, 18);
    return b;
}

// Every button closes its panel before its action runs.
void runAfterClose(const std::function<void()>& close, const std::function<void()>& action)
{
    // Either callback may be empty. The callers pass callbacks from a copy that their click lambda
    // holds, not from the panel's member, so the action can still be run if the close takes the
    // panel away.
    if (close) {
        close();
    }
    if (action) {
        action();
    }
}

// Switches local sync on when it is off, then lets the user pair a device; a failed switch opens
// nothing.
QCoro::Task<void> addDevice(QPointer<QWidget> context, SyncScreenServices services)
{
    // The parameters are taken by value and live in the coroutine frame. The window and the view
    // model may still disappear while switching on is awaited, so both are held weakly and tested
    // again before the dialog is shown.
    QPointer<LocalSyncViewModel> sync(services.sync);
    if (!sync) {
        co_return;
    }
    if (!co_await sync->switchOnForPairing()) {
        co_return;
    }
    if (context && sync) {
        co_await PairingDialog::show(context, services);
    }
}

} // namespace

// Lays the parts out from top to bottom and takes over the body views and buttons: adding them to
// the layouts makes them children of the panel, so the caller passes fresh widgets and does not
// delete them. Empty rows or actions leave out their whole block, its gap included. The panel
// connects nothing and follows nothing; a change of content means a new panel.
StatusPanel::StatusPanel(const QString& icon, const QColor& color, const QString& title,
                         const QList<QPair<QString, QString>>& rows, const QList<QWidget*>& body,
                         const QList<QPushButton*>& actions, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("statusPanel"));
    // The fixed width gives the word-wrapped labels a definite width from which to work out their
    // height.
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    // Without spacing here, headings, peer lines, the grid and the notes each bring their own top
    // margin, and a part that is left out leaves no gap behind.
    column->setSpacing(0);
    auto* heading = new QHBoxLayout;
    auto* glyph = new IconLabel(icon, 20);
    glyph->setColor(color);
    heading->addWidget(glyph);
    heading->addSpacing(8);
    auto* titleLabel = new ThemedLabel(
        title, TextRole::titleMedium, [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); });
    titleLabel->setObjectName(QStringLiteral("statusPanelTitle"));
    titleLabel->setWordWrap(true);
    heading->addWidget(titleLabel, 1);
    column->addLayout(heading);
    if (!rows.isEmpty()) {
        auto* grid = new QGridLayout;
        grid->setContentsMargins(0, 8, 0, 0);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(8);
        // The stretch of 2 to 3 divides what is left of the width: 340 less 32 for the margins and
        // 8 for the spacing is 300, so about 120 for the labels and 180 for the values.
        grid->setColumnStretch(0, 2);
        grid->setColumnStretch(1, 3);
        int r = 0;
        for (const auto& [label, value] : rows) {
            auto* l = new ThemedLabel(label, TextRole::bodySmall,
                                      [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
            auto* v = new ThemedLabel(value, TextRole::bodySmall,
                                      [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); });
            l->setWordWrap(true);
            v->setWordWrap(true);
            grid->addWidget(l, r, 0, Qt::AlignTop);
            grid->addWidget(v, r, 1, Qt::AlignTop);
            ++r;
        }
        column->addLayout(grid);
    }
    for (QWidget* view : body) {
        column->addWidget(view);
    }
    if (!actions.isEmpty()) {
        column->addSpacing(12);
        auto* flow = new QWidget;
        flow->setObjectName(QStringLiteral("statusPanelActions"));
        auto* row = new FlowLayout(flow, 8);
        row->setContentsMargins(0, 0, 0, 0);
        row->setLinesCentred(false);
        for (QPushButton* b : actions) {
            row->addWidget(b);
        }
        column->addWidget(flow);
    }
}

QPushButton* statusSecondaryButton(const QString& label)
{
    auto* b = new QPushButton(label);
    b->setProperty("variant", "text");
    // The style sheet holds the colour as it is at this moment; the panels pick up the present
    // colour each time they make their buttons anew.
    b->setStyleSheet(QStringLiteral("color:%1;").arg(PopupMenuColors::popupMenuLabelColor().name()));
    return b;
}

// Copies the state into a plain value, so the summary is worked out from a snapshot and not from
// the live view model. The snapshot does not follow later changes; it has to be taken again for
// each one. The devices keep the order of pairedDevices().
SyncStatusSource syncStatusSourceOf(const LocalSyncViewModel& sync)
{
    SyncStatusSource source;
    source.enabled = sync.isEnabled();
    source.anySyncing = sync.isAnySyncing();
    const auto failures = sync.syncFailures();
    for (const auto& f : failures) {
        // The flag stays set once a failure has set it: if the first of two failures needs pairing
        // again and the second has another reason, the result is still true.
        source.anyRePairNeeded =
            source.anyRePairNeeded || f.reason == syncui::SyncFailureReason::rePairNeeded;
    }
    for (const db::AllowedDevice& d : sync.pairedDevices()) {
        source.pairedDevices << SyncStatusSource::Device{d.deviceId, d.lastSyncAt,
                                                         sync.isDeviceOnline(d.deviceId)};
    }
    return source;
}

// ---------------------------------------------------------------- sync panel

SyncStatusPanel::SyncStatusPanel(SyncScreenServices services, Actions actions, QWidget* parent)
    : QWidget(parent), m_s(services), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("syncStatusPanel"));
    // The layout has to exist before rebuild() runs, because replacePanel() adds the panel to it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Both sources are optional. Without sync the widget stays empty, since rebuild() returns at
    // once; without people the devices alone are listed. With this as the receiver, the
    // connections end when the panel is destroyed.
    if (m_s.sync) {
        connect(m_s.sync, &LocalSyncViewModel::changed, this, &SyncStatusPanel::rebuild);
    }
    if (m_s.people) {
        connect(m_s.people, &syncui::SyncPeopleSource::changed, this, &SyncStatusPanel::rebuild);
    }
    rebuild();
}

// Reads everything anew and swaps the whole panel without comparing it to what was shown before.
// body() and buttons() dereference m_s.sync unchecked, so they may be called only behind the test
// made here.
void SyncStatusPanel::rebuild()
{
    if (!m_s.sync) {
        return;
    }
    const StatusSummary summary =
        syncStatusSummary(syncStatusSourceOf(*m_s.sync), QDateTime::currentMSecsSinceEpoch());
    // The empty braces mean that this panel has no label/value rows. C++ leaves open whether
    // body() or buttons() is evaluated first, so neither may depend on the other having run.
    auto* panel = new StatusPanel(summary.icon, statusToneColor(currentTheme().scheme, summary.tone),
                                  summary.title, {}, body(), buttons());
    replacePanel(this, m_panel, panel);
}

// Lists the paired devices, then the contacts, then one line for each sharing user who has
// contacts. Headings are added when there are contacts or users to tell apart from the devices.
// The views have no parent until StatusPanel takes them, so a caller that drops the list would
// leak them.
QList<QWidget*> SyncStatusPanel::body() const
{
    const AppLocalizations l = AppLocalizations::current();
    const LocalSyncViewModel& sync = *m_s.sync;
    // Without a people source both lists are empty, so the loops further down that dereference
    // m_s.people do not run.
    const QList<db::SharingContact> contacts =
        m_s.people ? m_s.people->contacts() : QList<db::SharingContact>();
    const QList<syncui::SharingUser> users =
        m_s.people ? m_s.people->siblingManagedShareUsers() : QList<syncui::SharingUser>();
    const bool hasPeople = !contacts.isEmpty() || !users.isEmpty();
    QList<QWidget*> views;
    if (hasPeople) {
        views << sectionHeading(l.text(key::myDevices));
    }
    const QList<db::AllowedDevice> devices = sync.pairedDevices();
    if (devices.isEmpty()) {
        auto* none = new ThemedLabel(l.text(key::localSyncNoDevices), TextRole::bodySmall,
                                     [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); });
        none->setObjectName(QStringLiteral("syncPanelNoDevices"));
        none->setWordWrap(true);
        none->setContentsMargins(0, 8, 0, 0);
        views << none;
    }
    // Kept in a local so that the constFind() and constEnd() iterators compared below belong to
    // the same container.
    const auto failures = sync.syncFailures();
    for (const db::AllowedDevice& d : devices) {
        const bool online = sync.isDeviceOnline(d.deviceId);
        const auto failure = failures.constFind(d.deviceId);
        // A device without a failure entry, or with one for another reason, keeps its usual status
        // line.
        const bool rePair =
            failure != failures.constEnd() && failure->reason == syncui::SyncFailureReason::rePairNeeded;
        // The need to pair again goes into the status text here; the problem flag, and with it the
        // error colour, is used for contacts alone.
        views << peerLine(d.deviceName, online, syncDeviceStatusLine(l, d, online, rePair), false);
    }
    if (hasPeople) {
        views << sectionHeading(l.text(key::sharedWithUsers));
    }
    // Without a last-seen time the status is just the online or offline word; with one, the
    // separator and the relative time follow it. The reference to l is fine because the lambda is
    // used inside this function alone.
    const auto contactStatus = [&l](const db::SharingContact& c, bool online) {
        QString status = l.text(online ? key::online : key::offline);
        if (c.lastSeenAt) {
            status += syncLineSeparator() + l.format(key::lastSynced, formatSyncRelative(*c.lastSeenAt, l));
        }
        return status;
    };
    for (const db::SharingContact& c : contacts) {
        // A missing email and an empty one are treated alike: both fall back to the contact's
        // name.
        const QString name = c.contactEmail && !c.contactEmail->isEmpty() ? *c.contactEmail : c.contactName;
        const bool online = m_s.people->isContactOnline(c.contactId);
        // The need to pair again replaces the whole status text, the last-seen time included,
        // while the dot still shows whether the contact is online.
        if (m_s.people->contactNeedsRePair(c.contactId)) {
            views << peerLine(name, online, l.text(key::syncStatusDeviceRePairNeeded), true);
        } else {
            views << peerLine(name, online, contactStatus(c, online), false);
        }
    }
    for (const syncui::SharingUser& user : users) {
        // max_element() returns the end iterator for an empty list, and that must not be
        // dereferenced, so such a user is skipped. Of contacts paired at 10, 30 and 20 the second
        // is taken; among equal times the first one wins.
        if (user.contacts.isEmpty()) {
            continue;
        }
        // The newest connection stands for the person.
        const db::SharingContact newest = *std::max_element(
            user.contacts.begin(), user.contacts.end(),
            [](const db::SharingContact& a, const db::SharingContact& b) { return a.pairedAt < b.pairedAt; });
        const bool online = m_s.people->isContactOnline(newest.contactId);
        views << peerLine(user.displayLabel(), online, contactStatus(newest, online), false);
    }
    return views;
}

// Sync-now needs a paired device and add-device needs there to be none, so the two never appear
// together. With a device paired but sync switched off, the button that opens local sync stands
// alone; that one is added in every case.
QList<QPushButton*> SyncStatusPanel::buttons()
{
    const AppLocalizations l = AppLocalizations::current();
    const LocalSyncViewModel& sync = *m_s.sync;
    const bool enabled = sync.isEnabled();
    const bool anyPaired = !sync.pairedDevices().isEmpty();
    QList<QPushButton*> buttons;
    if (enabled && anyPaired) {
        auto* syncNow = filledButton(l.text(key::syncNow), QStringLiteral("sync"));
        syncNow->setObjectName(QStringLiteral("sync-panel-sync-now"));
        // The enabled state is fixed when the button is made; the next changed signal rebuilds the
        // panel and works it out again.
        syncNow->setEnabled(!sync.isAnySyncing());
        connect(syncNow, &QPushButton::clicked, this,
                [actions = m_actions] { runAfterClose(actions.onClose, actions.onSyncNow); });
        buttons << syncNow;
    }
    if (!anyPaired) {
        // When sync is off, the label announces both steps, because addDevice() switches sync on
        // before it pairs.
        auto* add = filledButton(l.text(enabled ? key::localSyncAddDevice : key::localSyncEnableAndAddDevice),
                                 QStringLiteral("add"));
        add->setObjectName(QStringLiteral("sync-panel-add-device"));
        connect(add, &QPushButton::clicked, this, [this] {
            // The panel goes away with the close; the dialog opens over the window.
            QPointer<QWidget> context(window());
            // Copied while the panel still exists; once onClose has run, neither m_s nor m_actions
            // may be read.
            const SyncScreenServices services = m_s;
            if (m_actions.onClose) {
                m_actions.onClose();
            }
            // A QCoro task starts at once and goes on when its Task object is dropped, so the
            // dialog's flow outlives this handler.
            static_cast<void>(addDevice(context, services));
        });
        buttons << add;
    }
    auto* open = statusSecondaryButton(l.text(key::statusBarOpenLocalSync));
    open->setObjectName(QStringLiteral("sync-panel-open-local-sync"));
    connect(open, &QPushButton::clicked, this,
            [actions = m_actions] { runAfterClose(actions.onClose, actions.onOpenLocalSync); });
    buttons << open;
    return buttons;
}

// ---------------------------------------------------------------- backup panel

BackupStatusPanel::BackupStatusPanel(AutoBackupManager& manager, Actions actions, QWidget* parent)
    : QWidget(parent), m_manager(&manager), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("backupStatusPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The manager is a reference and so exists here, but it may be destroyed before the panel.
    // That is why m_manager is weak and rebuild() tests it.
    connect(&manager, &AutoBackupManager::changed, this, &BackupStatusPanel::rebuild);
    rebuild();
}

// Works out one set of rows, body and buttons from the manager's present state, mostly by whether
// a location is set. With one there are two or three rows and the back-up-now button; without one
// both are missing and the remaining button leads to the set-up instead.
void BackupStatusPanel::rebuild()
{
    if (!m_manager) {
        return;
    }
    const AppLocalizations l = AppLocalizations::current();
    AutoBackupManager& manager = *m_manager;
    const AutoBackupConfig& config = manager.config();
    BackupStatusSource source;
    source.status = manager.status();
    // Before the first successful backup the time stays unset in the source, and the row below
    // shows a fixed word in place of a date.
    if (config.lastSuccessAt) {
        source.lastSuccessAt = config.lastSuccessAt->toMSecsSinceEpoch();
    }
    const StatusSummary summary = backupStatusSummary(source, QDateTime::currentMSecsSinceEpoch());
    const bool located = config.hasLocation();
    const FormatContext format = FormatContext::current();
    QList<QPair<QString, QString>> rows;
    if (located) {
        rows << qMakePair(l.text(key::autoBackupLastBackup),
                          config.lastSuccessAt
                              ? FormatUtils::formatDateTime(format, config.lastSuccessAt->toLocalTime())
                              : l.text(key::autoLockNever));
        // The row is left out when no next backup is due, so there is no empty value to show.
        if (const auto next = manager.nextBackupAt()) {
            rows << qMakePair(l.text(key::autoBackupNextBackup),
                              FormatUtils::formatDateTime(format, next->toLocalTime()));
        }
        rows << qMakePair(l.text(key::autoBackupLocation), backupLocationLabel(l, config));
    }
    QList<QWidget*> body;
    // The introduction is for a backup that is off and has no location yet. Once a location is set
    // the rows take its place, even while the status is off.
    if (source.status == AutoBackupStatus::off && !located) {
        auto* intro = new ThemedLabel(l.text(key::autoBackupIntro), TextRole::bodySmall,
                                      [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); });
        intro->setObjectName(QStringLiteral("backupPanelIntro"));
        intro->setWordWrap(true);
        intro->setContentsMargins(0, 8, 0, 0);
        body << intro;
    }
    QList<QPushButton*> buttons;
    if (located) {
        auto* now = filledButton(l.text(key::backupNow), config.appStorage ? QStringLiteral("computer")
                                                                           : QStringLiteral("folder_copy"));
        now->setObjectName(QStringLiteral("backup-panel-back-up-now"));
        now->setEnabled(!manager.isRunning());
        connect(now, &QPushButton::clicked, this, [this] {
            // The window is looked up before the close, since the panel may be gone after it. Both
            // pointers are weak, so the dialog is opened only if the window and the manager have
            // outlived the close.
            QPointer<QWidget> context(window());
            QPointer<AutoBackupManager> backups = m_manager;
            if (m_actions.onClose) {
                m_actions.onClose();
            }
            if (context && backups) {
                AutoBackupManager* manager = backups.data();
                static_cast<void>(
                    FolderBackupDialog::show(context, *manager, [manager] { return manager->backUpNow(); }));
            }
        });
        buttons << now;
    }
    auto* open = statusSecondaryButton(l.text(located ? key::backups : key::autoBackupSetUp));
    open->setObjectName(QStringLiteral("backup-panel-open-backups"));
    connect(open, &QPushButton::clicked, this, [this] {
        QPointer<QWidget> context(window());
        // The callback is copied out of m_actions because the member may vanish with the panel
        // when onClose runs.
        const auto openBackups = m_actions.openBackups;
        if (m_actions.onClose) {
            m_actions.onClose();
        }
        if (context && openBackups) {
            openBackups(context);
        }
    });
    buttons << open;
    auto* panel = new StatusPanel(summary.icon, statusToneColor(currentTheme().scheme, summary.tone),
                                  summary.title, rows, body, buttons);
    replacePanel(this, m_panel, panel);
}

} // namespace quorvan
