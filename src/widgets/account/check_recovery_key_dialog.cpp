/*
 * Asks for a recovery key and reports whether it is the right one, in a dialog that goes one way
 * from an input form to a result view. Enter and the button both start check(), which turns away
 * empty or malformed text on the spot, locks the form and awaits a RecoveryKeyChecker. Its
 * RecoveryCheckResult goes to showResult(), which hides the form and builds icon, text and notes
 * in its place. m_checking keeps a second run from starting while one is under way. The typed key
 * is cleared from the field once a result shows, and again on destruction.
 */
#include "widgets/account/check_recovery_key_dialog.h"

#include "account_api/services/auth_api_service.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "store/repositories/settings_store.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

CheckRecoveryKeyDialog::CheckRecoveryKeyDialog(SignInServices services, QWidget* parent)
    : AccountDialogFrame(QStringLiteral("key"),
                         AppLocalizations::of(parent).text(l10n::key::checkRecoveryKey), 350, std::nullopt,
                         parent),
      m_services(std::move(services))
{
    setObjectName(QStringLiteral("checkRecoveryKeyDialog"));
    const auto l = AppLocalizations::of(this);
    m_input = new QWidget;
    auto* column = new QVBoxLayout(m_input);
    column->setContentsMargins(0, 0, 0, 0);
    auto* intro = new ThemedLabel(l.text(l10n::key::checkRecoveryKeyIntro));
    intro->setWordWrap(true);
    column->addWidget(intro);
    m_field = new QLineEdit;
    m_field->setObjectName(QStringLiteral("checkRecoveryKeyField"));
    m_field->setPlaceholderText(l.text(l10n::key::recoveryKey));
    m_field->setMinimumHeight(44);
    m_field->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    // textEdited fires for the user's edits but not for setText(), so the handler does not call
    // itself. setText() moves the cursor to the end, hence the saved position: typing "b" into
    // "AC" after the A gives "AbC" with the cursor at 2, and it is at 2 again in "ABC".
    connect(m_field, &QLineEdit::textEdited, m_field, [field = m_field](const QString& text) {
        const int cursor = field->cursorPosition();
        field->setText(text.toUpper());
        field->setCursorPosition(cursor);
    });
    connect(m_field, &QLineEdit::returnPressed, this, [this] { m_tasks.start(check(), "check"); });
    column->addWidget(m_field);
    auto* hint = new ThemedLabel(l.text(l10n::key::recoveryCodeHint), TextRole::bodySmall);
    hint->setWordWrap(true);
    column->addWidget(hint);
    m_fieldError = makeErrorText(QStringLiteral("checkRecoveryKeyError"));
    column->addWidget(m_fieldError);
    body()->addWidget(m_input);
    auto* cancel = dialogButton(l.text(l10n::key::cancel), QVariant(), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("checkRecoveryKeyCancel"));
    m_cancel = cancel;
    addAction(cancel);
    m_check = new PrimaryButton(l.text(l10n::key::checkRecoveryKeyAction),
                                [this] { m_tasks.start(check(), "check"); });
    m_check->setObjectName(QStringLiteral("checkRecoveryKeyRun"));
    addAction(m_check);
    m_field->setFocus();
}

// Covers a dialog closed before any result, when the typed key is still in the field.
CheckRecoveryKeyDialog::~CheckRecoveryKeyDialog()
{
    clearSecretField(m_field);
}

// A verdict in isCorrect wins over any failure. Without a verdict the failure picks the text, and
// a result with neither reads as corruptBlob, so there is a text for every result.
QString CheckRecoveryKeyDialog::resultText(const RecoveryCheckResult& result, const AppLocalizations& l)
{
    if (result.isCorrect) {
        return *result.isCorrect ? l.text(l10n::key::recoveryKeyCheckCorrect)
                                 : l.text(l10n::key::recoveryKeyCheckIncorrect);
    }
    switch (result.failure.value_or(RecoveryCheckFailure::corruptBlob)) {
    case RecoveryCheckFailure::invalidFormat:
        return l.text(l10n::key::recoveryCodeInvalidFormat);
    case RecoveryCheckFailure::noKitConfigured:
        return l.text(l10n::key::recoveryKeyCheckNoKit);
    case RecoveryCheckFailure::unavailableOffline:
        return l.text(l10n::key::recoveryKeyCheckUnavailableOffline);
    case RecoveryCheckFailure::unauthenticated:
        return l.text(l10n::key::recoveryKeyCheckSessionExpired);
    // Leaves the switch for the shared return below, which also serves as the text for a value no
    // case names.
    case RecoveryCheckFailure::corruptBlob:
        break;
    }
    return l.text(l10n::key::recoveryKeyCheckCorrupt);
}

// Both early returns for bad input leave the form enabled, so the user can correct the key and try
// again. Past them the form stays locked until showResult() replaces it.
QCoro::Task<> CheckRecoveryKeyDialog::check()
{
    if (m_checking) {
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    const QString typed = m_field->text().trimmed();
    if (typed.isEmpty()) {
        setErrorText(m_fieldError, l.text(l10n::key::recoveryCodeRequired));
        co_return;
    }
    if (!RecoveryKeyService::isValidRecoveryKey(typed)) {
        setErrorText(m_fieldError, l.text(l10n::key::recoveryCodeInvalidFormat));
        co_return;
    }
    setErrorText(m_fieldError, std::nullopt);
    // Taken before the await, because the dialog can go away while the checker runs; alive.check()
    // then stands ahead of the first use of a member.
    const auto alive = m_tasks.guard();
    m_checking = true;
    m_check->setLoading(true);
    m_check->setEnabled(false);
    m_cancel->setEnabled(false);
    m_field->setEnabled(false);
    // This result stands when the settings or the API are missing: the user reads that the check
    // is unavailable offline, and no checker runs.
    RecoveryCheckResult result = RecoveryCheckResult::unavailable(RecoveryCheckFailure::unavailableOffline);
    if (m_services.settings && m_services.api) {
        // The checker may ask for the session at any point of the awaited run. Through the
        // QPointer a session destroyed meanwhile counts as having no remote session.
        QPointer<SessionManager> session(m_services.session);
        RecoveryKeyChecker checker(
            *m_services.settings, *m_services.api,
            [session] { return session && session->hasRemoteSession(); }, m_services.auth->recoveryKeys());
        result = co_await checker.check(typed);
    }
    alive.check();
    // The controls are not enabled again here, since showResult() hides them.
    m_checking = false;
    showResult(result);
}

void CheckRecoveryKeyDialog::showResult(const RecoveryCheckResult& result)
{
    const auto l = AppLocalizations::of(this);
    clearSecretField(m_field);
    m_input->hide();
    m_cancel->hide();
    m_check->hide();
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    const auto& scheme = currentTheme().scheme;
    // The neutral icon and colour stay when there is no verdict, so a failed check does not look
    // like a wrong key. Only true or false in isCorrect changes them.
    QString icon = QStringLiteral("info_outline");
    QColor color = scheme.onSurfaceVariant;
    if (result.isCorrect) {
        icon = *result.isCorrect ? QStringLiteral("check_circle") : QStringLiteral("cancel");
        color = *result.isCorrect ? scheme.primary : scheme.error;
    }
    auto* glyph = new IconLabel(icon, 40);
    glyph->setColor(color);
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    auto* text = new ThemedLabel(resultText(result, l), TextRole::bodyLarge);
    text->setObjectName(QStringLiteral("recoveryCheckResult"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    // The creation date comes from the service, so it is left out for a result judged from the
    // local copy. A date that does not parse drops the line and leaves the verdict standing.
    if (result.source != RecoveryCheckSource::local && result.serverCreatedAt) {
        const QDateTime created = QDateTime::fromString(*result.serverCreatedAt, Qt::ISODateWithMs);
        if (created.isValid()) {
            auto* line = new ThemedLabel(
                l.format(l10n::key::recoveryKeyCheckLatestCreated,
                         FormatUtils::formatDateTime(FormatContext::current(), created.toLocalTime())),
                TextRole::bodySmall);
            line->setObjectName(QStringLiteral("recoveryCheckCreated"));
            line->setWordWrap(true);
            column->addWidget(line);
        }
    }
    if (result.source == RecoveryCheckSource::local) {
        auto* note = new ThemedLabel(l.text(l10n::key::recoveryKeyCheckOfflineNote), TextRole::bodySmall);
        note->setWordWrap(true);
        column->addWidget(note);
    }
    body()->addWidget(view);
    // The button carries no value, as show() returns none to its caller.
    auto* close = dialogButton(l.text(l10n::key::close), QVariant());
    close->setObjectName(QStringLiteral("checkRecoveryKeyClose"));
    addAction(close);
}

QCoro::Task<> CheckRecoveryKeyDialog::show(QWidget* context, SignInServices services)
{
    if (!context || !Navigator::of(context)) {
        co_return;
    }
    // The context is the parent during construction because the constructor looks up its texts
    // through it. The dialog is detached before showDialog() receives it.
    auto* dialog = new CheckRecoveryKeyDialog(std::move(services), context);
    dialog->setParent(nullptr);
    co_await showDialog(context, dialog, false);
}

} // namespace quorvan
