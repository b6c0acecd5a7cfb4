/*
 * Latches the upgrade requirement and emits changed, after storing the new state, only for the
 * first report or a different version.
 */
#include "services/app/upgrade_required_notifier.h"

namespace quorvan {

void UpgradeRequiredNotifier::report(std::optional<QString> minVersion)
{
    const std::optional<QString> version = minVersion ? minVersion : m_minVersion;
    const bool notify = !m_required || version != m_minVersion;
    m_required = true;
    m_minVersion = version;
    if (notify) {
        Q_EMIT changed();
    }
}

} // namespace quorvan
