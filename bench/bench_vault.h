#pragma once

// The vault most benchmarks start from: a registered vault on a real SQLite file (fast key
// derivation, so set-up is not what is timed) with the item store and its services over it.

#include "bench_support.h"

#include "database/db/app_database.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/home_sources.h"
#include "viewmodels/tasks_view_model.h"

#include <QDir>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>

#include <functional>
#include <memory>

namespace quorvan::bench {

// A vault nothing is shared from or to: the sections read no share markers, and a changed task
// goes nowhere.
class NothingShared : public SharedItemsSource, public TaskSharingSource {
  public:
    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override { co_return {}; }
    QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() override { co_return {}; }
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override { co_return {}; }
    QCoro::Task<QList<TaskShareInfo>> sharesForItem(QString) override { co_return {}; }
    QCoro::Task<void> pushUpdate(QString) override { co_return; }
};

struct BenchVault {
    // The vault lives in folder (created when missing), or in a temporary folder removed with
    // the vault when folder is empty.
    explicit BenchVault(const QString& folder = {})
    {
        if (folder.isEmpty()) {
            temp = std::make_unique<QTemporaryDir>();
            root = temp->path();
        } else {
            root = folder;
            QDir().mkpath(root);
        }
        setKdfCostsForTesting({1000, 64, 1});
        database = std::make_unique<db::AppDatabase>(root + QStringLiteral("/db.sqlite"));
        runTask(awaited(database->warmUp()));
        settings = std::make_unique<SettingsStore>(*database);
        settingsStore = std::make_unique<SettingsStore>(*database);
        runTask(settingsStore->ready());
        session = std::make_unique<SessionStateService>(settings.get());
        auth = std::make_unique<AuthService>(settings.get(), &crypto);
        auth->setSessionState(session.get());
        auth->setEntryDelayMs(0);
        runTask(auth->registerVault(QStringLiteral("bench@example.com"), QStringLiteral("bench password")));
        AuthService* a = auth.get();
        search = std::make_unique<SearchIndexService>(*database, worker, [a] { return a->dataKey(); });
        changeLog = std::make_unique<ChangeLogService>(*database, crypto, device);
        links = std::make_unique<LinkService>(*database, *changeLog);
        items = std::make_unique<ItemsRepository>(*database, crypto, *search, *changeLog);
    }

    ~BenchVault()
    {
        // A vault kept in a static outlives the application object: then there is no event
        // loop left to wait on, and the members go by themselves.
        if (!QCoreApplication::instance()) {
            return;
        }
        items.reset();
        links.reset();
        changeLog.reset();
        search.reset();
        runTask(settingsStore->flush());
        auth.reset();
        session.reset();
        settingsStore.reset();
        settings.reset();
        runTask(awaited(database->close()));
    }

    BenchVault(const BenchVault&) = delete;
    BenchVault& operator=(const BenchVault&) = delete;

    // Creates count items, item n made by make(n), 500 to a transaction as an import writes them.
    QStringList addItems(int count, const std::function<NewItem(int)>& make)
    {
        QStringList ids;
        QList<NewItem> batch;
        for (int n = 0; n < count; ++n) {
            batch.append(make(n));
            if (batch.size() == 500 || n == count - 1) {
                ids += runTask(items->createItems(auth->dataKey(), batch));
                batch.clear();
            }
        }
        return ids;
    }

    // Gives the vault the account settings and key pair of a signed-in account (backups and
    // sharing need them).
    void addAccount()
    {
        const RsaKeyPair pair = rsa.generateKeyPair();
        const QByteArray key = auth->dataKey()->bytes();
        const auto save = [this](const char* name, const QString& value) {
            runTask(awaited(database->appSettings().save(QString::fromLatin1(name), value)));
        };
        save("user_email", QStringLiteral("bench@example.com"));
        save("remote_user_id", QStringLiteral("bench-user"));
        save("ppk_public_key", pair.publicKey);
        save("ppk_private_key", base64::encode(sealed_box::seal(pair.privateKey.toUtf8(), key)));
    }

    std::unique_ptr<QTemporaryDir> temp;
    QString root;
    // The vault's own crypto worker, as an application root has one; it goes after its users.
    WorkerService worker;
    CryptoService crypto{worker};
    RsaKeyService rsa;
    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<SessionStateService> session;
    std::unique_ptr<AuthService> auth;
    StaticDeviceIdentity device{QStringLiteral("4a1c7a0e-1111-4222-8333-444455556666"),
                                QStringLiteral("Bench")};
    std::unique_ptr<SearchIndexService> search;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<LinkService> links;
    std::unique_ptr<ItemsRepository> items;
    NothingShared nothingShared;
};

} // namespace quorvan::bench
