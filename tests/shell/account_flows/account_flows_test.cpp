/*
 * Boots the application signed in and checks, through its real widgets, how local sync copes with
 * device discovery. Each test puts a discovery backend and its ports into the environment first
 * and only then calls bootSignedIn, because the registry takes its backend from there. Where an
 * announcement matters, a second backend on the same in-memory bus plays another host and collects
 * the TXT records it resolves. Widgets and adverts appear asynchronously, so the tests poll for
 * them with a time limit instead of checking once.
 */
#include "account_flows_fixture.h"

#include "database/db/app_database.h"
#include "fakes/in_memory_discovery_bus.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/device_info_service.h"
#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_service.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/local_sync/local_sync_networks.h"
#include "services/local_sync/local_sync_stack.h"
#include "services/local_sync/sync_discovery_service.h"
#include "services/local_sync/sync_timers.h"
#include "shell/sign_in_factories.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/account/account_actions.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/menus/app_actions.h"
#include "widgets/settings/settings_screen.h"
#include "widgets/sync/pairing_dialogs.h"

#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

namespace quorvan::test {
namespace {

// Whether a visible label below `root` shows exactly `text`.
bool showsLabel(QWidget* root, const QString& text)
{
    if (!root) {
        return false;
    }
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // isVisible is also false when a parent is hidden, so a label on a page that is not
        // showing does not count. The text must match in full; a longer label that merely contains
        // it is no match.
        if (label->isVisible() && label->text() == text) {
            return true;
        }
    }
    return false;
}

// Expected texts are looked up by key, so rewording a message needs no change in the tests.
QString en(std::string_view key)
{
    return AppLocalizations::of(nullptr).text(key);
}

// Local sync on, then Add device in the devices section; `dialog` is the pairing dialog it opens.
void openAddDevice(ServiceRegistry& r, PairingDialog*& dialog)
{
    awaitTask(r.localSyncManager().enableLocalSync());
    // A failed ASSERT returns from this helper only, not from the test. That is why the callers
    // start with a null dialog and wrap the call in ASSERT_NO_FATAL_FAILURE: otherwise they would
    // go on to use the null pointer.
    ASSERT_TRUE(awaitTask(r.localSyncManager().ensureRunning()));
    r.homeViewModel().setNavigationIndex(6);
    QWidget* devices = nullptr;
    // The lambda stores the pointer while testing it, so the section found by the last poll is the
    // one used below.
    ASSERT_TRUE(waitUntil(
        [&] { return (devices = shownWidget(QStringLiteral("devicesSection"))) != nullptr; }, 15000));
    auto* add = devices->findChild<QPushButton*>(QStringLiteral("sectionAction"));
    ASSERT_TRUE(add);
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = shownWidget<PairingDialog>(QString())) != nullptr; }, 15000));
}

// A device renamed in the settings is announced again on the network at once.
TEST_F(AccountFlowsTest, ADeviceRenamedInTheSettingsIsAnnouncedAgainAtOnce)
{
    // Outlives the registry, whose discovery backend is on it.
    static sync::InMemoryDiscoveryBus bus;
    environment.syncDiscovery =
        std::shared_ptr<sync::SyncDiscoveryBackend>(bus.backend(QStringLiteral("this-host")));
    // Each test here has its own pair of ports: 25010 and 25012, then 25013 and 25015, then 25016
    // and 25018. Reusing a number could make tests that run side by side collide.
    useSyncPorts(25010, 25012);
    std::unique_ptr<sync::InMemoryDiscoveryBackend> neighbour = bus.backend(QStringLiteral("other-host"));
    QList<QMap<QString, QString>> adverts;
    // Browsing begins before the boot, so the neighbour is already listening when this device is
    // first announced.
    neighbour->browse(sync::SyncDiscoveryService::kServiceType,
                      {[&adverts](sync::ResolvedService service) { adverts << service.txt; }, {}});
    ASSERT_NO_FATAL_FAILURE(bootSignedIn());
    ServiceRegistry& r = registry();
    awaitTask(r.localSyncManager().enableLocalSync());
    ASSERT_TRUE(awaitTask(r.localSyncManager().ensureRunning()));
    // The first announcement has to be in before the rename: it is the record the new one is
    // compared with, and last() must not be called on an empty list.
    ASSERT_TRUE(waitUntil([&] { return !adverts.isEmpty(); }, 15000)) << "this device was never announced";

    r.homeViewModel().setNavigationIndex(5);
    SettingsScreen* settings = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (settings = shownWidget<SettingsScreen>(QString())) != nullptr; }, 15000));
    const int before = int(adverts.size());
    const QMap<QString, QString> last = adverts.last();
    // The Device Name tile's dialog.
    auto rename = settings->showEditTitleDialog();
    ASSERT_NO_FATAL_FAILURE(typeInto(QStringLiteral("editAppTitleField"), QStringLiteral("Kitchen laptop")));
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("editAppTitleSave")));
    // A repeat of the old record does not pass: with one advert before, a second identical one
    // makes the size 2 but leaves last() equal. The time limit stands for "at once", so it proves
    // that only while it is shorter than the periodic interval.
    EXPECT_TRUE(waitUntil([&] { return adverts.size() > before && adverts.last() != last; }, 15000))
        << "the new name waits for the next periodic announcement";
    // Awaited only now, since the dialog had to be filled in and saved first.
    awaitTask(std::move(rename));
}

// Where no DNS-SD service runs, Add device says so and what to start, instead of searching for
// ever.
TEST_F(AccountFlowsTest, AddDeviceWithoutDiscoverySaysWhatToStartInsteadOfSearching)
{
    environment.syncDiscovery = std::make_shared<sync::NoDiscoveryBackend>();
    useSyncPorts(25013, 25015);
    ASSERT_NO_FATAL_FAILURE(bootSignedIn());
    PairingDialog* dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(openAddDevice(registry(), dialog));
    EXPECT_TRUE(waitUntil([&] { return showsLabel(dialog, en(l10n::key::pairDiscoveryOff)); }, 15000));
    // The message belongs to the discover step itself; the dialog has not moved on to another one.
    EXPECT_EQ(dialog->step(), PairingDialog::Step::discover);
    // The progress label may be missing or merely hidden; either way the dialog is not searching.
    QLabel* searching = dialog->findChild<QLabel*>(QStringLiteral("progressText"));
    EXPECT_FALSE(searching && searching->isVisible()) << "the dialog still searches";
}

// The daemon started while the application runs: Add device searches at once, without a restart,
// and this device is announced.
TEST_F(AccountFlowsTest, AddDeviceSearchesOnceTheDiscoveryDaemonStartsInTheSameRun)
{
    // Outlives the registry, whose discovery backend is on it.
    static sync::InMemoryDiscoveryBus bus;
    std::shared_ptr<sync::InMemoryDiscoveryBackend> here = bus.backend(QStringLiteral("daemon-host"));
    // Switched off before the boot, so the application meets a stopped daemon from its start. The
    // test keeps a share of the very backend the application uses and can start the daemon under
    // it later.
    here->setDaemonRunning(false);
    environment.syncDiscovery = here;
    useSyncPorts(25016, 25018);
    std::unique_ptr<sync::InMemoryDiscoveryBackend> neighbour = bus.backend(QStringLiteral("neighbour-host"));
    QList<QMap<QString, QString>> adverts;
    neighbour->browse(sync::SyncDiscoveryService::kServiceType,
                      {[&adverts](sync::ResolvedService service) { adverts << service.txt; }, {}});
    ASSERT_NO_FATAL_FAILURE(bootSignedIn());
    PairingDialog* dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(openAddDevice(registry(), dialog));
    // Seeing the message first proves the stopped daemon was noticed; without this wait, the check
    // below could pass with no change having happened.
    ASSERT_TRUE(waitUntil([&] { return showsLabel(dialog, en(l10n::key::pairDiscoveryOff)); }, 15000));

    here->setDaemonRunning(true);
    EXPECT_TRUE(waitUntil(
        [&] {
            // Looked up afresh on each poll, so a label created only when the search starts is
            // found too. Both conditions must hold in the same poll: searching shown and the
            // message gone.
            QLabel* searching = dialog->findChild<QLabel*>(QStringLiteral("progressText"));
            return searching && searching->isVisible() &&
                   !showsLabel(dialog, en(l10n::key::pairDiscoveryOff));
        },
        15000))
        << "the open dialog still says discovery is off";
    // Searching and being announced are separate effects of the daemon's start, so the neighbour's
    // view is checked as well.
    EXPECT_TRUE(waitUntil([&] { return !adverts.isEmpty(); }, 15000)) << "this device was never announced";
}

} // namespace
} // namespace quorvan::test
