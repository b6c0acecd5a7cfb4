#pragma once

#include "database/db/app_database.h"
#include "services/app/auth_service.h"
#include "services/whats_new/whats_new_service.h"
#include "shell/service_registry.h"
#include "support/await_task.h"

#include <gtest/gtest.h>

namespace quorvan::test {

// Leaves a vault for `password` in the database at `path`, as a registration on this device
// does; the application then starts at the sign-in. `environment` must be the one the
// application starts with (its secure store holds the vault's keys).
inline void createVaultAt(const QString& path, const RegistryEnvironment& environment,
                          const QString& password)
{
    db::AppDatabase database(path);
    {
        ServiceRegistry registry(database, environment);
        registry.start();
        AuthService& auth = registry.authService();
        auth.setEntryDelayMs(0);
        EXPECT_TRUE(awaitTask(auth.registerVault(QStringLiteral("ann@example.org"), password)));
        awaitTask(auth.completeOnboarding());
        // The release notes of this version were read at that first start.
        WhatsNewService whatsNew(registry.settingsStore());
        awaitTask(whatsNew.markShown());
    }
    database.close().waitForFinished();
}

} // namespace quorvan::test
