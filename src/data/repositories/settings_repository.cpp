#include "data/repositories/settings_repository.h"

#include "data/repositories/db_access.h"

namespace quorvan {

SettingsRepository::SettingsRepository(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
}

QCoro::Task<std::optional<QString>> SettingsRepository::getSetting(QString key)
{
    co_return co_await onDb(m_database, [key](db::Connection& c) -> std::optional<QString> {
        const auto value = c.queryValue(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key});
        if (!value) {
            return std::nullopt;
        }
        return value->toText();
    });
}

QCoro::Task<void> SettingsRepository::saveSetting(QString key, QString value)
{
    co_await onDb(m_database, [key, value](db::Connection& c) {
        c.execute(QStringLiteral("INSERT INTO app_settings (key, value) VALUES (?, ?) "
                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
                  {key, value});
    });
}

QCoro::Task<void> SettingsRepository::deleteSetting(QString key)
{
    co_await onDb(m_database,
                  [key](db::Connection& c) { c.execute(QStringLiteral("DELETE FROM app_settings WHERE key = ?"), {key}); });
}

} // namespace quorvan
