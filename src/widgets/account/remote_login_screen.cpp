/*
 * Builds the sign-in form for an existing account and connects it to RemoteLoginViewModel, which
 * does the work. Input goes one way, from the fields through submit() to the view model's login();
 * state comes back through its changed signal, on which refresh() redraws the notice and the
 * button. Completion goes to the owner's callback, while a deleted account leads to a dialog run
 * from this screen's own task scope.
 */
#include "widgets/account/remote_login_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "viewmodels/sign_in_view_models.h"
#include "widgets/account/account_deleted_dialog.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/recovery_entry_screen.h"
#include "widgets/account/registration_screen.h"
#include "widgets/kit/app_title.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/themed_label.h"

#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

// The view model is built from m_services because the parameter has already been moved from. This
// relies on m_services being declared before m_vm in the class.
RemoteLoginScreen::RemoteLoginScreen(SignInServices services, RegistrationOrchestrator& orchestrator,
                                     std::optional<QString> email, std::function<void()> onComplete,
                                     std::function<void()> onBack, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)),
      m_vm(new RemoteLoginViewModel(m_services, orchestrator, this))
{
    setObjectName(QStringLiteral("remoteLoginScreen"));
    m_vm->setContext(this);
    const AppLocalizations l = AppLocalizations::of(this);
    auto* title = new ThemedLabel(l.text(l10n::key::signInToYourAccount), TextRole::headlineSmall, {}, 700);
    title->setAlignment(Qt::AlignCenter);
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_email = makeAuthField(QStringLiteral("remoteEmail"), l.text(l10n::key::email), QStringLiteral("email"),
                            false);
    m_email->setText(email.value_or(QString()));
    m_emailError = new FieldError(FieldError::Room::keptFree);
    m_password = makeAuthField(QStringLiteral("remotePassword"), l.text(l10n::key::password),
                               QStringLiteral("lock_outline"), true);
    m_passwordError = new FieldError(FieldError::Room::keptFree);
    m_notice = new SignInNotice;
    m_login = new PrimaryButton(l.text(l10n::key::login), {});
    m_login->setObjectName(QStringLiteral("remoteLoginButton"));
    for (QWidget* w : std::initializer_list<QWidget*>{m_email, m_emailError, m_password, m_passwordError,
                                                      new NoticeRoom(m_notice), m_login}) {
        column->addWidget(w);
    }
    // The factory captures its own copy of the services, so it does not reach into this screen
    // when it runs.
    column->addWidget(
        makeRecoverAccountButton(this, [services = m_services] { return new RecoveryEntryScreen(services); }),
        0, Qt::AlignHCenter);
    // The "create account" link runs onBack, which RootHomeScreen sets to return to the
    // registration step. An empty callback makes the link do nothing.
    auto* link = new AuthSwitchLink(l.text(l10n::key::dontHaveAccount),
                                    l.text(l10n::key::createAccountAction), [onBack] {
                                        if (onBack) {
                                            onBack();
                                        }
                                    });
    // setFocus is overloaded in QWidget; qOverload<> picks the version without arguments, which
    // fits returnPressed.
    connect(m_email, &QLineEdit::returnPressed, m_password, qOverload<>(&QWidget::setFocus));
    connect(m_password, &QLineEdit::returnPressed, this, &RemoteLoginScreen::submit);
    connect(m_vm, &SignInFormState::changed, this, &RemoteLoginScreen::refresh);
    connect(m_vm, &RemoteLoginViewModel::completed, this, [onComplete] {
        if (onComplete) {
            onComplete();
        }
    });
    connect(m_vm, &RemoteLoginViewModel::accountDeleted, this, [this] {
        m_tasks.start(showAccountDeletedAndRestart(this, m_services), "the account-deleted notice");
    });

    auto* page = new AuthPageLayout({title, form, link, std::nullopt, std::nullopt});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    outer->addWidget(new EnvironmentInfoWidget);
    refresh();
    // The constructor runs before the owner has placed this widget, so the size test waits for the
    // event loop. Using `this` as context cancels the call if the screen is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (DeviceUtils::isDesktopSized(this)) {
            m_email->setFocus();
        }
        m_vm->run(m_vm->loadPendingThrottle(), "unlock back-off");
    });
}

// Reached from the button and from Enter in the password field. Enter bypasses the button's
// handler, so canSubmit() has to be tested here as well.
void RemoteLoginScreen::submit()
{
    if (!m_vm->canSubmit()) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    const auto emailError = validateEmail(m_email->text(), l);
    // The password is tested for emptiness alone: the rules for new passwords do not apply to one
    // that already exists.
    const auto passwordError = m_password->text().isEmpty()
                                   ? std::optional<QString>(l.text(l10n::key::passwordRequired))
                                   : std::nullopt;
    // Both results are set before deciding, so a bad address and an empty password show together,
    // and a field that is now valid gets none in place of its old error.
    m_emailError->setError(emailError);
    m_passwordError->setError(passwordError);
    if (!emailError && !passwordError) {
        m_vm->run(m_vm->login(m_email->text(), m_password->text()), "sign-in");
    }
}

void RemoteLoginScreen::refresh()
{
    m_notice->show(
        m_vm->backoffEnd(), m_vm->rateLimitEnd(), m_vm->errorMessage(), [this] { m_vm->clearBackoff(); },
        [this] { m_vm->clearRateLimit(); });
    m_login->setLoading(m_vm->loading());
    // The handler follows the state: submit() while the view model accepts a login, an empty
    // function otherwise. The constructor calls refresh() once to set the first handler.
    m_login->setOnPressed(m_vm->canSubmit() ? std::function<void()>([this] { submit(); })
                                            : std::function<void()>());
}

} // namespace quorvan
