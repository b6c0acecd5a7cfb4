/*
 * Judges a host string by its form alone, without a name lookup: "[::1]" loses its brackets before
 * it is parsed as an address.
 */
#include "foundation/runtime/loopback_host.h"

#include <QHostAddress>

namespace quorvan {

bool isLoopbackHost(const QString& host)
{
    QString h = host;
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) {
        h = h.mid(1, h.size() - 2);
    }
    if (h.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(h);
    return !address.isNull() && address.isLoopback();
}

} // namespace quorvan
