/*
 * Builds the shell's home and lock screens, using the factory installed in shellScreens() when
 * there is one and a simple built-in screen otherwise. The built-in sign-in, registration and lock
 * pages share one form class; bindAction ties its button to a coroutine on AuthService and turns
 * the outcome into the form's error line. A successful action switches no page by itself: the
 * built-in home screen listens to AuthService::changed and lets route() pick the page for the new
 * state. A factory is looked up at the moment its screen is made, so installing one later does not
 * replace a screen already shown.
 */
#include "ui/shell/shell_screens.h"

#include "core/crypto/kdf.h"
#include "core/services/auth_service.h"
#include "core/services/unlock_throttle.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"
#include "ui/common/brand_splash.h"
#include "ui/common/primary_button.h"
#include "ui/common/themed_label.h"
#include "ui/shell/service_registry.h"
#include "ui/viewmodels/settings_view_model.h"

#include <QLineEdit>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Looks the key up in the language current at the call, so an error message follows the language
// of the moment it appears, while a label keeps the text it was built with.
QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

// A centred column of at most 420 px: logo, title, fields, one button, an error line.
class PlaceholderForm : public QWidget {
  public:
    // Fields not asked for stay null, so only a caller that passed withEmail or withConfirm may
    // use `email` or `confirm`. The rows appear in the order in which they are added here.
    PlaceholderForm(const QString& title, const QString& action, bool withEmail, bool withConfirm,
                    QWidget* parent = nullptr)
        : QWidget(parent)
    {
        auto* outer = new QVBoxLayout(this);
        // This stretch and its twin at the end share the spare height equally, which keeps the
        // column in the vertical middle.
        outer->addStretch(1);
        auto* column = new QWidget;
        column->setMaximumWidth(420);
        auto* layout = new QVBoxLayout(column);
        layout->setSpacing(12);
        auto* logo = new QLabel;
        logo->setPixmap(appLogo(72, currentAppearance().cornerRadius(), devicePixelRatioF()));
        layout->addWidget(logo, 0, Qt::AlignHCenter);
        auto* heading = new ThemedLabel(title, TextRole::headlineSmall, {}, 700);
        heading->setAlignment(Qt::AlignCenter);
        // Longer languages wrap the heading instead of losing its ends beside the narrow column.
        heading->setWordWrap(true);
        heading->setObjectName(QStringLiteral("placeholderTitle"));
        layout->addWidget(heading);
        if (withEmail) {
            email = field(t(l10n::key::email), QLineEdit::Normal, layout);
        }
        password = field(t(l10n::key::password), QLineEdit::Password, layout);
        if (withConfirm) {
            confirm = field(t(l10n::key::confirmPassword), QLineEdit::Password, layout);
        }
        // Made without a callback; a press does nothing useful until bindAction installs one.
        button = new PrimaryButton(action, {});
        button->setObjectName(QStringLiteral("placeholderAction"));
        layout->addWidget(button);
        error = new ThemedLabel(QString(), TextRole::bodySmall,
                                [](const AppTheme& th) { return th.scheme.error; });
        error->setWordWrap(true);
        error->setAlignment(Qt::AlignCenter);
        error->setObjectName(QStringLiteral("placeholderError"));
        layout->addWidget(error);
        // Centred by stretches, not by alignment: an aligned item loses its height-for-width, and
        // a wrapped heading or error would then overlap the rows below.
        auto* centred = new QHBoxLayout;
        centred->addStretch(0);
        centred->addWidget(column, 1); // as wide as allowed, also when a wrapping heading asks for less
        centred->addStretch(0);
        outer->addLayout(centred);
        outer->addStretch(1);
        // Enter clicks the button instead of running the action itself, so keyboard and mouse take
        // the same path through bindAction.
        connect(password, &QLineEdit::returnPressed, button, &QPushButton::click);
        if (confirm) {
            connect(confirm, &QLineEdit::returnPressed, button, &QPushButton::click);
        }
    }

    // Appends the field to `layout`, so the order of the calls is the order on screen. The hint is
    // placeholder text inside the edit and there is no separate label.
    QLineEdit* field(const QString& hint, QLineEdit::EchoMode mode, QVBoxLayout* layout)
    {
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(hint);
        edit->setEchoMode(mode);
        edit->setMinimumWidth(320);
        layout->addWidget(edit);
        return edit;
    }

    QLineEdit* email = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* confirm = nullptr;
    PrimaryButton* button = nullptr;
    ThemedLabel* error = nullptr;
};

// Runs a password action with the button busy; shows `failureKey` when it answers false.
void bindAction(PlaceholderForm* form, std::function<QCoro::Task<bool>()> action, std::string_view failureKey)
{
    form->button->setOnPressed([form, action, failureKey] {
        // The action may outlast the form, for example when a successful sign-in replaces the
        // page, so the coroutine holds a guarded pointer and not the raw one.
        QPointer<PlaceholderForm> guard(form);
        // This lambda captures nothing on purpose: its parameters are copied into the coroutine
        // frame and survive each wait, while captures would die with the temporary closure at the
        // end of the statement.
        [](QPointer<PlaceholderForm> f, std::function<QCoro::Task<bool>()> run,
           std::string_view key) -> QCoro::Task<> {
            f->button->setLoading(true);
            f->error->clear();
            QString message;
            try {
                if (!co_await run()) {
                    message = t(key);
                }
            } catch (const UnlockThrottledException&) {
                // A throttled attempt reads the same as a wrong password.
                message = t(l10n::key::invalidPassword);
            } catch (const std::exception& e) {
                // Any other exception shows its own text after the word for "error". The
                // registration checks rely on this to bring their messages to the form.
                message = t(l10n::key::error) + QStringLiteral(": ") + QString::fromUtf8(e.what());
            }
            // Nothing of the form may be touched after the wait until this test has passed.
            if (f) {
                f->button->setLoading(false);
                f->error->setText(message);
                // An empty message means success. After a failure the password is emptied so that
                // the next attempt starts afresh.
                if (!message.isEmpty()) {
                    f->password->clear();
                }
            }
        }(guard, action, failureKey);
    });
}

// Binds the form to AuthService::login. If the service is gone, `auth` is null, the && stops
// before the call, and the false result shows the same message as a wrong password.
QWidget* placeholderLogin(ServiceRegistry& registry, QWidget* parent)
{
    auto* form =
        new PlaceholderForm(t(l10n::key::signInToYourAccount), t(l10n::key::login), false, false, parent);
    QPointer<AuthService> auth(&registry.authService());
    QLineEdit* password = form->password;
    bindAction(
        form,
        [auth, password]() -> QCoro::Task<bool> { co_return auth&& co_await auth->login(password->text()); },
        "invalidPassword");
    return form;
}

// Checks the input in the action itself, before AuthService is called. Each failed check throws,
// and bindAction's handler for std::exception shows the text, while a plain false from
// registerVault shows "registrationFailed".
QWidget* placeholderRegistration(ServiceRegistry& registry, QWidget* parent)
{
    auto* form = new PlaceholderForm(t(l10n::key::createYourAccount), t(l10n::key::createAccountAction), true,
                                     true, parent);
    QPointer<AuthService> auth(&registry.authService());
    bindAction(
        form,
        [auth, form]() -> QCoro::Task<bool> {
            // The normalized address is both the one checked and the one registered. The check
            // asks only for a non-empty text with an "@" in it.
            const QString email = normalizeEmail(form->email->text());
            if (email.isEmpty() || !email.contains(QLatin1Char('@'))) {
                throw std::runtime_error(t(l10n::key::emailInvalid).toStdString());
            }
            // Has to come before the comparison, because two empty fields are equal and would pass
            // it.
            if (form->password->text().isEmpty()) {
                throw std::runtime_error(t(l10n::key::passwordRequired).toStdString());
            }
            if (form->password->text() != form->confirm->text()) {
                throw std::runtime_error(t(l10n::key::passwordsDoNotMatch).toStdString());
            }
            co_return auth&& co_await auth->registerVault(email, form->password->text());
        },
        "registrationFailed");
    return form;
}

// A page with the logo, the vault's title and a lock button. The title is read once while the page
// is built, so a later rename shows only when the page is made again.
QWidget* placeholderMainInterface(ServiceRegistry& registry, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("placeholderMainInterface"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    auto* logo = new QLabel;
    logo->setPixmap(appLogo(100, currentAppearance().cornerRadius(), page->devicePixelRatioF()));
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    // The stored default name is English; it reads in the interface language like on the home screen.
    const QString vaultTitle = registry.settingsViewModel().vaultTitle();
    auto* title = new ThemedLabel(vaultTitle == QLatin1String(SettingsViewModel::kDefaultVaultTitle)
                                      ? t(l10n::key::myVault)
                                      : vaultTitle,
                                  TextRole::headlineSmall, {}, 700);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* slogan = new ThemedLabel(t(l10n::key::appSlogan), TextRole::bodyLarge);
    slogan->setAlignment(Qt::AlignCenter);
    layout->addWidget(slogan);
    QPointer<AuthService> auth(&registry.authService());
    auto* lock = new PrimaryButton(
        t(l10n::key::statusBarLock),
        [auth] {
            // The service is held by a guarded pointer, so a press after it has gone does nothing.
            if (auth) {
                auth->lock();
            }
        },
        QStringLiteral("lock_outline"), false);
    lock->setObjectName(QStringLiteral("placeholderLock"));
    layout->addWidget(lock, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}

// The same form and failure handling as the sign-in page, but it calls unlockWithPassword.
QWidget* placeholderLock(ServiceRegistry& registry, QWidget* parent)
{
    auto* form = new PlaceholderForm(t(l10n::key::vaultLocked), t(l10n::key::unlock), false, false, parent);
    form->setObjectName(QStringLiteral("placeholderLockScreen"));
    // A child widget paints no background by default, so without this the screen under the cover
    // would show through.
    form->setAutoFillBackground(true);
    QPointer<AuthService> auth(&registry.authService());
    QLineEdit* password = form->password;
    bindAction(
        form,
        [auth, password]() -> QCoro::Task<bool> {
            co_return auth&& co_await auth->unlockWithPassword(password->text());
        },
        "invalidPassword");
    return form;
}

// Routes between the sign-in placeholders and the main interface as AuthService changes.
class PlaceholderHomeScreen : public QWidget {
  public:
    PlaceholderHomeScreen(ServiceRegistry& registry, QWidget* parent) : QWidget(parent), m_registry(registry)
    {
        setObjectName(QStringLiteral("placeholderHomeScreen"));
        m_stack = new QStackedLayout(this);
        // `this` as the context object ends the connection with the widget, so route() is not
        // called on a destroyed screen.
        connect(&registry.authService(), &AuthService::changed, this, [this] { route(); });
        // The first page does not wait for a signal: the state at construction is routed at once.
        route();
    }

  private:
    // `none` is only the starting value of m_route. It differs from each route that route() picks,
    // so the first show() always builds a page.
    enum class Route { none, registration, login, main };

    // Authenticated leads to the main interface with no wait. Otherwise isFirstLaunch decides
    // between registration (true) and login (false), and since that answer is awaited, the page
    // may change after route() has returned.
    void route()
    {
        QPointer<PlaceholderHomeScreen> self(this);
        [](QPointer<PlaceholderHomeScreen> s) -> QCoro::Task<> {
            AuthService& auth = s->m_registry.authService();
            Route next = Route::main;
            if (!auth.isAuthenticated()) {
                const bool first = co_await auth.isFirstLaunch();
                // The screen may have been destroyed during the wait, so the guard is tested
                // before any member is used.
                if (!s) {
                    co_return;
                }
                next = first ? Route::registration : Route::login;
            }
            s->show(next);
        }(self);
    }

    void show(Route next)
    {
        // AuthService may signal a change that leaves the route as it was. Keeping the page then
        // preserves what the user has typed.
        if (next == m_route) {
            return;
        }
        m_route = next;
        const ShellScreenFactories& f = shellScreens();
        QWidget* page = nullptr;
        switch (next) {
        case Route::registration:
            // The new page is made with this screen as its parent while the old one is still in
            // the stack.
            page = f.registrationScreenFactory ? f.registrationScreenFactory(m_registry, this)
                                               : placeholderRegistration(m_registry, this);
            break;
        case Route::login:
            page = f.loginScreenFactory ? f.loginScreenFactory(m_registry, this)
                                        : placeholderLogin(m_registry, this);
            break;
        case Route::main:
        // route() never asks for `none`; it shares this branch so that the switch covers each
        // value and `page` is always set.
        case Route::none:
            page = f.mainInterfaceFactory ? f.mainInterfaceFactory(m_registry, this)
                                          : placeholderMainInterface(m_registry, this);
            break;
        }
        // removeWidget takes a page out of the layout but does not delete it. The loop ends when
        // the stack is empty and currentWidget() returns null.
        while (QWidget* old = m_stack->currentWidget()) {
            m_stack->removeWidget(old);
            // Deletion waits for the event loop because the switch can start inside a click on the
            // old page, such as its lock button, and that handler still has to return through it.
            old->deleteLater();
        }
        m_stack->addWidget(page);
        m_stack->setCurrentWidget(page);
    }

    ServiceRegistry& m_registry;
    QStackedLayout* m_stack;
    Route m_route = Route::none;
};

} // namespace

// One table for the whole process, made at the first call. It is handed out by reference, so
// whatever an installer writes is seen by each later lookup.
ShellScreenFactories& shellScreens()
{
    static ShellScreenFactories factories;
    return factories;
}

QWidget* makeHomeScreen(ServiceRegistry& registry, QWidget* parent)
{
    // An empty std::function tests false, which is how a factory that was never installed leads to
    // the placeholder.
    if (const auto& make = shellScreens().homeScreenFactory) {
        return make(registry, parent);
    }
    return new PlaceholderHomeScreen(registry, parent);
}

// Chooses in the same way as makeHomeScreen; without a factory the cover is the password form of
// placeholderLock.
QWidget* makeLockScreen(ServiceRegistry& registry, QWidget* parent)
{
    if (const auto& make = shellScreens().lockScreenFactory) {
        return make(registry, parent);
    }
    return placeholderLock(registry, parent);
}

} // namespace quorvan
