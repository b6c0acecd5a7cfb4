#pragma once

// Stand-ins for what device labels read, for tests below the registry: a secure store that
// answers only once the test lets it (the desktop's Secret Service answers later than asked), and
// other devices the test lists.

#include "foundation/runtime/secure_store.h"
#include "services/app/device_labels.h"
#include "support/await_task.h"

#include <QCoro/QCoroFuture>
#include <QHash>
#include <QPromise>

#include <memory>

namespace quorvan::test {

class HeldSecureStore : public SecureStore {
  public:
    HeldSecureStore() { m_gate->start(); }
    ~HeldSecureStore() override { release(); }

    // A value held from the start, as an earlier run of the application left it.
    void preset(const QString& key, const QString& value) { awaitTask(m_values.write(key, value)); }
    // Every question asked so far and from now on is answered.
    void release()
    {
        if (!m_gate->future().isFinished()) {
            m_gate->finish();
        }
    }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await m_gate->future();
        co_return co_await m_values.read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        co_await m_gate->future();
        co_await m_values.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override
    {
        co_await m_gate->future();
        co_await m_values.remove(std::move(key));
    }

  private:
    std::shared_ptr<QPromise<void>> m_gate = std::make_shared<QPromise<void>>();
    InMemorySecureStore m_values;
};

class ListedDevices : public KnownDevices {
  public:
    QList<DeviceLabelSources::PairedDevice> pairedDevices() const override { return paired; }
    std::optional<DeviceLabelSources::Contact> contactById(const QString& contactId) const override
    {
        if (!contacts.contains(contactId)) {
            return std::nullopt;
        }
        return contacts.value(contactId);
    }

    QList<DeviceLabelSources::PairedDevice> paired;
    QHash<QString, DeviceLabelSources::Contact> contacts;
};

} // namespace quorvan::test
