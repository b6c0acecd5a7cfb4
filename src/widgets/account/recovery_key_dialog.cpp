/*
 * Generates a recovery key as the dialog is built, has the user keep a copy, then stores the key
 * in wrapped form. Button clicks start the coroutines copy(), downloadPdf() and save() on one task
 * scope. They change flags such as m_copied, m_pdfSaved and m_saving and then call refresh(),
 * which derives from them what is visible and enabled. Copying the key or saving the kit reveals
 * the tick, the tick enables Save, and save() wraps the key locally before it uploads the result.
 * The three coroutines take a guard before their first wait and check it before they touch the
 * dialog again.
 */
#include "widgets/account/recovery_key_dialog.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/auth_service.h"
#include "services/app/clipboard_guard.h"
#include "services/app/pdf_service.h"
#include "services/app/session_manager.h"
#include "widgets/account/step_up_dialog.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Two buttons side by side while the dialog has its full width, one above the other on a
// narrow window.
class ButtonPair : public QWidget {
  public:
    ButtonPair(QWidget* first, QWidget* second) : m_row(new QBoxLayout(QBoxLayout::LeftToRight, this))
    {
        setObjectName(QStringLiteral("recoveryKeyButtons"));
        m_row->setContentsMargins(0, 0, 0, 0);
        m_row->addWidget(first);
        m_row->addWidget(second);
    }
    bool stacked() const { return m_row->direction() == QBoxLayout::TopToBottom; }

  protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // The limit itself counts as wide: at 400 the buttons stand side by side, at 399 they
        // stack.
        const auto direction = width() >= 400 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (m_row->direction() != direction) {
            m_row->setDirection(direction);
        }
    }

  private:
    QBoxLayout* m_row;
};

} // namespace

// The title is looked up through the parent because the base is constructed first, before this
// dialog can serve as a widget. The key is made once per dialog, so a retried save stores the same
// key that was copied or printed before.
RecoveryKeyDialog::RecoveryKeyDialog(SignInServices services, QWidget* parent)
    : AccountDialogFrame(QStringLiteral("key"), AppLocalizations::of(parent).text(l10n::key::recoveryKey),
                         400, std::nullopt, parent),
      m_services(std::move(services)), m_key(RecoveryKeyService::generateRecoveryKey())
{
    setObjectName(QStringLiteral("recoveryKeyDialog"));
    const auto l = AppLocalizations::of(this);
    auto* warning = new ErrorBox;
    warning->setText(l.text(l10n::key::recoveryKeyInstruction));
    body()->addWidget(warning);
    auto* key = new ThemedLabel(RecoveryKeyService::formatRecoveryKey(m_key), TextRole::titleMedium, {}, 700);
    key->setObjectName(QStringLiteral("recoveryKeyText"));
    key->setFont(QFont(QStringLiteral("monospace")));
    key->setAlignment(Qt::AlignCenter);
    key->setWordWrap(true);
    // Text marked with the mouse and copied from the label does not pass through copy(), so it
    // does not reveal the tick.
    key->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body()->addWidget(key);
    m_copy = new QPushButton(l.text(l10n::key::copy));
    m_copy->setObjectName(QStringLiteral("copyRecoveryKey"));
    connect(m_copy, &QPushButton::clicked, this, [this] { m_tasks.start(copy(), "copy"); });
    m_pdf = new QPushButton(l.text(l10n::key::downloadPdf));
    m_pdf->setObjectName(QStringLiteral("downloadRecoveryKit"));
    connect(m_pdf, &QPushButton::clicked, this, [this] { m_tasks.start(downloadPdf(), "recovery kit"); });
    body()->addWidget(new ButtonPair(m_copy, m_pdf));
    m_note = new ThemedLabel(l.text(l10n::key::saveCopyDownloadFirst), TextRole::bodySmall,
                             [](const AppTheme& t) { return t.scheme.error; });
    m_note->setWordWrap(true);
    body()->addWidget(m_note);
    m_tickRow = new QWidget;
    auto* tick = new QHBoxLayout(m_tickRow);
    tick->setContentsMargins(0, 0, 0, 0);
    auto* box = new AppCheckbox(false, [this](bool on) {
        m_ticked = on;
        refresh();
    });
    box->setObjectName(QStringLiteral("savedRecoveryKeyTick"));
    tick->addWidget(box);
    tick->addWidget(new ThemedLabel(l.text(l10n::key::iHaveSavedRecoveryKey)), 1);
    body()->addWidget(m_tickRow);
    m_uploadErrorText = makeErrorText(QStringLiteral("recoveryKeyUploadError"));
    body()->addWidget(m_uploadErrorText);
    // Closing without saving is always possible, from the header.
    addCloseButton(QVariant());
    m_save = new PrimaryButton(l.text(l10n::key::saveRecoveryKeyAction),
                               [this] { m_tasks.start(save(), "save"); });
    m_save->setObjectName(QStringLiteral("saveRecoveryKey"));
    addAction(m_save);
    // Must come after the widgets are made: refresh() uses the buttons, the note, the tick row and
    // the error text without testing them for null.
    refresh();
}

RecoveryKeyDialog::~RecoveryKeyDialog()
{
    // Overwrites the characters before the string releases its buffer. The reference handed out by
    // recoveryKey() is valid only while the dialog exists.
    m_key.fill(QChar(u'\0'));
}

void RecoveryKeyDialog::refresh()
{
    const auto l = AppLocalizations::of(this);
    // One kept copy, of either kind, is enough. Neither flag is ever cleared, and the tick stays
    // hidden until one is set, so save() can test m_ticked alone.
    const bool kept = m_copied || m_pdfSaved;
    m_copy->setText(m_copied ? l.text(l10n::key::copied) : l.text(l10n::key::copy));
    m_pdf->setEnabled(!m_writingPdf);
    m_note->setVisible(!kept);
    m_tickRow->setVisible(kept);
    m_save->setVisible(kept);
    m_save->setLoading(m_saving);
    m_save->setEnabled(m_ticked && !m_saving);
    setErrorText(m_uploadErrorText, m_uploadError);
}

QCoro::Task<> RecoveryKeyDialog::copy()
{
    const auto alive = m_tasks.guard();
    if (m_services.clipboard) {
        // Takes the bare key, while the label shows the form made by formatRecoveryKey().
        co_await m_services.clipboard->copy(m_key);
    } else {
        QGuiApplication::clipboard()->setText(m_key);
    }
    alive.check();
    // Set only after the wait: if the clipboard call throws, the key does not count as kept.
    m_copied = true;
    const AppLocalizations l = AppLocalizations::of(this);
    AppSnackBar::showSuccess(this, copyNotice(l, l.text(l10n::key::recoveryKeyCopied), m_services.clipboard));
    refresh();
}

QCoro::Task<> RecoveryKeyDialog::downloadPdf()
{
    // The flag is set before the first wait, so a second start while a kit is being written ends
    // here.
    if (m_writingPdf) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    m_writingPdf = true;
    refresh();
    try {
        RecoveryKitDetails details = PdfService::thisDeviceDetails();
        details.userEmail = co_await m_services.auth->getUserEmail();
        alive.check();
        QByteArray pdf =
            co_await m_services.pdf->generateRecoveryKitPdf(QDateTime::currentDateTime(), l, m_key, details);
        alive.check();
        // The milliseconds in the name give a later download a different default name from an
        // earlier one.
        const QString name =
            QStringLiteral("quorvan_recovery_kit_%1.pdf").arg(QDateTime::currentMSecsSinceEpoch());
        const QString title = l.text(l10n::key::saveRecoveryKit);
        const auto path = m_services.saveFile ? m_services.saveFile(this, title, name, pdf)
                                              : saveOwnerOnlyWithDialog(this, title, name, pdf,
                                                                        QStringLiteral("PDF (*.pdf)"));
        // The document was made from the key, so its bytes are overwritten once the save call has
        // returned, whether or not a file was written.
        pdf.fill('\0');
        // No path means the user cancelled. m_pdfSaved keeps its value then, so a kit saved
        // earlier still counts.
        if (!path) {
            AppSnackBar::show(this, l.text(l10n::key::downloadCancelled));
        } else {
            m_pdfSaved = true;
            AppSnackBar::showSuccess(this, l.text(l10n::key::recoveryKitSaved));
        }
    } catch (const std::exception&) {
        alive.check();
        AppSnackBar::showError(
            this, l.format(l10n::key::savePdfFailed, accountErrorText(std::current_exception(), l)));
    }
    // Success, cancelling and a reported error all meet here, which enables the button again.
    m_writingPdf = false;
    refresh();
}

// Tells two empty results apart: no outcome sets cancelled, while an outcome without a token
// leaves it false and the caller goes on with no token. The reference must outlive the wait, which
// the locals in save() do.
QCoro::Task<std::optional<QString>> RecoveryKeyDialog::stepUpToken(bool& cancelled)
{
    const auto outcome =
        co_await StepUpDialog::obtain(this, *m_services.session, QStringLiteral("recovery_key"));
    cancelled = !outcome.has_value();
    co_return outcome ? outcome->stepUpToken : std::nullopt;
}

QCoro::Task<> RecoveryKeyDialog::save()
{
    if (m_saving || !m_ticked) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    SessionManager* session = m_services.session;
    // Read once, so that the steps below agree. show() requires a remote session, but without one
    // here the key is wrapped on this device and the dialog closes with no upload.
    const bool remote = session && session->hasRemoteSession();
    m_saving = true;
    m_uploadError.reset();
    refresh();
    try {
        std::optional<QString> token;
        if (remote) {
            const auto existing = co_await session->getRemoteEncryptedRecoveryKey();
            alive.check();
            // Replacing a key the account already holds needs the step-up first. Asking before
            // setupRecoveryKey() means that cancelling leaves the key on this device as it was.
            if (existing && !existing->encryptedRecoveryKey.isEmpty()) {
                bool cancelled = false;
                token = co_await stepUpToken(cancelled);
                alive.check();
                if (cancelled) {
                    m_saving = false;
                    refresh();
                    co_return;
                }
            }
        }
        // Has to precede the upload, which sends the wrapped key and salt returned here; m_key
        // itself is not among the upload's arguments.
        const auto wrapped = co_await m_services.auth->setupRecoveryKey(m_key);
        alive.check();
        if (!wrapped) {
            m_saving = false;
            refresh();
            AppSnackBar::showError(this, l.text(l10n::key::recoveryKeySetupFailed));
            co_return;
        }
        if (remote) {
            const RecoveryWrappedKey copy{wrapped->value(QStringLiteral("encryptedDataKey")).toString(),
                                          wrapped->value(QStringLiteral("salt")).toString()};
            const auto createdAt = co_await m_services.auth->getRecoveryKeyCreatedAt();
            // Falls back to the current time when no creation time is stored. The text is in UTC
            // with milliseconds and ends in Z.
            const QString created =
                createdAt.value_or(QDateTime::currentDateTimeUtc()).toUTC().toString(Qt::ISODateWithMs);
            // The failure is kept as a value because C++ forbids co_await inside a catch handler,
            // and the step-up below has to be awaited.
            Attempt<void> upload =
                co_await attempt(session->updateRecoveryKey(copy.toCombinedForm(), created, token));
            // The service may ask for a step-up even if none was made above, or refuse the token.
            // There is one more try with a new token; if the user cancels, upload still holds the
            // first failure and is reported below as a sync error.
            if (const auto api = failureAs<ApiException>(upload.failure); api && api->isStepUpRequired()) {
                alive.check();
                bool cancelled = false;
                token = co_await stepUpToken(cancelled);
                alive.check();
                if (!cancelled) {
                    upload =
                        co_await attempt(session->updateRecoveryKey(copy.toCombinedForm(), created, token));
                }
            }
            alive.check();
            if (const std::exception_ptr& failure = upload.failure) {
                // The key protects this device's copy only; the account keeps the previous one
                // until an upload goes through, so the dialog stays with a retry.
                m_saving = false;
                m_uploadError = l.format(l10n::key::serverSyncFailed, accountErrorText(failure, l));
                refresh();
                co_return;
            }
        }
        AppSnackBar::showSuccess(this, l.text(l10n::key::recoveryKeySetupSuccess));
        // Closes with true, whereas the header's close button carries an empty value.
        closeRoute(this, true);
    } catch (const std::exception&) {
        alive.check();
        m_saving = false;
        refresh();
        AppSnackBar::showError(this, l.text(l10n::key::error) + QStringLiteral(": ") +
                                         accountErrorText(std::current_exception(), l));
    }
}

QCoro::Task<> RecoveryKeyDialog::show(QWidget* context, SignInServices services)
{
    // Returns silently without a context, a navigator or the auth service, which save() uses
    // without a null test.
    if (!context || !Navigator::of(context) || !services.auth) {
        co_return;
    }
    if (!services.session || !services.session->hasRemoteSession()) {
        co_await OfflineAlertWidget::show(
            context, AppLocalizations::of(context).text(l10n::key::connectInternetToGenerateKey));
        co_return;
    }
    auto* dialog = new RecoveryKeyDialog(std::move(services), context);
    // The parent was needed while constructing, for the texts; it is removed before the dialog
    // goes to showDialog().
    dialog->setParent(nullptr);
    co_await showDialog(context, dialog, false);
}

} // namespace quorvan
