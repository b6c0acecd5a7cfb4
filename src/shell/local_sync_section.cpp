/*
 * Connects local sync to the main interface: its section, the status bar line, the activity
 * indicator, the pairing entry points and the status shown after a manual sync. LocalSyncUi holds
 * the backend, the view model and an adapter that presents contacts, discovery and share syncs as
 * one source of people. The hooks hold LocalSyncUi weakly and check it before they build a widget.
 * One factory supplies the services of each screen, and these point into LocalSyncUi, so they are
 * of use only while it lives.
 */
#include "shell/local_sync_section.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/sharing/contact_share_sync.h"
#include "services/sharing/sharing_services.h"
#include "shell/service_registry.h"
#include "shell/sharing_section.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sharing_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/settings/settings_form_parts.h"
#include "widgets/sync/local_sync_screen.h"
#include "widgets/sync/pairing_dialogs.h"
#include "widgets/sync/sync_status_views.h"

#include "widgets/home/desktop_status_bar.h"
#include "widgets/home/status_panels.h"
#include "widgets/kit/app_status.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QPointer>
#include <QTimer>

namespace quorvan {

namespace {

// Serves both to recognise the section in sectionView and to navigate to it, so it has to match
// the main interface's own index.
constexpr int kLocalSyncSection = 6;

// Local sync on first (pairing needs the server running), then the pairing dialog: on its own
// page on a narrow window, over the sync section on a wider one.
QCoro::Task<void> openPairing(QPointer<LocalSyncUi> owner, QPointer<HomeViewModel> home,
                              LocalSyncScreenServices services, QPointer<const QWidget> context,
                              bool forSharing)
{
    if (!owner) {
        co_return;
    }
    QPointer<LocalSyncViewModel> sync(&owner->viewModel());
    // When switching on does not succeed, no pairing page or dialog opens.
    if (!co_await sync->switchOnForPairing()) {
        co_return;
    }
    // If the widget that asked is gone by now, the active window stands in for it.
    QPointer<const QWidget> view = context ? context.data() : QApplication::activeWindow();
    Navigator* navigator = view ? Navigator::of(view) : nullptr;
    // Checked again because the wait above may have outlived the owner, its view model or the
    // window. The services point into the owner, and without a navigator there is nowhere to show
    // a page.
    if (!owner || !sync || !navigator) {
        co_return;
    }
    if (homeLayoutForWidth(navigator->host()->width()) == HomeLayout::mobile) {
        LocalSyncScreenOptions options;
        // Exactly one of the two flags is set: forSharing true gives false here and true on the
        // next line.
        options.openPairingOnStart = !forSharing;
        options.openSharingPairingOnStart = forSharing;
        navigator->push(new LocalSyncScreen(services, options));
        co_return;
    }
    if (home) {
        // The section changes before the dialog opens, so the dialog appears over the sync
        // section.
        home->setNavigationIndex(kLocalSyncSection);
    }
    PairingDialogOptions options;
    // Pairing an own device keeps the defaults of the options; only sharing changes them.
    if (forSharing) {
        options.pairingType = QStringLiteral("sharing");
        options.liveSharingDevices = true;
    }
    co_await PairingDialog::show(view, services, options);
}

// What the local sync screens of `ui` are given, made afresh for each screen.
std::function<LocalSyncScreenServices()> screenServicesOf(ServiceRegistry& registry, LocalSyncUi& ui)
{
    QPointer<LocalSyncUi> owner(&ui);
    SettingsViewModel* settings = &registry.settingsViewModel();
    return [owner, settings] {
        LocalSyncScreenServices s;
        // The owner is used without a check, so whoever calls the returned function has to know
        // that LocalSyncUi is still alive.
        s.sync = &owner->viewModel();
        s.people = &owner->people();
        s.vaultTitle = [settings] { return settings->vaultTitle(); };
        s.editVaultTitle = [owner, settings](const QWidget* context) -> QCoro::Task<void> {
            // Copied from the captures into locals, which live in the coroutine frame. The
            // captures belong to the closure, and that may be destroyed while the dialog is open.
            QPointer<SettingsViewModel> vm(settings);
            QPointer<LocalSyncUi> ui(owner);
            const auto title = co_await EditAppTitleDialog::show(context, vm ? vm->vaultTitle() : QString());
            // No title means nothing is stored, and the settings may have gone while the dialog
            // was open.
            if (!title || !vm) {
                co_return;
            }
            co_await vm->setVaultTitle(*title);
            // Storing the title suspends as well, so the owner is checked once more. The label is
            // refreshed only after the save has completed.
            if (ui) {
                // Other devices read this device's name from its discovery label.
                ui->manager().refreshAdvertisedLabel();
            }
        };
        s.openLink = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
        return s;
    };
}

// The status bar's line on local sync; a click opens the panel of devices and people.
QWidget* syncStatusSegment(QPointer<LocalSyncUi> owner, std::function<LocalSyncScreenServices()> services)
{
    // A raw pointer that the timer's updates use too, so the view model has to outlive the
    // segment.
    LocalSyncViewModel* vm = &owner->viewModel();
    auto* segment = new StatusBarSegment({});
    segment->setObjectName(QStringLiteral("statusSync"));
    segment->setProperty("key", QStringLiteral("status-bar-sync"));
    // Sync now and open local sync are the status bar's own actions.
    segment->setPanelBuilder([services, segment](std::function<void()> close) -> QWidget* {
        return new SyncStatusPanel(
            services(), {segment->barAction(&DesktopStatusBar::Actions::onSyncNow),
                         segment->barAction(&DesktopStatusBar::Actions::onOpenLocalSync), std::move(close)});
    });
    const auto update = [segment, vm] {
        const StatusSummary summary =
            syncStatusSummary(syncStatusSourceOf(*vm), QDateTime::currentMSecsSinceEpoch());
        segment->setSummary(summary, AppLocalizations::current().text(l10n::key::localSync));
    };
    // The signals report only changes, so the first text has to be set by hand.
    update();
    // With the segment as context object, Qt drops the connection when the segment is destroyed,
    // and update never runs on a dead widget.
    QObject::connect(vm, &LocalSyncViewModel::changed, segment, update);
    // The relative times stay current.
    auto* tick = new QTimer(segment);
    QObject::connect(tick, &QTimer::timeout, segment, update);
    // 30,000 ms: without any signal, a relative time lags by about half a minute at most. The
    // timer is a child of the segment and ends with it.
    tick->start(30'000);
    if (auto* people = &owner->people()) {
        QObject::connect(people, &syncui::SyncPeopleSource::changed, segment, update);
    }
    return segment;
}

} // namespace

namespace {

// People as the sharing view model groups them, online by what local sync discovers, with the
// marks, removals and share syncs of the view model and the contact share sync.
class SharingPeopleSource final : public syncui::SyncPeopleSource {
  public:
    SharingPeopleSource(sync::LocalSyncManager& manager, syncui::LocalSyncBackend& backend,
                        SharingViewModel& viewModel, sharing::ContactShareSync& shareSync)
        : m_manager(manager), m_backend(backend), m_viewModel(viewModel), m_shareSync(shareSync)
    {
        // Backend and view model changes are merged into one signal, so listeners need a single
        // connection to learn of both discovery and contact changes.
        connect(&m_backend, &syncui::LocalSyncBackend::changed, this, &SyncPeopleSource::changed);
        connect(&m_viewModel, &SharingViewModel::changed, this, &SyncPeopleSource::changed);
        connect(&m_viewModel, &SharingViewModel::gatewayConflict, this,
                [this](const QList<sharing::SharingContact>& contacts) {
                    // The screens work with the db type, so each contact is converted; whatever
                    // the sharing type adds to it does not get through.
                    Q_EMIT gatewayConflict(QList<db::SharingContact>(contacts.begin(), contacts.end()));
                });
    }

    QList<db::SharingContact> contacts() const override
    {
        // Kept in one local so that begin and end belong to the same list even if contacts()
        // returns a new one on each call.
        const QList<sharing::SharingContact> keyed = m_viewModel.contacts();
        return QList<db::SharingContact>(keyed.begin(), keyed.end());
    }
    QList<syncui::SharingUser> siblingManagedShareUsers() const override
    {
        QList<syncui::SharingUser> people;
        for (const SharingUser& user : m_viewModel.siblingManagedShareUsers()) {
            people << syncui::SharingUser{
                user.userIdHash, QList<db::SharingContact>(user.contacts.begin(), user.contacts.end())};
        }
        return people;
    }
    bool isSyncing() const override { return m_viewModel.isSyncing(); }
    std::optional<QString> syncingWithContactName() const override
    {
        return m_viewModel.syncingWithContactName();
    }
    bool isContactOnline(const QString& contactId) const override
    {
        // Online means that the manager has a discovered device for this contact at the moment of
        // the call; nothing is remembered here.
        return m_manager.getDiscoveredSharingDevice(contactId).has_value();
    }
    bool isContactSyncing(const QString& contactId) const override
    {
        return m_viewModel.isContactSyncing(contactId);
    }
    bool contactNeedsRePair(const QString& contactId) const override
    {
        return m_viewModel.contactNeedsRePair(contactId);
    }
    std::optional<QString> appVersionOf(const QString& contactId) const override
    {
        return m_backend.peerAppVersion(contactId);
    }
    std::optional<QString> ownDeviceLabel(const QString& deviceId) const override
    {
        // An empty id is turned away first, so it can never match a paired device whose own id is
        // empty.
        if (deviceId.isEmpty()) {
            return std::nullopt;
        }
        for (const db::AllowedDevice& d : m_backend.pairedDevices()) {
            if (d.deviceId == deviceId) {
                // A device without a title is shown by its device name. A title that is present
                // but empty is returned as it is, because value_or looks only at presence.
                return d.vaultTitle.value_or(d.deviceName);
            }
        }
        return std::nullopt;
    }
    QList<syncui::NearbyDevice> nearbySharingDevices() const override
    {
        return m_manager.nearbySharingDevices();
    }
    std::optional<syncui::NearbyDevice> getDiscoveredSharingDevice(const QString& contactId) const override
    {
        return m_manager.getDiscoveredSharingDevice(contactId);
    }

    QCoro::Task<void> loadContacts() override { return m_viewModel.loadContacts(); }
    QCoro::Task<syncui::ShareSyncTally> syncWithAllContacts() override
    {
        // Awaited here rather than passed on, because the result has to be converted; methods
        // without a conversion return the view model's task directly.
        co_return tally(co_await m_shareSync.syncWithAllContacts());
    }
    QCoro::Task<syncui::ShareSyncTally> syncWithContact(QString contactId) override
    {
        co_return tally(co_await m_shareSync.syncWithContact(std::move(contactId)));
    }
    QCoro::Task<syncui::ShareSyncTally> pushAllSharedItemsToContact(QString contactId) override
    {
        co_return tally(co_await m_shareSync.pushAllSharedItemsToContact(std::move(contactId)));
    }
    QCoro::Task<void> setContactAutoSync(QString contactId, bool enabled) override
    {
        return m_viewModel.setContactAutoSync(std::move(contactId), enabled);
    }
    QCoro::Task<void> removeContact(QString contactId) override
    {
        return m_viewModel.removeContact(std::move(contactId));
    }
    QCoro::Task<void> resolveGatewayConflict(QString contactId) override
    {
        return m_viewModel.resolveGatewayConflict(std::move(contactId));
    }
    QCoro::Task<void> removeUser(QString userIdHash) override
    {
        return m_viewModel.removeUser(std::move(userIdHash));
    }
    QCoro::Task<void> fullSyncOnPair() override { return m_viewModel.fullSyncOnPair(); }

  private:
    // Static, so the coroutines above touch nothing of this object after their wait. The order
    // matters: 3 delivered out of 5 becomes {3, 5}.
    static syncui::ShareSyncTally tally(const sharing::ShareSyncResult& result)
    {
        return {result.delivered, result.total};
    }

    // None of these is owned; all four have to outlive this source.
    sync::LocalSyncManager& m_manager;
    syncui::LocalSyncBackend& m_backend;
    SharingViewModel& m_viewModel;
    sharing::ContactShareSync& m_shareSync;
};

// After a user-started refresh the main interface tells how syncing went, while it is still
// shown. A coroutine of its own: the hook that started it may be gone while it waits.
QCoro::Task<void> syncThenShowStatus(std::function<QCoro::Task<void>()> sync, QPointer<LocalSyncUi> owner,
                                     std::function<LocalSyncScreenServices()> services,
                                     std::function<QWidget*()> context)
{
    // Without an earlier hook there is nothing to wait for, and the status is shown at once.
    if (sync) {
        co_await sync();
    }
    // The main interface itself: the window around it hosts no navigator.
    QWidget* view = context ? context() : nullptr;
    // The owner is tested first because services() needs it alive. The view may have been closed
    // or hidden during the sync, and the dialog is then left out.
    if (owner && view && view->isVisible() && Navigator::of(view)) {
        // The dialog's task is dropped on purpose, so the sync hook completes without waiting for
        // the user to close it.
        static_cast<void>(SyncStatusDialog::show(view, services()));
    }
}

} // namespace

// The view model and the people source are built on m_backend, so the class has to declare
// m_backend before both: C++ initialises members in declaration order, whatever this list says.
LocalSyncUi::LocalSyncUi(sync::LocalSyncManager& manager, SharingViewModel& people,
                         sharing::ContactShareSync& shareSync, QObject* parent)
    : QObject(parent), m_manager(manager), m_backend(manager), m_viewModel(m_backend),
      m_people(std::make_unique<SharingPeopleSource>(manager, m_backend, people, shareSync))
{
}

void openPairingFrom(ServiceRegistry& registry, const QWidget* context, bool forSharing)
{
    LocalSyncUi& ui = registry.localSyncUi();
    // The task runs in the scope of LocalSyncUi rather than in that of the calling widget. The
    // services are built right away, while the owner is known to exist, and the context becomes a
    // weak pointer when passed.
    ui.tasks().start(
        openPairing(&ui, &registry.homeViewModel(), screenServicesOf(registry, ui)(), context, forSharing),
        "pairing");
}

void installLocalSyncSection(ServiceRegistry& registry, HomeScreenHooks& hooks, LocalSyncUi& ui,
                             std::function<QWidget*()> context)
{
    QPointer<LocalSyncUi> owner(&ui);
    const auto services = screenServicesOf(registry, ui);
    auto previousSection = hooks.sectionView;
    hooks.sectionView = [owner, services, previousSection](int section, bool embedded) -> QWidget* {
        // Once the owner is gone, the sync section is treated like any other and goes to the
        // earlier hook, or yields null.
        if (section != kLocalSyncSection || !owner) {
            return previousSection ? previousSection(section, embedded) : nullptr;
        }
        return new LocalSyncScreen(services(), LocalSyncScreenOptions{embedded});
    };
    // Only the hook present now is awaited before the status dialog. If installLocalSync ran after
    // this, its refresh would wrap this hook and start after the dialog had been opened.
    auto previousSync = hooks.syncNow;
    hooks.syncNow = [owner, services, previousSync, context] {
        return syncThenShowStatus(previousSync, owner, services, context);
    };
    hooks.statusBarSync = [owner, services]() -> QWidget* {
        // Null once the owner is gone, here and in the indicator below, so the main interface has
        // to cope with getting no widget.
        return owner ? syncStatusSegment(owner, services) : nullptr;
    };
    hooks.syncIndicator = [owner]() -> QWidget* {
        return owner ? new SyncActivityIndicator(&owner->viewModel()) : nullptr;
    };
    ServiceRegistry* r = &registry;
    const auto pairing = [r, context](bool forSharing) {
        // The outer call fixes the kind of pairing, and the inner function runs on the click. The
        // context is therefore looked up at that moment and may be null.
        return [r, context, forSharing] { openPairingFrom(*r, context ? context() : nullptr, forSharing); };
    };
    hooks.pane.pairDevices = pairing(false);
    hooks.pane.shareWithSomeone = pairing(true);
    hooks.pairingListener = [owner, services](QWidget* content) {
        // Checked before services() is called, since that function uses the owner unconditionally.
        if (owner) {
            new PairingRequestListener(services(), content);
        }
    };
}

} // namespace quorvan
