/*
 * Runs the whole application inside a test, against an account service on loopback, and drives it
 * as a user would. registerAccount writes an account into a database on disk and closes it, boot
 * opens a window on that same file, and logIn gets past the login form; signIn chains the three.
 * From then on the helpers find visible widgets by object name or label and wait for them, while
 * storedItems and its relatives read the running app's repository directly. boot copies
 * m_environment into its options, so changes to the environment must come before it. The ASSERT
 * macros leave only the function they stand in, hence the ASSERT_NO_FATAL_FAILURE around nested
 * steps.
 */
#include "support/app_fixture.h"

#include "database/db/app_database.h"
#include "database/item_types/item_type_definitions.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "local_account_service.h"
#include "services/app/auth_service.h"
#include "services/app/host_lookup.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/session_manager.h"
#include "services/backup/auto_backup_manager.h"
#include "services/local_sync/sync_discovery_backend.h"
#include "services/whats_new/whats_new_service.h"
#include "shell/app_bootstrap.h"
#include "shell/catalogue_setup.h"
#include "shell/quorvan_root.h"
#include "store/repositories/items_repository.h"
#include "support/await_task.h"
#include "widgets/kit/navigation.h"
#include "widgets/theme/theme_manager.h"
#include "widgets/window/window_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

namespace quorvan::test {

namespace {

// The connectivity check finds the network up; the account service itself is on loopback.
class ResolvingHostLookup : public HostLookup {
  public:
    // Gives the same answer for each name, so the result does not hang on the resolver of the
    // machine.
    QCoro::Task<QStringList> lookup(QString) override { co_return QStringList{QStringLiteral("192.0.2.1")}; }
};

LocalAccountServiceOptions recordingEverything(std::chrono::seconds tokenLifetime)
{
    LocalAccountServiceOptions options;
    options.recordRequests = true;
    options.tokenLifetime = tokenLifetime;
    return options;
}

// Returns a timer that is already running, so the clock below can start it within its capture.
QElapsedTimer startedTimer()
{
    QElapsedTimer timer;
    timer.start();
    return timer;
}

} // namespace

// Takes the lifetime from default options, so the number is kept in one place.
AppFixture::AppFixture() : AppFixture(LocalAccountServiceOptions{}.tokenLifetime) {}

AppFixture::AppFixture(std::chrono::seconds tokenLifetime)
    : m_accounts(std::make_unique<LocalAccountService>(recordingEverything(tokenLifetime))),
      m_dialogs(std::make_shared<ScriptedFileDialogs>()),
      m_databasePath(freshDir(QStringLiteral("app")) + QStringLiteral("/db.sqlite"))
{
    // The costs are a global setting. They must be in place before registerAccount derives the
    // first key, and the destructor sets them anew for whatever runs next.
    setKdfCostsForTesting({1000, 64, 1});
    // Language and appearance are shared by the process too, so each fixture sets both whatever an
    // earlier test left behind. Tests then look for English labels.
    useCatalogue(QStringLiteral("en"));
    ThemeManager::instance().setAppearance(Appearance{});
    EXPECT_NE(m_accounts->listen(), 0) << "the local account service could not listen";
    // Held by the environment and not by a registry, so what registerAccount stores is still there
    // for boot and after a restart.
    m_environment.secureStore = std::make_shared<InMemorySecureStore>();
    m_environment.accountServiceOrigin = m_accounts->origin();
    m_environment.updateFeedUrl = m_accounts->updateFeedUrl();
    m_environment.hostLookup = std::make_shared<ResolvingHostLookup>();
    m_environment.authEntryDelayMs = 0;
    m_environment.fileDialogs = m_dialogs;
    // Time begins at kFixedStart and moves on with real time: 1500 ms after construction the clock
    // reads kFixedStart plus 1500 ms. The timer is shared, so copies of the function agree, and it
    // lives as long as the last of them.
    m_environment.clock = [started = std::make_shared<QElapsedTimer>(startedTimer())] {
        return kFixedStart.addMSecs(started->elapsed());
    };
}

AppFixture::~AppFixture()
{
    // The bootstrap is the window's central widget: a test that closed the window took it along.
    waitForOutstandingWork(m_window ? m_bootstrap : nullptr);
    // The bootstrap goes with its window. If the test already closed the window the pointer is
    // null, and deleting null does nothing.
    delete m_window.data();
    // Carries out pending deleteLater calls for all receivers now, while the account service they
    // may still refer to exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_accounts.reset();
    setKdfCostsForTesting({});
}

// Lets background work end before the window is deleted. Session work gets up to 30 seconds and
// window work up to 10; the results of the waits are ignored, so a timeout does not stop the
// teardown. A null bootstrap, or one without a root yet, has nothing to wait for there.
void waitForOutstandingWork(const AppBootstrap* bootstrap)
{
    if (!bootstrap) {
        return;
    }
    if (Quorvan* root = bootstrap->root()) {
        const SessionManager& session = root->registry().sessionManager();
        waitUntil([&session] { return !session.hasRunningWork(); }, 30'000);
    }
    if (const WindowService* window = bootstrap->windowService()) {
        waitUntil([window] { return !window->hasRunningWork(); }, 10'000);
    }
}

QString text(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

// Makes the account known to the service for a vault that already exists locally. The orchestrator
// needs the credentials, the data key and its wrapped form before registerWithApi, so
// registerVault must have run on the same registry.
void registerWithAccountService(ServiceRegistry& registry, const QString& email, const QString& password)
{
    AuthService& auth = registry.authService();
    RegistrationOrchestrator orchestrator(registry.sessionManager(), registry.cryptoService(),
                                          auth.recoveryKeys(), registry.rsaKeyService());
    orchestrator.setCredentials(email, password);
    const auto wrapped = awaitTask(auth.getEncryptedDataKeyBase64());
    ASSERT_TRUE(wrapped);
    awaitTask(orchestrator.setDataKeyFromAuth(auth.dataKey(), *wrapped));
    ASSERT_TRUE(awaitTask(orchestrator.registerWithApi({})));
}

void AppFixture::registerAccount()
{
    db::AppDatabase database(m_databasePath);
    {
        // The inner scope destroys the registry and the services that use the database before the
        // database is closed.
        ServiceRegistry registry(database, m_environment);
        AuthService& auth = registry.authService();
        ASSERT_TRUE(awaitTask(auth.registerVault(m_email, m_password)));
        ASSERT_NO_FATAL_FAILURE(registerWithAccountService(registry, m_email, m_password));
        // Set directly at the service, so no test has to go through a verification step.
        m_accounts->markEmailVerified(m_email);
        awaitTask(auth.completeOnboarding());
        // The release notes of this version were read at that first start.
        WhatsNewService whatsNew(registry.settingsStore());
        awaitTask(whatsNew.markShown());
    }
    // Closing is asynchronous. The wait makes sure that it is done before boot opens the same
    // path.
    database.close().waitForFinished();
}

void AppFixture::setHostLookup(std::shared_ptr<HostLookup> lookup)
{
    m_environment.hostLookup = std::move(lookup);
}

void AppFixture::setBiometricPrompt(std::shared_ptr<BiometricPrompt> prompt)
{
    m_environment.biometricPrompt = std::move(prompt);
}

// boot and restart read the origin from m_accounts, so neither may follow this call. The reset in
// the destructor then has nothing left to do.
void AppFixture::stopAccountService()
{
    m_accounts.reset();
}

void AppFixture::boot(int width, int height)
{
    // The window is not owned by a smart pointer: restart and the destructor delete it, and a test
    // may close it earlier.
    m_window = new QMainWindow;
    m_window->setWindowTitle(QStringLiteral("Quorvan"));
    m_window->resize(width, height);
    AppBootstrap::Options options;
    options.environment = m_environment;
    // As the command line hands it over.
    options.accountServiceHost = m_accounts->origin().toString();
    m_bootstrap = new AppBootstrap(m_window, std::make_unique<db::AppDatabase>(m_databasePath), options);
    m_window->setCentralWidget(m_bootstrap);
    awaitTask(m_bootstrap->finished());
    ASSERT_FALSE(m_bootstrap->hasFailed()) << m_bootstrap->error().value_or(QString()).toStdString();
    // The root and its stack may appear only after the bootstrap has finished, and stack() and
    // registry() dereference the root without a check.
    ASSERT_TRUE(waitUntil([&] { return m_bootstrap->root() && m_bootstrap->root()->rootStack(); }));
}

// Simulates quitting and starting again. Database file, environment and account service stay as
// they are, so the new window meets what the old one left. The size is read first because the
// window is gone by the time boot needs it.
void AppFixture::restart()
{
    const QSize size = m_window->size();
    waitForOutstandingWork(m_bootstrap);
    delete m_window.data();
    m_bootstrap = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_NO_FATAL_FAILURE(boot(size.width(), size.height()));
}

// Has to come before boot. The port lease is a member, so it is held until the fixture ends or
// another call replaces it. Attachments go into the folder that holds the database.
void AppFixture::useLocalSync(std::shared_ptr<sync::SyncDiscoveryBackend> discovery,
                              std::pair<int, int> ports)
{
    m_syncPorts = std::make_unique<PortLease>(ports.first, ports.second);
    m_environment.syncDiscovery = std::move(discovery);
    m_environment.syncListenAddress = QStringLiteral("127.0.0.1");
    m_environment.syncPorts = ports;
    m_environment.attachmentsFolder = QFileInfo(m_databasePath).path();
}

void AppFixture::signIn(int width, int height)
{
    ASSERT_NO_FATAL_FAILURE(registerAccount());
    ASSERT_NO_FATAL_FAILURE(boot(width, height));
    ASSERT_NO_FATAL_FAILURE(logIn());
}

void AppFixture::logIn()
{
    auto* field = waitFor<QLineEdit>(QStringLiteral("loginPassword"), nullptr, 20000);
    ASSERT_TRUE(field);
    type(field, m_password);
    // The form may still be checking the stored session when the first click lands; the user
    // clicks again.
    for (int attempt = 0; attempt < 10 && !home(); ++attempt) {
        // The field is looked up anew in each round, since the form may have gone or been rebuilt.
        // The password is typed only into an empty field, because typing adds to what is already
        // there.
        if (auto* login = find<QLineEdit>(QStringLiteral("loginPassword"))) {
            if (login->text().isEmpty()) {
                type(login, m_password);
            }
            if (QWidget* button = find(QStringLiteral("loginButton")); button && button->isEnabled()) {
                click(button);
            }
        }
        waitUntil([&] { return home() != nullptr; }, 3000);
    }
    ASSERT_TRUE(home()) << "the main interface did not show";
    // The first start asks where backups go once the backup service has started, which a busy
    // machine may take a moment to reach. The question blocks the window, so a user answers it
    // before anything else; the test puts it off as a user in a hurry does, and never clicks
    // into a flow just as the question opens over it.
    AutoBackupManager& backups = registry().autoBackupManager();
    // The configuration and the prompted flag are read only once the service is ready, as the
    // decision below rests on them.
    awaitTask(backups.ready());
    // The question is expected only when backups are on and go to the app's own storage. An app
    // that has asked before, as after a restart, skips this part, unless the prompt is still on
    // screen.
    if (backups.config().enabled && backups.config().appStorage &&
        (!backups.locationPrompted() || find(QStringLiteral("backupLocationPrompt")))) {
        QWidget* later = waitFor(QStringLiteral("backupLocationSkip"), nullptr, 20000);
        ASSERT_TRUE(later) << "the first start did not ask where backups go";
        click(later);
        ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("backupLocationPrompt")) == nullptr; }));
    }
}

// With `within`, only its visible descendants count, not the widget itself. Without it the search
// covers each visible top-level window, including the window's own name.
QList<QWidget*> AppFixture::shown(const QString& name, const QWidget* within) const
{
    QList<QWidget*> out;
    if (within) {
        for (QWidget* w : within->findChildren<QWidget*>(name)) {
            if (w->isVisible()) {
                out << w;
            }
        }
        return out;
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) {
            continue;
        }
        if (top->objectName() == name) {
            out << top;
        }
        for (QWidget* w : top->findChildren<QWidget*>(name)) {
            if (w->isVisible()) {
                out << w;
            }
        }
    }
    return out;
}

// Adds a failure without ending the test, so the caller still goes on with a null pointer; click
// and type accept one and report it as well.
void AppFixture::noteMissing(const QWidget* found, const QString& name)
{
    if (!found) {
        ADD_FAILURE() << "no visible widget named " << name.toStdString();
    }
}

void AppFixture::click(QWidget* widget) const
{
    if (!widget) {
        ADD_FAILURE() << "click on no widget";
        return;
    }
    if (!widget->isVisible() || !widget->isEnabled()) {
        ADD_FAILURE() << "click on a hidden or disabled widget " << widget->objectName().toStdString();
        return;
    }
    // A user clicks what the window shows. A widget that has only just appeared may be of no
    // size until the layout places it a turn of the event loop later (the bottom bar, built when
    // the first item lands, has buttons of no height until then); a button pressed outside its
    // face ignores the press and never sends clicked. The click waits for the layout.
    const QPointer<QWidget> target(widget);
    // The wait also ends if the widget is destroyed meanwhile. The QPointer is then null, and the
    // second half of the condition turns that into a failure instead of a click on a dead object.
    if (!waitUntil([&] { return !target || !target->rect().isEmpty(); }) || !target) {
        ADD_FAILURE() << "click on a widget of no size or gone "
                      << (target ? target->objectName().toStdString() : std::string());
        return;
    }
    // Tested a second time because the wait ran the event loop, which may have hidden or disabled
    // the widget.
    if (!target->isVisible() || !target->isEnabled()) {
        ADD_FAILURE() << "click on a hidden or disabled widget " << target->objectName().toStdString();
        return;
    }
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
}

void AppFixture::pressShortcut(Qt::Key key, Qt::KeyboardModifiers modifiers) const
{
    // Uncovered means that the main interface exists and, if it sits in a Navigator, is the
    // topmost there. Without the wait, a dialog still closing could take the shortcut.
    const auto uncovered = [this] {
        QWidget* main = home();
        const Navigator* navigator = main ? Navigator::of(main) : nullptr;
        return main && (!navigator || navigator->isTopmost(main));
    };
    if (!waitUntil(uncovered)) {
        ADD_FAILURE() << "a dialog still covers the main interface";
        return;
    }
    QTest::keyClick(home(), key, modifiers);
}

// Adds to the text already in the field. A caller that needs an empty field has to clear it first,
// as addItem does.
void AppFixture::type(QWidget* widget, const QString& text) const
{
    if (!widget) {
        ADD_FAILURE() << "typing into no widget";
        return;
    }
    widget->setFocus(Qt::OtherFocusReason);
    QTest::keyClicks(widget, text);
}

void AppFixture::resize(int width, int height)
{
    m_window->resize(width, height);
    // The window system may apply a new size later or not exactly, so this waits for it but does
    // not fail if the size is never reached.
    waitUntil([&] { return m_window->width() == width && m_window->height() == height; });
    // Let layouts that follow the width settle.
    QCoreApplication::processEvents();
}

QAbstractButton* AppFixture::button(const QString& label) const
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) {
            continue;
        }
        for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) {
            if (!b->isVisible()) {
                continue;
            }
            // Tooltips can be rich text, so they are compared as plain text: a tooltip of <b>Add
            // item</b> matches the label "Add item". This and the accessible name also reach
            // buttons that show only an icon.
            const QString tip = QTextDocumentFragment::fromHtml(b->toolTip()).toPlainText();
            if (b->text() == label || tip == label || b->accessibleName() == label) {
                return b;
            }
        }
    }
    return nullptr;
}

QAbstractButton* AppFixture::waitForButton(const QString& label, int timeoutMs) const
{
    QAbstractButton* found = nullptr;
    // The condition stores what it finds, so after the wait `found` is the very button that ended
    // it, or null on a timeout.
    waitUntil([&] { return (found = button(label)) != nullptr; }, timeoutMs);
    if (!found) {
        ADD_FAILURE() << "no visible button labelled " << label.toStdString();
    }
    return found;
}

void AppFixture::clickItem(const QString& name) const
{
    QListView* view = nullptr;
    QModelIndex row;
    waitUntil([&] {
        // The home screen shows items as a list or as a grid, so both are tried in each round, and
        // a view without a model yet is passed over.
        for (const char* listName : {"home_list", "home_grid"}) {
            view = find<QListView>(QString::fromLatin1(listName));
            if (!view || !view->model()) {
                continue;
            }
            // Asks for one exact match from the first row on, so of two items with the same name
            // the upper one is clicked.
            const QModelIndexList hits =
                view->model()->match(view->model()->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly);
            if (!hits.isEmpty()) {
                row = hits.first();
                return true;
            }
        }
        return false;
    });
    // An invalid row means that time ran out. `view` may then be null, so it must not be used
    // before this check.
    if (!row.isValid()) {
        ADD_FAILURE() << "no item called " << name.toStdString() << " in the home list";
        return;
    }
    // An item outside the visible part has its rectangle outside the viewport, where a click would
    // miss it. The scroll has to take effect before visualRect is read.
    view->scrollTo(row);
    QCoreApplication::processEvents();
    const QPoint at = view->visualRect(row).center();
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
}

QAction* AppFixture::menuEntry(const QString& label) const
{
    // Searches depth first. A submenu is entered but its own title is never a match, and the
    // mnemonic mark is dropped, so "&Lock" is found as "Lock". The std::function is there because
    // the lambda calls itself.
    std::function<QAction*(const QList<QAction*>&)> search = [&](const QList<QAction*>& actions) -> QAction* {
        for (QAction* action : actions) {
            if (action->menu()) {
                if (QAction* inner = search(action->menu()->actions())) {
                    return inner;
                }
            } else if (action->text().remove(QLatin1Char('&')) == label) {
                return action;
            }
        }
        return nullptr;
    };
    return search(m_window->menuBar()->actions());
}

void AppFixture::chooseMenuEntry(const QString& label) const
{
    QAction* entry = nullptr;
    waitUntil([&] { return (entry = menuEntry(label)) != nullptr; });
    if (!entry) {
        ADD_FAILURE() << "no menu entry " << label.toStdString();
        return;
    }
    // Opened as the user opens it: the menu sets what it can run as it shows.
    for (QObject* holder : entry->associatedObjects()) {
        if (auto* menu = qobject_cast<QMenu*>(holder)) {
            Q_EMIT menu->aboutToShow();
        }
    }
    // trigger() ignores an action that was explicitly disabled, so without this check the test
    // would carry on as if the entry had run.
    ASSERT_TRUE(entry->isEnabled()) << label.toStdString();
    entry->trigger();
}

// Writes through the repository and skips the editor. It needs a signed-in app, because the item
// is encrypted with the data key of the session.
void AppFixture::storeCodeItem(const QString& name) const
{
    ServiceRegistry& r = registry();
    awaitTask(r.itemsRepository().createItem(
        r.authService().dataKey(), name,
        R"([{"key":"totpSecret","label":"","value":"JBSWY3DPEHPK3PXP","type":"otp"}])",
        QStringLiteral("otp")));
}

void AppFixture::chooseItemType(const QString& itemType) const
{
    auto* types = waitFor<QListWidget>(QStringLiteral("itemTypeList"));
    ASSERT_TRUE(types);
    // The list shows translated names, so the type is turned into its display name in the current
    // language before the search.
    const QString typeName = getItemTypeDisplayName(itemType, AppLocalizations::current());
    const QList<QListWidgetItem*> hits = types->findItems(typeName, Qt::MatchExactly);
    ASSERT_FALSE(hits.isEmpty()) << "no item type " << typeName.toStdString();
    types->scrollToItem(hits.first());
    QCoreApplication::processEvents();
    QTest::mouseClick(types->viewport(), Qt::LeftButton, {}, types->visualItemRect(hits.first()).center());
}

void AppFixture::addItem(const QString& itemType, const QString& name) const
{
    const AppLocalizations l = AppLocalizations::current();
    // The empty vault offers its own first-item button instead of the bar's "Add item".
    QWidget* add = nullptr;
    // Both ways in are tried in each round, as the home screen may still be deciding whether the
    // vault is empty.
    waitUntil([&] {
        add = find(QStringLiteral("empty-vault-add-first-item"));
        if (!add) {
            add = button(l.text(l10n::key::addItem));
        }
        return add != nullptr;
    });
    ASSERT_TRUE(add) << "no way to add an item";
    click(add);
    ASSERT_NO_FATAL_FAILURE(chooseItemType(itemType));
    auto* nameField = waitFor<QLineEdit>(QStringLiteral("edit-item-name"));
    ASSERT_TRUE(nameField);
    // Emptied first, since the editor may open with a name filled in and typing would add to it.
    nameField->clear();
    type(nameField, name);
    click(waitFor(QStringLiteral("editItemSave")));
    // The closing of the editor is taken as the sign that the save went through.
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("editItemScreen")) == nullptr; }))
        << "the editor stayed open";
}

QList<VaultItem> AppFixture::storedItems() const
{
    ServiceRegistry& r = registry();
    return awaitTask(r.itemsRepository().getAllItems(r.authService().dataKey()));
}

// Returns the first item with that name. A missing one is recorded as a failure, and the caller
// still has to handle the empty optional.
std::optional<VaultItem> AppFixture::storedItem(const QString& name) const
{
    for (const VaultItem& item : storedItems()) {
        if (item.displayName() == name) {
            return item;
        }
    }
    ADD_FAILURE() << "no stored item called " << name.toStdString();
    return std::nullopt;
}

// The repository decrypts in batches, so one item goes in and the first result comes out. No
// result, a missing payload and an empty one all come back as an empty array.
QByteArray AppFixture::payloadOf(const VaultItem& item) const
{
    ServiceRegistry& r = registry();
    const auto payloads = awaitTask(r.itemsRepository().decryptPayloads({item}, r.authService().dataKey()));
    return payloads.isEmpty() ? QByteArray() : payloads.first().value_or(QByteArray());
}

// Valid only after a successful boot, as with registry() below: neither checks the bootstrap or
// the root for null.
RootViewStack& AppFixture::stack() const
{
    return *m_bootstrap->root()->rootStack();
}

ServiceRegistry& AppFixture::registry() const
{
    return m_bootstrap->root()->registry();
}

// Null while the login form is up, which is why logIn uses it to tell whether the sign-in worked.
QWidget* AppFixture::home() const
{
    return find(QStringLiteral("homeScreen"));
}

} // namespace quorvan::test
