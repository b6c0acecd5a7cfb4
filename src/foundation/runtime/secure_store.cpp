/*
 * Keeps values in memory behind coroutines that wait on nothing. Each operation checks the failing
 * switch before it touches the values, so a failed write or remove changes nothing.
 */
#include "foundation/runtime/secure_store.h"

namespace quorvan {

QCoro::Task<bool> SecureStore::contains(QString key)
{
    // A failed read throws through here, so a store that fails is not mistaken for a missing key.
    co_return (co_await read(std::move(key))).has_value();
}

void InMemorySecureStore::throwIfFailing() const
{
    if (m_failing) {
        throw SecureStoreError(QStringLiteral("Secure store unavailable"));
    }
}

QCoro::Task<std::optional<QString>> InMemorySecureStore::read(QString key)
{
    throwIfFailing();
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        co_return std::nullopt;
    }
    co_return *it;
}

QCoro::Task<> InMemorySecureStore::write(QString key, QString value)
{
    throwIfFailing();
    m_values.insert(key, value);
    co_return;
}

QCoro::Task<> InMemorySecureStore::remove(QString key)
{
    throwIfFailing();
    m_values.remove(key);
    co_return;
}

} // namespace quorvan
