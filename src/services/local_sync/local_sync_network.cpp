/*
 * Compares hosts by parsed address, not by spelling, falling back to text for names.
 */
#include "services/local_sync/local_sync_network.h"

#include "foundation/runtime/loopback_host.h"

#include <QHostAddress>

namespace quorvan::sync {

bool LocalSyncNetwork::isLoopbackHost(const QString& host)
{
    return quorvan::isLoopbackHost(host);
}

bool LocalSyncNetwork::isSameHost(const QString& a, const QString& b)
{
    const auto address = [](const QString& host) {
        QString h = host;
        // QHostAddress does not parse URL-style brackets, so "[::1]" becomes "::1" first.
        if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) {
            h = h.mid(1, h.size() - 2);
        }
        return h.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
                   ? QHostAddress(QHostAddress::LocalHost)
                   : QHostAddress(h);
    };
    const QHostAddress first = address(a);
    const QHostAddress second = address(b);
    // No name lookup is made: unless both parse, only equal spelling matches, and two empty hosts
    // differ.
    if (first.isNull() || second.isNull()) {
        return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
    }
    return first.isEqual(second, QHostAddress::TolerantConversion);
}

} // namespace quorvan::sync
