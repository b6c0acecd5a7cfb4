/*
 * Passes each settings call on to the app_settings accessor and awaits it, so a caller resumes
 * only after that database operation has finished or thrown.
 */
#include "store/repositories/settings_repository.h"

#include "database/db/app_database.h"

#include <QCoro/QCoroFuture>

namespace quorvan {

SettingsRepository::SettingsRepository(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
}

QCoro::Task<std::optional<QString>> SettingsRepository::getSetting(QString key)
{
    // An empty optional is kept apart from a stored empty string.
    co_return co_await m_database.appSettings().read(key);
}

QCoro::Task<void> SettingsRepository::saveSetting(QString key, QString value)
{
    co_await m_database.appSettings().save(key, value);
}

QCoro::Task<void> SettingsRepository::deleteSetting(QString key)
{
    co_await m_database.appSettings().deleteKey(key);
}

} // namespace quorvan
