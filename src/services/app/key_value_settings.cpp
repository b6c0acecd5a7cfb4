/*
 * Keeps settings in a hash in memory, so they last as long as the object.
 */
#include "services/app/key_value_settings.h"

namespace quorvan {

QCoro::Task<std::optional<QString>> InMemoryKeyValueSettings::get(QString key)
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        co_return std::nullopt;
    }
    co_return *it;
}

QCoro::Task<void> InMemoryKeyValueSettings::save(QString key, QString value)
{
    // Counts calls, so saving an unchanged value counts too.
    ++m_saves;
    m_values.insert(key, value);
    co_return;
}

} // namespace quorvan
