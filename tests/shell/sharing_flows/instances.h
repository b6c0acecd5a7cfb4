#pragma once

// Whole application roots side by side in one test process, as on several computers: each its
// own vault folder, secure store and ServiceRegistry, local sync listening on loopback ports of
// its own and found through one discovery bus, and the main window's local sync entries.

#include "database/db/app_database.h"
#include "fakes/in_memory_discovery_bus.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/sharing/sharing_services.h"
#include "shell/local_sync_section.h"
#include "shell/service_registry.h"
#include "shell/sharing_section.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"
#include "store/sync/vault_identity.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/port_lease.h"
#include "support/scripted_file_dialogs.h"
#include "support/test_env.h"
#include "viewmodels/sharing_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/kit/navigation.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvan::test {

inline constexpr int kFlowWaitMs = 60'000;
inline const QString kPassword = QStringLiteral("correct horse battery");

// Attaches a file holding `bytes` to the item, as the signed-in user; the file's id.
inline QString attachFile(ServiceRegistry& root, const QString& itemId, const QString& name,
                          const QByteArray& bytes)
{
    const QString source = freshDir(QStringLiteral("attach")) + QStringLiteral("/") + name;
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return QString();
    }
    file.close();
    return awaitTask(root.vaultFilesRepository().addFile(itemId, QStringLiteral("text/plain"), name, source,
                                                         root.authService().dataKey()))
        .id;
}

// The opened bytes of an attachment, or none while its blob is not here.
inline std::optional<QByteArray> readAttachment(ServiceRegistry& root, const QString& fileId)
{
    try {
        return awaitTask(root.vaultFilesRepository().readFileBytes(fileId, root.authService().dataKey()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class Instance {
  public:
    // `ports`: the first and last port of this root's sync server, used by no other test.
    Instance(const QString& name, sync::InMemoryDiscoveryBus& bus, std::pair<int, int> ports,
             std::shared_ptr<InMemorySecureStore> store = std::make_shared<InMemorySecureStore>(),
             QString folder = QString())
        : m_name(name), m_bus(bus), m_ports(ports), m_lease(ports.first, ports.second),
          m_store(std::move(store)), m_folder(folder.isEmpty() ? freshDir(name) : folder)
    {
    }
    ~Instance() { leave(); }

    QString folder() const { return m_folder; }
    // Between open() and close().
    bool running() const { return m_registry != nullptr; }
    // Before open(): the account service this root talks to (by default none answers), so that
    // registerVault() also opens an account there.
    void useAccountService(const QUrl& origin) { m_accountService = origin; }
    InMemorySecureStore& store() { return *m_store; }
    // What this root's file dialogs answer.
    ScriptedFileDialogs& dialogs() { return *m_dialogs; }

    // Starts the root on the vault in its folder.
    void open()
    {
        m_database = std::make_unique<db::AppDatabase>(m_folder + QStringLiteral("/db.sqlite"));
        RegistryEnvironment env;
        env.secureStore = m_store;
        // Without one, an address where nothing listens.
        env.accountServiceOrigin = m_accountService.value_or(QUrl(QStringLiteral("http://127.0.0.1:9")));
        env.syncDiscovery =
            std::shared_ptr<sync::SyncDiscoveryBackend>(m_bus.backend(QStringLiteral("127.0.0.1")));
        env.syncListenAddress = QStringLiteral("127.0.0.1");
        env.syncPorts = m_ports;
        env.attachmentsFolder = m_folder;
        env.fileDialogs = m_dialogs;
        env.authEntryDelayMs = 0;
        m_registry = std::make_unique<ServiceRegistry>(*m_database, std::move(env));
        m_registry->start();
        m_registry->authService().setEntryDelayMs(0);
    }
    // Ends the root and closes its vault file (to copy it, or to start the root again).
    void close()
    {
        m_window.reset();
        m_registry.reset();
        if (m_database) {
            m_database->close().waitForFinished();
            m_database.reset();
        }
    }
    // Ends the root, as the application ends: the database stays open to the end of the
    // process, so work of the root's last moments that is answered after the root went still
    // finds it.
    void leave()
    {
        m_window.reset();
        m_registry.reset();
        if (m_database) {
            static std::vector<std::unique_ptr<db::AppDatabase>> open;
            open.push_back(std::move(m_database));
        }
    }
    void registerVault(const QString& email)
    {
        m_email = email;
        ASSERT_TRUE(awaitTask(auth().registerVault(email, kPassword)));
        if (m_accountService) {
            ASSERT_NO_FATAL_FAILURE(registerWithAccountService(*m_registry, email, kPassword));
        }
    }
    void signIn(const QString& email, const QString& password = kPassword)
    {
        m_email = email;
        ASSERT_TRUE(awaitTask(auth().login(password)));
        ASSERT_TRUE(waitUntil([&] { return auth().isAuthenticated() && !auth().isLocked(); }, kFlowWaitMs));
    }
    void enableLocalSync()
    {
        awaitTask(manager().enableLocalSync());
        ASSERT_TRUE(waitUntil([&] { return manager().isServerRunning(); }, kFlowWaitMs));
    }

    // The main window's local sync entries over a page of the home screen: pairing, the
    // pairing-request listener and the sync section.
    void showWindow(int width = 1000)
    {
        m_window = std::make_unique<QWidget>();
        m_window->setWindowTitle(m_name);
        m_navigator = new Navigator(m_window.get());
        m_home = new QWidget;
        m_navigator->push(m_home);
        m_window->resize(width, 700);
        m_window->show();
        installLocalSyncSection(*m_registry, m_hooks, m_registry->localSyncUi(), [this] { return m_home; });
        installSharingSection(m_hooks, *m_registry, [this] { return m_home; });
        m_hooks.pairingListener(m_home);
    }
    QWidget& window() { return *m_window; }
    Navigator& navigator() { return *m_navigator; }
    QWidget* homePage() { return m_home; }
    HomeScreenHooks& hooks() { return m_hooks; }
    template <typename T> T* find(const QString& name) const
    {
        if (OverlayRoute* route = m_navigator->topRoute()) {
            if (auto* found = route->findChild<T*>(name)) {
                return found;
            }
        }
        return m_window->findChild<T*>(name);
    }

    ServiceRegistry& registry() { return *m_registry; }
    AuthService& auth() { return m_registry->authService(); }
    ItemsRepository& items() { return m_registry->itemsRepository(); }
    sync::LocalSyncManager& manager() { return m_registry->localSyncManager(); }
    sharing::SharingServices& sharing() { return m_registry->sharingServices(); }
    SharingViewModel& sharingViewModel() { return m_registry->sharingViewModel(); }
    QString deviceId() { return awaitTask(m_registry->deviceInfoService().getDeviceId()); }
    QString email() const { return m_email; }
    QString userHash() const { return sync::hashUserId(m_email); }

    QString createItem(const QString& name, const QByteArray& payload,
                       const QString& type = QStringLiteral("login"))
    {
        return awaitTask(items().createItem(auth().dataKey(), name, payload, type));
    }
    std::optional<VaultItem> item(const QString& id)
    {
        return awaitTask(items().getItem(id, auth().dataKey()));
    }
    bool holdsLiveItem(const QString& id)
    {
        const auto found = item(id);
        return found && !found->tombstone;
    }
    QByteArray payloadOf(const QString& id)
    {
        const auto found = item(id);
        return found ? awaitTask(items().decryptPayload(*found, auth().dataKey())) : QByteArray();
    }
    QString attach(const QString& itemId, const QString& name, const QByteArray& bytes)
    {
        return attachFile(*m_registry, itemId, name, bytes);
    }
    std::optional<QByteArray> fileBytes(const QString& fileId) { return readAttachment(*m_registry, fileId); }
    QList<sharing::SharedItem> sharesOf(const QString& itemId)
    {
        return awaitTask(sharing().repository().getSharesForItem(itemId));
    }
    std::optional<sharing::SharingContact> contact(const QString& contactId)
    {
        return awaitTask(sharing().contacts().getContact(contactId));
    }
    // An own device or another person's, discovered now.
    std::optional<sync::DiscoveredDevice> nearby(const QString& deviceId)
    {
        if (auto other = manager().getDiscoveredSharingDevice(deviceId)) {
            return other;
        }
        for (const auto& d : manager().nearbyDevices()) {
            if (d.deviceId == deviceId) {
                return d;
            }
        }
        return std::nullopt;
    }

  private:
    QString m_name;
    sync::InMemoryDiscoveryBus& m_bus;
    std::pair<int, int> m_ports;
    PortLease m_lease;
    std::shared_ptr<InMemorySecureStore> m_store;
    QString m_folder;
    QString m_email;
    std::optional<QUrl> m_accountService;
    std::shared_ptr<ScriptedFileDialogs> m_dialogs = std::make_shared<ScriptedFileDialogs>();
    std::unique_ptr<db::AppDatabase> m_database;
    std::unique_ptr<ServiceRegistry> m_registry;
    std::unique_ptr<QWidget> m_window;
    Navigator* m_navigator = nullptr;
    QWidget* m_home = nullptr;
    HomeScreenHooks m_hooks;
};

// `from` asks `to`, another own device, to pair and `to` types the code, through the two sync
// managers.
inline void pairOwnDevices(sync::LocalSyncManager& from, sync::LocalSyncManager& to, const QString& fromId,
                           const QString& toId)
{
    const auto nearby = [&]() -> std::optional<sync::DiscoveredDevice> {
        for (const auto& d : from.nearbyDevices()) {
            if (d.deviceId == toId) {
                return d;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return nearby().has_value(); }, kFlowWaitMs)) << "not discovered";
    const QString code = awaitTask(from.initiatePairing(*nearby(), false, QStringLiteral("sync")));
    ASSERT_TRUE(waitUntil([&] { return to.incomingPairRequest().has_value(); }, kFlowWaitMs));
    ASSERT_TRUE(awaitTask(to.confirmIncomingPairing(code)));
    ASSERT_TRUE(
        waitUntil([&] { return from.isDeviceOnline(toId) && to.isDeviceOnline(fromId); }, kFlowWaitMs));
}

// `from` asks `to` to pair (type "sync" for own devices, "sharing" for people) and `to` types
// the code, through the two roots' sync managers.
inline void pair(Instance& from, Instance& to, const QString& type)
{
    const QString toId = to.deviceId();
    const QString fromId = from.deviceId();
    if (type == QLatin1String("sync")) {
        pairOwnDevices(from.manager(), to.manager(), fromId, toId);
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return from.nearby(toId).has_value(); }, kFlowWaitMs)) << "not discovered";
    const QString code = awaitTask(from.manager().initiatePairing(*from.nearby(toId), false, type));
    ASSERT_TRUE(waitUntil([&] { return to.manager().incomingPairRequest().has_value(); }, kFlowWaitMs));
    ASSERT_TRUE(awaitTask(to.manager().confirmIncomingPairing(code)));
    ASSERT_TRUE(waitUntil([&] { return from.contact(toId).has_value() && to.contact(fromId).has_value(); },
                          kFlowWaitMs));
}

// A second own device of the vault in `databasePath` with the secure store `keys`: the same
// vault file and keys under another device id, as a device that was set up from this vault
// would hold them. The vault file must be closed.
inline void cloneVaultInto(const QString& databasePath, InMemorySecureStore& keys, Instance& copy,
                           const QString& copyDeviceId)
{
    ASSERT_TRUE(QFile::copy(databasePath, copy.folder() + QStringLiteral("/db.sqlite")));
    const QHash<QString, QString> values = keys.snapshot();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.key() != QLatin1String(DeviceInfoService::kDeviceIdKey) &&
            it.key() != QLatin1String(DeviceInfoService::kDeviceNameKey)) {
            awaitTask(copy.store().write(it.key(), it.value()));
        }
    }
    awaitTask(copy.store().write(QString::fromLatin1(DeviceInfoService::kDeviceIdKey), copyDeviceId));
}

// A second own device of `original`'s vault. `original` is closed then.
inline void cloneVault(Instance& original, Instance& copy, const QString& copyDeviceId)
{
    original.close();
    cloneVaultInto(original.folder() + QStringLiteral("/db.sqlite"), original.store(), copy, copyDeviceId);
}

// Two own devices of one vault, signed in, local sync on, paired with each other.
inline void startOwnDevices(Instance& first, Instance& second, const QString& secondDeviceId,
                            const QString& email = QStringLiteral("ann@example.org"))
{
    first.open();
    ASSERT_NO_FATAL_FAILURE(first.registerVault(email));
    ASSERT_NO_FATAL_FAILURE(cloneVault(first, second, secondDeviceId));
    first.open();
    second.open();
    ASSERT_NO_FATAL_FAILURE(first.signIn(email));
    ASSERT_NO_FATAL_FAILURE(second.signIn(email));
    ASSERT_NO_FATAL_FAILURE(first.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(second.enableLocalSync());
    ASSERT_NO_FATAL_FAILURE(pair(first, second, QStringLiteral("sync")));
}

} // namespace quorvan::test
