// Two accounts of one desktop user, each in an application root of its own (as the second
// instance of scripts/run.sh shares the HOME): one account deleted from its settings leaves the
// other its backups in the shared documents folder, and no contact of the deleted account in the
// other's Local Sync. Each test runs its roots on loopback ports of its own.

#include "shell/sharing_flows/instances.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "local_account_service.h"
#include "services/app/local_account_wipe.h"
#include "services/app/session_manager.h"
#include "services/backup/auto_backup_manager.h"
#include "shell/quorvan_root.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/theme/motion.h"

#include <QDirIterator>
#include <QLineEdit>

namespace quorvan::test {
namespace {

constexpr char kOther[] = "pat@example.org";

// Every file below `folder`, relative to it, sorted.
QStringList filesBelow(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << QDir(folder).relativeFilePath(it.next());
    }
    out.sort();
    return out;
}

// Automatic backup kept on this device (which backs up at once), and `count` backups more.
void backUpOnDevice(ServiceRegistry& root, int count)
{
    AutoBackupManager& manager = root.autoBackupManager();
    awaitTask(manager.ready());
    awaitTask(manager.useAppStorage());
    if (!manager.config().enabled) {
        awaitTask(manager.turnOn());
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(awaitTask(manager.backUpNow()), AutoBackupResult::success);
    }
}

// Settings, Delete Account: the step-up with the password, then the mailed code; returns at the
// closing notice.
void deleteThroughSettings(AppFixture& app)
{
    ASSERT_TRUE(waitUntil([&] { return app.registry().sessionManager().hasRemoteSession(); }, kFlowWaitMs));
    if (QWidget* later = app.find(QStringLiteral("backupLocationSkip"))) {
        app.click(later);
    }
    app.pressShortcut(Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_TRUE(app.waitFor(QStringLiteral("settingsScreen")));
    if (QAbstractButton* dismiss = app.button(AppLocalizations::english().text(l10n::key::dismiss))) {
        app.click(dismiss);
    }
    app.click(app.waitFor(QStringLiteral("settingsTile_deleteAccount")));
    QWidget* dialog = app.waitFor(QStringLiteral("deleteAccountDialog"), nullptr, kFlowWaitMs);
    ASSERT_TRUE(dialog);
    app.click(app.waitFor(QStringLiteral("deleteAccountPrimary"), dialog));
    QWidget* stepUp = app.waitFor(QStringLiteral("stepUpDialog"), nullptr, kFlowWaitMs);
    ASSERT_TRUE(stepUp);
    app.type(app.waitFor<QLineEdit>(QStringLiteral("stepUpPassword"), stepUp), app.password());
    app.click(app.waitFor(QStringLiteral("stepUpConfirm"), stepUp));
    auto* codeField = app.waitFor<QLineEdit>(QStringLiteral("deleteAccountCode"), dialog, kFlowWaitMs);
    ASSERT_TRUE(codeField);
    const auto code = app.accounts().lastMailCode(app.email(), QStringLiteral("delete-account"));
    ASSERT_TRUE(code);
    app.type(codeField, *code);
    app.click(app.waitFor(QStringLiteral("deleteAccountPrimary"), dialog));
    ASSERT_TRUE(app.waitFor(QStringLiteral("closeAppButton"), nullptr, kFlowWaitMs))
        << "the wipe did not end in the closing notice";
    ASSERT_FALSE(app.accounts().hasAccount(app.email()));
}

class AccountDeletion : public ::testing::Test {
  protected:
    void SetUp() override
    {
        motion::setEnabled(false);
        // The documents folder is this test program's; earlier tests of it may have backed up.
        QDir(defaultBackupsFolder()).removeRecursively();
    }
    sync::InMemoryDiscoveryBus bus;
};

// The deleted account's backups go; the other account's automatic backups, a backup it made by
// hand and the user's own file in the folder stay, and the other account's Backups screen lists
// its backups under a status that matches them.
TEST_F(AccountDeletion, LeavesTheOtherAccountsBackupsAndItsBackupsScreen)
{
    AppFixture app;
    ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
    Instance other(QStringLiteral("deletion-other"), bus, {22410, 22412});
    other.useAccountService(app.accounts().origin());
    other.open();
    ASSERT_NO_FATAL_FAILURE(other.registerVault(QString::fromLatin1(kOther)));
    ASSERT_NO_FATAL_FAILURE(other.signIn(QString::fromLatin1(kOther)));
    ASSERT_NO_FATAL_FAILURE(backUpOnDevice(other.registry(), 2));
    ASSERT_NO_FATAL_FAILURE(backUpOnDevice(app.registry(), 1));

    const QString folder = defaultBackupsFolder();
    const QString byHand = QStringLiteral("Quorvan_backup_pat@example.org_2026-01-02_09-00-00.quorvan.zip");
    for (const QString& name : {byHand, QStringLiteral("my notes.txt")}) {
        QFile file(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    QStringList kept;
    QStringList deleted;
    for (const QString& path : filesBelow(folder)) {
        (path.contains(app.email()) ? deleted : kept) << path;
    }
    ASSERT_FALSE(deleted.isEmpty());
    const qsizetype otherAutomatic =
        kept.filter(QStringLiteral("Quorvan Backup/")).filter(QStringLiteral(".quorvan.zip")).size();
    ASSERT_GE(otherAutomatic, 2) << kept.join(u',').toStdString();

    ASSERT_NO_FATAL_FAILURE(deleteThroughSettings(app));
    EXPECT_EQ(filesBelow(folder), kept);

    // The other account opens its Backups screen after the deletion.
    QWidget root;
    auto* navigator = new Navigator(&root);
    BackupsScreenHooks hooks;
    hooks.restartDelayMs = 0;
    auto* screen = new BackupsScreen(backupsScreenServicesFrom(other.registry()), std::move(hooks));
    navigator->push(screen);
    root.resize(1000, 680);
    root.show();
    BackupsViewModel& backups = screen->viewModel();
    ASSERT_TRUE(waitUntil([&] { return backups.isLoaded() && !backups.isRefreshing(); }, kFlowWaitMs));
    int automatic = 0;
    for (const auto& row : backups.rows()) {
        EXPECT_NE(row.info.email, app.email());
        automatic += row.automatic ? 1 : 0;
    }
    EXPECT_EQ(automatic, otherAutomatic);
    EXPECT_FALSE(backups.showsEmpty());
    EXPECT_EQ(backups.status().title, text(l10n::key::autoBackupStatusUpToDate));
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("backupsEmpty")), nullptr);
    delete screen;
    other.leave();
}

// The deleted account was paired for sharing with the other account: the other is told the
// connection is gone and lists no contact of it any more, not even offline.
TEST_F(AccountDeletion, LeavesNoContactOfItWithThePeopleItSharedWith)
{
    AppFixture app;
    app.useLocalSync(std::shared_ptr<sync::SyncDiscoveryBackend>(bus.backend(QStringLiteral("127.0.0.1"))),
                     {22413, 22415});
    ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
    Instance other(QStringLiteral("deletion-person"), bus, {22416, 22418});
    other.open();
    ASSERT_NO_FATAL_FAILURE(other.registerVault(QString::fromLatin1(kOther)));
    ASSERT_NO_FATAL_FAILURE(other.enableLocalSync());
    sync::LocalSyncManager& localSync = app.registry().localSyncManager();
    awaitTask(localSync.enableLocalSync());
    ASSERT_TRUE(waitUntil([&] { return localSync.isServerRunning(); }, kFlowWaitMs));

    const QString deletedId = awaitTask(app.registry().deviceInfoService().getDeviceId());
    ASSERT_TRUE(waitUntil([&] { return other.nearby(deletedId).has_value(); }, kFlowWaitMs));
    const QString code = awaitTask(
        other.manager().initiatePairing(*other.nearby(deletedId), false, QStringLiteral("sharing")));
    ASSERT_TRUE(waitUntil([&] { return localSync.incomingPairRequest().has_value(); }, kFlowWaitMs));
    ASSERT_TRUE(awaitTask(localSync.confirmIncomingPairing(code)));
    const QString deletedUser = sync::hashUserId(app.email());
    const auto listsDeleted = [&] {
        awaitTask(other.sharingViewModel().loadContacts());
        const auto& contacts = other.sharingViewModel().loadedContacts();
        return std::any_of(contacts.cbegin(), contacts.cend(),
                           [&](const sharing::SharingContact& c) { return c.userIdHash == deletedUser; });
    };
    ASSERT_TRUE(waitUntil(listsDeleted, kFlowWaitMs)) << "the pairing did not finish";

    ASSERT_NO_FATAL_FAILURE(deleteThroughSettings(app));
    EXPECT_TRUE(waitUntil([&] { return !listsDeleted(); }, kFlowWaitMs))
        << "the other account still lists the deleted one";
    const auto contact = other.contact(deletedId);
    EXPECT_TRUE(!contact || !contact->isActive);
    other.leave();
}

} // namespace
} // namespace quorvan::test
