/*
 * Tells the user that the account is gone and then clears this device. The dialog comes first and
 * is waited for; the remote sign-out, the word to the sharing contacts and the wipes follow one
 * after another, and the application reset comes last. services.wipe and services.auth must be
 * set, while a null session just skips the remote sign-out.
 */
#include "widgets/account/account_deleted_dialog.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPointer>

namespace quorvan {

Q_LOGGING_CATEGORY(lcAccountDeleted, "quorvan.accountdeleted")

QWidget* makeAccountDeletedDialog(const AppLocalizations& l, const QString& title, const QString& message)
{
    const auto& scheme = currentTheme().scheme;
    auto* titleRow = new QWidget;
    auto* row = new QHBoxLayout(titleRow);
    auto* icon = new IconLabel(QStringLiteral("warning"), 24);
    icon->setColor(scheme.onError);
    row->addWidget(icon);
    row->addSpacing(8);
    // The colour rule may run after this function has returned, so it holds its own copy of the
    // colour. It ignores the theme it is given.
    const QColor onError = scheme.onError;
    row->addWidget(new ThemedLabel(
                       title, TextRole::titleLarge, [onError](const AppTheme&) { return onError; }, 700),
                   1);
    auto* body = new ThemedLabel(message, TextRole::bodyMedium);
    body->setWordWrap(true);
    body->setObjectName(QStringLiteral("accountDeletedMessage"));
    auto* dialog = new HeaderDialog(titleRow, scheme.error, body, QMargins(24, 24, 24, 24),
                                    {dialogButton(l.text(l10n::key::ok), true)});
    dialog->setObjectName(QStringLiteral("accountDeletedDialog"));
    return dialog;
}

QCoro::Task<> showAccountDeletedAndRestart(QWidget* context, SignInServices services,
                                           std::optional<QString> title, std::optional<QString> message)
{
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    auto* dialog = makeAccountDeletedDialog(l, title.value_or(l.text(l10n::key::accountDeletedTitle)),
                                            message.value_or(l.text(l10n::key::accountDeletedMessage)));
    // Without a navigator the dialog cannot be shown and has no owner, so it is deleted here; the
    // clean-up below still runs.
    if (Navigator::of(context)) {
        co_await showDialog(context, dialog, false);
    } else {
        delete dialog;
    }
    if (!ctx) {
        co_return;
    }
    QWidget* root = ctx->window();
    // The window is guarded apart from ctx: the context may go during the steps below while the
    // window, which the reset needs, lives on.
    QPointer<QWidget> rootGuard(root);
    // Takes the task by value so that the coroutine owns it while waiting. Exceptions derived from
    // std::exception are logged and end here, which lets the next step run.
    const auto step = [](QCoro::Task<> task, const char* what) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception& error) {
            qCWarning(lcAccountDeleted).noquote()
                << QString::fromLatin1(what) + QString::fromUtf8(error.what());
        }
    };
    if (services.session) {
        co_await step(services.session->logoutRemote(),
                      "AccountDeletedDialog: sign-out after account deletion failed: ");
    }
    // The account is gone for good: the people this device shares with are told, as its deletion
    // on another device tells them.
    co_await step(services.wipe->endSharingConnections(),
                  "AccountDeletedDialog: telling the sharing contacts failed: ");
    co_await step(services.wipe->wipeSyncData(), "AccountDeletedDialog: local data wipe failed: ");
    co_await step(services.auth->clearAllAuthData(), "AccountDeletedDialog: clearing account data failed: ");
    if (rootGuard) {
        services.wipe->resetApp(root);
    }
}

} // namespace quorvan
