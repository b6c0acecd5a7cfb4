#include "services/app/host_lookup.h"

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>

namespace quorvan {

namespace {
// Carries the lookup result back as a signal so the coroutine can wait for it.
class LookupRelay : public QObject {
    Q_OBJECT
  public:
    void deliver(const QHostInfo& info) { Q_EMIT done(info); }
  Q_SIGNALS:
    void done(QHostInfo info);
};
} // namespace

QCoro::Task<QStringList> SystemHostLookup::lookup(QString hostName)
{
    LookupRelay relay;
    const int id =
        QHostInfo::lookupHost(hostName, &relay, [&relay](const QHostInfo& info) { relay.deliver(info); });
    const auto info = co_await qCoro(&relay, &LookupRelay::done, std::chrono::seconds(30));
    if (!info) {
        QHostInfo::abortHostLookup(id);
        throw HostLookupError(QStringLiteral("Host lookup timed out"), true);
    }
    if (info->error() != QHostInfo::NoError) {
        // QHostInfo reports only "not found" and "unknown" faults, both of which mean that
        // the name could not be resolved from here.
        throw HostLookupError(info->errorString(), true);
    }
    QStringList addresses;
    for (const QHostAddress& address : info->addresses()) {
        addresses << address.toString();
    }
    co_return addresses;
}

} // namespace quorvan

#include "host_lookup.moc"
