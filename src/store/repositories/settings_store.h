#pragma once

#include "database/models/setting_keys.h"
#include "foundation/runtime/task_scope.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

namespace db {
class AppDatabase;
}

// The settings of the vault database (app_settings), read once when the database opens and
// then served from memory: getters answer at once, writes update the cache at once and reach
// the database in the background, all writes of a short interval in one transaction. A key
// written again before its write went out is written once, with its last value. Writes that
// reach app_settings another way (another store over the same file, a restore, clearing the
// tables) are read back. Keys and their value types are the list in setting_keys.h.
class SettingsStore : public QObject {
    Q_OBJECT
  public:
    explicit SettingsStore(db::AppDatabase& database, QObject* parent = nullptr);
    // Hands the writes still waiting to the database worker.
    ~SettingsStore() override;

    // Reads every setting; run when the database opens (the store reads again by itself when
    // app_settings is written another way).
    QCoro::Task<> load();
    // Completes once the settings were read, reading them when nobody has started to.
    QCoro::Task<> ready();
    // Starts reading without waiting (the composition root, as the database opens).
    void startLoading() { m_tasks.start(ready(), "loading settings"); }
    bool isLoaded() const { return m_loaded; }

    // ---- typed reads (the cache; never wait) ----
    // The stored value, or the key's default when unset or not of the key's type.
    template <typename Key> typename Key::Value get(const Key& key) const
    {
        return find(key).value_or(key.defaultValue());
    }
    // The stored value; none when unset or not of the key's type.
    template <typename Key> std::optional<typename Key::Value> find(const Key& key) const
    {
        const auto it = m_values.constFind(key.name());
        if (it == m_values.constEnd()) {
            return std::nullopt;
        }
        return SettingValue<typename Key::Value>::parse(*it);
    }
    template <typename Key> bool contains(const Key& key) const { return m_values.contains(key.name()); }

    // ---- typed writes (the cache at once, the database soon) ----
    template <typename Key> void set(const Key& key, const typename Key::Value& value)
    {
        put(key.name(), SettingValue<typename Key::Value>::format(value));
    }
    template <typename Key> void remove(const Key& key) { put(key.name(), std::nullopt); }
    // Writes and waits until the value is in the database (values other steps rely on).
    template <typename Key> QCoro::Task<> save(const Key& key, const typename Key::Value& value)
    {
        set(key, value);
        return flush();
    }
    template <typename Key> QCoro::Task<> erase(const Key& key)
    {
        remove(key);
        return flush();
    }

    // Whether a change signal names this key.
    template <typename Key> static bool names(const QString& changedKey, const Key& key)
    {
        return changedKey == key.name();
    }

    // ---- untyped access by name (for callers not yet on the key list) ----
    std::optional<QString> value(const QString& key) const;
    QString text(const QString& key, const QString& fallback = QString()) const;
    // "true"/"false"; anything else gives the fallback.
    bool flag(const QString& key, bool fallback) const;
    qint64 number(const QString& key, qint64 fallback) const;
    double real(const QString& key, double fallback) const;

    // ---- writes (the cache at once, the database soon) ----
    void setText(const QString& key, const QString& value);
    // Test seam: a raw whole number under any key; the application uses set(setting::x, value).
    void setNumber(const QString& key, qint64 value);
    void remove(const QString& key);

    // Completes once every write made so far is in the database.
    QCoro::Task<> flush();

    // Test seam: how long writes gather before they go out together; the application uses 150 ms.
    void setWriteDelayMs(int ms) { m_timer.setInterval(ms); }
    // Database jobs that wrote settings, for tests.
    int writeJobs() const { return m_writeJobs; }

  Q_SIGNALS:
    // A key's value changed (written here, or different after a reload).
    void changed(const QString& key);
    // A read of all settings ended, whether it succeeded or not.
    void loadFinished();

  private:
    void put(const QString& key, std::optional<QString> value);
    QCoro::Task<> writePending();

    db::AppDatabase& m_database;
    QHash<QString, QString> m_values;
    // Key -> value to write, or none to delete.
    QHash<QString, std::optional<QString>> m_pending;
    // The batch being written now.
    QHash<QString, std::optional<QString>> m_inFlight;
    QTimer m_timer;
    bool m_loaded = false;
    int m_loadsRunning = 0;
    bool m_writing = false;
    int m_writeJobs = 0;
    TaskScope m_tasks{QStringLiteral("SettingsStore")};
};

} // namespace quorvan
