/*
 * Runs account recovery as a form of three steps: email address, emailed code, then recovery key
 * with a new password. Enter in a field and the action button both lead to run(), which validates
 * the step, marks the form busy and awaits that step's coroutine. Success stores what the next
 * step needs (the token, then the verify reply) and moves m_step on; failure goes through
 * handleFailure(). refresh() redraws everything from m_step, m_busy, m_wait, m_error and
 * m_verified, so code that changes one of these calls it afterwards unless the screen is about to
 * close.
 */
#include "widgets/account/recovery_entry_screen.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/account_recovery.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/session_manager.h"
#include "widgets/account/account_dialog_parts.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// The field of the recovery key: its monospaced font shrinks with the field so that the whole
// key, and the pattern shown while it is empty, stay in view.
class RecoveryKeyField : public QLineEdit {
  protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLineEdit::resizeEvent(event);
        fit();
    }
    void changeEvent(QEvent* event) override
    {
        QLineEdit::changeEvent(event);
        // A new theme polishes the field again and may give it back its first font.
        if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
            fit();
        }
    }

  private:
    // Fits the font to the placeholder, which has the shape of a whole key: 8 groups of 4 and 7
    // dashes, 39 characters. A contents width of 400 leaves 400 - 32 - 4 - 4 = 360 for the text.
    void fit()
    {
        // The house padding (16 a side), the field's own text margins (2 a side) and the cursor.
        const int room = contentsRect().width() - 2 * 16 - 2 * 2 - 4;
        if (room <= 0 || m_fitting) {
            return;
        }
        // setFont() sends a FontChange at once, which comes back here through changeEvent(); the
        // flag stops that recursion.
        m_fitting = true;
        QFont f = font();
        // The bound is m_largest and not the present size, so a field that widens again is not
        // held to its shrunken font.
        f.setPointSize(fittingPointSize(f, placeholderText(), room, m_largest, 7));
        if (f != font()) {
            setFont(f);
        }
        m_fitting = false;
    }
    // Read once from the font the system really picks for "monospace", before any fitting changes
    // the field's own.
    int m_largest = QFontInfo(QFont(QStringLiteral("monospace"))).pointSize();
    bool m_fitting = false;
};

} // namespace

// build() must come before refresh(), which uses the widgets it makes. Without a session service
// m_recovery stays unset and run() does nothing.
RecoveryEntryScreen::RecoveryEntryScreen(SignInServices services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_wait([this] { refresh(); })
{
    setObjectName(QStringLiteral("recoveryEntryScreen"));
    if (m_services.session) {
        m_recovery = m_services.session->newAccountRecovery();
    }
    build();
    refresh();
    if (m_services.auth) {
        // The screen and the service are parameters, not captures: a coroutine copies its
        // parameters into its frame, while captures live in the lambda object, which is gone once
        // the constructor returns.
        const auto prefill = [](RecoveryEntryScreen* self, AuthService* auth) -> QCoro::Task<> {
            const auto alive = self->m_tasks.guard();
            const auto email = co_await auth->getUserEmail();
            alive.check();
            // The user may have typed an address while the stored one was being fetched; theirs
            // wins.
            if (email && self->m_email->text().isEmpty()) {
                self->m_email->setText(*email);
            }
        };
        m_tasks.start(prefill(this, m_services.auth), "prefill");
    }
}

void RecoveryEntryScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The first step's field takes the keys as the screen shows, so the address typed (or filled
    // in) is sent with Enter; the page stack gave them to the back arrow, which shows no focus.
    QTimer::singleShot(0, m_email, [this] {
        // A line edit of this screen that already has the focus keeps it. On the later steps
        // m_email is hidden, so showing the screen again does not move the focus.
        QWidget* focused = QApplication::focusWidget();
        if (m_email->isVisible() &&
            (!focused || !isAncestorOf(focused) || !qobject_cast<QLineEdit*>(focused))) {
            m_email->setFocus(Qt::OtherFocusReason);
        }
    });
}

// The child fields still exist here; QWidget's destructor deletes them only after this body.
RecoveryEntryScreen::~RecoveryEntryScreen()
{
    for (QLineEdit* field : {m_recoveryKey, m_password, m_confirm}) {
        clearSecretField(field);
    }
}

// Creates the widgets of all three steps at once; refresh() only shows and hides them. That is why
// typed text survives going back a step.
void RecoveryEntryScreen::build()
{
    const auto l = AppLocalizations::of(this);
    auto* outer = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("recoveryBackControl"));
    close->setIcon(materialIcon(QStringLiteral("arrow_back"), [](const AppTheme& t) { return t.iconColor; }));
    close->setToolTip(plainToolTip(l.text(l10n::key::back)));
    connect(close, &QToolButton::clicked, this, [this] {
        if (auto* nav = Navigator::of(this)) {
            nav->pop();
        }
    });
    bar->addWidget(close);
    bar->addWidget(new ThemedLabel(l.text(l10n::key::accountRecovery), TextRole::titleLarge), 1);
    outer->addLayout(bar);

    auto* content = new QWidget;
    content->setMaximumWidth(400);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);
    m_progress = new StepProgressIndicator(3, 0);
    column->addWidget(m_progress, 0, Qt::AlignHCenter);
    m_heading = new ThemedLabel(QString(), TextRole::headlineSmall);
    m_heading->setObjectName(QStringLiteral("recoveryHeading"));
    m_heading->setWordWrap(true);
    column->addWidget(m_heading);
    m_text = new ThemedLabel(QString());
    m_text->setObjectName(QStringLiteral("recoveryText"));
    m_text->setWordWrap(true);
    column->addWidget(m_text);

    m_email = makeAuthField(QStringLiteral("recoveryEmail"), l.text(l10n::key::email),
                            QStringLiteral("email"), false);
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_code = makeCodeField(QStringLiteral("recoveryVerificationCode"), 6, true, QStringLiteral("000000"));
    m_recoveryKey = new RecoveryKeyField;
    m_recoveryKey->setObjectName(QStringLiteral("recoveryKeyField"));
    m_recoveryKey->setPlaceholderText(QStringLiteral("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"));
    m_recoveryKey->setAccessibleName(l.text(l10n::key::recoveryCode));
    m_recoveryKey->setMaxLength(40);
    m_recoveryKey->setFont(QFont(QStringLiteral("monospace")));
    m_recoveryKey->setMinimumHeight(44);
    // textEdited comes only from the user's edits, so the setText() inside does not trigger it
    // again. setText() also moves the cursor to the end, so its place is put back for edits in the
    // middle of the key.
    connect(m_recoveryKey, &QLineEdit::textEdited, m_recoveryKey,
            [field = m_recoveryKey](const QString& text) {
                const int cursor = field->cursorPosition();
                field->setText(text.toUpper());
                field->setCursorPosition(cursor);
            });
    m_recoveryHint = new ThemedLabel(l.text(l10n::key::recoveryCodeHint), TextRole::bodySmall);
    m_password = makeAuthField(QStringLiteral("recoveryNewPassword"), l.text(l10n::key::newMasterPassword),
                               QStringLiteral("lock"), true);
    m_confirm = makeAuthField(QStringLiteral("recoveryConfirmPassword"), l.text(l10n::key::confirmPassword),
                              QStringLiteral("lock"), true);
    m_twoFaText = new ThemedLabel(l.text(l10n::key::recoveryTwoFaInstructions));
    m_twoFaText->setWordWrap(true);
    m_totp = makeCodeField(QStringLiteral("recoveryTotp"), 6, false, l.text(l10n::key::stepUpCodeLabel));
    for (QWidget* w : std::initializer_list<QWidget*>{m_email, m_code, m_recoveryKey, m_recoveryHint,
                                                      m_password, m_confirm, m_twoFaText, m_totp}) {
        column->addWidget(w);
    }
    // Enter bypasses the disabled state of the action button, so run() itself has to refuse while
    // busy or waiting.
    for (QLineEdit* field : {m_email, m_code, m_recoveryKey, m_password, m_confirm, m_totp}) {
        connect(field, &QLineEdit::returnPressed, this, [this] { m_tasks.start(run(), "run"); });
    }
    m_fieldError = makeErrorText(QStringLiteral("recoveryFieldError"));
    column->addWidget(m_fieldError);
    m_errorBox = new ErrorBox;
    m_errorBox->setObjectName(QStringLiteral("recoveryErrorBox"));
    column->addWidget(m_errorBox);
    m_countdownSlot = new QWidget;
    auto* slot = new QVBoxLayout(m_countdownSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_countdownSlot);
    m_action = new PrimaryButton(QString(), [this] { m_tasks.start(run(), "run"); });
    m_action->setObjectName(QStringLiteral("recoveryAction"));
    column->addWidget(m_action);
    m_back = new QPushButton;
    m_back->setObjectName(QStringLiteral("recoveryBack"));
    m_back->setFlat(true);
    connect(m_back, &QPushButton::clicked, this, [this] { back(); });
    column->addWidget(m_back, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // A short window scrolls the step instead of squashing its fields and texts into each other.
    // The column takes the width up to its maximum and the sides the rest: a centring alignment
    // would measure the wrapped texts at one width and lay them out at another.
    auto* holder = new QWidget;
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addStretch(1);
    // In a window 1000 wide the column stops at its maximum of 400 and the two stretches share the
    // rest, about 300 each.
    centre->addWidget(content, 1000);
    centre->addStretch(1);
    outer->addWidget(transparentScrollArea(holder), 1);
}

// Can be called at any time and repeatedly: it derives the whole display from the members and
// builds or drops the countdown only when the waiting state has changed.
void RecoveryEntryScreen::refresh()
{
    const auto l = AppLocalizations::of(this);
    // The step's number is used here and in back(), so the enum's values must run from 0 in the
    // order of the steps.
    m_progress->setCurrentStep(int(m_step));
    const bool first = m_step == Step::email;
    const bool second = m_step == Step::verificationCode;
    const bool third = m_step == Step::recoveryKeyAndPassword;
    switch (m_step) {
    case Step::email:
        m_heading->setText(l.text(l10n::key::enterYourEmail));
        m_text->setText(l.text(l10n::key::sendVerificationCodeMessage));
        m_action->setLabel(l.text(l10n::key::sendCode));
        break;
    case Step::verificationCode:
        m_heading->setText(l.text(l10n::key::enterVerificationCode));
        // The address as typed, shown as plain text.
        m_text->setText(l.format(l10n::key::sentVerificationCodeToEmail, m_email->text()));
        m_action->setLabel(l.text(l10n::key::verifyCode));
        break;
    case Step::recoveryKeyAndPassword:
        m_heading->setText(l.text(l10n::key::recoveryCodeAndNewPassword));
        m_text->setText(l.text(l10n::key::recoveryCodeInstructions));
        m_action->setLabel(l.text(l10n::key::recoverAccount));
        break;
    }
    // The second-factor field depends on the verify reply, which exists only after the second step
    // has succeeded.
    const bool twoFa = third && m_verified && m_verified->twoFaRequired;
    m_email->setVisible(first);
    m_code->setVisible(second);
    for (QWidget* w : std::initializer_list<QWidget*>{m_recoveryKey, m_recoveryHint, m_password, m_confirm}) {
        w->setVisible(third);
    }
    m_twoFaText->setVisible(twoFa);
    m_totp->setVisible(twoFa);
    m_back->setText(first ? l.text(l10n::key::backToLogin) : l.text(l10n::key::back));
    m_back->setEnabled(!m_busy);
    const bool waiting = m_wait.isWaiting();
    m_action->setLoading(m_busy);
    m_action->setEnabled(!m_busy && !waiting);
    // During a wait the countdown takes the place of the error.
    m_errorBox->setText(waiting ? std::nullopt : m_error);
    // Acts only when the two disagree: waiting without a countdown makes one, a countdown without
    // a wait drops it. Otherwise the running countdown is kept.
    if (waiting != (m_countdown != nullptr)) {
        if (m_countdown) {
            // The end of a wait arrives through the countdown's own callback, so it must not be
            // deleted until control is back in the event loop.
            m_countdown->deleteLater();
            m_countdown = nullptr;
        } else {
            m_countdown = m_wait.makeCountdown();
            m_countdownSlot->layout()->addWidget(m_countdown);
        }
    }
}

// Reads the box and not m_error, because refresh() holds the error back during a wait.
QString RecoveryEntryScreen::errorText() const
{
    return m_errorBox->text();
}

std::optional<QString> RecoveryEntryScreen::validateEmail(const QString& text, const AppLocalizations& l)
{
    if (text.trimmed().isEmpty()) {
        return l.text(l10n::key::emailRequired);
    }
    if (!text.contains(u'@') || !text.contains(u'.')) {
        return l.text(l10n::key::emailInvalid);
    }
    return std::nullopt;
}

std::optional<QString> RecoveryEntryScreen::validateVerificationCode(const QString& text,
                                                                     const AppLocalizations& l)
{
    if (text.trimmed().isEmpty()) {
        return l.text(l10n::key::verificationCodeRequired);
    }
    // Six digits, nothing else: a sign or spaces make no code even when the text reads as a number.
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    // The text is matched untrimmed, so "123456" passes while "12345" and " 123456" do not.
    if (!sixDigits.match(text).hasMatch()) {
        return l.text(l10n::key::invalidVerificationCode);
    }
    return std::nullopt;
}

std::optional<QString> RecoveryEntryScreen::validateRecoveryCode(const QString& text,
                                                                 const AppLocalizations& l)
{
    if (text.trimmed().isEmpty()) {
        return l.text(l10n::key::recoveryCodeRequired);
    }
    if (!RecoveryKeyService::isValidRecoveryKey(text)) {
        return l.text(l10n::key::recoveryCodeInvalidFormat);
    }
    return std::nullopt;
}

// Returns the first problem only, in the order of the fields. A new password of 7 characters is
// reported as too short even when the confirmation differs as well.
std::optional<QString> RecoveryEntryScreen::validateStep() const
{
    const auto l = AppLocalizations::of(this);
    switch (m_step) {
    case Step::email:
        return validateEmail(m_email->text(), l);
    case Step::verificationCode:
        return validateVerificationCode(m_code->text(), l);
    case Step::recoveryKeyAndPassword:
        if (auto invalid = validateRecoveryCode(m_recoveryKey->text(), l)) {
            return invalid;
        }
        if (m_password->text().isEmpty()) {
            return l.text(l10n::key::passwordRequired);
        }
        if (m_password->text().size() < 8) {
            return l.text(l10n::key::passwordLength);
        }
        if (m_confirm->text() != m_password->text()) {
            return l.text(l10n::key::passwordsDoNotMatch);
        }
        // Asked for only when the verify reply demands a second factor; otherwise the field is
        // hidden and the user could not correct it.
        if (m_verified && m_verified->twoFaRequired && !isSixDigitCode(m_totp->text())) {
            return l.text(l10n::key::stepUpCodeRequired);
        }
        break;
    }
    return std::nullopt;
}

// Ignored while a request runs, since its coroutine will set m_step itself when it resumes.
void RecoveryEntryScreen::back()
{
    if (m_busy) {
        return;
    }
    if (m_step == Step::email) {
        if (auto* nav = Navigator::of(this)) {
            nav->pop();
        }
        return;
    }
    // The token and the verify reply stay; running the earlier step again replaces them. The error
    // belonged to the step being left and is dropped.
    m_step = Step(int(m_step) - 1);
    m_error.reset();
    refresh();
}

// Begins again after the service says the recovery has expired. The token, the verify reply and
// both codes belong to that attempt and go; the address, recovery key and passwords stay in their
// fields.
void RecoveryEntryScreen::restart(const QString& message)
{
    m_step = Step::email;
    m_recoveryToken.reset();
    m_verified.reset();
    m_code->clear();
    m_totp->clear();
    m_error = message;
    m_busy = false;
    refresh();
}

// Shared end of a failed step: clears the busy state, then starts a wait, restarts the form or
// sets an error text. `error` must not be null, as it is rethrown; the callers test it first.
// `ownText` is the key of the step's own message, used for failures with no text of their own
// here.
bool RecoveryEntryScreen::handleFailure(const std::exception_ptr& error, std::string_view ownText)
{
    const auto l = AppLocalizations::of(this);
    // Must precede m_wait.start(), which calls refresh() through its change callback and would
    // otherwise draw the form as still busy.
    m_busy = false;
    if (m_wait.start(error)) {
        m_error.reset();
        refresh();
        return true;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& api) {
        // restart() sets the message and redraws by itself, so this path returns before the common
        // refresh().
        if (api.isRecoveryExpired()) {
            restart(accountErrorText(error, l));
            return true;
        }
        m_error = accountErrorText(error, l);
    } catch (const InvalidRecoveryKeyError&) {
        m_error = l.text(l10n::key::invalidRecoveryCode);
    } catch (const RecoveryProofUnavailableError&) {
        m_error = l.text(l10n::key::apiErrorRecoveryProofUnavailable);
    } catch (const RecoveryAccountMismatchError&) {
        m_error = l.text(l10n::key::recoveryAccountMismatch);
    } catch (...) {
        // The step's message wraps the general text, so the user sees both what failed and why.
        m_error = l.format(ownText, accountErrorText(error, l));
    }
    refresh();
    return true;
}

// The only way into a step. It sets m_busy but does not clear it: each step coroutine has to do so
// on success and leave it to handleFailure() on failure, or the form would stay locked.
QCoro::Task<> RecoveryEntryScreen::run()
{
    if (m_busy || m_wait.isWaiting() || !m_recovery) {
        co_return;
    }
    const auto invalid = validateStep();
    // Also called when the step is valid, so that a message from the try before goes away.
    setErrorText(m_fieldError, invalid);
    if (invalid) {
        co_return;
    }
    // Set before the first co_await, so a second Enter or click during the request returns at the
    // top of run().
    m_busy = true;
    m_error.reset();
    refresh();
    switch (m_step) {
    case Step::email:
        co_await startRecovery();
        break;
    case Step::verificationCode:
        co_await verifyCode();
        break;
    case Step::recoveryKeyAndPassword:
        co_await completeRecovery();
        break;
    }
}

QCoro::Task<> RecoveryEntryScreen::startRecovery()
{
    // Taken before the wait and checked right after it, before members are touched: the screen can
    // be closed while the request runs. The other steps follow the same order.
    const auto alive = m_tasks.guard();
    Attempt<QString> token = co_await attempt(m_recovery->start(m_email->text()));
    alive.check();
    if (token.failure) {
        handleFailure(token.failure, l10n::key::failedToStartRecovery);
        co_return;
    }
    // verifyCode() sends this token back together with the code.
    m_recoveryToken = std::move(token.value);
    m_busy = false;
    m_step = Step::verificationCode;
    refresh();
    // After refresh(), because the code field is hidden until then.
    m_code->setFocus();
}

QCoro::Task<> RecoveryEntryScreen::verifyCode()
{
    const auto alive = m_tasks.guard();
    const Attempt<RecoveryVerifyResponse> reply = co_await attempt(
        m_recovery->verify(m_email->text(), m_code->text(), m_recoveryToken.value_or(QString())));
    alive.check();
    if (reply.failure) {
        handleFailure(reply.failure, l10n::key::verificationFailed);
        co_return;
    }
    // Kept for the last step: it tells refresh() and validateStep() whether a second factor is
    // needed, and completeRecovery() passes it on.
    m_verified = std::make_unique<RecoveryVerifyResponse>(*reply.value);
    m_busy = false;
    m_step = Step::recoveryKeyAndPassword;
    refresh();
    m_recoveryKey->setFocus();
}

// Relies on m_verified, which is set because only verifyCode() leads to this step. While the
// request runs, m_busy keeps out back() and a second run(), so the reply is not replaced.
QCoro::Task<> RecoveryEntryScreen::completeRecovery()
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    QString key = m_recoveryKey->text().trimmed();
    QString password = m_password->text();
    const std::exception_ptr failure =
        (co_await attempt(m_recovery->complete(
             m_email->text(), *m_verified, key, password,
             m_verified->twoFaRequired ? std::optional<QString>(m_totp->text().trimmed()) : std::nullopt)))
            .failure;
    // The key is a local and is not needed again, so it is overwritten before the check, whatever
    // has become of the screen.
    key.fill(QChar(u'\0'));
    alive.check();
    if (failure) {
        password.fill(QChar(u'\0'));
        handleFailure(failure, l10n::key::recoveryFailedError);
        co_return;
    }
    // The account already has its new password here, so a failure to update the biometric copy
    // must not show up as a failed recovery.
    if (m_services.biometrics && m_services.biometrics->isEnabled()) {
        try {
            co_await m_services.biometrics->updateStoredPassword(password);
        } catch (const std::exception&) {
            // The next biometric unlock asks for the password instead.
        }
    }
    // Not earlier: updateStoredPassword() above still needs the text.
    password.fill(QChar(u'\0'));
    // The biometric update may have suspended the coroutine again, so the first check no longer
    // holds.
    alive.check();
    m_busy = false;
    AppSnackBar::showSuccess(this, l.text(l10n::key::accountRecoveredSuccess));
    // Sent before the page is popped, while the screen is still on the navigator's stack.
    Q_EMIT recovered();
    if (auto* nav = Navigator::of(this)) {
        nav->pop();
    }
}

} // namespace quorvan
