/*
 * Connects the sign-in screens to the application root's registry. signInServicesFrom gathers the
 * registry's services and a few callbacks into one value, and installSignInScreens puts factories
 * for the lock and home screens into shellScreens(), each of which builds that value anew when its
 * screen is made. Callbacks that may run late hold the registry through a QPointer and turn into
 * no-ops or an empty widget once it is gone. The plain pointers in the value have no such guard,
 * so the registry's services have to outlive the screens that use them.
 */
#include "ui/shell/sign_in_factories.h"

#include "core/services/app_update_service.h"
#include "data/api/services/token_storage.h"
#include "data/db/app_database.h"
#include "domain/whats_new/whats_new_service.h"
#include "ui/common/two_fa_verify_dialog.h"
#include "ui/screens/lock_screen.h"
#include "ui/screens/recovery_entry_screen.h"
#include "ui/screens/root_home_screen.h"
#include "ui/screens/update_check.h"
#include "ui/screens/whats_new_screen.h"
#include "ui/shell/quorvan_root.h"
#include "ui/shell/service_registry.h"
#include "ui/shell/shell_screens.h"
#include "ui/viewmodels/home_view_model.h"
#include "ui/viewmodels/settings_view_model.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace quorvan {

SignInServices signInServicesFrom(ServiceRegistry& registry)
{
    SignInServices s;
    s.auth = &registry.authService();
    s.session = &registry.sessionManager();
    s.settings = &registry.settingsRepository();
    s.biometrics = &registry.biometricService();
    s.autoLock = &registry.autoLockService();
    s.clipboard = &registry.clipboardGuard();
    s.verificationPrompt = &registry.emailVerificationPrompt();
    s.resetAppAfterWipe = [](QWidget* context) { resetAppAfterWipe(context); };
    s.api = &registry.authApiService();
    SessionManager* session = &registry.sessionManager();
    s.verifySecondFactor = [session](QWidget* context, QString preAuthToken) {
        return TwoFaVerifyDialog::show(context, *session, std::move(preAuthToken));
    };
    QPointer<ServiceRegistry> reg(&registry);
    s.makeRecoveryEntryPage = [reg]() -> QWidget* {
        // The page gets a fresh set of services from the registry. A caller always receives a
        // widget, an empty one if the registry has gone.
        return reg ? new RecoveryEntryScreen(signInServicesFrom(*reg)) : new QWidget;
    };
    db::AppDatabase* database = &registry.database();
    s.clearDatabase = [database]() -> QCoro::Task<> { co_await database->clearAllTables(); };
    TokenStorage* tokens = &registry.tokenStorage();
    s.clearTokenStore = [tokens] { return tokens->clearAll(); };
    s.clearViewModels = [reg] {
        if (!reg) {
            return;
        }
        // Each on its own: one that fails to clear does not keep the others.
        try {
            reg->homeViewModel().clear();
        } catch (const std::exception&) {
        }
        try {
            reg->settingsViewModel().clear();
        } catch (const std::exception&) {
        }
    };
    return s;
}

void installSignInScreens()
{
    ShellScreenFactories& screens = shellScreens();
    screens.lockScreenFactory = [](ServiceRegistry& registry, QWidget* parent) -> QWidget* {
        return new LockScreen(signInServicesFrom(registry), parent);
    };
    screens.homeScreenFactory = [](ServiceRegistry& registry, QWidget* parent) -> QWidget* {
        QPointer<ServiceRegistry> reg(&registry);
        RootHomeHooks hooks;
        // Tested when the home screen is made, so the main interface factory has to be installed
        // by then; otherwise makeHomeContent stays unset.
        if (shellScreens().mainInterfaceFactory) {
            hooks.makeHomeContent = [reg](std::function<void()>) -> QWidget* {
                return reg ? shellScreens().mainInterfaceFactory(*reg, nullptr) : new QWidget;
            };
        }
        hooks.showWhatsNew = [reg](QWidget* context) -> QCoro::Task<> {
            if (!reg) {
                co_return;
            }
            WhatsNewService whatsNew(reg->keyValueSettings());
            const auto pages = co_await whatsNew.pagesToShow();
            // The registry is tested again because it may have gone while the pages were being
            // read.
            if (pages.isEmpty() || !reg) {
                co_return;
            }
            co_await WhatsNewScreen::show(context, pages);
            // Marked only after the screen's coroutine has finished, so pages whose display failed
            // with an exception are not recorded as shown.
            if (reg) {
                co_await whatsNew.markShown();
            }
        };
        hooks.markWhatsNewShown = [reg]() -> QCoro::Task<> {
            if (reg) {
                WhatsNewService whatsNew(reg->keyValueSettings());
                co_await whatsNew.markShown();
            }
        };
        hooks.checkForUpdates = [reg](QWidget* context) {
            if (reg) {
                checkForUpdates(context, reg->appUpdateService());
            }
        };
        return new RootHomeScreen(signInServicesFrom(registry), hooks, parent);
    };
}

} // namespace quorvan
