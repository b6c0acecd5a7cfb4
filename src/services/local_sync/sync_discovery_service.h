#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "services/local_sync/discovered_device.h"
#include "services/local_sync/sync_discovery_backend.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>

#include <functional>
#include <optional>

namespace quorvan {
class SettingsStore;
}

namespace quorvan::sync {

// The service could not be published.
class DiscoveryError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The device name as set on the device and the vault title, readable only by holders of the
// same vault's data key.
struct DiscoveryLabel {
    QString deviceName;
    std::optional<QString> vaultTitle;
    bool operator==(const DiscoveryLabel&) const = default;
};

// Seals and opens discovery labels under a key derived from the vault's data key, bound to the
// advertising device's id.
class DiscoveryLabelCipher {
  public:
    static constexpr int kMaxJsonBytes = 480;
    // The label holds a name and a title.
    static constexpr std::size_t kMaxJsonItems = 8;
    static constexpr int kPartLength = 240;

    static DiscoveryLabelCipher derive(const SecretKey& dataKey);
    ~DiscoveryLabelCipher();
    DiscoveryLabelCipher(const DiscoveryLabelCipher&) = delete;
    DiscoveryLabelCipher(DiscoveryLabelCipher&&) noexcept;
    DiscoveryLabelCipher& operator=(DiscoveryLabelCipher&&) noexcept;

    QMap<QString, QString> seal(const DiscoveryLabel& label, const QString& deviceId) const;
    std::optional<DiscoveryLabel> open(const QMap<QString, QString>& attributes,
                                       const QString& deviceId) const;

    static std::optional<QString> joinSealed(const QMap<QString, QString>& attributes);
    // The label JSON, cut to kMaxJsonBytes (the title first, then the name).
    static QByteArray encode(const DiscoveryLabel& label);

  private:
    explicit DiscoveryLabelCipher(QByteArray key) : m_key(std::move(key)) {}
    static QByteArray associatedData(const QString& deviceId);
    QByteArray m_key;
};

// The application version each peer last announced, at most 100, in the settings.
class PeerAppVersions {
  public:
    static constexpr int kMaxEntries = 100;

    explicit PeerAppVersions(SettingsStore& settings) : m_settings(settings) {}
    QCoro::Task<void> load();
    QCoro::Task<void> note(QList<DiscoveredDevice> devices);
    std::optional<QString> versionOf(const QString& deviceId) const;
    QCoro::Task<void> clear();

  private:
    SettingsStore& m_settings;
    QList<std::pair<QString, QString>> m_versions;
};

// DNS-SD advertising and browsing of local sync: the own advert with its sealed label, and
// the peers found, sorted into the user's own devices and other people's (sharing) devices.
class SyncDiscoveryService : public QObject {
    Q_OBJECT
  public:
    static inline const QString kServiceType = QStringLiteral("_quorvan-sync._tcp");
    static constexpr int kProtocol = 7;
    static constexpr qint64 kReadvertisePauseMs = 300;
    using OwnDeviceTest = std::function<QCoro::Task<bool>(DiscoveredDevice)>;
    using Sleep = std::function<QCoro::Task<void>(qint64)>;

    SyncDiscoveryService(SyncDiscoveryBackend& backend, OwnDeviceTest isOwnDevice, Sleep sleep,
                         QObject* parent = nullptr);
    ~SyncDiscoveryService() override;

    bool isAvailable() const { return m_backend.isAvailable(); }

    QCoro::Task<void> startAdvertising(std::optional<QString> appVersion, QString deviceId,
                                       QString deviceName, int port, QMap<QString, QString> extra);
    QCoro::Task<void> stopAdvertising();
    void startBrowsing();
    void stopBrowsing(bool emitEmpty = true);

    QList<DiscoveredDevice> currentOwnDevices() const { return ordered(m_own, m_ownOrder); }
    QList<DiscoveredDevice> currentSharingDevices() const { return ordered(m_sharing, m_sharingOrder); }

    void handleResolved(DiscoveredDevice device);
    void handleLost(const QString& deviceId);
    // A resolved service turned into a device, or none when it is to be ignored.
    std::optional<DiscoveredDevice> deviceFromService(const ResolvedService& service) const;

    static QString instanceName(const QString& deviceId);
    static std::optional<int> peerProtocol(const std::optional<QString>& minProto,
                                           const std::optional<QString>& proto,
                                           const std::optional<QString>& version);
    static std::optional<QString> resolveHost(const QStringList& addresses, const QString& hostName,
                                              bool preferHostName);
    static bool isSameEnvironment(const std::optional<QString>& env);

    void dispose();

  Q_SIGNALS:
    void devicesChanged(const QList<quorvan::sync::DiscoveredDevice>& devices);
    void sharingDevicesChanged(const QList<quorvan::sync::DiscoveredDevice>& devices);
    // The DNS-SD daemon came or went (isAvailable() changed).
    void availabilityChanged();

  private:
    struct Advert {
        QString instanceName;
        int port = 0;
        QList<std::pair<QString, QString>> txt;
    };
    // The daemon came: what was asked for while it was away is published and browsed now. It
    // went: what it had published and found is gone.
    void onAvailabilityChanged();
    void publish(const Advert& advert);

    static QList<DiscoveredDevice> ordered(const QMap<QString, DiscoveredDevice>& map,
                                           const QStringList& order);
    QCoro::Task<void> classify(DiscoveredDevice device, quint64 ticket);
    void emitOwn();
    void emitSharing();

    SyncDiscoveryBackend& m_backend;
    OwnDeviceTest m_isOwnDevice;
    Sleep m_sleep;
    std::optional<QString> m_advertisedId;
    bool m_advertising = false;
    bool m_browsing = false;
    // What local sync asked for, kept while no daemon runs.
    std::optional<Advert> m_advert;
    bool m_wantBrowsing = false;
    bool m_closed = false;
    // Advert steps run one after another.
    std::shared_ptr<bool> m_advertBusy = std::make_shared<bool>(false);
    QMap<QString, quint64> m_classifying;
    quint64 m_nextTicket = 0;
    QMap<QString, DiscoveredDevice> m_own;
    QStringList m_ownOrder;
    QMap<QString, DiscoveredDevice> m_sharing;
    QStringList m_sharingOrder;
    // Instance name to device id, for losses that carry no TXT attributes.
    QMap<QString, QString> m_instances;

    TaskScope m_tasks{QStringLiteral("SyncDiscoveryService")};
};

} // namespace quorvan::sync
