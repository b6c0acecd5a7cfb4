#pragma once

#include "database/db/app_database.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "services/app/auth_service.h"
#include "services/whats_new/whats_new_service.h"
#include "shell/service_registry.h"
#include "store/repositories/file_cache.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "vault_writer/file_secure_store.h"
#include "vault_writer/vault_writer_layout.h"

#include <QCoro/QCoroFuture>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

template <class T> QCoro::Task<T> futureTask(QFuture<T> future)
{
    co_return co_await future;
}

// The application's root over one vault folder, as main() builds it, with the secrets in a file
// so that other processes open the same vault.
class OpenVault {
  public:
    explicit OpenVault(const vault_writer::Layout& layout)
        : m_database(layout.database()),
          m_registry(std::make_unique<ServiceRegistry>(m_database, environment(layout)))
    {
        m_registry->start();
        m_registry->authService().setEntryDelayMs(0);
    }
    ~OpenVault()
    {
        m_registry.reset();
        m_database.close().waitForFinished();
    }

    ServiceRegistry& registry() { return *m_registry; }
    db::AppDatabase& database() { return m_database; }
    SecretKeyPtr key() { return m_registry->authService().dataKey(); }

    // Registers the vault on this device, as the first start does (signed in after it, with the
    // start-up sweep done).
    void create()
    {
        AuthService& auth = m_registry->authService();
        bool swept = false;
        QObject::connect(&m_registry->fileCache(), &FileCache::startupSweepFinished,
                         [&swept] { swept = true; });
        ASSERT_TRUE(awaitTask(auth.registerVault(vault_writer::kEmail, vault_writer::kPassword)));
        awaitTask(auth.completeOnboarding());
        // The account the backups are made for, as a sign-in with the account service records it.
        awaitTask(futureTask(
            m_database.appSettings().save(QStringLiteral("remote_user_id"), QStringLiteral("user-0001"))));
        const RsaKeyPair pair = m_registry->rsaKeyService().generateKeyPair();
        awaitTask(
            futureTask(m_database.appSettings().save(QStringLiteral("ppk_public_key"), pair.publicKey)));
        awaitTask(futureTask(m_database.appSettings().save(
            QStringLiteral("ppk_private_key"),
            base64::encode(sealed_box::seal(pair.privateKey.toUtf8(), auth.dataKey()->bytes())))));
        WhatsNewService whatsNew(m_registry->settingsStore());
        awaitTask(whatsNew.markShown());
        ASSERT_TRUE(waitUntil([&swept] { return swept; }, 60000));
    }
    // Signs in as a start does and waits for the start-up sweep it runs.
    void signIn()
    {
        bool swept = false;
        QObject::connect(&m_registry->fileCache(), &FileCache::startupSweepFinished,
                         [&swept] { swept = true; });
        ASSERT_TRUE(awaitTask(m_registry->authService().login(vault_writer::kPassword)));
        ASSERT_TRUE(waitUntil([&swept] { return swept; }, 60000));
    }

    db::ResultSet query(const QString& sql, const db::SqlArgs& args = {})
    {
        return awaitTask(futureTask(m_database.query(sql, args)));
    }
    qint64 scalar(const QString& sql, const db::SqlArgs& args = {})
    {
        return query(sql, args).at(0).at(0).toInt();
    }

  private:
    static RegistryEnvironment environment(const vault_writer::Layout& layout)
    {
        RegistryEnvironment env;
        env.secureStore = std::make_shared<FileSecureStore>(layout.secureStore());
        // Nothing listens there: account requests fail at once.
        env.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.authEntryDelayMs = 0;
        return env;
    }

    db::AppDatabase m_database;
    std::unique_ptr<ServiceRegistry> m_registry;
};

} // namespace quorvan::test
