/*
 * Forwards single settings reads and writes to the repository, moving the strings along and adding
 * no cache or checks.
 */
#include "services/app/settings_key_value.h"

#include "store/repositories/settings_repository.h"

namespace quorvan {

QCoro::Task<std::optional<QString>> SettingsKeyValue::get(QString key)
{
    co_return co_await m_repository.getSetting(std::move(key));
}

QCoro::Task<void> SettingsKeyValue::save(QString key, QString value)
{
    co_await m_repository.saveSetting(std::move(key), std::move(value));
}

} // namespace quorvan
