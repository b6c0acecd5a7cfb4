#pragma once

#include "store/sync/sync_change.h"

#include <optional>

namespace quorvan::db {
class Connection;
}

namespace quorvan::sync {

// Applies attachment metadata received from an own device to vault_files. The blob itself
// follows by the chunk transfer; a row whose bytes are not here is marked blob_available false.
// Runs on the database worker inside the caller's batch transaction.
struct FileOpApplier {
    // Gives the item whose files changed, or none when nothing was applied. A file id that is
    // not [A-Za-z0-9_-]{1,64}, a payload whose item is not the operation's, and mistyped values
    // throw SyncDataError.
    static std::optional<QString> applyRemoteFileChange(db::Connection& c, const SyncChange& change,
                                                        const QString& localDeviceId);
    // Writes the operation into change_log; an arrival without payload never replaces a stored one.
    static void recordRemoteFileOp(db::Connection& c, const SyncChange& change);
    static void recomputeFileCountForItem(db::Connection& c, const QString& itemId);
    // Base64 text to bytes; none for anything else.
    static std::optional<QByteArray> decodeBlob(const Json* value);
};

} // namespace quorvan::sync
