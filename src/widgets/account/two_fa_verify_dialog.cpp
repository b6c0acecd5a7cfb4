/*
 * Asks for the authenticator code that completes a sign-in already begun, identified by the
 * pre-auth token. The widgets are built once, and refresh() sets their state from m_verifying,
 * m_signInExpired, m_error and the wait in m_wait, which calls refresh() itself. verify() sends
 * the code and either closes the route with true or sorts the failure into a wait, a wrong code,
 * an ended sign-in or another error.
 */
#include "widgets/account/two_fa_verify_dialog.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "services/app/session_manager.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

TwoFaVerifyDialog::TwoFaVerifyDialog(SessionManager& session, QString preAuthToken, QWidget* parent)
    : AccountDialogFrame(QStringLiteral("shield"),
                         AppLocalizations::of(parent).text(l10n::key::twoFactorAuth), 350, std::nullopt,
                         parent),
      m_session(session), m_preAuthToken(std::move(preAuthToken)), m_wait([this] { refresh(); })
{
    setObjectName(QStringLiteral("twoFaVerifyDialog"));
    const auto l = AppLocalizations::of(this);
    auto* instruction = new ThemedLabel(l.text(l10n::key::enterAuthenticatorCodeInstruction));
    instruction->setWordWrap(true);
    body()->addWidget(instruction);
    m_code = makeCodeField(QStringLiteral("twoFaCode"), 6, true, QStringLiteral("000000"));
    connect(m_code, &QLineEdit::returnPressed, this, [this] { m_tasks.start(verify(), "verify"); });
    body()->addWidget(m_code);
    auto* trustRow = new QHBoxLayout;
    auto* trust = new AppCheckbox(false, [this](bool on) { m_trust = on; });
    trust->setObjectName(QStringLiteral("trustDevice"));
    trustRow->addWidget(trust);
    auto* trustLabel = new ThemedLabel(l.text(l10n::key::trustDeviceLabel));
    trustLabel->setPixelSize(13);
    trustRow->addWidget(trustLabel, 1);
    body()->addLayout(trustRow);
    m_errorBox = new ErrorBox;
    body()->addWidget(m_errorBox);
    m_countdownSlot = new QWidget;
    auto* slot = new QVBoxLayout(m_countdownSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    body()->addWidget(m_countdownSlot);

    auto* cancel = dialogButton(l.text(l10n::key::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("twoFaCancel"));
    m_cancel = cancel;
    addAction(cancel);
    m_verify = new PrimaryButton(l.text(l10n::key::verify), [this] { m_tasks.start(verify(), "verify"); });
    m_verify->setObjectName(QStringLiteral("twoFaVerify"));
    addAction(m_verify);
    // Must come after all widgets are made, since refresh() uses the buttons, the error box and
    // the countdown slot without testing them.
    refresh();
    // The field itself is the timer's context, so the captured pointer is not used once the field
    // has been destroyed.
    QTimer::singleShot(100, m_code, [code = m_code] { code->setFocus(); });
}

void TwoFaVerifyDialog::refresh()
{
    const bool waiting = m_wait.isWaiting();
    m_verify->setLoading(m_verifying);
    m_verify->setEnabled(!m_verifying && !waiting && !m_signInExpired);
    // The service may take the code at any moment: the sign-in waits for its answer.
    m_cancel->setEnabled(!m_verifying);
    // During a wait the countdown takes the place of the error text.
    m_errorBox->setText(waiting ? std::nullopt : m_error);
    // Acts only when a wait begins or ends, so repeated calls during one wait keep the same
    // countdown and do not add a second.
    if (waiting && !m_countdown) {
        m_countdown = m_wait.makeCountdown();
        m_countdownSlot->layout()->addWidget(m_countdown);
    } else if (!waiting && m_countdown) {
        m_countdown->deleteLater();
        m_countdown = nullptr;
    }
}

QCoro::Task<> TwoFaVerifyDialog::verify()
{
    // The same three conditions that disable the button, repeated because Enter in the code field
    // gets here without it.
    if (m_wait.isWaiting() || m_verifying || m_signInExpired) {
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    const QString code = m_code->text().trimmed();
    if (code.size() != 6) {
        m_error = l.text(l10n::key::enterSixDigitCode);
        refresh();
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_verifying = true;
    m_error.reset();
    refresh();
    // No value is sent unless the box is ticked, so a device is not trusted by default.
    const std::optional<QString> trust =
        m_trust ? std::optional<QString>(QStringLiteral("30d")) : std::nullopt;
    const std::exception_ptr failure =
        (co_await attempt(m_session.verify2FALogin(code, m_preAuthToken, trust))).failure;
    alive.check();
    if (!failure) {
        AppSnackBar::showSuccess(this, l.text(l10n::key::verificationSuccess));
        // m_verifying stays true on success, which keeps both buttons disabled while the dialog
        // closes.
        closeRoute(this, true);
        co_return;
    }
    m_verifying = false;
    // start() answers whether this failure calls for a wait. If so, the countdown says all there
    // is to say and the failure is not turned into an error text.
    if (m_wait.start(failure)) {
        m_error.reset();
        refresh();
        co_return;
    }
    const auto api = failureAs<ApiException>(failure);
    if (!api) {
        m_error = l.format(l10n::key::verificationFailed, accountErrorText(failure, l));
    } else if (isWrongCodeError(*api)) {
        m_error = l.text(l10n::key::verificationCodeInvalid);
    } else if (api->statusCode() == 401) {
        // The sign-in this code belongs to is gone (expired or tried too often); another
        // code cannot help.
        m_signInExpired = true;
        m_error = l.text(l10n::key::apiErrorUnauthorized);
    } else {
        m_error = accountErrorText(failure, l);
    }
    refresh();
}

QCoro::Task<bool> TwoFaVerifyDialog::show(QWidget* context, SessionManager& session, QString preAuthToken)
{
    if (!context || !Navigator::of(context)) {
        co_return false;
    }
    auto* dialog = new TwoFaVerifyDialog(session, std::move(preAuthToken), context);
    // The parent was needed for looking up the title's language during construction; showDialog()
    // gets the dialog without one.
    dialog->setParent(nullptr);
    const RouteResult result = co_await showDialog(context, dialog, false);
    co_return result && result->toBool();
}

} // namespace quorvan
