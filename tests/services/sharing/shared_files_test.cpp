// Three people's devices in one process, each a whole sharing core with its own vault, attachment
// store, sync engine and sync server on 127.0.0.1: an owner and one recipient on two devices. A
// shared item travels with the keys of its attachment; each recipient device pulls the blob in
// chunks from the owner, started by the received file list or by a files-ready ping.

#include "foundation/worker/worker_service.h"
#include "services/app/device_info_service.h"
#include "services/sharing/sharing_core.h"
#include "services/sharing/sharing_fixture.h"
#include "services/sharing/sharing_server_link.h"
#include "services/sharing/sharing_services.h"
#include "services/sharing/stub_peer.h"
#include "services/sync/device_registries.h"
#include "services/sync/file_transfer_service.h"
#include "services/sync/http_sync_transport.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_pairing_service.h"
#include "services/sync/sync_wire.h"
#include "store/files/secure_file_storage.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"
#include "store/sync/vault_identity.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPromise>
#include <QTest>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

constexpr qint64 kBlobBytes = 600'000; // three chunks on the wire

class FileCore;

// Who is on the network: every core but the asking one, at its server's port.
struct CoreNetwork {
    std::vector<FileCore*> cores;
};

class NetworkOf : public SharingPresence {
  public:
    NetworkOf(CoreNetwork& net, const FileCore& self) : m_net(net), m_self(self) {}
    QList<NearbySharingDevice> currentSharingDevices() const override;
    int ownServerPort() const override;
    bool isLegacyPeer(const QString&) const override { return false; }

  private:
    CoreNetwork& m_net;
    const FileCore& m_self;
};

// Counts chunk requests to contacts and cuts the connection after a given number of them.
class CuttingTransport : public sync::SyncTransport {
  public:
    QCoro::Task<sync::SyncReply> post(sync::SyncEndpoint endpoint, sync::SyncRequest request) override
    {
        if (request.route == sync::wire::route::sharingFileChunk) {
            if (cutAfter && chunkRequests >= *cutAfter) {
                throw sync::SyncTransportError(QStringLiteral("Connection reset by peer"));
            }
            ++chunkRequests;
            if (held) {
                co_await held->future();
            }
        }
        co_return co_await m_http.post(std::move(endpoint), std::move(request));
    }
    std::optional<int> cutAfter;
    int chunkRequests = 0;
    // Chunk requests wait for it while set.
    std::shared_ptr<QPromise<void>> held;

  private:
    sync::HttpSyncTransport m_http;
};

// One device as the application puts it together: stores, the sharing services, and the sync
// engine and server that move attachment blobs.
class FileCore {
  public:
    FileCore(CoreNetwork& net, const QString& dir, QString deviceId, QString email, RsaKeyPair keys)
        : id(std::move(deviceId)), email(std::move(email)), keys(std::move(keys)),
          vault(quorvan::test::TestVault::build().inFolder(dir).device(id).registered(this->email).open()),
          key(vault->key()), database(vault->database()), storage(vault->storage()),
          deviceInfo(vault->registry().deviceInfoService()), changeLog(vault->changeLog()),
          search(vault->search()), items(vault->items()), files(vault->files()),
          packages(vault->registry().cryptoService(), vault->registry().rsaKeyService()), devices(database),
          pairing(vault->registry().rsaKeyService()), book(database),
          engine(packages, database, deviceInfo, storage, devices, transport),
          serverFiles(engine.fileTransfers()), presence(net, *this)
    {
        sharing = std::make_unique<SharingServices>(SharingInputs{
            database, vault->registry().cryptoService(), vault->registry().rsaKeyService(), changeLog, items,
            deviceInfo, [this] { return dataKey(); }, [this] { return std::optional<QString>(this->email); },
            &files, nullptr, SharingSyncHooks{}});
        sharing->engine().setSharingPrivateKey(this->keys.privateKey);
        sharing->setPresence(&presence);
        engine.setKeys(
            sync::SyncEngineKeys{this->keys.privateKey, this->keys.publicKey, this->keys.privateKey});
        sync::SyncServerAccount account{
            [] { return true; }, [e = this->email]() -> QCoro::Task<std::optional<QString>> { co_return e; }};
        server = std::make_unique<sync::SyncServer>(account, packages, database, settings, deviceInfo,
                                                    pairing, devices, book, serverFiles);
        server->setKeys(this->keys.privateKey, this->keys.publicKey, this->keys.privateKey);
        server->setListenAddress(QHostAddress::LocalHost);
        server->setPortRange(0, 0);
        linkSharingRoutes(server->hooks(), sharing->manager(), database);
        port = server->start();
        sharing->fileDrains().attach(SharedFileTransfers{&engine, [this] { return !locked; },
                                                         [this]() -> QCoro::Task<void> {
                                                             ++blobsArrived;
                                                             co_return;
                                                         },
                                                         [] {}});
        net.cores.push_back(this);
    }
    ~FileCore()
    {
        server->stop();
        server.reset();
        sharing.reset();
    }

    SecretKeyPtr dataKey() const { return locked ? SecretKeyPtr() : key; }
    SharingContact asContact() const
    {
        SharingContact c;
        c.contactId = id;
        c.contactName = id;
        c.publicKey = keys.publicKey;
        c.userIdHash = sync::hashUserId(email);
        c.contactEmail = email;
        c.pairedAt = 1;
        return c;
    }
    void pairWith(const FileCore& other) { finish(sharing->contacts().addContact(other.asContact())); }

    // The blob as this device holds it, opened with the file's key; empty while missing.
    QByteArray fileBytes(const QString& fileId)
    {
        try {
            return finish(files.readFileBytes(fileId, key));
        } catch (const std::exception&) {
            return {};
        }
    }
    std::optional<VaultFile> file(const QString& fileId) { return finish(files.getFile(fileId, key)); }

    QString id;
    QString email;
    RsaKeyPair keys;
    bool locked = false;
    int port = 0;
    int blobsArrived = 0;
    // The vault side as the registry builds it; the sync engine and server, and the sharing
    // services over them, run over the test's transport and network, which the registry does not
    // take.
    std::unique_ptr<quorvan::test::TestVault> vault;
    SecretKeyPtr key;
    db::AppDatabase& database;
    SecureFileStorage& storage;
    DeviceInfoService& deviceInfo;
    ChangeLogService& changeLog;
    SearchIndexService& search;
    ItemsRepository& items;
    VaultFilesRepository& files;
    sync::SyncCryptoService packages;
    sync::AllowedDevicesRegistry devices;
    sync::SyncPairingService pairing;
    sync::ContactBookOverDatabase book;
    CuttingTransport transport;
    sync::SyncEngine engine;
    sync::FilesOverTransferService serverFiles;
    SettingsStore& settings{vault->settings()};
    NetworkOf presence;
    std::unique_ptr<SharingServices> sharing;
    std::unique_ptr<sync::SyncServer> server;
};

QList<NearbySharingDevice> NetworkOf::currentSharingDevices() const
{
    QList<NearbySharingDevice> out;
    for (const FileCore* core : m_net.cores) {
        if (core != &m_self) {
            out.append({core->id, QStringLiteral("127.0.0.1"), core->port});
        }
    }
    return out;
}

int NetworkOf::ownServerPort() const
{
    return m_self.port;
}

QByteArray patternBytes(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        bytes[int(i)] = char((i * 131 + i / 977) & 0xff);
    }
    return bytes;
}

class SharedFiles : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = quorvan::test::freshDir(QStringLiteral("shared-files"));
        owner = std::make_unique<FileCore>(net, root + "/owner", "owner-laptop", "owner@example.org",
                                           testKeys().a);
        phone = std::make_unique<FileCore>(net, root + "/phone", "friend-phone", "friend@example.org",
                                           testKeys().b);
        tablet = std::make_unique<FileCore>(net, root + "/tablet", "friend-tablet", "friend@example.org",
                                            testKeys().foreign);
        for (FileCore* device : {phone.get(), tablet.get()}) {
            owner->pairWith(*device);
            device->pairWith(*owner);
        }
        itemId = finish(
            owner->items.createItem(owner->key, "Passport", "{\"number\":\"X1\"}", QStringLiteral("login")));
        content = patternBytes(kBlobBytes);
        const QString source = root + "/scan.bin";
        QFile out(source);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        out.close();
        fileId =
            finish(owner->files.addFile(itemId, "application/octet-stream", "scan.bin", source, owner->key))
                .id;
    }
    void TearDown() override
    {
        // Transfers and acknowledgements still on their way fail quietly as the cores go, as when a
        // device shuts down mid-sync: nothing here waits for them.
        net.cores.clear();
        tablet.reset();
        phone.reset();
        owner.reset();
    }

    // The owner shares the item with one of the friend's devices and sends it there.
    void shareTo(FileCore& device)
    {
        ShareItemsRequest request{{itemId},
                                  device.id,
                                  "read",
                                  std::nullopt,
                                  owner->id,
                                  device.email,
                                  sync::hashUserId(device.email),
                                  {}};
        const auto made = finish(owner->sharing->repository().shareItems(request));
        ASSERT_EQ(made.size(), 1);
        ASSERT_EQ(
            finish(owner->sharing->sender().sendSharedItemDetailed(device.asContact(), made.front(), true)),
            ShareSendOutcome::delivered);
    }

    // The first drain from the owner, which the received file list started, has ended.
    bool waitForFirstDrain(FileCore& device)
    {
        SharedFileDrains& drains = device.sharing->fileDrains();
        return QTest::qWaitFor([&] { return drains.passCount() == 1 && !drains.isDraining(owner->id); },
                               30'000);
    }

    bool waitForBlob(FileCore& device)
    {
        return QTest::qWaitFor([&] { return device.fileBytes(fileId) == content; }, 30'000);
    }

    QString root;
    CoreNetwork net;
    std::unique_ptr<FileCore> owner;
    std::unique_ptr<FileCore> phone;
    std::unique_ptr<FileCore> tablet;
    QString itemId;
    QString fileId;
    QByteArray content;
};

TEST_F(SharedFiles, AnAttachmentReachesBothDevicesOfTheRecipient)
{
    shareTo(*phone);
    shareTo(*tablet);
    // The file list came with the share; the blob follows from the owner.
    ASSERT_TRUE(waitForBlob(*phone));
    ASSERT_TRUE(waitForBlob(*tablet));
    const auto original = owner->file(fileId);
    ASSERT_TRUE(original);
    for (FileCore* device : {phone.get(), tablet.get()}) {
        const auto arrived = device->file(fileId);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(arrived->checksum, original->checksum);
        EXPECT_TRUE(arrived->blobAvailable);
        EXPECT_EQ(device->blobsArrived, 1);
        EXPECT_EQ(device->transport.chunkRequests, 3);
    }
}

TEST_F(SharedFiles, AFilesReadyPingStartsTheDrain)
{
    phone->transport.cutAfter = 0;
    shareTo(*phone);
    ASSERT_TRUE(waitForFirstDrain(*phone));
    EXPECT_TRUE(phone->fileBytes(fileId).isEmpty());
    EXPECT_FALSE(phone->file(fileId)->blobAvailable);

    phone->transport.cutAfter.reset();
    finish(owner->sharing->fileDrains().sendSyncPingToContact(phone->id, false));
    ASSERT_TRUE(waitForBlob(*phone));
    EXPECT_EQ(phone->sharing->fileDrains().passCount(), 2);
}

TEST_F(SharedFiles, AnInterruptedTransferResumesWhereItStopped)
{
    tablet->transport.cutAfter = 1;
    shareTo(*tablet);
    ASSERT_TRUE(waitForFirstDrain(*tablet));
    const auto pending = finish(tablet->engine.fileTransfers().pendingIncoming(10));
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(finish(tablet->engine.fileTransfers().resumeOffsetFor(pending.front().checksum, fileId)),
              sync::wire::kFileChunkSize);

    tablet->transport.cutAfter.reset();
    tablet->transport.chunkRequests = 0;
    finish(owner->sharing->fileDrains().sendSyncPingToContact(tablet->id, false));
    ASSERT_TRUE(waitForBlob(*tablet));
    EXPECT_EQ(tablet->transport.chunkRequests, 2); // only what was missing
}

TEST_F(SharedFiles, RequestsDuringADrainGiveOneMorePass)
{
    phone->transport.cutAfter = 0;
    shareTo(*phone);
    ASSERT_TRUE(waitForFirstDrain(*phone));
    phone->transport.cutAfter.reset();
    phone->transport.held = std::make_shared<QPromise<void>>();
    phone->transport.held->start();
    // Three asks while the first pulls: the other two are folded into one further pass.
    SharedFileDrains& drains = phone->sharing->fileDrains();
    const auto from = finish(phone->sharing->contacts().getContact(owner->id));
    ASSERT_TRUE(from);
    auto first = drains.drainSharedFilesFrom(*from);
    ASSERT_TRUE(QTest::qWaitFor([&] { return phone->transport.chunkRequests == 1; }, 10'000));
    EXPECT_TRUE(drains.isDraining(owner->id));
    auto second = drains.drainSharedFilesFrom(*from);
    auto third = drains.drainSharedFilesFrom(*from);
    finish(std::move(second));
    finish(std::move(third));
    phone->transport.held->finish();
    finish(std::move(first));
    EXPECT_FALSE(drains.isDraining(owner->id));
    EXPECT_EQ(drains.passCount(), 3);
    EXPECT_EQ(phone->fileBytes(fileId), content);
}

TEST_F(SharedFiles, FilesOfItemsNotSharedWithAContactAreNeverAskedOfIt)
{
    tablet->transport.cutAfter = 0;
    shareTo(*tablet);
    ASSERT_TRUE(waitForFirstDrain(*tablet));
    tablet->transport.cutAfter.reset();
    tablet->transport.chunkRequests = 0;
    // Another contact of the tablet, with whom the item is not shared, is not asked for its file.
    tablet->pairWith(*phone);
    phone->pairWith(*tablet);
    finish(tablet->sharing->fileDrains().drainSharedFilesFromContact(phone->id));
    EXPECT_EQ(tablet->transport.chunkRequests, 0);
    EXPECT_EQ(finish(tablet->engine.fileTransfers().pendingIncoming(10)).size(), 1);
}

} // namespace
