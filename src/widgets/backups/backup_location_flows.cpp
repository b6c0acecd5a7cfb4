/*
 * Runs the dialogs around the backup location as coroutines: one that carries out a backup
 * operation and shows its outcome, one that picks a folder, and a question asked once. The
 * question leads into the folder flow, which hands the change of folder to the operation dialog as
 * a function to run. In that dialog an optional result is the whole state: empty means running,
 * and rebuild() derives the view from it and the manager's configuration. After a wait, the flows
 * check the ticket of their owner before they touch its widgets again.
 */
#include "widgets/backups/backup_location_flows.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/backup_log.h"
#include "store/files/file_picker_service.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/dialog_result.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/snack_bar.h"

#include <QBoxLayout>
#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QFormLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace quorvan {

using namespace l10n::key;

namespace {

// Plain text keeps a folder name or error message that contains markup from being drawn as rich
// text.
QLabel* plain(QWidget* parent, const QString& name)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(name);
    return label;
}

// In pixels; rebuild() uses it as the floor when it fits the dialog to its content.
constexpr int kMinimumWidth = 440;

} // namespace

QString backupLocationLabel(const AppLocalizations& l, const AutoBackupConfig& config)
{
    // App storage wins even if a folder path is still set. The test for a missing path also keeps
    // the dereference below valid.
    if (config.appStorage || !config.folderPath) {
        return l.text(backupLocationThisDevice);
    }
    return config.folderLabel.value_or(*config.folderPath);
}

// ---------------------------------------------------------------- FolderBackupDialog

FolderBackupDialog::FolderBackupDialog(AutoBackupManager& manager, Run run, QWidget* parent)
    : QDialog(parent), m_manager(manager), m_run(std::move(run))
{
    // Everything rebuild() touches must exist before its first call at the end, including the
    // form, which it looks up among the dialog's children.
    setObjectName(QStringLiteral("folderBackupDialog"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* headingRow = new QHBoxLayout();
    auto* spinner = new BusySpinner(18, 2, this);
    m_spinner = spinner;
    m_heading = plain(this, QStringLiteral("backupDialogHeading"));
    QFont bold = m_heading->font();
    bold.setBold(true);
    m_heading->setFont(bold);
    headingRow->addWidget(spinner);
    headingRow->addWidget(m_heading, 1);
    layout->addLayout(headingRow);
    m_message = plain(this, QStringLiteral("backupDialogMessage"));
    layout->addWidget(m_message);
    auto* form = new QFormLayout();
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    m_location = plain(this, QStringLiteral("backupDialogLocation"));
    m_last = plain(this, QStringLiteral("backupDialogLast"));
    m_space = plain(this, QStringLiteral("backupDialogSpace"));
    const AppLocalizations l = AppLocalizations::of(this);
    form->addRow(plain(this, QStringLiteral("locationCaption")), m_location);
    form->addRow(plain(this, QStringLiteral("lastCaption")), m_last);
    form->addRow(plain(this, QStringLiteral("spaceCaption")), m_space);
    // The captions were created inside the addRow() calls, so they are fetched back from the form
    // by row to get their text.
    qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::LabelRole)->widget())
        ->setText(l.text(autoBackupLocation));
    qobject_cast<QLabel*>(form->itemAt(1, QFormLayout::LabelRole)->widget())
        ->setText(l.text(autoBackupLastBackup));
    qobject_cast<QLabel*>(form->itemAt(2, QFormLayout::LabelRole)->widget())
        ->setText(l.text(autoBackupSpaceUsed));
    layout->addLayout(form);
    m_ok = new QPushButton(l.text(ok), this);
    m_ok->setObjectName(QStringLiteral("backupDialogOk"));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    // Goes past reject(), which would drop the result, so show() can still read it.
    connect(m_ok, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
    connect(&m_manager, &AutoBackupManager::changed, this, [this] { rebuild(); });
    setWindowTitle(l.text(backupNow));
    rebuild();
    // Waits for the event loop, so the operation starts after the constructor has returned and the
    // caller has opened the dialog.
    QTimer::singleShot(0, this, [this] { m_tasks.start(runOperation(), "back up"); });
}

// Can run any number of times, on each change of the manager and once more when the result is in.
// Without a result it shows the spinner and hides OK; with one, the reverse.
void FolderBackupDialog::rebuild()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const AutoBackupConfig& config = m_manager.config();
    const bool done = m_result.has_value();
    const bool success = done && *m_result == AutoBackupResult::success;
    m_spinner->setVisible(!done);
    m_heading->setText(!done     ? l.text(autoBackupStatusRunning)
                       : success ? l.text(autoBackupCompleted)
                                 : l.text(folderBackupNotFinished));
    QString message;
    if (done && !success) {
        // Only outcomes other than success carry a message. An unavailable folder is told apart by
        // whether it lies in a cloud; the rest, a busy result included, take the failure text.
        if (*m_result == AutoBackupResult::unavailable) {
            message =
                m_manager.folderInCloud() ? l.text(backupFolderInCloud) : l.text(autoBackupUnavailableToast);
        } else {
            // The error map tells what it knows of the failure (a full disk); a failure it knows
            // nothing of reads as the backup's own.
            const QString told =
                m_manager.lastFailure() ? userMessage(m_manager.lastFailure(), l) : QString();
            message =
                told.isEmpty() || told == l.text(apiErrorDefault) ? l.text(autoBackupFailedToast) : told;
        }
    }
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
    const bool hasLocation = config.hasLocation();
    m_location->setText(hasLocation ? backupLocationLabel(l, config) : QString());
    const FormatContext format = FormatContext::current();
    // Shown after success only: the configuration may still hold the date and size of an earlier
    // backup, which would read as the outcome of a failed one.
    const bool showLast = success && config.lastSuccessAt.has_value();
    const bool showSpace = success && config.lastFolderSize.has_value();
    m_last->setText(showLast ? FormatUtils::formatDateTime(format, *config.lastSuccessAt) : QString());
    m_space->setText(showSpace ? FormatUtils::formatFileSize(format, *config.lastFolderSize) : QString());
    auto* form = findChild<QFormLayout*>();
    // The row numbers follow the order of the addRow() calls in the constructor; a new row has to
    // be added in both places.
    form->setRowVisible(0, hasLocation);
    form->setRowVisible(1, showLast);
    form->setRowVisible(2, showSpace);
    m_ok->setVisible(done);
    // Wrapped values need their height again once their text changes. The size then stays fixed,
    // as a message box's does: a window manager draws a resize handle along the bottom edge of a
    // window the user may resize, a stray bar under a dialog that only reports.
    setMinimumSize(kMinimumWidth, 0);
    // The fixed size of the previous pass set the maximum too. Unless it is lifted, adjustSize()
    // could not grow the dialog for a longer message.
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    adjustSize();
    setFixedSize(size());
}

// Runs the operation once and stores its result before redrawing, since rebuild() and show() both
// read it from the member.
QCoro::Task<> FolderBackupDialog::runOperation()
{
    const auto alive = m_tasks.guard();
    AutoBackupResult result = co_await m_run();
    alive.check();
    // Another backup was already running, so its outcome is shown as this dialog's own. If that
    // run yields nothing, the result stays busy and reads as not finished.
    if (result == AutoBackupResult::busy) {
        if (const auto running = co_await m_manager.currentRun()) {
            alive.check();
            result = *running;
        }
    }
    // Needed again: the wait for the other run may have ended empty and so skipped the check
    // inside the branch.
    alive.check();
    // Nothing to report, so the dialog closes by itself without showing an outcome or sending
    // resultShown(). The result is set first for show() to return.
    if (result == AutoBackupResult::notConfigured) {
        m_result = result;
        done(QDialog::Accepted);
        co_return;
    }
    m_result = result;
    rebuild();
    Q_EMIT resultShown();
}

// QDialog also sends a window-close request here. Doing nothing while the operation runs leaves
// the dialog visible, which makes QDialog ignore the close.
void FolderBackupDialog::reject()
{
    // Escape closes the dialog only once it shows an outcome; the caller then gets none.
    if (m_result) {
        m_result.reset();
        QDialog::reject();
    }
}

QCoro::Task<std::optional<AutoBackupResult>> FolderBackupDialog::show(QWidget* context,
                                                                      AutoBackupManager& manager, Run run)
{
    // A guarded pointer, because the parent window may be destroyed during the wait and take the
    // dialog with it; the caller then gets no result.
    QPointer<FolderBackupDialog> dialog(
        new FolderBackupDialog(manager, std::move(run), context ? context->window() : nullptr));
    // Not deleted on close: the finished signal reaches this coroutine through the event loop,
    // after a deferred delete would already have dropped it.
    dialog->open();
    co_await dialogResult(dialog.data());
    const std::optional<AutoBackupResult> result = dialog ? dialog->result() : std::nullopt;
    if (dialog) {
        // Without a context the dialog has no parent, and this is what frees it.
        dialog->deleteLater();
    }
    co_return result;
}

// ---------------------------------------------------------------- folder flow and prompt

QCoro::Task<bool> BackupLocationFlows::chooseFolder(QWidget* context, BackupUiServices services,
                                                    TaskGuard alive)
{
    const AppLocalizations l = AppLocalizations::of(context);
    std::optional<QString> path;
    try {
        path = co_await services.dialogs.openFolder(l.text(autoBackupChooseFolder));
    } catch (const std::exception& error) {
        qCWarning(lcBackup).noquote() << "BackupLocationFlows: folder access failed:" << error.what();
        // Comes before the snack bar because the context is a raw pointer that is only good while
        // the owner lives.
        alive.check();
        AppSnackBar::showError(context, l.text(autoBackupFolderAccessFailed));
        co_return false;
    }
    alive.check();
    // No path means that the picker was left without a choice.
    if (!path || !services.manager) {
        co_return false;
    }
    AutoBackupManager* manager = services.manager;
    const BackupFolder folder{*path, std::nullopt, std::nullopt};
    // The dialog keeps this function as a member, so the folder and pointer are captured by value.
    // The outcome is not looked at: true tells that a folder was chosen, not that the backup
    // succeeded.
    co_await FolderBackupDialog::show(context, *manager,
                                      [manager, folder] { return manager->changeFolder(folder); });
    co_return true;
}

QCoro::Task<> BackupLocationPrompt::maybeShow(QWidget* context, BackupUiServices services, TaskGuard alive)
{
    if (!services.manager) {
        co_return;
    }
    AutoBackupManager* manager = services.manager;
    co_await manager->ready();
    alive.check();
    if (!manager->isStarted()) {
        co_return;
    }
    const AutoBackupConfig& config = manager->config();
    // Asks only where automatic backup is on, still goes to app storage, and the question has not
    // been put before.
    if (!config.enabled || !config.appStorage || manager->locationPrompted()) {
        co_return;
    }
    // Marked before the dialog opens and with no wait since the test above, so a second call
    // cannot put the question again. Skipping it counts as an answer too.
    manager->markLocationPrompted();
    const AppLocalizations l = AppLocalizations::of(context);
    QPointer<QDialog> owner(new QDialog(context->window()));
    // Not to be used after the wait below, when the parent window may have destroyed the dialog;
    // from there on only the guarded pointer is tested.
    QDialog& dialog = *owner;
    dialog.setObjectName(QStringLiteral("backupLocationPrompt"));
    dialog.setWindowTitle(l.text(backupLocationPromptTitle));
    auto* layout = new QVBoxLayout(&dialog);
    auto* title = plain(&dialog, QStringLiteral("promptTitle"));
    title->setText(l.text(backupLocationPromptTitle));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* message = plain(&dialog, QStringLiteral("promptMessage"));
    message->setText(l.text(backupLocationPromptMessage));
    layout->addWidget(title);
    layout->addWidget(message);
    auto* buttons = new QHBoxLayout();
    auto* skip = new QPushButton(l.text(backupLocationSkip), &dialog);
    skip->setObjectName(QStringLiteral("backupLocationSkip"));
    skip->setFlat(true);
    auto* choose = new QPushButton(l.text(autoBackupChooseFolderButton), &dialog);
    choose->setObjectName(QStringLiteral("backupLocationChoose"));
    choose->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(skip);
    buttons->addWidget(choose);
    layout->addLayout(buttons);
    // Skip ends like Escape, with a rejected dialog, and the flow then stops without a change.
    QObject::connect(skip, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(choose, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.open();
    const int answer = co_await dialogResult(&dialog);
    // Released before the owner is checked, as that check may end the coroutine here and leave the
    // closed dialog to its parent window.
    if (owner) {
        owner->deleteLater();
    }
    alive.check();
    if (answer == QDialog::Accepted) {
        co_await BackupLocationFlows::chooseFolder(context, services, alive);
    }
}

} // namespace quorvan
