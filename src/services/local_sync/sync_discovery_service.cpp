/*
 * Turns DNS-SD services into two lists of peers, own and sharing, and publishes this device's own
 * advert. A resolved service passes deviceFromService, then handleResolved gives it a ticket and
 * classify awaits the own-device test before the device enters a list and a signal goes out.
 * Adverts and browsing are remembered as wishes, so onAvailabilityChanged can take them up again
 * when the daemon returns. The label cipher packs a sealed name and title into TXT attributes that
 * peers join and open, and the version list keeps what peers announced. dispose() ends the
 * signals, and the destructor detaches from the backend.
 */
#include "services/local_sync/sync_discovery_service.h"

#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/utils/json_input.h"
#include "store/repositories/settings_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcDiscovery, "quorvan.sync.discovery")

namespace quorvan::sync {

namespace {

// Fixed, the same on every device: the label key's HKDF salt and info.
constexpr const char* kLabelSalt = "quorvan-discovery-label-salt-v1";
// Also the prefix of the associated data, so changing it alters both the derived key and the
// binding: labels sealed before would no longer open.
constexpr const char* kLabelInfo = "quorvan-discovery-label-v1";

// Tells a missing attribute (none) from one that is present but empty, which callers such as
// isSameEnvironment check separately.
std::optional<QString> attribute(const QMap<QString, QString>& txt, const char* key)
{
    const auto it = txt.find(QString::fromLatin1(key));
    if (it == txt.end()) {
        return std::nullopt;
    }
    return *it;
}

// Text that is not a whole number counts as missing, so peerProtocol falls back instead of failing
// on it. Surrounding spaces are allowed: " 7 " gives 7.
std::optional<int> parseInt(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    bool ok = false;
    const int value = text->trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

// ---------------------------------------------------------------- label cipher

DiscoveryLabelCipher DiscoveryLabelCipher::derive(const SecretKey& dataKey)
{
    QByteArray ikm = dataKey.bytes();
    // Wipes the local copy of the data key on every way out, also when the derivation throws.
    WipeOnExit wipe(ikm);
    return DiscoveryLabelCipher(ossl::hkdfSha256(ikm, QByteArray(kLabelSalt), QByteArray(kLabelInfo), 32));
}

DiscoveryLabelCipher::~DiscoveryLabelCipher()
{
    secureWipe(m_key);
}
DiscoveryLabelCipher::DiscoveryLabelCipher(DiscoveryLabelCipher&& other) noexcept
    : m_key(std::move(other.m_key))
{
}
DiscoveryLabelCipher& DiscoveryLabelCipher::operator=(DiscoveryLabelCipher&& other) noexcept
{
    // The key held until now is wiped before it is replaced, since after the move nothing would
    // refer to its bytes any more.
    secureWipe(m_key);
    m_key = std::move(other.m_key);
    return *this;
}

// seal and open must build the same bytes here. A label copied into the advert of another device
// id therefore does not open.
QByteArray DiscoveryLabelCipher::associatedData(const QString& deviceId)
{
    return QByteArray(kLabelInfo) + "|1|" + deviceId.toUtf8();
}

// Shortens by one character at a time and serializes again, because the limit counts UTF-8 bytes
// after JSON escaping, not characters. With the name "Desk" the JSON around an ASCII title takes
// 19 bytes, so a title of 500 letters loses 39 to reach 480. The name is touched only once the
// title is empty.
QByteArray DiscoveryLabelCipher::encode(const DiscoveryLabel& label)
{
    QString name = label.deviceName;
    std::optional<QString> title = label.vaultTitle;
    auto json = [&] {
        nlohmann::ordered_json o{{"n", name.toStdString()}};
        if (title) {
            o["t"] = title->toStdString();
        }
        return QByteArray::fromStdString(o.dump());
    };
    auto dropLastCodePoint = [](QString& s) {
        int cut = 1;
        // A character outside the basic plane takes two UTF-16 units. Cutting just one would leave
        // half a pair, which has no valid UTF-8 form.
        if (s.size() >= 2 && s.at(s.size() - 1).isLowSurrogate() && s.at(s.size() - 2).isHighSurrogate()) {
            cut = 2;
        }
        s.chop(cut);
    };
    QByteArray bytes = json();
    while (bytes.size() > kMaxJsonBytes) {
        if (title && !title->isEmpty()) {
            dropLastCodePoint(*title);
        } else if (!name.isEmpty()) {
            dropLastCodePoint(name);
        } else {
            // Nothing is left to cut; without this exit the loop could not end.
            break;
        }
        bytes = json();
    }
    return bytes;
}

QMap<QString, QString> DiscoveryLabelCipher::seal(const DiscoveryLabel& label, const QString& deviceId) const
{
    const QString text =
        QString::fromLatin1(sealed_box::seal(encode(label), m_key, associatedData(deviceId)).toBase64());
    QMap<QString, QString> parts;
    // Numbered parts keep each TXT string, key included, under the DNS-SD limit of 255 bytes:
    // "n0=" and 240 characters make 243. A text of 500 characters becomes n0 and n1 with 240 each
    // and n2 with 20.
    for (int i = 0, n = 0; i < text.size(); i += kPartLength, ++n) {
        parts.insert(QStringLiteral("n%1").arg(n), text.mid(i, kPartLength));
    }
    return parts;
}

std::optional<QString> DiscoveryLabelCipher::joinSealed(const QMap<QString, QString>& attributes)
{
    if (!attributes.contains(QStringLiteral("n0"))) {
        return std::nullopt;
    }
    QString joined;
    // Looks the parts up by number, because the map sorts its keys as text and would put n10
    // before n2. The first gap ends the label: n0, n1 and n3 give n0 + n1.
    for (int n = 0;; ++n) {
        const auto it = attributes.find(QStringLiteral("n%1").arg(n));
        if (it == attributes.end()) {
            break;
        }
        joined += *it;
    }
    return joined;
}

// Gives none for whatever fails on the way: no parts, bad Base64, a wrong key or device id, or
// JSON without a usable name. Callers need no error handling, as the input comes from the network.
std::optional<DiscoveryLabel> DiscoveryLabelCipher::open(const QMap<QString, QString>& attributes,
                                                         const QString& deviceId) const
{
    const auto sealed = joinSealed(attributes);
    if (!sealed) {
        return std::nullopt;
    }
    // Strict decoding: by default Qt skips characters that are not Base64, which would hand
    // altered bytes on to be opened.
    const auto decoded =
        QByteArray::fromBase64Encoding(sealed->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < 28) {
        return std::nullopt;
    }
    try {
        const QByteArray plain = sealed_box::open(decoded.decoded, m_key, associatedData(deviceId));
        const auto json = parseJsonInput<nlohmann::ordered_json>(
            plain, JsonLimits(std::size_t(kMaxJsonBytes), kMaxJsonItems));
        if (json.is_discarded() || !json.is_object()) {
            return std::nullopt;
        }
        const auto n = json.find("n");
        if (n == json.end() || !n->is_string() || n->get<std::string>().empty()) {
            return std::nullopt;
        }
        DiscoveryLabel label{QString::fromStdString(n->get<std::string>()), std::nullopt};
        const auto t = json.find("t");
        // A missing, empty or non-text title only means no title; the label stays valid. encode()
        // can itself leave an empty title after cutting.
        if (t != json.end() && t->is_string() && !t->get<std::string>().empty()) {
            label.vaultTitle = QString::fromStdString(t->get<std::string>());
        }
        return label;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- peer versions

QCoro::Task<void> PeerAppVersions::load()
{
    try {
        co_await m_settings.ready();
        const auto text = m_settings.find(setting::localSyncPeerAppVersions);
        // Nothing stored yet is not an error, and the versions in memory stay as they are.
        if (!text || text->isEmpty()) {
            co_return;
        }
        const auto json = parseJsonInput<nlohmann::ordered_json>(text->toUtf8());
        if (!json.is_object()) {
            // Handled by the catch below like unreadable JSON: a warning, and the app goes on
            // without the stored versions.
            throw std::runtime_error("not an object");
        }
        for (const auto& [key, value] : json.items()) {
            if (value.is_string()) {
                const QString id = QString::fromStdString(key);
                // Keeps one entry per id; the stored one goes to the end. The ordered JSON
                // preserves the saved order, which note() relies on when it drops entries from the
                // front.
                m_versions.removeIf([&](const auto& e) { return e.first == id; });
                m_versions.append({id, QString::fromStdString(value.get<std::string>())});
            }
        }
    } catch (const std::exception& e) {
        qCWarning(lcDiscovery) << "PeerAppVersions: could not be read:" << e.what();
    }
}

QCoro::Task<void> PeerAppVersions::note(QList<DiscoveredDevice> devices)
{
    bool changed = false;
    for (const DiscoveredDevice& d : devices) {
        // An unchanged version is skipped, so repeated discovery reports neither write the
        // settings nor move the entry.
        if (!d.appVersion || d.appVersion->isEmpty() || versionOf(d.deviceId) == d.appVersion) {
            continue;
        }
        m_versions.removeIf([&](const auto& e) { return e.first == d.deviceId; });
        m_versions.append({d.deviceId, *d.appVersion});
        changed = true;
    }
    if (!changed) {
        co_return;
    }
    // The front holds the peer whose version changed longest ago, not the one unseen for longest,
    // because only a change moves an entry to the end. With 101 entries one is dropped.
    while (m_versions.size() > kMaxEntries) {
        m_versions.removeFirst();
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [id, version] : m_versions) {
        json[id.toStdString()] = version.toStdString();
    }
    try {
        co_await m_settings.save(setting::localSyncPeerAppVersions, QString::fromStdString(json.dump()));
    } catch (const std::exception& e) {
        // A failed save costs only persistence: versionOf() already answers with the new versions.
        qCWarning(lcDiscovery) << "PeerAppVersions: could not be saved:" << e.what();
    }
}

std::optional<QString> PeerAppVersions::versionOf(const QString& deviceId) const
{
    for (const auto& [id, version] : m_versions) {
        if (id == deviceId) {
            return version;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> PeerAppVersions::clear()
{
    m_versions.clear();
    // Unlike in note(), a failure here reaches the caller, with the list in memory already empty.
    co_await m_settings.erase(setting::localSyncPeerAppVersions);
}

// ---------------------------------------------------------------- discovery service

SyncDiscoveryService::SyncDiscoveryService(SyncDiscoveryBackend& backend, OwnDeviceTest isOwnDevice,
                                           Sleep sleep, QObject* parent)
    : QObject(parent), m_backend(backend), m_isOwnDevice(std::move(isOwnDevice)), m_sleep(std::move(sleep))
{
    m_backend.setAvailabilityListener([this] { onAvailabilityChanged(); });
}

SyncDiscoveryService::~SyncDiscoveryService()
{
    // Taken off first, since the listener holds this object and the backend lives on after it. No
    // signals are sent from here, unlike in dispose().
    m_backend.setAvailabilityListener({});
    if (m_advertising) {
        m_backend.unpublish();
    }
    if (m_browsing) {
        m_backend.stopBrowsing();
    }
}

// Only the first 8 characters of the id go into the name. Peers are told apart by the full id in
// the TXT attributes, not by this name.
QString SyncDiscoveryService::instanceName(const QString& deviceId)
{
    return QStringLiteral("Quorvan-") + deviceId.left(8);
}

// A peer that names no environment is taken as "prod"; any other value makes deviceFromService
// ignore it.
bool SyncDiscoveryService::isSameEnvironment(const std::optional<QString>& env)
{
    return !env || env->isEmpty() || *env == QLatin1String("prod");
}

// Returns the peer's own protocol, which may be above ours, or none when the two cannot talk.
// "proto" wins over "version", and with neither the peer counts as 7. A peer at 9 with minimum 7
// gives 9; at 9 without a minimum it gives none, because the minimum then defaults to 9; at 6 it
// gives none.
std::optional<int> SyncDiscoveryService::peerProtocol(const std::optional<QString>& minProto,
                                                      const std::optional<QString>& proto,
                                                      const std::optional<QString>& version)
{
    int peer = kProtocol;
    if (const auto p = parseInt(proto)) {
        peer = *p;
    } else if (const auto v = parseInt(version)) {
        peer = *v;
    }
    const int minimum = parseInt(minProto).value_or(peer);
    if (peer >= kProtocol && minimum <= kProtocol) {
        return peer;
    }
    return std::nullopt;
}

// Picks one host: the first IPv4 address or the host name, whichever is preferred, then the other,
// and IPv6 only as the last resort. None when the service brought neither addresses nor a name.
std::optional<QString> SyncDiscoveryService::resolveHost(const QStringList& addresses,
                                                         const QString& hostName, bool preferHostName)
{
    QString name = hostName;
    // DNS-SD host names are fully qualified and may end in a dot, which is not wanted in the host.
    if (name.endsWith(QLatin1Char('.'))) {
        name.chop(1);
    }
    std::optional<QString> v4;
    std::optional<QString> v6;
    for (const QString& a : addresses) {
        // A colon occurs only in IPv6 addresses, so it is enough to tell the two kinds apart.
        if (!a.contains(QLatin1Char(':'))) {
            if (!v4) {
                v4 = a;
            }
        } else if (!v6) {
            v6 = a;
        }
    }
    const std::optional<QString> named = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    if (preferHostName) {
        if (named) {
            return named;
        }
        if (v4) {
            return v4;
        }
    } else {
        if (v4) {
            return v4;
        }
        if (named) {
            return named;
        }
    }
    if (v6) {
        // Brackets keep the colons of the address apart from the one before a port.
        return QStringLiteral("[") + *v6 + QLatin1Char(']');
    }
    return std::nullopt;
}

QCoro::Task<void> SyncDiscoveryService::startAdvertising(std::optional<QString> appVersion, QString deviceId,
                                                         QString deviceName, int port,
                                                         QMap<QString, QString> extra)
{
    const auto alive = m_tasks.guard();
    // One advert step at a time.
    while (*m_advertBusy) {
        // Between the last look at the flag and setting it nothing suspends, so two waiting steps
        // on the event loop cannot both get through.
        co_await m_sleep(10);
        alive.check();
    }
    *m_advertBusy = true;
    // A shared copy, so that the release below can still write the flag if the service is
    // destroyed while this step is suspended.
    const std::shared_ptr<bool> busy = m_advertBusy;
    struct Release {
        std::shared_ptr<bool> busy;
        ~Release() { *busy = false; }
    } release{busy};
    // An advert already out is withdrawn and followed by a pause before the new one. A first
    // advert goes out without delay.
    if (m_advertising) {
        m_backend.unpublish();
        m_advertising = false;
        m_advertisedId.reset();
        co_await m_sleep(kReadvertisePauseMs);
        alive.check();
    }
    // Set before publishing, so that browsing recognizes this device's own advert and leaves it
    // out.
    m_advertisedId = deviceId;
    QList<std::pair<QString, QString>> txt{
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("deviceName"), deviceName},
        {QStringLiteral("version"), QStringLiteral("7")},
        {QStringLiteral("proto"), QStringLiteral("7")},
        {QStringLiteral("minProto"), QStringLiteral("7")},
        {QStringLiteral("env"), QStringLiteral("prod")},
    };
    if (appVersion) {
        txt.append({QStringLiteral("appVersion"), *appVersion});
    }
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
        txt.append({it.key(), it.value()});
    }
    // Stored before the availability check: with no daemon running, onAvailabilityChanged
    // publishes it later. It also stays stored when publish() throws, and that error goes to the
    // caller.
    m_advert = Advert{instanceName(deviceId), port, txt};
    if (!m_backend.isAvailable()) {
        co_return;
    }
    publish(*m_advert);
}

void SyncDiscoveryService::publish(const Advert& advert)
{
    m_backend.publish(advert.instanceName, kServiceType, advert.port, advert.txt);
    // Reached only when the backend did not throw, so the flag never claims an advert that failed.
    m_advertising = true;
}

void SyncDiscoveryService::onAvailabilityChanged()
{
    if (m_closed) {
        return;
    }
    if (m_backend.isAvailable()) {
        if (m_wantBrowsing && !m_browsing) {
            startBrowsing();
        }
        // An advert step under way publishes by itself once its pause is over.
        if (m_advert && !m_advertising && !*m_advertBusy) {
            try {
                publish(*m_advert);
            } catch (const DiscoveryError& e) {
                // No caller waits for this error, so it is only logged; the advert stays stored
                // for the next time the daemon comes.
                qCWarning(lcDiscovery).noquote() << "SyncDiscoveryService: publish failed:" << e.what();
            }
        }
    } else {
        if (m_advertising) {
            // Clears the published state but keeps m_advert, from which the advert is published
            // again when the daemon returns.
            m_backend.unpublish();
            m_advertising = false;
        }
        if (m_browsing) {
            stopBrowsing(true);
            // stopBrowsing() has just cleared the wish, so it is set again; otherwise browsing
            // would not resume with the daemon.
            m_wantBrowsing = true;
        }
    }
    Q_EMIT availabilityChanged();
}

QCoro::Task<void> SyncDiscoveryService::stopAdvertising()
{
    const auto alive = m_tasks.guard();
    // Waits out a step in its pause, which would otherwise publish after this stop had finished.
    while (*m_advertBusy) {
        co_await m_sleep(10);
        alive.check();
    }
    if (m_advertising) {
        m_backend.unpublish();
        m_advertising = false;
    }
    // Without this, a returning daemon would bring the stopped advert back.
    m_advert.reset();
    m_advertisedId.reset();
}

void SyncDiscoveryService::startBrowsing()
{
    // Starts from empty lists without announcing them. It also clears m_wantBrowsing, so the wish
    // must be set after this call.
    stopBrowsing(false);
    m_wantBrowsing = true;
    if (!m_backend.isAvailable()) {
        return;
    }
    m_browsing = true;
    SyncDiscoveryBackend::BrowseCallbacks callbacks;
    callbacks.resolved = [this](ResolvedService service) {
        if (auto device = deviceFromService(service)) {
            // Noted only for accepted services, so a loss without TXT attributes finds an id just
            // for devices that could be listed.
            m_instances.insert(service.instanceName, device->deviceId);
            handleResolved(std::move(*device));
        }
    };
    callbacks.lost = [this](QString instance, QMap<QString, QString> txt) {
        auto id = attribute(txt, "deviceId");
        if (!id) {
            const auto it = m_instances.find(instance);
            if (it != m_instances.end()) {
                id = *it;
            }
        }
        m_instances.remove(instance);
        if (id) {
            handleLost(*id);
        }
    };
    m_backend.browse(kServiceType, std::move(callbacks));
}

void SyncDiscoveryService::stopBrowsing(bool emitEmpty)
{
    m_wantBrowsing = false;
    if (m_browsing) {
        m_backend.stopBrowsing();
        m_browsing = false;
    }
    // Also cancels the own-device tests still running: a missing id reads as ticket 0, while
    // tickets start at 1, so their results are dropped.
    m_classifying.clear();
    m_own.clear();
    m_ownOrder.clear();
    m_sharing.clear();
    m_sharingOrder.clear();
    m_instances.clear();
    if (emitEmpty) {
        emitOwn();
        emitSharing();
    }
}

// The checks run from identity to reachability, and the first that fails drops the service. Label
// parts are copied still sealed; deviceName is the plain advertised one.
std::optional<DiscoveredDevice> SyncDiscoveryService::deviceFromService(const ResolvedService& service) const
{
    const auto id = attribute(service.txt, "deviceId");
    const auto name = attribute(service.txt, "deviceName");
    if (!id || !name) {
        return std::nullopt;
    }
    if (m_advertisedId && *id == *m_advertisedId) {
        return std::nullopt;
    }
    if (!isSameEnvironment(attribute(service.txt, "env"))) {
        return std::nullopt;
    }
    const auto protocol = peerProtocol(attribute(service.txt, "minProto"), attribute(service.txt, "proto"),
                                       attribute(service.txt, "version"));
    if (!protocol) {
        return std::nullopt;
    }
    const auto host = resolveHost(service.addresses, service.hostName, false);
    if (!host) {
        return std::nullopt;
    }
    DiscoveredDevice d;
    d.deviceId = *id;
    d.deviceName = *name;
    d.host = *host;
    d.port = service.port;
    d.appVersion = attribute(service.txt, "appVersion");
    d.protocol = protocol;
    static const QRegularExpression part(QStringLiteral("^n\\d+$"));
    for (auto it = service.txt.cbegin(); it != service.txt.cend(); ++it) {
        if (part.match(it.key()).hasMatch()) {
            d.labelParts.insert(it.key(), it.value());
        }
    }
    return d;
}

void SyncDiscoveryService::handleResolved(DiscoveredDevice device)
{
    if (!m_isOwnDevice || m_closed) {
        return;
    }
    const quint64 ticket = ++m_nextTicket;
    // Entered before classify() is called, since a QCoro task starts running at once and may
    // finish before the call returns. A newer ticket for the same id replaces the older one.
    m_classifying.insert(device.deviceId, ticket);
    m_tasks.start(classify(std::move(device), ticket), "classify");
}

QCoro::Task<void> SyncDiscoveryService::classify(DiscoveredDevice device, quint64 ticket)
{
    const auto alive = m_tasks.guard();
    bool own = false;
    try {
        own = co_await m_isOwnDevice(device);
        alive.check();
    } catch (const std::exception& e) {
        // Asked again before members are touched, since the test can fail after the service is
        // gone.
        alive.check();
        qCWarning(lcDiscovery) << "SyncDiscoveryService: own-device test failed:" << e.what();
        // After a failed test the device stays where it was listed before, if at all. The entry is
        // removed only if no newer resolve has taken it over.
        if (m_classifying.value(device.deviceId) == ticket) {
            m_classifying.remove(device.deviceId);
        }
        co_return;
    }
    // The device was resolved again, lost, or browsing stopped during the test. With tickets 4 and
    // 5 for one id, only the result of 5 counts, whichever test ends first.
    if (m_classifying.value(device.deviceId) != ticket) {
        co_return;
    }
    m_classifying.remove(device.deviceId);
    const QString id = device.deviceId;
    auto& target = own ? m_own : m_sharing;
    auto& targetOrder = own ? m_ownOrder : m_sharingOrder;
    auto& other = own ? m_sharing : m_own;
    auto& otherOrder = own ? m_sharingOrder : m_ownOrder;
    const bool wasInOther = other.remove(id) > 0;
    otherOrder.removeAll(id);
    // A device already in this list keeps its place; its entry is still replaced, as host or port
    // may have changed.
    if (!target.contains(id)) {
        targetOrder.append(id);
    }
    target.insert(id, std::move(device));
    // Both lists are updated before either signal, so no listener sees the device in two lists.
    // The list it left is announced first.
    if (wasInOther) {
        own ? emitSharing() : emitOwn();
    }
    own ? emitOwn() : emitSharing();
}

void SyncDiscoveryService::handleLost(const QString& deviceId)
{
    // A test still running must not bring the lost device back into a list.
    m_classifying.remove(deviceId);
    if (m_own.remove(deviceId) > 0) {
        m_ownOrder.removeAll(deviceId);
        emitOwn();
    }
    if (m_sharing.remove(deviceId) > 0) {
        m_sharingOrder.removeAll(deviceId);
        emitSharing();
    }
}

// The map sorts by id; the separate order list gives the devices in the order they were first
// found.
QList<DiscoveredDevice> SyncDiscoveryService::ordered(const QMap<QString, DiscoveredDevice>& map,
                                                      const QStringList& order)
{
    QList<DiscoveredDevice> list;
    for (const QString& id : order) {
        const auto it = map.find(id);
        if (it != map.end()) {
            list.append(*it);
        }
    }
    return list;
}

void SyncDiscoveryService::emitOwn()
{
    if (!m_closed) {
        Q_EMIT devicesChanged(currentOwnDevices());
    }
}

void SyncDiscoveryService::emitSharing()
{
    if (!m_closed) {
        Q_EMIT sharingDevicesChanged(currentSharingDevices());
    }
}

void SyncDiscoveryService::dispose()
{
    if (m_advertising) {
        m_backend.unpublish();
        m_advertising = false;
    }
    m_advert.reset();
    // Must come before m_closed is set: the emitters stay silent once closed, and listeners would
    // keep showing devices instead of getting the empty lists.
    stopBrowsing(true);
    m_closed = true;
}

} // namespace quorvan::sync
