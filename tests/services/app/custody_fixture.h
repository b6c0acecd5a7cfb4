#pragma once

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/worker/crypto_service.h"
#include "services/app/auth_service.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/stored_settings.h"
#include "support/test_env.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace quorvan::test {

// A real vault database file with its settings store and an AuthService over it.
class CustodyFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        setKdfCostsForTesting({1000, 64, 1});
        database = std::make_unique<db::AppDatabase>(freshDir(QStringLiteral("custody")) +
                                                     QStringLiteral("/db.sqlite"));
        settings = std::make_unique<SettingsStore>(*database);
        auth = std::make_unique<AuthService>(settings.get(), &CryptoService::instance());
        auth->setEntryDelayMs(0);
    }

    void TearDown() override
    {
        auth.reset();
        settings.reset();
        database.reset();
        setKdfCostsForTesting({});
    }

    std::optional<QString> setting(const QString& key)
    {
        return test::storedSetting(*settings, *database, key);
    }
    void setSetting(const QString& key, const QString& value) { test::writeSetting(*settings, key, value); }

    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<AuthService> auth;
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
