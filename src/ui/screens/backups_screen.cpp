#include "ui/screens/backups_screen.h"

#include "core/backup/backup_errors.h"
#include "core/backup/backup_service.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"
#include "ui/common/format_utils.h"
#include "ui/viewmodels/error_messages.h"

#include <QBoxLayout>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace quorvan {

using backup::BackupInfo;
using namespace l10n::key;

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QCoro::Task<bool> askYesNo(QWidget* parent, QString title, QString message, QString yes)
{
    QMessageBox box(QMessageBox::Warning, title, message, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* confirm = box.addButton(yes, QMessageBox::AcceptRole);
    box.addButton(AppLocalizations::of(parent).text(cancel), QMessageBox::RejectRole);
    box.exec();
    co_return box.clickedButton() == confirm;
}

} // namespace

BackupsScreen::BackupsScreen(BackupsScreenServices services, BackupsScreenHooks hooks, QWidget* parent)
    : QWidget(parent), m_s(services), m_hooks(std::move(hooks))
{
    const AppLocalizations l = AppLocalizations::of(this);
    setObjectName(QStringLiteral("backupsScreen"));
    if (!m_hooks.pickArchive) {
        m_hooks.pickArchive = [](QWidget* parent) -> QCoro::Task<std::optional<QString>> {
            const QString path = QFileDialog::getOpenFileName(
                parent, AppLocalizations::of(parent).text(backupRestorePickTitle), QString(),
                QStringLiteral("Quorvan backup (*.quorvan.zip);;*"));
            co_return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
        };
    }
    if (!m_hooks.pickSaveTarget) {
        m_hooks.pickSaveTarget = [](QWidget* parent, QString name) -> QCoro::Task<std::optional<QString>> {
            const QString path = QFileDialog::getSaveFileName(
                parent, AppLocalizations::of(parent).text(backupDownloadTitle), name);
            co_return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
        };
    }
    if (!m_hooks.confirmRestore) {
        m_hooks.confirmRestore = [](QWidget* parent) {
            const AppLocalizations t = AppLocalizations::of(parent);
            return askYesNo(parent, t.text(backupRestoreConfirmTitle),
                            t.text(backupRestoreConfirmMessageAutomatic), t.text(restoreBackup));
        };
    }
    if (!m_hooks.confirmDelete) {
        m_hooks.confirmDelete = [](QWidget* parent) {
            const AppLocalizations t = AppLocalizations::of(parent);
            return askYesNo(parent, t.text(backupDeleteConfirmTitle), t.text(backupDeleteConfirmMessage),
                            t.text(l10n::key::backupDelete));
        };
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(12);
    auto* title = plainLabel(l.text(backups), this);
    QFont big = title->font();
    if (big.pointSizeF() > 0) {
        big.setPointSizeF(big.pointSizeF() * 1.4);
    } else {
        big.setPixelSize(int(big.pixelSize() * 1.4));
    }
    big.setBold(true);
    title->setFont(big);
    root->addWidget(title);
    root->addWidget(plainLabel(l.text(backupEncryptedNote), this));

    auto* actions = new QHBoxLayout();
    m_backUpNow = new QPushButton(l.text(backupNow), this);
    m_backUpNow->setObjectName(QStringLiteral("backUpNowButton"));
    m_restoreFile = new QPushButton(l.text(backupRestoreFromFile), this);
    m_restoreFile->setObjectName(QStringLiteral("restoreFromFileButton"));
    actions->addWidget(m_backUpNow);
    actions->addWidget(m_restoreFile);
    actions->addStretch();
    root->addLayout(actions);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("backupProgress"));
    m_progress->setRange(0, 1000);
    m_progress->hide();
    root->addWidget(m_progress);
    m_status = plainLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("backupStatus"));
    root->addWidget(m_status);

    root->addWidget(plainLabel(l.text(backupsYourBackups), this));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("backupList"));
    root->addWidget(m_list, 1);
    m_empty = plainLabel(l.text(backupsEmpty), this);
    m_empty->setObjectName(QStringLiteral("backupsEmpty"));
    root->addWidget(m_empty);

    auto* row = new QHBoxLayout();
    m_restore = new QPushButton(l.text(restoreBackup), this);
    m_restore->setObjectName(QStringLiteral("restoreButton"));
    m_keep = new QPushButton(l.text(backupDoNotDelete), this);
    m_keep->setObjectName(QStringLiteral("keepButton"));
    m_keep->setCheckable(true);
    m_save = new QPushButton(l.text(backupDownloadTitle), this);
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_delete = new QPushButton(l.text(l10n::key::backupDelete), this);
    m_delete->setObjectName(QStringLiteral("deleteButton"));
    for (QPushButton* b : {m_restore, m_keep, m_save, m_delete}) {
        row->addWidget(b);
    }
    row->addStretch();
    root->addLayout(row);

    connect(m_backUpNow, &QPushButton::clicked, this, [this] { m_tasks.start(backUpNow(), "back up now"); });
    connect(m_restoreFile, &QPushButton::clicked, this,
            [this] { m_tasks.start(restoreFromFile(), "restore from file"); });
    connect(m_restore, &QPushButton::clicked, this, [this] { m_tasks.start(restoreSelected(), "restore"); });
    connect(m_delete, &QPushButton::clicked, this,
            [this] { m_tasks.start(deleteSelected(), "delete backup"); });
    connect(m_save, &QPushButton::clicked, this, [this] { m_tasks.start(saveSelected(), "save backup"); });
    connect(m_keep, &QPushButton::clicked, this, [this](bool on) { setSelectedKeep(on); });
    connect(m_list, &QListWidget::currentRowChanged, this, [this] { updateActions(); });
    updateActions();
    m_tasks.start(refresh(), "refresh");
}

QString BackupsScreen::statusText() const
{
    return m_status->text();
}

std::optional<BackupInfo> BackupsScreen::selected() const
{
    const int row = m_list->currentRow();
    if (row < 0 || row >= m_listed.size()) {
        return std::nullopt;
    }
    return m_listed.at(row);
}

void BackupsScreen::updateActions()
{
    const auto info = selected();
    m_backUpNow->setEnabled(!m_busy);
    m_restoreFile->setEnabled(!m_busy);
    m_restore->setEnabled(!m_busy && info && !info->needsNewerApp());
    m_keep->setEnabled(!m_busy && info);
    m_keep->setChecked(info && info->keep);
    m_save->setEnabled(!m_busy && info);
    m_delete->setEnabled(!m_busy && info && !info->keep);
    m_empty->setVisible(m_listed.isEmpty());
    m_list->setVisible(!m_listed.isEmpty());
}

void BackupsScreen::setBusy(bool busy)
{
    m_busy = busy;
    m_progress->setVisible(busy);
    if (busy) {
        m_progress->setValue(0);
    }
    updateActions();
}

void BackupsScreen::showProgress(double fraction, const QString& text)
{
    if (!m_busy) {
        return; // a late report of an operation that has ended
    }
    m_progress->setValue(int(qBound(0.0, fraction, 1.0) * 1000));
    m_status->setText(text);
}

void BackupsScreen::showError(const std::exception& error, bool restoring)
{
    const AppLocalizations l = AppLocalizations::of(this);
    qWarning().noquote() << "BackupsScreen:" << (restoring ? "restore" : "operation")
                         << "failed:" << error.what();
    const QString message = userMessage(error, l);
    m_status->setText(restoring ? l.format(backupRestoreFailed, message) : message);
}

QCoro::Task<void> BackupsScreen::refresh()
{
    const auto alive = m_tasks.renew("refresh");
    const QString keepSelection = selected() ? selected()->filePath : QString();
    QHash<QString, BackupInfo> known;
    for (const auto& info : m_listed) {
        known.insert(info.filePath, info);
    }
    QList<BackupInfo> infos;
    try {
        infos = co_await m_s.backups->listLocalBackups(known);
    } catch (const std::exception& e) {
        qWarning().noquote() << "BackupsScreen: listing failed:" << e.what();
    }
    if (!alive) {
        co_return; // a newer listing is on its way, or the screen is gone
    }
    const AppLocalizations l = AppLocalizations::of(this);
    const FormatContext format = FormatContext::current();
    m_listed = infos;
    m_list->clear();
    for (const BackupInfo& info : infos) {
        QString line = FormatUtils::formatDateTime(format, info.createdAt) + QStringLiteral(" · ") +
                       l.format(backupSummaryItems, info.itemCount) + QStringLiteral(" · ") +
                       l.format(backupSummaryFiles, info.fileCount.value_or(0)) + QStringLiteral(" · ") +
                       FormatUtils::formatFileSize(format, info.totalSize.value_or(info.fileSize));
        if (info.keep) {
            line += QStringLiteral(" · ") + l.text(backupDoNotDelete);
        }
        if (info.needsNewerApp()) {
            line += QStringLiteral(" · ") + l.text(backupNeedsNewerApp);
        }
        auto* item = new QListWidgetItem(line, m_list);
        item->setToolTip(info.fileName);
        if (info.filePath == keepSelection) {
            m_list->setCurrentItem(item);
        }
    }
    updateActions();
    Q_EMIT refreshed();
}

QCoro::Task<void> BackupsScreen::backUpNow()
{
    if (m_busy) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    setBusy(true);
    QPointer<BackupsScreen> self(this);
    BackupService::CreateOptions options;
    options.progress = [self](double f, const QString& t) {
        if (self) {
            self->showProgress(f, t);
        }
    };
    try {
        co_await m_s.backups->createBackup(m_s.backups->localBackupsDir(), options);
        alive.check();
        m_status->setText(AppLocalizations::of(this).text(autoBackupCompleted));
    } catch (const std::exception& e) {
        alive.check();
        showError(e, false);
    }
    setBusy(false);
    co_await refresh();
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsScreen::restoreFromFile()
{
    if (m_busy) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const std::optional<QString> path = co_await m_hooks.pickArchive(this);
    alive.check();
    if (path) {
        co_await restore(*path);
    }
}

QCoro::Task<void> BackupsScreen::restoreSelected()
{
    if (const auto info = selected(); info && !m_busy) {
        co_await restore(info->filePath);
    }
}

QCoro::Task<void> BackupsScreen::restore(QString path)
{
    const auto alive = m_tasks.guard();
    const bool confirmed = co_await m_hooks.confirmRestore(this);
    alive.check();
    if (!confirmed) {
        co_return;
    }
    setBusy(true);
    QPointer<BackupsScreen> self(this);
    try {
        co_await m_s.backups->restoreBackup(path, [self](double f, const QString& t) {
            if (self) {
                self->showProgress(f, t);
            }
        });
        alive.check();
        m_progress->setValue(1000);
        m_status->setText(AppLocalizations::of(this).text(backupRestored));
        Q_EMIT operationFinished();
        // The services hold state of the replaced vault: the root is built again.
        if (m_hooks.restartApp) {
            QTimer::singleShot(m_hooks.restartDelayMs, this, [restart = m_hooks.restartApp] { restart(); });
        }
        co_return;
    } catch (const std::exception& e) {
        alive.check();
        showError(e, true);
    }
    setBusy(false);
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsScreen::deleteSelected()
{
    const auto info = selected();
    if (!info || m_busy) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const bool confirmed = co_await m_hooks.confirmDelete(this);
    alive.check();
    if (!confirmed) {
        co_return;
    }
    try {
        co_await m_s.backups->deleteBackup(info->filePath);
        alive.check();
        m_status->setText(AppLocalizations::of(this).text(backupDeletedSuccessfully));
    } catch (const std::exception& e) {
        alive.check();
        showError(e, false);
    }
    co_await refresh();
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsScreen::saveSelected()
{
    const auto info = selected();
    if (!info || m_busy) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const std::optional<QString> target = co_await m_hooks.pickSaveTarget(this, info->fileName);
    alive.check();
    if (!target) {
        co_return;
    }
    setBusy(true);
    m_status->setText(AppLocalizations::of(this).text(backupPreparingDownload));
    try {
        co_await m_s.backups->writeStandaloneCopy(info->filePath, *target);
        alive.check();
        m_status->setText(AppLocalizations::of(this).text(backupDownloaded));
    } catch (const std::exception& e) {
        alive.check();
        m_status->setText(AppLocalizations::of(this).format(backupDownloadFailed,
                                                            userMessage(e, AppLocalizations::of(this))));
    }
    setBusy(false);
    Q_EMIT operationFinished();
}

void BackupsScreen::setSelectedKeep(bool keep)
{
    const auto info = selected();
    if (!info) {
        return;
    }
    m_tasks.start(
        [](BackupsScreen* self, BackupInfo target, bool on) -> QCoro::Task<void> {
            const auto alive = self->m_tasks.guard();
            try {
                co_await self->m_s.backups->setKeep(target.filePath, on);
            } catch (const std::exception& e) {
                alive.check();
                self->showError(e, false);
            }
            alive.check();
            co_await self->refresh();
        }(this, *info, keep),
        "pin backup");
}

QCoro::Task<void> showBackupsWindow(QWidget* context, BackupsScreenServices services,
                                    BackupsScreenHooks hooks)
{
    auto* dialog = new QDialog(context ? context->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(AppLocalizations::of(context).text(backups));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new BackupsScreen(services, std::move(hooks), dialog));
    dialog->resize(640, 560);
    dialog->show();
    co_return;
}

} // namespace quorvan
