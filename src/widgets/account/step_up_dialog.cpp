/*
 * Gets a step-up token for one account action by giving the password, and a code where one is
 * needed, to SessionManager::stepUp(). With a password at hand and the second factor off, obtain()
 * tries this without a dialog; if a code is demanded after all, or something was missing from the
 * start, it shows the dialog. There confirm() checks the fields, makes the call and closes the
 * route with a map holding the token, which obtain() turns into a StepUpOutcome. A result without
 * such a map means the user cancelled.
 */
#include "widgets/account/step_up_dialog.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "services/app/session_manager.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/themed_label.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

StepUpDialog::StepUpDialog(SessionManager& session, QString action, std::optional<QString> password,
                           QWidget* parent)
    : AccountDialogFrame(QStringLiteral("security"),
                         AppLocalizations::of(parent).text(l10n::key::stepUpTitle), 350, std::nullopt,
                         parent),
      m_session(session), m_action(std::move(action)), m_password(std::move(password))
{
    setObjectName(QStringLiteral("stepUpDialog"));
    const auto l = AppLocalizations::of(this);
    m_message = new ThemedLabel(QString(), TextRole::bodyMedium);
    m_message->setObjectName(QStringLiteral("stepUpMessage"));
    m_message->setWordWrap(true);
    body()->addWidget(m_message);
    // The field exists only when no password was given, so a null m_passwordField means m_password
    // is set. confirm() relies on that when it picks its source.
    if (!m_password) {
        m_passwordField = makeAuthField(QStringLiteral("stepUpPassword"), l.text(l10n::key::masterPassword),
                                        QStringLiteral("lock"), true);
        connect(m_passwordField, &QLineEdit::returnPressed, this,
                [this] { m_tasks.start(confirm(), "confirm"); });
        body()->addWidget(m_passwordField);
    }
    m_codeField = makeCodeField(QStringLiteral("stepUpCode"), 6, false, l.text(l10n::key::stepUpCodeLabel));
    connect(m_codeField, &QLineEdit::returnPressed, this, [this] { m_tasks.start(confirm(), "confirm"); });
    body()->addWidget(m_codeField);
    m_fieldError = makeErrorText(QStringLiteral("stepUpFieldError"));
    body()->addWidget(m_fieldError);
    m_error = makeErrorText(QStringLiteral("stepUpError"));
    body()->addWidget(m_error);

    // The empty QVariant cannot be converted to a map, which is how obtain() recognises a cancel.
    auto* cancel = dialogButton(l.text(l10n::key::cancel), QVariant(), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("stepUpCancel"));
    // The typed password is kept from a stray click, not from Escape: that cancels as the button does.
    pressOnEscape(cancel);
    m_cancel = cancel;
    addAction(m_cancel);
    m_confirm =
        new PrimaryButton(l.text(l10n::key::confirm), [this] { m_tasks.start(confirm(), "confirm"); });
    m_confirm->setObjectName(QStringLiteral("stepUpConfirm"));
    addAction(m_confirm);

    // With the password given the code is what is missing; otherwise the account's flag says.
    setAskCode(m_password.has_value() || m_session.twoFaEnabled());
    if (m_passwordField) {
        m_passwordField->setFocus();
    } else {
        m_codeField->setFocus();
    }
}

StepUpDialog::~StepUpDialog()
{
    if (m_password) {
        m_password->fill(QChar(u'\0'));
    }
    clearSecretField(m_passwordField);
}

void StepUpDialog::setAskCode(bool ask)
{
    const auto l = AppLocalizations::of(this);
    m_askCode = ask;
    m_message->setText(ask ? l.text(l10n::key::stepUpMessageTwoFa) : l.text(l10n::key::stepUpMessage));
    m_codeField->setVisible(ask);
    // With a password field present the focus stays where the user is; otherwise the code is the
    // one thing left to type.
    if (ask && !m_passwordField) {
        m_codeField->setFocus();
    }
}

void StepUpDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_confirm->setLoading(busy);
    m_confirm->setEnabled(!busy);
    m_cancel->setEnabled(!busy);
    if (m_passwordField) {
        m_passwordField->setEnabled(!busy);
    }
    m_codeField->setEnabled(!busy);
}

QCoro::Task<> StepUpDialog::confirm()
{
    // Enter in either field and the button all start confirm(), so a second start during a running
    // request is dropped.
    if (m_busy) {
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    std::optional<QString> invalid;
    // One message at a time, the password first. The code is checked only when it is asked for,
    // since its field is hidden otherwise.
    if (m_passwordField && m_passwordField->text().isEmpty()) {
        invalid = l.text(l10n::key::passwordRequired);
    } else if (m_askCode && !isSixDigitCode(m_codeField->text())) {
        invalid = l.text(l10n::key::stepUpCodeRequired);
    }
    setErrorText(m_fieldError, invalid);
    if (invalid) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    setBusy(true);
    setErrorText(m_error, std::nullopt);
    QString password = m_password ? *m_password : m_passwordField->text();
    const std::optional<QString> code =
        m_askCode ? std::optional<QString>(m_codeField->text().trimmed()) : std::nullopt;
    const Attempt<std::optional<QString>> stepUp =
        co_await attempt(m_session.stepUp(m_action, password, code));
    // Overwrites the local copy only: m_password keeps its own text, so another try after a
    // failure still has it. This touches no member and can stand before the check that the dialog
    // is still there.
    password.fill(QChar(u'\0'));
    alive.check();
    if (!stepUp.failure) {
        // The token may be absent although the call succeeded. It then travels as a null value
        // inside the map, which keeps it apart from a cancel.
        const std::optional<QString>& token = *stepUp.value;
        closeRoute(this, QVariantMap{{QStringLiteral("token"), token ? QVariant(*token) : QVariant()}});
        co_return;
    }
    // Comes before setAskCode(), which may focus the code field: a disabled field cannot take the
    // focus.
    setBusy(false);
    if (failureIs<StepUpTwoFaRequired>(stepUp.failure)) {
        setAskCode(true);
        co_return;
    }
    const auto api = failureAs<ApiException>(stepUp.failure);
    setErrorText(m_error, api && api->isStepUpFailed() ? l.text(l10n::key::apiErrorStepUpFailed)
                                                       : accountErrorText(stepUp.failure, l));
}

QCoro::Task<std::optional<StepUpOutcome>> StepUpDialog::obtain(QWidget* context, SessionManager& session,
                                                               QString action,
                                                               std::optional<QString> password)
{
    QPointer<QWidget> ctx(context);
    // Only StepUpTwoFaRequired leads on to the dialog; other exceptions from this silent try go to
    // the caller.
    if (password && !session.twoFaEnabled()) {
        try {
            const auto token = co_await session.stepUp(action, *password);
            co_return StepUpOutcome{token};
        } catch (const StepUpTwoFaRequired&) {
            // A code is needed after all: the dialog asks for it.
        }
    }
    // The context may have been deleted during the wait above. Without it, or without a navigator,
    // the answer is the same as for a cancel.
    if (!ctx || !Navigator::of(ctx)) {
        co_return std::nullopt;
    }
    // The context is passed as parent because the constructor looks up the title through it; the
    // dialog is detached again before it goes to showDialog().
    auto* dialog = new StepUpDialog(session, action, password, ctx);
    dialog->setParent(nullptr);
    const RouteResult result = co_await showDialog(ctx, dialog, false);
    if (!result || !result->canConvert<QVariantMap>()) {
        co_return std::nullopt;
    }
    const QVariant token = result->toMap().value(QStringLiteral("token"));
    co_return StepUpOutcome{token.isNull() ? std::nullopt : std::optional<QString>(token.toString())};
}

} // namespace quorvan
