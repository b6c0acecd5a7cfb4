/*
 * Runs automatic backups for the signed-in account. Sign-in loads the stored configuration, then
 * timers call tick, which compares the vault's state token with that of the last success and
 * starts a run when one is due; manual runs and location changes join the same path at runBackup.
 * m_running admits one run at a time, while keep and delete actions take numbered turns that a run
 * waits for. Listings remember which destination each archive came from, for later actions on it.
 * Coroutines recheck a lifetime guard after waiting, because the manager may be gone by then.
 */
#include "services/backup/auto_backup_manager.h"

#include "database/db/app_database.h"
#include "foundation/runtime/signal_wait.h"
#include "services/app/auth_service.h"
#include "services/backup/backup_log.h"
#include "services/backup/backup_service.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

namespace quorvan {

using namespace backup;
using namespace std::chrono_literals;

namespace {

constexpr auto kTickDelayAfterStart = 3s;
constexpr qint64 kDaySeconds = 86'400;

// These texts are stored as lastError and compared again in refreshStatus and tick. A stored text
// that matches none of them shows as changesPending, so renaming one changes how existing
// configurations are read.
const QString kUnavailable = QStringLiteral("unavailable");
const QString kNotDownloaded = QStringLiteral("not_downloaded");
const QString kFailed = QStringLiteral("failed");

std::optional<QDateTime> timeSetting(const SettingsStore& settings, const SettingKey<qint64>& key)
{
    const auto ms = settings.find(key);
    return ms ? std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(*ms)) : std::nullopt;
}

void sortNewestFirst(QList<BackupInfo>& list)
{
    // Stable, so archives with equal times keep the order they were gathered in; in listBackups
    // the own set then stays ahead of the others.
    std::stable_sort(list.begin(), list.end(),
                     [](const BackupInfo& a, const BackupInfo& b) { return a.createdAt > b.createdAt; });
}

} // namespace

AutoBackupManager::AutoBackupManager(AuthService& auth, BackupService& backups, db::AppDatabase& database,
                                     SettingsStore& settings, std::unique_ptr<AutoBackupClock> clock,
                                     std::unique_ptr<FolderAccessChannel> channel, QObject* parent)
    : QObject(parent), m_auth(auth), m_backups(backups), m_database(database), m_settings(settings),
      m_clock(clock ? std::move(clock) : std::make_unique<SystemAutoBackupClock>()),
      m_channel(channel ? std::move(channel) : std::make_unique<LocalFolderChannel>()), m_folders(*m_channel)
{
    // Makes the result type known to Qt's meta-object system, which queued signal connections need
    // to copy it.
    qRegisterMetaType<AutoBackupResult>();
    connect(&m_auth, &AuthService::changed, this, &AutoBackupManager::onAuthChanged);
    // The user may already be signed in when the manager is made, and then no signal would
    // announce it.
    onAuthChanged();
}

AutoBackupManager::~AutoBackupManager()
{
    // The timer's callback captures this, so it must stop before the members it uses are
    // destroyed.
    m_clock->stopPeriodic();
}

QString AutoBackupManager::appStorageFolder() const
{
    // Made by the first backup written there, not by looking: a user who picks another folder
    // gets no empty one here.
    return m_backups.localBackupsDir();
}

void AutoBackupManager::notify()
{
    if (!m_disposed) {
        Q_EMIT changed();
    }
}

// ---------------------------------------------------------------- sign-in and start

void AutoBackupManager::onAuthChanged()
{
    if (m_disposed) {
        return;
    }
    // The check is optional: while none is installed, no verification counts as pending.
    const bool pending = m_verificationPending && m_verificationPending();
    const bool userReady = m_auth.isAuthenticated() && !pending;
    const bool unlocked = userReady && !m_auth.isLocked() && m_auth.dataKey();
    // True only on the step from locked to unlocked. m_unlocked has to follow on every call, or a
    // later unlock would not be noticed.
    const bool justUnlocked = unlocked && !m_unlocked;
    m_unlocked = unlocked;
    // Stands before the block that sets m_started, so a sign-in with the vault already open gets
    // its first check from startAfterSignIn alone and not a second one from here.
    if (userReady && m_started && justUnlocked) {
        m_clock->singleShot(kTickDelayAfterStart, [this] { m_tasks.start(tick(), "check"); });
    }
    if (userReady && !m_started) {
        // Both flags are set before the coroutine begins: m_started keeps a repeated signal from
        // starting twice, and m_starting makes ready() wait for this start.
        m_started = true;
        m_starting = true;
        m_tasks.start(startAfterSignIn(), "start after sign-in");
    }
    if (!userReady && m_started) {
        m_started = false;
        cancelTimer();
        // Clears only what is held in memory. The stored settings are not touched here, and
        // loadConfig reads them again at the next start.
        m_config = AutoBackupConfig::off();
        m_lastSeenToken.reset();
        m_lastChangeAt.reset();
        m_snoozedUntil.reset();
        m_lastBackupAt.reset();
        m_dirty = false;
        // Makes markLocationPrompted return early while nobody is signed in; loadConfig puts the
        // stored answer back.
        m_locationPrompted = true;
        setStatus(AutoBackupStatus::off);
    }
}

QCoro::Task<> AutoBackupManager::ready()
{
    const auto alive = m_tasks.guard();
    if (!m_settings.isLoaded()) {
        co_await m_settings.ready();
        alive.check();
    }
    // A loop, because another start may be under way by the time this coroutine resumes.
    while (m_starting) {
        co_await signalOrDestroyed(this, &AutoBackupManager::startFinished);
        alive.check();
    }
}

QCoro::Task<> AutoBackupManager::startAfterSignIn()
{
    const auto alive = m_tasks.guard();
    // Ends the start also when it fails; skipped when the manager is gone.
    struct Done {
        Done(AutoBackupManager* s, TaskGuard a) : self(s), alive(std::move(a)) {}
        Done(const Done&) = delete;
        AutoBackupManager* self;
        TaskGuard alive;
        ~Done()
        {
            if (alive.ownerAlive()) {
                // The flag falls before the signal, since ready() tests it again as soon as it
                // wakes.
                self->m_starting = false;
                Q_EMIT self->startFinished();
            }
        }
    };
    // Held in an optional so that reset() can end the start at a chosen point, before the status
    // is refreshed and listeners are told, and not only when the coroutine ends.
    std::optional<Done> done;
    done.emplace(this, alive);
    try {
        if (!m_settings.isLoaded()) {
            co_await m_settings.ready();
            alive.check();
        }
        loadConfig();
        if (!m_config.hasLocation()) {
            // Without any location the configuration becomes an enabled one in app storage. A set
            // id already known is carried over, so archives written under it still count as this
            // installation's own.
            AutoBackupConfig first = AutoBackupConfig::firstUse();
            first.setId = m_config.setId;
            saveConfig(first);
            ensureSetId();
        }
        sweepLeftovers();
        // Seeds the time used by reminders from the first local archive listed, only when none is
        // recorded. A listing that fails is logged and the start goes on without it.
        if (!m_lastBackupAt) {
            try {
                const auto local = co_await m_backups.listLocalBackups();
                alive.check();
                if (!local.isEmpty()) {
                    m_lastBackupAt = local.first().createdAt;
                    m_settings.set(setting::autoBackupLastBackupAt,
                                   local.first().createdAt.toMSecsSinceEpoch());
                }
            } catch (const std::exception& error) {
                qCDebug(lcBackup) << "AutoBackupManager: could not read local backups:" << error.what();
            }
        }
    } catch (const std::exception&) {
        // Ends the start before notifying, so that listeners already find it over; the error then
        // travels on to whoever runs the task.
        done.reset();
        notify();
        throw;
    }
    done.reset();
    if (m_disposed) {
        co_return;
    }
    refreshStatus();
    notify();
    reschedule();
    // The periodic timer first fires after a whole period, 30 seconds for onChange, daily and
    // weekly, so this brings the first check forward to 3 seconds.
    m_clock->singleShot(kTickDelayAfterStart, [this] { m_tasks.start(tick(), "check"); });
}

// ---------------------------------------------------------------- settings

void AutoBackupManager::loadConfig()
{
    m_lastBackupAt = timeSetting(m_settings, setting::autoBackupLastBackupAt);
    const auto snoozed = timeSetting(m_settings, setting::autoBackupSnoozedUntil);
    // The later of the two snoozes wins. This method runs at every check, and a stored value must
    // not shorten a longer snooze held in memory: Friday in memory and Wednesday in the settings
    // leaves Friday.
    if (!m_snoozedUntil || (snoozed && *snoozed > *m_snoozedUntil)) {
        m_snoozedUntil = snoozed;
    }
    m_locationPrompted = m_settings.contains(setting::autoBackupLocationPrompted);
    const auto stored = m_settings.find(setting::autoBackupConfig);
    if (!stored) {
        m_config = AutoBackupConfig::off();
        return;
    }
    try {
        m_config = AutoBackupConfig::fromJson(*stored);
    } catch (const std::exception& error) {
        qCDebug(lcBackup) << "AutoBackupManager: unreadable config, treating as off:" << error.what();
        m_config = AutoBackupConfig::off();
    }
}

void AutoBackupManager::saveConfig(const AutoBackupConfig& config)
{
    // Memory and settings must change together: the next tick reloads the settings and would undo
    // a change made to m_config alone.
    m_config = config;
    m_settings.set(setting::autoBackupConfig, config.toJson());
}

QCoro::Task<> AutoBackupManager::saveOutcome(std::function<AutoBackupConfig(const AutoBackupConfig&)> update)
{
    // The update is applied to the configuration as stored now, not to one copied before the run,
    // so a change made meanwhile, such as daily to weekly or switching backups off, is kept. If
    // nothing is stored any more, the outcome is dropped and the configuration in memory turns
    // off.
    const auto stored = m_settings.find(setting::autoBackupConfig);
    if (!stored) {
        m_config = AutoBackupConfig::off();
        co_return;
    }
    saveConfig(update(AutoBackupConfig::fromJson(*stored)));
}

QString AutoBackupManager::ensureSetId()
{
    if (m_config.setId) {
        return *m_config.setId;
    }
    // Two random 32-bit words are 8 bytes and give an id of 16 hexadecimal digits. An existing id
    // is returned above and not replaced, because isOwnSet recognises this installation's archives
    // by it.
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words, 2);
    const QByteArray bytes(reinterpret_cast<const char*>(words), 8);
    AutoBackupConfig next = m_config;
    next.setId = QString::fromLatin1(bytes.toHex());
    saveConfig(next);
    return *next.setId;
}

QStringList AutoBackupManager::segments()
{
    // Not a plain getter: a missing set id is created and saved on the way. listBackups relies on
    // the set's folder name being the last segment.
    return backupSetSegments(m_settings.get(setting::userEmail), ensureSetId());
}

// ---------------------------------------------------------------- schedule and status

void AutoBackupManager::reschedule()
{
    if (!m_started || m_disposed) {
        return;
    }
    const std::chrono::milliseconds period = auto_backup::tickInterval(m_config.frequency);
    // An unchanged period leaves the running timer alone, since restarting it would push the next
    // check back. Going from daily to weekly, both with 30 seconds, does nothing here.
    if (m_timerInterval == period) {
        return;
    }
    m_timerInterval = period;
    m_clock->startPeriodic(period, [this] { m_tasks.start(tick(), "check"); });
}

void AutoBackupManager::cancelTimer()
{
    m_clock->stopPeriodic();
    // Forgetting the interval lets reschedule start the timer again with the same period;
    // otherwise it would take the stopped timer for a running one.
    m_timerInterval.reset();
}

void AutoBackupManager::refreshStatus()
{
    // The order is the precedence. A run hides everything else, and an inactive configuration is
    // off whatever error it holds. An old error shows only while there is something to back up or
    // no success is recorded; otherwise the status is upToDate.
    if (m_running) {
        setStatus(AutoBackupStatus::running);
    } else if (!m_config.isActive()) {
        setStatus(AutoBackupStatus::off);
    } else if (m_dirty || !m_config.lastSuccessAt) {
        const QString error = m_config.lastError.value_or(QString());
        if (error == kUnavailable || error == kNotDownloaded) {
            setStatus(AutoBackupStatus::waitingForLocation);
        } else if (error == kFailed) {
            setStatus(AutoBackupStatus::failed);
        } else {
            setStatus(AutoBackupStatus::changesPending);
        }
    } else {
        setStatus(AutoBackupStatus::upToDate);
    }
}

void AutoBackupManager::setStatus(AutoBackupStatus status)
{
    // Signals only on a real change of status, which is why callers that altered other data also
    // call notify() themselves.
    if (m_status != status) {
        m_status = status;
        notify();
    }
}

void AutoBackupManager::setFolderInCloud(bool flag)
{
    if (m_folderInCloud != flag) {
        m_folderInCloud = flag;
        notify();
    }
}

std::optional<QDateTime> AutoBackupManager::nextBackupAt() const
{
    // None during a run, because its success or failure time is not recorded yet and the old times
    // would give a date that is about to change.
    if (!m_config.isActive() || m_running) {
        return std::nullopt;
    }
    return auto_backup::nextDue(m_config.frequency, m_dirty, m_lastChangeAt, m_config.lastFailureAt,
                                m_config.lastSuccessAt);
}

std::optional<BackupReminder> AutoBackupManager::reminder(bool vaultEmpty) const
{
    if (!m_started) {
        return std::nullopt;
    }
    return BackupReminderPolicy::evaluate(reminderInput(vaultEmpty));
}

std::optional<QDateTime> AutoBackupManager::nextReminderChange() const
{
    if (!m_started) {
        return std::nullopt;
    }
    // The vault is taken as not empty here, as the caller passes nothing about it.
    return BackupReminderPolicy::nextChange(reminderInput(false));
}

BackupReminderInput AutoBackupManager::reminderInput(bool vaultEmpty) const
{
    // Takes the later of both records. Moving to another folder clears lastSuccessAt, while
    // m_lastBackupAt still knows the earlier backup and can also come from a local archive.
    std::optional<QDateTime> last = m_config.lastSuccessAt;
    if (m_lastBackupAt && (!last || *m_lastBackupAt > *last)) {
        last = m_lastBackupAt;
    }
    BackupReminderInput input;
    input.active = m_config.isActive();
    input.lastSuccessAt = m_config.lastSuccessAt;
    input.appStorage = m_config.appStorage;
    input.status = m_status;
    input.lastBackupAt = last;
    input.now = m_clock->now();
    input.snoozedUntil = m_snoozedUntil;
    input.testFrequency = auto_backup::isTesting(m_config.frequency);
    input.vaultEmpty = vaultEmpty;
    return input;
}

void AutoBackupManager::snoozeReminder()
{
    // With enabled backups in app storage the snooze lasts 86,400 seconds, one day; in every other
    // case 604,800 seconds, seven days.
    const qint64 seconds = m_config.enabled && m_config.appStorage ? kDaySeconds : 7 * kDaySeconds;
    m_snoozedUntil = m_clock->now().addSecs(seconds);
    m_settings.set(setting::autoBackupSnoozedUntil, m_snoozedUntil->toMSecsSinceEpoch());
    notify();
}

void AutoBackupManager::markLocationPrompted()
{
    // Written once per account settings. The stored time works as a marker here: loadConfig asks
    // only whether the key exists.
    if (m_locationPrompted) {
        return;
    }
    m_locationPrompted = true;
    m_settings.set(setting::autoBackupLocationPrompted, m_clock->now().toMSecsSinceEpoch());
    notify();
}

void AutoBackupManager::setFrequency(AutoBackupFrequency frequency)
{
    AutoBackupConfig next = m_config;
    next.frequency = frequency;
    saveConfig(next);
    // Has to follow saveConfig, because the period is taken from m_config.
    reschedule();
    refreshStatus();
    notify();
}

void AutoBackupManager::disable()
{
    AutoBackupConfig next = m_config;
    // The timer keeps running: ticks go on observing the vault and stop at the isActive test. A
    // run already under way finishes, and backUpNow still works while a location is set.
    next.enabled = false;
    saveConfig(next);
    refreshStatus();
    notify();
}

QCoro::Task<AutoBackupResult> AutoBackupManager::turnOn()
{
    AutoBackupConfig next = m_config;
    next.enabled = true;
    saveConfig(next);
    ensureSetId();
    reschedule();
    // Starts at once without asking isDue, so neither the gap nor the retry interval applies.
    // Without a location the result is notConfigured.
    co_return co_await runBackup(false);
}

QCoro::Task<AutoBackupResult> AutoBackupManager::useAppStorage()
{
    saveConfig(m_config.withAppStorage());
    // withAppStorage carries an existing id over, so a new one is made only for a configuration
    // that had none.
    ensureSetId();
    co_return co_await afterLocationChange();
}

QCoro::Task<AutoBackupResult> AutoBackupManager::changeFolder(BackupFolder folder)
{
    saveConfig(m_config.withFolder(folder.path, folder.bookmark, folder.label));
    ensureSetId();
    co_return co_await afterLocationChange();
}

QCoro::Task<AutoBackupResult> AutoBackupManager::afterLocationChange()
{
    markLocationPrompted();
    reschedule();
    // The new location is stored either way, but a backup goes there at once only when automatic
    // backups are on.
    if (m_config.enabled) {
        co_return co_await runBackup(false);
    }
    refreshStatus();
    notify();
    co_return AutoBackupResult::notConfigured;
}

void AutoBackupManager::dispose()
{
    // From here changed() is no longer emitted. Clearing m_started makes a check that is already
    // scheduled return at its first test, and reschedule refuses to start the timer again.
    m_disposed = true;
    m_started = false;
    disconnect(&m_auth, nullptr, this, nullptr);
    cancelTimer();
}

// ---------------------------------------------------------------- the check and the run

QCoro::Task<QString> AutoBackupManager::vaultStateToken()
{
    // The query captures the table's pointer and not the manager, so it does not depend on the
    // manager outliving it.
    const db::ItemsTable* items = &m_database.items();
    co_return co_await m_database.run([items](db::Connection& c) { return items->vaultStateToken(c); });
}

QCoro::Task<> AutoBackupManager::observeVault()
{
    const auto alive = m_tasks.guard();
    const QString token = co_await vaultStateToken();
    alive.check();
    // Two comparisons with different aims: m_lastSeenToken finds changes between checks and times
    // the quiet period, while lastStateToken tells whether the last backup is outdated. After a
    // backup at A, an edit to B sets the change time and dirty; B seen again moves no time but
    // stays dirty; a return to A moves the time and clears dirty. The first look after sign-in
    // counts as a change.
    const bool changedToken = token != m_lastSeenToken;
    if (changedToken) {
        m_lastSeenToken = token;
        m_lastChangeAt = m_clock->now();
    }
    m_dirty = token != m_config.lastStateToken;
    if (changedToken) {
        notify();
    }
}

void AutoBackupManager::sweepLeftovers()
{
    // A backup a crash interrupted leaves its partial archive and the ZIP library's temporary copy
    // in the set; a run clears them after its own write, the start whether a run follows or not.
    if (m_running || m_backups.isBusy() || !m_config.setId) {
        return;
    }
    // App storage is swept even when another folder is in use, since a set from before the move
    // may still be there.
    QList<BackupFolder> folders{BackupFolder{appStorageFolder(), std::nullopt, std::nullopt}};
    if (const auto chosen = chosenFolder(); chosen && !m_config.appStorage) {
        if (const auto opened = m_folders.open(*chosen)) {
            folders.append(*opened);
        }
    }
    for (const BackupFolder& folder : folders) {
        // Each folder has its own try block, so a failure in app storage does not keep the chosen
        // folder from being swept.
        try {
            m_folders.destination(folder, segments())->sweepLeftovers();
        } catch (const std::exception& error) {
            qCDebug(lcBackup) << "AutoBackupManager: could not sweep a backup set:" << error.what();
        }
    }
}

std::optional<BackupFolder> AutoBackupManager::chosenFolder() const
{
    if (!m_config.folderPath) {
        return std::nullopt;
    }
    return BackupFolder{*m_config.folderPath, m_config.bookmark, m_config.folderLabel};
}

QCoro::Task<> AutoBackupManager::tick()
{
    if (!m_started || m_running || m_backups.restoreInProgress() || !m_auth.isAuthenticated() ||
        m_auth.isLocked() || !m_auth.dataKey()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    loadConfig();
    co_await observeVault();
    alive.check();
    // Tested again, because a manual run may have started while the vault's token was being read.
    if (m_running || !m_config.isActive()) {
        refreshStatus();
        co_return;
    }
    // A chosen folder that was gone at the last attempt: look whether it is back instead of
    // recording a new failure at every retry, and back up as soon as it is.
    const QString lastError = m_config.lastError.value_or(QString());
    if (m_dirty && !m_config.appStorage && (lastError == kUnavailable || lastError == kNotDownloaded)) {
        // A mere probe: runBackup opens the folder again itself. On this path isDue is not asked,
        // so the retry interval and the quiet period do not delay the backup once the folder is
        // back.
        if (const auto folder = chosenFolder(); folder && !m_folders.open(*folder)) {
            refreshStatus();
            co_return;
        }
        co_await runBackup(false);
        co_return;
    }
    if (auto_backup::isDue(m_config.frequency, m_dirty, m_lastChangeAt, m_config.lastFailureAt,
                           m_config.lastSuccessAt, m_clock->now())) {
        co_await runBackup(false);
        co_return;
    }
    refreshStatus();
}

QCoro::Task<AutoBackupResult> AutoBackupManager::backUpNow()
{
    co_return co_await runBackup(true);
}

QCoro::Task<AutoBackupResult> AutoBackupManager::runBackup(bool manual)
{
    // A call turned away here leaves m_lastRunResult alone and emits nothing, as both belong to
    // the run in progress.
    if (m_running) {
        co_return AutoBackupResult::busy;
    }
    const auto alive = m_tasks.guard();
    const AutoBackupResult result = co_await backUp(manual);
    if (alive) {
        // Stored before the signal, because currentRun reads it on waking. m_running is already
        // false by now: backUp's Finish object was destroyed before its result arrived here.
        m_lastRunResult = result;
        Q_EMIT runFinished(result);
    }
    co_return result;
}

QCoro::Task<std::optional<AutoBackupResult>> AutoBackupManager::currentRun()
{
    if (!m_running) {
        co_return std::nullopt;
    }
    const auto alive = m_tasks.guard();
    co_await signalOrDestroyed(this, &AutoBackupManager::runFinished);
    alive.check();
    co_return m_lastRunResult;
}

QCoro::Task<AutoBackupResult> AutoBackupManager::backUp(bool manual)
{
    if (m_running || m_backups.restoreInProgress()) {
        co_return AutoBackupResult::busy;
    }
    // A manual backup may run while automatic ones are off, but it needs a location as well.
    if (!m_config.hasLocation() || (!m_config.enabled && !manual)) {
        co_return AutoBackupResult::notConfigured;
    }
    // Set before the first wait, so that a second call made meanwhile gets busy and new keep or
    // delete actions wait for this run.
    m_running = true;
    m_lastFailure = nullptr;
    refreshStatus();
    const auto alive = m_tasks.guard();
    struct Finish {
        Finish(AutoBackupManager* s, TaskGuard a) : self(s), alive(std::move(a)) {}
        Finish(const Finish&) = delete;
        AutoBackupManager* self;
        TaskGuard alive;
        ~Finish()
        {
            // Reached on every way out, after the outcome has been saved, so refreshStatus works
            // from the new success or error. Nothing is touched when the manager is already gone.
            if (alive.ownerAlive()) {
                self->m_running = false;
                self->refreshStatus();
                self->notify();
            }
        }
    };
    std::optional<Finish> finish;
    finish.emplace(this, alive);

    AutoBackupResult result = AutoBackupResult::success;
    // C++ allows no co_await inside a catch block, so the handlers only note what to record here
    // and it is saved after the try block.
    std::optional<std::function<AutoBackupConfig(const AutoBackupConfig&)>> outcome;
    try {
        // Waits for the actions that already hold a turn: with 3 issued and 1 done, for two more
        // releases. Actions arriving later see m_running and wait for the run instead.
        co_await waitForExclusive(m_exclusiveIssued);
        alive.check();
        std::optional<BackupFolder> folder;
        if (m_config.appStorage) {
            folder = BackupFolder{appStorageFolder(), std::nullopt, std::nullopt};
        } else if (const auto chosen = chosenFolder()) {
            folder = m_folders.open(*chosen);
        }
        if (!folder) {
            const QDateTime at = m_clock->now();
            outcome = [at](const AutoBackupConfig& c) { return c.withFailure(at, kUnavailable); };
            result = AutoBackupResult::unavailable;
        } else {
            m_lastFolder = folder;
            // Opening a folder may hand back a different bookmark. It is stored at once, so that
            // it is kept even if the backup then fails.
            if (!m_config.appStorage && folder->bookmark != m_config.bookmark) {
                AutoBackupConfig next = m_config;
                next.bookmark = folder->bookmark;
                saveConfig(next);
            }
            std::shared_ptr<BackupDestination> destination = m_folders.destination(*folder, segments());
            // Read before the archive is written. If an edit during the write turns token A into
            // B, A is recorded and the comparison at the end leaves the vault dirty; reading it
            // only afterwards would record that edit as backed up.
            const QString token = co_await vaultStateToken();
            alive.check();
            const BackupInfo written = co_await destination->write(m_backups);
            alive.check();
            // This manager alone writes the last backup time: here, when seeding it and when a
            // deleted backup takes it along.
            m_lastBackupAt = written.createdAt;
            // Recorded before pruning, so that an error there does not lose the time of an archive
            // that already exists.
            co_await m_settings.save(setting::autoBackupLastBackupAt, written.createdAt.toMSecsSinceEpoch());
            alive.check();
            const RetentionPolicy policy = auto_backup::retention(m_config.frequency);
            // One fixed time for the whole selection, captured by value together with the policy
            // because the callback runs inside another coroutine.
            const QDateTime pruneAt = m_clock->now();
            co_await destination->prune(m_backups, [policy, pruneAt](const QList<BackupInfo>& unpinned) {
                return policy.select(unpinned, pruneAt);
            });
            alive.check();
            // Measured after pruning, so the stored size is that of what remains.
            const qint64 size = destination->size();
            const QDateTime at = m_clock->now();
            const QString fileName = written.fileName;
            co_await saveOutcome(
                [=](const AutoBackupConfig& c) { return c.withSuccess(at, fileName, size, token); });
            alive.check();
            const QString after = co_await vaultStateToken();
            alive.check();
            m_dirty = after != token;
            setFolderInCloud(false);
            // On-device archives are discarded only after the backup in the chosen folder is
            // written and recorded; a run that fails earlier leaves them in place.
            if (!m_config.appStorage) {
                co_await discardAppStorageSet();
                alive.check();
            }
        }
    } catch (const CloudFilesNotDownloadedException& error) {
        qCDebug(lcBackup) << "AutoBackupManager: backup folder still in the cloud:" << error.what();
        setFolderInCloud(true);
        const QDateTime at = m_clock->now();
        outcome = [at](const AutoBackupConfig& c) { return c.withFailure(at, kNotDownloaded); };
        result = AutoBackupResult::unavailable;
    } catch (const std::exception& error) {
        qCWarning(lcBackup) << "AutoBackupManager: backup failed:" << error.what();
        // The exception itself is kept as well as its text. For an unavailable or not downloaded
        // folder m_lastFailure stays null, as set at the start of the run.
        m_lastFailure = std::current_exception();
        const QDateTime at = m_clock->now();
        const QString detail = QString::fromUtf8(error.what());
        outcome = [at, detail](const AutoBackupConfig& c) { return c.withFailure(at, kFailed, detail); };
        result = AutoBackupResult::failed;
    }
    // Empty after a success, which the try block has already saved.
    if (outcome && alive) {
        co_await saveOutcome(*outcome);
    }
    co_return result;
}

QCoro::Task<> AutoBackupManager::discardAppStorageSet()
{
    // Keeps the archives the user pinned there, and the blobs they rely on; the set folder goes
    // only when nothing of it is left.
    try {
        const QString own = ensureSetId();
        const QString setDir = QDir(appStorageFolder()).filePath(segments().join(QLatin1Char('/')));
        if (!QFileInfo(setDir).isDir()) {
            co_return;
        }
        const auto alive = m_tasks.guard();
        auto destination = m_folders.destination(BackupFolder{appStorageFolder(), {}, {}}, segments());
        const QList<BackupInfo> listed = co_await destination->list(m_backups);
        alive.check();
        QList<BackupInfo> kept;
        for (const BackupInfo& info : listed) {
            if (info.keep) {
                kept << info;
            } else {
                co_await destination->remove(m_backups, info, false);
                alive.check();
            }
        }
        // Comes after all removals and looks at the pinned archives only; the test for an empty
        // set needs both steps done first.
        co_await destination->collectGarbage(m_backups, kept);
        alive.check();
        destination->removeSetIfEmpty();
        Q_UNUSED(own);
    } catch (const std::exception& error) {
        qCDebug(lcBackup) << "AutoBackupManager: could not remove on-device backups:" << error.what();
    }
}

// ---------------------------------------------------------------- listing

QCoro::Task<bool> AutoBackupManager::waitForRun()
{
    if (!m_running) {
        co_return true;
    }
    const auto alive = m_tasks.guard();
    co_await signalOrDestroyed(this, &AutoBackupManager::runFinished, m_busyWait);
    alive.check();
    // False means that a run is still going after the wait of at most m_busyWait. whileNoBackup
    // turns that into AutoBackupBusyException, while openFolder goes on regardless.
    co_return !m_running;
}

QCoro::Task<std::optional<BackupFolder>> AutoBackupManager::openFolder()
{
    // Stopping without a set id matters for openDestination too, which would otherwise create and
    // save one through segments() just to look.
    if (!m_config.hasLocation() || !m_config.setId) {
        co_return std::nullopt;
    }
    const auto alive = m_tasks.guard();
    co_await waitForRun();
    alive.check();
    if (m_config.appStorage) {
        co_return BackupFolder{appStorageFolder(), std::nullopt, std::nullopt};
    }
    const auto chosen = chosenFolder();
    std::optional<BackupFolder> folder = chosen ? m_folders.open(*chosen) : std::nullopt;
    if (!folder && m_lastFolder && !m_lastFolder->isDocumentTree() && QFileInfo(m_lastFolder->path).isDir()) {
        folder = m_lastFolder;
    }
    if (!folder) {
        qCDebug(lcBackup) << "AutoBackupManager: backup folder" << locationLabel() << "unreachable";
    }
    co_return folder;
}

QCoro::Task<std::shared_ptr<BackupDestination>> AutoBackupManager::openDestination()
{
    const auto alive = m_tasks.guard();
    const auto folder = co_await openFolder();
    alive.check();
    // Stays null when the folder cannot be reached; callers must test it before use.
    std::shared_ptr<BackupDestination> destination;
    if (folder) {
        destination = m_folders.destination(*folder, segments());
    }
    co_return destination;
}

QString AutoBackupManager::locationLabel() const
{
    // Empty for app storage. A chosen folder gives its label, or its path when it has none.
    if (m_config.appStorage) {
        return QString();
    }
    return m_config.folderLabel.value_or(m_config.folderPath.value_or(QString()));
}

QCoro::Task<std::optional<QList<BackupInfo>>> AutoBackupManager::listBackups(QHash<QString, BackupInfo> known)
{
    if (!m_config.hasLocation() || !m_config.setId) {
        // An empty list means that nothing is set up yet, whereas nullopt further down means that
        // the folder cannot be read at present.
        co_return QList<BackupInfo>{};
    }
    const auto alive = m_tasks.guard();
    const auto folder = co_await openFolder();
    alive.check();
    if (!folder) {
        co_return std::nullopt;
    }
    const QStringList ownSegments = segments();
    const QString ownSet = ownSegments.last();
    QList<BackupInfo> result;
    QHash<QString, std::shared_ptr<BackupDestination>> sources;
    QStringList others;
    // The own set must be readable: an error other than the cloud one leaves the method from here.
    // Errors in the other sets are logged below and cost only that set's archives.
    try {
        std::shared_ptr<BackupDestination> own = m_folders.destination(*folder, ownSegments);
        for (const BackupInfo& info : co_await own->list(m_backups, known)) {
            result << info;
            // The path is the key under which sourceOf and prepareRestore later find the
            // destination that holds this archive.
            sources.insert(info.filePath, own);
        }
        alive.check();
        // Leaving out the last segment lists the folder around the own set, where the account's
        // other sets lie side by side.
        others = m_folders.subfolders(*folder, ownSegments.mid(0, ownSegments.size() - 1));
    } catch (const CloudFilesNotDownloadedException& error) {
        qCDebug(lcBackup) << "AutoBackupManager: backup folder still in the cloud:" << error.what();
        setFolderInCloud(true);
        co_return std::nullopt;
    }
    for (const QString& name : others) {
        // The own set is already listed, and a folder whose name is no set id is not a backup set.
        if (name == ownSet || !isBackupSetId(name)) {
            continue;
        }
        try {
            QStringList setSegments = ownSegments;
            setSegments.last() = name;
            std::shared_ptr<BackupDestination> other = m_folders.destination(*folder, setSegments);
            const auto listed = co_await other->list(m_backups, known);
            alive.check();
            for (const BackupInfo& info : listed) {
                result << info;
                sources.insert(info.filePath, other);
            }
        } catch (const std::exception& error) {
            qCDebug(lcBackup) << "AutoBackupManager: could not list set" << name << ":" << error.what();
        }
    }
    setFolderInCloud(false);
    sortNewestFirst(result);
    // Replaced only once the listing is complete; an unreachable folder leaves the sources of the
    // previous listing usable.
    m_listingSources = sources;
    co_return result;
}

QCoro::Task<std::optional<QList<BackupInfo>>> AutoBackupManager::listBackupsInFolder(BackupFolder picked)
{
    const auto folder = m_folders.open(picked);
    if (!folder) {
        co_return std::nullopt;
    }
    const auto alive = m_tasks.guard();
    // Remembered instead of thrown at once, so that readable parts are still listed. It is thrown
    // at the end only if no archive was found: two archives from one set and a cloud error in
    // another return the two.
    std::optional<CloudFilesNotDownloadedException> cloud;
    auto guarded = [&](const QStringList& segs) -> QStringList {
        try {
            return m_folders.subfolders(*folder, segs);
        } catch (const CloudFilesNotDownloadedException& error) {
            cloud = error;
            return {};
        }
    };
    const QStringList top = guarded({});
    QStringList base;
    QStringList baseNames = top;
    // The picked folder may sit at any level. With "Quorvan Backup/a@b/<id>" inside it, the
    // candidates are "Quorvan Backup" and that whole path; picking "Quorvan Backup" itself gives
    // "a@b/<id>", picking "a@b" gives "<id>", and picking the set is covered by the first
    // candidate.
    if (top.contains(QStringLiteral("Quorvan Backup"))) {
        base = {QStringLiteral("Quorvan Backup")};
        baseNames = guarded(base);
    }
    // The first candidate is the base itself, for archives lying directly in it; an empty segment
    // list stands for the picked folder.
    QList<QStringList> candidates{base};
    for (const QString& name : baseNames) {
        if (isBackupSetId(name)) {
            candidates << base + QStringList{name};
        } else if (name.contains(QLatin1Char('@'))) {
            for (const QString& sub : guarded(base + QStringList{name})) {
                if (isBackupSetId(sub)) {
                    candidates << base + QStringList{name, sub};
                }
            }
        }
    }
    QList<BackupInfo> result;
    for (const QStringList& candidate : candidates) {
        try {
            std::shared_ptr<BackupDestination> destination = m_folders.destination(*folder, candidate);
            const auto listed = co_await destination->list(m_backups);
            alive.check();
            for (const BackupInfo& info : listed) {
                result << info;
                // Added to the earlier entries and not put in their place, so archives listed from
                // a previously picked folder can still be acted on.
                m_folderSources.insert(info.filePath, destination);
            }
        } catch (const CloudFilesNotDownloadedException& error) {
            cloud = error;
        } catch (const std::exception& error) {
            qCDebug(lcBackup) << "AutoBackupManager: could not list" << candidate << ":" << error.what();
        }
    }
    if (result.isEmpty() && cloud) {
        throw *cloud;
    }
    sortNewestFirst(result);
    co_return result;
}

// ---------------------------------------------------------------- actions on archives

bool AutoBackupManager::isOwnSet(const BackupInfo& info) const
{
    // While this installation has no set id, no archive counts as its own.
    return m_config.setId && info.setId() == m_config.setId;
}

QCoro::Task<std::shared_ptr<BackupDestination>> AutoBackupManager::sourceOf(BackupInfo info, bool ownSet)
{
    // The destination that listed the archive comes first. The current location is a fallback for
    // the own set only, because openDestination leads to that set and would look for another set's
    // archive in the wrong place.
    if (auto found = m_listingSources.value(info.filePath)) {
        co_return found;
    }
    if (auto found = m_folderSources.value(info.filePath)) {
        co_return found;
    }
    if (ownSet) {
        const auto alive = m_tasks.guard();
        auto destination = co_await openDestination();
        alive.check();
        if (destination) {
            co_return destination;
        }
    }
    throw BackupStorageError(QStringLiteral("Backup folder unavailable"), locationLabel());
}

QCoro::Task<> AutoBackupManager::waitForExclusive(int upTo)
{
    const auto alive = m_tasks.guard();
    // upTo is the number of turns that must be over: turn 0 goes straight on, turn 2 waits until
    // two are done. Each release wakes all waiters, so every one has to test its own number again.
    while (m_exclusiveDone < upTo) {
        co_await signalOrDestroyed(this, &AutoBackupManager::exclusiveReleased);
        alive.check();
    }
}

QCoro::Task<> AutoBackupManager::whileNoBackup(std::function<QCoro::Task<>()> action)
{
    const auto alive = m_tasks.guard();
    if (m_running && !(co_await waitForRun())) {
        throw AutoBackupBusyException();
    }
    alive.check();
    // Nothing waits between finding no run and taking the turn. A run that starts afterwards
    // therefore counts this turn in m_exclusiveIssued and waits for it.
    const int turn = m_exclusiveIssued++;
    struct Release {
        Release(AutoBackupManager* s, TaskGuard a) : self(s), alive(std::move(a)) {}
        Release(const Release&) = delete;
        AutoBackupManager* self;
        TaskGuard alive;
        ~Release()
        {
            // Also reached when the action throws; a turn that was never counted as done would
            // hold up every later action and run.
            if (alive.ownerAlive()) {
                ++self->m_exclusiveDone;
                Q_EMIT self->exclusiveReleased();
            }
        }
    };
    std::optional<Release> release;
    // In place before the wait for earlier turns, so a failure during that wait gives the turn
    // back too.
    release.emplace(this, alive);
    co_await waitForExclusive(turn);
    alive.check();
    co_await action();
}

QCoro::Task<> AutoBackupManager::setKeep(BackupInfo info, bool keep)
{
    co_await whileNoBackup([this, info, keep]() -> QCoro::Task<> {
        auto destination = co_await sourceOf(info, isOwnSet(info));
        destination->setKeep(info, keep);
    });
}

QCoro::Task<> AutoBackupManager::deleteBackup(BackupInfo info)
{
    co_await whileNoBackup([this, info]() -> QCoro::Task<> {
        const auto alive = m_tasks.guard();
        const bool own = isOwnSet(info);
        auto destination = co_await sourceOf(info, own);
        alive.check();
        co_await destination->remove(m_backups, info, own);
        alive.check();
        // Dropped from both maps, so a later call with the same path is not led to a destination
        // that no longer holds the archive.
        m_listingSources.remove(info.filePath);
        m_folderSources.remove(info.filePath);
        if (own) {
            const qint64 size = destination->size();
            // The last backup named is one that still exists: without the newest, the newest left
            // (none when it was the only one), and the vault counts as changed since then.
            std::optional<BackupInfo> newest;
            bool wasLast = false;
            // Listed after the removal, so the deleted archive is not among the candidates for the
            // newest one.
            const QList<BackupInfo> left = co_await destination->list(m_backups);
            alive.check();
            for (const BackupInfo& each : left) {
                if (!newest || each.createdAt > newest->createdAt) {
                    newest = each;
                }
            }
            // A recorded file name decides; without one, the times do. If the newest left is from
            // 11:00, a deleted archive from 12:00 was the last and one from 10:00 was not. With no
            // recorded success there is nothing to move back.
            if (m_config.lastSuccessAt) {
                wasLast = m_config.lastFileName ? *m_config.lastFileName == info.fileName
                                                : !newest || info.createdAt >= newest->createdAt;
            }
            co_await saveOutcome([size, wasLast, newest](const AutoBackupConfig& c) {
                AutoBackupConfig next = c;
                next.lastFolderSize = size;
                if (wasLast) {
                    next.lastSuccessAt = newest ? std::optional<QDateTime>(newest->createdAt) : std::nullopt;
                    next.lastFileName = newest ? std::optional<QString>(newest->fileName) : std::nullopt;
                    // Without a token the next observeVault finds the vault dirty, and so do later
                    // sessions. m_dirty is set below to show it right away.
                    next.lastStateToken.reset();
                }
                return next;
            });
            alive.check();
            if (wasLast) {
                m_dirty = true;
            }
            // The configuration's last success and the reminder's last backup time are separate
            // records, so each has to be moved back.
            co_await forgetDeleted(info, newest);
            alive.check();
            refreshStatus();
            // For an archive of another set, the emptied folder is cleared away only if the
            // archive was more than 86,400 seconds old; at exactly one day it stays.
            notify();
        } else if (info.createdAt.secsTo(m_clock->now()) > kDaySeconds) {
            destination->removeSetIfEmpty();
        }
    });
}

QCoro::Task<> AutoBackupManager::deleteLocalBackup(BackupInfo info)
{
    co_await whileNoBackup([this, info]() -> QCoro::Task<> {
        const auto alive = m_tasks.guard();
        co_await m_backups.deleteBackup(info.filePath);
        alive.check();
        // Needed only by forgetDeleted, which weighs it against the remaining local archives. If
        // the set cannot be listed, the local ones alone decide.
        std::optional<BackupInfo> newestInSet;
        if (m_config.hasLocation()) {
            try {
                if (auto destination = co_await openDestination()) {
                    alive.check();
                    const QList<BackupInfo> inSet = co_await destination->list(m_backups);
                    alive.check();
                    for (const BackupInfo& each : inSet) {
                        if (!newestInSet || each.createdAt > newestInSet->createdAt) {
                            newestInSet = each;
                        }
                    }
                }
            } catch (const std::exception& error) {
                qCDebug(lcBackup) << "AutoBackupManager: could not list the backup folder:" << error.what();
            }
            // Checked once more after the handler, because the listing may have ended in an
            // exception while the manager was going away.
            alive.check();
        }
        co_await forgetDeleted(info, newestInSet);
        alive.check();
        refreshStatus();
        notify();
    });
}

// The last backup time the reminder reads names a backup that still exists: when the deleted one
// was the newest, the newest left takes its place, or none is known.
QCoro::Task<> AutoBackupManager::forgetDeleted(BackupInfo deleted, std::optional<BackupInfo> newestInSet)
{
    const auto alive = m_tasks.guard();
    std::optional<QDateTime> recorded = timeSetting(m_settings, setting::autoBackupLastBackupAt);
    // The later of the stored and the remembered time is the one to judge by. Recorded at 12:00, a
    // deleted archive from 11:00 changes nothing, while one from 12:00 counts as the newest and
    // sends the search on.
    if (m_lastBackupAt && (!recorded || *m_lastBackupAt > *recorded)) {
        recorded = m_lastBackupAt;
    }
    if (!recorded || deleted.createdAt < *recorded) {
        co_return;
    }
    std::optional<QDateTime> newest =
        newestInSet ? std::optional<QDateTime>(newestInSet->createdAt) : std::nullopt;
    try {
        const QList<BackupInfo> local = co_await m_backups.listLocalBackups();
        alive.check();
        for (const BackupInfo& each : local) {
            // The path test leaves the deleted archive out even if the listing still names it.
            if (each.filePath != deleted.filePath && (!newest || each.createdAt > *newest)) {
                newest = each.createdAt;
            }
        }
    } catch (const std::exception& error) {
        qCDebug(lcBackup) << "AutoBackupManager: could not read local backups:" << error.what();
    }
    alive.check();
    m_lastBackupAt = newest;
    if (newest) {
        co_await m_settings.save(setting::autoBackupLastBackupAt, newest->toMSecsSinceEpoch());
    } else {
        // With the key gone, the next start finds no time and seeds it from the local archives
        // again.
        co_await m_settings.erase(setting::autoBackupLastBackupAt);
    }
}

QCoro::Task<QString> AutoBackupManager::prepareRestore(BackupInfo info)
{
    const auto alive = m_tasks.guard();
    std::shared_ptr<BackupDestination> destination = m_listingSources.value(info.filePath);
    if (!destination) {
        // Unlike in sourceOf, the current location is then tried for any archive, whether or not
        // it belongs to the own set.
        destination = m_folderSources.value(info.filePath);
    }
    if (!destination) {
        destination = co_await openDestination();
        alive.check();
    }
    if (!destination) {
        throw BackupStorageError(QStringLiteral("Backup folder unavailable"), locationLabel());
    }
    // Kept before the wait, so that endRestore can release the destination even when preparing
    // fails. It also keeps the destination alive until then, so each preparation needs its
    // endRestore.
    m_restoreDestination = destination;
    co_return co_await destination->prepareRestore(m_backups, info);
}

QCoro::Task<> AutoBackupManager::endRestore()
{
    // The member is emptied before the release, so a second call finds nothing and does no harm.
    if (auto destination = std::exchange(m_restoreDestination, nullptr)) {
        destination->endRestore();
    }
    co_return;
}

QCoro::Task<QString> AutoBackupManager::standaloneCopy(BackupInfo info, QString folderPath,
                                                       BackupCancelFlag cancel)
{
    const auto alive = m_tasks.guard();
    const QString source = co_await prepareRestore(info);
    alive.check();
    const QString target = QDir(folderPath).filePath(info.fileName);
    try {
        co_await m_backups.writeStandaloneCopy(source, target, std::move(cancel));
    } catch (...) {
        // No co_await is allowed in a handler, so the release runs as a separate task while the
        // error goes on to the caller at once.
        m_tasks.start(endRestore(), "release the archive");
        throw;
    }
    alive.check();
    // After a good copy the release is awaited, so the archive is free again by the time the
    // caller gets the path.
    co_await endRestore();
    co_return target;
}

} // namespace quorvan
