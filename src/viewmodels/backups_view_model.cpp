/*
 * Drives the backups page: it lists automatic and local backups, filters them by device, and runs
 * backing up, deleting, downloading and restoring. Data flows one way: refresh() reads both
 * sources into m_listing, and rebuildRows() derives the rows, labels and filter choices from it,
 * the filter and the manager's configuration. Commands are coroutines that may outlive the page,
 * so each takes a guard from m_tasks at its start and consults it after a wait before touching
 * members. Most commands end with a new listing and operationFinished.
 */
#include "viewmodels/backups_view_model.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/device_info_service.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_log.h"
#include "services/backup/backup_service.h"
#include "store/files/file_picker_service.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/error_messages.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace quorvan {

using backup::BackupInfo;
using backup::BackupListing;
using backup::BackupListingEntry;
using namespace l10n::key;

namespace {

// The origin counts as known from the start, so labelsForSets does not look for a better label
// once this one is in place.
BackupDeviceLabel thisDeviceLabel(const AppLocalizations& l)
{
    return {l.text(backupFromThisDevice), std::nullopt, true, true, std::nullopt, std::nullopt};
}

BackupDeviceLabel unknownDeviceLabel(const AppLocalizations& l, const std::optional<QString>& setId)
{
    BackupDeviceLabel label{
        l.text(backupUnknownDevice), std::nullopt, false, false, std::nullopt, std::nullopt};
    if (setId) {
        // The set's id stands in for the unknown device: "9f3cab12" gives the code "9F3C".
        label.shortCode = setId->left(4).toUpper();
    }
    return label;
}

} // namespace

// Adds the code so that two devices with the same name can be told apart, as in "Laptop (9F3C)".
// This device never shows one.
QString BackupDeviceLabel::filterLabel() const
{
    if (!shortCode || thisDevice) {
        return text;
    }
    return text + QStringLiteral(" (") + *shortCode + QStringLiteral(")");
}

// Gives each set one label. The first backup with a known origin settles it; a set seen only
// without an origin gets the unknown label, which a later backup of that set may replace. For
// example, a set whose first backup has no origin and whose second names "Desk" ends up as "Desk".
// Backups without a set id share the entry under nullopt.
QMap<std::optional<QString>, BackupDeviceLabel>
BackupsViewModel::labelsForSets(const QList<BackupInfo>& automatic, const std::optional<QString>& ownSet)
{
    const AppLocalizations l = AppLocalizations::of(nullptr);
    QMap<std::optional<QString>, BackupDeviceLabel> labels;
    for (const BackupInfo& info : automatic) {
        const std::optional<QString> set = info.setId();
        if (labels.contains(set) && labels.value(set).knownOrigin) {
            continue;
        }
        if (set && set == ownSet) {
            BackupDeviceLabel label = thisDeviceLabel(l);
            if (info.origin) {
                label.shortCode = deviceShortCode(info.origin->deviceId);
                label.appTitle = info.origin->appTitle;
                label.deviceName = info.origin->deviceName;
            }
            labels.insert(set, label);
        } else if (!info.origin) {
            if (!labels.contains(set)) {
                labels.insert(set, unknownDeviceLabel(l, set));
            }
        } else {
            // The app's title names the device when there is one; the device name is the fallback.
            const QString text = info.origin->appTitle.value_or(info.origin->deviceName);
            labels.insert(set, {text, deviceShortCode(info.origin->deviceId), false, true,
                                info.origin->appTitle, info.origin->deviceName});
        }
    }
    return labels;
}

// The configuration is remembered before the signal is connected, so the first change is compared
// with the state at opening. The rows are built once right away, which gives the page its filter
// choices before the settings are ready. Work passed as waitBeforeRefresh leads to a further
// refresh when it ends.
BackupsViewModel::BackupsViewModel(BackupsServices services, BackupsPrompts& prompts, int restartDelayMs,
                                   std::optional<QCoro::Task<>> waitBeforeRefresh, QObject* parent)
    : QObject(parent), m_s(services), m_prompts(prompts), m_restartDelayMs(restartDelayMs),
      m_seenConfig(services.manager.config())
{
    connect(&m_s.manager, &AutoBackupManager::changed, this, [this] { onManagerChanged(); });
    rebuildRows();
    m_tasks.start(startUp(), "start");
    if (waitBeforeRefresh) {
        m_tasks.start(refreshAfter(std::move(*waitBeforeRefresh)), "refresh after the pending work");
    }
}

BackupsViewModel::~BackupsViewModel()
{
    // The flag is shared with running downloads, which hold their own copy of it and can still
    // read it after this object is gone.
    m_leaving->store(true);
}

void BackupsViewModel::run(QCoro::Task<void> command, const char* what)
{
    m_tasks.start(std::move(command), what);
}

// ---------------------------------------------------------------- start, cache, manager

QCoro::Task<void> BackupsViewModel::startUp()
{
    // Taken before the first wait: the page may close during any co_await, and check() stands
    // between each wait and the next use of a member.
    const auto alive = m_tasks.guard();
    co_await m_s.settings.ready();
    alive.check();
    // The stored filter is applied before the cached listing, so the cached rows appear filtered
    // from the start.
    if (const auto filter = m_s.settings.value(auto_backup_keys::deviceFilter)) {
        m_filter = *filter;
        rebuildRows();
    }
    // If a refresh has finished during the wait, its listing is newer than the cache and must not
    // be overwritten.
    if (const auto text = m_s.settings.value(auto_backup_keys::screenCache); text && !m_loaded) {
        try {
            m_listing = BackupListing::fromJsonText(*text);
            m_loaded = true;
            rebuildRows();
        } catch (const BackupError& error) {
            // The page then waits for the first listing instead.
            qCWarning(lcBackup).noquote() << "BackupListingCache: unreadable, ignoring:" << error.what();
        }
    }
    // Runs whether or not the cache was usable; the cache only fills the page until the real
    // listing arrives.
    co_await refresh();
}

QCoro::Task<void> BackupsViewModel::refreshAfter(QCoro::Task<> pending)
{
    const auto alive = m_tasks.guard();
    try {
        co_await std::move(pending);
    } catch (const std::exception& error) {
        // Its outcome does not matter: the list is read again either way.
        qCDebug(lcBackup) << "BackupsViewModel: the work awaited before refreshing failed:" << error.what();
    }
    alive.check();
    co_await refresh();
}

void BackupsViewModel::onManagerChanged()
{
    const AutoBackupConfig& now = m_s.manager.config();
    // The folder path counts only while backups go to a folder: with app storage on before and
    // after, a different path is no change of location.
    const bool locationChanged = !m_seenConfig || m_seenConfig->appStorage != now.appStorage ||
                                 (!now.appStorage && m_seenConfig->folderPath != now.folderPath);
    const bool successChanged = !m_seenConfig || m_seenConfig->lastSuccessAt != now.lastSuccessAt;
    // Stored before the signal goes out, so a change made by a listener is compared with this
    // configuration and not with the older one.
    m_seenConfig = now;
    Q_EMIT configChanged();
    // Only a new success or another location can make the list stale here; a new frequency, for
    // instance, just emits configChanged.
    if (successChanged || locationChanged) {
        m_tasks.start(refresh(), "refresh");
    }
}

// ---------------------------------------------------------------- status

BackupsViewModel::Status BackupsViewModel::status() const
{
    const AppLocalizations l = AppLocalizations::of(nullptr);
    const AutoBackupStatus status = m_s.manager.status();
    const AutoBackupConfig& config = m_s.manager.config();
    Status out;
    out.running = m_s.manager.isRunning();
    const auto tell = [&](std::string_view title, const char* icon, Tone tone) {
        out.title = l.text(title);
        out.icon = QString::fromLatin1(icon);
        out.tone = tone;
    };
    switch (status) {
    case AutoBackupStatus::off:
        tell(autoBackupStatusOff, "folder_off", Tone::muted);
        break;
    case AutoBackupStatus::upToDate:
        tell(autoBackupStatusUpToDate, "verified", Tone::primary);
        break;
    case AutoBackupStatus::changesPending:
        tell(autoBackupStatusPending, "schedule", Tone::primary);
        break;
    case AutoBackupStatus::running:
        tell(autoBackupStatusRunning, "sync", Tone::primary);
        break;
    case AutoBackupStatus::waitingForLocation: {
        tell(autoBackupStatusWaiting, "usb_off", Tone::warning);
        // Either sign is enough: the manager sees the folder in the cloud now, or the last attempt
        // failed because files were not downloaded.
        const bool cloud =
            m_s.manager.folderInCloud() || config.lastError == QStringLiteral("not_downloaded");
        out.detail = cloud ? l.text(backupFolderInCloud) : l.text(autoBackupStatusWaitingDetail);
        break;
    }
    case AutoBackupStatus::failed:
        tell(autoBackupStatusFailed, "error_outline", Tone::error);
        out.detail = l.text(autoBackupStatusFailedDetail);
        break;
    }
    // Without a location the last and next times stay unset, even if the configuration still
    // remembers an earlier success.
    if (config.hasLocation()) {
        out.hasLocation = true;
        out.last = config.lastSuccessAt;
        out.next = m_s.manager.nextBackupAt();
    }
    return out;
}

// ---------------------------------------------------------------- list

QList<BackupListingEntry> BackupsViewModel::shown() const
{
    // Keeps the order of m_rows, so an index into this list is valid for deletionNote and the
    // ...Shown commands until the rows are rebuilt.
    QList<BackupListingEntry> out;
    for (const Row& row : m_rows) {
        out.append({row.info, row.automatic});
    }
    return out;
}

QString BackupsViewModel::unavailableText() const
{
    const AppLocalizations l = AppLocalizations::of(nullptr);
    return m_s.manager.folderInCloud() ? l.text(backupFolderInCloud) : l.text(autoBackupRestoreUnavailable);
}

QString BackupsViewModel::deletionNote(int index) const
{
    // An index outside the rows gives an empty note, so a page holding an index from before a
    // rebuild does no harm.
    return index >= 0 && index < m_rows.size() ? m_rows.at(index).note : QString();
}

void BackupsViewModel::setDeviceFilter(const QString& value)
{
    // An empty value means all devices. The wish is kept and stored as given, even if no backup of
    // that set is listed; rebuildRows decides what is really shown.
    m_filter = value.isEmpty() ? allDevices : value;
    rebuildRows();
    m_s.settings.setText(auto_backup_keys::deviceFilter, m_filter);
}

// Recomputes all derived state from m_listing, m_filter and the manager's configuration, without
// reading any files. It has to run after each change to the listing or the filter, and it emits
// rowsChanged only when everything is consistent again.
void BackupsViewModel::rebuildRows()
{
    const AppLocalizations l = AppLocalizations::of(nullptr);
    const std::optional<QString> ownSet = m_s.manager.config().setId;
    const bool inAppStorage = m_s.manager.config().appStorage;
    QList<BackupInfo> automatic;
    QList<BackupInfo> local;
    for (const BackupListingEntry& entry : m_listing.entries) {
        (entry.fromFolder ? automatic : local).append(entry.info);
    }
    // Labels come from all automatic backups, not just the filtered ones, since the filter choices
    // need a name for each set.
    const auto labels = labelsForSets(automatic, ownSet);
    QList<std::optional<QString>> sets;
    for (const BackupInfo& info : automatic) {
        if (!sets.contains(info.setId())) {
            sets.append(info.setId());
        }
    }
    // Falls back to all devices while the wanted set has no backup in the list. m_filter itself is
    // left alone, so the choice returns when backups of that set do.
    const QString filter =
        std::any_of(sets.begin(), sets.end(), [&](const auto& s) { return s && *s == m_filter; })
            ? m_filter
            : allDevices;
    m_shownFilter = filter;
    // Local backups were made on this device, so they show under all devices and under its own
    // set, but not under another device.
    m_localShows = !local.isEmpty() && (filter == allDevices || (ownSet && filter == *ownSet));

    // This device first, then the others by name.
    m_offersFilter = sets.size() >= 2;
    // The entry for all devices is always first. Backups without a set id count as one set above
    // but get no entry of their own, because there is no id to filter by; they show under all
    // devices.
    m_filterChoices = {{allDevices, l.text(backupsAllDevices), false}};
    QList<QString> ordered;
    if (ownSet && labels.contains(ownSet)) {
        ordered.append(*ownSet);
    }
    QList<QString> others;
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        if (it.key() && it.key() != ownSet) {
            others.append(*it.key());
        }
    }
    std::sort(others.begin(), others.end(), [&](const QString& a, const QString& b) {
        // Compared in lower case, so "desk" and "Laptop" sort by letter and not by case.
        return labels.value(a).filterLabel().toLower() < labels.value(b).filterLabel().toLower();
    });
    ordered += others;
    for (const QString& set : ordered) {
        m_filterChoices.append({set, labels.value(set).filterLabel(), set == ownSet});
    }

    const QDateTime now = m_s.manager.now();
    // refreshPass stores the listing newest first, so the first backup of the own set is the
    // newest one. Another sort order there would put the note on the wrong row.
    std::optional<QString> newestOwn;
    for (const BackupInfo& info : automatic) {
        if (ownSet && info.setId() == ownSet) {
            newestOwn = info.filePath;
            break;
        }
    }
    m_rows.clear();
    const auto addRow = [&](const BackupInfo& info, bool isAutomatic) {
        Row row{info,
                isAutomatic,
                QString(),
                thisDeviceLabel(l),
                info.needsNewerApp(),
                isAutomatic && !inAppStorage};
        if (isAutomatic) {
            row.label = labels.contains(info.setId()) ? labels.value(info.setId())
                                                      : unknownDeviceLabel(l, info.setId());
            if (!row.label.thisDevice) {
                // Counts the whole listing, so the active filter cannot make a backup look like
                // the last of its set.
                const qint64 sameSet =
                    std::count_if(automatic.begin(), automatic.end(),
                                  [&](const BackupInfo& b) { return b.setId() == info.setId(); });
                // 86,400 seconds are one day. The only backup of another device made 30 hours ago
                // (108,000 s) gets the last-of-set note; one made 10 hours ago (36,000 s), or one
                // of two, gets the general note about another device.
                row.note = sameSet == 1 && info.createdAt.secsTo(now) > 86'400
                               ? l.text(backupDeleteLastOfSetNote)
                               : l.text(backupDeleteOtherDeviceNote);
            } else if (newestOwn == info.filePath) {
                // Own backups other than the newest keep an empty note, and deleteBackup then asks
                // its question without an addition.
                row.note = l.text(backupDeleteNewestNote);
            }
        }
        m_rows.append(row);
    };
    m_shownAutomatic = 0;
    for (const BackupInfo& info : automatic) {
        // A backup without a set id never equals a filter value, so it passes only under all
        // devices.
        if (filter == allDevices || info.setId() == filter) {
            addRow(info, true);
            ++m_shownAutomatic;
        }
    }
    // Local rows follow the automatic ones, so m_shownAutomatic is also the index of the first
    // local row.
    if (m_localShows) {
        for (const BackupInfo& info : local) {
            addRow(info, false);
        }
    }
    Q_EMIT rowsChanged();
}

// ---------------------------------------------------------------- refresh

void BackupsViewModel::setRefreshing(bool refreshing)
{
    m_refreshing = refreshing;
    Q_EMIT stateChanged();
}

// Only one refresh runs at a time. A call made meanwhile sets m_refreshAgain and returns at once,
// without waiting for the list. Three calls during one pass lead to one further pass, not three.
QCoro::Task<void> BackupsViewModel::refresh()
{
    if (m_refreshing) {
        m_refreshAgain = true;
        co_return;
    }
    const auto alive = m_tasks.guard();
    setRefreshing(true);
    try {
        do {
            // Cleared before the pass and not after it, so a request that arrives while the pass
            // runs is not lost.
            m_refreshAgain = false;
            co_await refreshPass();
            alive.check();
        } while (m_refreshAgain);
    } catch (const std::exception& error) {
        // A failed listing is only logged. The steps below still run, so the page stops waiting
        // and shows the listing it had.
        qCWarning(lcBackup).noquote() << "BackupsViewModel: could not list backups:" << error.what();
    }
    alive.check();
    // Set directly and not through setRefreshing, so that stateChanged goes out only once the rows
    // are rebuilt.
    m_refreshing = false;
    m_loaded = true;
    rebuildRows();
    Q_EMIT stateChanged();
    Q_EMIT refreshed();
}

QCoro::Task<void> BackupsViewModel::refreshPass()
{
    ++m_refreshPasses;
    const auto alive = m_tasks.guard();
    // Requests made by the code that started this refresh join it rather than racing it.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    alive.check();
    // The entries already held, by file path, are passed to both listings.
    QHash<QString, BackupInfo> known;
    for (const BackupListingEntry& entry : m_listing.entries) {
        known.insert(entry.info.filePath, entry.info);
    }
    // The services outlive the page; the cache is saved even if the page closes meanwhile.
    BackupService& backups = m_s.backups;
    // Taken while the page surely exists, since m_s is a member of it. From the first listing to
    // the check after saving, the code may use only these references and its own locals.
    AutoBackupManager& manager = m_s.manager;
    SettingsStore& settings = m_s.settings;
    const QList<BackupInfo> local = co_await backups.listLocalBackups(known);
    // An empty list means there is no backup or no location; nullopt means the folder could not be
    // listed. The difference becomes folderUnavailable below.
    std::optional<QList<BackupInfo>> automatic = QList<BackupInfo>{};
    const bool hasLocation = manager.config().hasLocation();
    if (hasLocation) {
        automatic = co_await manager.listBackups(known);
    }
    BackupListing listing;
    for (const BackupInfo& info : automatic.value_or(QList<BackupInfo>{})) {
        listing.entries.append({info, true});
    }
    for (const BackupInfo& info : local) {
        listing.entries.append({info, false});
    }
    // Newest first, which rebuildRows depends on. Being stable, the sort keeps an automatic backup
    // ahead of a local one with the same time.
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [](const BackupListingEntry& a, const BackupListingEntry& b) {
                         return a.info.createdAt > b.info.createdAt;
                     });
    listing.folderUnavailable = hasLocation && !automatic;
    // Comes before the check, because the result is worth keeping for the next opening even if
    // this page has closed.
    settings.setText(auto_backup_keys::screenCache, listing.toJsonText());
    alive.check();
    m_listing = listing;
    m_loaded = true;
    rebuildRows();
}

// ---------------------------------------------------------------- settings

QCoro::Task<void> BackupsViewModel::report(BackupsPrompts::Run run)
{
    // Runs a manager operation through the prompts. The refresh is started as a task of its own,
    // so operationFinished does not wait for the new list.
    const auto alive = m_tasks.guard();
    co_await m_prompts.runReported(std::move(run));
    alive.check();
    m_tasks.start(refresh(), "refresh");
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsViewModel::backUpNow()
{
    // The lambda captures the manager and not `this`, because the prompts may still run it after
    // the page has closed.
    AutoBackupManager* manager = &m_s.manager;
    co_await report([manager] { return manager->backUpNow(); });
}

QCoro::Task<void> BackupsViewModel::keepOnDevice()
{
    AutoBackupManager* manager = &m_s.manager;
    co_await report([manager] { return manager->useAppStorage(); });
}

QCoro::Task<void> BackupsViewModel::chooseFolder()
{
    const auto alive = m_tasks.guard();
    // A false answer means no folder was set, and the list stays as it is.
    if (co_await m_prompts.chooseFolder()) {
        alive.check();
        co_await refresh();
    }
}

void BackupsViewModel::setAutoBackup(bool on)
{
    // Turning on can take time and fail, so it runs as a reported task; turning off is a direct
    // call.
    if (on) {
        AutoBackupManager* manager = &m_s.manager;
        m_tasks.start(report([manager] { return manager->turnOn(); }), "turn on");
    } else {
        m_s.manager.disable();
    }
}

void BackupsViewModel::setFrequency(AutoBackupFrequency frequency)
{
    m_s.manager.setFrequency(frequency);
}

// ---------------------------------------------------------------- actions on one backup

QCoro::Task<void> BackupsViewModel::setShownKeep(int index, bool keep)
{
    // An index that no longer fits the rows is ignored, here and in the other commands that take
    // one.
    if (index >= 0 && index < m_rows.size()) {
        co_await setKeep(m_rows.at(index), keep);
    }
}

QCoro::Task<void> BackupsViewModel::deleteShown(int index)
{
    if (index >= 0 && index < m_rows.size()) {
        co_await deleteBackup(m_rows.at(index));
    }
}

QCoro::Task<void> BackupsViewModel::downloadShown(int index)
{
    if (index >= 0 && index < m_rows.size()) {
        co_await downloadBackup(m_rows.at(index));
    }
}

QCoro::Task<void> BackupsViewModel::restoreShown(int index)
{
    // A backup that needs a newer app is refused here as well, whatever the page offers.
    if (index >= 0 && index < m_rows.size() && !m_rows.at(index).needsNewerApp) {
        // Copied, because a refresh during the waits inside restore() replaces m_rows. The
        // BackupInfo goes along only for an automatic backup and tells restore() to have the
        // manager prepare it.
        const Row row = m_rows.at(index);
        co_await restore(row.info.filePath,
                         row.automatic ? std::optional<BackupInfo>(row.info) : std::nullopt);
    }
}

// The row is taken by value so that it lives in the coroutine frame; a reference into m_rows would
// dangle after the next rebuild.
QCoro::Task<void> BackupsViewModel::setKeep(Row row, bool keep)
{
    const auto alive = m_tasks.guard();
    try {
        if (row.automatic) {
            co_await m_s.manager.setKeep(row.info, keep);
        } else {
            co_await m_s.backups.setKeep(row.info.filePath, keep);
        }
        alive.check();
    } catch (const std::exception& error) {
        alive.check();
        Q_EMIT notice(userMessage(error, AppLocalizations::of(nullptr)), true);
    }
    // Runs after a failure too, so the row goes back to what is really stored.
    co_await refresh();
    Q_EMIT operationFinished();
}

QCoro::Task<void> BackupsViewModel::deleteBackup(Row row)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(nullptr);
    QString message = l.text(backupDeleteConfirmMessage);
    // The note computed in rebuildRows is appended to the question, for instance the one for the
    // last backup of another device.
    if (!row.note.isEmpty()) {
        message += QLatin1Char(' ') + row.note;
    }
    const bool confirmed = co_await m_prompts.confirmDelete(message);
    alive.check();
    if (!confirmed) {
        // Declining ends the command quietly, with no refresh and no operationFinished.
        co_return;
    }
    try {
        if (row.automatic) {
            co_await m_s.manager.deleteBackup(row.info);
        } else {
            // Unlike setKeep, deletion goes through the manager for local backups as well.
            co_await m_s.manager.deleteLocalBackup(row.info);
        }
        alive.check();
        Q_EMIT notice(l.text(backupDeletedSuccessfully), false);
    } catch (const std::exception& error) {
        alive.check();
        Q_EMIT notice(userMessage(error, l), true);
    }
    co_await refresh();
    Q_EMIT operationFinished();
}

// Shows `message` for as long as `action` runs. The action is held by value, so a lambda passed as
// a temporary stays alive until its coroutine has finished.
QCoro::Task<void> BackupsViewModel::whileBusy(QString message, std::function<QCoro::Task<>()> action)
{
    const auto alive = m_tasks.guard();
    m_busyText = message;
    Q_EMIT busyChanged();
    // The page may go while the work runs: the text is cleared only on a page that is still there.
    const auto done = [this, &alive] {
        if (alive) {
            m_busyText.clear();
            Q_EMIT busyChanged();
        }
    };
    try {
        co_await action();
    } catch (...) {
        done();
        // Rethrown after the text is cleared, so the caller reports the failure on a page that is
        // no longer busy.
        throw;
    }
    done();
}

QCoro::Task<void> BackupsViewModel::downloadBackup(Row row)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(nullptr);
    // Raised when the page goes: a copy nobody waits for stops.
    const BackupCancelFlag leaving = m_leaving;
    // The copy of an automatic backup lies in a folder of its own that only this user can open,
    // removed however the download ends, the page going meanwhile included.
    std::unique_ptr<backup::DownloadFolder> folder;
    try {
        // A local backup is already a single file and is saved straight from its own path; for an
        // automatic one this is replaced by the path of the temporary copy.
        QString source = row.info.filePath;
        if (row.automatic) {
            folder = m_s.backups.makeDownloadFolder(
                QStandardPaths::writableLocation(QStandardPaths::TempLocation));
            AutoBackupManager* manager = &m_s.manager;
            const BackupInfo info = row.info;
            // `source` may be captured by reference because this coroutine, which owns it, stays
            // suspended until whileBusy has finished.
            co_await whileBusy(l.text(backupPreparingDownload),
                               [manager, info, path = folder->path(), leaving, &source]() -> QCoro::Task<> {
                                   source = co_await manager->standaloneCopy(info, path, leaving);
                               });
            alive.check();
        }
        const std::optional<QString> target =
            co_await m_s.dialogs.saveFile(l.text(backupDownloadTitle), QFileInfo(source).fileName());
        alive.check();
        // No target means the dialog was cancelled. In that case, or if the source has vanished
        // while the dialog was open, nothing is saved and no notice appears.
        if (target && QFileInfo::exists(source)) {
            co_await m_s.backups.saveArchiveCopy(source, *target, leaving);
            alive.check();
            Q_EMIT notice(l.text(backupDownloaded), false);
        }
    } catch (const std::exception& error) {
        qCWarning(lcBackup).noquote() << "BackupsViewModel: export failed:" << error.what();
        // Tests the guard instead of calling check(), so the failure is handled the same way up to
        // the notice, which needs a living page.
        if (alive) {
            Q_EMIT notice(l.format(backupDownloadFailed, userMessage(error, l)), true);
        }
    }
    alive.check();
    // Sent after a cancelled or failed download too, since the page only needs to know that the
    // command is over.
    Q_EMIT operationFinished();
}

// ---------------------------------------------------------------- restore

QCoro::Task<void> BackupsViewModel::restoreFromFile()
{
    const auto alive = m_tasks.guard();
    try {
        // Any file: archives copied by hand may have lost their name.
        const std::optional<FileDialogs::Chosen> chosen = co_await m_s.dialogs.openFile(QString(), {});
        alive.check();
        // Only a local file has a path to restore from. Without a BackupInfo, restore() reads the
        // file directly and owes the manager no release.
        if (chosen && chosen->url.isLocalFile()) {
            co_await restore(chosen->url.toLocalFile(), std::nullopt);
        }
    } catch (const std::exception& error) {
        alive.check();
        const AppLocalizations l = AppLocalizations::of(nullptr);
        Q_EMIT notice(l.format(backupRestoreFailed, userMessage(error, l)), true);
    }
}

QCoro::Task<void> BackupsViewModel::restoreFromFolder()
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(nullptr);
    std::optional<QString> path;
    try {
        path = co_await m_s.dialogs.openFolder(l.text(backupRestoreChooseFolder));
    } catch (const std::exception& error) {
        qCWarning(lcBackup).noquote() << "BackupsViewModel: folder access failed:" << error.what();
        alive.check();
        Q_EMIT notice(l.text(autoBackupFolderAccessFailed), true);
        co_return;
    }
    alive.check();
    if (!path) {
        co_return;
    }
    // Three results are told apart after the search: nullopt for a folder that could not be read,
    // an empty list for one without backups, and otherwise the backups to choose from.
    std::optional<QList<BackupInfo>> found;
    try {
        AutoBackupManager* manager = &m_s.manager;
        const BackupFolder folder{*path, std::nullopt, std::nullopt};
        co_await whileBusy(l.text(backupRestoreSearching), [manager, folder, &found]() -> QCoro::Task<> {
            found = co_await manager->listBackupsInFolder(folder);
        });
    } catch (const CloudFilesNotDownloadedException&) {
        alive.check();
        Q_EMIT notice(l.text(backupFolderInCloud), true);
        // Handled before the general case because the user can act on it by downloading the files
        // first.
        co_return;
    } catch (const std::exception& error) {
        qCDebug(lcBackup) << "BackupsViewModel: searching the folder failed:" << error.what();
        co_return;
    }
    alive.check();
    if (!found) {
        Q_EMIT notice(l.text(backupRestoreFolderUnavailable), true);
        co_return;
    }
    if (found->isEmpty()) {
        Q_EMIT notice(l.text(backupRestoreFolderEmpty), true);
        co_return;
    }
    // Labelled from the backups just found and not from the page's rows, as the folder may hold
    // sets the page has never listed.
    const auto labels = labelsForSets(*found, m_s.manager.config().setId);
    QList<std::pair<BackupInfo, BackupDeviceLabel>> offered;
    for (const BackupInfo& info : *found) {
        offered.append({info, labels.contains(info.setId()) ? labels.value(info.setId())
                                                            : unknownDeviceLabel(l, info.setId())});
    }
    const std::optional<BackupInfo> chosen = co_await m_prompts.pickBackup(std::move(offered));
    alive.check();
    if (chosen) {
        // The chosen backup is passed on as an automatic one, so the manager prepares it before it
        // is restored.
        co_await restore(chosen->filePath, chosen);
    }
}

void BackupsViewModel::setRestoring(bool restoring)
{
    m_restoring = restoring;
    Q_EMIT stateChanged();
}

void BackupsViewModel::setRestoreProgress(double fraction, const QString& label)
{
    // Keeps the fraction within 0 and 1: a reported 1.2 shows as 1. An empty label falls back to
    // the general text for restoring.
    m_restoreFraction = qBound(0.0, fraction, 1.0);
    m_restoreLabel = label.isEmpty() ? AppLocalizations::of(nullptr).text(restoringBackup) : label;
    Q_EMIT restoreProgressChanged();
}

// Restores in a fixed order: ask, let the manager prepare an automatic backup, stop local sync,
// restore, release the backup, then request a restart. After a successful prepareRestore,
// endRestore has to follow on each way out, also when the page has closed meanwhile; `released`
// keeps track of whether that is still owed.
QCoro::Task<void> BackupsViewModel::restore(QString path, std::optional<BackupInfo> automatic)
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(nullptr);
    const bool confirmed = co_await m_prompts.confirmRestore();
    alive.check();
    if (!confirmed) {
        co_return;
    }
    // Reset before the restoring state is announced, so the page does not open on the progress of
    // an earlier run.
    setRestoreProgress(0, QString());
    setRestoring(true);
    AutoBackupManager& manager = m_s.manager;
    // True from the start for a file the user picked, because nothing is prepared for it and
    // endRestore is not owed.
    bool released = !automatic;
    try {
        if (automatic) {
            setRestoreProgress(0, l.text(autoBackupPreparingRestore));
            // From here on `path` is what the manager prepared and no longer the file in the
            // listing.
            path = co_await manager.prepareRestore(*automatic);
            // The guard is tested by hand instead of with check(), because the backup has to be
            // released before leaving. The local reference `manager` is used, since members are
            // out of reach once the page has gone.
            if (!alive) {
                co_await manager.endRestore();
                co_return;
            }
        }
        // Has to succeed before the restore begins; an exception here goes to the handler below
        // and nothing is restored.
        co_await m_s.localSync.stopLocalSync();
        if (!alive) {
            if (!released) {
                co_await manager.endRestore();
            }
            co_return;
        }
        // The guard is captured by value, so a progress report that arrives after the page has
        // closed is dropped and does not touch `this`.
        co_await m_s.backups.restoreBackup(path, [this, alive](double f, const QString& text) {
            if (alive) {
                setRestoreProgress(f, text);
            }
        });
        // Released before the check, so that a page closed during the restore does not leave the
        // backup held.
        if (!released) {
            co_await manager.endRestore();
            released = true;
        }
        alive.check();
        setRestoring(false);
        Q_EMIT notice(l.text(backupRestored), false);
        Q_EMIT operationFinished();
        co_await QCoro::sleepFor(std::chrono::milliseconds(m_restartDelayMs));
        alive.check();
        // Only a page that is still there after the delay asks for the restart.
        Q_EMIT restartRequested();
        co_return;
    } catch (const std::exception& error) {
        qCWarning(lcBackup).noquote() << "BackupsViewModel: restore failed:" << error.what();
        if (!alive) {
            if (!released) {
                m_tasks.start(manager.endRestore(), "release the backup");
            }
            throw;
        }
        // These failures say all the user needs; any other one reads as a failed restore. Files
        // missing beside an automatic backup are not fixed by choosing a folder: that advice
        // only fits a backup the user picked.
        const bool blobsMissing = dynamic_cast<const BackupBlobsMissingException*>(&error) != nullptr;
        const bool standsAlone = (blobsMissing && !automatic) ||
                                 dynamic_cast<const CloudFilesNotDownloadedException*>(&error) ||
                                 dynamic_cast<const BackupFromNewerVersionException*>(&error) ||
                                 dynamic_cast<const BackupAccountMismatch*>(&error);
        // Picks one of three texts: the error's own message alone, the failed-restore text around
        // the missing-files message for an automatic backup, or the failed-restore text around the
        // error's message.
        const QString text = standsAlone    ? userMessage(error, l)
                             : blobsMissing ? l.format(backupRestoreFailed, l.text(filesIntegrityError))
                                            : l.format(backupRestoreFailed, userMessage(error, l));
        setRestoring(false);
        Q_EMIT notice(text, true);
    }
    // Reached only after a failure, as each path through the try block returns. The release waits
    // until here because co_await is not allowed inside a catch handler.
    if (!released) {
        co_await manager.endRestore();
    }
    alive.check();
    Q_EMIT operationFinished();
}

} // namespace quorvan
