/*
 * Keeps text settings as key/value rows in app_settings; each operation hands one SQL statement to
 * onDb and awaits it before the coroutine finishes.
 */
#include "data/repositories/settings_repository.h"

#include "data/repositories/db_access.h"

namespace quorvan {

SettingsRepository::SettingsRepository(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
}

QCoro::Task<std::optional<QString>> SettingsRepository::getSetting(QString key)
{
    auto pending = onDb(m_database, [key](db::Connection& c) -> std::optional<QString> {
        const auto value =
            c.queryValue(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key});
        // No matching row becomes nullopt, so callers can tell an absent key from one stored with
        // empty text.
        if (!value) {
            return std::nullopt;
        }
        return value->toText();
    });
    co_return co_await pending;
}

QCoro::Task<void> SettingsRepository::saveSetting(QString key, QString value)
{
    auto pending2 = onDb(m_database, [key, value](db::Connection& c) {
        // The upsert needs a unique constraint on key: saving "a" as "1" and then as "2" leaves
        // one row holding "2".
        c.execute(QStringLiteral("INSERT INTO app_settings (key, value) VALUES (?, ?) "
                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
                  {key, value});
    });
    co_await pending2;
}

QCoro::Task<void> SettingsRepository::deleteSetting(QString key)
{
    auto pending3 = onDb(m_database, [key](db::Connection& c) {
        c.execute(QStringLiteral("DELETE FROM app_settings WHERE key = ?"), {key});
    });
    co_await pending3;
}

} // namespace quorvan
