#pragma once

#include <QString>

namespace quorvan {

// True for "localhost" and loopback addresses, bracketed IPv6 ones included: the hosts that may be
// reached without TLS, as nothing leaves the machine.
bool isLoopbackHost(const QString& host);

} // namespace quorvan
