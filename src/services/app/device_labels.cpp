/*
 * Holds this device's id and name and hands out resolvers built from them. Construction starts the
 * first read, and a replaced id starts another; changed() goes out when a read brings new values
 * or the known devices change. Views should then fetch a new resolver.
 */
#include "services/app/device_labels.h"

#include "services/app/device_info_service.h"

#include <QPointer>

namespace quorvan {

DeviceLabels::DeviceLabels(DeviceInfoService& device, std::unique_ptr<KnownDevices> others, QObject* parent)
    : QObject(parent), m_device(device), m_others(std::move(others))
{
    connect(m_others.get(), &KnownDevices::changed, this, &DeviceLabels::changed);
    // Local sync's wipe gives this device a new id; items it writes from then on carry that one.
    connect(&m_device, &DeviceInfoService::deviceIdChanged, this,
            [this] { m_tasks.start(readThisDevice(), "reading this device's new id"); });
    m_tasks.start(readThisDevice(), "reading this device's name");
}

DeviceLabels::~DeviceLabels() = default;

QCoro::Task<> DeviceLabels::readThisDevice()
{
    const auto alive = m_tasks.renew("thisDevice");
    const QString id = co_await m_device.getDeviceId();
    alive.check();
    const QString name = co_await m_device.getDeviceName();
    alive.check();
    if (id == m_thisDeviceId && name == m_thisDeviceName) {
        co_return;
    }
    // Both values are set together after the two reads, so no resolver pairs a new id with an old
    // name.
    m_thisDeviceId = id;
    m_thisDeviceName = name;
    Q_EMIT changed();
}

DeviceLabelResolver DeviceLabels::resolver() const
{
    DeviceLabelSources sources;
    // The id and name are copied as they stand, while the callbacks below ask for the other
    // devices on each call.
    sources.thisDeviceId = m_thisDeviceId;
    sources.thisDeviceName = m_thisDeviceName;
    // A resolver can outlive this object. The QPointer turns null when the known devices are
    // destroyed, and the callbacks then find nothing.
    QPointer<const KnownDevices> others(m_others.get());
    sources.pairedDevices = [others] {
        return others ? others->pairedDevices() : QList<DeviceLabelSources::PairedDevice>();
    };
    sources.contactById = [others](const QString& contactId) -> std::optional<DeviceLabelSources::Contact> {
        if (!others) {
            return std::nullopt;
        }
        return others->contactById(contactId);
    };
    return DeviceLabelResolver(std::move(sources));
}

} // namespace quorvan
