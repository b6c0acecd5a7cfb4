/*
 * Shows the sign-in form and passes each sign-in to a LoginViewModel, whose signals bring the
 * outcome back: changed redraws through refresh(), signedIn leads to the offer to keep the
 * password for biometrics, and accountDeleted to its notice. The constructor starts
 * loadUserData(), which reads the stored address, tries biometrics if there is one and they are
 * usable, and opens the form when the vault was not opened that way. submit() checks the fields
 * before the view model runs. The page on show follows m_stage, so code that sets it calls
 * refresh() afterwards. A focus request made before the screen is visible waits in m_focusOnShow
 * for showEvent().
 */
#include "widgets/account/login_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/biometric_service.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/sign_in_view_models.h"
#include "widgets/account/account_deleted_dialog.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/recovery_entry_screen.h"
#include "widgets/kit/app_title.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

LoginScreen::LoginScreen(SignInServices services, RegistrationOrchestrator& orchestrator, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)),
      m_vm(new LoginViewModel(m_services, orchestrator, this)),
      m_stage(initialUnlockStage(m_services.biometrics))
{
    setObjectName(QStringLiteral("loginScreen"));
    m_vm->setContext(this);
    const AppLocalizations l = AppLocalizations::of(this);

    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    auto* title =
        new ThemedLabel(l.text(l10n::key::emptyVaultWelcomeBackTitle), TextRole::titleLarge, {}, 600);
    title->setAlignment(Qt::AlignCenter);
    headerColumn->addWidget(title);
    m_chipSlot = new QWidget;
    auto* chipRow = new QHBoxLayout(m_chipSlot);
    chipRow->setContentsMargins(0, 10, 0, 0);
    chipRow->setAlignment(Qt::AlignCenter);
    m_chipSlot->hide();
    headerColumn->addWidget(m_chipSlot);

    // Blank page, prompt and form must be added in the order of the UnlockStage values, since
    // refresh() uses int(m_stage) as the index. The prompt page is added even without a biometric
    // service, with the generic kind, so that the form keeps its index.
    m_stages = new QStackedWidget;
    m_stages->addWidget(new QWidget);
    m_stages->addWidget(new BiometricUnlockPrompt(
        m_services.biometrics ? m_services.biometrics->kind() : BiometricKind::generic, false));
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // Holds the address field together with its error line, so that refresh() hides both with one
    // call when the address is remembered.
    m_emailRow = new QWidget;
    auto* emailColumn = new QVBoxLayout(m_emailRow);
    emailColumn->setContentsMargins(0, 0, 0, 0);
    m_email =
        makeAuthField(QStringLiteral("loginEmail"), l.text(l10n::key::email), QStringLiteral("email"), false);
    emailColumn->addWidget(m_email);
    m_emailError = new FieldError(FieldError::Room::keptFree);
    emailColumn->addWidget(m_emailError);
    column->addWidget(m_emailRow);
    m_password = makeAuthField(QStringLiteral("loginPassword"), l.text(l10n::key::password),
                               QStringLiteral("lock_outline"), true);
    column->addWidget(m_password);
    m_passwordError = new FieldError(FieldError::Room::keptFree);
    column->addWidget(m_passwordError);
    m_notice = new SignInNotice;
    column->addWidget(new NoticeRoom(m_notice));
    m_recovered = new ThemedLabel(l.text(l10n::key::accountRecoveredSuccess), TextRole::bodyMedium,
                                  [](const AppTheme& t) { return goodNewsColor(t); });
    m_recovered->setObjectName(QStringLiteral("loginRecoveredNotice"));
    m_recovered->setWordWrap(true);
    m_recovered->hide();
    column->addWidget(m_recovered);
    m_login = new PrimaryButton(l.text(l10n::key::login), {}, QStringLiteral("lock_open"));
    m_login->setObjectName(QStringLiteral("loginButton"));
    column->addWidget(m_login);
    if (biometricsUsable(m_services.biometrics)) {
        m_retry = new BiometricRetryButton(m_services.biometrics->kind(), {});
        column->addWidget(m_retry);
    }
    column->addWidget(makeRecoverAccountButton(this,
                                               [this] {
                                                   // The page is connected before it is handed over, so
                                                   // its recovered signal finds showRecovered() of this
                                                   // form, which is still there below it.
                                                   auto* recovery = new RecoveryEntryScreen(m_services);
                                                   connect(recovery, &RecoveryEntryScreen::recovered, this,
                                                           &LoginScreen::showRecovered);
                                                   return recovery;
                                               }),
                      0, Qt::AlignHCenter);
    m_stages->addWidget(form);

    connect(m_email, &QLineEdit::returnPressed, m_password, qOverload<>(&QWidget::setFocus));
    connect(m_password, &QLineEdit::returnPressed, this, &LoginScreen::submit);
    connect(m_vm, &SignInFormState::changed, this, &LoginScreen::refresh);
    connect(m_vm, &LoginViewModel::accountDeleted, this,
            [this] { m_tasks.start(accountDeleted(), "the account-deleted notice"); });
    // The password typed is still in its field: the offer to keep it for biometric sign-in
    // takes it from there.
    connect(m_vm, &LoginViewModel::signedIn, this, [this] {
        m_tasks.start(promptForBiometricEnrollment(m_password->text()), "the biometric enrolment prompt");
    });

    auto* page = new AuthPageLayout({header, m_stages, nullptr, 0.45, std::nullopt});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    outer->addWidget(new EnvironmentInfoWidget);
    refresh();
    // The two reads run side by side: neither the address nor the back-off waits for the other.
    m_tasks.start(loadUserData(), "reading the account");
    m_vm->run(m_vm->loadPendingThrottle(), "unlock back-off");
}

QCoro::Task<> LoginScreen::loadUserData()
{
    const auto alive = m_tasks.guard();
    std::optional<QString> email;
    try {
        email = co_await m_services.auth->getUserEmail();
    } catch (const std::exception&) {
    }
    if (!alive) {
        co_return;
    }
    // Filled even when the row is about to be hidden, because submit() takes the address from this
    // field in both cases.
    m_email->setText(email.value_or(QString()));
    if (email && !email->isEmpty()) {
        m_rememberedEmail = true;
        m_chipSlot->layout()->addWidget(new AuthAccountChip(
            *email, AppLocalizations::of(this).format(l10n::key::signingInAs, QChar(u'\0'))));
        m_chipSlot->show();
        bool opened = false;
        // The automatic try is made at most once for each screen; later ones come from the retry
        // button, which does not look at this flag.
        if (!m_biometricAttempted && biometricsUsable(m_services.biometrics)) {
            m_biometricAttempted = true;
            m_stage = UnlockStage::biometric;
            refresh();
            co_await waitUntilReadyToPrompt();
            // When the screen has gone during the wait, the && stops before m_vm is read, so no
            // member is touched.
            opened = alive && co_await m_vm->biometricLogin();
        }
        // After a successful biometric sign-in the prompt stays up and ready() is not sent: the
        // signal means that the form is on show.
        if (!alive || opened) {
            co_return;
        }
        m_stage = UnlockStage::password;
        refresh();
        // The password field takes the focus by itself only in a desktop-sized window, while the
        // empty address field below takes it at any size.
        focusWhenShown(m_password, true);
    } else {
        m_stage = UnlockStage::password;
        refresh();
        focusWhenShown(m_email, false);
    }
    Q_EMIT ready();
}

void LoginScreen::focusWhenShown(QLineEdit* field, bool desktopOnly)
{
    m_focusOnShow = field;
    m_startField = field;
    m_focusDesktopOnly = desktopOnly;
    // The request is kept for showEvent() while the screen is not visible. Otherwise it is cleared
    // below, even if the window size then rules the focus out.
    if (!isVisible()) {
        return;
    }
    m_focusOnShow = nullptr;
    if (!desktopOnly || DeviceUtils::isDesktopSized(this)) {
        field->setFocus();
    }
}

void LoginScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown again, back from a page above it (the recovery): the keys go to the form's field, not
    // to the link that opened that page, which shows no focus.
    if (!m_focusOnShow && m_startField && m_stage == UnlockStage::password) {
        m_focusOnShow = m_startField;
    }
    if (!m_focusOnShow) {
        return;
    }
    // After the layout that shows the screen has given the window its size.
    QTimer::singleShot(0, this, [this] {
        // The screen can be hidden again or change its stage before the timer fires, so all is
        // tested anew. The screen is visible by now, so the second call uses up the request.
        if (m_focusOnShow && isVisible() && m_stage == UnlockStage::password) {
            focusWhenShown(m_focusOnShow, m_focusDesktopOnly);
        }
    });
}

void LoginScreen::submit()
{
    // Enter in the password field comes here without passing the button, so the button's own
    // condition has to be tested again.
    if (!m_vm->canSubmit()) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    // An address of blanks alone counts as missing, but a password of blanks counts as given,
    // because it is not trimmed. A remembered address is not checked, as its field is hidden.
    const bool emailMissing = !m_rememberedEmail && m_email->text().trimmed().isEmpty();
    const bool passwordMissing = m_password->text().isEmpty();
    // Both errors are set or cleared in one go, so two empty fields are reported together and a
    // message from an earlier try goes once its field is filled.
    m_emailError->setError(emailMissing ? std::optional<QString>(l.text(l10n::key::emailRequired))
                                        : std::nullopt);
    m_passwordError->setError(passwordMissing ? std::optional<QString>(l.text(l10n::key::enterPassword))
                                              : std::nullopt);
    if (emailMissing || passwordMissing) {
        return;
    }
    // Lets refresh() tell the end of a typed try from that of a biometric one: only the typed one
    // is followed by offerRetyping().
    m_submitted = true;
    m_vm->run(m_vm->login(m_email->text(), m_password->text()), "sign-in");
}

void LoginScreen::showRecovered()
{
    // The notice bar of the recovery fades within seconds; the form itself says why the old
    // password no longer opens the account until the user has signed in. What the form said of an
    // earlier try belongs to the password before.
    m_emailError->setError(std::nullopt);
    m_passwordError->setError(std::nullopt);
    // The field errors live in their widgets and were cleared above; the text in the notice comes
    // from the view model and has to be cleared there.
    m_vm->clearError();
    m_password->clear();
    m_recovered->show();
    m_password->setFocus();
}

QCoro::Task<> LoginScreen::accountDeleted()
{
    co_await showAccountDeletedAndRestart(this, m_services);
}

// The password comes by value, so the coroutine has its own copy, whatever happens to the field.
// After the first wait no member is read, only locals and this parameter.
QCoro::Task<> LoginScreen::promptForBiometricEnrollment(QString password)
{
    // The screen is normally replaced while this runs: keep the window and the services.
    QPointer<QWidget> window(this->window());
    const SignInServices services = m_services;
    BiometricService* biometrics = services.biometrics;
    SettingsStore* settings = services.settings;
    // Without a settings store there is no offer, since nothing could record that it was made.
    if (!biometrics || !biometrics->isAvailable() || biometrics->isEnabled() || !settings) {
        co_return;
    }
    co_await settings->ready();
    // While the backup setup is pending the offer is skipped without being marked as made, so a
    // later sign-in can still bring it.
    if (settings->get(setting::biometricPrompted) || settings->get(setting::autoBackupSetupPending)) {
        co_return;
    }
    // Saved before the dialog opens, so the question does not come again even if the application
    // ends while it is on show.
    co_await settings->save(setting::biometricPrompted, true);
    if (!window) {
        co_return;
    }
    const AppLocalizations l = AppLocalizations::of(window);
    auto* content =
        new ThemedLabel(l.format(l10n::key::enableBiometricContent, biometrics->biometricTypeDescription(),
                                 l.text(l10n::key::appTitle)));
    content->setWordWrap(true);
    const RouteResult answer = co_await AppDialog::show(
        window, l.text(l10n::key::enableBiometricLogin), content,
        {dialogButton(l.text(l10n::key::notNow), false), dialogButton(l.text(l10n::key::enable), true)});
    // A dialog closed without an answer is treated like "not now".
    if (!answer || !answer->toBool()) {
        co_return;
    }
    const QString reason = l.text(l10n::key::biometricReasonEnable);
    if (services.autoLock) {
        // The lambda copies the pointer, the password and the reason and does not capture the
        // screen, which may be gone by the time it runs.
        co_await services.autoLock->withPrivacyScreenSuppressed<bool>(
            [biometrics, password, reason]() { return biometrics->enable(password, reason); });
    } else {
        co_await biometrics->enable(password, reason);
    }
}

void LoginScreen::refresh()
{
    const AppLocalizations l = AppLocalizations::of(this);
    // m_promptBusy holds the state last drawn, so the prompt is replaced only when that state
    // changes and not at each refresh.
    if (m_vm->biometricBusy() != m_promptBusy) {
        // The prompt shows "Unlocking vault..." while the released password opens the vault.
        m_promptBusy = m_vm->biometricBusy();
        QWidget* old = m_stages->widget(int(UnlockStage::biometric));
        // Inserting first moves the old prompt and the form up by one: blank, new, old, form.
        // Removing the old prompt brings the form back to its index. The insert can also shift the
        // current index, which setCurrentIndex() below puts right.
        m_stages->insertWidget(int(UnlockStage::biometric),
                               new BiometricUnlockPrompt(m_services.biometrics ? m_services.biometrics->kind()
                                                                               : BiometricKind::generic,
                                                         m_promptBusy));
        m_stages->removeWidget(old);
        old->deleteLater();
    }
    m_stages->setCurrentIndex(int(m_stage));
    m_emailRow->setVisible(!m_rememberedEmail);
    m_notice->show(
        m_vm->backoffEnd(), m_vm->rateLimitEnd(), m_vm->errorMessage(), [this] { m_vm->clearBackoff(); },
        [this] { m_vm->clearRateLimit(); });
    m_login->setLabel(
        AppLocalizations::of(this).text(m_vm->loading() ? l10n::key::loggingIn : l10n::key::login));
    m_login->setLoading(m_vm->loading());
    // A typed sign-in that ended here did not open the vault (one that did replaces the screen).
    if (m_submitted && !m_vm->loading()) {
        // Cleared before the call, so a refresh() set off from there does not offer the retyping
        // twice.
        m_submitted = false;
        offerRetyping(m_password, this);
    }
    m_login->setOnPressed(m_vm->canSubmit() ? std::function<void()>([this] { submit(); })
                                            : std::function<void()>());
    if (m_retry) {
        // The retry is off while a sign-in runs and during a back-off, when the handler is an
        // empty function.
        m_retry->setOnPressed(m_vm->loading() || m_vm->backoffEnd() ? std::function<void()>() : [this] {
            m_tasks.start(
                [](LoginScreen* screen, TaskGuard alive) -> QCoro::Task<> {
                    screen->m_stage = UnlockStage::biometric;
                    screen->refresh();
                    const bool opened = co_await screen->m_vm->biometricLogin();
                    if (alive && !opened) {
                        screen->m_stage = UnlockStage::password;
                        screen->refresh();
                    }
                }(this, m_tasks.guard()),
                "the biometric sign-in");
        });
    }
}

} // namespace quorvan
