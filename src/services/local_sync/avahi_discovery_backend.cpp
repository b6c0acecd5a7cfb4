/*
 * Publishes and browses DNS-SD services through the avahi daemon, with avahi's client driven by
 * the Qt event loop. A table of plain functions maps avahi's watches and timeouts to socket
 * notifiers and timers. Impl holds the client and the entry group and browser made from it;
 * onClientState() follows the daemon, has a dropped client replaced and tells the availability
 * listener of changes. A found service goes from onBrowse() through a resolver to onResolved() and
 * on to the caller's callbacks. Adverts and browsers do not survive a client's replacement, so
 * publish() and browse() must be called again once the backend is available.
 */
#include "services/local_sync/avahi_discovery_backend.h"

#include "services/local_sync/sync_discovery_service.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/watch.h>

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

Q_LOGGING_CATEGORY(lcAvahi, "quorvan.sync.avahi")

// The poll adapter's watch and timeout objects, as avahi names them.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent wanted = AvahiWatchEvent(0);
    // The event being delivered while the callback runs, otherwise 0; watchGetEvents() answers
    // from it.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;

    void fire(AvahiWatchEvent event)
    {
        happened = event;
        callback(this, fd, event, userdata);
        happened = AvahiWatchEvent(0);
    }
    // Rebuilds both notifiers to match the requested events, so a direction avahi no longer asks
    // for stops being reported. With neither flag set the descriptor is not watched at all.
    void update(AvahiWatchEvent events)
    {
        wanted = events;
        read.reset();
        write.reset();
        if (events & AVAHI_WATCH_IN) {
            read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(read.get(), &QSocketNotifier::activated, [this] { fire(AVAHI_WATCH_IN); });
        }
        if (events & AVAHI_WATCH_OUT) {
            write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            QObject::connect(write.get(), &QSocketNotifier::activated, [this] { fire(AVAHI_WATCH_OUT); });
        }
    }
};

struct AvahiTimeout {
    QTimer timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;

    // avahi gives an absolute wall-clock time, which becomes a delay for the timer; null switches
    // the timeout off. With tv at 100 s 200000 us and now at 99 s 900000 us, the delay is 1000 -
    // 700 = 300 ms.
    void update(const struct timeval* tv)
    {
        timer.stop();
        if (!tv) {
            return;
        }
        struct timeval now {};
        gettimeofday(&now, nullptr);
        const qint64 ms =
            (qint64(tv->tv_sec) - now.tv_sec) * 1000 + (qint64(tv->tv_usec) - now.tv_usec) / 1000;
        // A time already past gives 0, so the timer fires on the next pass of the event loop.
        timer.start(int(std::max<qint64>(0, ms)));
    }
};

namespace quorvan::sync {

namespace {

// avahi owns the returned watch and gives it back through watchFree().
AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata)
{
    auto* w = new AvahiWatch;
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    w->update(event);
    return w;
}
void watchUpdate(AvahiWatch* w, AvahiWatchEvent event)
{
    w->update(event);
}
AvahiWatchEvent watchGetEvents(AvahiWatch* w)
{
    return w->happened;
}
void watchFree(AvahiWatch* w)
{
    delete w;
}
AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata)
{
    auto* t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    // Fires once per setting; avahi arms it again through timeoutUpdate() when it wants another
    // call.
    t->timer.setSingleShot(true);
    QObject::connect(&t->timer, &QTimer::timeout, [t] { t->callback(t, t->userdata); });
    t->update(tv);
    return t;
}
void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv)
{
    t->update(tv);
}
void timeoutFree(AvahiTimeout* t)
{
    delete t;
}

} // namespace

struct QtAvahiPoll::Impl {
    // Filled by position, so the order must match avahi's struct. The leading null is the poll's
    // userdata, which these functions do not need.
    AvahiPoll poll{nullptr,   watchNew,   watchUpdate,   watchGetEvents,
                   watchFree, timeoutNew, timeoutUpdate, timeoutFree};
};

QtAvahiPoll::QtAvahiPoll() : m_impl(std::make_unique<Impl>()) {}
QtAvahiPoll::~QtAvahiPoll() = default;
const AvahiPoll* QtAvahiPoll::poll() const
{
    return &m_impl->poll;
}

struct AvahiDiscoveryBackend::Impl {
    // The client keeps using this table, so it must exist until the client is freed.
    QtAvahiPoll poll;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    BrowseCallbacks callbacks;
    // TXT records by instance name. A removal event carries no TXT data, so the copy kept here is
    // what the lost callback receives.
    QHash<QString, QMap<QString, QString>> seen;
    std::function<void()> availabilityListener;
    // The last state seen, kept to notice changes; isAvailable() asks avahi itself.
    bool running = false;
    // A client the daemon dropped is replaced outside avahi's own callback.
    QTimer reconnect;

    void connectClient()
    {
        int error = 0;
        // NO_FAIL: without a daemon the client waits for one (state CONNECTING) instead of failing.
        client = avahi_client_new(poll.poll(), AVAHI_CLIENT_NO_FAIL, onClientState, this, &error);
        // With no client, isAvailable() stays false, and publish() and browse() return early.
        if (!client) {
            qCInfo(lcAvahi) << "AvahiDiscovery: DNS-SD is off:" << avahi_strerror(error);
        }
    }

    // The daemon went away: the client, and with it every entry group, browser and resolver it
    // made, is freed; a new client waits for the daemon to come back.
    void replaceClient()
    {
        if (client) {
            // Cleared because freeing the client frees both objects; a later unpublish() or
            // stopBrowsing() would otherwise free them a second time.
            group = nullptr;
            browser = nullptr;
            seen.clear();
            avahi_client_free(client);
            client = nullptr;
        }
        connectClient();
    }

    static void onClientState(AvahiClient* c, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        // Also called from inside avahi_client_new, before it has returned the client.
        self->client = c;
        // Only a lost connection starts a replacement. After any other failure the client stays
        // and merely counts as not running.
        if (state == AVAHI_CLIENT_FAILURE && avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
            qCInfo(lcAvahi) << "AvahiDiscovery: DNS-SD daemon went away; waiting for it to return";
            self->reconnect.start();
        }
        // Connecting, registering and name collision all count as off. A daemon restart thus goes
        // from true to false at the failure, stays false while connecting, and turns true at
        // S_RUNNING: two changes, two notices.
        const bool running = state == AVAHI_CLIENT_S_RUNNING;
        if (running != self->running) {
            self->running = running;
            qCInfo(lcAvahi) << (running ? "AvahiDiscovery: DNS-SD is on" : "AvahiDiscovery: DNS-SD is off");
            if (self->availabilityListener) {
                // Outside avahi's callback too: the listener publishes and browses again.
                QTimer::singleShot(0, &self->reconnect, [self] {
                    // Checked again because the listener may have been cleared since the call was
                    // queued. The timer's context is a member of Impl, so the call is dropped if
                    // Impl dies first.
                    if (self->availabilityListener) {
                        self->availabilityListener();
                    }
                });
            }
        }
    }

    // A key without a value is kept with a null string, and for a repeated key the later list item
    // wins. avahi allocates each key and value, so both go back through avahi_free().
    static QMap<QString, QString> txtOf(AvahiStringList* list)
    {
        QMap<QString, QString> txt;
        for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
            char* key = nullptr;
            char* value = nullptr;
            if (avahi_string_list_get_pair(l, &key, &value, nullptr) == 0) {
                txt.insert(QString::fromUtf8(key), value ? QString::fromUtf8(value) : QString());
                avahi_free(key);
                avahi_free(value);
            }
        }
        return txt;
    }

    static void onResolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char*, const char*, const char* host,
                           const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && self->callbacks.resolved) {
            ResolvedService service;
            service.instanceName = QString::fromUtf8(name);
            service.hostName = QString::fromUtf8(host);
            if (address) {
                char text[AVAHI_ADDRESS_STR_MAX];
                avahi_address_snprint(text, sizeof text, address);
                service.addresses.append(QString::fromLatin1(text));
            }
            service.port = port;
            service.txt = txtOf(txt);
            // Stored before the callback runs, so the record is in place for a later removal.
            self->seen.insert(service.instanceName, service.txt);
            self->callbacks.resolved(service);
        }
        // Each resolver serves for one answer, found or failed, and is freed here; later changes
        // to the service's records are not followed.
        avahi_service_resolver_free(r);
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        if (event == AVAHI_BROWSER_NEW) {
            // An IPv4 address, as the advert is published for IPv4 only: asked for any family,
            // the daemon may answer with the host's IPv6 address alone (even ::1), which leaves
            // only the host's .local name, and that resolves only where nss-mdns is set up.
            avahi_service_resolver_new(self->client, iface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                       AvahiLookupFlags(0), onResolved, self);
        } else if (event == AVAHI_BROWSER_REMOVE && self->callbacks.lost) {
            const QString instance = QString::fromUtf8(name);
            // take() also drops the record, so a second removal of the same name, or one of an
            // instance that was not resolved, passes an empty map.
            self->callbacks.lost(instance, self->seen.take(instance));
        }
    }
};

AvahiDiscoveryBackend::AvahiDiscoveryBackend() : m_impl(std::make_unique<Impl>())
{
    // Set up before connectClient(), which can run onClientState() at once and start this timer.
    // The zero interval puts the replacement in the next pass of the event loop.
    m_impl->reconnect.setSingleShot(true);
    m_impl->reconnect.setInterval(0);
    QObject::connect(&m_impl->reconnect, &QTimer::timeout, [impl = m_impl.get()] { impl->replaceClient(); });
    m_impl->connectClient();
}

AvahiDiscoveryBackend::~AvahiDiscoveryBackend()
{
    // The order matters: the browser and the group belong to the client, so they are freed while
    // it still exists, and the client goes before the poll table it uses.
    m_impl->availabilityListener = nullptr;
    stopBrowsing();
    unpublish();
    if (m_impl->client) {
        avahi_client_free(m_impl->client);
    }
}

bool AvahiDiscoveryBackend::isAvailable() const
{
    return m_impl->client && avahi_client_get_state(m_impl->client) == AVAHI_CLIENT_S_RUNNING;
}

void AvahiDiscoveryBackend::setAvailabilityListener(std::function<void()> listener)
{
    m_impl->availabilityListener = std::move(listener);
}

void AvahiDiscoveryBackend::publish(const QString& instanceName, const QString& type, int port,
                                    const QList<std::pair<QString, QString>>& txt)
{
    // Nothing is remembered for later, so the caller has to publish again once the backend is
    // available.
    if (!isAvailable()) {
        return;
    }
    // There is one advert at a time; a new one replaces the last.
    unpublish();
    m_impl->group = avahi_entry_group_new(m_impl->client, nullptr, nullptr);
    if (!m_impl->group) {
        throw DiscoveryError(QStringLiteral("avahi entry group: ") +
                             QString::fromUtf8(avahi_strerror(avahi_client_errno(m_impl->client))));
    }
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt) {
        list = avahi_string_list_add_pair(list, key.toUtf8().constData(), value.toUtf8().constData());
    }
    // The two nulls select the default domain and this host's own name. The call does not keep
    // `list`, which is freed right after it.
    const int rc = avahi_entry_group_add_service_strlst(
        m_impl->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
        instanceName.toUtf8().constData(), type.toUtf8().constData(), nullptr, nullptr, uint16_t(port), list);
    avahi_string_list_free(list);
    if (rc < 0 || avahi_entry_group_commit(m_impl->group) < 0) {
        // A failed add reports through rc, a failed commit through the client's error number. The
        // text is made before unpublish(), whose own call to avahi could change that number.
        const QString message =
            QString::fromUtf8(avahi_strerror(rc < 0 ? rc : avahi_client_errno(m_impl->client)));
        unpublish();
        throw DiscoveryError(QStringLiteral("avahi publish: ") + message);
    }
}

void AvahiDiscoveryBackend::unpublish()
{
    if (m_impl->group) {
        avahi_entry_group_free(m_impl->group);
        m_impl->group = nullptr;
    }
}

void AvahiDiscoveryBackend::browse(const QString& type, BrowseCallbacks callbacks)
{
    // Done even when the backend is off, so the previous callbacks are dropped either way.
    stopBrowsing();
    if (!isAvailable()) {
        return;
    }
    m_impl->callbacks = std::move(callbacks);
    // Browses over both IP families, while onBrowse() asks for IPv4 addresses only.
    m_impl->browser = avahi_service_browser_new(m_impl->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                type.toUtf8().constData(), nullptr, AvahiLookupFlags(0),
                                                Impl::onBrowse, m_impl.get());
}

void AvahiDiscoveryBackend::stopBrowsing()
{
    if (m_impl->browser) {
        avahi_service_browser_free(m_impl->browser);
        m_impl->browser = nullptr;
    }
    // A resolver still waiting outlives the browser; when its answer comes, onResolved() finds no
    // callback and only frees it.
    m_impl->callbacks = {};
    m_impl->seen.clear();
}

} // namespace quorvan::sync
