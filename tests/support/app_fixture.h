#pragma once

// AppFixture: the application as main() builds it, for tests that use the real window. It boots
// the real AppBootstrap (and with it the real ServiceRegistry and screens) over a SQLite vault in
// a fresh folder, with the local account service running in the test process, an in-memory
// secure store and file dialogs the test answers (the registry builds every picker over them).
//
//   test::AppFixture app;                       // nothing shown yet
//   app.signIn();                               // an account with a vault, the window, the login
//                                               // screen answered; returns at the main interface
//   app.addItem("password", "Bank");            // "Add item", the type, the name, "Save"
//   app.clickItem("Bank");                      // the item's row in the home list
//   app.restart(); app.logIn();                 // quit, start again over the same vault, unlock
//   app.click(app.waitForButton("Add file"));   // buttons by their label or tooltip
//   app.type(app.waitFor<QLineEdit>("edit-item-name"), "Bank"); // widgets by object name
//   app.dialogs().toOpen = {path};              // the next "open files" dialog picks `path`
//   app.resize(400, 800);                       // a phone-sized window
//   EXPECT_TRUE(app.waitUntil([&] { return ...; }));
//   app.registry().itemsRepository()            // what was stored, read through the real registry
//
// The times the window shows of what the test makes (a backup's) start at kFixedStart and run on
// with the test, whatever the hour it runs at.
//
// Wait on conditions (waitFor, waitUntil), never on time. Every test program below tests/ links
// it (quorvan_app_fixture).

#include "database/models/vault_item.h"
#include "shell/service_registry.h"
#include "support/port_lease.h"
#include "support/scripted_file_dialogs.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QAbstractButton;
class QAction;

namespace quorvan {

class AppBootstrap;
class BiometricPrompt;
class HostLookup;
class LocalAccountService;
class RootViewStack;
namespace sync {
class SyncDiscoveryBackend;
}

namespace test {

// Connects the vault just registered on this device (AuthService::registerVault) to a new
// account at the registry's account service, as a finished registration does.
void registerWithAccountService(ServiceRegistry& registry, const QString& email, const QString& password);
// Before a test takes the window of `bootstrap` down: waits (a while at most) until a sign-in's
// follow-up work with the account service and a save of the window's bounds have ended, as they
// would in the application's running loop; left waiting, their coroutines never end. Nothing
// when `bootstrap` is null.
void waitForOutstandingWork(const AppBootstrap* bootstrap);

// The text of `key` in the language the application shows, to find a widget by what the user reads.
QString text(std::string_view key);

// 10:31 on 14 May 2026, local time.
inline const QDateTime kFixedStart(QDate(2026, 5, 14), QTime(10, 31));

class AppFixture {
  public:
    AppFixture();
    // The account service's session tokens last `tokenLifetime` (under ten minutes, every check
    // of the session renews it).
    explicit AppFixture(std::chrono::seconds tokenLifetime);
    ~AppFixture();
    AppFixture(const AppFixture&) = delete;
    AppFixture& operator=(const AppFixture&) = delete;

    // Leaves an account (registered with the account service, address verified) and its vault
    // on this device, as a finished registration does.
    void registerAccount();
    // Starts the window as main() does and waits for the root view stack.
    void boot(int width = 1100, int height = 720);
    // Before boot(): the name resolution the connectivity check uses (by default every public
    // name resolves).
    void setHostLookup(std::shared_ptr<HostLookup> lookup);
    // Before boot(): the biometric check the device offers (by default none, as on a desktop).
    void setBiometricPrompt(std::shared_ptr<BiometricPrompt> prompt);
    // The account service goes away: nothing answers on its port any more.
    void stopAccountService();
    // Before boot(): this device finds peers through `discovery`, its sync server listens on the
    // loopback ports `ports` (used by no other test) and its attachments stay in a folder of
    // its own, as on a computer of its own next to other roots of the test.
    void useLocalSync(std::shared_ptr<sync::SyncDiscoveryBackend> discovery, std::pair<int, int> ports);
    // After boot(): the password typed into the login screen and "Log in" clicked; returns once
    // the main interface shows and the first start's question of where backups go, if it came,
    // is put off.
    void logIn();
    // registerAccount(), boot(), then the password typed into the login screen and "Log in"
    // clicked; returns once the main interface shows.
    void signIn(int width = 1100, int height = 720);
    // After boot(): the application quits (its window, root and database go) and starts again
    // over the same vault folder and secure store, as the user starts it anew; returns at the
    // login screen.
    void restart();

    // The visible widget named `name` (object name) in any window, or below `within`; null when
    // there is none.
    template <class W = QWidget> W* find(const QString& name, const QWidget* within = nullptr) const
    {
        for (QWidget* w : shown(name, within)) {
            if (auto* cast = qobject_cast<W*>(w)) {
                return cast;
            }
        }
        return nullptr;
    }
    // Waits until find(name, within) gives a widget; fails the test (and returns null) when none
    // comes.
    template <class W = QWidget>
    W* waitFor(const QString& name, const QWidget* within = nullptr, int timeoutMs = 10000) const
    {
        W* found = nullptr;
        waitUntil([&] { return (found = find<W>(name, within)) != nullptr; }, timeoutMs);
        noteMissing(found, name);
        return found;
    }
    // The visible button showing `label` (its text, its accessible name or the tooltip of an icon
    // button), or null.
    QAbstractButton* button(const QString& label) const;
    QAbstractButton* waitForButton(const QString& label, int timeoutMs = 10000) const;
    // Clicks the row of the item called `name` in the home list or grid (it opens in the detail
    // pane, or on a page of its own in a narrow window).
    void clickItem(const QString& name) const;
    // "Add item" (the empty vault's first-item button while there is none), the type by its key
    // ("password", "note", "task_list", ...), the name typed, then "Save"; returns once the
    // editor has closed.
    void addItem(const QString& itemType, const QString& name) const;
    // Stores an item called `name` that holds an authenticator code, as a scan or an import leaves
    // it (through the real registry, no screen).
    void storeCodeItem(const QString& name) const;
    // In the open item type picker: the type by its key.
    void chooseItemType(const QString& itemType) const;
    // The entry labelled `label` in any menu of the window's menu bar, or null.
    QAction* menuEntry(const QString& label) const;
    // Picks the entry labelled `label` from the window's menu bar (fails the test when there is
    // none).
    void chooseMenuEntry(const QString& label) const;
    // A left click in the middle of `widget`, as the user gives it.
    void click(QWidget* widget) const;
    // Types the shortcut `key` with `modifiers` into the main interface once no dialog covers
    // it, as a user presses it: a dialog still closing (one whose flow ended elsewhere, as a
    // pairing confirmed through the service) takes the keys until it has gone. Fails the test
    // when one stays.
    void pressShortcut(Qt::Key key, Qt::KeyboardModifiers modifiers) const;
    // Focuses `widget` and types `text` into it key by key.
    void type(QWidget* widget, const QString& text) const;
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) const
    {
        return test::waitUntil(condition, timeoutMs);
    }
    void resize(int width, int height);

    // The vault's items as stored, read with the signed-in user's key.
    QList<VaultItem> storedItems() const;
    // The stored item called `name` (fails the test when there is none).
    std::optional<VaultItem> storedItem(const QString& name) const;
    // An item's decrypted payload (JSON text).
    QByteArray payloadOf(const VaultItem& item) const;

    QMainWindow& window() const { return *m_window; }
    AppBootstrap& bootstrap() const { return *m_bootstrap; }
    RootViewStack& stack() const;
    // The root's registry (changes when the root restarts).
    ServiceRegistry& registry() const;
    // The main interface once signed in, null before.
    QWidget* home() const;
    // The local account service (it records every request it answers).
    LocalAccountService& accounts() const { return *m_accounts; }
    ScriptedFileDialogs& dialogs() const { return *m_dialogs; }
    const QString& databasePath() const { return m_databasePath; }
    const QString& email() const { return m_email; }
    const QString& password() const { return m_password; }
    RegistryEnvironment environment() const { return m_environment; }

  private:
    QList<QWidget*> shown(const QString& name, const QWidget* within) const;
    static void noteMissing(const QWidget* found, const QString& name);

    // Outlives the root whose sync server listens on them.
    std::unique_ptr<PortLease> m_syncPorts;
    std::unique_ptr<LocalAccountService> m_accounts;
    std::shared_ptr<ScriptedFileDialogs> m_dialogs;
    RegistryEnvironment m_environment;
    QString m_databasePath;
    QString m_email = QStringLiteral("ann@example.org");
    QString m_password = QStringLiteral("a long first password");
    QPointer<QMainWindow> m_window;
    AppBootstrap* m_bootstrap = nullptr;
};

} // namespace test
} // namespace quorvan
