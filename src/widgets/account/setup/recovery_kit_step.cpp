/*
 * Walks the user through keeping a recovery key. The key itself stays in the orchestrator; the
 * widget holds flags for busy, copied, saved, confirmed and saving, and refresh() turns these and
 * the orchestrator's key into what the controls show. The long operations are coroutines started
 * through m_tasks, and they test a guard before touching the widget again, because it may be gone
 * after a wait. Copying the key or saving the PDF unlocks the checkbox, the tick unlocks Continue,
 * and Continue runs saveAndProceed(), which reports back through the two callbacks.
 */
#include "widgets/account/setup/recovery_kit_step.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/file_writes.h"
#include "services/app/auth_service.h"
#include "services/app/clipboard_guard.h"
#include "services/app/pdf_service.h"
#include "services/app/registration_orchestrator.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/sign_in_view_models.h"
#include "widgets/account/account_dialog_parts.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/qt_file_dialogs.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QSaveFile>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcRecoveryKit, "quorvan.recoverykit")

QString groupRecoveryKey(const QString& key)
{
    // A dash goes in after every fourth character, so a length that divides by four ends in one
    // too many: ABCDEFGH becomes ABCD-EFGH- and is cut back to ABCD-EFGH. ABCDEFGHIJ gives
    // ABCD-EFGH-IJ with nothing to cut, and an empty key stays empty.
    QString out;
    for (int i = 0; i < key.size(); ++i) {
        out += key[i];
        if ((i + 1) % 4 == 0) {
            out += QLatin1Char('-');
        }
    }
    if (out.endsWith(QLatin1Char('-'))) {
        out.chop(1);
    }
    return out;
}

// Builds the widgets, sets their state with refresh(), and leaves the making of the key to a
// timer. Of the texts set here, refresh() later rewrites just the key and the copy button's label.
RecoveryKitStep::RecoveryKitStep(SignInServices services, RegistrationOrchestrator* orchestrator,
                                 std::function<void()> onComplete, std::function<void(QString)> onError,
                                 bool embedded, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_orchestrator(orchestrator),
      m_onComplete(std::move(onComplete)), m_onError(std::move(onError))
{
    setObjectName(QStringLiteral("recoveryKitStep"));
    const AppLocalizations l = AppLocalizations::of(this);
    const auto& scheme = currentTheme().scheme;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(16);
    auto* icon = new IconLabel(QStringLiteral("vpn_key"), 64);
    icon->setColor(scheme.primary);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = new ThemedLabel(l.text(l10n::key::saveYourRecoveryKit), TextRole::headlineSmall, {}, 700);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* warning = new QFrame;
    warning->setObjectName(QStringLiteral("kitWarning"));
    styleWithTheme(warning, [](const AppTheme& t) {
        return QStringLiteral("#kitWarning { background: %1; border-radius: %2px; }")
            .arg(t.scheme.errorContainer.name())
            .arg(currentAppearance().cornerRadius());
    });
    auto* warningRow = new QHBoxLayout(warning);
    auto* warningIcon = new IconLabel(QStringLiteral("warning"), 24);
    warningIcon->setColor(scheme.error);
    warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
    auto* warningText = new ThemedLabel(l.text(l10n::key::recoveryKeyWarning), TextRole::bodyMedium,
                                        [](const AppTheme& t) { return t.scheme.onErrorContainer; });
    warningText->setWordWrap(true);
    warningRow->addWidget(warningText, 1);
    column->addWidget(warning);

    m_progress = new BusySpinner(32);
    column->addWidget(m_progress, 0, Qt::AlignHCenter);

    m_keyArea = new QWidget;
    auto* keyColumn = new QVBoxLayout(m_keyArea);
    keyColumn->setContentsMargins(0, 0, 0, 0);
    keyColumn->setSpacing(12);
    m_key = new QLabel;
    m_key->setObjectName(QStringLiteral("recoveryKeyText"));
    m_key->setTextFormat(Qt::PlainText);
    m_key->setAlignment(Qt::AlignCenter);
    m_key->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setBold(true);
    mono.setPointSize(14);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    m_key->setFont(mono);
    // As wide as the column lets it, whatever the text: the font follows the width (fitKey).
    m_key->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    styleWithTheme(m_key, [](const AppTheme& t) {
        return QStringLiteral("QLabel { border: 1px solid %1; padding: 16px; }").arg(t.scheme.outline.name());
    });
    keyColumn->addWidget(m_key);
    auto* buttons = new QHBoxLayout;
    m_copy = new QPushButton;
    m_copy->setObjectName(QStringLiteral("copyRecoveryKey"));
    m_copy->setProperty("variant", QStringLiteral("tonal"));
    connect(m_copy, &QPushButton::clicked, this,
            [this] { m_tasks.start(copyToClipboard(), "copying the recovery key"); });
    m_pdf = new QPushButton(
        materialIcon(QStringLiteral("download"), [](const AppTheme& t) { return t.scheme.primary; }),
        l.text(l10n::key::downloadPdf));
    m_pdf->setObjectName(QStringLiteral("downloadRecoveryPdf"));
    connect(m_pdf, &QPushButton::clicked, this,
            [this] { m_tasks.start(downloadPdf(), "writing the recovery kit"); });
    buttons->addWidget(m_copy, 1);
    buttons->addWidget(m_pdf, 1);
    // Keeping the key is what the step is for: copying it is the first thing to do, so the copy
    // button holds the keys once the key shows.
    setFocusProxy(m_copy);
    keyColumn->addLayout(buttons);
    auto* confirmRow = new QHBoxLayout;
    // Starts unticked. A change goes to setConfirmed(), which may refuse it, and refresh() then
    // writes the accepted value back to the box.
    m_confirm = new AppCheckbox(
        false, [this](bool value) { setConfirmed(value); }, 18);
    m_confirm->setObjectName(QStringLiteral("recoveryKeySavedCheckbox"));
    confirmRow->addWidget(m_confirm);
    m_confirmText = new ThemedLabel(l.text(l10n::key::iHaveSavedRecoveryKey), TextRole::bodyMedium);
    m_confirmText->setObjectName(QStringLiteral("recoveryKeySavedText"));
    m_confirmText->setWordWrap(true);
    m_confirmText->installEventFilter(this);
    confirmRow->addWidget(m_confirmText, 1);
    keyColumn->addLayout(confirmRow);
    // The box stays closed until the key was copied or its kit saved; this says so, for a user
    // who would only write the key down.
    m_confirmHint = new ThemedLabel(l.text(l10n::key::saveCopyDownloadFirst), TextRole::bodySmall,
                                    [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    m_confirmHint->setObjectName(QStringLiteral("recoveryKeySavedHint"));
    m_confirmHint->setWordWrap(true);
    // Its room stays once it goes, so that the step does not jump under the pointer after a copy.
    QSizePolicy hintPolicy = m_confirmHint->sizePolicy();
    hintPolicy.setRetainSizeWhenHidden(true);
    m_confirmHint->setSizePolicy(hintPolicy);
    keyColumn->addWidget(m_confirmHint);
    // Made with an empty handler, so there is nothing to run yet; refresh() sets the real one once
    // canContinue() holds.
    m_continue = new PrimaryButton(l.text(l10n::key::continueAction), {});
    m_continue->setObjectName(QStringLiteral("recoveryKitContinue"));
    keyColumn->addWidget(m_continue);
    auto* tips = new QFrame;
    tips->setProperty("houseRole", QStringLiteral("card"));
    auto* tipsColumn = new QVBoxLayout(tips);
    tipsColumn->addWidget(new ThemedLabel(l.text(l10n::key::safeStorageTips), TextRole::bodyMedium, {}, 700));
    for (auto key : {l10n::key::safeStorageTip1, l10n::key::safeStorageTip2, l10n::key::safeStorageTip3,
                     l10n::key::safeStorageTip4}) {
        tipsColumn->addWidget(new ThemedLabel(l.text(key), TextRole::bodySmall));
    }
    keyColumn->addWidget(tips);
    column->addWidget(m_keyArea);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (embedded) {
        outer->addWidget(content);
    } else {
        // A page of its own: centred, scrolling, at most 500 px wide with a margin of 32.
        auto* holder = new QWidget;
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(32, 32, 32, 32);
        row->addStretch();
        content->setMaximumWidth(500);
        row->addWidget(content, 1);
        row->addStretch();
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(holder);
        outer->addWidget(scroll);
    }
    // Once every part is made: the filter reads them.
    m_key->installEventFilter(this);
    refresh();
    // Runs from the event loop, after the constructor has returned, so that the owner can connect
    // to stateChanged first. With the step as the timer's context, a step destroyed before then
    // starts nothing.
    QTimer::singleShot(0, this, [this] { m_tasks.start(generate(), "making the recovery key"); });
}

QString RecoveryKitStep::shownKey() const
{
    // isHidden() reads the area's own flag, so the answer does not depend on whether the window is
    // on screen. The text returned is the grouped one, with dashes.
    return m_keyArea->isHidden() ? QString() : m_key->text();
}

QCoro::Task<> RecoveryKitStep::generate()
{
    // One attempt per step: the flag is set before the first wait, so a second call during the
    // work returns at once, and it is not cleared afterwards.
    if (m_generated || !m_orchestrator) {
        co_return;
    }
    m_generated = true;
    // Taken while the step surely exists. The locals live on in the coroutine across a wait, but
    // the members go with the widget, so alive is tested before they are used again.
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    m_busy = true;
    refresh();
    // The orchestrator outlives the step; the step may go during any wait.
    QPointer<RegistrationOrchestrator> orchestrator = m_orchestrator;
    const auto catalogue = orchestratorCatalogue(this);
    try {
        const SecretKeyPtr key = m_services.auth->dataKey();
        const auto wrapped = co_await m_services.auth->getEncryptedDataKeyBase64();
        // If either part is missing, the vault counts as locked. The exception is caught below, so
        // the user sees it in the same snack bar as the other failures here.
        if (!key || !wrapped) {
            throw VaultLockedException();
        }
        if (!alive || !orchestrator) {
            co_return;
        }
        co_await orchestrator->setDataKeyFromAuth(key, *wrapped);
        if (!alive || !orchestrator) {
            co_return;
        }
        co_await orchestrator->generateRecoveryArtifacts(catalogue);
    } catch (const std::exception& error) {
        if (alive) {
            AppSnackBar::showError(this, l.text(l10n::key::generateRecoveryKeyFailed) + QStringLiteral(": ") +
                                             userMessage(error, l));
        }
    }
    // Reached after success and after a caught error. refresh() has to come before the focus call,
    // because it is what makes the copy button visible; if no key came, the button is hidden and
    // the focus stays put.
    if (alive) {
        m_busy = false;
        refresh();
        focusCopyOnceShown();
    }
}

void RecoveryKitStep::focusCopyOnceShown()
{
    // The keys were on the step before, or on nothing that is still there (the step that led
    // here took them with it), and the copy button was hidden until now. The set-up is walked
    // from the keyboard: they come as the keyboard brings them, with the focus ring.
    QWidget* focused = window()->focusWidget();
    // The keys count as free when nothing has them, the step itself has them, their holder is
    // hidden, or it is a disabled control inside this step. A visible, enabled field elsewhere in
    // the window keeps them.
    const bool free = !focused || focused == this || !focused->isVisible() ||
                      (isAncestorOf(focused) && !focused->isEnabled());
    if (m_copy->isVisible() && free) {
        FocusRing::focusFromKeyboard(m_copy);
    }
}

// What goes to the clipboard is the key as the orchestrator holds it, without the dashes that
// groupRecoveryKey() adds for reading.
QCoro::Task<> RecoveryKitStep::copyToClipboard()
{
    if (!m_orchestrator || !m_orchestrator->recoveryKey()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const QString key = *m_orchestrator->recoveryKey();
    if (m_services.clipboard) {
        co_await m_services.clipboard->copy(key);
    } else {
        QGuiApplication::clipboard()->setText(key);
    }
    if (alive) {
        // Set after the copy has finished, so a copy that throws does not unlock the checkbox.
        // Nothing sets it back to false, so the box stays unlocked from then on.
        m_copied = true;
        const AppLocalizations l = AppLocalizations::of(this);
        AppSnackBar::showSuccess(this,
                                 copyNotice(l, l.text(l10n::key::recoveryKeyCopied), m_services.clipboard));
        refresh();
    }
}

QCoro::Task<> RecoveryKitStep::downloadPdf()
{
    // m_busy also turns away a call while the key is being made or another PDF is being written.
    if (!m_orchestrator || !m_orchestrator->recoveryKey() || m_busy) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    m_busy = true;
    refresh();
    try {
        RecoveryKitDetails details = PdfService::thisDeviceDetails();
        details.userEmail = m_orchestrator->email();
        QByteArray pdf = co_await m_services.pdf->generateRecoveryKitPdf(
            QDateTime::currentDateTime(), l, *m_orchestrator->recoveryKey(), details);
        if (!alive) {
            co_return;
        }
        const QString name =
            QStringLiteral("quorvan_recovery_kit_%1.pdf").arg(QDateTime::currentMSecsSinceEpoch());
        const QString title = l.text(l10n::key::saveRecoveryKit);
        const auto path = m_services.saveFile ? m_services.saveFile(this, title, name, pdf)
                                              : saveOwnerOnlyWithDialog(this, title, name, pdf,
                                                                        QStringLiteral("PDF (*.pdf)"));
        // The kit is made from the recovery key, so its bytes are overwritten as soon as the save
        // call returns, before the checks that may leave the function.
        pdf.fill('\0');
        if (!alive) {
            co_return;
        }
        // An empty path is taken as a cancel. It leaves m_pdfSaved alone, so a kit saved earlier
        // still counts.
        if (!path) {
            AppSnackBar::show(this, l.text(l10n::key::downloadCancelled));
        } else {
            m_pdfSaved = true;
            AppSnackBar::showSuccess(this, l.text(l10n::key::recoveryKitSaved));
        }
    } catch (const std::exception& error) {
        if (alive) {
            AppSnackBar::showError(this, l.format(l10n::key::savePdfFailed, userMessage(error, l)));
        }
    }
    if (alive) {
        m_busy = false;
        refresh();
    }
}

void RecoveryKitStep::fitKey()
{
    const QString text = m_key->text();
    const int room = m_key->contentsRect().width();
    if (text.isEmpty() || room <= 0) {
        return;
    }
    QFont font = m_key->font();
    // The search runs between the fixed bounds, not down from the current size, so a key that
    // shrank in a narrow window grows again in a wide one.
    font.setPointSize(fittingPointSize(font, text, room, 14, 9));
    // Measured with the font just chosen: a text still 420 px wide at 9 pt does not fit a room of
    // 400 px, and wrapping is turned on below.
    const bool fits = QFontMetrics(font).horizontalAdvance(text) <= room;
    // A new font makes the label lay itself out again, and this may run inside its own resize
    // event, so an unchanged font is left alone.
    if (font != m_key->font()) {
        m_key->setFont(font);
    }
    // Only where even the smallest size is too wide does the key break, between its groups.
    if (m_key->wordWrap() == fits) {
        m_key->setWordWrap(!fits);
    }
}

bool RecoveryKitStep::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_key && event->type() == QEvent::Resize) {
        fitKey();
    }
    // While the box is locked, a click on the sentence is not turned into a tick; the same goes
    // for the other mouse buttons.
    if (watched == m_confirmText && event->type() == QEvent::MouseButtonRelease && m_confirm->isEnabled() &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        m_confirm->click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void RecoveryKitStep::setConfirmed(bool confirmed)
{
    // A tick holds only once the key was copied or its kit saved. Before that, true is stored as
    // false and refresh() unticks the box.
    m_confirmed = confirmed && (m_copied || m_pdfSaved);
    refresh();
}

QCoro::Task<> RecoveryKitStep::saveAndProceed()
{
    // canContinue() is false during a save, so a second press ends here, although the button keeps
    // its handler while saving.
    if (!canContinue() || !m_orchestrator) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    QPointer<RegistrationOrchestrator> orchestrator = m_orchestrator;
    const AppLocalizations l = AppLocalizations::of(this);
    // Bound before the first wait: the saves below may run after the step and its m_services are
    // gone, so the service has to outlive this coroutine.
    AuthService& auth = *m_services.auth;
    m_saving = true;
    refresh();
    qCInfo(lcRecoveryKit) << "RecoveryKitStep: attempting to save recovery key to server...";
    try {
        const bool saved = co_await orchestrator->saveRecoveryKeyToServer(orchestratorCatalogue(this));
        // From here on the work depends on the orchestrator, not on the step. A step closed in the
        // meantime does not stop the local saves, it just gets no callback.
        if (!orchestrator) {
            co_return;
        }
        qCInfo(lcRecoveryKit).noquote()
            << QStringLiteral("RecoveryKitStep: save recovery key result: %1").arg(saved);
        if (!saved) {
            if (alive && m_onError) {
                m_onError(orchestrator
                              ? orchestrator->error().value_or(l.text(l10n::key::saveRecoveryKeyFailed))
                              : l.text(l10n::key::saveRecoveryKeyFailed));
            }
        } else if (orchestrator) {
            // The local copies are written after the server has accepted the key, so a failed
            // upload leaves them untouched. A missing value is stored as an empty string.
            co_await auth.saveEncryptedRecoveryKey(orchestrator->encryptedRecoveryKey().value_or(QString()));
            co_await auth.saveRecoveryKeyCreatedAt(orchestrator->recoveryKeyCreatedAt().value_or(QString()));
            // Only a pair this registration gave the account service is the account's. An account
            // signed into has its pair at the service, which the sign-in brings here; one made
            // here would not open what is sealed for the account.
            if (orchestrator && orchestrator->ppkPair() && orchestrator->ppkPairRegistered()) {
                // Copied, because two waits follow and the orchestrator may go during the first.
                const PpkPair pair = *orchestrator->ppkPair();
                co_await auth.savePpkPublicKey(pair.publicKey);
                co_await auth.savePpkPrivateKey(pair.privateKey);
            }
            if (alive && m_onComplete) {
                // Cleared before the callback, so the owner does not find the step still saving.
                // The callback may destroy the step, which is why alive is tested again at the
                // end.
                m_saving = false;
                m_onComplete();
            }
        }
    } catch (const std::exception& error) {
        if (alive && m_onError) {
            m_onError(l.text(l10n::key::saveRecoveryKeyFailed) + QStringLiteral(": ") +
                      userMessage(error, l));
        }
    }
    // After a failure this brings Continue back for another try, as the confirmation is kept.
    if (alive) {
        m_saving = false;
        refresh();
    }
}

void RecoveryKitStep::refresh()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const bool hasKey = m_orchestrator && m_orchestrator->recoveryKey().has_value();
    // Writing the PDF sets m_busy as well, but by then a key exists, so the spinner stays away.
    m_progress->setVisible(m_busy && !hasKey);
    m_keyArea->setVisible(hasKey);
    if (hasKey) {
        m_key->setText(groupRecoveryKey(*m_orchestrator->recoveryKey()));
        // Needed besides the resize filter, since a new text at the same width brings no resize
        // event.
        fitKey();
    }
    m_copy->setText(m_copied ? l.text(l10n::key::copied) : l.text(l10n::key::copy));
    m_copy->setIcon(materialIcon(m_copied ? QStringLiteral("check") : QStringLiteral("content_copy"),
                                 [](const AppTheme& t) { return t.scheme.primary; }));
    m_pdf->setEnabled(!m_busy);
    m_confirm->setEnabled(m_copied || m_pdfSaved);
    m_confirmText->setEnabled(m_confirm->isEnabled());
    m_confirmHint->setVisible(!m_confirm->isEnabled());
    m_confirm->setChecked(m_confirmed);
    m_continue->setLoading(m_saving);
    // While saving, canContinue() is false but the handler stays, so that the button shows as
    // loading and not as one without an action. In the other cases an empty function takes the
    // action away.
    m_continue->setOnPressed(canContinue() || m_saving ? std::function<void()>([this] {
        m_tasks.start(saveAndProceed(), "saving the recovery kit step");
    })
                                                       : std::function<void()>());
    // Sent on each call, changed or not, so a slot that calls back into something that refreshes
    // would loop.
    Q_EMIT stateChanged();
}

} // namespace quorvan
