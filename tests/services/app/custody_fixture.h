#pragma once

#include "database/db/app_database.h"
#include "foundation/worker/crypto_service.h"
#include "services/app/auth_service.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/stored_settings.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace quorvan::test {

// A real vault database file with its settings store and the AuthService over it, as the registry
// builds them.
class CustodyFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vault = TestVault::build().named(QStringLiteral("custody")).open();
        database = &vault->database();
        settings = &vault->settings();
        auth = &vault->auth();
    }

    void TearDown() override { vault.reset(); }

    std::optional<QString> setting(const QString& key)
    {
        return test::storedSetting(*settings, *database, key);
    }
    void setSetting(const QString& key, const QString& value) { test::writeSetting(*settings, key, value); }

    std::unique_ptr<TestVault> vault;
    db::AppDatabase* database = nullptr;
    SettingsStore* settings = nullptr;
    AuthService* auth = nullptr;
};

// Holds a service in storage the test owns, so that a use of the service after its
// destruction shows as a change of that storage (or a crash) instead of going unseen.
template <typename T> class DestroyedMidway {
  public:
    template <typename... Args> T& build(Args&&... args)
    {
        return *new (m_storage) T(std::forward<Args>(args)...);
    }
    void destroy()
    {
        std::launder(reinterpret_cast<T*>(m_storage))->~T();
        std::memset(m_storage, kMark, sizeof m_storage);
    }
    bool untouched() const
    {
        return std::all_of(std::begin(m_storage), std::end(m_storage),
                           [](unsigned char b) { return b == kMark; });
    }

  private:
    static constexpr unsigned char kMark = 0x5A;
    alignas(T) unsigned char m_storage[sizeof(T)];
};

// Lets a task finish whatever it ends with.
inline void finishIgnoringErrors(QCoro::Task<> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const std::exception&) {
    }
}

} // namespace quorvan::test
