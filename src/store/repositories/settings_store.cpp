/*
 * Serves settings from the in-memory map m_values and writes changes behind it. A write updates
 * m_values and lands in m_pending; the timer or flush() starts writePending(), which moves the map
 * to m_inFlight and commits it in one transaction. load() rebuilds m_values from the database and
 * lays m_inFlight and then m_pending over it, so a reload never undoes a write that is still on
 * its way. Coroutines check that the store still exists after a suspension before they touch its
 * members.
 */
#include "store/repositories/settings_store.h"

#include "database/db/db_access.h"
#include "foundation/runtime/signal_wait.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <exception>

#include <utility>

namespace quorvan {

namespace {

using PendingWrites = QHash<QString, std::optional<QString>>;

// One transaction for a batch of writes: upserts and deletes.
auto writeJob(const db::AppDatabase& database, PendingWrites writes)
{
    // The job owns its copy of the writes and points only at the database's accessor, so it can
    // still run after the store is gone.
    return [settings = &database.appSettings(), writes = std::move(writes)](db::Connection& c) {
        for (auto it = writes.cbegin(); it != writes.cend(); ++it) {
            if (it.value()) {
                settings->save(c, it.key(), *it.value());
            } else {
                settings->deleteKey(c, it.key());
            }
        }
    };
}

} // namespace

SettingsStore::SettingsStore(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(150);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_tasks.start(writePending(), "writing settings"); });
    m_database.watch({QStringLiteral("app_settings")}, this, [this] {
        // Until the first read has been applied there is no cache to refresh; that read is left to
        // load() or ready().
        if (m_loaded) {
            m_tasks.start(load(), "reloading settings");
        }
    });
}

SettingsStore::~SettingsStore()
{
    // Only m_pending needs handing over: a batch in m_inFlight was already given to the database
    // by writePending().
    if (!m_pending.isEmpty()) {
        // The database outlives this store; the job runs without anybody waiting for it.
        inTransaction(m_database, writeJob(m_database, std::exchange(m_pending, {})));
    }
}

QCoro::Task<> SettingsStore::load()
{
    // Only the newest read is applied.
    const auto run = m_tasks.renew("load");
    // Counted before the first suspension, so that ready() waits for this read instead of starting
    // another.
    ++m_loadsRunning;
    std::optional<QList<db::AppSetting>> read;
    std::exception_ptr failure;
    try {
        read = co_await m_database.appSettings().select();
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer load replaced this one, or the store was destroyed. The count and the signal are
    // members, so they are touched only if the owner lives; the signal lets ready() look again.
    if (!run) {
        if (run.ownerAlive()) {
            --m_loadsRunning;
            Q_EMIT loadFinished();
        }
        co_return;
    }
    --m_loadsRunning;
    if (failure) {
        Q_EMIT loadFinished();
        std::rethrow_exception(failure);
    }
    QHash<QString, QString> loaded;
    for (const db::AppSetting& row : std::as_const(*read)) {
        loaded.insert(row.key, row.value);
    }
    // Writes not yet committed when the read ran win over what it read.
    for (const PendingWrites* writes : {&m_inFlight, &m_pending}) {
        for (auto it = writes->cbegin(); it != writes->cend(); ++it) {
            if (it.value()) {
                loaded.insert(it.key(), *it.value());
            } else {
                loaded.remove(it.key());
            }
        }
    }
    QStringList differing;
    for (auto it = loaded.cbegin(); it != loaded.cend(); ++it) {
        // value() gives an empty string for an absent key, so contains() is needed to notice a key
        // newly stored with an empty value.
        if (m_values.value(it.key()) != it.value() || !m_values.contains(it.key())) {
            differing.append(it.key());
        }
    }
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        if (!loaded.contains(it.key())) {
            differing.append(it.key());
        }
    }
    // The cache is replaced before any signal goes out, so a slot that reads a setting sees the
    // new state.
    m_values = std::move(loaded);
    m_loaded = true;
    Q_EMIT loadFinished();
    for (const QString& key : std::as_const(differing)) {
        Q_EMIT changed(key);
    }
}

QCoro::Task<> SettingsStore::ready()
{
    const auto alive = m_tasks.guard();
    while (!m_loaded) {
        // When a read started elsewhere fails, loadFinished wakes this loop with m_loaded still
        // false and no read running, so it reads by itself. A failure of that own read reaches the
        // caller.
        if (m_loadsRunning == 0) {
            co_await load();
        } else {
            co_await signalOrDestroyed(this, &SettingsStore::loadFinished);
        }
        alive.check();
    }
}

std::optional<QString> SettingsStore::value(const QString& key) const
{
    const auto it = m_values.constFind(key);
    return it == m_values.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QString SettingsStore::text(const QString& key, const QString& fallback) const
{
    // The fallback stands in for an absent key only; a stored empty string is returned as it is.
    return m_values.value(key, fallback);
}

bool SettingsStore::flag(const QString& key, bool fallback) const
{
    const QString v = m_values.value(key);
    if (v == QLatin1String("true")) {
        return true;
    }
    if (v == QLatin1String("false")) {
        return false;
    }
    return fallback;
}

qint64 SettingsStore::number(const QString& key, qint64 fallback) const
{
    bool ok = false;
    // An absent key yields an empty string, which does not parse, so it takes the fallback just as
    // "3.5" or "abc" does.
    const qint64 n = m_values.value(key).toLongLong(&ok);
    return ok ? n : fallback;
}

double SettingsStore::real(const QString& key, double fallback) const
{
    bool ok = false;
    const double n = m_values.value(key).toDouble(&ok);
    return ok ? n : fallback;
}

void SettingsStore::setText(const QString& key, const QString& value)
{
    put(key, value);
}

void SettingsStore::setNumber(const QString& key, qint64 value)
{
    put(key, QString::number(value));
}

void SettingsStore::remove(const QString& key)
{
    put(key, std::nullopt);
}

void SettingsStore::put(const QString& key, std::optional<QString> value)
{
    // Decides only whether changed() is emitted. The write is queued regardless, because before
    // the first load the cache is empty and removing a key would look like no change although its
    // row may exist.
    const bool same =
        value ? m_values.contains(key) && m_values.value(key) == *value : !m_values.contains(key);
    if (value) {
        m_values.insert(key, *value);
    } else {
        m_values.remove(key);
    }
    m_pending.insert(key, std::move(value));
    // A running timer is not restarted, so steady writes cannot postpone the commit: with the 150
    // ms interval, writes at 0, 100 and 140 ms go out together at 150. During a write no timer is
    // needed, as the loop in writePending() takes new entries.
    if (!m_writing && !m_timer.isActive()) {
        m_timer.start();
    }
    if (!same) {
        Q_EMIT changed(key);
    }
}

QCoro::Task<> SettingsStore::writePending()
{
    const auto alive = m_tasks.guard();
    if (m_writing) {
        co_return; // the running write picks up what arrived meanwhile
    }
    m_writing = true;
    while (!m_pending.isEmpty()) {
        ++m_writeJobs;
        // Kept as a member while the job runs, because load() must still see these writes as
        // uncommitted.
        m_inFlight = std::exchange(m_pending, {});
        // A local copy that the catch block can restore from even though m_inFlight has been
        // cleared.
        const PendingWrites batch = m_inFlight;
        try {
            co_await inTransaction(m_database, writeJob(m_database, batch));
        } catch (...) {
            if (alive) {
                m_inFlight.clear();
                // Kept for the next write, unless written again meanwhile.
                for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
                    // If "a" failed to go out and "b" was put for the same key meanwhile, "b"
                    // stays; the older value must not replace it.
                    if (!m_pending.contains(it.key())) {
                        m_pending.insert(it.key(), it.value());
                    }
                }
                m_writing = false;
            }
            throw;
        }
        alive.check();
        m_inFlight.clear();
    }
    // Nothing suspends between the last emptiness check and this line, so no write can slip in and
    // be left without a timer.
    m_writing = false;
}

QCoro::Task<> SettingsStore::flush()
{
    const auto alive = m_tasks.guard();
    m_timer.stop();
    // writePending() returns at once while another write runs, so calling it now would let flush()
    // finish before the data is committed. If that other write fails, its batch is back in
    // m_pending and is tried again below.
    while (m_writing) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        alive.check();
    }
    co_await writePending();
}

} // namespace quorvan

namespace quorvan {

QList<SettingKeyInfo> allSettingKeys()
{
    QList<SettingKeyInfo> keys;
// Expanded once per entry of the key list, giving the key, its type's name as text, and its
// default in the same text form that set() stores.
#define QUORVAN_SETTING_INFO(type, ident, key, fallbackValue)                                                \
    keys.append({key, #type, SettingValue<type>::format(setting::ident.defaultValue())});
    QUORVAN_SETTING_KEYS(QUORVAN_SETTING_INFO)
#undef QUORVAN_SETTING_INFO
    return keys;
}

} // namespace quorvan
