#pragma once

#include "database/db/app_database.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/kdf.h"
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
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <functional>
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

// One writer process over the vault, read line by line.
class WriterProcess {
  public:
    WriterProcess(const vault_writer::Layout& layout, const QString& folder, quint32 seed, int operations,
                  const QString& onlyKind = QString(), const QString& stopAt = QString())
    {
        QStringList args{folder, QString::number(seed), QString::number(operations)};
        if (!onlyKind.isEmpty()) {
            args.append(onlyKind);
        }
        if (!stopAt.isEmpty()) {
            args.append(stopAt);
        }
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), layout.dataHome());
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                m_lines.append(line);
                if (onLine) {
                    onLine(line);
                }
            }
        });
        m_process.start(QStringLiteral(QUORVAN_VAULT_WRITER), args);
    }
    ~WriterProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // SIGKILL: no clean-up of any kind runs.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
        // Lines already written reach the pipe before the process dies.
        const QByteArray rest = m_process.readAllStandardOutput();
        for (const QByteArray& raw : rest.split('\n')) {
            if (!raw.trimmed().isEmpty()) {
                m_lines.append(QString::fromUtf8(raw).trimmed());
            }
        }
    }
    bool finished() const { return m_process.state() == QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }
    const QStringList& lines() const { return m_lines; }
    bool saw(const QString& line) const { return m_lines.contains(line); }

    std::function<void(const QString&)> onLine;

  private:
    QProcess m_process;
    QStringList m_lines;
};

// A test over one vault in a fresh folder named `name`, registered on this device, which the
// writer processes and this one open alike.
class VaultFolderTest : public ::testing::Test {
  protected:
    explicit VaultFolderTest(const char* name) : m_name(QString::fromLatin1(name)) {}

    void SetUp() override
    {
        setKdfCostsForTesting(vault_writer::kKdfCosts);
        folder = freshDir(m_name);
        layout = std::make_unique<vault_writer::Layout>(folder);
        // The writers and this process use the same application data folder.
        previousDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", layout->dataHome().toUtf8());
        OpenVault vault(*layout);
        vault.create();
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", previousDataHome);
        setKdfCostsForTesting({});
    }

    QString folder;
    std::unique_ptr<vault_writer::Layout> layout;

  private:
    QString m_name;
    QByteArray previousDataHome;
};

} // namespace quorvan::test
