/*
 * Shows a dialog for the sign-in code and passes the typed text to the session along with the
 * pre-auth token. A rejected code loops back to a new dialog with the same token. The coroutine
 * yields true once a reply carries a session token, and false on cancel, a destroyed context
 * widget or any other API error.
 */
#include "ui/screens/second_factor_prompt.h"

#include "core/services/session_manager.h"
#include "data/api/services/api_exception.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"
#include "ui/common/house_dialogs.h"
#include "ui/common/snack_bar.h"
#include "ui/common/themed_label.h"

#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace quorvan {

QCoro::Task<bool> promptSecondFactor(QWidget* context, SessionManager* session, QString preAuthToken)
{
    // The widget can be destroyed while either co_await is suspended; this pointer then turns
    // null, so test it after each one before using the context.
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    for (;;) {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        auto* hint = new ThemedLabel(l.text(l10n::key::twoFaVerifyInstruction));
        hint->setWordWrap(true);
        column->addWidget(hint);
        auto* code = new QLineEdit;
        code->setObjectName(QStringLiteral("secondFactorCode"));
        code->setMaxLength(8);
        column->addWidget(code);
        QPointer<QLineEdit> field(code);
        const RouteResult answer = co_await AppDialog::show(
            context, l.text(l10n::key::twoFaVerifyTitle), content,
            {dialogButton(l.text(l10n::key::cancel), false, ButtonTone::muted), dialogButton(l.text(l10n::key::verify), true)},
            false);
        if (!ctx || !answer || !answer->toBool()) {
            co_return false;
        }
        const QString typed = field ? field->text().trimmed() : QString();
        try {
            const LoginResponse reply = co_await session->verify2FALogin(typed, preAuthToken);
            co_return reply.sessionToken.has_value();
        } catch (const ApiException& error) {
            // Only INVALID_CODE earns another round; exceptions other than ApiException pass
            // through to the awaiting caller.
            if (!ctx || error.code() != QLatin1String("INVALID_CODE")) {
                co_return false;
            }
            AppSnackBar::showError(ctx, l.text(l10n::key::twoFaVerificationFailed));
        }
    }
}

} // namespace quorvan
