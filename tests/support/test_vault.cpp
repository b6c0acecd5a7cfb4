/*
 * Builds one vault for a test and takes it down again. The Builder's setters only collect options;
 * open() moves them into the TestVault constructor, which fills the secure store, warms up the
 * database, saves the stored settings and then constructs the registry over that database. The
 * service accessors ask the registry, while the SQL helpers go to the database and block on the
 * test's event loop until the answer is there. close() takes registry and database down in that
 * order, and the destructor calls it too.
 */
#include "support/test_vault.h"

#include "foundation/crypto/kdf.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/vault_files_repository.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace quorvan::test {

namespace {
// Counts the CheapKeyDerivation objects alive in the process. It is a plain int, so holders have
// to come and go on one thread.
int g_cheapKeyHolders = 0;
}

CheapKeyDerivation::CheapKeyDerivation()
{
    // Only the step from 0 to 1 sets the costs: a second vault opened beside the first moves the
    // count from 1 to 2 and leaves them as they are.
    if (g_cheapKeyHolders++ == 0) {
        setKdfCostsForTesting({1000, 64, 1});
    }
}

CheapKeyDerivation::~CheapKeyDerivation()
{
    // With two holders the first to go brings the count to 1 and the costs stay low for the other;
    // the last one brings it to 0 and hands over an empty value.
    if (--g_cheapKeyHolders == 0) {
        setKdfCostsForTesting({});
    }
}

TestVault::Builder& TestVault::Builder::named(const QString& name)
{
    m_name = name;
    return *this;
}

TestVault::Builder& TestVault::Builder::inFolder(const QString& folder)
{
    m_folder = folder;
    return *this;
}

TestVault::Builder& TestVault::Builder::device(const QString& id, const QString& name)
{
    m_device = std::make_pair(id, name);
    return *this;
}

TestVault::Builder& TestVault::Builder::registered(const QString& email, const QString& password, bool kdfV2)
{
    // Having an email at all is what makes the constructor register the vault; the password is
    // used only together with it.
    m_email = email;
    m_password = password;
    m_kdfV2 = kdfV2;
    return *this;
}

TestVault::Builder& TestVault::Builder::storedSetting(const QString& key, const QString& value)
{
    // Appended, not replaced: the constructor saves the pairs in call order, so for a key given
    // twice the later value is written last.
    m_settings.emplace_back(key, value);
    return *this;
}

TestVault::Builder& TestVault::Builder::secureStore(std::shared_ptr<InMemorySecureStore> store)
{
    m_store = std::move(store);
    return *this;
}

TestVault::Builder& TestVault::Builder::environment(std::function<void(RegistryEnvironment&)> adjust)
{
    m_adjust.push_back(std::move(adjust));
    return *this;
}

std::unique_ptr<TestVault> TestVault::Builder::open()
{
    // Moves the collected options out, so a Builder serves for one open(). The constructor is
    // private, which rules out std::make_unique.
    return std::unique_ptr<TestVault>(new TestVault(std::move(*this)));
}

// A given folder wins over the name, and freshDir() is then not called, so a vault opened again
// keeps its files. Without registered() the email and password still hold the defaults, ready for
// a test that signs in itself.
TestVault::TestVault(Builder options)
    : m_dir(options.m_folder.isEmpty() ? freshDir(options.m_name) : options.m_folder),
      m_email(options.m_email.value_or(QString::fromLatin1(kEmail))),
      m_password(options.m_email ? options.m_password : QString::fromLatin1(kPassword)),
      m_store(options.m_store ? options.m_store : std::make_shared<InMemorySecureStore>())
{
    QDir().mkpath(m_dir);
    if (options.m_device) {
        awaitTask(
            m_store->write(QString::fromLatin1(DeviceInfoService::kDeviceIdKey), options.m_device->first));
        if (!options.m_device->second.isEmpty()) {
            awaitTask(m_store->write(QString::fromLatin1(DeviceInfoService::kDeviceNameKey),
                                     options.m_device->second));
        }
    }
    m_database = std::make_unique<db::AppDatabase>(databasePath());
    awaitFuture(m_database->warmUp());
    // Saved before the registry exists, so a service that reads its settings while it is built
    // already finds these rows.
    for (const auto& [key, value] : options.m_settings) {
        awaitFuture(m_database->appSettings().save(key, value));
    }

    RegistryEnvironment env;
    env.secureStore = m_store;
    // Nothing listens there: account requests fail at once unless a test names its service.
    env.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
    env.authEntryDelayMs = 0;
    env.fileDialogs = m_dialogs;
    env.attachmentsFolder = m_dir + QStringLiteral("/support");
    // Runs after the defaults above and in the order added, so an adjuster can override each of
    // them and a later one has the last word.
    for (const auto& adjust : options.m_adjust) {
        adjust(env);
    }
    m_registry = std::make_unique<ServiceRegistry>(*m_database, std::move(env));
    if (options.m_device && !options.m_device->second.isEmpty()) {
        // What the device is called is read once, as the settings screen reads it.
        awaitTask(m_registry->deviceInfoService().getDeviceName());
    }
    // If this throws, ~TestVault does not run, but the finished members are still destroyed in
    // reverse order of declaration, the registry before the database it refers to.
    if (options.m_email) {
        if (!awaitTask(auth().registerVault(m_email, m_password, options.m_kdfV2))) {
            throw std::runtime_error("TestVault: could not register the vault");
        }
    }
}

TestVault::~TestVault()
{
    close();
}

void TestVault::close()
{
    // A second call finds both pointers null and does nothing. After the first, the accessors must
    // not be used, since they dereference these pointers.
    m_registry.reset();
    if (m_database) {
        try {
            awaitFuture(m_database->close());
        } catch (const std::exception&) {
            // A test closed it itself (to see writes fail).
        }
        m_database.reset();
    }
}

AuthService& TestVault::auth()
{
    return registry().authService();
}

SettingsStore& TestVault::settings()
{
    return registry().settingsStore();
}

ChangeLogService& TestVault::changeLog()
{
    return registry().changeLogService();
}

SearchIndexService& TestVault::search()
{
    return registry().searchIndexService();
}

LinkService& TestVault::links()
{
    return registry().linkService();
}

ItemsRepository& TestVault::items()
{
    return registry().itemsRepository();
}

SecureFileStorage& TestVault::storage()
{
    return registry().secureFileStorage();
}

VaultFilesRepository& TestVault::files()
{
    VaultFilesRepository& files = registry().vaultFilesRepository();
    // Set on each call, on the repository and its file cache alike. A test that takes the
    // repository straight from registry() has not passed through here.
    files.setWriteGate(m_gate);
    registry().fileCache().setWriteGate(m_gate);
    return files;
}

SecretKeyPtr TestVault::key()
{
    return auth().dataKey();
}

db::ResultSet TestVault::query(const QString& sql, const db::SqlArgs& args)
{
    return awaitFuture(database().query(sql, args));
}

qint64 TestVault::scalar(const QString& sql, const db::SqlArgs& args)
{
    const db::ResultSet rows = query(sql, args);
    // A COUNT(*) that matches nothing still yields a row and gives 0; -1 means the query returned
    // no row at all.
    return rows.empty() ? -1 : rows.front().at(0).toInt();
}

void TestVault::exec(const QString& sql, const db::SqlArgs& args)
{
    awaitFuture(database().execute(sql, args));
}

QString TestVault::writeSource(const QString& name, const QByteArray& content)
{
    // The name may hold "/" or ":"; the file only needs a name of its own in a folder of its own.
    const QString folder = m_dir + QStringLiteral("/sources/") + QString::number(++m_sources);
    QDir().mkpath(folder);
    QString fileName = name;
    // "a/b:c.txt" becomes "a_b_c.txt"; a slash left in would point into a subfolder that mkpath()
    // did not create.
    fileName.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char(':'), QLatin1Char('_'));
    const QString path =
        folder + QLatin1Char('/') + (fileName.isEmpty() ? QStringLiteral("source") : fileName);
    QFile file(path);
    // A short write counts as a failure too, so a test does not go on with a truncated source.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        throw std::runtime_error("TestVault: could not write a source file");
    }
    return path;
}

} // namespace quorvan::test
