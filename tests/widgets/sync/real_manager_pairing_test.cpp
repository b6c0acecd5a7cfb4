/*
 * Drives the sync screens of several devices over real managers joined by the fixture's test
 * network. Each DeviceWindow wraps one manager in a backend, a view model and a screen, and the
 * tests click and type in those widgets while checking the managers underneath. Nearly every step
 * is polled with waitFor, because discovery, requests and health checks arrive asynchronously.
 * Nodes are added and enabled before their windows are built, and the windows are released before
 * the nodes.
 */
#include "services/local_sync/manager_fixture.h"

#include "foundation/l10n/app_localizations.h"
#include "viewmodels/local_sync_view_model.h"
#include "widgets/kit/navigation.h"
#include "widgets/sync/local_sync_screen.h"
#include "widgets/sync/pairing_dialogs.h"
#include "widgets/sync/sync_peer_views.h"
#include "widgets/sync/sync_people_source.h"
#include "widgets/theme/motion.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

namespace quorvan::sync::test {
namespace {

// The screens of one device over its real sync manager.
struct DeviceWindow {
    explicit DeviceWindow(LocalSyncManager& manager)
        : backend(manager), vm(backend), host(std::make_unique<QWidget>())
    {
        // The navigator comes first because the screen is pushed onto it. The services struct
        // holds plain pointers to this object's members, so the screen and the listener must not
        // outlive the DeviceWindow.
        nav = new Navigator(host.get());
        LocalSyncScreenServices s;
        s.sync = &vm;
        s.people = &people;
        screen = new LocalSyncScreen(s, LocalSyncScreenOptions{true});
        nav->push(screen);
        new PairingRequestListener(s, host.get());
        host->resize(900, 640);
        host->show();
    }
    // Searches the topmost open route first and then the whole window, so a name that occurs in
    // both resolves to the dialog in front. Null means that neither holds such a widget, which is
    // why the tests poll this both for something to appear and for something to go away.
    template <typename T> T* find(const QString& name) const
    {
        if (OverlayRoute* route = nav->topRoute()) {
            if (auto* found = route->findChild<T*>(name)) {
                return found;
            }
        }
        return host->findChild<T*>(name);
    }
    // The order of these members matters. The view model refers to the backend, and the widgets
    // under host refer to the view model and the people source. Members are destroyed in reverse,
    // so host and its widgets go first and the backend last.
    syncui::ManagerLocalSyncBackend backend;
    LocalSyncViewModel vm;
    syncui::SyncPeopleSource people;
    std::unique_ptr<QWidget> host;
    Navigator* nav = nullptr;
    LocalSyncScreen* screen = nullptr;
};

// A null widget is recorded as a fatal failure, but it ends only this helper and the calling test
// runs on. Where a widget appears late, wait for it before clicking.
void click(QWidget* w)
{
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

TEST_F(ManagerStacksTest, TwoManagersPairThroughBothDialogsThenRemoveOneAnother)
{
    motion::setEnabled(false);
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    auto wa = std::make_unique<DeviceWindow>(a.m());
    auto wb = std::make_unique<DeviceWindow>(b.m());

    click(wa->find<QPushButton>(QStringLiteral("sectionAction")));
    // Rows in the device list are named after the peer's id, so the test picks device b whatever
    // order the candidates are listed in.
    const QString row = QStringLiteral("candidate-") + b.id;
    ASSERT_TRUE(waitFor([&] { return wa->find<SyncPeerSheetAction>(row) != nullptr; }));
    wa->find<SyncPeerSheetAction>(row)->trigger();
    ASSERT_TRUE(waitFor(
        [&] { return a.m().activePairingCode().has_value() && wa->find<QLabel>("pairingCodeText"); }));
    // The label may exist before it shows the current code, so its text is awaited separately.
    // Both dereferences rely on the wait above having seen a label and a code.
    ASSERT_TRUE(
        waitFor([&] { return wa->find<QLabel>("pairingCodeText")->text() == *a.m().activePairingCode(); }));
    const QString code = wa->find<QLabel>(QStringLiteral("pairingCodeText"))->text();

    ASSERT_TRUE(waitFor([&] { return wb->find<QLineEdit>(QStringLiteral("pairingCodeField")) != nullptr; }));
    // The code typed on b is the one read from a's label, not from a's manager, so the test
    // follows what a person would see and copy.
    QTest::keyClicks(wb->find<QLineEdit>(QStringLiteral("pairingCodeField")), code);
    click(wb->find<QPushButton>(QStringLiteral("incomingAccept")));
    ASSERT_TRUE(waitFor([&] { return wb->find<QPushButton>(QStringLiteral("incomingDone")) != nullptr; }));
    // Each side finishes on its own: b offers its Done button, while a's dialog has to reach the
    // success step by itself.
    ASSERT_TRUE(waitFor([&] {
        auto* d = wa->find<PairingDialog>(QStringLiteral("pairingDialog"));
        return d && d->step() == PairingDialog::Step::success;
    }));
    click(wa->find<QPushButton>(QStringLiteral("pairingDone")));
    click(wb->find<QPushButton>(QStringLiteral("incomingDone")));
    ASSERT_TRUE(waitFor([&] { return wa->nav->openRouteCount() == 0 && wb->nav->openRouteCount() == 0; }));

    // Pairing has to show on both sides, so each window is checked for a tile of the other device.
    // The tile is looked up again on every poll and may still be missing.
    for (const auto& entry : {std::pair{wa.get(), b.id}, std::pair{wb.get(), a.id}}) {
        DeviceWindow* w = entry.first;
        const QString other = entry.second;
        const QString tileName = QStringLiteral("device-") + other;
        ASSERT_TRUE(waitFor([&] {
            auto* tile = w->find<SyncDeviceTile>(tileName);
            return tile && tile->summary()->data().health == SyncPeerHealth::online;
        })) << "not listed as online: "
            << other.toStdString();
    }

    // Disconnect b from a only.
    click(wa->find<SyncDeviceTile>(QStringLiteral("device-") + b.id));
    ASSERT_TRUE(waitFor([&] { return wa->find<SyncPeerSheet>(QStringLiteral("deviceSheet")) != nullptr; }));
    // Takes the sheet's last action to start the removal. An action appended after it would change
    // what this step triggers.
    wa->find<SyncPeerSheet>(QStringLiteral("deviceSheet"))->actions().last()->trigger();
    ASSERT_TRUE(
        waitFor([&] { return wa->find<QPushButton>(QStringLiteral("removeDisconnect")) != nullptr; }));
    click(wa->find<QPushButton>(QStringLiteral("removeDisconnect")));
    ASSERT_TRUE(waitFor([&] { return a.m().pairedDevices().isEmpty(); }));
    ASSERT_TRUE(
        waitFor([&] { return wa->find<SyncDeviceTile>(QStringLiteral("device-") + b.id) == nullptr; }));
    // Each window's backend refers to a manager, so the windows are dropped here while the nodes
    // still exist.
    wa.reset();
    wb.reset();
}

// While another request is on the asked device's screen, the asking dialog keeps asking (no
// failure, Cancel at hand); Cancel withdraws the request and closes the dialog once it ended.
TEST_F(ManagerStacksTest, ADeviceAskingWhileAnotherRequestIsOnScreenWaitsAndCanBeCancelled)
{
    motion::setEnabled(false);
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    Node& c = addNode("device-c");
    enableAll();
    auto wb = std::make_unique<DeviceWindow>(b.m());
    auto wc = std::make_unique<DeviceWindow>(c.m());
    // Waits until a has discovered both other devices. The loop below then selects b by id,
    // because the order of discovery is not fixed.
    ASSERT_TRUE(waitFor([&] { return a.m().unpairedNearbyDevices().size() == 2; }));
    DiscoveredDevice target;
    for (const auto& d : a.m().unpairedNearbyDevices()) {
        if (d.deviceId == b.id) {
            target = d;
        }
    }
    // Device a has no window in this test; its request is sent through the manager. Only when b
    // shows the code field is b occupied, and c must not ask before that.
    drive(a.m().initiatePairing(target, false, QStringLiteral("sync")));
    ASSERT_TRUE(waitFor([&] { return wb->find<QLineEdit>(QStringLiteral("pairingCodeField")) != nullptr; }));

    click(wc->find<QPushButton>(QStringLiteral("sectionAction")));
    const QString row = QStringLiteral("candidate-") + b.id;
    ASSERT_TRUE(waitFor([&] { return wc->find<SyncPeerSheetAction>(row) != nullptr; }));
    wc->find<SyncPeerSheetAction>(row)->trigger();
    // Asked again and again for a while: still asking, never failed.
    EXPECT_FALSE(waitFor(
        [&] {
            // True means the asking dialog closed or left its discover step, which is the outcome
            // that must not happen. A passing run therefore uses the whole 15,000 ms.
            auto* d = wc->find<PairingDialog>(QStringLiteral("pairingDialog"));
            return !d || d->step() != PairingDialog::Step::discover;
        },
        15'000));
    auto* cancel = wc->find<QPushButton>(QStringLiteral("pairingCancel"));
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->isEnabled());
    click(cancel);
    ASSERT_TRUE(waitFor([&] { return wc->find<PairingDialog>(QStringLiteral("pairingDialog")) == nullptr; }));
    // Device c was never given a code, and b still holds the request from a, so cancelling one
    // request leaves the other alone.
    EXPECT_FALSE(c.m().activePairingCode().has_value());
    EXPECT_EQ(b.m().incomingPairRequest()->deviceId, a.id);
    wb.reset();
    wc.reset();
}

// A request nobody answered leaves the screen when its hold ends, although the device that sent
// it never withdrew it (it went away).
TEST_F(ManagerStacksTest, ARequestWhoseHoldEndsLeavesTheScreen)
{
    motion::setEnabled(false);
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    auto wb = std::make_unique<DeviceWindow>(b.m());
    const auto ahead = std::make_shared<qint64>(0);
    // The server's clock runs at real time plus a shared offset that starts at 0. Moving the
    // offset past the hold by 1000 ms ends the request without the test waiting for it. The lambda
    // keeps its own shared_ptr, so the offset lives as long as the server keeps the clock.
    b.m().syncServer()->setClock([ahead] { return QDateTime::currentMSecsSinceEpoch() + *ahead; });
    ASSERT_TRUE(waitFor([&] { return a.m().unpairedNearbyDevices().size() == 1; }));
    drive(a.m().initiatePairing(a.m().unpairedNearbyDevices().first(), false, QStringLiteral("sync")));
    ASSERT_TRUE(waitFor([&] { return wb->find<QLineEdit>(QStringLiteral("pairingCodeField")) != nullptr; }));
    ASSERT_EQ(b.m().incomingPairRequest()->deviceId, a.id);

    *ahead = PairingDesk::kPendingRequestHoldMs + 1000;
    ASSERT_TRUE(waitFor([&] { return !b.m().incomingPairRequest() && wb->nav->openRouteCount() == 0; }));
    // The server's pairing desk is checked as well as the manager and the screen, so a request
    // that was merely hidden would still be noticed.
    EXPECT_FALSE(b.m().syncServer()->pairingDesk().pending().has_value());
    wb.reset();
}

// A paired device the network still lists that falls silent brings up the help card, which names
// the port this device's server really listens on; traffic again takes it away.
TEST_F(ManagerStacksTest, ASilentNetworkShowsTheHelpCardWithTheServersOwnPort)
{
    motion::setEnabled(false);
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    auto wa = std::make_unique<DeviceWindow>(a.m());
    const QString card = QStringLiteral("networkHelpCard");
    // With the link up the card must be absent; otherwise its appearance below would prove
    // nothing.
    EXPECT_FALSE(wa->find<QWidget>(card));

    lan.setLinkDown(a.host, b.host, true);
    // Silence is noticed through periodic health checks, so the limit is given in check intervals:
    // five for the card to appear and three for it to go.
    ASSERT_TRUE(waitFor([&] { return wa->find<QWidget>(card) != nullptr; },
                        5 * LocalSyncManager::kHealthCheckMs, 100));
    const std::optional<int> port = a.m().serverPort();
    ASSERT_TRUE(port);
    const auto l = AppLocalizations::of(wa->screen);
    const QString step = wa->find<QLabel>(QStringLiteral("networkHelpFirewallStep"))->text();
    EXPECT_EQ(step, l.format(l10n::key::localSyncNetworkBlockedFirewallStep, *port));
    // The comparison above would also hold if the localized text had no place for the port. This
    // one makes sure the number is really in the sentence.
    EXPECT_TRUE(step.contains(QString::number(*port))) << step.toStdString();

    lan.setLinkDown(a.host, b.host, false);
    ASSERT_TRUE(waitFor([&] { return wa->find<QWidget>(card) == nullptr; },
                        3 * LocalSyncManager::kHealthCheckMs, 100));
    wa.reset();
}

} // namespace
} // namespace quorvan::sync::test
