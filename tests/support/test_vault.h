#pragma once

// TestVault: one vault for a test below the whole application. A fresh folder, a real SQLite file,
// real crypto with cheap key derivation, and the application's own registry building whatever the
// test asks for on first use, wired the way the running application wires it:
//
//   auto vault = TestVault::build().device("device-a").registered().open();
//   vault->items().createItem(vault->key(), ...);   // the registry's item store
//   vault->files(), vault->settings(), vault->auth(), vault->registry().backupService() ...
//   vault->scalar("SELECT COUNT(*) FROM items");     // what was stored
//
// The vault owns the registry and the database and ends them in that order. Tests that need the
// window use AppFixture instead.

#include "database/db/app_database.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/secure_store.h"
#include "shell/service_registry.h"
#include "store/files/store_write_gate.h"
#include "support/await_task.h"
#include "support/scripted_file_dialogs.h"

#include <QCoro/QCoroFuture>
#include <QFuture>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class AuthService;
class ChangeLogService;
class ItemsRepository;
class LinkService;
class SearchIndexService;
class SecureFileStorage;
class SettingsStore;
class VaultFilesRepository;

namespace test {

// Drives a database future to its end on the test's event loop and rethrows its failure.
template <class T> T awaitFuture(QFuture<T> future)
{
    return awaitTask([](QFuture<T> f) -> QCoro::Task<T> { co_return co_await f; }(std::move(future)));
}

// Lowers the key derivation costs while at least one holder lives (they are process-wide).
class CheapKeyDerivation {
  public:
    CheapKeyDerivation();
    ~CheapKeyDerivation();
    CheapKeyDerivation(const CheapKeyDerivation&) = delete;
    CheapKeyDerivation& operator=(const CheapKeyDerivation&) = delete;
};

class TestVault {
  public:
    static constexpr const char* kEmail = "user@example.com";
    static constexpr const char* kPassword = "pass word 1";

    class Builder {
      public:
        // The folder below the test root the vault is made in ("vault" unless named).
        Builder& named(const QString& name);
        // An existing folder (a vault opened again, or one a test prepared).
        Builder& inFolder(const QString& folder);
        // The id (and name) this device stamps on its changes; random unless given.
        Builder& device(const QString& id, const QString& name = QString());
        // Registers the vault on this device, as the first start does: signed in and unlocked.
        Builder& registered(const QString& email = QString::fromLatin1(kEmail),
                            const QString& password = QString::fromLatin1(kPassword), bool kdfV2 = false);
        // A row of app_settings as the vault holds it before anything reads it (as at a start).
        Builder& storedSetting(const QString& key, const QString& value);
        // The secure store the registry's handles reach (a fresh in-memory one unless given).
        Builder& secureStore(std::shared_ptr<InMemorySecureStore> store);
        // Anything else of the registry's environment (account service, local sync, ...).
        Builder& environment(std::function<void(RegistryEnvironment&)> adjust);
        std::unique_ptr<TestVault> open();

      private:
        friend class TestVault;
        QString m_name = QStringLiteral("vault");
        QString m_folder;
        std::optional<std::pair<QString, QString>> m_device;
        std::optional<QString> m_email;
        QString m_password;
        bool m_kdfV2 = false;
        std::vector<std::pair<QString, QString>> m_settings;
        std::shared_ptr<InMemorySecureStore> m_store;
        std::vector<std::function<void(RegistryEnvironment&)>> m_adjust;
    };

    static Builder build() { return {}; }

    ~TestVault();
    TestVault(const TestVault&) = delete;
    TestVault& operator=(const TestVault&) = delete;

    const QString& dir() const { return m_dir; }
    QString databasePath() const { return m_dir + QStringLiteral("/db.sqlite"); }
    db::AppDatabase& database() { return *m_database; }
    ServiceRegistry& registry() { return *m_registry; }
    InMemorySecureStore& secureStore() { return *m_store; }
    ScriptedFileDialogs& dialogs() { return *m_dialogs; }
    // The gate the attachment store's writes pass (this vault's own, not the process-wide one).
    StoreWriteGate& gate() { return m_gate; }
    const QString& email() const { return m_email; }
    const QString& password() const { return m_password; }

    AuthService& auth();
    SettingsStore& settings();
    ChangeLogService& changeLog();
    SearchIndexService& search();
    LinkService& links();
    ItemsRepository& items();
    SecureFileStorage& storage();
    VaultFilesRepository& files();
    // The signed-in user's data key (null while locked or before registration).
    SecretKeyPtr key();

    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {});
    // The first column of the first row (-1 when there is no row).
    qint64 scalar(const QString& sql, const db::SqlArgs& args = {});
    void exec(const QString& sql, const db::SqlArgs& args = {});
    // A file with `content` outside the vault, to add or import.
    QString writeSource(const QString& name, const QByteArray& content);

    // Ends the registry and closes the database file (to copy or open it again); the folder stays.
    void close();

  private:
    explicit TestVault(Builder options);

    CheapKeyDerivation m_cheapKeys;
    QString m_dir;
    QString m_email;
    QString m_password;
    StoreWriteGate m_gate;
    std::shared_ptr<InMemorySecureStore> m_store;
    std::shared_ptr<ScriptedFileDialogs> m_dialogs = std::make_shared<ScriptedFileDialogs>();
    std::unique_ptr<db::AppDatabase> m_database;
    std::unique_ptr<ServiceRegistry> m_registry;
    int m_sources = 0;
};

} // namespace test
} // namespace quorvan
