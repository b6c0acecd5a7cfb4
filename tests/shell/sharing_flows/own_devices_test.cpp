// Own devices syncing over loopback around the flows that replace or wipe a vault: a restore
// from a backup and the deletion of the account. Each test runs its roots on loopback ports of
// its own.

#include "shell/sharing_flows/instances.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "local_account_service.h"
#include "services/app/session_manager.h"
#include "services/backup/backup_service.h"
#include "shell/quorvan_root.h"
#include "store/files/secure_file_storage.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/theme/motion.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace quorvan::test {
namespace {

constexpr char kOwner[] = "ann@example.org";

// What the vault holds as its user meets it: every live item with its name and payload, every
// attachment with its bytes, and the encrypted files of the attachment store.
QStringList contentsOf(Instance& device)
{
    QStringList out;
    const SecretKeyPtr key = device.auth().dataKey();
    for (const VaultItem& item : awaitTask(device.items().getAllItems(key))) {
        if (item.tombstone) {
            continue;
        }
        out << QStringLiteral("item %1 %2 %3")
                   .arg(item.id, item.displayName(), QString::fromUtf8(device.payloadOf(item.id)));
        for (const auto& file :
             awaitTask(device.registry().vaultFilesRepository().getFilesForItem(item.id, key))) {
            out << QStringLiteral("file %1 of %2: %3 %4")
                       .arg(file.id, item.id, file.name,
                            QString::fromUtf8(device.fileBytes(file.id).value_or("(no blob)")));
        }
    }
    const QString store = device.registry().secureFileStorage().root();
    for (const QString& name : QDir(store).entryList(QDir::Files)) {
        out << QStringLiteral("stored ") + name;
    }
    out.sort();
    return out;
}

// Clicks the named button of the confirmation dialog on screen; false while there is none.
bool answerConfirmation(const QString& buttonName)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (auto* dialog : top->findChildren<HeaderDialog*>()) {
            if (auto* button = dialog->findChild<QPushButton*>(buttonName); button && button->isVisible()) {
                QTest::mouseClick(button, Qt::LeftButton);
                return true;
            }
        }
    }
    return false;
}

bool confirmationShown()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (auto* dialog : top->findChildren<HeaderDialog*>()) {
            if (dialog->isVisible()) {
                return true;
            }
        }
    }
    return false;
}

// Rows of `table` in the root's vault.
qint64 rowsOf(ServiceRegistry& root, const QString& table)
{
    const auto rows = root.database().query(QStringLiteral("SELECT COUNT(*) FROM ") + table, {}).result();
    return rows.front().at(0).toInt();
}

// What an own device keeps of its syncing, and the attachments it synced.
const QStringList kSyncTables{QStringLiteral("change_log"),     QStringLiteral("allowed_devices"),
                              QStringLiteral("sync_metadata"),  QStringLiteral("version_vectors"),
                              QStringLiteral("peer_knowledge"), QStringLiteral("sync_snapshots"),
                              QStringLiteral("file_transfers"), QStringLiteral("vault_files")};

// No shares; counts the list's loads, each of which reads the share directions once.
class CountedLoads : public SharedItemsSource {
  public:
    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override
    {
        ++loads;
        co_return QHash<QString, ShareDirection>{};
    }
    QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() override
    {
        co_return QHash<QString, QString>{};
    }
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override { co_return QSet<QString>{}; }
    int loads = 0;
};

class OwnDevices : public ::testing::Test {
  protected:
    void SetUp() override
    {
        motion::setEnabled(false);
        ASSERT_NE(accounts.listen(), 0);
    }
    sync::InMemoryDiscoveryBus bus;
    LocalAccountService accounts;
};

// A restore while local sync runs: local sync stops before the restore writes anything, even
// with a sync run in flight and the other device pushing meanwhile; the vault then holds what
// the backup held. With the restart local sync runs again and the other device's newer changes
// come back.
TEST_F(OwnDevices, RestoreStopsLocalSyncFirstAndLeavesWhatTheBackupHeld)
{
    Instance a(QStringLiteral("restore-a"), bus, {41720, 41722});
    Instance b(QStringLiteral("restore-b"), bus, {41723, 41725});
    a.useAccountService(accounts.origin()); // backups belong to an account
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(a, b, QStringLiteral("restore-device-b")));
    const QString kept = a.createItem(QStringLiteral("Kept"), R"({"fields":[{"key":"pin","value":"1111"}]})");
    const QString keptFile = a.attach(kept, QStringLiteral("scan.txt"), "first scan");
    ASSERT_FALSE(keptFile.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return b.fileBytes(keptFile) == QByteArray("first scan"); }, kFlowWaitMs));

    const QString archive =
        awaitTask(a.registry().backupService().createBackup(freshDir(QStringLiteral("restore-archive"))))
            .filePath;
    const QStringList held = contentsOf(a);

    // After the backup both devices change the vault, and each gets the other's changes.
    awaitTask(a.items().updateItem(kept, a.auth().dataKey(), QStringLiteral("Kept"),
                                   R"({"fields":[{"key":"pin","value":"2222"}]})"));
    const QString newer = b.createItem(QStringLiteral("Made on B"), R"({"fields":[]})");
    const QString newerFile = b.attach(newer, QStringLiteral("b.txt"), "from b");
    ASSERT_TRUE(waitUntil(
        [&] { return a.fileBytes(newerFile) == QByteArray("from b") && b.payloadOf(kept).contains("2222"); },
        kFlowWaitMs));
    ASSERT_NE(contentsOf(a), held);

    QWidget root;
    auto* navigator = new Navigator(&root);
    BackupsScreenHooks hooks;
    bool restartAsked = false;
    hooks.restartApp = [&restartAsked] { restartAsked = true; };
    hooks.restartDelayMs = 0;
    a.dialogs().toOpen = {archive};
    auto* screen = new BackupsScreen(backupsScreenServicesFrom(a.registry()), std::move(hooks));
    navigator->push(screen);
    root.resize(1000, 680);
    root.show();

    // What A's local sync does while the restore runs; B changes an item and pushes meanwhile.
    BackupService& backups = a.registry().backupService();
    std::optional<bool> syncOnAtRestore;
    int runsEndedInRestore = 0;
    std::optional<QCoro::Task<void>> pushedMeanwhile;
    const auto pushFromB = [&]() -> QCoro::Task<void> {
        co_await b.items().updateItem(newer, b.auth().dataKey(), QStringLiteral("Made on B"),
                                      R"({"fields":[{"key":"note","value":"while A restored"}]})");
        co_await b.manager().syncWithAllDevices();
    };
    QObject watching;
    QObject::connect(&backups, &BackupService::restoreInProgressChanged, &watching, [&](bool running) {
        if (running && !syncOnAtRestore) {
            syncOnAtRestore = a.manager().isServerRunning();
            pushedMeanwhile = pushFromB();
        }
    });
    QObject::connect(&a.manager(), &sync::LocalSyncManager::syncRunFinished, &watching,
                     [&] { runsEndedInRestore += backups.restoreInProgress() ? 1 : 0; });

    auto restoring = screen->viewModel().restoreFromFile();
    ASSERT_TRUE(waitUntil(confirmationShown, kFlowWaitMs));
    // The user confirms while A is pulling a change B has just made.
    const QString late = b.createItem(QStringLiteral("Late on B"), R"({"fields":[]})");
    QObject::connect(
        &a.manager(), &sync::LocalSyncManager::syncStatusChanged, &watching, [&](sync::SyncStatus status) {
            if (status == sync::SyncStatus::syncing && !backups.restoreInProgress()) {
                QTimer::singleShot(0, [] { answerConfirmation(QStringLiteral("confirmButton")); });
            }
        });
    auto pulling = a.manager().syncWithAllDevices();
    awaitTask(std::move(restoring));
    ASSERT_TRUE(restartAsked) << "the restore did not go through";
    awaitTask(std::move(pulling));
    ASSERT_TRUE(pushedMeanwhile.has_value());
    awaitTask(std::move(*pushedMeanwhile));

    EXPECT_EQ(syncOnAtRestore, std::optional<bool>(false))
        << "local sync still listened as the restore began";
    EXPECT_EQ(runsEndedInRestore, 0) << "a sync run went on while the restore wrote";
    EXPECT_FALSE(a.manager().isServerRunning());
    EXPECT_EQ(contentsOf(a).join(QLatin1Char('\n')).toStdString(),
              held.join(QLatin1Char('\n')).toStdString());

    // The restart: the root is built again over the restored vault, and local sync with it.
    watching.disconnect();
    delete screen;
    a.close();
    a.open();
    ASSERT_NO_FATAL_FAILURE(a.signIn(QString::fromLatin1(kOwner)));
    EXPECT_TRUE(waitUntil([&] { return a.manager().isServerRunning(); }, kFlowWaitMs));
    EXPECT_TRUE(waitUntil(
        [&] {
            return a.holdsLiveItem(late) && a.payloadOf(newer).contains("while A restored") &&
                   a.fileBytes(newerFile) == QByteArray("from b");
        },
        kFlowWaitMs))
        << "B's newer changes did not sync back after the restart";
    a.leave();
    b.leave();
}

// The account deleted from the settings on a device that has synced with another own device:
// no attachment file, sync state or device id of the account is left, and every section of
// the window is empty.
TEST_F(OwnDevices, DeletingTheAccountLeavesNoFileSyncStateOrDeviceIdOfIt)
{
    AppFixture app;
    app.useLocalSync(std::shared_ptr<sync::SyncDiscoveryBackend>(bus.backend(QStringLiteral("127.0.0.1"))),
                     {41730, 41732});
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    Instance b(QStringLiteral("delete-b"), bus, {41733, 41735});
    auto* keys = dynamic_cast<InMemorySecureStore*>(app.environment().secureStore.get());
    ASSERT_TRUE(keys);
    ASSERT_NO_FATAL_FAILURE(cloneVaultInto(app.databasePath(), *keys, b, QStringLiteral("delete-device-b")));
    ASSERT_NO_FATAL_FAILURE(app.boot(1280, 860));
    ASSERT_NO_FATAL_FAILURE(app.logIn());
    b.open();
    ASSERT_NO_FATAL_FAILURE(b.signIn(app.email(), app.password()));
    ServiceRegistry& a = app.registry();
    sync::LocalSyncManager& localSync = a.localSyncManager();
    awaitTask(localSync.enableLocalSync());
    ASSERT_TRUE(waitUntil([&] { return localSync.isServerRunning(); }, kFlowWaitMs));
    ASSERT_NO_FATAL_FAILURE(b.enableLocalSync());
    const QString deviceId = awaitTask(a.deviceInfoService().getDeviceId());
    ASSERT_NO_FATAL_FAILURE(pairOwnDevices(localSync, b.manager(), deviceId, b.deviceId()));

    // Something in every section, and an attachment each way.
    const SecretKeyPtr key = a.authService().dataKey();
    const QString bank = awaitTask(a.itemsRepository().createItem(
        key, QStringLiteral("Bank"), R"([{"key":"password","label":"","value":"s3cret","type":"password"}])",
        QStringLiteral("login")));
    const QString fromA = attachFile(a, bank, QStringLiteral("a.txt"), "from a");
    awaitTask(a.itemsRepository().createItem(
        key, QStringLiteral("Authenticator"),
        R"([{"key":"totpSecret","label":"","value":"JBSWY3DPEHPK3PXP","type":"otp"}])",
        QStringLiteral("otp")));
    awaitTask(a.notesViewModel().createEmptyNote(QStringLiteral("Ideas"), AppLocalizations::english()));
    const auto list =
        awaitTask(a.tasksViewModel().createList(QStringLiteral("Errands"), QStringLiteral("List Name")));
    ASSERT_TRUE(list);
    const qint64 noon = QDateTime(QDate::currentDate(), QTime(12, 0)).toMSecsSinceEpoch();
    awaitTask(a.tasksViewModel().addTask(QStringLiteral("Buy stamps"), noon, std::nullopt, *list,
                                         QStringLiteral("Title")));
    const QString onB = b.createItem(QStringLiteral("From B"), R"([])");
    const QString fromB = b.attach(onB, QStringLiteral("b.txt"), "from b");
    ASSERT_TRUE(waitUntil(
        [&] {
            return readAttachment(a, fromB) == QByteArray("from b") &&
                   b.fileBytes(fromA) == QByteArray("from a");
        },
        kFlowWaitMs));
    awaitTask(a.remindersViewModel().loadReminders());
    ASSERT_TRUE(waitUntil(
        [&] {
            return !a.homeViewModel().items().isEmpty() && !a.notesViewModel().notes().isEmpty() &&
                   !a.tasksViewModel().taskLists().isEmpty() && !a.otpViewModel().allEntries().isEmpty() &&
                   a.remindersViewModel().hasReminders();
        },
        kFlowWaitMs))
        << "a section stayed empty before the deletion";
    const QString store = a.secureFileStorage().root();
    ASSERT_FALSE(QDir(store).entryList(QDir::Files).isEmpty());
    for (const QString& table : {QStringLiteral("change_log"), QStringLiteral("allowed_devices"),
                                 QStringLiteral("version_vectors"), QStringLiteral("vault_files")}) {
        ASSERT_GT(rowsOf(a, table), 0) << table.toStdString();
    }

    // Settings, Delete Account: the step-up with the password, then the mailed code.
    ASSERT_TRUE(waitUntil([&] { return a.sessionManager().hasRemoteSession(); }, kFlowWaitMs));
    if (QWidget* later = app.find(QStringLiteral("backupLocationSkip"))) {
        app.click(later);
    }
    QTest::keyClick(app.home(), Qt::Key_Comma, Qt::ControlModifier);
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
    QWidget* close = app.waitFor(QStringLiteral("closeAppButton"), nullptr, kFlowWaitMs);
    ASSERT_TRUE(close) << "the wipe did not end in the closing notice";

    EXPECT_TRUE(QDir(store).entryList(QDir::Files).isEmpty()) << "an attachment file is left";
    for (const QString& table : kSyncTables) {
        EXPECT_EQ(rowsOf(a, table), 0) << table.toStdString();
    }
    EXPECT_EQ(rowsOf(a, QStringLiteral("items")), 0);
    EXPECT_TRUE(localSync.pairedDevices().isEmpty());
    const QString newId = awaitTask(a.deviceInfoService().getDeviceId());
    EXPECT_FALSE(newId.isEmpty());
    EXPECT_NE(newId, deviceId) << "the next account would reuse this device id";
    EXPECT_TRUE(a.homeViewModel().items().isEmpty());
    EXPECT_TRUE(a.notesViewModel().notes().isEmpty());
    EXPECT_TRUE(a.tasksViewModel().taskLists().isEmpty());
    EXPECT_TRUE(a.tasksViewModel().tasks().isEmpty());
    EXPECT_TRUE(a.otpViewModel().allEntries().isEmpty());
    EXPECT_FALSE(a.remindersViewModel().hasReminders());
    // The user closes the application.
    QPointer<QMainWindow> window(&app.window());
    app.click(close);
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, kFlowWaitMs));
    b.leave();
}

// A pull tells the home list once, after the pulled items are searchable too: the list reloads
// once and shows them. The list follows B's local sync as the window's list does.
TEST_F(OwnDevices, APullReloadsTheHomeListOnce)
{
    Instance a(QStringLiteral("pull-a"), bus, {41750, 41752});
    Instance b(QStringLiteral("pull-b"), bus, {41753, 41755});
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(a, b, QStringLiteral("pull-device-b")));
    // B takes A's changes only when it asks for them: A's own pushes are turned away.
    awaitTask(b.manager().setAutoSync(a.deviceId(), false));
    ServiceRegistry& root = b.registry();
    CountedLoads shares;
    HomeViewModel home(root.itemsRepository(), root.authService(), root.searchIndexService(),
                       root.settingsStore(), root.linkService(), shares, &root.localSyncSource());
    ASSERT_TRUE(waitUntil([&] { return home.hasLoaded() && !home.isLoading(); }, kFlowWaitMs));
    ASSERT_TRUE(runPendingEvents());
    const int loadsBefore = shares.loads;
    // The notices the list takes, as it takes them: those of one pass of the event loop as one.
    QObject probe;
    int told = 0;
    VaultChangeNotifier::follow(&probe, root.database().changes(),
                                VaultChangeKinds(VaultChangeKind::items) | VaultChangeKind::files |
                                    VaultChangeKind::links | VaultChangeKind::shares,
                                [&told] { ++told; });

    const QString pulled = a.createItem(QStringLiteral("Pulled in"), R"({"fields":[]})");
    ASSERT_FALSE(b.holdsLiveItem(pulled));
    awaitTask(b.manager().syncWithAllDevices());
    const auto listed = [&] {
        return std::any_of(home.items().cbegin(), home.items().cend(),
                           [&](const VaultItem& item) { return item.id == pulled; });
    };
    ASSERT_TRUE(waitUntil(listed, kFlowWaitMs));
    ASSERT_TRUE(waitUntil([&] { return !b.manager().isAnySyncing() && !home.isLoading(); }, kFlowWaitMs));
    ASSERT_TRUE(runPendingEvents());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(shares.loads - loadsBefore, 1);
    a.leave();
    b.leave();
}

} // namespace
} // namespace quorvan::test
