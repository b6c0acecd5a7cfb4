/*
 * These tests run the local sync section over a started service registry from a test vault.
 * installLocalSyncSection fills a set of home screen hooks from the registry's LocalSyncUi, and
 * the tests then call those hooks directly to get the section, the indicator, the status line and
 * the pairing entries. Two of the tests first register a vault, because they work with a signed-in
 * account. Results are checked on both sides: in the widgets and view models, and in the sharing
 * store or the navigator behind them.
 */
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/app/device_label_resolver.h"
#include "services/app/device_labels.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_services.h"
#include "shell/local_sync_section.h"
#include "shell/service_registry.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "viewmodels/home_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/kit/navigation.h"
#include "widgets/sync/local_sync_screen.h"
#include "widgets/sync/pairing_dialogs.h"
#include "widgets/sync/sync_status_views.h"

#include <QMenu>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// A started root whose account service is unreachable and whose secrets stay in memory; signed
// out until a test registers.
std::unique_ptr<test::TestVault> startedVault(const QString& name)
{
    auto vault = test::TestVault::build().named(name).open();
    vault->registry().start();
    return vault;
}

// The assertion ends only this helper, not the test that called it. Callers therefore wrap the
// call in ASSERT_NO_FATAL_FAILURE, so a failed registration stops the test there and not at a
// later, misleading line.
void registerVault(test::TestVault& vault)
{
    ASSERT_TRUE(test::awaitTask(vault.auth().registerVault(vault.email(), vault.password())));
}

TEST(LocalSyncSection, TheRegistrysManagerFillsTheSyncSectionIndicatorAndStatusLine)
{
    auto vault = startedVault(QStringLiteral("sync-section"));
    {
        // The inner block closes before the vault goes out of scope, so the widgets made through
        // the hooks are destroyed while the registry they were built over still exists.
        ServiceRegistry& registry = vault->registry();
        HomeScreenHooks hooks;
        LocalSyncUi& ui = registry.localSyncUi();
        EXPECT_EQ(&ui, &registry.localSyncUi()) << "one per registry";
        installLocalSyncSection(registry, hooks, ui);

        // The hook hands back a widget without an owner, so the test takes it into a unique_ptr.
        // Index 6 is the section local sync answers to, and the pairing test below expects the
        // home view model to land on the same number.
        std::unique_ptr<QWidget> section(hooks.sectionView(6, true));
        EXPECT_TRUE(qobject_cast<LocalSyncScreen*>(section.get()));
        EXPECT_EQ(hooks.sectionView(2, true), nullptr) << "other sections are left to their owners";
        std::unique_ptr<QWidget> indicator(hooks.syncIndicator());
        EXPECT_TRUE(qobject_cast<SyncActivityIndicator*>(indicator.get()));
        std::unique_ptr<QWidget> line(hooks.statusBarSync());
        ASSERT_TRUE(line);
        EXPECT_EQ(line->objectName(), QStringLiteral("statusSync"));
        // The text is read as a Qt property, so the test does not depend on the concrete class of
        // the status line.
        EXPECT_FALSE(line->property("text").toString().isEmpty());

        // Item views name this device as local sync knows it.
        LocalSyncViewModel& vm = ui.viewModel();
        DeviceLabels& devices = registry.deviceLabels();
        // Id and name are optionals that arrive some time after the start. Both are dereferenced
        // below, and the resolver is taken only once the labels know this device.
        ASSERT_TRUE(test::waitUntil(
            [&] { return vm.localDeviceId() && vm.localDeviceName() && devices.knowsThisDevice(); }));
        const DeviceLabelResolver labels = devices.resolver();
        EXPECT_EQ(labels.nameFor(*vm.localDeviceId()), *vm.localDeviceName());
        EXPECT_EQ(labels.label(*vm.localDeviceId()),
                  *vm.localDeviceName() + QStringLiteral(" \u00B7 ") + deviceShortCode(*vm.localDeviceId()));
    }
}

// The people section acts through the sharing flows: removing a person's connection takes it out of
// the store and out of the section.
TEST(LocalSyncSection, PeopleActionsReachTheSharingStore)
{
    auto vault = startedVault(QStringLiteral("sync-people"));
    {
        ServiceRegistry& registry = vault->registry();
        ASSERT_NO_FATAL_FAILURE(registerVault(*vault));
        db::SharingContact contact;
        contact.contactId = QStringLiteral("peer-1");
        contact.contactName = QStringLiteral("Peer");
        contact.publicKey = QStringLiteral("peer public key");
        contact.userIdHash = QStringLiteral("peer-user");
        contact.pairedAt = 1;
        test::awaitTask(registry.sharingServices().contacts().addContact(contact));

        syncui::SyncPeopleSource& people = registry.localSyncUi().people();
        // The contact was added straight to the registry's contacts, so the people source is
        // loaded explicitly before its own list is read.
        test::awaitTask(people.loadContacts());
        ASSERT_EQ(people.contacts().size(), 1);
        test::awaitTask(people.removeContact(QStringLiteral("peer-1")));
        EXPECT_TRUE(people.contacts().isEmpty());
        // The store is asked separately from the people source. A removal that dropped only the
        // listed entry and left the stored contact active would fail here.
        const auto active = test::awaitTask(registry.sharingServices().contacts().getActiveContacts());
        EXPECT_TRUE(active.isEmpty());
    }
}

// The empty vault's "sync my other devices" and "share with someone" turn local sync on and open
// pairing: over the sync section on a wide window, on a page of its own on a narrow one.
TEST(LocalSyncSection, EmptyVaultPairingEntriesTurnSyncOnAndOpenPairing)
{
    auto vault = startedVault(QStringLiteral("sync-entries"));
    {
        ServiceRegistry& registry = vault->registry();
        ASSERT_NO_FATAL_FAILURE(registerVault(*vault));
        QWidget window;
        // Declared after the window, so it is destroyed before the window it was built on.
        Navigator navigator(&window);
        auto* home = new QWidget;
        navigator.push(home);
        window.resize(1000, 700);
        window.show();
        HomeScreenHooks hooks;
        LocalSyncUi& ui = registry.localSyncUi();
        installLocalSyncSection(registry, hooks, ui, [home] { return home; });
        ASSERT_TRUE(hooks.pane.pairDevices && hooks.pane.shareWithSomeone);
        // Sync has to start out off, otherwise the check after shareWithSomeone could not show
        // that the entry turned it on.
        ASSERT_FALSE(ui.viewModel().isEnabled());

        hooks.pane.shareWithSomeone();
        PairingDialog* dialog = nullptr;
        ASSERT_TRUE(test::waitUntil([&] {
            dialog = window.findChild<PairingDialog*>();
            return dialog != nullptr;
        }));
        EXPECT_TRUE(ui.viewModel().isEnabled());
        EXPECT_EQ(dialog->pairingType(), QStringLiteral("sharing"));
        // On the wide window the home moves to the sync section and the dialog lies over it as a
        // route, so the page stack still holds just the home page.
        EXPECT_EQ(registry.homeViewModel().navigationIndex(), 6);
        EXPECT_EQ(navigator.pages()->depth(), 1);
        ASSERT_TRUE(navigator.topRoute());
        closeRoute(dialog);
        // The first dialog has to be gone before the second entry runs, or the next search could
        // find the old one.
        ASSERT_TRUE(test::waitUntil([&] { return navigator.openRouteCount() == 0; }));

        // Going from 1000 to 500 pixels switches to the narrow layout, where the second entry
        // pushes a page: the depth goes from 1 to 2.
        window.resize(500, 700);
        hooks.pane.pairDevices();
        ASSERT_TRUE(test::waitUntil([&] { return navigator.pages()->depth() == 2; }));
        EXPECT_TRUE(qobject_cast<LocalSyncScreen*>(navigator.pages()->top()));
        ASSERT_TRUE(test::waitUntil([&] {
            // There is no top route until the dialog opens, so each poll checks for one before
            // searching inside it.
            dialog = navigator.topRoute() ? navigator.topRoute()->findChild<PairingDialog*>() : nullptr;
            return dialog != nullptr;
        }));
        EXPECT_EQ(dialog->pairingType(), QStringLiteral("sync"));
        closeRoute(dialog);
        ASSERT_TRUE(test::waitUntil([&] { return navigator.openRouteCount() == 0; }));
        // Sync was turned on by the entries, so it is turned off again while the registry is still
        // alive.
        test::awaitTask(ui.viewModel().disableLocalSync());
    }
}

} // namespace
} // namespace quorvan
