/*
 * Builds the backups page and runs its actions: listing, making, pinning, downloading, deleting
 * and restoring backups. The constructor creates the widgets once; the rebuild methods then refill
 * them from the manager's config, m_listing and m_filter, and updateActions works out which
 * buttons are enabled. A refresh gathers folder and local backups into m_listing, newest first,
 * and saves that as a cache for the next start; rebuildList turns it into m_rows, which the list
 * items refer to by index. Actions are coroutines run on m_tasks, and the screen may close while
 * one waits, so a guard is taken before the wait and tested before members are used again.
 */
#include "ui/screens/backups_screen.h"

#include "core/backup/auto_backup_manager.h"
#include "core/backup/backup_errors.h"
#include "core/backup/backup_log.h"
#include "core/backup/backup_service.h"
#include "core/services/device_info_service.h"
#include "data/repositories/settings_store.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"
#include "ui/common/busy_spinner.h"
#include "ui/common/format_utils.h"
#include "ui/common/house_dialogs.h"
#include "ui/common/icon_tool_button.h"
#include "ui/common/navigation.h"
#include "ui/common/popup_menu.h"
#include "ui/common/snack_bar.h"
#include "ui/viewmodels/error_messages.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace quorvan {

using backup::BackupInfo;
using backup::BackupListing;
using backup::BackupListingEntry;
using namespace l10n::key;

namespace {

// Compared with the width of the screen itself: from 840 up the two columns stand side by side,
// below that they are stacked and the settings can be folded.
constexpr int kWideLayout = 840;
// Compared with the width of the whole window, not of this widget: at 599 the Restore and Download
// buttons give way to entries in each backup's menu, at 600 they are shown.
constexpr int kNarrowTiles = 600;
// Filter value for "all devices". It is stored as item data and in the settings like a set id, and
// rebuildList falls back to it when the chosen set is not in the listing.
const QString kAll = QStringLiteral("*");

// The text format is fixed to plain because QLabel otherwise guesses, and a path or device name
// that looks like markup would be rendered as such. The setting also holds for texts put in later
// with setText, which is how the status and location labels are filled.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name = QString())
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!name.isEmpty()) {
        label->setObjectName(name);
    }
    return label;
}

QLabel* heading(const QString& text, QWidget* parent, double scale)
{
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    // A font sized in pixels reports -1 points. Scaling that would ask for a negative size, so
    // such a heading only becomes bold.
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * scale);
    }
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Also names the testing frequencies, which the combo does not offer but rebuildSettings may have
// to show. The switch has no default, so a compiler can warn when a value is added to the enum;
// the last return serves a value outside it.
QString frequencyLabel(const AppLocalizations& l, AutoBackupFrequency f)
{
    switch (f) {
    case AutoBackupFrequency::onChange:
        return l.text(autoBackupFrequencyOnChange);
    case AutoBackupFrequency::daily:
        return l.text(autoBackupFrequencyDaily);
    case AutoBackupFrequency::weekly:
        return l.text(autoBackupFrequencyWeekly);
    case AutoBackupFrequency::testOnChange:
        return l.text(autoBackupFrequencyTestOnChange);
    case AutoBackupFrequency::testEveryMinute:
        return l.text(autoBackupFrequencyTestEveryMinute);
    case AutoBackupFrequency::testEvery5Minutes:
        return l.text("autoBackupFrequencyTestEvery5Minutes");
    }
    return QString();
}

BackupDeviceLabel thisDeviceLabel(const AppLocalizations& l)
{
    return {l.text(backupFromThisDevice), std::nullopt, true, true};
}

// Stands in for a backup that does not name its device. The first four characters of the set id
// serve as short code, so "ab12cd34" gives "AB12"; without a set id there is no code. knownOrigin
// stays false so that labelsForSets may replace this label by a better one.
BackupDeviceLabel unknownDeviceLabel(const AppLocalizations& l, const std::optional<QString>& setId)
{
    BackupDeviceLabel label{l.text(backupUnknownDevice), std::nullopt, false, false};
    if (setId) {
        label.shortCode = setId->left(4).toUpper();
    }
    return label;
}

// The strings are taken by value because the default confirmDelete hook passes temporaries and
// returns while this coroutine is still suspended; references would dangle by then. A dialog
// closed without an answer counts as no.
QCoro::Task<bool> confirmWithDialog(QWidget* parent, QString title, QString message, QString confirmLabel)
{
    const auto answer = co_await ConfirmationDialog::show(parent, title, message, confirmLabel, true);
    co_return answer.value_or(false);
}

} // namespace

// The short code tells apart devices that carry the same name: "Laptop" with code "AB12" becomes
// "Laptop (AB12)". This device is shown without a code even when it has one.
QString BackupDeviceLabel::filterLabel() const
{
    if (!shortCode || thisDevice) {
        return text;
    }
    return text + QStringLiteral(" (") + *shortCode + QStringLiteral(")");
}

// Gives one label per set id, with backups that have no set id gathered under the empty key. The
// list may mix backups with and without an origin, so a set keeps an "unknown device" label only
// until one of its backups names the device.
QMap<std::optional<QString>, BackupDeviceLabel>
BackupsScreen::labelsForSets(const QList<BackupInfo>& automatic, const std::optional<QString>& ownSet)
{
    const AppLocalizations l = AppLocalizations::of(nullptr);
    QMap<std::optional<QString>, BackupDeviceLabel> labels;
    for (const BackupInfo& info : automatic) {
        const std::optional<QString> set = info.setId();
        // A known label is final, an unknown one is provisional. With three backups of one set of
        // which the first lacks an origin, the first inserts the unknown label, the second
        // replaces it with the device name and the third is skipped here.
        if (labels.contains(set) && labels.value(set).knownOrigin) {
            continue;
        }
        // The test of set itself matters: two empty optionals compare equal, so without it backups
        // with no set id would be labelled as this device whenever ownSet is empty. A match needs
        // no origin in the backup.
        if (set && set == ownSet) {
            BackupDeviceLabel label = thisDeviceLabel(l);
            if (info.origin) {
                label.shortCode = deviceShortCode(info.origin->deviceId);
            }
            labels.insert(set, label);
        } else if (!info.origin) {
            if (!labels.contains(set)) {
                labels.insert(set, unknownDeviceLabel(l, set));
            }
        } else {
            const QString text = info.origin->appTitle.value_or(info.origin->deviceName);
            labels.insert(set, {text, deviceShortCode(info.origin->deviceId), false, true});
        }
    }
    return labels;
}

// The order at the end is needed: the rebuild methods touch widgets from both columns, so
// everything must exist first, and startUp runs up to its first wait while still inside this
// constructor.
BackupsScreen::BackupsScreen(BackupsScreenServices services, BackupsScreenHooks hooks, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_hooks(std::move(hooks))
{
    const AppLocalizations l = AppLocalizations::of(this);
    setObjectName(QStringLiteral("backupsScreen"));
    // Hooks left empty get the built-in dialogs, so pickArchive, pickSaveTarget and confirmDelete
    // can be called later without a test. The other function hooks may stay empty and are tested
    // where they are used.
    if (!m_hooks.pickArchive) {
        m_hooks.pickArchive = [](QWidget* parent) -> QCoro::Task<std::optional<QString>> {
            const QString path =
                QFileDialog::getOpenFileName(parent, QString(), QString(), QStringLiteral("*"));
            // The file dialogs return an empty string when cancelled; the hooks report that as no
            // value, which the callers take as "do nothing".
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
    if (!m_hooks.confirmDelete) {
        m_hooks.confirmDelete = [](QWidget* parent, QString message) {
            const AppLocalizations t = AppLocalizations::of(parent);
            return confirmWithDialog(parent, t.text(backupDeleteConfirmTitle), message, t.text("delete"));
        };
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 16, 24, 16);
    root->setSpacing(8);
    auto* bar = new QHBoxLayout();
    bar->addWidget(heading(l.text(backups), this, 1.4), 1);
    m_restoreMenu = new QToolButton(this);
    m_restoreMenu->setObjectName(QStringLiteral("restoreMenuButton"));
    m_restoreMenu->setText(l.text(backupRestoreFrom));
    m_restoreMenu->setToolTip(l.text(backupRestoreFrom));
    m_restoreMenu->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_restoreMenu);
    QAction* fromFile = menu->addAction(l.text(backupRestoreFromFile));
    fromFile->setObjectName(QStringLiteral("restoreFromFileAction"));
    QAction* fromFolder = menu->addAction(l.text(backupRestoreFromFolder));
    fromFolder->setObjectName(QStringLiteral("restoreFromFolderAction"));
    m_restoreMenu->setMenu(menu);
    bar->addWidget(m_restoreMenu);
    root->addLayout(bar);
    m_refreshStrip = plainLabel(l.text(backupsRefreshing), this, QStringLiteral("refreshingStrip"));
    m_refreshStrip->setAlignment(Qt::AlignCenter);
    m_refreshStrip->setFixedHeight(36);
    m_refreshStrip->hide();
    root->addWidget(m_refreshStrip);

    // restore() switches pages by index: 0 is the list page added next, 1 the progress page added
    // after it. Adding a page between them would break that.
    m_stack = new QStackedWidget(this);
    root->addWidget(m_stack, 1);
    auto* page = new QWidget(m_stack);
    m_stack->addWidget(page);
    // The direction is only a starting value; resizeEvent turns it to top-to-bottom on narrow
    // pages.
    m_columns = new QBoxLayout(QBoxLayout::LeftToRight, page);
    m_columns->setContentsMargins(0, 0, 0, 0);
    m_columns->setSpacing(32);

    // Left column: status and settings.
    auto* side = new QScrollArea(page);
    side->setWidgetResizable(true);
    side->setFrameShape(QFrame::NoFrame);
    side->setFixedWidth(360);
    side->setObjectName(QStringLiteral("backupSideColumn"));
    auto* sideBody = new QWidget(side);
    auto* sideLayout = new QVBoxLayout(sideBody);
    sideLayout->setContentsMargins(0, 0, 8, 0);
    side->setWidget(sideBody);
    m_columns->addWidget(side);

    auto* status = new QHBoxLayout();
    m_statusIcon = plainLabel(QString(), sideBody, QStringLiteral("statusIcon"));
    m_statusIcon->setFixedSize(28, 28);
    auto* spinner = new BusySpinner(22, 2, sideBody);
    m_statusSpinner = spinner;
    status->addWidget(m_statusIcon, 0, Qt::AlignTop);
    status->addWidget(spinner, 0, Qt::AlignTop);
    auto* statusText = new QVBoxLayout();
    m_statusTitle = heading(QString(), sideBody, 1.1);
    m_statusTitle->setObjectName(QStringLiteral("statusTitle"));
    m_statusTimes = plainLabel(QString(), sideBody, QStringLiteral("statusTimes"));
    m_statusDetail = plainLabel(QString(), sideBody, QStringLiteral("statusDetail"));
    statusText->addWidget(m_statusTitle);
    statusText->addWidget(m_statusTimes);
    statusText->addWidget(m_statusDetail);
    status->addLayout(statusText, 1);
    // Narrow pages fold the settings under the status; the whole header row opens them.
    m_cardToggle = iconToolButton(QStringLiteral("expand_more"), l.text(expand));
    m_cardToggle->setObjectName(QStringLiteral("backupCardToggle"));
    status->addWidget(m_cardToggle, 0, Qt::AlignTop);
    sideLayout->addLayout(status);
    // Stands outside m_settingsBlock on purpose: its twin m_onDeviceWarning disappears with the
    // block when the card is folded, and this one then takes over in applyCardState.
    m_collapsedWarning =
        plainLabel(l.text(backupOnDeviceWarning), sideBody, QStringLiteral("collapsedOnDeviceWarning"));
    m_collapsedWarning->setMargin(8);
    m_collapsedWarning->setAutoFillBackground(true);
    m_collapsedWarning->setBackgroundRole(QPalette::AlternateBase);
    sideLayout->addWidget(m_collapsedWarning);
    m_settingsBlock = new QWidget(sideBody);
    m_settingsBlock->setObjectName(QStringLiteral("backupSettingsBlock"));
    auto* settingsColumn = new QVBoxLayout(m_settingsBlock);
    settingsColumn->setContentsMargins(0, 0, 0, 0);
    sideLayout->addSpacing(16);

    // This widget and m_withLocation are alternatives; rebuildSettings shows the one that fits the
    // config. Both move under m_settingsBlock when added to its layout, so hiding the block hides
    // them whatever their own state is.
    m_noLocation = new QWidget(sideBody);
    auto* noLocation = new QVBoxLayout(m_noLocation);
    noLocation->setContentsMargins(0, 0, 0, 0);
    noLocation->addWidget(plainLabel(l.text(autoBackupIntro), m_noLocation));
    auto* noLocationButtons = new QHBoxLayout();
    m_chooseFolder = new QPushButton(l.text(autoBackupChooseFolderButton), m_noLocation);
    m_chooseFolder->setObjectName(QStringLiteral("chooseFolderButton"));
    m_keepOnDevice = new QPushButton(l.text(backupKeepOnDevice), m_noLocation);
    m_keepOnDevice->setObjectName(QStringLiteral("keepOnDeviceButton"));
    m_keepOnDevice->setFlat(true);
    noLocationButtons->addWidget(m_chooseFolder);
    noLocationButtons->addWidget(m_keepOnDevice);
    noLocationButtons->addStretch();
    noLocation->addLayout(noLocationButtons);
    settingsColumn->addWidget(m_noLocation);

    m_withLocation = new QWidget(sideBody);
    auto* withLocation = new QVBoxLayout(m_withLocation);
    withLocation->setContentsMargins(0, 0, 0, 0);
    auto* locationRow = new QHBoxLayout();
    auto* locationText = new QVBoxLayout();
    locationText->addWidget(plainLabel(l.text(autoBackupLocation), m_withLocation));
    m_locationLabel = plainLabel(QString(), m_withLocation, QStringLiteral("locationLabel"));
    m_spaceLabel = plainLabel(QString(), m_withLocation, QStringLiteral("spaceLabel"));
    locationText->addWidget(m_locationLabel);
    locationText->addWidget(m_spaceLabel);
    locationRow->addLayout(locationText, 1);
    // Choose and Change are alternatives too: with app storage only a folder can be picked, while
    // a chosen folder can be swapped for another or given up for this device, hence the menu.
    m_locationChoose = new QPushButton(l.text(autoBackupChooseFolderButton), m_withLocation);
    m_locationChoose->setObjectName(QStringLiteral("locationChooseButton"));
    m_locationChange = new QToolButton(m_withLocation);
    m_locationChange->setObjectName(QStringLiteral("locationChangeButton"));
    m_locationChange->setText(l.text(change));
    m_locationChange->setPopupMode(QToolButton::InstantPopup);
    auto* changeMenu = new QMenu(m_locationChange);
    QAction* changeChoose = changeMenu->addAction(l.text(autoBackupChooseFolderButton));
    QAction* changeKeep = changeMenu->addAction(l.text(backupKeepOnDevice));
    changeKeep->setObjectName(QStringLiteral("changeKeepOnDeviceAction"));
    m_locationChange->setMenu(changeMenu);
    locationRow->addWidget(m_locationChoose, 0, Qt::AlignTop);
    locationRow->addWidget(m_locationChange, 0, Qt::AlignTop);
    withLocation->addLayout(locationRow);
    m_onDeviceWarning =
        plainLabel(l.text(backupOnDeviceWarning), m_withLocation, QStringLiteral("onDeviceWarning"));
    m_onDeviceWarning->setMargin(8);
    m_onDeviceWarning->setAutoFillBackground(true);
    m_onDeviceWarning->setBackgroundRole(QPalette::AlternateBase);
    withLocation->addWidget(m_onDeviceWarning);
    m_autoSwitch = new QCheckBox(l.text(autoBackup), m_withLocation);
    m_autoSwitch->setObjectName(QStringLiteral("autoBackupSwitch"));
    withLocation->addWidget(m_autoSwitch);
    withLocation->addWidget(plainLabel(l.text(autoBackupFrequency), m_withLocation));
    m_frequency = new QComboBox(m_withLocation);
    m_frequency->setObjectName(QStringLiteral("frequencyCombo"));
    // The enum value travels as item data: the activated handler casts it back and rebuildSettings
    // looks it up with findData, so neither depends on the order of the items.
    for (AutoBackupFrequency f :
         {AutoBackupFrequency::onChange, AutoBackupFrequency::daily, AutoBackupFrequency::weekly}) {
        m_frequency->addItem(frequencyLabel(l, f), int(f));
    }
    withLocation->addWidget(m_frequency);
    m_retention = plainLabel(QString(), m_withLocation, QStringLiteral("retentionNote"));
    withLocation->addWidget(m_retention);
    settingsColumn->addWidget(m_withLocation);
    sideLayout->addWidget(m_settingsBlock);
    sideLayout->addStretch();

    // Right column: the backups.
    auto* listColumn = new QWidget(page);
    auto* list = new QVBoxLayout(listColumn);
    list->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    header->addWidget(heading(l.text(backupsYourBackups), listColumn, 1.15), 1);
    m_backUpNow = new QPushButton(l.text(backupNow), listColumn);
    m_backUpNow->setObjectName(QStringLiteral("backUpNowButton"));
    header->addWidget(m_backUpNow);
    list->addLayout(header);
    m_filterRow = new QWidget(listColumn);
    auto* filterRow = new QHBoxLayout(m_filterRow);
    filterRow->setContentsMargins(0, 0, 0, 0);
    filterRow->addWidget(plainLabel(l.text(backupsShowFrom), m_filterRow));
    m_filterCombo = new QComboBox(m_filterRow);
    m_filterCombo->setObjectName(QStringLiteral("deviceFilter"));
    m_filterCombo->setMaximumWidth(360);
    filterRow->addWidget(m_filterCombo, 1);
    list->addWidget(m_filterRow);
    m_unavailable = new QWidget(listColumn);
    auto* unavailable = new QHBoxLayout(m_unavailable);
    unavailable->setContentsMargins(0, 0, 0, 0);
    m_unavailableText = plainLabel(QString(), m_unavailable, QStringLiteral("folderUnavailableNote"));
    m_retry = new QPushButton(l.text(retry), m_unavailable);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    unavailable->addWidget(m_unavailableText, 1);
    unavailable->addWidget(m_retry);
    list->addWidget(m_unavailable);
    m_list = new QListWidget(listColumn);
    m_list->setObjectName(QStringLiteral("backupList"));
    list->addWidget(m_list, 1);
    m_empty = plainLabel(l.text(backupsEmpty), listColumn, QStringLiteral("backupsEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    list->addWidget(m_empty);
    m_loading = plainLabel(l.text(backupsRefreshing), listColumn, QStringLiteral("backupsLoading"));
    m_loading->setAlignment(Qt::AlignCenter);
    list->addWidget(m_loading);
    auto* row = new QHBoxLayout();
    m_restore = new QPushButton(l.text(restoreBackup), listColumn);
    m_restore->setObjectName(QStringLiteral("restoreButton"));
    m_keep = new QPushButton(l.text(backupDoNotDelete), listColumn);
    m_keep->setObjectName(QStringLiteral("keepButton"));
    // A click flips the check mark at once, before the pin has been changed; updateActions later
    // sets it back to what the backup really says.
    m_keep->setCheckable(true);
    m_download = new QPushButton(l.text(backupDownloadTitle), listColumn);
    m_download->setObjectName(QStringLiteral("downloadButton"));
    m_delete = new QPushButton(l.text("delete"), listColumn);
    m_delete->setObjectName(QStringLiteral("deleteButton"));
    for (QPushButton* b : {m_restore, m_keep, m_download, m_delete}) {
        row->addWidget(b);
    }
    row->addStretch();
    list->addLayout(row);
    list->addSpacing(16);
    list->addWidget(plainLabel(l.text(backupEncryptedNote), listColumn));
    list->addWidget(plainLabel(l.text(backupDownloadNote), listColumn));
    list->addWidget(plainLabel(l.text(autoBackupPrivacyNote), listColumn));
    m_columns->addWidget(listColumn, 1);

    // Restore progress.
    auto* progress = new QWidget(m_stack);
    auto* progressLayout = new QVBoxLayout(progress);
    progressLayout->addStretch();
    m_restorePercent = heading(QStringLiteral("0%"), progress, 1.6);
    m_restorePercent->setObjectName(QStringLiteral("restorePercent"));
    m_restorePercent->setAlignment(Qt::AlignCenter);
    m_restoreBar = new QProgressBar(progress);
    m_restoreBar->setObjectName(QStringLiteral("restoreProgressBar"));
    // Tenths of a percent, so the bar moves more finely than the whole percent figure above it.
    // The scale must match the factor 1000 in restore().
    m_restoreBar->setRange(0, 1000);
    m_restoreBar->setTextVisible(false);
    m_restoreLabel = plainLabel(l.text(restoringBackup), progress, QStringLiteral("restoreLabel"));
    m_restoreLabel->setAlignment(Qt::AlignCenter);
    progressLayout->addWidget(m_restorePercent);
    progressLayout->addWidget(m_restoreBar);
    progressLayout->addWidget(m_restoreLabel);
    progressLayout->addStretch();
    m_stack->addWidget(progress);

    connect(fromFile, &QAction::triggered, this,
            [this] { m_tasks.start(restoreFromFile(), "restore from file"); });
    connect(fromFolder, &QAction::triggered, this,
            [this] { m_tasks.start(restoreFromFolder(), "restore from folder"); });
    connect(m_backUpNow, &QPushButton::clicked, this, [this] { m_tasks.start(backUpNow(), "back up now"); });
    connect(m_retry, &QPushButton::clicked, this, [this] { m_tasks.start(refresh(), "refresh"); });
    connect(m_restore, &QPushButton::clicked, this, [this] { m_tasks.start(restoreSelected(), "restore"); });
    connect(m_delete, &QPushButton::clicked, this,
            [this] { m_tasks.start(deleteSelected(), "delete backup"); });
    connect(m_download, &QPushButton::clicked, this,
            [this] { m_tasks.start(downloadSelected(), "download backup"); });
    // The signal is clicked and not toggled because updateActions calls setChecked whenever the
    // selection changes; toggled would then start a pin action that nobody asked for. The same
    // holds for the automatic backup switch and rebuildSettings.
    connect(m_keep, &QPushButton::clicked, this,
            [this](bool on) { m_tasks.start(setSelectedKeep(on), "pin"); });
    connect(m_cardToggle, &QToolButton::clicked, this, [this] {
        m_cardExpanded = !m_cardExpanded;
        applyCardState();
    });
    connect(m_list, &QListWidget::currentRowChanged, this, [this] { updateActions(); });
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // Over empty space itemAt returns null and row gives -1, so no menu opens. For the heading
        // of the local backups tileMenu returns null, with the same result.
        const int row = m_list->row(m_list->itemAt(at));
        if (QMenu* menu = row >= 0 ? tileMenu(row) : nullptr) {
            // popup returns at once, so the menu cannot be deleted here. Without this attribute
            // each right click would leave a menu behind as a child of the screen.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(m_list->viewport()->mapToGlobal(at));
        }
    });
    // activated reports choices of the user only. rebuildList refills this combo and sets its
    // index, which must not come back here and save the filter again.
    connect(m_filterCombo, qOverload<int>(&QComboBox::activated), this,
            [this](int index) { setDeviceFilter(m_filterCombo->itemData(index).toString()); });
    const auto choose = [this] {
        // The lambda has no captures and gets the screen as a parameter: parameters are kept in
        // the coroutine frame, while captures live in the lambda object, which is gone as soon as
        // this statement ends and the coroutine is still waiting.
        m_tasks.start(
            [](BackupsScreen* self) -> QCoro::Task<> {
                const auto alive = self->m_tasks.guard();
                if (co_await BackupLocationFlows::chooseFolder(self, self->uiServices())) {
                    alive.check();
                    co_await self->refresh();
                }
            }(this),
            "choose folder");
    };
    connect(m_chooseFolder, &QPushButton::clicked, this, choose);
    connect(m_locationChoose, &QPushButton::clicked, this, choose);
    connect(changeChoose, &QAction::triggered, this, choose);
    const auto keepOnDevice = [this] {
        if (m_s.manager) {
            // The inner lambda captures the manager and not the screen, so the operation can go on
            // without reading a member of a closed screen.
            AutoBackupManager* manager = m_s.manager;
            m_tasks.start(report([manager] { return manager->useAppStorage(); }), "keep on this device");
        }
    };
    connect(m_keepOnDevice, &QPushButton::clicked, this, keepOnDevice);
    connect(changeKeep, &QAction::triggered, this, keepOnDevice);
    connect(m_autoSwitch, &QCheckBox::clicked, this, [this](bool on) {
        if (!m_s.manager) {
            return;
        }
        // Turning on goes through report, with its dialog and a refresh afterwards. Turning off is
        // a direct call without either.
        if (on) {
            AutoBackupManager* manager = m_s.manager;
            m_tasks.start(report([manager] { return manager->turnOn(); }), "turn on");
        } else {
            m_s.manager->disable();
        }
    });
    connect(m_frequency, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (m_s.manager) {
            m_s.manager->setFrequency(AutoBackupFrequency(m_frequency->itemData(index).toInt()));
        }
    });
    if (m_s.manager) {
        // Taken before connecting, so the first change is compared with the present config. Left
        // empty, m_seenConfig would make onManagerChanged treat any first signal as a new location
        // and list everything again.
        m_seenConfig = m_s.manager->config();
        connect(m_s.manager, &AutoBackupManager::changed, this, [this] { onManagerChanged(); });
    }
    // A first paint from the config alone: nothing is loaded yet, so the list area shows its
    // loading text until startUp finds a cache or the first refresh ends.
    rebuildStatus();
    rebuildSettings();
    rebuildList();
    m_tasks.start(startUp(), "start");
}

BackupsScreen::~BackupsScreen() = default;

BackupUiServices BackupsScreen::uiServices() const
{
    return {m_s.manager, m_s.backups, m_s.pickFolder};
}

void BackupsScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Uses the new size from the event: 840 gives two columns, 839 stacks them. The tile buttons
    // below follow the window's width instead, so the two switches happen independently.
    m_columns->setDirection(event->size().width() >= kWideLayout ? QBoxLayout::LeftToRight
                                                                 : QBoxLayout::TopToBottom);
    // Narrow windows restore and download from each backup's menu.
    const QWidget* w = window();
    const bool narrow = (w ? w->width() : width()) < kNarrowTiles;
    m_restore->setVisible(!narrow);
    m_download->setVisible(!narrow);
    applyCardState();
}

// On wide pages the settings are always visible and the toggle is hidden, whatever m_cardExpanded
// says. The flag itself is left alone, so a card the user opened is open again when the page
// becomes narrow.
void BackupsScreen::applyCardState()
{
    const bool narrow = width() < kWideLayout;
    const AutoBackupConfig config = m_s.manager ? m_s.manager->config() : AutoBackupConfig::off();
    const AppLocalizations l = AppLocalizations::of(this);
    m_cardToggle->setVisible(narrow);
    setIconToolButton(m_cardToggle,
                      m_cardExpanded ? QStringLiteral("expand_less") : QStringLiteral("expand_more"),
                      l.text(m_cardExpanded ? collapse : expand));
    m_settingsBlock->setVisible(!narrow || m_cardExpanded);
    // Folded, the card still warns that the backups stay on this device.
    m_collapsedWarning->setVisible(narrow && !m_cardExpanded && config.enabled && config.appStorage);
}

// ---------------------------------------------------------------- start, cache, manager

QCoro::Task<void> BackupsScreen::startUp()
{
    const auto alive = m_tasks.guard();
    if (m_s.settings) {
        co_await m_s.settings->ready();
        alive.check();
        // The filter is restored before the cached listing, so the first list drawn is already
        // filtered. It may name a set that is not listed; rebuildList deals with that.
        if (const auto filter = m_s.settings->value(auto_backup_keys::deviceFilter)) {
            m_filter = *filter;
            rebuildList();
        }
        // While the settings were being waited for, a change in the manager may have led to a
        // refresh that already finished. The test of m_loaded keeps the old cache from replacing
        // that newer list.
        if (const auto text = m_s.settings->value(auto_backup_keys::screenCache); text && !m_loaded) {
            if (const auto cached = BackupListing::fromJsonText(*text)) {
                m_listing = *cached;
                // Counts as loaded although it may be out of date: the list shows instead of the
                // loading text, and the refresh below then announces itself with the strip at the
                // top.
                m_loaded = true;
                rebuildList();
            } else {
                qCDebug(lcBackup) << "BackupListingCache: unreadable, ignoring";
            }
        }
    }
    co_await refresh();
}

// Runs on any change of the manager, also when an operation starts or ends. Redrawing is cheap and
// always done; listing the backups again is kept for changes that can alter the list, a new
// location or a new successful backup.
void BackupsScreen::onManagerChanged()
{
    const AutoBackupConfig& now = m_s.manager->config();
    // With app storage the folder path plays no part, so a change in it is ignored as long as both
    // configs use app storage.
    const bool locationChanged = !m_seenConfig || m_seenConfig->appStorage != now.appStorage ||
                                 (!now.appStorage && m_seenConfig->folderPath != now.folderPath);
    const bool successChanged = !m_seenConfig || m_seenConfig->lastSuccessAt != now.lastSuccessAt;
    m_seenConfig = now;
    rebuildStatus();
    rebuildSettings();
    updateActions();
    if (successChanged || locationChanged) {
        m_tasks.start(refresh(), "refresh");
    }
}

void BackupsScreen::saveCache()
{
    if (m_s.settings) {
        m_s.settings->setText(auto_backup_keys::screenCache, m_listing.toJsonText());
    }
}

// ---------------------------------------------------------------- status and settings

void BackupsScreen::rebuildStatus()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const AutoBackupStatus status = m_s.manager ? m_s.manager->status() : AutoBackupStatus::off;
    const bool running = m_s.manager && m_s.manager->isRunning();
    QString title;
    QString icon;
    switch (status) {
    case AutoBackupStatus::off:
        title = l.text(autoBackupStatusOff);
        icon = QStringLiteral("○");
        break;
    case AutoBackupStatus::upToDate:
        title = l.text(autoBackupStatusUpToDate);
        icon = QStringLiteral("✓");
        break;
    case AutoBackupStatus::changesPending:
        title = l.text(autoBackupStatusPending);
        icon = QStringLiteral("◷");
        break;
    case AutoBackupStatus::running:
        title = l.text(autoBackupStatusRunning);
        icon = QStringLiteral("⟳");
        break;
    case AutoBackupStatus::waitingForLocation:
        title = l.text(autoBackupStatusWaiting);
        icon = QStringLiteral("⚠");
        break;
    case AutoBackupStatus::failed:
        title = l.text(autoBackupStatusFailed);
        icon = QStringLiteral("!");
        break;
    }
    m_statusTitle->setText(title);
    m_statusIcon->setText(icon);
    // The spinner takes the place of the icon while an operation runs, so the two are never
    // visible together.
    m_statusIcon->setVisible(!running);
    m_statusSpinner->setVisible(running);
    QString times;
    if (m_s.manager && m_s.manager->config().hasLocation()) {
        const FormatContext format = FormatContext::current();
        // A location without any successful backup yet shows the "never" text as its last time.
        // The next time is added only when the manager has one planned.
        const auto& last = m_s.manager->config().lastSuccessAt;
        times = l.format(backupStatusLast,
                         last ? FormatUtils::formatDateTime(format, *last) : l.text(autoLockNever));
        if (const auto next = m_s.manager->nextBackupAt()) {
            times += QStringLiteral(" · ") +
                     l.format(backupStatusNext, FormatUtils::formatDateTime(format, *next));
        }
    }
    m_statusTimes->setText(times);
    m_statusTimes->setVisible(!times.isEmpty());
    QString detail;
    // The manager is used here without a null test because without one the status was set to off
    // above, and neither branch is entered.
    if (status == AutoBackupStatus::waitingForLocation) {
        // A folder in the cloud gets its own explanation, whether the manager reports that now or
        // the last run stored it as its error code.
        const bool cloud = m_s.manager->folderInCloud() ||
                           m_s.manager->config().lastError == QStringLiteral("not_downloaded");
        detail = cloud ? l.text(backupFolderInCloud) : l.text(autoBackupStatusWaitingDetail);
    } else if (status == AutoBackupStatus::failed) {
        detail = l.text(autoBackupStatusFailedDetail);
    }
    m_statusDetail->setText(detail);
    m_statusDetail->setVisible(!detail.isEmpty());
}

// Brings every settings control in line with the config; called once at construction and on each
// change of the manager. Without a manager the "off" config is used and both location buttons are
// disabled.
void BackupsScreen::rebuildSettings()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const AutoBackupConfig config = m_s.manager ? m_s.manager->config() : AutoBackupConfig::off();
    const bool running = m_s.manager && m_s.manager->isRunning();
    const bool hasLocation = config.hasLocation();
    m_noLocation->setVisible(!hasLocation);
    m_withLocation->setVisible(hasLocation);
    m_chooseFolder->setEnabled(!running && m_s.manager);
    m_keepOnDevice->setEnabled(!running && m_s.manager);
    m_locationLabel->setText(backupLocationLabel(l, config));
    m_spaceLabel->setText(config.lastFolderSize
                              ? l.format(backupSpaceUsed, FormatUtils::formatFileSize(*config.lastFolderSize))
                              : QString());
    m_spaceLabel->setVisible(config.lastFolderSize.has_value());
    m_locationChoose->setVisible(config.appStorage);
    m_locationChoose->setEnabled(!running);
    m_locationChange->setVisible(!config.appStorage);
    m_locationChange->setEnabled(!running);
    m_onDeviceWarning->setVisible(config.enabled && config.appStorage);
    applyCardState();
    // Sets the state without running the switch's handler, which listens to clicked.
    m_autoSwitch->setChecked(config.enabled);
    m_autoSwitch->setEnabled(!running);
    const int index = m_frequency->findData(int(config.frequency));
    // Weekly is found at index 2. A testing frequency has no item, findData returns -1, and the
    // combo is left with nothing selected so that its placeholder text can carry the name.
    if (index >= 0) {
        m_frequency->setCurrentIndex(index);
    } else {
        // A testing frequency is shown but not offered.
        m_frequency->setEditable(false);
        m_frequency->setCurrentIndex(-1);
        m_frequency->setPlaceholderText(frequencyLabel(l, config.frequency));
    }
    m_frequency->setEnabled(config.enabled);
    m_retention->setText(auto_backup::isTesting(config.frequency) ? l.text(autoBackupRetentionTesting)
                                                                  : l.text(autoBackupRetention));
}

// ---------------------------------------------------------------- list

QList<BackupListingEntry> BackupsScreen::shown() const
{
    QList<BackupListingEntry> out;
    for (const Row& row : m_rows) {
        out.append({row.info, row.automatic});
    }
    return out;
}

// Splits the listing into folder and local backups, settles the filter that can really apply, then
// refills the combo and the list. It expects m_listing to be sorted newest first, as refreshPass
// leaves it, and keeps that order. m_filter is read but not changed.
void BackupsScreen::rebuildList()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const FormatContext format = FormatContext::current();
    const std::optional<QString> ownSet = m_s.manager ? m_s.manager->config().setId : std::nullopt;
    QList<BackupInfo> automatic;
    QList<BackupInfo> local;
    for (const BackupListingEntry& entry : m_listing.entries) {
        (entry.fromFolder ? automatic : local).append(entry.info);
    }
    const auto labels = labelsForSets(automatic, ownSet);
    // A missing set id counts as a set here: backups of this device plus some without an id make
    // two, and the filter row appears.
    QList<std::optional<QString>> sets;
    for (const BackupInfo& info : automatic) {
        if (!sets.contains(info.setId())) {
            sets.append(info.setId());
        }
    }
    // A stored filter that matches no listed set would give an empty list, so all devices are
    // shown instead. m_filter keeps the user's choice, which applies again once backups of that
    // set are back.
    const QString filter =
        std::any_of(sets.begin(), sets.end(), [&](const auto& s) { return s && *s == m_filter; }) ? m_filter
                                                                                                  : kAll;
    // Local backups belong to this device, so they show under "all devices" and under this
    // device's own set, not under another one.
    const bool localShows = filter == kAll || (ownSet && filter == *ownSet);

    // Device filter: only when the automatic backups come from two sets or more.
    m_filterRow->setVisible(sets.size() >= 2);
    m_filterCombo->clear();
    m_filterCombo->addItem(l.text(backupsAllDevices), kAll);
    QList<QString> ordered;
    // This device comes right after the "all devices" entry; the other sets follow, sorted by
    // label regardless of case.
    if (ownSet && labels.contains(ownSet)) {
        ordered.append(*ownSet);
    }
    QList<QString> others;
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        // Backups without a set id get no entry of their own and can be seen only under "all
        // devices".
        if (it.key() && it.key() != ownSet) {
            others.append(*it.key());
        }
    }
    std::sort(others.begin(), others.end(), [&](const QString& a, const QString& b) {
        return labels.value(a).filterLabel().toLower() < labels.value(b).filterLabel().toLower();
    });
    ordered += others;
    for (const QString& set : ordered) {
        m_filterCombo->addItem(labels.value(set).filterLabel(), set);
    }
    m_filterCombo->setCurrentIndex(std::max(0, m_filterCombo->findData(filter)));

    const bool unavailable = m_listing.folderUnavailable;
    m_unavailable->setVisible(unavailable);
    m_unavailableText->setText(m_s.manager && m_s.manager->folderInCloud()
                                   ? l.text(backupFolderInCloud)
                                   : l.text(autoBackupRestoreUnavailable));
    m_retry->setEnabled(!m_refreshing);

    // Must be read before m_rows is cleared, as selected() looks the backup up there. The file
    // path is kept instead of the row number because sorting, new backups or another filter may
    // move the row; a backup no longer shown loses the selection.
    const QString keepSelection = selected() ? selected()->info.filePath : QString();
    m_rows.clear();
    m_list->clear();
    const QDateTime now = m_s.manager ? m_s.manager->now() : QDateTime::currentDateTime();
    std::optional<QString> newestOwn;
    // The list is sorted newest first, so the first backup of the own set is the newest one and
    // the search can stop there.
    for (const BackupInfo& info : automatic) {
        if (ownSet && info.setId() == ownSet) {
            newestOwn = info.filePath;
            break;
        }
    }
    const auto addRow = [&](const BackupInfo& info, bool isAutomatic) {
        Row row{info, isAutomatic, QString()};
        // Holds for local backups as it is; for folder backups it is replaced by the label of
        // their set.
        BackupDeviceLabel label = thisDeviceLabel(l);
        if (isAutomatic) {
            label = labels.contains(info.setId()) ? labels.value(info.setId())
                                                  : unknownDeviceLabel(l, info.setId());
            if (!label.thisDevice) {
                // Counts over all folder backups and not just the filtered ones, so the warning
                // does not depend on what is shown at the moment.
                const qint64 sameSet =
                    std::count_if(automatic.begin(), automatic.end(),
                                  [&](const BackupInfo& b) { return b.setId() == info.setId(); });
                // The "last of its set" warning needs a single backup that is older than a day.
                // One made 25 hours ago (90,000 s) gets it; one made 23 hours ago (82,800 s) gets
                // the general note about another device. The note is shown later in the delete
                // confirmation.
                row.note = sameSet == 1 && info.createdAt.secsTo(now) > 86'400
                               ? l.text(backupDeleteLastOfSetNote)
                               : l.text(backupDeleteOtherDeviceNote);
            } else if (newestOwn == info.filePath) {
                // Among this device's folder backups only the newest carries a warning; the older
                // ones and the local backups have an empty note.
                row.note = l.text(backupDeleteNewestNote);
            }
        }
        QString line = FormatUtils::formatDateTime(format, info.createdAt) + QStringLiteral("\n") +
                       label.filterLabel() + QStringLiteral(" · ") +
                       l.format(backupSummaryItems, info.itemCount) + QStringLiteral(" · ") +
                       FormatUtils::formatFileSize(format, info.totalSize.value_or(info.fileSize));
        if (info.keep) {
            line += QStringLiteral(" · ") + l.text(backupDoNotDelete);
        }
        if (info.needsNewerApp()) {
            line += QStringLiteral(" · ") + l.text(backupNeedsNewerApp);
        }
        auto* item = new QListWidgetItem(line, m_list);
        // The current size is the index this backup gets when it is appended below. It cannot be
        // derived from the list row, because the heading takes a row as well: after three folder
        // backups and the heading, the first local one is list row 4 but m_rows index 3.
        item->setData(Qt::UserRole, int(m_rows.size()));
        item->setToolTip(info.fileName);
        // Has to come before setCurrentItem: that emits currentRowChanged, updateActions then
        // calls selected(), and the index must already be valid in m_rows.
        m_rows.append(row);
        if (info.filePath == keepSelection) {
            m_list->setCurrentItem(item);
        }
    };
    int shownAutomatic = 0;
    for (const BackupInfo& info : automatic) {
        if (filter == kAll || info.setId() == filter) {
            addRow(info, true);
            ++shownAutomatic;
        }
    }
    if (!local.isEmpty() && localShows) {
        auto* head = new QListWidgetItem(
            l.text(backupsOlderOnDevice) + QStringLiteral("\n") + l.text(backupsOlderOnDeviceNote), m_list);
        // Without flags the heading cannot be selected, which is also how selected() and tileMenu
        // recognise it.
        head->setFlags(Qt::NoItemFlags);
        QFont bold = head->font();
        bold.setBold(true);
        head->setFont(bold);
        for (const BackupInfo& info : local) {
            addRow(info, false);
        }
    }
    // Of the loading text, the empty text and the list exactly one is visible: loading until
    // something was loaded, then the list if it has rows, otherwise the empty text.
    m_loading->setVisible(!m_loaded);
    m_empty->setVisible(m_loaded && shownAutomatic == 0 && !(localShows && !local.isEmpty()));
    m_list->setVisible(m_loaded && !m_rows.isEmpty());
    updateActions();
}

// Returns a copy, so an action can hold on to its backup across waits while a refresh rebuilds
// m_rows and the selection changes.
std::optional<BackupsScreen::Row> BackupsScreen::selected() const
{
    const QListWidgetItem* item = m_list->currentItem();
    // The flags are tested before the index is read: the heading has no index stored, and a
    // missing value converts to 0, which would stand for the first backup.
    if (!item || !(item->flags() & Qt::ItemIsSelectable)) {
        return std::nullopt;
    }
    const int index = item->data(Qt::UserRole).toInt();
    // m_rows is emptied before the list items are, so an item's index is not taken for valid
    // without a look at the size.
    if (index < 0 || index >= m_rows.size()) {
        return std::nullopt;
    }
    return m_rows.at(index);
}

QString BackupsScreen::deletionNote() const
{
    const auto row = selected();
    return row ? row->note : QString();
}

// The argument is a row of the list widget, headings included, not an index into m_rows. The
// backup is made the current one first, so the entries can run the same actions as the buttons and
// copy their enabled state. The result is null when the row holds no backup; otherwise the caller
// shows the menu and sees to its deletion.
QMenu* BackupsScreen::tileMenu(int row)
{
    QListWidgetItem* item = m_list->item(row);
    if (!item || !(item->flags() & Qt::ItemIsSelectable)) {
        return nullptr;
    }
    m_list->setCurrentItem(item);
    // Called directly because setCurrentItem emits nothing when the item was already current, and
    // the button states read below must be up to date.
    updateActions();
    const auto chosen = selected();
    if (!chosen) {
        return nullptr;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("backupTileMenu"));
    stylePopupMenu(menu);
    const QWidget* w = window();
    // Same limit as in resizeEvent, so Restore and Download appear here just when their buttons
    // are hidden. Hidden buttons still have their enabled state kept by updateActions.
    if ((w ? w->width() : width()) < kNarrowTiles) {
        QAction* restoreEntry =
            buildPopupMenuItem(menu, QStringLiteral("settings_backup_restore"), l.text(restoreBackup),
                               QStringLiteral("restore"), std::nullopt, m_restore->isEnabled());
        connect(restoreEntry, &QAction::triggered, this,
                [this] { m_tasks.start(restoreSelected(), "restore"); });
        QAction* downloadEntry =
            buildPopupMenuItem(menu, QStringLiteral("download"), l.text(filesDownload),
                               QStringLiteral("download"), std::nullopt, m_download->isEnabled());
        connect(downloadEntry, &QAction::triggered, this,
                [this] { m_tasks.start(downloadSelected(), "download backup"); });
        menu->addSeparator();
    }
    // Remembered as the menu opens; choosing the entry asks for the opposite of what it displayed.
    const bool keep = chosen->info.keep;
    QAction* keepEntry = buildPopupMenuItem(
        menu, keep ? QStringLiteral("check_box") : QStringLiteral("check_box_outline_blank"),
        l.text(backupDoNotDelete), QStringLiteral("keep"), std::nullopt, m_keep->isEnabled());
    connect(keepEntry, &QAction::triggered, this,
            [this, keep] { m_tasks.start(setSelectedKeep(!keep), "pin"); });
    // A pinned backup offers no delete: the entry stays, disabled, in the normal colour.
    const bool deletable = m_delete->isEnabled();
    QAction* deleteEntry = buildPopupMenuItem(
        menu, QStringLiteral("delete"), l.text("delete"), QStringLiteral("delete"),
        deletable ? std::optional<QColor>(PopupMenuColors::popupMenuDestructiveColor()) : std::nullopt,
        deletable);
    connect(deleteEntry, &QAction::triggered, this,
            [this] { m_tasks.start(deleteSelected(), "delete backup"); });
    return menu;
}

// The one place that enables the action buttons, derived from the selection, the manager and the
// m_restoring and m_refreshing flags. Code that changes one of these has to call it, directly or
// through rebuildList.
void BackupsScreen::updateActions()
{
    const auto row = selected();
    const bool running = m_s.manager && m_s.manager->isRunning();
    const bool hasLocation = m_s.manager && m_s.manager->config().hasLocation();
    m_backUpNow->setEnabled(!running && hasLocation && !m_restoring);
    m_backUpNow->setText(AppLocalizations::of(this).text(running ? autoBackupStatusRunning : backupNow));
    m_restore->setEnabled(!m_restoring && row && !row->info.needsNewerApp());
    m_keep->setEnabled(!m_restoring && row.has_value());
    // Shows the real pin state of the selected backup and undoes the flip made by a click that had
    // no effect. With nothing selected the mark is cleared.
    m_keep->setChecked(row && row->info.keep);
    m_download->setEnabled(!m_restoring && row.has_value());
    m_delete->setEnabled(!m_restoring && row && !row->info.keep);
    m_restoreMenu->setEnabled(!m_restoring);
    // Only above a list that is already there; before the first load the loading text does this
    // job.
    m_refreshStrip->setVisible(m_refreshing && m_loaded);
}

// ---------------------------------------------------------------- refresh

QCoro::Task<void> BackupsScreen::refresh()
{
    // Only one refresh runs at a time. A call in the meantime leaves a request and returns at
    // once, so its caller may go on before the new list is in. Three calls during one pass lead to
    // a single further pass.
    if (m_refreshing) {
        m_refreshAgain = true;
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_refreshing = true;
    updateActions();
    try {
        do {
            // Cleared before the pass and not after it, so that a request arriving while the pass
            // runs is kept and causes another one.
            m_refreshAgain = false;
            co_await refreshPass();
            alive.check();
        } while (m_refreshAgain);
    } catch (const std::exception& error) {
        qWarning().noquote() << "BackupsScreen: could not list backups:" << error.what();
    }
    // Tested again outside the try block, since the handler above can also be reached after the
    // screen has closed.
    alive.check();
    m_refreshing = false;
    // Also set when listing failed: the page leaves its loading state and shows the previous list
    // or the empty text.
    m_loaded = true;
    rebuildList();
    Q_EMIT refreshed();
}

QCoro::Task<void> BackupsScreen::refreshPass()
{
    // The services outlive the screen; the cache is saved even if the screen closes meanwhile.
    ++m_refreshPasses;
    {
        // Requests made by the code that started this refresh join it rather than racing it.
        const auto alive = m_tasks.guard();
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        alive.check();
    }
    // The backups found last time, by file path, are handed to both listing calls.
    QHash<QString, BackupInfo> known;
    for (const BackupListingEntry& entry : m_listing.entries) {
        known.insert(entry.info.filePath, entry.info);
    }
    // Copied into locals because after a wait the screen may be gone; up to the check further down
    // only these copies may be used and no member.
    BackupService* backups = m_s.backups;
    AutoBackupManager* manager = m_s.manager;
    SettingsStore* settings = m_s.settings;
    const auto alive = m_tasks.guard();
    QList<BackupInfo> local;
    if (backups) {
        local = co_await backups->listLocalBackups(known);
    }
    // Three cases are kept apart: an empty list stands for no location or no backups, while no
    // value at all means the folder could not be listed. Hence it starts as an empty list and not
    // as an empty optional.
    std::optional<QList<BackupInfo>> automatic = QList<BackupInfo>{};
    const bool hasLocation = manager && manager->config().hasLocation();
    if (hasLocation) {
        automatic = co_await manager->listBackups(known);
    }
    BackupListing listing;
    for (const BackupInfo& info : automatic.value_or(QList<BackupInfo>{})) {
        listing.entries.append({info, true});
    }
    for (const BackupInfo& info : local) {
        listing.entries.append({info, false});
    }
    // Newest first, which rebuildList depends on to find this device's newest backup. The sort is
    // stable, so for equal times folder backups stay ahead of local ones, in the order they were
    // appended.
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [](const BackupListingEntry& a, const BackupListingEntry& b) {
                         return a.info.createdAt > b.info.createdAt;
                     });
    // Without a location nothing can be unavailable, so the note with the retry button stays
    // hidden then.
    listing.folderUnavailable = hasLocation && !automatic;
    if (settings) {
        settings->setText(auto_backup_keys::screenCache, listing.toJsonText());
    }
    alive.check();
    m_listing = listing;
    m_loaded = true;
    rebuildList();
}

void BackupsScreen::setDeviceFilter(const QString& value)
{
    // Item data that is missing converts to an empty string and is treated as "all devices".
    m_filter = value.isEmpty() ? kAll : value;
    rebuildList();
    if (m_s.settings) {
        m_s.settings->setText(auto_backup_keys::deviceFilter, m_filter);
    }
}

// ---------------------------------------------------------------- actions

QCoro::Task<void> BackupsScreen::report(FolderBackupDialog::Run run)
{
    // Shared by backing up, turning on and keeping on this device: the dialog runs the operation,
    // then the list is read again.
    if (!m_s.manager) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    co_await FolderBackupDialog::show(this, *m_s.manager, std::move(run));
    alive.check();
    // Started but not awaited, unlike in the pin and delete actions: operationFinished is emitted
    // here without waiting for the new list.
    m_tasks.start(refresh(), "refresh");
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsScreen::backUpNow()
{
    if (!m_s.manager) {
        co_return;
    }
    AutoBackupManager* manager = m_s.manager;
    co_await report([manager] { return manager->backUpNow(); });
}

// Maps an exception to a notice for the pin and delete actions. A pinned backup and a busy manager
// have texts of their own; anything else goes through userMessage.
void BackupsScreen::showActionError(const std::exception& error)
{
    const AppLocalizations l = AppLocalizations::of(this);
    QString text;
    if (dynamic_cast<const BackupKeptException*>(&error)) {
        text = l.text(backupKeptCannotDelete);
    } else if (dynamic_cast<const AutoBackupBusyException*>(&error)) {
        text = l.text(backupBusyTryAgain);
    } else {
        text = userMessage(error, l);
    }
    AppSnackBar::showError(this, text);
}

QCoro::Task<void> BackupsScreen::setSelectedKeep(bool keep)
{
    const auto row = selected();
    if (!row) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    try {
        // Folder backups are changed through the manager, which takes the whole info, local ones
        // through the service by path. deleteSelected makes the same split.
        if (row->automatic && m_s.manager) {
            co_await m_s.manager->setKeep(row->info, keep);
        } else {
            co_await m_s.backups->setKeep(row->info.filePath, keep);
        }
        alive.check();
    } catch (const std::exception& error) {
        // The screen may have closed before the operation failed, so this comes before anything is
        // shown.
        alive.check();
        showActionError(error);
    }
    // Runs after a failure as well: the click has already flipped the button, and the rebuilt list
    // puts it back to the true state.
    co_await refresh();
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsScreen::deleteSelected()
{
    const auto row = selected();
    if (!row) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    QString message = l.text(backupDeleteConfirmMessage);
    // The warning rebuildList attached to this backup, if any, follows the general question.
    if (!row->note.isEmpty()) {
        message += QLatin1Char(' ') + row->note;
    }
    const bool confirmed = co_await m_hooks.confirmDelete(this, message);
    alive.check();
    if (!confirmed) {
        co_return;
    }
    try {
        if (row->automatic && m_s.manager) {
            co_await m_s.manager->deleteBackup(row->info);
        } else {
            co_await m_s.backups->deleteBackup(row->info.filePath);
        }
        alive.check();
        AppSnackBar::showSuccess(this, l.text(backupDeletedSuccessfully));
    } catch (const std::exception& error) {
        alive.check();
        showActionError(error);
    }
    co_await refresh();
    Q_EMIT operationFinished();
}

// Shows a modal dialog for as long as the action runs and passes its exceptions on once the dialog
// is gone. It uses no member after the wait, so it needs no guard; the callers test theirs when it
// returns.
QCoro::Task<void> BackupsScreen::withProgress(QString message, std::function<QCoro::Task<>()> action)
{
    // The dialog is a child of the window and is destroyed with it if the window closes during the
    // wait; the pointer then turns null and the cleanup below is skipped.
    QPointer<QDialog> dialog(new QDialog(window()));
    dialog->setObjectName(QStringLiteral("backupProgressDialog"));
    dialog->setModal(true);
    dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QHBoxLayout(dialog);
    layout->addWidget(new BusySpinner(20, 2, dialog));
    layout->addWidget(plainLabel(message, dialog));
    // Escape does nothing: the dialog closes when the action ends.
    connect(dialog.data(), &QDialog::rejected, dialog.data(), [d = dialog.data()] { d->show(); });
    dialog->open();
    try {
        // The action is a by-value parameter and so lives in this coroutine's frame. That keeps
        // the captures of the caller's lambda valid until its coroutine has ended.
        co_await action();
    } catch (...) {
        if (dialog) {
            // Drops the connection that shows the dialog again on reject, so nothing can bring it
            // back before it is deleted.
            dialog->disconnect();
            dialog->deleteLater();
        }
        throw;
    }
    if (dialog) {
        dialog->disconnect();
        dialog->deleteLater();
    }
}

QCoro::Task<void> BackupsScreen::downloadSelected()
{
    // The copy of the row fixes which backup is saved, even if the selection changes while the
    // copy is prepared or the target is chosen.
    const auto row = selected();
    if (!row) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    QString tempDir;
    try {
        QString source = row->info.filePath;
        // A folder backup is first turned into a single standalone file in a temporary folder; a
        // local one is used as it lies. tempDir stays empty in the second case, which tells the
        // cleanup at the end that there is nothing to remove.
        if (row->automatic && m_s.manager) {
            tempDir = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                          .filePath(QStringLiteral("backup_download"));
            QDir().mkpath(tempDir);
            AutoBackupManager* manager = m_s.manager;
            const BackupInfo info = row->info;
            // Writing to source by reference works because this frame stays alive until the
            // awaited lambda has finished.
            co_await withProgress(l.text(backupPreparingDownload),
                                  [manager, info, tempDir, &source]() -> QCoro::Task<> {
                                      source = co_await manager->standaloneCopy(info, tempDir);
                                  });
            alive.check();
        }
        const std::optional<QString> target =
            co_await m_hooks.pickSaveTarget(this, QFileInfo(source).fileName());
        alive.check();
        if (target && QFileInfo::exists(source)) {
            QFile::remove(*target);
            if (!QFile::copy(source, *target)) {
                throw BackupStorageError(QStringLiteral("Cannot save backup"), *target);
            }
            AppSnackBar::showSuccess(this, l.text(backupDownloaded));
        }
    } catch (const std::exception& error) {
        qWarning().noquote() << "Export error:" << error.what();
        // Tests the guard instead of calling check(), as an exception from here would skip the
        // removal of the temporary folder.
        if (alive) {
            AppSnackBar::showError(this, l.format(backupDownloadFailed, userMessage(error, l)));
        }
    }
    // Reached after success, cancelling and a caught error alike. It uses only locals and comes
    // before the check, so the copy is also removed when the screen has closed.
    if (!tempDir.isEmpty()) {
        QDir(tempDir).removeRecursively();
    }
    alive.check();
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsScreen::restoreSelected()
{
    // The info is passed on only for folder backups; it makes restore() prepare the backup through
    // the manager first. A local backup is restored straight from its path.
    if (const auto row = selected(); row && !row->info.needsNewerApp()) {
        co_await restore(row->info.filePath,
                         row->automatic ? std::optional<BackupInfo>(row->info) : std::nullopt);
    }
}

QCoro::Task<void> BackupsScreen::restoreFromFile()
{
    const auto alive = m_tasks.guard();
    try {
        const std::optional<QString> path = co_await m_hooks.pickArchive(this);
        alive.check();
        if (path) {
            // No info goes along with a picked file, so restore() takes the path as it is, without
            // the manager's preparation.
            co_await restore(*path, std::nullopt);
        }
    } catch (const std::exception& error) {
        alive.check();
        const AppLocalizations l = AppLocalizations::of(this);
        AppSnackBar::showError(this, l.format(backupRestoreFailed, userMessage(error, l)));
    }
}

QCoro::Task<void> BackupsScreen::restoreFromFolder()
{
    if (!m_s.manager) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    std::optional<QString> path;
    try {
        // Kept in a local so that the function object, with whatever it captured, lives in this
        // frame while its task is awaited.
        const BackupFolderPicker pick =
            m_s.pickFolder
                ? m_s.pickFolder
                : BackupFolderPicker([](QWidget* p, QString title) -> QCoro::Task<std::optional<QString>> {
                      const QString dir = QFileDialog::getExistingDirectory(p, title);
                      co_return dir.isEmpty() ? std::nullopt : std::optional<QString>(dir);
                  });
        path = co_await pick(this, l.text(backupRestoreChooseFolder));
    } catch (const std::exception& error) {
        qWarning().noquote() << "BackupsScreen: folder access failed:" << error.what();
        alive.check();
        AppSnackBar::showError(this, l.text(autoBackupFolderAccessFailed));
        co_return;
    }
    alive.check();
    if (!path) {
        co_return;
    }
    // No value means the folder could not be read, an empty list that it holds no backups; the two
    // get different messages below.
    std::optional<QList<BackupInfo>> found;
    try {
        AutoBackupManager* manager = m_s.manager;
        const BackupFolder folder{*path, std::nullopt, std::nullopt};
        co_await withProgress(l.text(backupRestoreSearching), [manager, folder, &found]() -> QCoro::Task<> {
            found = co_await manager->listBackupsInFolder(folder);
        });
    } catch (const CloudFilesNotDownloadedException&) {
        alive.check();
        AppSnackBar::showError(this, l.text(backupFolderInCloud));
        co_return;
    } catch (const std::exception& error) {
        qCDebug(lcBackup) << "BackupsScreen: searching the folder failed:" << error.what();
        co_return;
    }
    alive.check();
    if (!found) {
        AppSnackBar::showError(this, l.text(backupRestoreFolderUnavailable));
        co_return;
    }
    if (found->isEmpty()) {
        AppSnackBar::showError(this, l.text(backupRestoreFolderEmpty));
        co_return;
    }
    std::optional<BackupInfo> chosen;
    if (m_hooks.pickBackup) {
        chosen = co_await m_hooks.pickBackup(this, *found);
    } else {
        // The picker: one row per backup; those that need a newer application cannot be chosen.
        QPointer<QDialog> dialog(new QDialog(window()));
        dialog->setObjectName(QStringLiteral("backupPicker"));
        dialog->setWindowTitle(l.text(backupRestorePickTitle));
        auto* layout = new QVBoxLayout(dialog);
        auto* list = new QListWidget(dialog);
        list->setMinimumWidth(480);
        const auto labels = labelsForSets(*found, m_s.manager->config().setId);
        const FormatContext format = FormatContext::current();
        for (const BackupInfo& info : *found) {
            const BackupDeviceLabel label = labels.contains(info.setId())
                                                ? labels.value(info.setId())
                                                : unknownDeviceLabel(l, info.setId());
            QString text = FormatUtils::formatDateTime(format, info.createdAt) + QStringLiteral("\n") +
                           label.filterLabel() + QStringLiteral(" · ") +
                           FormatUtils::formatFileSize(format, info.totalSize.value_or(info.fileSize));
            if (info.needsNewerApp()) {
                text += QStringLiteral("\n") + l.text(backupNeedsNewerApp);
            }
            if (!info.email.isEmpty()) {
                text += QStringLiteral("\n") + info.email;
            }
            auto* item = new QListWidgetItem(text, list);
            // Without flags the entry is greyed out, and the click handler below tests the enabled
            // flag before it accepts a row.
            if (info.needsNewerApp()) {
                item->setFlags(Qt::NoItemFlags);
            }
        }
        layout->addWidget(list);
        auto* cancelButton = new QPushButton(l.text(cancel), dialog);
        layout->addWidget(cancelButton, 0, Qt::AlignRight);
        connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        connect(list, &QListWidget::itemClicked, dialog, [d = dialog.data(), list](QListWidgetItem* item) {
            if (item->flags() & Qt::ItemIsEnabled) {
                // The chosen row travels in the dialog's result, shifted past Rejected (0) and
                // Accepted (1): row 0 gives 2 and row 2 gives 4. The list has one item per backup
                // in the order of found, so the row is also the index there.
                d->done(QDialog::Accepted + 1 + list->row(item));
            }
        });
        dialog->open();
        const int answer = co_await qCoro(dialog.data(), &QDialog::finished);
        if (dialog) {
            dialog->deleteLater();
        }
        // Undoes the shift: 4 becomes index 2. Cancel and Escape give 0, which leaves chosen
        // empty.
        if (answer > QDialog::Accepted) {
            chosen = found->at(answer - QDialog::Accepted - 1);
        }
    }
    alive.check();
    if (chosen) {
        // Passed as a folder backup, so it goes through prepareRestore even when the folder is not
        // the configured one.
        co_await restore(chosen->filePath, chosen);
    }
}

// Asks for confirmation, shows the progress page, has a folder backup prepared by the manager,
// restores it and then calls the restart hook. Once preparation has been attempted, endRestore has
// to follow whether the restore succeeds, fails or outlives the screen; released keeps track of
// that.
QCoro::Task<void> BackupsScreen::restore(QString path, std::optional<BackupInfo> automatic)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    const bool confirmed =
        co_await confirmWithDialog(this, l.text(backupRestoreConfirmTitle),
                                   l.text(backupRestoreConfirmMessageAutomatic) + QStringLiteral("\n\n") +
                                       l.text(restoreSyncedDeviceNote),
                                   l.text(restoreBackup));
    alive.check();
    if (!confirmed) {
        co_return;
    }
    // From here updateActions disables the actions. The success and the failure path each have to
    // reset this flag and go back to page 0.
    m_restoring = true;
    m_stack->setCurrentIndex(1);
    const auto setProgress = [this](double fraction, const QString& label) {
        // Fractions outside 0 to 1 are clamped, so 1.4 shows as 100%. Both figures are cut, not
        // rounded: 0.125 gives 12% and 125 on the bar.
        const double f = qBound(0.0, fraction, 1.0);
        m_restorePercent->setText(QString::number(int(f * 100)) + QStringLiteral("%"));
        m_restoreBar->setValue(int(f * 1000));
        m_restoreLabel->setText(label.isEmpty() ? AppLocalizations::of(this).text(restoringBackup) : label);
    };
    setProgress(0, QString());
    updateActions();
    AutoBackupManager* manager = m_s.manager;
    // True from the start when there is nothing to release, that is for a plain file or without a
    // manager. Otherwise it stays false until endRestore has run, also when prepareRestore itself
    // throws.
    bool released = !automatic || !manager;
    try {
        if (automatic && manager) {
            setProgress(0, l.text(autoBackupPreparingRestore));
            path = co_await manager->prepareRestore(*automatic);
            // Closed during the preparation: the backup is released before leaving, which a plain
            // check() would not do. Nothing has been replaced yet and the sync has not been
            // stopped.
            if (!alive) {
                co_await manager->endRestore();
                co_return;
            }
        }
        // Called after the preparation, so a backup that cannot be prepared leaves the sync
        // running, and before the restore starts to replace data.
        if (m_hooks.stopLocalSync) {
            m_hooks.stopLocalSync();
        }
        // The restore goes on when the screen closes, and setProgress works on the raw screen
        // pointer. The callback therefore tests this pointer before each report.
        QPointer<BackupsScreen> self(this);
        co_await m_s.backups->restoreBackup(path, [self, setProgress](double f, const QString& text) {
            if (self) {
                setProgress(f, text);
            }
        });
        // Comes before the check so that the backup is released even if the screen was closed
        // during the restore.
        if (manager && !released) {
            co_await manager->endRestore();
            released = true;
        }
        alive.check();
        m_restoring = false;
        m_stack->setCurrentIndex(0);
        updateActions();
        AppSnackBar::showSuccess(this, l.text(backupRestored));
        Q_EMIT operationFinished();
        // Leaves the success notice on view for the configured time before the restart hook is
        // called.
        co_await QCoro::sleepFor(std::chrono::milliseconds(m_hooks.restartDelayMs));
        alive.check();
        // The services hold state of the replaced vault: the root is built again.
        if (m_hooks.restartApp) {
            m_hooks.restartApp();
        }
        // Returns right away, as the restart may have taken the screen with it. The release and
        // the signal at the end of this method have already been done on this path.
        co_return;
    } catch (const std::exception& error) {
        qWarning().noquote() << "BackupsScreen: restore failed:" << error.what();
        if (!alive) {
            if (manager && !released) {
                m_tasks.start(manager->endRestore(), "release the backup");
            }
            throw;
        }
        QString text;
        // Used for the general message and also searched below, case-sensitively, for the wording
        // of an account mismatch; changing those texts where they are thrown would lose the
        // specific message.
        const QString what = QString::fromUtf8(error.what());
        // Only for a backup that did not come with an info, where the hint to restore from the
        // folder helps. With one, the same exception ends in the general message.
        if (dynamic_cast<const BackupBlobsMissingException*>(&error) && !automatic) {
            text = l.text(backupFilesFolderMissingRestoreFromFolder);
        } else if (dynamic_cast<const CloudFilesNotDownloadedException*>(&error)) {
            text = l.text(autoBackupNotDownloaded);
        } else if (dynamic_cast<const BackupFromNewerVersionException*>(&error)) {
            text = l.text(backupFromNewerVersion);
        } else if (dynamic_cast<const BackupAccountMismatch*>(&error) ||
                   what.contains(QStringLiteral("different account")) ||
                   what.contains(QStringLiteral("Wrong account"))) {
            text = l.text(backupBelongsToAnotherUser);
        } else {
            text = l.format(backupRestoreFailed, what);
        }
        m_restoring = false;
        m_stack->setCurrentIndex(0);
        updateActions();
        AppSnackBar::showError(this, text);
    }
    // The release waits until after the handler because C++ does not allow co_await inside a catch
    // block. It runs for failures in the preparation as well as in the restore.
    if (manager && !released) {
        co_await manager->endRestore();
    }
    alive.check();
    Q_EMIT operationFinished();
}

QCoro::Task<void> showBackupsWindow(QWidget* context, BackupsScreenServices services,
                                    BackupsScreenHooks hooks)
{
    // Without a context the dialog is a top-level window of its own. It deletes itself on closing,
    // together with the navigator it owns, and this coroutine ends as soon as the window is shown,
    // not when it is closed.
    auto* dialog = new QDialog(context ? context->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(AppLocalizations::of(context).text(backups));
    // The window has its own navigation, so its dialogs and notices show over it.
    auto* navigator = new Navigator(dialog);
    navigator->push(new BackupsScreen(std::move(services), std::move(hooks)));
    dialog->resize(1000, 680);
    dialog->show();
    co_return;
}

} // namespace quorvan
