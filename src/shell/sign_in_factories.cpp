/*
 * Adapts services of the registry to the narrow interfaces that the sign-in, setup and wipe code
 * works with. Small adapters private to this file forward each call to a manager, a dialog or the
 * registry, and the factory functions hand them out as owning pointers to the interface. The
 * adapters store references only, so what they were built over must outlive them.
 * signInServicesFrom collects the addresses of services that the same registry holds.
 */
#include "shell/sign_in_factories.h"

#include "account_api/services/token_storage.h"
#include "database/db/app_database.h"
#include "foundation/l10n/app_localizations.h"
#include "services/app/second_factor_prompt.h"
#include "services/backup/auto_backup_manager.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/sharing/connection_removal.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_services.h"
#include "shell/quorvan_root.h"
#include "shell/service_registry.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/account/two_fa_verify_dialog.h"
#include "widgets/backups/backup_location_flows.h"

#include <QCoro/QCoroFuture>
#include <QSet>

namespace quorvan {

namespace {

// The setup wizard's backup step over the automatic backup manager.
class ManagerBackupLocation : public BackupLocationSource {
  public:
    ManagerBackupLocation(AutoBackupManager& manager, FileDialogs& dialogs)
        : m_manager(manager), m_dialogs(dialogs)
    {
    }
    QCoro::Task<> waitForStartup() override { return m_manager.ready(); }
    // Empty means that no folder of the user's is in use: either backups go to app storage or no
    // folder is set. App storage wins even when a folder path is still present in the
    // configuration.
    std::optional<QString> folderLocationLabel() const override
    {
        const AutoBackupConfig& config = m_manager.config();
        if (config.appStorage || !config.folderPath) {
            return std::nullopt;
        }
        return backupLocationLabel(AppLocalizations::of(nullptr), config);
    }
    // Not a coroutine itself: it returns the flow's own task, with the guard moved into it, so
    // there is nothing to resume in this object afterwards.
    QCoro::Task<bool> chooseFolder(QWidget* context, TaskGuard alive) override
    {
        return BackupLocationFlows::chooseFolder(context, {&m_manager, nullptr, m_dialogs}, std::move(alive));
    }
    // Brings the manager to app storage with backups on, taking only the steps that are still
    // missing. A configuration with a folder and backups off awaits useAppStorage() and then, if
    // backups are still off, turnOn(); one already on app storage and enabled awaits nothing.
    QCoro::Task<> keepOnDevice() override
    {
        // Comes before the first await, so the question counts as answered even when a later step
        // throws.
        m_manager.markLocationPrompted();
        if (!m_manager.config().appStorage || !m_manager.config().enabled) {
            AutoBackupConfig config = m_manager.config();
            if (!config.appStorage) {
                co_await m_manager.useAppStorage();
            }
            // Read again from the manager and not from the copy above, since switching the storage
            // may have changed it.
            if (!m_manager.config().enabled) {
                co_await m_manager.turnOn();
            }
        }
    }

  private:
    AutoBackupManager& m_manager;
    FileDialogs& m_dialogs;
};

// Bridges the prompt interface, which knows only QObject, to a dialog that needs a widget to stand
// over.
class TwoFaDialogPrompt : public SecondFactorPrompt {
  public:
    explicit TwoFaDialogPrompt(SessionManager& session) : m_session(session) {}
    QCoro::Task<bool> verify(QObject* context, QString preAuthToken) override
    {
        // The cast gives null when the context is null or no widget, and the dialog is then shown
        // without one.
        return TwoFaVerifyDialog::show(qobject_cast<QWidget*>(context), m_session, std::move(preAuthToken));
    }

  private:
    SessionManager& m_session;
};

// Every view model of the vault back to its empty state, each on its own: one that fails to
// clear does not keep the others. Those not made yet hold nothing and are left unmade.
void clearViewModelsOf(ServiceRegistry& registry)
{
    // The model comes as a callable and not as a reference, because asking the registry for it
    // would create it; the entry name is checked first. That name has to be the one the registry
    // files the view model under, or the clearing is skipped.
    const auto clear = [&registry](const char* entry, auto&& model) {
        if (!registry.isCreated(QString::fromLatin1(entry))) {
            return;
        }
        try {
            model().clear();
        } catch (const std::exception&) {
        }
    };
    clear("HomeViewModel", [&]() -> HomeViewModel& { return registry.homeViewModel(); });
    clear("NotesViewModel", [&]() -> NotesViewModel& { return registry.notesViewModel(); });
    clear("TasksViewModel", [&]() -> TasksViewModel& { return registry.tasksViewModel(); });
    clear("OtpViewModel", [&]() -> OtpViewModel& { return registry.otpViewModel(); });
    clear("RemindersViewModel", [&]() -> RemindersViewModel& { return registry.remindersViewModel(); });
    clear("SettingsViewModel", [&]() -> SettingsViewModel& { return registry.settingsViewModel(); });
}

// Wiping this device's account data over the registry's services.
class RegistryDataWipe : public LocalDataWipe {
  public:
    explicit RegistryDataWipe(ServiceRegistry& registry) : m_registry(registry) {}
    QCoro::Task<> endSharingConnections() override
    {
        // A lambda without captures, called on the spot: its reference parameter is kept in the
        // coroutine's frame, whereas captures would die with the temporary lambda at the first
        // suspension. The running task therefore needs the sharing services but not this object.
        return [](sharing::SharingServices& sharing) -> QCoro::Task<> {
            sharing::ConnectionRemoval* removal = sharing.connectionRemoval();
            if (!removal) {
                co_return;
            }
            // One removal per person: it takes every contact of that person along.
            QSet<QString> people;
            for (const auto& contact : co_await sharing.contacts().getActiveContacts()) {
                // Contacts without a hash cannot be matched to a person, so each gets its own
                // removal. For A and B with the same hash and C and D with none, A's removal
                // covers B, B is skipped, and C and D are both removed.
                if (!contact.userIdHash.isEmpty() && people.contains(contact.userIdHash)) {
                    continue;
                }
                people.insert(contact.userIdHash);
                co_await removal->removeSharingContactCascade(contact.contactId);
            }
        }(m_registry.sharingServices());
    }
    QCoro::Task<> wipeSyncData() override { return m_registry.localSyncManager().wipeAllLocalData(); }
    QCoro::Task<> clearDatabase() override
    {
        // The same pattern as above; awaiting inside the coroutine also yields the Task<> that the
        // interface asks for.
        return [](db::AppDatabase& database) -> QCoro::Task<> {
            co_await database.clearAllTables();
        }(m_registry.database());
    }
    QCoro::Task<> clearTokenStore() override { return m_registry.tokenStorage().clearAll(); }
    void clearViewModels() override { clearViewModelsOf(m_registry); }
    void resetApp(QWidget* context) override
    {
        // Started in the registry's task scope and not awaited, so this returns at once and the
        // closing does not depend on this object.
        m_registry.hookTasks().start(resetAppAfterWipe(context), "closing after the wipe");
    }

  private:
    ServiceRegistry& m_registry;
};

} // namespace

// Only the reference is stored. Each step looks up its service when it runs, so making the wipe
// creates none of them.
std::unique_ptr<LocalDataWipe> makeLocalDataWipe(ServiceRegistry& registry)
{
    return std::make_unique<RegistryDataWipe>(registry);
}

std::unique_ptr<BackupLocationSource> makeBackupLocationSource(AutoBackupManager& manager,
                                                               FileDialogs& dialogs)
{
    return std::make_unique<ManagerBackupLocation>(manager, dialogs);
}

std::unique_ptr<SecondFactorPrompt> makeSecondFactorPrompt(SessionManager& session)
{
    return std::make_unique<TwoFaDialogPrompt>(session);
}

// The registry makes its entries on demand, so this call brings the listed services into being.
// The pointers are borrowed: they are good for as long as the registry keeps the services.
SignInServices signInServicesFrom(ServiceRegistry& registry)
{
    SignInServices s;
    s.auth = &registry.authService();
    s.session = &registry.sessionManager();
    s.signInFlow = &registry.signInFlow();
    s.secondFactor = &registry.secondFactorPrompt();
    s.settings = &registry.settingsStore();
    s.biometrics = &registry.biometricService();
    s.autoLock = &registry.autoLockService();
    s.clipboard = &registry.clipboardGuard();
    s.verificationPrompt = &registry.emailVerificationPrompt();
    s.api = &registry.authApiService();
    s.tokens = &registry.tokenStorage();
    s.backupLocation = &registry.backupLocationSource();
    s.wipe = &registry.localDataWipe();
    s.pdf = &registry.pdfService();
    s.crypto = &registry.cryptoService();
    s.rsa = &registry.rsaKeyService();
    return s;
}

} // namespace quorvan
