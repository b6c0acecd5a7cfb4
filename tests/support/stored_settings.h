#pragma once

#include "database/db/app_database.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"

#include <optional>

namespace quorvan::test {

// What the vault database holds under a key once the store's writes are in.
inline std::optional<QString> storedSetting(SettingsStore& settings, db::AppDatabase& database,
                                            const QString& key)
{
    awaitTask(settings.flush());
    return database.appSettings().read(key).result();
}

// A value written through the store (so that the services reading it see it at once), on disk on return.
inline void writeSetting(SettingsStore& settings, const QString& key, const QString& value)
{
    awaitTask(settings.ready());
    settings.setText(key, value);
    awaitTask(settings.flush());
}

inline void eraseSetting(SettingsStore& settings, const QString& key)
{
    awaitTask(settings.ready());
    settings.remove(key);
    awaitTask(settings.flush());
}

} // namespace quorvan::test
