#pragma once

// The application as main() builds it (AppBootstrap, ServiceRegistry, a real vault in a fresh
// folder, the local account service as its account service) with the vault open, for the flows
// a user runs from the main window.

#include "database/db/app_database.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "local_account_service.h"
#include "services/app/auth_service.h"
#include "services/app/host_lookup.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/session_manager.h"
#include "services/whats_new/whats_new_service.h"
#include "shell/app_bootstrap.h"
#include "shell/catalogue_setup.h"
#include "shell/quorvan_root.h"
#include "shell/service_registry.h"
#include "store/repositories/settings_store.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/port_lease.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

// The connectivity check reaches "the internet" without leaving the machine.
class ReachableHostLookup : public HostLookup {
  public:
    QCoro::Task<QStringList> lookup(QString) override { co_return QStringList{QStringLiteral("127.0.0.1")}; }
};

// The first visible widget of that type and object name in any window.
template <typename T = QWidget> T* shownWidget(const QString& name)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (T* w : top->findChildren<T*>(name)) {
            if (w->isVisible()) {
                return w;
            }
        }
    }
    return nullptr;
}

inline void typeInto(const QString& field, const QString& text)
{
    QLineEdit* edit = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (edit = shownWidget<QLineEdit>(field)) != nullptr; }, 15000))
        << field.toStdString();
    edit->clear();
    QTest::keyClicks(edit, text);
}

inline void press(const QString& button)
{
    QAbstractButton* b = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (b = shownWidget<QAbstractButton>(button)) && b->isEnabled(); }, 15000))
        << button.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

class AccountFlowsTest : public ::testing::Test {
  protected:
    static inline const QString kEmail = QStringLiteral("ann@example.org");
    static inline const QString kPassword = QStringLiteral("correct horse");

    void SetUp() override
    {
        useCatalogue(QStringLiteral("en"));
        service = std::make_unique<LocalAccountService>();
        ASSERT_NE(service->listen(), 0);
        environment.secureStore = std::make_shared<InMemorySecureStore>();
        environment.accountServiceOrigin = service->origin();
        environment.updateFeedUrl = service->updateFeedUrl();
        environment.hostLookup = std::make_shared<ReachableHostLookup>();
        environment.authEntryDelayMs = 0;
        setDesktopQuit([this] { ++quits; });
    }

    void TearDown() override
    {
        // The window (and its bootstrap) may be closed already.
        test::waitForOutstandingWork(window ? qobject_cast<AppBootstrap*>(window->centralWidget()) : nullptr);
        delete window;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setDesktopQuit({});
        service.reset();
    }

    // A vault on this device, as registration leaves it; the application then starts at the
    // sign-in.
    void createAccount(bool withRecoveryKit = true)
    {
        // The vault is made over the same environment the application then starts with.
        auto vault = TestVault::build()
                         .named(QStringLiteral("account-flows"))
                         .environment([this](RegistryEnvironment& env) { env = environment; })
                         .open();
        dbPath = vault->databasePath();
        ServiceRegistry& registry = vault->registry();
        registry.start();
        AuthService& auth = registry.authService();
        ASSERT_TRUE(awaitTask(auth.registerVault(kEmail, kPassword, false)));
        if (withRecoveryKit) {
            ASSERT_TRUE(awaitTask(auth.setupRecoveryKey(RecoveryKeyService::generateRecoveryKey())));
        }
        awaitTask(auth.completeOnboarding());
        WhatsNewService whatsNew(registry.settingsStore());
        awaitTask(whatsNew.markShown());
    }

    // Starts the application over the account's vault and signs in until the main interface shows.
    void bootSignedIn(bool withRecoveryKit = true)
    {
        ASSERT_NO_FATAL_FAILURE(createAccount(withRecoveryKit));
        window = new QMainWindow;
        window->resize(1000, 700);
        AppBootstrap::Options options;
        options.environment = environment;
        bootstrap = new AppBootstrap(window, std::make_unique<db::AppDatabase>(dbPath), options);
        window->setCentralWidget(bootstrap);
        window->show();
        awaitTask(bootstrap->finished());
        ASSERT_FALSE(bootstrap->hasFailed()) << bootstrap->error().value_or(QString()).toStdString();
        ASSERT_TRUE(waitUntil([&] { return bootstrap->root() && bootstrap->root()->rootStack(); }, 15000));
        ASSERT_TRUE(waitUntil([&] { return shownWidget(QStringLiteral("loginScreen")) != nullptr; }, 15000));
        ASSERT_TRUE(awaitTask(registry().authService().login(kPassword)));
        // The address was verified at the service after registration: the user says so once.
        const bool asked = waitUntil(
            [&] {
                return shownWidget(QStringLiteral("homeScreen")) ||
                       shownWidget(QStringLiteral("verifiedEmailButton"));
            },
            15000);
        if (asked && shownWidget(QStringLiteral("verifiedEmailButton"))) {
            ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("verifiedEmailButton")));
        }
        const bool home =
            waitUntil([&] { return shownWidget(QStringLiteral("homeScreen")) != nullptr; }, 15000);
        if (!home) {
            QStringList shown;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                for (QWidget* w : top->findChildren<QWidget*>()) {
                    if (w->isVisible() && !w->objectName().isEmpty() &&
                        !w->objectName().startsWith(QLatin1String("qt_"))) {
                        shown << w->objectName();
                    }
                }
            }
            FAIL() << "the main interface did not show; shown: "
                   << shown.join(QStringLiteral(", ")).toStdString();
        }
    }

    ServiceRegistry& registry() { return *ServiceRegistry::of(bootstrap->root()->rootStack()); }
    QWidget* home() { return shownWidget(QStringLiteral("homeScreen")); }

    // Before the root starts: its sync server listens on loopback, on the ports first..last of
    // this test alone.
    void useSyncPorts(int first, int last)
    {
        syncPorts = std::make_unique<PortLease>(first, last);
        environment.syncListenAddress = QStringLiteral("127.0.0.1");
        environment.syncPorts = std::pair(first, last);
    }

    // Cheap for the whole test: the vault made before the start and the started application.
    CheapKeyDerivation cheapKeys;
    // Outlives the root whose sync server listens on them.
    std::unique_ptr<PortLease> syncPorts;
    std::unique_ptr<LocalAccountService> service;
    RegistryEnvironment environment;
    QString dbPath;
    QPointer<QMainWindow> window;
    AppBootstrap* bootstrap = nullptr;
    int quits = 0;
};

} // namespace quorvan::test
