/*
 * Chooses the view that fills the window and leads the user from first launch to the main
 * interface. Account and session signals, view callbacks and finished tasks change m_step or the
 * flags beside it and call rebuild(), which derives a view key from that state; showView() swaps
 * the widget when the key differs. After a registration or remote sign-in,
 * navigateToNextRegistrationStep() picks the next step from flags stored by AuthService.
 * Coroutines take a guard from m_tasks before they suspend and test it before touching members
 * again, because the screen may be gone by then.
 */
#include "widgets/account/root_home_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/l10n/localization_notifier.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/auth_service.h"
#include "services/app/email_verification_prompt.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/session_manager.h"
#include "store/repositories/settings_store.h"
#include "widgets/account/email_verification_screen.h"
#include "widgets/account/lock_logout_button.h"
#include "widgets/account/login_screen.h"
#include "widgets/account/registration_screen.h"
#include "widgets/account/remote_login_screen.h"
#include "widgets/account/setup/recovery_kit_step.h"
#include "widgets/account/setup/setup_wizard_screen.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcHome, "quorvan.homescreen")

namespace {

QWidget* progressPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("homeProgress"));
    auto* column = new QVBoxLayout(page);
    column->addWidget(new BusySpinner(32), 0, Qt::AlignCenter);
    return page;
}

// Stands in for the main interface until the application root hands in its own.
QWidget* placeholderHomeContent(const SignInServices& services)
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->addStretch();
    auto* title = new ThemedLabel(AppLocalizations::of(page).text(l10n::key::appTitle),
                                  TextRole::headlineMedium, {}, 700);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addWidget(new LockLogoutButton(services.auth, services.session), 0, Qt::AlignCenter);
    column->addStretch();
    return page;
}

} // namespace

// The enumerator's value indexes the table, so the names must keep the order of RegistrationStep
// and grow with it. For example, setup is 4 and gives "_RegistrationStep.setup".
QString toString(RegistrationStep step)
{
    static const char* names[] = {"registration", "recoveryKit", "emailVerification",
                                  "remoteLogin",  "setup",       "done"};
    return QStringLiteral("_RegistrationStep.") + QLatin1String(names[int(step)]);
}

// The session, crypto, auth and rsa services are dereferenced here and must not be null;
// verificationPrompt and settings may be, and are tested before use.
RootHomeScreen::RootHomeScreen(SignInServices services, RootHomeHooks hooks, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_hooks(std::move(hooks)),
      m_orchestrator(new RegistrationOrchestrator(*m_services.session, *m_services.crypto,
                                                  m_services.auth->recoveryKeys(), *m_services.rsa, this))
{
    setObjectName(QStringLiteral("rootHomeScreen"));
    m_stack = new QStackedLayout(this);
    // Qt calls slots in the order they were connected. onAuthChanged must run before rebuild, so
    // that m_resumingSetup is already set when rebuild decides whether to schedule the entry
    // tasks.
    connect(m_services.auth, &AuthService::changed, this, &RootHomeScreen::onAuthChanged);
    connect(m_services.auth, &AuthService::changed, this, &RootHomeScreen::rebuild);
    connect(m_services.session, &SessionManager::changed, this, &RootHomeScreen::rebuild);
    // The main interface reads its texts as it is built: a new language builds it anew (its
    // place, selection and filters live in the view models), once the change is done.
    connect(AppLocalizations::notifier(), &LocalizationNotifier::changed, this, [this] {
        QTimer::singleShot(0, this, [this] {
            if (m_currentKey == QLatin1String("home")) {
                // With the key left in place, showView() would find "home" already shown and keep
                // the old widget.
                m_currentKey.clear();
                rebuild();
            }
        });
    });
    if (m_services.verificationPrompt) {
        // The shared pointer is kept in a member because the destructor needs the same handler to
        // remove it again.
        m_promptHandler =
            std::make_shared<std::function<void()>>([this] { setStep(RegistrationStep::emailVerification); });
        m_services.verificationPrompt->install(m_promptHandler);
    }
    // m_checkingFirstLaunch is still true, so this shows the progress page until
    // checkFirstLaunch() has its answer.
    rebuild();
    m_tasks.start(checkFirstLaunch(), "the first-launch check");
}

RootHomeScreen::~RootHomeScreen()
{
    // The handler captures `this`, so it must leave the prompt service before the screen is gone.
    if (m_services.verificationPrompt && m_promptHandler) {
        m_services.verificationPrompt->remove(m_promptHandler);
    }
    // The orchestrator is a child object, deleted by the base destructor after this body, so it is
    // still valid here.
    m_orchestrator->clear();
}

// An unverified address counts when there is a remote session or a verification deadline. With
// neither, as for a purely local sign-in, the user is not held at the verification screen.
bool RootHomeScreen::needsVerification() const
{
    const SessionManager* s = m_services.session;
    return !s->emailVerified() && (s->hasRemoteSession() || s->verificationDeadline().has_value());
}

// Setting the step that is already shown keeps its widget, because showView() compares keys; the
// form does not lose its input.
void RootHomeScreen::setStep(std::optional<RegistrationStep> step)
{
    m_step = step;
    rebuild();
}

// Runs at start and again after a sign-out, and resets the flow both times: a first launch begins
// at registration, otherwise m_step becomes empty and rebuild() chooses by the sign-in state.
QCoro::Task<> RootHomeScreen::checkFirstLaunch()
{
    const auto alive = m_tasks.guard();
    const bool first = co_await m_services.auth->isFirstLaunch();
    if (!alive) {
        co_return;
    }
    m_checkingFirstLaunch = false;
    m_firstLaunch = first;
    m_remoteLoginEmail.reset();
    m_step = first ? std::optional(RegistrationStep::registration) : std::nullopt;
    rebuild();
    // Already signed in, so an interrupted registration or setup may have to be picked up again.
    if (!first && m_services.auth->isAuthenticated()) {
        m_tasks.start(navigateToNextRegistrationStep(), "the next registration step");
    }
}

// Picks the step from three stored flags. Pending setup, or neither onboarding nor kit, leads to
// the wizard. Onboarded without a kit leads to recoveryKit. A kit without onboarding completes the
// onboarding and goes to done, as does having both. Unverified e-mail comes before all of these.
QCoro::Task<> RootHomeScreen::navigateToNextRegistrationStep()
{
    if (needsVerification()) {
        setStep(RegistrationStep::emailVerification);
        co_return;
    }
    const auto alive = m_tasks.guard();
    // The reference is taken before the first suspension, so the three reads that follow do not go
    // through this screen's members.
    AuthService& auth = *m_services.auth;
    const bool kit = co_await auth.hasSavedRecoveryKit();
    const bool onboarded = co_await auth.hasCompletedOnboarding();
    const bool pending = co_await auth.isSetupPending();
    if (!alive) {
        co_return;
    }
    if (pending || (!onboarded && !kit)) {
        if (!pending) {
            // Recorded before the wizard opens, so that a setup broken off halfway is found by
            // maybeResumeSetup() at a later sign-in.
            co_await auth.markSetupPending();
        }
        const bool existing = co_await auth.isSignedInToExistingAccount();
        if (!alive) {
            co_return;
        }
        // The recovery key part is left out just when the account existed before and its kit is
        // saved. A new account with a saved kit still gets it, with m_wizardKitSaved telling the
        // wizard so.
        m_wizardWithRecoveryKey = !kit || !existing;
        m_wizardKitSaved = kit;
        m_wizardExistingAccount = existing;
        setStep(RegistrationStep::setup);
        co_return;
    }
    if (!onboarded && kit) {
        co_await auth.completeOnboarding();
    }
    if (alive) {
        // Neither the recovery kit nor the main interface asks for the password again.
        m_orchestrator->forgetPassword();
        setStep(kit ? RegistrationStep::done : RegistrationStep::recoveryKit);
    }
}

// Reacts to sign-in, lock and sign-out before rebuild() handles the same signal. It closes notices
// on a lock, drops the kept password, restarts the flow after a sign-out and looks for an
// unfinished setup after a sign-in.
void RootHomeScreen::onAuthChanged()
{
    AuthService& auth = *m_services.auth;
    if (auth.isLocked()) {
        if (auto* nav = Navigator::of(this)) {
            nav->snackBars()->closeCurrent();
        }
    }
    if (!auth.isAuthenticated() || auth.isLocked()) {
        // A lock drops the vault's key, and the password that opens it goes with it; after a
        // sign-out the flow that kept it is over.
        m_orchestrator->forgetPassword();
    }
    // The user is signed out by nature on these two forms. Running the check there would reset
    // m_step and could replace the form while it is being filled in.
    if (!auth.isAuthenticated() && m_step != RegistrationStep::registration &&
        m_step != RegistrationStep::remoteLogin) {
        m_tasks.start(checkFirstLaunch(), "the first-launch check");
    }
    // Checked once per sign-in, and not during a registration step, which finds its own way
    // onward.
    if (auth.isAuthenticated() && !m_resumeChecked && (!m_step || m_step == RegistrationStep::done)) {
        m_resumeChecked = true;
        // Set before the task starts: a QCoro task runs at once up to its first suspension and
        // could clear the flag before this line if the order were reversed.
        m_resumingSetup = true;
        m_tasks.start(maybeResumeSetup(), "resuming the setup");
    } else if (!auth.isAuthenticated()) {
        // Lets the next sign-in check for an unfinished setup again.
        m_resumeChecked = false;
    }
}

// Moves on to the next step if a setup is pending. A failure is logged and otherwise treated as
// nothing to resume, so the user still reaches the main interface.
QCoro::Task<> RootHomeScreen::maybeResumeSetup()
{
    const auto alive = m_tasks.guard();
    try {
        if (co_await m_services.auth->isSetupPending() && alive) {
            co_await navigateToNextRegistrationStep();
        }
    } catch (const std::exception& error) {
        qCWarning(lcHome).noquote() << "Failed to check for unfinished setup: " +
                                           QString::fromUtf8(error.what());
    }
    // Runs after a failure too. While m_resumingSetup is set, rebuild() holds back the entry
    // tasks; the rebuild here schedules them if the main interface is due.
    if (alive) {
        m_resumingSetup = false;
        rebuild();
    }
}

// Error callback of the recovery kit step and the setup wizard. Signed in on either step, the user
// stays there; in other cases the flow starts over at the registration form.
void RootHomeScreen::onRegistrationError(const QString& message)
{
    const bool signedIn = m_services.auth->isAuthenticated();
    if (signedIn && (m_step == RegistrationStep::setup || m_step == RegistrationStep::recoveryKit)) {
        // The vault exists and the account is registered: going back to the registration form
        // could replace its key. Stay on the step; it keeps its state so the user can retry.
        AppSnackBar::showError(this, message);
        return;
    }
    m_orchestrator->clear();
    setStep(RegistrationStep::registration);
    // Shown from the event loop, after the switch of views has finished. The message is captured
    // by value because the reference may not outlive this call.
    QTimer::singleShot(0, this, [this, message] { AppSnackBar::showError(this, message); });
}

// Completes onboarding before navigating. If both onboarding and the kit were still missing,
// navigateToNextRegistrationStep() would open the setup wizard instead.
QCoro::Task<> RootHomeScreen::onRecoveryKitComplete()
{
    const auto alive = m_tasks.guard();
    AuthService* auth = m_services.auth;
    if (!co_await auth->hasCompletedOnboarding()) {
        co_await auth->completeOnboarding();
    }
    if (alive) {
        co_await navigateToNextRegistrationStep();
    }
}

// Stores both flags before testing the guard, through a local pointer, so a finished setup is
// recorded even if the screen goes away in between.
QCoro::Task<> RootHomeScreen::onSetupComplete()
{
    const auto alive = m_tasks.guard();
    AuthService* auth = m_services.auth;
    // This order matters if the second write does not happen: setup then still counts as pending
    // and the wizard is offered again, rather than being lost.
    co_await auth->completeOnboarding();
    co_await auth->clearSetupPending();
    if (!alive) {
        co_return;
    }
    m_orchestrator->clear();
    // Awaited before the step becomes done, since the rebuild that follows may schedule
    // showWhatsNew. A failure is logged and does not keep the user in the wizard.
    if (m_hooks.markWhatsNewShown) {
        try {
            co_await m_hooks.markWhatsNewShown();
        } catch (const std::exception& error) {
            qCWarning(lcHome).noquote()
                << "Failed to record What's New baseline version: " + QString::fromUtf8(error.what());
        }
    }
    if (alive) {
        setStep(RegistrationStep::done);
    }
}

// Runs the two prompts one after the other, so they do not compete for the window. If the release
// notes fail, the backup prompt still follows.
QCoro::Task<> RootHomeScreen::runWhatsNewThenBackupPrompt()
{
    const auto alive = m_tasks.guard();
    if (m_hooks.showWhatsNew) {
        try {
            co_await m_hooks.showWhatsNew(this);
        } catch (const std::exception& error) {
            qCWarning(lcHome).noquote() << "Failed to show What's New: " + QString::fromUtf8(error.what());
        }
    }
    if (alive && m_hooks.backupLocationPrompt) {
        // The hook gets the guard as well, so it can tell after its own suspensions whether the
        // screen still exists.
        co_await m_hooks.backupLocationPrompt(this, alive);
    }
}

// Reminds a user without a saved recovery kit, at most once in 24 hours, with a bar that leads to
// the recovery kit step.
QCoro::Task<> RootHomeScreen::checkRecoveryKitStatus()
{
    const auto alive = m_tasks.guard();
    try {
        const SessionManager* s = m_services.session;
        SettingsStore* settings = m_services.settings;
        // Verifying the address comes before this reminder, and without a settings store the time
        // of the last showing could be neither read nor kept.
        if ((s->hasRemoteSession() && !s->emailVerified()) || !settings) {
            co_return;
        }
        const bool kitSaved = co_await m_services.auth->hasSavedRecoveryKit();
        // The step is read again after the wait, as the user may have moved into a registration
        // step meanwhile.
        if (kitSaved || !alive || (m_step && m_step != RegistrationStep::done)) {
            co_return;
        }
        co_await settings->ready();
        if (!alive) {
            co_return;
        }
        const auto last = settings->find(setting::recoveryKitAlertLastShown);
        if (last) {
            const QDateTime shown = QDateTime::fromString(*last, Qt::ISODateWithMs);
            // The limit is 86400 seconds. Shown 23 hours ago gives 82800 and ends here; exactly 24
            // hours gives 86400 and shows it again. A stored text that does not parse counts as
            // never shown.
            if (shown.isValid() && shown.secsTo(uiNow()) < 24 * 3600) {
                co_return;
            }
        }
        if (!alive) {
            co_return;
        }
        // Saved before the bar appears, so a restart while it is still open does not show it again
        // the same day.
        co_await settings->save(setting::recoveryKitAlertLastShown, uiNow().toString(Qt::ISODateWithMs));
        if (!alive) {
            co_return;
        }
        const AppLocalizations l = AppLocalizations::of(this);
        auto* panel = new QFrame;
        panel->setObjectName(QStringLiteral("recoveryKitReminder"));
        const auto& scheme = currentTheme().scheme;
        // The object name in the selector limits the background and the corners to the panel; its
        // label and buttons keep their own style.
        panel->setStyleSheet(QStringLiteral("#recoveryKitReminder { background: %1; border-radius: %2px; }")
                                 .arg(scheme.surfaceContainerHighest.name())
                                 .arg(currentAppearance().cornerRadius()));
        auto* row = new QHBoxLayout(panel);
        row->setContentsMargins(16, 12, 16, 12);
        auto* text = new ThemedLabel(l.text(l10n::key::recoveryKitNotConfiguredWarning), TextRole::bodyMedium,
                                     [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        text->setWordWrap(true);
        row->addWidget(text, 1);
        auto* dismiss = new QPushButton(l.text(l10n::key::dismiss));
        dismiss->setProperty("variant", QStringLiteral("text"));
        auto* setUp = new QPushButton(l.text(l10n::key::recoveryKitSetUpNow));
        setUp->setObjectName(QStringLiteral("recoveryKitSetUpNow"));
        row->addWidget(dismiss);
        row->addWidget(setUp);
        connect(dismiss, &QPushButton::clicked, this, [this] {
            if (auto* nav = Navigator::of(this)) {
                nav->snackBars()->closeCurrent();
            }
        });
        connect(setUp, &QPushButton::clicked, this, [this] {
            if (auto* nav = Navigator::of(this)) {
                nav->snackBars()->closeCurrent();
            }
            // The standing bar is closed first, since it would otherwise stay in front of the step
            // it leads to.
            setStep(RegistrationStep::recoveryKit);
        });
        // Stays until the user acts; other notices show in front of it meanwhile.
        AppSnackBar::showStanding(panel, this);
    } catch (const std::exception& error) {
        qCWarning(lcHome).noquote() << "Error checking recovery kit status: " +
                                           QString::fromUtf8(error.what());
    }
}

// Shows the view for `key`, calling `make` just when that key is not already shown. This lets
// rebuild() run on every signal without recreating a half-filled form. m_current is a QPointer, so
// a view deleted elsewhere is built anew.
void RootHomeScreen::showView(const QString& key, const std::function<QWidget*()>& make)
{
    if (key == m_currentKey && m_current) {
        return;
    }
    QWidget* view = make();
    m_stack->addWidget(view);
    m_stack->setCurrentWidget(view);
    if (m_current) {
        // The switch often starts in a callback of the old view, such as its completion handler,
        // so the view must outlive the current call. The new one is already in front by now.
        m_current->deleteLater();
    }
    m_current = view;
    m_currentKey = key;
    Q_EMIT viewChanged(view);
}

// Derives the view from the current state and can be called at any time. The first-launch check
// comes first, then an active registration step, then login, the main interface or verification.
void RootHomeScreen::rebuild()
{
    if (m_checkingFirstLaunch) {
        showView(QStringLiteral("progress"), progressPage);
        return;
    }
    AuthService& auth = *m_services.auth;
    const bool signedIn = auth.isAuthenticated();
    // Entry tasks wait until the main interface is really due: not on a first launch, during a
    // step, while a setup is being resumed or before a needed verification.
    if (signedIn && !m_firstLaunch && !m_resumingSetup && (!m_step || m_step == RegistrationStep::done) &&
        !needsVerification()) {
        if (!m_releaseNotesScheduled) {
            // The flag is set before the timer, so a second rebuild in the same pass does not
            // queue the task twice. It is not reset at sign-out, which gives one run per life of
            // the screen.
            m_releaseNotesScheduled = true;
            QTimer::singleShot(0, this, [this] {
                m_tasks.start(runWhatsNewThenBackupPrompt(), "what's new and the backup prompt");
            });
        }
        if (!m_kitReminderScheduled) {
            m_kitReminderScheduled = true;
            QTimer::singleShot(0, this,
                               [this] { m_tasks.start(checkRecoveryKitStatus(), "the recovery kit check"); });
        }
        if (!m_updateScheduled) {
            m_updateScheduled = true;
            QTimer::singleShot(0, this, [this] {
                if (m_hooks.checkForUpdates) {
                    m_hooks.checkForUpdates(this);
                }
            });
        }
    }
    // Returns the task instead of starting it in m_tasks, so the verification screen receives it
    // and can await it.
    const auto onVerified = [this]() { return navigateToNextRegistrationStep(); };
    if (m_step && m_step != RegistrationStep::done) {
        switch (*m_step) {
        case RegistrationStep::registration:
            showView(QStringLiteral("registration"), [this] {
                return new RegistrationScreen(
                    m_services, m_orchestrator,
                    [this] { m_tasks.start(navigateToNextRegistrationStep(), "the next registration step"); },
                    [this](std::optional<QString> email) {
                        m_remoteLoginEmail = email;
                        setStep(RegistrationStep::remoteLogin);
                    });
            });
            return;
        case RegistrationStep::recoveryKit:
            showView(QStringLiteral("recoveryKit"), [this] {
                return new RecoveryKitStep(
                    m_services, m_orchestrator,
                    [this] { m_tasks.start(onRecoveryKitComplete(), "finishing the recovery kit step"); },
                    [this](const QString& message) { onRegistrationError(message); }, false);
            });
            return;
        case RegistrationStep::emailVerification:
            showView(QStringLiteral("emailVerification"), [this, onVerified] {
                return new EmailVerificationScreen(m_services, m_orchestrator, onVerified);
            });
            return;
        case RegistrationStep::remoteLogin:
            showView(QStringLiteral("remoteLogin"), [this] {
                // The address was stored by the registration form's onSignIn callback;
                // checkFirstLaunch() clears it when the flow restarts.
                return new RemoteLoginScreen(
                    m_services, *m_orchestrator, m_remoteLoginEmail,
                    [this] { m_tasks.start(navigateToNextRegistrationStep(), "the next registration step"); },
                    [this] { setStep(RegistrationStep::registration); });
            });
            return;
        case RegistrationStep::setup:
            showView(QStringLiteral("setup"), [this] {
                SetupWizardOptions options;
                options.includeRecoveryKey = m_wizardWithRecoveryKey;
                options.recoveryKitSaved = m_wizardKitSaved;
                options.existingAccount = m_wizardExistingAccount;
                options.orchestrator = m_orchestrator;
                options.onComplete = [this] { m_tasks.start(onSetupComplete(), "finishing the setup"); };
                options.onError = [this](const QString& message) { onRegistrationError(message); };
                return new SetupWizardScreen(m_services, options);
            });
            return;
        // A finished flow has no view of its own and falls through to the choice by sign-in state
        // below.
        case RegistrationStep::done:
            break;
        }
    }
    if (!signedIn) {
        showView(QStringLiteral("login"), [this] { return new LoginScreen(m_services, *m_orchestrator); });
        return;
    }
    if (!needsVerification()) {
        showView(QStringLiteral("home"), [this] {
            const auto onShow = [this] { setStep(RegistrationStep::emailVerification); };
            QWidget* content = m_hooks.makeHomeContent ? m_hooks.makeHomeContent(onShow)
                                                       : placeholderHomeContent(m_services);
            // Content that brings its own object name keeps it; otherwise it gets "homeContent",
            // so the view can be found by name either way.
            content->setObjectName(content->objectName().isEmpty() ? QStringLiteral("homeContent")
                                                                   : content->objectName());
            return content;
        });
        return;
    }
    // Signed in but unverified, with no step active. The key differs from the one for the
    // emailVerification step, so moving between the two builds a fresh screen.
    showView(QStringLiteral("verification"), [this, onVerified] {
        return new EmailVerificationScreen(m_services, m_orchestrator, onVerified);
    });
}

} // namespace quorvan
