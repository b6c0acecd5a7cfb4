#pragma once

#include <QString>

namespace quorvan::db {
class Connection;
} // namespace quorvan::db

namespace quorvan {

// The highest sequence this device ever gave one of its own operations: the newest of its log,
// its own version-vector entry and the count kept beside the log (a restore takes rows of the
// stream out of the log, never the number). Its next operation is numbered above it, and an
// operation that claims this device as origin above it is one it never made.
qint64 highestOwnSequence(db::Connection& c, const QString& ownDeviceId);

} // namespace quorvan
