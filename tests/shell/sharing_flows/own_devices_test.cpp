// Own devices syncing over loopback around the flows that replace or wipe a vault (a restore
// from a backup, the deletion of the account) and around who last changed an item. Each test
// runs its roots on loopback ports of its own.

#include "shell/sharing_flows/instances.h"

#include "database/models/setting_keys.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "local_account_service.h"
#include "services/app/device_info_service.h"
#include "services/app/session_manager.h"
#include "services/backup/backup_service.h"
#include "shell/quorvan_root.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/settings_store.h"
#include "store/sync/changelog_selector.h"
#include "store/sync/version_vector_service.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/item_detail_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/backups/backups_screen.h"
#include "widgets/item_detail/updated_by_label.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/theme/motion.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <iostream>
#include <random>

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

// The Backups screen of `device` in a window of its own, its file picker set to give `archive`;
// the restart it asks for after a restore is only recorded.
struct BackupsScreenOf {
    BackupsScreenOf(Instance& device, const QString& archive)
    {
        auto* navigator = new Navigator(&root);
        BackupsScreenHooks hooks;
        hooks.restartApp = [this] { restartAsked = true; };
        hooks.restartDelayMs = 0;
        device.dialogs().toOpen = {archive};
        screen = new BackupsScreen(backupsScreenServicesFrom(device.registry()), std::move(hooks));
        navigator->push(screen);
        root.resize(1000, 680);
        root.show();
    }
    QWidget root;
    BackupsScreen* screen = nullptr;
    bool restartAsked = false;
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
// the backup held. With the restart local sync runs again and the newer changes come back, the
// other device's and this device's own since the backup.
TEST_F(OwnDevices, RestoreStopsLocalSyncFirstAndLeavesWhatTheBackupHeld)
{
    Instance a(QStringLiteral("restore-a"), bus, {21720, 21722});
    Instance b(QStringLiteral("restore-b"), bus, {21723, 21725});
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

    BackupsScreenOf shown(a, archive);
    BackupsScreen* screen = shown.screen;
    const bool& restartAsked = shown.restartAsked;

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
                   a.fileBytes(newerFile) == QByteArray("from b") && a.payloadOf(kept).contains("2222");
        },
        kFlowWaitMs))
        << "the newer changes did not sync back after the restart";
    a.leave();
    b.leave();
}

// Restores `archive` on `device` through its Backups screen, as the user does: restore from
// file, confirm; true when the screen asked for the restart.
bool restoreThroughBackupsScreen(Instance& device, const QString& archive)
{
    BackupsScreenOf shown(device, archive);
    auto restoring = shown.screen->viewModel().restoreFromFile();
    if (!waitUntil(confirmationShown, kFlowWaitMs) || !answerConfirmation(QStringLiteral("confirmButton"))) {
        return false;
    }
    awaitTask(std::move(restoring));
    delete shown.screen;
    return shown.restartAsked;
}

// Both devices change the vault after a backup of A, and each gets the other's changes; then
// A restores the backup. What each device did since the backup is newer than it.
struct ChangedSinceBackup {
    QString archive;
    QString bank;  // user name alice.bank4 in the backup, alice.bank5 since (on A)
    QString after; // made on A after the backup, with an attachment
    QString afterFile;
    QString doomed;  // in the backup, deleted on A since
    QString madeOnB; // made on B after the backup, with an attachment
    QString madeOnBFile;
};

void changeAroundABackup(Instance& a, Instance& b, ChangedSinceBackup& out)
{
    out.bank =
        a.createItem(QStringLiteral("Bank"), R"({"fields":[{"key":"username","value":"alice.bank4"}]})");
    const QString bankFile = a.attach(out.bank, QStringLiteral("statement.txt"), "statement");
    out.doomed = a.createItem(QStringLiteral("Doomed"), R"({"fields":[]})");
    ASSERT_TRUE(waitUntil(
        [&] { return b.fileBytes(bankFile) == QByteArray("statement") && b.holdsLiveItem(out.doomed); },
        kFlowWaitMs));
    out.archive =
        awaitTask(a.registry().backupService().createBackup(freshDir(QStringLiteral("changed-archive"))))
            .filePath;
    ASSERT_FALSE(out.archive.isEmpty());

    awaitTask(a.items().updateItem(out.bank, a.auth().dataKey(), QStringLiteral("Bank"),
                                   R"({"fields":[{"key":"username","value":"alice.bank5"}]})"));
    out.after = a.createItem(QStringLiteral("After Backup"), R"({"fields":[]})");
    out.afterFile = a.attach(out.after, QStringLiteral("after.txt"), "made after the backup");
    awaitTask(a.items().deleteItem(out.doomed));
    out.madeOnB = b.createItem(QStringLiteral("Made on B"), R"({"fields":[]})");
    out.madeOnBFile = b.attach(out.madeOnB, QStringLiteral("b.txt"), "from b");
    ASSERT_TRUE(waitUntil(
        [&] {
            return b.payloadOf(out.bank).contains("alice.bank5") &&
                   b.fileBytes(out.afterFile) == QByteArray("made after the backup") &&
                   !b.holdsLiveItem(out.doomed) && a.fileBytes(out.madeOnBFile) == QByteArray("from b");
        },
        kFlowWaitMs));
    ASSERT_EQ(contentsOf(a), contentsOf(b));
}

// Both vaults hold the same, and what each device did since the backup is there.
bool convergedAfterRestore(Instance& a, Instance& b, const ChangedSinceBackup& changed)
{
    return a.payloadOf(changed.bank).contains("alice.bank5") &&
           a.fileBytes(changed.afterFile) == QByteArray("made after the backup") &&
           a.fileBytes(changed.madeOnBFile) == QByteArray("from b") && contentsOf(a) == contentsOf(b);
}

QString owedFullSyncs(Instance& device)
{
    return device.registry().settingsStore().get(setting::syncFullSyncOwedTo);
}

struct RestoreCase {
    const char* name;
    bool otherRunning; // B runs with local sync on while A restores, or is not running
    int firstPort;
};

class OwnDevicesAfterRestore : public OwnDevices, public ::testing::WithParamInterface<RestoreCase> {};

// A restore of a backup on A while B runs or is off: once both run again, each vault holds
// the same, item by item and attachment by attachment: A's own changes since the backup come
// back from B (the backup's older state of them loses to them), B's come back too, and the
// full sync the restore owed B is paid.
TEST_P(OwnDevicesAfterRestore, BothDevicesEndWithTheNewerStateOfEachItem)
{
    const RestoreCase& c = GetParam();
    Instance a(QStringLiteral("converge-a-") + QLatin1String(c.name), bus, {c.firstPort, c.firstPort + 2});
    Instance b(QStringLiteral("converge-b-") + QLatin1String(c.name), bus,
               {c.firstPort + 3, c.firstPort + 5});
    a.useAccountService(accounts.origin());
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(a, b, QStringLiteral("converge-device-b")));
    ChangedSinceBackup changed;
    ASSERT_NO_FATAL_FAILURE(changeAroundABackup(a, b, changed));

    if (!c.otherRunning) {
        b.close();
    }
    ASSERT_TRUE(restoreThroughBackupsScreen(a, changed.archive)) << "the restore did not go through";
    EXPECT_FALSE(a.payloadOf(changed.bank).contains("alice.bank5")) << "the backup's state was not restored";
    EXPECT_EQ(owedFullSyncs(a), QStringLiteral("[\"converge-device-b\"]"));
    a.close();
    a.open();
    ASSERT_NO_FATAL_FAILURE(a.signIn(QString::fromLatin1(kOwner)));
    if (!c.otherRunning) {
        b.open();
        ASSERT_NO_FATAL_FAILURE(b.signIn(QString::fromLatin1(kOwner)));
    }
    EXPECT_TRUE(waitUntil([&] { return convergedAfterRestore(a, b, changed); }, 3 * kFlowWaitMs))
        << "A:\n"
        << contentsOf(a).join(QLatin1Char('\n')).toStdString() << "\nB:\n"
        << contentsOf(b).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(waitUntil([&] { return owedFullSyncs(a).isEmpty(); }, kFlowWaitMs));

    // Later edits on either side keep travelling.
    awaitTask(b.items().updateItem(changed.bank, b.auth().dataKey(), QStringLiteral("Bank"),
                                   R"({"fields":[{"key":"username","value":"alice.bank6"}]})"));
    const QString later = a.createItem(QStringLiteral("Later on A"), R"({"fields":[]})");
    EXPECT_TRUE(
        waitUntil([&] { return a.payloadOf(changed.bank).contains("alice.bank6") && b.holdsLiveItem(later); },
                  kFlowWaitMs));
    a.leave();
    b.leave();
}

INSTANTIATE_TEST_SUITE_P(Restore, OwnDevicesAfterRestore,
                         ::testing::Values(RestoreCase{"otherRunning", true, 21760},
                                           RestoreCase{"otherOff", false, 21770}),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything of the vault a sync carries, row by row: items (tombstones and last editors too),
// links, index rows, attachment rows and the change log.
QStringList syncedRowsOf(Instance& device)
{
    static const char* const queries[] = {
        ("SELECT id, type, hex(encrypted_name), hex(encrypted_blob), version, last_modified, tombstone, "
         "size, "
         "last_edited_by_device_id, last_edited_by_label, content_modified_at, file_count FROM items ORDER "
         "BY "
         "id"),
        "SELECT id, from_id, to_id, role, created_at, size FROM links ORDER BY id",
        ("SELECT item_id, is_completed, due_date, list_id, last_modified, field_key, status FROM "
         "task_indices "
         "ORDER BY item_id"),
        "SELECT item_id, field_key, last_modified FROM note_indices ORDER BY item_id",
        "SELECT id, item_id, last_modified, tombstone FROM vault_files ORDER BY id",
        "SELECT op_id, item_id, op_type, timestamp, device_id, sequence FROM change_log ORDER BY op_id"};
    QStringList out;
    for (const char* sql : queries) {
        for (const auto& row : device.registry().database().query(QString::fromLatin1(sql), {}).result()) {
            QStringList cells;
            for (int i = 0; i < int(row.columnNames().size()); ++i) {
                cells << (row.at(i).isNull() ? QStringLiteral("NULL") : row.at(i).toText());
            }
            out << cells.join(QLatin1Char('|'));
        }
    }
    return out;
}

// What one item is on a device: "absent", "deleted" or "live <payload>".
QString stateOf(Instance& device, const QString& id)
{
    const auto found = device.item(id);
    if (!found) {
        return QStringLiteral("absent");
    }
    return found->tombstone ? QStringLiteral("deleted")
                            : QStringLiteral("live ") + QString::fromUtf8(device.payloadOf(id));
}

bool logHolds(Instance& device, const QString& itemId)
{
    const auto rows =
        device.registry()
            .database()
            .query(QStringLiteral("SELECT COUNT(*) FROM change_log WHERE item_id = ?"), {itemId})
            .result();
    return rows.front().at(0).toInt() > 0;
}

// Three own devices of one vault, signed in, local sync on, each paired with the other two.
struct ThreeDevices {
    ThreeDevices(sync::InMemoryDiscoveryBus& bus, const QString& name, int firstPort)
        : m_name(name), a(name + QStringLiteral("-a"), bus, {firstPort, firstPort + 2}),
          b(name + QStringLiteral("-b"), bus, {firstPort + 3, firstPort + 5}),
          c(name + QStringLiteral("-c"), bus, {firstPort + 6, firstPort + 8})
    {
    }
    void start(const QUrl& accounts)
    {
        for (Instance* d : all()) {
            d->useAccountService(accounts);
        }
        a.open();
        ASSERT_NO_FATAL_FAILURE(a.registerVault(QString::fromLatin1(kOwner)));
        a.close();
        const QString vault = a.folder() + QStringLiteral("/db.sqlite");
        ASSERT_NO_FATAL_FAILURE(cloneVaultInto(vault, a.store(), b, m_name + QStringLiteral("-device-b")));
        ASSERT_NO_FATAL_FAILURE(cloneVaultInto(vault, a.store(), c, m_name + QStringLiteral("-device-c")));
        for (Instance* d : all()) {
            d->open();
            ASSERT_NO_FATAL_FAILURE(d->signIn(QString::fromLatin1(kOwner)));
            ASSERT_NO_FATAL_FAILURE(d->enableLocalSync());
        }
        ASSERT_NO_FATAL_FAILURE(pair(a, b, QStringLiteral("sync")));
        ASSERT_NO_FATAL_FAILURE(pair(a, c, QStringLiteral("sync")));
        ASSERT_NO_FATAL_FAILURE(pair(b, c, QStringLiteral("sync")));
    }
    std::vector<Instance*> all() { return {&a, &b, &c}; }
    // Every running device syncs with every device it reaches.
    void syncRound()
    {
        for (Instance* d : all()) {
            if (d->running()) {
                awaitTask(d->manager().syncWithAllDevices());
            }
        }
    }
    // Syncs round after round until `done` holds.
    bool settle(const std::function<bool()>& done, int timeoutMs = kFlowWaitMs)
    {
        return waitUntil(
            [&] {
                syncRound();
                return done();
            },
            timeoutMs);
    }
    bool identical()
    {
        const QStringList first = syncedRowsOf(a);
        return syncedRowsOf(b) == first && syncedRowsOf(c) == first;
    }
    std::string differences()
    {
        std::string out;
        for (Instance* d : all()) {
            out += "--- " + d->deviceId().toStdString() + "\n" +
                   (d->running() ? syncedRowsOf(*d).join(QLatin1Char('\n')).toStdString() : "(off)") + "\n";
        }
        return out;
    }
    // The device starts again (as after the restart a restore asks for), signed in, local sync on.
    void resume(Instance& d)
    {
        if (d.running()) {
            d.close();
        }
        d.open();
        ASSERT_NO_FATAL_FAILURE(d.signIn(QString::fromLatin1(kOwner)));
        ASSERT_TRUE(waitUntil([&] { return d.manager().isServerRunning(); }, kFlowWaitMs));
    }
    void stop(Instance& d)
    {
        if (d.running()) {
            d.close();
        }
    }
    QString m_name;
    Instance a;
    Instance b;
    Instance c;
};

// The item a case is about and what its step made.
struct RestoreStep {
    QString x; // created on A and synced before the backup
    QString y; // made by the step, where it makes one
};

struct RestoreRuleCase {
    const char* name;
    int firstPort;
    // After A's backup; A is cut off from the others (they are off) when it ends.
    std::function<void(ThreeDevices&, RestoreStep&)> step;
    // While A, restored, is off and the others run again, before A starts again.
    std::function<void(ThreeDevices&, RestoreStep&)> whileRestoredDeviceOff;
    // What every device holds of X and of Y at the end ("" for no Y).
    QString x;
    QString y;
    bool yInAnyLog;
    // C stays off until A has met B after the restore.
    bool cOffDuringRestore = false;
};

const QByteArray kFirst = R"({"fields":[{"key":"note","value":"first"}]})";
const QByteArray kEdited = R"({"fields":[{"key":"note","value":"edited on A"}]})";

// A is cut off: the other devices are off.
void cutOff(ThreeDevices& d)
{
    d.stop(d.b);
    d.stop(d.c);
}

void rejoin(ThreeDevices& d, std::initializer_list<Instance*> devices)
{
    for (Instance* device : devices) {
        ASSERT_NO_FATAL_FAILURE(d.resume(*device));
    }
}

class OwnDevicesRestoreRule : public OwnDevices, public ::testing::WithParamInterface<RestoreRuleCase> {};

// A restores a backup while cut off and starts again; every link heals and every pair syncs. The
// three vaults end equal row by row, each item as the conflict rule makes of every operation that
// reached another device, and what only A held since the backup is gone.
TEST_P(OwnDevicesRestoreRule, ThreeDevicesEndEqualRowByRow)
{
    const RestoreRuleCase& c = GetParam();
    ThreeDevices d(bus, QStringLiteral("rule-") + QLatin1String(c.name), c.firstPort);
    ASSERT_NO_FATAL_FAILURE(d.start(accounts.origin()));
    RestoreStep s;
    s.x = d.a.createItem(QStringLiteral("X"), kFirst);
    ASSERT_TRUE(d.settle([&] { return d.b.holdsLiveItem(s.x) && d.c.holdsLiveItem(s.x); }));
    const QString archive = awaitTask(d.a.registry().backupService().createBackup(
                                          freshDir(QStringLiteral("rule-archive-") + QLatin1String(c.name))))
                                .filePath;
    ASSERT_FALSE(archive.isEmpty());
    ASSERT_NO_FATAL_FAILURE(c.step(d, s));

    cutOff(d);
    ASSERT_TRUE(restoreThroughBackupsScreen(d.a, archive)) << "the restore did not go through";
    d.stop(d.a);
    if (c.whileRestoredDeviceOff) {
        ASSERT_NO_FATAL_FAILURE(c.whileRestoredDeviceOff(d, s));
    }
    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.a, &d.b}));
    if (c.cOffDuringRestore) {
        EXPECT_TRUE(d.settle([&] { return syncedRowsOf(d.a) == syncedRowsOf(d.b); })) << d.differences();
    }
    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.c}));
    EXPECT_TRUE(d.settle([&] { return d.identical() && owedFullSyncs(d.a).isEmpty(); })) << d.differences();
    for (Instance* device : d.all()) {
        EXPECT_EQ(stateOf(*device, s.x), c.x) << device->deviceId().toStdString();
        if (!s.y.isEmpty()) {
            EXPECT_EQ(stateOf(*device, s.y), c.y) << device->deviceId().toStdString();
            EXPECT_EQ(logHolds(*device, s.y), c.yInAnyLog) << device->deviceId().toStdString();
        }
    }
    // Later edits keep travelling, the restored device's too, under numbers it never gave before.
    const QString later = d.a.createItem(QStringLiteral("Later"), kFirst);
    EXPECT_TRUE(d.settle([&] {
        return d.b.holdsLiveItem(later) && d.c.holdsLiveItem(later) && d.identical();
    })) << d.differences();
    for (Instance* device : d.all()) {
        device->leave();
    }
}

const QString kLiveFirst = QStringLiteral("live ") + QString::fromUtf8(kFirst);
const QString kLiveEdited = QStringLiteral("live ") + QString::fromUtf8(kEdited);

INSTANTIATE_TEST_SUITE_P(
    Restore, OwnDevicesRestoreRule,
    ::testing::Values(
        // A, cut off, creates Y after the backup: nobody else had it, so the restore replaces it.
        RestoreRuleCase{"ownCreateNotSynced",
                        23510,
                        [](ThreeDevices& d, RestoreStep& s) {
                            cutOff(d);
                            s.y = d.a.createItem(QStringLiteral("Y"), kFirst);
                        },
                        {},
                        kLiveFirst,
                        QStringLiteral("absent"),
                        false},
        // A creates Y after the backup and all sync; while A restores, B deletes Y.
        RestoreRuleCase{
            "ownCreateSyncedDeletedElsewhere", 23520,
            [](ThreeDevices& d, RestoreStep& s) {
                s.y = d.a.createItem(QStringLiteral("Y"), kFirst);
                ASSERT_TRUE(d.settle([&] { return d.b.holdsLiveItem(s.y) && d.c.holdsLiveItem(s.y); }));
            },
            [](ThreeDevices& d, RestoreStep& s) {
                ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.b, &d.c}));
                awaitTask(d.b.items().deleteItem(s.y));
                ASSERT_TRUE(d.settle([&] { return stateOf(d.c, s.y) == QLatin1String("deleted"); }));
            },
            kLiveFirst, QStringLiteral("deleted"), true},
        // B deletes X after the backup and all sync.
        RestoreRuleCase{"deletedElsewhereAfterTheBackup",
                        23530,
                        [](ThreeDevices& d, RestoreStep& s) {
                            awaitTask(d.b.items().deleteItem(s.x));
                            ASSERT_TRUE(
                                d.settle([&] { return !d.a.holdsLiveItem(s.x) && !d.c.holdsLiveItem(s.x); }));
                        },
                        {},
                        QStringLiteral("deleted"),
                        QString(),
                        false},
        // A deletes X after the backup and all sync: the deletion reached B and C.
        RestoreRuleCase{"ownDeleteAfterTheBackup",
                        23540,
                        [](ThreeDevices& d, RestoreStep& s) {
                            awaitTask(d.a.items().deleteItem(s.x));
                            ASSERT_TRUE(
                                d.settle([&] { return !d.b.holdsLiveItem(s.x) && !d.c.holdsLiveItem(s.x); }));
                        },
                        {},
                        QStringLiteral("deleted"),
                        QString(),
                        false},
        // A cut off; B deletes X; A edits X later; A meets the others.
        RestoreRuleCase{"ownEditAfterADelete",
                        23550,
                        [](ThreeDevices& d, RestoreStep& s) {
                            d.stop(d.a);
                            awaitTask(d.b.items().deleteItem(s.x));
                            ASSERT_TRUE(d.settle([&] { return !d.c.holdsLiveItem(s.x); }));
                            cutOff(d);
                            ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.a}));
                            QTest::qWait(5);
                            awaitTask(d.a.items().updateItem(s.x, d.a.auth().dataKey(), QStringLiteral("X"),
                                                             kEdited));
                            ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.b, &d.c}));
                            ASSERT_TRUE(d.settle([&] {
                                return stateOf(d.b, s.x) == kLiveEdited && stateOf(d.c, s.x) == kLiveEdited;
                            }));
                        },
                        {},
                        kLiveEdited,
                        QString(),
                        false},
        // A edits X after the backup and all sync; C is off while A restores and comes back later.
        RestoreRuleCase{"otherDeviceOffDuringTheRestore",
                        23560,
                        [](ThreeDevices& d, RestoreStep& s) {
                            awaitTask(d.a.items().updateItem(s.x, d.a.auth().dataKey(), QStringLiteral("X"),
                                                             kEdited));
                            ASSERT_TRUE(d.settle([&] {
                                return stateOf(d.b, s.x) == kLiveEdited && stateOf(d.c, s.x) == kLiveEdited;
                            }));
                        },
                        {},
                        kLiveEdited,
                        QString(),
                        false,
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// The operations the next run between two devices carries, both ways: what the log of each holds
// beyond the other's vector, as the selector behind the push and the pull reads it.
qint64 carriedBetween(Instance& one, Instance& other)
{
    const auto beyond = [](Instance& from, Instance& to) {
        const sync::VersionVector after =
            awaitTask(sync::VersionVectorService(to.registry().database()).localVector());
        return qint64(
            awaitTask(sync::ChangelogSelector(from.registry().database()).select(after, std::nullopt))
                .changes.size());
    };
    return beyond(one, other) + beyond(other, one);
}

// A creates X, which reaches all, and backs up; cut off, A makes an operation nobody else receives
// and restores the backup from before it, then stops (as after the restart a restore asks for).
void restoreBeforeALostOperation(ThreeDevices& d, QString& x)
{
    x = d.a.createItem(QStringLiteral("X"), kFirst);
    ASSERT_TRUE(d.settle([&] { return d.b.holdsLiveItem(x) && d.c.holdsLiveItem(x); }));
    const QString archive = awaitTask(d.a.registry().backupService().createBackup(
                                          freshDir(d.m_name + QStringLiteral("-archive"))))
                                .filePath;
    ASSERT_FALSE(archive.isEmpty());
    cutOff(d);
    d.a.createItem(QStringLiteral("Lost"), kFirst);
    ASSERT_TRUE(restoreThroughBackupsScreen(d.a, archive)) << "the restore did not go through";
    d.stop(d.a);
}

// A makes an operation nobody else receives, then restores a backup from before it: its number is
// never given again. Once A has had the full sync it owed each device, A's later edits travel
// once each: after every edit has reached all three, no run carries anything any more.
TEST_F(OwnDevices, AfterARestoreEachLaterEditTravelsOnce)
{
    ThreeDevices d(bus, QStringLiteral("carried"), 23570);
    ASSERT_NO_FATAL_FAILURE(d.start(accounts.origin()));
    QString x;
    ASSERT_NO_FATAL_FAILURE(restoreBeforeALostOperation(d, x));
    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.a, &d.b, &d.c}));
    ASSERT_TRUE(d.settle([&] { return d.identical() && owedFullSyncs(d.a).isEmpty(); })) << d.differences();

    std::vector<qint64> carriedAfterEachEdit;
    for (int edit = 1; edit <= 4; ++edit) {
        const QByteArray payload =
            QStringLiteral(R"({"fields":[{"key":"note","value":"edit %1"}]})").arg(edit).toUtf8();
        awaitTask(d.a.items().updateItem(x, d.a.auth().dataKey(), QStringLiteral("X"), payload));
        const QString expected = QStringLiteral("live ") + QString::fromUtf8(payload);
        ASSERT_TRUE(d.settle([&] { return stateOf(d.b, x) == expected && stateOf(d.c, x) == expected; }));
        d.syncRound();
        carriedAfterEachEdit.push_back(carriedBetween(d.a, d.b) + carriedBetween(d.a, d.c) +
                                       carriedBetween(d.b, d.c));
    }
    EXPECT_EQ(carriedAfterEachEdit, std::vector<qint64>(4, 0)) << d.differences();
    EXPECT_TRUE(d.identical()) << d.differences();
    for (Instance* device : d.all()) {
        device->leave();
    }
}

// Runs between the three devices happen only when a test asks for them, in its order.
void onlyAskedRuns(ThreeDevices& d)
{
    for (Instance* device : d.all()) {
        for (Instance* other : d.all()) {
            if (other != device) {
                awaitTask(device->manager().setAutoSync(other->deviceId(), false));
            }
        }
    }
}

// The number the query gives on `device`'s vault, `none` where it gives none.
qint64 numberOf(Instance& device, const QString& sql, const db::SqlArgs& args, qint64 none)
{
    const auto rows = device.registry().database().query(sql, args).result();
    return rows.empty() || rows.front().at(0).isNull() ? none : rows.front().at(0).toInt();
}

qint64 deletedAt(Instance& device, const QString& itemId)
{
    return numberOf(
        device,
        QStringLiteral("SELECT MAX(timestamp) FROM change_log WHERE item_id = ? AND op_type = 'delete'"),
        {itemId}, -1);
}

struct EditAfterRestoreCase {
    const char* name;
    int firstPort;
    bool restoredDeviceRunsFirst; // A's run with B comes first, or B's with A
};

class OwnDevicesEditAfterRestore : public OwnDevices,
                                   public ::testing::WithParamInterface<EditAfterRestoreCase> {};

// A deletes X after its backup and the deletion reaches the others; A restores, so X is live there
// again, and edits it later than the deletion. When A meets B, A's own deletion comes back from B:
// A made it before the edit, so it does not undo the edit, whichever of the two runs first. The
// three vaults end equal row by row, the edit kept.
TEST_P(OwnDevicesEditAfterRestore, TheLaterEditStandsEverywhere)
{
    const EditAfterRestoreCase& c = GetParam();
    ThreeDevices d(bus, QStringLiteral("kept-") + QLatin1String(c.name), c.firstPort);
    ASSERT_NO_FATAL_FAILURE(d.start(accounts.origin()));
    onlyAskedRuns(d);
    const QString x = d.a.createItem(QStringLiteral("X"), kFirst);
    ASSERT_TRUE(d.settle([&] { return d.b.holdsLiveItem(x) && d.c.holdsLiveItem(x); }));
    const QString archive = awaitTask(d.a.registry().backupService().createBackup(
                                          freshDir(QStringLiteral("kept-archive-") + QLatin1String(c.name))))
                                .filePath;
    ASSERT_FALSE(archive.isEmpty());
    awaitTask(d.a.items().deleteItem(x));
    const qint64 deletion = deletedAt(d.a, x);
    ASSERT_TRUE(d.settle([&] {
        return stateOf(d.b, x) == QLatin1String("deleted") && stateOf(d.c, x) == QLatin1String("deleted");
    }));

    cutOff(d);
    ASSERT_TRUE(restoreThroughBackupsScreen(d.a, archive)) << "the restore did not go through";
    d.stop(d.a);
    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.a}));
    ASSERT_EQ(stateOf(d.a, x), kLiveFirst);
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > deletion; }, kFlowWaitMs));
    awaitTask(d.a.items().updateItem(x, d.a.auth().dataKey(), QStringLiteral("X"), kEdited));
    ASSERT_GT(d.a.item(x)->lastModified, deletion);

    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.b}));
    Instance& first = c.restoredDeviceRunsFirst ? d.a : d.b;
    Instance& second = c.restoredDeviceRunsFirst ? d.b : d.a;
    const QString secondId = second.deviceId();
    ASSERT_TRUE(waitUntil([&] { return first.manager().isDeviceOnline(secondId); }, kFlowWaitMs));
    ASSERT_TRUE(awaitTask(first.manager().syncWithDevice(secondId)).success);
    EXPECT_EQ(stateOf(d.a, x), kLiveEdited) << "the first run undid the edit on A";
    EXPECT_EQ(stateOf(d.b, x), kLiveEdited) << "the first run left B without the edit";

    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.c}));
    EXPECT_TRUE(d.settle([&] { return d.identical() && owedFullSyncs(d.a).isEmpty(); })) << d.differences();
    for (Instance* device : d.all()) {
        EXPECT_EQ(stateOf(*device, x), kLiveEdited) << device->deviceId().toStdString();
    }
    for (Instance* device : d.all()) {
        device->leave();
    }
}

INSTANTIATE_TEST_SUITE_P(Restore, OwnDevicesEditAfterRestore,
                         ::testing::Values(EditAfterRestoreCase{"otherDeviceRunsFirst", 24200, false},
                                           EditAfterRestoreCase{"restoredDeviceRunsFirst", 24210, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restores a backup from before an operation nobody else received, so its own stream keeps a gap
// no running device can close, and C, to which it owes a full sync, stays off. A edits on; each
// run between A and B offers only the edit made since the last one, both ways, and its pull
// brings nothing back that the puller holds, however long C stays away. Once C is back, all
// three end equal row by row.
TEST_F(OwnDevices, WhileAPairedDeviceStaysOffEachRunOffersOnlyWhatIsNew)
{
    ThreeDevices d(bus, QStringLiteral("offered"), 24220);
    ASSERT_NO_FATAL_FAILURE(d.start(accounts.origin()));
    onlyAskedRuns(d);
    const QString aId = d.a.deviceId();
    const QString bId = d.b.deviceId();
    const QString owedToC = QStringLiteral("[\"%1\"]").arg(d.c.deviceId());
    QString x;
    ASSERT_NO_FATAL_FAILURE(restoreBeforeALostOperation(d, x));
    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.a, &d.b}));
    ASSERT_TRUE(d.settle([&] {
        return syncedRowsOf(d.a) == syncedRowsOf(d.b) && owedFullSyncs(d.a) == owedToC;
    })) << d.differences();

    std::vector<int> offeredByA;
    std::vector<int> offeredByB;
    std::vector<int> receivedByA;
    std::vector<int> receivedByB;
    for (int edit = 1; edit <= 10; ++edit) {
        const QByteArray payload =
            QStringLiteral(R"({"fields":[{"key":"note","value":"edit %1"}]})").arg(edit).toUtf8();
        awaitTask(d.a.items().updateItem(x, d.a.auth().dataKey(), QStringLiteral("X"), payload));
        const sync::SyncResult byA = awaitTask(d.a.manager().syncWithDevice(bId));
        const sync::SyncResult byB = awaitTask(d.b.manager().syncWithDevice(aId));
        ASSERT_TRUE(byA.success && byB.success)
            << byA.errors.join(' ').toStdString() << byB.errors.join(' ').toStdString();
        offeredByA.push_back(byA.offered);
        offeredByB.push_back(byB.offered);
        receivedByA.push_back(byA.received);
        receivedByB.push_back(byB.received);
        ASSERT_EQ(stateOf(d.b, x), QStringLiteral("live ") + QString::fromUtf8(payload));
    }
    EXPECT_EQ(offeredByA, std::vector<int>(10, 1));
    EXPECT_EQ(offeredByB, std::vector<int>(10, 1));
    // Each edit reached B with A's push, and B's with A: neither pull has anything left to bring.
    EXPECT_EQ(receivedByA, std::vector<int>(10, 0));
    EXPECT_EQ(receivedByB, std::vector<int>(10, 0));
    EXPECT_EQ(owedFullSyncs(d.a), owedToC);
    EXPECT_EQ(syncedRowsOf(d.a), syncedRowsOf(d.b));

    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.c}));
    EXPECT_TRUE(d.settle([&] { return d.identical() && owedFullSyncs(d.a).isEmpty(); })) << d.differences();
    EXPECT_EQ(stateOf(d.c, x), QStringLiteral(R"(live {"fields":[{"key":"note","value":"edit 10"}]})"));
    for (Instance* device : d.all()) {
        device->leave();
    }
}

// Seeds of the randomized schedules: QUORVAN_RESTORE_SCHEDULES ("4" or "1-20") for more by hand.
std::vector<int> scheduleSeeds()
{
    const QString asked = qEnvironmentVariable("QUORVAN_RESTORE_SCHEDULES");
    const QStringList range = asked.split(QLatin1Char('-'));
    bool okFirst = false;
    bool okLast = false;
    const int first = range.value(0).toInt(&okFirst);
    const int last = range.size() > 1 ? range.value(1).toInt(&okLast) : first;
    std::vector<int> seeds;
    if (okFirst && (range.size() == 1 || okLast) && first >= 1 && last >= first && last - first < 40) {
        for (int s = first; s <= last; ++s) {
            seeds.push_back(s);
        }
        return seeds;
    }
    return {1, 2, 3};
}

class OwnDevicesRandomRestore : public OwnDevices, public ::testing::WithParamInterface<int> {};

// Three devices edit, create and delete at random while devices go off and come back (a device
// off is cut off from the others, and one started again was killed), and one of them restores a
// backup it made earlier. Once all run again, the three vaults end equal row by row; every item
// another device held at the restore, or made after it, is still there; what only the restoring
// device held since its backup is gone.
TEST_P(OwnDevicesRandomRestore, ThreeDevicesEndIdentical)
{
    const int seed = GetParam();
    std::mt19937 random(quint32(seed) * 2654435761u);
    const auto pick = [&](int n) { return int(random() % quint32(n)); };
    ThreeDevices d(bus, QStringLiteral("random-%1").arg(seed), 23600 + (seed % 40) * 10);
    ASSERT_NO_FATAL_FAILURE(d.start(accounts.origin()));
    const std::vector<Instance*> devices = d.all();
    // QUORVAN_RESTORE_ROUNDS makes longer schedules by hand.
    const int rounds = std::clamp(qEnvironmentVariableIntValue("QUORVAN_RESTORE_ROUNDS"), 14, 200);
    const int backupRound = 2 + pick(4);
    const int restoreRound = backupRound + 2 + pick(rounds - backupRound - 3);
    Instance& restoring = *devices[size_t(pick(3))];
    QString archive;
    QStringList items;
    QSet<QString> mustStay;
    QSet<QString> onlyRestoringDevice;
    int operations = 0;
    // The schedule's steps, shown when the run fails.
    QStringList steps;
    const auto nameOf = [&](Instance* device) {
        return QString(QLatin1Char(char('A' + (device == &d.a ? 0 : device == &d.b ? 1 : 2))));
    };
    for (Instance* device : devices) {
        steps << QStringLiteral("%1 is %2").arg(nameOf(device), device->deviceId());
    }
    for (int round = 0; round < rounds; ++round) {
        // Devices go off and come back; at least one keeps running.
        for (Instance* device : devices) {
            if (pick(5) == 0) {
                int running = 0;
                for (Instance* other : devices) {
                    running += other->running() ? 1 : 0;
                }
                if (device->running() && running > 1) {
                    steps << QStringLiteral("%1 stop").arg(nameOf(device));
                    d.stop(*device);
                } else if (!device->running()) {
                    steps << QStringLiteral("%1 resume").arg(nameOf(device));
                    ASSERT_NO_FATAL_FAILURE(d.resume(*device));
                }
            }
        }
        for (int step = 0; step < 3; ++step) {
            Instance& on = *devices[size_t(pick(3))];
            if (!on.running()) {
                continue;
            }
            const int what = items.isEmpty() ? 0 : pick(4);
            ++operations;
            if (what <= 1) {
                items << on.createItem(
                    QStringLiteral("R%1").arg(operations),
                    QStringLiteral(R"({"fields":[{"key":"n","value":"%1"}]})").arg(operations).toUtf8());
                steps << QStringLiteral("%1 create %2 R%3").arg(nameOf(&on), items.last()).arg(operations);
                // Made in the restore's round, it comes before the restore: it stays where it
                // reached another device, which the restore's step tells.
                if (round > restoreRound) {
                    mustStay.insert(items.last());
                }
            } else {
                const QString id = items.at(pick(int(items.size())));
                const auto held = on.item(id);
                if (!held || held->tombstone) {
                    --operations;
                    continue;
                }
                steps << QStringLiteral("%1 %2 %3").arg(nameOf(&on), what == 2 ? "edit" : "delete", id);
                if (what == 2) {
                    awaitTask(
                        on.items().updateItem(id, on.auth().dataKey(), QStringLiteral("R"),
                                              QStringLiteral(R"({"fields":[{"key":"n","value":"e%1"}]})")
                                                  .arg(operations)
                                                  .toUtf8()));
                } else {
                    awaitTask(on.items().deleteItem(id));
                }
            }
        }
        steps << QStringLiteral("sync round %1").arg(round);
        d.syncRound();
        if (round == backupRound) {
            if (!restoring.running()) {
                ASSERT_NO_FATAL_FAILURE(d.resume(restoring));
            }
            steps << QStringLiteral("%1 backup").arg(nameOf(&restoring));
            archive = awaitTask(restoring.registry().backupService().createBackup(
                                    freshDir(QStringLiteral("random-archive-%1").arg(seed))))
                          .filePath;
            ASSERT_FALSE(archive.isEmpty());
        }
        if (round == restoreRound) {
            if (!restoring.running()) {
                ASSERT_NO_FATAL_FAILURE(d.resume(restoring));
            }
            QSet<QString> heldHere;
            for (const QString& id : items) {
                if (restoring.item(id)) {
                    heldHere.insert(id);
                }
            }
            steps << QStringLiteral("%1 restore").arg(nameOf(&restoring));
            ASSERT_TRUE(restoreThroughBackupsScreen(restoring, archive)) << "the restore did not go through";
            // Local sync of the restored device is stopped now: what the others hold reached them
            // before the restore.
            QSet<QString> elsewhere;
            bool othersRunning = true;
            for (Instance* other : devices) {
                othersRunning = othersRunning && (other == &restoring || other->running());
                if (other != &restoring && other->running()) {
                    for (const QString& id : items) {
                        if (other->item(id)) {
                            elsewhere.insert(id);
                        }
                    }
                }
            }
            mustStay.unite(elsewhere);
            // Known to no other device and not in the backup: replaced by the restore.
            for (const QString& id : heldHere) {
                if (othersRunning && !elsewhere.contains(id) && !restoring.item(id)) {
                    onlyRestoringDevice.insert(id);
                }
            }
            ASSERT_NO_FATAL_FAILURE(d.resume(restoring));
        }
    }
    for (Instance* device : devices) {
        if (!device->running()) {
            ASSERT_NO_FATAL_FAILURE(d.resume(*device));
        }
    }
    QElapsedTimer heal;
    heal.start();
    const bool identical =
        d.settle([&] { return d.identical() && owedFullSyncs(restoring).isEmpty(); }, 2 * kFlowWaitMs);
    const qint64 healMs = heal.elapsed();
    EXPECT_TRUE(identical) << d.differences();
    for (const QString& id : mustStay) {
        EXPECT_TRUE(d.a.item(id).has_value()) << "lost " << id.toStdString();
    }
    for (const QString& id : onlyRestoringDevice) {
        EXPECT_FALSE(d.a.item(id).has_value()) << "came back: " << id.toStdString();
    }
    if (::testing::Test::HasFailure()) {
        std::cout << "schedule steps:\n" << steps.join(QLatin1Char('\n')).toStdString() << std::endl;
    }
    std::cout << "schedule seed=" << seed << " rounds=" << rounds << " operations=" << operations
              << " backupRound=" << backupRound << " restoreRound=" << restoreRound
              << " identical=" << identical << " healMs=" << healMs << std::endl;
    for (Instance* device : devices) {
        device->leave();
    }
}

INSTANTIATE_TEST_SUITE_P(Restore, OwnDevicesRandomRestore, ::testing::ValuesIn(scheduleSeeds()),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

// The entry `device` holds for `origin`'s operations.
qint64 entryFor(Instance& device, const QString& origin)
{
    return numberOf(device,
                    QStringLiteral("SELECT last_sequence_seen FROM version_vectors WHERE device_id = ?"),
                    {origin}, 0);
}

// A's backup holds none of its own operations; its first one, X, reaches B alone, and A restores
// while B and C are off, so the restored A holds only the operation it makes next, Y. C, off
// all along, gets Y from A first: it holds A's stream only above a gap, and its entry for A stays
// below it, so X reaches C when B comes back.
TEST_F(OwnDevices, AnOperationHeldAboveAGapDoesNotHideTheOnesBelowIt)
{
    ThreeDevices d(bus, QStringLiteral("above-gap"), 24230);
    ASSERT_NO_FATAL_FAILURE(d.start(accounts.origin()));
    onlyAskedRuns(d);
    const QString aId = d.a.deviceId();
    d.stop(d.c);
    const QString archive =
        awaitTask(d.a.registry().backupService().createBackup(freshDir(QStringLiteral("above-gap-archive"))))
            .filePath;
    ASSERT_FALSE(archive.isEmpty());
    const QString x = d.a.createItem(QStringLiteral("X"), kFirst);
    ASSERT_TRUE(d.settle([&] { return d.b.holdsLiveItem(x); }));
    d.stop(d.b);
    ASSERT_TRUE(restoreThroughBackupsScreen(d.a, archive)) << "the restore did not go through";
    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.a}));
    ASSERT_FALSE(d.a.item(x).has_value());
    const QString y = d.a.createItem(QStringLiteral("Y"), kFirst);

    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.c}));
    ASSERT_TRUE(d.settle([&] { return d.c.holdsLiveItem(y); })) << d.differences();
    EXPECT_FALSE(d.c.item(x).has_value());
    EXPECT_EQ(entryFor(d.c, aId), 0) << "C counts A's missing first operation as held";

    ASSERT_NO_FATAL_FAILURE(rejoin(d, {&d.b}));
    EXPECT_TRUE(d.settle([&] { return d.identical() && owedFullSyncs(d.a).isEmpty(); })) << d.differences();
    for (Instance* device : d.all()) {
        EXPECT_TRUE(device->holdsLiveItem(x)) << device->deviceId().toStdString();
        EXPECT_TRUE(device->holdsLiveItem(y)) << device->deviceId().toStdString();
        EXPECT_EQ(entryFor(*device, aId), 2) << device->deviceId().toStdString();
    }
    for (Instance* device : d.all()) {
        device->leave();
    }
}

// Rows an earlier version's restore left apart from the change log (the log names this device's
// later operations, its rows went back): ordinary runs change nothing, as every operation is held on
// both sides, and a full sync the user starts on either device settles each such row to the later
// state on both.
struct FullSyncCase {
    const char* name;
    bool startedOnRestoredDevice;
    int firstPort;
};

class OwnDevicesFullSync : public OwnDevices, public ::testing::WithParamInterface<FullSyncCase> {};

TEST_P(OwnDevicesFullSync, RepairsRowsAnEarlierRestoreLeftApartFromTheLog)
{
    const FullSyncCase& c = GetParam();
    Instance a(QStringLiteral("repair-a-") + QLatin1String(c.name), bus, {c.firstPort, c.firstPort + 2});
    Instance b(QStringLiteral("repair-b-") + QLatin1String(c.name), bus, {c.firstPort + 3, c.firstPort + 5});
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(a, b, QStringLiteral("repair-device-b")));
    const QString edited =
        a.createItem(QStringLiteral("Bank"), R"({"fields":[{"key":"username","value":"v1"}]})");
    const QString deleted = a.createItem(QStringLiteral("Doomed"), R"({"fields":[]})");
    ASSERT_TRUE(waitUntil([&] { return b.holdsLiveItem(edited) && b.holdsLiveItem(deleted); }, kFlowWaitMs));
    const QString rowColumns =
        QStringLiteral("type, encrypted_name, encrypted_blob, version, last_modified, tombstone, size, "
                       "last_edited_by_device_id, last_edited_by_label, content_modified_at");
    const auto before = a.registry()
                            .database()
                            .query(QStringLiteral("SELECT id, ") + rowColumns +
                                       QStringLiteral(" FROM items WHERE id IN (?, ?)"),
                                   {edited, deleted})
                            .result();
    awaitTask(a.items().updateItem(edited, a.auth().dataKey(), QStringLiteral("Bank"),
                                   R"({"fields":[{"key":"username","value":"v2"}]})"));
    awaitTask(a.items().deleteItem(deleted));
    ASSERT_TRUE(waitUntil([&] { return b.payloadOf(edited).contains("v2") && !b.holdsLiveItem(deleted); },
                          kFlowWaitMs));
    // The rows go back as such a restore left them; the log keeps the later operations.
    for (const auto& row : before) {
        db::SqlArgs args;
        for (int i = 1; i < int(row.columnNames().size()); ++i) {
            args.push_back(row.at(i));
        }
        args.push_back(row.at(0));
        a.registry()
            .database()
            .execute(QStringLiteral("UPDATE items SET type = ?, encrypted_name = ?, encrypted_blob = ?, "
                                    "version = ?, last_modified = ?, tombstone = ?, size = ?, "
                                    "last_edited_by_device_id = ?, last_edited_by_label = ?, "
                                    "content_modified_at = ? WHERE id = ?"),
                     args)
            .waitForFinished();
    }
    awaitTask(a.manager().syncWithAllDevices());
    awaitTask(b.manager().syncWithAllDevices());
    ASSERT_TRUE(a.payloadOf(edited).contains("v1"));
    ASSERT_TRUE(a.holdsLiveItem(deleted));

    Instance& from = c.startedOnRestoredDevice ? a : b;
    Instance& to = c.startedOnRestoredDevice ? b : a;
    const sync::SyncResult result = awaitTask(from.manager().fullSyncWithDevice(to.deviceId()));
    EXPECT_TRUE(result.success) << result.errors.join(QLatin1Char(';')).toStdString();
    EXPECT_TRUE(waitUntil([&] { return syncedRowsOf(a) == syncedRowsOf(b); }, kFlowWaitMs))
        << "A:\n"
        << syncedRowsOf(a).join(QLatin1Char('\n')).toStdString() << "\nB:\n"
        << syncedRowsOf(b).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(a.payloadOf(edited).contains("v2"));
    EXPECT_FALSE(a.holdsLiveItem(deleted));
    a.leave();
    b.leave();
}

INSTANTIATE_TEST_SUITE_P(Restore, OwnDevicesFullSync,
                         ::testing::Values(FullSyncCase{"startedOnA", true, 21780},
                                           FullSyncCase{"startedOnB", false, 21790}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two devices holding the same rows: a full sync the user starts sends every operation again and
// reports nothing sent or received, also for deleted items, however many there are.
TEST_F(OwnDevices, AFullSyncBetweenDevicesHoldingTheSameCountsNothing)
{
    Instance a(QStringLiteral("same-a"), bus, {24610, 24612});
    Instance b(QStringLiteral("same-b"), bus, {24613, 24615});
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(a, b, QStringLiteral("same-device-b")));
    const QString kept =
        a.createItem(QStringLiteral("Bank"), R"({"fields":[{"key":"username","value":"v1"}]})");
    // Made on either device, with an attachment or none, deleted on the first.
    struct Doomed {
        const char* name;
        Instance* maker;
        bool attached;
    };
    for (const Doomed& doomed :
         {Doomed{"Plain", &a, false}, Doomed{"MadeOnB", &b, false}, Doomed{"Attached", &a, true}}) {
        SCOPED_TRACE(doomed.name);
        const QString gone = doomed.maker->createItem(QString::fromLatin1(doomed.name), R"({"fields":[]})");
        if (doomed.attached) {
            ASSERT_FALSE(doomed.maker->attach(gone, QStringLiteral("scan.txt"), "a scan").isEmpty());
        }
        ASSERT_TRUE(
            waitUntil([&] { return a.holdsLiveItem(gone) && b.holdsLiveItem(kept) && b.holdsLiveItem(gone); },
                      kFlowWaitMs));
        ASSERT_TRUE(waitUntil([&] { return syncedRowsOf(a) == syncedRowsOf(b); }, kFlowWaitMs));
        awaitTask(a.items().deleteItem(gone));
        ASSERT_TRUE(waitUntil([&] { return !b.holdsLiveItem(gone) && syncedRowsOf(a) == syncedRowsOf(b); },
                              kFlowWaitMs));
        for (Instance* from : {&a, &b}) {
            Instance& to = from == &a ? b : a;
            const sync::SyncResult result = awaitTask(from->manager().fullSyncWithDevice(to.deviceId()));
            ASSERT_TRUE(result.success) << result.errors.join(QLatin1Char(';')).toStdString();
            EXPECT_EQ(result.pushed, 0);
            EXPECT_EQ(result.pulled, 0);
        }
        EXPECT_EQ(syncedRowsOf(a), syncedRowsOf(b));
    }
    a.leave();
    b.leave();
}

// An earlier version kept one flag for "a full sync is owed to the next run": it is read once,
// carried into the list of owed full syncs and paid to each paired device. The full sync shows by
// what only it brings: an operation of the other device this one lost below its vector entry.
TEST_F(OwnDevices, TheEarlierFullSyncFlagIsCarriedIntoTheOwedList)
{
    Instance a(QStringLiteral("owed-flag-a"), bus, {23700, 23702});
    Instance b(QStringLiteral("owed-flag-b"), bus, {23703, 23705});
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(a, b, QStringLiteral("owed-flag-device-b")));
    const QString lost = b.createItem(QStringLiteral("Lost here"), R"({"fields":[]})");
    ASSERT_TRUE(waitUntil([&] { return a.holdsLiveItem(lost); }, kFlowWaitMs));
    a.close();
    a.open();
    for (const char* sql : {"DELETE FROM items WHERE id = ?", "DELETE FROM change_log WHERE item_id = ?"}) {
        a.registry().database().execute(QString::fromLatin1(sql), {lost}).waitForFinished();
    }
    awaitTask(a.registry().settingsStore().save(setting::syncFullSyncOwedFlag, true));
    ASSERT_NO_FATAL_FAILURE(a.signIn(QString::fromLatin1(kOwner)));
    // An ordinary run would not ask for it: the vector still says it is held.
    const auto entry =
        a.registry()
            .database()
            .query(QStringLiteral("SELECT last_sequence_seen FROM version_vectors WHERE device_id = ?"),
                   {QStringLiteral("owed-flag-device-b")})
            .result();
    ASSERT_EQ(entry.size(), size_t(1));
    ASSERT_GE(entry.front().at(0).toInt(), 1);
    EXPECT_TRUE(waitUntil(
        [&] {
            awaitTask(a.manager().syncWithAllDevices());
            return a.holdsLiveItem(lost);
        },
        kFlowWaitMs));
    EXPECT_FALSE(a.registry().settingsStore().find(setting::syncFullSyncOwedFlag).has_value());
    EXPECT_TRUE(owedFullSyncs(a).isEmpty());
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
                     {21730, 21732});
    ASSERT_NO_FATAL_FAILURE(app.registerAccount());
    Instance b(QStringLiteral("delete-b"), bus, {21733, 21735});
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
    Instance a(QStringLiteral("pull-a"), bus, {21750, 21752});
    Instance b(QStringLiteral("pull-b"), bus, {21753, 21755});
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

// A file attached to an item on the device that did not last edit it, or removed from it, makes
// that device the item's last editor: its footer names it there and, after a sync, on the other.
TEST_F(OwnDevices, AttachingOrRemovingAFileNamesThatDeviceAsTheLastEditorOnBoth)
{
    Instance a(QStringLiteral("editor-a"), bus, {21846, 21848});
    Instance b(QStringLiteral("editor-b"), bus, {21849, 21851});
    ASSERT_NO_FATAL_FAILURE(startOwnDevices(a, b, QStringLiteral("editor-device-b")));
    const auto lastEditorOn = [](Instance& device, const QString& id) {
        const auto found = device.item(id);
        return found ? found->lastEditedByDeviceId.value_or(QString()) : QString();
    };
    const QString aId = a.deviceId();
    const QString bId = b.deviceId();
    const QString itemId = b.createItem(QStringLiteral("Passport"), R"({"fields":[]})");
    awaitTask(b.manager().syncWithAllDevices());
    ASSERT_TRUE(waitUntil([&] { return lastEditorOn(a, itemId) == bId; }, kFlowWaitMs));

    const QString fileId = a.attach(itemId, QStringLiteral("scan.txt"), "scan");
    EXPECT_EQ(lastEditorOn(a, itemId), aId);
    awaitTask(a.manager().syncWithAllDevices());
    ASSERT_TRUE(waitUntil([&] { return b.fileBytes(fileId) == QByteArray("scan"); }, kFlowWaitMs));
    ServiceRegistry& root = b.registry();
    ItemDetailViewModel detail(ItemDetailServices{&root.itemsRepository(), &root.linkService(),
                                                  &root.authService(), &root.vaultFilesRepository(), nullptr},
                               itemId);
    const auto footerNames = [&](const QString& deviceId) {
        return !detail.isLoading() && detail.item() && detail.files().size() == 1 &&
               detail.item()->lastEditedByDeviceId == deviceId;
    };
    ASSERT_TRUE(waitUntil([&] { return footerNames(aId); }, kFlowWaitMs))
        << "B's footer names " << lastEditorOn(b, itemId).toStdString();
    const VaultItem& shown = *detail.item();
    const ItemUpdatedBox footer(root.deviceLabels(), shown.lastEditedByDeviceId, shown.lastModified,
                                shown.lastEditedByLabel, QStringLiteral("dd/MM/yyyy HH:mm"));
    EXPECT_TRUE(footer.text().contains(deviceShortCode(aId))) << footer.text().toStdString();
    EXPECT_FALSE(footer.text().contains(deviceShortCode(bId))) << footer.text().toStdString();

    awaitTask(b.registry().vaultFilesRepository().deleteFile(fileId));
    EXPECT_EQ(lastEditorOn(b, itemId), bId);
    awaitTask(b.manager().syncWithAllDevices());
    EXPECT_TRUE(waitUntil([&] { return lastEditorOn(a, itemId) == bId; }, kFlowWaitMs))
        << "A's footer names " << lastEditorOn(a, itemId).toStdString();
    a.leave();
    b.leave();
}

} // namespace
} // namespace quorvan::test
